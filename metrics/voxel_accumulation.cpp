/*
 * Groups the points of a cloud into occupied voxels and collects for each voxel the statistics and
 * raw attribute values that metrics need. Settings, metric names and attribute columns are checked
 * first, then one pass converts each point to source coordinates, filters it, finds its class and
 * voxel key and adds it to that voxel's accumulator. Names are resolved to enum values, built-in
 * codes or column pointers before the pass, so the loop compares no attribute names. Extra columns
 * are read by point index and must therefore match the point records in length and order.
 */
#include "metrics/voxel_accumulation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "metrics/metric_expression.h"
#include "metrics/voxel_metric_values.h"
#include "pointcloud/source_scales.h"
#include "terrain/dtm_grid.h"

namespace tarvik {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Where a point's class value comes from. It selects class-specific voxel edges and is separate
// from the class filter, which reads the LAS classification whatever the source.
enum class ClassSource { Las, UserData, PointSourceId, ScannerChannel, TreeId, Extra };

ClassSource class_source_of(const std::string& name)
{
    if (name == "UserData")
        return ClassSource::UserData;
    if (name == "PointSourceID")
        return ClassSource::PointSourceId;
    if (name == "ScannerChannel")
        return ClassSource::ScannerChannel;
    if (name == "TreeID")
        return ClassSource::TreeId;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // name that matches nothing here falls back to the LAS classification.
    if (name.rfind("Extra:", 0) == 0)
        return ClassSource::Extra;
    return ClassSource::Las;
}

enum class Variable { X, Y, Z, Hag, Intensity, ReturnNumber, NumberOfReturns, Classification, ScanAngle, R, G, B, TreeId };

// Exact, case-sensitive lookup. On a miss `out` stays unset, so callers must test the result
// before reading it.
bool variable_of(const std::string& name, Variable& out)
{
    static const std::pair<const char*, Variable> table[] = {
        {"X", Variable::X},
        {"Y", Variable::Y},
        {"Z", Variable::Z},
        {"HAG", Variable::Hag},
        {"Intensity", Variable::Intensity},
        {"ReturnNumber", Variable::ReturnNumber},
        {"NumberOfReturns", Variable::NumberOfReturns},
        {"Classification", Variable::Classification},
        {"ScanAngle", Variable::ScanAngle},
        {"R", Variable::R},
        {"G", Variable::G},
        {"B", Variable::B},
        {"TreeID", Variable::TreeId},
    };
    for (const auto& [text, variable] : table) {
        if (name == text) {
            out = variable;
            return true;
        }
    }
    return false;
}

struct ReferencedVariable {
    std::string name;
    Variable variable;
};

// One requested attribute output. Exactly one source is in use: `extra` is null for a built-in
// attribute, and otherwise borrows a column that the settings refer to.
struct AttributeSource {
    std::string output;
    int builtin = -1;                          // code of a built-in attribute, or -1
    const std::vector<double>* extra = nullptr; // extra-dimension values otherwise
};

} // namespace

namespace detail {

// Throws std::runtime_error on unusable settings before any point is read, and during the pass
// once a point would need more than `max_voxels` voxels; no partial map is returned.
VoxelAccumulatorMap compute_voxel_metrics_limited(const std::vector<Point>& points,
                                                  const PointCloudLoadTransform& transform,
                                                  const VoxelMetricSettings& settings,
                                                  const VoxelProgressCallback& progress, const DTMGrid* dtm,
                                                  std::size_t max_voxels)
{
    // The negated comparisons also reject NaN, which would pass a plain `<= 0` test. An infinite
    // edge makes the sum infinite, so one isfinite call covers both.
    if (!(settings.xy > 0.0) || !(settings.z > 0.0) || settings.points <= 0 ||
        !std::isfinite(settings.xy + settings.z))
        throw std::runtime_error("Voxel dimensions and minimum count must be positive");
    for (const auto& [value, edges] : settings.class_dimensions) {
        if (!(edges.first > 0.0) || !(edges.second > 0.0) || !std::isfinite(edges.first + edges.second))
            throw std::runtime_error("Every class-specific voxel dimension must be positive");
    }
    validate_voxel_metric_names(settings);
    const double scale = require_coordinate_scale(transform);

    // A set, so a variable used by several expressions is stored once per point: two metrics on Z
    // must not append each height twice.
    std::set<std::string> referenced_names;
    for (const MetricDefinition& definition : settings.custom) {
        for (const std::string& name : point_attribute_index(definition.expression))
            referenced_names.insert(name);
    }
    std::vector<ReferencedVariable> referenced;
    bool needs_hag = false;
    for (const std::string& name : referenced_names) {
        Variable variable;
        // Names outside the built-in table are not collected by this list.
        if (!variable_of(name, variable))
            continue;
        referenced.push_back({name, variable});
        needs_hag = needs_hag || variable == Variable::Hag;
    }
    if (needs_hag && (dtm == nullptr || dtm->cols <= 0 || dtm->rows <= 0 || dtm->values.empty()))
        throw std::runtime_error("Custom HAG metrics require a matching DTM.");

    const std::size_t n = points.size();
    std::vector<AttributeSource> attributes;
    for (const VoxelAttributeMetric& metric : settings.attribute_metrics) {
        AttributeSource source;
        source.output = metric.output;
        // Built-in names take precedence; the extra columns are searched only when no code is
        // found.
        source.builtin = builtin_point_attribute_code(metric.source);
        if (source.builtin < 0) {
            const auto it = settings.extra_attributes.find(metric.source);
            if (it == settings.extra_attributes.end() || it->second == nullptr || it->second->size() != n)
                throw std::runtime_error("Point attribute '" + metric.source +
                                         "' is unavailable or not aligned with the point records.");
            source.extra = it->second;
        }
        attributes.push_back(std::move(source));
    }

    const ClassSource class_source = class_source_of(settings.class_attribute);
    // The loop dereferences `class_values` unchecked, so the column is verified here. An empty
    // cloud never reaches that read and needs no column.
    if (class_source == ClassSource::Extra && n > 0 &&
        (settings.class_values == nullptr || settings.class_values->size() != n))
        throw std::runtime_error(
            "The selected LAS Extra Bytes class column is unavailable or is not aligned with the point records.");
    const bool per_class = !settings.class_dimensions.empty();

    VoxelAccumulatorMap map;
    VoxelAccumulator* last = nullptr;
    VoxelKey last_key;
    for (std::size_t index = 0; index < n; ++index) {
        // Reported before the point's checks so skipped points count too.
        if (index % 65536 == 0 && progress)
            report_progress(progress, static_cast<int>(index * 99 / std::max<std::size_t>(n, 1)),
                            "Computing occupied voxel metrics");
        const Point& p = points[index];
        // Undoes scaling first, then the shift: a stored 10 with scale 0.5 and shift -100 gives 10
        // / 0.5 + 100 = 120.
        const double x = static_cast<double>(p.x) / scale - transform.shift_x;
        const double y = static_cast<double>(p.y) / scale - transform.shift_y;
        // Back at the sources' decimals (when known): the height the file
        // holds, not the noise of its single-precision local value.
        const double z = round_to_scale_digits(static_cast<double>(p.z) / scale - transform.shift_z,
                                               settings.source_scale_z);
        // Both height limits are inclusive and apply to the rounded z in source coordinates, not
        // to height above ground.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || z < settings.minimum_height ||
            z > settings.maximum_height)
            continue;
        if (!settings.allowed_classes.empty() &&
            std::find(settings.allowed_classes.begin(), settings.allowed_classes.end(), p.classification) ==
                settings.allowed_classes.end())
            continue;
        std::int32_t c = -1;
        switch (class_source) {
        case ClassSource::Las: c = p.classification; break;
        case ClassSource::UserData: c = p.user_data; break;
        case ClassSource::PointSourceId: c = p.point_source_id; break;
        case ClassSource::ScannerChannel: c = p.scanner_channel; break;
        // Clamped before the cast, so tree ids above 2147483647 share one class value instead of
        // turning negative.
        case ClassSource::TreeId: c = static_cast<std::int32_t>(std::min<std::uint32_t>(p.tree_id, 2147483647u)); break;
        case ClassSource::Extra: {
            const double v = (*settings.class_values)[index];
            // These `continue` statements leave the switch and skip the whole point, even when no
            // class-specific dimensions are set.
            if (!std::isfinite(v))
                continue;
            const double nearest = std::round(v);
            // Accepts only near-integers: 3.0000005 becomes 3, while 2.5 drops the point. The
            // range test must precede the cast, which is undefined for values outside 32 bits.
            if (std::fabs(v - nearest) > 1e-6 || nearest < -2147483648.0 || nearest > 2147483647.0)
                continue;
            c = static_cast<std::int32_t>(nearest);
            break;
        }
        }
        double edge_xy = settings.xy;
        double edge_z = settings.z;
        if (per_class) {
            const auto it = settings.class_dimensions.find(c);
            if (it != settings.class_dimensions.end()) {
                edge_xy = it->second.first;
                edge_z = it->second.second;
            }
        }
        VoxelKey key;
        key.ix = voxel_grid_index(x, edge_xy, resident_voxel_slack(p.x, scale));
        key.iy = voxel_grid_index(y, edge_xy, resident_voxel_slack(p.y, scale));
        key.iz = voxel_grid_index(z, edge_z, resident_voxel_slack(p.z, scale));
        // Indices from different edges are not comparable: x = 1.2 with edge 1.0 and x = 0.6 with
        // edge 0.5 both give 1. The class in the key keeps such voxels apart. Classes without
        // their own entry use the default edges but still get separate voxels.
        key.class_key = per_class ? c : 0;
        // Scan order keeps neighbouring points together, so the previous
        // point's voxel is the likeliest; map nodes never move.
        if (last == nullptr || !(last_key == key)) {
            auto found = map.find(key);
            if (found == map.end()) {
                // Tested only for a new voxel, so points falling in existing voxels are still
                // accepted once the limit is reached.
                if (map.size() >= max_voxels)
                    throw std::runtime_error(
                        "Voxel grid exceeds ten million occupied cells; increase voxel dimensions");
                found = map.emplace(key, VoxelAccumulator()).first;
            }
            last = &found->second;
            last_key = key;
        }
        VoxelAccumulator& a = *last;
        // Rewritten for each point with the same values, because the class in the key determines
        // the edges.
        a.key = key;
        a.size_xy = edge_xy;
        a.size_z = edge_z;
        // Done after the key is built: a negative extra value still separates voxels, but the
        // accumulator receives the LAS class in its place.
        if (c < 0)
            c = p.classification;
        add_voxel_point(a, z, p.intensity, p.classification, c);
        if (settings.pca)
            add_voxel_pca_point(a.shape, x, y, z);
        for (const ReferencedVariable& ref : referenced) {
            double value = kNaN;
            switch (ref.variable) {
            case Variable::X: value = x; break;
            case Variable::Y: value = y; break;
            case Variable::Z: value = z; break;
            case Variable::Hag: {
                bool ok = false;
                // The DTM is sampled at the stored coordinates and the difference is then
                // unscaled: stored z 6 over ground 1 at scale 0.5 gives 10. Without a valid ground
                // value the height stays NaN.
                const float ground = dtm->sample_bilinear(p.x, p.y, &ok);
                if (ok && std::isfinite(ground)) {
                    const float height = p.z - ground;
                    value = static_cast<double>(height) / scale;
                }
                break;
            }
            case Variable::Intensity: value = p.intensity; break;
            case Variable::ReturnNumber: value = p.return_number; break;
            case Variable::NumberOfReturns: value = p.number_of_returns; break;
            case Variable::Classification: value = p.classification; break;
            case Variable::ScanAngle: value = static_cast<double>(p.scan_angle); break;
            case Variable::R: value = p.has_rgb ? p.red : kNaN; break;
            case Variable::G: value = p.has_rgb ? p.green : kNaN; break;
            case Variable::B: value = p.has_rgb ? p.blue : kNaN; break;
            case Variable::TreeId: value = static_cast<double>(p.tree_id); break;
            }
            // Appended even when NaN, so a voxel's list keeps one entry per point, in point order.
            a.variables.attributes[ref.name].push_back(value);
        }
        for (const AttributeSource& source : attributes) {
            const double value = source.extra != nullptr ? (*source.extra)[index]
                                                         : builtin_point_attribute_value(p, source.builtin);
            a.variables.attributes[source.output].push_back(value);
        }
    }
    // The loop reports at most 98, since index * 99 / n stays below 99; 100 is sent only here,
    // also for an empty cloud.
    report_progress(progress, 100, "Voxel metrics complete");
    return map;
}

} // namespace detail

VoxelAccumulatorMap compute_voxel_metrics(const std::vector<Point>& points, const PointCloudLoadTransform& transform,
                                          const VoxelMetricSettings& settings, const VoxelProgressCallback& progress,
                                          const DTMGrid* dtm)
{
    return detail::compute_voxel_metrics_limited(points, transform, settings, progress, dtm, kMaxOccupiedVoxels);
}

} // namespace tarvik
