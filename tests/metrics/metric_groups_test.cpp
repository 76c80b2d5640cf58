#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/lai_profile.h"
#include "metrics/metric_groups.h"

using namespace tarvik;

TEST(MetricGroups, DefaultGroupsWritePercentilesAndIntervals)
{
    MetricAttributeMap attrs;
    attrs["HAG"] = {-0.5, 0.1, 1.0, 3.0, 7.0, 12.0, 25.0, 31.0};
    MetricMap m;
    const std::vector<std::int32_t> pct = {1, 5, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90, 95, 98, 99};
    compute_standard_cloud_metrics(attrs, MetricGroupSettings{}, pct, 4.0, m);
    for (int p : pct)
        EXPECT_TRUE(m.count("zq" + std::to_string(p))) << p;
    const char* intervals[] = {"pz_below_0", "pz_0_0_15", "pz_0_15_2", "pz_2_5",
                               "pz_5_10",    "pz_10_20",  "pz_20_30",  "pz_above_30"};
    double total = 0;
    for (const char* name : intervals) {
        ASSERT_TRUE(m.count(name)) << name;
        EXPECT_DOUBLE_EQ(m[name], 12.5) << name; // one of eight heights in every band
        total += m[name];
    }
    EXPECT_DOUBLE_EQ(total, 100.0);
    EXPECT_DOUBLE_EQ(m["n"], 8.0);
    EXPECT_DOUBLE_EQ(m["point_density"], 2.0);
    EXPECT_EQ(m.count("pzabove2"), 0u); // percent-above group is off by default
}

TEST(MetricGroups, NumberSuffixAndNaNHeights)
{
    EXPECT_EQ(metric_number_suffix(0.15), "0_15");
    EXPECT_EQ(metric_number_suffix(2), "2");
    EXPECT_EQ(metric_number_suffix(1.5), "1_5");
    EXPECT_EQ(metric_number_suffix(1e6), "1e+06");

    MetricAttributeMap attrs;
    attrs["HAG"] = {NAN, NAN};
    attrs["Z"] = {1, 2, 3};
    attrs["ReturnNumber"] = {1, 1};
    MetricMap m;
    compute_standard_cloud_metrics(attrs, MetricGroupSettings{}, {50}, 1.0, m);
    EXPECT_TRUE(m.empty());

    attrs.erase("HAG");
    compute_standard_cloud_metrics(attrs, MetricGroupSettings{}, {50}, 0.0, m);
    EXPECT_DOUBLE_EQ(m["zq50"], 2.0);
    EXPECT_EQ(m.count("point_density"), 0u);
}

TEST(MetricGroups, EchoAndHome)
{
    MetricAttributeMap attrs;
    attrs["HAG"] = {1, 2, 3, 4};
    attrs["ReturnNumber"] = {1, 2, 3, 1};
    attrs["NumberOfReturns"] = {1, 3, 3, 2};
    attrs["Intensity"] = {10, 10, 30, 10};
    MetricGroupSettings s;
    s.home = true;
    MetricMap m;
    compute_standard_cloud_metrics(attrs, s, {}, 0.0, m);
    EXPECT_DOUBLE_EQ(m["n_first"], 2);
    EXPECT_DOUBLE_EQ(m["n_single"], 1);
    EXPECT_DOUBLE_EQ(m["n_multiple"], 3);
    EXPECT_DOUBLE_EQ(m["n_intermediate"], 1);
    EXPECT_DOUBLE_EQ(m["n_last"], 1);
    EXPECT_DOUBLE_EQ(m["n_return_1"], 2);
    EXPECT_DOUBLE_EQ(m["n_return_3"], 1);
    EXPECT_DOUBLE_EQ(m["HOME"], 3.0); // running sum 10, 20, 50 >= 30 at height 3
}

TEST(MetricGroups, LMomentsKdeAndLad)
{
    MetricMap m;
    compute_l_moments({4, 1, 3, 2}, m);
    EXPECT_NEAR(m["L1"], 2.5, 1e-12);
    EXPECT_NEAR(m["L2"], 5.0 / 6.0, 1e-12);
    EXPECT_NEAR(m["L3"], 0.0, 1e-12);
    EXPECT_NEAR(m["L4"], 0.0, 1e-12);

    MetricMap one;
    compute_l_moments({2}, one);
    EXPECT_DOUBLE_EQ(one["L2"], -2);
    EXPECT_DOUBLE_EQ(one["Lskew"], -1);

    MetricGroupSettings s;
    MetricMap kde;
    compute_kde_peaks({1, 2}, s, kde);
    EXPECT_TRUE(kde.empty());
    s.kde_bandwidth = 0.3;
    compute_kde_peaks({1, 1.1, 0.9, 10, 10.1, 9.9}, s, kde);
    EXPECT_DOUBLE_EQ(kde["kde_peaks_count"], 2);
    EXPECT_NEAR(kde["kde_peak1_elev"], 10.0, 0.2);
    EXPECT_NEAR(kde["kde_peak2_elev"], 1.0, 0.2);
    EXPECT_TRUE(kde.count("kde_peak1_diff"));
    EXPECT_FALSE(kde.count("kde_peak2_diff"));

    MetricMap lad;
    compute_lad_metrics({5, 5, 5, 5}, s, lad);
    EXPECT_NEAR(lad["lad_max"], std::log(4.0) / 0.5 / 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(lad["lad_cv"], 0.0);
}

TEST(MetricGroups, CanopyStructure)
{
    MetricGroupSettings s;
    MetricAttributeMap flat;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            flat["X"].push_back(i * 1.0 + 0.5);
            flat["Y"].push_back(j * 1.0 + 0.5);
            flat["Z"].push_back(10.0);
        }
    MetricMap m;
    compute_canopy_structure_metrics(flat, s, true, false, m);
    EXPECT_DOUBLE_EQ(m["rumple"], 1.0);

    MetricAttributeMap voxel;
    voxel["X"] = {0.1, 0.2, 0.3};
    voxel["Y"] = {0.1, 0.2, 0.3};
    voxel["Z"] = {0.1, 0.2, 0.3};
    MetricMap v;
    compute_canopy_structure_metrics(voxel, s, false, true, v);
    EXPECT_DOUBLE_EQ(v["vn"], 1);
    EXPECT_DOUBLE_EQ(v["vFRall"], 1);
    EXPECT_DOUBLE_EQ(v["vFRcanopy"], 1);
    EXPECT_DOUBLE_EQ(v["vzrumple"], 1);
    EXPECT_DOUBLE_EQ(v["Euphotic"], 100);

    // A grid too large for memory leaves the group out instead of aborting.
    MetricAttributeMap huge;
    huge["X"] = {0, 1e7, 5};
    huge["Y"] = {0, 1e7, 5};
    huge["Z"] = {0, 1, 2};
    MetricMap h;
    EXPECT_FALSE(compute_canopy_structure_metrics(huge, s, true, true, h));
    EXPECT_TRUE(h.empty());
}

TEST(LaiProfile, GroundOnlyAndOneLayer)
{
    LaiSettings s;
    LaiProfile ground = lai_layers(std::vector<double>(5, 0.0), 100, s);
    EXPECT_DOUBLE_EQ(ground.gap_fraction, 1.0);
    EXPECT_DOUBLE_EQ(ground.effective_lai, 0.0);
    EXPECT_DOUBLE_EQ(ground.ground_light_transmittance, 1.0);
    EXPECT_DOUBLE_EQ(ground.foliage_gini_simpson, 1.0);
    EXPECT_DOUBLE_EQ(ground.foliage_height_evenness, 0.0);

    s.apply_clumping = false;
    LaiProfile one = lai_layers({50}, 50, s);
    ASSERT_EQ(one.layers.size(), 1u);
    EXPECT_DOUBLE_EQ(one.layers[0].entering_rays, 100);
    EXPECT_DOUBLE_EQ(one.layers[0].exiting_rays, 50);
    EXPECT_NEAR(one.effective_lai, std::log(100.5 / 50.5) / 0.5, 1e-12);
    EXPECT_NEAR(one.gap_fraction, 50.5 / 100.5, 1e-12);
    EXPECT_NEAR(one.layers[0].relative_lad_pct, 100.0, 1e-9);
    EXPECT_NEAR(one.foliage_gini_simpson, 0.0, 1e-12);
    EXPECT_EQ(one.point_count, 100u);

    s.light_extinction = 0;
    LaiProfile dark = lai_layers({10, 20, 5}, 30, s);
    for (const LaiLayer& l : dark.layers) {
        EXPECT_DOUBLE_EQ(l.light_transmittance, 1.0);
        EXPECT_DOUBLE_EQ(l.layer_light_absorption, 0.0);
    }
}

TEST(LaiProfile, GridCellsNeedMinimumPoints)
{
    std::vector<Point> points;
    for (int i = 0; i < 30; ++i) {
        Point p;
        p.x = static_cast<float>(i % 10);
        p.y = 1.0f;
        p.z = static_cast<float>(i % 6);
        p.classification = i % 6 == 0 ? 2 : 5;
        points.push_back(p);
    }
    LaiSettings s;
    s.cell_size = 20;
    int last = -1;
    LaiProfileGrid grid = estimate_lai_profile(points, s, [&](int pct, const std::string&) {
        last = pct;
        return true;
    });
    ASSERT_EQ(grid.profiles.size(), 1u);
    EXPECT_EQ(grid.profiles[0].point_count, 30u);
    EXPECT_EQ(last, 100);
    s.min_points = 31;
    EXPECT_TRUE(estimate_lai_profile(points, s).profiles.empty());
}

TEST(MetricGroups, OneHeightAndThresholdEdges)
{
    MetricGroupSettings s;
    s.percent_above = true;
    s.canopy_density = true;
    s.percent_above_thresholds = {1.25, 5};
    s.height_breaks = {5};
    MetricAttributeMap one;
    one["HAG"] = {5.0};
    MetricMap m;
    compute_standard_cloud_metrics(one, s, {50, 50, 150}, 1.0, m);
    for (const char* name : {"zvar", "zsd", "zskew", "zkurt", "CRR", "zentropy", "VCI", "pzabove5", "pz_below_5"})
        EXPECT_DOUBLE_EQ(m.at(name), 0.0) << name;
    EXPECT_DOUBLE_EQ(m.at("zq150"), 5.0);
    EXPECT_DOUBLE_EQ(m.at("zpcum1"), 100.0);
    EXPECT_DOUBLE_EQ(m.at("pzabove1_25"), 100.0);
    EXPECT_DOUBLE_EQ(m.at("pz_above_5"), 100.0); // a height at the last break counts above it
    EXPECT_EQ(m.count("pz_0_5"), 0u);
}

TEST(MetricGroups, HeightsInFeetMeetTheBreaksAndLayersInMetres)
{
    // The same heights in metres and in feet with the factor set: the same
    // shares in every named bin and above every threshold, the same entropy.
    const std::vector<double> metres = {0.1, 1.0, 1.9, 2.0, 3.5, 4.99, 5.0, 7.2, 12.5, 19.99, 21.0, 31.0};
    MetricGroupSettings s;
    s.percent_above = true;
    MetricAttributeMap m_in, f_in;
    m_in["HAG"] = metres;
    for (double h : metres)
        f_in["HAG"].push_back(h / 0.3048);
    MetricMap m, f;
    compute_standard_cloud_metrics(m_in, s, {50}, 1.0, m);
    s.z_per_given = 1.0 / 0.3048;
    s.xy_per_given = 1.0 / 0.3048;
    compute_standard_cloud_metrics(f_in, s, {50}, 1.0, f);
    for (const char* name : {"pz_below_0", "pz_0_0_15", "pz_0_15_2", "pz_2_5", "pz_5_10", "pz_10_20", "pz_20_30",
                             "pz_above_30", "pzabove2", "pzabove5", "zentropy", "VCI"})
        EXPECT_NEAR(f.at(name), m.at(name), 1e-9) << name;
    EXPECT_GT(m.at("pz_2_5"), 0.0);
    EXPECT_NEAR(f.at("zmax") * 0.3048, m.at("zmax"), 1e-9);
}
