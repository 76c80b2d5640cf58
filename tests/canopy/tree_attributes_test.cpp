#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canopy/tree_attributes.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

std::vector<std::string> split_fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(field);
    return fields;
}

std::size_t column_of(const std::string& name)
{
    const std::vector<std::string> header = split_fields(tree_metrics_csv_header());
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return i;
    ADD_FAILURE() << "no column " << name;
    return 0;
}

TEST(TreeMetricsCsv, HeaderHasTheThirtySevenColumns)
{
    EXPECT_EQ(tree_metrics_csv_header(),
              "tree_id,x,y,HMAX,HMEAN,HSD,HVAR,HSKEW,HKUR,H5TH,H15TH,H20TH,H25TH,H30TH,H50TH,H70TH,H80TH,H90TH,"
              "H95TH,H99TH,CBH,CL,CRAT,CRAD,CPA,crown_diameter_major,crown_diameter_minor,CV,CSA,CDEN,CRT,CFI,CTI,"
              "CSR,condition,cbh_method,crown_geometry_method");
    EXPECT_EQ(split_fields(tree_metrics_csv_header()).size(), 37u);
}

TEST(TreeMetricsCsv, RowFormatsEachKindOfColumn)
{
    TarvikTreeAttribute tree;
    tree.tree_id = 17;
    tree.x = 10.0f;
    tree.y = 2.5f;
    tree.HMAX = 23.456789f;
    tree.CRAD = 1.5e-7f;
    tree.crown_point_fraction = 0.5f;
    tree.condition = 9;
    tree.cbh_method = 2;
    tree.crown_geometry_method = 1;
    tree.height_percentiles[10] = 21.0f;

    // Scale 0 counts as 1: local 10 + offset 100.
    const std::vector<std::string> fields = split_fields(tree_metrics_csv_row_world(tree, 100.0, -3.0, 0.0));
    ASSERT_EQ(fields.size(), 37u);
    EXPECT_EQ(fields[0], "17");
    EXPECT_EQ(fields[1], "110.000");
    EXPECT_EQ(fields[2], "-0.500");
    EXPECT_EQ(fields[column_of("HMAX")], "23.4568");
    EXPECT_EQ(fields[column_of("CRAD")], "1.5e-07");
    EXPECT_EQ(fields[column_of("H99TH")], "21");
    EXPECT_EQ(fields[column_of("CDEN")], "50");
    EXPECT_EQ(fields[column_of("condition")], "Unknown");
    EXPECT_EQ(fields[column_of("cbh_method")], "2");
    EXPECT_EQ(fields[column_of("crown_geometry_method")], "1");

    // A load scale turns local units back into world units.
    const std::vector<std::string> scaled = split_fields(tree_metrics_csv_row_world(tree, 100.0, 0.0, -4.0));
    EXPECT_EQ(scaled[1], "102.500");
    // The plain row takes the world position as given.
    EXPECT_EQ(split_fields(tree_metrics_csv_row(tree, 481260.1234, 3.0))[1], "481260.123");
}

TEST(TreeMetricsCsv, CrownVolumeAndSurfaceAreEmptyUnlessAShapeWasComputed)
{
    // Not computed must never read as a crown of 0 m3; a computed volume of
    // either shape is written, a computed 0 as 0.
    struct Case {
        const char* name;
        bool alpha, hull;
        float cv, csa;
        const char* cv_text;
        const char* csa_text;
    };
    const Case cases[] = {
        {"not computed", false, false, 0.0f, 0.0f, "", ""},
        {"alpha shape", true, false, 12.5f, 30.25f, "12.5", "30.25"},
        {"convex hull", false, true, 0.0f, 0.0f, "0", "0"},
    };
    for (const Case& c : cases) {
        TarvikTreeAttribute tree;
        tree.tree_id = 3;
        tree.volume_from_alpha_shape = c.alpha;
        tree.volume_from_convex_hull = c.hull;
        tree.CV = c.cv;
        tree.CSA = c.csa;
        const std::vector<std::string> fields = split_fields(tree_metrics_csv_row(tree, 1.0, 2.0));
        ASSERT_EQ(fields.size(), 37u) << c.name;
        EXPECT_EQ(fields[column_of("CV")], c.cv_text) << c.name;
        EXPECT_EQ(fields[column_of("CSA")], c.csa_text) << c.name;
        EXPECT_EQ(fields[column_of("CDEN")], "100") << c.name;
    }
}

TEST(TreeMetricsCsv, ConditionNames)
{
    const std::vector<std::string> names = {"Upright",      "Leaning",       "Fallen",      "Broken top",
                                            "Snapped stem", "Standing snag", "Fallen snag", "Unknown"};
    for (int code = 0; code < 8; ++code) EXPECT_EQ(tree_condition_name(code), names[static_cast<std::size_t>(code)]);
    EXPECT_STREQ(tree_condition_name(-1), "Unknown");
    EXPECT_STREQ(tree_condition_name(255), "Unknown");
}

TEST(TreeMetricsCsv, FreshRecordAndParameterDefaults)
{
    const TarvikTreeAttribute tree;
    EXPECT_EQ(tree.crown_point_fraction, 1.0f);
    EXPECT_EQ(tree.cbh_method, 1);
    EXPECT_EQ(tree.condition, 0);
    EXPECT_EQ(tree.HMAX, 0.0f);
    EXPECT_TRUE(tree.crown_surface.empty());

    const TreeAnalysisParams params;
    EXPECT_EQ(params.vertical_bins, 32);
    EXPECT_EQ(params.min_points, 30);
    EXPECT_FLOAT_EQ(params.stem_search_fraction, 0.62f);
    EXPECT_FLOAT_EQ(params.crown_expansion_factor, 2.75f);
    EXPECT_EQ(params.crown_base_method, 1);
    EXPECT_FLOAT_EQ(params.crown_outlier_mad_multiplier, 3.5f);
    EXPECT_TRUE(params.compute_structural_condition);
    EXPECT_FLOAT_EQ(params.fallen_threshold_deg, 62.0f);
    EXPECT_EQ(params.alpha_max_points, 2500);
    EXPECT_FALSE(params.compute_alpha_volume);
    EXPECT_EQ(params.alpha_soft_time_limit_seconds, 30.0);
    EXPECT_FALSE(params.restrict_alpha_to_core);
}

TEST(TreeMetricsCsv, WritesTheWholeTableAndCreatesFolders)
{
    test::TempDir dir;
    std::vector<TarvikTreeAttribute> trees(3);
    for (std::size_t i = 0; i < trees.size(); ++i) {
        trees[i].tree_id = static_cast<std::uint32_t>(i + 1);
        trees[i].x = static_cast<float>(i);
    }
    const std::filesystem::path path = dir / "nested/deeper/trees.csv";
    std::string error;
    ASSERT_TRUE(write_tree_metrics_csv(path, trees, 1000.0, 2000.0, 1.0, &error)) << error;
    const std::string text = test::read_text_file(path);
    std::stringstream in(text);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], tree_metrics_csv_header());
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(split_fields(lines[i]).size(), 37u);
    EXPECT_EQ(split_fields(lines[3])[1], "1002.000");
    EXPECT_EQ(text.back(), '\n');
    // Nothing but the table is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(TreeMetricsCsv, EmptyPathWritesNothingAndBadFolderFails)
{
    test::TempDir dir;
    EXPECT_TRUE(write_tree_metrics_csv("", {TarvikTreeAttribute{}}, 0.0, 0.0, 1.0));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // A file where the folder should be: the table cannot be written.
    test::write_text_file(dir / "blocker", "x");
    std::string error;
    EXPECT_FALSE(write_tree_metrics_csv(dir / "blocker/trees.csv", {}, 0.0, 0.0, 1.0, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace tarvik
