#pragma once
// The plot points of a Catalog run: the height-normalised points of the tile
// cores that fall into the bounding boxes of the run's plots, collected from
// each tile right after its heights are known, so that the plot Cloud Metrics
// at the end of the run measure them instead of reading the sources again.
//
// The plots are those of the first enabled Clip or Cloud metrics node (in
// node-list order) that names a vector file; each polygon's box is kept in
// the run's local frame. A tile whose core touches a box (closed bounds)
// collects its core points with a height inside any box; a tile completed
// ahead of the tile loop keeps them in its held result while the pass's
// memory budget allows, else in its "plot_points_v1" stage file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_plot_metrics.h"
#include "pointcloud/load_transform.h"
#include "pointcloud/point.h"
#include "workflow/workflow_node.h"

namespace tarvik {

struct CatalogPipelineRun;
struct CatalogPipelineTileResult;

// min x, min y, max x, max y in the run's local frame.
using CatalogPlotRect = std::array<double, 4>;

// The tile loop's message for a tile whose held plot points cannot be read back.
inline constexpr const char* kCatalogPlotPointsMissing =
    "The plot points of this tile are missing; run it again without resume";

// The vector file of a Clip or Cloud metrics node: its polygon file, else its input file.
std::string catalog_plot_vector_file(const WorkflowNode& node);

// The node whose plots the run collects points for: the first enabled Clip or
// Cloud metrics node, in `nodes` order, naming a vector file; null when none.
const WorkflowNode* catalog_plot_points_node(const std::vector<WorkflowNode>& nodes);

// The boxes of the polygons of `vector_file` whose vertices give a box
// (maximum not below minimum), each corner taken to the local frame
// ((coordinate + shift) x max(scale, 1e-15)). Empty when the file does not
// load (`error` then says why) or holds no polygon.
std::vector<CatalogPlotRect> catalog_plot_rectangles(const std::filesystem::path& vector_file,
                                                     const PointCloudLoadTransform& transform, std::string& error);

// Sets the run's plot boxes (plot_rects, plot_vector_file) from the node
// of catalog_plot_points_node, in the prepared run's frame, for a run that
// normalises its tiles (products "terrain"). True when the run collects plot
// points; false with `error` empty when no node names plots.
bool set_catalog_run_plots(CatalogPipelineRun& run, const std::vector<WorkflowNode>& nodes, std::string& error);

// Whether the rectangle (local frame) touches any plot box, bounds closed.
bool catalog_rect_touches_plots(const std::vector<CatalogPlotRect>& plots, double min_x, double min_y, double max_x,
                                double max_y);
// Whether (x, y) lies inside any plot box, bounds closed.
bool catalog_point_in_plots(const std::vector<CatalogPlotRect>& plots, double x, double y);

// Whether the core of a tile of a prepared run touches one of its plot boxes.
bool catalog_tile_touches_plots(const CatalogPipelineRun& run, std::uint64_t tile);

// Appends to `out` the points of [begin, end) (the tile's core points) whose
// `keep` entry is set (a height) and that lie inside a plot box; their z is
// the height and their class the run's ground class already. A point whose
// single-precision position lies a few units in the last place outside a box
// is taken too (its stored coordinate may lie on the edge).
void collect_catalog_plot_points(const std::vector<Point>& points, const std::vector<std::uint8_t>& keep,
                                 std::size_t begin, std::size_t end, const std::vector<CatalogPlotRect>& plots,
                                 std::vector<Point>& out);

// The "plot_points_v1" stage file of a tile of a prepared run: under the key
// of the tile's heights and the plot boxes.
std::filesystem::path catalog_plot_points_stage_file(const CatalogPipelineRun& run, std::uint64_t tile,
                                                     std::uint64_t terrain_signature);

// A tile completed ahead of the tile loop: its plot points stay in the held
// result when `reserve` grants their bytes (or is empty), else they go to
// `stage_file` and leave memory. False when they could be kept neither way.
bool catalog_hold_plot_points(CatalogPipelineTileResult& result, const std::function<bool(std::uint64_t)>& reserve,
                              const std::filesystem::path& stage_file);

// The tile loop's side: a held result whose plot points went to the stage
// file gets them back. False when the file is missing or not of the count
// recorded.
bool catalog_take_held_plot_points(CatalogPipelineTileResult& result, const std::filesystem::path& stage_file);

// Whether a held result carries the plot points a tile touching the plots
// needs (in memory or in its stage file).
bool catalog_result_holds_plot_points(const CatalogPipelineTileResult& result);

// The run's plot points: those of every tile that ended ok, in tile order.
std::vector<Point> catalog_run_plot_points(const CatalogPipelineRun& run);

// Whether the plot points measure the plots as the run's tile clouds do: a
// point keeps 8 bits of colour where the records hold 16, so sources with
// colour (point formats 2, 3, 5, 7, 8 and 10) are measured on the clouds.
bool catalog_plot_points_measure_alike(const CatalogPipelineRun& run);

// The stored-coordinate grid of each source of a prepared run, by source index.
std::vector<CatalogStoredGrid> catalog_run_source_grids(const CatalogPipelineRun& run);

} // namespace tarvik
