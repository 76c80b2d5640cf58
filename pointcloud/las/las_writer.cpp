#include "pointcloud/las/las_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "pointcloud/las/detail/header_codec.h"
#include "pointcloud/las/detail/uncompressed_records.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/point_record_stream.h"
#include "runtime/atomic_file.h"
#include "runtime/startup_environment.h"

namespace tarvik::las {

namespace {

// The COPC records describe the octree layout of their own file; carried into
// another file they would make it claim an index it does not have.
constexpr const char* kCopcUserId = "copc";
constexpr std::uint16_t kCopcInfoRecordId = 1;
constexpr std::uint16_t kCopcHierarchyRecordId = 1000;

std::string num(std::uint64_t v) { return std::to_string(v); }

bool write_all(std::FILE* file, const void* data, std::size_t bytes) {
    return bytes == 0 || std::fwrite(data, 1, bytes, file) == bytes;
}

} // namespace

LasWriter::LasWriter() = default;

std::string las_generating_software() { return std::string("Tarvik ") + kTarvikVersion; }

LasWriter::~LasWriter() { discard(); }

bool LasWriter::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

bool LasWriter::set_header(const LasHeader& header) {
    if (file_)
        return fail("The header cannot change while the writer is open.");
    if (header.version_major != 1 || header.version_minor > 4)
        return fail("Unsupported LAS version " + num(header.version_major) + "." + num(header.version_minor) + ".");
    if (!is_known_point_format(header.point_data_format))
        return fail("Unknown point data format " + num(header.point_data_format) + ".");
    const std::uint16_t base = point_format_size(header.point_data_format);
    if (header.point_data_record_length < base)
        return fail("The point record length " + num(header.point_data_record_length) + " is smaller than the " +
                    num(base) + " bytes point data format " + num(header.point_data_format) + " needs.");
    const std::uint8_t needed = minimum_minor_version(header.point_data_format);
    if (header.version_minor < needed)
        return fail("Point data format " + num(header.point_data_format) + " needs LAS 1." + num(needed) +
                    " or later; the header says LAS 1." + num(header.version_minor) + ".");
    // Readers refuse a scale that is not positive, so it is never written.
    if (!(header.scale_x > 0.0 && header.scale_y > 0.0 && header.scale_z > 0.0))
        return fail("The header's scale factors must be positive.");
    header_ = header;
    if (!keep_generating_software_)
        header_.generating_software = las_generating_software();
    remove_records(header_, kLaszipVlrUserId, kLaszipVlrRecordId);
    remove_records(header_, kCopcUserId, kCopcInfoRecordId);
    remove_records(header_, kCopcUserId, kCopcHierarchyRecordId);
    header_set_ = true;
    error_.clear();
    return true;
}

bool LasWriter::add_vlr(std::string_view user_id, std::uint16_t record_id, std::string_view description,
                        const std::vector<std::uint8_t>& data) {
    if (!header_set_)
        return fail("Set a header before adding records.");
    if (file_)
        return fail("Records cannot be added while the writer is open.");
    if (user_id.size() > 16)
        return fail("The user ID \"" + std::string(user_id) + "\" is longer than 16 bytes.");
    const std::string_view text = description.substr(0, std::min<std::size_t>(description.size(), 32));
    if (data.size() <= std::numeric_limits<std::uint16_t>::max()) {
        LasVlr vlr;
        vlr.user_id = std::string(user_id);
        vlr.record_id = record_id;
        vlr.description = std::string(text);
        vlr.data = data;
        header_.vlrs.push_back(std::move(vlr));
        return true;
    }
    if (header_.version_minor < 4)
        return fail("A record of " + num(data.size()) + " bytes does not fit a VLR (at most 65535 bytes) of LAS 1." +
                    num(header_.version_minor) + ".");
    LasEvlr evlr;
    evlr.user_id = std::string(user_id);
    evlr.record_id = record_id;
    evlr.description = std::string(text);
    evlr.data = data;
    header_.evlrs.push_back(std::move(evlr));
    return true;
}

bool LasWriter::write_header_block(std::FILE* file) {
    std::uint8_t raw_format = header_.point_data_format;
    if (compressed_)
        raw_format |= kCompressionBit;
    const std::vector<std::uint8_t> block = detail::serialize_header_block(header_, raw_format);
    return fseeko(file, 0, SEEK_SET) == 0 && write_all(file, block.data(), block.size());
}

bool LasWriter::open_writer(const std::filesystem::path& path, bool compress) {
    if (file_)
        return fail("The writer is already open.");
    if (!header_set_)
        return fail("Set a header before opening the writer.");
    error_.clear();
    {
        std::string refused;
        if (!check_output_target(path, &refused))
            return fail(refused);
    }
    compressed_ = compress;
    remove_records(header_, kLaszipVlrUserId, kLaszipVlrRecordId);
    if (compress) {
        LasVlr laszip;
        laszip.user_id = kLaszipVlrUserId;
        laszip.record_id = kLaszipVlrRecordId;
        laszip.description = "http://laszip.org";
        laszip.data = make_laszip_vlr(header_.point_data_format, header_.point_data_record_length,
                                      kDefaultLazChunkSize);
        header_.vlrs.push_back(std::move(laszip));
    }
    const std::uint32_t block_size = header_block_size(header_);
    if (block_size > std::numeric_limits<std::uint16_t>::max())
        return fail("The header block of " + num(block_size) + " bytes is too large.");
    const std::uint64_t data_offset = point_data_offset_for(header_);
    if (data_offset > std::numeric_limits<std::uint32_t>::max())
        return fail("The variable-length records are too large: the point data would start beyond 4 GiB.");
    header_.header_size = static_cast<std::uint16_t>(block_size);
    header_.offset_to_point_data = static_cast<std::uint32_t>(data_offset);
    header_.legacy_point_count = 0;
    header_.legacy_points_by_return.fill(0);
    header_.extended_point_count = 0;
    header_.extended_points_by_return.fill(0);
    header_.start_of_first_evlr = 0;
    header_.number_of_evlrs = 0;

    target_ = path;
    temporary_ = temporary_output_path(path);
    std::FILE* file = std::fopen(temporary_.c_str(), "wb");
    if (!file)
        return fail("Could not create " + temporary_.string() + ": " + std::strerror(errno));
    file_ = file;

    bool ok = write_header_block(file);
    for (const LasVlr& vlr : header_.vlrs) {
        std::uint8_t vh[kVlrHeaderSize];
        detail::serialize_vlr_header(vlr, vh);
        ok = ok && write_all(file, vh, sizeof vh) && write_all(file, vlr.data.data(), vlr.data.size());
    }
    ok = ok && write_all(file, header_.user_data_after_vlrs.data(), header_.user_data_after_vlrs.size());
    if (!ok) {
        const std::string reason = std::strerror(errno);
        discard();
        return fail("Could not write the LAS header to " + path.string() + ": " + reason);
    }

    std::string message;
    if (compress)
        stream_ = open_laz_record_writer(file, header_.point_data_format, header_.point_data_record_length,
                                         kDefaultLazChunkSize, &message);
    else
        stream_ = detail::open_uncompressed_record_writer(file, header_.point_data_record_length);
    if (!stream_) {
        discard();
        return fail(message.empty() ? "Could not start the point records." : message);
    }
    record_.assign(header_.point_data_record_length, 0);
    points_written_ = 0;
    std::fill(std::begin(by_return_), std::end(by_return_), 0);
    for (int i = 0; i < 3; ++i) {
        min_[i] = std::numeric_limits<std::int32_t>::max();
        max_[i] = std::numeric_limits<std::int32_t>::min();
    }
    write_failed_ = false;
    return true;
}

void LasWriter::count(const std::uint8_t* record) {
    std::int32_t xyz[3];
    std::memcpy(xyz, record, sizeof xyz);
    for (int i = 0; i < 3; ++i) {
        min_[i] = std::min(min_[i], xyz[i]);
        max_[i] = std::max(max_[i], xyz[i]);
    }
    const std::uint8_t rn = record_return_number(record, header_.point_data_format);
    if (rn >= 1 && rn <= 15)
        ++by_return_[rn - 1];
    ++points_written_;
}

bool LasWriter::write_record(const std::uint8_t* record) {
    if (!file_)
        return fail("The writer is not open.");
    if (write_failed_)
        return fail(error_.empty() ? "An earlier write failed." : error_);
    std::string message;
    if (!stream_->write(record, &message)) {
        write_failed_ = true;
        return fail(message.empty() ? "Could not write point " + num(points_written_) + "." : message);
    }
    count(record);
    return true;
}

bool LasWriter::write_point() {
    if (!file_)
        return fail("The writer is not open.");
    pack_point(point_, header_.point_data_format, header_.point_data_record_length, record_.data());
    return write_record(record_.data());
}

bool LasWriter::close_writer() {
    if (!file_)
        return fail("The writer is not open.");
    if (write_failed_) {
        const std::string reason = error_;
        discard();
        return fail(reason);
    }
    std::string message;
    if (!stream_->finish(&message)) {
        discard();
        return fail(message.empty() ? "Could not finish the point records." : message);
    }
    stream_.reset();

    const std::uint64_t n = points_written_;
    if (header_.version_minor < 4 && n > std::numeric_limits<std::uint32_t>::max()) {
        discard();
        return fail("LAS 1." + num(header_.version_minor) + " cannot hold " + num(n) +
                    " points; write LAS 1.4 for more than 4294967295.");
    }

    // EVLRs follow the point data (and, for LAZ, its chunk table).
    bool ok = true;
    header_.start_of_waveform_data = 0;
    if (header_.version_minor >= 4 && !header_.evlrs.empty()) {
        // The record stream may have moved back to patch its own pointers.
        ok = fseeko(file_, 0, SEEK_END) == 0;
        const off_t at = ok ? ftello(file_) : -1;
        ok = at >= 0;
        if (ok) {
            header_.start_of_first_evlr = static_cast<std::uint64_t>(at);
            header_.number_of_evlrs = static_cast<std::uint32_t>(header_.evlrs.size());
            std::uint64_t position = header_.start_of_first_evlr;
            for (const LasEvlr& evlr : header_.evlrs) {
                if (header_.start_of_waveform_data == 0 && evlr.record_id == kWaveformDataPacketsRecordId &&
                    user_id_equals(evlr.user_id, kSpecUserId))
                    header_.start_of_waveform_data = position;
                std::uint8_t eh[kEvlrHeaderSize];
                detail::serialize_evlr_header(evlr, eh);
                ok = ok && write_all(file_, eh, sizeof eh) && write_all(file_, evlr.data.data(), evlr.data.size());
                position += kEvlrHeaderSize + evlr.data.size();
            }
        }
    }
    // Waveform packets are only carried as a LAS 1.4 EVLR; without one the
    // header must not claim internal packets.
    if (header_.start_of_waveform_data == 0)
        header_.global_encoding &= static_cast<std::uint16_t>(~kGlobalEncodingWaveformInternal);

    // The inventory of the records written, never counts from a source.
    if (header_.version_minor >= 4) {
        header_.extended_point_count = n;
        for (int i = 0; i < 15; ++i)
            header_.extended_points_by_return[i] = by_return_[i];
    }
    // LAS 1.4 keeps the legacy counts at 0 for formats 6-10 and for counts
    // beyond 32 bits; older readers then see no points rather than wrong ones.
    if (!is_extended_point_format(header_.point_data_format) && n <= std::numeric_limits<std::uint32_t>::max()) {
        header_.legacy_point_count = static_cast<std::uint32_t>(n);
        for (int i = 0; i < 5; ++i)
            header_.legacy_points_by_return[i] = static_cast<std::uint32_t>(by_return_[i]);
    } else {
        header_.legacy_point_count = 0;
        header_.legacy_points_by_return.fill(0);
    }
    if (n > 0) {
        const double lo_x = min_[0] * header_.scale_x + header_.offset_x;
        const double hi_x = max_[0] * header_.scale_x + header_.offset_x;
        const double lo_y = min_[1] * header_.scale_y + header_.offset_y;
        const double hi_y = max_[1] * header_.scale_y + header_.offset_y;
        const double lo_z = min_[2] * header_.scale_z + header_.offset_z;
        const double hi_z = max_[2] * header_.scale_z + header_.offset_z;
        header_.min_x = std::min(lo_x, hi_x);
        header_.max_x = std::max(lo_x, hi_x);
        header_.min_y = std::min(lo_y, hi_y);
        header_.max_y = std::max(lo_y, hi_y);
        header_.min_z = std::min(lo_z, hi_z);
        header_.max_z = std::max(lo_z, hi_z);
    } else {
        header_.min_x = header_.max_x = header_.min_y = header_.max_y = header_.min_z = header_.max_z = 0.0;
    }

    ok = ok && write_header_block(file_) && std::fflush(file_) == 0 && !std::ferror(file_);
    const std::string reason = ok ? std::string() : std::string(std::strerror(errno));
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (!ok || closed != 0) {
        std::error_code ec;
        std::filesystem::remove(temporary_, ec);
        return fail("Could not finish " + target_.string() + ": " + (ok ? std::strerror(errno) : reason));
    }
    if (!commit_output_file(temporary_, target_, &message)) {
        std::error_code ec;
        std::filesystem::remove(temporary_, ec);
        return fail(message.empty() ? "Could not move the output into place: " + target_.string() : message);
    }
    temporary_.clear();
    return true;
}

void LasWriter::discard() {
    stream_.reset();
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
        std::error_code ec;
        std::filesystem::remove(temporary_, ec);
    }
    temporary_.clear();
}

std::string with_writer_reason(const std::string& message, const std::string& reason) {
    return reason.empty() ? message : message + ": " + reason;
}

std::string with_writer_error(const std::string& message, const LasWriter& writer) {
    return with_writer_reason(message, writer.get_error());
}

} // namespace tarvik::las
