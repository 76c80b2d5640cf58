#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "pointcloud/las_loading.h"
#include "pointcloud/point_cloud.h"
#include "pointcloud/thinning_draw.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

double fixed_scale(double scale) { return (!std::isfinite(scale) || std::fabs(scale) < 1e-15) ? 1.0 : scale; }

std::string narrow(const std::filesystem::path& path) { return path.string(); }

} // namespace

bool PointCloud::load_many(const std::vector<std::filesystem::path>& paths, std::uint64_t max_points,
                           const PointCloudLoadTransform& load_transform, std::string& error,
                           const LoadProgress& progress) {
    clear();
    if (paths.empty()) {
        error = "No point-cloud files were selected.";
        return false;
    }
    std::vector<std::uint64_t> counts;
    counts.reserve(paths.size());
    std::uint64_t total = 0;
    for (const std::filesystem::path& path : paths) {
        LasFileInfo info;
        std::string message;
        if (!inspect_las_file(path, info, message))
            return fail_load(error, "Could not inspect " + narrow(path) + ": " + message);
        counts.push_back(info.point_count);
        total = info.point_count > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + info.point_count;
    }
    if (total == 0) {
        error = "The selected point-cloud collection contains no points.";
        return false;
    }

    const std::uint64_t limit = std::max<std::uint64_t>(max_points, 1);
    {
        // Header counts are outside input: refuse rather than reserve what the machine lacks.
        const std::uint64_t kept = std::min(limit, total);
        std::string memory_error;
        const std::uint64_t bytes = kept > std::numeric_limits<std::uint64_t>::max() / sizeof(Point)
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : kept * sizeof(Point);
        if (!check_allocation(bytes, "the point cloud", &memory_error))
            return fail_load(error, memory_error);
    }
    try {
        points.reserve(static_cast<std::size_t>(std::min(limit, total)));
    } catch (const std::exception&) {
        return fail_load(error, "Not enough memory to load the point cloud.");
    }
    transform = load_transform;
    transform.scale = fixed_scale(transform.scale);
    point_total = 0;
    has_rgb = false;
    source_paths = paths;
    primary_path = paths.front();
    source_enabled.assign(paths.size(), true);

    for (std::size_t p = 0; p < paths.size(); ++p) {
        const double share = static_cast<double>(counts[p]) / static_cast<double>(total) * static_cast<double>(limit);
        // A share beyond the file's count keeps the whole file either way; the
        // cap keeps the rounding within 64 bits for unlimited budgets.
        const std::uint64_t quota = share >= static_cast<double>(counts[p])
                                        ? counts[p]
                                        : static_cast<std::uint64_t>(std::llround(share));

        PointCloud file;
        LoadProgress forward;
        if (progress) {
            const std::uint64_t base = point_total;
            forward = [&progress, base, total](std::uint64_t done, std::uint64_t, const std::string& text) {
                return progress(base + done, total, text);
            };
        }
        std::string message;
        if (!file.load(paths[p], std::max<std::uint64_t>(quota, 1), transform, message, forward))
            return fail_load(error, "Could not load " + narrow(paths[p]) + ": " + message);

        point_total += file.point_total;
        if (file.has_rgb)
            has_rgb = true;
        const std::size_t before = points.size();
        const std::size_t added = file.points.size();
        points.insert(points.end(), file.points.begin(), file.points.end());
        for (std::size_t i = before; i < points.size(); ++i)
            points[i].source_index = static_cast<std::uint32_t>(p);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (const auto& [name, column] : file.extra_dimensions)
            if (extra_dimensions.find(name) == extra_dimensions.end())
                extra_dimensions[name].assign(before, nan);
        for (auto& [name, column] : extra_dimensions) {
            const auto it = file.extra_dimensions.find(name);
            if (it != file.extra_dimensions.end() && it->second.size() == added)
                column.insert(column.end(), it->second.begin(), it->second.end());
            else
                column.insert(column.end(), added, nan);
        }
    }

    duplicates_removed = 0;
    if (paths.size() >= 2) {
        const std::uint64_t removed =
            remove_overlap_duplicates(points, paths.size(), transform.scale, &extra_dimensions);
        duplicates_removed = removed;
        point_total -= std::min(removed, point_total);
    }

    const std::size_t n = points.size();
    if (n > limit) {
        // The quotas are whole numbers and may add up to more than the budget.
        std::mt19937_64 generator(kMultiFileThinningSeed);
        const std::size_t keep = static_cast<std::size_t>(limit);
        for (std::size_t j = keep; j < n; ++j) {
            const std::uint64_t d = draw_below(generator, static_cast<std::uint64_t>(j) + 1);
            if (d < keep) {
                points[d] = points[j];
                for (auto& [name, column] : extra_dimensions)
                    column[d] = column[j];
            }
        }
        points.resize(keep);
        for (auto& [name, column] : extra_dimensions)
            column.resize(keep);
    }

    update_extent();
    update_colour_flags();
    error.clear();
    return !points.empty();
}

} // namespace tarvik
