#include "metrics/voxel_common.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "pointcloud/grid_lattice.h"
#include "runtime/gdal_registration.h"

namespace tarvik {

void report_progress(const VoxelProgressCallback& callback, int percent, const std::string& message)
{
    if (callback)
        callback(percent, message);
}

std::int64_t voxel_grid_index(double v, double size, double slack)
{
    double index = std::floor(v / size);
    if (std::isfinite(index) && (index + 1.0) * size - v <= slack + std::ldexp(std::fabs(v), -50))
        index += 1.0;
    if (!std::isfinite(index) || std::fabs(index) > 9e15)
        throw std::runtime_error("Coordinate outside supported grid range");
    return static_cast<std::int64_t>(index);
}

double resident_voxel_slack(float resident, double scale)
{
    return float_coordinate_slack(static_cast<double>(resident)) / scale;
}

double require_coordinate_scale(const PointCloudLoadTransform& transform)
{
    if (!std::isfinite(transform.scale) || !(transform.scale > 0.0))
        throw std::runtime_error("Invalid coordinate scale");
    return transform.scale;
}

CPLJSONObject node_settings_json(const std::string& node_settings)
{
    if (node_settings.empty())
        return CPLJSONObject();
    // Malformed settings are an ordinary case (defaults apply); GDAL must not
    // print its parser complaint to the console.
    QuietGdalErrors quiet;
    CPLJSONDocument document;
    if (!document.LoadMemory(node_settings))
        return CPLJSONObject();
    CPLJSONObject root = document.GetRoot();
    if (root.GetType() != CPLJSONObject::Type::Object)
        return CPLJSONObject();
    return root;
}

namespace {

// Member lookup by exact name: GetObj would read "/" in a key as a path.
std::optional<CPLJSONObject> member(const CPLJSONObject& object, const std::string& key)
{
    if (!object.IsValid() || object.GetType() != CPLJSONObject::Type::Object)
        return std::nullopt;
    std::optional<CPLJSONObject> found;
    // A repeated key: the last one holds, as JSON readers commonly do.
    for (const CPLJSONObject& child : object.GetChildren()) {
        if (child.GetName() == key)
            found = child;
    }
    return found;
}

bool is_number(const CPLJSONObject& value)
{
    const auto type = value.IsValid() ? value.GetType() : CPLJSONObject::Type::Unknown;
    return type == CPLJSONObject::Type::Integer || type == CPLJSONObject::Type::Long ||
           type == CPLJSONObject::Type::Double;
}

bool has_type(const std::optional<CPLJSONObject>& value, CPLJSONObject::Type type)
{
    return value && value->IsValid() && value->GetType() == type;
}

} // namespace

bool json_number(const CPLJSONObject& object, const std::string& key, double& value)
{
    const auto child = member(object, key);
    if (!child || !is_number(*child))
        return false;
    if (child->GetType() == CPLJSONObject::Type::Double)
        value = child->ToDouble();
    else
        value = static_cast<double>(child->ToLong());
    return true;
}

bool json_int32(const CPLJSONObject& value, std::int32_t& out)
{
    if (!is_number(value))
        return false;
    if (value.GetType() == CPLJSONObject::Type::Double) {
        const double d = value.ToDouble();
        if (!std::isfinite(d) || d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0)
            return false;
        out = static_cast<std::int32_t>(d);
        return true;
    }
    const long long v = value.ToLong();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

double json_double_or(const CPLJSONObject& object, const std::string& key, double fallback)
{
    double value = fallback;
    return json_number(object, key, value) ? value : fallback;
}

std::int32_t json_int_or(const CPLJSONObject& object, const std::string& key, std::int32_t fallback)
{
    const auto child = member(object, key);
    std::int32_t value = fallback;
    return child && json_int32(*child, value) ? value : fallback;
}

bool json_bool_or(const CPLJSONObject& object, const std::string& key, bool fallback)
{
    const auto child = member(object, key);
    return has_type(child, CPLJSONObject::Type::Boolean) ? child->ToBool(fallback) : fallback;
}

std::optional<CPLJSONObject> json_member(const CPLJSONObject& object, const std::string& key)
{
    return member(object, key);
}

std::string json_string_or(const CPLJSONObject& object, const std::string& key, const std::string& fallback)
{
    const auto child = member(object, key);
    return has_type(child, CPLJSONObject::Type::String) ? child->ToString(fallback) : fallback;
}

} // namespace tarvik
