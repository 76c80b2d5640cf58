#include "metrics/voxel_csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "metrics/voxel_metric_values.h"
#include "runtime/atomic_file.h"
#include "pointcloud/source_scales.h"

namespace tarvik {

std::string las_class_name(std::int32_t code)
{
    static const char* const names[] = {"Never classified",   "Unclassified",      "Ground",
                                        "Low vegetation",     "Medium vegetation", "High vegetation",
                                        "Building",           "Low point noise",   "Reserved",
                                        "Water",              "Rail",              "Road surface",
                                        "Reserved",           "Wire guard",        "Wire conductor",
                                        "Transmission tower", "Wire connector",    "Bridge deck",
                                        "High noise"};
    if (code >= 0 && code <= 18)
        return names[code];
    return "LAS class " + std::to_string(code);
}

std::string voxel_type_name(std::int32_t code)
{
    switch (code) {
    case 1: return "Unclassified";
    case 2: return "Ground";
    case 5: return "Vegetation";
    case 6: return "Building";
    case 7: return "Noise";
    case 9: return "Water";
    default: return "Other";
    }
}

namespace {

template <typename Integer>
void append_integer(std::string& row, Integer value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    row.append(buffer, result.ptr);
}

// Shortest text that reads back to the same double; empty for NaN and infinities.
void append_number(std::string& row, double value)
{
    if (!std::isfinite(value))
        return;
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    row.append(buffer, result.ptr);
}

std::int32_t code_of(double value)
{
    if (!std::isfinite(value) || value < -2147483648.0 || value > 2147483647.0)
        return 0;
    return static_cast<std::int32_t>(value);
}

} // namespace

void write_voxel_metrics_csv(const std::filesystem::path& path, const VoxelAccumulatorMap& map,
                             const VoxelMetricSettings& settings, bool write_header,
                             const VoxelProgressCallback& progress)
{
    validate_voxel_metric_names(settings);
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent);

    const std::vector<std::string> names = voxel_output_metric_names(settings);
    const VoxelMetricCodePlan plan = resolve_voxel_metric_codes(settings, names);
    std::vector<const VoxelAccumulatorMap::value_type*> kept;
    kept.reserve(map.size());
    for (const auto& entry : map) {
        if (entry.second.count >= static_cast<std::uint64_t>(std::max(settings.points, 0)))
            kept.push_back(&entry);
    }
    std::sort(kept.begin(), kept.end(),
              [](const auto* a, const auto* b) { return voxel_key_less(a->first, b->first); });

    const std::filesystem::path temporary = temporary_output_path(path);
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("Could not create voxel CSV");
    const auto discard = [&] {
        out.close();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    };
    try {
        std::string row;
        if (write_header) {
            row = "ix,iy,iz,center_x,center_y,center_z,size_xy,size_z";
            for (const std::string& name : names)
                row += "," + name;
            row += ",voxel_class_name,voxel_type_name,class_counts\n";
            out.write(row.data(), static_cast<std::streamsize>(row.size()));
        }
        const std::size_t n = kept.size();
        std::vector<double> values(names.size());
        // Heights of single points, held as local single-precision values
        // before they became source heights: back at the sources' decimals.
        std::vector<std::size_t> point_heights;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (names[k] == "z_min" || names[k] == "z_max")
                point_heights.push_back(k);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 1024 == 0 && progress)
                report_progress(progress, static_cast<int>((i + 1) * 100 / std::max<std::size_t>(n, 1)),
                                "Evaluating and writing voxel attributes");
            const VoxelKey& key = kept[i]->first;
            const VoxelAccumulator& a = kept[i]->second;
            double voxel_class = 0.0;
            double voxel_type = 0.0;
            if (plan.usable) {
                VoxelMetricCodeValues coded = evaluate_voxel_metric_codes(a, settings, plan);
                values = std::move(coded.values);
                voxel_class = coded.voxel_class;
                voxel_type = coded.voxel_type;
            } else {
                const std::map<std::string, double> named = evaluate_voxel_expressions(a, settings);
                const auto lookup = [&](const std::string& name) {
                    const auto it = named.find(name);
                    return it == named.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
                };
                for (std::size_t k = 0; k < names.size(); ++k)
                    values[k] = lookup(names[k]);
                voxel_class = lookup("voxel_class");
                voxel_type = lookup("voxel_type");
            }
            for (const std::size_t k : point_heights)
                values[k] = round_to_scale_digits(values[k], settings.source_scale_z);
            const double edge_xy = a.size_xy > 0.0 ? a.size_xy : settings.xy;
            const double edge_z = a.size_z > 0.0 ? a.size_z : settings.z;
            row.clear();
            append_integer(row, key.ix);
            row.push_back(',');
            append_integer(row, key.iy);
            row.push_back(',');
            append_integer(row, key.iz);
            row.push_back(',');
            append_number(row, (static_cast<double>(key.ix) + 0.5) * edge_xy);
            row.push_back(',');
            append_number(row, (static_cast<double>(key.iy) + 0.5) * edge_xy);
            row.push_back(',');
            append_number(row, (static_cast<double>(key.iz) + 0.5) * edge_z);
            row.push_back(',');
            append_number(row, edge_xy);
            row.push_back(',');
            append_number(row, edge_z);
            for (const double value : values) {
                row.push_back(',');
                append_number(row, value);
            }
            row.push_back(',');
            row += las_class_name(code_of(voxel_class));
            row.push_back(',');
            row += voxel_type_name(code_of(voxel_type));
            row.push_back(',');
            bool first = true;
            for (const auto& [value, votes] : a.class_votes) {
                if (!first)
                    row.push_back(';');
                first = false;
                append_integer(row, value);
                row.push_back(':');
                append_integer(row, votes);
            }
            row.push_back('\n');
            out.write(row.data(), static_cast<std::streamsize>(row.size()));
        }
    } catch (...) {
        discard();
        throw;
    }
    out.close();
    if (!out) {
        discard();
        throw std::runtime_error("Voxel CSV write failed");
    }
    std::string error;
    if (!commit_output_file(temporary, path, &error)) {
        discard();
        throw std::runtime_error("Voxel CSV write failed: " + error);
    }
}

void write_voxel_metrics_csv(const std::filesystem::path& path, const VoxelAccumulatorMap& map,
                             const VoxelMetricSettings& settings, const VoxelProgressCallback& progress)
{
    write_voxel_metrics_csv(path, map, settings, true, progress);
}

} // namespace tarvik
