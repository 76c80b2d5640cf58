// Smoothing, slope, aspect and hillshade of a DTM, and the analysis products
// built on them.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "terrain/dtm_analysis.h"
#include "terrain/terrain_derivatives.h"

namespace tarvik {
namespace {

DTMGrid grid_of(int cols, int rows, const std::function<double(double, double)>& f, float cell = 1.0f)
{
    DTMGrid g;
    g.cols = cols;
    g.rows = rows;
    g.cell_size = cell;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            g.values.push_back(static_cast<float>(f((c + 0.5) * cell, (r + 0.5) * cell)));
            g.valid.push_back(1);
        }
    g.update_range();
    return g;
}

std::size_t at(const DTMGrid& g, int c, int r) { return static_cast<std::size_t>(r) * g.cols + c; }

TEST(TerrainDerivatives, SlopeAndAspectOfPlanes)
{
    struct Case {
        const char* name;
        double (*surface)(double, double);
        float aspect;
    };
    const Case cases[] = {
        {"rising east, faces west", [](double x, double) { return x; }, 270.0f},
        {"rising north, faces south", [](double, double y) { return y; }, 180.0f},
        {"rising west, faces east", [](double x, double) { return -x; }, 90.0f},
        {"rising south, faces north", [](double, double y) { return -y; }, 0.0f},
        {"rising north-east, faces south-west", [](double x, double y) { return (x + y) / std::sqrt(2.0); }, 225.0f},
    };
    for (const Case& c : cases) {
        const DTMGrid g = grid_of(6, 5, c.surface);
        const SlopeAspectGrids s = dtm_slope_aspect(g);
        EXPECT_EQ(s.cols, 6);
        EXPECT_EQ(s.rows, 5);
        for (int r = 1; r < 4; ++r)
            for (int col = 1; col < 5; ++col) {
                EXPECT_NEAR(s.slope[at(g, col, r)], 45.0f, 1e-4) << c.name;
                EXPECT_NEAR(s.aspect[at(g, col, r)], c.aspect, 1e-3) << c.name;
                EXPECT_EQ(s.valid[at(g, col, r)], 1);
            }
    }
    // Heights in feet over metre coordinates: 1 m of rise per metre is
    // 3.28 ft per metre, still 45 degrees once the z factor is applied.
    {
        const DTMGrid feet = grid_of(6, 5, [](double x, double) { return x / 0.3048; });
        const SlopeAspectGrids raw = dtm_slope_aspect(feet);
        const SlopeAspectGrids s = dtm_slope_aspect(feet, 0.3048);
        EXPECT_NEAR(raw.slope[at(feet, 2, 2)], std::atan(1.0 / 0.3048) * 180 / M_PI, 1e-3);
        EXPECT_NEAR(s.slope[at(feet, 2, 2)], 45.0f, 1e-4);
        EXPECT_NEAR(s.aspect[at(feet, 2, 2)], 270.0f, 1e-3);
    }
    // At the border the cell itself stands in for the missing neighbour.
    const DTMGrid g = grid_of(6, 5, [](double x, double) { return x; });
    const SlopeAspectGrids s = dtm_slope_aspect(g);
    EXPECT_NEAR(s.slope[at(g, 0, 2)], std::atan(0.5) * 180 / M_PI, 1e-4);
    EXPECT_NEAR(s.aspect[at(g, 0, 2)], 270.0f, 1e-4);
}

TEST(TerrainDerivatives, InvalidCellsAndNeighbours)
{
    // 0, 1, 99 with the last cell invalid: cell 1 reads its own value there.
    DTMGrid g = grid_of(3, 1, [](double x, double) { return x - 0.5; });
    g.values[2] = 99.0f;
    g.valid[2] = 0;
    const SlopeAspectGrids s = dtm_slope_aspect(g);
    EXPECT_NEAR(s.slope[1], std::atan(0.5) * 180 / M_PI, 1e-4);
    EXPECT_EQ(s.valid, (std::vector<std::uint8_t>{1, 1, 0}));
    EXPECT_EQ(s.slope[2], 0.0f);
    EXPECT_EQ(s.aspect[2], 0.0f);
    EXPECT_EQ(dtm_hillshade(g, 315, 45, false, 1, 1, 0.15f)[2], 0.0f);
    // Empty grids give vectors of the input's size, all 0.
    DTMGrid empty;
    empty.values = {1.0f, 2.0f};
    EXPECT_EQ(dtm_slope_aspect(empty).slope, (std::vector<float>{0, 0}));
    EXPECT_EQ(dtm_hillshade(empty, 315, 45, false, 1, 1, 0.15f), (std::vector<float>{0, 0}));
}

TEST(TerrainDerivatives, SingleCell)
{
    const DTMGrid g = grid_of(1, 1, [](double, double) { return 12.0; });
    const SlopeAspectGrids s = dtm_slope_aspect(g);
    EXPECT_EQ(s.slope[0], 0.0f);
    EXPECT_EQ(s.aspect[0], -1.0f);
    const float expected = 255.0f * (0.15f + 0.85f * std::sin(45.0f * 3.1415927f / 180.0f));
    EXPECT_NEAR(dtm_hillshade(g, 315, 45, false, 1, 1, 0.15f)[0], expected, 1e-3);
    EXPECT_NEAR(expected, 191.52f, 0.01f);
    EXPECT_NEAR(dtm_hillshade(g, 315, 45, false, 0.5f, 1, 0.15f)[0],
                255.0 * std::pow(0.15 + 0.85 * std::sin(M_PI / 4), 0.5), 1e-3);
}

TEST(TerrainDerivatives, HillshadeLightsTheSideFacingTheLight)
{
    // z = x rises to the east and faces west: a western light at 45 degrees
    // meets it head on, an eastern light grazes past it.
    const DTMGrid g = grid_of(3, 3, [](double x, double) { return x; });
    const std::size_t centre = at(g, 1, 1);
    EXPECT_NEAR(dtm_hillshade(g, 270, 45, false, 1, 1, 0)[centre], 255.0f, 1e-3);
    EXPECT_NEAR(dtm_hillshade(g, 90, 45, false, 1, 1, 0)[centre], 0.0f, 1e-3);
    EXPECT_NEAR(dtm_hillshade(g, 0, 45, false, 1, 1, 0)[centre], 127.5f, 1e-3);
    // Multidirectional: 0.40 s(A) + 0.22 s(A+45) + 0.22 s(A-45) + 0.16 s(A+90), each clamped at 0.
    auto s = [](double az) { return std::max(0.0, -0.5 * std::sin(az * M_PI / 180) + 0.5); };
    const double multi = 0.40 * s(180) + 0.22 * s(225) + 0.22 * s(135) + 0.16 * s(270);
    EXPECT_NEAR(dtm_hillshade(g, 180, 45, true, 1, 1, 0)[centre], 255.0 * multi, 1e-3);
}

TEST(TerrainDerivatives, HillshadeClampsItsInputs)
{
    const DTMGrid g = grid_of(4, 4, [](double x, double y) { return 0.3 * x * x + y; });
    struct Case {
        float gamma, z, ambient;
        float gamma_used, z_used, ambient_used;
    };
    const Case cases[] = {{5, 1, 0.15f, 3, 1, 0.15f},      {0.1f, 1, 0.15f, 0.25f, 1, 0.15f},
                          {1, 1, 1.2f, 1, 1, 0.95f},       {1, 1, -1, 1, 1, 0},
                          {1, 0, 0.15f, 1, 0.01f, 0.15f}, {1, 500, 0.15f, 1, 100, 0.15f}};
    for (const Case& c : cases)
        EXPECT_EQ(dtm_hillshade(g, 300, 40, false, c.gamma, c.z, c.ambient),
                  dtm_hillshade(g, 300, 40, false, c.gamma_used, c.z_used, c.ambient_used))
            << c.gamma << " " << c.z << " " << c.ambient;
}

TEST(DtmSmoothing, DisabledOrEmptyGivesAnExactCopy)
{
    DTMGrid g = grid_of(3, 3, [](double x, double y) { return x * y; });
    g.min_value = -5.0f; // a range that smoothing would recompute
    DtmSmoothingOptions o;
    const DTMGrid copy = smooth_dtm(g, o);
    EXPECT_EQ(copy.values, g.values);
    EXPECT_EQ(copy.min_value, -5.0f);
    EXPECT_EQ(copy.max_value, g.max_value);
    o.enabled = true;
    DTMGrid empty;
    empty.min_value = 3.0f;
    EXPECT_EQ(smooth_dtm(empty, o).min_value, 3.0f);
}

TEST(DtmSmoothing, WindowsPassesAndMethods)
{
    // An impulse of 25 in the middle of a 9 x 9 grid of zeros.
    DTMGrid impulse = grid_of(9, 9, [](double, double) { return 0.0; });
    impulse.values[at(impulse, 4, 4)] = 25.0f;
    DtmSmoothingOptions o;
    o.enabled = true;
    o.method = 0;
    o.window = 4; // becomes 5 x 5
    DTMGrid s = smooth_dtm(impulse, o);
    EXPECT_FLOAT_EQ(s.values[at(s, 4, 4)], 1.0f);
    EXPECT_FLOAT_EQ(s.values[at(s, 6, 6)], 1.0f);
    EXPECT_FLOAT_EQ(s.values[at(s, 7, 4)], 0.0f);
    EXPECT_FLOAT_EQ(s.max_value, 1.0f);
    EXPECT_FLOAT_EQ(s.min_value, 0.0f);
    // A corner sees only the cells inside the grid: 3 x 3 of them.
    impulse.values[at(impulse, 0, 0)] = 9.0f;
    EXPECT_FLOAT_EQ(smooth_dtm(impulse, o).values[at(impulse, 0, 0)], 1.0f);
    impulse.values[at(impulse, 0, 0)] = 0.0f;

    o.window = 0; // 1 x 1: nothing changes, for mean and Gaussian alike
    for (int method : {0, 1}) {
        o.method = method;
        EXPECT_EQ(smooth_dtm(impulse, o).values, impulse.values);
    }
    o.method = 0;
    o.window = 3;
    o.passes = 0; // one pass
    DtmSmoothingOptions one = o;
    one.passes = 1;
    EXPECT_EQ(smooth_dtm(impulse, o).values, smooth_dtm(impulse, one).values);
    one.passes = 2;
    // The second pass reads the first one's output.
    const DTMGrid twice = smooth_dtm(impulse, one);
    EXPECT_FLOAT_EQ(twice.values[at(impulse, 4, 4)], 25.0f / 9.0f);
    EXPECT_FLOAT_EQ(twice.values[at(impulse, 6, 4)], 25.0f / 27.0f);

    // Gaussian 3 x 3: sigma 0.6, weights exp(-0.5 d^2 / 0.36).
    o.method = 1;
    const double w1 = std::exp(-0.5 / 0.36), w2 = std::exp(-1.0 / 0.36);
    EXPECT_NEAR(smooth_dtm(impulse, o).values[at(impulse, 4, 4)], 25.0 / (1 + 4 * w1 + 4 * w2), 1e-5);
    EXPECT_NEAR(smooth_dtm(impulse, o).values[at(impulse, 5, 4)], 25.0 * w1 / (1 + 4 * w1 + 4 * w2), 1e-5);
}

TEST(DtmSmoothing, MedianTakesTheUpperMiddleAndInvalidCellsStay)
{
    // Four valid values 4, 1, 3, 2 in a 2 x 2 grid: every window holds all four.
    DTMGrid g = grid_of(2, 2, [](double, double) { return 0.0; });
    g.values = {4, 1, 3, 2};
    DtmSmoothingOptions o;
    o.enabled = true;
    o.method = 2;
    EXPECT_EQ(smooth_dtm(g, o).values, (std::vector<float>{3, 3, 3, 3}));
    // An invalid cell keeps its value and takes no part.
    g.valid[0] = 0;
    EXPECT_EQ(smooth_dtm(g, o).values, (std::vector<float>{4, 2, 2, 2}));
}

TEST(DtmSmoothing, BilateralKeepsASharpStep)
{
    const DTMGrid step = grid_of(8, 4, [](double x, double) { return x < 4 ? 0.0 : 10.0; });
    DtmSmoothingOptions o;
    o.enabled = true;
    o.method = 3;
    o.sigma_z = 0.5f;
    const DTMGrid s = smooth_dtm(step, o);
    for (std::size_t i = 0; i < s.values.size(); ++i)
        EXPECT_NEAR(s.values[i], step.values[i], 1e-6);
    o.method = 1; // the Gaussian blurs it
    EXPECT_GT(smooth_dtm(step, o).values[at(step, 3, 1)], 1.0f);
}

TEST(DtmAnalysis, ProductsByName)
{
    DTMGrid g = grid_of(5, 4, [](double x, double) { return x; });
    g.valid[at(g, 2, 2)] = 0;
    const HillshadeParams params;
    struct Case {
        const char* name;
        const char* unit;
        float lo, hi;
    };
    const Case cases[] = {{"Slope", "degrees", 0, 90},
                          {"Aspect", "degrees", 0, 360},
                          {"Hillshade", "0-255", 0, 255}};
    for (const Case& c : cases) {
        const DtmAnalysisResult r = compute_dtm_analysis_product(g, c.name, params);
        EXPECT_TRUE(r.error.empty());
        EXPECT_TRUE(r.features.empty());
        EXPECT_EQ(r.raster.unit, c.unit);
        EXPECT_EQ(r.raster.value_min, c.lo);
        EXPECT_EQ(r.raster.value_max, c.hi);
        EXPECT_EQ(r.raster.valid, g.valid);
        EXPECT_FALSE(r.raster.flag);
        EXPECT_EQ(r.raster.values[at(g, 2, 2)], 0.0f) << c.name; // not computed, not NaN
    }
    const SlopeAspectGrids s = dtm_slope_aspect(g);
    EXPECT_EQ(compute_dtm_analysis_product(g, "Slope", params).raster.values, s.slope);
    EXPECT_EQ(compute_dtm_analysis_product(g, "Aspect", params).raster.values, s.aspect);
    EXPECT_EQ(compute_dtm_analysis_product(g, "Hillshade", params).raster.values,
              dtm_hillshade(g, 315, 45, false, 1, 1, 0.15f));

    for (const char* name : {"slope", "Curvature", "Roughness", ""}) {
        const DtmAnalysisResult r = compute_dtm_analysis_product(g, name, params);
        EXPECT_EQ(r.error, std::string("Unsupported DTM analysis product: ") + name);
        EXPECT_TRUE(r.raster.empty());
    }
    const DtmAnalysisResult none = compute_dtm_analysis_product(DTMGrid{}, "Slope", params);
    EXPECT_TRUE(none.raster.empty());
    EXPECT_TRUE(none.error.empty());
    EXPECT_EQ(none.raster.cell_size, 1.0f);
    EXPECT_EQ(none.raster.value_max, 1.0f);
}

TEST(DtmAnalysis, TerrainRuggednessIndex)
{
    const std::string tri = "Terrain Ruggedness Index (TRI)";
    HillshadeParams params;
    // Flat: 0 everywhere, range [0, 0].
    const DTMGrid flat = grid_of(6, 6, [](double, double) { return 7.0; });
    DtmAnalysisResult r = compute_dtm_analysis_product(flat, tri, params);
    EXPECT_EQ(r.raster.unit, "elevation difference");
    EXPECT_EQ(r.raster.values, std::vector<float>(36, 0.0f));
    EXPECT_EQ(r.raster.value_min, 0.0f);
    EXPECT_EQ(r.raster.value_max, 0.0f);

    // An impulse of 8 at (3, 3): with radius 1 (and 0) its 3 x 3 ring sees one
    // difference of 8 among 8 neighbours; with radius 3 the window is 7 x 7.
    DTMGrid spike = flat;
    spike.values[at(spike, 3, 3)] = 15.0f;
    for (int radius : {0, 1}) {
        params.radius_cells = radius;
        r = compute_dtm_analysis_product(spike, tri, params);
        EXPECT_FLOAT_EQ(r.raster.values[at(spike, 3, 3)], 8.0f);
        EXPECT_FLOAT_EQ(r.raster.values[at(spike, 2, 2)], static_cast<float>(std::sqrt(64.0 / 8.0)));
        EXPECT_FLOAT_EQ(r.raster.values[at(spike, 0, 0)], 0.0f); // two cells away
    }
    params.radius_cells = 3;
    r = compute_dtm_analysis_product(spike, tri, params);
    EXPECT_FLOAT_EQ(r.raster.values[at(spike, 0, 0)], static_cast<float>(std::sqrt(64.0 / 15.0))); // window cut to 4 x 4
    EXPECT_FLOAT_EQ(r.raster.value_max, 8.0f);

    // A valid cell among invalid ones is 0; invalid cells are NaN.
    DTMGrid lone = spike;
    std::fill(lone.valid.begin(), lone.valid.end(), 0);
    lone.valid[at(lone, 3, 3)] = 1;
    r = compute_dtm_analysis_product(lone, tri, params);
    EXPECT_EQ(r.raster.values[at(lone, 3, 3)], 0.0f);
    EXPECT_TRUE(std::isnan(r.raster.values[at(lone, 1, 1)]));
    // No valid cell at all: every value NaN, range [0, 1].
    lone.valid[at(lone, 3, 3)] = 0;
    r = compute_dtm_analysis_product(lone, tri, params);
    for (float v : r.raster.values)
        EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(r.raster.value_min, 0.0f);
    EXPECT_EQ(r.raster.value_max, 1.0f);
}

} // namespace
} // namespace tarvik
