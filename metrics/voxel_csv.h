#pragma once
// The voxel metrics table: one row per output voxel with its indices, centre,
// size, selected metric values, class and type names and raw class votes.

#include <cstdint>
#include <filesystem>
#include <string>

#include "metrics/voxel_accumulator.h"
#include "metrics/voxel_common.h"
#include "metrics/voxel_settings.h"

namespace tarvik {

// LAS class name of a code ("Ground", ...); "LAS class <code>" beyond the table.
std::string las_class_name(std::int32_t code);
// Name of a voxel type code: "Unclassified", "Ground", "Vegetation", "Building",
// "Noise", "Water", else "Other".
std::string voxel_type_name(std::int32_t code);

// Throws std::runtime_error (or std::filesystem::filesystem_error) on failure.
// The file is written under a temporary name and renamed into place, so a
// failed write never leaves a partial table behind.
void write_voxel_metrics_csv(const std::filesystem::path& path, const VoxelAccumulatorMap& map,
                             const VoxelMetricSettings& settings, bool write_header,
                             const VoxelProgressCallback& progress = {});
void write_voxel_metrics_csv(const std::filesystem::path& path, const VoxelAccumulatorMap& map,
                             const VoxelMetricSettings& settings, const VoxelProgressCallback& progress = {});

} // namespace tarvik
