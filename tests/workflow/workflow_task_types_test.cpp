/*
 * Pins the lookup functions behind the workflow tasks: port lists, names, categories, kind
 * matching, and the terrain and tree method tables. Port lists are flattened to text by a helper,
 * so one table row checks key, optionality, kind and order together, while the other tests compare
 * literals directly. Enum values cast from plain integers probe what the lookups return for
 * numbers without an entry of their own. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow/workflow_task_types.h"

namespace tarvik {
namespace {

using K = WorkflowDataKind;
using T = WorkflowTaskType;

// Writes each port as key, a question mark when it is optional, a colon, the kind number and a
// space, so an optional chm port of kind 7 becomes "chm?:7 ". The trailing space belongs to the
// expected texts, and an empty list gives an empty string.
std::string keys(const std::vector<WorkflowPort>& ports)
{
    std::string text;
    for (const WorkflowPort& p : ports)
        text += p.key + (p.required ? "" : "?") + ":" + std::to_string(static_cast<int>(p.kind)) + " ";
    return text;
}

TEST(WorkflowTaskTypes, PortListsFollowTheTableInOrder)
{
    // The digits are the integer values of WorkflowDataKind, so renumbering that enum fails rows
    // here even if every port is unchanged.
    const struct {
        T type;
        const char* inputs;
        const char* outputs;
    } cases[] = {
        {T::InputLas, "", "cloud:1 "},
        {T::InputVector, "", "vector:3 "},
        {T::InputRaster, "", "dtm:2 "},
        {T::InputFieldTable, "", "table:4 "},
        {T::InputProduct, "", "product:0 "},
        {T::Dtm, "cloud:1 ", "dtm:2 "},
        {T::HeightNormalizationAlias, "cloud:1 dtm:2 ", "cloud:1 "},
        {T::Clip, "cloud:1 vector?:3 ", "cloud:1 "},
        {T::TreeDetection, "cloud:1 chm?:7 ", "trees:8 cloud:1 "},
        {T::TreeMetrics, "trees:8 cloud?:1 ", "table:4 "},
        {T::PluginTool, "input?:0 ", "product:0 "},
        {T::Slope, "dtm:2 ", "raster:0 "},
        {T::Aspect, "dtm:2 ", "raster:0 "},
        {T::Hillshade, "dtm:2 ", "raster:0 "},
        {T::TerrainRuggedness, "dtm:2 ", "raster:0 "},
        {T::Curvature, "dtm:2 ", "product:0 "},
        {T::RelativeElevation, "dtm:2 ", "product:0 "},
        {T::Contours, "dtm:2 ", "vector:3 "},
        {T::Classification, "cloud:1 dtm:2 ", "cloud:1 "},
        {T::PixelModeling, "grid_metrics:6 field_table?:4 ", "model:10 "},
        {T::AreaBasedModeling, "cloud_metrics:5 grid_metrics:6 field_table?:4 ", "model:10 "},
        {T::CanopyGap, "chm:7 ", "gaps:11 raster:0 table:4 "},
        {static_cast<T>(12), "cloud:1 ", "product:0 "}, // retired
    };
    // The type number is streamed into both checks because the loop would otherwise not show which
    // row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(keys(workflow_input_ports(c.type)), c.inputs) << static_cast<int>(c.type);
        EXPECT_EQ(keys(workflow_output_ports(c.type)), c.outputs) << static_cast<int>(c.type);
    }
}

TEST(WorkflowTaskTypes, NamesCategoriesAndLabels)
{
    EXPECT_STREQ(workflow_task_display_name(T::TreeDetection), "Tree detection and extraction");
    EXPECT_STREQ(workflow_task_display_name(T::ChmTerrain), "CHM");
    EXPECT_STREQ(workflow_task_category(T::Chm), "Canopy");
    EXPECT_STREQ(workflow_task_category(T::ChmTerrain), "Terrain");
    EXPECT_STREQ(workflow_task_category(T::VoxelMetrics), "ALS Metrics");
    // Numbers without a name of their own must still yield printable text: 12 and 103 both give
    // "Task".
    EXPECT_STREQ(workflow_task_display_name(static_cast<T>(12)), "Task");
    EXPECT_STREQ(workflow_task_category(static_cast<T>(12)), "Advanced analytics");
    EXPECT_STREQ(workflow_task_display_name(static_cast<T>(103)), "Task");

    // Both inputs are clouds, yet the labels differ, so a label belongs to the task's port and not
    // to the data kind.
    EXPECT_EQ(workflow_input_ports(T::Dtm)[0].label, "Point Cloud with ground");
    EXPECT_EQ(workflow_input_ports(T::Chm)[0].label, "Normalized Point Cloud (HAG)");
    EXPECT_EQ(workflow_output_ports(T::CanopyGap)[1].label, "Gap ID Raster");

    EXPECT_STREQ(workflow_data_kind_name(K::AnyProduct), "Any product");
    EXPECT_STREQ(workflow_data_kind_name(K::ChmRaster), "CHM Raster");
    EXPECT_STREQ(workflow_data_kind_name(K::CanopyGap), "Canopy Gap");
    EXPECT_STREQ(workflow_data_kind_name(static_cast<K>(12)), "Product");
}

TEST(WorkflowTaskTypes, KindsMatchWhenEqualOrEitherIsAny)
{
    // The wildcard is tried on both sides, because a link may have it at either end.
    EXPECT_TRUE(workflow_kinds_compatible(K::AnyProduct, K::ChmRaster));
    EXPECT_TRUE(workflow_kinds_compatible(K::ChmRaster, K::AnyProduct));
    EXPECT_TRUE(workflow_kinds_compatible(K::ChmRaster, K::ChmRaster));
    EXPECT_FALSE(workflow_kinds_compatible(K::DtmRaster, K::ChmRaster));
}

TEST(WorkflowTaskTypes, DtmChoicesAndTreeMethods)
{
    // Choices 0, 1 and 2 translate to 4, 2 and 7, and 3, 4 and 11 come back unchanged. Values
    // beyond that range are pulled to its ends: -5 gives 3 and 12 gives 11.
    const std::pair<int, int> dtm[] = {{0, 4}, {1, 2}, {2, 7}, {-5, 3}, {3, 3}, {4, 4}, {11, 11}, {12, 11}};
    for (const auto& [choice, code] : dtm)
        EXPECT_EQ(dtm_method_from_choice(choice), code) << choice;

    EXPECT_STREQ(tree_method_display_name(9), "Yang et al. 2020 watershed + 3D profiles");
    EXPECT_STREQ(tree_method_display_name(-1), "Silva et al. 2016");
    EXPECT_STREQ(tree_method_display_name(3), "Marker-controlled Watershed");
    EXPECT_STREQ(tree_method_display_name(4), "CHM Region Growing");
    // Indexed by method number: only 1 and 6 work without a CHM. Numbers outside the table, such
    // as 8 and -3, count as needing one.
    const bool needs[] = {true, false, true, true, true, true, false, true};
    for (int m = 0; m < 8; ++m)
        EXPECT_EQ(tree_method_needs_chm(m), needs[m]) << m;
    EXPECT_TRUE(tree_method_needs_chm(8));
    EXPECT_TRUE(tree_method_needs_chm(-3));
}

} // namespace
} // namespace tarvik
