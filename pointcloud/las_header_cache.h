#pragma once
// A summary of what a LAS/LAZ file holds, read from its header alone, and a
// process-wide cache of those summaries keyed by path, trusted for as long as
// the file's size and last-write time are unchanged.

#include <array>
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
    // Points by return number: entry k counts the points of return k + 1.
    // From the 64-bit counts of a LAS 1.4 header when it fills them, else
    // the five legacy counts (the rest stay 0), which leave out returns 6
    // and 7. All 0 when the writer left them empty.
    std::array<std::uint64_t, 15> points_by_return{};
    bool points_by_return_legacy = true;
    // A short label of the file's CRS: "EPSG:26912 (NAD83 / UTM zone 12N)",
    // "EPSG:26912", the name of a WKT that names no code (with the code GDAL
    // finds an equivalent of, when it finds one), or empty.
    std::string crs;
    // The WKT record the label was taken from, so that what the file declares
    // reaches every user of the CRS unchanged; empty when the label came from
    // GeoTIFF keys or there is none.
    std::string crs_wkt;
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

// What the projection records of a header say about its CRS.
struct LasCrsSummary {
    std::string label; // as LasHeaderInfo::crs
    std::string wkt;   // as LasHeaderInfo::crs_wkt
};

// The CRS of a header. The WKT record wins when it carries an authority code,
// when the header declares WKT as its CRS (the WKT bit, or a point format of
// LAS 1.4 that requires WKT) and when no GeoTIFF key names a code; otherwise
// the GeoTIFF keys' code. A WKT without a code is labelled by its own name.
// Empty for a null header and a header without readable records.
LasCrsSummary las_crs_summary(const las::LasHeader* header);

// The label of las_crs_summary.
std::string las_crs_from_vlrs(const las::LasHeader* header);

// The summary's CRS as a text any CRS reader accepts: the file's WKT where the
// label came from one, else the authority code of the label ("EPSG:26912").
// Empty when the file names no CRS.
std::string las_header_crs_text(const LasHeaderInfo& info);

// Number of entries the cache holds now (for diagnostics and tests).
std::size_t las_header_cache_entry_count();

} // namespace tarvik
