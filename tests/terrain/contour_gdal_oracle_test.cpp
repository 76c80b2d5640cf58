// Independent check of the contour engine: gdal_contour on the same DTM, written
// by our ordinary GeoTIFF writer with nothing adjusted, must find the same
// levels and the same edge crossings, so our lines lie where the raster's
// values do.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>

#include "pointcloud/point_cloud.h"
#include "runtime/process.h"
#include "support/test_support.h"
#include "terrain/contour_lines.h"
#include "terrain/dtm_interpolation.h"
#include "terrain/geotiff_writer.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

fs::path find_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return {};
    std::string list(path);
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const fs::path candidate = fs::path(list.substr(start, end - start)) / name;
        std::error_code ec;
        if (end > start && fs::is_regular_file(candidate, ec))
            return candidate;
        start = end + 1;
    }
    return {};
}

struct Vertex {
    double x, y, level;
};

// Vertices whose surrounding 3 x 3 node squares (nodes at cell centres) all
// have four valid corners: there gdal_contour's treatment of no-data borders
// cannot differ from ours.
class InteriorFilter {
public:
    explicit InteriorFilter(const DTMGrid& grid) : grid_(grid) {}
    bool operator()(double x, double y) const
    {
        const long c = static_cast<long>(std::floor((x - grid_.origin_x) / grid_.cell_size - 0.5));
        const long r = static_cast<long>(std::floor((y - grid_.origin_y) / grid_.cell_size - 0.5));
        for (long dr = -1; dr <= 1; ++dr)
            for (long dc = -1; dc <= 1; ++dc)
                if (!full_cell(c + dc, r + dr))
                    return false;
        return true;
    }

private:
    bool valid_node(long c, long r) const
    {
        if (c < 0 || r < 0 || c >= grid_.cols || r >= grid_.rows)
            return false;
        const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(grid_.cols) + c;
        return grid_.valid[i] != 0 && std::isfinite(grid_.values[i]);
    }
    bool full_cell(long c, long r) const
    {
        return valid_node(c, r) && valid_node(c + 1, r) && valid_node(c, r + 1) && valid_node(c + 1, r + 1);
    }
    const DTMGrid& grid_;
};

bool close_enough(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max({1.0, std::fabs(a), std::fabs(b)}); }

// Counts vertices of `from` that have no vertex of `to` at the same level
// within the relative tolerance.
std::size_t unmatched(const std::vector<Vertex>& from, const std::vector<Vertex>& to)
{
    std::map<std::tuple<long, long, long>, std::vector<const Vertex*>> buckets;
    auto key = [](const Vertex& v, long dx, long dy) {
        return std::make_tuple(static_cast<long>(std::floor(v.x * 4.0)) + dx,
                               static_cast<long>(std::floor(v.y * 4.0)) + dy, std::lround(v.level * 1000.0));
    };
    for (const Vertex& v : to)
        buckets[key(v, 0, 0)].push_back(&v);
    std::size_t missing = 0;
    for (const Vertex& v : from) {
        bool found = false;
        for (long dx = -1; dx <= 1 && !found; ++dx)
            for (long dy = -1; dy <= 1 && !found; ++dy) {
                const auto it = buckets.find(key(v, dx, dy));
                if (it == buckets.end())
                    continue;
                for (const Vertex* w : it->second)
                    if (close_enough(v.x, w->x) && close_enough(v.y, w->y) && close_enough(v.level, w->level)) {
                        found = true;
                        break;
                    }
            }
        if (!found)
            ++missing;
    }
    return missing;
}

TEST(ContourOracle, MatchesGdalContourOnARealDtm)
{
    TARVIK_REQUIRE_SHARED_FILE(laz, "Topography.laz");
    const fs::path gdal_contour = find_on_path("gdal_contour");
    if (gdal_contour.empty())
        GTEST_SKIP() << "gdal_contour not found on PATH";

    // A load shift keeps the local frame small, so the float grid is exact to
    // well below the tolerance.
    PointCloudLoadTransform transform;
    transform.shift_x = -273000.0;
    transform.shift_y = -5274000.0;
    PointCloud cloud;
    std::string error;
    ASSERT_TRUE(cloud.load(laz, std::numeric_limits<std::uint64_t>::max(), transform, error)) << error;
    std::vector<std::uint8_t> ground(cloud.points.size(), 0);
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
        ground[i] = cloud.points[i].classification == 2 ? 1 : 0;
    DTMParams params;
    params.resolution = 1.0f;
    const DTMGrid dtm = build_dtm(cloud.points, ground, params, {});
    ASSERT_TRUE(dtm.usable());

    test::TempDir dir;
    const fs::path tif = dir.path() / "dtm.tif";
    const fs::path lines = dir.path() / "gdal_contours.gpkg";
    // The raster exactly as every product writes it (origin at the grid's
    // south-west corner); offsets 0 keep the file in the local frame.
    ASSERT_TRUE(tarvikWriteGeoTiff(tif, dtm.cols, dtm.rows, dtm.origin_x, dtm.origin_y, dtm.cell_size,
                                   dtm.values, dtm.valid, 0.0, 0.0, error))
        << error;
    const std::vector<std::string> args = {"-q", "-f", "GPKG", "-a", "elev", "-i", "1", "-off", "0",
                                           "-snodata", "-9999", tif.string(), lines.string()};
    ASSERT_TRUE(run_external_process(gdal_contour, args, 120000, &error)) << error;

    const std::vector<ContourSegment> ours = extract_contour_segments(dtm, 1.0f, 0.0f);
    ASSERT_FALSE(ours.empty());

    const InteriorFilter interior(dtm);
    std::vector<Vertex> our_vertices, their_vertices;
    std::set<long> our_levels, their_levels;
    for (const ContourSegment& s : ours) {
        our_levels.insert(std::lround(s.elevation * 1000.0));
        if (interior(s.x0, s.y0))
            our_vertices.push_back({s.x0, s.y0, s.elevation});
        if (interior(s.x1, s.y1))
            our_vertices.push_back({s.x1, s.y1, s.elevation});
    }
    // Length per level of the pieces between interior vertices, of the joined
    // lines as the products hold them and of gdal_contour's lines: the same
    // crossings paired the same way (saddles too) give the same length.
    std::map<long, double> our_length, their_length;
    for (const ContourPolyline& line : join_contour_segments(ours, 1e-4f))
        for (std::size_t i = 1; i < line.points.size(); ++i) {
            const ContourPoint& a = line.points[i - 1];
            const ContourPoint& b = line.points[i];
            if (interior(a[0], a[1]) && interior(b[0], b[1]))
                our_length[std::lround(line.elevation * 1000.0)] += std::hypot(b[0] - a[0], b[1] - a[1]);
        }

    GDALAllRegister();
    GDALDatasetH dataset = GDALOpenEx(lines.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    ASSERT_NE(dataset, nullptr);
    OGRLayerH layer = GDALDatasetGetLayer(dataset, 0);
    const int field = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), "elev");
    ASSERT_GE(field, 0);
    OGR_L_ResetReading(layer);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        const double level = OGR_F_GetFieldAsDouble(feature, field);
        their_levels.insert(std::lround(level * 1000.0));
        OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
        for (int i = 0; geometry != nullptr && i < OGR_G_GetPointCount(geometry); ++i) {
            const double x = OGR_G_GetX(geometry, i), y = OGR_G_GetY(geometry, i);
            if (interior(x, y))
                their_vertices.push_back({x, y, level});
            if (i > 0) {
                const double px = OGR_G_GetX(geometry, i - 1), py = OGR_G_GetY(geometry, i - 1);
                if (interior(x, y) && interior(px, py))
                    their_length[std::lround(level * 1000.0)] += std::hypot(x - px, y - py);
            }
        }
        OGR_F_Destroy(feature);
    }
    GDALClose(dataset);

    EXPECT_EQ(our_levels, their_levels);
    ASSERT_GT(our_vertices.size(), 1000u);
    EXPECT_EQ(unmatched(our_vertices, their_vertices), 0u) << "of " << our_vertices.size();
    EXPECT_EQ(unmatched(their_vertices, our_vertices), 0u) << "of " << their_vertices.size();
    ASSERT_EQ(our_length.size(), their_length.size());
    for (const auto& [level, length] : their_length)
        EXPECT_NEAR(our_length[level], length, 0.01 * length) << "level " << level / 1000.0;
}

} // namespace
} // namespace tarvik
