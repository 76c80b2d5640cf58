#pragma once
// The kinds of tool a workflow node can be, the kinds of data their ports
// carry, and the fixed port lists of each tool. The numbers of both
// enumerations are stored in workflow files and so never change.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {

// Values 12, 16 to 61 and 74 to 91 are retired tools: the file reader migrates
// or drops them, and the lookups below answer for them with a generic "Task".
// 3 and 13, 4 and 14, 8 and 15 are two codes of the same tool.
enum class WorkflowTaskType : std::int32_t {
    InputLas = 0,
    NoiseRemoval = 1,
    GroundFiltering = 2,
    Dtm = 3,
    HeightNormalization = 4,
    Clip = 5,
    CloudMetrics = 6,
    GridMetrics = 7,
    Chm = 8,
    TreeDetection = 9,
    TreeMetrics = 10,
    LegacyVisualization = 11,
    DtmAlias = 13,
    HeightNormalizationAlias = 14,
    ChmTerrain = 15,
    PluginTool = 62,
    Slope = 63,
    Aspect = 64,
    Hillshade = 65,
    Curvature = 66,
    ProfileCurvature = 67,
    PlanCurvature = 68,
    Roughness = 69,
    TerrainRuggedness = 70,
    TopographicPosition = 71,
    Landforms = 72,
    RelativeElevation = 73,
    HomogenizeDensity = 92,
    Contours = 93,
    Classification = 94,
    VoxelMetrics = 95,
    PixelModeling = 96,
    InputVector = 97,
    InputRaster = 98,
    InputFieldTable = 99,
    InputProduct = 100,
    AreaBasedModeling = 101,
    CanopyGap = 102,
};

// The highest task type a workflow may hold.
inline constexpr std::int32_t kLastWorkflowTaskType = 102;

enum class WorkflowDataKind : std::int32_t {
    AnyProduct = 0, // matches every kind
    PointCloud = 1,
    DtmRaster = 2,
    PolygonVector = 3,
    Table = 4,
    CloudMetrics = 5,
    GridMetrics = 6,
    ChmRaster = 7,
    TreeObjects = 8,
    VoxelProduct = 9,
    Model = 10,
    CanopyGap = 11,
};

struct WorkflowPort {
    std::string key;   // what links and the workflow file name the port by
    std::string label; // display text, also quoted in validation messages
    WorkflowDataKind kind = WorkflowDataKind::AnyProduct;
    bool required = true; // inputs only: must be supplied for the node to validate
};

const char* workflow_task_display_name(WorkflowTaskType type);
const char* workflow_task_category(WorkflowTaskType type);
const char* workflow_data_kind_name(WorkflowDataKind kind);
// Ordered: automatic connection takes the first compatible port and validation
// reports the first unsupplied one. Inputs are empty for the input tools.
std::vector<WorkflowPort> workflow_input_ports(WorkflowTaskType type);
std::vector<WorkflowPort> workflow_output_ports(WorkflowTaskType type);
bool workflow_kinds_compatible(WorkflowDataKind a, WorkflowDataKind b);

// The DTM method code of a DTM node's method choice: 0 gives TIN (4), 1 KNN-IDW
// (2), 2 kriging (7), 3 to 11 are the codes themselves, 12 and above give 11,
// negative choices nearest neighbour (3).
std::int32_t dtm_method_from_choice(std::int32_t choice);

// Published name of a tree-detection method index (clamped to 0..7) and
// whether that method works on a CHM rather than on the points alone.
const char* tree_method_display_name(std::int32_t method);
bool tree_method_needs_chm(std::int32_t method);

// Terrain and CHM tools that exist under two codes answer to either.
inline bool is_dtm_task(WorkflowTaskType t) { return t == WorkflowTaskType::Dtm || t == WorkflowTaskType::DtmAlias; }
inline bool is_height_normalization_task(WorkflowTaskType t)
{
    return t == WorkflowTaskType::HeightNormalization || t == WorkflowTaskType::HeightNormalizationAlias;
}
inline bool is_chm_task(WorkflowTaskType t) { return t == WorkflowTaskType::Chm || t == WorkflowTaskType::ChmTerrain; }

} // namespace tarvik
