#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pointcloud/source_scales.h"
#include "runtime/number_text.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

TEST(SourceScales, TheFinestStepOfTheSourcesThatRead)
{
    TARVIK_REQUIRE_SHARED_FILE(bcts, "bcts/bcts_1.laz");
    TARVIK_REQUIRE_SHARED_FILE(autzen, "autzen_trim.las");
    const SourceCoordinateScales one = source_coordinate_scales({bcts});
    EXPECT_DOUBLE_EQ(one.xy, 0.01);
    EXPECT_DOUBLE_EQ(one.z, 0.01);
    // A file that does not read is left out; no file at all gives 0.
    const SourceCoordinateScales missing = source_coordinate_scales({bcts.parent_path() / "no_such.laz", bcts});
    EXPECT_DOUBLE_EQ(missing.xy, 0.01);
    const SourceCoordinateScales none = source_coordinate_scales({});
    EXPECT_EQ(none.xy, 0.0);
    EXPECT_EQ(none.z, 0.0);
    const SourceCoordinateScales both = source_coordinate_scales({bcts, autzen});
    EXPECT_GT(both.xy, 0.0);
    EXPECT_LE(both.xy, 0.01);
}

TEST(SourceScales, SourceValuesRoundBackToTheirScaleDigits)
{
    struct Case {
        double value;
        double scale;
        const char* expected; // the value the result must equal, as text
    };
    // Float noise of local single-precision values, as contour vertices and
    // voxel heights carried it, and values that must stay as they are.
    const Case cases[] = {
        {330.2999983, 0.01, "330.3"},          {885022.370003, 0.01, "885022.37"}, {-15.0000017, 0.01, "-15"},
        {629157.1849999, 0.001, "629157.185"}, {101.49, 0.25, "101.49"},          {330.2999983, 0.0, "330.2999983"},
        {330.2999983, -1.0, "330.2999983"},    {330.2999983, 1.0 / 3.0, "330.2999983"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(round_to_scale_digits(c.value, c.scale), *parse_double(c.expected)) << c.value << " at " << c.scale;
    EXPECT_TRUE(std::isnan(round_to_scale_digits(std::nan(""), 0.01)));
    EXPECT_EQ(format_number(round_to_scale_digits(330.2999983, 0.01)), "330.3");
}

} // namespace
} // namespace tarvik
