#!/usr/bin/env bash
# Configures and builds Tarvik into ./build with Ninja. ccache keeps its cache
# outside the clone and hashes paths relative to it, so a fresh clone in
# another folder reuses the cache.
#
# TARVIK_BUILD_BENCH=OFF leaves the benchmark programs out (scripts/test.sh
# does: no test runs them); every other run builds them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tarvik-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=1
mkdir -p "$CCACHE_DIR"
build="${TARVIK_BUILD_DIR:-$here/build}"
jobs="${TARVIK_JOBS:-$(nproc)}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TARVIK_BUILD_TYPE:-Release}" \
  -DTARVIK_BUILD_BENCH="${TARVIK_BUILD_BENCH:-ON}" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
