#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/chm_engine.h"
#include "canopy/chm_tin.h"
#include "chm_scenes.h"
#include "support/synthetic_cloud.h"

namespace tarvik::chm {
namespace {

Context context_of(double min_x, double min_y, double max_x, double max_y, double resolution)
{
    Context c;
    c.min_x = min_x;
    c.min_y = min_y;
    c.max_x = max_x;
    c.max_y = max_y;
    c.resolution = resolution;
    return c;
}

float at(const Grid& g, int c, int r) { return g.cells[static_cast<std::size_t>(r) * g.cols + c]; }
float& at_mut(Grid& g, int c, int r) { return g.cells[static_cast<std::size_t>(r) * g.cols + c]; }

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

TEST(ChmTin, FirstReturnsOnAPlaneReproduceItInsideTheHull)
{
    std::vector<tarvik::Point> pts;
    test::SyntheticRandom rng(3);
    for (int i = 0; i < 3000; ++i) {
        const double x = rng.uniform(0.0, 40.0);
        const double y = rng.uniform(0.0, 30.0);
        pts.push_back(test::make_point(x, y, 0.1 * x + 5.0, 1));
        pts.push_back(test::make_point(x, y, 0.0, 2)); // never part of the TIN
    }
    ChmParams p;
    p.method_id = "tin";
    p.resolution = 0.5f;
    const HeightGrid g = run_chm(pts, true, p, {});
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(g.backend, "Delaunay-face-raster");
    std::size_t checked = 0;
    for (std::int32_t r = 4; r < g.rows - 4; ++r)
        for (std::int32_t c = 4; c < g.cols - 4; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * g.cols + c;
            ASSERT_TRUE(g.valid[i]);
            const double x = g.origin_x + (c + 0.5) * g.cell_size;
            EXPECT_NEAR(g.values[i], 0.1 * x + 5.0, 1e-4);
            ++checked;
        }
    EXPECT_GT(checked, 3000u);
}

TEST(ChmTin, MaximumEdgeKeepsAnEdgeOfExactlyThatLength)
{
    const std::vector<HeightRecord> tri = {{0.0, 0.0, 4.0f}, {2.0, 0.0, 4.0f}, {0.0, 2.0, 4.0f}};
    const Context c = context_of(0, 0, 2, 2, 0.5);
    // The longest edge is sqrt(8).
    const Grid kept = rasterize_tin(c, tri, std::sqrt(8.0), 1);
    const Grid cut = rasterize_tin(c, tri, std::nextafter(std::sqrt(8.0), 0.0), 1);
    EXPECT_FLOAT_EQ(at(kept, 0, 0), 4.0f);
    EXPECT_EQ(at(cut, 0, 0), kNoData);
    // A centre on the hypotenuse (x + y = 2 at (1.25, 0.75)) counts as inside.
    EXPECT_FLOAT_EQ(at(kept, 2, 1), 4.0f);
}

TEST(ChmTin, TooFewOrCollinearRecordsGiveNoData)
{
    const Context c = context_of(0, 0, 4, 4, 1);
    for (const std::vector<HeightRecord>& recs :
         {std::vector<HeightRecord>{{1, 1, 2}, {2, 2, 3}}, std::vector<HeightRecord>{{0, 0, 1}, {1, 1, 1}, {3, 3, 1}}}) {
        const Grid g = rasterize_tin(c, recs, 0.0, 1);
        for (const float v : g.cells) EXPECT_EQ(v, kNoData);
    }
}

TEST(ChmTin, BorderFillCases)
{
    Grid g = make_chm_grid(context_of(0, 0, 8, 5, 1));
    at_mut(g, 2, 0) = 2.0f;
    at_mut(g, 4, 0) = 4.0f; // (3, 0) between them -> 3
    at_mut(g, 0, 2) = 6.0f; // (0, 1) and (0, 3) fill in pass 1, (0, 4) in pass 2
    at_mut(g, 7, 4) = 8.0f; // (7, 3) pass 1, (7, 2) pass 2, (7, 1) three cells away stays
    fill_border_nodata(g);
    EXPECT_FLOAT_EQ(at(g, 3, 0), 3.0f);
    EXPECT_FLOAT_EQ(at(g, 0, 1), 6.0f);
    EXPECT_FLOAT_EQ(at(g, 0, 4), 6.0f);
    EXPECT_FLOAT_EQ(at(g, 7, 2), 8.0f);
    EXPECT_EQ(at(g, 7, 1), kNoData);
    for (int r = 1; r < 4; ++r)
        for (int c = 1; c < 7; ++c) EXPECT_EQ(at(g, c, r), kNoData) << c << "," << r;

    Grid line = make_chm_grid(context_of(0, 0, 5, 1, 1));
    at_mut(line, 0, 0) = 1.0f;
    fill_border_nodata(line);
    EXPECT_EQ(at(line, 1, 0), kNoData) << "a grid of one row is never border-filled";
}

TEST(ChmTin, P2RTinFillKeepsTheMaximumAndFillsFromFirstReturns)
{
    Context c = context_of(0, 0, 10, 10, 1);
    c.subcircle_radius = 0.0;
    P2RTINFill a;
    a.begin(c);
    const auto pt = [](double x, double y, float z, int ret) {
        Point p;
        p.x = x;
        p.y = y;
        p.z = z;
        p.return_number = static_cast<std::uint8_t>(ret);
        return p;
    };
    a.add(pt(0.5, 0.5, 2.0f, 1));
    a.add(pt(9.5, 0.5, 2.0f, 1));
    a.add(pt(0.5, 9.5, 2.0f, 1));
    a.add(pt(9.5, 9.5, 2.0f, 1));
    a.add(pt(5.5, 5.5, 30.0f, 2)); // raises its cell but never reaches the TIN
    a.add(pt(3.5, 3.5, -1.0f, 1));
    const ChmResult r = a.finish();
    EXPECT_EQ(r.algorithm_id, "p2r-tin-fill");
    EXPECT_EQ(r.backend, "exact-Delaunay");
    EXPECT_FLOAT_EQ(r.cells[5 * 10 + 5], 30.0f);
    EXPECT_FLOAT_EQ(r.cells[3 * 10 + 3], 2.0f);
    EXPECT_FLOAT_EQ(r.cells[4 * 10 + 6], 2.0f);

    // Two first returns: the point-to-raster grid unchanged.
    P2RTINFill b;
    b.begin(c);
    b.add(pt(0.5, 0.5, 2.0f, 1));
    b.add(pt(9.5, 9.5, 3.0f, 1));
    const ChmResult rb = b.finish();
    int filled = 0;
    for (const float v : rb.cells) filled += v != kNoData;
    EXPECT_EQ(filled, 2);
}

std::vector<HeightRecord> many_records(std::size_t n)
{
    std::vector<HeightRecord> recs;
    recs.reserve(n);
    test::SyntheticRandom rng(11);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = rng.uniform(0.0, 600.0);
        const double y = rng.uniform(0.0, 500.0);
        recs.push_back({x, y, static_cast<float>(10.0 + 5.0 * std::sin(x / 17.0) * std::cos(y / 23.0))});
    }
    return recs;
}

TEST(ChmTin, EveryWorkerCountWritesTheCellsOfOnePass)
{
    // A clearing 90 m across in the middle and an empty bay on the west
    // edge: surfaces that cut the records into tiles bridged both (and the
    // tiles' own edges) differently for each worker count.
    std::vector<HeightRecord> recs;
    for (const HeightRecord& r : many_records(640000)) {
        const bool clearing = std::hypot(r.x - 300.0, r.y - 250.0) < 45.0;
        const bool bay = r.x < 60.0 && std::fabs(r.y - 250.0) < 70.0;
        if (!clearing && !bay) recs.push_back(r);
    }
    ASSERT_GE(recs.size(), 600000u);
    const Context c = context_of(0, 0, 600, 500, 1.0);
    ScopedEnv env("TARVIK_TIN_SINGLE", nullptr);
    const Grid single = rasterize_tin(c, recs, 0.0, 1);
    std::size_t bridged = 0;
    for (const float v : single.cells) bridged += v != kNoData;
    // The clearing is bridged; the bay lies outside the hull only in part.
    EXPECT_GT(bridged, single.cells.size() * 98 / 100);
    const Grid trimmed = rasterize_tin(c, recs, 1.5, 1);
    for (const int workers : {3, 8}) {
        EXPECT_EQ(rasterize_tin(c, recs, 0.0, workers).cells, single.cells) << workers << " workers";
        EXPECT_EQ(rasterize_tin(c, recs, 1.5, workers).cells, trimmed.cells) << workers << " workers, 1.5 m edges";
    }
}

TEST(ChmTin, KeptTrianglesRasteriseAsAFreshRunDoes)
{
    // One pass (one worker) and bands of rows (four workers): the kept
    // triangles serve every edge limit.
    const Context c = context_of(0, 0, 600, 500, 1.0);
    ScopedEnv env("TARVIK_TIN_SINGLE", nullptr);
    for (const auto& [workers, count] : {std::pair{1, 60000}, std::pair{4, 600000}}) {
        const std::vector<HeightRecord> recs = many_records(static_cast<std::size_t>(count));
        TinTriangles kept;
        const Grid first = rasterize_tin(c, recs, 0.0, workers, &kept);
        EXPECT_TRUE(kept.filled);
        EXPECT_EQ(kept.triangles.size(), 1u);
        for (const double edge : {1.5, 15.0}) {
            const Grid fresh = rasterize_tin(c, recs, edge, workers);
            if (edge < 2.0) EXPECT_NE(fresh.cells, first.cells) << workers;
            EXPECT_EQ(rasterize_tin(c, recs, edge, workers, &kept).cells, fresh.cells) << workers << " " << edge;
        }
    }
}

} // namespace
} // namespace tarvik::chm
