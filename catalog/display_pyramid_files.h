#pragma once
// The files of a display pyramid: a persistent multi-resolution copy of one
// LAS/LAZ source from which the views read a density-limited sample of any
// rectangle without touching the source again.
//
// A pyramid is a pair: "<source>.tkdp", the index of a quadtree of nodes over
// the source's horizontal extent, and "<source>.tkdd", every point of the
// source exactly once as a 24-byte record, grouped so that each node's points
// lie in a few contiguous runs. The pair is tied to the source by its byte size
// and last-write time; when either changes the pair is stale.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pointcloud/las/las_point.h"
#include "pointcloud/las_header_cache.h"
#include "runtime/signature_hash.h"

namespace tarvik {

static_assert(std::endian::native == std::endian::little, "pyramid records are stored in host order");

// One point as the views need it. Coordinates stay the source's raw integers;
// the index header holds the scale and offset. Stored byte for byte.
struct PyramidRecord {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
    std::uint16_t intensity = 0;
    std::uint8_t classification = 0;
    // Bits 0-3 classification flags (synthetic, key-point, withheld, overlap),
    // bit 4 scan direction, bit 5 edge of flight line.
    std::uint8_t flags = 0;
    // Return number in the low nibble, number of returns in the high nibble.
    std::uint8_t returns = 0x11;
    std::uint8_t has_colour = 0;
    std::uint16_t red = 0;
    std::uint16_t green = 0;
    std::uint16_t blue = 0;
};

static_assert(sizeof(PyramidRecord) == 24, "PyramidRecord is a 24-byte file record");
static_assert(offsetof(PyramidRecord, intensity) == 12 && offsetof(PyramidRecord, classification) == 14 &&
                  offsetof(PyramidRecord, flags) == 15 && offsetof(PyramidRecord, returns) == 16 &&
                  offsetof(PyramidRecord, has_colour) == 17 && offsetof(PyramidRecord, red) == 18 &&
                  offsetof(PyramidRecord, green) == 20 && offsetof(PyramidRecord, blue) == 22,
              "PyramidRecord layout is a file format");

// Point data formats whose records carry RGB.
bool pyramid_format_has_colour(std::uint8_t point_data_format);

// The record of a decoded LAS point; `point_data_format` decides the colour.
PyramidRecord pyramid_record_from_las(const las::LasPoint& point, std::uint8_t point_data_format);

inline constexpr int kPyramidMaxLevel = 17;
inline constexpr std::uint32_t kPyramidGridMax = 0xFFFFFF; // 24-bit grid coordinates

// The frame in which nodes and voxels are defined: a square of side s_xy
// anchored at the header's (min x, min y), 2^24 grid units on a side.
struct PyramidGrid {
    double origin_x = 0.0, origin_y = 0.0, origin_z = 0.0;
    double s_xy = 1.0;
    double s_z = 1.0;
    double f_xy = 0.0, f_z = 0.0;
    double scale_x = 1.0, scale_y = 1.0, scale_z = 1.0;
    double offset_x = 0.0, offset_y = 0.0, offset_z = 0.0;

    std::uint32_t quantize_x(std::int32_t raw) const { return quantize(raw * scale_x + offset_x - origin_x, f_xy); }
    std::uint32_t quantize_y(std::int32_t raw) const { return quantize(raw * scale_y + offset_y - origin_y, f_xy); }
    std::uint32_t quantize_z(std::int32_t raw) const { return quantize(raw * scale_z + offset_z - origin_z, f_z); }

    static std::uint32_t quantize(double distance, double factor) {
        const double v = distance * factor;
        if (!(v > 0.0)) // also NaN
            return 0;
        if (v >= 16777215.0)
            return kPyramidGridMax;
        return static_cast<std::uint32_t>(v);
    }
};

// The side of the level-0 square for a header extent, and the vertical span,
// never smaller than the horizontal one.
double pyramid_square_side(double min_x, double min_y, double max_x, double max_y);
double pyramid_vertical_span(double s_xy, double min_z, double max_z);

PyramidGrid make_pyramid_grid(const LasHeaderInfo& header);

// Quadtree node: level in bits 58-63, column in bits 29-57, row in bits 0-28.
using PyramidNodeKey = std::uint64_t;

constexpr PyramidNodeKey pyramid_node_key(std::uint32_t level, std::uint64_t column, std::uint64_t row) {
    return (static_cast<std::uint64_t>(level) << 58) | (column << 29) | row;
}
constexpr std::uint32_t pyramid_key_level(PyramidNodeKey key) { return static_cast<std::uint32_t>(key >> 58); }
constexpr std::uint64_t pyramid_key_column(PyramidNodeKey key) { return (key >> 29) & ((1ull << 29) - 1); }
constexpr std::uint64_t pyramid_key_row(PyramidNodeKey key) { return key & ((1ull << 29) - 1); }

// The fixed part of the index file.
inline constexpr char kPyramidMagic[8] = {'T', 'K', 'D', 'P', 'Y', 'R', '0', '1'};
inline constexpr std::uint32_t kPyramidVersion = 1;
inline constexpr std::size_t kPyramidHeaderBytes = 145;
inline constexpr std::size_t kPyramidNodeEntryBytes = 24;
inline constexpr std::size_t kPyramidChunkEntryBytes = 12;

struct PyramidIndexHeader {
    std::uint32_t version = kPyramidVersion;
    std::uint64_t source_size = 0;
    std::int64_t source_time = 0; // 100-ns ticks since 1601-01-01 UTC
    std::uint64_t point_count = 0;
    std::uint8_t point_data_format = 0;
    double scale_x = 1.0, scale_y = 1.0, scale_z = 1.0;
    double offset_x = 0.0, offset_y = 0.0, offset_z = 0.0;
    double origin_x = 0.0, origin_y = 0.0;
    double s_xy = 1.0;
    double min_z = 0.0, max_z = 0.0;
    std::uint32_t node_count = 0;
    std::uint32_t chunk_count = 0;
    std::uint32_t deepest_level = 0;
    std::uint64_t data_bytes = 0;
};

void encode_pyramid_header(const PyramidIndexHeader& header, std::uint8_t* out /* 145 bytes */);
// False when the magic differs; the version is returned as stored.
bool decode_pyramid_header(const std::uint8_t* in /* 145 bytes */, PyramidIndexHeader& header);

// One node entry of the index and one chunk entry.
struct PyramidNodeEntry {
    PyramidNodeKey key = 0;
    std::uint64_t point_count = 0;
    std::uint32_t first_chunk = 0;
    std::uint32_t chunk_count = 0;
};

struct PyramidChunkEntry {
    std::uint64_t offset = 0; // bytes into the data file
    std::uint32_t point_count = 0;
};

// The per-user cache folder the pyramids are built in:
// "$LOCALAPPDATA" when set, else "$XDG_CACHE_HOME", else "~/.cache", followed
// by "Tarvik/DisplayPyramids". Never a shared temporary folder. Not created.
std::filesystem::path display_pyramid_directory();

// Creates the cache folder (mode 0700) and checks that it is a real folder of
// the current user, so that no other user can plant or swap files in it.
bool ensure_private_pyramid_directory(const std::filesystem::path& folder);
// The same check without creating anything.
bool is_private_pyramid_directory(const std::filesystem::path& folder);

// "<source path>.tkdp" beside the source, where earlier builds put it; still
// read, never written.
std::filesystem::path display_pyramid_sidecar_index_path(const std::filesystem::path& source);
// In the cache folder: the FNV-1a 64 hash of the absolute path as 16 hex
// digits, "_", the source's file name, ".tkdp".
std::filesystem::path display_pyramid_cache_index_path(const std::filesystem::path& source);
// The index path with its extension replaced by ".tkdd".
std::filesystem::path display_pyramid_data_path(const std::filesystem::path& index);

// The first location (beside the source, then the cache folder) where both the
// index and the data file exist. Currency is tested when the index is read.
bool find_display_pyramid(const std::filesystem::path& source, std::filesystem::path& index_path);
// Every location of the two, in the same order, where both files exist: a
// stale pair beside the source must not hide a current one in the cache.
std::vector<std::filesystem::path> display_pyramid_index_candidates(const std::filesystem::path& source);


} // namespace tarvik
