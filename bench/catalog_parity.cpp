// One answer on every path: the DTM and CHM of a collection made from the
// whole merged cloud by the console tools (merge, ground, dtm, normalize, chm)
// next to the same products of the other paths, for each ground method asked
// for, on the four bcts tiles and on Topography.laz split into 4 tiles by the
// tiles tool. Both sides of a row get the same explicit ground method (the
// row "default" gives none to either side) and the same DTM, height and CHM
// settings. The pairs:
//   a-b        whole cloud vs console catalog-pipeline (its DTM mosaic and
//              the ground of its normalised copies);
//   a-c        whole cloud vs the Catalog engine as the desktop runs it: the
//              final DTM feather-blended and the final CHM maximum-blended
//              across the tiles' buffers, and its tiles' core ground;
//   a-c tiles  the same run's CHM tiles, each against the whole cloud;
//   d          one tile (the set's first): the console tools with the
//              settings of the default workflow template's nodes vs those
//              nodes run without Catalog, as the desktop's workflow run
//              drives them on the resident cloud.
//
// The CHM row compares the tiles with the whole cloud's CHM made by the rule
// of the workflow's CHM node, which a Catalog tile follows: every height
// takes part, one below its terrain as standing on it (0 m). The row "CHM
// tool" compares them with the console chm tool's CHM, which leaves such
// points out; it differs by design and is printed for the record only.
//
// Per pair it prints the cells compared, the share within 1 cm, the largest
// difference, the no-data cells of both and how many cells are no-data on one
// side only, the cells more than 0.10 m apart, and the ground points of both
// sides (class 2 in the outputs) with their difference. The goal is at least
// 99.9 % within 1 cm, nothing beyond 0.10 m, the same no-data cells and
// ground counts within 0.1 %; a row that misses it is marked "MISS", and the
// exit code is 3 when any row misses.
//
// The layouts: "files", the files as tiles (the four bcts tiles; Topography
// cut into four), and "grid500", the merged cloud cut into the 500 m grid of
// a desktop Catalog plan laid from the collection's corner (the desktop's
// default tile size). The Catalog runs take the buffer the ground method
// needs, which the desktop's automatic buffer recommends.
//
// Usage: bench_catalog_parity [--cli path] [--methods default,ptd,csf]
//                             [--sets bcts,topography] [--layouts files,grid500]
//                             [--keep folder] [--clamp-tiny 0|1] [--cells 0|1]
// The work folder is removed afterwards unless --keep names one.

#include <gdal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_process.h"
#include "canopy/chm_engine.h"
#include "catalog/catalog_final_mosaics.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_loading.h"
#include "cli/cli_point_cloud.h"
#include "pointcloud/spatial_las_reader.h"
#include "pointcloud/point_cloud.h"
#include "terrain/ground_processor.h"
#include "workflow/shared_terrain_engine.h"
#include "workflow/terrain_node_run.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace fs = std::filesystem;
using tarvik::bench::run_process;

namespace {

using tarvik::bench::split;

struct Raster {
    int cols = 0, rows = 0;
    double gt[6] = {0, 1, 0, 0, 0, -1};
    std::vector<double> values; // NaN = no data
};

bool read_raster(const fs::path& path, Raster& r)
{
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds)
        return false;
    r.cols = GDALGetRasterXSize(ds);
    r.rows = GDALGetRasterYSize(ds);
    GDALGetGeoTransform(ds, r.gt);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    int has = 0;
    const double nodata = GDALGetRasterNoDataValue(band, &has);
    r.values.assign(static_cast<std::size_t>(r.cols) * r.rows, 0.0);
    const CPLErr e = GDALRasterIO(band, GF_Read, 0, 0, r.cols, r.rows, r.values.data(), r.cols, r.rows, GDT_Float64,
                                  0, 0);
    GDALClose(ds);
    for (double& v : r.values)
        if (!std::isfinite(v) || (has && v == nodata))
            v = std::nan("");
    return e == CE_None;
}

struct Comparison {
    std::uint64_t cells = 0, within = 0, nodata_a = 0, nodata_b = 0, nodata_one_side = 0;
    std::uint64_t over = 0; // cells valid on both sides and more than 0.10 m apart
    double max_difference = 0.0;
    bool ok = true; // every raster read
    void add(const Comparison& o)
    {
        cells += o.cells, within += o.within, nodata_a += o.nodata_a, nodata_b += o.nodata_b;
        nodata_one_side += o.nodata_one_side;
        over += o.over;
        max_difference = std::max(max_difference, o.max_difference);
        ok = ok && o.ok;
    }
};

// Every cell of `b` against the cell of `a` at its centre (same resolution
// expected); cells of b outside a count as no data in a. With `both_ways`
// the valid cells of a outside b's extent count as no data in b.
// With --cells 1 the CHM row lists its cells beyond 0.10 m.
bool list_cells = false;

Comparison compare(const Raster& a, const Raster& b, bool both_ways = false, bool list = false)
{
    Comparison c;
    if (both_ways)
        for (int row = 0; row < a.rows; ++row)
            for (int col = 0; col < a.cols; ++col) {
                const double x = a.gt[0] + (col + 0.5) * a.gt[1];
                const double y = a.gt[3] + (row + 0.5) * a.gt[5];
                const int bc = static_cast<int>(std::floor((x - b.gt[0]) / b.gt[1]));
                const int br = static_cast<int>(std::floor((y - b.gt[3]) / b.gt[5]));
                if (bc >= 0 && br >= 0 && bc < b.cols && br < b.rows)
                    continue;
                if (std::isnan(a.values[static_cast<std::size_t>(row) * a.cols + col]))
                    continue;
                ++c.cells, ++c.nodata_b, ++c.nodata_one_side;
            }
    for (int row = 0; row < b.rows; ++row)
        for (int col = 0; col < b.cols; ++col) {
            const double x = b.gt[0] + (col + 0.5) * b.gt[1];
            const double y = b.gt[3] + (row + 0.5) * b.gt[5];
            const int ac = static_cast<int>(std::floor((x - a.gt[0]) / a.gt[1]));
            const int ar = static_cast<int>(std::floor((y - a.gt[3]) / a.gt[5]));
            const double vb = b.values[static_cast<std::size_t>(row) * b.cols + col];
            const double va = ac >= 0 && ar >= 0 && ac < a.cols && ar < a.rows
                                  ? a.values[static_cast<std::size_t>(ar) * a.cols + ac]
                                  : std::nan("");
            const bool na = std::isnan(va), nb = std::isnan(vb);
            if (na && nb)
                continue;
            ++c.cells;
            c.nodata_a += na;
            c.nodata_b += nb;
            if (na != nb) {
                ++c.nodata_one_side;
                continue;
            }
            const double d = std::fabs(va - vb);
            if (list && d > 0.10)
                std::printf("    cell %.2f %.2f: whole %.3f, tile %.3f\n", x, y, va, vb);
            c.max_difference = std::max(c.max_difference, d);
            c.within += d <= 0.01;
            c.over += d > 0.10;
        }
    return c;
}

// Class-2 points of LAS/LAZ files; -1 when one cannot be read.
long long ground_points(const std::vector<fs::path>& files)
{
    long long count = 0;
    for (const fs::path& f : files) {
        tarvik::las::LasReader reader;
        if (!reader.open_reader(f))
            return -1;
        const bool extended = reader.header().point_data_format >= 6;
        while (reader.read_point()) {
            const auto& p = reader.point();
            count += (extended ? p.extended_classification : p.classification) == 2;
        }
    }
    return count;
}

std::vector<fs::path> files_in(const fs::path& dir, const std::string& ending)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string cli_path = TARVIK_CLI_PATH;

bool run_tool(const std::vector<std::string>& args, const fs::path& log)
{
    std::vector<std::string> full = {cli_path};
    full.insert(full.end(), args.begin(), args.end());
    const tarvik::bench::ProcessTimes t = run_process(full, log.string());
    if (t.code != 0)
        std::fprintf(stderr, "FAILED (%d): %s ... see %s\n", t.code, args.size() > 1 ? args[1].c_str() : "?",
                     log.c_str());
    return t.code == 0;
}

// The settings both sides share. The console tools' own defaults differ from
// catalog-pipeline's in places; the comparison is of the paths, so each side
// is given the same values.
const char* kDtmResolution = "1";
const char* kChmResolution = "0.5";
const char* kChmSubcircle = "0.15";
// With --clamp-tiny 1 both sides raise heights within 5 cm below the terrain
// to 0, as the desktop template's Height Normalization node does.
bool clamp_tiny = false;

// The whole-cloud products of one method: ground, DTM, heights, CHM.
bool whole_cloud(const fs::path& merged, const fs::path& dir, const std::string& method)
{
    fs::create_directories(dir);
    // Both sides classify among the last and single returns, their default.
    std::vector<std::string> ground = {"--tool", "ground", "--input", merged.string(), "--output",
                                       (dir / "ground.laz").string()};
    if (method != "default")
        ground.insert(ground.end(), {"--method", method});
    return run_tool(ground, dir / "ground.log") &&
           run_tool({"--tool", "dtm", "--input", (dir / "ground.laz").string(), "--output", (dir / "dtm.tif").string(),
                     "--method", "tin", "--resolution", kDtmResolution, "--tin-extrapolate", "1", "--use-class", "2"},
                    dir / "dtm.log") &&
           run_tool({"--tool", "normalize", "--input", (dir / "ground.laz").string(), "--output",
                     (dir / "heights.laz").string(), "--method", "tin", "--edge-fallback", "idw", "--fallback-radius",
                     "50", "--use-class", "2", "--clamp-tiny", clamp_tiny ? "1" : "0"},
                    dir / "normalize.log") &&
           run_tool({"--tool", "chm", "--input", (dir / "heights.laz").string(), "--output", (dir / "chm.tif").string(),
                     "--method", "pitfree", "--resolution", kChmResolution, "--subcircle", kChmSubcircle},
                    dir / "chm.log");
}

// The whole cloud's CHM of its heights (`heights`, the normalize tool's
// output, every point with a height) by the workflow CHM node's rule, in a
// frame of whole metres about the file's centre, as a north-up raster of
// world coordinates.
bool whole_node_chm(const fs::path& heights, Raster& out)
{
    using namespace tarvik;
    LasFileInfo info;
    std::string error;
    if (!inspect_las_file(heights, info, error)) {
        std::fprintf(stderr, "ERROR: %s: %s\n", heights.c_str(), error.c_str());
        return false;
    }
    PointCloudLoadTransform frame;
    frame.shift_x = -std::floor(0.5 * (info.min_x + info.max_x));
    frame.shift_y = -std::floor(0.5 * (info.min_y + info.max_y));
    LaxRectangleReadOptions all;
    all.min_x = all.min_y = -1e300;
    all.max_x = all.max_y = 1e300;
    all.clip = false;
    all.use_index = false;
    all.transform = true;
    all.shift_x = frame.shift_x;
    all.shift_y = frame.shift_y;
    std::vector<Point> points;
    SpatialLasReader reader;
    if (!reader.open(heights, nullptr, error) || !reader.read_rect(all, points, true, error)) {
        std::fprintf(stderr, "ERROR: %s: %s\n", heights.c_str(), error.c_str());
        return false;
    }
    ChmParams params;
    params.method_id = "pitfree";
    params.resolution = std::stof(kChmResolution);
    params.subcircle_radius = std::stof(kChmSubcircle);
    const GridAnchor anchor = world_grid_anchor(frame);
    params.anchor_x = anchor.x;
    params.anchor_y = anchor.y;
    params.sample_grids.push_back(
        chm_sample_grid_in_frame(info.scale_x, info.scale_y, info.offset_x, info.offset_y, frame));
    const HeightGrid grid = run_chm(points, true, params, nullptr, nullptr);
    if (grid.cols < 1 || grid.rows < 1 || grid.values.empty())
        return false;
    out.cols = grid.cols;
    out.rows = grid.rows;
    const double c = grid.cell_size;
    out.gt[0] = static_cast<double>(grid.origin_x) - frame.shift_x;
    out.gt[1] = c;
    out.gt[2] = 0.0;
    out.gt[3] = static_cast<double>(grid.origin_y) + c * grid.rows - frame.shift_y;
    out.gt[4] = 0.0;
    out.gt[5] = -c;
    out.values.assign(static_cast<std::size_t>(out.cols) * out.rows, std::nan(""));
    for (int row = 0; row < grid.rows; ++row)
        for (int col = 0; col < grid.cols; ++col) {
            const std::size_t from = static_cast<std::size_t>(row) * grid.cols + col;
            if (from < grid.valid.size() && grid.valid[from] && std::isfinite(grid.values[from]))
                out.values[static_cast<std::size_t>(grid.rows - 1 - row) * out.cols + col] = grid.values[from];
        }
    return true;
}

// The console Catalog run (DTM mosaic and classified copies).
bool console_catalog(const fs::path& tiles, const fs::path& dir, const std::string& method)
{
    std::vector<std::string> args = {"--tool", "catalog-pipeline", "--input-dir", tiles.string(), "--output-dir",
                                     dir.string(), "--products", "terrain", "--resolution", kDtmResolution,
                                     "--terrain-cache", "0", "--build-index", "0"};
    if (method != "default")
        args.insert(args.end(), {"--ground-method", method});
    return run_tool(args, dir.string() + ".log");
}

// The Catalog engine with its CHM step, as the desktop Catalog runs it; its
// DTM tiles kept, `ground` the core ground points of every tile.
bool engine_catalog_chm(const fs::path& tiles, const fs::path& dir, const std::string& method, long long& ground)
{
    using namespace tarvik;
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    if (method != "default" && !catalog_pipeline::parse_ground_method_name(method, o.ground.algorithm))
        return false;
    o.input_dir = tiles;
    o.output_dir = dir;
    o.cache_dir = dir / "cache";
    o.products = "terrain";
    o.build_index = false;
    o.terrain_cache = false;
    o.keep_dtm_tiles = true;
    // The final DTM and CHM are blended across the tiles' buffers, as the
    // desktop run makes them.
    o.keep_buffered_grids = true;
    o.dtm.resolution = std::stof(kDtmResolution);
    o.normalization.clamp_tiny_negative = clamp_tiny;
    o.chm = true;
    o.chm_params.method_id = "pitfree";
    o.chm_params.resolution = std::stof(kChmResolution);
    o.chm_params.subcircle_radius = std::stof(kChmSubcircle);
    // The buffer the ground method needs, as the console run takes it and the
    // desktop's automatic buffer recommends it.
    o.buffer = catalog_ground_buffer(o);
    CatalogPipelineRun run;
    run.options = o;
    std::string prepare_error;
    if (!prepare_catalog_pipeline(run, prepare_error)) {
        std::fprintf(stderr, "ERROR: %s\n", prepare_error.c_str());
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    run_catalog_pipeline_tiles(run);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double ground_ms = 0.0, chm_ms = 0.0;
    for (const CatalogPipelineTileResult& r : run.results)
        ground_ms += r.ground_ms, chm_ms += r.chm_ms;
    std::printf("  engine %s: %zu tiles in %.1f s (ground %.1f s, CHM %.1f s over the tiles)\n",
                dir.filename().c_str(), run.results.size(), seconds, ground_ms / 1000.0, chm_ms / 1000.0);
    ground = 0;
    for (std::size_t t = 0; t < run.results.size(); ++t) {
        if (!run.results[t].ok) {
            std::fprintf(stderr, "ERROR: %s: %s\n", run.inputs[t].filename().c_str(), run.results[t].error.c_str());
            return false;
        }
        ground += static_cast<long long>(run.results[t].ground_points);
    }
    std::vector<MosaicGrid> dtm_cores, dtm_buffered, chm_cores, chm_buffered;
    for (const CatalogPipelineTileResult& r : run.results) {
        dtm_cores.push_back(r.dtm_tile);
        dtm_buffered.push_back(r.dtm_buffered);
        chm_cores.push_back(r.chm_tile);
        chm_buffered.push_back(r.chm_buffered);
    }
    // The CHM holds heights: no vertical shift is added back.
    PointCloudLoadTransform heights = run.transform;
    heights.shift_z = 0.0;
    const CatalogFinalGrids dtm = catalog_final_grids("DTM", CatalogOverlapBlend::Feather, dtm_buffered, dtm_cores);
    const CatalogFinalGrids chm = catalog_final_grids("CHM", CatalogOverlapBlend::Maximum, chm_buffered, chm_cores);
    std::string error;
    if (!write_catalog_final_mosaic("DTM", dir / "final_DTM.tif", dtm.grids, run.transform, "", error) ||
        !write_catalog_final_mosaic("CHM", dir / "final_CHM.tif", chm.grids, heights, "", error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return false;
    }
    if (!dtm.blended || !chm.blended)
        std::fprintf(stderr, "%s\n%s\n", dtm.log_line.c_str(), chm.log_line.c_str());
    return true;
}

// Number text of a node setting for a console option: enough digits to give
// the float back, in the C locale.
std::string setting_text(double value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(9);
    out << value;
    return out.str();
}

// The default workflow template's nodes with the ground method of the row
// (the template's own for "default").
bool template_graph(const std::string& method, tarvik::WorkflowGraph& graph)
{
    std::string error;
    if (!graph.load(fs::path(TARVIK_SOURCE_DIR) / "assets" / "tarvikflow" / "default_template.tfw", error)) {
        std::fprintf(stderr, "ERROR: default template: %s\n", error.c_str());
        return false;
    }
    std::int32_t code = 0;
    if (method != "default" && !tarvik::catalog_pipeline::parse_ground_method_name(method, code))
        return false;
    for (tarvik::WorkflowNode& node : graph.nodes)
        if (node.type == tarvik::WorkflowTaskType::GroundFiltering && method != "default")
            node.method = code;
    return true;
}

const tarvik::WorkflowNode* first_node(const tarvik::WorkflowGraph& graph, bool (*kind)(tarvik::WorkflowTaskType))
{
    for (const tarvik::WorkflowNode& node : graph.nodes)
        if (node.enabled && kind(node.type))
            return &node;
    return nullptr;
}

bool is_ground(tarvik::WorkflowTaskType t) { return t == tarvik::WorkflowTaskType::GroundFiltering; }

// One tile through the template's terrain nodes (ground, DTM, heights, CHM)
// without Catalog, as the desktop's workflow run drives them on the resident
// cloud in the console's centred frame; the products go to `dir`.
bool workflow_one_tile(const fs::path& tile, const fs::path& dir, const std::string& method, fs::path& dtm,
                       fs::path& chm, long long& ground)
{
    using namespace tarvik;
    fs::create_directories(dir);
    WorkflowGraph graph;
    if (!template_graph(method, graph))
        return false;
    LasFileInfo info;
    std::string error;
    if (!inspect_las_file(tile, info, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return false;
    }
    PointCloud cloud;
    if (!cloud.load(tile, info.point_count, cli_centred_transform(info), error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return false;
    }
    std::vector<float> original_z;
    std::vector<std::uint8_t> mask;
    std::uint64_t ground_count = 0;
    DTMGrid dtm_grid;
    DTMParams dtm_params;
    HeightGrid chm_grid;
    bool normalized = false, normalized_display = false;
    TerrainScene scene{cloud, original_z, mask, ground_count, dtm_grid, dtm_params, chm_grid, normalized,
                       normalized_display};
    SharedEngineState state;
    DTMParams run_dtm_params;
    fill_engine_state_from_scene(scene, state, run_dtm_params);
    TerrainNodeStepContext context;
    context.log = [](const std::string&) {};
    context.project_folder = dir;
    context.graph = &graph;
    std::vector<std::uint32_t> order = graph.topological_order(error);
    bool ran_chm = false;
    for (std::uint32_t id : order) {
        WorkflowNode& node = *graph.find_node(id);
        const bool terrain = is_ground(node.type) || is_dtm_task(node.type) ||
                             is_height_normalization_task(node.type) || is_chm_task(node.type);
        if (!node.enabled || !terrain || (is_chm_task(node.type) && ran_chm))
            continue;
        if (!restore_original_elevation(node, scene, state, context.log) ||
            !run_shared_engine_node_step(node, scene, state, run_dtm_params, context, error)) {
            std::fprintf(stderr, "ERROR: workflow node %s: %s\n", node.name.c_str(), error.c_str());
            return false;
        }
        if (is_dtm_task(node.type))
            dtm = terrain_node_product_path(node, dir, &graph);
        if (is_chm_task(node.type)) {
            chm = terrain_node_product_path(node, dir, &graph);
            ran_chm = true;
        }
    }
    ground = static_cast<long long>(std::count(state.ground_mask.begin(), state.ground_mask.end(), 1));
    return !dtm.empty() && !chm.empty();
}

// The console tools on one tile with the settings of the template's nodes.
bool console_one_tile(const fs::path& tile, const fs::path& dir, const std::string& method)
{
    using namespace tarvik;
    fs::create_directories(dir);
    WorkflowGraph graph;
    if (!template_graph(method, graph))
        return false;
    const WorkflowNode* g = first_node(graph, is_ground);
    const WorkflowNode* d = first_node(graph, is_dtm_task);
    const WorkflowNode* n = first_node(graph, is_height_normalization_task);
    const WorkflowNode* c = first_node(graph, is_chm_task);
    if (!g || !d || !n || !c)
        return false;
    const GroundMethodInfo* info = find_ground_method(ground_params_for_node(*g).algorithm);
    if (!info)
        return false;
    const ChmParams cp = chm_params_for_node(*c);
    std::string thresholds;
    for (float t : cp.pitfree_thresholds)
        thresholds += (thresholds.empty() ? "" : ",") + setting_text(t);
    std::string classes;
    for (std::uint8_t k : n->normalization.terrain_classes)
        classes += (classes.empty() ? "" : ",") + std::to_string(k);
    return run_tool({"--tool", "ground", "--input", tile.string(), "--output", (dir / "ground.laz").string(),
                     "--method", info->code},
                    dir / "ground.log") &&
           run_tool({"--tool", "dtm", "--input", (dir / "ground.laz").string(), "--output", (dir / "dtm.tif").string(),
                     "--method", "tin", "--resolution", setting_text(d->resolution), "--tin-extrapolate",
                     d->dtm.tin_extrapolate ? "1" : "0", "--use-class", "2"},
                    dir / "dtm.log") &&
           run_tool({"--tool", "normalize", "--input", (dir / "ground.laz").string(), "--output",
                     (dir / "heights.laz").string(), "--method", "tin", "--edge-fallback", "idw", "--fallback-radius",
                     setting_text(n->normalization.fallback_radius), "--use-class", classes, "--clamp-tiny",
                     n->normalization.clamp_tiny_negative ? "1" : "0", "--tiny-tolerance",
                     setting_text(n->normalization.tiny_negative_tolerance)},
                    dir / "normalize.log") &&
           run_tool({"--tool", "chm", "--input", (dir / "heights.laz").string(), "--output", (dir / "chm.tif").string(),
                     "--method", "pitfree", "--resolution", setting_text(cp.resolution), "--subcircle",
                     setting_text(cp.subcircle_radius), "--thresholds", thresholds, "--pitfree-upper-max-edge",
                     setting_text(cp.pitfree_upper_max_edge)},
                    dir / "chm.log");
}

bool meets_goal(const Comparison& c, long long ga, long long gb)
{
    const double share = c.cells ? static_cast<double>(c.within) / static_cast<double>(c.cells) : 0.0;
    const bool counts = ga < 0 || gb < 0 ||
                        std::fabs(static_cast<double>(ga - gb)) <= 0.001 * static_cast<double>(std::max(ga, 1LL));
    return c.ok && share >= 0.999 && c.max_difference <= 0.10 && c.nodata_one_side == 0 && counts;
}

void print_row(const std::string& set, const std::string& method, const char* pair, const char* product,
               const Comparison& c, long long ga, long long gb, bool& all_met,
               const char* missed = "MISS")
{
    const bool met = meets_goal(c, ga, gb);
    all_met = all_met && met;
    const double share = c.cells ? 100.0 * static_cast<double>(c.within) / static_cast<double>(c.cells) : 0.0;
    char ground[64] = "-";
    if (ga >= 0 && gb >= 0)
        std::snprintf(ground, sizeof ground, "%9lld %9lld %7.3f %%", ga, gb,
                      100.0 * static_cast<double>(gb - ga) / static_cast<double>(std::max(ga, 1LL)));
    std::printf("%-19s %-8s %-10s %-4s %9llu %9.3f %%  %8.3f m  %7llu %7llu %7llu %6llu  %-29s %s\n", set.c_str(),
                method.c_str(), pair, product, static_cast<unsigned long long>(c.cells), share, c.max_difference,
                static_cast<unsigned long long>(c.nodata_a), static_cast<unsigned long long>(c.nodata_b),
                static_cast<unsigned long long>(c.nodata_one_side), static_cast<unsigned long long>(c.over), ground,
                met ? "ok" : missed);
    std::fflush(stdout);
}

// Two rasters, every cell of b against a's (and with `both_ways` a's cells
// outside b).

// Tiles of a Catalog run against the whole raster: each tile's cells against
// the whole cell at its centre.
// A raster already made (`a`, valid when `a_ok`) against a file.
Comparison compare_with(const Raster& a, bool a_ok, const fs::path& b_path, bool both_ways, bool list = false)
{
    Raster b;
    Comparison c;
    c.ok = a_ok && read_raster(b_path, b);
    if (c.ok) {
        c = compare(a, b, both_ways, list);
        c.ok = true;
    }
    return c;
}
Comparison compare_files(const fs::path& a_path, const fs::path& b_path, bool both_ways)
{
    Raster a;
    const bool ok = read_raster(a_path, a);
    return compare_with(a, ok, b_path, both_ways);
}
// Every tile against the whole raster `w` (valid when `w_ok`).
Comparison compare_tiles_with(const Raster& w, bool w_ok, const std::vector<fs::path>& tiles, bool list = false)
{
    Comparison all;
    all.ok = w_ok && !tiles.empty();
    for (const fs::path& tile : tiles) {
        Raster t;
        Comparison one;
        one.ok = read_raster(tile, t);
        if (one.ok) {
            one = compare(w, t, false, list);
            one.ok = true;
        }
        all.add(one);
    }
    return all;
}
Comparison compare_tiles(const fs::path& whole, const std::vector<fs::path>& tiles)
{
    Raster w;
    const bool ok = read_raster(whole, w);
    return compare_tiles_with(w, ok, tiles);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> methods = {"default", "ptd", "csf"};
    std::vector<std::string> sets = {"bcts", "topography"};
    std::vector<std::string> layouts = {"files"};
    fs::path keep;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--cli")
            cli_path = argv[i + 1];
        else if (key == "--methods")
            methods = split(argv[i + 1]);
        else if (key == "--sets")
            sets = split(argv[i + 1]);
        else if (key == "--layouts")
            layouts = split(argv[i + 1]);
        else if (key == "--keep")
            keep = argv[i + 1];
        else if (key == "--cells")
            list_cells = std::string(argv[i + 1]) == "1";
        else if (key == "--clamp-tiny")
            clamp_tiny = std::string(argv[i + 1]) == "1";
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    GDALAllRegister();
    const fs::path data = tarvik::bench::shared_data_dir();
    const fs::path work =
        keep.empty() ? fs::temp_directory_path() / ("tarvik_bench_parity_" + std::to_string(::getpid())) : keep;
    fs::create_directories(work);

    std::printf("pairs: a-b = whole cloud (merge -> ground -> dtm / normalize -> chm) vs console catalog-pipeline "
                "(DTM mosaic); a-c = whole cloud vs the Catalog engine as the desktop runs it (final DTM and CHM, "
                "and its CHM tiles); "
                "d = one tile: console tools with the default template's settings vs the template's terrain nodes "
                "run without Catalog. The CHM rows compare with the whole cloud's CHM by the workflow CHM "
                "node's rule (a height below its terrain stands on it); \"tool\" rows compare with the console chm "
                "tool's, which leaves such returns out (by design, for the record). > 0.10 = cells valid on both sides and more than 0.10 m apart; ground = class "
                "2 of the first side, of the second, and the difference\n");
    std::printf("%-19s %-8s %-10s %-4s %9s %11s  %10s  %7s %7s %7s %6s  %-29s\n", "set", "method", "pair", "prod",
                "cells", "within 1cm", "max diff", "nd 1st", "nd 2nd", "1-side", ">0.10", "ground 1st / 2nd / diff");
    bool all_met = true;
    for (const std::string& set : sets) {
        const fs::path root = work / set;
        const fs::path tiles = root / "tiles";
        fs::create_directories(tiles);
        if (set == "bcts") {
            for (int k = 1; k <= 4; ++k) {
                const fs::path src = data / "bcts" / ("bcts_" + std::to_string(k) + ".laz");
                if (!fs::exists(src)) {
                    std::fprintf(stderr, "missing %s\n", src.c_str());
                    return 1;
                }
                fs::copy_file(src, tiles / src.filename(), fs::copy_options::overwrite_existing);
            }
        } else if (set == "topography") {
            const fs::path src = data / "Topography.laz";
            tarvik::LasFileInfo info;
            std::string error;
            if (!tarvik::inspect_las_file(src, info, error)) {
                std::fprintf(stderr, "missing %s: %s\n", src.c_str(), error.c_str());
                return 1;
            }
            // The tiles tool keeps its tile index beside its source: it cuts a
            // copy, never the shared file.
            const fs::path copy = root / src.filename();
            fs::copy_file(src, copy, fs::copy_options::overwrite_existing);
            // Four tiles: half the longer side, in whole metres.
            const double side = std::ceil(0.5 * std::max(info.max_x - info.min_x, info.max_y - info.min_y) + 1.0);
            if (!run_tool({"--tool", "tiles", "--input", copy.string(), "--output-dir", tiles.string(), "--tile-size",
                           std::to_string(static_cast<int>(side)), "--buffer", "0"},
                          root / "tiles.log"))
                return 1;
        } else {
            std::fprintf(stderr, "unknown set %s\n", set.c_str());
            return 2;
        }
        const fs::path merged = root / "merged.laz";
        if (!run_tool({"--tool", "merge", "--input-dir", tiles.string(), "--output", merged.string()},
                      root / "merge.log"))
            return 1;
        const fs::path grid = root / "grid500";
        if (std::find(layouts.begin(), layouts.end(), "grid500") != layouts.end() &&
            !run_tool({"--tool", "tiles", "--input", merged.string(), "--output-dir", grid.string(), "--tile-size",
                       "500", "--buffer", "0"},
                      root / "grid.log"))
            return 1;
        const std::vector<fs::path> set_tiles = files_in(tiles, ".laz");
        for (const std::string& method : methods) {
            const fs::path whole = root / ("whole_" + method);
            if (!whole_cloud(merged, whole, method)) {
                all_met = false;
                continue;
            }
            const long long ga = ground_points({whole / "ground.laz"});
            Raster whole_chm;
            const bool whole_ok = whole_node_chm(whole / "heights.laz", whole_chm);
            {
                // The two rules on the same heights: the node's against the chm tool's.
                Raster tool_chm;
                Comparison rules;
                rules.ok = whole_ok && read_raster(whole / "chm.tif", tool_chm);
                if (rules.ok)
                    rules = compare(whole_chm, tool_chm, true);
                bool by_design = true;
                print_row(set + " whole", method, "a tool", "CHM", rules, -1, -1, by_design, "by design");
            }
            for (const std::string& layout : layouts) {
                const fs::path& layout_tiles = layout == "grid500" ? grid : tiles;
                const std::string tag = layout == "files" ? method : layout + "_" + method;
                const fs::path cat = root / ("catalog_" + tag);
                const fs::path engine = root / ("engine_" + tag);
                const std::string row = layout == "files" ? set : set + " " + layout;
                long long engine_ground = -1;
                if (!console_catalog(layout_tiles, cat, method) ||
                    !engine_catalog_chm(layout_tiles, engine, method, engine_ground)) {
                    all_met = false;
                    continue;
                }
                const long long gb = ground_points(files_in(cat / "normalized", ".laz"));
                print_row(row, method, "a-b", "DTM",
                          compare_files(whole / "dtm.tif", cat / "Tarvik_FINAL_MERGED_DTM.tif", true), ga, gb,
                          all_met);
                print_row(row, method, "a-c", "DTM", compare_files(whole / "dtm.tif", engine / "final_DTM.tif", true),
                          ga, engine_ground, all_met);
                print_row(row, method, "a-c", "CHM",
                          compare_with(whole_chm, whole_ok, engine / "final_CHM.tif", true, list_cells), -1, -1,
                          all_met);
                const std::vector<fs::path> chm_tiles = files_in(engine / "chm_tiles", "_CHM.tif");
                print_row(row, method, "a-c tiles", "CHM", compare_tiles_with(whole_chm, whole_ok, chm_tiles, list_cells),
                          -1, -1, all_met);
                bool by_design = true;
                print_row(row, method, "tool-c", "CHM", compare_tiles(whole / "chm.tif", chm_tiles), -1, -1,
                          by_design, "by design");
            }
            // (d) on the set's first tile.
            if (set_tiles.empty())
                continue;
            const fs::path flow = root / ("workflow_" + method), tools = root / ("tools_" + method);
            fs::path flow_dtm, flow_chm;
            long long flow_ground = -1;
            if (!console_one_tile(set_tiles.front(), tools, method) ||
                !workflow_one_tile(set_tiles.front(), flow, method, flow_dtm, flow_chm, flow_ground)) {
                all_met = false;
                continue;
            }
            const std::string row = set + " " + set_tiles.front().stem().string();
            print_row(row, method, "d", "DTM", compare_files(tools / "dtm.tif", flow_dtm, true),
                      ground_points({tools / "ground.laz"}), flow_ground, all_met);
            // The console chm tool leaves returns below their terrain out, the
            // workflow's CHM node stands them on it: by design, for the record.
            bool by_design = true;
            print_row(row, method, "d", "CHM", compare_files(tools / "chm.tif", flow_chm, true), -1, -1, by_design,
                      "by design");
        }
    }
    if (keep.empty()) {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return all_met ? 0 : 3;
}
