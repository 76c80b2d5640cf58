#!/usr/bin/env bash
# Compiler and linker launcher that records the processor time of each build
# step, so that the cost of a build can be read independently of how loaded the
# machine was while it ran (wall times of parallel steps grow with the load,
# user + system seconds hardly do).
#
#   cmake -S . -B build -G Ninja \
#     "-DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/scripts/cpu-launcher.sh" \
#     "-DCMAKE_CXX_LINKER_LAUNCHER=$PWD/scripts/cpu-launcher.sh"
#
# Each step appends one line "user sys output" (seconds) to cpu-steps.log in
# the build folder (the folder Ninja runs its commands in), or to the file
# TARVIK_CPU_LOG names. scripts/ci-budget.sh reads it. Configure such a build
# without ccache: cache hits would count as the few milliseconds they take.
set -u
log="${TARVIK_CPU_LOG:-$PWD/cpu-steps.log}"
out="?"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    if [[ "${args[i]}" == "-o" && $((i + 1)) -lt ${#args[@]} ]]; then
        out="${args[i + 1]}"
    fi
done
times_file="$(mktemp "${TMPDIR:-/tmp}/tarvik-cpu.XXXXXX")" || exec "$@"
/usr/bin/time -f "%U %S" -o "$times_file" "$@"
rc=$?
# GNU time puts "Command exited with non-zero status N" before the figures
# of a failed step.
read -r user sys < <(tail -n 1 "$times_file") || true
rm -f "$times_file"
# One short line per write: appends from parallel steps do not interleave.
printf '%s %s %s\n' "${user:-0}" "${sys:-0}" "$out" >> "$log"
exit $rc
