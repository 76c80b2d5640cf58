// One answer on every path: the DTM and CHM of a collection made from the
// whole merged cloud by the console tools (merge, ground, dtm, normalize, chm)
// next to the same products of a Catalog run with the files as tiles (the
// console catalog-pipeline for the DTM; the Catalog engine with its CHM
// step, as the desktop runs it, for the CHM tiles), for each ground method
// asked for, on the four bcts tiles and on Topography.laz split into 4 tiles
// by the tiles tool. Both sides of a row get the same explicit ground method
// (the row "default" gives none to either side) and the same DTM, height and
// CHM settings.
//
// The CHM row compares the tiles with the whole cloud's CHM made by the rule
// of the workflow's CHM node, which a Catalog tile follows: every height
// takes part, one below its terrain as standing on it (0 m). The row "CHM
// tool" compares them with the console chm tool's CHM, which leaves such
// points out; it differs by design and is printed for the record only.
//
// Per pair it prints the cells compared, the share within 1 cm, the largest
// difference, the no-data cells of both and how many cells are no-data on one
// side only, and the ground points of both sides (class 2 in the outputs).
// The goal is at least 99.9 % within 1 cm, nothing beyond 0.10 m, the same
// no-data cells and ground counts within 0.1 %; a row that misses it is
// marked "MISS", and the exit code is 3 when any row misses.
//
// The layouts: "files", the files as tiles (the four bcts tiles; Topography
// cut into four), and "grid500", the merged cloud cut into the 500 m grid of
// a desktop Catalog plan laid from the collection's corner.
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
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_process.h"
#include "canopy/chm_engine.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "pointcloud/grid_lattice.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_loading.h"
#include "pointcloud/spatial_las_reader.h"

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
    double max_difference = 0.0;
    bool ok = true; // every raster read
    void add(const Comparison& o)
    {
        cells += o.cells, within += o.within, nodata_a += o.nodata_a, nodata_b += o.nodata_b;
        nodata_one_side += o.nodata_one_side;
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

// The Catalog engine with its CHM step, as the desktop Catalog runs it.
bool engine_catalog_chm(const fs::path& tiles, const fs::path& dir, const std::string& method)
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
    std::string error;
    if (!prepare_catalog_pipeline(run, error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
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
    for (std::size_t t = 0; t < run.results.size(); ++t)
        if (!run.results[t].ok) {
            std::fprintf(stderr, "ERROR: %s: %s\n", run.inputs[t].filename().c_str(), run.results[t].error.c_str());
            return false;
        }
    return true;
}

bool meets_goal(const Comparison& c, long long ga, long long gb)
{
    const double share = c.cells ? static_cast<double>(c.within) / static_cast<double>(c.cells) : 0.0;
    const bool counts = ga < 0 || gb < 0 ||
                        std::fabs(static_cast<double>(ga - gb)) <= 0.001 * static_cast<double>(std::max(ga, 1LL));
    return c.ok && share >= 0.999 && c.max_difference <= 0.10 && c.nodata_one_side == 0 && counts;
}

void print_row(const std::string& set, const std::string& method, const char* product, const Comparison& c,
               long long ga, long long gb, bool& all_met, const char* missed = "MISS")
{
    const bool met = meets_goal(c, ga, gb);
    all_met = all_met && met;
    const double share = c.cells ? 100.0 * static_cast<double>(c.within) / static_cast<double>(c.cells) : 0.0;
    std::printf("%-19s %-8s %-8s %9llu %9.3f %%  %8.3f m  %8llu %8llu %8llu  %9lld %9lld  %s\n", set.c_str(),
                method.c_str(), product, static_cast<unsigned long long>(c.cells), share, c.max_difference,
                static_cast<unsigned long long>(c.nodata_a), static_cast<unsigned long long>(c.nodata_b),
                static_cast<unsigned long long>(c.nodata_one_side), ga, gb, met ? "ok" : missed);
    std::fflush(stdout);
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

    std::printf("whole = merge -> ground -> dtm / normalize -> chm; catalog = catalog-pipeline (DTM), Catalog engine "
                "with its CHM step (CHM tiles)\n");
    std::printf("%-19s %-8s %-8s %9s %11s  %10s  %8s %8s %8s  %9s %9s\n", "set", "method", "prod", "cells",
                "within 1cm", "max diff", "nd whole", "nd cat", "nd 1side", "gnd whole", "gnd cat");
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
        for (const std::string& method : methods) {
            const fs::path whole = root / ("whole_" + method);
            if (!whole_cloud(merged, whole, method)) {
                all_met = false;
                continue;
            }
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
                print_row(set + " whole", method, "CHM tool", rules, -1, -1, by_design, "by design");
            }
            for (const std::string& layout : layouts) {
                const fs::path& layout_tiles = layout == "grid500" ? grid : tiles;
                const std::string tag = layout == "files" ? method : layout + "_" + method;
                const fs::path cat = root / ("catalog_" + tag);
                const fs::path engine = root / ("engine_" + tag);
                const std::string row = layout == "files" ? set : set + " " + layout;
                if (!console_catalog(layout_tiles, cat, method) || !engine_catalog_chm(layout_tiles, engine, method)) {
                    all_met = false;
                    continue;
                }
                const long long ga = ground_points({whole / "ground.laz"});
                const long long gb = ground_points(files_in(cat / "normalized", ".laz"));
                Raster a, b;
                Comparison dtm;
                dtm.ok = read_raster(whole / "dtm.tif", a) && read_raster(cat / "Tarvik_FINAL_MERGED_DTM.tif", b);
                if (dtm.ok) {
                    const bool ok = dtm.ok;
                    dtm = compare(a, b, true);
                    dtm.ok = ok;
                }
                print_row(row, method, "DTM", dtm, ga, gb, all_met);
                Comparison chm, tool;
                Raster tool_chm;
                chm.ok = whole_ok;
                tool.ok = read_raster(whole / "chm.tif", tool_chm);
                const std::vector<fs::path> chm_tiles = files_in(engine / "chm_tiles", "_CHM.tif");
                chm.ok = chm.ok && !chm_tiles.empty();
                for (const fs::path& tile : chm_tiles) {
                    Raster t;
                    const bool read = read_raster(tile, t);
                    Comparison one, by_tool;
                    if (read) {
                        one = compare(whole_chm, t, false, list_cells);
                        by_tool = compare(tool_chm, t);
                    }
                    one.ok = read && chm.ok;
                    by_tool.ok = read && tool.ok;
                    chm.add(one);
                    tool.add(by_tool);
                }
                print_row(row, method, "CHM", chm, -1, -1, all_met);
                bool by_design = true;
                print_row(row, method, "CHM tool", tool, -1, -1, by_design, "by design");
            }
        }
    }
    if (keep.empty()) {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return all_met ? 0 : 3;
}
