// The catalog pipeline's settings in the units of its sources.

#include <gtest/gtest.h>

#include "catalog/catalog_option_lengths.h"

namespace tarvik {
namespace {

// Converts default options in place for sources in feet and checks them against an untouched copy,
// so the expectations follow the defaults.
constexpr double kFoot = 0.3048;

// Lengths are divided by the foot, so 3.048 m becomes 10; a density is multiplied by its square,
// so 1 per square metre becomes about 0.0929.
TEST(CatalogOptionLengths, EveryLengthInTheSourcesUnits) {
    CoordinateUnits feet;
    feet.horizontal_m = feet.vertical_m = kFoot;
    CatalogTerrainPipelineOptions o;
    const CatalogTerrainPipelineOptions o0 = o;
    catalog_lengths_to_file(o, length_conversion(feet, LengthUnits::Metres));
    EXPECT_NEAR(o.buffer, o0.buffer / kFoot, 1e-9);
    EXPECT_NEAR(o.index_cell, o0.index_cell / kFoot, 1e-9);
    EXPECT_NEAR(o.dtm.resolution, o0.dtm.resolution / kFoot, 1e-5);
    EXPECT_NEAR(o.grid_params.grid_size, o0.grid_params.grid_size / kFoot, 1e-4);
    EXPECT_NEAR(o.steps.homogenize_density, o0.steps.homogenize_density * kFoot * kFoot, 1e-9);
    EXPECT_DOUBLE_EQ(o.ground.horizontal_unit_m, kFoot);
}

} // namespace
} // namespace tarvik
