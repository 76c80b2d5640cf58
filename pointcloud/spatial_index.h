#pragma once
// The source's own tile index (".tkx" beside a LAS/LAZ file): for every
// square cell laid over the source, how many points fall in it and where they
// lie in the file, as runs of consecutive point indices. Rectangle reads seek
// straight to the runs of the touched cells; tile planning counts points per
// area without reading points.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pointcloud/las_header_cache.h"

namespace tarvik {

// Progress of an index build: (fraction 0..1, text); false cancels.
using IndexBuildProgress = std::function<bool(double, const std::string&)>;

// Consecutive points [first, first + count) in file order.
struct PointRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool operator==(const PointRun&) const = default;
};

struct SpatialIndexCell {
    std::int32_t cx = 0;
    std::int32_t cy = 0;
    std::vector<PointRun> runs; // ascending, not overlapping
    std::uint64_t point_count = 0;
};

struct SpatialIndexCellCount {
    std::int32_t cx = 0;
    std::int32_t cy = 0;
    std::uint64_t point_count = 0;
};

inline constexpr char kSpatialIndexMagic[4] = {'T', 'K', 'X', '2'};
// Magic, cell size, source size and time, point count, four bounds, cell count.
inline constexpr std::uint64_t kSpatialIndexFileHeaderBytes = 76;

// Key of cell (cx, cy): cx's 32 bits in the high half, cy's in the low half.
inline std::uint64_t spatial_cell_key(std::int32_t cx, std::int32_t cy) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) | static_cast<std::uint32_t>(cy);
}

class SpatialIndex {
public:
    // Of the header the index uses and stores point_count, min_x, min_y, max_x, max_y.
    LasHeaderInfo header;
    double cell_size = 25.0;
    std::uint64_t source_size = 0;
    std::int64_t source_time = 0; // 100-ns ticks since 1601
    std::unordered_map<std::uint64_t, SpatialIndexCell> cell_map; // only cells holding points

    // One pass over the source's points. The cell size is the requested one
    // when above 1.0, else 1.0 (NaN included). A filesystem error while
    // querying the source's size or time is thrown.
    bool build(const std::filesystem::path& source, double requested_cell_size, std::string& error,
               const IndexBuildProgress& progress = {});
    // Writes the .tkx file (under a temporary name, then renamed into place).
    bool save(const std::filesystem::path& index_path, std::string& error) const;

    // Every run of every cell the rectangle touches (both edges inclusive),
    // ascending, overlapping and touching runs joined. Points of those cells
    // outside the rectangle are included; the caller filters.
    std::vector<PointRun> query_rect(double min_x, double min_y, double max_x, double max_y) const;
    std::vector<SpatialIndexCellCount> cells() const;
    // The middle point of the first run of up to n cells spread evenly over
    // the cells in row order (all cells when n is 0).
    std::vector<std::uint64_t> sample_runs(std::uint64_t n) const;
};

// The source path with its extension replaced by ".tkx" (source_index_file).
std::filesystem::path spatial_index_path(const std::filesystem::path& source);
// The name of a source's .tkx inside a cache folder: the 64-bit FNV-1a hash of
// the source's absolute, normalised path as 16 lower-case hex digits, "_", the
// source's stem and ".tkx", so that same-named sources of different folders
// keep apart.
std::filesystem::path spatial_index_cache_path(const std::filesystem::path& folder,
                                               const std::filesystem::path& source);
bool load_spatial_index(SpatialIndex& index, const std::filesystem::path& index_path, std::string& error);
// True only when the source exists with the stored size and last-write time.
// A failed query other than absence is thrown as a filesystem error.
bool spatial_index_matches_source(const SpatialIndex& index, const std::filesystem::path& source);

} // namespace tarvik
