#!/usr/bin/env bash
# Prints the time budget of a finished build and test run: the summed compile
# time of every build step (from Ninja's log), the summed run time of every
# test (from CTest's log of its last run) and what both take on a machine with
# two cores. CI has 90 minutes on a fresh clone; the projection must stay well
# below that.
#
#   bash scripts/ci-budget.sh [build-dir]
#
# The compile sum is only meaningful for a build made without cache hits
# (CCACHE_DISABLE=1, or a cold cache); steps served from ccache count as the
# few milliseconds they took. The test sum covers the tests of the last ctest
# run in that folder, so run the whole suite before reading it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${TARVIK_BUILD_DIR:-$here/build}}"
ninja_log="$build/.ninja_log"
test_log="$build/Testing/Temporary/LastTest.log"

if [[ ! -f "$ninja_log" ]]; then
    echo "ci-budget: no Ninja log in $build; build first." >&2
    exit 2
fi

# Ninja appends a line per step and run; the last line of an output is the
# step that produced the file now on disk. Columns: start end mtime output hash
# (milliseconds).
read -r compile_ms compile_steps < <(awk -F'\t' '
    /^#/ { next }
    { ms[$4] = $2 - $1 }
    END { s = 0; n = 0; for (o in ms) { s += ms[o]; n++ } printf "%d %d\n", s, n }' "$ninja_log")

test_s=0
test_count=0
if [[ -f "$test_log" ]]; then
    read -r test_s test_count < <(awk '
        /^Test time =/ { s += $4; n++ }
        END { printf "%.1f %d\n", s, n }' "$test_log")
else
    echo "ci-budget: no CTest log in $build; run ctest for the test sum." >&2
fi

awk -v c="$compile_ms" -v cs="$compile_steps" -v t="$test_s" -v tn="$test_count" 'BEGIN {
    compile_min = c / 60000.0
    test_min = t / 60.0
    printf "compile: %.1f min summed over %d build steps\n", compile_min, cs
    printf "tests:   %.1f min summed over %d tests\n", test_min, tn
    printf "2 cores: %.1f min projected (both sums shared by two cores)\n", (compile_min + test_min) / 2.0
}'
