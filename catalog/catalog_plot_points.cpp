/*
 * Chooses, stores and gathers the points that the plot metrics measure at the end of a run.
 * set_catalog_run_plots turns the plot polygons into boxes in the run's local frame; those boxes
 * then decide which tiles matter, filter a tile's points and enter the name of its stage file. A
 * tile's collected points sit either in its result or on disk, with a flag and a count recording
 * which. Points on disk must be taken back before catalog_run_plot_points gathers them, because it
 * reads memory only.
 */
#include "catalog/catalog_plot_points.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_plot_metrics.h"
#include "catalog/stage_files.h"
#include "runtime/signature_hash.h"

namespace tarvik {

std::string catalog_plot_vector_file(const WorkflowNode& node)
{
    return node.polygon_file.empty() ? node.input_file : node.polygon_file;
}

// The pointer refers to an element of `nodes`, so it is valid only while that vector lives and is
// not resized.
const WorkflowNode* catalog_plot_points_node(const std::vector<WorkflowNode>& nodes)
{
    for (const WorkflowNode& node : nodes)
        if (node.enabled && (node.type == WorkflowTaskType::Clip || node.type == WorkflowTaskType::CloudMetrics) &&
            !catalog_plot_vector_file(node).empty())
            return &node;
    return nullptr;
}

std::vector<CatalogPlotRect> catalog_plot_rectangles(const std::filesystem::path& vector_file,
                                                     const PointCloudLoadTransform& transform, std::string& error)
{
    std::vector<CatalogPlotRect> rects;
    std::vector<MetricPolygon> polygons;
    if (!catalog_plot_polygons(vector_file, "", polygons, error))
        return rects;
    const double s = std::max(transform.scale, 1e-15);
    for (const MetricPolygon& polygon : polygons) {
        const MetricPolygonBox b = metric_polygon_box(polygon);
        if (b.empty())
            continue;
        const double min_x = b.min_x, min_y = b.min_y, max_x = b.max_x, max_y = b.max_y;
        // The shift is applied before the scale: with shift -500000 and scale 0.1, a corner at
        // 500010 becomes 1.0.
        rects.push_back({(min_x + transform.shift_x) * s, (min_y + transform.shift_y) * s,
                         (max_x + transform.shift_x) * s, (max_y + transform.shift_y) * s});
    }
    return rects;
}

// The transform of the run must be set before this call, since the boxes are computed with it. Old
// boxes are cleared first, so a false return leaves plot_rects empty, which
// catalog_tile_touches_plots reads as no tile being needed.
bool set_catalog_run_plots(CatalogPipelineRun& run, const std::vector<WorkflowNode>& nodes, std::string& error)
{
    run.plot_rects.clear();
    run.plot_vector_file.clear();
    error.clear();
    const WorkflowNode* node = catalog_plot_points_node(nodes);
    if (!node || run.options.products != "terrain")
        return false;
    run.plot_vector_file = catalog_plot_vector_file(*node);
    run.plot_rects = catalog_plot_rectangles(run.plot_vector_file, run.transform, error);
    return !run.plot_rects.empty();
}

bool catalog_rect_touches_plots(const std::vector<CatalogPlotRect>& plots, double min_x, double min_y, double max_x,
                                double max_y)
{
    // Two rectangles meet when neither starts beyond the other's end on either axis. A box from 0
    // to 10 and a rectangle starting at 10 share an edge and count as touching.
    return std::any_of(plots.begin(), plots.end(), [&](const CatalogPlotRect& r) {
        return r[0] <= max_x && min_x <= r[2] && r[1] <= max_y && min_y <= r[3];
    });
}

bool catalog_point_in_plots(const std::vector<CatalogPlotRect>& plots, double x, double y)
{
    return std::any_of(plots.begin(), plots.end(),
                       [x, y](const CatalogPlotRect& r) { return r[0] <= x && x <= r[2] && r[1] <= y && y <= r[3]; });
}

bool catalog_tile_touches_plots(const CatalogPipelineRun& run, std::uint64_t tile)
{
    // An index outside the extents answers false instead of reading past the vector.
    if (run.plot_rects.empty() || tile >= run.extents.size())
        return false;
    const CatalogRect& core = run.extents[tile];
    const PointCloudLoadTransform& t = run.transform;
    // The core goes through the same shift, scale and lower bound as the plot boxes. A change to
    // one conversion must be made in the other, or tiles would be compared in a different frame.
    const double s = std::max(t.scale, 1e-15);
    return catalog_rect_touches_plots(run.plot_rects, (core.min_x + t.shift_x) * s, (core.min_y + t.shift_y) * s,
                                      (core.max_x + t.shift_x) * s, (core.max_y + t.shift_y) * s);
}

void collect_catalog_plot_points(const std::vector<Point>& points, const std::vector<std::uint8_t>& keep,
                                 std::size_t begin, std::size_t end, const std::vector<CatalogPlotRect>& plots,
                                 std::vector<Point>& out)
{
    // The range is cut to the shorter of the two vectors, so no index below reaches past either
    // one.
    end = std::min({end, points.size(), keep.size()});
    // A position narrowed to single precision may land a hair outside a box
    // whose edge its stored coordinate lies on: each box grows by a few units
    // in the last place, and the polygons' own test on the stored
    // coordinates decides later.
    std::vector<CatalogPlotRect> grown = plots;
    for (CatalogPlotRect& r : grown) {
        // The margin follows the largest coordinate because float spacing grows with magnitude. At
        // a reach of 1000 it is about 0.0005, and the minimum of 1 keeps it above zero for boxes
        // near the origin.
        const double reach = std::max({1.0, std::fabs(r[0]), std::fabs(r[1]), std::fabs(r[2]), std::fabs(r[3])});
        const double margin = 4.0 * static_cast<double>(std::numeric_limits<float>::epsilon()) * reach;
        r = {r[0] - margin, r[1] - margin, r[2] + margin, r[3] + margin};
    }
    for (std::size_t i = begin; i < end; ++i)
        if (keep[i] && catalog_point_in_plots(grown, points[i].x, points[i].y))
            out.push_back(points[i]);
}

// Boxes that move, or come in another order, change the key text and so the file name, which keeps
// points collected for other plots from being picked up.
std::filesystem::path catalog_plot_points_stage_file(const CatalogPipelineRun& run, std::uint64_t tile,
                                                     std::uint64_t terrain_signature)
{
    const CatalogTerrainPipelineOptions& o = run.options;
    std::string text = catalog_heights_stage_key(catalog_dtm_stage_key(terrain_signature, o), o) + "|plots";
    char number[64];
    for (const CatalogPlotRect& r : run.plot_rects)
        for (const double v : r) {
            // Seventeen significant digits are enough to tell any two different doubles apart, and
            // the bar keeps neighbouring numbers from running together.
            std::snprintf(number, sizeof number, "|%.17g", v);
            text += number;
        }
    return catalog_stage_file(catalog_tile_stage_folder(o, tile), signature_hash_hex(text), kStagePlotPoints);
}

// The points stay in memory until the stage file is written. When the write fails the result still
// holds them and its disk flag remains false.
bool catalog_hold_plot_points(CatalogPipelineTileResult& result, const std::function<bool(std::uint64_t)>& reserve,
                              const std::filesystem::path& stage_file)
{
    if (!result.plot_points_collected)
        return true;
    // The count is taken while the points are still here; catalog_take_held_plot_points later
    // passes it to the reader as the number to expect.
    result.plot_point_count = result.plot_points.size();
    result.plot_points_on_disk = false;
    if (!reserve || reserve(static_cast<std::uint64_t>(result.plot_points.size()) * sizeof(Point)))
        return true;
    bool written = false;
    try {
        // An exception while writing is treated like a plain failure, so the caller has one
        // outcome to handle.
        written = write_stage_points(stage_file, result.plot_points);
    } catch (const std::exception&) {
        written = false;
    }
    if (!written)
        return false;
    result.plot_points.clear();
    // Clearing alone keeps the vector's capacity, so the memory would stay in use without this
    // request to release it.
    result.plot_points.shrink_to_fit();
    result.plot_points_on_disk = true;
    return true;
}

bool catalog_take_held_plot_points(CatalogPipelineTileResult& result, const std::filesystem::path& stage_file)
{
    if (!result.plot_points_on_disk)
        return true;
    // Reads into a separate vector so that a failed read leaves the result and its disk flag as
    // they were. After a success the flag is cleared, and a second call returns at once.
    std::vector<Point> points;
    if (!read_stage_points(stage_file, points, result.plot_point_count))
        return false;
    result.plot_points = std::move(points);
    result.plot_points_on_disk = false;
    return true;
}

bool catalog_result_holds_plot_points(const CatalogPipelineTileResult& result)
{
    // Looks at the flag, not the vector, which is empty both when the points are on disk and when
    // a tile found none inside the boxes.
    return result.plot_points_collected;
}

std::vector<Point> catalog_run_plot_points(const CatalogPipelineRun& run)
{
    // Sums the sizes first so the joined vector is allocated once. The points are copied, and the
    // results keep their own.
    std::size_t total = 0;
    for (const CatalogPipelineTileResult& r : run.results)
        total += r.ok ? r.plot_points.size() : 0;
    std::vector<Point> points;
    points.reserve(total);
    for (const CatalogPipelineTileResult& r : run.results)
        if (r.ok)
            points.insert(points.end(), r.plot_points.begin(), r.plot_points.end());
    return points;
}

bool catalog_plot_points_measure_alike(const CatalogPipelineRun& run)
{
    // One source with colour is enough to rule out the collected points for the whole run.
    for (const auto& source : run.catalog.sources)
        switch (source.header.point_data_format) {
        case 2: case 3: case 5: case 7: case 8: case 10: return false;
        default: break;
        }
    return true;
}

std::vector<CatalogStoredGrid> catalog_run_source_grids(const CatalogPipelineRun& run)
{
    std::vector<CatalogStoredGrid> grids;
    grids.reserve(run.catalog.sources.size());
    // Entry i must describe source i, since a point's source_index selects its grid; skipping a
    // source would shift those after it. The z offset is left out because heights are stored with
    // offset 0.
    for (const auto& source : run.catalog.sources) {
        const LasHeaderInfo& h = source.header;
        grids.push_back({h.scale_x, h.offset_x, h.scale_y, h.offset_y, h.scale_z});
    }
    return grids;
}

} // namespace tarvik
