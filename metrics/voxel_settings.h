#pragma once
// The settings of a voxel metrics run and the fixed vocabularies of voxel
// metric names: the built-in names, the catalogue the tool page offers, the
// predefined expression groups, and the rule that decides which metrics a run
// outputs and in which order.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "metrics/cloud_metrics_params.h"

namespace tarvik {

struct Point;

// Codes stored in settings; the enumerator names double as the suffixes of
// default output names on the tool page.
enum class VoxelAggregation : std::int32_t {
    dominant = 0, // most frequent value, smallest on ties
    mean = 1,
    min = 2,
    max = 3,
    sd = 4, // population standard deviation
};

// The tool page's label of an aggregation code ("Mean", ...); empty for codes outside 0..4.
std::string voxel_aggregation_label(std::int32_t code);

struct VoxelAttributeMetric {
    std::string source; // point attribute: built-in name or extra dimension
    std::string output; // output metric name
    std::int32_t aggregation = 0; // a VoxelAggregation code
};

struct VoxelMetricSettings {
    double xy = 2.0; // horizontal voxel edge, source units
    double z = 1.0;  // vertical voxel edge
    double minimum_height = -10000.0; // lowest admitted source Z (inclusive)
    double maximum_height = 10000.0;  // highest admitted source Z (inclusive)
    std::vector<std::uint8_t> allowed_classes; // empty admits every class
    std::int32_t points = 1; // minimum count of an output voxel
    std::int32_t metric = 0; // list index of the 3D colour attribute on the tool page
    std::int32_t palette = 14;
    bool reverse = false;
    bool categorical = false;
    std::string attribute; // metric that colours the 3D layer
    // The point value that votes as the voxel's class: "Classification",
    // "UserData", "PointSourceID", "ScannerChannel", "TreeID" or "Extra:<name>".
    std::string class_attribute = "Classification";
    // Values of an "Extra:" class attribute, one per point record; owned by the caller.
    const std::vector<double>* class_values = nullptr;
    // Extra-dimension arrays read by attribute metrics, one value per point
    // record; owned by the caller, which keeps them alive during every call.
    std::map<std::string, const std::vector<double>*> extra_attributes;
    std::vector<VoxelAttributeMetric> attribute_metrics;
    // Class value -> (xy, z) edges; when not empty, class values never share a voxel.
    std::map<std::int32_t, std::pair<double, double>> class_dimensions;
    std::vector<MetricDefinition> custom; // expression metrics
    bool pca = false;
    // The sources' z scale factor (0 = unknown; not part of the node's text):
    // z_min and z_max, heights of points, are written at its decimals.
    double source_scale_z = 0.0;
    bool has_selection = false;
    std::vector<std::string> selected_metrics;

    VoxelMetricSettings() = default;

    bool is_selected(const std::string& name) const;
};

// Reads a node's settings text (a JSON object). Never fails: text that is not
// a JSON object, and keys of the wrong type, give the defaults.
VoxelMetricSettings parse_voxel_metric_settings(const std::string& node_settings);

const std::vector<std::string>& voxel_base_metric_names();  // 13
const std::vector<std::string>& voxel_class_metric_names(); // 20
const std::vector<std::string>& voxel_pca_metric_names();   // 12
// ix, iy, iz, center_x, center_y, center_z, size_xy, size_z.
const std::vector<std::string>& voxel_position_column_names();

bool is_always_stored_voxel_metric(const std::string& name);

// The metric columns of an output, in order.
std::vector<std::string> voxel_output_metric_names(const VoxelMetricSettings& settings);

struct VoxelMetricCatalogueEntry {
    std::string group;
    std::string id; // metric name in settings, CSV headers and layer attributes
    std::string label;
    std::string expression; // empty for built-in metrics
    bool isPca = false;
};

const std::vector<VoxelMetricCatalogueEntry>& voxelMetricCatalogue();

struct PredefinedVoxelMetricGroup {
    std::string name;
    std::vector<std::pair<std::string, std::string>> metrics; // (name, expression)
};

const std::vector<PredefinedVoxelMetricGroup>& predefinedVoxelMetricExpressions();

// Exact, case-sensitive: TreeID, Intensity, Classification, ReturnNumber,
// NumberOfReturns, ScanAngle, UserData, ScannerChannel, GPSTime,
// PointSourceID, Red, Green, Blue.
bool is_builtin_point_attribute(const std::string& name);

// A point's value of a built-in attribute; NaN for any other name and for a
// colour channel of a point without colour.
double builtin_point_attribute_value(const Point& point, const std::string& name);
// The same through a code resolved once per run (-1 for a name that is not built in).
int builtin_point_attribute_code(const std::string& name);
double builtin_point_attribute_value(const Point& point, int code);

} // namespace tarvik
