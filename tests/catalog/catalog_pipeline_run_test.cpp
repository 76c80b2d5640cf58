// The catalog terrain pipeline engine end to end on a synthetic 2 x 2 catalog:
// cache reuse and invalidation, failures, memory gate, products. The real
// bcts tiles are in catalog_pipeline_bcts_test.cpp.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "catalog/catalog_dtm_mosaic.h"
#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_raster_writer.h"
#include "catalog/stage_files.h"
#include "catalog_pipeline_fixture.h"
#include "metrics/grid_metrics.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/spatial_las_reader.h"
#include "support/test_support.h"
#include "terrain/terrain_cache.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

struct RunOutcome {
    bool prepared = false;
    std::string error;
    std::vector<CatalogPipelineTileResult> results;
    std::string messages;
    PointCloudLoadTransform transform;
    std::int32_t peak_in_flight = 0;
    std::uint64_t peak_reserved = 0;
    std::uint64_t budget = 0;
};

CatalogTerrainPipelineOptions plane_options(const fs::path& input, const fs::path& output)
{
    CatalogTerrainPipelineOptions o;
    o.apply_command_line_defaults();
    o.input_dir = input;
    o.output_dir = output;
    o.buffer = 10.0;
    o.threads = 2;
    o.workers = 2;
    return o;
}

RunOutcome run_pipeline(const CatalogTerrainPipelineOptions& options)
{
    CatalogPipelineRun run;
    run.options = options;
    run.hardware_threads = 2;
    RunOutcome out;
    run.message = [&out](const std::string& line) { out.messages += line; };
    out.prepared = prepare_catalog_pipeline(run, out.error);
    if (!out.prepared)
        return out;
    run_catalog_pipeline_tiles(run);
    out.results = run.results;
    out.transform = run.transform;
    out.peak_in_flight = run.peak_tiles_in_flight.load();
    out.peak_reserved = run.peak_reserved.load();
    out.budget = run.plan.budget_bytes;
    return out;
}

std::uint64_t header_count(const fs::path& path)
{
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << path;
    return reader.point_count();
}

fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }

// One 100 m plane tile "a.las" in its own folder; its spec.
test::PlaneTileSpec tile_alone(const fs::path& folder)
{
    test::PlaneTileSpec spec;
    spec.origin_x = 500000.0;
    spec.origin_y = 5400000.0;
    fs::create_directories(folder);
    test::write_plane_tile(folder / "a.las", spec, 500000.0);
    return spec;
}

} // namespace

TEST(CatalogPipelineRun, TerrainTilesOnThePlaneCatalogThenReuseFromTheCache)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    const CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    const RunOutcome first = run_pipeline(o);
    ASSERT_TRUE(first.prepared) << first.error;
    ASSERT_EQ(first.results.size(), 4u);
    std::vector<MosaicGrid> tiles;
    for (int t = 0; t < 4; ++t) {
        const CatalogPipelineTileResult& r = first.results[t];
        const fs::path source = dir / "in" / ("tile_" + std::to_string(t) + ".las");
        ASSERT_TRUE(r.ok) << t << ": " << r.error;
        EXPECT_EQ(r.core_points, header_count(source));
        EXPECT_GT(r.buffer_points, 0u);
        EXPECT_GT(r.ground_points, 0u);
        EXPECT_FALSE(r.terrain_cache_hit);
        // The tile's DTM lies on the run's lattice: whole metres in world coordinates.
        const double world_x = r.dtm_tile.origin_x - first.transform.shift_x;
        const double world_y = r.dtm_tile.origin_y - first.transform.shift_y;
        EXPECT_NEAR(world_x, std::round(world_x), 1e-3);
        EXPECT_NEAR(world_y, std::round(world_y), 1e-3);
        // Every point of the source is written once, with its height above the plane.
        const fs::path normalized = catalog_normalized_output_path(o, source);
        EXPECT_EQ(header_count(normalized), r.core_points);
        EXPECT_TRUE(fs::exists(terrain_cache_path(dir / "out" / ".tarvik_terrain_cache", source)));
        tiles.push_back(r.dtm_tile);
    }
    // The merged DTM follows the plane across the tile borders.
    MosaicGrid mosaic;
    std::string error;
    ASSERT_TRUE(merge_catalog_dtm_tiles(tiles, mosaic, error)) << error;
    std::vector<double> diffs;
    for (std::uint64_t r = 0; r < mosaic.rows; ++r)
        for (std::uint64_t c = 0; c < mosaic.columns; ++c) {
            const float v = mosaic.values[r * mosaic.columns + c];
            if (!mosaic.is_valid(v))
                continue;
            const double x_world = mosaic.origin_x + (c + 0.5) * mosaic.cell_size - first.transform.shift_x;
            const double z_world = v - first.transform.shift_z;
            diffs.push_back(std::fabs(z_world - test::plane_height(x_world - 500000.0)));
        }
    ASSERT_GT(diffs.size(), 30000u);
    std::sort(diffs.begin(), diffs.end());
    EXPECT_LT(diffs[diffs.size() * 95 / 100], 0.05);

    // Second run: every tile from the cache, nothing recomputed or rewritten.
    const fs::path out0 = catalog_normalized_output_path(o, dir / "in" / "tile_0.las");
    const fs::file_time_type written = mtime(out0);
    const RunOutcome second = run_pipeline(o);
    ASSERT_TRUE(second.prepared) << second.error;
    for (const CatalogPipelineTileResult& r : second.results) {
        EXPECT_TRUE(r.ok && r.terrain_cache_hit && r.product_cache_hit);
        EXPECT_EQ(r.core_read_ms + r.ground_ms + r.terrain_build_ms + r.dtm_ms + r.normalize_write_ms, 0.0);
        EXPECT_GT(r.core_points, 0u);
    }
    EXPECT_EQ(mtime(out0), written);
    EXPECT_EQ(second.peak_in_flight, 0) << "cached tiles never enter the memory gate";

    // A deleted output recomputes that tile only.
    fs::remove(out0);
    const RunOutcome third = run_pipeline(o);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(third.results[t].product_cache_hit, t != 0) << t;
    EXPECT_TRUE(fs::exists(out0));

    // Outputs rewritten by a run without the cache no longer match their
    // cache files: the next cached run recomputes instead of keeping them.
    CatalogTerrainPipelineOptions no_cache = o;
    no_cache.terrain_cache = false;
    ASSERT_TRUE(run_pipeline(no_cache).prepared);
    const RunOutcome fourth = run_pipeline(o);
    for (const CatalogPipelineTileResult& r : fourth.results)
        EXPECT_TRUE(r.ok && !r.product_cache_hit);

    // A setting that shapes the products (the IDW power) recomputes every tile.
    CatalogTerrainPipelineOptions power = o;
    power.dtm.idw_power = 3.0f;
    for (const CatalogPipelineTileResult& r : run_pipeline(power).results)
        EXPECT_TRUE(r.ok && !r.product_cache_hit);
    // Threads and budget do not.
    CatalogTerrainPipelineOptions busy = power;
    busy.threads = 1;
    busy.memory_budget_mb = 4096;
    for (const CatalogPipelineTileResult& r : run_pipeline(busy).results)
        EXPECT_TRUE(r.ok && r.product_cache_hit);
}

TEST(CatalogPipelineRun, DamagedCacheFileIsReportedRecomputedAndRewritten)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    const CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    ASSERT_TRUE(run_pipeline(o).prepared);
    const fs::path cache = terrain_cache_path(dir / "out" / ".tarvik_terrain_cache", dir / "in" / "tile_2.las");
    {
        std::fstream f(cache, std::ios::in | std::ios::out | std::ios::binary);
        f.write("XXXX", 4);
    }
    const RunOutcome run = run_pipeline(o);
    EXPECT_NE(run.messages.find("Cache warning tile_2.las: Terrain cache header is truncated: " + cache.string() +
                                "\n"),
              std::string::npos)
        << run.messages;
    EXPECT_TRUE(run.results[2].ok);
    EXPECT_FALSE(run.results[2].product_cache_hit);
    EXPECT_TRUE(run.results[1].product_cache_hit);
    // The rewritten cache file serves the next run.
    const RunOutcome again = run_pipeline(o);
    EXPECT_TRUE(again.results[2].product_cache_hit);
    EXPECT_EQ(again.messages.find("Cache warning"), std::string::npos);
}

TEST(CatalogPipelineRun, TileFailuresAreRecordedPerTileAndOthersFinish)
{
    test::TempDir dir;
    fs::create_directories(dir / "in");
    test::PlaneTileSpec good;
    good.origin_x = 500000.0;
    good.origin_y = 5400000.0;
    test::write_plane_tile(dir / "in" / "a.las", good, 500000.0);
    test::PlaneTileSpec far = good;
    far.origin_x += 1000.0; // no neighbour of a
    test::write_plane_tile(dir / "in" / "b.las", far, 500000.0);
    test::PlaneTileSpec empty;
    empty.header_only = true;
    test::write_plane_tile(dir / "in" / "c.las", empty);
    test::write_plane_tile(dir / "in" / "d.las", far, 500000.0);

    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.products = "dtm";
    CatalogPipelineRun run;
    run.options = o;
    run.hardware_threads = 2;
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    // d's point records are cut short once the run has started.
    fs::resize_file(dir / "in" / "d.las", fs::file_size(dir / "in" / "d.las") / 2);
    run_catalog_pipeline_tiles(run);
    ASSERT_EQ(run.results.size(), 4u);
    EXPECT_TRUE(run.results[0].ok) << run.results[0].error;
    // b reads its neighbour d, whose reader fails: b reports that read's
    // error under d's name, so the file at fault is the one named.
    EXPECT_FALSE(run.results[1].ok);
    EXPECT_EQ(run.results[1].error.rfind("Could not read the buffer points from d.las: ", 0), 0u)
        << run.results[1].error;
    EXPECT_EQ(run.results[1].unreadable_source, dir / "in" / "d.las");
    EXPECT_FALSE(run.results[2].ok);
    EXPECT_EQ(run.results[2].error, "Core tile contains no readable points.");
    EXPECT_TRUE(run.results[2].empty_footprint);
    EXPECT_TRUE(run.results[2].unreadable_source.empty());
    EXPECT_FALSE(run.results[3].ok);
    EXPECT_FALSE(run.results[3].error.empty());
    EXPECT_EQ(run.results[3].unreadable_source, dir / "in" / "d.las");
    EXPECT_FALSE(run.results[0].empty_footprint || run.results[1].empty_footprint || run.results[3].empty_footprint);
    EXPECT_EQ(first_failed_catalog_tile(run), 1u);
}

// The ground of a tiled run is counted once: each tile counts the ground
// among its own points, not its buffer's (those are a neighbour's own), so
// the tiles' counts add up to the ground of the whole cloud and the share of
// the collection is the whole cloud's, on a first run and from the cache.
TEST(CatalogPipelineRun, TilesCountTheGroundOfTheirOwnPointsOnly)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    std::vector<std::uint64_t> ground(4, 0);
    std::uint64_t points = 0;
    for (int t = 0; t < 4; ++t) {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(dir / "in" / ("tile_" + std::to_string(t) + ".las")));
        while (reader.read_point()) {
            ++points;
            ground[t] += reader.point().classification == 2 ? 1 : 0;
        }
    }
    const std::uint64_t whole_ground = ground[0] + ground[1] + ground[2] + ground[3];
    ASSERT_GT(whole_ground, 0u);
    ASSERT_LT(whole_ground, points);

    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.use_existing_ground = true;
    o.cache_dir = dir / "out" / ".tarvik_terrain_cache";
    for (const bool rerun : {false, true}) {
        const RunOutcome run = run_pipeline(o);
        ASSERT_TRUE(run.prepared) << run.error;
        ASSERT_EQ(run.results.size(), 4u);
        std::uint64_t counted = 0, core = 0;
        for (std::uint64_t t = 0; t < 4; ++t) {
            const CatalogPipelineTileResult& r = run.results[t];
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.product_cache_hit, rerun) << t;
            if (!rerun)
                EXPECT_GT(r.buffer_points, 0u) << "the buffer holds ground of the neighbours";
            EXPECT_EQ(r.ground_points, ground[t]) << (rerun ? "rerun, tile " : "tile ") << t;
            counted += r.ground_points;
            core += r.core_points;
        }
        EXPECT_EQ(counted, whole_ground);
        EXPECT_EQ(core, points);
    }
}

TEST(CatalogPipelineRun, ExistingClassesWithoutGroundGiveNoGroundPoints)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in", 500000.0, 5400000.0, false);
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.products = "dtm";
    o.use_existing_ground = true;
    const RunOutcome run = run_pipeline(o);
    ASSERT_TRUE(run.prepared) << run.error;
    for (const CatalogPipelineTileResult& r : run.results) {
        EXPECT_EQ(r.ground_points, 0u);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
    }
}

TEST(CatalogPipelineRun, PreparationRefusesBadInputs)
{
    test::TempDir dir;
    struct Case {
        const char* what;
        std::vector<const char*> files;
        void (*tweak)(CatalogTerrainPipelineOptions&);
        const char* error_part;
    };
    const Case cases[] = {
        {"empty folder", {}, [](auto&) {}, "No LAS/LAZ files in "},
        {"one stem twice", {"a.las", "a.laz"}, [](auto&) {}, "share the file stem \"a\""},
        {"not a LAS file", {"z.las"}, [](auto&) {}, ""},
        {"negative buffer", {"a.las"}, [](auto& o) { o.buffer = -1; }, "Buffer/resolution/memory budget are invalid."},
        {"bad products", {"a.las"}, [](auto& o) { o.products = "DTM"; }, "--products must be"},
        {"missing reference DTM", {"a.las"}, [](auto& o) { o.products = "normalize"; o.dtm_input = "/nonexistent.tif"; },
         "Could not open reference DTM: /nonexistent.tif"},
    };
    int k = 0;
    for (const Case& c : cases) {
        const fs::path in = dir / ("in" + std::to_string(k++));
        fs::create_directories(in);
        for (const char* name : c.files) {
            if (std::string(name) == "z.las")
                test::write_text_file(in / name, "this is no LAS file");
            else
                test::write_plane_tile(in / name, test::PlaneTileSpec{});
        }
        CatalogTerrainPipelineOptions o = plane_options(in, in / "out");
        c.tweak(o);
        const RunOutcome run = run_pipeline(o);
        EXPECT_FALSE(run.prepared) << c.what;
        EXPECT_FALSE(run.error.empty()) << c.what;
        EXPECT_NE(run.error.find(c.error_part), std::string::npos) << c.what << ": " << run.error;
        EXPECT_FALSE(fs::exists(in / "out" / "normalized")) << c.what;
    }
}

TEST(CatalogPipelineRun, OneRunAtATimeAndOneParameterSetPerOutputFolder)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    const fs::path out = dir / "out";
    CatalogTerrainPipelineOptions first = plane_options(dir / "in", out);
    first.products = "ground";
    std::vector<fs::path> products;
    for (int t = 0; t < 4; ++t)
        products.push_back(catalog_classified_output_path(first, dir / "in" / ("tile_" + std::to_string(t) + ".las")));

    // While another run holds the folder, a second one is refused and writes nothing.
    fs::create_directories(out);
    {
        FolderLock other;
        std::string error;
        ASSERT_TRUE(other.acquire(out, kCatalogLockName, error)) << error;
        const RunOutcome refused = run_pipeline(first);
        EXPECT_FALSE(refused.prepared);
        EXPECT_NE(refused.error.find("The folder " + out.string() + " is in use by another run (process " +
                                     std::to_string(::getpid()) + " on host "),
                  std::string::npos)
            << refused.error;
        for (const fs::path& p : products)
            EXPECT_FALSE(fs::exists(p)) << p;
    }
    // A lock file that a killed run left behind holds nothing: it is taken over.
    test::write_text_file(out / kCatalogLockName, "pid=999999\nhost=elsewhere\nstarted=2020-01-01T00:00:00Z\n");
    const RunOutcome done = run_pipeline(first);
    ASSERT_TRUE(done.prepared) << done.error;
    for (const CatalogPipelineTileResult& r : done.results)
        ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(fs::exists(out / kCatalogLockName)) << "the lock ends with the run";
    const std::string record = test::read_text_file(out / kCatalogRunRecordName);
    EXPECT_NE(record.find("signature=" + std::to_string(catalog_run_signature(first)) + "\n"), std::string::npos);
    EXPECT_NE(record.find("output=classified/tile_0"), std::string::npos) << record;
    test::write_text_file(out / kCatalogManifestName, "file\ntile_0.las\n");

    // A run with the same parameters (one resuming a killed run) keeps the
    // products it finds.
    {
        CatalogPipelineRun again;
        again.options = first;
        again.hardware_threads = 2;
        std::string error;
        ASSERT_TRUE(prepare_catalog_pipeline(again, error)) << error;
        for (const fs::path& p : products)
            EXPECT_TRUE(fs::exists(p)) << p;
        EXPECT_TRUE(fs::exists(out / kCatalogManifestName));
    }

    // A run with other parameters removes the earlier run's products before it
    // writes: one killed right after its preparation leaves none of them.
    CatalogTerrainPipelineOptions second = first;
    second.buffer = 12.0;
    ASSERT_NE(catalog_run_signature(second), catalog_run_signature(first));
    test::write_text_file(out / "notes.txt", "mine");
    {
        CatalogPipelineRun killed;
        killed.options = second;
        killed.hardware_threads = 2;
        std::string messages;
        killed.message = [&messages](const std::string& line) { messages += line; };
        std::string error;
        ASSERT_TRUE(prepare_catalog_pipeline(killed, error)) << error;
        EXPECT_NE(messages.find("Removed 5 products of an earlier run in this folder made with other parameters"),
                  std::string::npos)
            << messages;
    }
    for (const fs::path& p : products)
        EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(out / kCatalogManifestName));
    EXPECT_EQ(test::read_text_file(out / "notes.txt"), "mine");
    EXPECT_NE(test::read_text_file(out / kCatalogRunRecordName)
                  .find("signature=" + std::to_string(catalog_run_signature(second)) + "\n"),
              std::string::npos);

    // A record naming paths outside the folder never leads a removal there.
    test::write_text_file(dir / "outside.txt", "keep");
    test::write_text_file(out / kCatalogRunRecordName, "signature=1\noutput=../outside.txt\noutput=" +
                                                          (dir / "outside.txt").string() + "\n");
    ASSERT_TRUE(run_pipeline(first).prepared);
    EXPECT_EQ(test::read_text_file(dir / "outside.txt"), "keep");
}

TEST(CatalogPipelineRun, IndexesThatCannotBeWrittenBesideTheSourcesGoToTheRunsCache)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    // Neither index can be written beside the sources: the .lax names are
    // taken by folders and the .tkx names by FIFOs (what a read-only folder
    // does to a run, short of a user without write rights).
    for (int t = 0; t < 4; ++t) {
        const std::string stem = "tile_" + std::to_string(t);
        fs::create_directory(dir / "in" / (stem + ".lax"));
        ASSERT_EQ(::mkfifo((dir / "in" / (stem + ".tkx")).c_str(), 0600), 0);
    }
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.products = "ground";
    const RunOutcome run = run_pipeline(o);
    ASSERT_TRUE(run.prepared) << run.error;
    for (const CatalogPipelineTileResult& r : run.results)
        EXPECT_TRUE(r.ok) << r.error;
    for (int t = 0; t < 4; ++t) {
        const std::string stem = "tile_" + std::to_string(t);
        EXPECT_TRUE(fs::is_regular_file(dir / "out" / ".tarvik_terrain_cache" / "indexes" / (stem + ".tkx"))) << stem;
        EXPECT_EQ(fs::status(dir / "in" / (stem + ".tkx")).type(), fs::file_type::fifo);
        EXPECT_TRUE(fs::is_directory(dir / "in" / (stem + ".lax")));
    }
}

TEST(CatalogPipelineRun, SmallMemoryBudgetComputesOneTileAtATime)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.products = "dtm";
    o.threads = 4;
    o.workers = 4;
    o.memory_budget_mb = 1.0; // far below one tile's estimate
    const RunOutcome small = run_pipeline(o);
    ASSERT_TRUE(small.prepared) << small.error;
    for (const CatalogPipelineTileResult& r : small.results)
        EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(small.peak_in_flight, 1);
    EXPECT_LE(small.peak_reserved, small.budget);
    EXPECT_EQ(small.budget, 1048576u);
}

TEST(CatalogPipelineRun, TheReadAheadStartsWheneverATileNeedsItsPoints)
{
    // Four tiles, each read by the run: the read-ahead starts even when every
    // tile is taken at once, with at most 8 workers, and its line says how
    // the tiles compute.
    struct Case {
        std::int32_t atATime, requested;
        bool oneAtATime;
        std::string line;
    };
    const std::string tail = " Each worker holds one buffered tile of points.\n";
    const std::vector<Case> cases = {
        {12, 12, false,
         "Catalog read-ahead: 8 worker(s) reading tiles ahead; the tiles still compute 4 at a time as they would "
         "without it, so products are unchanged." + tail},
        {4, 4, false,
         "Catalog read-ahead: 4 worker(s) reading tiles ahead; the tiles still compute 4 at a time as they would "
         "without it, so products are unchanged." + tail},
        {2, 2, true,
         "Catalog read-ahead: 2 worker(s) reading tiles ahead; the scientific stages still run one tile at a time, "
         "so products are unchanged." + tail},
    };
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.atATime);
        const fs::path out = dir / ("out_" + std::to_string(c.atATime));
        CatalogPipelineRun run;
        run.options = plane_options(dir / "in", out);
        run.options.products = "dtm";
        run.options.threads = c.atATime;
        run.options.workers = c.atATime;
        run.hardware_threads = c.atATime;
        run.read_ahead_workers = c.requested;
        run.one_tile_at_a_time_loop = c.oneAtATime;
        std::string messages;
        std::mutex lock;
        run.message = [&](const std::string& line) {
            std::lock_guard<std::mutex> guard(lock);
            messages += line;
        };
        std::string error;
        ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
        run_catalog_pipeline_tiles(run);
        for (const CatalogPipelineTileResult& r : run.results)
            EXPECT_TRUE(r.ok) << r.error;
        EXPECT_NE(messages.find(c.line), std::string::npos) << messages;
    }
}

TEST(CatalogPipelineRun, GroundAndNormalizeProductsAndAFullBuilderMethod)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    // Products "dtm" with a method outside the shared session (cell mean),
    // kept as DTM tiles, then merged and written as the reference.
    CatalogTerrainPipelineOptions dtm = plane_options(dir / "in", dir / "dtm");
    dtm.products = "dtm";
    dtm.dtm.method = 0;
    dtm.keep_dtm_tiles = true;
    CatalogPipelineRun run;
    run.options = dtm;
    run.hardware_threads = 2;
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);
    ASSERT_EQ(first_failed_catalog_tile(run), 4u) << run.results[first_failed_catalog_tile(run)].error;
    EXPECT_TRUE(fs::exists(catalog_dtm_tile_path(dtm, dir / "in" / "tile_3.las")));
    EXPECT_FALSE(fs::exists(dir / "dtm" / ".tarvik_terrain_cache" / "tile_3.tktc")) << "products dtm keep no cache";
    MosaicGrid mosaic;
    ASSERT_TRUE(merge_catalog_pipeline_dtm(run, mosaic, error)) << error;
    const fs::path reference = catalog_merged_dtm_path(dtm);
    ASSERT_TRUE(write_merged_mosaic_geotiff(reference, mosaic, run.transform, error)) << error;

    CatalogTerrainPipelineOptions normalize = plane_options(dir / "in", dir / "norm");
    normalize.products = "normalize";
    normalize.dtm_input = reference;
    const RunOutcome n = run_pipeline(normalize);
    ASSERT_TRUE(n.prepared) << n.error;
    EXPECT_NE(n.messages.find("Loaded normalization DTM: "), std::string::npos);
    for (int t = 0; t < 4; ++t) {
        ASSERT_TRUE(n.results[t].ok) << n.results[t].error;
        const fs::path source = dir / "in" / ("tile_" + std::to_string(t) + ".las");
        EXPECT_GT(header_count(catalog_normalized_output_path(normalize, source)), 0u);
    }

    CatalogTerrainPipelineOptions ground = plane_options(dir / "in", dir / "ground");
    ground.products = "ground";
    const RunOutcome g = run_pipeline(ground);
    ASSERT_TRUE(g.prepared) << g.error;
    for (int t = 0; t < 4; ++t) {
        ASSERT_TRUE(g.results[t].ok) << g.results[t].error;
        const fs::path source = dir / "in" / ("tile_" + std::to_string(t) + ".las");
        EXPECT_EQ(header_count(catalog_classified_output_path(ground, source)), header_count(source));
    }
    EXPECT_FALSE(fs::exists(dir / "ground" / "normalized"));
}

namespace {

std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tile's stage files by stage name, from the file names in its folder.
std::map<std::string, fs::path> stage_files_of(const fs::path& folder)
{
    std::map<std::string, fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        const std::size_t cut = name.rfind('_');
        if (cut != std::string::npos)
            files.emplace(name.substr(0, cut) + "|" + name.substr(cut + 1), e.path());
    }
    return files;
}

} // namespace

TEST(CatalogPipelineRun, StageFilesAreReusedAndASettingRecomputesOnlyTheStagesItFeeds)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.products = "dtm";
    o.cache_dir = dir / "out" / ".tarvik_terrain_cache";
    const RunOutcome first = run_pipeline(o);
    ASSERT_TRUE(first.prepared) << first.error;
    for (std::uint64_t t = 0; t < 4; ++t) {
        const CatalogPipelineTileResult& r = first.results[t];
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.stages_reused, 0u);
        const fs::path folder = catalog_tile_stage_folder(o, t);
        EXPECT_EQ(folder, dir / "out" / ".tarvik_terrain_cache" / "stages" / ("tile_" + std::to_string(t + 1)));
        const std::string ground_key = catalog_ground_stage_key(r.terrain_signature);
        ASSERT_EQ(ground_key.size(), 16u);
        std::vector<std::uint8_t> mask;
        ASSERT_TRUE(read_stage_bytes(catalog_stage_file(folder, ground_key, kStageGround), mask, 0));
        EXPECT_EQ(mask.size(), r.core_points + r.buffer_points);
        // The tile's ground count is of its own points, the first of the mask.
        const auto core_end = mask.begin() + static_cast<std::ptrdiff_t>(r.core_points);
        EXPECT_EQ(static_cast<std::uint64_t>(std::count(mask.begin(), core_end, 1)), r.ground_points);
        EXPECT_LT(r.ground_points, static_cast<std::uint64_t>(std::count(mask.begin(), mask.end(), 1)))
            << "the buffer holds ground too";
        EXPECT_EQ(file_bytes(catalog_stage_file(folder, ground_key, kStageGround)).substr(0, 4), "1VFT");
        const fs::path dtm_file = catalog_stage_file(folder, catalog_dtm_stage_key(r.terrain_signature, o), kStageDtm);
        EXPECT_EQ(file_bytes(dtm_file).substr(0, 4), "1GFT");
        EXPECT_EQ(stage_files_of(folder).size(), 3u) << "ground, its mesh and the DTM";
    }
    std::map<std::string, fs::file_time_type> written;
    for (std::uint64_t t = 0; t < 4; ++t)
        for (const auto& [name, path] : stage_files_of(catalog_tile_stage_folder(o, t)))
            written[path.string()] = mtime(path);

    // Unchanged: every stage comes from its file, no point is read, no file is
    // rewritten, and the DTM is the same to the bit.
    const RunOutcome second = run_pipeline(o);
    for (std::uint64_t t = 0; t < 4; ++t) {
        const CatalogPipelineTileResult& r = second.results[t];
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.stages_reused, 2u);
        EXPECT_EQ(r.ground_points, first.results[t].ground_points) << "from the kept ground stage";
        EXPECT_EQ(r.core_read_ms + r.ground_ms + r.dtm_ms, 0.0);
        EXPECT_EQ(r.dtm_tile.values, first.results[t].dtm_tile.values);
        EXPECT_EQ(r.dtm_tile.origin_x, first.results[t].dtm_tile.origin_x);
    }
    for (const auto& [path, time] : written)
        EXPECT_EQ(mtime(path), time) << path;

    // A DTM setting: the ground stage is reused, the DTM computed again; the
    // result is that of a run that computes everything.
    CatalogTerrainPipelineOptions coarse = o;
    coarse.dtm.resolution = 2.0f;
    const RunOutcome third = run_pipeline(coarse);
    CatalogTerrainPipelineOptions fresh = coarse;
    fresh.output_dir = dir / "fresh";
    fresh.cache_dir.clear();
    const RunOutcome reference = run_pipeline(fresh);
    for (std::uint64_t t = 0; t < 4; ++t) {
        ASSERT_TRUE(third.results[t].ok) << third.results[t].error;
        EXPECT_EQ(third.results[t].stages_reused, 1u);
        EXPECT_EQ(third.results[t].ground_ms, 0.0);
        EXPECT_GT(third.results[t].dtm_tile.values.size(), 0u);
        EXPECT_EQ(third.results[t].dtm_tile.values, reference.results[t].dtm_tile.values) << t;
        EXPECT_EQ(stage_files_of(catalog_tile_stage_folder(o, t)).size(), 4u) << "a DTM file beside the first";
    }

    // Normalised clouds from the kept ground (and the filter's mesh) are those
    // of a run that filters the ground itself, byte for byte.
    CatalogTerrainPipelineOptions terrain = o;
    terrain.products = "terrain";
    const RunOutcome fourth = run_pipeline(terrain);
    CatalogTerrainPipelineOptions terrain_fresh = terrain;
    terrain_fresh.output_dir = dir / "terrain_fresh";
    terrain_fresh.cache_dir.clear();
    terrain_fresh.rebuild_terrain_cache = true;
    const RunOutcome fifth = run_pipeline(terrain_fresh);
    for (std::uint64_t t = 0; t < 4; ++t) {
        ASSERT_TRUE(fourth.results[t].ok) << fourth.results[t].error;
        ASSERT_TRUE(fifth.results[t].ok) << fifth.results[t].error;
        EXPECT_EQ(fourth.results[t].stages_reused, 1u) << "the DTM of a normalising run ends at the outline";
        EXPECT_EQ(fifth.results[t].stages_reused, 0u);
        const fs::path source = dir / "in" / ("tile_" + std::to_string(t) + ".las");
        EXPECT_EQ(file_bytes(catalog_normalized_output_path(terrain, source)),
                  file_bytes(catalog_normalized_output_path(terrain_fresh, source)))
            << t;
        EXPECT_EQ(fourth.results[t].dtm_tile.values, fifth.results[t].dtm_tile.values) << t;
    }

    // A damaged ground stage (another length) is recomputed and rewritten.
    const fs::path folder0 = catalog_tile_stage_folder(o, 0);
    const fs::path ground0 =
        catalog_stage_file(folder0, catalog_ground_stage_key(first.results[0].terrain_signature), kStageGround);
    ASSERT_TRUE(write_stage_bytes(ground0, std::vector<std::uint8_t>(5, 1)));
    CatalogTerrainPipelineOptions fine = o;
    fine.dtm.resolution = 0.5f;
    const RunOutcome sixth = run_pipeline(fine);
    ASSERT_TRUE(sixth.results[0].ok) << sixth.results[0].error;
    EXPECT_EQ(sixth.results[0].stages_reused, 0u);
    EXPECT_EQ(sixth.results[1].stages_reused, 1u);
    std::vector<std::uint8_t> mask;
    EXPECT_TRUE(read_stage_bytes(ground0, mask, sixth.results[0].core_points + sixth.results[0].buffer_points));

    // Stage files that cannot be kept (a file where their folder should be)
    // are reported; the tiles keep their results.
    CatalogTerrainPipelineOptions blocked = o;
    blocked.output_dir = dir / "blocked_out";
    blocked.stage_dir = dir / "not_a_folder";
    std::ofstream(dir / "not_a_folder") << "x";
    const RunOutcome seventh = run_pipeline(blocked);
    for (std::uint64_t t = 0; t < 4; ++t)
        EXPECT_TRUE(seventh.results[t].ok) << t << ": " << seventh.results[t].error;
    EXPECT_NE(seventh.messages.find("was not written"), std::string::npos) << seventh.messages;
}

TEST(CatalogPipelineRun, TilesTellTheStagesTheyEnter)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.products = "dtm";
    const auto stages_of = [&o](const CatalogTerrainPipelineOptions& options) {
        CatalogPipelineRun run;
        run.options = options;
        run.hardware_threads = 2;
        std::mutex lock;
        std::map<std::uint64_t, std::string> seen;
        run.stage_event = [&](std::uint64_t tile, CatalogPipelineStage stage) {
            std::lock_guard<std::mutex> guard(lock);
            seen[tile] += stage == CatalogPipelineStage::Ground ? "G" : stage == CatalogPipelineStage::Dtm ? "D" : "N";
        };
        std::string error;
        EXPECT_TRUE(prepare_catalog_pipeline(run, error)) << error;
        run_catalog_pipeline_tiles(run);
        EXPECT_EQ(first_failed_catalog_tile(run), run.results.size());
        return seen;
    };
    const std::map<std::uint64_t, std::string> computed = stages_of(o);
    const std::map<std::uint64_t, std::string> reused = stages_of(o);
    o.products = "terrain";
    const std::map<std::uint64_t, std::string> normalised = stages_of(o);
    ASSERT_EQ(computed.size(), 4u);
    for (std::uint64_t t = 0; t < 4; ++t) {
        EXPECT_EQ(computed.at(t), "GD") << t;
        EXPECT_EQ(reused.at(t), "D") << "read back without a point read";
        EXPECT_EQ(normalised.at(t), "GDN") << t;
    }
}

TEST(CatalogPipelineRun, RasterWritersAreHalfTheThreadsAndReportWhatTheyCouldNotWrite)
{
    const std::vector<std::pair<int, int>> threads = {{0, 2}, {1, 2}, {5, 2}, {6, 3}, {16, 8}};
    for (const auto& [hardware, pool] : threads)
        EXPECT_EQ(catalog_raster_writer_threads(hardware), pool) << hardware;

    test::TempDir dir;
    DTMGrid grid;
    grid.cols = 3;
    grid.rows = 2;
    grid.values = {1, 2, 3, 4, 5, 6};
    grid.valid.assign(6, 1);
    grid.update_range();
    fs::create_directories(dir / "blocked.tif"); // a folder where the file should go
    {
        CatalogRasterWriter writer(4);
        for (std::uint64_t tile = 0; tile < 6; ++tile)
            writer.enqueue(tile, dir / (tile == 4 ? "blocked.tif" : "t" + std::to_string(tile) + ".tif"), grid,
                           PointCloudLoadTransform{}, "");
        ASSERT_TRUE(writer.wait_for_done(-1));
        const std::vector<CatalogRasterWriteFailure> failures = writer.failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].tile, 4u);
        EXPECT_FALSE(failures[0].error.empty());
    }
    for (int tile : {0, 1, 2, 3, 5})
        EXPECT_TRUE(fs::is_regular_file(dir / ("t" + std::to_string(tile) + ".tif"))) << tile;
}

TEST(CatalogPipelineRun, KeptDtmTilesThatCannotBeWrittenFailTheirTileAndMissingOnesAreWrittenAgain)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.keep_dtm_tiles = true;
    const fs::path blocked = catalog_dtm_tile_path(o, dir / "in" / "tile_2.las");
    fs::create_directories(blocked);
    const RunOutcome first = run_pipeline(o);
    ASSERT_TRUE(first.prepared) << first.error;
    for (std::uint64_t t = 0; t < 4; ++t)
        EXPECT_EQ(first.results[t].ok, t != 2) << t << ": " << first.results[t].error;
    EXPECT_NE(first.results[2].error.find("was not written"), std::string::npos) << first.results[2].error;
    EXPECT_NE(first.messages.find("Catalog: 1 tile raster(s) could not be written: tile_2_DTM.tif: "),
              std::string::npos)
        << first.messages;

    // A kept tile removed after the run is written again from the cache.
    fs::remove_all(blocked);
    const fs::path tile0 = catalog_dtm_tile_path(o, dir / "in" / "tile_0.las");
    const std::string before = file_bytes(tile0);
    fs::remove(tile0);
    const RunOutcome second = run_pipeline(o);
    for (std::uint64_t t = 0; t < 4; ++t)
        ASSERT_TRUE(second.results[t].ok) << t << ": " << second.results[t].error;
    EXPECT_TRUE(second.results[0].product_cache_hit);
    EXPECT_EQ(file_bytes(tile0), before);
    EXPECT_TRUE(fs::is_regular_file(blocked));
}

TEST(CatalogPipelineRun, CanopyHeightModelOfEachTileOnOneLatticeAndReusedFromItsStage)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.chm = true;
    o.chm_params.resolution = 0.5f;
    const RunOutcome first = run_pipeline(o);
    ASSERT_TRUE(first.prepared) << first.error;
    std::vector<MosaicGrid> tiles;
    for (std::uint64_t t = 0; t < 4; ++t) {
        const CatalogPipelineTileResult& r = first.results[t];
        ASSERT_TRUE(r.ok) << t << ": " << r.error;
        const fs::path source = dir / "in" / ("tile_" + std::to_string(t) + ".las");
        EXPECT_TRUE(fs::is_regular_file(catalog_chm_tile_path(o, source))) << t;
        // Cell edges on whole half metres of the source coordinates.
        const double world_x = r.chm_tile.origin_x - first.transform.shift_x;
        const double world_y = r.chm_tile.origin_y - first.transform.shift_y;
        EXPECT_NEAR(world_x * 2.0, std::round(world_x * 2.0), 1e-3) << world_x;
        EXPECT_NEAR(world_y * 2.0, std::round(world_y * 2.0), 1e-3) << world_y;
        EXPECT_EQ(r.chm_tile.cell_size, 0.5);
        tiles.push_back(r.chm_tile);
    }
    // The boxes stand 12 m over the plane; the ground between them is at 0.
    MosaicGrid mosaic;
    std::string error;
    ASSERT_TRUE(merge_catalog_dtm_tiles(tiles, mosaic, error)) << error;
    std::uint64_t roofs = 0, ground = 0, other = 0;
    for (const float v : mosaic.values) {
        if (!mosaic.is_valid(v))
            continue;
        if (std::fabs(v - 12.0f) < 0.2f)
            ++roofs;
        else if (std::fabs(v) < 0.2f)
            ++ground;
        else
            ++other;
    }
    EXPECT_GT(roofs, 1000u);
    EXPECT_GT(ground, 10 * roofs);
    EXPECT_LT(other, (roofs + ground) / 20) << "only the roof edges lie between";

    // Unchanged: the CHM comes from its stage with the other three.
    const RunOutcome second = run_pipeline(o);
    for (std::uint64_t t = 0; t < 4; ++t) {
        ASSERT_TRUE(second.results[t].ok) << second.results[t].error;
        EXPECT_EQ(second.results[t].stages_reused, 4u);
        EXPECT_EQ(second.results[t].chm_tile.values, first.results[t].chm_tile.values);
    }
    // A CHM setting recomputes the tile's CHM alone: its ground, DTM and
    // heights (the normalised cloud) are reused.
    CatalogTerrainPipelineOptions coarse = o;
    coarse.chm_params.resolution = 1.0f;
    const RunOutcome third = run_pipeline(coarse);
    for (std::uint64_t t = 0; t < 4; ++t) {
        ASSERT_TRUE(third.results[t].ok) << third.results[t].error;
        EXPECT_EQ(third.results[t].stages_reused, 3u);
        EXPECT_EQ(third.results[t].chm_tile.cell_size, 1.0);
    }
}

// Where both grids have a cell at the same place, the core grid's value is
// the buffered grid's; the buffered grid reaches beyond the core on every
// side the buffer has points. Returns the cells compared.
std::size_t expect_core_inside_buffered(const MosaicGrid& core, const MosaicGrid& buffered)
{
    EXPECT_DOUBLE_EQ(core.cell_size, buffered.cell_size);
    const double c = core.cell_size;
    const std::int64_t dq = std::llround((core.origin_x - buffered.origin_x) / c);
    const std::int64_t dr = std::llround((core.origin_y - buffered.origin_y) / c);
    EXPECT_NEAR(core.origin_x - buffered.origin_x, static_cast<double>(dq) * c, 1e-6);
    EXPECT_GE(dq, 0);
    EXPECT_GE(dr, 0);
    EXPECT_LE(static_cast<std::uint64_t>(dq) + core.columns, buffered.columns);
    EXPECT_LE(static_cast<std::uint64_t>(dr) + core.rows, buffered.rows);
    EXPECT_GT(buffered.columns * buffered.rows, core.columns * core.rows);
    std::size_t compared = 0;
    for (std::uint64_t r = 0; r < core.rows; ++r)
        for (std::uint64_t q = 0; q < core.columns; ++q) {
            const float v = core.values[r * core.columns + q];
            const std::uint64_t br = r + static_cast<std::uint64_t>(dr), bq = q + static_cast<std::uint64_t>(dq);
            if (!core.is_valid(v) || br >= buffered.rows || bq >= buffered.columns)
                continue;
            const float w = buffered.values[br * buffered.columns + bq];
            EXPECT_TRUE(buffered.is_valid(w));
            EXPECT_EQ(v, w);
            ++compared;
        }
    return compared;
}

// For the blend across the tiles' buffers each tile also hands over its DTM
// and CHM over its buffered window, the same surfaces its core grids are cut
// from; they are kept beside the core stages and come back from them.
// A run with trees lets the terrain go once the tile's heights are read; the
// cache record it writes at the end carries the same triangles as that of a
// run that keeps the terrain to the record.
TEST(CatalogPipelineRun, TerrainCacheTrianglesDoNotDependOnTheStepsAfterTheHeights)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    const auto cached_triangles = [&](bool trees, const fs::path& out) {
        CatalogTerrainPipelineOptions o = plane_options(dir / "in", out);
        o.chm = true;
        o.trees = trees;
        const RunOutcome run = run_pipeline(o);
        EXPECT_TRUE(run.prepared) << run.error;
        std::vector<std::vector<TerrainTriangle>> per_tile;
        for (std::uint64_t t = 0; t < run.results.size(); ++t) {
            const CatalogPipelineTileResult& r = run.results[t];
            EXPECT_TRUE(r.ok) << t << ": " << r.error;
            const fs::path source = dir / "in" / ("tile_" + std::to_string(t) + ".las");
            TerrainCacheEntry entry;
            bool terrain_hit = false, dtm_hit = false;
            std::string error;
            EXPECT_TRUE(read_terrain_cache(terrain_cache_path(out / ".tarvik_terrain_cache", source),
                                           r.terrain_signature, 0, entry, terrain_hit, dtm_hit, error))
                << error;
            EXPECT_TRUE(terrain_hit) << t;
            per_tile.push_back(std::move(entry.triangles));
        }
        return per_tile;
    };
    const std::vector<std::vector<TerrainTriangle>> kept = cached_triangles(false, dir / "terrain");
    const std::vector<std::vector<TerrainTriangle>> released = cached_triangles(true, dir / "trees");
    ASSERT_EQ(kept.size(), 4u);
    ASSERT_EQ(released.size(), kept.size());
    for (std::size_t t = 0; t < kept.size(); ++t) {
        ASSERT_GT(kept[t].size(), 1000u) << t;
        ASSERT_EQ(released[t].size(), kept[t].size()) << t;
        EXPECT_EQ(std::memcmp(released[t].data(), kept[t].data(), kept[t].size() * sizeof(TerrainTriangle)), 0) << t;
    }
}

TEST(CatalogPipelineRun, BufferedGridsAreTheTilesSurfacesOverTheirWindowAndAreReused)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.chm = true;
    o.chm_params.resolution = 0.5f;
    o.keep_buffered_grids = true;
    o.cache_dir = dir / "out" / ".tarvik_terrain_cache";
    const RunOutcome first = run_pipeline(o);
    ASSERT_TRUE(first.prepared) << first.error;
    for (std::uint64_t t = 0; t < 4; ++t) {
        const CatalogPipelineTileResult& r = first.results[t];
        ASSERT_TRUE(r.ok) << t << ": " << r.error;
        EXPECT_GT(expect_core_inside_buffered(r.dtm_tile, r.dtm_buffered), 100u) << t;
        EXPECT_GT(expect_core_inside_buffered(r.chm_tile, r.chm_buffered), 100u) << t;
        const fs::path folder = catalog_tile_stage_folder(o, t);
        EXPECT_TRUE(fs::is_regular_file(
            catalog_stage_file(folder, catalog_dtm_stage_key(r.terrain_signature, o), kStageDtmBuffered)));
        EXPECT_TRUE(fs::is_regular_file(
            catalog_stage_file(folder, catalog_chm_stage_key(r.terrain_signature, o), kStageChmBuffered)));
    }
    // Unchanged: every grid comes back to the bit.
    const RunOutcome second = run_pipeline(o);
    for (std::uint64_t t = 0; t < 4; ++t) {
        const CatalogPipelineTileResult& r = second.results[t];
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.stages_reused, 4u);
        EXPECT_EQ(r.dtm_buffered.values, first.results[t].dtm_buffered.values);
        EXPECT_EQ(r.dtm_buffered.origin_x, first.results[t].dtm_buffered.origin_x);
        EXPECT_EQ(r.chm_buffered.values, first.results[t].chm_buffered.values);
    }
    // Without the buffered stages the tile is computed again, not served
    // without them.
    for (std::uint64_t t = 0; t < 4; ++t)
        for (const auto& e : fs::directory_iterator(catalog_tile_stage_folder(o, t)))
            if (e.path().filename().string().starts_with(kStageDtmBuffered))
                fs::remove(e.path());
    const RunOutcome third = run_pipeline(o);
    for (std::uint64_t t = 0; t < 4; ++t) {
        const CatalogPipelineTileResult& r = third.results[t];
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_FALSE(r.product_cache_hit);
        EXPECT_EQ(r.dtm_buffered.values, first.results[t].dtm_buffered.values);
    }
}

// A source of 49 points beside a full tile: its stages do not run. Without an
// output of its own the tile is skipped and the run goes on; when the run asks
// for its normalised copy, the tile fails naming what was not written.
TEST(CatalogPipelineRun, TilesWithTooFewCorePointsAreSkippedOrFailNamingTheirOutputs)
{
    test::TempDir dir;
    fs::create_directories(dir / "in");
    test::PlaneTileSpec full;
    full.origin_x = 500000.0;
    full.origin_y = 5400000.0;
    test::write_plane_tile(dir / "in" / "a.las", full, 500000.0);
    test::PlaneTileSpec sliver = full;
    sliver.origin_x += 100.0;
    sliver.size = 7.0; // 7 x 7 points
    test::write_plane_tile(dir / "in" / "b.las", sliver, 500000.0);
    ASSERT_EQ(header_count(dir / "in" / "b.las"), 49u);

    struct Case {
        const char* products;
        bool skipped;
    };
    for (const Case c : {Case{"dtm", true}, Case{"terrain", false}}) {
        SCOPED_TRACE(c.products);
        CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / (std::string("out_") + c.products));
        o.products = c.products;
        o.terrain_cache = false;
        const RunOutcome run = run_pipeline(o);
        ASSERT_TRUE(run.prepared) << run.error;
        ASSERT_EQ(run.results.size(), 2u);
        EXPECT_TRUE(run.results[0].ok) << run.results[0].error;
        const CatalogPipelineTileResult& b = run.results[1];
        EXPECT_FALSE(b.ok);
        EXPECT_TRUE(b.insufficient_data);
        EXPECT_EQ(b.core_points, 49u);
        EXPECT_GT(b.buffer_points, 0u) << "the buffer reaches into a";
        EXPECT_EQ(b.ground_points, 0u) << "no stage ran";
        EXPECT_TRUE(b.dtm_tile.values.empty());
        CatalogPipelineRun probe;
        probe.results = run.results;
        if (c.skipped) {
            EXPECT_EQ(b.error, "");
            EXPECT_NE(run.messages.find("Tile 2 skipped: only 49 point(s) inside the tile core (minimum 50); its "
                                        "neighbours' buffers still cover the area."),
                      std::string::npos)
                << run.messages;
            EXPECT_EQ(first_failed_catalog_tile(probe), 2u);
        } else {
            const fs::path normalized = catalog_normalized_output_path(o, dir / "in" / "b.las");
            EXPECT_EQ(b.error, "only 49 point(s) inside the tile core (minimum 50), too few to process; not written: " +
                                   normalized.string());
            EXPECT_FALSE(fs::exists(normalized));
            EXPECT_EQ(first_failed_catalog_tile(probe), 1u);
        }
    }
}

// Two sources that hold the same points: each tile keeps its own points, and
// the copies the other source delivers into its buffer are dropped, so every
// tile gets exactly what it gets alone, DTM included. Sources that overlap
// with points of their own lose nothing.
TEST(CatalogPipelineRun, PointsTwoOverlappingSourcesBothDeliverAreKeptOnce)
{
    test::TempDir dir;
    const test::PlaneTileSpec spec = tile_alone(dir / "alone");
    fs::create_directories(dir / "twice");
    fs::copy_file(dir / "alone" / "a.las", dir / "twice" / "a.las");
    fs::copy_file(dir / "alone" / "a.las", dir / "twice" / "b.las");
    fs::create_directories(dir / "shifted");
    fs::copy_file(dir / "alone" / "a.las", dir / "shifted" / "a.las");
    test::PlaneTileSpec half = spec;
    half.origin_x += 50.3; // no point within the jitter of one of a's
    test::write_plane_tile(dir / "shifted" / "b.las", half, 500000.0);
    const std::uint64_t points = header_count(dir / "alone" / "a.las");

    CatalogTerrainPipelineOptions o = plane_options(dir / "alone", dir / "out_alone");
    o.products = "dtm";
    o.terrain_cache = false;
    const RunOutcome alone = run_pipeline(o);
    ASSERT_TRUE(alone.prepared) << alone.error;
    ASSERT_TRUE(alone.results[0].ok) << alone.results[0].error;

    o.input_dir = dir / "twice";
    o.output_dir = dir / "out_twice";
    const RunOutcome twice = run_pipeline(o);
    ASSERT_TRUE(twice.prepared) << twice.error;
    ASSERT_EQ(twice.results.size(), 2u);
    for (std::uint64_t t = 0; t < 2; ++t) {
        const CatalogPipelineTileResult& r = twice.results[t];
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.core_points, points);
        EXPECT_EQ(r.repeated_points, points);
        EXPECT_EQ(r.buffer_points, alone.results[0].buffer_points);
        EXPECT_EQ(r.ground_points, alone.results[0].ground_points);
        EXPECT_EQ(r.dtm_tile.values, alone.results[0].dtm_tile.values);
        EXPECT_NE(twice.messages.find("Tile " + std::to_string(t + 1) + ": " + std::to_string(points) +
                                      " point(s) repeated in the buffers of overlapping source tiles were kept "
                                      "once."),
                  std::string::npos)
            << twice.messages;
    }

    o.input_dir = dir / "shifted";
    o.output_dir = dir / "out_shifted";
    const RunOutcome shifted = run_pipeline(o);
    ASSERT_TRUE(shifted.prepared) << shifted.error;
    for (const CatalogPipelineTileResult& r : shifted.results) {
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.repeated_points, 0u);
        EXPECT_GT(r.buffer_points, points / 3);
    }
    EXPECT_EQ(shifted.messages.find("repeated in the buffers"), std::string::npos);
}

// Grid Metrics per tile on a 30 m lattice, which does not fall on the 100 m
// tile edges: cells whose centres lie beyond every source (the catalog's
// west and south edges) stay with the tile they reach into, and the merged
// grid holds every cell once, equal to the grid of the run's own normalised
// copies read whole.
TEST(CatalogPipelineRun, GridMetricsOfTheTilesMergeIntoTheGridOfTheWholeNormalisedCloud)
{
    test::TempDir dir;
    test::write_plane_catalog(dir / "in");
    CatalogTerrainPipelineOptions o = plane_options(dir / "in", dir / "out");
    o.use_existing_ground = true;
    o.grid_metrics = true;
    o.grid_params.grid_size = 30.0f;
    CatalogPipelineRun run;
    run.options = o;
    run.hardware_threads = 2;
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);
    ASSERT_EQ(first_failed_catalog_tile(run), run.results.size()) << run.results[first_failed_catalog_tile(run)].error;
    GridMetricsResult tiled;
    std::uint64_t duplicates = 0;
    ASSERT_TRUE(merge_catalog_pipeline_grid_metrics(run, tiled, duplicates, error)) << error;
    // x 500000 .. 500200 on a 30 m lattice: 499980 .. 500220, 8 columns; y
    // 5400000 .. 5400200 lies on it: 7 rows. The west and east edge cells of
    // the row across y = 5400100 reach into two tiles each, which both keep
    // them; the merge keeps the one with more points.
    EXPECT_EQ(duplicates, 2u);
    EXPECT_EQ(tiled.cols, 8);
    EXPECT_EQ(tiled.rows, 7);
    EXPECT_EQ(tiled.cells.size(), 56u);
    EXPECT_DOUBLE_EQ(tiled.origin_x, 499980.0);
    EXPECT_DOUBLE_EQ(tiled.origin_y, 5400000.0);
    for (const fs::path& source : run.inputs)
        EXPECT_TRUE(fs::is_regular_file(catalog_grid_metrics_tile_path(run.options, source))) << source;
    EXPECT_NE(test::read_text_file(catalog_grid_metrics_tile_path(run.options, run.inputs[0])).find("499995"),
              std::string::npos)
        << "the west edge column stays with the first tile";

    std::vector<Point> points;
    for (const fs::path& source : run.inputs) {
        SpatialLasReader reader;
        ASSERT_TRUE(reader.open(catalog_normalized_output_path(run.options, source), nullptr, error)) << error;
        LaxRectangleReadOptions all;
        all.min_x = all.min_y = -1e300;
        all.max_x = all.max_y = 1e300;
        all.transform = true;
        all.shift_x = run.transform.shift_x;
        all.shift_y = run.transform.shift_y;
        all.scale = run.transform.scale;
        all.attribute_bits |= kRectReadIntensity | kRectReadClassification;
        ASSERT_TRUE(reader.read_rect(all, points, false, error)) << error;
    }
    GridMetricsParams params = o.grid_params;
    params.align_origin_x = run.transform.shift_x;
    params.align_origin_y = run.transform.shift_y;
    std::vector<std::string> messages;
    const GridMetricsResult whole =
        to_world_grid_metrics(compute_grid_metrics(points, params, nullptr, {}, messages, {}, nullptr, nullptr, true,
                                                   &run.transform),
                              -run.transform.shift_x, -run.transform.shift_y, run.transform.scale);
    ASSERT_EQ(whole.cells.size(), tiled.cells.size());
    std::map<std::pair<double, double>, const GridMetricsCell*> by_centre;
    for (const GridMetricsCell& c : whole.cells)
        by_centre[{c.center_x, c.center_y}] = &c;
    for (const GridMetricsCell& c : tiled.cells) {
        const auto it = by_centre.find({c.center_x, c.center_y});
        ASSERT_NE(it, by_centre.end()) << c.center_x << " " << c.center_y;
        EXPECT_EQ(c.point_count, it->second->point_count) << c.center_x << " " << c.center_y;
        for (const auto& [name, value] : c.metrics) {
            const double other = it->second->metrics.at(name);
            // A neighbour's points near a tile edge get heights over this
            // tile's terrain, which may round one stored step apart from
            // their own copy's.
            if (!(std::isnan(value) && std::isnan(other)))
                EXPECT_NEAR(value, other, 1e-4 * std::max(1.0, std::fabs(other)))
                    << name << " at " << c.center_x << " " << c.center_y;
        }
    }
}

// A second source over tile a holds 64 lone points 5 m under the ground, on a
// 10 m lattice. Without noise removal the ground filter takes them for ground
// and the DTM sinks; with it they are noise: the DTM of a is that of a alone,
// and their copy carries the noise class.
TEST(CatalogPipelineRun, NoisePointsTakeNoPartInTheGroundAndCarryTheNoiseClass)
{
    test::TempDir dir;
    const test::PlaneTileSpec spec = tile_alone(dir / "alone");
    fs::create_directories(dir / "noisy");
    fs::copy_file(dir / "alone" / "a.las", dir / "noisy" / "a.las");
    {
        las::LasHeader header;
        las::LasWriter writer;
        test::open_plane_tile_writer(dir / "noisy" / "b.las", spec, writer, header);
        ASSERT_FALSE(HasFatalFailure());
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i) {
                const double x = 15.0 + 10.0 * i, y = 15.0 + 10.0 * j;
                las::LasPoint& p = writer.point();
                p = las::LasPoint{};
                p.x = static_cast<std::int32_t>(std::lround(x / 0.01));
                p.y = static_cast<std::int32_t>(std::lround(y / 0.01));
                p.z = static_cast<std::int32_t>(std::lround((test::plane_height(x) - 5.0) / 0.01));
                p.classification = 1;
                p.return_number = p.number_of_returns = 1;
                ASSERT_TRUE(writer.write_point()) << writer.get_error();
            }
        ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    }

    CatalogTerrainPipelineOptions o = plane_options(dir / "alone", dir / "out_alone");
    o.terrain_cache = false;
    o.noise = true;
    const RunOutcome alone = run_pipeline(o);
    ASSERT_TRUE(alone.prepared) << alone.error;
    ASSERT_TRUE(alone.results[0].ok) << alone.results[0].error;

    for (const bool noise : {false, true}) {
        SCOPED_TRACE(noise ? "noise removal" : "no noise removal");
        o.input_dir = dir / "noisy";
        o.output_dir = dir / (noise ? "out_noise" : "out_plain");
        o.noise = noise;
        const RunOutcome run = run_pipeline(o);
        ASSERT_TRUE(run.prepared) << run.error;
        ASSERT_EQ(run.results.size(), 2u);
        ASSERT_TRUE(run.results[0].ok) << run.results[0].error;
        ASSERT_TRUE(run.results[1].ok) << run.results[1].error;
        // Elevations: the two catalogs' frames differ by their centres.
        const std::vector<float>& dtm = run.results[0].dtm_tile.values;
        const std::vector<float>& clean = alone.results[0].dtm_tile.values;
        ASSERT_EQ(dtm.size(), clean.size());
        double deepest = 0.0, apart = 0.0;
        for (std::size_t k = 0; k < dtm.size(); ++k) {
            const double d = (clean[k] - alone.transform.shift_z) - (dtm[k] - run.transform.shift_z);
            deepest = std::max(deepest, d);
            apart = std::max(apart, std::fabs(d));
        }
        if (noise)
            EXPECT_LT(apart, 1e-4);
        else
            EXPECT_GT(deepest, 1.0) << "the lone low points pull the ground down";

        las::LasReader copy;
        ASSERT_TRUE(copy.open_reader(catalog_normalized_output_path(o, dir / "noisy" / "b.las"))) << copy.get_error();
        ASSERT_EQ(copy.point_count(), 64u);
        std::uint64_t noise_class = 0;
        for (std::uint64_t i = 0; i < copy.point_count(); ++i) {
            ASSERT_TRUE(copy.read_point()) << copy.get_error();
            noise_class += copy.point().classification == 7;
        }
        EXPECT_EQ(noise_class, noise ? 64u : 0u);
    }
}

// Each source is decoded once for every tile that reads it (its own and
// its neighbours' buffers). The tiles get exactly what their own reads give:
// the same points, ground, repeated points, DTM and normalised copies, one
// tile at a time and two at a time, LAS and LAZ, abutting and overlapping
// sources, computed and stored ground; and every read of the run is served
// by one pass per source.
TEST(CatalogPipelineRun, SourcesReadOnceForAllTilesGiveEachTileItsOwnReads)
{
    test::TempDir dir;
    struct Layout {
        const char* name;
        const char* extension;
        bool existing_ground;
        bool copy_of_first; // a fifth source holding the first one's points
    };
    const Layout layouts[] = {
        {"LAS, computed ground", ".las", false, false},
        {"LAZ, stored ground", ".laz", true, false},
        {"LAS with a source repeated, computed ground", ".las", false, true},
    };
    int folder = 0;
    for (const Layout& layout : layouts) {
        const fs::path in = dir / ("in_" + std::to_string(folder++));
        fs::create_directories(in);
        int k = 0;
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 2; ++col) {
                test::PlaneTileSpec spec;
                spec.origin_x = 500000.0 + col * 100.0;
                spec.origin_y = 5400000.0 + row * 100.0;
                test::write_plane_tile(in / ("tile_" + std::to_string(k++) + layout.extension), spec, 500000.0);
            }
        if (layout.copy_of_first)
            fs::copy_file(in / (std::string("tile_0") + layout.extension),
                          in / (std::string("tile_4") + layout.extension));
        const std::size_t tiles = layout.copy_of_first ? 5 : 4;
        for (const std::int32_t workers : {1, 2}) {
            SCOPED_TRACE(std::string(layout.name) + ", tiles at a time " + std::to_string(workers));
            std::vector<CatalogPipelineTileResult> results[2];
            std::vector<std::string> outputs[2] = {std::vector<std::string>(tiles), std::vector<std::string>(tiles)};
            for (const bool shared : {false, true}) {
                const fs::path out = dir / ("out_" + std::to_string(workers) + (shared ? "_shared" : "_own"));
                fs::remove_all(out);
                CatalogTerrainPipelineOptions o = plane_options(in, out);
                o.workers = workers;
                o.terrain_cache = false;
                o.use_existing_ground = layout.existing_ground;
                // A quick filter: what the tiles read is the same for every one.
                o.ground.algorithm = 4;
                CatalogPipelineRun run;
                run.options = o;
                run.hardware_threads = 2;
                run.share_source_reads = shared;
                std::string error;
                ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
                run_catalog_pipeline_tiles(run);
                // Every source is read by every tile (the diagonal ones included).
                EXPECT_EQ(run.shared_read_passes, shared ? tiles : 0u);
                EXPECT_EQ(run.shared_reads_served, shared ? tiles * tiles : 0u);
                results[shared] = run.results;
                ASSERT_EQ(results[shared].size(), tiles);
                for (std::size_t t = 0; t < tiles; ++t) {
                    const fs::path source = in / ("tile_" + std::to_string(t) + layout.extension);
                    std::ifstream file(catalog_normalized_output_path(o, source), std::ios::binary);
                    outputs[shared][t].assign(std::istreambuf_iterator<char>(file), {});
                }
            }
            for (std::size_t t = 0; t < tiles; ++t) {
                const CatalogPipelineTileResult& own = results[0][t];
                const CatalogPipelineTileResult& shared = results[1][t];
                ASSERT_TRUE(own.ok) << own.error;
                ASSERT_TRUE(shared.ok) << shared.error;
                EXPECT_GT(own.buffer_points, 0u);
                EXPECT_EQ(shared.core_points, own.core_points) << t;
                EXPECT_EQ(shared.buffer_points, own.buffer_points) << t;
                EXPECT_EQ(shared.repeated_points, own.repeated_points) << t;
                EXPECT_EQ(shared.ground_points, own.ground_points) << t;
                EXPECT_EQ(shared.dtm_tile.values, own.dtm_tile.values) << t;
                EXPECT_FALSE(outputs[0][t].empty()) << t;
                EXPECT_TRUE(outputs[1][t] == outputs[0][t]) << "normalised copy of tile " << t;
            }
            if (layout.copy_of_first)
                EXPECT_GT(results[0][4].repeated_points, 0u) << "the copy repeats the first source's points";
        }
    }
}
