#!/usr/bin/env bash
# Runs the cheap commands the README gives a new user, against this build, so that an example that names
# a wrong program, matches no test or has lost an option fails here instead of in someone's terminal.
# usage: readme_commands.sh SOURCE_DIR BUILD_DIR CTEST
set -uo pipefail
source_dir=$1
build_dir=$2
ctest=$3
readme="$source_dir/README.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Commands are shown indented by four spaces; their paths under build/ mean this build folder.
# A command: the line without its indent and its trailing comment, any variables it sets kept in front.
commands() {
    grep -E '^    ([A-Za-z_]+=[^ ]* )*(build/|scripts/|qor-)' "$readme" | sed 's/^    //; s/ *#.*//'
}
in_build() {
    echo "$build_dir/${1#build/}"
}

# ---- test selections: `scripts/test -R PATTERN` (README and the script's own help) ---------------------
patterns=$( (commands; grep -o 'scripts/test -R [^ )]*' "$source_dir/scripts/test") |
    sed -n 's/^scripts\/test -R \([^ ]*\).*/\1/p' | sort -u)
[ -n "$patterns" ] || fail "no example of scripts/test -R found"
for pattern in $patterns; do
    listed=$("$ctest" --test-dir "$build_dir" -N -R "$pattern" | sed -n 's/^Total Tests: //p')
    if [ "${listed:-0}" -gt 0 ]; then
        echo "ok: scripts/test -R $pattern selects $listed tests"
    else
        fail "scripts/test -R $pattern selects no test"
    fi
done

# ---- test programs with a filter: the filter must select tests; without a variable set, they must pass ---
filtered=0
while IFS= read -r line; do
    program=$(echo "$line" | sed -n "s/^\(\([A-Za-z_]*=[^ ]* \)*\)\(build\/[^ ]*\) --gtest_filter='\([^']*\)'.*/\3/p")
    filter=$(echo "$line" | sed -n "s/.* --gtest_filter='\([^']*\)'.*/\1/p")
    [ -n "$program" ] && [ -n "$filter" ] || continue
    filtered=$((filtered + 1))
    binary=$(in_build "$program")
    if [ ! -x "$binary" ]; then
        fail "$program is not built"
        continue
    fi
    selected=$("$binary" --gtest_filter="$filter" --gtest_list_tests | grep -c '^  ')
    if [ "$selected" -eq 0 ]; then
        fail "$program --gtest_filter='$filter' selects no test"
        continue
    fi
    if [[ $line =~ ^[A-Za-z_]+= ]]; then
        # It sets a variable that changes files in the tree (golden files): only its selection is checked.
        echo "ok: $program --gtest_filter='$filter' selects $selected tests"
        continue
    fi
    if output=$("$binary" --gtest_filter="$filter" 2>&1) && echo "$output" | grep -q '^\[  PASSED  \] [1-9]'; then
        echo "ok: $program --gtest_filter='$filter' passes $selected tests"
    else
        echo "$output" | tail -20
        fail "$program --gtest_filter='$filter' does not pass"
    fi
done < <(commands)
[ "$filtered" -gt 0 ] || fail "no example of --gtest_filter found"

# ---- every program the README names under build/ is built by this build ---------------------------------
for program in $(grep -o 'build/\(tests\|bench\)/[a-z_]\+' "$readme" | sort -u); do
    if [[ $program == build/bench/* ]] && [ ! -d "$build_dir/bench" ]; then
        echo "not checked: $program (this build has no benchmarks)"
    elif [ -x "$(in_build "$program")" ]; then
        echo "ok: $program is built"
    else
        fail "$program is named in the README but not built"
    fi
done

# ---- the benchmark table lists every benchmark, and only those -------------------------------------------
listed_benches=$(sed -n 's/^| `\([a-z_]*_bench\)` |.*/\1/p' "$readme" | sort)
source_benches=$(cd "$source_dir/bench" && ls -- *_bench.cpp | sed 's/\.cpp$//' | sort)
if [ "$listed_benches" = "$source_benches" ]; then
    echo "ok: the benchmark table lists the $(echo "$source_benches" | wc -l) benchmarks of bench/"
else
    fail "the benchmark table and bench/ differ:"
    diff <(echo "$listed_benches") <(echo "$source_benches")
fi

# ---- the formatting target ---------------------------------------------------------------------------------
if grep -q -- '--target format' "$readme"; then
    if cmake --build "$build_dir" --target help | grep -q '^format[: ]'; then
        echo "ok: the format target exists"
    else
        fail "the README's format target does not exist"
    fi
fi

# ---- the shop generator's command line, every option shown, at a small scale -----------------------------
generator=$(commands | grep '^build/qor-big-shop ' | head -1)
if [ -z "$generator" ]; then
    fail "no example of qor-big-shop found"
else
    # "[--older]" and "[--scale 0.1]" are shown as options: all of them are given, the scale made small.
    read -r -a words <<<"$(echo "$generator" | tr -d '[]' | sed 's#/tmp/shop#'"$work"'/shop#; s/--scale [^ ]*/--scale 0.005/')"
    words[0]=$(in_build "${words[0]}")
    if "${words[@]}" >"$work/generator.log" 2>&1 && [ -s "$work/shop/qor_local.db" ]; then
        echo "ok: ${generator}"
    else
        tail -20 "$work/generator.log"
        fail "$generator did not write a shop"
    fi
fi

# ---- the phone's first command -------------------------------------------------------------------------------
init=$(commands | grep '^qor-phone --state [^ ]* init' | head -1)
if [ -z "$init" ]; then
    fail "no example of qor-phone init found"
elif [ -x "$build_dir/qor-phone" ]; then
    read -r -a words <<<"$init"
    words[0]=$build_dir/${words[0]}
    state=$(echo "$init" | sed 's/.*--state \([^ ]*\).*/\1/')
    if (cd "$work" && "${words[@]}" >"$work/phone.log" 2>&1) && [ -s "$work/$state" ]; then
        echo "ok: $init"
    else
        cat "$work/phone.log"
        fail "$init did not write its state file"
    fi
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures README commands do not work"
    exit 1
fi
echo "every README command checked works"
