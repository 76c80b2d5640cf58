#include "metrics/voxel_settings.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "metrics/voxel_common.h"
#include "pointcloud/point.h"

namespace tarvik {

std::string voxel_aggregation_label(std::int32_t code)
{
    static const char* const labels[] = {"Dominant value (mode)", "Mean", "Minimum", "Maximum",
                                         "Population standard deviation"};
    return code >= 0 && code <= 4 ? labels[code] : std::string();
}

const std::vector<std::string>& voxel_base_metric_names()
{
    static const std::vector<std::string> names = {
        "count", "density", "z_mean", "z_sd_population", "intensity_mean", "vegetation_fraction",
        "building_fraction", "ground_fraction", "majority_class", "class_vote_fraction", "class_tie",
        "z_min", "z_max"};
    return names;
}

const std::vector<std::string>& voxel_class_metric_names()
{
    static const std::vector<std::string> names = {
        "voxel_class", "voxel_type", "type_vote_fraction", "type_tie", "class_count", "mixed_class",
        "ground_count", "vegetation_count", "building_count", "water_count", "unclassified_count",
        "noise_count", "other_count", "low_vegetation_fraction", "medium_vegetation_fraction",
        "high_vegetation_fraction", "water_fraction", "unclassified_fraction", "noise_fraction",
        "other_fraction"};
    return names;
}

const std::vector<std::string>& voxel_pca_metric_names()
{
    static const std::vector<std::string> names = {
        "pca_valid", "eigenvalue_1", "eigenvalue_2", "eigenvalue_3", "linearity", "planarity",
        "sphericity", "anisotropy", "surface_variation", "omnivariance", "eigenentropy", "verticality"};
    return names;
}

const std::vector<std::string>& voxel_position_column_names()
{
    static const std::vector<std::string> names = {"ix",       "iy",       "iz",      "center_x",
                                                   "center_y", "center_z", "size_xy", "size_z"};
    return names;
}

bool is_always_stored_voxel_metric(const std::string& name)
{
    return name == "count" || name == "voxel_class" || name == "voxel_type" || name == "class_vote_fraction" ||
           name == "class_tie";
}

bool VoxelMetricSettings::is_selected(const std::string& name) const
{
    if (!has_selection)
        return true;
    if (pca && name == "pca_valid")
        return true;
    if (is_always_stored_voxel_metric(name))
        return true;
    if (std::find(selected_metrics.begin(), selected_metrics.end(), name) != selected_metrics.end())
        return true;
    for (const MetricDefinition& definition : custom) {
        if (definition.name == name)
            return true;
    }
    for (const VoxelAttributeMetric& metric : attribute_metrics) {
        if (metric.output == name)
            return true;
    }
    return false;
}

std::vector<std::string> voxel_output_metric_names(const VoxelMetricSettings& settings)
{
    std::vector<std::string> all;
    all.insert(all.end(), voxel_base_metric_names().begin(), voxel_base_metric_names().end());
    all.insert(all.end(), voxel_class_metric_names().begin(), voxel_class_metric_names().end());
    if (settings.pca)
        all.insert(all.end(), voxel_pca_metric_names().begin(), voxel_pca_metric_names().end());
    for (const MetricDefinition& definition : settings.custom)
        all.push_back(definition.name);
    for (const VoxelAttributeMetric& metric : settings.attribute_metrics)
        all.push_back(metric.output);
    std::vector<std::string> kept;
    kept.reserve(all.size());
    for (std::string& name : all) {
        if (settings.is_selected(name))
            kept.push_back(std::move(name));
    }
    return kept;
}

namespace {

std::string underscores_to_blanks(std::string text)
{
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

std::vector<VoxelMetricCatalogueEntry> build_catalogue()
{
    std::vector<VoxelMetricCatalogueEntry> entries;
    for (const std::string& name : voxel_base_metric_names()) {
        std::string group;
        if (name.size() > 1 && name.rfind("z_", 0) == 0)
            group = "Elevation (source Z)";
        else if (name == "intensity_mean")
            group = "Intensity";
        else if (name == "count" || name == "density")
            group = "Point occupancy";
        else
            group = "Class assignment and composition";
        entries.push_back({group, name, underscores_to_blanks(name), "", false});
    }
    for (const std::string& name : voxel_class_metric_names())
        entries.push_back({"Class assignment and composition", name, underscores_to_blanks(name), "", false});
    for (const std::string& name : voxel_pca_metric_names())
        entries.push_back({"PCA geometry within voxel", name, underscores_to_blanks(name), "", true});
    // The expression language's quantile() takes a percentage (50 is the
    // median), so the k-th percentile is written with k itself.
    for (const char* k : {"10", "50", "90", "95"}) {
        entries.push_back({"Elevation (source Z)", std::string("z_p") + k, std::string("Elevation percentile ") + k,
                           std::string("quantile(Z,") + k + ")", false});
    }
    for (const char* s : {"min", "max", "mean", "sd"}) {
        const std::string stat = s;
        entries.push_back({"Height above ground (requires DTM)", "hag_" + stat, "Height above ground " + stat,
                           stat + "(HAG)", false});
        if (stat != "mean")
            entries.push_back({"Intensity", "intensity_" + stat, "Intensity " + stat, stat + "(Intensity)", false});
    }
    entries.push_back({"Returns", "first_return_fraction", "First-return fraction", "mean(ReturnNumber == 1)", false});
    entries.push_back({"Returns", "returns_mean", "Mean number of returns", "mean(NumberOfReturns)", false});
    return entries;
}

bool has_custom(const std::vector<MetricDefinition>& custom, const std::string& name)
{
    return std::any_of(custom.begin(), custom.end(), [&](const MetricDefinition& d) { return d.name == name; });
}

std::string string_of(const CPLJSONObject& value)
{
    return value.IsValid() && value.GetType() == CPLJSONObject::Type::String ? value.ToString() : std::string();
}

bool is_array(const std::optional<CPLJSONObject>& value)
{
    return value && value->IsValid() && value->GetType() == CPLJSONObject::Type::Array;
}

bool is_object(const CPLJSONObject& value)
{
    return value.IsValid() && value.GetType() == CPLJSONObject::Type::Object;
}

} // namespace

const std::vector<VoxelMetricCatalogueEntry>& voxelMetricCatalogue()
{
    static const std::vector<VoxelMetricCatalogueEntry> catalogue = build_catalogue();
    return catalogue;
}

const std::vector<PredefinedVoxelMetricGroup>& predefinedVoxelMetricExpressions()
{
    static const std::vector<PredefinedVoxelMetricGroup> groups = {
        {"Elevation percentiles",
         {{"z_p10", "quantile(Z,10)"},
          {"z_p50", "quantile(Z,50)"},
          {"z_p90", "quantile(Z,90)"},
          {"z_p95", "quantile(Z,95)"}}},
        {"Intensity statistics",
         {{"intensity_min", "min(Intensity)"}, {"intensity_max", "max(Intensity)"}, {"intensity_sd", "sd(Intensity)"}}},
        {"Return statistics",
         {{"first_return_fraction", "mean(ReturnNumber == 1)"}, {"returns_mean", "mean(NumberOfReturns)"}}},
    };
    return groups;
}

VoxelMetricSettings parse_voxel_metric_settings(const std::string& node_settings)
{
    const CPLJSONObject object = node_settings_json(node_settings);
    VoxelMetricSettings settings;
    settings.pca = json_bool_or(object, "pca", false);
    settings.xy = json_double_or(object, "xy", 2.0);
    settings.z = json_double_or(object, "z", 1.0);
    settings.minimum_height = json_double_or(object, "minimum_height", -10000.0);
    settings.maximum_height = json_double_or(object, "maximum_height", 10000.0);
    if (const auto classes = json_member(object, "allowed_classes"); is_array(classes)) {
        const CPLJSONArray array = classes->ToArray();
        for (int i = 0; i < array.Size(); ++i) {
            std::int32_t code = -1;
            if (!json_int32(array[i], code))
                code = -1;
            if (code >= 0 && code <= 255)
                settings.allowed_classes.push_back(static_cast<std::uint8_t>(code));
        }
    }
    settings.points = json_int_or(object, "points", 1);
    settings.metric = json_int_or(object, "metric", 0);
    settings.attribute = json_string_or(object, "attribute", "");
    settings.palette = json_int_or(object, "palette", 14);
    settings.reverse = json_bool_or(object, "reverse", false);
    settings.categorical =
        json_bool_or(object, "categorical", settings.attribute == "majority_class" || settings.attribute == "class_tie");
    if (const auto metrics = json_member(object, "attribute_metrics"); is_array(metrics)) {
        const CPLJSONArray array = metrics->ToArray();
        for (int i = 0; i < array.Size(); ++i) {
            const CPLJSONObject element = array[i];
            VoxelAttributeMetric metric;
            if (is_object(element)) {
                metric.source = json_string_or(element, "source", "");
                metric.output = json_string_or(element, "output", "");
                metric.aggregation = json_int_or(element, "aggregation", 0);
            }
            settings.attribute_metrics.push_back(std::move(metric));
        }
    }
    if (const auto custom = json_member(object, "custom"); is_array(custom)) {
        const CPLJSONArray array = custom->ToArray();
        for (int i = 0; i < array.Size(); ++i) {
            const CPLJSONObject element = array[i];
            MetricDefinition definition;
            if (is_object(element)) {
                definition.name = json_string_or(element, "name", "");
                definition.expression = json_string_or(element, "expression", "");
            }
            settings.custom.push_back(std::move(definition));
        }
    }
    std::vector<std::string> groups;
    if (const auto listed = json_member(object, "groups"); is_array(listed)) {
        const CPLJSONArray array = listed->ToArray();
        for (int i = 0; i < array.Size(); ++i)
            groups.push_back(string_of(array[i]));
    }
    for (const PredefinedVoxelMetricGroup& group : predefinedVoxelMetricExpressions()) {
        if (std::find(groups.begin(), groups.end(), group.name) == groups.end())
            continue;
        for (const auto& [name, expression] : group.metrics) {
            if (!has_custom(settings.custom, name))
                settings.custom.push_back({name, expression});
        }
    }
    if (const auto selected = json_member(object, "selected_metrics"); is_array(selected)) {
        settings.has_selection = true;
        const CPLJSONArray array = selected->ToArray();
        for (int i = 0; i < array.Size(); ++i)
            settings.selected_metrics.push_back(string_of(array[i]));
        const auto is_listed = [&](const std::string& id) {
            return std::find(settings.selected_metrics.begin(), settings.selected_metrics.end(), id) !=
                   settings.selected_metrics.end();
        };
        settings.pca = false;
        for (const VoxelMetricCatalogueEntry& entry : voxelMetricCatalogue()) {
            if (!is_listed(entry.id))
                continue;
            if (entry.isPca)
                settings.pca = true;
            if (!entry.expression.empty() && !has_custom(settings.custom, entry.id))
                settings.custom.push_back({entry.id, entry.expression});
        }
    }
    return settings;
}

namespace {

enum BuiltinAttribute {
    kTreeId,
    kIntensity,
    kClassification,
    kReturnNumber,
    kNumberOfReturns,
    kScanAngle,
    kUserData,
    kScannerChannel,
    kGpsTime,
    kPointSourceId,
    kRed,
    kGreen,
    kBlue,
};

const std::array<const char*, 13> kBuiltinNames = {
    "TreeID",   "Intensity",      "Classification", "ReturnNumber",  "NumberOfReturns", "ScanAngle", "UserData",
    "ScannerChannel", "GPSTime", "PointSourceID", "Red", "Green", "Blue"};

} // namespace

int builtin_point_attribute_code(const std::string& name)
{
    for (std::size_t i = 0; i < kBuiltinNames.size(); ++i) {
        if (name == kBuiltinNames[i])
            return static_cast<int>(i);
    }
    return -1;
}

bool is_builtin_point_attribute(const std::string& name)
{
    return builtin_point_attribute_code(name) >= 0;
}

double builtin_point_attribute_value(const Point& point, int code)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    switch (code) {
    case kTreeId: return static_cast<double>(point.tree_id);
    case kIntensity: return point.intensity;
    case kClassification: return point.classification;
    case kReturnNumber: return point.return_number;
    case kNumberOfReturns: return point.number_of_returns;
    case kScanAngle: return static_cast<double>(point.scan_angle);
    case kUserData: return point.user_data;
    case kScannerChannel: return point.scanner_channel;
    case kGpsTime: return point.gps_time;
    case kPointSourceId: return point.point_source_id;
    case kRed: return point.has_rgb ? point.red : nan;
    case kGreen: return point.has_rgb ? point.green : nan;
    case kBlue: return point.has_rgb ? point.blue : nan;
    default: return nan;
    }
}

double builtin_point_attribute_value(const Point& point, const std::string& name)
{
    return builtin_point_attribute_value(point, builtin_point_attribute_code(name));
}

} // namespace tarvik
