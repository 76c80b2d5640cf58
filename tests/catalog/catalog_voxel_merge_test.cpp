// The external merge of the tiles' voxel accumulator caches into one voxel
// table: the merged table equals the table of the whole cloud (voxels that
// straddle tile borders included), whatever the worker count; the header
// appears once; no part or partial file remains; a corrupt cache, a cancel or
// a commit that cannot happen fail with the previous table left as it was.
// On a strip across the real bcts tiles, the Catalog pipeline's voxel caches
// merged equal the voxel metrics of the whole merged cloud.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_voxel_merge.h"
#include "catalog/tile_point_steps.h"
#include "metrics/voxel_accumulation.h"
#include "metrics/voxel_cache.h"
#include "metrics/voxel_csv.h"
#include "pointcloud/source_scales.h"
#include "pointcloud/spatial_las_reader.h"
#include "support/bcts_strip.h"
#include "support/catalog_whole_cloud.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

// A table as rows keyed by their voxel indices (the first three cells).
struct VoxelTable {
    std::string header;
    std::size_t header_rows = 0;
    std::map<std::string, std::vector<std::string>> rows;
    std::size_t row_count = 0;
};

std::vector<std::string> cells_of(const std::string& line)
{
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        cells.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return cells;
        start = comma + 1;
    }
}

VoxelTable read_table(const fs::path& path)
{
    VoxelTable t;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ix,iy,iz,", 0) == 0) {
            t.header = line;
            ++t.header_rows;
            continue;
        }
        std::vector<std::string> cells = cells_of(line);
        const std::string key = cells[0] + "," + cells[1] + "," + cells[2];
        t.rows[key] = std::move(cells);
        ++t.row_count;
    }
    return t;
}

bool number_of(const std::string& text, double& value)
{
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, value);
    return r.ec == std::errc() && r.ptr == end;
}

// Every row of `merged` has its twin in `whole`: the same text, or numbers
// equal up to the rounding of the order the points were summed in.
void expect_same_voxels(const VoxelTable& merged, const VoxelTable& whole)
{
    EXPECT_EQ(merged.header, whole.header);
    EXPECT_EQ(merged.header_rows, 1u);
    EXPECT_EQ(merged.row_count, merged.rows.size()) << "a voxel listed twice";
    ASSERT_EQ(merged.rows.size(), whole.rows.size());
    const std::vector<std::string> header = cells_of(merged.header);
    std::size_t differing = 0;
    for (const auto& [key, cells] : merged.rows) {
        const auto twin = whole.rows.find(key);
        ASSERT_NE(twin, whole.rows.end()) << key;
        ASSERT_EQ(cells.size(), twin->second.size()) << key;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const std::string& a = cells[k];
            const std::string& b = twin->second[k];
            if (a == b)
                continue;
            double x = 0, y = 0;
            const bool numbers = number_of(a, x) && number_of(b, y);
            if (numbers && header[k] == "omnivariance") {
                // The cube root of the eigenvalues' product: where the points
                // span a plane exactly (three points) the smallest one is
                // rounding noise, which the root lifts to about 1e-7.
                x = x * x * x;
                y = y * y * y;
            }
            const bool close = numbers && std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
            if (!close && ++differing <= 10)
                ADD_FAILURE() << "voxel " << key << " column " << header[k] << ": merged " << a << ", whole " << b;
        }
    }
    EXPECT_EQ(differing, 0u);
}

// A deterministic cloud over 0..120 x 0..40 m with crowns, ground and roofs.
std::vector<Point> synthetic_cloud()
{
    std::vector<Point> points;
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
    };
    for (int i = 0; i < 30000; ++i) {
        Point p;
        p.x = static_cast<float>(120.0 * next());
        p.y = static_cast<float>(40.0 * next());
        const double kind = next();
        if (kind < 0.3) {
            p.z = static_cast<float>(0.2 * next());
            p.classification = 2;
        } else if (kind < 0.9) {
            p.z = static_cast<float>(1.0 + 24.0 * next());
            p.classification = 5;
        } else {
            p.z = static_cast<float>(8.0 + 0.5 * next());
            p.classification = 6;
        }
        p.intensity = static_cast<std::uint16_t>(10 + 200 * next());
        p.return_number = static_cast<std::uint8_t>(1 + (i % 3));
        p.number_of_returns = 3;
        points.push_back(p);
    }
    return points;
}

constexpr const char* kSettings = R"({"pca":true,"xy":2,"z":1})";

// The cloud cut at x = 31.3, 62.7 and 91.1 (not on the 2 m voxel lattice, so
// voxels straddle the cuts), one cache per tile, in tile order.
std::vector<fs::path> write_tile_caches(const std::vector<Point>& cloud, const fs::path& folder,
                                        const VoxelMetricSettings& settings)
{
    const double cuts[] = {-1.0, 31.3, 62.7, 91.1, 1e9};
    std::vector<fs::path> caches;
    for (int t = 0; t < 4; ++t) {
        std::vector<Point> tile;
        for (const Point& p : cloud)
            if (p.x >= cuts[t] && p.x < cuts[t + 1])
                tile.push_back(p);
        const VoxelAccumulatorMap map = compute_voxel_metrics(tile, {}, settings);
        const fs::path cache = folder / ("tile_" + std::to_string(t + 1)) / "voxel_accumulators_v1_key.bin";
        fs::create_directories(cache.parent_path());
        std::string error;
        EXPECT_TRUE(write_voxel_accumulator_cache(cache, map, error)) << error;
        caches.push_back(cache);
    }
    return caches;
}

VoxelMergeJob job_for(const std::vector<fs::path>& caches, const fs::path& final_path, int threads)
{
    VoxelMergeJob job;
    job.node_id = 7;
    job.settings = parse_voxel_metric_settings(kSettings);
    job.caches = caches;
    job.final_path = final_path;
    job.partial_path = final_path.string() + ".partial";
    job.threads = threads;
    return job;
}

// Files whose name holds ".part" (part files, the partial file, temporaries).
std::vector<std::string> leftovers(const fs::path& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find(".part") != std::string::npos)
            out.push_back(entry.path().string());
    return out;
}

class VoxelMerge : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new test::TempDir;
        cloud_ = new std::vector<Point>(synthetic_cloud());
        const VoxelMetricSettings settings = parse_voxel_metric_settings(kSettings);
        caches_ = new std::vector<fs::path>(write_tile_caches(*cloud_, dir_->path() / "stages", settings));
        whole_ = dir_->path() / "whole.csv";
        write_voxel_metrics_csv(whole_, compute_voxel_metrics(*cloud_, {}, settings), settings);
    }
    static void TearDownTestSuite()
    {
        delete caches_;
        delete cloud_;
        delete dir_;
    }
    static test::TempDir* dir_;
    static std::vector<Point>* cloud_;
    static std::vector<fs::path>* caches_;
    static fs::path whole_;
};

test::TempDir* VoxelMerge::dir_ = nullptr;
std::vector<Point>* VoxelMerge::cloud_ = nullptr;
std::vector<fs::path>* VoxelMerge::caches_ = nullptr;
fs::path VoxelMerge::whole_;

TEST_F(VoxelMerge, MergedTilesEqualTheWholeCloudWhateverTheThreadCount)
{
    std::string first;
    for (const int threads : {1, 3, 64}) {
        const fs::path folder = dir_->path() / ("threads_" + std::to_string(threads)) / "VoxelMetrics" / "7";
        VoxelMergeJob job = job_for(*caches_, folder / kFinalVoxelMetricsName, threads);
        std::vector<std::string> progress;
        job.progress = [&](int percent, const std::string& text) {
            progress.push_back(std::to_string(percent) + " " + text);
        };
        ASSERT_NO_THROW(merge_voxel_tile_caches(job)) << threads;
        const VoxelTable merged = read_table(job.final_path);
        const VoxelTable whole = read_table(whole_);
        expect_same_voxels(merged, whole);
        EXPECT_EQ(job.occupied_voxels, whole.rows.size());
        EXPECT_TRUE(leftovers(folder.parent_path().parent_path()).empty()) << threads;
        // The table is the same file whatever the number of workers.
        const std::string text = test::read_text_file(job.final_path);
        if (first.empty())
            first = text;
        else
            EXPECT_EQ(text, first) << threads;
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), "100 External voxel merge complete");
        EXPECT_NE(std::find(progress.begin(), progress.end(), "95 Partitions joined into one table"), progress.end());
        EXPECT_NE(std::find(progress.begin(), progress.end(),
                            "90 Partitions merged: 64/64 on " + std::to_string(threads) + " threads"),
                  progress.end());
        EXPECT_EQ(job.trace.rfind("Catalog Voxel Metrics merge | combining the tile caches ", 0), 0u) << job.trace;
        EXPECT_NE(job.trace.find(" s, summed over threads"), std::string::npos) << job.trace;
    }
    // The 3D layer was asked for by no job: no map was kept for it.
}

// The layer receives every partition once, strictly in partition order, and
// the boxes it reports are summed.
TEST_F(VoxelMerge, LayerTakesThePartitionsInOrder)
{
    const fs::path folder = dir_->path() / "layer";
    VoxelMergeJob job = job_for(*caches_, folder / kFinalVoxelMetricsName, 5);
    std::vector<std::uint32_t> order;
    std::uint64_t voxels = 0;
    job.fill_layer = [&](const VoxelAccumulatorMap& map) {
        const std::uint32_t partition = static_cast<std::uint32_t>(order.size());
        for (const auto& entry : map)
            EXPECT_EQ(voxel_cache_partition(entry.first), partition);
        order.push_back(partition);
        voxels += map.size();
        return static_cast<std::uint64_t>(map.size()) * 2;
    };
    ASSERT_NO_THROW(merge_voxel_tile_caches(job));
    EXPECT_EQ(order.size(), kVoxelMergePartitions);
    EXPECT_EQ(voxels, job.occupied_voxels);
    EXPECT_EQ(job.layer_boxes, 2 * job.occupied_voxels);
}

// One cache of three voxels: most partitions are empty, the table still has
// its one header (from the first part) and its three rows, in place of the
// previous table.
TEST_F(VoxelMerge, OneSmallCacheStillGoesThroughEveryPartition)
{
    const VoxelMetricSettings settings = parse_voxel_metric_settings(kSettings);
    std::vector<Point> points(3);
    points[0].x = 1.0f;
    points[1].x = 41.0f;
    points[2].x = 81.0f;
    const fs::path cache = dir_->path() / "small" / "cache.bin";
    fs::create_directories(cache.parent_path());
    std::string error;
    ASSERT_TRUE(write_voxel_accumulator_cache(cache, compute_voxel_metrics(points, {}, settings), error)) << error;
    VoxelMergeJob job = job_for({cache}, dir_->path() / "small" / kFinalVoxelMetricsName, 0);
    // A previous table is replaced, keeping the access rights it was given.
    test::write_text_file(job.final_path, "ix,iy,iz\nprevious\n");
    const fs::perms rights = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(job.final_path, rights);
    ASSERT_NO_THROW(merge_voxel_tile_caches(job));
    EXPECT_EQ(fs::status(job.final_path).permissions(), rights);
    const VoxelTable table = read_table(job.final_path);
    EXPECT_EQ(table.header_rows, 1u);
    EXPECT_EQ(table.row_count, 3u);
    EXPECT_EQ(test::read_text_file(job.final_path).rfind("ix,iy,iz,", 0), 0u);
    EXPECT_EQ(job.occupied_voxels, 3u);
    EXPECT_TRUE(leftovers(dir_->path() / "small").empty());
}

// Every way a merge can fail leaves the previous table byte for byte, and no
// part, partial or temporary file.
TEST_F(VoxelMerge, FailuresLeaveThePreviousTableUntouched)
{
    struct Case {
        const char* name;
        // Prepares the case in `folder`; answers the caches to merge.
        std::function<std::vector<fs::path>(const fs::path& folder)> caches;
        std::function<void(VoxelMergeJob&)> adjust;
        std::string message_head; // the failure text starts with it
        bool names_cache;         // the failure text holds the corrupt cache's path
    };
    const auto corrupt_copy = [](const std::vector<fs::path>& good, const fs::path& folder,
                                 const std::function<void(std::string&)>& damage) {
        std::vector<fs::path> caches;
        for (std::size_t k = 0; k < good.size(); ++k) {
            const fs::path copy = folder / ("cache_" + std::to_string(k) + ".bin");
            std::string bytes = test::read_text_file(good[k]);
            if (k == 2)
                damage(bytes);
            test::write_text_file(copy, bytes);
            caches.push_back(copy);
        }
        return caches;
    };
    const std::vector<fs::path> good = *caches_;
    static std::atomic<bool> cancelled{true};
    const Case cases[] = {
        {"truncated record",
         [&](const fs::path& f) {
             return corrupt_copy(good, f, [](std::string& b) { b.resize(kVoxelCacheHeaderBytes + (b.size() - kVoxelCacheHeaderBytes) / 2); });
         },
         {}, "", true},
        {"wrong magic",
         [&](const fs::path& f) { return corrupt_copy(good, f, [](std::string& b) { b[0] = 'X'; }); }, {},
         "invalid or incompatible voxel accumulator cache | ", true},
        {"missing cache",
         [&](const fs::path& f) {
             std::vector<fs::path> caches = good;
             caches[2] = f / "gone.bin";
             return caches;
         },
         {}, "", true},
        {"cancelled", [&](const fs::path&) { return good; },
         [](VoxelMergeJob& job) { job.cancel = &cancelled; }, "Cancelled", false},
        {"progress throws", [&](const fs::path&) { return good; },
         [](VoxelMergeJob& job) {
             job.progress = [](int percent, const std::string&) {
                 if (percent >= 90)
                     throw std::runtime_error("Stopped by the user");
             };
         },
         "Stopped by the user", false},
        {"final path is a folder", [&](const fs::path&) { return good; },
         [](VoxelMergeJob& job) {
             fs::remove(job.final_path);
             fs::create_directories(job.final_path / "keep");
         },
         "Could not commit final voxel CSV: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_->path() / "failures" / c.name;
        fs::create_directories(folder);
        const std::vector<fs::path> caches = c.caches(folder);
        VoxelMergeJob job = job_for(caches, folder / kFinalVoxelMetricsName, 4);
        test::write_text_file(job.final_path, "ix,iy,iz\nthe previous table\n");
        if (c.adjust)
            c.adjust(job);
        std::string message;
        try {
            merge_voxel_tile_caches(job);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        ASSERT_FALSE(message.empty()) << "the merge did not fail";
        EXPECT_EQ(message.rfind(c.message_head, 0), 0u) << message;
        if (c.names_cache)
            EXPECT_NE(message.find(" | " + caches[2].string()), std::string::npos) << message;
        if (fs::is_regular_file(job.final_path))
            EXPECT_EQ(test::read_text_file(job.final_path), "ix,iy,iz\nthe previous table\n");
        else
            EXPECT_TRUE(fs::is_directory(job.final_path / "keep"));
        EXPECT_TRUE(leftovers(folder).empty()) << ::testing::PrintToString(leftovers(folder));
    }
}

TEST(VoxelMergeThreads, CountIsTheRequestBetweenOneAnd64)
{
    EXPECT_EQ(voxel_merge_thread_count(1), 1);
    EXPECT_EQ(voxel_merge_thread_count(7), 7);
    EXPECT_EQ(voxel_merge_thread_count(500), 64);
    EXPECT_GE(voxel_merge_thread_count(0), 1);
    EXPECT_LE(voxel_merge_thread_count(0), 64);
    EXPECT_EQ(voxel_merge_part_path("/a/final_voxel_metrics.csv.partial", 12).string(),
              "/a/final_voxel_metrics.csv.partial.part12");
}

// The Catalog pipeline over a strip across the four bcts tiles with two
// Voxel Metrics nodes of their own settings: each tile caches the voxels of
// its core once per node, and the merge of each node's four caches equals the
// voxel metrics of the whole merged cloud with that node's settings, voxels
// across the tile borders included.
TEST(VoxelMergeBcts, MergedTileCachesEqualTheWholeCloudVoxelMetrics)
{
    // A strip across the four tiles: their borders and forest on 37 % of
    // their points.
    const fs::path input = test::shared_bcts_strip();
    if (input.empty())
        GTEST_SKIP() << "bcts sample tiles not found (../shared/data is absent)";
    test::TempDir dir;
    CatalogPipelineRun run;
    run.options.apply_command_line_defaults();
    run.options.input_dir = input;
    run.options.output_dir = dir.path() / "out";
    run.options.products = "terrain";
    run.options.use_existing_ground = true; // the files' ground: no filter to wait for
    run.options.terrain_cache = true;       // the voxel caches are stage files
    run.options.cache_dir = dir.path() / "cache";
    run.options.build_index = false; // the strip is read-only
    // 7 m voxels: the tile borders (every 300 m) cut through them; the
    // second node's 11 x 2 m voxels without tile tables.
    run.options.steps.voxels.push_back({1, R"({"xy":7,"z":1,"pca":true})", false, {}});
    run.options.steps.voxels.push_back({2, R"({"xy":11,"z":2,"export_catalog_tile_csv":false})", false, {}});
    std::string error;
    ASSERT_TRUE(prepare_catalog_pipeline(run, error)) << error;
    run_catalog_pipeline_tiles(run);
    const std::size_t failed = first_failed_catalog_tile(run);
    ASSERT_EQ(failed, run.results.size()) << run.results[failed].error;

    // The whole cloud: every record of the four sources in the run's frame.
    std::vector<Point> points;
    LaxRectangleReadOptions all = test::every_record(run.transform);
    all.attribute_bits |= kRectReadIntensity | kRectReadClassification;
    for (const fs::path& source : run.inputs) {
        SpatialLasReader reader;
        ASSERT_TRUE(reader.open(source, nullptr, error)) << error;
        ASSERT_TRUE(reader.read_rect(all, points, false, error)) << error;
    }
    std::uint64_t sourcePoints = 0;
    for (const fs::path& source : run.inputs)
        sourcePoints += test::las_point_count(source);
    ASSERT_EQ(points.size(), sourcePoints);
    ASSERT_GT(points.size(), 1000000u);

    for (std::size_t k = 0; k < run.options.steps.voxels.size(); ++k) {
        const CatalogVoxelStep& step = run.options.steps.voxels[k];
        SCOPED_TRACE(step.settings);
        VoxelMergeJob job;
        job.settings = parse_voxel_metric_settings(step.settings);
        // The tiles accumulated the heights the files hold (at their scale);
        // the whole cloud's table does the same.
        job.settings.source_scale_z = source_coordinate_scales(run.inputs).z;
        ASSERT_DOUBLE_EQ(job.settings.source_scale_z, 0.01);
        for (std::size_t t = 0; t < run.results.size(); ++t) {
            const CatalogPipelineTileResult& r = run.results[t];
            ASSERT_EQ(r.steps.voxel_caches.size(), 2u);
            job.caches.push_back(r.steps.voxel_caches[k]);
            // Only the first node asked for tile tables.
            EXPECT_EQ(fs::is_regular_file(catalog_voxel_tile_path(run.options, step, t)), k == 0) << t;
        }
        const fs::path folder = dir.path() / "VoxelMetrics" / std::to_string(step.node_id);
        job.final_path = folder / kFinalVoxelMetricsName;
        job.partial_path = job.final_path.string() + ".partial";
        ASSERT_NO_THROW(merge_voxel_tile_caches(job));

        const fs::path whole = dir.path() / ("whole_voxel_metrics_" + std::to_string(k) + ".csv");
        write_voxel_metrics_csv(whole, compute_voxel_metrics(points, run.transform, job.settings), job.settings);
        const VoxelTable merged = read_table(job.final_path);
        const VoxelTable reference = read_table(whole);
        // Voxels that take points from two tiles: their rows prove the caches combine.
        std::size_t in_two = 0;
        {
            std::map<std::string, int> seen;
            for (const fs::path& cache : job.caches) {
                VoxelAccumulatorMap map;
                for (std::uint32_t p = 0; p < kVoxelCachePartitions; ++p)
                    ASSERT_TRUE(read_voxel_accumulator_partition(cache, p, map, error)) << error;
                for (const auto& entry : map)
                    if (++seen[std::to_string(entry.first.ix) + "," + std::to_string(entry.first.iy) + "," +
                               std::to_string(entry.first.iz)] == 2)
                        ++in_two;
            }
        }
        std::printf("bcts voxel merge, node %u: %zu voxels merged from %zu tile caches, %zu in the whole cloud's "
                    "table, %zu of them with points of two tiles\n",
                    step.node_id, merged.rows.size(), job.caches.size(), reference.rows.size(), in_two);
        EXPECT_GT(in_two, 0u);
        EXPECT_EQ(job.occupied_voxels, reference.rows.size());
        expect_same_voxels(merged, reference);
        EXPECT_TRUE(leftovers(folder).empty());
    }
}

} // namespace
