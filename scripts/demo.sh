#!/usr/bin/env bash
# Installs what is missing, builds Tarvik and runs the main job on a sample
# made on the spot (ground -> DTM -> height normalisation -> hillshade -> canopy height
# model -> individual trees), so it
# works on a fresh clone without any data. The products land in ./demo-output.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
build="${TARVIK_BUILD_DIR:-$here/build}"
out="${TARVIK_DEMO_DIR:-$here/demo-output}"
cli="$build/console/TarvikCLI"
mkdir -p "$out"
# The sample is classified as a delivery is (ground, vegetation, a building,
# noise); it holds 11 trees, which the tree detection below should find.
"$build/tests/tarvik_make_sample" "$out/sample.las"
# Ground classification: a copy of the sample in which the ground returns
# carry class 2.
"$cli" --tool ground --input "$out/sample.las" --output "$out/sample_ground.las"
# Terrain model from the ground (and water) returns, 1 m cells.
"$cli" --tool dtm --input "$out/sample_ground.las" --output "$out/sample_DTM.tif"
# Every point's Z replaced by its height above that terrain.
"$cli" --tool normalize --input "$out/sample_ground.las" --output "$out/sample_normalized.laz"
# Shaded relief of the terrain model.
"$cli" --tool hillshade --input "$out/sample_DTM.tif" --output "$out/sample_hillshade.tif"
# Canopy height model from the normalised heights, pit-free, 0.5 m cells.
"$cli" --tool chm --input "$out/sample_normalized.laz" --output "$out/sample_CHM.tif" --method pitfree \
    --resolution 0.5
# Individual trees: ids written into a copy of the cloud, one row per tree in
# the table and one crown polygon per tree.
"$cli" --tool trees --input "$out/sample_normalized.laz" --output "$out/sample_trees.laz" \
    --metrics-csv "$out/sample_trees.csv" --crowns-geojson "$out/sample_crowns.geojson"
if command -v gdalinfo > /dev/null; then
    for raster in "$out/sample_DTM.tif" "$out/sample_hillshade.tif" "$out/sample_CHM.tif"; do
        gdalinfo "$raster" > /dev/null
    done
fi
echo "Demo finished; products in $out:"
echo "  sample_ground.las  sample_DTM.tif  sample_normalized.laz  sample_hillshade.tif"
echo "  sample_CHM.tif  sample_trees.laz  sample_trees.csv  sample_crowns.geojson"
