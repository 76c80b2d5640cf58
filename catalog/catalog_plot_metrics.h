#pragma once
// The plot and polygon Cloud Metrics of a Catalog run: the polygons of one
// vector file measured over the run's sources as one seamless collection. The
// sources are read once more, only those a polygon touches, and a point that
// overlapping sources deliver twice is counted once; heights above ground come
// from the mosaic of the tiles' core DTMs, so a plot across a tile border is
// measured as on the whole cloud. A run that normalised its tiles measures
// its own tile clouds instead, as its Clip nodes clip them.

#include <filesystem>
#include <string>
#include <vector>

#include "metrics/cloud_metrics_params.h"
#include "metrics/plot_polygons.h"
#include "metrics/polygon_clip.h"
#include "pointcloud/load_transform.h"
#include "terrain/raster_mosaic.h"

namespace tarvik {

// The polygons of `path` (no layer name, no reprojection: the file is in the
// sources' CRS). A polygon takes as its name the value of its first
// attribute whose name equals `id_attribute` without regard to case, when
// that value is not empty. False with the reader's error.
bool catalog_plot_polygons(const std::filesystem::path& path, const std::string& id_attribute,
                           std::vector<MetricPolygon>& polygons, std::string& error);

// Height above the DTM mosaic (run frame, heights as the frame holds them)
// of a point in source coordinates: bilinear over the valid corner cells,
// else the nearest valid cell of the 3 x 3 block; not finite where the
// mosaic has no terrain.
ClipHeightFunction catalog_plot_height_function(const MosaicGrid& dtm, const PointCloudLoadTransform& transform);

struct CatalogPlotMetricsRun {
    CloudMetricsResult result;
    std::vector<std::filesystem::path> clips; // clip files kept
    std::string error;                        // what ended the reading early
    bool heights = false;                     // heights above ground (a DTM mosaic served)
};

// Mosaics the core DTMs (when any) for the height lookup and sets the height
// mode to 1, else measures elevations (mode 0); then clips and measures the
// polygons over `sources` (source coordinates).
CatalogPlotMetricsRun run_catalog_plot_metrics(const std::vector<std::filesystem::path>& sources,
                                               const std::vector<MosaicGrid>& core_dtms,
                                               const PointCloudLoadTransform& transform,
                                               const std::vector<MetricPolygon>& polygons, CloudMetricsParams params,
                                               const std::vector<MetricDefinition>& definitions,
                                               const ClipOutputSpec& spec, const ClipProgress& progress = {});

// The polygons measured over the run's height-normalised tile clouds: each
// holds its tile's core points once, classed by the run's ground filter, their
// z the height above the run's terrain. The plots thus hold the points, the
// classes and the heights the Clip of the same polygons writes (height mode 1,
// heights as stored).
CatalogPlotMetricsRun run_catalog_plot_metrics_normalized(const std::vector<std::filesystem::path>& tile_clouds,
                                                          const std::vector<MetricPolygon>& polygons,
                                                          CloudMetricsParams params,
                                                          const std::vector<MetricDefinition>& definitions,
                                                          const ClipOutputSpec& spec,
                                                          const ClipProgress& progress = {});

} // namespace tarvik
