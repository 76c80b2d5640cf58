// A Catalog tile's pit-free CHM against the whole collection's along an
// outline with a bay: the surfaces bridge the bay differently (each spans
// the hull of its own points); kept to the cells the returns around them
// decide, they agree in every cell the tile core holds.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/chm_engine.h"
#include "canopy/chm_kept_cells.h"
#include "terrain/mosaic_grid.h"

using namespace tarvik;

namespace {

// First returns every 0.5 m (jittered) over 160 x 40 m with a bay of 80 x 20 m
// open to the north: the whole collection's hull bridges the bay, a tile
// inside the bay's width sees no bay at all.
std::vector<Point> canopy_with_bay()
{
    std::vector<Point> points;
    for (int j = 0; j < 80; ++j)
        for (int i = 0; i < 320; ++i) {
            Point p;
            p.x = static_cast<float>(0.5 * i + 0.1 * std::sin(i * 1.7 + j * 0.3));
            p.y = static_cast<float>(0.5 * j + 0.1 * std::cos(i * 0.9 + j * 2.1));
            if (p.x >= 40.0f && p.x < 120.0f && p.y >= 20.0f)
                continue;
            p.z = static_cast<float>(10.0 + 5.0 * std::sin(p.x / 7.0) * std::cos(p.y / 5.0));
            p.return_number = 1;
            points.push_back(p);
        }
    return points;
}

struct Window {
    double min_x, min_y, max_x, max_y;
};

std::vector<Point> inside(const std::vector<Point>& points, const Window& w)
{
    std::vector<Point> out;
    for (const Point& p : points)
        if (p.x >= w.min_x && p.x <= w.max_x && p.y >= w.min_y && p.y <= w.max_y)
            out.push_back(p);
    return out;
}

// Value of `g` in the cell whose centre is (x, y); null where it has none.
const float* value_at(const HeightGrid& g, double x, double y)
{
    const double q = std::floor((x - g.origin_x) / g.cell_size);
    const double r = std::floor((y - g.origin_y) / g.cell_size);
    if (q < 0 || r < 0 || q >= g.cols || r >= g.rows)
        return nullptr;
    const std::size_t i = static_cast<std::size_t>(r) * g.cols + static_cast<std::size_t>(q);
    return g.valid[i] ? &g.values[i] : nullptr;
}

} // namespace

TEST(TileChmCoverage, TileCoresKeepTheWholeCollectionsCellsAlongTheOutline)
{
    const std::vector<Point> all = canopy_with_bay();
    const ChmParams params; // pit-free, as every path makes it
    // The surface as the method makes it, over the hull of its points.
    ChmParams raw = params;
    raw.clip_to_footprint = false;
    HeightGrid whole = run_chm(all, true, raw, nullptr);
    ASSERT_FALSE(whole.empty());
    const HeightGrid hull = whole;
    const std::uint64_t cleared = clip_chm_to_coverage(whole, chm_coverage(whole, all, nullptr));
    // The hull bridges the bay: hundreds of cells without a return near them.
    EXPECT_GT(cleared, 300u);
    // The CHM engine keeps the whole pit-free surface it spans: only the
    // Catalog's tiles are held to the coverage.
    const HeightGrid kept = run_chm(all, true, params, nullptr);
    EXPECT_EQ(kept.valid, hull.valid);

    struct Tile {
        const char* name;
        Window core;
    };
    // The cells a tile keeps depend on the returns within 9 m of them.
    const double buffer = 20.0;
    const Tile tiles[] = {
        {"west", {0, 0, 50, 40}},
        {"middle of the bay", {70, 0, 90, 40}},
        {"east", {110, 0, 160, 40}},
        {"south of the bay", {40, 0, 120, 20}},
    };
    std::size_t hull_differs = 0;
    for (const Tile& t : tiles) {
        const Window window{t.core.min_x - buffer, t.core.min_y - buffer, t.core.max_x + buffer,
                            t.core.max_y + buffer};
        const std::vector<Point> points = inside(all, window);
        const HeightGrid buffered = run_chm(points, true, raw, nullptr);
        HeightGrid core = crop_grid_to_bounds(buffered, t.core.min_x, t.core.min_y, t.core.max_x, t.core.max_y);
        HeightGrid unclipped = core;
        clip_chm_to_coverage(core, chm_coverage(buffered, points, nullptr));

        std::size_t cells = 0, equal = 0, only_tile = 0, only_whole = 0;
        for (int r = 0; r < core.rows; ++r)
            for (int q = 0; q < core.cols; ++q) {
                const double x = core.origin_x + (q + 0.5) * core.cell_size;
                const double y = core.origin_y + (r + 0.5) * core.cell_size;
                const float* a = value_at(core, x, y);
                const float* b = value_at(whole, x, y);
                const float* ua = value_at(unclipped, x, y);
                const float* ub = value_at(hull, x, y);
                hull_differs += (ua == nullptr) != (ub == nullptr) || (ua && ub && std::fabs(*ua - *ub) > 0.01f);
                if (!a && !b)
                    continue;
                ++cells;
                only_tile += a && !b;
                only_whole += b && !a;
                // A flat sliver of an upper layer may lie in one triangulation only.
                equal += a && b && std::fabs(*a - *b) <= 0.05f;
            }
        EXPECT_GT(cells, 300u) << t.name;
        EXPECT_EQ(only_tile, 0u) << t.name;
        EXPECT_EQ(only_whole, 0u) << t.name;
        EXPECT_EQ(equal, cells) << t.name << ": " << only_tile << " only in the tile, " << only_whole
                                << " only in the whole collection";
    }
    // Without the coverage the tiles' hulls and the whole collection's differ.
    EXPECT_GT(hull_differs, 100u);
}

TEST(TileChmCoverage, EmptyCoverageOrGridLeavesTheGridAsItIs)
{
    HeightGrid grid;
    grid.cols = 2;
    grid.rows = 1;
    grid.values = {1.0f, 2.0f};
    grid.valid = {1, 1};
    grid.update_range();
    EXPECT_EQ(clip_chm_to_coverage(grid, CoverageGrid{}), 0u);
    EXPECT_EQ(grid.valid, (std::vector<std::uint8_t>{1, 1}));
    CoverageGrid one;
    one.reset(1, 1, 0.0, 0.0, 1.0);
    one.cells[0] = 1; // covers the west cell only
    HeightGrid none;
    EXPECT_EQ(clip_chm_to_coverage(none, one), 0u);
    EXPECT_EQ(clip_chm_to_coverage(grid, one), 1u);
    EXPECT_EQ(grid.valid, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_FLOAT_EQ(grid.min_value, 1.0f);
    EXPECT_FLOAT_EQ(grid.max_value, 1.0f);
}

TEST(TileChmCoverage, GapsInsideTheDataStayAndTheHullBeyondItGoes)
{
    // 40 x 40 m of returns with a clearing of 3 x 3 m without any.
    std::vector<Point> points;
    for (int j = 0; j < 80; ++j)
        for (int i = 0; i < 80; ++i) {
            Point p;
            p.x = static_cast<float>(0.5 * i + 0.25);
            p.y = static_cast<float>(0.5 * j + 0.25);
            if (p.x > 20.0f && p.x < 23.0f && p.y > 20.0f && p.y < 23.0f)
                continue;
            p.z = 12.0f;
            points.push_back(p);
        }
    ChmParams raw;
    raw.clip_to_footprint = false;
    HeightGrid grid = run_chm(points, true, raw, nullptr);
    ASSERT_EQ(grid.cols, 40);
    const CoverageGrid coverage = chm_coverage(grid, points, nullptr);
    ASSERT_EQ(coverage.cols, grid.cols);
    EXPECT_TRUE(coverage.covers(21.5, 21.5));   // the clearing
    EXPECT_TRUE(coverage.covers(5.5, 5.5));     // inside
    EXPECT_FALSE(coverage.covers(0.5, 20.5));   // the outermost column: no returns beyond it
    EXPECT_FALSE(coverage.covers(39.5, 39.5));
    // A keep mask that drops every point leaves nothing covered.
    const std::vector<std::uint8_t> none(points.size(), 0);
    const CoverageGrid empty = chm_coverage(grid, points, &none);
    EXPECT_FALSE(empty.covers(21.5, 21.5));
    // The outermost ring only.
    EXPECT_EQ(clip_chm_to_coverage(grid, coverage), 4u * 40u - 4u);
}

// Returns lying exactly on cell edges, far from the frame's origin (the bcts
// frame: world zero at (-885125.625, -629688.33)): in single precision they
// sit a hair off the edge, and the grid's single-precision origin is off by
// another hair that depends on how far south the grid reaches. On the world
// lattice each return counts in the cell the surface put it in, so a window
// and the whole cloud keep the same cells up to the outline; by the grids'
// own origins the window placed the returns north of y 629433 a cell too
// far south and kept other cells along the outline.
TEST(TileChmCoverage, ReturnsOnCellEdgesCountAsTheSurfacePlacedThem)
{
    const GridAnchor anchor{-885125.625, -629688.33};
    std::vector<Point> all, window;
    for (int j = -250; j < 60; ++j)
        for (int i = 0; i < 60; ++i) {
            // A return per square metre, on the cells' south-west corners;
            // the outline steps north along x.
            if (j > 40 + i / 3)
                continue;
            Point p;
            p.x = static_cast<float>(885100.0 + i + anchor.x);
            p.y = static_cast<float>(629400.0 + j + anchor.y);
            p.z = 10.0f + 0.1f * static_cast<float>((i * 7 + (j + 250) * 3) % 11);
            all.push_back(p);
            if (j >= 0)
                window.push_back(p);
        }
    ChmParams params;
    params.anchor_x = anchor.x;
    params.anchor_y = anchor.y;
    const HeightGrid whole_grid = run_chm(all, true, params, nullptr);
    const HeightGrid window_grid = run_chm(window, true, params, nullptr);
    ASSERT_FALSE(whole_grid.empty());
    ASSERT_FALSE(window_grid.empty());
    const CoverageGrid whole = chm_coverage(whole_grid, all, nullptr, &anchor);
    const CoverageGrid part = chm_coverage(window_grid, window, nullptr, &anchor);
    std::size_t compared = 0, differing = 0, kept = 0;
    for (int j = 20; j < 62; ++j)
        for (int i = 0; i < 60; ++i) {
            const double x = 885100.0 + i + 0.5 + anchor.x, y = 629400.0 + j + 0.5 + anchor.y;
            ++compared;
            kept += whole.covers(x, y);
            differing += whole.covers(x, y) != part.covers(x, y);
        }
    EXPECT_GT(kept, compared / 2);
    EXPECT_LT(kept, compared);
    EXPECT_EQ(differing, 0u);
}

// One rule for which cells a CHM keeps, by the method that made it: the
// point-to-raster maximum (or any method with the clip off) keeps every
// cell, every other method (the surfaces over the hull of their points
// among them) the cells within the support radius of a return.
TEST(ChmKeptCells, EachMethodKeepsTheCellsOfItsRule)
{
    // Returns every 0.5 m over 20 x 20 m and one stray return 6 m east of
    // them, on a 1 m raster of 30 x 20 cells.
    std::vector<Point> points;
    for (int j = 0; j < 40; ++j)
        for (int i = 0; i < 40; ++i) {
            Point p;
            p.x = static_cast<float>(0.5 * i + 0.25);
            p.y = static_cast<float>(0.5 * j + 0.25);
            p.z = 8.0f;
            points.push_back(p);
        }
    Point stray;
    stray.x = 26.5f;
    stray.y = 10.5f;
    stray.z = 8.0f;
    points.push_back(stray);
    HeightGrid grid;
    grid.cols = 30;
    grid.rows = 20;
    grid.cell_size = 1.0f;
    grid.values.assign(600, 5.0f);
    grid.valid.assign(600, 1);
    const CoverageGrid occupied = chm_return_cells(grid, points);
    ASSERT_EQ(occupied.cols, 30);
    EXPECT_TRUE(occupied.covers(26.5, 10.5));
    EXPECT_FALSE(occupied.covers(22.5, 10.5));

    enum class Keeps { Every, Supported };
    struct Case {
        const char* id;
        bool clip;
        Keeps keeps;
    };
    const Case cases[] = {
        {"p2r", true, Keeps::Every},           {"streaming-p2r", true, Keeps::Every},
        {"pitfree", false, Keeps::Every},      {"idw", false, Keeps::Every},
        {"pitfree", true, Keeps::Every},       {"tin", true, Keeps::Every},
        {"idw", true, Keeps::Supported},       {"spikefree", true, Keeps::Supported},
        {"a-plug-in", true, Keeps::Supported},
    };
    for (const Case& c : cases) {
        ChmParams params;
        params.clip_to_footprint = c.clip;
        const CoverageGrid kept = chm_kept_cells(c.id, params, occupied);
        const std::string name = std::string(c.id) + (c.clip ? "" : " without the clip");
        if (c.keeps == Keeps::Every) {
            EXPECT_TRUE(kept.empty()) << name;
            continue;
        }
        ASSERT_EQ(kept.cells.size(), occupied.cells.size()) << name;
        EXPECT_TRUE(kept.covers(10.5, 10.5)) << name; // inside the returns
        // Within 2 m of a return, the support mask of the CHM engine.
        HeightGrid masked = grid;
        apply_chm_support_mask(masked, points, params);
        for (std::size_t i = 0; i < masked.valid.size(); ++i)
            ASSERT_EQ(kept.cells[i], masked.valid[i]) << name << ", cell " << i;
        EXPECT_TRUE(kept.covers(26.5, 10.5)) << name; // the stray return's cell
        EXPECT_TRUE(kept.covers(21.5, 10.5)) << name; // 2 m beyond the returns' edge
        EXPECT_FALSE(kept.covers(23.5, 10.5)) << name; // 3 m from both
    }
}
