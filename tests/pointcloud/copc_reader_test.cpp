// COPC files: recognition, octree reads by box, resolution and point limit,
// attribute mapping, and clear failures on damaged hierarchies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "copc_test_writer.h"
#include "las_raw_file.h"
#include "md5.h"
#include "pointcloud/copc_file.h"
#include "pointcloud/copc_reader.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/point_cloud.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::RawPointFields;
using test::TestCopc;
using test::TestCopcNode;

// Compares COPC reads with references made in other ways: sample files with a plain sequential
// decode and with fixed digests and counts, and built or patched files with exact values and error
// messages. The key of a point is a comparable tuple; tests of content sort by it and ignore
// order, while tests of order compare keys index by index. The sequential decode is kept per path,
// so the sample tests share one copy. The damage cases first open the intact file to learn where
// its info record and hierarchy entries lie, then patch copies of it. The key leaves out tree_id
// and source_index, so a difference in those two passes unnoticed in key comparisons.
auto point_key(const Point& p) {
    return std::make_tuple(p.x, p.y, p.z, p.gps_time, p.intensity, p.classification, p.red, p.green, p.blue,
                           p.has_rgb, p.return_number, p.number_of_returns, p.flags, p.user_data,
                           p.scanner_channel, p.scan_angle, p.point_source_id);
}

// Takes its argument by value and sorts that copy, so callers keep their own order and can still
// compare it index by index.
std::vector<Point> sorted(std::vector<Point> v) {
    std::sort(v.begin(), v.end(), [](const Point& a, const Point& b) { return point_key(a) < point_key(b); });
    return v;
}

// Compares two point lists as multisets: after sorting, a point stored twice must also occur twice
// on the other side. The size check comes first because the loop indexes both lists by the size of
// one. A failed ASSERT leaves only this helper, so the calling test carries on.
void expect_same_points(const std::vector<Point>& a, const std::vector<Point>& b) {
    ASSERT_EQ(a.size(), b.size());
    const std::vector<Point> sa = sorted(a), sb = sorted(b);
    for (std::size_t i = 0; i < sa.size(); ++i)
        ASSERT_TRUE(point_key(sa[i]) == point_key(sb[i])) << "point " << i;
}

// The brute-force truth: every record of the file in file order through the
// plain LAS/LAZ reader, with its world coordinates.
struct WorldPoint {
    // World coordinates stay in double beside the converted point, so the box tests compare
    // against unrounded values; a point lying exactly on a face could otherwise fall on the wrong
    // side.
    double x, y, z;
    Point point;
};

// Decodes a file on the first request and serves later requests from a static map. The returned
// reference stays valid when other files are added, because std::map does not move its elements.
// The map has no lock, so call this from the test thread only.
const std::vector<WorldPoint>& full_decode(const std::filesystem::path& path) {
    static std::map<std::filesystem::path, std::vector<WorldPoint>> cache;
    auto found = cache.find(path);
    if (found != cache.end())
        return found->second;
    std::vector<WorldPoint> all;
    las::LasReader reader;
    // EXPECT is used here and at the end because ASSERT needs a function returning void. After a
    // failure the function goes on and returns what it has.
    EXPECT_TRUE(reader.open_reader(path)) << reader.get_error();
    const las::LasHeader& h = reader.header();
    all.reserve(static_cast<std::size_t>(reader.point_count()));
    const PointCloudLoadTransform identity;
    // The count is tested before reading, so the loop stops after the declared number of points; a
    // read that fails earlier also ends it, and the size check below then reports the shortfall.
    while (reader.current_index() < reader.point_count() && reader.read_point()) {
        WorldPoint w;
        const las::LasPoint& lp = reader.point();
        w.x = lp.x * h.scale_x + h.offset_x;
        w.y = lp.y * h.scale_y + h.offset_y;
        w.z = lp.z * h.scale_z + h.offset_z;
        // A default transform matches a default CopcReadRequest, which is what makes these points
        // comparable with the reads under test.
        las_record_to_point(w.point, lp, h, identity);
        all.push_back(w);
    }
    EXPECT_EQ(all.size(), reader.point_count());
    return cache.emplace(path, std::move(all)).first->second;
}

bool read(const std::filesystem::path& path, const CopcReadRequest& request, std::vector<Point>& out,
          bool& colour, std::string& error) {
    return read_copc_points(path, request, out, colour, error);
}

// --- real files -------------------------------------------------------------

struct SampleCase {
    const char* file;
    const char* md5;
    // The index is the octree depth. The values add up to the whole file, for example 24 + 66 +
    // 197 + 778 = 1065 points.
    std::vector<std::uint64_t> points_per_depth;
};

// The first two entries share digest and counts on purpose: they hold the same points, and the
// paged hierarchy must not change what is decoded.
const SampleCase kSamples[] = {
    {"1.2-with-color.copc.laz", "f6790d276459f3bd57c5f947e234638c", {24, 66, 197, 778}},
    {"simple_with_page.copc.laz", "f6790d276459f3bd57c5f947e234638c", {24, 66, 197, 778}},
    {"lone-star.copc.laz", "129181252b91f0e1e1b113f931339d66", {58393, 105600, 354869}},
};

class CopcSample : public ::testing::TestWithParam<SampleCase> {};

TEST_P(CopcSample, NodeChunksInFileOrderDecodeToThePublishedDigest) {
    TARVIK_REQUIRE_SHARED_FILE(path, GetParam().file);
    CopcFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, &error)) << error;
    std::vector<CopcNode> nodes = file.nodes();
    // The digest depends on byte order, so the nodes are visited by chunk offset and not in the
    // order in which nodes() lists them.
    std::sort(nodes.begin(), nodes.end(), [](const CopcNode& a, const CopcNode& b) { return a.offset < b.offset; });
    std::map<std::int32_t, std::uint64_t> per_depth;
    test::Md5 md5;
    std::vector<std::uint8_t> records;
    for (const CopcNode& node : nodes) {
        // One buffer serves all nodes. Its whole size is hashed, so bytes left over from a larger
        // previous node would change the digest.
        ASSERT_TRUE(file.decode_node(node, records, &error)) << error;
        md5.update(records.data(), records.size());
        per_depth[node.key.depth] += node.point_count;
    }
    EXPECT_EQ(md5.hex_digest(), GetParam().md5);
    // The map iterates in ascending depth, so position equals depth as long as no level is empty;
    // a missing level makes the list shorter and the comparison fail.
    std::vector<std::uint64_t> depths;
    for (const auto& [depth, count] : per_depth)
        depths.push_back(count);
    EXPECT_EQ(depths, GetParam().points_per_depth);
}

TEST_P(CopcSample, WholeReadHoldsEveryRecordOnce) {
    TARVIK_REQUIRE_SHARED_FILE(path, GetParam().file);
    std::vector<Point> points;
    bool colour = false;
    std::string error;
    ASSERT_TRUE(read(path, CopcReadRequest{}, points, colour, error)) << error;
    std::vector<Point> truth;
    for (const WorldPoint& w : full_decode(path))
        truth.push_back(w.point);
    // The octree read returns points in node order and the reference in file order, so only the
    // content can be compared.
    expect_same_points(points, truth);
    CopcFile file;
    ASSERT_TRUE(file.open(path, &error));
    EXPECT_EQ(colour, las_format_has_rgb(file.point_format()));
}

TEST_P(CopcSample, BoxReadsReturnExactlyThePointsInside) {
    TARVIK_REQUIRE_SHARED_FILE(path, GetParam().file);
    const std::vector<WorldPoint>& all = full_decode(path);
    ASSERT_FALSE(all.empty());
    CopcSummary summary;
    std::string error;
    ASSERT_TRUE(read_copc_header(path, summary, error)) << error;
    const double dx = summary.max_x - summary.min_x, dy = summary.max_y - summary.min_y;
    const double dz = summary.max_z - summary.min_z;
    // Fractions of the bounds (x0, y0, x1, y1, z0, z1), plus boxes whose faces
    // run through stored points, which must count as inside.
    struct Box {
        // The minimum corner comes first and the maximum corner second; the initialisers below
        // follow this member order.
        double x0, y0, z0, x1, y1, z1;
    };
    // In order: the full extent, an inner column, a box limited in z as well, a sliver one
    // hundredth of the extent wide, and a box starting one unit past max_x. The last must succeed
    // with no points rather than fail. The value 1e300 stands for an open end in z.
    std::vector<Box> boxes = {
        {summary.min_x, summary.min_y, -1e300, summary.max_x, summary.max_y, 1e300},
        {summary.min_x + 0.1 * dx, summary.min_y + 0.2 * dy, -1e300, summary.min_x + 0.45 * dx,
         summary.min_y + 0.7 * dy, 1e300},
        {summary.min_x + 0.5 * dx, summary.min_y, summary.min_z + 0.3 * dz, summary.max_x,
         summary.min_y + 0.5 * dy, summary.min_z + 0.6 * dz},
        {summary.min_x + 0.33 * dx, summary.min_y + 0.33 * dy, -1e300, summary.min_x + 0.34 * dx,
         summary.min_y + 0.34 * dy, 1e300},
        {summary.max_x + 1.0, summary.min_y, -1e300, summary.max_x + 2.0, summary.max_y, 1e300},
    };
    // Two stored points, a third and two thirds of the way through the file, become opposite
    // corners; with 1065 points these are indices 355 and 710. Taking min and max per axis is
    // needed because either point may have the smaller coordinate.
    const WorldPoint& a = all[all.size() / 3];
    const WorldPoint& b = all[2 * all.size() / 3];
    boxes.push_back({std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z), std::max(a.x, b.x),
                     std::max(a.y, b.y), std::max(a.z, b.z)});
    // A box without volume must still return the point it sits on, along with any others at the
    // same coordinates.
    boxes.push_back({a.x, a.y, a.z, a.x, a.y, a.z});

    for (const Box& box : boxes) {
        // A fresh request per box leaves resolution and point limit at their defaults, so the box
        // is the only filter.
        CopcReadRequest request;
        request.use_bounds = true;
        request.min_x = box.x0, request.min_y = box.y0, request.min_z = box.z0;
        request.max_x = box.x1, request.max_y = box.y1, request.max_z = box.z1;
        std::vector<Point> got;
        bool colour = false;
        ASSERT_TRUE(read(path, request, got, colour, error)) << error;
        std::vector<Point> want;
        for (const WorldPoint& w : all)
            if (w.x >= box.x0 && w.x <= box.x1 && w.y >= box.y0 && w.y <= box.y1 && w.z >= box.z0 && w.z <= box.z1)
                want.push_back(w.point);
        // A failure inside the comparison helper would otherwise not tell which box was being
        // read.
        SCOPED_TRACE(::testing::Message() << "box " << box.x0 << " " << box.y0 << " " << box.x1 << " " << box.y1);
        expect_same_points(got, want);
    }
    // The first box spans the header bounds with unbounded z: every point.
    CopcReadRequest request;
    request.use_bounds = true;
    request.min_x = summary.min_x, request.min_y = summary.min_y, request.min_z = -1e300;
    request.max_x = summary.max_x, request.max_y = summary.max_y, request.max_z = 1e300;
    std::vector<Point> got;
    bool colour = false;
    ASSERT_TRUE(read(path, request, got, colour, error));
    // Compared with the total count and not with a filtered list: a point outside the header
    // bounds would be dropped by both sides of the loop above, but shows up here.
    EXPECT_EQ(got.size(), all.size());
}

// Spacing halves with each level, and reading stops at the first level whose spacing is no larger
// than the requested resolution. For 0.3 of the root spacing the levels offer 1, 0.5 and 0.25, so
// depth 2 is the last one read; with 24, 66 and 197 points that gives 287. An exact match is
// enough: 0.5 stops at depth 1.
TEST_P(CopcSample, ResolutionReadsTheLevelsDownToTheFirstFineEnough) {
    TARVIK_REQUIRE_SHARED_FILE(path, GetParam().file);
    CopcFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, &error)) << error;
    const std::vector<std::uint64_t>& per_depth = GetParam().points_per_depth;
    const double spacing = file.info().spacing;
    // (resolution, deepest level read)
    const std::vector<std::pair<double, std::size_t>> cases = {
        {spacing * 4.0, 0}, {spacing, 0}, {spacing * 0.99, 1}, {spacing * 0.5, 1}, {spacing * 0.3, 2},
        {spacing * 1e-6, per_depth.size() - 1}};
    for (const auto& [resolution, depth] : cases) {
        CopcReadRequest request;
        request.resolution = resolution;
        std::vector<Point> got;
        bool colour = false;
        ASSERT_TRUE(read(path, request, got, colour, error)) << error;
        std::uint64_t expected = 0;
        // The clamp keeps the sum within the table for a sample with fewer levels than a case asks
        // for. The tiniest resolution is finer than the deepest level, so it must return the whole
        // file.
        for (std::size_t d = 0; d <= std::min(depth, per_depth.size() - 1); ++d)
            expected += per_depth[d];
        EXPECT_EQ(got.size(), expected) << "resolution " << resolution;
    }
    // With a box as well: the box filter applies to the chosen levels. Truth:
    // the nodes of those levels decoded one by one and filtered.
    CopcReadRequest request;
    // Half the root spacing selects depths 0 and 1, which is why the reference loop below skips
    // deeper nodes. Change both together.
    request.resolution = spacing * 0.5;
    request.use_bounds = true;
    // The lower x face cuts through depth-1 cells, which are one half size wide, while the upper x
    // face lies on a cell boundary. The upper y face reaches just 0.1 into the neighbouring cells,
    // so cells with little overlap must be visited too.
    request.min_x = file.info().center_x - 0.6 * file.info().halfsize, request.max_x = file.info().center_x;
    request.min_y = file.info().center_y - file.info().halfsize, request.max_y = file.info().center_y + 0.1;
    request.min_z = -1e300, request.max_z = 1e300;
    std::vector<Point> inside;
    bool colour = false;
    ASSERT_TRUE(read(path, request, inside, colour, error)) << error;
    const las::LasHeader& h = file.header();
    std::vector<Point> want;
    std::vector<std::uint8_t> records;
    las::LasPoint lp;
    for (const CopcNode& node : file.nodes()) {
        if (node.key.depth > 1)
            continue;
        ASSERT_TRUE(file.decode_node(node, records, &error)) << error;
        for (std::size_t k = 0; k < node.point_count; ++k) {
            // Records lie back to back in the decoded buffer, so record k starts at k times the
            // record length.
            las::unpack_point(records.data() + k * file.record_length(), file.point_format(), file.record_length(), lp);
            const double x = lp.x * h.scale_x + h.offset_x, y = lp.y * h.scale_y + h.offset_y;
            // No test on z is needed, because the request leaves z open on both sides. Points on a
            // face count as inside.
            if (x < request.min_x || x > request.max_x || y < request.min_y || y > request.max_y)
                continue;
            Point p;
            las_record_to_point(p, lp, h, PointCloudLoadTransform{});
            want.push_back(p);
        }
    }
    // Two empty lists would compare equal, so the box must be shown to hold something.
    EXPECT_FALSE(want.empty());
    expect_same_points(inside, want);
}

// A limited read must be a prefix of the unlimited one, so the keys are compared unsorted. With
// 1065 points the limits are 10, 1064 and 1070, and the last must yield 1065 points without an
// error.
TEST_P(CopcSample, PointLimitTakesTheFirstPointsInNodeOrder) {
    TARVIK_REQUIRE_SHARED_FILE(path, GetParam().file);
    std::vector<Point> all, first;
    bool colour = false;
    std::string error;
    ASSERT_TRUE(read(path, CopcReadRequest{}, all, colour, error)) << error;
    CopcReadRequest request;
    for (std::uint64_t limit : {std::uint64_t{10}, std::uint64_t{all.size() - 1}, std::uint64_t{all.size() + 5}}) {
        request.max_points = limit;
        // The output vector is reused, so the size check below also fails if a read appends to old
        // content instead of replacing it.
        ASSERT_TRUE(read(path, request, first, colour, error)) << error;
        ASSERT_EQ(first.size(), std::min<std::uint64_t>(limit, all.size()));
        for (std::size_t i = 0; i < first.size(); ++i)
            ASSERT_TRUE(point_key(first[i]) == point_key(all[i])) << i;
    }
}

// Tests are named by index because test names may hold only letters, digits and underscores, and
// the file names contain dots and hyphens.
INSTANTIATE_TEST_SUITE_P(Files, CopcSample, ::testing::ValuesIn(kSamples),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(CopcReader, PagedHierarchyReadsTheSameNodesAsTheSinglePage) {
    TARVIK_REQUIRE_SHARED_FILE(single, "1.2-with-color.copc.laz");
    TARVIK_REQUIRE_SHARED_FILE(paged, "simple_with_page.copc.laz");
    CopcFile a, b;
    std::string error;
    ASSERT_TRUE(a.open(single, &error)) << error;
    ASSERT_TRUE(b.open(paged, &error)) << error;
    // Offsets and byte sizes are left out of the key, since the two files may place their chunks
    // differently; sorting removes differences in the order in which pages were read.
    auto keys = [](const CopcFile& f) {
        std::vector<std::tuple<int, int, int, int, std::uint64_t>> k;
        for (const CopcNode& n : f.nodes())
            k.emplace_back(n.key.depth, n.key.x, n.key.y, n.key.z, n.point_count);
        std::sort(k.begin(), k.end());
        return k;
    };
    EXPECT_EQ(keys(a), keys(b));
}

TEST(CopcReader, ConcurrentReadsOfOneFileAgree) {
    TARVIK_REQUIRE_SHARED_FILE(path, "1.2-with-color.copc.laz");
    std::vector<Point> reference;
    bool colour = false;
    std::string error;
    ASSERT_TRUE(read_copc_points(path, CopcReadRequest{}, reference, colour, error)) << error;
    // Sized before any thread starts, so each thread writes to its own element and nothing is
    // reallocated underneath it.
    std::vector<std::vector<Point>> results(4);
    // A vector of int and not of bool: vector<bool> packs several flags into one word, and threads
    // writing neighbouring flags would race.
    std::vector<int> ok(results.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            bool c = false;
            std::string e;
            ok[t] = read_copc_points(path, CopcReadRequest{}, results[t], c, e) ? 1 : 0;
        });
    for (std::thread& t : threads)
        t.join();
    for (std::size_t t = 0; t < results.size(); ++t) {
        ASSERT_EQ(ok[t], 1);
        ASSERT_EQ(results[t].size(), reference.size());
        for (std::size_t i = 0; i < reference.size(); ++i)
            ASSERT_TRUE(point_key(results[t][i]) == point_key(reference[i]));
    }
}

// --- damaged files ----------------------------------------------------------

struct Entry {
    // Byte position of the entry within the file, so that a damage case can patch its fields in
    // place.
    std::size_t at;
    CopcNodeKey key;
    std::uint64_t offset;
    // A count of -1 marks an entry that refers to a child page, and a positive count marks a node
    // with points; the damage test picks its targets by this.
    std::int32_t size, count;
};

// Splits a hierarchy page into its 32-byte entries: four key values at 0 to 15, the offset at 16,
// the byte size at 24 and the count at 28. A trailing partial entry is ignored, so 33 bytes give
// one entry. The casts to signed matter, because a stored 0xFFFFFFFF has to read as -1.
std::vector<Entry> page_entries(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t size) {
    std::vector<Entry> out;
    for (std::size_t e = at; e + 32 <= at + size; e += 32)
        out.push_back({e,
                       {static_cast<std::int32_t>(test::get_u32(bytes, e)),
                        static_cast<std::int32_t>(test::get_u32(bytes, e + 4)),
                        static_cast<std::int32_t>(test::get_u32(bytes, e + 8)),
                        static_cast<std::int32_t>(test::get_u32(bytes, e + 12))},
                       test::get_u64(bytes, e + 16),
                       static_cast<std::int32_t>(test::get_u32(bytes, e + 24)),
                       static_cast<std::int32_t>(test::get_u32(bytes, e + 28))});
    return out;
}

TEST(CopcReader, DamagedHierarchiesFailWithAClearMessage) {
    TARVIK_REQUIRE_SHARED_FILE(source, "simple_with_page.copc.laz");
    const std::vector<std::uint8_t> original = test::read_bytes(source);
    CopcFile file;
    std::string error;
    ASSERT_TRUE(file.open(source, &error)) << error;
    const las::LasVlr* info = las::find_vlr(file.header(), "copc", 1);
    ASSERT_NE(info, nullptr);
    // The info record's payload sits right after its 54-byte header; find it by content.
    const auto found = std::search(original.begin(), original.end(), info->data.begin(), info->data.end());
    ASSERT_NE(found, original.end());
    // Start of the info payload. The cases patch it relative to this: centre x at 0, half size at
    // 24, root page offset at 40 and root page size at 48.
    const std::size_t info_at = static_cast<std::size_t>(found - original.begin());
    const std::size_t root = static_cast<std::size_t>(file.info().root_hierarchy_offset);
    const std::vector<Entry> entries =
        page_entries(original, root, static_cast<std::size_t>(file.info().root_hierarchy_size));
    // The root page must hold both kinds of entry, because some cases damage a page reference and
    // others a node.
    const auto pointer = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.count == -1; });
    const auto node = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.count > 0; });
    ASSERT_NE(pointer, entries.end());
    ASSERT_NE(node, entries.end());

    struct Damage {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> apply;
        const char* message;
    };
    const std::uint64_t size = original.size();
    // Each value breaks one rule. A root size of 33 is one entry plus a byte. A child page at size
    // - 16 starts inside the file, but 16 bytes cannot hold one entry. Raising one node's count by
    // 1 pushes the sum past the header's total. A level has 2 to the power of depth cells per
    // axis, so cell 1048576 is far outside at the depths of this file.
    const std::vector<Damage> cases = {
        {"root page beyond the end", [&](auto& b) { test::put_u64(b, info_at + 40, size + 100); },
         "lies outside the file"},
        {"root page of a partial entry", [&](auto& b) { test::put_u64(b, info_at + 48, 33); },
         "not a whole number of 32-byte entries"},
        {"child page beyond the end", [&](auto& b) { test::put_u64(b, pointer->at + 16, size - 16); },
         "lies outside the file"},
        {"child page pointing back at the root",
         [&](auto& b) {
             // Offset and size are both redirected, so the reference describes a well-formed page
             // and can fail only because that page was visited before. Following it would lead
             // round a cycle.
             test::put_u64(b, pointer->at + 16, root);
             test::put_u32(b, pointer->at + 24, static_cast<std::uint32_t>(file.info().root_hierarchy_size));
         },
         "already read"},
        {"chunk beyond the end", [&](auto& b) { test::put_u64(b, node->at + 16, size + 1); },
         "outside the point data"},
        {"chunk inside the header", [&](auto& b) { test::put_u64(b, node->at + 16, 10); }, "outside the point data"},
        {"more points than the header", [&](auto& b) { test::put_u32(b, node->at + 28, node->count + 1); },
         "but the header declares"},
        {"depth out of range", [&](auto& b) { test::put_u32(b, node->at, 99); }, "invalid depth"},
        {"cell outside the octree", [&](auto& b) { test::put_u32(b, node->at + 4, 1u << 20); },
         "outside the octree"},
        {"chunk cut short", [&](auto& b) { test::put_u32(b, node->at + 24, 6); }, "COPC node "},
        {"zero half size", [&](auto& b) { test::put_u64(b, info_at + 24, 0); }, "half size"},
        {"half size beyond the double range",
         [&](auto& b) {
             // The value is finite, but doubling it exceeds the largest double, about 1.8e308, so
             // a cube side computed from it becomes infinite.
             const double huge = 1e308;
             std::memcpy(&b[info_at + 24], &huge, 8);
         },
         "does not fit the file's bounds"},
        {"centre beside the points",
         [&](auto& b) {
             // Ten half sizes away, the moved cube covers 9 to 11 half sizes from the old centre
             // and no longer overlaps the original one.
             const double moved = file.info().center_x + 10.0 * file.info().halfsize;
             std::memcpy(&b[info_at], &moved, 8);
         },
         "does not fit the file's bounds"},
        {"half size far larger than the cube the points were filed by",
         [&](auto& b) {
             // This cube still encloses all the points, so checking containment alone would accept
             // it; the size has to be compared with the bounds as well.
             const double larger = 1000.0 * file.info().halfsize;
             std::memcpy(&b[info_at + 24], &larger, 8);
         },
         "does not fit the file's bounds"},
    };
    test::TempDir dir;
    for (const Damage& d : cases) {
        // Each case starts from an intact copy, so damage does not add up from one case to the
        // next.
        std::vector<std::uint8_t> bytes = original;
        d.apply(bytes);
        const std::filesystem::path path = dir / "damaged.copc.laz";
        test::write_bytes(path, bytes);
        // Three points and a set colour flag go in, so the checks below show that a failed read
        // clears its outputs.
        std::vector<Point> points(3);
        bool colour = true;
        std::string message;
        EXPECT_FALSE(read_copc_points(path, CopcReadRequest{}, points, colour, message)) << d.name;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(message.rfind("COPC read failed: ", 0), 0u) << d.name << ": " << message;
        EXPECT_NE(message.find(d.message), std::string::npos) << d.name << ": " << message;
        EXPECT_TRUE(points.empty()) << d.name;
        EXPECT_FALSE(colour) << d.name;
    }
}

// --- synthetic files --------------------------------------------------------

RawPointFields raw_point(double x, double y, double z) {
    RawPointFields p;
    p.x = static_cast<std::int32_t>(std::lround(x * 100.0));
    p.y = static_cast<std::int32_t>(std::lround(y * 100.0));
    p.z = static_cast<std::int32_t>(std::lround(z * 100.0));
    return p;
}

// 100 points on a 10 x 10 m grid: 16 in the root, the others in the depth-1
// octants below z = 5, and every point with an odd column also listed once
// more at depth 2 (so level 2 adds points a resolution must leave out).
TestCopc grid_copc() {
    // Each point goes into exactly one node: 16 into the root, 42 at depth 1 for even i and 42 at
    // depth 2 for odd i, 100 in all. Levels 0 and 1 together hold 58.
    TestCopc copc;
    copc.center_x = 5.0, copc.center_y = 5.0, copc.center_z = 5.0;
    copc.halfsize = 5.0;
    copc.spacing = 3.0;
    TestCopcNode root{{0, 0, 0, 0}, {}};
    std::map<std::tuple<int, int, int, int>, TestCopcNode> nodes;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) {
            const double x = i * 10.0 / 9.0, y = j * 10.0 / 9.0;
            // z runs from 1.0 to 1.9, below the smallest cell edge of 2.5, so the z index of every
            // node is 0.
            RawPointFields p = raw_point(x, y, 1.0 + 0.1 * i);
            // The intensity carries the grid position, so a test can tell from a read point where
            // it was filed: i = 3, j = 6 gives 36.
            p.intensity = static_cast<std::uint16_t>(i * 10 + j);
            if (i % 3 == 0 && j % 3 == 0) {
                root.points.push_back(p);
                continue;
            }
            const int depth = (i % 2 == 1) ? 2 : 1;
            const double edge = 10.0 / (1 << depth);
            // The last column lies on the cube's upper face: 10 / 2.5 = 4, while depth 2 has cells
            // 0 to 3. The minimum puts it into cell 3.
            const int cx = std::min(static_cast<int>(x / edge), (1 << depth) - 1);
            const int cy = std::min(static_cast<int>(y / edge), (1 << depth) - 1);
            TestCopcNode& n = nodes[{depth, cx, cy, 0}];
            // The map lookup creates a node with a default key on first use, so the key is set
            // here; repeating it for later points changes nothing.
            n.key = {depth, cx, cy, 0};
            n.points.push_back(p);
        }
    // Stored deepest first, so node order and file order differ.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        copc.nodes.push_back(it->second);
    copc.nodes.push_back(root);
    return copc;
}

TEST(CopcReader, LoadWithAPointLimitAsksForAMatchingResolution) {
    test::TempDir dir;
    const std::filesystem::path path = dir / "grid.copc.laz";
    write_test_copc(path, grid_copc());

    std::vector<CopcReadRequest> seen;
    set_copc_request_observer([&](const CopcReadRequest& r) { seen.push_back(r); });
    PointCloud cloud;
    std::string error;
    const bool loaded = cloud.load(path, 25, PointCloudLoadTransform{}, error);
    // The observer refers to a local vector. It is removed before the first ASSERT, which could
    // leave the test early and leave a dangling reference behind.
    set_copc_request_observer(nullptr);
    ASSERT_TRUE(loaded) << error;
    ASSERT_EQ(seen.size(), 1u);
    // 1.7 lies between the spacing of the root, 3.0, and that of depth 1, 1.5. The read therefore
    // covers 16 + 42 = 58 points, of which the limit keeps 25.
    EXPECT_NEAR(seen[0].resolution, 1.7, 1e-12);
    EXPECT_EQ(seen[0].max_points, 25u);
    EXPECT_LE(cloud.points.size(), 25u);
    EXPECT_EQ(cloud.points.size(), 25u); // levels 0 and 1 hold more than 25

    // Resolution 1.7 stops at level 1 (spacing 1.5): the root and depth-1 points.
    CopcReadRequest request;
    request.resolution = 1.7;
    std::vector<Point> points;
    bool colour = false;
    ASSERT_TRUE(read_copc_points(path, request, points, colour, error)) << error;
    // The expected count comes from the generator's own nodes, so it follows any change to the
    // grid.
    std::size_t expected = 0;
    for (const TestCopcNode& n : grid_copc().nodes)
        expected += n.key.depth <= 1 ? n.points.size() : 0;
    EXPECT_EQ(points.size(), expected);
    EXPECT_LT(points.size(), 100u);
    // The first 16 points come from the root although it is stored last.
    request = CopcReadRequest{};
    request.max_points = 16;
    ASSERT_TRUE(read_copc_points(path, request, points, colour, error)) << error;
    ASSERT_EQ(points.size(), 16u);
    for (const Point& p : points) {
        // Undoes the intensity encoding: 36 gives i = 3 and j = 6, a root point, while 37 gives j
        // = 7 and would fail.
        const int i = p.intensity / 10, j = p.intensity % 10;
        EXPECT_TRUE(i % 3 == 0 && j % 3 == 0) << p.intensity;
    }
}

TEST(CopcReader, ColourIsScaledOrCappedAndMissingColourStaysWhite) {
    test::TempDir dir;
    TestCopc copc;
    copc.center_x = copc.center_y = copc.center_z = 50.0;
    copc.halfsize = 50.0;
    TestCopcNode root{{0, 0, 0, 0}, {}};
    RawPointFields a = raw_point(10, 10, 10), b = raw_point(20, 20, 20);
    a.red = 200, a.green = 100, a.blue = 0;
    b.red = 65535, b.green = 65535, b.blue = 0;
    root.points = {a, b};
    copc.nodes = {root};
    const std::filesystem::path with_colour = dir / "rgb.copc.laz";
    write_test_copc(with_colour, copc);
    // The same points are written again in a format without colour, so the colour values set above
    // must not reach the reader.
    copc.point_format = 6;
    const std::filesystem::path without_colour = dir / "plain.copc.laz";
    write_test_copc(without_colour, copc);

    struct Case {
        bool eight_bit;
        std::uint8_t a[3], b[3];
    };
    // By default values are scaled from 16 bits: 200 of 65535 is less than one step of 255 and
    // becomes 0, and 65535 becomes 255. With eight_bit_colour set, 200 stays as it is and 65535 is
    // capped at 255.
    for (const Case& c : {Case{false, {0, 0, 0}, {255, 255, 0}}, Case{true, {200, 100, 0}, {255, 255, 0}}}) {
        CopcReadRequest request;
        request.eight_bit_colour = c.eight_bit;
        std::vector<Point> points;
        bool colour = false;
        std::string error;
        ASSERT_TRUE(read_copc_points(with_colour, request, points, colour, error)) << error;
        ASSERT_EQ(points.size(), 2u);
        EXPECT_TRUE(colour);
        // The two points are told apart by x, 10 against 20, so the test does not depend on their
        // order in the result.
        const Point& pa = points[0].x < points[1].x ? points[0] : points[1];
        const Point& pb = points[0].x < points[1].x ? points[1] : points[0];
        EXPECT_EQ(pa.has_rgb, 1);
        // The extra parentheses keep the commas inside the braces from being taken as macro
        // arguments.
        EXPECT_EQ((std::vector<int>{pa.red, pa.green, pa.blue}), (std::vector<int>{c.a[0], c.a[1], c.a[2]}));
        EXPECT_EQ((std::vector<int>{pb.red, pb.green, pb.blue}), (std::vector<int>{c.b[0], c.b[1], c.b[2]}));
    }
    std::vector<Point> points;
    // Starts as true so that the check below proves the read resets it.
    bool colour = true;
    std::string error;
    ASSERT_TRUE(read_copc_points(without_colour, CopcReadRequest{}, points, colour, error)) << error;
    ASSERT_EQ(points.size(), 2u);
    EXPECT_FALSE(colour);
    for (const Point& p : points)
        EXPECT_TRUE(p.red == 255 && p.green == 255 && p.blue == 255 && p.has_rgb == 0);
}

TEST(CopcReader, AttributesShiftAndScaleReachThePoint) {
    test::TempDir dir;
    TestCopc copc;
    copc.point_format = 6;
    copc.center_x = 1000.0, copc.center_y = 2000.0, copc.center_z = 0.0;
    copc.halfsize = 100.0;
    RawPointFields p = raw_point(1012.34, 2056.78, 9.01);
    // The numeric fields differ from one another so that a mix-up shows. Class 40 does not fit the
    // five bits older point formats have for it, so a reader that masks to those bits would fail.
    p.intensity = 777, p.return_number = 3, p.number_of_returns = 5, p.classification = 40;
    p.synthetic = 1, p.overlap = 1, p.scan_direction = 1, p.edge_of_flight_line = 1, p.scanner_channel = 2;
    p.scan_angle = -1500, p.user_data = 9, p.point_source_id = 4321, p.gps_time = 123456.5;
    copc.nodes = {{{0, 0, 0, 0}, {p}}};
    const std::filesystem::path path = dir / "one.copc.laz";
    write_test_copc(path, copc);
    CopcReadRequest request;
    request.shift_x = -1000.0, request.shift_y = -2000.0, request.shift_z = 1.0;
    request.scale = 2.0;
    std::vector<Point> points;
    bool colour = true;
    std::string error;
    ASSERT_TRUE(read_copc_points(path, request, points, colour, error)) << error;
    ASSERT_EQ(points.size(), 1u);
    const Point& q = points[0];
    // The shift is applied before the scale: (1012.34 - 1000) * 2 = 24.68. The exact comparison
    // requires the arithmetic to be done in double and rounded to float once at the end.
    EXPECT_EQ(q.x, static_cast<float>((1012.34 - 1000.0) * 2.0));
    EXPECT_EQ(q.y, static_cast<float>((2056.78 - 2000.0) * 2.0));
    EXPECT_EQ(q.z, static_cast<float>((9.01 + 1.0) * 2.0));
    EXPECT_EQ(q.intensity, 777);
    EXPECT_EQ(q.return_number, 3);
    EXPECT_EQ(q.number_of_returns, 5);
    EXPECT_EQ(q.classification, 40);
    // Equality and not a mask test, so a flag that was never set in the record fails too.
    EXPECT_EQ(q.flags, kPointFlagSynthetic | kPointFlagOverlap | kPointFlagScanDirection | kPointFlagEdgeOfFlightLine);
    EXPECT_EQ(q.scanner_channel, 2);
    // The raw angle counts steps of 0.006 degrees: -1500 * 0.006 = -9.
    EXPECT_FLOAT_EQ(q.scan_angle, -9.0f);
    EXPECT_EQ(q.user_data, 9);
    EXPECT_EQ(q.point_source_id, 4321);
    EXPECT_EQ(q.gps_time, 123456.5);
    EXPECT_EQ(q.tree_id, 0u);
    EXPECT_EQ(q.source_index, 0u);
}

TEST(CopcReader, RecognitionReadsOnlyTheRecordHeaders) {
    TestCopc copc;
    copc.info_second = true;
    copc.nodes = {{{0, 0, 0, 0}, {raw_point(0.1, 0.2, 0.3)}}};
    test::TestCopcLayout layout;
    const std::vector<std::uint8_t> valid = test::build_test_copc(copc, &layout);
    // Start of the info record's own header. Its user ID begins at byte 2, so "copc" fills bytes 2
    // to 5 and bytes 6 to 17 are padding; the record number follows at 18.
    const std::size_t info = layout.info_vlr_header;
    const std::uint16_t header_size = test::get_u16(valid, 94);

    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> apply;
        bool copc;
    };
    // The patches at 94 and 96 change the header size and the start of the point data. That start
    // is a four-byte field ending at byte 100, so a header of 99 bytes cannot contain it. The last
    // case moves the point data to the info record itself, which leaves that record outside the
    // space for records.
    const std::vector<Case> cases = {
        {"info record second", [](auto&) {}, true},
        {"record 1000 only", [&](auto& b) { test::put_u16(b, info + 18, 1000); }, false},
        {"user ID padded with spaces",
         [&](auto& b) {
             for (std::size_t k = info + 6; k < info + 18; ++k)
                 b[k] = ' ';
         },
         true},
        {"user ID longer than copc", [&](auto& b) { b[info + 6] = 'x'; }, false},
        {"header size below 100", [&](auto& b) { test::put_u16(b, 94, 99); }, false},
        {"points start at the header end", [&](auto& b) { test::put_u32(b, 96, header_size); }, false},
        {"wrong signature", [&](auto& b) { b[0] = 'X'; }, false},
        {"records declared beyond the point data",
         [&](auto& b) { test::put_u32(b, 96, static_cast<std::uint32_t>(info)); }, false},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = valid;
        c.apply(bytes);
        const std::filesystem::path path = dir / "probe.laz";
        test::write_bytes(path, bytes);
        EXPECT_EQ(is_copc_file(path), c.copc) << c.name;
    }
    // A file that does not exist must give a plain false and not an exception.
    EXPECT_FALSE(is_copc_file(dir / "missing.copc.laz"));
}

TEST(CopcReader, NonCopcInputsAreRefusedWithTheirMessages) {
    test::TempDir dir;
    const std::filesystem::path path = dir / "plain.las";
    test::RawLas las;
    las.records.push_back(test::raw_point_record(RawPointFields{}, 0, 20));
    test::write_bytes(path, test::build_raw_las(las));
    // Points, colour flag and point count all start with non-default values, so the checks show
    // that a refusal resets them.
    std::vector<Point> points(2);
    bool colour = true;
    std::string error;
    EXPECT_FALSE(read_copc_points(path, CopcReadRequest{}, points, colour, error));
    EXPECT_EQ(error, "Input is not COPC.");
    EXPECT_TRUE(points.empty());
    EXPECT_FALSE(colour);
    CopcSummary summary;
    summary.point_count = 5;
    EXPECT_FALSE(read_copc_header(path, summary, error));
    // The same string already holds the first message, so an exact match also shows that it was
    // replaced. The two functions word the refusal differently.
    EXPECT_EQ(error, "File does not contain the COPC info VLR.");
    EXPECT_FALSE(summary.is_copc);
    EXPECT_EQ(summary.point_count, 0u);
}

TEST(CopcReader, SummaryIsTheHeaderCountAndBounds) {
    test::TempDir dir;
    const std::filesystem::path path = dir / "grid.copc.laz";
    write_test_copc(path, grid_copc());
    CopcSummary summary;
    std::string error;
    ASSERT_TRUE(read_copc_header(path, summary, error)) << error;
    EXPECT_TRUE(summary.is_copc);
    // The count covers all three levels, not just the root's 16 points.
    EXPECT_EQ(summary.point_count, 100u);
    EXPECT_DOUBLE_EQ(summary.min_x, 0.0);
    EXPECT_DOUBLE_EQ(summary.max_x, 10.0);
    EXPECT_DOUBLE_EQ(summary.max_y, 10.0);
    EXPECT_DOUBLE_EQ(summary.min_z, 1.0);
    // The top row is 1.0 + 0.1 * 9 = 1.9. The comparison allows a few units in the last place,
    // because bounds in hundredths are not exact in binary.
    EXPECT_DOUBLE_EQ(summary.max_z, 1.9);
}

} // namespace
} // namespace tarvik
