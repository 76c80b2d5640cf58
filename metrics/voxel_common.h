#pragma once
// Small helpers shared by the voxel metric engine and the point classifiers:
// the source-anchored grid index, the coordinate-scale check, progress
// reporting and the JSON object held in a workflow node's settings text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <cpl_json.h>

#include "pointcloud/load_transform.h"

namespace tarvik {

// (percent 0..100, message). May be empty.
using VoxelProgressCallback = std::function<void(int, const std::string&)>;

// Calls the callback when it is set; does nothing otherwise.
void report_progress(const VoxelProgressCallback& callback, int percent, const std::string& message);

// floor(v / size) as a signed index; throws std::runtime_error "Coordinate
// outside supported grid range" when that is not finite or beyond 9e15, where
// neighbouring indices would no longer be distinct doubles.
// A coordinate within `slack` (and the rounding of a double of its size)
// below an edge lies on the edge: a resident single-precision coordinate
// passes its float slack (float_coordinate_slack over the load scale), so
// that a point the file puts on an edge is in the voxel above it whatever
// the units and frame it was loaded in.
std::int64_t voxel_grid_index(double v, double size, double slack = 0.0);
// The slack of a world coordinate held as a resident float `resident` under
// the load scale `scale`.
double resident_voxel_slack(float resident, double scale);

// The transform's scale; throws std::runtime_error "Invalid coordinate scale"
// unless it is finite and above 0.
double require_coordinate_scale(const PointCloudLoadTransform& transform);

// The JSON object held in a node's settings text. Empty, malformed or
// non-object text gives an empty object, so every key falls back to its default.
CPLJSONObject node_settings_json(const std::string& node_settings);

// Typed reads of one member: the default when the key is missing or holds
// another JSON type. Integers are taken only from whole numbers within int32.
// The member of that exact name (a "/" is part of the name); the last one
// when the key repeats.
std::optional<CPLJSONObject> json_member(const CPLJSONObject& object, const std::string& key);
bool json_number(const CPLJSONObject& object, const std::string& key, double& value);
bool json_int32(const CPLJSONObject& value, std::int32_t& out);
double json_double_or(const CPLJSONObject& object, const std::string& key, double fallback);
std::int32_t json_int_or(const CPLJSONObject& object, const std::string& key, std::int32_t fallback);
bool json_bool_or(const CPLJSONObject& object, const std::string& key, bool fallback);
std::string json_string_or(const CPLJSONObject& object, const std::string& key, const std::string& fallback);

} // namespace tarvik
