/*
 * Checks how the ground, DTM and height normalization parameter records are written as
 * "key=value;" text and read back. Most tests write a record, alter the text or the record, read
 * the text into a record that already holds values, and then look at single members or compare a
 * second write with the expected text. Reading updates the record it is given, so members are
 * preset before the read to show which ones it replaces and which it leaves. The cases cover key
 * order, number printing, absent or unreadable values, and the narrowing of one-byte codes and
 * class lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parameter_text_cases.h"
#include "workflow/parameter_text.h"
#include "workflow/parameter_text_terrain.h"

namespace tarvik {
namespace {

using test::distinct_values_text;
using test::text_items;

// The keys come out in the order in which text_items yields them, so comparing the result with a
// list checks each key's position as well as its presence.
std::vector<std::string> keys_of(const std::string& text)
{
    std::vector<std::string> keys;
    for (const auto& item : text_items(text))
        keys.push_back(item.first);
    return keys;
}

TEST(TerrainParameterText, DefaultNormalizationTextIsExact)
{
    // The whole text is compared, so a changed default, a renamed key or a new order fails here.
    // 0.0500000007 is the single precision 0.05 widened to double and printed with nine
    // significant digits.
    EXPECT_EQ(normalization_params_to_text(HeightNormalizationParams{}),
              "method=0;use_ground_mask=1;tin_max_edge=0;edge_fallback=2;fallback_k=3;fallback_power=1;"
              "fallback_radius=50;idw_k=10;idw_power=2;idw_radius=50;minimum_neighbors=1;raster_sampling=0;"
              "clamp_tiny_negative=1;tiny_negative_tolerance=0.0500000007;clamp_all_negative=0;"
              "limit_maximum_height=0;maximum_height=100;threads=0;terrain_classes_csv=2,9;");
}

TEST(TerrainParameterText, GroundTextCarriesTheKeyedMembersInOrder)
{
    const std::vector<std::string> expected = {
        "algorithm", "ptd_seed_resolution", "ptd_max_angle_deg", "ptd_max_distance", "ptd_spacing", "ptd_buffer",
        "ptd_max_iterations", "ptd_remove_low_outliers", "mcc_scale", "mcc_curvature", "mcc_passes",
        "csf_slope_smooth", "csf_class_threshold", "csf_cloth_resolution", "csf_time_step", "csf_rigidness",
        "csf_iterations", "pmf_cell_size", "pmf_max_window_size", "pmf_slope", "pmf_initial_distance",
        "pmf_max_distance", "pmf_base", "pmf_exponential", "smrf_cell", "smrf_slope", "smrf_window", "smrf_scalar",
        "smrf_threshold", "smrf_low_outlier", "wls_cell_size", "wls_g", "wls_w", "wls_a", "wls_b", "wls_iterations",
        "wls_use_tolerance", "wls_tolerance", "wls_smooth_passes", "mvhcs_cell_size", "mvhcs_min_window",
        "mvhcs_max_window", "mvhcs_window_height", "mvhcs_rotation_interval_deg", "mvhcs_initial_height",
        "mvhcs_height_increment", "mvhcs_low_outlier_threshold", "mvhcs_hierarchies", "amt_mode", "amt_scale0",
        "amt_scale1", "amt_scale2", "amt_scale3", "amt_scale_count", "amt_seed_percentile",
        "amt_seed_height_tolerance", "amt_min_seed_points", "amt_radius_factor", "amt_min_neighbors",
        "amt_max_neighbors", "amt_up_tolerance", "amt_down_tolerance", "amt_max_normal_distance",
        "amt_max_insertion_angle", "amt_max_slope", "amt_max_multiscale_sd", "amt_final_snap",
        "amt_obvious_canopy_height", "amt_threads"};
    const std::string text = ground_params_to_text(GroundParams{});
    EXPECT_EQ(keys_of(text), expected);
    // rfind with start position 0 can match only at index 0, so a result of 0 means that the text
    // begins with this string. It pins the first default values, while the key list above covers
    // the order of the rest.
    EXPECT_EQ(text.rfind("algorithm=0;ptd_seed_resolution=20;ptd_max_angle_deg=30;ptd_max_distance=2;"
                         "ptd_spacing=0.25;ptd_buffer=30;ptd_max_iterations=50;ptd_remove_low_outliers=1;",
                         0),
              0u);
}

TEST(TerrainParameterText, DtmTextCarriesFiftyOneKeysFromMethodToHybridRadius)
{
    const std::vector<std::string> keys = keys_of(dtm_params_to_text(DTMParams{}));
    // ASSERT ends the test on a wrong count, because front() and back() below are undefined on an
    // empty vector.
    ASSERT_EQ(keys.size(), 51u);
    EXPECT_EQ(keys.front(), "method");
    EXPECT_EQ(keys.back(), "hybrid_idw_rmax");
    const std::string text = dtm_params_to_text(DTMParams{});
    // Both numbers are widened floats: 0.589999974 is 0.59f, and 9.99999997e-07 on the next line
    // is 1e-06f.
    EXPECT_NE(text.find("kriging_sill=0.589999974;kriging_range=874;"), std::string::npos);
    EXPECT_NE(text.find("kriging_regularization=9.99999997e-07;"), std::string::npos);
}

// Every keyed member is read from its own key and written back under it: a
// text whose values are all different survives a read and a write unchanged.
TEST(TerrainParameterText, EveryKeyRoundTripsThroughItsOwnMember)
{
    {
        const std::string text = distinct_values_text(ground_params_to_text(GroundParams{}));
        GroundParams params;
        params.last_and_single_returns_only = false;
        ground_params_from_text(text, params);
        // If two members shared a key or had swapped keys, at least one value would come back
        // under the wrong key, and the second text would differ from the first.
        EXPECT_EQ(ground_params_to_text(params), text);
        EXPECT_FALSE(params.last_and_single_returns_only); // no key: never touched
    }
    {
        const std::string text = distinct_values_text(dtm_params_to_text(DTMParams{}));
        DTMParams params;
        // The text replaces the keyed members, yet these two presets must come through the read
        // unchanged.
        params.align_origin_x = 12.5;
        params.record_revision = 9;
        dtm_params_from_text(text, params);
        EXPECT_EQ(dtm_params_to_text(params), text);
        EXPECT_EQ(params.align_origin_x, 12.5);
        EXPECT_EQ(params.record_revision, 9);
    }
    {
        const std::string text = distinct_values_text(normalization_params_to_text(HeightNormalizationParams{}));
        HeightNormalizationParams params;
        normalization_params_from_text(text, params);
        EXPECT_EQ(normalization_params_to_text(params), text);
    }
}

TEST(TerrainParameterText, MissingKeysLeaveMembersAsTheyWere)
{
    // These four values mark the members whose keys are left out of the text below, so a read that
    // reset absent keys to defaults would lose them.
    GroundParams before;
    before.amt_mode = 3;
    before.amt_scale0 = 33.0f;
    before.amt_threads = 4;
    before.amt_final_snap = 0.5f;
    // Builds the default text without its amt_ keys and with algorithm set to 7. The 7 proves that
    // the read took place; otherwise a read that did nothing could pass.
    std::string text;
    for (const auto& [key, value] : text_items(ground_params_to_text(GroundParams{})))
        if (key.rfind("amt_", 0) != 0)
            text += key + "=" + (key == "algorithm" ? std::string("7") : value) + ";";
    GroundParams params = before;
    ground_params_from_text(text, params);
    EXPECT_EQ(params.algorithm, 7);
    // With algorithm put back, equal texts mean that the amt_ members still hold their old values
    // and that the other keys read back what the record held before.
    params.algorithm = before.algorithm;
    EXPECT_EQ(ground_params_to_text(params), ground_params_to_text(before));

    DTMParams dtm;
    dtm.idw_k = 99;
    // Three outcomes in one text: resolution is replaced, idw_k keeps 99 because "abc" is no
    // number, and the unknown key is ignored.
    dtm_params_from_text("resolution=2;idw_k=abc;unknown=5;", dtm);
    EXPECT_EQ(dtm.resolution, 2.0f);
    EXPECT_EQ(dtm.idw_k, 99);
}

TEST(TerrainParameterText, SinglePrecisionMembersPrintTheirWidenedValue)
{
    DTMParams dtm;
    dtm.resolution = 0.1f;
    const std::string text = dtm_params_to_text(dtm);
    // The leading ";" makes sure that the whole key is matched and not the tail of a longer key
    // that ends in "resolution".
    EXPECT_NE(text.find(";resolution=0.100000001;"), std::string::npos) << text;
    DTMParams back;
    dtm_params_from_text(text, back);
    // Nine significant digits are enough to tell any two floats apart, so narrowing 0.100000001
    // gives exactly 0.1f again.
    EXPECT_EQ(back.resolution, 0.1f);
}

// The values fail for different reasons: 1e999 overflows even a double, while 1e308 and -1e39 are
// valid doubles beyond the float limit of about 3.4e38. The range must be checked before
// narrowing, since converting such a double to float is undefined in C++.
TEST(TerrainParameterText, ValuesNoMemberCanHoldKeepTheMember)
{
    // A damaged text: NaN, infinities and values beyond single precision.
    for (const char* value : {"nan", "inf", "-inf", "1e308", "-1e39", "1e999"}) {
        DTMParams dtm;
        dtm.resolution = 0.75f;
        dtm.idw_power = 2.5f;
        dtm_params_from_text(std::string("resolution=") + value + ";idw_power=" + value + ";", dtm);
        EXPECT_EQ(dtm.resolution, 0.75f) << value;
        EXPECT_EQ(dtm.idw_power, 2.5f) << value;
    }
}

TEST(TerrainParameterText, OneByteCodesKeepTheirLowEightBits)
{
    HeightNormalizationParams params;
    // 258 is 0x102, so its low byte is 2; -1 has all bits set, so its low byte is 255. Integers
    // too large for a byte are therefore cut down, not refused like the floats above.
    normalization_params_from_text("method=258;edge_fallback=-1;raster_sampling=1;", params);
    EXPECT_EQ(params.method, 2);
    EXPECT_EQ(params.edge_fallback, 255);
    EXPECT_EQ(params.raster_sampling, 1);
}

TEST(TerrainParameterText, TerrainClassListIsReplacedOnlyByAtLeastOneNumber)
{
    // Numbers are cut to one byte like the codes above: 300 is 256 + 44 and gives 44, and -1 gives
    // 255. Pieces without a number are dropped one by one and do not spoil the rest of the list.
    const struct {
        const char* text;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {"method=1;", {3, 4}},                                  // no marker
        {"terrain_classes_csv=;", {3, 4}},                     // empty list
        {"terrain_classes_csv=a,b;", {3, 4}},                  // nothing readable
        {"terrain_classes_csv=6;", {6}},
        {"terrain_classes_csv=2, ,9,x,;", {2, 9}},
        {"terrain_classes_csv=2,300,-1;", {2, 44, 255}},      // low 8 bits
        {"terrain_classes_csv=7,8", {7, 8}},                   // list without ";" runs to the end
    };
    for (const auto& c : cases) {
        HeightNormalizationParams params;
        // Rows without a readable number must return this preset. In the other rows the new list
        // replaces it as a whole; nothing is appended to 3 and 4.
        params.terrain_classes = {3, 4};
        normalization_params_from_text(c.text, params);
        EXPECT_EQ(params.terrain_classes, c.expected) << c.text;
    }
    // Starts from a list other than the default, so finding 2 and 9 afterwards shows that they
    // came from the written text.
    HeightNormalizationParams back;
    back.terrain_classes = {1};
    normalization_params_from_text(normalization_params_to_text(HeightNormalizationParams{}), back);
    EXPECT_EQ(back.terrain_classes, (std::vector<std::uint8_t>{2, 9}));
}

} // namespace
} // namespace tarvik
