/*
 * Turns the workflow graph into per-tile step settings and runs those steps on one tile's points
 * and DTM. The graph is read once into options; the path functions, the output list and the
 * signature text then work from these same options, so expected and written files agree. Points
 * are thinned between two density rasters, and the classification and voxel steps work on the
 * point set their caller hands them. These two compute with buffered data but keep results for the
 * tile's own points, and can take stored stages instead. Terrain steps work on a DTM widened
 * beyond the core and cut their products back.
 */
#include "catalog/tile_point_steps.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "catalog/stage_files.h"
#include "catalog/tile_kernels.h"
#include "metrics/geometric_classification.h"
#include "metrics/point_density_homogenization.h"
#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_cache.h"
#include "metrics/voxel_common.h"
#include "metrics/voxel_csv.h"
#include "metrics/voxel_settings.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/point_cloud.h"
#include "runtime/memory_rule.h"
#include "runtime/number_text.h"
#include "runtime/signature_hash.h"
#include "terrain/contour_output.h"
#include "terrain/dtm_analysis.h"
#include "terrain/mosaic_grid.h"
#include "workflow/contours_step.h"
#include "workflow/parameter_lengths.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_node.h"
#include "workflow/workflow_task_types.h"
#include "pointcloud/source_scales.h"

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// Compared with step.product, which is filled from the task's display name. The two texts must
// stay equal, or the ruggedness step would end as an unsupported product.
inline constexpr const char* kTriProduct = "Terrain Ruggedness Index (TRI)";

// Zero, negative and non-finite settings fall back to the default. The thinning, the stage keys
// and the signature text all read the cell through this function, so an unset value and the
// default written out count as the same setting.
double homogenize_cell(const CatalogTileStepOptions& s)
{
    return s.homogenize_cell > 0.0 && std::isfinite(s.homogenize_cell) ? s.homogenize_cell
                                                                        : kDefaultHomogenizeCellSize;
}

double homogenize_density(const CatalogTileStepOptions& s)
{
    return s.homogenize_density > 0.0 && std::isfinite(s.homogenize_density) ? s.homogenize_density
                                                                              : kDefaultHomogenizeDensity;
}

// Heights and densities carry no vertical shift.
PointCloudLoadTransform value_frame(const PointCloudLoadTransform& t)
{
    // Works on a copy: the horizontal shift and the scale stay, and the caller's transform is not
    // touched.
    PointCloudLoadTransform frame = t;
    frame.shift_z = 0.0;
    return frame;
}

// The lower bound keeps divisions by the scale from dividing by zero.
double scale_of(const PointCloudLoadTransform& t) { return std::max(t.scale, 1e-15); }

// The tile's own points: those its source delivered (each tile is one source).
bool own_point(const CatalogTileStepContext& c, const Point& p) { return p.source_index == c.tile; }

// The thinning in the key of the steps that see thinned points.
std::string thinning_text(const CatalogTileStepOptions& s, std::uint32_t bit)
{
    // A step placed before the Homogenize node, or a `bit` of 0, also gives "all". Changing the
    // thinning therefore leaves the stage keys of such steps as they were.
    if (!s.homogenize || (s.thinned & bit) == 0)
        return "all";
    return "thinned|" + format_number(homogenize_cell(s)) + "|" + format_number(homogenize_density(s));
}

// Puts a value array on the lattice of another grid. A cell is valid when its flag is set and its
// value is finite; a flag array shorter than the values leaves the rest invalid.
DTMGrid grid_from_values(const DTMGrid& lattice, std::vector<float> values, const std::vector<std::uint8_t>& valid)
{
    DTMGrid grid;
    grid.cols = lattice.cols;
    grid.rows = lattice.rows;
    grid.origin_x = lattice.origin_x;
    grid.origin_y = lattice.origin_y;
    grid.cell_size = lattice.cell_size;
    grid.values = std::move(values);
    grid.valid.assign(grid.values.size(), 0);
    for (std::size_t i = 0; i < grid.values.size(); ++i)
        grid.valid[i] = i < valid.size() && valid[i] && std::isfinite(grid.values[i]) ? 1 : 0;
    grid.update_range();
    return grid;
}

// The product of one analysis step over the buffered DTM (same lattice).
// `z_per_xy` brings heights counted in another unit than the coordinates to
// the horizontal unit, so that slopes are true angles.
DTMGrid analysis_product(const CatalogDtmAnalysisStep& step, const DTMGrid& dtm, double z_per_xy, std::string& error)
{
    // The ruggedness product takes its own route: it is computed from the DTM as given, without
    // the smoothing and the height factor used further down.
    if (step.product == kTriProduct) {
        HillshadeParams params;
        params.radius_cells = std::max(1, step.radius_cells);
        const DtmAnalysisResult result = compute_dtm_analysis_product(dtm, step.product, params);
        if (result.raster.empty()) {
            error = result.error.empty() ? "DTM analysis product returned no raster" : result.error;
            return {};
        }
        // Values are carried over index by index, so a raster of another shape would put them in
        // the wrong cells.
        if (result.raster.cols != dtm.cols || result.raster.rows != dtm.rows) {
            error = "DTM analysis product returned no raster";
            return {};
        }
        return grid_from_values(dtm, result.raster.values, result.raster.valid);
    }
    // Changed on a copy, with the method held to 0..3. When smoothing is off the DTM goes on
    // unchanged.
    DtmSmoothingOptions smoothing = step.smoothing;
    smoothing.method = std::clamp(smoothing.method, 0, 3);
    const DTMGrid working = smoothing.enabled ? smooth_dtm(dtm, smoothing) : dtm;
    // Computed for the hillshade too, because its validity flags serve all three products. The
    // hillshade gets the height factor multiplied into its own z factor instead: a z factor of 2
    // with z_per_xy 0.5 is an effective 1.
    const SlopeAspectGrids grids = dtm_slope_aspect(working, z_per_xy);
    std::vector<float> values;
    if (step.product == "Slope")
        values = grids.slope;
    else if (step.product == "Aspect")
        values = grids.aspect;
    else if (step.product == "Hillshade")
        values = dtm_hillshade(working, static_cast<float>(step.azimuth), static_cast<float>(step.elevation),
                               step.multidirectional, static_cast<float>(step.gamma),
                               static_cast<float>(step.z_factor * z_per_xy), static_cast<float>(step.ambient));
    else {
        error = "Unsupported DTM analysis product: " + step.product;
        return {};
    }
    // The hillshade has no size of its own to check, so an empty array is its sign of failure; the
    // grid size is checked for all three products.
    if (values.empty() || grids.cols != working.cols || grids.rows != working.rows) {
        error = "DTM analysis product returned no raster";
        return {};
    }
    return grid_from_values(working, std::move(values), grids.valid);
}

// The tile's own key goes in front of the step's text, so equal settings on different tile keys
// hash different input.
std::string stage_key(const CatalogTileStepContext& c, const std::string& text)
{
    return signature_hash_hex(c.stage_key + "|" + text);
}

} // namespace

// Reads the enabled nodes of the graph into plain settings. Position in the topological order
// decides which steps see thinned points. The plug-in steps and the density folders are not filled
// here and keep their defaults.
CatalogTileStepOptions catalog_tile_step_options(const WorkflowGraph& graph)
{
    CatalogTileStepOptions s;
    std::string ignored;
    const std::vector<std::uint32_t> order = graph.topological_order(ignored);
    // A node missing from the order gets order.size(), a position behind every listed node.
    const auto position = [&order](std::uint32_t id) {
        return static_cast<std::size_t>(std::find(order.begin(), order.end(), id) - order.begin());
    };
    // First in the graph's node list, not in the topological order, so of several enabled nodes of
    // one type the earliest listed counts.
    const auto first = [&graph](WorkflowTaskType type) -> const WorkflowNode* {
        for (const WorkflowNode& node : graph.nodes)
            if (node.enabled && node.type == type)
                return &node;
        return nullptr;
    };
    const WorkflowNode* homogenize = first(WorkflowTaskType::HomogenizeDensity);
    if (homogenize) {
        // Stored as the node holds them; the fallback for unusable values happens where they are
        // read, in homogenize_cell and homogenize_density.
        s.homogenize = true;
        s.homogenize_cell = homogenize->resolution;
        s.homogenize_density = homogenize->threshold;
    }
    // A step after the Homogenize node sees the thinned points.
    const auto after_homogenize = [&](std::initializer_list<WorkflowTaskType> types, std::uint32_t bit) {
        if (!homogenize)
            return;
        // Looks at the first enabled node of the given types and then returns, so later nodes of
        // those types do not influence the bit.
        for (const WorkflowNode& node : graph.nodes)
            if (node.enabled && std::find(types.begin(), types.end(), node.type) != types.end()) {
                if (position(node.id) > position(homogenize->id))
                    s.thinned |= bit;
                return;
            }
    };
    after_homogenize({WorkflowTaskType::GridMetrics}, kThinnedGridMetrics);
    after_homogenize({WorkflowTaskType::TreeDetection}, kThinnedTrees);
    // Every Classification node, each with its own settings and records.
    for (const WorkflowNode& node : graph.nodes) {
        if (!node.enabled || node.type != WorkflowTaskType::Classification)
            continue;
        CatalogClassificationStep step;
        step.node_id = node.id;
        step.settings = node.node_settings;
        // Decided for each node by itself: with an order of A, Homogenize, B, node A works on the
        // full points and B on the thinned ones. The shared bit below only says that at least one
        // node is thinned, so the step's own flag must be used to pick its points.
        step.thinned = homogenize && position(node.id) > position(homogenize->id);
        if (step.thinned)
            s.thinned |= kThinnedClassification;
        s.classifications.push_back(step);
    }
    // Every Voxel Metrics node, each with its own settings and folder.
    for (const WorkflowNode& node : graph.nodes) {
        if (!node.enabled || node.type != WorkflowTaskType::VoxelMetrics)
            continue;
        CatalogVoxelStep step;
        step.node_id = node.id;
        step.settings = node.node_settings;
        step.thinned = homogenize && position(node.id) > position(homogenize->id);
        // One folder per node id, so two voxel nodes do not write over each other. It is the same
        // path catalog_voxel_folder falls back to when the field is empty.
        step.folder = std::filesystem::path("VoxelMetrics") / std::to_string(node.id);
        if (step.thinned)
            s.thinned |= kThinnedVoxels;
        s.voxels.push_back(step);
    }
    // At most one step per type, in the order of this list and not of the graph, so rearranging
    // nodes does not change the order of the products.
    for (const WorkflowTaskType type : {WorkflowTaskType::Slope, WorkflowTaskType::Aspect, WorkflowTaskType::Hillshade,
                                        WorkflowTaskType::TerrainRuggedness}) {
        const WorkflowNode* node = first(type);
        if (!node)
            continue;
        CatalogDtmAnalysisStep step;
        step.node_id = node->id;
        step.product = workflow_task_display_name(type);
        step.smoothing.enabled = node->smooth_input_dtm;
        // Clamped here and again in analysis_product, which also accepts steps that were not built
        // from a graph.
        step.smoothing.method = std::clamp(node->smoothing_algorithm, 0, 3);
        step.smoothing.window = node->smoothing_window;
        step.smoothing.passes = node->smoothing_passes;
        step.smoothing.sigma_z = static_cast<float>(node->bilateral_elevation_sigma);
        step.azimuth = node->sun_azimuth;
        step.elevation = node->sun_elevation;
        step.multidirectional = node->multidirectional_hillshade;
        step.gamma = node->contrast_gamma;
        step.z_factor = node->z_factor;
        step.ambient = node->ambient_light;
        step.radius_cells = std::max(1, node->neighborhood_radius);
        s.analysis.push_back(step);
    }
    // Every enabled contour node counts; its resolution is taken as the interval, its threshold as
    // the base and its method as the smoothing.
    for (const WorkflowNode& node : graph.nodes)
        if (node.enabled && node.type == WorkflowTaskType::Contours)
            s.contours.push_back({node.id, node.resolution, node.threshold, node.method});
    return s;
}

// Makes a product name usable as a folder and file name: spaces become underscores and parentheses
// vanish, so "Terrain Ruggedness Index (TRI)" becomes "Terrain_Ruggedness_Index_TRI".
std::string catalog_dtm_analysis_file_name(const std::string& product)
{
    std::string name;
    for (std::size_t i = 0; i < product.size(); ++i) {
        if (product.compare(i, 3, " / ") == 0) {
            name += '_';
            // Together with the loop's own increment this passes the three characters of " / ", so
            // "A / B" gives "A_B" and not a path separator or three underscores.
            i += 2;
        } else if (product[i] == ' ') {
            name += '_';
        } else if (product[i] != '(' && product[i] != ')') {
            name += product[i];
        }
    }
    return name;
}

// Strings the settings of all steps together into one text, so that a change to one of them
// changes the text. Field order and separators are part of the result: rearranging them would
// alter the text of runs whose settings are unchanged.
std::string catalog_tile_steps_text(const CatalogTerrainPipelineOptions& options)
{
    const CatalogTileStepOptions& s = options.steps;
    // A run without steps adds nothing at all, not even the leading word.
    if (!s.any())
        return {};
    std::string text = "steps";
    // The effective cell and density are written, with defaults applied. The bit mask is included
    // because moving a step across the Homogenize node changes its points while every setting
    // stays the same.
    if (s.homogenize)
        text += "|homogenize|" + format_number(homogenize_cell(s)) + "|" + format_number(homogenize_density(s)) +
                "|" + std::to_string(s.thinned);
    // As for the voxels: the first node's text stands as it always has.
    for (std::size_t k = 0; k < s.classifications.size(); ++k)
        text += (k == 0 ? "|classification|"
                        : "|classification|" + std::to_string(s.classifications[k].node_id) + "|" +
                              std::to_string(int(s.classifications[k].thinned)) + "|") +
                s.classifications[k].settings;
    // The first node's text stands as it always has, so that a run with one
    // node keeps its signature; further nodes add theirs.
    for (std::size_t k = 0; k < s.voxels.size(); ++k)
        text += (k == 0 ? "|voxels|" : "|voxels|" + std::to_string(s.voxels[k].node_id) + "|" +
                                           std::to_string(int(s.voxels[k].thinned)) + "|") +
                s.voxels[k].settings;
    // Flags and counts are written as numbers beside the real settings. They carry no names, so a
    // value is known by its place in the list alone.
    for (const CatalogDtmAnalysisStep& a : s.analysis) {
        text += "|analysis|" + std::to_string(a.node_id) + "|" + a.product;
        for (const double v : {double(a.smoothing.enabled), double(a.smoothing.method), double(a.smoothing.window),
                               double(a.smoothing.passes), double(a.smoothing.sigma_z), a.azimuth, a.elevation,
                               double(a.multidirectional), a.gamma, a.z_factor, a.ambient, double(a.radius_cells)})
            text += "," + format_number(v);
    }
    // The declared buffer is part of the text because the request a plug-in gets depends on it.
    for (const CatalogPluginStep& p : s.plugins)
        text += "|plugin|" + std::to_string(p.node_id) + "|" + p.plugin_id + "|" + format_number(p.buffer) + "|" +
                p.parameters;
    for (const CatalogContourStep& c : s.contours)
        text += "|contours|" + std::to_string(c.node_id) + "," + format_number(c.interval) + "," +
                format_number(c.base) + "," + std::to_string(c.smoothing);
    return text;
}

// The two rasters differ in both folder and suffix: a source "a.las" gives "a_DensityBefore.tif"
// and "a_Density.tif".
fs::path catalog_density_tile_path(const CatalogTerrainPipelineOptions& o, const fs::path& source, bool before)
{
    return before ? o.output_dir / o.steps.density_before_folder / (source.stem().string() + "_DensityBefore.tif")
                  : o.output_dir / o.steps.density_folder / (source.stem().string() + "_Density.tif");
}

// Asked both when the outputs are listed and when the step runs, so a table is expected exactly
// where one is written.
bool catalog_voxel_tile_csv_wanted(const CatalogVoxelStep& step)
{
    return json_bool_or(node_settings_json(step.settings), "export_catalog_tile_csv", true);
}

fs::path catalog_voxel_folder(const CatalogTerrainPipelineOptions& o, const CatalogVoxelStep& step)
{
    // Steps without a folder get the path built from their node id, so the result is never the
    // output folder itself.
    const fs::path folder = step.folder.empty() ? fs::path("VoxelMetrics") / std::to_string(step.node_id) : step.folder;
    return o.output_dir / folder;
}

fs::path catalog_voxel_tile_path(const CatalogTerrainPipelineOptions& o, const CatalogVoxelStep& step,
                                 std::uint64_t tile)
{
    // Named by the tile's id, unlike the rasters, which carry the source's stem.
    return voxel_metrics_tile_csv(catalog_voxel_folder(o, step), catalog_tile_id(o, tile));
}

std::uint64_t catalog_step_tile_id(const CatalogTileStepContext& c)
{
    // Without options the tile number is counted from 1, so tile 0 is shown as 1.
    return c.options ? catalog_tile_id(*c.options, c.tile) : c.tile + 1;
}

fs::path catalog_dtm_analysis_tile_path(const CatalogTerrainPipelineOptions& o, const CatalogDtmAnalysisStep& step,
                                        const fs::path& source)
{
    const std::string name = catalog_dtm_analysis_file_name(step.product);
    // The cleaned product name serves as folder and as suffix, so a slope tile of "a.las" is
    // Slope/tiles/a_Slope.tif.
    return o.output_dir / name / "tiles" / (source.stem().string() + "_" + name + ".tif");
}

fs::path catalog_contour_tile_path(const CatalogTerrainPipelineOptions& o, const CatalogContourStep& step,
                                   const fs::path& source)
{
    return o.output_dir / "Contours" / std::to_string(step.node_id) / "tiles" /
           (source.stem().string() + "_contours.gpkg");
}

// Lists the files the steps of a tile will write, through the same path functions the steps use. A
// path built differently here would name a file that is never written. Plug-in files are not
// listed, since they are known only from the plug-in's response. Products other than "terrain" add
// nothing.
void append_catalog_tile_step_outputs(const CatalogTerrainPipelineOptions& o, const fs::path& source,
                                      std::uint64_t tile, std::vector<fs::path>& outputs)
{
    if (o.products != "terrain")
        return;
    const CatalogTileStepOptions& s = o.steps;
    if (s.homogenize) {
        outputs.push_back(catalog_density_tile_path(o, source, true));
        outputs.push_back(catalog_density_tile_path(o, source, false));
    }
    for (const CatalogVoxelStep& v : s.voxels)
        if (catalog_voxel_tile_csv_wanted(v))
            outputs.push_back(catalog_voxel_tile_path(o, v, tile));
    for (const CatalogDtmAnalysisStep& a : s.analysis)
        outputs.push_back(catalog_dtm_analysis_tile_path(o, a, source));
    for (const CatalogContourStep& c : s.contours)
        outputs.push_back(catalog_contour_tile_path(o, c, source));
}

// Thins the kept points and returns them as a new set that remembers where each came from. With
// keep bytes 1, 0, 1, 1 the index is 0, 2, 3; if the thinning picks 0 and 2, the result holds
// points 0 and 3, origin is {0, 3}, `before` is 3 and `after` is 2.
CatalogTilePointSet catalog_thin_tile_points(const CatalogTilePointSet& in, double cell, double density,
                                             double origin_x, double origin_y, std::uint64_t& before,
                                             std::uint64_t& after)
{
    // The same reduction as in point_density_grid, so thinning and counting work from one origin
    // and place a point in the same cell.
    const double ox = reduced_lattice_origin(origin_x, cell);
    const double oy = reduced_lattice_origin(origin_y, cell);
    std::vector<std::size_t> index;
    std::vector<Point> moved;
    for (std::size_t i = 0; i < in.points.size(); ++i) {
        // A point without a keep byte counts as dropped.
        if (i >= in.keep.size() || !in.keep[i])
            continue;
        index.push_back(i);
        // The positions alone are copied; the full points are fetched from the input set again
        // afterwards through `index`.
        Point p;
        p.x = in.points[i].x;
        p.y = in.points[i].y;
        moved.push_back(p);
    }
    before = index.size();
    // The results are places in `moved`, not in the input set, hence the step back through `index`
    // below. The seed is a constant, not drawn anew for each run.
    const std::vector<std::uint64_t> kept =
        homogenize_point_density(moved, cell, density, kDefaultHomogenizeSeed, GridAnchor{ox, oy});
    CatalogTilePointSet out;
    out.points.reserve(kept.size());
    out.elevations.reserve(kept.size());
    out.origin.reserve(kept.size());
    for (const std::uint64_t k : kept) {
        if (k >= index.size())
            continue;
        const std::size_t i = index[static_cast<std::size_t>(k)];
        out.points.push_back(in.points[i]);
        // If the elevations are fewer than the points, the point's own z stands in, so the new
        // arrays keep equal lengths. The classification and voxel steps refuse a set where they
        // differ.
        out.elevations.push_back(i < in.elevations.size() ? in.elevations[i] : in.points[i].z);
        out.origin.push_back(i);
    }
    // What was dropped is gone from the set, so every remaining point is marked as kept.
    out.keep.assign(out.points.size(), 1);
    after = out.points.size();
    return out;
}

// Widens the core DTM by `cells` on each side. A cell takes the core's value first, then the ring
// grid's, or the terrain function's when there is no usable ring. Without a usable core DTM the
// result is empty. A core of 100 x 80 cells widened by 5 becomes 110 x 90.
DTMGrid catalog_buffered_dtm(const CatalogTileStepContext& c, std::int32_t cells)
{
    DTMGrid out;
    if (!c.core_dtm || !c.core_dtm->usable())
        return out;
    const DTMGrid& core = *c.core_dtm;
    // A ring on another lattice cannot stand beside the core's cells.
    const DTMGrid* ring = c.ring_dtm && c.ring_dtm->usable() && c.ring_dtm->cell_size == core.cell_size
                              ? c.ring_dtm
                              : nullptr;
    // A negative width would shrink the grid below the core, so it counts as none.
    const std::int32_t n = std::max(0, cells);
    out.cols = core.cols + 2 * n;
    out.rows = core.rows + 2 * n;
    out.cell_size = core.cell_size;
    // Moved by whole cells and computed in double, so the widened grid stays on the core's lattice
    // and r - n, col - n below are exact core indices.
    out.origin_x = static_cast<float>(static_cast<double>(core.origin_x) - n * static_cast<double>(core.cell_size));
    out.origin_y = static_cast<float>(static_cast<double>(core.origin_y) - n * static_cast<double>(core.cell_size));
    const std::size_t total = static_cast<std::size_t>(out.cols) * static_cast<std::size_t>(out.rows);
    out.values.assign(total, std::numeric_limits<float>::quiet_NaN());
    out.valid.assign(total, 0);
    for (std::int32_t r = 0; r < out.rows; ++r)
        for (std::int32_t col = 0; col < out.cols; ++col) {
            const std::size_t k = static_cast<std::size_t>(r) * static_cast<std::size_t>(out.cols) +
                                  static_cast<std::size_t>(col);
            // Negative, or beyond the core's size, for cells of the added margin.
            const std::int32_t cr = r - n, cc = col - n;
            if (cr >= 0 && cc >= 0 && cr < core.rows && cc < core.cols) {
                const std::size_t ck = static_cast<std::size_t>(cr) * static_cast<std::size_t>(core.cols) +
                                       static_cast<std::size_t>(cc);
                // An invalid core cell does not end the search here; it goes on to the sources
                // below.
                if (ck < core.valid.size() && core.valid[ck]) {
                    out.values[k] = core.values[ck];
                    out.valid[k] = 1;
                    continue;
                }
            }
            // The other sources are asked at the cell's centre, half a cell from its corner, so
            // rounding at cell edges cannot pick the neighbouring cell.
            const double x = static_cast<double>(out.origin_x) + (col + 0.5) * static_cast<double>(out.cell_size);
            const double y = static_cast<double>(out.origin_y) + (r + 0.5) * static_cast<double>(out.cell_size);
            // A cell of the core DTM's box that another tile rasterises takes
            // the terrain beyond the core; one of the core itself has none.
            if (!ring && cr >= 0 && cc >= 0 && cr < core.rows && cc < core.cols && x >= c.core.min_x &&
                x <= c.core.max_x && y >= c.core.min_y && y <= c.core.max_y)
                continue;
            if (ring) {
                // The ring has the same cell size but may start elsewhere, so its cell is found
                // from the position and not from the row and column.
                const double fq = std::floor((x - static_cast<double>(ring->origin_x)) / ring->cell_size);
                const double fr = std::floor((y - static_cast<double>(ring->origin_y)) / ring->cell_size);
                // Checked on the doubles, before the cast, since a negative value cast to an
                // unsigned index would be undefined.
                if (fq < 0.0 || fr < 0.0 || fq >= ring->cols || fr >= ring->rows)
                    continue;
                const std::size_t rk = static_cast<std::size_t>(fr) * static_cast<std::size_t>(ring->cols) +
                                       static_cast<std::size_t>(fq);
                if (rk < ring->valid.size() && ring->valid[rk]) {
                    out.values[k] = ring->values[rk];
                    out.valid[k] = 1;
                }
                // With a ring in use the terrain function is not asked, even where the ring has no
                // value; that cell stays NaN and invalid.
                continue;
            }
            if (!c.terrain)
                continue;
            const double z = c.terrain(x, y);
            // A position without terrain is expected to come back as a value that is not finite,
            // and the cell then stays empty.
            if (std::isfinite(z)) {
                out.values[k] = static_cast<float>(z);
                out.valid[k] = 1;
            }
        }
    out.update_range();
    return out;
}

// Writes the density raster of the kept points, thins them, and writes the raster of what is left.
// Both rasters use one cell size, lattice and set of extents, so they can be compared cell by
// cell. `thinned` is filled before the second raster is written, so it may hold points even when
// the step returns false.
bool run_catalog_homogenize_step(const CatalogTileStepContext& c, const CatalogTilePointSet& points,
                                 CatalogTilePointSet& thinned, CatalogTileStepResult& result, std::string& error)
{
    const CatalogTerrainPipelineOptions& o = *c.options;
    const double s = scale_of(c.transform);
    // The setting counts in source units, the points are in the scaled local frame: a cell of 10
    // at scale 0.5 is 5 local units.
    const double cell = homogenize_cell(o.steps) * s;
    const double density = homogenize_density(o.steps);
    // Lattice origin: the source coordinates' zero in the local frame.
    const GridAnchor anchor = world_grid_anchor(c.transform);
    const double origin_x = anchor.x;
    const double origin_y = anchor.y;
    const PointCloudLoadTransform frame = value_frame(c.transform);

    DensityGridOptions density_cells;
    density_cells.anchor_x = origin_x;
    density_cells.anchor_y = origin_y;
    // Undoes the scaling in the density: a local cell of 5 at 0.5 units each has a side of 10, so
    // the values do not depend on the local scale.
    density_cells.units_per_metre = s;
    density_cells.extents = &c.extents;
    density_cells.keep = &points.keep;
    const DTMGrid before = point_density_grid(points.points, cell, c.core.min_x, c.core.min_y, c.core.max_x,
                                              c.core.max_y, density_cells);
    if (!c.write_raster(catalog_density_tile_path(o, c.source, true), before, frame, "DensityBefore"))
        return false;
    result.density_before = mosaic_grid_from_dtm(before);

    // The homogenize engine counts its cells in the frame it is given, so
    // the cell size there is the same local size.
    thinned = catalog_thin_tile_points(points, cell, density / (s * s), origin_x, origin_y,
                                       result.points_before_thinning, result.points_after_thinning);
    // The keep bytes belong to the points before thinning. Left in place, they would be read with
    // the thinned set's indices and drop the wrong points.
    density_cells.keep = nullptr;
    const DTMGrid after = point_density_grid(thinned.points, cell, c.core.min_x, c.core.min_y, c.core.max_x,
                                             c.core.max_y, density_cells);
    if (!c.write_raster(catalog_density_tile_path(o, c.source, false), after, frame, "Density"))
        return false;
    result.density_after = mosaic_grid_from_dtm(after);
    if (c.report)
        c.report("Tile " + std::to_string(catalog_step_tile_id(c)) + ": density homogenized " +
                 std::to_string(result.points_before_thinning) + " -> " +
                 std::to_string(result.points_after_thinning) + " points\n");
    (void)error;
    return true;
}

// Gives records of one source at exactly the same position one class, that of the first among
// them, and then counts the classes. Classes 2, 5, 2 at one position become 2, 2, 2. The records
// themselves stay in their order; only an index list is sorted.
void settle_catalog_class_records(std::vector<CatalogClassRecord>& records,
                                  std::array<std::uint64_t, 256>& histogram)
{
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // std::tie compares through references, so no record is copied. The source comes first, so
    // equal positions from different sources are not merged.
    const auto position = [&records](std::size_t i) {
        const CatalogClassRecord& r = records[i];
        return std::tie(r.source_index, r.x, r.y, r.z);
    };
    // Stable: of the records at one position the first stays first.
    std::stable_sort(order.begin(), order.end(),
                     [&position](std::size_t a, std::size_t b) { return position(a) < position(b); });
    // Runs forward, so each record copies from one that is already settled and the first class
    // travels along the whole group.
    for (std::size_t k = 1; k < order.size(); ++k)
        if (position(order[k]) == position(order[k - 1]))
            records[order[k]].classification = records[order[k - 1]].classification;
    // Counted after the settling; counting earlier would give the classes before they were made
    // equal.
    histogram.fill(0);
    for (const CatalogClassRecord& r : records)
        ++histogram[r.classification];
}

// Classifies the kept points at their elevations, buffer included, so that points near the tile's
// edge have their surroundings. Records are then kept for the tile's own points alone, so each
// point is recorded by the tile it came from. The result gains one entry per step that succeeds.
bool run_catalog_classification_step(const CatalogTileStepContext& c, const CatalogClassificationStep& step,
                                     const CatalogTilePointSet& points, const DTMGrid& buffered_dtm,
                                     CatalogTileStepResult& result, std::string& error)
{
    const CatalogTerrainPipelineOptions& o = *c.options;
    // The elevations replace z below by index, so a shorter or longer array would give points the
    // heights of others.
    if (points.elevations.size() != points.points.size()) {
        error = "Elevation cache mismatch; place this tool before normalization";
        return false;
    }
    // The points with a height, at their elevations as read.
    std::vector<Point> input;
    // Reserves for the case that every point is kept; classes and input are matched by index from
    // here on.
    input.reserve(points.points.size());
    for (std::size_t i = 0; i < points.points.size(); ++i) {
        if (i >= points.keep.size() || !points.keep[i])
            continue;
        Point p = points.points[i];
        p.z = points.elevations[i];
        input.push_back(p);
    }
    GeometryClassificationParams params = parse_geometry_classification_settings(step.settings);
    // Converts the lengths on the parsed settings; the stage key below uses the settings' text as
    // the node holds it.
    geometry_classification_lengths_to_file(params, c.options->lengths);
    // Nodes with equal settings on equal points share one stage file.
    const fs::path stage =
        catalog_stage_file(c.stage_folder,
                           stage_key(c, "classes|" + step.settings + "|" +
                                            thinning_text(o.steps, step.thinned ? kThinnedClassification : 0u)),
                           kStageGeometryClasses);
    std::vector<std::uint8_t> classes;
    // A stored stage is used only when it has exactly one byte per input point. A file of another
    // length counts as absent, and the classes are computed again.
    if (c.reuse_stages && read_stage_bytes(stage, classes, input.size()) && classes.size() == input.size()) {
        ++result.stages_reused;
    } else {
        try {
            classes = classify_geometry(input, buffered_dtm, c.transform, params, {});
        } catch (const std::bad_alloc&) {
            throw; // the tile's caller stops it safely
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        // classes[i] is read for every own point below, so a different count must stop the step
        // here.
        if (classes.size() != input.size()) {
            error = "Geometry classification returned an invalid class count";
            return false;
        }
        // Losing the stage file costs time in a later run, not the result, so it is only reported.
        // The voxel step treats its cache differently, because later stages read it.
        if (c.keep_stages && !write_stage_bytes(stage, classes) && c.report)
            c.report("WARNING: " + c.source.filename().string() + ": the stage file " + stage.string() +
                     " was not written\n");
    }
    const double s = scale_of(c.transform);
    CatalogTileClasses& tile = result.classes.emplace_back();
    tile.node_id = step.node_id;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const Point& p = input[i];
        // The loop index still runs over the buffered input, so skipping foreign points does not
        // shift the classes.
        if (!own_point(c, p))
            continue;
        CatalogClassRecord record;
        // Back from the local frame to source coordinates: a local 50 at scale 0.5 and shift -1000
        // is 100 + 1000 = 1100. The division is done in double, since the shift can be far larger
        // than single precision resolves.
        record.x = static_cast<double>(p.x) / s - c.transform.shift_x;
        record.y = static_cast<double>(p.y) / s - c.transform.shift_y;
        record.z = static_cast<double>(p.z) / s - c.transform.shift_z;
        if (record.z == 0.0)
            record.z = 0.0; // no negative zero in the tables
        record.source_index = p.source_index;
        record.classification = classes[i];
        tile.records.push_back(record);
    }
    settle_catalog_class_records(tile.records, tile.histogram);
    return true;
}

// Runs a step's background job under the options' monitor: "" when it
// ended well, else its error text ("Cancelled" for a cancel the job did not
// report again after).
template <class Job>
std::string run_step_job(const CatalogTileStepContext& c, std::uint32_t node_id, const char* title, Job&& job)
{
    // The monitor lives in the options and the progress callback refers to it, so the options must
    // outlast the job.
    const CatalogStepJobMonitor& monitor = c.options->steps.job_monitor;
    std::string error;
    if (!monitor) {
        try {
            // Without a monitor the job gets an empty progress callback and must cope with that.
            job(VoxelProgressCallback{});
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            error = e.what();
        }
        return error;
    }
    const std::uint64_t id = monitor.begin(c.tile, node_id, title);
    // Running out of memory goes on to the tile's caller, which stops the
    // tile safely, once the monitor has heard the job end.
    std::exception_ptr memory;
    try {
        job(VoxelProgressCallback(
            [&monitor, id](int percent, const std::string& text) { monitor.progress(id, percent, text); }));
    } catch (const std::bad_alloc&) {
        memory = std::current_exception();
    } catch (const std::exception& e) {
        error = e.what();
        // An empty text means success to the caller, so a failure without a message gets one.
        if (error.empty())
            error = "failed";
    }
    // Called after a failed job as well as a finished one, so that each begun job is also ended in
    // the monitor; its answer tells whether a cancel was asked for.
    const bool cancelled = monitor.end(id);
    if (memory)
        std::rethrow_exception(memory);
    // The job's own error takes precedence over the cancel.
    if (error.empty() && cancelled)
        error = kStepJobCancelled;
    return error;
}

// Gets the accumulators from the stored cache or computes and stores them, then writes the tile's
// table if wanted. What goes into the result is the cache's path, not the map, so a step that
// succeeds leaves a usable cache behind. Points of other tiles are left out, while the DTM for the
// heights reaches beyond the core.
bool run_catalog_voxel_step(const CatalogTileStepContext& c, const CatalogVoxelStep& step,
                            const CatalogTilePointSet& points, const DTMGrid& buffered_dtm,
                            CatalogTileStepResult& result, std::string& error)
{
    const CatalogTerrainPipelineOptions& o = *c.options;
    if (points.elevations.size() != points.points.size()) {
        error = "Elevation cache mismatch; place this tool before normalization";
        return false;
    }
    VoxelMetricSettings settings = parse_voxel_metric_settings(step.settings);
    voxel_lengths_to_file(settings, o.lengths);
    // The source's Z scale can be read only when the input files are known; otherwise the settings
    // keep the value they have.
    if (c.inputs != nullptr)
        settings.source_scale_z = source_coordinate_scales(*c.inputs).z;
    // Nodes with equal settings on equal points share one cache.
    const std::string thinning = thinning_text(o.steps, step.thinned ? kThinnedVoxels : 0u);
    // The key holds the settings' text and the thinning, so nodes that differ in either get
    // separate caches.
    const fs::path cache = catalog_stage_file(c.stage_folder, stage_key(c, "voxels|" + step.settings + "|" + thinning),
                                              kStageVoxelAccumulators);
    VoxelAccumulatorMap map;
    bool reused = false;
    // The cache is checked here but not loaded: `map` stays empty, and is filled further down only
    // if the table has to be written.
    if (c.reuse_stages && check_voxel_accumulator_cache(cache)) {
        reused = true;
        ++result.stages_reused;
    } else {
        // Only the tile's own points: each voxel is accumulated by exactly one
        // tile. Their room comes from the core's share of the buffered area.
        const double core_area = std::max(1.0, (c.core.max_x - c.core.min_x) * (c.core.max_y - c.core.min_y));
        // Starts equal to the core's area, which makes the share 1 when there are no points to
        // measure.
        double buffered_area = core_area;
        if (!points.points.empty()) {
            float x0 = points.points[0].x, x1 = x0, y0 = points.points[0].y, y1 = y0;
            for (const Point& p : points.points) {
                x0 = std::min(x0, p.x);
                x1 = std::max(x1, p.x);
                y0 = std::min(y0, p.y);
                y1 = std::max(y1, p.y);
            }
            // Taken from the points actually there, so a tile at the collection's outline, with no
            // buffer on one side, is not given too small a share.
            buffered_area = std::max(1.0, double(x1 - x0) * double(y1 - y0));
        }
        const double n = static_cast<double>(points.points.size());
        std::vector<Point> core;
        // Example: a 100 x 100 core in 120 x 120 of points is a share of 0.694; with a tenth
        // added, 1,000,000 points reserve 763,889. The estimate never exceeds the point count, and
        // a low one only costs a reallocation.
        core.reserve(static_cast<std::size_t>(
            std::min(n, std::ceil(n * std::min(1.0, core_area / buffered_area) * 1.1))));
        for (std::size_t i = 0; i < points.points.size(); ++i) {
            if (i >= points.keep.size() || !points.keep[i] || !own_point(c, points.points[i]))
                continue;
            Point p = points.points[i];
            // Voxels are built from elevations; for points that were normalized, z holds something
            // else.
            p.z = points.elevations[i];
            core.push_back(p);
        }
        if (c.report)
            c.report("Catalog Voxel Metrics memory-safe core input: tile " + std::to_string(catalog_step_tile_id(c)) + " | " +
                     std::to_string(points.points.size()) + " buffered -> " + std::to_string(core.size()) +
                     " core points | available physical memory " +
                     std::to_string(tarvikAvailablePhysicalMemory() / (1024u * 1024u)) + " MB\n");
        const std::string ran =
            run_step_job(c, step.node_id, "Catalog Voxel Metrics", [&](const VoxelProgressCallback& progress) {
            // The DTM is handed over as a pointer and is null when it has no usable cells.
            map = compute_voxel_metrics(core, c.transform, settings, progress,
                                        buffered_dtm.usable() ? &buffered_dtm : nullptr);
        });
        if (!ran.empty()) {
            error = ran;
            return false;
        }
        std::error_code ec;
        // A failure to make the folder is not judged here: writing the cache then fails and gives
        // the reason.
        fs::create_directories(cache.parent_path(), ec);
        std::string why;
        // Fatal, unlike a lost classification stage: the result names this file, so it must exist
        // and be complete.
        if (!write_voxel_accumulator_cache(cache, map, why)) {
            error = "Could not persist voxel accumulators: " + why;
            return false;
        }
    }
    if (catalog_voxel_tile_csv_wanted(step)) {
        const fs::path table = catalog_voxel_tile_path(o, step, c.tile);
        std::error_code ec;
        const bool present = fs::is_regular_file(table, ec);
        // The table is left alone only if the accumulators were reused and the file is there.
        // Fresh accumulators rewrite it, because an existing table may come from other settings.
        if (!(reused && present)) {
            if (reused) {
                // The partitions all go into the same map, so the table is written from the full
                // set of voxels and not from one part.
                for (std::uint32_t part = 0; part < kVoxelCachePartitions; ++part)
                    if (!read_voxel_accumulator_partition(cache, part, map, error))
                        return false;
            }
            const std::string ran = run_step_job(c, step.node_id, "Writing tile Voxel Metrics",
                                                 [&](const VoxelProgressCallback& progress) {
                                                     // The throwing form is used on purpose inside the
                                                     // job: run_step_job turns the exception into the
                                                     // error text.
                                                     fs::create_directories(table.parent_path());
                                                     write_voxel_metrics_csv(table, map, settings, progress);
                                                 });
            if (!ran.empty()) {
                // Matches at position 0 only. A cancel keeps its own text so that callers can
                // still recognise it; anything else is wrapped with the table's name.
                error = ran.rfind(kStepJobCancelled, 0) == 0
                            ? ran
                            : "the Voxel Metrics table " + table.string() + " was not written: " + ran;
                return false;
            }
            if (c.report)
                c.report("Catalog Voxel Metrics tile product: tile " + std::to_string(catalog_step_tile_id(c)) + " | " +
                         std::to_string(map.size()) + " occupied voxels -> " + table.string() + "\n");
        }
    }
    result.voxel_caches.push_back(cache);
    return true;
}

// Runs the analysis steps and then the contours on the buffered DTM, and cuts each product back to
// the tile. Neighbouring cells beyond the edge are there while computing, so slopes and lines near
// it do not suffer from a border. The first failure ends the step; products already written stay.
bool run_catalog_terrain_steps(const CatalogTileStepContext& c, const DTMGrid& buffered_dtm,
                               CatalogTileStepResult& result, std::string& error)
{
    const CatalogTerrainPipelineOptions& o = *c.options;
    if (!c.core_dtm || !c.core_dtm->usable()) {
        if (!o.steps.analysis.empty())
            error = "DTM Analysis node requires an upstream DTM";
        else if (!o.steps.contours.empty())
            error = kContoursNeedDtmMessage;
        // A missing DTM is an error only if a step needs one; with neither analysis nor contours
        // the tile passes.
        return o.steps.analysis.empty() && o.steps.contours.empty();
    }
    const DTMGrid& core = *c.core_dtm;
    // The core DTM's box, computed in double from its origin and size. It can differ from c.core,
    // which the contours are clipped to.
    const double cx0 = core.origin_x;
    const double cy0 = core.origin_y;
    const double cx1 = cx0 + static_cast<double>(core.cols) * core.cell_size;
    const double cy1 = cy0 + static_cast<double>(core.rows) * core.cell_size;
    const PointCloudLoadTransform frame = value_frame(c.transform);
    for (const CatalogDtmAnalysisStep& step : o.steps.analysis) {
        const CatalogNodeStepTimer timer(result, step.node_id);
        std::string why;
        const DTMGrid product = analysis_product(step, buffered_dtm, o.lengths.file.z_per_xy(), why);
        // The error text decides, since the returned grid is simply empty on failure.
        if (!why.empty()) {
            error = why;
            return false;
        }
        // The core DTM's own cells, so that the tiles' products join as the
        // DTM tiles do.
        DTMGrid cropped = crop_dtm_grid(product, cx0, cy0, cx1, cy1);
        // Only where the core DTM has its cells: those of its box another
        // tile rasterises are that tile's.
        if (cropped.cols == core.cols && cropped.rows == core.rows && cropped.valid.size() == core.valid.size())
            for (std::size_t k = 0; k < cropped.valid.size(); ++k)
                if (!core.valid[k])
                    cropped.valid[k] = 0;
        // The range must be taken again, because cells just cleared may have held the smallest or
        // largest value.
        cropped.update_range();
        // Also reached when every core cell was cleared above, which would leave a raster without
        // a single value.
        if (!cropped.usable()) {
            error = "DTM analysis product had no core cells";
            return false;
        }
        if (!c.write_raster(catalog_dtm_analysis_tile_path(o, step, c.source), cropped, frame,
                            step.product.c_str()))
            return false;
        result.analysis.push_back(mosaic_grid_from_dtm(cropped));
        // The uncropped product, with the margin cells, is kept separately and only on request, as
        // it takes more memory than the core alone.
        if (o.keep_buffered_grids)
            result.analysis_buffered.push_back(mosaic_grid_from_dtm(product));
    }
    const double s = scale_of(c.transform);
    for (const CatalogContourStep& step : o.steps.contours) {
        const CatalogNodeStepTimer timer(result, step.node_id);
        // Levels at base + k x interval in source elevations: the extraction
        // works on local heights, z + shift_z.
        WorkflowNode node;
        node.type = WorkflowTaskType::Contours;
        // Levels must be stated in the DTM's local heights. With scale 1, shift_z -300 and base
        // 330 the local base is 30, which is the source elevation 330 again once the shift is
        // taken off.
        node.resolution = step.interval * s;
        node.threshold = (step.base + c.transform.shift_z) * s;
        node.method = step.smoothing;
        std::vector<ContourSegment> segments;
        try {
            // Traced over the buffered DTM and clipped afterwards, so that a line runs up to the
            // core's edge instead of ending half a cell before it.
            segments = run_contours_node(node, buffered_dtm);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        segments = clip_contour_segments(segments, c.core.min_x, c.core.min_y, c.core.max_x, c.core.max_y);
        const fs::path path = catalog_contour_tile_path(o, step, c.source);
        // The file's heights are taken to source elevations here, in double
        // precision, so that a level is written as the number it is (330,
        // not 329.99999 from a single-precision local height).
        std::vector<ContourSegment> world = segments;
        // The copy in `world` is lifted for the file, while `segments` stays in local heights for
        // the result. With shift_z -300 a local 30 becomes 30 + 300 = 330.
        const double lift = c.transform.shift_z * s;
        const auto to_world = [lift](float& z) { z = static_cast<float>(static_cast<double>(z) - lift); };
        for (ContourSegment& w : world) {
            to_world(w.z0);
            to_world(w.z1);
            to_world(w.elevation);
        }
        PointCloud frame_cloud;
        frame_cloud.transform = c.transform;
        // The heights are already free of the shift, so it is set to zero here; left in, it would
        // be applied a second time on writing.
        frame_cloud.transform.shift_z = 0.0;
        frame_cloud.primary_path = c.source;
        // Its scale: the vertices are written at the source's decimals.
        frame_cloud.source_paths = {c.source};
        bool written = false;
        try {
            // An exception and a plain false are treated alike: either way the file cannot be
            // counted on and the step fails.
            written = write_contours_gpkg(path, world, frame_cloud);
        } catch (const std::exception&) {
            written = false;
        }
        if (!written) {
            error = "Could not save contour product";
            return false;
        }
        // Moved only after the file is written, so the result holds no contours whose file failed.
        result.contours.push_back(std::move(segments));
    }
    return true;
}

} // namespace tarvik
