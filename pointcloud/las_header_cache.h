#pragma once
// A summary of what a LAS/LAZ file holds, read from its header alone, and a
// process-wide cache of those summaries keyed by path, trusted for as long as
// the file's size and last-write time are unchanged.

#include <cstdint>
#include <filesystem>
#include <string>

#include "pointcloud/las/las_header.h"

namespace tarvik {

struct LasHeaderInfo {
    // The path of the read (from the cache: of the read that filled the entry).
    std::filesystem::path path;
    std::uint8_t version_major = 0;
    std::uint8_t version_minor = 0;
    std::uint8_t point_data_format = 0;
    std::uint16_t point_data_record_length = 0;
    // The 64-bit count when non-zero, else the legacy 32-bit count.
    std::uint64_t point_count = 0;
    double min_x = 0.0, min_y = 0.0, min_z = 0.0;
    double max_x = 0.0, max_y = 0.0, max_z = 0.0;
    double scale_x = 0.0, scale_y = 0.0, scale_z = 0.0;
    double offset_x = 0.0, offset_y = 0.0, offset_z = 0.0;
    bool compressed = false;
    // "EPSG:26912 (NAD83 / UTM zone 12N)", "EPSG:26912" or empty.
    std::string crs;
};

struct LasHeaderCacheEntry {
    std::uint64_t file_size = 0;
    std::int64_t last_write_time = 0; // 100-ns ticks since 1601
    LasHeaderInfo info;
};

// One direct header read; no point record is read. On failure `out` is left
// as it was and `error` is "Could not read LAS/LAZ header", followed by ": "
// and the reason when the file exists (a damaged header names its field).
bool read_las_header(const std::filesystem::path& path, LasHeaderInfo& out, std::string& error);

// The same answer through the process-wide cache. Safe from any thread.
bool read_las_header_cached(const std::filesystem::path& path, LasHeaderInfo& out, std::string& error);

// The CRS text of the projection records of a header: the WKT record when it
// carries an authority code, else the GeoTIFF keys. Empty when neither names
// a code (also for a null header).
std::string las_crs_from_vlrs(const las::LasHeader* header);

// Number of entries the cache holds now (for diagnostics and tests).
std::size_t las_header_cache_entry_count();

} // namespace tarvik
