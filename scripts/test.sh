#!/usr/bin/env bash
# Checks the layering of the includes, installs what is missing, builds
# everything the tests need and runs every test. The benchmark programs are
# left out (no test runs them, and their compile is minutes of a two-core CI
# run); TARVIK_BUILD_BENCH=ON builds them as well.
#
# TARVIK_SANITIZE=1 builds into ./build-sanitize with AddressSanitizer and
# UndefinedBehaviorSanitizer instead and runs the same tests there; any memory
# error or undefined behaviour fails the test that caused it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# No include may run against the order of the areas the README states; this
# needs nothing but bash and awk, so it fails fast, before any install.
"$here/scripts/check-layers.sh"
"$here/scripts/install-deps.sh"
configure=()
if [[ "${TARVIK_SANITIZE:-0}" == "1" ]]; then
  export TARVIK_BUILD_DIR="${TARVIK_BUILD_DIR:-$here/build-sanitize}"
  configure+=(-DTARVIK_SANITIZE=ON)
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:detect_odr_violation=2}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
fi
TARVIK_BUILD_BENCH="${TARVIK_BUILD_BENCH:-OFF}" "$here/scripts/build.sh" "${configure[@]}"
build="${TARVIK_BUILD_DIR:-$here/build}"
export QT_QPA_PLATFORM=offscreen
# One test more than there are cores: the desktop checks spend much of their
# time in their fixed waits, during which a core would otherwise stand idle.
ctest --test-dir "$build" --output-on-failure -j "${TARVIK_JOBS:-$(( $(nproc) + 1 ))}" --timeout 900
