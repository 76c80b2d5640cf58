// Crown-base completion of the virtual forest: the three modes, the point
// filter of the estimate, its fallback, and the ways a height above ground is
// found (terrain, normalised heights, validity mask).

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/crown_base_estimate.h"
#include "canopy/tree_attributes.h"
#include "terrain/dtm_grid.h"

namespace tarvik {
namespace {

TarvikTreeAttribute tree(std::uint32_t id, float height, float crownBase = 1.0f)
{
    TarvikTreeAttribute t;
    t.tree_id = id;
    t.HMAX = height;
    t.CBH = crownBase;
    t.CL = height - crownBase;
    return t;
}

// `count` points of tree `id` at height z (above a ground at `base`).
void addPoints(std::vector<Point>& points, std::vector<std::uint32_t>& labels, std::uint32_t id, int count, float z,
               std::uint8_t classification = 5, float base = 0.0f)
{
    for (int i = 0; i < count; ++i) {
        Point p;
        p.x = 5.0f + 0.01f * static_cast<float>(i % 50);
        p.y = 5.0f;
        p.z = base + z;
        p.classification = classification;
        p.tree_id = id;
        points.push_back(p);
        labels.push_back(id);
    }
}

// A flat terrain at `elevation` over 0 ... 30 m.
DTMGrid flatTerrain(float elevation)
{
    DTMGrid grid;
    grid.cols = 3;
    grid.rows = 3;
    grid.cell_size = 10.0f;
    grid.values.assign(9, elevation);
    grid.valid.assign(9, 1);
    grid.min_value = grid.max_value = elevation;
    return grid;
}

CrownBaseGround normalised()
{
    CrownBaseGround g;
    g.heightsNormalised = true;
    return g;
}

TEST(CrownBaseEstimate, TreeListAndFractionModes)
{
    std::vector<TarvikTreeAttribute> trees{tree(1, 20.0f, 3.0f), tree(2, 0.0f, 3.0f),
                                           tree(3, std::numeric_limits<float>::quiet_NaN(), 3.0f)};
    const std::vector<Point> none;
    EXPECT_EQ(tarvikEstimateCrownBases(trees, none, {}, normalised(), 0, 10.0, 0.3), 0u);
    EXPECT_FLOAT_EQ(trees[0].CBH, 3.0f);

    EXPECT_EQ(tarvikEstimateCrownBases(trees, none, {}, normalised(), 2, 10.0, 0.3), 0u);
    EXPECT_FLOAT_EQ(trees[0].CBH, 6.0f);
    EXPECT_FLOAT_EQ(trees[0].CL, 14.0f);
    // Trees without a usable height keep what they had.
    EXPECT_FLOAT_EQ(trees[1].CBH, 3.0f);
    EXPECT_FLOAT_EQ(trees[2].CBH, 3.0f);

    // The fraction is held within 0 ... 0.95.
    tarvikEstimateCrownBases(trees, none, {}, normalised(), 2, 10.0, 2.0);
    EXPECT_FLOAT_EQ(trees[0].CBH, 19.0f);
    tarvikEstimateCrownBases(trees, none, {}, normalised(), 2, 10.0, -1.0);
    EXPECT_FLOAT_EQ(trees[0].CBH, 0.0f);
    EXPECT_FLOAT_EQ(trees[0].CL, 20.0f);
}

TEST(CrownBaseEstimate, PercentileOfCrownPointsWithSparseFallback)
{
    std::vector<Point> points;
    std::vector<std::uint32_t> labels;
    // Tree 1: 10 points at 5 m and 90 at 15 m count; everything else is left out.
    addPoints(points, labels, 1, 10, 5.0f);
    addPoints(points, labels, 1, 90, 15.0f);
    addPoints(points, labels, 1, 500, 3.0f, 2);  // ground class
    addPoints(points, labels, 1, 500, 3.0f, 7);  // noise
    addPoints(points, labels, 1, 500, 1.5f);     // below the crown
    addPoints(points, labels, 1, 500, 25.0f);    // above the tree
    addPoints(points, labels, 0, 500, 3.0f);     // no tree
    // Tree 2: 19 usable points, one short of an estimate.
    addPoints(points, labels, 2, 19, 8.0f);

    struct Case {
        double percentile;
        float expected; // tree 1's crown base
    };
    // 10 % of 100 points is reached in the 5 m bin (32 of 128 over 20 m),
    // 11 % only in the 15 m bin (96); the percentile is held within 1 ... 50.
    const Case cases[] = {{10.0, 20.0f * 32.5f / 128.0f},
                          {11.0, 20.0f * 96.5f / 128.0f},
                          {0.0, 20.0f * 32.5f / 128.0f},
                          {90.0, 20.0f * 96.5f / 128.0f}};
    for (const Case& c : cases) {
        std::vector<TarvikTreeAttribute> trees{tree(1, 20.0f), tree(2, 10.0f), tree(3, 12.0f)};
        // Trees 2 (sparse) and 3 (no points) fall back to the fraction.
        EXPECT_EQ(tarvikEstimateCrownBases(trees, points, labels, normalised(), 1, c.percentile, 0.4), 2u);
        EXPECT_FLOAT_EQ(trees[0].CBH, c.expected) << c.percentile;
        EXPECT_FLOAT_EQ(trees[0].CL, 20.0f - c.expected);
        EXPECT_FLOAT_EQ(trees[1].CBH, 4.0f);
        EXPECT_FLOAT_EQ(trees[2].CBH, 4.8f);
    }

    // Labels that do not match the points fall back to each point's own tree id.
    std::vector<TarvikTreeAttribute> trees{tree(1, 20.0f)};
    EXPECT_EQ(tarvikEstimateCrownBases(trees, points, {}, normalised(), 1, 10.0, 0.4), 0u);
    EXPECT_FLOAT_EQ(trees[0].CBH, 20.0f * 32.5f / 128.0f);

    // The 2 m floor is in frame units: at scale 10 it is 20 units, so the
    // 1.5 m points (15 units) stay out of the crown.
    CrownBaseGround scaled = normalised();
    scaled.lowestCrownHeight = 20.0;
    std::vector<Point> tenfold = points;
    for (Point& p : tenfold)
        p.z *= 10.0f;
    std::vector<TarvikTreeAttribute> big{tree(1, 200.0f)};
    EXPECT_EQ(tarvikEstimateCrownBases(big, tenfold, labels, scaled, 1, 10.0, 0.4), 0u);
    EXPECT_FLOAT_EQ(big[0].CBH, 200.0f * 32.5f / 128.0f);
}

TEST(CrownBaseEstimate, HeightAboveGroundFromTerrainOrMask)
{
    std::vector<Point> points;
    std::vector<std::uint32_t> labels;
    addPoints(points, labels, 1, 40, 6.0f, 5, 100.0f); // elevations 106 over ground 100
    const DTMGrid terrain = flatTerrain(100.0f);
    const float estimate = 20.0f * (std::floor(128.0f * 6.0f / 20.0f) + 0.5f) / 128.0f;

    CrownBaseGround elevations;
    elevations.terrain = &terrain;
    std::vector<TarvikTreeAttribute> trees{tree(1, 20.0f)};
    EXPECT_EQ(tarvikEstimateCrownBases(trees, points, labels, elevations, 1, 10.0, 0.5), 0u);
    EXPECT_FLOAT_EQ(trees[0].CBH, estimate);

    // Without terrain an elevation is no height: the tree falls back.
    trees = {tree(1, 20.0f)};
    EXPECT_EQ(tarvikEstimateCrownBases(trees, points, labels, CrownBaseGround{}, 1, 10.0, 0.5), 1u);
    EXPECT_FLOAT_EQ(trees[0].CBH, 10.0f);

    // Normalised heights ignore the terrain; 106 m is above the 20 m tree.
    CrownBaseGround both = elevations;
    both.heightsNormalised = true;
    trees = {tree(1, 20.0f)};
    EXPECT_EQ(tarvikEstimateCrownBases(trees, points, labels, both, 1, 10.0, 0.5), 1u);

    // Points whose height is marked invalid are skipped: 21 of 40 invalid leave 19.
    std::vector<Point> heights = points;
    for (Point& p : heights)
        p.z -= 100.0f;
    std::vector<std::uint64_t> mask(1, 0);
    for (int i = 21; i < 40; ++i)
        mask[0] |= std::uint64_t{1} << i;
    CrownBaseGround masked = normalised();
    masked.heightValid = &mask;
    trees = {tree(1, 20.0f)};
    EXPECT_EQ(tarvikEstimateCrownBases(trees, heights, labels, masked, 1, 10.0, 0.5), 1u);
    mask[0] |= std::uint64_t{1} << 20;
    trees = {tree(1, 20.0f)};
    EXPECT_EQ(tarvikEstimateCrownBases(trees, heights, labels, masked, 1, 10.0, 0.5), 0u);
    EXPECT_FLOAT_EQ(trees[0].CBH, estimate);
}

} // namespace
} // namespace tarvik
