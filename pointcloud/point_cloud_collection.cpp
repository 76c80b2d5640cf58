/*
 * Folds the headers of a chosen set of LAS/LAZ files into one summary and derives the streaming
 * advice from it. Files are taken one at a time: counts and sizes add up, bounds widen, format
 * flags accumulate, and the extra dimensions pass through the name-ordered merge. A separate check
 * opens a single file with the point reader to learn whether its records can be reached.
 */
#include "pointcloud/point_cloud_collection.h"

#include <algorithm>
#include <system_error>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/las_loading.h"

namespace tarvik {

// Needs `columns` sorted by name on entry, since each lookup is a binary search; inserting at the
// found position keeps it sorted. `file_columns` may come in any order: merging B, A into A, C
// gives A, B, C, with A keeping its old description.
void merge_extra_bytes_columns(std::vector<ExtraBytesColumnInfo>& columns,
                               const std::vector<ExtraBytesColumnInfo>& file_columns) {
    const auto by_name = [](const ExtraBytesColumnInfo& a, const std::string& name) { return a.name < name; };
    for (const ExtraBytesColumnInfo& c : file_columns) {
        if (c.name.empty())
            continue;
        auto at = std::lower_bound(columns.begin(), columns.end(), c.name, by_name);
        if (at != columns.end() && at->name == c.name)
            continue;
        columns.insert(at, c);
    }
}

bool check_point_records_readable(const std::filesystem::path& path, std::string& reason) {
    // Opening checks the header against the file's size and, for LAZ, reads
    // and checks the chunk table, which a copy cut short has lost.
    las::LasReader reader;
    if (reader.open_reader(path))
        return true;
    reason = reader.get_error();
    return false;
}

bool summarize_point_cloud_files(const std::vector<std::filesystem::path>& paths, PointCloudCollectionSummary& out,
                                 std::string& error) {
    // Gathered locally and moved to `out` only after the last file, so a failure midway leaves
    // `out` as it was. An empty path list succeeds with the defaults.
    PointCloudCollectionSummary s;
    bool first = true;
    for (const std::filesystem::path& path : paths) {
        LasFileInfo info;
        std::string reason;
        if (!inspect_las_file(path, info, reason)) {
            error = "Could not read the header of " + path.string() + (reason.empty() ? "." : ": " + reason);
            return false;
        }
        // With an error code the size query does not throw; a file whose size is unavailable still
        // counts, but adds no bytes.
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (!ec)
            s.disk_bytes += size;
        ++s.file_count;
        s.total_points += info.point_count;
        // The first file sets the bounds outright. Folding it into the zero defaults would stretch
        // the box to the origin: a min_x of 500000 would become 0.
        if (first) {
            s.version_major = info.version_major;
            s.version_minor = info.version_minor;
            s.point_format = info.point_data_format;
            s.scale_x = info.scale_x;
            s.scale_y = info.scale_y;
            s.scale_z = info.scale_z;
            s.min_x = info.min_x, s.min_y = info.min_y, s.min_z = info.min_z;
            s.max_x = info.max_x, s.max_y = info.max_y, s.max_z = info.max_z;
        } else {
            s.min_x = std::min(s.min_x, info.min_x), s.min_y = std::min(s.min_y, info.min_y);
            s.min_z = std::min(s.min_z, info.min_z);
            s.max_x = std::max(s.max_x, info.max_x), s.max_y = std::max(s.max_y, info.max_y);
            s.max_z = std::max(s.max_z, info.max_z);
        }
        first = false;
        s.any_compressed = s.any_compressed || info.compressed;
        s.any_rgb = s.any_rgb || las_format_has_rgb(info.point_data_format);
        s.any_gps_time = s.any_gps_time || las_format_has_gps_time(info.point_data_format);
        s.any_extended = s.any_extended || info.point_data_format > 5;
        std::vector<ExtraBytesColumnInfo> columns;
        for (const ExtraBytesDescriptor& d : info.extra_bytes)
            columns.push_back({d.name, d.description});
        merge_extra_bytes_columns(s.extra_bytes, columns);
    }
    out = std::move(s);
    return true;
}

// A single file that fits is never recommended for streaming, whatever its size. Both thresholds
// are inclusive, and 3 GiB is 3,221,225,472 bytes.
bool streaming_recommended(const PointCloudCollectionSummary& summary, bool full_cloud_fits) {
    constexpr std::uint64_t kThreeGiB = 3ull << 30;
    if (!full_cloud_fits)
        return true;
    return summary.file_count > 1 && (summary.disk_bytes >= kThreeGiB || summary.total_points >= 50'000'000ull);
}

} // namespace tarvik
