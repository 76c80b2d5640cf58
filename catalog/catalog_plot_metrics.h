#pragma once
// The plot and polygon Cloud Metrics of a Catalog run: the polygons of one
// vector file measured over the run's sources as one seamless collection. The
// sources are read once more, only those a polygon touches, and a point that
// overlapping sources deliver twice is counted once; heights above ground come
// from the mosaic of the tiles' core DTMs, so a plot across a tile border is
// measured as on the whole cloud. A run that normalised its tiles measures
// the plot points its tiles collected (or, without them, its own tile
// clouds), as its Clip nodes clip them.

#include <filesystem>
#include <string>
#include <vector>

#include "metrics/cloud_metrics_params.h"
#include "metrics/plot_polygons.h"
#include "metrics/polygon_clip.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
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

// The stored-coordinate grid of one source: the points of a normalised tile
// cloud keep its X and Y integers, and their heights are stored with the z
// scale as step and offset 0 (stored_height_step).
struct CatalogStoredGrid {
    double scale_x = 0.0, offset_x = 0.0, scale_y = 0.0, offset_y = 0.0, scale_z = 0.0;
};

// The polygons measured over the run's plot points (local frame of
// `transform`, z the height above ground, classes of the run's ground
// filter), without reading any file. Each point's position and height go
// back to the very values its normalised tile cloud stores (the grid of its
// source, `grids[point.source_index]`), and the points meet the polygons and
// their metrics as the tile clouds' records do: height mode 1, Z the height,
// a point in every polygon that contains it. The colours are the points'
// 8-bit ones (0 without colour).
CatalogPlotMetricsRun run_catalog_plot_metrics_from_points(const std::vector<Point>& points,
                                                           const PointCloudLoadTransform& transform,
                                                           const std::vector<CatalogStoredGrid>& grids,
                                                           const std::vector<MetricPolygon>& polygons,
                                                           CloudMetricsParams params,
                                                           const std::vector<MetricDefinition>& definitions,
                                                           const ClipProgress& progress = {});

} // namespace tarvik
