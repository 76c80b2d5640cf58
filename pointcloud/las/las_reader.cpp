#include "pointcloud/las/las_reader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "pointcloud/las/detail/byte_io.h"
#include "pointcloud/las/detail/header_codec.h"
#include "pointcloud/las/detail/uncompressed_records.h"
#include "pointcloud/las/extra_bytes.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/point_record_stream.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"

namespace tarvik::las {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool read_at(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t bytes) {
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    return std::fread(buffer, 1, bytes, file) == bytes;
}

bool set_error(std::string* error, std::string text) {
    if (error)
        *error = std::move(text);
    return false;
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// A scale factor outside this range places the points nowhere useful: 1e-10
// is far below any survey's resolution (degrees use 1e-7 to 1e-9), and above
// 1000 one integer step is a kilometre. Offsets beyond 1e10 lie outside every
// projected or geocentric system, in metres or feet.
constexpr double kMinScale = kMinScaleFactor;
constexpr double kMaxScale = kMaxScaleFactor;
constexpr double kMaxOffset = kMaxCoordinateOffset;

// The header values every point's coordinates are made of. A damaged header
// is refused here, once, with the field and its value, instead of every tool
// running on coordinates that mean nothing and reporting success.
bool check_coordinate_fields(const LasHeader& h, std::string* error) {
    const struct {
        const char* name;
        double value;
    } scales[] = {{"x scale factor", h.scale_x}, {"y scale factor", h.scale_y}, {"z scale factor", h.scale_z}},
      offsets[] = {{"x offset", h.offset_x}, {"y offset", h.offset_y}, {"z offset", h.offset_z}},
      bounds[] = {{"min x", h.min_x}, {"max x", h.max_x}, {"min y", h.min_y},
                  {"max y", h.max_y}, {"min z", h.min_z}, {"max z", h.max_z}};
    // A negative scale mirrors the points about the offset: no writer means
    // that, and a tile so damaged would land far from its neighbours.
    for (const auto& f : scales)
        if (!(f.value >= kMinScale && f.value <= kMaxScale))
            return set_error(error, "Damaged LAS header: the " + std::string(f.name) + " is " +
                                        format_number(f.value) + "; it must be a positive number between 1e-10 and " +
                                        "1000.");
    for (const auto& f : offsets)
        if (!(std::fabs(f.value) <= kMaxOffset))
            return set_error(error, "Damaged LAS header: the " + std::string(f.name) + " is " +
                                        format_number(f.value) + "; it must be a finite number of at most 1e10 " +
                                        "in magnitude.");
    for (const auto& f : bounds)
        if (!std::isfinite(f.value))
            return set_error(error, "Damaged LAS header: the bounding box " + std::string(f.name) + " is " +
                                        format_number(f.value) + ".");
    return true;
}

// Described Extra Bytes must fit in the record beside the point format's own
// fields: a record length shorter than that (a damaged length field) would
// misplace every record after the first. Bytes beyond the descriptors are left
// alone, as older writers add undescribed bytes.
bool check_record_length(const LasHeader& h, std::string* error) {
    bool described = false;
    for (const LasVlr& vlr : h.vlrs)
        described = described || (vlr.record_id == kExtraBytesRecordId && user_id_equals(vlr.user_id, kSpecUserId));
    for (const LasEvlr& evlr : h.evlrs)
        described =
            described || (evlr.record_id == kExtraBytesRecordId && user_id_equals(evlr.user_id, kSpecUserId));
    if (!described)
        return true;
    std::uint64_t declared = 0;
    for (const ExtraBytesField& field : parse_extra_bytes_fields(h))
        declared += field.total_size();
    const std::uint64_t base = point_format_size(h.point_data_format);
    if (base + declared <= h.point_data_record_length)
        return true;
    return set_error(error, "Damaged LAS header: the point record length " + num(h.point_data_record_length) +
                                " is shorter than point data format " + num(h.point_data_format) + " (" +
                                num(base) + " bytes) plus the " + num(declared) +
                                " bytes its Extra Bytes descriptors declare.");
}

// Everything the header check learns about where the records are.
struct Layout {
    std::uint64_t file_size = 0;
    bool compressed = false;
    std::vector<std::uint8_t> laszip_vlr;
};

bool read_header_checked(const std::filesystem::path& path, LasHeader& header, Layout& layout, std::string* error) {
    if (!check_regular_input(path, error))
        return false;
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return set_error(error, "Could not open " + path.string() + ": " + std::strerror(errno));
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        return set_error(error, "Could not determine the size of " + path.string() + ".");
    const off_t end = ftello(file.get());
    if (end < 0)
        return set_error(error, "Could not determine the size of " + path.string() + ".");
    const std::uint64_t size = static_cast<std::uint64_t>(end);
    layout.file_size = size;

    std::uint8_t signature[4] = {};
    if (size < 4 || !read_at(file.get(), 0, signature, 4) || std::memcmp(signature, kLasSignature, 4) != 0)
        return set_error(error, "The file does not start with the LAS signature \"LASF\".");
    if (size < kHeaderSize10)
        return set_error(error, "The LAS header is truncated: the file has " + num(size) + " bytes, the header needs " +
                                    num(kHeaderSize10) + ".");

    std::vector<std::uint8_t> block(kHeaderSize10);
    if (!read_at(file.get(), 0, block.data(), block.size()))
        return set_error(error, "Could not read the LAS header.");
    const std::uint8_t major = block[24];
    const std::uint8_t minor = block[25];
    if (major != 1 || minor > 4)
        return set_error(error, "Unsupported LAS version " + num(major) + "." + num(minor) + ".");
    const std::uint16_t standard = header_size_for_minor(minor);
    const std::uint16_t header_size = detail::load_le<std::uint16_t>(block.data() + 94);
    if (header_size < standard)
        return set_error(error, "The LAS header size " + num(header_size) + " is smaller than the " + num(standard) +
                                    " bytes LAS 1." + num(minor) + " requires.");
    if (header_size > size)
        return set_error(error, "The LAS header is truncated: it declares " + num(header_size) +
                                    " bytes, the file has " + num(size) + ".");
    block.resize(header_size);
    if (!read_at(file.get(), 0, block.data(), block.size()))
        return set_error(error, "Could not read the LAS header.");

    LasHeader h;
    std::uint8_t raw_format = 0;
    std::uint32_t number_of_vlrs = 0;
    detail::parse_header_fields(block.data(), h, &raw_format, &number_of_vlrs);
    h.user_data_in_header.assign(block.begin() + standard, block.end());

    if (!is_known_point_format(h.point_data_format))
        return set_error(error, "Unknown point data format " + num(h.point_data_format) + ".");
    if (!check_coordinate_fields(h, error))
        return false;
    const std::uint16_t base = point_format_size(h.point_data_format);
    if (h.point_data_record_length < base)
        return set_error(error, "The point record length " + num(h.point_data_record_length) + " is smaller than the " +
                                    num(base) + " bytes point data format " + num(h.point_data_format) + " needs.");
    if (h.offset_to_point_data < header_size)
        return set_error(error, "The offset to point data (" + num(h.offset_to_point_data) +
                                    ") lies inside the LAS header.");
    if (h.offset_to_point_data > size)
        return set_error(error, "The offset to point data (" + num(h.offset_to_point_data) +
                                    ") lies beyond the end of the file (" + num(size) + " bytes).");

    // VLRs lie between the header block and the point data.
    std::uint64_t pos = header_size;
    for (std::uint32_t i = 0; i < number_of_vlrs; ++i) {
        std::uint8_t vh[kVlrHeaderSize];
        if (pos + kVlrHeaderSize > h.offset_to_point_data || !read_at(file.get(), pos, vh, sizeof vh))
            return set_error(error, "Variable-length record " + num(i) + " of " + num(number_of_vlrs) +
                                        " runs past the start of the point data.");
        LasVlr vlr;
        vlr.reserved = detail::load_le<std::uint16_t>(vh);
        vlr.user_id = detail::load_text(vh + 2, 16);
        vlr.record_id = detail::load_le<std::uint16_t>(vh + 18);
        const std::uint16_t length = detail::load_le<std::uint16_t>(vh + 20);
        vlr.description = detail::load_text(vh + 22, 32);
        pos += kVlrHeaderSize;
        if (pos + length > h.offset_to_point_data)
            return set_error(error, "Variable-length record " + num(i) + " (\"" + vlr.user_id + "\" " +
                                        num(vlr.record_id) + ") runs past the start of the point data.");
        vlr.data.resize(length);
        if (length && !read_at(file.get(), pos, vlr.data.data(), length))
            return set_error(error, "Could not read variable-length record " + num(i) + ".");
        pos += length;
        h.vlrs.push_back(std::move(vlr));
    }
    if (pos < h.offset_to_point_data) {
        const std::uint64_t gap = h.offset_to_point_data - pos;
        if (!check_allocation(gap, "the bytes after the variable-length records", error))
            return false;
        h.user_data_after_vlrs.resize(gap);
        if (!read_at(file.get(), pos, h.user_data_after_vlrs.data(), gap))
            return set_error(error, "Could not read the bytes before the point data.");
    }

    layout.compressed = (raw_format & (kCompressionBit | kLegacyCompressionBit)) != 0;
    const std::uint64_t count = h.point_count();
    std::uint64_t data_end = size;

    // EVLRs follow the point data (LAS 1.4).
    if (h.version_minor >= 4 && h.number_of_evlrs > 0) {
        if (h.start_of_first_evlr < h.offset_to_point_data || h.start_of_first_evlr > size)
            return set_error(error, "The start of the extended variable-length records (" + num(h.start_of_first_evlr) +
                                        ") lies outside the file's data.");
        std::uint64_t at = h.start_of_first_evlr;
        for (std::uint32_t i = 0; i < h.number_of_evlrs; ++i) {
            std::uint8_t eh[kEvlrHeaderSize];
            if (at + kEvlrHeaderSize > size || !read_at(file.get(), at, eh, sizeof eh))
                return set_error(error, "Extended variable-length record " + num(i) + " of " +
                                            num(h.number_of_evlrs) + " runs past the end of the file.");
            LasEvlr evlr;
            evlr.reserved = detail::load_le<std::uint16_t>(eh);
            evlr.user_id = detail::load_text(eh + 2, 16);
            evlr.record_id = detail::load_le<std::uint16_t>(eh + 18);
            const std::uint64_t length = detail::load_le<std::uint64_t>(eh + 20);
            evlr.description = detail::load_text(eh + 28, 32);
            at += kEvlrHeaderSize;
            if (length > size - at)
                return set_error(error, "Extended variable-length record " + num(i) + " (\"" + evlr.user_id + "\" " +
                                            num(evlr.record_id) + ") runs past the end of the file.");
            if (!check_allocation(length, "an extended variable-length record", error))
                return false;
            evlr.data.resize(static_cast<std::size_t>(length));
            if (length && !read_at(file.get(), at, evlr.data.data(), static_cast<std::size_t>(length)))
                return set_error(error, "Could not read extended variable-length record " + num(i) + ".");
            at += length;
            h.evlrs.push_back(std::move(evlr));
        }
        data_end = h.start_of_first_evlr;
    }

    if (!check_record_length(h, error))
        return false;

    if (layout.compressed) {
        const LasVlr* laszip = find_vlr(h, kLaszipVlrUserId, kLaszipVlrRecordId);
        if (!laszip)
            return set_error(error, "The point data format marks the points as compressed, but the file has no "
                                    "\"laszip encoded\" record.");
        layout.laszip_vlr = laszip->data;
    } else {
        const std::uint64_t available = (data_end - h.offset_to_point_data) / h.point_data_record_length;
        if (count > available)
            return set_error(error, "The header declares " + num(count) + " points, but the point data holds only " +
                                        num(available) + " records of " + num(h.point_data_record_length) +
                                        " bytes.");
    }
    header = std::move(h);
    return true;
}

} // namespace

bool read_las_header_block(const std::filesystem::path& path, LasHeader& header, bool* compressed, std::string* error) {
    Layout layout;
    LasHeader h;
    if (!read_header_checked(path, h, layout, error))
        return false;
    header = std::move(h);
    if (compressed)
        *compressed = layout.compressed;
    return true;
}

LasReader::LasReader() = default;
LasReader::~LasReader() = default;

bool LasReader::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

bool LasReader::open_reader(const std::filesystem::path& path, bool* compressed) {
    close_reader();
    header_ = LasHeader{};
    error_.clear();
    Layout layout;
    LasHeader h;
    std::string message;
    if (!read_header_checked(path, h, layout, &message))
        return fail(std::move(message));

    const std::uint64_t count = h.point_count();
    std::unique_ptr<PointRecordReader> stream;
    LazStreamInfo info;
    info.path = path;
    info.point_data_offset = h.offset_to_point_data;
    info.point_count = count;
    info.point_format = h.point_data_format;
    info.record_length = h.point_data_record_length;
    if (layout.compressed) {
        info.laszip_vlr = std::move(layout.laszip_vlr);
        stream = open_laz_record_reader(info, &message);
    } else {
        stream = detail::open_uncompressed_record_reader(path, h.offset_to_point_data, count,
                                                         h.point_data_record_length, &message);
    }
    if (!stream)
        return fail(message.empty() ? "Could not open the point records." : std::move(message));

    header_ = std::move(h);
    stream_ = std::move(stream);
    records_info_ = std::move(info);
    compressed_ = layout.compressed;
    record_.assign(header_.point_data_record_length, 0);
    point_ = LasPoint{};
    next_index_ = 0;
    // The box a writer stores may be rounded (to a float, to fewer digits than
    // the scale), made of points later snapped to the scale, or a little
    // stale: some coordinate steps, a millionth of the coordinates' size and a
    // tenth of the box. A record beyond that lies where no point of this file
    // can be. A box of zeros is one a writer never filled in; it says nothing.
    const auto widen = [](double lo, double hi, double scale, double& out_lo, double& out_hi) {
        const double slack = 10.0 * scale + 1e-6 * std::max(std::fabs(lo), std::fabs(hi)) + 0.1 * std::fabs(hi - lo);
        out_lo = std::min(lo, hi) - slack;
        out_hi = std::max(lo, hi) + slack;
    };
    const bool unfilled = header_.min_x == 0.0 && header_.max_x == 0.0 && header_.min_y == 0.0 && header_.max_y == 0.0;
    const double far = std::numeric_limits<double>::infinity();
    widen(header_.min_x, header_.max_x, header_.scale_x, lo_x_, hi_x_);
    widen(header_.min_y, header_.max_y, header_.scale_y, lo_y_, hi_y_);
    if (unfilled) {
        lo_x_ = lo_y_ = -far;
        hi_x_ = hi_y_ = far;
    }
    if (compressed)
        *compressed = compressed_;
    return true;
}

void LasReader::close_reader() {
    stream_.reset();
    compressed_ = false;
    next_index_ = 0;
}

bool LasReader::record_position_ok(const std::uint8_t* record, std::uint64_t index, std::string* error) const {
    // X and Y are the first two fields of every point format.
    const double x = static_cast<double>(detail::load_le<std::int32_t>(record)) * header_.scale_x + header_.offset_x;
    const double y = static_cast<double>(detail::load_le<std::int32_t>(record + 4)) * header_.scale_y +
                     header_.offset_y;
    if (x >= lo_x_ && x <= hi_x_ && y >= lo_y_ && y <= hi_y_)
        return true;
    if (error)
        *error = "Point " + std::to_string(index) + " lies at x " + format_number(x) + ", y " + format_number(y) +
                 ", outside the header's bounding box (x " + format_number(header_.min_x) + " to " +
                 format_number(header_.max_x) + ", y " + format_number(header_.min_y) + " to " +
                 format_number(header_.max_y) + "): the point record or the header is damaged.";
    return false;
}

bool LasReader::check_record_position() {
    std::string message;
    if (record_position_ok(record_.data(), next_index_, &message))
        return true;
    return fail(std::move(message));
}

bool LasReader::read_record() {
    if (!stream_)
        return fail("The reader is not open.");
    if (next_index_ >= point_count())
        return fail("No more point records: the file holds " + std::to_string(point_count()) + ".");
    std::string message;
    if (!stream_->read(record_.data(), &message))
        return fail(message.empty() ? "Could not read point " + std::to_string(next_index_) + "." : message);
    if (!check_record_position())
        return false;
    ++next_index_;
    return true;
}

bool LasReader::read_point() {
    if (!read_record())
        return false;
    unpack_point(record_.data(), header_.point_data_format, header_.point_data_record_length, point_);
    return true;
}

bool LasReader::seek_point(std::uint64_t index) {
    if (!stream_)
        return fail("The reader is not open.");
    if (index > point_count())
        return fail("Cannot seek to point " + std::to_string(index) + ": the file holds " +
                    std::to_string(point_count()) + " points.");
    // The end position needs no stream seek: nothing more is read from there.
    std::string message;
    if (index < point_count() && !stream_->seek(index, &message))
        return fail(message.empty() ? "Could not seek to point " + std::to_string(index) + "." : message);
    next_index_ = index;
    return true;
}

} // namespace tarvik::las
