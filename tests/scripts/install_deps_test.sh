#!/usr/bin/env bash
# Runs the set-up script against a stand-in dpkg-query that reports a chosen set of installed packages,
# with apt-get, apt and sudo replaced by stand-ins that only record what they were asked: nothing is
# installed. Each case checks which names the script asks apt to install, and that a machine with
# nothing missing hears nothing at all.
# usage: install_deps_test.sh <path of scripts/install-deps>
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Provides}\n' answers with the case's lines.
cat >"$work/bin/dpkg-query" <<STUB
#!/bin/sh
cat "$work/installed"
STUB
for tool in apt-get apt; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
done
printf '#!/bin/sh\necho "sudo $*" >>"%s/calls"\nexec "$@"\n' "$work" >"$work/bin/sudo"
chmod +x "$work/bin/"*

# The names the script needs, as it lists them.
mapfile -t needed < <(sed -n '/^PACKAGES=(/,/^)/{/^PACKAGES=(/d;/^)/d;p}' "$script" | tr -s ' \t' '\n' | sed '/^$/d')
if [ ${#needed[@]} -lt 10 ] || ! printf '%s\n' "${needed[@]}" | grep -qxF cups; then
    echo "could not read the package list of $script" >&2
    exit 1
fi

failures=0

# Runs the script over the installed lines on stdin; checks the names asked for and the silence.
# usage: run_case <name> <names expected to be installed, space-separated, or empty for none>
run_case() {
    local name=$1 expected=$2
    cat >"$work/installed"
    rm -f "$work/calls"
    local status=0 output
    output=$(PATH="$work/bin:$PATH" "$script" 2>&1) || status=$?
    local asked=""
    if [ -f "$work/calls" ]; then
        asked=$(grep '^apt-get install' "$work/calls" | tr ' ' '\n' | sed '1,2d;/^-/d' | sort | tr '\n' ' ' | sed 's/ $//')
    fi
    local want
    want=$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
    if [ "$status" -ne 0 ]; then
        echo "FAIL $name: exit $status: $output" >&2
        failures=$((failures + 1))
    elif [ "$asked" != "$want" ]; then
        echo "FAIL $name: asked to install [$asked], expected [$want]" >&2
        [ -f "$work/calls" ] && cat "$work/calls" >&2
        failures=$((failures + 1))
    elif [ -z "$want" ] && { [ -n "$output" ] || [ -f "$work/calls" ]; }; then
        echo "FAIL $name: not silent with nothing missing: $output" >&2
        [ -f "$work/calls" ] && cat "$work/calls" >&2
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

# Every needed name installed, as dpkg-query prints them, except those given.
installed_except() {
    local name skip
    for name in "${needed[@]}"; do
        for skip in "$@"; do
            [ "$name" = "$skip" ] && continue 2
        done
        printf 'ii  %s \n' "$name"
    done
}

installed_except | run_case "EverythingInstalled" ""

installed_except cups | run_case "OnlyCupsBsdInstalled" "cups"

{
    installed_except cups
    printf 'rc  cups \n'
} | run_case "CupsRemovedWithItsConfigurationKept" "cups"

{
    installed_except cups cups-bsd
    printf 'un  cups \n'
    printf 'ii  cups-client \n'
} | run_case "CupsAndCupsBsdMissing" "cups cups-bsd"

{
    installed_except libgl-dev
    printf 'ii  libglvnd-dev libgl-dev (= 1.6.0-1), libegl-dev, libgles-dev\n'
} | run_case "ANameProvidedByAnotherPackage" ""

{
    installed_except libgl-dev
    printf 'rc  libglvnd-dev libgl-dev (= 1.6.0-1)\n'
} | run_case "ANameProvidedOnlyByARemovedPackage" "libgl-dev"

if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed" >&2
    exit 1
fi
