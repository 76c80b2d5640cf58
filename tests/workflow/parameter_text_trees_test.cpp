/*
 * Checks the text form of the tree detection and tree metrics records, together with the rules
 * that go beyond plain reading and writing. Detection records are round-tripped as text and then
 * passed through repair_blank, which must restore defaults in a blank record and leave a usable
 * one alone. For metrics, the read itself applies rules: an older radius key can stand in for the
 * newer one, and the mode decides which alpha outputs stay on. Records are mostly compared through
 * their texts, so members without a key need checks of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "parameter_text_cases.h"
#include "workflow/parameter_text.h"
#include "workflow/parameter_text_trees.h"

namespace tarvik {
namespace {

using test::distinct_values_text;
using test::text_items;

TEST(TreeParameterText, DetectionTextCarriesNinetyOneKeysAndRoundTrips)
{
    const std::string defaults = tree_params_to_text(TreeDetectionParams{});
    const auto items = text_items(defaults);
    // ASSERT guards the front(), [1] and back() accesses below, which need a filled list.
    ASSERT_EQ(items.size(), 91u);
    EXPECT_EQ(items.front().first, "method");
    EXPECT_EQ(items[1].first, "crown_from_segments");
    EXPECT_EQ(items.back().first, "yang_kmeans_max_iter");

    const std::string text = distinct_values_text(defaults);
    TreeDetectionParams params;
    params.regiongrow.regiongrow_min_crown_cells = 11; // no key
    tree_params_from_text(text, params);
    EXPECT_EQ(tree_params_to_text(params), text);
    EXPECT_EQ(params.regiongrow.regiongrow_min_crown_cells, 11);

    // A text without items changes nothing, so a fresh record still writes the default text.
    TreeDetectionParams from_empty;
    tree_params_from_text("", from_empty);
    EXPECT_EQ(tree_params_to_text(from_empty), defaults);
}

// Both values print with nine significant digits, and the difference comes from the number stored:
// the double 0.1 rounds to 0.1, while 0.1f widens to 0.10000000149 and prints as 0.100000001.
TEST(TreeParameterText, DoublesAndFloatsPrintTheirOwnPrecision)
{
    TreeDetectionParams params;
    params.forestseg.yang_sigma = 0.1;
    params.silva2016.silva_gaussian_sigma = 0.1f;
    const std::string text = tree_params_to_text(params);
    EXPECT_NE(text.find(";yang_sigma=0.1;"), std::string::npos);
    EXPECT_NE(text.find(";silva_gaussian_sigma=0.100000001;"), std::string::npos);
}

// Every keyed value of the record set to zero: the blank record that a damaged
// or very old workflow file leaves behind.
TreeDetectionParams zeroed(std::int32_t method, bool crown_from_segments)
{
    // Takes the key names from the default text, so a newly added key is zeroed as well without a
    // list to maintain here. Members without a key keep their defaults.
    std::string text;
    for (const auto& item : text_items(tree_params_to_text(TreeDetectionParams{})))
        text += item.first + "=0;";
    TreeDetectionParams params;
    tree_params_from_text(text, params);
    // Set after the read, because the text has zeroed these two as well.
    params.method = method;
    params.crown_from_segments = crown_from_segments;
    return params;
}

TEST(TreeParameterText, RepairBlankRestoresDefaultsButKeepsTheMethod)
{
    TreeDetectionParams blank = zeroed(5, false);
    blank.repair_blank();
    TreeDetectionParams expected;
    expected.method = 5;
    expected.crown_from_segments = false;
    EXPECT_EQ(tree_params_to_text(blank), tree_params_to_text(expected));
    // This member has no key, so the text comparison above cannot see it.
    EXPECT_EQ(blank.regiongrow.regiongrow_min_crown_cells, expected.regiongrow.regiongrow_min_crown_cells);

    // Values at the blank limits still count as blank.
    TreeDetectionParams limits = zeroed(1, true);
    // These are upper limits for a blank value: a sigma of 0.0011 still counts as blank here,
    // while 0.0012 in the next test makes the record usable.
    limits.silva2016.silva_smoothing_window = 1;
    limits.silva2016.silva_max_crown_radius = 0.11f;
    limits.forestseg.yang_sigma = 0.0011;
    limits.repair_blank();
    // li_dt1 was zeroed and not touched since, so finding its default shows that the repair ran.
    EXPECT_EQ(limits.li2012.li_dt1, TreeDetectionParams{}.li2012.li_dt1);
}

// Each row changes a single value of an otherwise zeroed record. One value above its limit is
// enough to keep the whole record, including its zeros, and a NaN sigma counts as not blank too.
TEST(TreeParameterText, RepairBlankLeavesAnyUsableRecordAlone)
{
    const struct {
        const char* name;
        void (*change)(TreeDetectionParams&);
    } cases[] = {
        {"li_dt1", [](TreeDetectionParams& p) { p.li2012.li_dt1 = 0.5f; }},
        {"silva_treetop_window", [](TreeDetectionParams& p) { p.silva2016.silva_treetop_window = 2; }},
        {"watershed_max_crown_radius", [](TreeDetectionParams& p) { p.watershed.watershed_max_crown_radius = 1.0f; }},
        {"ferraz_max_iterations", [](TreeDetectionParams& p) { p.ferraz2016.ferraz_max_iterations = 2; }},
        {"yang_sigma", [](TreeDetectionParams& p) { p.forestseg.yang_sigma = 0.0012; }},
        {"NaN", [](TreeDetectionParams& p) { p.forestseg.yang_sigma = std::numeric_limits<double>::quiet_NaN(); }},
    };
    for (const auto& c : cases) {
        TreeDetectionParams params = zeroed(2, true);
        c.change(params);
        const std::string before = tree_params_to_text(params);
        params.repair_blank();
        // Comparing texts also works for the NaN row, where comparing the members would fail
        // because NaN is not equal to itself.
        EXPECT_EQ(tree_params_to_text(params), before) << c.name;
    }
}

TEST(TreeParameterText, MetricsTextRoundTripsInDetailedMode)
{
    const std::string defaults = tree_metrics_params_to_text(TreeAnalysisParams{});
    const auto items = text_items(defaults);
    ASSERT_EQ(items.size(), 25u);
    EXPECT_EQ(items.front().first, "compute_height_distribution");
    EXPECT_EQ(items.back().first, "alpha_soft_time_limit_seconds");
    // The older key is not written any more. The "=" matters in this search: without it,
    // alpha_radius_v2 would match too.
    EXPECT_EQ(defaults.find("alpha_radius="), std::string::npos);

    // Mode 2 keeps both alpha flags as read, so every value can round-trip.
    const std::string text = distinct_values_text(defaults, {{"mode", "2"}});
    TreeAnalysisParams params;
    tree_metrics_params_from_text(text, params);
    EXPECT_EQ(tree_metrics_params_to_text(params), text);
}

// A readable alpha_radius_v2 is taken as it stands, so 0.75 there stays 0.75. If it is absent or
// unreadable, alpha_radius is used, but its 0.75 turns into 0; with neither readable the result is
// 0.
TEST(TreeParameterText, AlphaRadiusFallsBackToTheOlderKeyNotToTheHeldValue)
{
    const struct {
        const char* text;
        float expected;
    } cases[] = {
        {"", 0.0f},
        {"mode=1;", 0.0f},
        {"alpha_radius=0.75;", 0.0f}, // the former default means automatic
        {"alpha_radius=1.5;", 1.5f},
        {"alpha_radius=abc;", 0.0f},
        {"alpha_radius=0.75;alpha_radius_v2=0.75;", 0.75f},
        {"alpha_radius=1.5;alpha_radius_v2=2;", 2.0f},
        {"alpha_radius=1.5;alpha_radius_v2=x;", 1.5f},
    };
    for (const auto& c : cases) {
        TreeAnalysisParams params;
        // No row expects 3, so a reader that kept the held value would fail in every row that
        // lacks a readable newer key.
        params.alpha_radius_v2 = 3.0f;
        tree_metrics_params_from_text(c.text, params);
        EXPECT_EQ(params.alpha_radius_v2, c.expected) << c.text;
    }
}

// Both flags are 1 in each text, so any flag that ends up off was cleared by the mode. Mode 0
// clears both, mode 2 clears none, and the other modes tried, including 7 and -1, keep the volume
// but drop the surface. The mode number itself is stored unchanged.
TEST(TreeParameterText, ModeDecidesWhichAlphaOutputsStayOn)
{
    const struct {
        int mode;
        bool volume;
        bool surface;
    } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {7, true, false}, {-1, true, false}};
    for (const auto& c : cases) {
        TreeAnalysisParams params;
        tree_metrics_params_from_text(
            "mode=" + std::to_string(c.mode) + ";compute_alpha_volume=1;generate_alpha_surface=1;", params);
        EXPECT_EQ(params.mode, c.mode);
        EXPECT_EQ(params.compute_alpha_volume, c.volume) << c.mode;
        EXPECT_EQ(params.generate_alpha_surface, c.surface) << c.mode;
    }
}

} // namespace
} // namespace tarvik
