#include "pointcloud/spatial_las_reader.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "pointcloud/copc_file.h"
#include "pointcloud/copc_reader.h"
#include "pointcloud/las/las_messages.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/record_block_scan.h"
#include "pointcloud/spatial_index.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxPreviewBlocks = 384;
constexpr double kMinimumScale = 1e-15;

enum class ReadKind { Full, Compact, Class };

struct Messages {
    const char* open;
    const char* lax_read;
    const char* run_read;
    const char* block_seek;
    const char* block_read;
};

constexpr Messages kFullMessages{"Could not open spatial reader", "LAX indexed point read failed",
                                 las::kMsgReadFailed, las::kMsgBlockPreviewSeekFailed,
                                 las::kMsgBlockPreviewReadFailed};
constexpr Messages kCompactMessages{"Could not open compact XYZ spatial reader", "LAX indexed XYZ read failed",
                                    las::kMsgReadFailed, las::kMsgBlockPreviewXyzSeekFailed,
                                    las::kMsgBlockPreviewXyzReadFailed};
constexpr Messages kClassMessages{"Could not open compact XYZ/classification spatial reader",
                                  "LAX indexed XYZ/classification read failed", las::kMsgXyzClassReadFailed,
                                  las::kMsgBlockPreviewXyzSeekFailed, las::kMsgBlockPreviewXyzReadFailed};

// Coordinates of one record in the requested frame.
struct FrameCoordinates {
    float x, y, z;
};

FrameCoordinates frame_coordinates(const LaxRectangleReadOptions& o, double x, double y, double z) {
    if (!o.transform)
        return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    const double s = std::max(o.scale, kMinimumScale);
    return {static_cast<float>((x + o.shift_x) * s), static_cast<float>((y + o.shift_y) * s),
            static_cast<float>((z + o.shift_z) * s)};
}

std::uint8_t stored_class(const las::LasPoint& p, std::uint8_t format) {
    return format >= 6 ? p.extended_classification : static_cast<std::uint8_t>(p.classification & 31);
}

std::uint8_t byte_of(std::uint8_t cls, std::uint8_t number, std::uint8_t count, RecordByte byte) {
    if (byte == RecordByte::GroundClass)
        return (cls == 2 || cls == 9) ? 1 : 0;
    return hidden_return(number, count) ? 0 : 1;
}

std::uint8_t record_byte(const las::LasPoint& p, std::uint8_t format, RecordByte byte) {
    const bool extended = format >= 6;
    const std::uint8_t number = extended ? p.extended_return_number : static_cast<std::uint8_t>(p.return_number & 7);
    const std::uint8_t count =
        extended ? p.extended_number_of_returns : static_cast<std::uint8_t>(p.number_of_returns & 7);
    return byte_of(stored_class(p, format), number, count, byte);
}

// The same byte of a point a COPC read decoded.
std::uint8_t point_byte(const Point& p, RecordByte byte) {
    return byte_of(p.classification, p.return_number, p.number_of_returns, byte);
}

struct FullSink {
    static constexpr ReadKind kind = ReadKind::Full;
    std::vector<Point>& out;
    PointCloudLoadTransform attributes;
    std::size_t size() const { return out.size(); }
    void append(const las::LasPoint& p, std::uint8_t format, const FrameCoordinates& c) {
        Point point;
        point.x = c.x;
        point.y = c.y;
        point.z = c.z;
        las_point_to_point(point, p, format, attributes);
        out.push_back(point);
    }
};

// Counts what a full read would return, keeping nothing.
struct CountSink {
    static constexpr ReadKind kind = ReadKind::Full;
    std::uint64_t count = 0;
    std::size_t size() const { return static_cast<std::size_t>(count); }
    void append(const las::LasPoint&, std::uint8_t, const FrameCoordinates&) { ++count; }
};

struct CompactSink {
    static constexpr ReadKind kind = ReadKind::Compact;
    std::vector<TerrainWorkPoint>& out;
    std::size_t size() const { return out.size(); }
    void append(const las::LasPoint&, std::uint8_t, const FrameCoordinates& c) {
        out.push_back(TerrainWorkPoint{c.x, c.y, c.z});
    }
};

struct ClassSink {
    static constexpr ReadKind kind = ReadKind::Class;
    std::vector<TerrainWorkPoint>& xyz;
    std::vector<std::uint8_t>* ground;
    std::vector<std::uint8_t>* classes;
    RecordByte byte;
    std::size_t size() const { return xyz.size(); }
    void append(const las::LasPoint& p, std::uint8_t format, const FrameCoordinates& c) {
        xyz.push_back(TerrainWorkPoint{c.x, c.y, c.z});
        if (ground)
            ground->push_back(record_byte(p, format, byte));
        if (classes)
            classes->push_back(stored_class(p, format));
    }
};

// Tells apart two returns that share a position: GPS time (-0 as 0),
// intensity, return number and count, hashed into one word.
std::uint64_t return_tag(double gps_time, std::uint16_t intensity, std::uint8_t return_number,
                         std::uint8_t number_of_returns) {
    const double t = gps_time == 0.0 ? 0.0 : gps_time;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &t, sizeof bits);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint64_t v : {bits, static_cast<std::uint64_t>(intensity) << 16 |
                                            static_cast<std::uint64_t>(return_number) << 8 | number_of_returns}) {
        h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h *= 0x100000001b3ull;
    }
    return h;
}

struct TaggedSink {
    static constexpr ReadKind kind = ReadKind::Compact;
    std::vector<TerrainWorkPoint>& xyz;
    std::vector<std::uint8_t>* ground;
    std::vector<std::uint64_t>& tags;
    RecordByte byte;
    std::vector<std::uint8_t>* classes;
    std::size_t size() const { return xyz.size(); }
    void append(const las::LasPoint& p, std::uint8_t format, const FrameCoordinates& c) {
        xyz.push_back(TerrainWorkPoint{c.x, c.y, c.z});
        if (ground)
            ground->push_back(record_byte(p, format, byte));
        if (classes)
            classes->push_back(stored_class(p, format));
        const bool extended = format >= 6;
        tags.push_back(return_tag(p.gps_time, p.intensity, extended ? p.extended_return_number : p.return_number,
                                  extended ? p.extended_number_of_returns : p.number_of_returns));
    }
};

// A read failure's text followed by the reader's cause (a damaged record
// names itself), when there is one.
std::string with_cause(const char* text, const las::LasReader& reader) {
    return reader.get_error().empty() ? std::string(text) : std::string(text) + ": " + reader.get_error();
}

template <typename Sink>
const Messages& messages_for() {
    if constexpr (Sink::kind == ReadKind::Full)
        return kFullMessages;
    else if constexpr (Sink::kind == ReadKind::Compact)
        return kCompactMessages;
    else
        return kClassMessages;
}

// The record loop shared by every path: test, convert and append.
template <typename Sink>
class RecordFeeder {
public:
    RecordFeeder(const LaxRectangleReadOptions& o, las::LasReader& reader, Sink& sink)
        : o_(o), reader_(reader), sink_(sink), h_(reader.header()), start_size_(sink.size()),
          sx_(o.exact_edges ? 0.0 : std::fabs(h_.scale_x)), sy_(o.exact_edges ? 0.0 : std::fabs(h_.scale_y)) {}

    // Reads up to `count` records from the reader's position, stopping early
    // once a non-zero budget of appended records is met; false on a read error.
    bool feed(std::uint64_t count, std::uint64_t budget = 0) {
        for (std::uint64_t k = 0; k < count; ++k) {
            if (!reader_.read_point())
                return false;
            take(reader_.point());
            if (budget_reached(budget))
                break;
        }
        return true;
    }
    void take(const las::LasPoint& p) {
        const double x = static_cast<double>(p.x) * h_.scale_x + h_.offset_x;
        const double y = static_cast<double>(p.y) * h_.scale_y + h_.offset_y;
        // Edges count as inside, widened by one coordinate unit unless the
        // request asks for its exact edges.
        if (o_.clip && !(x >= o_.min_x - sx_ && x <= o_.max_x + sx_ && y >= o_.min_y - sy_ && y <= o_.max_y + sy_))
            return;
        const double z = static_cast<double>(p.z) * h_.scale_z + h_.offset_z;
        sink_.append(p, h_.point_data_format, frame_coordinates(o_, x, y, z));
    }
    std::uint64_t appended() const { return sink_.size() - start_size_; }
    bool budget_reached(std::uint64_t budget) const { return budget != 0 && appended() >= budget; }

private:
    const LaxRectangleReadOptions& o_;
    las::LasReader& reader_;
    Sink& sink_;
    const las::LasHeader& h_;
    std::size_t start_size_;
    double sx_, sy_;
};

template <typename Sink>
bool read_copc(const fs::path& source, const LaxRectangleReadOptions& o, Sink& sink, std::string& error) {
    CopcReadRequest request;
    request.use_bounds = true;
    request.min_x = o.min_x;
    request.min_y = o.min_y;
    request.max_x = o.max_x;
    request.max_y = o.max_y;
    request.min_z = -1e300;
    request.max_z = 1e300;
    request.max_points = o.point_budget;
    request.eight_bit_colour = o.eight_bit_colour;
    if (o.transform) {
        request.shift_x = o.shift_x;
        request.shift_y = o.shift_y;
        request.shift_z = o.shift_z;
        request.scale = std::max(o.scale, kMinimumScale);
    }
    std::vector<Point> points;
    bool has_colour = false;
    if (!read_copc_points(source, request, points, has_colour, error))
        return false;
    for (const Point& p : points) {
        if constexpr (std::is_same_v<Sink, CountSink>) {
            ++sink.count;
        } else if constexpr (std::is_same_v<Sink, TaggedSink>) {
            sink.xyz.push_back(TerrainWorkPoint{p.x, p.y, p.z});
            if (sink.ground)
                sink.ground->push_back(point_byte(p, sink.byte));
            if (sink.classes)
                sink.classes->push_back(p.classification);
            sink.tags.push_back(return_tag(p.gps_time, p.intensity, p.return_number, p.number_of_returns));
        } else if constexpr (Sink::kind == ReadKind::Full) {
            sink.out.push_back(p);
        } else if constexpr (Sink::kind == ReadKind::Compact) {
            sink.out.push_back(TerrainWorkPoint{p.x, p.y, p.z});
        } else {
            sink.xyz.push_back(TerrainWorkPoint{p.x, p.y, p.z});
            if (sink.ground)
                sink.ground->push_back(point_byte(p, sink.byte));
            if (sink.classes)
                sink.classes->push_back(p.classification);
        }
    }
    return true;
}

} // namespace

std::vector<PreviewBlock> plan_preview_blocks(std::uint64_t total, std::uint64_t budget) {
    std::vector<PreviewBlock> blocks;
    if (total == 0 || budget == 0)
        return blocks;
    if (budget >= total) {
        blocks.push_back(PreviewBlock{0, total});
        return blocks;
    }
    const std::uint64_t g = std::min({kMaxPreviewBlocks, budget, total});
    const std::uint64_t length = (budget + g - 1) / g;
    const std::uint64_t half = length / 2;
    const std::uint64_t latest = total - std::min(length, total);
    for (std::uint64_t i = 0; i < g; ++i) {
        const auto centre = static_cast<std::uint64_t>((static_cast<double>(i) + 0.5) * static_cast<double>(total) /
                                                       static_cast<double>(g));
        std::uint64_t start = centre <= half ? 0 : centre - half;
        start = std::min(start, latest);
        const std::uint64_t len = std::min(total - start, length);
        if (len == 0)
            continue;
        if (!blocks.empty() && start <= blocks.back().offset + blocks.back().length) {
            const std::uint64_t end = std::max(blocks.back().offset + blocks.back().length, start + len);
            blocks.back().length = end - blocks.back().offset;
        } else {
            blocks.push_back(PreviewBlock{start, len});
        }
    }
    return blocks;
}

bool SpatialLasReader::open(const fs::path& source, const SpatialIndex* index, std::string& error) {
    if (!fs::exists(source)) {
        error = "Point-cloud file not found";
        return false;
    }
    source_ = source;
    index_ = index;
    bounds_known_ = false;
    copc_ = is_copc_file(source);
    if (copc_) {
        // A damaged cube would file the points in the wrong nodes; the points
        // themselves are still plain LAZ and are scanned instead.
        CopcFile copc;
        if (!copc.open(source, nullptr) && copc.cube_does_not_fit())
            copc_ = false;
    }
    LasHeaderInfo info;
    std::string ignored;
    if (read_las_header_cached(source, info, ignored) && info.point_count > 0 && info.max_x >= info.min_x &&
        info.max_y >= info.min_y) {
        const double pad_x = std::fabs(info.scale_x) * 2.0 + 1e-9;
        const double pad_y = std::fabs(info.scale_y) * 2.0 + 1e-9;
        padded_min_x_ = info.min_x - pad_x;
        padded_min_y_ = info.min_y - pad_y;
        padded_max_x_ = info.max_x + pad_x;
        padded_max_y_ = info.max_y + pad_y;
        bounds_known_ = true;
    }
    return true;
}

bool SpatialLasReader::rejected_early(const LaxRectangleReadOptions& o) const {
    return o.clip && bounds_known_ &&
           (padded_min_x_ > o.max_x || o.min_x > padded_max_x_ || padded_min_y_ > o.max_y || o.min_y > padded_max_y_);
}

template <typename Sink>
bool SpatialLasReader::read_las(const LaxRectangleReadOptions& o, Sink& sink, std::string& error) const {
    const Messages& text = messages_for<Sink>();
    bool lax_ok = o.use_index && o.clip;
    if constexpr (Sink::kind == ReadKind::Class)
        lax_ok = lax_ok && o.point_budget == 0;
    LaxIndex lax;
    if (lax_ok)
        lax_ok = check_lax_sidecar(source_, nullptr, &lax);

    las::LasReader reader;
    if (!reader.open_reader(source_)) {
        // The reader's cause (a damaged header names its field) follows the
        // familiar text, so the user learns what is wrong with the file.
        error = with_cause(text.open, reader);
        return false;
    }
    const las::LasHeader& h = reader.header();
    const double sx = std::fabs(h.scale_x);
    const double sy = std::fabs(h.scale_y);
    const bool covers_all = o.clip && o.min_x <= h.min_x + sx && o.max_x >= h.max_x - sx &&
                            o.min_y <= h.min_y + sy && o.max_y >= h.max_y - sy;
    const std::uint64_t count = h.point_count();
    RecordFeeder<Sink> feeder(o, reader, sink);

    if (lax_ok && !covers_all) {
        const double wx = Sink::kind == ReadKind::Full ? sx : std::max(sx, 1e-12);
        const double wy = Sink::kind == ReadKind::Full ? sy : std::max(sy, 1e-12);
        const std::vector<LaxInterval> intervals =
            lax.query_rect(o.min_x - wx, o.min_y - wy, o.max_x + wx, o.max_y + wy);
        const std::uint64_t budget = Sink::kind == ReadKind::Class ? 0 : o.point_budget;
        for (const LaxInterval& iv : intervals) {
            // A sidecar written for another version of the file may name points
            // past its end; those do not exist.
            if (iv.first >= count)
                break;
            const std::uint64_t last = std::min<std::uint64_t>(iv.last, count - 1);
            if (reader.current_index() != iv.first && !reader.seek_point(iv.first)) {
                error = text.lax_read;
                return false;
            }
            for (std::uint64_t i = iv.first; i <= last; ++i) {
                if (!reader.read_point()) {
                    error = with_cause(text.lax_read, reader);
                    return false;
                }
                feeder.take(reader.point());
                if (feeder.budget_reached(budget))
                    return true;
            }
        }
        return true;
    }

    std::vector<PointRun> runs;
    if (o.use_index && !lax_ok && index_ != nullptr)
        runs = index_->query_rect(o.min_x, o.min_y, o.max_x, o.max_y);
    else
        runs.push_back(PointRun{0, count});
    // Runs of an index made for another version of the file are held to the file.
    for (PointRun& run : runs) {
        run.first = std::min(run.first, count);
        run.count = std::min(run.count, count - run.first);
    }
    std::uint64_t total = 0;
    for (const PointRun& run : runs)
        total += run.count;

    const bool sampling = Sink::kind != ReadKind::Class && o.point_budget > 0 && o.point_budget < total;
    if (!sampling) {
        for (const PointRun& run : runs) {
            if (run.count == 0)
                continue;
            // Runs that follow on from the last one need no seek.
            if (reader.current_index() != run.first && !reader.seek_point(run.first)) {
                error = las::kMsgSeekFailed;
                return false;
            }
            if (!feeder.feed(run.count)) {
                error = with_cause(text.run_read, reader);
                return false;
            }
        }
        return true;
    }

    std::vector<std::uint64_t> run_start(runs.size());
    std::uint64_t at = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        run_start[r] = at;
        at += runs[r].count;
    }
    for (const PreviewBlock& block : plan_preview_blocks(total, o.point_budget)) {
        std::uint64_t offset = block.offset;
        std::uint64_t left = block.length;
        std::size_t r = static_cast<std::size_t>(
            std::upper_bound(run_start.begin(), run_start.end(), offset) - run_start.begin() - 1);
        while (left > 0 && r < runs.size()) {
            const std::uint64_t in_run = offset - run_start[r];
            const std::uint64_t take = std::min(runs[r].count - in_run, left);
            if (take > 0) {
                if (!reader.seek_point(runs[r].first + in_run)) {
                    error = text.block_seek;
                    return false;
                }
                // The budget is the most records one call appends, so a
                // stretch stops as soon as it is met.
                if (!feeder.feed(take, o.point_budget)) {
                    error = with_cause(text.block_read, reader);
                    return false;
                }
                if (feeder.budget_reached(o.point_budget))
                    return true;
            }
            offset += take;
            left -= take;
            ++r;
        }
        if (feeder.budget_reached(o.point_budget))
            return true;
    }
    return true;
}

bool SpatialLasReader::read_rect(const LaxRectangleReadOptions& o, std::vector<Point>& out, bool clear_first,
                                 std::string& error) const {
    if (clear_first)
        out.clear();
    if (rejected_early(o))
        return true;
    if (o.reserve_hint > 0)
        out.reserve(out.size() + o.reserve_hint);
    FullSink sink{out, {}};
    sink.attributes.import_intensity = (o.attribute_bits & kRectReadIntensity) != 0;
    sink.attributes.import_classification = (o.attribute_bits & kRectReadClassification) != 0;
    sink.attributes.import_rgb = (o.attribute_bits & kRectReadColour) != 0;
    sink.attributes.force8bit = o.eight_bit_colour;
    if (copc_)
        return read_copc(source_, o, sink, error);
    return read_las(o, sink, error);
}

bool SpatialLasReader::scan_rect(const LaxRectangleReadOptions& o, int workers, RectScanFrame& frame,
                                 const RectBlockSink& sink, std::string& error) const {
    frame = RectScanFrame{};
    if (o.point_budget != 0) {
        error = "A point budget cannot be met by a streaming rectangle scan.";
        return false;
    }
    if (rejected_early(o))
        return true;
    const int threads = workers > 0 ? workers : worker_count();
    const auto set_frame = [&](const las::LasHeader& h, double slack_x, double slack_y) {
        frame.point_format = h.point_data_format;
        frame.record_length = h.point_data_record_length;
        frame.scale_x = h.scale_x;
        frame.scale_y = h.scale_y;
        frame.scale_z = h.scale_z;
        frame.offset_x = h.offset_x;
        frame.offset_y = h.offset_y;
        frame.offset_z = h.offset_z;
        frame.clip = o.clip;
        frame.min_x = o.min_x - slack_x;
        frame.min_y = o.min_y - slack_y;
        frame.max_x = o.max_x + slack_x;
        frame.max_y = o.max_y + slack_y;
    };

    if (copc_) {
        // The nodes a COPC read decodes, each handed on whole; the box test
        // of a COPC read is exact at the edges.
        CopcFile file;
        std::string message;
        if (!file.open(source_, &message)) {
            error = "COPC read failed: " + message;
            return false;
        }
        CopcReadRequest request;
        request.use_bounds = o.clip;
        request.min_x = o.min_x;
        request.min_y = o.min_y;
        request.max_x = o.max_x;
        request.max_y = o.max_y;
        request.min_z = -1e300;
        request.max_z = 1e300;
        std::vector<CopcNode> nodes;
        for (const CopcNode& node : file.nodes())
            if (copc_node_meets_request(file, node, request))
                nodes.push_back(node);
        std::sort(nodes.begin(), nodes.end(), copc_node_before);
        set_frame(file.header(), 0.0, 0.0);
        const std::uint16_t length = file.record_length();
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex mutex;
        std::size_t first_failed = nodes.size();
        const int slots = static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(nodes.size(), threads)));
        parallel_for(
            static_cast<std::uint64_t>(slots), slots,
            [&](std::uint64_t begin, std::uint64_t end) {
                std::vector<std::uint8_t> records;
                for (std::uint64_t slot = begin; slot < end; ++slot)
                    for (std::size_t i = next++; i < nodes.size() && !failed.load(); i = next++) {
                        std::string node_error;
                        if (!file.decode_node(nodes[i], records, &node_error)) {
                            std::lock_guard<std::mutex> lock(mutex);
                            if (i < first_failed) {
                                first_failed = i;
                                message = node_error;
                            }
                            failed = true;
                            continue;
                        }
                        sink(static_cast<int>(slot), records.data(), records.size() / length);
                    }
            },
            1);
        if (failed) {
            error = "COPC read failed: " + message;
            return false;
        }
        return true;
    }

    bool lax_ok = o.use_index && o.clip;
    LaxIndex lax;
    if (lax_ok)
        lax_ok = check_lax_sidecar(source_, nullptr, &lax);
    las::LasReader reader;
    if (!reader.open_reader(source_)) {
        error = with_cause(kFullMessages.open, reader);
        return false;
    }
    const las::LasHeader& h = reader.header();
    const double sx = std::fabs(h.scale_x);
    const double sy = std::fabs(h.scale_y);
    const bool covers_all = o.clip && o.min_x <= h.min_x + sx && o.max_x >= h.max_x - sx &&
                            o.min_y <= h.min_y + sy && o.max_y >= h.max_y - sy;
    const std::uint64_t count = h.point_count();
    set_frame(h, o.exact_edges ? 0.0 : sx, o.exact_edges ? 0.0 : sy);

    std::vector<PointRun> runs;
    if (lax_ok && !covers_all) {
        for (const LaxInterval& iv : lax.query_rect(o.min_x - sx, o.min_y - sy, o.max_x + sx, o.max_y + sy)) {
            // A sidecar written for another version of the file may name points
            // past its end; those do not exist.
            if (iv.first >= count)
                break;
            const std::uint64_t last = std::min<std::uint64_t>(iv.last, count - 1);
            if (last >= iv.first)
                runs.push_back(PointRun{iv.first, last - iv.first + 1});
        }
    } else if (o.use_index && !lax_ok && index_ != nullptr) {
        runs = index_->query_rect(o.min_x, o.min_y, o.max_x, o.max_y);
    } else {
        runs.push_back(PointRun{0, count});
    }
    std::string message;
    if (!scan_record_blocks(reader, runs, threads, sink, message)) {
        error = std::string(kFullMessages.run_read) + (message.empty() ? "" : ": " + message);
        return false;
    }
    return true;
}

bool SpatialLasReader::read_rects_xyz(const std::vector<RectXyzTarget>& targets, std::string& error) const {
    if (copc_) {
        error = "A COPC source is read by its nodes, not in one pass.";
        return false;
    }
    for (const RectXyzTarget& t : targets)
        if (t.options.point_budget != 0 || !t.xyz) {
            error = "A shared pass cannot meet a point budget.";
            return false;
        }
    las::LasReader reader;
    if (!reader.open_reader(source_)) {
        error = with_cause(kCompactMessages.open, reader);
        return false;
    }
    const las::LasHeader& h = reader.header();
    const double sx = std::fabs(h.scale_x);
    const double sy = std::fabs(h.scale_y);
    const std::uint64_t count = h.point_count();

    // Each target's candidate records, chosen as its own read chooses them.
    LaxIndex lax;
    bool lax_loaded = false, lax_valid = false;
    struct Plan {
        const RectXyzTarget* target;
        std::vector<PointRun> runs;
        std::size_t at = 0;
        double sx, sy;
    };
    std::vector<Plan> plans;
    for (const RectXyzTarget& t : targets) {
        const LaxRectangleReadOptions& o = t.options;
        if (rejected_early(o))
            continue;
        Plan plan{&t, {}, 0, o.exact_edges ? 0.0 : sx, o.exact_edges ? 0.0 : sy};
        bool lax_ok = o.use_index && o.clip;
        if (lax_ok && !lax_loaded) {
            lax_valid = check_lax_sidecar(source_, nullptr, &lax);
            lax_loaded = true;
        }
        lax_ok = lax_ok && lax_valid;
        const bool covers_all = o.clip && o.min_x <= h.min_x + sx && o.max_x >= h.max_x - sx &&
                                o.min_y <= h.min_y + sy && o.max_y >= h.max_y - sy;
        if (lax_ok && !covers_all) {
            const double wx = std::max(sx, 1e-12), wy = std::max(sy, 1e-12);
            for (const LaxInterval& iv : lax.query_rect(o.min_x - wx, o.min_y - wy, o.max_x + wx, o.max_y + wy)) {
                if (iv.first >= count)
                    break;
                const std::uint64_t last = std::min<std::uint64_t>(iv.last, count - 1);
                if (last >= iv.first)
                    plan.runs.push_back(PointRun{iv.first, last - iv.first + 1});
            }
        } else if (o.use_index && !lax_ok && index_ != nullptr) {
            for (PointRun run : index_->query_rect(o.min_x, o.min_y, o.max_x, o.max_y)) {
                run.first = std::min(run.first, count);
                run.count = std::min(run.count, count - run.first);
                if (run.count > 0)
                    plan.runs.push_back(run);
            }
        } else if (count > 0) {
            plan.runs.push_back(PointRun{0, count});
        }
        // One pass keeps file order; an own read follows its runs' order.
        for (std::size_t k = 1; k < plan.runs.size(); ++k)
            if (plan.runs[k].first < plan.runs[k - 1].first + plan.runs[k - 1].count) {
                error = "The index runs are not in file order.";
                return false;
            }
        if (!plan.runs.empty())
            plans.push_back(std::move(plan));
    }

    // The records some target reads, as joined stretches.
    std::vector<PointRun> wanted;
    for (const Plan& plan : plans)
        wanted.insert(wanted.end(), plan.runs.begin(), plan.runs.end());
    std::sort(wanted.begin(), wanted.end(), [](const PointRun& a, const PointRun& b) { return a.first < b.first; });
    std::vector<PointRun> stretches;
    for (const PointRun& run : wanted) {
        if (!stretches.empty() && stretches.back().first + stretches.back().count >= run.first) {
            const std::uint64_t end = std::max(stretches.back().first + stretches.back().count, run.first + run.count);
            stretches.back().count = end - stretches.back().first;
        } else {
            stretches.push_back(run);
        }
    }

    for (const PointRun& stretch : stretches) {
        if (reader.current_index() != stretch.first && !reader.seek_point(stretch.first)) {
            error = las::kMsgSeekFailed;
            return false;
        }
        for (std::uint64_t i = stretch.first; i < stretch.first + stretch.count; ++i) {
            if (!reader.read_point()) {
                error = with_cause(kCompactMessages.lax_read, reader);
                return false;
            }
            const las::LasPoint& p = reader.point();
            const double x = static_cast<double>(p.x) * h.scale_x + h.offset_x;
            const double y = static_cast<double>(p.y) * h.scale_y + h.offset_y;
            bool z_known = false;
            double z = 0.0;
            for (Plan& plan : plans) {
                while (plan.at < plan.runs.size() && plan.runs[plan.at].first + plan.runs[plan.at].count <= i)
                    ++plan.at;
                if (plan.at == plan.runs.size() || i < plan.runs[plan.at].first)
                    continue;
                const LaxRectangleReadOptions& o = plan.target->options;
                if (o.clip && !(x >= o.min_x - plan.sx && x <= o.max_x + plan.sx && y >= o.min_y - plan.sy &&
                                y <= o.max_y + plan.sy))
                    continue;
                if (!z_known) {
                    z = static_cast<double>(p.z) * h.scale_z + h.offset_z;
                    z_known = true;
                }
                const FrameCoordinates c = frame_coordinates(o, x, y, z);
                const RectXyzTarget& t = *plan.target;
                t.xyz->push_back(TerrainWorkPoint{c.x, c.y, c.z});
                if (t.bytes)
                    t.bytes->push_back(record_byte(p, h.point_data_format, t.byte));
                if (t.classes)
                    t.classes->push_back(stored_class(p, h.point_data_format));
                if (t.tags) {
                    const bool extended = h.point_data_format >= 6;
                    t.tags->push_back(return_tag(p.gps_time, p.intensity,
                                                 extended ? p.extended_return_number : p.return_number,
                                                 extended ? p.extended_number_of_returns : p.number_of_returns));
                }
            }
        }
    }
    return true;
}

bool SpatialLasReader::count_rect(const LaxRectangleReadOptions& o, std::uint64_t& count, std::string& error) const {
    count = 0;
    if (rejected_early(o))
        return true;
    if (o.point_budget != 0) {
        CountSink sink;
        const bool ok = copc_ ? read_copc(source_, o, sink, error) : read_las(o, sink, error);
        count = sink.count;
        return ok;
    }
    // One counter per thread, each on its own cache line.
    struct alignas(64) Counter {
        std::uint64_t n = 0;
    };
    const int threads = worker_count();
    std::vector<Counter> counters(static_cast<std::size_t>(threads));
    RectScanFrame frame;
    const bool ok = scan_rect(
        o, threads, frame,
        [&](int slot, const std::uint8_t* records, std::uint64_t n) {
            std::uint64_t inside = 0;
            for (std::uint64_t k = 0; k < n; ++k) {
                const std::uint8_t* r = records + k * frame.record_length;
                inside += frame.inside(frame.x(r), frame.y(r)) ? 1 : 0;
            }
            counters[static_cast<std::size_t>(slot)].n += inside;
        },
        error);
    for (const Counter& c : counters)
        count += c.n;
    return ok;
}

bool SpatialLasReader::read_rect_replace(const LaxRectangleReadOptions& o, std::vector<Point>& out,
                                         std::string& error) const {
    return read_rect(o, out, true, error);
}

bool SpatialLasReader::read_rect_xyz(const LaxRectangleReadOptions& o, std::vector<TerrainWorkPoint>& out,
                                     std::string& error) const {
    if (rejected_early(o))
        return true;
    if (o.reserve_hint > 0)
        out.reserve(out.size() + o.reserve_hint);
    CompactSink sink{out};
    if (copc_)
        return read_copc(source_, o, sink, error);
    return read_las(o, sink, error);
}

bool SpatialLasReader::read_rect_xyz_class(const LaxRectangleReadOptions& o, std::vector<TerrainWorkPoint>& xyz,
                                           std::vector<std::uint8_t>& ground, std::string& error,
                                           RecordByte byte) const {
    return read_rect_xyz_bytes(o, xyz, &ground, nullptr, error, byte);
}

bool SpatialLasReader::read_rect_xyz_bytes(const LaxRectangleReadOptions& o, std::vector<TerrainWorkPoint>& xyz,
                                           std::vector<std::uint8_t>* ground, std::vector<std::uint8_t>* classes,
                                           std::string& error, RecordByte byte) const {
    if ((ground && xyz.size() != ground->size()) || (classes && xyz.size() != classes->size())) {
        error = "XYZ/ground append buffers are not aligned.";
        return false;
    }
    if (rejected_early(o))
        return true;
    if (o.reserve_hint > 0) {
        xyz.reserve(xyz.size() + o.reserve_hint);
        if (ground)
            ground->reserve(ground->size() + o.reserve_hint);
        if (classes)
            classes->reserve(classes->size() + o.reserve_hint);
    }
    ClassSink sink{xyz, ground, classes, byte};
    if (copc_)
        return read_copc(source_, o, sink, error);
    return read_las(o, sink, error);
}

bool SpatialLasReader::read_rect_xyz_tagged(const LaxRectangleReadOptions& o, std::vector<TerrainWorkPoint>& xyz,
                                            std::vector<std::uint8_t>* ground, std::vector<std::uint64_t>& tags,
                                            std::string& error, RecordByte byte,
                                            std::vector<std::uint8_t>* classes) const {
    if (xyz.size() != tags.size() || (ground && ground->size() != xyz.size()) ||
        (classes && classes->size() != xyz.size())) {
        error = "XYZ/tag append buffers are not aligned.";
        return false;
    }
    if (rejected_early(o))
        return true;
    TaggedSink sink{xyz, ground, tags, byte, classes};
    if (copc_)
        return read_copc(source_, o, sink, error);
    return read_las(o, sink, error);
}

} // namespace tarvik
