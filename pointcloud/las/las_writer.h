#pragma once
// Writes a LAS or LAZ file point by point.
//
//   LasWriter writer;
//   writer.set_header(header);            // a copy of a source header is fine
//   writer.add_vlr("LASF_Projection", 2112, "OGC WKT", bytes);
//   writer.open_writer(path, compress);
//   for (...) { writer.set_point(p); writer.update_inventory(); writer.write_point(); }
//   writer.close_writer();
//
// The file is written under a temporary name in the target folder and renamed
// into place by close_writer(); a writer destroyed or discarded before a
// successful close leaves no file under the final name.
//
// close_writer() stores the point counts (legacy and 64-bit, by return) and the
// bounding box of the records actually written, so counts copied from a source
// header never survive. For formats 6 to 10 the legacy counts are 0, as LAS 1.4
// requires; for formats 0 to 5 they are filled while the count fits 32 bits.
// The header offsets, sizes and VLR count are recomputed from its contents; a
// "laszip encoded" VLR of a source is replaced (or dropped when not compressing),
// and COPC records are dropped since the output is not ordered as they say.
// EVLRs are written for LAS 1.4 only; a header set to an older version writes none.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pointcloud/las/las_header.h"
#include "pointcloud/las/las_point.h"

namespace tarvik::las {

class PointRecordWriter;

// The generating software every LAS/LAZ file this program writes names:
// "Tarvik <version>".
std::string las_generating_software();

// Records per LAZ chunk when the writer compresses.
inline constexpr std::uint32_t kDefaultLazChunkSize = 50000;

class LasWriter {
public:
    LasWriter();
    ~LasWriter(); // discards an unfinished output
    LasWriter(const LasWriter&) = delete;
    LasWriter& operator=(const LasWriter&) = delete;

    // Takes the header for the next open_writer(). Checks the point format,
    // the record length and the version. The file names this program as its
    // generating software ("Tarvik <version>"), whatever the header copied
    // from a source said, unless keep_generating_software() was called.
    bool set_header(const LasHeader& header);
    // For a writer that names itself in the header it builds ("Tarvik 3DEP").
    void keep_generating_software() { keep_generating_software_ = true; }
    // Appends a VLR (an EVLR when the data does not fit 65535 bytes on LAS 1.4).
    bool add_vlr(std::string_view user_id, std::uint16_t record_id, std::string_view description,
                 const std::vector<std::uint8_t>& data);
    bool open_writer(const std::filesystem::path& path, bool compress);

    // The record the next write_point() stores; fill it directly or by set_point().
    LasPoint& point() { return point_; }
    void set_point(const LasPoint& point) { point_ = point; }
    // Kept for the call order of the write protocol: the inventory (counts,
    // by-return counts, bounds) always follows the records write_point() stores.
    bool update_inventory() { return true; }
    bool write_point();
    // Writes a raw record of the header's record length unchanged (copies).
    bool write_record(const std::uint8_t* record);

    // Finishes the point data, writes the EVLRs, the final header, and moves
    // the file into place.
    bool close_writer();
    // Drops an open output without creating the target.
    void discard();

    bool is_open() const { return file_ != nullptr; }
    std::uint64_t points_written() const { return points_written_; }
    const LasHeader& header() const { return header_; }
    const std::string& get_error() const { return error_; }

private:
    bool fail(std::string message);
    bool keep_generating_software_ = false;
    bool write_header_block(std::FILE* file);
    void count(const std::uint8_t* record);

    LasHeader header_;
    bool header_set_ = false;
    LasPoint point_;
    std::vector<std::uint8_t> record_;
    std::FILE* file_ = nullptr;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::unique_ptr<PointRecordWriter> stream_;
    bool compressed_ = false;
    bool write_failed_ = false;
    std::uint64_t points_written_ = 0;
    std::uint64_t by_return_[15] = {};
    std::int32_t min_[3] = {0, 0, 0};
    std::int32_t max_[3] = {0, 0, 0};
    std::string error_;
};

// `message` followed by ": <reason>" when there is a reason; the second form
// takes the writer's own (a full disk, a quota, a size limit).
std::string with_writer_reason(const std::string& message, const std::string& reason);
std::string with_writer_error(const std::string& message, const LasWriter& writer);

} // namespace tarvik::las
