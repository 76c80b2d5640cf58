#!/usr/bin/env bash
# Installs every Debian package Tarvik needs to build, test and run.
# Safe to run again: it returns quickly when everything is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev libqt6opengl6-dev libqt6openglwidgets6 qt6-base-dev-tools libgl-dev libglu1-mesa-dev
  qt6-multimedia-dev espeak-ng
  qt6-qpa-plugins libgl1-mesa-dri fonts-dejavu-core
  libgdal-dev gdal-bin libproj-dev proj-bin proj-data
  libqhull-dev libassimp-dev libeigen3-dev libboost-math-dev libnanoflann-dev libarchive-dev
  libgtest-dev libgmock-dev
  ffmpeg xvfb xauth xdg-utils locales openbox
  chromium poppler-utils
)

# Node.js runs the independent LAZ decoder used as a test oracle. Some images ship a
# Node.js build that bundles npm and conflicts with Debian's npm package.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A decimal-comma locale for the tests that prove numbers never follow the
# process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 || true
fi

# The independent LAZ decoder the LAZ tests check our encoder against
# (laz-perf, WebAssembly run by Node), at the version and checksum pinned in
# tests/pointcloud/laz_perf, in a cache folder outside the clone. The marker
# tells the tests the decoder belongs there: one that finds it missing then
# fails instead of skipping. Its package scripts are never run.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pins="$here/tests/pointcloud/laz_perf"
oracle_cache="${HOME:?}/.cache/tarvik-npm"
json_field() { # <file> <field...>: the field's text, empty when absent
  node -e 'try { let v = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
                 for (const k of process.argv.slice(2)) v = v[k];
                 process.stdout.write(typeof v === "string" ? v : ""); } catch (e) {}' "$@"
}
wanted="$(json_field "$pins/package.json" dependencies laz-perf)"
if [ -z "$wanted" ]; then
  echo "install-deps: no laz-perf version in $pins/package.json" >&2
  exit 1
fi
mkdir -p "$oracle_cache"
printf '%s\n' "$wanted" > "$oracle_cache/installed-by-install-deps"
if [ "$(json_field "$oracle_cache/node_modules/laz-perf/package.json" version)" != "$wanted" ]; then
  echo "Installing laz-perf $wanted into $oracle_cache" >&2
  cp "$pins/package.json" "$pins/package-lock.json" "$oracle_cache/"
  (cd "$oracle_cache" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
  if [ "$(json_field "$oracle_cache/node_modules/laz-perf/package.json" version)" != "$wanted" ]; then
    echo "install-deps: laz-perf $wanted could not be installed into $oracle_cache" >&2
    exit 1
  fi
fi
