#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "metrics/polygon_clip.h"
#include "metrics/polygon_cloud_metrics.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "support/file_size_limit.h"
#include "support/test_support.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

struct SourcePoint {
    double x = 0, y = 0, z = 0;
    double gps = 0;
    std::uint16_t intensity = 0;
    std::uint8_t rn = 1, nr = 1, cls = 1;
};

struct SourceSpec {
    std::uint8_t format = 1;
    std::uint8_t minor = 2;
    std::uint16_t extra = 0;
    double scale = 0.001;
    double offset_x = 0, offset_y = 0;
    bool compress = true;
};

// Writes a source file with the project's own writer.
void write_source(const fs::path& path, const std::vector<SourcePoint>& points, const SourceSpec& spec = {})
{
    las::LasHeader h;
    h.version_minor = spec.minor;
    h.point_data_format = spec.format;
    h.point_data_record_length = static_cast<std::uint16_t>(las::point_format_size(spec.format) + spec.extra);
    h.scale_x = h.scale_y = h.scale_z = spec.scale;
    h.offset_x = spec.offset_x;
    h.offset_y = spec.offset_y;
    las::LasWriter w;
    ASSERT_TRUE(w.set_header(h)) << w.get_error();
    ASSERT_TRUE(w.open_writer(path, spec.compress)) << w.get_error();
    for (const SourcePoint& s : points) {
        las::LasPoint p;
        p.x = static_cast<std::int32_t>(std::lround((s.x - spec.offset_x) / spec.scale));
        p.y = static_cast<std::int32_t>(std::lround((s.y - spec.offset_y) / spec.scale));
        p.z = static_cast<std::int32_t>(std::lround(s.z / spec.scale));
        p.intensity = s.intensity;
        p.gps_time = s.gps;
        if (las::is_extended_point_format(spec.format)) {
            p.extended_point_type = 1;
            p.extended_return_number = s.rn;
            p.extended_number_of_returns = s.nr;
            p.extended_classification = s.cls;
            p.extended_scan_angle = 2500; // 15 degrees
        } else {
            p.return_number = s.rn;
            p.number_of_returns = s.nr;
            p.classification = s.cls;
            p.scan_angle_rank = 15;
        }
        p.rgb = {1000, 2000, 3000, 0};
        p.point_source_id = 77;
        for (std::uint16_t e = 0; e < spec.extra; ++e)
            p.extra_bytes.push_back(static_cast<std::uint8_t>(s.intensity + e));
        w.set_point(p);
        ASSERT_TRUE(w.write_point()) << w.get_error();
    }
    ASSERT_TRUE(w.close_writer()) << w.get_error();
}

// Points on a 1 m lattice at half-metre positions, so no point lies on a
// polygon edge drawn on whole metres. GPS time and intensity derive from the
// position, so two tiles holding the same position hold the same point.
std::vector<SourcePoint> lattice(double x0, double x1, double y0, double y1)
{
    std::vector<SourcePoint> points;
    for (double y = y0 + 0.5; y < y1; y += 1.0)
        for (double x = x0 + 0.5; x < x1; x += 1.0) {
            SourcePoint p;
            p.x = x;
            p.y = y;
            p.z = 100.0 + 0.1 * std::floor(x) + 0.2 * std::floor(y);
            p.gps = x * 1000.0 + y;
            p.intensity = static_cast<std::uint16_t>(static_cast<int>(x * 7 + y * 3) % 4000);
            p.rn = static_cast<std::uint8_t>(1 + static_cast<int>(x) % 2);
            p.nr = 2;
            p.cls = static_cast<std::uint8_t>(static_cast<int>(y) % 3 == 0 ? 2 : 5);
            points.push_back(p);
        }
    return points;
}

MetricPolygon square(std::int64_t id, const std::string& name, double x0, double y0, double x1, double y1)
{
    MetricPolygon p;
    p.id = id;
    p.name = name;
    p.rings = {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}};
    return p;
}

using Xyz = std::tuple<long long, long long, long long>;

Xyz key_of(double x, double y, double z)
{
    return {std::llround(x * 1000), std::llround(y * 1000), std::llround(z * 1000)};
}

struct ReadBack {
    bool ok = false;
    las::LasHeader header;
    std::multiset<Xyz> points;
    std::vector<las::LasPoint> records;
};

ReadBack read_back(const fs::path& path)
{
    ReadBack r;
    las::LasReader reader;
    bool compressed = false;
    if (!reader.open_reader(path, &compressed) || !compressed)
        return r;
    r.header = reader.header();
    while (reader.current_index() < reader.point_count()) {
        if (!reader.read_point())
            return r;
        const las::LasPoint& p = reader.point();
        r.points.insert(key_of(p.x * r.header.scale_x + r.header.offset_x, p.y * r.header.scale_y + r.header.offset_y,
                               p.z * r.header.scale_z + r.header.offset_z));
        r.records.push_back(p);
    }
    r.ok = true;
    return r;
}

std::multiset<Xyz> inside(const std::vector<SourcePoint>& points, const MetricPolygon& polygon)
{
    std::multiset<Xyz> out;
    for (const SourcePoint& p : points)
        if (polygon_contains_point(p.x, p.y, polygon))
            out.insert(key_of(p.x, p.y, p.z));
    return out;
}

std::string file_head(const fs::path& path)
{
    const std::string text = test::read_text_file(path);
    return text.substr(0, 4);
}

struct ClipRun {
    CloudMetricsResult result;
    std::vector<fs::path> outputs;
    std::string error;
};

ClipRun clip(const std::vector<fs::path>& sources, const std::vector<MetricPolygon>& polygons,
             const ClipOutputSpec& spec, const ClipProgress& progress = {}, const ClipPointObserver& observer = {},
             const CloudMetricsParams& params = CloudMetricsParams{})
{
    ClipRun r;
    run_polygon_clip_and_metrics(r.result, sources, polygons, params, spec, r.outputs, r.error, {}, progress,
                                 observer);
    return r;
}

// The two ways the per-polygon records travel: held in memory, or through the
// spill file every few records. Each gets its own output folder.
constexpr std::uint64_t kClipBuffers[] = {std::uint64_t{64} << 20, 1000};

ClipOutputSpec buffered_spec(const fs::path& parent, std::uint64_t budget)
{
    ClipOutputSpec spec;
    spec.folder = parent / ("out" + std::to_string(budget));
    spec.buffer_bytes = budget;
    return spec;
}

CloudMetricsParams elevation_params()
{
    CloudMetricsParams params;
    params.height_mode = 0;
    params.minimum_height = -1e9;
    params.maximum_height = 1e9;
    return params;
}

class PolygonClip : public ::testing::Test {
protected:
    void SetUp() override
    {
        tile_a = lattice(0, 60, 0, 50);
        tile_b = lattice(40, 100, 0, 50);
        write_source(dir / "a.laz", tile_a);
        write_source(dir / "b.laz", tile_b);
        polygons = {square(1, "Plot 1/a", 10, 10, 20, 20), square(2, "B", 70, 30, 80, 40),
                    square(3, "mid", 45, 5, 55, 15)};
    }

    test::TempDir dir;
    std::vector<SourcePoint> tile_a, tile_b;
    std::vector<MetricPolygon> polygons;
};

} // namespace

TEST_F(PolygonClip, TwoOverlappingTilesGiveOneFilePerPlotAndAMergedFileWithoutDuplicates)
{
    ClipOutputSpec spec;
    spec.layout = 3;
    spec.folder = dir / "out" / "plots";
    const ClipRun r = clip({dir / "a.laz", dir / "b.laz"}, polygons, spec, {}, {}, elevation_params());
    ASSERT_TRUE(r.error.empty()) << r.error;
    const std::vector<fs::path> expected_files{spec.folder / "polygon_Plot_1_a.laz", spec.folder / "polygon_B.laz",
                                               spec.folder / "polygon_mid.laz",
                                               spec.folder / "polygon_ALL_PLOTS.laz"};
    EXPECT_EQ(r.outputs, expected_files);
    EXPECT_EQ(r.result.sources_skipped, 0u);
    EXPECT_EQ(r.result.points_scanned, tile_a.size() + tile_b.size());
    // Plot "mid" lies wholly in the overlap: tile b's copies of its points are dropped.
    const std::multiset<Xyz> mid = inside(tile_a, polygons[2]);
    EXPECT_EQ(r.result.duplicates_skipped, mid.size());

    std::multiset<Xyz> all_expected;
    const std::multiset<Xyz> per_plot[] = {inside(tile_a, polygons[0]), inside(tile_b, polygons[1]), mid};
    for (std::size_t i = 0; i < 3; ++i) {
        const ReadBack back = read_back(expected_files[i]);
        ASSERT_TRUE(back.ok) << expected_files[i];
        EXPECT_EQ(file_head(expected_files[i]), "LASF");
        EXPECT_EQ(back.header.point_data_format, 1);
        EXPECT_EQ(back.header.scale_x, 0.001);
        EXPECT_EQ(back.points, per_plot[i]) << i;
        EXPECT_EQ(back.header.point_count(), per_plot[i].size());
        EXPECT_EQ(r.result.rows[i].point_count, per_plot[i].size());
        all_expected.insert(per_plot[i].begin(), per_plot[i].end());
        EXPECT_FALSE(per_plot[i].empty());
    }
    const ReadBack merged = read_back(expected_files[3]);
    ASSERT_TRUE(merged.ok);
    EXPECT_EQ(merged.points, all_expected);
    // Every field of the record is copied.
    const las::LasPoint& p = merged.records.front();
    EXPECT_EQ(p.point_source_id, 77);
    EXPECT_EQ(p.scan_angle_rank, 15);
    EXPECT_NE(p.gps_time, 0.0);

    // The rows equal the resident run over the same (deduplicated) points.
    std::vector<Point> resident;
    PointCloudLoadTransform transform;
    transform.shift_x = 0;
    transform.shift_y = 0;
    for (const auto* tile : {&tile_a, &tile_b})
        for (const SourcePoint& s : *tile) {
            if (tile == &tile_b && s.x < 60.0)
                continue; // the overlap is tile a's
            Point q;
            q.x = static_cast<float>(s.x);
            q.y = static_cast<float>(s.y);
            q.z = static_cast<float>(std::round(s.z * 1000) / 1000);
            q.intensity = s.intensity;
            q.return_number = s.rn;
            q.number_of_returns = s.nr;
            q.classification = s.cls;
            q.scan_angle = 15.0f;
            resident.push_back(q);
        }
    CloudMetricsResult reference;
    run_polygon_cloud_metrics(reference, resident, polygons, nullptr, elevation_params(), {});
    ASSERT_EQ(reference.rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reference.rows[i].point_count, r.result.rows[i].point_count);
        for (const auto& [name, value] : reference.rows[i].metrics) {
            if (name.rfind("class_", 0) == 0 || !std::isfinite(value))
                continue;
            ASSERT_TRUE(r.result.rows[i].metrics.count(name)) << name;
            EXPECT_NEAR(r.result.rows[i].metrics.at(name), value, 1e-3 * std::max(1.0, std::fabs(value))) << name;
        }
    }
}

TEST_F(PolygonClip, ExtendedFormatsKeepTheirRecordsAndExtraBytes)
{
    SourceSpec spec14;
    spec14.format = 7;
    spec14.minor = 4;
    spec14.extra = 3;
    spec14.scale = 0.01;
    spec14.offset_x = 500;
    std::vector<SourcePoint> points = lattice(0, 20, 0, 20);
    for (SourcePoint& p : points)
        p.cls = 40; // beyond the legacy five bits
    write_source(dir / "f7.laz", points, spec14);
    ClipOutputSpec out;
    out.folder = dir / "out";
    const MetricPolygon plot = square(1, "p", 2, 2, 8, 8);
    const ClipRun r = clip({dir / "f7.laz"}, {plot}, out, {}, {}, elevation_params());
    ASSERT_TRUE(r.error.empty()) << r.error;
    const ReadBack back = read_back(out.folder / "polygon_p.laz");
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.header.point_data_format, 7);
    EXPECT_EQ(back.header.point_data_record_length, las::point_format_size(7) + 3);
    EXPECT_EQ(back.header.offset_x, 500.0);
    EXPECT_EQ(back.header.point_count(), 36u);
    EXPECT_EQ(back.points, inside(points, plot));
    for (const las::LasPoint& p : back.records) {
        EXPECT_EQ(p.extended_classification, 40);
        EXPECT_EQ(p.extended_scan_angle, 2500);
        EXPECT_EQ(p.rgb[1], 2000);
        ASSERT_EQ(p.extra_bytes.size(), 3u);
        EXPECT_EQ(p.extra_bytes[2], static_cast<std::uint8_t>(p.intensity + 2));
    }
    EXPECT_EQ(r.result.rows[0].metrics.at("class_40_count"), 36.0);
}

TEST_F(PolygonClip, SourcesAwayFromEveryPolygonAreSkippedUnlessObserved)
{
    write_source(dir / "far.laz", lattice(1000, 1010, 1000, 1010));
    ClipOutputSpec spec;
    spec.layout = 0;
    spec.folder = dir / "metrics_only";
    const ClipRun r = clip({dir / "a.laz", dir / "far.laz"}, {polygons[0]}, spec, {}, {}, elevation_params());
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.result.sources_skipped, 1u);
    EXPECT_EQ(r.result.points_scanned, tile_a.size());
    // Layout 0 writes no LAZ but still makes the folder.
    EXPECT_TRUE(fs::is_directory(spec.folder));
    EXPECT_TRUE(fs::is_empty(spec.folder));
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(r.result.rows.at(0).point_count, 100u);

    std::uint64_t observed = 0;
    double scale_seen = 0;
    const ClipRun watched = clip({dir / "a.laz", dir / "far.laz"}, {polygons[0]}, spec, {},
                                 [&](double, double, double, std::uint16_t, int, int, int, double sx, double, double,
                                     double) {
                                     ++observed;
                                     scale_seen = sx;
                                 });
    EXPECT_EQ(watched.result.sources_skipped, 0u);
    EXPECT_EQ(observed, tile_a.size() + 100);
    EXPECT_EQ(scale_seen, 0.001);
}

TEST_F(PolygonClip, EmptyPolygonsLeaveNoFileUnlessKept)
{
    std::vector<MetricPolygon> plots{polygons[0], square(9, "empty", 300, 300, 310, 310)};
    ClipOutputSpec spec;
    spec.folder = dir / "out";
    const ClipRun r = clip({dir / "a.laz"}, plots, spec);
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(r.outputs, std::vector<fs::path>{spec.folder / "polygon_Plot_1_a.laz"});
    EXPECT_FALSE(fs::exists(spec.folder / "polygon_empty.laz"));

    spec.keep_empty = true;
    const ClipRun kept = clip({dir / "a.laz"}, plots, spec);
    ASSERT_EQ(kept.outputs.size(), 2u);
    const ReadBack empty = read_back(spec.folder / "polygon_empty.laz");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.header.point_count(), 0u);
    // Only finished files are left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(spec.folder))
        ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(PolygonClip, MergedFileTakesAPointOfTwoPolygonsOnceOrTwice)
{
    const std::vector<MetricPolygon> nested{square(1, "outer", 10, 10, 30, 30), square(2, "inner", 15, 15, 20, 20)};
    ClipOutputSpec spec;
    spec.layout = 2;
    spec.folder = dir / "out";
    spec.merged_path = dir / "out" / "merged.laz";
    const ClipRun once = clip({dir / "a.laz"}, nested, spec);
    ASSERT_TRUE(once.error.empty()) << once.error;
    EXPECT_EQ(once.outputs, std::vector<fs::path>{spec.merged_path});
    EXPECT_EQ(read_back(spec.merged_path).points.size(), 400u);
    spec.merged_once = false;
    const ClipRun twice = clip({dir / "a.laz"}, nested, spec, {}, {}, elevation_params());
    ASSERT_TRUE(twice.error.empty()) << twice.error;
    EXPECT_EQ(read_back(spec.merged_path).points.size(), 425u);
    EXPECT_EQ(twice.result.rows[1].point_count, 25u);
}

TEST_F(PolygonClip, AnotherPointFormatStopsTheRunAfterTheFirstSource)
{
    SourceSpec other;
    other.format = 3;
    write_source(dir / "f3.laz", lattice(0, 60, 0, 50), other);
    ClipOutputSpec spec;
    spec.folder = dir / "out";
    const ClipRun r = clip({dir / "a.laz", dir / "f3.laz"}, {polygons[0]}, spec, {}, {}, elevation_params());
    EXPECT_EQ(r.error, "Catalog LAS headers use incompatible point formats for a single merged writer");
    ASSERT_EQ(r.result.rows.size(), 1u);
    EXPECT_EQ(r.result.rows[0].point_count, 100u);
    EXPECT_NE(std::find(r.result.messages.begin(), r.result.messages.end(), r.error), r.result.messages.end());
    // The points read before the stop are in their file.
    EXPECT_EQ(read_back(spec.folder / "polygon_Plot_1_a.laz").points.size(), 100u);
}

TEST_F(PolygonClip, CancellingKeepsRowsOfThePointsReadAndAddsNoMessage)
{
    ClipOutputSpec spec;
    spec.layout = 0;
    spec.folder = dir / "out";
    std::vector<std::pair<int, std::string>> reports;
    const ClipRun r = clip({dir / "a.laz", dir / "b.laz"}, polygons, spec, [&](int percent, const std::string& text) {
        reports.emplace_back(percent, text);
        return false;
    }, {}, elevation_params());
    EXPECT_EQ(r.error, "Cancelled");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_pair(50, std::string("Polygon clipping and Cloud Metrics")));
    EXPECT_EQ(std::find(r.result.messages.begin(), r.result.messages.end(), "Cancelled"), r.result.messages.end());
    ASSERT_EQ(r.result.rows.size(), 3u);
    EXPECT_EQ(r.result.rows[0].point_count, 100u);
    EXPECT_EQ(r.result.rows[1].point_count, 0u); // only in tile b, never read
    EXPECT_EQ(r.result.points_scanned, tile_a.size());
}

TEST_F(PolygonClip, FileNamesAreSanitisedAndNeverShared)
{
    std::vector<MetricPolygon> named;
    for (const char* name : {"Plot 1/a", "###", "", "ALL_PLOTS", "Plot 1.a"})
        named.push_back(square(1, name, 0, 0, 1, 1));
    ClipOutputSpec spec;
    spec.layout = 3;
    spec.folder = "/data/out";
    const std::vector<fs::path> paths = polygon_clip_output_paths(named, spec);
    const std::vector<fs::path> expected{"/data/out/polygon_Plot_1_a.laz", "/data/out/polygon_polygon.laz",
                                         "/data/out/polygon_polygon_2.laz", "/data/out/polygon_ALL_PLOTS_2.laz",
                                         "/data/out/polygon_Plot_1_a_2.laz", "/data/out/polygon_ALL_PLOTS.laz"};
    EXPECT_EQ(paths, expected);
    spec.layout = 1;
    EXPECT_EQ(polygon_clip_output_paths(named, spec)[3], fs::path("/data/out/polygon_ALL_PLOTS.laz"));
    spec.layout = 2;
    spec.prefix = "my plots";
    EXPECT_EQ(polygon_clip_output_paths(named, spec), std::vector<fs::path>{"/data/out/my_plots_ALL_PLOTS.laz"});
}

TEST_F(PolygonClip, EarlyFailuresReturnNoRows)
{
    test::write_text_file(dir / "not_a_folder", "x");
    test::write_text_file(dir / "broken.laz", "not a point cloud");
    struct Case {
        std::vector<fs::path> sources;
        std::vector<MetricPolygon> polygons;
        fs::path folder;
        std::string error;
    };
    const Case cases[] = {
        {{}, polygons, dir / "o", "No LAS/LAZ sources were provided"},
        {{dir / "a.laz"}, {}, dir / "o", "No polygon features were provided"},
        {{dir / "a.laz"}, polygons, dir / "not_a_folder" / "sub", "Could not create polygon output directory"},
        {{dir / "missing.laz", dir / "a.laz"}, polygons, dir / "o", "Could not open first LAS/LAZ source"},
        {{dir / "broken.laz"}, polygons, dir / "o", "Could not open first LAS/LAZ source"},
    };
    int calls = 0;
    for (const Case& c : cases) {
        ClipOutputSpec spec;
        spec.folder = c.folder;
        const ClipRun r = clip(c.sources, c.polygons, spec, [&](int, const std::string&) {
            ++calls;
            return true;
        });
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.result.messages, std::vector<std::string>{c.error});
        EXPECT_TRUE(r.result.rows.empty());
        EXPECT_TRUE(r.outputs.empty());
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(PolygonClip, AnOutputThatWouldReplaceASourceIsRefusedBeforeAnythingIsWritten)
{
    const std::string before = test::read_text_file(dir / "a.laz");
    ClipOutputSpec spec;
    spec.layout = 3;
    spec.folder = dir / "out";
    spec.merged_path = dir / "out" / ".." / "a.laz";
    ClipRun r = clip({dir / "a.laz"}, polygons, spec);
    EXPECT_NE(r.error.find("would replace the source"), std::string::npos) << r.error;
    EXPECT_TRUE(r.result.rows.empty());
    EXPECT_EQ(test::read_text_file(dir / "a.laz"), before);
    EXPECT_TRUE(fs::is_empty(spec.folder));

    // A per-polygon name that lands on a source.
    fs::copy_file(dir / "a.laz", dir / "polygon_mid.laz");
    spec.layout = 1;
    spec.folder = dir.path();
    r = clip({dir / "polygon_mid.laz"}, polygons, spec);
    EXPECT_NE(r.error.find("would replace the source"), std::string::npos) << r.error;
    EXPECT_EQ(test::read_text_file(dir / "polygon_mid.laz"), before);
    EXPECT_FALSE(fs::exists(dir / "polygon_B.laz"));
}

TEST_F(PolygonClip, HeightFunctionGivesHeightsInHeightMode)
{
    ClipOutputSpec spec;
    spec.layout = 0;
    spec.folder = dir / "out";
    CloudMetricsParams params; // height mode 1
    ClipRun r;
    run_polygon_clip_and_metrics(r.result, {dir / "a.laz"}, {polygons[0]}, params, spec, r.outputs, r.error, {}, {},
                                 {}, [](double, double, double z) { return z - 100.0; });
    ASSERT_TRUE(r.error.empty());
    const auto& m = r.result.rows.at(0).metrics;
    EXPECT_NEAR(m.at("zmax"), 0.1 * 19 + 0.2 * 19, 1e-6);
}

TEST_F(PolygonClip, AWriteFailureStopsReadingAfterThePointHasReachedEveryPolygon)
{
    // The outputs take the first source's scale and offset; a second source
    // five thousand kilometres away cannot be stored with them.
    SourceSpec far;
    far.offset_x = 5'000'000.0;
    std::vector<SourcePoint> points(2);
    points[0].x = 5'000'010.5;
    points[1].x = 5'000'011.5;
    for (SourcePoint& p : points) {
        p.y = 10.5;
        p.z = 100.0;
    }
    write_source(dir / "far.laz", points, far);
    const std::vector<MetricPolygon> overlapping{square(1, "A", 5'000'000, 0, 5'000'020, 20),
                                                 square(2, "B", 5'000'005, 5, 5'000'015, 15)};
    ClipOutputSpec spec;
    spec.layout = 1;
    spec.folder = dir / "out";
    const ClipRun r = clip({dir / "a.laz", dir / "far.laz"}, overlapping, spec, {}, {}, elevation_params());
    EXPECT_EQ(r.error, "Failed while writing " + (spec.folder / "polygon_A.laz").string());
    EXPECT_EQ(std::count(r.result.messages.begin(), r.result.messages.end(), r.error), 1);
    // The failing point still reaches both polygons; the next one is never read.
    ASSERT_EQ(r.result.rows.size(), 2u);
    EXPECT_EQ(r.result.rows[0].point_count, 1u);
    EXPECT_EQ(r.result.rows[1].point_count, 1u);
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_FALSE(fs::exists(spec.folder / "polygon_A.laz"));
}

// Records that outgrow the memory budget go through the spill file: the
// files are byte for byte those of a run that held everything in memory, and
// no spill file is left in the folder.
TEST_F(PolygonClip, SpilledRecordsGiveTheSameFiles)
{
    ClipOutputSpec spec;
    spec.layout = 3;
    spec.folder = dir / "memory";
    const ClipRun held = clip({dir / "a.laz", dir / "b.laz"}, polygons, spec);
    ASSERT_TRUE(held.error.empty()) << held.error;
    spec.folder = dir / "spilled";
    spec.buffer_bytes = 100; // a few records
    const ClipRun spilled = clip({dir / "a.laz", dir / "b.laz"}, polygons, spec);
    ASSERT_TRUE(spilled.error.empty()) << spilled.error;
    ASSERT_EQ(spilled.outputs.size(), held.outputs.size());
    for (std::size_t i = 0; i < held.outputs.size(); ++i) {
        EXPECT_EQ(spilled.outputs[i].filename(), held.outputs[i].filename());
        EXPECT_EQ(test::read_text_file(spilled.outputs[i]), test::read_text_file(held.outputs[i]))
            << held.outputs[i].filename();
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(spec.folder))
        ++entries;
    EXPECT_EQ(entries, held.outputs.size());
}

// Far more polygons than the process may open files: every polygon still gets
// its file, since they are written one at a time.
TEST_F(PolygonClip, ManyPolygonsNeedNoOpenFileEach)
{
    std::vector<MetricPolygon> plots;
    for (int i = 0; i < 600; ++i) {
        const double x = i % 60, y = i / 60; // one lattice point in each square metre
        plots.push_back(square(i + 1, "p" + std::to_string(i), x, y, x + 1, y + 1));
    }
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++open_now;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (const std::uint64_t budget : kClipBuffers) {
        SCOPED_TRACE("buffer " + std::to_string(budget));
        const ClipOutputSpec spec = buffered_spec(dir.path(), budget);
        ClipRun r;
        {
            rlimit few = saved;
            few.rlim_cur = open_now + 32;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
            r = clip({dir / "a.laz"}, plots, spec);
            ::setrlimit(RLIMIT_NOFILE, &saved);
        }
        ASSERT_TRUE(r.error.empty()) << r.error;
        ASSERT_EQ(r.outputs.size(), plots.size());
        for (std::size_t i : {std::size_t{0}, std::size_t{317}, std::size_t{599}}) {
            const ReadBack back = read_back(r.outputs[i]);
            ASSERT_TRUE(back.ok) << r.outputs[i];
            EXPECT_EQ(back.points, inside(tile_a, plots[i]));
            EXPECT_EQ(back.points.size(), 1u);
        }
    }
}

// A write that fails (a full disk, a spent quota; here a file-size limit),
// whether of a polygon's file or of the spill file, fails the run with the
// system's reason and leaves no file of that polygon.
TEST_F(PolygonClip, AFailedWriteNamesTheSystemReason)
{
    const MetricPolygon big = square(1, "big", 0, 0, 60, 50);
    for (const std::uint64_t budget : kClipBuffers) {
        SCOPED_TRACE("buffer " + std::to_string(budget));
        const ClipOutputSpec spec = buffered_spec(dir.path(), budget);
        ClipRun r;
        {
            test::FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.ready);
            r = clip({dir / "a.laz"}, {big}, spec);
        }
        EXPECT_NE(r.error.find(std::strerror(EFBIG)), std::string::npos) << r.error;
        EXPECT_TRUE(r.outputs.empty());
        EXPECT_TRUE(fs::is_empty(spec.folder));
    }

    PolygonLazWriter writer;
    las::LasHeader header;
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    std::string error;
    EXPECT_FALSE(open_polygon_writer(writer, dir / "missing" / "p.laz", header, error));
    EXPECT_EQ(error.rfind("Could not open output " + (dir / "missing" / "p.laz").string() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
}

TEST(PolygonClipRealData, PlotAcrossTwoTilesHoldsExactlyItsPoints)
{
    TARVIK_REQUIRE_SHARED_FILE(t1, "bcts/bcts_1.laz");
    TARVIK_REQUIRE_SHARED_FILE(t2, "bcts/bcts_2.laz");
    TARVIK_REQUIRE_SHARED_FILE(t3, "bcts/bcts_3.laz");
    const MetricPolygon plot = square(1, "border", 885100.255, 629370.255, 885140.255, 629430.255);
    test::TempDir dir;
    ClipOutputSpec spec;
    spec.folder = dir.path();
    ClipRun r;
    run_polygon_clip_and_metrics(r.result, {t1, t2, t3}, {plot}, elevation_params(), spec, r.outputs, r.error);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.result.sources_skipped, 1u);
    EXPECT_EQ(r.result.duplicates_skipped, 0u);

    // Independent count straight from the two tiles.
    std::multiset<Xyz> expected;
    for (const fs::path& path : {t1, t2}) {
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(path)) << reader.get_error();
        const las::LasHeader& h = reader.header();
        for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
            ASSERT_TRUE(reader.read_point());
            const las::LasPoint& p = reader.point();
            const double x = p.x * h.scale_x + h.offset_x, y = p.y * h.scale_y + h.offset_y;
            if (x > 885100.255 && x < 885140.255 && y > 629370.255 && y < 629430.255)
                expected.insert(key_of(x, y, p.z * h.scale_z + h.offset_z));
        }
    }
    ASSERT_GT(expected.size(), 1000u);
    const ReadBack back = read_back(dir / "polygon_border.laz");
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.points, expected);
    EXPECT_EQ(r.result.rows[0].point_count, expected.size());
    EXPECT_EQ(back.header.point_data_record_length, 28);
    EXPECT_FALSE(las::geo_key_directory(back.header).empty()); // the template's records travel along
}
