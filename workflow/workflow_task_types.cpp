/*
 * Describes tool types from one constant table of names, categories and ports, built on first use.
 * Lookups by type go through info_of, which scans the table and falls back to one generic record,
 * so a retired or unknown number still gets an answer. Port lists are handed out as copies, while
 * names are pointers to string literals that stay valid for the whole run. The remaining helpers
 * compare data kinds and translate the method numbers of DTM and tree-detection nodes, bringing
 * numbers outside the range inside it before they are used.
 */
#include "workflow/workflow_task_types.h"

#include <algorithm>

#include "canopy/tree_detection_params.h"

namespace tarvik {

namespace {

using K = WorkflowDataKind;
using T = WorkflowTaskType;

// The two text pointers refer to string literals, which is why the public lookups can return them
// without a copy or an owner. A row filled from a temporary string would leave callers with a
// dangling pointer.
struct TaskTypeInfo {
    WorkflowTaskType type;
    const char* name;
    const char* category;
    std::vector<WorkflowPort> inputs;
    std::vector<WorkflowPort> outputs;
};

// Aggregate initialisation, so the values must follow the member order of WorkflowPort. Inputs
// made here are required; validation rejects a node that lacks one.
WorkflowPort in(const char* key, const char* label, K kind) { return {key, label, kind, true}; }
WorkflowPort optional_in(const char* key, const char* label, K kind) { return {key, label, kind, false}; }
// Outputs get true merely to fill the field: validation tests the required flag on input ports
// only.
WorkflowPort out(const char* key, const char* label, K kind) { return {key, label, kind, true}; }

// The one list every lookup reads.
const std::vector<TaskTypeInfo>& task_types()
{
    // The lambda runs on the first call and C++ makes that initialisation thread-safe. The table
    // is const afterwards, so references to its rows hold until the program ends. Each type has
    // one row, so row order does not affect a lookup, but the order of the ports inside a row
    // does.
    static const std::vector<TaskTypeInfo> table = [] {
        // Ports used by several tools are built once and copied into the rows, which keeps twin
        // codes alike: Dtm and DtmAlias share their lists, as do the two height normalisation
        // codes. Chm and ChmTerrain share ports too but differ in category, Canopy against
        // Terrain.
        const WorkflowPort cloud_in = in("cloud", "Point Cloud", K::PointCloud);
        const WorkflowPort cloud_out = out("cloud", "Point Cloud", K::PointCloud);
        const WorkflowPort dtm_in = in("dtm", "DTM", K::DtmRaster);
        const WorkflowPort raster_out = out("raster", "Raster", K::AnyProduct);
        const WorkflowPort product_out = out("product", "Product", K::AnyProduct);
        const std::vector<WorkflowPort> dtm_only = {dtm_in};
        const std::vector<WorkflowPort> dtm_node_inputs = {in("cloud", "Point Cloud with ground", K::PointCloud)};
        const std::vector<WorkflowPort> dtm_node_outputs = {out("dtm", "DTM", K::DtmRaster)};
        const std::vector<WorkflowPort> hn_inputs = {cloud_in, dtm_in};
        const std::vector<WorkflowPort> chm_inputs = {in("cloud", "Normalized Point Cloud (HAG)", K::PointCloud)};
        const std::vector<WorkflowPort> chm_outputs = {out("chm", "CHM", K::ChmRaster)};
        return std::vector<TaskTypeInfo>{
            {T::InputLas, "Input LAS/LAZ", "Input", {}, {cloud_out}},
            {T::NoiseRemoval, "Noise removal", "Preprocessing", {cloud_in}, {cloud_out}},
            {T::GroundFiltering, "Ground filtering", "Terrain", {cloud_in}, {cloud_out}},
            {T::Dtm, "DTM", "Terrain", dtm_node_inputs, dtm_node_outputs},
            {T::DtmAlias, "DTM", "Terrain", dtm_node_inputs, dtm_node_outputs},
            {T::HeightNormalization, "Height Normalization", "Terrain", hn_inputs, {cloud_out}},
            {T::HeightNormalizationAlias, "Height Normalization", "Terrain", hn_inputs, {cloud_out}},
            {T::Clip, "Clip", "Extraction",
             {cloud_in, optional_in("vector", "Polygon/Vector (optional)", K::PolygonVector)}, {cloud_out}},
            {T::CloudMetrics, "Cloud metrics", "Metrics", {cloud_in},
             {out("cloud_metrics", "Cloud Metrics", K::CloudMetrics)}},
            {T::GridMetrics, "Grid metrics", "Metrics", {cloud_in},
             {out("grid_metrics", "Grid Metrics", K::GridMetrics)}},
            {T::Chm, "CHM", "Canopy", chm_inputs, chm_outputs},
            {T::ChmTerrain, "CHM", "Terrain", chm_inputs, chm_outputs},
            {T::TreeDetection, "Tree detection and extraction", "Canopy",
             {cloud_in, optional_in("chm", "CHM (method-dependent)", K::ChmRaster)},
             {out("trees", "Tree Objects", K::TreeObjects), out("cloud", "Segmented Point Cloud", K::PointCloud)}},
            {T::TreeMetrics, "Individual-tree metrics", "Canopy",
             {in("trees", "Tree Objects", K::TreeObjects),
              optional_in("cloud", "Segmented Point Cloud (optional)", K::PointCloud)},
             {out("table", "Tree Metrics", K::Table)}},
            {T::LegacyVisualization, "Legacy visualization", "Visualization", {cloud_in}, {product_out}},
            {T::PluginTool, "Plugin Tool", "Plugin Tools", {optional_in("input", "Plugin input", K::AnyProduct)},
             {product_out}},
            {T::Slope, "Slope", "Terrain Analysis", dtm_only, {raster_out}},
            {T::Aspect, "Aspect", "Terrain Analysis", dtm_only, {raster_out}},
            {T::Hillshade, "Hillshade", "Terrain Analysis", dtm_only, {raster_out}},
            {T::Curvature, "Curvature", "Terrain Analysis", dtm_only, {product_out}},
            {T::ProfileCurvature, "Profile Curvature", "Terrain Analysis", dtm_only, {product_out}},
            {T::PlanCurvature, "Plan Curvature", "Terrain Analysis", dtm_only, {product_out}},
            {T::Roughness, "Roughness", "Terrain Analysis", dtm_only, {product_out}},
            {T::TerrainRuggedness, "Terrain Ruggedness Index (TRI)", "Terrain Analysis", dtm_only, {raster_out}},
            {T::TopographicPosition, "Topographic Position Index (TPI)", "Terrain Analysis", dtm_only,
             {product_out}},
            {T::Landforms, "Terrain Position / Landforms", "Terrain Analysis", dtm_only, {product_out}},
            {T::RelativeElevation, "Relative Elevation", "Terrain Analysis", dtm_only, {product_out}},
            {T::HomogenizeDensity, "Homogenize point density", "Preprocessing", {cloud_in}, {cloud_out}},
            {T::Contours, "Contours", "Terrain Analysis", dtm_only,
             {out("vector", "Polygon/Vector", K::PolygonVector)}},
            {T::Classification, "Classification", "Canopy", {cloud_in, dtm_in}, {cloud_out}},
            {T::VoxelMetrics, "Voxel Metrics", "ALS Metrics", {cloud_in},
             {out("voxels", "Voxel Product", K::VoxelProduct)}},
            {T::PixelModeling, "Pixel-based modeling", "Modeling",
             {in("grid_metrics", "Grid Metrics", K::GridMetrics),
              optional_in("field_table", "Calibration Table (optional link)", K::Table)},
             {out("model", "Model/Predictions", K::Model)}},
            {T::InputVector, "Input Polygon/Vector", "Input", {}, {out("vector", "Polygon/Vector", K::PolygonVector)}},
            {T::InputRaster, "Input Raster/DTM", "Input", {}, {out("dtm", "DTM", K::DtmRaster)}},
            {T::InputFieldTable, "Input Field Table", "Input", {}, {out("table", "Table", K::Table)}},
            {T::InputProduct, "Input Existing Product", "Input", {}, {product_out}},
            {T::AreaBasedModeling, "Area-based modeling", "Modeling",
             {in("cloud_metrics", "Cloud Metrics", K::CloudMetrics), in("grid_metrics", "Grid Metrics", K::GridMetrics),
              optional_in("field_table", "Field Table (optional link)", K::Table)},
             {out("model", "Model/Predictions", K::Model)}},
            {T::CanopyGap, "Canopy Gap", "Canopy", {in("chm", "CHM Raster", K::ChmRaster)},
             {out("gaps", "Gap Polygons", K::CanopyGap), out("raster", "Gap ID Raster", K::AnyProduct),
              out("table", "Gap Statistics", K::Table)}},
        };
    }();
    return table;
}

// What a retired or unknown tool answers with.
const TaskTypeInfo& generic_task()
{
    // The type member is only a filler here: a caller of info_of must not read it back to learn
    // which tool was asked for. The lookups in this file use the name, the category and the ports
    // alone.
    static const TaskTypeInfo info{T::InputLas, "Task", "Advanced analytics",
                                   {in("cloud", "Point Cloud", K::PointCloud)},
                                   {out("product", "Product", K::AnyProduct)}};
    return info;
}

// A linear scan is enough for a table this small. The result refers to static data, so it outlives
// the call and is never null. Type 12, for example, matches no row and gets the generic record.
const TaskTypeInfo& info_of(WorkflowTaskType type)
{
    for (const TaskTypeInfo& info : task_types())
        if (info.type == type)
            return info;
    return generic_task();
}

// Indexed directly by the method number, so the order is part of the meaning. Adding or removing
// an entry also means changing the upper bound in clamp_tree_method, which is the last index, 7.
const char* const kTreeMethodNames[] = {
    "Silva et al. 2016",
    "Li et al. 2012 (3D point cloud)",
    "Dalponte & Coomes 2016",
    "Marker-controlled Watershed",
    "CHM Region Growing",
    "Falkowski et al. 2006 SWA",
    "Ferraz et al. 2016 AMS3D",
    "Yang et al. 2020 watershed + 3D profiles",
};

// Keeps a number read from a node within the name array: -1 becomes 0 and 12 becomes 7.
std::int32_t clamp_tree_method(std::int32_t method) { return std::clamp(method, 0, 7); }

} // namespace

const char* workflow_task_display_name(WorkflowTaskType type) { return info_of(type).name; }

const char* workflow_task_category(WorkflowTaskType type) { return info_of(type).category; }

// The switch has no default, so that a compiler can warn when a new kind is left out. A number
// outside the enumeration leaves the switch and gets the plain "Product", so the result is never
// null.
const char* workflow_data_kind_name(WorkflowDataKind kind)
{
    switch (kind) {
    case K::AnyProduct: return "Any product";
    case K::PointCloud: return "Point Cloud";
    case K::DtmRaster: return "DTM Raster";
    case K::PolygonVector: return "Polygon/Vector";
    case K::Table: return "Table";
    case K::CloudMetrics: return "Cloud Metrics";
    case K::GridMetrics: return "Grid Metrics";
    case K::ChmRaster: return "CHM Raster";
    case K::TreeObjects: return "Tree Objects";
    case K::VoxelProduct: return "Voxel Product";
    case K::Model: return "Model";
    case K::CanopyGap: return "Canopy Gap";
    }
    return "Product";
}

// The caller gets its own copy. A pointer to one of its ports is valid only while that vector
// lives, so store the result in a variable before searching it.
std::vector<WorkflowPort> workflow_input_ports(WorkflowTaskType type) { return info_of(type).inputs; }

std::vector<WorkflowPort> workflow_output_ports(WorkflowTaskType type) { return info_of(type).outputs; }

// The wildcard works from either side, which makes the relation symmetric but not transitive:
// PointCloud suits AnyProduct and AnyProduct suits DtmRaster, yet PointCloud does not suit
// DtmRaster. Test the two ends of a link directly rather than through a third kind.
bool workflow_kinds_compatible(WorkflowDataKind a, WorkflowDataKind b)
{
    return a == K::AnyProduct || b == K::AnyProduct || a == b;
}

// Several choices can share a code, so the mapping cannot be reversed: choices 0 and 4 both give
// 4, and 2 and 7 both give 7. Only 0 to 2 are remapped; applying the function to its own result
// would turn code 2 into 7.
std::int32_t dtm_method_from_choice(std::int32_t choice)
{
    switch (choice) {
    case 0: return 4; // TIN / Delaunay, first entry of the editor's list
    case 1: return 2; // KNN-IDW
    case 2: return 7; // Kriging
    default: return std::clamp(choice, 3, 11);
    }
}

const char* tree_method_display_name(std::int32_t method) { return kTreeMethodNames[clamp_tree_method(method)]; }

bool tree_method_needs_chm(std::int32_t method)
{
    // Clamped in the same way as the display name, so the name shown and the CHM requirement
    // belong to the same method.
    const std::int32_t code = clamp_tree_method(method);
    // Matched by the code member, not by position, so the list may be in any order. A code it does
    // not contain needs no CHM.
    for (const TreeMethodInfo& info : tree_detection_methods())
        if (info.code == code)
            return info.uses_chm;
    return false;
}

} // namespace tarvik
