#pragma once
// Named metric values of one voxel, derived from its accumulator: the base,
// class and PCA metrics, point-attribute aggregates and expression metrics,
// pruned to the settings' selection. A code plan serves settings without
// attribute and expression metrics and gives bit-identical values.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "metrics/voxel_accumulator.h"
#include "metrics/voxel_settings.h"

namespace tarvik {

struct VoxelMajority {
    bool tie = false;
    std::uint64_t votes = 0;
    std::int32_t class_value = 0;
};

// Voxel type code of a class value: 1 unclassified, 2 ground, 5 vegetation,
// 6 building, 7 noise, 9 water, 0 other.
std::int32_t voxel_type_of_class(std::int32_t class_value);

VoxelMajority voxel_majority_class(const VoxelAccumulator& accumulator);
double voxel_class_votes(const VoxelAccumulator& accumulator, std::int32_t class_value);
double voxel_base_metric(const VoxelAccumulator& accumulator, int index, const VoxelMetricSettings& settings);
void add_voxel_class_metrics(const VoxelAccumulator& accumulator, std::map<std::string, double>& values);
std::map<std::string, double> compute_voxel_pca_features(const VoxelPcaAccumulator& shape);
double aggregate_voxel_values(const std::vector<double>& series, std::int32_t aggregation);
void retain_selected_voxel_metrics(std::map<std::string, double>& values, const VoxelMetricSettings& settings);

// Every selected metric value of the voxel. Throws std::runtime_error
// "Voxel metric <name>: <message>" when an expression fails.
std::map<std::string, double> evaluate_voxel_expressions(const VoxelAccumulator& accumulator,
                                                         const VoxelMetricSettings& settings);

struct VoxelMetricCodePlan {
    bool usable = false;
    // 0..12 base names, 100..119 class names, 200..211 PCA names.
    std::vector<std::int32_t> codes;
};

struct VoxelMetricCodeValues {
    std::vector<double> values; // one per code, in plan order
    double voxel_class = 0.0;
    double voxel_type = 0.0;
};

VoxelMetricCodePlan resolve_voxel_metric_codes(const VoxelMetricSettings& settings,
                                               const std::vector<std::string>& output_names);
VoxelMetricCodeValues evaluate_voxel_metric_codes(const VoxelAccumulator& accumulator,
                                                  const VoxelMetricSettings& settings, const VoxelMetricCodePlan& plan);

// Rejects invalid, duplicate or reserved names and expressions that fail on a
// sample voxel; throws std::runtime_error with the message, changes nothing.
void validate_voxel_metric_names(const VoxelMetricSettings& settings);

} // namespace tarvik
