// The Catalog Clip: its file names, name field, output folder and writer
// count; the clip of hand-made tile clouds (overlapping polygons, holes,
// merged mode, tiles with other offsets, write and read failures); and on the
// four real bcts tiles, the clip of a Catalog run's normalised tile clouds
// against the clip of the whole merged source cloud.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "catalog/bcts_own_ground_run.h"
#include "catalog/catalog_clip.h"
#include "catalog/catalog_pipeline.h"
#include "metrics/polygon_cloud_metrics.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "runtime/worker_pool.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

using tarvik::test::BctsOwnGroundRun;

using Ring = std::vector<std::pair<double, double>>;

Ring square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

MetricPolygon polygon(std::int64_t id, const std::string& name, std::vector<Ring> rings)
{
    MetricPolygon p;
    p.id = id;
    p.name = name;
    p.rings = std::move(rings);
    return p;
}

// A tile cloud of points at whole positions given in world metres, each
// with its index as GPS time; scale 1 cm, offsets as given, a WKT record.
void write_tile(const fs::path& path, const std::vector<std::pair<double, double>>& points, double offset_x,
                double offset_y, double first_time)
{
    las::LasHeader h;
    h.version_minor = 2;
    h.point_data_format = 1;
    h.point_data_record_length = 28;
    h.scale_x = h.scale_y = h.scale_z = 0.01;
    h.offset_x = offset_x;
    h.offset_y = offset_y;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(h));
    const std::string wkt = "PROJCS[\"test\"]";
    ASSERT_TRUE(writer.add_vlr("LASF_Projection", 2112, "OGC WKT", std::vector<std::uint8_t>(wkt.begin(), wkt.end())));
    ASSERT_TRUE(writer.open_writer(path, path.extension() == ".laz")) << writer.get_error();
    double time = first_time;
    for (const auto& [x, y] : points) {
        las::LasPoint& p = writer.point();
        p = las::LasPoint{};
        p.x = static_cast<std::int32_t>(std::lround((x - offset_x) / 0.01));
        p.y = static_cast<std::int32_t>(std::lround((y - offset_y) / 0.01));
        p.z = 1234;
        p.return_number = p.number_of_returns = 1;
        p.gps_time = time++;
        ASSERT_TRUE(writer.write_point()) << writer.get_error();
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

// The GPS times of a file's points, and its header.
std::multiset<double> times_of(const fs::path& path, las::LasHeader* header = nullptr)
{
    std::multiset<double> times;
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(path)) << path;
    if (header)
        *header = reader.header();
    for (std::uint64_t i = 0; i < reader.point_count() && reader.read_point(); ++i)
        times.insert(reader.point().gps_time);
    return times;
}

TEST(CatalogClipNames, FileNamesNameFieldFolderAndWriters)
{
    const struct {
        std::int64_t id;
        const char* name;
        const char* file;
    } names[] = {{12, "Plot #7/A", "clip_12_Plot__7_A.laz"},
                 {3, "###", "clip_3_polygon.laz"},
                 {4, "", "clip_4_polygon.laz"},
                 {5, "stand-9_b__", "clip_5_stand-9_b.laz"},
                 {6, "\xc3\xa9t\xc3\xa9", "clip_6___t.laz"}};
    for (const auto& n : names)
        EXPECT_EQ(catalog_clip_file_name(n.id, n.name), n.file) << n.name;

    // Names match ignoring case; an empty value is passed over.
    std::vector<MetricPolygon> polygons = {polygon(1, "reader", {}), polygon(2, "kept", {})};
    polygons[0].attributes = {{"ID", ""}, {"id", "P1"}, {"plot", "X"}};
    polygons[1].attributes = {{"plot", "Y"}};
    apply_catalog_clip_name_field(polygons, "");
    EXPECT_EQ(polygons[0].name, "reader");
    apply_catalog_clip_name_field(polygons, "Id");
    EXPECT_EQ(polygons[0].name, "P1");
    EXPECT_EQ(polygons[1].name, "kept");

    const fs::path run = "/w/Run_7";
    const fs::path products = run / "Products";
    EXPECT_EQ(catalog_clip_output_folder("", run, products), products / "Clip");
    EXPECT_EQ(catalog_clip_output_folder("/p/TarvikFlow/Products/Clip", run, products), products / "Clip");
    EXPECT_EQ(catalog_clip_output_folder("/p/tarvikflow/PRODUCTS/clip", run, products), products / "Clip");
    EXPECT_EQ(catalog_clip_output_folder("/out", run, products), fs::path("/out/Run_7"));
    EXPECT_EQ(catalog_clip_output_folder("/p/TarvikFlow/Products/DTM", run, products),
              fs::path("/p/TarvikFlow/Products/DTM/Run_7"));

    EXPECT_EQ(catalog_clip_writer_count(8, 2, 3), 2);
    EXPECT_EQ(catalog_clip_writer_count(8, 0, 3), 3);
    EXPECT_EQ(catalog_clip_writer_count(0, 0, 5), 1);
    EXPECT_EQ(catalog_clip_writer_count(4, 16, 9), 4);
    EXPECT_EQ(catalog_clip_writer_count(4, 0, 0), 1);
}

// Two tiles side by side meeting at x = 100, the second with other offsets:
// points every metre from (90.5, 0.5) to (109.5, 9.5).
struct TwoTiles {
    test::TempDir dir;
    std::vector<fs::path> clouds{dir / "a_normalized.laz", dir / "b_normalized.las"};
    std::map<double, std::pair<double, double>> where; // GPS time -> position
    TwoTiles()
    {
        std::vector<std::pair<double, double>> a, b;
        for (int y = 0; y < 10; ++y)
            for (int x = 90; x < 110; ++x)
                (x < 100 ? a : b).emplace_back(x + 0.5, y + 0.5);
        write_tile(clouds[0], a, 0.0, 0.0, 0.0);
        write_tile(clouds[1], b, 50.0, -20.0, 1000.0);
        for (std::size_t i = 0; i < a.size(); ++i)
            where[static_cast<double>(i)] = a[i];
        for (std::size_t i = 0; i < b.size(); ++i)
            where[1000.0 + static_cast<double>(i)] = b[i];
    }
    // The GPS times of the points inside `p` by the containment test alone.
    std::multiset<double> inside(const MetricPolygon& p, const std::vector<MetricPolygon>& before = {}) const
    {
        std::multiset<double> times;
        for (const auto& [time, xy] : where) {
            bool earlier = false;
            for (const MetricPolygon& q : before)
                earlier = earlier || polygon_contains_point(xy.first, xy.second, q);
            if (!earlier && polygon_contains_point(xy.first, xy.second, p))
                times.insert(time);
        }
        return times;
    }
};

TEST(CatalogClip, PolygonsAcrossTilesTakeEachPointOnceFirstPolygonFirst)
{
    TwoTiles t;
    // A ring across the tile border with a hole, a polygon overlapping it, one
    // that no point reaches and one that lies in the hole only.
    const MetricPolygon holed = polygon(12, "Plot #7/A", {square(95, 1, 105, 9), square(99, 4, 101, 6)});
    const MetricPolygon overlap = polygon(3, "###", {square(103, 0, 108, 5)});
    const MetricPolygon away = polygon(7, "away", {square(500, 500, 510, 510)});
    const MetricPolygon hole = polygon(8, "hole", {square(99.2, 4.2, 100.8, 5.8)});
    CatalogClipRequest request;
    request.tile_clouds = t.clouds;
    request.polygons = {holed, overlap, away, hole};
    request.folder = t.dir / "out";
    // The processing-cores setting caps the writers (the calling thread is one).
    const int cores = processing_cores_limit;
    processing_cores_limit = 2;
    const CatalogClipResult result = run_catalog_clip_files(request);
    processing_cores_limit = cores;
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.points_read, 200u);
    ASSERT_EQ(result.files.size(), 3u);
    EXPECT_EQ(result.writers, std::min(hardware_thread_count(), 2));

    const std::multiset<double> first = t.inside(holed);
    const std::multiset<double> second = t.inside(overlap, {holed});
    const std::multiset<double> fourth = t.inside(hole, {holed, overlap, away});
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(fourth.size(), 4u); // the points in the hole of the first polygon
    const std::vector<std::pair<std::string, std::multiset<double>>> expected = {
        {"clip_12_Plot__7_A.laz", first}, {"clip_3_polygon.laz", second}, {"clip_8_hole.laz", fourth}};
    std::uint64_t clipped = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const CatalogClipFile& file = result.files[i];
        EXPECT_EQ(file.path, request.folder / expected[i].first);
        EXPECT_TRUE(file.written) << file.error;
        EXPECT_EQ(file.points, expected[i].second.size());
        las::LasHeader header;
        EXPECT_EQ(times_of(file.path, &header), expected[i].second) << file.path;
        // The first tile cloud's quantisation and CRS record; positions kept
        // though the second tile stores them with other offsets.
        EXPECT_EQ(header.offset_x, 0.0);
        EXPECT_EQ(header.scale_x, 0.01);
        ASSERT_FALSE(header.vlrs.empty());
        EXPECT_EQ(header.vlrs.front().user_id, "LASF_Projection");
        clipped += file.points;
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(file.path));
        for (std::uint64_t k = 0; k < reader.point_count(); ++k) {
            ASSERT_TRUE(reader.read_point());
            const auto [x, y] = t.where.at(reader.point().gps_time);
            EXPECT_NEAR(reader.point().x * 0.01, x, 1e-9);
            EXPECT_NEAR(reader.point().y * 0.01, y, 1e-9);
            EXPECT_EQ(reader.point().z, 1234);
        }
    }
    EXPECT_EQ(result.points_clipped, clipped);
    EXPECT_FALSE(fs::exists(request.folder / "clip_7_away.laz"));

    // Merged: one file of every point any polygon took, each once.
    request.separate = false;
    request.folder = t.dir / "merged";
    const CatalogClipResult merged = run_catalog_clip_files(request);
    ASSERT_TRUE(merged.error.empty()) << merged.error;
    ASSERT_EQ(merged.files.size(), 1u);
    EXPECT_EQ(merged.files[0].path, request.folder / "ALL_POLYGONS.laz");
    std::multiset<double> all = first;
    all.insert(second.begin(), second.end());
    all.insert(fourth.begin(), fourth.end());
    EXPECT_EQ(times_of(merged.files[0].path), all);

    // No point inside any polygon: no file.
    request.polygons = {away};
    request.folder = t.dir / "none";
    const CatalogClipResult none = run_catalog_clip_files(request);
    EXPECT_TRUE(none.error.empty());
    EXPECT_TRUE(none.files.empty());
    EXPECT_FALSE(fs::exists(request.folder / "ALL_POLYGONS.laz"));
}

TEST(CatalogClip, AFileThatCannotBeWrittenLeavesTheOthersAndAnUnreadableCloudWritesNothing)
{
    TwoTiles t;
    CatalogClipRequest request;
    request.tile_clouds = t.clouds;
    request.polygons = {polygon(1, "a", {square(90, 0, 95, 5)}), polygon(2, "b", {square(95, 0, 100, 5)}),
                        polygon(3, "c", {square(100, 0, 105, 5)})};
    request.folder = t.dir / "out";
    // A folder in the place of the second file: it cannot be written.
    fs::create_directories(request.folder / "clip_2_b.laz" / "inside");
    const CatalogClipResult result = run_catalog_clip_files(request);
    ASSERT_TRUE(result.error.empty()) << result.error;
    ASSERT_EQ(result.files.size(), 3u);
    EXPECT_TRUE(result.files[0].written) << result.files[0].error;
    EXPECT_FALSE(result.files[1].written);
    EXPECT_FALSE(result.files[1].error.empty());
    EXPECT_TRUE(result.files[2].written) << result.files[2].error;
    EXPECT_EQ(times_of(result.files[2].path).size(), 25u);
    EXPECT_TRUE(fs::is_directory(request.folder / "clip_2_b.laz" / "inside"));
    for (const auto& entry : fs::directory_iterator(request.folder))
        EXPECT_EQ(entry.path().extension(), ".laz") << entry.path(); // no temporary file left

    // More clipped points than the memory budget holds: an error, no file.
    request.folder = t.dir / "small_budget";
    request.memory_budget = 28 * 10;
    const CatalogClipResult full = run_catalog_clip_files(request);
    EXPECT_NE(full.error.find("memory"), std::string::npos) << full.error;
    EXPECT_TRUE(full.files.empty());
    EXPECT_FALSE(fs::exists(request.folder));
    request.memory_budget = 0;

    // A truncated tile cloud: an error, and no file at all.
    const fs::path broken = t.dir / "broken.las";
    fs::copy_file(t.clouds[1], broken);
    fs::resize_file(broken, fs::file_size(broken) - 100);
    request.tile_clouds = {t.clouds[0], broken};
    request.folder = t.dir / "broken_out";
    const CatalogClipResult failed = run_catalog_clip_files(request);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_TRUE(failed.files.empty());
    EXPECT_FALSE(fs::exists(request.folder));

    // A missing tile cloud or no polygon: an error.
    request.tile_clouds = {t.dir / "missing.laz"};
    EXPECT_FALSE(run_catalog_clip_files(request).error.empty());
    request.tile_clouds = t.clouds;
    request.polygons.clear();
    EXPECT_FALSE(run_catalog_clip_files(request).error.empty());
}

// Identity of a point in an order-independent checksum: position in the
// stored integers, GPS time, intensity, returns and flight line.
using PointKey = std::tuple<std::int64_t, std::int64_t, double, int, int, int, int>;

PointKey key_of(const las::LasPoint& p, const las::LasHeader& h)
{
    return {std::llround((p.x * h.scale_x + h.offset_x) / h.scale_x), std::llround((p.y * h.scale_y + h.offset_y) / h.scale_y),
            p.gps_time, p.intensity, p.return_number, p.number_of_returns, p.point_source_id};
}

std::uint64_t mix(const PointKey& k)
{
    std::uint64_t h = 0xcbf29ce484222325ull, t = 0;
    std::memcpy(&t, &std::get<2>(k), sizeof t);
    for (std::uint64_t v : {static_cast<std::uint64_t>(std::get<0>(k)), static_cast<std::uint64_t>(std::get<1>(k)), t,
                            static_cast<std::uint64_t>(std::get<3>(k)), static_cast<std::uint64_t>(std::get<4>(k)),
                            static_cast<std::uint64_t>(std::get<5>(k)), static_cast<std::uint64_t>(std::get<6>(k))})
        h = (h ^ v) * 0x100000001b3ull;
    return h;
}

// The sum and xor of the keys' hashes and their count: equal for equal
// multisets in any order.
struct Checksum {
    std::uint64_t count = 0, sum = 0, xored = 0;
    void add(const PointKey& k)
    {
        ++count;
        sum += mix(k);
        xored ^= mix(k) * 0x9e3779b97f4a7c15ull;
    }
    bool operator==(const Checksum&) const = default;
};

// The four bcts tiles as the shared Catalog run normalises them (the files'
// own ground), then two polygons across the tile borders: the clip of the
// tile clouds holds exactly the points the same polygons take from the whole
// merged source cloud, each once, with the sources' scale, offset and CRS.
TEST_F(BctsOwnGroundRun, TileCloudsClipLikeTheWholeMergedCloud)
{
    const CatalogPipelineRun& run = *run_;
    test::TempDir dir;
    std::vector<fs::path> clouds;
    for (const fs::path& source : run.inputs)
        clouds.push_back(catalog_normalized_output_path(run.options, source));

    // A slanted quadrilateral over tiles 1, 2 and 3 with a hole on the border
    // of tiles 2 and 3, and a square on the border of tiles 1 and 2 that the
    // first polygon partly takes before it.
    const std::vector<MetricPolygon> polygons = {
        polygon(1, "across",
                {{{885060, 629350}, {885170, 629330}, {885190, 629760}, {885050, 629740}},
                 square(885100, 629680, 885140, 629720)}),
        polygon(2, "border", {square(885150, 629380, 885210, 629420)})};
    CatalogClipRequest request;
    request.tile_clouds = clouds;
    request.polygons = polygons;
    request.folder = dir / "clip";
    const CatalogClipResult result = run_catalog_clip_files(request);
    ASSERT_TRUE(result.error.empty()) << result.error;
    ASSERT_EQ(result.files.size(), 2u);

    // The whole merged cloud: every record of the four sources.
    std::vector<Checksum> whole(polygons.size());
    las::LasHeader source_header;
    for (const fs::path& source : run.inputs) {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(source)) << reader.get_error();
        const las::LasHeader& h = reader.header();
        source_header = h;
        for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
            ASSERT_TRUE(reader.read_point()) << reader.get_error();
            const double x = reader.point().x * h.scale_x + h.offset_x;
            const double y = reader.point().y * h.scale_y + h.offset_y;
            for (std::size_t p = 0; p < polygons.size(); ++p)
                if (polygon_contains_point(x, y, polygons[p])) {
                    whole[p].add(key_of(reader.point(), h));
                    break;
                }
        }
    }
    for (std::size_t p = 0; p < polygons.size(); ++p) {
        const CatalogClipFile& file = result.files[p];
        ASSERT_TRUE(file.written) << file.error;
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(file.path)) << reader.get_error();
        const las::LasHeader& h = reader.header();
        EXPECT_EQ(h.scale_x, source_header.scale_x);
        EXPECT_EQ(h.scale_y, source_header.scale_y);
        EXPECT_EQ(h.offset_x, source_header.offset_x);
        EXPECT_EQ(h.offset_y, source_header.offset_y);
        EXPECT_EQ(h.vlrs.size(), source_header.vlrs.size());
        for (std::size_t v = 0; v < h.vlrs.size() && v < source_header.vlrs.size(); ++v) {
            EXPECT_EQ(h.vlrs[v].record_id, source_header.vlrs[v].record_id);
            EXPECT_EQ(h.vlrs[v].data, source_header.vlrs[v].data);
        }
        Checksum mine;
        std::set<PointKey> distinct;
        for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
            ASSERT_TRUE(reader.read_point()) << reader.get_error();
            const PointKey k = key_of(reader.point(), h);
            mine.add(k);
            distinct.insert(k);
        }
        std::printf("bcts clip %s: %llu points, the whole merged cloud's clip %llu\n",
                    file.path.filename().string().c_str(), static_cast<unsigned long long>(mine.count),
                    static_cast<unsigned long long>(whole[p].count));
        EXPECT_GT(mine.count, 10000u);
        EXPECT_EQ(distinct.size(), mine.count) << "a point was written twice";
        EXPECT_EQ(mine, whole[p]) << file.path;
    }
}

} // namespace
