#pragma once
// Reads the points of one LAS/LAZ/COPC source inside an axis-aligned
// rectangle without loading the whole file. Each read takes the cheapest path
// available: COPC sources through the COPC reader; otherwise the .lax sidecar
// when it is valid; else the runs of the source's .tkx index; else a
// sequential scan. A point budget is met by reading evenly spread blocks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pointcloud/point.h"
#include "pointcloud/terrain_work_point.h"

namespace tarvik {

class SpatialIndex;

// Attribute bits of a full rectangle read, numbered from bit 0 like every
// other field mask of the point store; bit 0 and bits above 3 select nothing.
inline constexpr std::int32_t kRectReadIntensity = 1 << 1;
inline constexpr std::int32_t kRectReadClassification = 1 << 2;
inline constexpr std::int32_t kRectReadColour = 1 << 3;

// What the one byte per record of the compact reads below says.
enum class RecordByte : std::uint8_t {
    GroundClass,        // 1 for class 2 or 9
    LastOrSingleReturn, // 1 for a last or single return (see hidden_return)
};

struct LaxRectangleReadOptions {
    // The rectangle in the source's world coordinates.
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
    // Full reads: the kRectRead* bits above. The default imports none of them.
    std::int32_t attribute_bits = 1;
    std::uint64_t reserve_hint = 0;
    std::uint64_t point_budget = 0; // 0 = no limit
    bool use_index = true;          // allow the .lax sidecar and the .tkx index
    bool clip = true;               // keep only points inside the rectangle
    // With clip: the rectangle's edges as given (edges inclusive). Without it
    // they are widened by one coordinate unit, so that a tile read never loses
    // a point that rounding put a hair beyond its edge.
    bool exact_edges = false;
    bool transform = false;         // move coordinates into the resident frame
    bool eight_bit_colour = false;
    double shift_x = 0.0, shift_y = 0.0, shift_z = 0.0;
    double scale = 1.0; // values below 1e-15 are used as 1e-15
};

// A stretch [offset, offset + length) of the candidate point sequence.
struct PreviewBlock {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const PreviewBlock&) const = default;
};

// At most 384 windows spread evenly over `total` candidates, together about
// `budget` points, overlapping windows joined.
std::vector<PreviewBlock> plan_preview_blocks(std::uint64_t total, std::uint64_t budget);

// How a rectangle scan's records are read, and the rectangle a record must
// lie in to be one read_rect returns (edges inclusive, already widened where
// the read widens them).
struct RectScanFrame {
    std::uint8_t point_format = 0;
    std::uint16_t record_length = 0;
    double scale_x = 1.0, scale_y = 1.0, scale_z = 1.0;
    double offset_x = 0.0, offset_y = 0.0, offset_z = 0.0;
    bool clip = true;
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;

    double x(const std::uint8_t* record) const { return coordinate(record, scale_x, offset_x); }
    double y(const std::uint8_t* record) const { return coordinate(record + 4, scale_y, offset_y); }
    double z(const std::uint8_t* record) const { return coordinate(record + 8, scale_z, offset_z); }
    bool inside(double wx, double wy) const {
        return !clip || (wx >= min_x && wx <= max_x && wy >= min_y && wy <= max_y);
    }

private:
    static double coordinate(const std::uint8_t* at, double scale, double offset) {
        // Little-endian 32-bit integers, as every point format stores them.
        const std::uint32_t u = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
                                static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
        return static_cast<double>(static_cast<std::int32_t>(u)) * scale + offset;
    }
};

// Called from several threads with `count` raw records; `slot` in
// [0, workers) tells the threads apart (see scan_rect).
using RectBlockSink = std::function<void(int slot, const std::uint8_t* records, std::uint64_t count)>;

// One request of a shared pass (SpatialLasReader::read_rects_xyz): the lists
// it fills get what read_rect_xyz (no bytes, no tags), read_rect_xyz_class
// (bytes) or read_rect_xyz_tagged (tags, bytes when given) would append with
// `options`.
struct RectXyzTarget {
    LaxRectangleReadOptions options;
    std::vector<TerrainWorkPoint>* xyz = nullptr;
    std::vector<std::uint8_t>* bytes = nullptr;
    std::vector<std::uint64_t>* tags = nullptr;
    RecordByte byte = RecordByte::GroundClass;
    // The class code each record stores, when given.
    std::vector<std::uint8_t>* classes = nullptr;
};

class SpatialLasReader {
public:
    // Fails only for a missing source ("Point-cloud file not found"); a source
    // with an unreadable header opens and its reads fail later. `index` is not
    // owned and must outlive the reader.
    bool open(const std::filesystem::path& source, const SpatialIndex* index, std::string& error);

    bool read_rect(const LaxRectangleReadOptions& options, std::vector<Point>& out, bool clear_first,
                   std::string& error) const;
    bool read_rect_replace(const LaxRectangleReadOptions& options, std::vector<Point>& out, std::string& error) const;
    // The number of points read_rect would return, without keeping them: the
    // records stream through (a COPC source still gathers its nodes' points).
    bool count_rect(const LaxRectangleReadOptions& options, std::uint64_t& count, std::string& error) const;
    // The records read_rect tests, a block at a time from up to `workers`
    // threads (<= 0: worker_count()), none kept: `frame`, filled before the
    // first block, says how to read them and which are inside. The point
    // budget is not applied (false with a message when one is set).
    bool scan_rect(const LaxRectangleReadOptions& options, int workers, RectScanFrame& frame,
                   const RectBlockSink& sink, std::string& error) const;
    bool read_rect_xyz(const LaxRectangleReadOptions& options, std::vector<TerrainWorkPoint>& out,
                       std::string& error) const;
    // read_rect_xyz, with a tag per record that tells apart two returns at one
    // position (GPS time, intensity, return number and count) and, when
    // `ground` is given, the byte of read_rect_xyz_class and, when `classes`
    // is given, the class code the record stores; every list grows in step.
    bool read_rect_xyz_tagged(const LaxRectangleReadOptions& options, std::vector<TerrainWorkPoint>& xyz,
                              std::vector<std::uint8_t>* ground, std::vector<std::uint64_t>& tags,
                              std::string& error, RecordByte byte = RecordByte::GroundClass,
                              std::vector<std::uint8_t>* classes = nullptr) const;
    // Appends to both lists in step: one byte per record as `byte` says (by
    // default 1 for class 2 or 9).
    bool read_rect_xyz_class(const LaxRectangleReadOptions& options, std::vector<TerrainWorkPoint>& xyz,
                             std::vector<std::uint8_t>& ground, std::string& error,
                             RecordByte byte = RecordByte::GroundClass) const;
    // read_rect_xyz_class with either list optional: `ground` the byte as
    // `byte` says, `classes` the class code each record stores.
    bool read_rect_xyz_bytes(const LaxRectangleReadOptions& options, std::vector<TerrainWorkPoint>& xyz,
                             std::vector<std::uint8_t>* ground, std::vector<std::uint8_t>* classes,
                             std::string& error, RecordByte byte = RecordByte::GroundClass) const;

    // Serves every target from one pass over the file's records, reading
    // only the records some target's own read would read (its index runs),
    // so that a source read for several rectangles is decoded once. False
    // when the pass cannot give each target exactly its own read's records
    // (a COPC source, a point budget, index runs out of file order) or when
    // the file fails; the targets' lists are then unspecified and the caller
    // reads each target on its own.
    bool read_rects_xyz(const std::vector<RectXyzTarget>& targets, std::string& error) const;
    // Whether read_rects_xyz can serve this source at all.
    bool shares_passes() const { return !copc_; }

private:
    template <typename Sink>
    bool read_las(const LaxRectangleReadOptions& options, Sink& sink, std::string& error) const;
    bool rejected_early(const LaxRectangleReadOptions& options) const;

    std::filesystem::path source_;
    const SpatialIndex* index_ = nullptr;
    double padded_min_x_ = 0.0, padded_min_y_ = 0.0, padded_max_x_ = 0.0, padded_max_y_ = 0.0;
    bool bounds_known_ = false;
    // A COPC file whose octree may be trusted reads by node; any other file,
    // a COPC file with a damaged cube included, is read as LAS/LAZ.
    bool copc_ = false;
};

} // namespace tarvik
