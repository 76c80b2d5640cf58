#pragma once
// What the headers of a set of LAS/LAZ files say before any point is read:
// the collection summary the open dialogs show and decide from, and the
// streaming recommendation made from it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik {

// One scalar Extra Bytes dimension offered for import.
struct ExtraBytesColumnInfo {
    std::string name;
    std::string description;
};

struct PointCloudCollectionSummary {
    std::uint64_t file_count = 0;
    std::uint64_t disk_bytes = 0;
    std::uint64_t total_points = 0;
    // Of the first file.
    int version_major = 1;
    int version_minor = 2;
    int point_format = 0;
    double scale_x = 0.01, scale_y = 0.01, scale_z = 0.01;
    // Combined header extent in source coordinates.
    double min_x = 0.0, min_y = 0.0, min_z = 0.0;
    double max_x = 0.0, max_y = 0.0, max_z = 0.0;
    bool any_compressed = false;
    bool any_rgb = false;      // a point format with RGB (2, 3, 5, 7, 8, 10)
    bool any_gps_time = false; // format 1 or above 2
    bool any_extended = false; // format above 5
    // Union over the files, ordered by name (byte order); the first
    // description met for a name wins.
    std::vector<ExtraBytesColumnInfo> extra_bytes;
};

// Reads the header of every file, in the given order. On failure names the
// file and the reader's reason, and `out` is left unchanged.
bool summarize_point_cloud_files(const std::vector<std::filesystem::path>& paths, PointCloudCollectionSummary& out,
                                 std::string& error);

// Whether the points of a LAS/LAZ file can be read: its header, and the LAZ
// chunk table or the block of LAS point records it declares, lie whole inside
// the file. A file cut short in copying passes the header check alone. False
// with the reason when they cannot.
bool check_point_records_readable(const std::filesystem::path& path, std::string& reason);

// Adds the dimensions of one file to a name-ordered union (first description
// wins; empty names are skipped).
void merge_extra_bytes_columns(std::vector<ExtraBytesColumnInfo>& columns,
                               const std::vector<ExtraBytesColumnInfo>& file_columns);

// Streaming is recommended when the full cloud does not fit, or when several
// files were chosen and they hold at least 3 GiB on disk or 50,000,000 points.
bool streaming_recommended(const PointCloudCollectionSummary& summary, bool full_cloud_fits);

} // namespace tarvik
