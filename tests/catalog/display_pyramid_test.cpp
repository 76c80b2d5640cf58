// Display pyramids: their files and names, the node tree, the builder and the
// readers, on small LAS files of known points.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/display_pyramid_builder.h"
#include "catalog/display_pyramid_files.h"
#include "catalog/display_pyramid_reader.h"
#include "catalog/display_pyramid_tree.h"
#include "pointcloud/las/detail/byte_io.h"
#include "pointcloud/las_header_cache.h"
#include "pyramid_fixture.h"
#include "runtime/platform.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using las::detail::load_le;
using las::detail::store_le;

// Checks the pyramid layers from the bottom up, and then together. File names, the private cache
// folder, the quantising grid, record packing, the node tree and the build plan are tested on
// values made in memory. The later tests write a small LAS or LAZ grid, build its pair into the
// cache, read the index back and query it, comparing sorted coordinates or whole records with the
// source. The sandbox has to exist before a cache path is computed, because that path follows the
// environment. Damaged, stale, cancelled and redirected files cover the failing side.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
// closed before the next read.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Moves the file's last-write time one second on, as `touch` does.
void touch(const fs::path& path) { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1)); }

// The order of directory_iterator is unspecified; sorting makes the lists comparable with ==.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Finds the index for the source and reads it. The checks are EXPECTs because a failing ASSERT
// cannot return from a function with a result, so after a failure callers get an empty pyramid,
// not a null pointer. Each call makes a new object, even for the same pair.
std::shared_ptr<DisplayPyramid> load(const fs::path& source) {
    fs::path index;
    EXPECT_TRUE(find_display_pyramid(source, index));
    auto pyramid = std::make_shared<DisplayPyramid>();
    std::string error;
    EXPECT_TRUE(read_display_pyramid_index(*pyramid, index, source, error)) << error;
    return pyramid;
}

// ---------------------------------------------------------------- files

TEST(DisplayPyramidFiles, NamesBesideTheSourceAndInThePrivateCache) {
    test::PyramidSandbox sandbox;
    // This path does not have to exist: the names are computed from its text alone.
    const fs::path source = "/data/las/tile_07.laz";
    EXPECT_EQ(display_pyramid_sidecar_index_path(source), "/data/las/tile_07.laz.tkdp");
    EXPECT_EQ(display_pyramid_data_path("/data/las/tile_07.laz.tkdp"), "/data/las/tile_07.laz.tkdd");

    const fs::path folder = sandbox.home() / ".cache" / "Tarvik" / "DisplayPyramids";
    EXPECT_EQ(display_pyramid_directory(), folder);
    const fs::path cached = display_pyramid_cache_index_path(source);
    EXPECT_EQ(cached.parent_path(), folder);
    // Sixteen hex digits, the underscore and the terminating zero need 18 characters.
    char hex[24];
    // The hash is padded to sixteen digits, so the file name follows it at the same position in
    // each cache name.
    std::snprintf(hex, sizeof hex, "%016llx_", static_cast<unsigned long long>(fnv1a64("/data/las/tile_07.laz")));
    EXPECT_EQ(cached.filename().string(), std::string(hex) + "tile_07.laz.tkdp");
    // Same file name in another folder, and the path normalised before hashing.
    EXPECT_NE(display_pyramid_cache_index_path("/data/other/tile_07.laz").filename(), cached.filename());
    // Resolving x/.. and the single dot leaves /data/las/tile_07.laz, so both spellings share one
    // cached pair.
    EXPECT_EQ(display_pyramid_cache_index_path("/data/x/../las/./tile_07.laz"), cached);

    // The hash is part of the cache file name, so a function with other results would no longer
    // find pairs cached before. Known FNV-1a values pin it.
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);

    ::setenv("LOCALAPPDATA", "/somewhere/local", 1);
    // A set LOCALAPPDATA wins over the home folder and gets no .cache level. Set to an empty
    // string it counts as unset, and the path returns to the folder under home.
    EXPECT_EQ(display_pyramid_directory(), fs::path("/somewhere/local/Tarvik/DisplayPyramids"));
    ::setenv("LOCALAPPDATA", "", 1);
    ::unsetenv("XDG_CACHE_HOME");
    // Never a shared temporary folder, whatever is unset.
    EXPECT_EQ(display_pyramid_directory(), sandbox.home() / ".cache" / "Tarvik" / "DisplayPyramids");
}

TEST(DisplayPyramidFiles, CacheFolderIsPrivateOrUnused) {
    test::PyramidSandbox sandbox;
    const fs::path folder = display_pyramid_directory();
    ASSERT_TRUE(ensure_private_pyramid_directory(folder));
    // The keyword struct is needed because the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask removes the file type bits. What is left must grant rights to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::permissions(folder, fs::perms::all);
    EXPECT_FALSE(is_private_pyramid_directory(folder)) << "a folder others may write is not trusted";
    // The folder is still empty, so a plain remove is enough, and its name has to be free before a
    // link can take it.
    fs::remove(folder);
    // The target is a real directory, so a check that looked through the link would see nothing
    // unusual; the entry itself has to be examined.
    fs::create_directory_symlink(sandbox.home(), folder);
    EXPECT_FALSE(ensure_private_pyramid_directory(folder)) << "a link in place of the folder is not followed";
}

TEST(DisplayPyramidFiles, GridQuantisesIntoTwentyFourBits) {
    LasHeaderInfo h;
    // All points in one place give a span of zero. The grid then falls back to 0.001, so
    // quantising never divides by zero.
    h.min_x = 100.0, h.max_x = 100.0, h.min_y = 50.0, h.max_y = 50.0, h.min_z = 0.0, h.max_z = 0.0;
    h.scale_x = h.scale_y = h.scale_z = 0.01;
    PyramidGrid g = make_pyramid_grid(h);
    EXPECT_DOUBLE_EQ(g.s_xy, 0.001 * 1.0000001);
    EXPECT_EQ(g.quantize_x(10000), 0u);
    EXPECT_EQ(g.quantize_y(5000), 0u);

    // The spans are now 100 in x, 70 in y and 500 in z. The larger horizontal one, 100, serves
    // both x and y, which keeps the nodes square.
    h.max_x = 200.0, h.max_y = 120.0, h.max_z = 500.0;
    g = make_pyramid_grid(h);
    // The small factor keeps the far edge inside the grid: 100 / 100.00001 * 16777216 is about
    // 16777214.3, just below 2^24.
    EXPECT_DOUBLE_EQ(g.s_xy, 100.0 * 1.0000001);
    EXPECT_DOUBLE_EQ(g.s_z, 500.0 * 1.0000001);
    // Raw 9999 is 99.99, left of the minimum. It has to be clamped, since a negative offset cannot
    // be held in the unsigned result.
    EXPECT_EQ(g.quantize_x(9999), 0u) << "below min x";
    EXPECT_EQ(g.quantize_x(20001), kPyramidGridMax) << "beyond min x + S";
    // Raw 15000 is 150, halfway across. The product is about 8388607.2, and the fraction is cut
    // off.
    EXPECT_EQ(g.quantize_x(15000), static_cast<std::uint32_t>(50.0 * 16777216.0 / g.s_xy));
    h.max_z = 10.0;
    // With only 10 units of height the vertical span is still raised to 100, so voxels never
    // become flatter than they are wide.
    EXPECT_DOUBLE_EQ(make_pyramid_grid(h).s_z, g.s_xy) << "the vertical span is never below the horizontal one";
}

TEST(DisplayPyramidFiles, RecordsFromLegacyAndExtendedPoints) {
    las::LasPoint legacy;
    legacy.x = 1, legacy.y = -2, legacy.z = 3, legacy.intensity = 77;
    legacy.classification = 6, legacy.return_number = 2, legacy.number_of_returns = 3;
    legacy.synthetic_flag = 1, legacy.withheld_flag = 1, legacy.edge_of_flight_line = 1;
    // Colour values are set although the first conversion names a format without colour; they must
    // then be ignored, not copied.
    legacy.rgb = {65535, 300, 0, 9};
    PyramidRecord r = pyramid_record_from_las(legacy, 1);
    EXPECT_EQ(r.x, 1);
    EXPECT_EQ(r.y, -2);
    EXPECT_EQ(r.classification, 6);
    // The number of returns, 3, goes into the high four bits and the return number, 2, into the
    // low four.
    EXPECT_EQ(r.returns, 0x32);
    EXPECT_EQ(r.flags, 0x01 | 0x04 | 0x20);
    EXPECT_EQ(r.has_colour, 0);
    EXPECT_EQ(r.red, 0);
    // The same point read as format 3 keeps its colour at full 16 bits; the reduction to 8 bits
    // happens later, when the catalog makes a Point.
    r = pyramid_record_from_las(legacy, 3);
    EXPECT_EQ(r.has_colour, 1);
    EXPECT_EQ(r.red, 65535);
    EXPECT_EQ(r.green, 300);

    las::LasPoint extended;
    // This switch makes the extended fields count. Class 200 and returns 11 and 15 would not fit
    // the legacy fields, which have five and three bits.
    extended.extended_point_type = 1;
    extended.extended_classification = 200;
    extended.extended_return_number = 11;
    extended.extended_number_of_returns = 15;
    extended.extended_classification_flags = 0x08;
    extended.scan_direction_flag = 1;
    r = pyramid_record_from_las(extended, 6);
    EXPECT_EQ(r.classification, 200);
    // 15 in the high four bits and 11 in the low four give 0xFB, the top of what this packing has
    // to carry.
    EXPECT_EQ(r.returns, 0xFB);
    // The classification flags keep their bits, and the scan direction is added as 0x10.
    EXPECT_EQ(r.flags, 0x08 | 0x10);
    EXPECT_EQ(r.has_colour, 0);
    // LAZ files set the high bit of the format byte to mark compression, so it has to be masked
    // off before the format is compared.
    for (int format : {2, 3, 5, 7, 8, 10})
        EXPECT_TRUE(pyramid_format_has_colour(static_cast<std::uint8_t>(format | 0x80))) << format;
    for (int format : {0, 1, 4, 6, 9})
        EXPECT_FALSE(pyramid_format_has_colour(static_cast<std::uint8_t>(format))) << format;
    // An untouched record reads as return 1 of 1, not as return 0 of 0.
    EXPECT_EQ(PyramidRecord{}.returns, 0x11);
}

// ---------------------------------------------------------------- node tree

// Records whose world coordinates (scale 1, offset 0) are the given values.
PyramidRecord at(std::int32_t x, std::int32_t y, std::int32_t z) {
    PyramidRecord r;
    r.x = x, r.y = y, r.z = z;
    return r;
}

// A cube from the header's default minimum up to side. With scale 1 the integers passed to at()
// are world units.
PyramidGrid unit_grid(double side) {
    LasHeaderInfo h;
    h.max_x = h.max_y = h.max_z = side;
    h.scale_x = h.scale_y = h.scale_z = 1.0;
    return make_pyramid_grid(h);
}

TEST(DisplayPyramidTree, SeparateVoxelsStayInTheRoot) {
    const PyramidGrid grid = unit_grid(1000.0);
    // A level-0 voxel is 1000 / 128, about 7.8 units wide. These points lie hundreds of units
    // apart, so no two compete for one and none is passed down.
    std::vector<PyramidRecord> records = {at(0, 0, 0), at(900, 0, 0), at(0, 900, 0), at(900, 900, 0), at(500, 500, 500)};
    std::vector<PyramidNodeRun> runs;
    build_pyramid_node_tree(records, grid, 1, runs);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].key, pyramid_node_key(0, 0, 0));
    EXPECT_EQ(runs[0].count, 5u);
}

TEST(DisplayPyramidTree, IdenticalPointsFormAChainDownToTheDeepestLeaf) {
    const PyramidGrid grid = unit_grid(1000.0);
    struct Case {
        std::size_t points;
        std::vector<std::uint32_t> counts; // per level from 0
    };
    // Levels 0 to 16 keep one point each, and the remaining 50,000 - 17 = 49,983 stay at level 17.
    // No further split is possible there, so this leaf may exceed the usual 40,000.
    std::vector<std::uint32_t> chain(17, 1);
    chain.push_back(49'983);
    const Case cases[] = {
        {50'000, chain},
        {40'001, {1, 40'000}},           // level 1 holds exactly the leaf size
        {40'002, {1, 1, 40'000}},        // 40,001 at level 1 is split once more
    };
    for (const Case& c : cases) {
        // Identical points share a voxel on each level, so an inner node can keep only one of them
        // and hands all others to a single child.
        std::vector<PyramidRecord> records(c.points, at(123, 456, 7));
        std::vector<PyramidNodeRun> runs;
        build_pyramid_node_tree(records, grid, 1, runs);
        // Must be fatal: the loop below indexes c.counts by the number of runs.
        ASSERT_EQ(runs.size(), c.counts.size()) << c.points;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            EXPECT_EQ(pyramid_key_level(runs[k].key), k);
            EXPECT_EQ(runs[k].count, c.counts[k]) << c.points << " level " << k;
        }
    }
}

TEST(DisplayPyramidTree, RootKeepsAtMostTheLimitOfDistinctVoxels) {
    // 1,100,000 points, each alone in a level-0 voxel (128 per axis).
    LasHeaderInfo h;
    // A side of 128 makes each level-0 voxel about one unit wide, and scale 0.5 lets the odd raw
    // value 2 * i + 1 stand for i + 0.5, the middle of voxel i.
    h.max_x = h.max_y = h.max_z = 128.0;
    h.scale_x = h.scale_y = h.scale_z = 0.5;
    const PyramidGrid grid = make_pyramid_grid(h);
    std::vector<PyramidRecord> records;
    records.reserve(1'100'000);
    // The number v is split into column, row and layer, with 128 * 128 = 16384 points per layer.
    // The last one, 1,099,999, lands in layer 67, well inside the 128 available.
    for (std::int32_t v = 0; v < 1'100'000; ++v)
        records.push_back(at(2 * (v % 128) + 1, 2 * ((v / 128) % 128) + 1, 2 * (v / 16384) + 1));
    std::vector<PyramidNodeRun> runs;
    build_pyramid_node_tree(records, grid, 1, runs);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0].key, pyramid_node_key(0, 0, 0));
    // Although each point has a voxel of its own, the root stops at the limit and the rest moves
    // down. The sum below proves that these points are not lost.
    EXPECT_EQ(runs[0].count, kPyramidNodeKeepLimit);
    std::uint64_t total = 0;
    for (const auto& r : runs)
        total += r.count;
    EXPECT_EQ(total, records.size());
}

TEST(DisplayPyramidTree, RunsPartitionTheBucketInPreOrderWithinTheirSquares) {
    const PyramidGrid grid = unit_grid(4096.0);
    std::vector<PyramidRecord> records;
    // A constant seed gives the same sequence on each run. The arithmetic is unsigned, so its
    // overflow wraps as intended.
    std::uint64_t state = 12345;
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat after short periods, so the result is taken from
        // the high ones. It ranges from 0 to 4095, within the grid's side.
        return static_cast<std::int32_t>((state >> 33) % 4096);
    };
    // A dense cluster forces deep nodes; the rest is spread thinly.
    for (int i = 0; i < 120'000; ++i)
        records.push_back(at(next() % 64, next() % 64, next() % 8));
    // The compiler may evaluate the three next() calls in either order, so the checks below rest
    // on properties of the tree and not on particular points.
    for (int i = 0; i < 30'000; ++i)
        records.push_back(at(next(), next(), next()));
    // The builder reorders the records in place, so the comparison needs a copy taken before.
    std::vector<PyramidRecord> original = records;
    std::vector<PyramidNodeRun> runs;
    build_pyramid_node_tree(records, grid, 2, runs);

    EXPECT_EQ(test::record_xyz(records), test::record_xyz(original)) << "reordered, nothing lost";
    // Each run must begin where the previous one ended, starting at 0. With the final total this
    // proves that the runs cover the records without gap or overlap.
    std::uint64_t expected_position = 0;
    std::set<PyramidNodeKey> seen;
    std::uint32_t deepest = 0;
    for (const PyramidNodeRun& run : runs) {
        EXPECT_EQ(run.position, expected_position) << "runs follow each other";
        expected_position += run.count;
        EXPECT_TRUE(seen.insert(run.key).second) << "one run per node";
        const std::uint32_t k = pyramid_key_level(run.key);
        deepest = std::max(deepest, k);
        // Halving column and row gives the parent: square 5, 2 on level 3 lies in square 2, 1 on
        // level 2. Only keys of earlier runs are in the set, so finding the parent there proves
        // the order.
        if (k > 0) // pre-order: the parent came before
            EXPECT_TRUE(seen.count(pyramid_node_key(k - 1, pyramid_key_column(run.key) / 2,
                                                    pyramid_key_row(run.key) / 2)));
        std::set<std::uint64_t> voxels;
        for (std::uint64_t i = run.position; i < run.position + run.count; ++i) {
            const PyramidRecord& r = records[i];
            // A node's column is the top k bits of the 24-bit coordinate. On level 2 the shift is
            // 22, which leaves columns 0 to 3.
            ASSERT_EQ(grid.quantize_x(r.x) >> (24 - k), pyramid_key_column(run.key));
            ASSERT_EQ(grid.quantize_y(r.y) >> (24 - k), pyramid_key_row(run.key));
            if (k < 2)
                continue;
            // A node has 128 voxels per axis, which is 7 bits: on level 2 it spans 2^22 grid cells
            // and a voxel 2^15. On level 17 the shift reaches 0 and a voxel is one cell, so no
            // finer level exists.
            const unsigned s = 17 - k;
            voxels.insert(pyramid_voxel_hash(grid.quantize_x(r.x) >> s, grid.quantize_y(r.y) >> s,
                                             grid.quantize_z(r.z) >> s));
        }
        // An inner node keeps one point per voxel; a leaf keeps at most 40,000.
        const bool inner = std::any_of(runs.begin(), runs.end(), [&](const PyramidNodeRun& o) {
            return pyramid_key_level(o.key) == k + 1 && pyramid_key_column(o.key) / 2 == pyramid_key_column(run.key) &&
                   pyramid_key_row(o.key) / 2 == pyramid_key_row(run.key);
        });
        if (inner && k >= 2)
            EXPECT_EQ(voxels.size(), run.count);
        // Level 17 is exempt, because a leaf there cannot be split however many points it holds.
        if (!inner && k >= 2 && k < 17)
            EXPECT_LE(run.count, kPyramidLeafPoints);
    }
    EXPECT_EQ(expected_position, records.size());
    EXPECT_GT(deepest, 3u);
}

// ---------------------------------------------------------------- plan

TEST(DisplayPyramidBuilder, PlanFollowsThePointCountAndThreads) {
    // The limit grows fourfold with each level, as a square splits into four: 12,000,000 points
    // still give level 1 and one more gives 2, while one point above 192,000,000 gives 4.
    const std::pair<std::uint64_t, std::uint32_t> levels[] = {
        {100, 1}, {12'000'000, 1}, {12'000'001, 2}, {48'000'000, 2}, {192'000'001, 4}, {768'000'001, 5}};
    for (const auto& [points, level] : levels)
        EXPECT_EQ(plan_display_pyramid_build(points, 8).bucket_level, level) << points;
    // From 3,000,000 points on, the preview takes every second point. Below that the stride is 1,
    // which is why the small sources in these tests preview completely.
    EXPECT_EQ(plan_display_pyramid_build(3'000'000, 8).sample_stride, 2u);
    EXPECT_EQ(plan_display_pyramid_build(2'999'999, 8).sample_stride, 1u);

    // A single thread still gets one reader and one writer, and 100 points are not divided into
    // more than one block.
    PyramidBuildPlan one = plan_display_pyramid_build(100, 1);
    EXPECT_EQ(one.readers, 1u);
    EXPECT_EQ(one.writers, 1u);
    EXPECT_EQ(one.blocks, 1u);
    EXPECT_EQ(one.block_size, 100u);
    // Zero threads is a possible input, since std::thread::hardware_concurrency may return 0 when
    // the number is unknown. It is handled like one.
    EXPECT_EQ(plan_display_pyramid_build(100, 0).readers, 1u);
    PyramidBuildPlan sixteen = plan_display_pyramid_build(50'000'000, 16);
    EXPECT_EQ(sixteen.readers, 8u);
    EXPECT_EQ(sixteen.writers, 6u);
    EXPECT_EQ(sixteen.blocks, 64u);
    EXPECT_EQ(sixteen.buffer_capacity, 4096u) << "16 buckets";
    // With many buckets the buffer of each shrinks, here from 4096 to 976 records, which limits
    // the memory that all of them take together.
    EXPECT_EQ(plan_display_pyramid_build(800'000'000, 16).buffer_capacity, 976u) << "1024 buckets";

    // The message depends only on the point count. The builder gives the same text when it refuses
    // the cache folder, so a later test compares against this function.
    EXPECT_EQ(display_pyramid_space_error(10'000'000),
              "Not enough free disk space (about 1 GB) or no writable folder for the display pyramid.");
    EXPECT_EQ(display_pyramid_space_error(50'000'000),
              "Not enough free disk space (about 3 GB) or no writable folder for the display pyramid.");
}

// ---------------------------------------------------------------- builder and readers

struct BuiltGrid {
    // Declared first, so that the environment is redirected before the constructor body can start
    // a build.
    test::PyramidSandbox sandbox;
    test::TempDir dir;
    fs::path source = dir / "grid.las";
    std::vector<PyramidRecord> overview;
    int overview_calls = 0;
    // Pass false for build when the test wants to run the first build itself, for example to watch
    // its progress or cancel it.
    explicit BuiltGrid(const test::GridSpec& spec, bool build = true) {
        test::write_grid_las(source, spec);
        if (build)
            this->build();
    }
    // Kept apart from the constructor because a fatal gtest assertion cannot be used there.
    void build() {
        std::string error;
        ASSERT_TRUE(build_display_pyramid(source, error, {}, [&](std::vector<PyramidRecord>&& records) {
            overview = std::move(records);
            ++overview_calls;
        })) << error;
    }
    // Computed from the source path on each call, so it names the place of the index whether or
    // not the file exists.
    fs::path index() const { return display_pyramid_cache_index_path(source); }
    fs::path data() const { return display_pyramid_data_path(index()); }
};

TEST(DisplayPyramidBuilder, HundredPointSourceGivesTheDocumentedPair) {
    BuiltGrid g({.columns = 10, .rows = 10, .spacing = 3.0});
    EXPECT_EQ(g.overview_calls, 1);
    EXPECT_EQ(g.overview.size(), 100u);
    EXPECT_EQ(test::record_xyz(g.overview), test::source_xyz(g.source));
    EXPECT_EQ(names_in(g.dir.path()), std::vector<std::string>{"grid.las"}) << "nothing is written beside the source";
    const std::string cached = g.index().filename().string();
    // Cutting five characters removes ".tkdp". The data file comes first because ".tkdd" sorts
    // before ".tkdp".
    EXPECT_EQ(names_in(g.index().parent_path()),
              (std::vector<std::string>{cached.substr(0, cached.size() - 5) + ".tkdd", cached}))
        << "no probe, bucket or temporary file is left";

    // Each record takes 24 bytes, so 100 points fill 2400 and the data file has no header of its
    // own.
    EXPECT_EQ(fs::file_size(g.data()), 2400u);
    const std::string index = file_bytes(g.index());
    // Fatal, because the reads below go up to the end of the 145-byte header without further
    // checks.
    ASSERT_GE(index.size(), 145u);
    const auto* b = reinterpret_cast<const std::uint8_t*>(index.data());
    EXPECT_EQ(index.substr(0, 8), "TKDPYR01");
    EXPECT_EQ(load_le<std::uint32_t>(b + 8), 1u);
    // Size and time of the source are stored at 12 and 20; the reader compares them with the file
    // to recognise a stale pair.
    EXPECT_EQ(load_le<std::uint64_t>(b + 12), fs::file_size(g.source));
    EXPECT_EQ(load_le<std::int64_t>(b + 20), file_time_ticks(g.source).value());
    EXPECT_EQ(load_le<std::uint64_t>(b + 28), 100u);
    EXPECT_EQ(b[36], 3);
    EXPECT_DOUBLE_EQ(load_le<double>(b + 37), 0.01);
    EXPECT_DOUBLE_EQ(load_le<double>(b + 61), 500000.0);
    EXPECT_DOUBLE_EQ(load_le<double>(b + 85), 500000.0);
    // Ten columns 3 m apart span 27 m, enlarged by the same factor as in the grid test.
    EXPECT_DOUBLE_EQ(load_le<double>(b + 101), 27.0 * 1.0000001);
    const std::uint32_t n = load_le<std::uint32_t>(b + 125);
    const std::uint32_t c = load_le<std::uint32_t>(b + 129);
    // The header is followed by 24 bytes per node and 12 per chunk; one of each makes 181 bytes
    // here.
    EXPECT_EQ(index.size(), 145u + 24u * n + 12u * c);
    // The index also records the length of the data file, so a shortened one can be noticed
    // without reading its points.
    EXPECT_EQ(load_le<std::uint64_t>(b + 137), 2400u);
    // 3 m apart on a 27 m square: every point has a level-0 voxel of its own
    // (27/128 m), so the root holds them all.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(load_le<std::uint64_t>(b + 145), pyramid_node_key(0, 0, 0));
    EXPECT_EQ(load_le<std::uint64_t>(b + 153), 100u);
    EXPECT_EQ(c, 1u) << "the four bucket runs touch and merge into one chunk";
}

TEST(DisplayPyramidBuilder, QueriesReturnEveryPointOnceOrExactlyTheBudget) {
    // The larger side is 149.5 m, so a level-0 voxel is about 1.17 m wide and takes in several
    // points of the half-metre grid. The surplus moves down and gives the tree more than one
    // level.
    BuiltGrid g({.columns = 300, .rows = 200, .spacing = 0.5, .compress = true});
    const auto pyramid = load(g.source);
    ASSERT_TRUE(pyramid);
    EXPECT_EQ(pyramid->point_count, 60'000u);
    EXPECT_GT(pyramid->deepest_level, 0u);
    const double x0 = 500000.0, y0 = 6000000.0, x1 = x0 + 149.5, y1 = y0 + 99.5;
    const std::vector<test::RawXyz> all = test::source_xyz(g.source);
    std::vector<PyramidRecord> out;
    std::string error;

    // One budget equals the point count exactly, the other needs more than 32 bits. Neither may
    // thin the result.
    for (std::uint64_t budget : {std::uint64_t{60'000}, std::uint64_t{1} << 40}) {
        ASSERT_TRUE(query_display_pyramid(*pyramid, x0, y0, x1, y1, budget, out, error)) << error;
        EXPECT_EQ(test::record_xyz(out), all) << "budget " << budget;
    }

    // Budget 0: level 0 alone, every point of it.
    ASSERT_TRUE(query_display_pyramid(*pyramid, x0, y0, x1, y1, 0, out, error)) << error;
    const PyramidNodeEntry& root = pyramid->nodes[pyramid->node_index.at(pyramid_node_key(0, 0, 0))];
    PyramidNodePoints root_points;
    ASSERT_TRUE(read_display_pyramid_node(*pyramid, root.key, root, root_points, error)) << error;
    EXPECT_EQ(test::record_xyz(out), test::record_xyz(*root_points));

    // Budgets below what lies inside: exactly the budget, distinct source points.
    for (std::uint64_t budget : {1u, 500u, 5'000u, 20'000u, 59'999u}) {
        // Each query replaces the content of out, so the same vector serves all budgets without
        // being cleared.
        ASSERT_TRUE(query_display_pyramid(*pyramid, x0, y0, x1, y1, budget, out, error)) << error;
        EXPECT_EQ(out.size(), budget);
        const std::vector<test::RawXyz> got = test::record_xyz(out);
        // Comparing neighbours finds repeats only because the list is sorted. The grid has no two
        // equal points, so a repeat would mean that one was returned twice.
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "no point twice";
        EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end()));
    }

    // A window: only points inside it, all of them with a large budget.
    const double wx0 = x0 + 19.9, wy0 = y0 + 29.9, wx1 = x0 + 40.25, wy1 = y0 + 35.1;
    ASSERT_TRUE(query_display_pyramid(*pyramid, wx0, wy0, wx1, wy1, 1'000'000, out, error)) << error;
    // In x the grid offers 20.0 to 40.0 in half metres, 41 columns, and in y 30.0 to 35.0, 11
    // rows: 451 points.
    EXPECT_EQ(out.size(), 41u * 11u);
    for (const PyramidRecord& r : out) {
        const double x = r.x * 0.01 + x0, y = r.y * 0.01 + y0;
        EXPECT_TRUE(x >= wx0 && x <= wx1 && y >= wy0 && y <= wy1);
    }

    // Outside the square, or an inverted rectangle: nothing, and no error.
    ASSERT_TRUE(query_display_pyramid(*pyramid, x0 - 500, y0, x0 - 400, y1, 100, out, error));
    EXPECT_TRUE(out.empty());
    // Here the left and right edges are swapped.
    ASSERT_TRUE(query_display_pyramid(*pyramid, x1, y0, x0, y1, 100, out, error));
    EXPECT_TRUE(out.empty());
}

TEST(DisplayPyramidBuilder, ExtendedFormatsFromSeveralLazChunksKeepTheirAttributes) {
    test::PyramidSandbox sandbox;
    test::TempDir dir;
    const fs::path source = dir / "ext.laz";
    // 202,500 points in five LAZ chunks, read in two blocks: the second starts
    // with a seek into the middle of a chunk.
    test::write_grid_las(source, {.columns = 450, .rows = 450, .format = 7, .compress = true});
    std::string error;
    ASSERT_TRUE(build_display_pyramid(source, error)) << error;
    const auto pyramid = load(source);
    std::vector<PyramidRecord> out;
    // The rectangle and the budget both exceed the source by far, so each record comes back.
    ASSERT_TRUE(query_display_pyramid(*pyramid, -1e9, -1e9, 1e9, 1e9, 1ull << 40, out, error)) << error;

    las::LasReader reader;
    ASSERT_TRUE(reader.open_reader(source)) << reader.get_error();
    std::vector<std::string> expected, got;
    // The raw bytes serve as key, so a difference in a single attribute shows up, not only one in
    // the coordinates.
    const auto key = [](const PyramidRecord& r) { return std::string(reinterpret_cast<const char*>(&r), sizeof r); };
    // Stops at the promised count or at the first failed read; the count check below tells the two
    // apart.
    while (reader.current_index() < reader.point_count() && reader.read_point())
        expected.push_back(key(pyramid_record_from_las(reader.point(), 7)));
    for (const PyramidRecord& r : out)
        got.push_back(key(r));
    // The pyramid changes the order of the points, so both sides are sorted and compared as
    // collections in which repeats count.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(expected.size(), 202'500u);
    EXPECT_TRUE(got == expected) << "every record once, attributes intact";
    EXPECT_EQ(pyramid->point_data_format, 7);
}

TEST(DisplayPyramidReader, RejectsStaleDamagedAndForeignPairs) {
    BuiltGrid g({.columns = 50, .rows = 40});
    const std::string good_index = file_bytes(g.index());
    const std::string good_data = file_bytes(g.data());
    // Besides returning the error text, each read checks that success and an empty error go
    // together, and that a failed read leaves the pyramid empty.
    const auto read = [&] {
        DisplayPyramid p;
        std::string error;
        const bool ok = read_display_pyramid_index(p, g.index(), g.source, error);
        EXPECT_EQ(ok, error.empty());
        if (!ok)
            EXPECT_TRUE(p.nodes.empty() && p.node_count == 0) << "nothing is filled on failure";
        return error;
    };
    // Works on a copy, so the good bytes remain for the next case. The type of value decides how
    // many bytes are overwritten.
    const auto patched = [&](std::size_t at, auto value) {
        std::string bytes = good_index;
        store_le(reinterpret_cast<std::uint8_t*>(bytes.data()) + at, value);
        return bytes;
    };
    EXPECT_EQ(read(), "");

    struct Case {
        const char* what;
        std::string index;
        std::string data;
        const char* error;
    };
    const std::uint32_t n = load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(good_index.data()) + 125);
    // The chunk table starts after the 145-byte header and 24 bytes for each node.
    const std::size_t first_chunk_entry = 145 + 24 * n;
    // Each case changes one thing only. For 0xFFFFFFF0 nodes the table alone would take about 103
    // GB, so the length of the file settles it and the answer is the same as for a cut table.
    const Case cases[] = {
        {"version 2", patched(8, std::uint32_t{2}), good_data, "Unsupported pyramid index."},
        {"magic", "TKDPYR02" + good_index.substr(8), good_data, "Unsupported pyramid index."},
        {"short header", good_index.substr(0, 144), good_data, "Unsupported pyramid index."},
        {"data one byte short", good_index, good_data.substr(0, good_data.size() - 1),
         "Pyramid data file is missing or truncated."},
        {"tables cut", good_index.substr(0, good_index.size() - 1), good_data, "Pyramid index is truncated."},
        {"huge node count", patched(125, std::uint32_t{0xFFFFFFF0}), good_data, "Pyramid index is truncated."},
        {"node runs past the chunk table", patched(145 + 16, std::uint32_t{1'000'000}), good_data,
         "Unsupported pyramid index."},
        {"node count above its chunks", patched(145 + 8, std::uint64_t{1'000'000}), good_data,
         "Unsupported pyramid index."},
        {"chunk past the data", patched(first_chunk_entry, std::uint64_t{1} << 40), good_data,
         "Unsupported pyramid index."},
    };
    // Both files are written anew each time, so damage from one case does not reach the next.
    for (const Case& c : cases) {
        write_bytes(g.index(), c.index);
        write_bytes(g.data(), c.data);
        EXPECT_EQ(read(), c.error) << c.what;
    }
    write_bytes(g.index(), good_index);
    write_bytes(g.data(), good_data);
    // The restored pair is accepted again, so the failures came from the damage. Rewriting the
    // pair does no harm, as only the source's time is compared.
    EXPECT_EQ(read(), "");
    fs::remove(g.data());
    EXPECT_EQ(read(), "Pyramid data file is missing or truncated.");
    write_bytes(g.data(), good_data);
    // This step comes late because the pair stays stale from here on. The missing index is still
    // reported as such afterwards, so that check runs before the comparison of times.
    touch(g.source);
    EXPECT_EQ(read(), "The source changed after the pyramid was built.");
    fs::remove(g.index());
    EXPECT_EQ(read(), "Pyramid index not found.");
    fs::path found;
    EXPECT_FALSE(find_display_pyramid(g.source, found)) << "a data file without its index is never offered";
}

TEST(DisplayPyramidReader, NodeCacheIsPerPyramidAndServesAfterTheFileIsGone) {
    BuiltGrid g({.columns = 300, .rows = 300, .spacing = 0.25});
    const auto a = load(g.source);
    const auto b = load(g.source);
    EXPECT_NE(a->id, b->id);
    // Two nodes are needed: one to be cached before the data file goes, and one that was never
    // read.
    ASSERT_GE(a->nodes.size(), 2u);
    const PyramidNodeEntry& first = a->nodes[0];
    const PyramidNodeEntry& second = a->nodes[1];
    PyramidNodePoints pa, pb, again;
    std::string error;
    // Other tests may have left entries in the cache, so only the growth is compared.
    const std::uint64_t before = display_pyramid_node_cache_bytes();
    ASSERT_TRUE(read_display_pyramid_node(*a, first.key, first, pa, error)) << error;
    EXPECT_EQ(display_pyramid_node_cache_bytes(), before + 24 * first.point_count);
    // Both pyramids come from the same files, so the entry taken from the first also describes the
    // node in the second.
    ASSERT_TRUE(read_display_pyramid_node(*b, first.key, first, pb, error)) << error;
    EXPECT_NE(pa.get(), pb.get()) << "the second pyramid does not see the first one's entries";
    ASSERT_TRUE(read_display_pyramid_node(*a, first.key, first, again, error));
    // The same address shows that the points came from the cache and were not read a second time.
    EXPECT_EQ(again.get(), pa.get());

    fs::remove(g.data());
    ASSERT_TRUE(read_display_pyramid_node(*a, first.key, first, again, error)) << "cached nodes are still served";
    EXPECT_FALSE(read_display_pyramid_node(*a, second.key, second, again, error));
    EXPECT_EQ(error, "Cannot open the display pyramid data file.");
    std::vector<PyramidRecord> out;
    // The query needs uncached nodes too, and then fails as a whole with the reader's error
    // instead of returning the part it could serve.
    EXPECT_FALSE(query_display_pyramid(*a, -1e9, -1e9, 1e9, 1e9, 1ull << 40, out, error));
    EXPECT_EQ(error, "Cannot open the display pyramid data file.");
    clear_display_pyramid_node_cache();
    EXPECT_EQ(display_pyramid_node_cache_bytes(), 0u);
}

TEST(DisplayPyramidBuilder, CancelLeavesNoPairAndRebuildReplacesAStalePair) {
    // The first two rounds cancel at the named stage; the null entry stands for a run that is left
    // to finish. The list type is spelled out because strings and nullptr together leave none to
    // deduce.
    for (const char* stage : std::initializer_list<const char*>{"Reading source points", "Building multi-resolution levels", nullptr}) {
        // Only the last round builds beforehand, so the cancelled rounds start with an empty cache
        // and anything found there is a leftover.
        BuiltGrid g({.columns = 100, .rows = 100}, stage == nullptr);
        std::string error;
        bool asked = false;
        const bool ok = build_display_pyramid(g.source, error, [&](double fraction, const std::string& text) {
            EXPECT_GE(fraction, 0.0);
            EXPECT_LE(fraction, 1.0);
            // Answers false at the first report of the chosen stage. The flag proves that the
            // stage was reached and the build did not fail earlier.
            if (stage && text == stage) {
                asked = true;
                return false;
            }
            return true;
        });
        if (stage) {
            EXPECT_FALSE(ok) << stage;
            EXPECT_TRUE(asked);
            EXPECT_EQ(error, "Display pyramid build cancelled.");
            EXPECT_EQ(names_in(g.dir.path()), std::vector<std::string>{"grid.las"}) << stage;
            EXPECT_FALSE(fs::exists(g.index())) << stage;
            // An early cancel may come before the folder exists, and listing a missing folder
            // would throw.
            if (fs::exists(g.index().parent_path()))
                EXPECT_EQ(names_in(g.index().parent_path()), std::vector<std::string>{}) << stage;
            continue;
        }
        // A rebuild after the source changed: the stale pair is replaced in place.
        ASSERT_TRUE(ok) << error;
        touch(g.source);
        DisplayPyramid stale;
        EXPECT_FALSE(read_display_pyramid_index(stale, g.index(), g.source, error));
        error.clear();
        ASSERT_TRUE(build_display_pyramid(g.source, error)) << error;
        EXPECT_EQ(load(g.source)->point_count, 10'000u);
        EXPECT_EQ(names_in(g.dir.path()), std::vector<std::string>{"grid.las"});
        // Index and data only: the replaced pair leaves no second copy and no scratch file.
        EXPECT_EQ(names_in(g.index().parent_path()).size(), 2u);
    }
}

TEST(DisplayPyramidBuilder, ReportsProgressInItsSchedule) {
    BuiltGrid g({.columns = 40, .rows = 40}, false);
    std::vector<std::pair<double, std::string>> calls;
    std::string error;
    ASSERT_TRUE(build_display_pyramid(g.source, error, [&](double f, const std::string& text) {
        calls.emplace_back(f, text);
        return true;
    })) << error;
    // Fatal, because the second to last entry is read below.
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls.front(), std::make_pair(0.0, std::string("Reading source points")));
    EXPECT_EQ(calls[calls.size() - 2], std::make_pair(0.99, std::string("Writing pyramid index")));
    EXPECT_EQ(calls.back(), std::make_pair(1.0, std::string("Display pyramid ready")));
    // The stages keep to their own ranges: bucketing ends by 0.48, the levels run from 0.5 to
    // 0.98, and 0.99 is left for the index, so the bar does not run backwards from one stage to
    // the next.
    for (const auto& [f, text] : calls) {
        if (text == "Reading and bucketing source points")
            EXPECT_LE(f, 0.48);
        if (text == "Building multi-resolution levels")
            EXPECT_TRUE(f >= 0.5 && f <= 0.98);
    }
}

TEST(DisplayPyramidBuilder, FailsClearlyOnEmptyOrUnreadableSources) {
    test::PyramidSandbox sandbox;
    test::TempDir dir;
    std::string error;
    EXPECT_FALSE(build_display_pyramid(dir / "missing.las", error));
    EXPECT_EQ(error, "Could not read LAS/LAZ header");

    const fs::path empty = dir / "empty.las";
    // The header of this file is valid, so the refusal comes from its count of zero, with a
    // message different from that for a missing file.
    test::write_grid_las(empty, {.columns = 0, .rows = 0});
    EXPECT_FALSE(build_display_pyramid(empty, error));
    EXPECT_EQ(error, "The point cloud has no points.");

    // A header that promises more records than the file holds.
    const fs::path cut = dir / "cut.las";
    test::write_grid_las(cut, {.columns = 100, .rows = 10, .format = 0});
    std::string bytes = file_bytes(cut);
    // Format 0 records have 20 bytes, so this cuts off the last ten of 1,000 points while the
    // header still promises all of them.
    write_bytes(cut, bytes.substr(0, bytes.size() - 20 * 10));
    // The text of the previous failure has to go, or the check that an error was reported would
    // pass without one.
    error.clear();
    EXPECT_FALSE(build_display_pyramid(cut, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"cut.las", "empty.las"})) << error;
}

TEST(DisplayPyramidBuilder, WritesOnlyIntoThePrivateCacheAndNeverFollowsLinks) {
    BuiltGrid g({.columns = 20, .rows = 20}, false);
    g.build();
    const fs::path cached = display_pyramid_cache_index_path(g.source);
    EXPECT_TRUE(fs::exists(cached));
    EXPECT_TRUE(fs::exists(display_pyramid_data_path(cached)));
    EXPECT_EQ(names_in(g.dir.path()), std::vector<std::string>{"grid.las"});
    EXPECT_TRUE(is_private_pyramid_directory(cached.parent_path()));
    fs::path found;
    ASSERT_TRUE(find_display_pyramid(g.source, found));
    EXPECT_EQ(found, cached);
    EXPECT_EQ(load(g.source)->point_count, 400u);

    // A cache folder others may write is neither used nor read.
    fs::permissions(cached.parent_path(), fs::perms::all);
    // The pair itself is complete and current; the mode of its folder alone makes the lookup pass
    // over it.
    EXPECT_FALSE(find_display_pyramid(g.source, found));
    std::string error;
    EXPECT_FALSE(build_display_pyramid(g.source, error));
    EXPECT_EQ(error, display_pyramid_space_error(400));
    EXPECT_EQ(names_in(g.dir.path()), std::vector<std::string>{"grid.las"}) << "no fallback beside the source";
    // Gives the folder back its owner-only mode; without this the build further down would be
    // refused as well.
    fs::permissions(cached.parent_path(), fs::perms::owner_all);

    // Links planted at the scratch names in the cache are replaced, not followed.
    const fs::path victim = g.dir / "victim.txt";
    test::write_text_file(victim, "keep me");
    // Index and data must be gone first, since a link cannot be created under a name that is
    // taken.
    fs::remove(cached);
    fs::remove(display_pyramid_data_path(cached));
    const std::string stem = cached.string().substr(0, cached.string().size() - 5);
    // Three of the links stand at the names of temporary files and one at the final data name, so
    // each write of the build meets one of them.
    for (const std::string& name : {stem + ".tkdp.probe", stem + ".tkdd.part", stem + ".tkdp.tmp", stem + ".tkdd"})
        fs::create_symlink(victim, name);
    ASSERT_TRUE(build_display_pyramid(g.source, error)) << error;
    // Writing through a link would have changed this text, so its survival shows that the links
    // were replaced by new files.
    EXPECT_EQ(test::read_text_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(g.data()));
    EXPECT_EQ(load(g.source)->point_count, 400u);
}

} // namespace
} // namespace tarvik
