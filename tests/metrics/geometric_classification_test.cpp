/*
 * Checks the rules that classify_geometry applies to raised points: roof-like planes become 6,
 * rough volumes 5, and other shapes 1. The builders make synthetic points, and flat_dtm puts the
 * ground at 0, so z is also the height above terrain. The classify helper uses a default transform
 * and no callback, while tests about the frame, progress messages or refusals call
 * classify_geometry themselves. Points carry class 1 unless a test says otherwise, so an expected
 * 1 can also mean that nothing changed. The last test covers the settings parser, which needs no
 * points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/geometric_classification.h"

namespace tarvik {
namespace {

// A flat terrain at height 0 over [-10, 50) in x and y.
DTMGrid flat_dtm() {
    DTMGrid dtm;
    dtm.cols = 60;
    dtm.rows = 60;
    dtm.origin_x = -10.0f;
    dtm.origin_y = -10.0f;
    dtm.cell_size = 1.0f;
    dtm.values.assign(60 * 60, 0.0f);
    dtm.valid.assign(60 * 60, 1);
    return dtm;
}

Point at(double x, double y, double z, std::uint8_t cls = 1, std::uint8_t flags = 0) {
    Point p;
    p.x = static_cast<float>(x);
    p.y = static_cast<float>(y);
    p.z = static_cast<float>(z);
    p.classification = cls;
    p.flags = flags;
    return p;
}

// A 24 x 24 plane rising 0.25 per unit of x, about 14 degrees. The 0.1 offset keeps points off the
// cell borders: with 2-unit cells, i = 7 gives 1.85 and i = 8 gives 2.1, so a cell gets 8 x 8 = 64
// points.
std::vector<Point> sloped_lattice() {
    std::vector<Point> points;
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 24; ++j) {
            const double x = 0.1 + 0.25 * i;
            points.push_back(at(x, 0.1 + 0.25 * j, 0.25 * x + 5.0));
        }
    return points;
}

// Fills a volume, not a surface: 12 x 12 x 8 = 1152 points with z from 3 to 7.2, so no single
// plane fits them. It starts at x = 10, clear of the lattice that ends at 5.85, so one test can
// combine both.
std::vector<Point> rough_block() {
    std::vector<Point> points;
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j)
            for (int k = 0; k < 8; ++k)
                points.push_back(at(10 + 0.3 * i, 0.3 * j, 3 + 0.6 * k));
    return points;
}

// Collinear points do not determine a plane, so this line is elevated and dense yet must not pass
// as a roof.
std::vector<Point> horizontal_line() {
    std::vector<Point> points;
    for (int i = 0; i < 100; ++i)
        points.push_back(at(0.1 * i, 30.0, 10.0));
    return points;
}

// A flat roof at z = 5 over `cells` 2 x 2 cells in a row.
std::vector<Point> flat_roof(int cells) {
    std::vector<Point> points;
    for (int i = 0; i < 8 * cells; ++i)
        for (int j = 0; j < 8; ++j)
            points.push_back(at(0.1 + 0.25 * i, 0.1 + 0.25 * j, 5.0));
    return points;
}

std::vector<std::uint8_t> classify(const std::vector<Point>& points,
                                   const GeometryClassificationParams& params = {}) {
    return classify_geometry(points, flat_dtm(), PointCloudLoadTransform{}, params, {});
}

TEST(GeometricClassification, ShapesGetTheirClasses) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        std::uint8_t expected;
    };
    // The default smallest area is 12. Three roof cells of 2 x 2 cover exactly 12 and pass, two
    // cover 8 and stay at 1, so the limit is inclusive.
    const Case cases[] = {
        {"sloped roof lattice", sloped_lattice(), 6},
        {"rough block", rough_block(), 5},
        {"horizontal line", horizontal_line(), 1},
        {"roof of exactly the smallest area", flat_roof(3), 6},
        {"roof below the smallest area", flat_roof(2), 1},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> classes = classify(c.points);
        ASSERT_EQ(classes.size(), c.points.size()) << c.name;
        for (std::size_t i = 0; i < classes.size(); ++i)
            ASSERT_EQ(classes[i], c.expected) << c.name << " point " << i;
    }
}

TEST(GeometricClassification, RoofAndTreeSideBySideAfterShiftAndScale) {
    // Resident frame: (world + shift) x scale; cells follow the source frame.
    PointCloudLoadTransform transform;
    transform.shift_x = -1000.0;
    transform.shift_y = -2000.0;
    transform.scale = 2.0;
    std::vector<Point> points = sloped_lattice();
    const std::size_t roof = points.size();
    for (const Point& p : rough_block())
        points.push_back(p);
    // Doubling turns a 2-unit source cell into 4 resident units and doubles the heights as well,
    // so limits given in source units hold only once the scale is taken into account.
    for (Point& p : points) {
        p.x = static_cast<float>(p.x * 2.0);
        p.y = static_cast<float>(p.y * 2.0);
        p.z = static_cast<float>(p.z * 2.0);
    }
    DTMGrid dtm = flat_dtm();
    dtm.origin_x = -20.0f;
    dtm.origin_y = -20.0f;
    dtm.cell_size = 2.0f;
    const std::vector<std::uint8_t> classes =
        classify_geometry(points, dtm, transform, GeometryClassificationParams{}, {});
    for (std::size_t i = 0; i < points.size(); ++i)
        ASSERT_EQ(classes[i], i < roof ? 6 : 5) << i;
}

TEST(GeometricClassification, PreserveDecidesWhichClassesChange) {
    std::vector<Point> points = rough_block();
    const std::size_t base = points.size();
    points.push_back(at(40, 40, 8, 2));                         // ground
    points.push_back(at(40, 40, 8, 9));                         // water, high
    points.push_back(at(40, 40, 0.5, 1));                       // low class 1
    points.push_back(at(40, 40, 0.5, 9));                       // low class 9
    points.push_back(at(10.5, 0.5, 5, 9, kPointFlagWithheld));  // withheld inside the block
    points.push_back(at(40, 40, 0.5, 0));                       // low class 0

    // By default preserve is on: class 9 stays 9 whether high or low, and the low class 0 is not
    // turned into 1.
    const std::vector<std::uint8_t> kept = classify(points);
    EXPECT_EQ(kept[base + 0], 2);
    EXPECT_EQ(kept[base + 1], 9);
    EXPECT_EQ(kept[base + 2], 1);
    EXPECT_EQ(kept[base + 3], 9);
    EXPECT_EQ(kept[base + 4], 9);
    EXPECT_EQ(kept[base + 5], 0);

    GeometryClassificationParams all;
    // Without preserve, the codes 0 and 9 at z = 0.5, below the height limit of 2, are both reset
    // to 1, but ground keeps its 2.
    all.preserve = false;
    const std::vector<std::uint8_t> changed = classify(points, all);
    EXPECT_EQ(changed[base + 0], 2);
    EXPECT_EQ(changed[base + 1], 1); // elevated but alone in its cell
    EXPECT_EQ(changed[base + 2], 1);
    EXPECT_EQ(changed[base + 3], 1);
    EXPECT_EQ(changed[base + 4], 9); // withheld keeps its code
    EXPECT_EQ(changed[base + 5], 1);
    for (std::size_t i = 0; i < base; ++i)
        ASSERT_EQ(changed[i], 5);
}

TEST(GeometricClassification, InvalidParametersFailBeforeAnyWork) {
    struct Case {
        const char* name;
        // Each case changes one field of a fresh default set, so a refusal can be put down to that
        // field.
        void (*change)(GeometryClassificationParams&);
    };
    // The first case shows that planar must be strictly below rugged. NaN needs its own case
    // because ordered comparisons with it are false, so a check written as cell <= 0 would let it
    // through.
    const Case cases[] = {
        {"planar equals rugged", [](GeometryClassificationParams& p) { p.planar = p.rugged; }},
        {"planar above rugged", [](GeometryClassificationParams& p) { p.planar = 0.5; }},
        {"slope 90", [](GeometryClassificationParams& p) { p.slope = 90; }},
        {"points 2", [](GeometryClassificationParams& p) { p.points = 2; }},
        {"NaN cell", [](GeometryClassificationParams& p) { p.cell = std::nan(""); }},
        {"infinite area", [](GeometryClassificationParams& p) { p.area = std::numeric_limits<double>::infinity(); }},
        {"negative height", [](GeometryClassificationParams& p) { p.height = -1; }},
    };
    for (const Case& c : cases) {
        GeometryClassificationParams params;
        c.change(params);
        // Counts progress reports; zero shows that the check ran before the first one.
        int calls = 0;
        try {
            classify_geometry(rough_block(), flat_dtm(), PointCloudLoadTransform{}, params,
                              [&](int, const std::string&) { ++calls; });
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid geometric classification parameters") << c.name;
        }
        EXPECT_EQ(calls, 0) << c.name;
    }
    GeometryClassificationParams smallest;
    // Pairs with the refused value 2 above: three points are the fewest that fix a plane.
    smallest.points = 3;
    EXPECT_NO_THROW(validate_geometry_classification_params(smallest));
}

TEST(GeometricClassification, MissingDtmOrScaleIsRefused) {
    try {
        classify_geometry(rough_block(), DTMGrid{}, PointCloudLoadTransform{}, {}, {});
        ADD_FAILURE() << "empty DTM accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Geometry Classification requires a DTM. Run Ground Filtering and DTM first.");
    }
    PointCloudLoadTransform zero;
    zero.scale = 0.0;
    try {
        classify_geometry(rough_block(), flat_dtm(), zero, {}, {});
        ADD_FAILURE() << "zero scale accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid coordinate scale");
    }
    // A cell so small that the index of an elevated point leaves the exact range of doubles.
    GeometryClassificationParams tiny;
    // 40 / 1e-15 = 4e16 exceeds 2^53, about 9e15, beyond which doubles skip integers. planar stays
    // below rugged, so the range check is the one that throws.
    tiny.cell = 1e-15;
    tiny.planar = 1e-3;
    tiny.rugged = 1e-2;
    try {
        classify_geometry({at(40, 40, 8)}, flat_dtm(), PointCloudLoadTransform{}, tiny, {});
        ADD_FAILURE() << "index beyond the grid range accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Coordinate outside supported grid range");
    }
}

TEST(GeometricClassification, ProgressEndsWithWhetherAnythingWasElevated) {
    std::vector<std::string> messages;
    const auto record = [&](int, const std::string& m) { messages.push_back(m); };
    // Heights 0.5 and 1.0 lie under the default limit of 2, so neither point is analysed and their
    // codes return as given.
    std::vector<Point> low = {at(1, 1, 0.5, 0), at(2, 2, 1.0, 1)};
    const std::vector<std::uint8_t> classes =
        classify_geometry(low, flat_dtm(), PointCloudLoadTransform{}, {}, record);
    EXPECT_EQ(classes, (std::vector<std::uint8_t>{0, 1}));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "No elevated points with valid DTM support; classifications preserved");

    // The callback appends to this same vector, so without clearing it front() would still show
    // the first run.
    messages.clear();
    classify_geometry(rough_block(), flat_dtm(), PointCloudLoadTransform{}, {}, record);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Collecting geometric patches");
    EXPECT_EQ(messages.back(), "Geometry classification complete");
}

TEST(GeometricClassification, ThrowingCallbackEndsTheCall) {
    const std::vector<Point> points = rough_block();
    const std::vector<Point> before = points;
    // logic_error is unrelated to the runtime_error used for refusals, so this passes only if the
    // callback's own exception comes through.
    EXPECT_THROW(classify_geometry(points, flat_dtm(), PointCloudLoadTransform{}, {},
                                   [](int, const std::string&) { throw std::logic_error("stop"); }),
                 std::logic_error);
    ASSERT_EQ(points.size(), before.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        ASSERT_EQ(points[i].classification, before[i].classification);
}

TEST(GeometricClassification, PointsWithoutTerrainKeepTheirClass) {
    // Outside the DTM the point has no ground height and is not analysed.
    std::vector<Point> points = {at(200, 200, 50, 0), at(200, 200, 50, 1)};
    EXPECT_EQ(classify(points), (std::vector<std::uint8_t>{0, 1}));
}

TEST(GeometricClassification, SettingsFallBackPerKey) {
    const GeometryClassificationParams parsed = parse_geometry_classification_settings(
        R"({"cell": 3, "height": "high", "planar": 0.05, "points": 7.5, "slope": 45, "preserve": false,
            "other_tool": 1})");
    // A value of the wrong kind falls back alone: "high" gives the default 2, and 7.5 is not
    // rounded for points but replaced by 6. The integer 3 is accepted for cell, absent keys take
    // their defaults, and other_tool is ignored.
    EXPECT_EQ(parsed.cell, 3.0);
    EXPECT_EQ(parsed.height, 2.0);
    EXPECT_EQ(parsed.planar, 0.05);
    EXPECT_EQ(parsed.rugged, 0.4);
    EXPECT_EQ(parsed.area, 12.0);
    EXPECT_EQ(parsed.points, 6);
    EXPECT_EQ(parsed.slope, 45.0);
    EXPECT_FALSE(parsed.preserve);

    for (const char* text : {"", "not json", "[1, 2]"}) {
        // Text that is not a JSON object yields the defaults, not an exception; "[1, 2]" is valid
        // JSON but an array, so it is treated the same way.
        const GeometryClassificationParams d = parse_geometry_classification_settings(text);
        EXPECT_EQ(d.cell, 2.0) << text;
        EXPECT_EQ(d.points, 6) << text;
        EXPECT_TRUE(d.preserve) << text;
    }
    EXPECT_EQ(parse_geometry_classification_settings(R"({"points": 9})").points, 9);
}

} // namespace
} // namespace tarvik
