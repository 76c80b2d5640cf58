#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "terrain/contour_lines.h"

namespace tarvik {
namespace {

// Values row-major from the southern row; unit cells from the origin, so node
// (c, r) stands at the cell centre (c + 0.5, r + 0.5).
DTMGrid make_grid(int cols, int rows, std::vector<float> values, std::vector<std::uint8_t> valid = {})
{
    DTMGrid grid;
    grid.cols = cols;
    grid.rows = rows;
    grid.cell_size = 1.0f;
    grid.values = std::move(values);
    grid.valid = valid.empty() ? std::vector<std::uint8_t>(grid.values.size(), 1) : std::move(valid);
    return grid;
}

struct ExpectedSegment {
    float x0, y0, x1, y1, elevation;
};

struct ExtractionCase {
    const char* name;
    std::vector<float> values; // 2 x 2: SW, SE, NW, NE
    float interval;
    float base;
    std::vector<ExpectedSegment> expected;
};

TEST(ContourExtraction, SingleCellCasesFollowTheCrossingRules)
{
    const std::vector<ExtractionCase> cases = {
        {"ramp at half level crosses bottom then top", {0, 1, 0, 1}, 1.0f, 0.5f, {{1.0f, 0.5f, 1.0f, 1.5f, 0.5f}}},
        // Level 0 is not used (cmin < L fails); level 1 touches the corner
        // values, so its segment runs along the eastern edge.
        {"level equal to corner values", {0, 1, 0, 1}, 1.0f, 0.0f, {{1.5f, 0.5f, 1.5f, 1.5f, 1.0f}}},
        // A saddle cuts off the SW and NE corners at every level: p0-p3 and p1-p2.
        {"saddle", {0, 1, 1, 0}, 1.0f, 0.5f, {{1.0f, 0.5f, 0.5f, 1.0f, 0.5f}, {1.5f, 1.0f, 1.0f, 1.5f, 0.5f}}},
        {"saddle above the mean", {0, 1, 1, 0}, 1.0f, 0.6f,
         {{1.1f, 0.5f, 0.5f, 1.1f, 0.6f}, {1.5f, 0.9f, 0.9f, 1.5f, 0.6f}}},
    };
    for (const ExtractionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto segments = extract_contour_segments(make_grid(2, 2, c.values), c.interval, c.base);
        ASSERT_EQ(segments.size(), c.expected.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const ContourSegment& s = segments[i];
            const ExpectedSegment& e = c.expected[i];
            EXPECT_NEAR(s.x0, e.x0, 1e-6);
            EXPECT_NEAR(s.y0, e.y0, 1e-6);
            EXPECT_NEAR(s.x1, e.x1, 1e-6);
            EXPECT_NEAR(s.y1, e.y1, 1e-6);
            EXPECT_FLOAT_EQ(s.elevation, e.elevation);
            EXPECT_FLOAT_EQ(s.z0, e.elevation);
            EXPECT_FLOAT_EQ(s.z1, e.elevation);
        }
    }
}

// Lines of two levels never cross. In a saddle cell whose high corners are SW
// and NE, a pairing chosen by the cell mean per level (0.25 below it, 0.75
// above it) crossed the two lines at the cell's middle.
TEST(ContourExtraction, SaddleLinesOfDifferentLevelsDoNotCross)
{
    const auto crosses = [](const ContourSegment& a, const ContourSegment& b) {
        const auto side = [](double ax, double ay, double bx, double by, double px, double py) {
            return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
        };
        const double d1 = side(a.x0, a.y0, a.x1, a.y1, b.x0, b.y0);
        const double d2 = side(a.x0, a.y0, a.x1, a.y1, b.x1, b.y1);
        const double d3 = side(b.x0, b.y0, b.x1, b.y1, a.x0, a.y0);
        const double d4 = side(b.x0, b.y0, b.x1, b.y1, a.x1, a.y1);
        return d1 * d2 < 0.0 && d3 * d4 < 0.0;
    };
    for (const std::vector<float>& values : {std::vector<float>{1, 0, 0, 1}, std::vector<float>{0, 1, 1, 0}}) {
        const auto segments = extract_contour_segments(make_grid(2, 2, values), 0.5f, 0.25f);
        ASSERT_EQ(segments.size(), 4u); // two per level, levels 0.25 and 0.75
        for (std::size_t i = 0; i < segments.size(); ++i)
            for (std::size_t j = i + 1; j < segments.size(); ++j)
                EXPECT_FALSE(crosses(segments[i], segments[j]))
                    << "SW " << values[0] << ": segments " << i << " and " << j;
    }
}

TEST(ContourExtraction, RampGivesVerticalLinesLowestLevelFirstInScanOrder)
{
    // z = c on 6 x 4 nodes: levels 0.5 .. 4.5, each a vertical line of three
    // segments half a cell east of x = L (nodes sit at cell centres), rows
    // south to north from the centre of the southern row.
    const int cols = 6, rows = 4;
    std::vector<float> values;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            values.push_back(static_cast<float>(c));
    DTMGrid grid = make_grid(cols, rows, values);
    grid.origin_x = 100.0f;
    grid.origin_y = 200.0f;
    const auto segments = extract_contour_segments(grid, 1.0f, 0.5f);
    ASSERT_EQ(segments.size(), 15u);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const float level = 0.5f + static_cast<float>(i / 3);
        const float row = static_cast<float>(i % 3);
        EXPECT_FLOAT_EQ(segments[i].elevation, level);
        EXPECT_FLOAT_EQ(segments[i].x0, 100.5f + level);
        EXPECT_FLOAT_EQ(segments[i].x1, 100.5f + level);
        EXPECT_FLOAT_EQ(segments[i].y0, 200.5f + row);
        EXPECT_FLOAT_EQ(segments[i].y1, 201.5f + row);
    }
}

TEST(ContourExtraction, DegenerateOrLevelFreeInputGivesNoSegmentsWithoutError)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        DTMGrid grid;
        float interval, base;
    };
    DTMGrid bad_cell = make_grid(2, 2, {0, 1, 0, 1});
    bad_cell.cell_size = 0.0f;
    DTMGrid short_values = make_grid(2, 2, {0, 1, 0, 1});
    short_values.values.pop_back();
    const std::vector<Case> cases = {
        {"three valid cells", make_grid(2, 2, {0, 5, 5, nan}, {1, 1, 1, 0}), 1.0f, 0.0f},
        {"one column", make_grid(1, 4, {0, 1, 2, 3}), 1.0f, 0.0f},
        {"NaN interval", make_grid(2, 2, {0, 1, 0, 1}), nan, 0.0f},
        {"negative interval", make_grid(2, 2, {0, 1, 0, 1}), -1.0f, 0.0f},
        {"infinite base", make_grid(2, 2, {0, 1, 0, 1}), 1.0f, std::numeric_limits<float>::infinity()},
        {"zero cell size", bad_cell, 1.0f, 0.0f},
        {"values shorter than the grid", short_values, 1.0f, 0.0f},
        // Flat and gentle relief crossing no level (common per tile).
        {"flat 10.5", make_grid(2, 2, {10.5f, 10.5f, 10.5f, 10.5f}), 1.0f, 0.0f},
        {"101 to 104 at interval 5", make_grid(2, 2, {101, 102, 103, 104}), 5.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ContourSegment> segments;
        EXPECT_NO_THROW(segments = extract_contour_segments(c.grid, c.interval, c.base));
        EXPECT_TRUE(segments.empty());
    }
}

TEST(ContourExtraction, RefusesTooManyLevelsAndTooManySegments)
{
    try {
        extract_contour_segments(make_grid(2, 2, {0, 100, 0, 100}), 0.001f, 0.0f);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Contour interval creates too many elevation levels. Increase the contour interval.");
    }

    // 20000 levels, each of the 101 cells crosses 19999 of them: just over the
    // 2,000,000 segment limit.
    const int rows = 102;
    std::vector<float> values;
    for (int r = 0; r < rows; ++r) {
        values.push_back(0.0f);
        values.push_back(19999.0f);
    }
    try {
        extract_contour_segments(make_grid(2, rows, values), 1.0f, 0.0f);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Contour output exceeded the safe segment limit. Increase the contour interval or use a coarser DTM.");
    }
}

ContourSegment seg(float x0, float y0, float x1, float y1, float z)
{
    return {x0, y0, z, x1, y1, z, z};
}

TEST(ContourJoining, SquareBecomesOneClosedRing)
{
    // Given out of order and one reversed, so both tail and head attach.
    const std::vector<ContourSegment> square = {seg(1, 1, 1, 0, 5), seg(0, 0, 1, 0, 5), seg(0, 1, 1, 1, 5),
                                                seg(0, 1, 0, 0, 5)};
    const auto lines = join_contour_segments(square, 0.01f);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].closed);
    ASSERT_EQ(lines[0].points.size(), 5u);
    EXPECT_EQ(lines[0].points.front(), lines[0].points.back());
    EXPECT_FLOAT_EQ(lines[0].elevation, 5.0f);
}

TEST(ContourJoining, JoinsWithinToleranceAndOnlyAtEqualElevation)
{
    const std::vector<ContourSegment> gap = {seg(0, 0, 1, 0, 2), seg(1.6f, 0, 3, 0, 2)};
    EXPECT_EQ(join_contour_segments(gap, 0.5f).size(), 2u);
    const auto joined = join_contour_segments(gap, 1.0f);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].points.size(), 3u);
    EXPECT_FALSE(joined[0].closed);

    const std::vector<ContourSegment> levels = {seg(0, 0, 1, 0, 1), seg(1, 0, 2, 0, 2)};
    const auto separate = join_contour_segments(levels, 0.5f);
    ASSERT_EQ(separate.size(), 2u);
    EXPECT_FLOAT_EQ(separate[0].elevation, 1.0f);
    EXPECT_FLOAT_EQ(separate[1].elevation, 2.0f);
}

// Nodes exactly on a level: a lone node gives segments of no length in the
// cells around it, and an edge whose two nodes lie on the level is traced by
// both cells beside it. Joined, neither leaves a line of no length, a repeated
// piece or a line of fewer than two distinct points.
TEST(ContourJoining, NodesOnALevelLeaveNoDegenerateLines)
{
    struct Case {
        const char* name;
        int cols, rows;
        std::vector<float> values; // row by row from the south
        std::size_t lines;
        double length; // of all lines
    };
    const Case cases[] = {
        {"lone node on the level", 3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 0}, 0, 0.0},
        {"edge on the level between two cells", 3, 2, {0, 1, 0, 0, 1, 0}, 1, 1.0},
        {"two levels along node columns", 3, 2, {0, 1, 2, 0, 1, 2}, 2, 2.0},
    };
    for (const Case& c : cases) {
        const std::vector<ContourSegment> raw =
            extract_contour_segments(make_grid(c.cols, c.rows, c.values), 1.0f, 0.0f);
        const std::vector<ContourPolyline> lines = join_contour_segments(raw, 1e-4f);
        EXPECT_EQ(lines.size(), c.lines) << c.name;
        double total = 0.0;
        for (const ContourPolyline& line : lines) {
            ASSERT_GE(line.points.size(), 2u) << c.name;
            double length = 0.0;
            for (std::size_t i = 1; i < line.points.size(); ++i) {
                const double step = std::hypot(line.points[i][0] - line.points[i - 1][0],
                                               line.points[i][1] - line.points[i - 1][1]);
                EXPECT_GT(step, 0.0) << c.name << ": repeated vertex";
                length += step;
            }
            EXPECT_GT(length, 0.0) << c.name;
            total += length;
        }
        EXPECT_NEAR(total, c.length, 1e-6) << c.name;
    }
}

TEST(ContourPolylines, ChaikinCutsCornersOfOpenLinesAndRings)
{
    const std::vector<ContourPoint> open = {{0, 0, 3}, {4, 0, 3}, {4, 4, 3}};
    const auto cut = smooth_contour_chaikin(open, false);
    const std::vector<ContourPoint> expected = {{0, 0, 3}, {1, 0, 3}, {3, 0, 3}, {4, 1, 3}, {4, 3, 3}, {4, 4, 3}};
    EXPECT_EQ(cut, expected);

    const std::vector<ContourPoint> ring = {{0, 0, 1}, {4, 0, 1}, {4, 4, 1}, {0, 4, 1}, {0, 0, 1}};
    const auto smoothed = smooth_contour_chaikin(ring, true);
    ASSERT_EQ(smoothed.size(), 9u); // two cut points per side plus the closing point
    EXPECT_EQ(smoothed.front(), smoothed.back());
}

TEST(ContourPolylines, DouglasPeuckerAndAveragesKeepEndsOfOpenLines)
{
    const std::vector<ContourPoint> line = {{0, 0, 1}, {1, 0.01f, 1}, {2, 0, 1}, {3, 2, 1}, {4, 0, 1}};
    const auto simplified = simplify_contour_douglas_peucker(line, false, 0.1f);
    const std::vector<ContourPoint> kept = {{0, 0, 1}, {2, 0, 1}, {3, 2, 1}, {4, 0, 1}};
    EXPECT_EQ(simplified, kept);

    const auto averaged = smooth_contour_moving_average(line, false, 1);
    ASSERT_EQ(averaged.size(), line.size());
    EXPECT_EQ(averaged.front(), line.front());
    EXPECT_EQ(averaged.back(), line.back());
    EXPECT_NEAR(averaged[3][1], (0.0 + 2.0 + 0.0) / 3.0, 1e-6);

    const auto weighted = smooth_contour_weighted(line, false);
    EXPECT_EQ(weighted.front(), line.front());
    EXPECT_NEAR(weighted[3][1], (0.0 + 8.0 + 0.0) / 6.0, 1e-6);
}

TEST(ContourLines, SmoothingIterationsAreClampedToOneAndEight)
{
    // One open 3-point line: every Chaikin pass doubles the point count.
    const std::vector<ContourSegment> line = {seg(0, 0, 4, 0, 7), seg(4, 0, 4, 4, 7)};
    ContourParams params;
    params.smooth = true;
    auto segments_after = [&](int iterations) {
        params.smoothing_iterations = iterations;
        return build_contour_lines(line, params, 0.01f).size();
    };
    EXPECT_EQ(segments_after(0), 3u * 2u - 1u);
    EXPECT_EQ(segments_after(1), 3u * 2u - 1u);
    EXPECT_EQ(segments_after(8), 3u * 256u - 1u);
    EXPECT_EQ(segments_after(20), 3u * 256u - 1u);

    ContourParams filter;
    filter.min_line_length = 9.0f; // the line is 8 long
    EXPECT_TRUE(build_contour_lines(line, filter, 0.01f).empty());
    filter.min_line_length = 7.0f;
    const auto kept = build_contour_lines(line, filter, 0.01f);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_FLOAT_EQ(kept[1].elevation, 7.0f);
    EXPECT_TRUE(build_contour_lines({}, filter, 0.01f).empty());
}

} // namespace
} // namespace tarvik
