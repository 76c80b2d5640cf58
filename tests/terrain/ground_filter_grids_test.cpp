#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "terrain/detail/grid_sampling.h"
#include "terrain/ground_filter_grids.h"
#include "terrain/min_elevation_grid.h"
#include "terrain/position_key.h"

namespace tarvik {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

MinElevationGrid grid_of(std::int32_t rows, std::int32_t cols, std::vector<float> values)
{
    MinElevationGrid g;
    g.rows = rows;
    g.cols = cols;
    g.values = std::move(values);
    g.occupied.assign(g.values.size(), 0);
    for (std::size_t i = 0; i < g.values.size(); ++i)
        g.occupied[i] = std::isfinite(g.values[i]) ? 1 : 0;
    return g;
}

TEST(MinElevationGrid, BuilderCases)
{
    EXPECT_EQ(build_min_elevation_grid(std::vector<Point>{}, 1.0f).cols, 0);
    const MinElevationGrid empty = build_min_elevation_grid(std::vector<TerrainWorkPoint>{}, 1.0f);
    EXPECT_EQ(empty.rows, 0);
    EXPECT_EQ(empty.cell_size, 1.0f);
    EXPECT_TRUE(empty.values.empty());

    const MinElevationGrid one = build_min_elevation_grid(std::vector<TerrainWorkPoint>{{3.0f, 4.0f, 7.5f}}, 1.0f);
    EXPECT_EQ(one.cols, 1);
    EXPECT_EQ(one.rows, 1);
    EXPECT_EQ(one.origin_x, 3.0f);
    EXPECT_EQ(one.origin_y, 4.0f);
    EXPECT_EQ(one.values, std::vector<float>{7.5f});
    EXPECT_EQ(one.occupied, std::vector<std::uint8_t>{1});

    for (const float bad : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_EQ(build_min_elevation_grid(std::vector<TerrainWorkPoint>{{0, 0, 0}}, bad).cell_size, 0.02f);

    // x spans exactly two cells: the point at max x alone fills a third column.
    const std::vector<TerrainWorkPoint> pts = {{0.0f, 0.0f, 5.0f}, {1.5f, 0.0f, 4.0f}, {2.0f, 0.5f, 3.0f},
                                               {0.2f, 0.2f, 6.0f}, {0.3f, 0.3f, 5.0f}};
    const MinElevationGrid g = build_min_elevation_grid(pts, 1.0f);
    ASSERT_EQ(g.cols, 3);
    ASSERT_EQ(g.rows, 1);
    EXPECT_EQ(g.values[0], 5.0f); // lower of 5, 6 and 5
    EXPECT_EQ(g.values[1], 4.0f);
    EXPECT_EQ(g.values[2], 3.0f);

    const MinElevationGrid holes = build_min_elevation_grid(std::vector<TerrainWorkPoint>{{0, 0, 1}, {2, 0, 2}}, 1.0f);
    EXPECT_EQ(holes.values[1], kInf);
    EXPECT_EQ(holes.occupied[1], 0);
}

TEST(MinElevationGrid, PointAndCompactRecordsGiveTheSameGrid)
{
    std::vector<Point> full(50);
    std::vector<TerrainWorkPoint> compact(50);
    for (int i = 0; i < 50; ++i) {
        full[i].x = compact[i].x = 0.37f * i;
        full[i].y = compact[i].y = 0.11f * (i % 7);
        full[i].z = compact[i].z = std::sin(0.3f * i);
    }
    const MinElevationGrid a = build_min_elevation_grid(full, 0.5f);
    const MinElevationGrid b = build_min_elevation_grid(compact, 0.5f);
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(a.occupied, b.occupied);
}

TEST(MinElevationGrid, AnExtentBeyondMemoryIsRefusedWithAMessage)
{
    const std::vector<TerrainWorkPoint> pts = {{-1.0e7f, -1.0e7f, 0.0f}, {1.0e7f, 1.0e7f, 0.0f}};
    try {
        build_min_elevation_grid(pts, 0.02f);
        FAIL() << "expected a length error";
    } catch (const std::length_error& e) {
        EXPECT_NE(std::string(e.what()).find("cell size"), std::string::npos) << e.what();
    }
}

TEST(PositionKey, BitPatternsDecideEquality)
{
    EXPECT_EQ(position_key(1.5f, 2.0f), position_key(1.5f, 2.0f));
    EXPECT_NE(position_key(0.0f, 1.0f), position_key(-0.0f, 1.0f));
    EXPECT_NE(position_key(1.0f, 2.0f), position_key(2.0f, 1.0f));
    // The published finaliser: 0 stays 0, and 1 maps to the known constant.
    EXPECT_EQ(PositionKeyHash{}(0), 0u);
    EXPECT_EQ(PositionKeyHash{}(1), 0xB456BCFC34C2CB2CULL);
}

struct FillCase {
    const char* name;
    std::int32_t rows, cols;
    std::vector<float> in;
    std::vector<float> out;
};

TEST(GroundFilterGrids, FillTakesTheNearestValidCell)
{
    const float n = std::numeric_limits<float>::quiet_NaN();
    const FillCase cases[] = {
        {"one valid cell fills everything", 2, 3, {kInf, kInf, kInf, kInf, 4, kInf}, {4, 4, 4, 4, 4, 4}},
        {"no valid cell changes nothing", 2, 2, {kInf, kInf, kInf, kInf}, {kInf, kInf, kInf, kInf}},
        // Column of 5: seeds at rows 0 (south) and 4 (north), equal distance to row 2.
        {"south seed wins a tie with north", 5, 1, {1, kInf, kInf, kInf, 9}, {1, 1, 1, 9, 9}},
        // Seed at (0,0), another at (1,2) ... cell (1,1) is 1 step from (1,2) but 2 from (0,0) diagonally.
        {"diagonal neighbour is two steps away", 2, 3, {1, kInf, kInf, kInf, kInf, 5}, {1, 1, 5, 1, 5, 5}},
        {"NaN cells are filled too", 1, 3, {2, n, kInf}, {2, 2, 2}},
    };
    for (const FillCase& c : cases) {
        MinElevationGrid g = grid_of(c.rows, c.cols, c.in);
        const std::vector<std::uint8_t> occupied = g.occupied;
        g.fill_empty_from_nearest();
        EXPECT_EQ(g.values, c.out) << c.name;
        EXPECT_EQ(g.occupied, occupied) << c.name << ": occupancy must keep telling where points fell";
    }
    MinElevationGrid empty;
    empty.fill_empty_from_nearest();
    EXPECT_TRUE(empty.values.empty());
}

TEST(GroundFilterGrids, FillTiesBetweenSeedsOfEqualDistanceGoToRowMajorFirst)
{
    // 3 x 3, seeds at (0,1) = 1 and (1,0) = 2; (0,0) is one step from both:
    // the seed earlier in row-major order (0,1) reaches it first.
    MinElevationGrid g = grid_of(3, 3, {kInf, 1, kInf, 2, kInf, kInf, kInf, kInf, kInf});
    g.fill_empty_from_nearest();
    EXPECT_EQ(g.values[0], 1.0f);
}

TEST(GroundFilterGrids, CrossMorphology)
{
    // A single low cell in the middle of a 3 x 3 plateau.
    const std::vector<float> pit = {5, 5, 5, 5, 1, 5, 5, 5, 5};
    EXPECT_EQ(grid_morphology(pit, 3, 3, 0, true), pit);
    EXPECT_EQ(grid_morphology(pit, 3, 3, 1, true), (std::vector<float>{5, 1, 5, 1, 1, 1, 5, 1, 5}));
    EXPECT_EQ(grid_morphology(pit, 3, 3, 2, true), std::vector<float>(9, 1.0f));

    // Opening (erode then dilate) removes a single raised cell, keeps a constant grid.
    const std::vector<float> bump = {2, 2, 2, 2, 9, 2, 2, 2, 2};
    const std::vector<float> eroded = grid_morphology(bump, 3, 3, 1, true);
    EXPECT_EQ(grid_morphology(eroded, 3, 3, 1, false), std::vector<float>(9, 2.0f));
    const std::vector<float> flat(12, 3.5f);
    EXPECT_EQ(grid_morphology(grid_morphology(flat, 3, 4, 1, true), 3, 4, 1, false), flat);

    // NaN neither spreads nor changes; infinity takes part like any value.
    const float n = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> mixed = grid_morphology({n, 4, kInf}, 1, 3, 1, true);
    EXPECT_TRUE(std::isnan(mixed[0]));
    EXPECT_EQ(mixed[1], 4.0f);
    EXPECT_EQ(mixed[2], 4.0f);
    EXPECT_EQ(grid_morphology({1, kInf}, 1, 2, 1, false), (std::vector<float>{kInf, kInf}));

    // Many passes equal the diamond over the whole grid (and stop early).
    EXPECT_EQ(grid_morphology(pit, 3, 3, 1000000000, false), std::vector<float>(9, 5.0f));
}

TEST(GroundFilterGrids, BinomialSmoothing)
{
    std::vector<float> flat(20, 7.25f);
    smooth_grid_binomial(flat, 4, 5, 3);
    EXPECT_EQ(flat, std::vector<float>(20, 7.25f));

    std::vector<float> step = {0, 0, 8, 0, 0, 0};
    std::vector<float> copy = step;
    smooth_grid_binomial(copy, 2, 3, 0);
    EXPECT_EQ(copy, step);

    // Corner cell of a 2 x 2 grid: weights 4 (itself), 2, 2, 1.
    std::vector<float> corner = {8, 0, 0, 0};
    smooth_grid_binomial(corner, 2, 2, 1);
    EXPECT_FLOAT_EQ(corner[0], 32.0f / 9.0f);
    EXPECT_FLOAT_EQ(corner[3], 8.0f / 9.0f);

    // Empty cells take the weighted mean of their finite neighbours; a block
    // without any finite value stays as it is.
    std::vector<float> holes = {kInf, 2, kInf, kInf, kInf, kInf};
    smooth_grid_binomial(holes, 1, 6, 1);
    EXPECT_EQ(holes[0], 2.0f);
    EXPECT_EQ(holes[2], 2.0f);
    EXPECT_EQ(holes[4], kInf);
}

// Both filters, cell by cell as they are defined (neighbours visited above,
// below, left, right; the smoothing's block summed row by row), on a grid
// with empty, infinite and signed-zero cells: every cell, inner or on an
// edge, is that of the definition to the bit, round after round.
std::vector<float> defined_morphology(const std::vector<float>& in, int rows, int cols, bool erode)
{
    std::vector<float> out(in.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            float v = in[r * cols + c];
            const int dr[4] = {-1, 1, 0, 0}, dc[4] = {0, 0, -1, 1};
            for (int k = 0; k < 4; ++k) {
                const int rr = r + dr[k], cc = c + dc[k];
                if (rr < 0 || cc < 0 || rr >= rows || cc >= cols)
                    continue;
                const float w = in[rr * cols + cc];
                if (erode ? w < v : w > v)
                    v = w;
            }
            out[r * cols + c] = v;
        }
    return out;
}

std::vector<float> defined_smoothing(const std::vector<float>& in, int rows, int cols)
{
    const double weights[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
    std::vector<float> out(in.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            double sum = 0.0, weight = 0.0;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    const int rr = r + dr, cc = c + dc;
                    if (rr < 0 || cc < 0 || rr >= rows || cc >= cols || !std::isfinite(in[rr * cols + cc]))
                        continue;
                    sum += weights[dr + 1][dc + 1] * static_cast<double>(in[rr * cols + cc]);
                    weight += weights[dr + 1][dc + 1];
                }
            out[r * cols + c] = weight != 0.0 ? static_cast<float>(sum / weight) : in[r * cols + c];
        }
    return out;
}

TEST(GroundFilterGrids, EveryCellIsThatOfTheDefinitionToTheBit)
{
    const int rows = 9, cols = 11;
    std::vector<float> grid(rows * cols);
    std::uint32_t state = 17;
    for (float& v : grid) {
        state = state * 1664525u + 1013904223u;
        const std::uint32_t k = state >> 24;
        v = k < 20   ? std::numeric_limits<float>::quiet_NaN()
            : k < 32 ? kInf
            : k < 40 ? -kInf
            : k < 52 ? -0.0f
            : k < 64 ? 0.0f
                     : static_cast<float>(static_cast<int>(state >> 8 & 0xffff) - 32768) / 317.0f;
    }
    const auto same_bits = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    for (const bool erode : {true, false}) {
        std::vector<float> expected = grid;
        for (int rounds = 1; rounds <= 3; ++rounds) {
            expected = defined_morphology(expected, rows, cols, erode);
            EXPECT_TRUE(same_bits(grid_morphology(grid, rows, cols, rounds, erode), expected))
                << (erode ? "erosion, " : "dilation, ") << rounds << " round(s)";
        }
    }
    std::vector<float> expected = grid;
    for (unsigned rounds = 1; rounds <= 3; ++rounds) {
        expected = defined_smoothing(expected, rows, cols);
        std::vector<float> smoothed = grid;
        smooth_grid_binomial(smoothed, rows, cols, rounds);
        EXPECT_TRUE(same_bits(smoothed, expected)) << rounds << " round(s)";
    }
}

TEST(GroundFilterGrids, BilinearHeightIsAnchoredAtCellCorners)
{
    MinElevationGrid g = grid_of(2, 2, {0, 10, 20, 30});
    g.origin_x = 100.0f;
    g.origin_y = 200.0f;
    g.cell_size = 2.0f;
    const detail::GridLayout layout = detail::GridLayout::of(g);
    EXPECT_EQ(layout.bilinear(g.values.data(), 100.0f, 200.0f), 0.0f);
    EXPECT_EQ(layout.bilinear(g.values.data(), 101.0f, 200.0f), 5.0f);
    EXPECT_EQ(layout.bilinear(g.values.data(), 101.0f, 201.0f), 15.0f);
    // Last column: the upper neighbour is the cell itself, so with ty = 0 the
    // height equals the row's last cell.
    EXPECT_EQ(layout.bilinear(g.values.data(), 103.0f, 200.0f), 10.0f);
    EXPECT_EQ(layout.cell_of(103.9f, 203.9f), 3u);
    EXPECT_EQ(layout.cell_of(-1.0e30f, std::numeric_limits<float>::quiet_NaN()), 0u);
}

} // namespace
} // namespace tarvik
