#!/usr/bin/env bash
# Prints the time budget of a finished build and test run: the cost of every
# build step, the summed run time of every test (from CTest's log of its last
# run) and what both take on a machine with two cores. CI has 90 minutes on a
# fresh clone; the projection must stay well below that.
#
#   bash scripts/ci-budget.sh [build-dir]
#
# The build figure is the processor time (user + system) of each step when
# the build folder holds cpu-steps.log, which scripts/cpu-launcher.sh writes
# when it is the compiler and linker launcher (see there). Processor time
# hardly depends on how loaded the machine was, so it is what two idle cores
# have to spend. Without that log the figure falls back to Ninja's wall time
# of each step, which grows with the load of a parallel build and overstates
# the cost; the output says which of the two it used. Steps the launcher does
# not see (static library archives, generated sources) count with their wall
# time either way.
#
# Either figure is only meaningful for a build made without cache hits
# (CCACHE_DISABLE=1, a cold cache, or the launcher above, which replaces
# ccache); steps served from a cache count as the few milliseconds they took.
# The test sum covers the tests of the last ctest run in that folder, so run
# the whole suite before reading it; it is the tests' wall time.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${TARVIK_BUILD_DIR:-$here/build}}"
ninja_log="$build/.ninja_log"
cpu_log="$build/cpu-steps.log"
test_log="$build/Testing/Temporary/LastTest.log"

if [[ ! -f "$ninja_log" ]]; then
    echo "ci-budget: no Ninja log in $build; build first." >&2
    exit 2
fi
if [[ ! -f "$cpu_log" ]]; then
    cpu_log=/dev/null
fi
# Only the steps of the present build graph count: Ninja's log keeps the
# outputs of earlier configurations (files since grouped into units).
outputs="$(mktemp)"
trap 'rm -f "$outputs"' EXIT
if command -v ninja >/dev/null; then
    ninja -C "$build" -t targets all 2>/dev/null | sed 's/: [^:]*$//' > "$outputs" || true
fi

# Ninja appends a line per step and run; the last line of an output is the
# step that produced the file now on disk. Columns: start end mtime output hash
# (milliseconds). The launcher's log has "user sys output" (seconds), the
# output named as in Ninja's log (relative to the build folder); the last
# line of an output is its last compile too.
read -r build_s cpu_steps wall_steps < <(awk '
    FILENAME == ARGV[1] { current[$0] = 1; have_current = 1; next }
    FILENAME == ARGV[2] { if ($1 ~ /^[0-9.]+$/ && $2 ~ /^[0-9.]+$/) cpu[$3] = $1 + $2; next }
    /^#/ { next }
    { split($0, f, "\t"); if (!have_current || (f[4] in current)) wall[f[4]] = (f[2] - f[1]) / 1000.0 }
    END {
        s = 0; nc = 0; nw = 0
        for (o in wall) {
            if (o in cpu) { s += cpu[o]; nc++ } else { s += wall[o]; nw++ }
        }
        printf "%.1f %d %d\n", s, nc, nw
    }' "$outputs" "$cpu_log" "$ninja_log")

test_s=0
test_count=0
if [[ -f "$test_log" ]]; then
    read -r test_s test_count < <(awk '
        /^Test time =/ { s += $4; n++ }
        END { printf "%.1f %d\n", s, n }' "$test_log")
else
    echo "ci-budget: no CTest log in $build; run ctest for the test sum." >&2
fi

awk -v b="$build_s" -v cs="$cpu_steps" -v ws="$wall_steps" -v t="$test_s" -v tn="$test_count" 'BEGIN {
    build_min = b / 60.0
    test_min = t / 60.0
    if (cs > 0)
        printf "build:   %.1f min of processor time over %d steps (cpu-steps.log), %d more steps by wall time\n", build_min, cs, ws
    else
        printf "build:   %.1f min summed wall time over %d steps (no cpu-steps.log: inflated by the load of a parallel build)\n", build_min, ws
    printf "tests:   %.1f min summed wall time over %d tests\n", test_min, tn
    printf "2 cores: %.1f min projected (build %.1f + tests %.1f, each sum shared by two cores)\n", (build_min + test_min) / 2.0, build_min / 2.0, test_min / 2.0
}'
