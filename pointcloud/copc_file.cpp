/*
 * Opens a COPC file as an octree of separately compressed chunks and decodes one chunk on demand.
 * open() works in a fixed order: header, info record, LASzip record, then the descriptor and the
 * file size, against which read_hierarchy bounds its offsets, and last check_cube, which tests the
 * collected nodes against the header's box. decode_node then works from what open() left behind:
 * the descriptor, the header and the LASzip parameters. A failing step returns false and hands its
 * message up through the optional error string.
 */
#include "pointcloud/copc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <set>
#include <tuple>

#include "pointcloud/las/detail/byte_io.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/laz/laz_chunk_codec.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

using las::detail::load_le;

// Deeper keys would overflow the 32-bit cell indices of the key.
constexpr std::int32_t kMaxDepth = 30;

// The constant false lets a check report and leave in one statement. A null error drops the
// message.
bool fail(std::string* error, std::string message) {
    if (error)
        *error = std::move(message);
    return false;
}

std::string key_text(const CopcNodeKey& k) {
    return std::to_string(k.depth) + "-" + std::to_string(k.x) + "-" + std::to_string(k.y) + "-" +
           std::to_string(k.z);
}

// pread takes its own offset and leaves the descriptor's position alone, so calls from several
// threads can share one descriptor. A short read continues after the bytes already held. End of
// file before `size` bytes counts as failure, since the rest of the buffer would be unfilled.
bool read_exact(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        // A signal arrived before any byte was transferred, so the same range is asked for again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Fields sit little-endian at fixed offsets; the last one read ends at byte 72 of the 160. `out`
// is filled before the checks, so after a failure it can hold the refused values.
bool parse_copc_info(const std::uint8_t* data, std::size_t size, CopcInfo& out, std::string* error) {
    if (size < kCopcInfoSize)
        return fail(error, "The COPC info record holds " + std::to_string(size) + " bytes instead of 160.");
    out.center_x = load_le<double>(data);
    out.center_y = load_le<double>(data + 8);
    out.center_z = load_le<double>(data + 16);
    out.halfsize = load_le<double>(data + 24);
    out.spacing = load_le<double>(data + 32);
    out.root_hierarchy_offset = load_le<std::uint64_t>(data + 40);
    out.root_hierarchy_size = load_le<std::uint64_t>(data + 48);
    out.gps_time_min = load_le<double>(data + 56);
    out.gps_time_max = load_le<double>(data + 64);
    if (!std::isfinite(out.center_x) || !std::isfinite(out.center_y) || !std::isfinite(out.center_z))
        return fail(error, "The COPC info record has a centre that is not a number.");
    // Written as !(x > 0) so that a NaN, for which each comparison is false, is refused too.
    if (!(out.halfsize > 0.0) || !std::isfinite(out.halfsize))
        return fail(error, "The COPC info record has an unusable half size.");
    if (!(out.spacing > 0.0) || !std::isfinite(out.spacing))
        return fail(error, "The COPC info record has an unusable point spacing.");
    return true;
}

// std::tie compares field by field, so depth decides first: 1-1-1-1 comes before 2-0-0-0.
bool copc_node_before(const CopcNode& a, const CopcNode& b) {
    return std::tie(a.key.depth, a.key.x, a.key.y, a.key.z) < std::tie(b.key.depth, b.key.x, b.key.y, b.key.z);
}

CopcFile::~CopcFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The root cube's edge is halved once per level and the cell indices count edges from the cube's
// minimum corner. With centre 0, half size 100 and key depth 2, x 3, the edge is 200 / 4 = 50 and
// the node spans x from 50 to 100.
CopcNodeBounds CopcFile::node_bounds(const CopcNodeKey& key) const {
    const double edge = 2.0 * info_.halfsize / std::ldexp(1.0, key.depth);
    const double x0 = info_.center_x - info_.halfsize;
    const double y0 = info_.center_y - info_.halfsize;
    const double z0 = info_.center_z - info_.halfsize;
    return {x0 + edge * key.x,       y0 + edge * key.y,       z0 + edge * key.z,
            x0 + edge * (key.x + 1), y0 + edge * (key.y + 1), z0 + edge * (key.z + 1)};
}

double CopcFile::level_spacing(std::int32_t depth) const { return info_.spacing / std::ldexp(1.0, depth); }

bool CopcFile::open(const std::filesystem::path& path, std::string* error) {
    // An object may be opened again: the earlier descriptor is closed so it does not leak, and the
    // old nodes go because read_hierarchy appends to the list.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    nodes_.clear();
    cube_does_not_fit_ = false;
    bool compressed = false;
    std::string message;
    if (!las::read_las_header_block(path, header_, &compressed, &message))
        return fail(error, message);
    if (!compressed)
        return fail(error, "The point data of a COPC file must be LAZ compressed.");
    const las::LasVlr* info_vlr = las::find_vlr(header_, "copc", 1);
    if (!info_vlr)
        return fail(error, "File does not contain the COPC info VLR.");
    if (!parse_copc_info(info_vlr->data.data(), info_vlr->data.size(), info_, error))
        return false;
    const las::LasVlr* laszip_vlr = las::find_vlr(header_, "laszip encoded", 22204);
    if (!laszip_vlr)
        return fail(error, "The file has no LASzip record describing its compressed points.");
    // Parsing comes first because the item check reads the parsed record. The items have to agree
    // with the header's format and record length, since decode_node sizes its output by that
    // length.
    if (!laz::parse_laszip_vlr(laszip_vlr->data.data(), laszip_vlr->data.size(), laszip_, error) ||
        !laz::check_laszip_items(laszip_, header_.point_data_format, header_.point_data_record_length, error))
        return false;

    // From here on the descriptor belongs to the object. If a later step fails it stays open until
    // the destructor or the next open() closes it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        return fail(error, "The file could not be opened: " + path.string());
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        return fail(error, "The file size could not be read: " + path.string());
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    // The cube check needs the node list, so it runs second. A broken hierarchy skips it and
    // leaves cube_does_not_fit_ false, which keeps the two kinds of failure apart.
    return read_hierarchy(error) && check_cube(error);
}

bool CopcFile::check_cube(std::string* error) {
    const las::LasHeader& h = header_;
    const double magnitude = std::max({std::fabs(h.min_x), std::fabs(h.max_x), std::fabs(h.min_y),
                                       std::fabs(h.max_y), std::fabs(h.min_z), std::fabs(h.max_z)});
    // Allows for rounding in both the coordinates and the stored steps: with a largest coordinate
    // of 500000 and a scale of 0.01 it is 0.0005 + 0.01 = 0.0105.
    const double tolerance = 1e-9 * magnitude +
                             std::max({std::fabs(h.scale_x), std::fabs(h.scale_y), std::fabs(h.scale_z)});
    const CopcInfo& c = info_;
    const double r = c.halfsize;
    // A finite half size can still overflow when doubled. node_bounds would then multiply infinity
    // by index 0 and return NaN corners.
    bool fits = std::isfinite(2.0 * r) && std::isfinite(c.center_x - r) && std::isfinite(c.center_x + r) &&
                std::isfinite(c.center_y - r) && std::isfinite(c.center_y + r) && std::isfinite(c.center_z - r) &&
                std::isfinite(c.center_z + r);
    // The cube has to contain the header's box on all three axes, give or take the tolerance.
    fits = fits && c.center_x - r <= h.min_x + tolerance && c.center_x + r >= h.max_x - tolerance &&
           c.center_y - r <= h.min_y + tolerance && c.center_y + r >= h.max_y - tolerance &&
           c.center_z - r <= h.min_z + tolerance && c.center_z + r >= h.max_z - tolerance;
    // A node needs to touch the box, not lie inside it, because the box may cut through a node.
    // The loop ends at the first node that misses.
    for (std::size_t k = 0; fits && k < nodes_.size(); ++k) {
        const CopcNodeBounds b = node_bounds(nodes_[k].key);
        fits = b.min_x <= h.max_x + tolerance && b.max_x >= h.min_x - tolerance && b.min_y <= h.max_y + tolerance &&
               b.max_y >= h.min_y - tolerance && b.min_z <= h.max_z + tolerance && b.max_z >= h.min_z - tolerance;
    }
    if (fits)
        return true;
    // The flag separates this failure from the others, and the nodes are dropped because their
    // bounds would derive from the refused cube.
    cube_does_not_fit_ = true;
    nodes_.clear();
    return fail(error, "The COPC octree cube (centre " + format_number(c.center_x) + ", " +
                           format_number(c.center_y) + ", " + format_number(c.center_z) + ", half size " +
                           format_number(r) + ") does not fit the file's bounds (x " + format_number(h.min_x) +
                           " to " + format_number(h.max_x) + ", y " + format_number(h.min_y) + " to " +
                           format_number(h.max_y) + ", z " + format_number(h.min_z) + " to " +
                           format_number(h.max_z) + "): the info record is damaged.");
}

// Follows the pages with an explicit stack, so nesting in the file costs no call depth. An entry
// is a key of four 32-bit integers, a 64-bit offset, a byte size and a point count. A count of -1
// refers to another page, 0 is an empty node, and a positive count is a node with a chunk. The
// last page pushed is read first, which shapes the order of nodes_.
bool CopcFile::read_hierarchy(std::string* error) {
    struct Page {
        std::uint64_t offset, size;
    };
    auto check_page = [&](const Page& p, const std::string& what) {
        if (p.size % kCopcHierarchyEntrySize != 0)
            return fail(error, what + " at offset " + std::to_string(p.offset) + " has " + std::to_string(p.size) +
                                   " bytes, not a whole number of 32-byte entries.");
        // Comparing the size with what remains after the offset avoids the sum offset + size,
        // which could wrap around. The offset is tested first so that the subtraction cannot wrap
        // either.
        if (p.offset < header_.header_size || p.offset > file_size_ || p.size > file_size_ - p.offset)
            return fail(error, what + " at offset " + std::to_string(p.offset) + " (" + std::to_string(p.size) +
                                   " bytes) lies outside the file.");
        return true;
    };

    std::vector<Page> pending{{info_.root_hierarchy_offset, info_.root_hierarchy_size}};
    if (!check_page(pending.front(), "The COPC hierarchy root page"))
        return false;
    // A page that refers back to an earlier one would keep the loop running for ever. The root is
    // entered here because no entry led to it.
    std::set<std::uint64_t> pages_seen{info_.root_hierarchy_offset};
    std::set<std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>> keys_seen;
    // Chunks follow the 8-byte chunk-table offset that opens the point block.
    const std::uint64_t chunks_begin = static_cast<std::uint64_t>(header_.offset_to_point_data) + 8;
    std::uint64_t total_points = 0;
    std::vector<std::uint8_t> bytes;

    while (!pending.empty()) {
        // Copied, because pop_back destroys the element and child pages are pushed while this one
        // is still in use.
        const Page page = pending.back();
        pending.pop_back();
        bytes.resize(static_cast<std::size_t>(page.size));
        if (page.size != 0 && !read_exact(fd_, page.offset, bytes.data(), bytes.size()))
            return fail(error, "The COPC hierarchy page at offset " + std::to_string(page.offset) +
                                   " could not be read.");
        for (std::size_t e = 0; e < bytes.size(); e += kCopcHierarchyEntrySize) {
            const std::uint8_t* entry = bytes.data() + e;
            CopcNodeKey key{load_le<std::int32_t>(entry), load_le<std::int32_t>(entry + 4),
                            load_le<std::int32_t>(entry + 8), load_le<std::int32_t>(entry + 12)};
            const std::uint64_t offset = load_le<std::uint64_t>(entry + 16);
            const std::int32_t byte_size = load_le<std::int32_t>(entry + 24);
            const std::int32_t point_count = load_le<std::int32_t>(entry + 28);
            const std::string where = "COPC hierarchy entry " + key_text(key) + " (page at offset " +
                                      std::to_string(page.offset) + ")";
            if (key.depth < 0 || key.depth > kMaxDepth)
                return fail(error, where + " has an invalid depth.");
            // The depth was checked first because a negative shift is undefined. Depth 2 gives 4
            // cells per axis, so indices 0 to 3 pass.
            const std::int64_t cells = std::int64_t{1} << key.depth;
            if (key.x < 0 || key.y < 0 || key.z < 0 || key.x >= cells || key.y >= cells || key.z >= cells)
                return fail(error, where + " lies outside the octree.");
            // The key of a page reference is not entered in keys_seen, so the child page can list
            // the node of that same key.
            if (point_count == -1) {
                const Page child{offset, static_cast<std::uint64_t>(static_cast<std::uint32_t>(byte_size))};
                if (byte_size < 0)
                    return fail(error, where + " points to a page of negative size.");
                if (!check_page(child, "The COPC hierarchy page of " + key_text(key)))
                    return false;
                if (!pages_seen.insert(offset).second)
                    return fail(error, where + " points to a page that was already read.");
                pending.push_back(child);
                continue;
            }
            if (point_count < -1)
                return fail(error, where + " has a negative point count.");
            // Entered before empty nodes are skipped, so a second entry for an empty node is
            // refused as well.
            if (!keys_seen.insert({key.depth, key.x, key.y, key.z}).second)
                return fail(error, where + " repeats a node.");
            if (point_count == 0)
                continue;
            if (byte_size <= 0)
                return fail(error, where + " holds points but no chunk bytes.");
            const std::uint64_t size = static_cast<std::uint64_t>(byte_size);
            // The same wrap-free range test as for pages, but the lower limit is the first byte a
            // chunk can occupy.
            if (offset < chunks_begin || offset > file_size_ || size > file_size_ - offset)
                return fail(error, where + " has its chunk at offset " + std::to_string(offset) + " (" +
                                       std::to_string(size) + " bytes) outside the point data.");
            nodes_.push_back({key, offset, size, static_cast<std::uint64_t>(point_count)});
            total_points += static_cast<std::uint64_t>(point_count);
        }
    }
    // Catches a hierarchy that is well formed yet incomplete: nodes summing to 900 points under a
    // header declaring 1000 are refused.
    if (total_points != header_.point_count())
        return fail(error, "The COPC hierarchy holds " + std::to_string(total_points) +
                               " points but the header declares " + std::to_string(header_.point_count()) + ".");
    return true;
}

// Buffers and decoder are local to the call and the members are only read, so threads can share
// the object as long as each passes its own `records`.
bool CopcFile::decode_node(const CopcNode& node, std::vector<std::uint8_t>& records, std::string* error) const {
    const std::string where = "COPC node " + key_text(node.key) + ": ";
    // For nodes from open() this cannot overflow: a count below 2^31 times a 16-bit length stays
    // below 2^47.
    const std::uint64_t bytes = node.point_count * record_length();
    std::string message;
    // Covers the decoded records and the compressed chunk together, as both are held at once.
    if (!check_allocation(bytes + node.byte_count, "the points of a COPC node", &message))
        return fail(error, where + message);
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(node.byte_count));
    if (!read_exact(fd_, node.offset, chunk.data(), chunk.size()))
        return fail(error, where + "its chunk could not be read.");
    records.assign(static_cast<std::size_t>(bytes), 0);
    auto decoder = laz::ChunkDecoder::create(laszip_, record_length());
    if (!laz::decode_chunk(*decoder, chunk.data(), chunk.size(), node.point_count, record_length(), records.data(),
                           &message)) {
        // Drops partly decoded records so that a caller cannot take them for points.
        records.clear();
        return fail(error, where + message);
    }
    return true;
}

} // namespace tarvik
