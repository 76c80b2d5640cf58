#!/usr/bin/env bash
# Runs the desktop program's built-in checks and smoke tests as an operator
# would: on a virtual X display (Xvfb, with Mesa's software renderer) and a
# window manager when one is installed, on copies of ../shared/data in a
# temporary folder, each check as its own process with a home folder of its
# own. Prints a table (option, exit code, seconds, verdict) and exits non-zero
# when a check fails.
#
#   scripts/self-checks.sh [--main] [--only REGEX] [--jobs N] [--timeout S]
#                          [--no-wm] [--display N] [--keep] [--list]
#
#   --main       only the checks that cover the main jobs (the CI subset)
#   --only RE    only the options that match the extended regular expression
#   --jobs N     checks run at once (default: half the cores, at least 1)
#   --timeout S  seconds a check may take before it counts as hung (1800)
#   --no-wm      no window manager, even when one is installed
#   --display N  the virtual display's number (default: the first free from 74)
#   --keep       keep the temporary folder (results and screenshots)
#   --list       print the checks and the ones left out, run nothing
#
# The program is build/desktop/Tarvik (or $TARVIK_BIN); the data folder is
# ../shared/data beside the clone (or $TARVIK_SHARED_DATA). Checks that need
# the internet, a language-model provider or a saved project of the user are
# listed as left out with the reason, never run.
set -uo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN=${TARVIK_BIN:-$ROOT/build/desktop/Tarvik}
DATA=${TARVIK_SHARED_DATA:-$ROOT/../shared/data}
WORKFLOW=$ROOT/assets/tarvikflow/default_template.tfw

main_only=0
only=""
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
timeout_s=1800
use_wm=1
first_display=74
last_display=140
keep=0
list=0
while [ $# -gt 0 ]; do
  case "$1" in
    --main) main_only=1 ;;
    --only) only=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --timeout) timeout_s=$2; shift ;;
    --no-wm) use_wm=0 ;;
    --display) first_display=$2; last_display=$2; shift ;;
    --keep) keep=1 ;;
    --list) list=1 ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "self-checks: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

# option|arguments ($D: the fixture folder, as the check's own hard-linked
# view of it; $O: the check's own output folder; $W: the program's default
# workflow template). The modelling visual check has no option: the variable
# TARVIK_MODELING_VISUAL_TEST names its folder, the program always ends with
# exit 0 and "result.txt" there begins with the verdict.
CHECKS=(
  "--qt-smoke-test|"
  "--catalog-overlay-smoke-test|"
  "--canopy-plan-view-smoke-test|"
  "--parameter-parity-smoke-test|"
  "--tarvikai-action-smoke-test|"
  "--dialog-cancel-smoke-test|"
  "--all-dialogs-smoke-test|"
  "--ui-contract-smoke-test|"
  "--voice-engine-contract-smoke-test|"
  "--window-state-smoke-test|"
  "--tiles-dialog-test|\$D/MixedConifer.laz \$O/project -"
  "--tiles-register-test|\$D/tiles"
  "--quickclip-source-check|\$D/tiles \$O"
  "--point-color-check|\$D/MixedConifer.las \$D/MixedConifer.laz \$O"
  "--tarvikflow-display-check|\$D/MixedConifer.laz \$W \$O"
  "--tarvikflow-run-minimise-check|\$D/MixedConifer.laz \$W \$O"
  "--cloudmetrics-plot-check|\$D/MixedConifer.laz \$D/plots.geojson \$O"
  "--csv-to-grid-check|\$D/cells.csv \$O"
  "--panel-snapshot-check|\$D/MixedConifer.laz \$O"
  "--dialog-sweep-check|\$D/MixedConifer.laz \$D/plots.geojson - \$O"
  "--workflow-load-loop-check|\$D/MixedConifer.laz \$W 3 \$O"
  "--tarvikflow-no-project-check|\$D/MixedConifer.laz \$W \$O/no_project_check.txt"
  "--catalog-replace-check|\$D/tiles \$D/MixedConifer.laz \$O"
  "--catalog-all-tools-check|\$D/MixedConifer.laz \$D/plots.geojson plot 50 4 \$O"
  "--catalog-timing-check|\$D/MixedConifer.laz \$D/plots.geojson plot 50 2 \$O"
  "--catalog-parallel-check|\$D/tiles \$D/tile_plots.geojson plot \$O 4"
  "--point-plot-check|\$D/MixedConifer.laz \$D/plots.shp \$D/buffer.shp \$O"
  "--flight-corridor-check|\$D/tiles \$O"
  "--stream-3d-zoom-check|\$D/tiles \$O"
  "--stream-tick-check|\$D/tiles \$O"
  "--freeze-check|\$D/MixedConifer.laz \$O"
  "--tree-metrics-check|\$D/MixedConifer.laz \$O"
  "--terrain-edge-check|\$D/MixedConifer.laz \$O"
  "--gui-look-check|\$D/MixedConifer.laz \$O"
  "--lax-benefit-check|\$D/many \$O"
  "--flight-views-check|\$D/MixedConifer.laz \$O"
  "--large-load-check|\$D/MixedConifer.laz \$O"
  "--license-parity-check|\$D/MixedConifer.laz \$O"
  "--tree-quality-check|\$D/MixedConifer.laz \$O"
  "--batch9-check|\$D/MixedConifer.laz \$O"
  "--tarvikflow-arrange-check|\$W \$O"
  # The walker must stand on two different ground heights: MixedConifer is
  # already normalised (ground at 0 everywhere), Topography is not.
  "--forester-check|\$D/clouds/Topography.laz \$O"
  # The flight view must be filled by the stand it flies over: MixedConifer's
  # 38,000 points drawn at the default 2 px cannot cover 30 % of the view even
  # if every one of them were in sight; a BCTS tile (700,000) can.
  "--animation-check|\$D/tiles/bcts_1.laz \$O"
  "--fauna-animation-check|\$O"
  "--tarvikai-retry-check|\$O/retry_check.txt"
  "--attribute-table-check|\$D/table.shp \$O"
  "--tiled-workflow-check|\$D/MixedConifer.laz \$D/aba_plots.geojson plot \$O volume"
  "--crs-tools-check|\$D/clouds \$O"
  # A project over a tile collection: the six clouds of different CRSs
  # across the continent would make its plan a grid over thousands of km.
  "--project-reopen-check|\$D/tiles \$O"
  "--aba-report-ui-check|\$O"
  "--new-project-choice-check|\$D/MixedConifer.laz \$W \$O"
  "--tarvikflow-window-check|\$O/window_check.txt"
  "--tarvikflow-palette-check|\$O/palette_check.txt"
  "--import-add-check|\$D/autzen_trim.laz \$D/autzen_trim_7.las \$O"
  "--quickclip-layer-check|\$D/MixedConifer.las \$O"
  "--quickclip-show-check|\$D/MixedConifer.laz \$O"
  "--quickclip-matrix-check|\$D/MixedConifer.las \$O"
  "--empty-basemap-test|\$D/dem.tif \$O/basemap.txt"
  "--colorize-gui-test|\$D/MixedConifer.laz \$D/imagery.tif \$O EPSG:26912 \$O/colorize_gui_result.txt"
  "--ui-regression-test|\$O"
  # The check plants its stand (about 7,700 trees) over the cloud's extent
  # and walks the forester from its centre facing 30 degrees. On
  # MixedConifer's 0.8 ha that is 9,500 trees a hectare, trunks a metre
  # apart; on Topography a trunk stands 2 m ahead on the walk's line, so the
  # walk is stopped on any renderer. The BCTS tile is a real conifer forest
  # whose stand (1,300 a hectare) leaves that way free.
  "--forest-fps-check|\$D/tiles/bcts_2.laz \$D/tree.obj \$O"
  "--virtual-forest-check|\$O"
  "--metrics-pages-check|\$O"
  "--clip-polygon-check|\$O \$D/plots.shp \$D/MixedConifer.laz"
  "--colorize-check|\$O"
  "--flow-products-check|\$O"
  "TARVIK_MODELING_VISUAL_TEST|"
)
# The checks of the main jobs: tiled workflow, Catalog, products, trees,
# terrain, clipping and the user-interface regression lines.
MAIN='^--(tiled-workflow-check|catalog-parallel-check|catalog-all-tools-check|flow-products-check|tree-quality-check|tree-metrics-check|terrain-edge-check|clip-polygon-check|ui-regression-test)$'
LEFT_OUT=(
  "--3dep-check|reads the USGS 3DEP listing and tiles on the internet"
  "--3dep-ui-check|reads the USGS 3DEP listing on the internet"
  "--earth-imagery-test|downloads imagery tiles from the internet"
  "--tarvikai-live-test|talks to a language-model provider of the user's choice"
  "--open-project-timing|opens a saved project of the user's"
  "--edl-render-test|renders a saved project of the user's"
  "--pyramid-3d-test|opens a saved project with a point pyramid"
  "--pyramid-display-test|opens a saved project with a point pyramid"
  "--aba-report-job|runs a job file written by the area-based modelling tool"
  "--mcp|is the MCP server mode, not a check"
)

selected=()
for entry in "${CHECKS[@]}"; do
  option=${entry%%|*}
  if [ "$main_only" = 1 ] && ! [[ $option =~ $MAIN ]]; then continue; fi
  if [ -n "$only" ] && ! [[ $option =~ $only ]]; then continue; fi
  selected+=("$entry")
done

if [ "$list" = 1 ]; then
  for entry in "${selected[@]}"; do echo "run       ${entry%%|*} ${entry#*|}"; done
  for entry in "${LEFT_OUT[@]}"; do echo "left out  ${entry%%|*}: ${entry#*|}"; done
  exit 0
fi

[ -x "$BIN" ] || { echo "self-checks: no program at $BIN (build it first: bash scripts/build.sh)" >&2; exit 2; }
[ -f "$DATA/MixedConifer.laz" ] || { echo "self-checks: no data folder at $DATA (set TARVIK_SHARED_DATA)" >&2; exit 2; }
[ "${#selected[@]}" -gt 0 ] || { echo "self-checks: no check matches" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "self-checks: Xvfb is missing (bash scripts/install-deps.sh)" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-self-checks.XXXXXX")
XVFB_PID=""
WM_PID=""
cleanup() {
  [ -n "$WM_PID" ] && kill "$WM_PID" 2>/dev/null
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  if [ "$keep" = 1 ]; then echo "self-checks: results kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- Fixtures: copies of the real files and small files made from them ----------
D=$WORK/data
mkdir -p "$D/tiles" "$D/clouds" "$D/many"
for f in MixedConifer.laz MixedConifer.las autzen_trim.laz autzen_trim.las autzen_trim_7.las; do
  cp "$DATA/$f" "$D/$f"
done
# The four BCTS tiles (a streamed collection, a Catalog input); eight
# files where a check wants many sources; six clouds of different CRSs.
cp "$DATA"/bcts/*.laz "$D/tiles/"
for f in "$DATA"/bcts/*.laz; do
  b=$(basename "$f" .laz)
  cp "$f" "$D/many/$b.laz"
  cp "$f" "$D/many/${b}_copy.laz"
done
for f in autzen_trim.laz Megaplot.laz MixedConifer.laz Topography.laz las14_pdrf6.laz lone-star.copc.laz; do
  cp "$DATA/$f" "$D/clouds/"
done
# 20 m plots: inside MixedConifer (UTM 12N), nine of them with a volume for
# the area-based model, and one in each BCTS tile (MTM 7).
feature() { echo "{\"type\":\"Feature\",\"properties\":{\"plot\":\"$1\"${4:-}},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[$2,$3],[$(($2+20)),$3],[$(($2+20)),$(($3+20))],[$2,$(($3+20))],[$2,$3]]]}}"; }
collection() { echo "{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\",\"properties\":{\"name\":\"EPSG:$1\"}},\"features\":[$2]}"; }
collection 26912 "$(feature P1 481270 3812930),$(feature P2 481310 3812970)" >"$D/plots.geojson"
aba=""
i=0
for y in 3812926 3812956 3812986; do
  for x in 481265 481295 481325; do
    i=$((i + 1))
    aba+="${aba:+,}$(feature "A$i" $x $y ",\"volume\":$((120 + 37 * i % 140))")"
  done
done
collection 26912 "$aba" >"$D/aba_plots.geojson"
collection 2949 "$(feature T1 885100 629250),$(feature T2 885100 629550),$(feature T3 885100 629850),$(feature T4 885100 630100)" \
  >"$D/tile_plots.geojson"
# An attribute table of forty squares with an Id and a note.
table=""
for i in $(seq 40); do
  table+="${table:+,}{\"type\":\"Feature\",\"properties\":{\"Id\":$i,\"Note\":\"plot $i\"},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[$((481260 + 2 * i)),3812930],[$((481261 + 2 * i)),3812930],[$((481261 + 2 * i)),3812931],[$((481260 + 2 * i)),3812931],[$((481260 + 2 * i)),3812930]]]}}"
done
collection 26912 "$table" >"$D/table.geojson"
fixtures_ok=1
ogr2ogr -q -f "ESRI Shapefile" "$D/plots.shp" "$D/plots.geojson" 2>>"$WORK/fixtures.log" || fixtures_ok=0
ogr2ogr -q -f "ESRI Shapefile" "$D/table.shp" "$D/table.geojson" 2>>"$WORK/fixtures.log" || fixtures_ok=0
ogr2ogr -q -f "ESRI Shapefile" "$D/buffer.shp" "$D/plots.geojson" -dialect sqlite \
  -sql "SELECT plot, ST_Buffer(geometry, 5) AS geometry FROM plots" -nln buffer 2>>"$WORK/fixtures.log" || fixtures_ok=0
{
  echo "center_x,center_y,zmean,canopy_cover_pct"
  for row in 0 1 2; do for column in 0 1 2 3; do
    echo "$((500001 + 2 * column)),$((4100001 + 2 * row)),$((10 + row)).$((100 + 37 * column)),$((20 * column))"
  done; done
} >"$D/cells.csv"
# A sloping DEM and an RGB image over MixedConifer, and a small tree model.
gdal_create -q -of GTiff -outsize 60 60 -bands 1 -ot Float32 -burn 1500 -a_srs EPSG:26912 \
  -a_ullr 481200 3813050 481380 3812870 "$D/dem.tif" 2>>"$WORK/fixtures.log" || fixtures_ok=0
gdal_create -q -of GTiff -outsize 120 120 -bands 3 -ot Byte -burn 90 -burn 140 -burn 60 -a_srs EPSG:26912 \
  -a_ullr 481200 3813050 481380 3812870 "$D/imagery.tif" 2>>"$WORK/fixtures.log" || fixtures_ok=0
# A slender conifer model, 10 units tall: a thin eight-sided trunk (radius
# 0.06) under a closed cone crown (radius 0.4, 4 % of the height) from 2.5 to
# 10 units, with face normals and a bark and a needle colour so that the
# check's pictures show the crowns. The trunk matters: the walk and the tree
# picking take a tree's stem from the model's foot, and a bare cone stands on
# its whole crown base (stems of 2-4 m in a stand with 2 m between trees).
# The crown's width matters too: the picking takes the crown as three
# cylinders of 0.8, 0.6 and 0.35 times the model's half width, and in the
# stand (trees 20-45 m tall, 2.7 m apart) wide crowns of taller trees nearer
# to the viewer cover the crowns clicked at from the close overview.
cat >"$D/tree.mtl" <<'MTL'
newmtl bark
Kd 0.36 0.25 0.16
newmtl needles
Kd 0.13 0.33 0.15
MTL
cat >"$D/tree.obj" <<'OBJ'
# a slender conifer 10 units tall: an eight-sided trunk under a closed cone crown
mtllib tree.mtl
v 0.0600 0.0000 0
v 0.0424 0.0424 0
v 0.0000 0.0600 0
v -0.0424 0.0424 0
v -0.0600 0.0000 0
v -0.0424 -0.0424 0
v -0.0000 -0.0600 0
v 0.0424 -0.0424 0
v 0.0600 0.0000 3
v 0.0424 0.0424 3
v 0.0000 0.0600 3
v -0.0424 0.0424 3
v -0.0600 0.0000 3
v -0.0424 -0.0424 3
v -0.0000 -0.0600 3
v 0.0424 -0.0424 3
v 0.4000 0.0000 2.5
v 0.2828 0.2828 2.5
v 0.0000 0.4000 2.5
v -0.2828 0.2828 2.5
v -0.4000 0.0000 2.5
v -0.2828 -0.2828 2.5
v -0.0000 -0.4000 2.5
v 0.2828 -0.2828 2.5
v 0 0 10
v 0 0 2.5
vn 0.9239 0.3827 0
vn 0.3827 0.9239 0
vn -0.3827 0.9239 0
vn -0.9239 0.3827 0
vn -0.9239 -0.3827 0
vn -0.3827 -0.9239 0
vn 0.3827 -0.9239 0
vn 0.9239 -0.3827 0
vn 0.9226 0.3821 0.0533
vn 0.3821 0.9226 0.0533
vn -0.3821 0.9226 0.0533
vn -0.9226 0.3821 0.0533
vn -0.9226 -0.3821 0.0533
vn -0.3821 -0.9226 0.0533
vn 0.3821 -0.9226 0.0533
vn 0.9226 -0.3821 0.0533
vn 0 0 -1
usemtl bark
f 1//1 2//1 10//1
f 1//1 10//1 9//1
f 2//2 3//2 11//2
f 2//2 11//2 10//2
f 3//3 4//3 12//3
f 3//3 12//3 11//3
f 4//4 5//4 13//4
f 4//4 13//4 12//4
f 5//5 6//5 14//5
f 5//5 14//5 13//5
f 6//6 7//6 15//6
f 6//6 15//6 14//6
f 7//7 8//7 16//7
f 7//7 16//7 15//7
f 8//8 1//8 9//8
f 8//8 9//8 16//8
usemtl needles
f 17//9 18//9 25//9
f 18//17 17//17 26//17
f 18//10 19//10 25//10
f 19//17 18//17 26//17
f 19//11 20//11 25//11
f 20//17 19//17 26//17
f 20//12 21//12 25//12
f 21//17 20//17 26//17
f 21//13 22//13 25//13
f 22//17 21//17 26//17
f 22//14 23//14 25//14
f 23//17 22//17 26//17
f 23//15 24//15 25//15
f 24//17 23//17 26//17
f 24//16 17//16 25//16
f 17//17 24//17 26//17
OBJ
# The point-plot check opens a second cloud through the shift window: a clip
# of one plot beside the cloud it is given ("clip_*.laz"), whose own centre
# is a new shift. It is cut by the program's tile tool from a copy of its own,
# so nothing else lands beside the fixtures.
mkdir -p "$WORK/clip"
cp "$DATA/MixedConifer.laz" "$WORK/clip/"
if QT_QPA_PLATFORM=offscreen HOME=$WORK/clip XDG_CONFIG_HOME=$WORK/clip/config "$BIN" --tool tiles \
  --input "$WORK/clip/MixedConifer.laz" --output-dir "$WORK/clip/tiles" --tile-size 60 --buffer 0 \
  >>"$WORK/fixtures.log" 2>&1 && [ -f "$WORK/clip/tiles/MixedConifer_481260_3812921.laz" ]; then
  mv "$WORK/clip/tiles/MixedConifer_481260_3812921.laz" "$D/clip_P1.laz"
else
  fixtures_ok=0
fi
rm -rf "$WORK/clip"
[ "$fixtures_ok" = 1 ] || { echo "self-checks: the fixtures could not be made (see $WORK/fixtures.log)" >&2; keep=1; exit 2; }

# --- Display -------------------------------------------------------------------------
# The first free display from :74 on, or the one --display names (a display
# of its own, never :0).
display=""
for n in $(seq "$first_display" "$last_display"); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 1920x1080x24 +extension GLX -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$XVFB_PID" 2>/dev/null; then display=$n; break; fi
  kill "$XVFB_PID" 2>/dev/null; XVFB_PID=""
done
[ -n "$display" ] || { echo "self-checks: Xvfb did not start (see $WORK/xvfb.log)" >&2; keep=1; exit 2; }
export DISPLAY=":$display"
wm="none"
if [ "$use_wm" = 1 ]; then
  for candidate in openbox icewm fluxbox xfwm4 metacity twm; do
    if command -v "$candidate" >/dev/null; then
      "$candidate" >"$WORK/wm.log" 2>&1 &
      WM_PID=$!
      wm=$candidate
      sleep 1
      break
    fi
  done
fi
echo "self-checks: ${#selected[@]} check(s), $jobs at a time, display $DISPLAY, window manager: $wm"

# --- One check -------------------------------------------------------------------------
run_one() {
  local entry=$1 option=${1%%|*} template=${1#*|}
  local name=${option#--}
  local O=$WORK/out/$name H=$WORK/home/$name
  mkdir -p "$O" "$H/config" "$H/data" "$H/cache"
  # The check's own view of the fixtures (hard links, no copies): what it
  # writes into the folders it is given is then its own, and seen.
  local I=$WORK/inputs/$name
  mkdir -p "$WORK/inputs"
  cp -al "$D" "$I" || cp -a "$D" "$I"
  (cd "$I" && find . -type f | sort) >"$WORK/out/$name.inputs"
  local W=$WORKFLOW
  local args=()
  local word
  for word in $template; do
    word=${word//\$D/$I}
    word=${word//\$O/$O}
    word=${word//\$W/$W}
    [ "$word" = "-" ] && word=""
    args+=("$word")
  done
  local program=$BIN
  if [ "$option" = "--voice-engine-contract-smoke-test" ]; then
    # Its probe tools go into the program's folder: a private copy, so the
    # checks that run beside it never see them.
    mkdir -p "$WORK/voice-bin"
    cp "$BIN" "$WORK/voice-bin/" && program=$WORK/voice-bin/$(basename "$BIN")
  fi
  local start=$SECONDS code
  local variable=() command=("$option" "${args[@]}")
  if [ "$option" = TARVIK_MODELING_VISUAL_TEST ]; then
    variable=("TARVIK_MODELING_VISUAL_TEST=$O/result")
    command=()
  fi
  HOME=$H XDG_CONFIG_HOME=$H/config XDG_DATA_HOME=$H/data XDG_CACHE_HOME=$H/cache \
    QT_QPA_PLATFORM=xcb LIBGL_ALWAYS_SOFTWARE=1 \
    env "${variable[@]}" timeout -k 30 "$timeout_s" "$program" "${command[@]}" </dev/null >"$WORK/out/$name.log" 2>&1
  code=$?
  local verdict=PASS
  if [ "$code" = 124 ] || [ "$code" = 137 ]; then verdict=HUNG
  elif [ "$code" != 0 ]; then verdict=FAIL
  elif [ ${#variable[@]} -gt 0 ] && [ "$(head -n 1 "$O/result/result.txt" 2>/dev/null)" != PASS ]; then verdict=FAIL
  fi
  # A check never leaves files in the folders of its inputs (indexes,
  # caches, products): they belong in its own output folder. The one
  # exception is the .lax benefit check, whose job is to build the format's
  # own index beside each source and measure what it gives: a "name.lax"
  # beside an input "name.laz" or "name.las" is what it must leave.
  local written
  written=$(cd "$I" && find . -type f | sort | comm -13 "$WORK/out/$name.inputs" - | sed 's|^\./||')
  if [ "$option" = "--lax-benefit-check" ]; then
    written=$(printf '%s\n' "$written" | while IFS= read -r f; do
      [ -n "$f" ] || continue
      case $f in *.lax) grep -qxF -e "./${f%.lax}.laz" -e "./${f%.lax}.las" "$WORK/out/$name.inputs" && continue ;; esac
      printf '%s\n' "$f"
    done)
  fi
  written=$(printf '%s' "$written" | tr '\n' ' ')
  if [ -n "$written" ]; then
    echo "self-checks: $option wrote into its input folders: $written" >>"$WORK/out/$name.log"
    [ "$verdict" = PASS ] && verdict="FAIL (wrote into its inputs)"
    verdict="$verdict; inputs: $written"
  fi
  printf '%s\t%s\t%s\t%s\n' "$option" "$code" "$((SECONDS - start))" "$verdict" >"$WORK/out/$name.row"
}
export -f run_one
export WORK D WORKFLOW BIN timeout_s DISPLAY

mkdir -p "$WORK/out" "$WORK/home"
printf '%s\n' "${selected[@]}" | xargs -d '\n' -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

# --- Table -------------------------------------------------------------------------------
failed=0
printf '\n%-36s %5s %7s  %s\n' "option" "exit" "seconds" "verdict"
for entry in "${selected[@]}"; do
  option=${entry%%|*}
  row=$WORK/out/${option#--}.row
  if [ -f "$row" ]; then
    IFS=$'\t' read -r _ code seconds verdict <"$row"
  else
    code="-"; seconds="-"; verdict="NOT RUN"
  fi
  printf '%-36s %5s %7s  %s\n' "$option" "$code" "$seconds" "$verdict"
  [ "$verdict" = PASS ] || failed=$((failed + 1))
done
for entry in "${LEFT_OUT[@]}"; do
  printf '%-36s %5s %7s  %s\n' "${entry%%|*}" "-" "-" "left out: ${entry#*|}"
done
echo
if [ "$failed" -gt 0 ]; then
  echo "self-checks: $failed of ${#selected[@]} check(s) failed; logs and result files in $WORK/out"
  keep=1
  exit 1
fi
echo "self-checks: all ${#selected[@]} check(s) passed"
