#pragma once
// Reads a LAS or LAZ file point by point. Memory stays at one record plus a
// read buffer, whatever the file's size.
//
//   LasReader reader;
//   bool compressed = false;
//   if (!reader.open_reader(path, &compressed)) report(reader.get_error());
//   const LasHeader& header = reader.header();
//   for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
//       if (!reader.read_point()) report(reader.get_error());
//       use(reader.point());
//   }

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_point.h"
#include "pointcloud/las/point_record_stream.h"

namespace tarvik::las {

class PointRecordReader;

// The coordinate fields a header may hold: a scale factor outside this range
// in magnitude, or an offset beyond the limit, is refused as damaged. Writers
// of new files check against the same numbers, so that what they write reads.
inline constexpr double kMinScaleFactor = 1e-10;
inline constexpr double kMaxScaleFactor = 1e3;
inline constexpr double kMaxCoordinateOffset = 1e10;

// Reads the header block, the VLRs and the EVLRs of a LAS/LAZ file and checks
// them against the file's size. `compressed` tells whether the points are LAZ.
bool read_las_header_block(const std::filesystem::path& path, LasHeader& header, bool* compressed,
                           std::string* error);

class LasReader {
public:
    LasReader();
    ~LasReader();
    LasReader(const LasReader&) = delete;
    LasReader& operator=(const LasReader&) = delete;

    // Opens the file and reads its header, VLRs and EVLRs. `compressed` (may
    // be null) receives whether the point data is LAZ. On failure the reader
    // stays closed and get_error() names the cause.
    bool open_reader(const std::filesystem::path& path, bool* compressed = nullptr);
    void close_reader();
    bool is_open() const { return stream_ != nullptr; }
    bool is_compressed() const { return compressed_; }

    const LasHeader& header() const { return header_; }
    // Number of point records (64-bit count when non-zero, else the legacy one).
    std::uint64_t point_count() const { return header_.point_count(); }
    // Index of the record the next read_point() returns.
    std::uint64_t current_index() const { return next_index_; }

    // Reads the next record and decodes it into point(). False past the last
    // point, on a read error, or for a record whose x or y lies outside the
    // header's bounding box by more than its rounding (a damaged record or
    // header: every grid laid over the points would follow it).
    bool read_point();
    // Reads the next record into record() without decoding it (for copies),
    // with the same check of its x and y.
    bool read_record();
    // Positions the reader so that the next read returns point `index`.
    bool seek_point(std::uint64_t index);

    const LasPoint& point() const { return point_; }
    // The raw bytes of the last record read (point_data_record_length bytes).
    const std::vector<std::uint8_t>& record() const { return record_; }

    const std::string& get_error() const { return error_; }

    // Where the open file's records are and how they are coded (no LASzip
    // record for plain LAS): what a reader of whole blocks of records needs.
    const LazStreamInfo& records_info() const { return records_info_; }
    // The check read_record() makes of a record's x and y, for records read
    // by other means; `index` names the record in the message.
    bool record_position_ok(const std::uint8_t* record, std::uint64_t index, std::string* error) const;

private:
    bool fail(std::string message);
    bool check_record_position();

    LasHeader header_;
    LasPoint point_;
    std::vector<std::uint8_t> record_;
    std::unique_ptr<PointRecordReader> stream_;
    LazStreamInfo records_info_;
    std::uint64_t next_index_ = 0;
    bool compressed_ = false;
    // The header's box widened by its rounding: where a record may lie.
    double lo_x_ = 0.0, hi_x_ = 0.0, lo_y_ = 0.0, hi_y_ = 0.0;
    std::string error_;
};

} // namespace tarvik::las
