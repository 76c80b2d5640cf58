/*
 * Recognises COPC files, summarises their headers and reads points through the octree.
 * read_copc_points tells the observer, checks the file type and hands over to read_octree_points,
 * which selects nodes by level and box, sorts them and decodes them in batches on several workers.
 * Each node has its own result slot, and the slots are joined in node order after the batch, so
 * the output does not depend on thread timing. The observer is the one piece of state shared
 * between calls.
 */
#include "pointcloud/copc_reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>

#include "pointcloud/copc_file.h"
#include "pointcloud/las/las_point.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_conversion.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

std::uint16_t get_u16(const unsigned char* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }
// Each byte is widened before its shift; as an int, a top byte of 0x80 or more would be shifted
// into the sign bit.
std::uint32_t get_u32(const unsigned char* b) {
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// The static is built on first use, so it exists whenever a caller gets here. The returned
// reference lets the setter replace it in place.
CopcRequestObserver& request_observer() {
    static CopcRequestObserver observer;
    return observer;
}

// Nodes decoded together: enough to keep every worker busy, few enough that a
// point limit stops the decoding soon after it is reached.
constexpr std::uint64_t kBatchPointBudget = 4000000;

// Two boxes meet when, on each axis, neither ends before the other begins; touching counts. The
// tolerance widens the node: one ending at x = 50 with tolerance 0.01 still meets a box starting
// at 50.005.
bool node_meets_box(const CopcNodeBounds& b, const CopcReadRequest& r, double tolerance) {
    return b.max_x + tolerance >= r.min_x && b.min_x - tolerance <= r.max_x && b.max_y + tolerance >= r.min_y &&
           b.min_y - tolerance <= r.max_y && b.max_z + tolerance >= r.min_z && b.min_z - tolerance <= r.max_z;
}

// Finds the first level that is fine enough. With root spacing 8 and resolution 1.5 the spacings
// run 8, 4, 2, 1, so the result is 3. The cap of 30 equals the deepest level the hierarchy reader
// accepts.
std::int32_t depth_for_resolution(const CopcFile& file, double resolution) {
    std::int32_t depth = 0;
    while (depth < 30 && file.level_spacing(depth) > resolution)
        ++depth;
    return depth;
}

} // namespace

bool copc_node_meets_request(const CopcFile& file, const CopcNode& node, const CopcReadRequest& request) {
    if (!request.use_bounds)
        return true;
    // Stored coordinates are rounded to the scale, so a point may sit up to
    // half a step outside its node's cube; the node test allows for that.
    const las::LasHeader& header = file.header();
    // The second term covers rounding in the cube arithmetic: scale 0.01 and half size 1000 give
    // 0.010001.
    const double tolerance = std::max({header.scale_x, header.scale_y, header.scale_z}) +
                             1e-9 * file.info().halfsize;
    return node_meets_box(file.node_bounds(node.key), request, tolerance);
}

namespace {

bool read_octree_points(const std::filesystem::path& path, const CopcReadRequest& request, std::vector<Point>& out,
                        bool& has_colour, std::string& error) {
    CopcFile file;
    if (!file.open(path, &error))
        return false;
    const las::LasHeader& header = file.header();
    const std::uint8_t format = file.point_format();

    // Without a positive resolution every level is read and max_depth goes unused.
    const bool by_resolution = request.resolution > 0.0;
    const std::int32_t max_depth = by_resolution ? depth_for_resolution(file, request.resolution) : 0;
    std::vector<CopcNode> nodes;
    std::uint64_t total = 0;
    for (const CopcNode& node : file.nodes()) {
        if (by_resolution && node.key.depth > max_depth)
            continue;
        if (!copc_node_meets_request(file, node, request))
            continue;
        nodes.push_back(node);
        total += node.point_count;
    }
    // This order decides which points a limit keeps: coarse levels come first, so a small limit
    // yields a thin overview rather than one dense corner.
    std::sort(nodes.begin(), nodes.end(), copc_node_before);

    const std::uint64_t limit = request.max_points;
    // An upper bound when a box is set, since nodes count in full here and points outside the box
    // are dropped later. A total of 10 million with a limit of 1 million reserves 1 million.
    const std::uint64_t reserve = limit > 0 ? std::min(total, limit) : total;
    if (!check_allocation(reserve * sizeof(Point), "the COPC points", &error))
        return false;
    out.reserve(static_cast<std::size_t>(reserve));

    PointCloudLoadTransform conversion;
    conversion.force8bit = request.eight_bit_colour;
    const int workers = worker_count();
    std::size_t next = 0;
    while (next < nodes.size() && (limit == 0 || out.size() < limit)) {
        std::size_t end = next;
        std::uint64_t batch_points = 0;
        // A batch closes at four nodes per worker or once the point budget is reached. The budget
        // is tested before a node is added, so the last may overshoot: nodes of 3.9 and 0.5
        // million points share a batch of 4.4 million.
        while (end < nodes.size() && end - next < static_cast<std::size_t>(4 * workers) &&
               (end == next || batch_points < kBatchPointBudget)) {
            batch_points += nodes[end].point_count;
            ++end;
        }
        // Sized before the workers start, and each index is written by one worker, so the slots
        // need no lock.
        std::vector<std::vector<Point>> results(end - next);
        std::vector<std::string> errors(end - next);
        std::atomic<bool> failed{false};
        parallel_for(
            end - next, workers,
            [&](std::uint64_t begin, std::uint64_t stop) {
                std::vector<std::uint8_t> records;
                las::LasPoint lp;
                // The flag is looked at between nodes, so after one failure the other workers
                // finish their current node and stop.
                for (std::uint64_t i = begin; i < stop && !failed.load(); ++i) {
                    if (!file.decode_node(nodes[next + i], records, &errors[i])) {
                        failed = true;
                        return;
                    }
                    const std::uint16_t length = file.record_length();
                    const std::uint64_t count = records.size() / length;
                    std::vector<Point>& points = results[i];
                    points.reserve(static_cast<std::size_t>(count));
                    for (std::uint64_t k = 0; k < count; ++k) {
                        las::unpack_point(records.data() + k * length, format, length, lp);
                        const double wx = static_cast<double>(lp.x) * header.scale_x + header.offset_x;
                        const double wy = static_cast<double>(lp.y) * header.scale_y + header.offset_y;
                        const double wz = static_cast<double>(lp.z) * header.scale_z + header.offset_z;
                        // Tests the exact world position before shift, scale and narrowing to
                        // float, because the request's box is in file coordinates. The node test
                        // was only a coarse filter.
                        if (request.use_bounds &&
                            !(wx >= request.min_x && wx <= request.max_x && wy >= request.min_y &&
                              wy <= request.max_y && wz >= request.min_z && wz <= request.max_z))
                            continue;
                        Point p;
                        // The shift is added in double before narrowing. Near 500000 a float moves
                        // in steps of about 0.03, while 501234.56 shifted by -501000 becomes
                        // 234.56 and keeps its fine digits.
                        p.x = static_cast<float>((wx + request.shift_x) * request.scale);
                        p.y = static_cast<float>((wy + request.shift_y) * request.scale);
                        p.z = static_cast<float>((wz + request.shift_z) * request.scale);
                        las_point_to_point(p, lp, format, conversion);
                        points.push_back(p);
                    }
                }
            },
            1);
        if (failed) {
            // Several nodes may have failed; the first message in node order is reported.
            for (const std::string& e : errors)
                if (!e.empty()) {
                    error = e;
                    break;
                }
            return false;
        }
        for (std::vector<Point>& points : results) {
            // The subtraction cannot wrap, since the loops go on only while out is below the
            // limit. With limit 100 and 70 points held, a node of 50 gives its first 30.
            const std::size_t room = limit > 0 ? static_cast<std::size_t>(limit - out.size()) : points.size();
            const std::size_t take = std::min(room, points.size());
            out.insert(out.end(), points.begin(), points.begin() + static_cast<std::ptrdiff_t>(take));
            if (limit > 0 && out.size() >= limit)
                break;
        }
        next = end;
    }
    // Follows from the point format, so it can be true even when no point was selected.
    has_colour = las_format_has_rgb(format);
    return true;
}

} // namespace

// Walks the record headers and seeks past their payloads, so a large file costs a few small reads.
// Unreadable files and files without the LAS signature give false with no reason.
bool is_copc_file(const std::filesystem::path& path) {
    // Opening a FIFO would block; the LAS reader refuses it with its reason.
    if (!special_file_kind(path).empty())
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    unsigned char head[104] = {};
    in.read(reinterpret_cast<char*>(head), sizeof(head));
    if (in.gcount() < static_cast<std::streamsize>(sizeof(head)) || std::memcmp(head, "LASF", 4) != 0)
        return false;
    const std::uint16_t header_size = get_u16(head + 94);
    const std::uint32_t offset_to_points = get_u32(head + 96);
    const std::uint32_t vlr_count = get_u32(head + 100);
    // The records lie between the header and the point data, so a header reaching the points
    // leaves no room for one.
    if (header_size < 100 || header_size >= offset_to_points)
        return false;

    std::uint64_t position = header_size;
    in.seekg(static_cast<std::streamoff>(position));
    for (std::uint32_t r = 0; r < vlr_count && in.good(); ++r) {
        // A record header must end before the point data.
        if (position + 54 > offset_to_points)
            break;
        unsigned char record[54] = {};
        in.read(reinterpret_cast<char*>(record), sizeof(record));
        if (in.gcount() != static_cast<std::streamsize>(sizeof(record)))
            break;
        // The name field is 16 bytes, padded with NUL or spaces. A name that fills it has no
        // terminator, so the length is capped to keep out the record id that follows.
        std::size_t id_length = 0;
        while (id_length < 16 && record[2 + id_length] != 0 && record[2 + id_length] != ' ')
            ++id_length;
        const std::string user_id(reinterpret_cast<const char*>(record + 2), id_length);
        const std::uint16_t record_id = get_u16(record + 18);
        const std::uint16_t length = get_u16(record + 20);
        if (user_id == "copc" && record_id == 1)
            return true;
        // Header and payload are skipped together: a record at 375 with 160 payload bytes puts the
        // next at 589.
        position += 54 + static_cast<std::uint64_t>(length);
        in.seekg(static_cast<std::streamoff>(position));
    }
    return false;
}

// The summary is reset first so that a failure leaves no earlier bounds. is_copc can still be true
// after a failure, when the record was found but the header could not be read.
bool read_copc_header(const std::filesystem::path& path, CopcSummary& out, std::string& error) {
    out = CopcSummary{};
    out.is_copc = is_copc_file(path);
    if (!out.is_copc) {
        error = "File does not contain the COPC info VLR.";
        return false;
    }
    // The summary is the header's count and bounds; no point is read.
    las::LasHeader header;
    std::string message;
    if (!las::read_las_header_block(path, header, nullptr, &message)) {
        error = "COPC metadata error: " + message;
        return false;
    }
    out.point_count = header.point_count();
    out.min_x = header.min_x;
    out.min_y = header.min_y;
    out.min_z = header.min_z;
    out.max_x = header.max_x;
    out.max_y = header.max_y;
    out.max_z = header.max_z;
    return true;
}

void set_copc_request_observer(CopcRequestObserver observer) { request_observer() = std::move(observer); }

bool read_copc_points(const std::filesystem::path& path, const CopcReadRequest& request, std::vector<Point>& out,
                      bool& has_colour, std::string& error) {
    out.clear();
    has_colour = false;
    // Runs before the file is looked at, so requests for files that turn out not to be COPC are
    // observed too.
    if (const CopcRequestObserver& observer = request_observer())
        observer(request);
    if (!is_copc_file(path)) {
        error = "Input is not COPC.";
        return false;
    }
    std::string message;
    if (!read_octree_points(path, request, out, has_colour, message)) {
        // Batches finished before the failure may already be in `out`; they are discarded and
        // their memory is released.
        out.clear();
        out.shrink_to_fit();
        has_colour = false;
        error = "COPC read failed: " + message;
        return false;
    }
    return true;
}

} // namespace tarvik
