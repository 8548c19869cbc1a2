#!/usr/bin/env bash
# The layers include downwards only: core includes no ui, and the kit (ui/velto) includes only itself and core.
set -euo pipefail
src=$1/src
status=0
if grep -rn --include='*.cpp' --include='*.hpp' '#include "ui/' "$src/core"; then
    echo "core includes the interface" >&2
    status=1
fi
if grep -rn --include='*.cpp' --include='*.hpp' '#include "' "$src/ui/velto" | grep -v '#include "ui/velto/\|#include "core/'; then
    echo "the kit includes the interface outside itself" >&2
    status=1
fi
exit $status
