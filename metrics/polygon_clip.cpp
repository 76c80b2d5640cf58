/*
 * Cuts LAS/LAZ sources by polygons and computes a metrics row per polygon from the same reading
 * pass. Each point passes a grid of polygon boxes, the exact polygon test and a duplicate check
 * between overlapping sources before it reaches the accumulators and outputs. The merged file is
 * written during the reading, while per-polygon records are packed into a buffer that can spill to
 * disk and become files one by one afterwards. An error during the reading ends it, yet rows are
 * still computed from what was gathered. Polygons, boxes, accumulators, buffers and per-polygon
 * paths share one index.
 */
#include "metrics/polygon_clip.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <functional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "metrics/polygon_cloud_metrics.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "runtime/atomic_file.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kProgressText = "Polygon clipping and Cloud Metrics";

// Starts inside out, so the first min/max against a real box replaces all four limits, and an
// untouched box counts as empty. A NaN limit makes it empty too, because the comparison fails.
struct Box {
    double min_x = kInf, min_y = kInf, max_x = -kInf, max_y = -kInf;
    bool empty() const { return !(min_x <= max_x && min_y <= max_y); }
    // Boxes that merely share an edge or a corner do intersect, in line with `contains`, which
    // includes its edges.
    bool intersects(const Box& o) const
    {
        return std::max(min_x, o.min_x) <= std::min(max_x, o.max_x) &&
               std::max(min_y, o.min_y) <= std::min(max_y, o.max_y);
    }
    bool contains(double x, double y) const { return x >= min_x && x <= max_x && y >= min_y && y <= max_y; }
};

Box polygon_box(const MetricPolygon& polygon)
{
    const MetricPolygonBox b = metric_polygon_box(polygon);
    return {b.min_x, b.min_y, b.max_x, b.max_y};
}

// Two points with equal keys are one point delivered by two overlapping sources.
struct DuplicateKey {
    std::int64_t x = 0, y = 0, z = 0;
    std::uint64_t gps_bits = 0;
    // Intensity, return number and number of returns in one word, filled in by the reading loop.
    std::uint32_t packed = 0;
    bool operator==(const DuplicateKey& o) const
    {
        return x == o.x && y == o.y && z == o.z && gps_bits == o.gps_bits && packed == o.packed;
    }
};

// Mixes the same five fields that operator== compares. A field hashed here but not compared there
// would let equal keys land in different buckets and duplicates go unnoticed.
struct DuplicateKeyHash {
    std::size_t operator()(const DuplicateKey& k) const
    {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::uint64_t v : {static_cast<std::uint64_t>(k.x), static_cast<std::uint64_t>(k.y),
                                static_cast<std::uint64_t>(k.z), k.gps_bits, static_cast<std::uint64_t>(k.packed)}) {
            h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        }
        return static_cast<std::size_t>(h);
    }
};

std::int64_t millimetres(double v)
{
    // Rounding absorbs small differences from sources with other scales and offsets: 12.3456 and
    // 12.3459 both become 12346.
    const double r = std::round(v * 1000.0);
    // Out-of-range values saturate, since the cast would be undefined for them. NaN fails the test
    // as well and ends at the minimum.
    if (!(r > -9.2e18 && r < 9.2e18))
        return r > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::string path_text(const fs::path& path) { return path.string(); }

// The key under which two spellings of one file compare equal.
std::string path_identity(const fs::path& path)
{
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist yet, which is the usual case for
    // an output. If it fails, the absolute path is tidied by its text alone.
    fs::path canonical = fs::weakly_canonical(path, ec);
    if (ec)
        canonical = fs::absolute(path, ec).lexically_normal();
    return canonical.generic_string();
}

bool same_file(const fs::path& a, const fs::path& b)
{
    // The text comparison also works for files that do not exist. The test below needs both to
    // exist and finds one file under two names, such as a hard link.
    if (path_identity(a) == path_identity(b))
        return true;
    std::error_code ec;
    return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec) && !ec;
}

bool quantise(double world, double scale, double offset, std::int32_t& out)
{
    // A zero scale would divide by zero, and an infinite or NaN one gives no usable position.
    if (!(scale != 0.0) || !std::isfinite(scale))
        return false;
    // World 123.456 with offset 100 and scale 0.01 gives 2345.6, stored as 2346. The negated range
    // test below also refuses NaN, and `out` is left untouched on failure.
    const double v = std::round((world - offset) / scale);
    if (!(v >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
          v <= static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

// The packed records of every per-polygon output, in reading order. They stay
// in memory up to a budget; beyond it every polygon's records so far are
// appended to one spill file, which is unlinked as soon as it is open, so
// nothing is left behind by a run that dies.
class ClipRecordBuffers {
public:
    // Sets up one slot per polygon and touches no disk; the spill file is created when the budget
    // is first exceeded.
    ClipRecordBuffers(std::size_t polygons, std::uint16_t record_length, fs::path folder, std::uint64_t budget)
        : record_length_(record_length), folder_(std::move(folder)), budget_(budget), memory_(polygons),
          blocks_(polygons), counts_(polygons, 0)
    {
    }
    // The file's name is normally removed by then, so closing it is what gives the disk space
    // back.
    ~ClipRecordBuffers()
    {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    // A copy would hold the same FILE pointer and close it a second time.
    ClipRecordBuffers(const ClipRecordBuffers&) = delete;
    ClipRecordBuffers& operator=(const ClipRecordBuffers&) = delete;

    // Counts every record added, whether still in memory, spilled or released, so it can tell an
    // empty polygon at any time.
    std::uint64_t count(std::size_t polygon) const { return counts_[polygon]; }

    // The record is stored before the budget is checked, so false means that a spill failed, not
    // that the record was refused. With a budget of 100 bytes and records of 34, the third record
    // brings 102 bytes and triggers the spill.
    bool add(std::size_t polygon, const std::uint8_t* record, std::string& error)
    {
        std::vector<std::uint8_t>& held = memory_[polygon];
        held.insert(held.end(), record, record + record_length_);
        ++counts_[polygon];
        held_bytes_ += record_length_;
        return held_bytes_ <= budget_ || spill(error);
    }

    // Hands every record of the polygon to `write`, in the order added.
    bool replay(std::size_t polygon, const std::function<bool(const std::uint8_t*)>& write, std::string& error)
    {
        std::vector<std::uint8_t> chunk;
        // Spilled blocks are older than anything still in memory, so they come first. A block
        // exists only after `spill` has opened the file, so `file_` is not null here.
        for (const Block& block : blocks_[polygon]) {
            if (fseeko(file_, static_cast<off_t>(block.offset), SEEK_SET) != 0) {
                error = spill_error("read");
                return false;
            }
            for (std::uint64_t done = 0; done < block.bytes;) {
                const std::uint64_t take = std::min<std::uint64_t>(block.bytes - done, kReplayBytes);
                chunk.resize(static_cast<std::size_t>(take));
                if (std::fread(chunk.data(), 1, chunk.size(), file_) != chunk.size()) {
                    error = spill_error("read");
                    return false;
                }
                for (std::size_t at = 0; at < chunk.size(); at += record_length_)
                    if (!write(chunk.data() + at))
                        return false;
                done += take;
            }
        }
        const std::vector<std::uint8_t>& held = memory_[polygon];
        for (std::size_t at = 0; at < held.size(); at += record_length_)
            if (!write(held.data() + at))
                return false;
        return true;
    }

    // The memory of a polygon whose file is written.
    void release(std::size_t polygon) { std::vector<std::uint8_t>().swap(memory_[polygon]); }

private:
    // One polygon's stretch of the spill file, as written by a single spill.
    struct Block {
        std::uint64_t offset = 0;
        std::uint64_t bytes = 0;
    };
    // Whole records, about a megabyte at a time.
    static constexpr std::uint64_t kReplayBytes = 1u << 20;

    // Reads errno, so it must be called right after the failing call, before anything else can
    // change it.
    std::string spill_error(const char* what) const
    {
        return std::string("Could not ") + what + " the clip spill file in " + path_text(folder_) + ": " +
               std::strerror(errno);
    }

    // Empties the memory of every polygon, not only of the one that grew, because the budget
    // covers their total. On failure some polygons may already be on disk and others not, so the
    // caller gives up on all of them.
    bool spill(std::string& error)
    {
        if (file_ == nullptr) {
            const fs::path path = temporary_output_path(folder_ / "clip_records.spill");
            file_ = std::fopen(path.c_str(), "w+b");
            if (file_ == nullptr) {
                error = spill_error("create");
                return false;
            }
            // On Linux an open file stays usable after its name is removed. A failed removal is
            // ignored, since the records can still be stored.
            std::error_code ec;
            fs::remove(path, ec);
        }
        for (std::size_t i = 0; i < memory_.size(); ++i) {
            std::vector<std::uint8_t>& held = memory_[i];
            if (held.empty())
                continue;
            // Always appends at the end of the written data. A stream open for both reading and
            // writing also needs a positioning call when it changes from one to the other.
            if (fseeko(file_, static_cast<off_t>(file_bytes_), SEEK_SET) != 0 ||
                std::fwrite(held.data(), 1, held.size(), file_) != held.size()) {
                error = spill_error("write");
                return false;
            }
            // Recorded only after the whole write succeeded, so no block points at bytes that were
            // refused.
            blocks_[i].push_back({file_bytes_, held.size()});
            file_bytes_ += held.size();
            // Swapping with an empty vector returns the memory; clear() would keep the capacity
            // and the budget would save nothing.
            std::vector<std::uint8_t>().swap(held);
        }
        // Writes may sit in the stream's buffer, so a full disk can show up only here. Reporting
        // it now stops the run before more records are gathered.
        if (std::fflush(file_) != 0) {
            error = spill_error("write");
            return false;
        }
        held_bytes_ = 0;
        return true;
    }

    std::uint16_t record_length_;
    fs::path folder_;
    std::uint64_t budget_;
    std::vector<std::vector<std::uint8_t>> memory_;
    // For each polygon its blocks in the order written, which is also the order its records were
    // added.
    std::vector<std::vector<Block>> blocks_;
    std::vector<std::uint64_t> counts_;
    // Total over all polygons since the last spill; this is what is held against the budget.
    std::uint64_t held_bytes_ = 0;
    std::FILE* file_ = nullptr;
    // End of the data written so far and the offset of the next block.
    std::uint64_t file_bytes_ = 0;
};

// The record as the per-polygon files store it: the source's record with its
// coordinates in the output header's scale and offset. False when the output
// cannot hold the position.
bool pack_clip_record(const las::LasHeader& header, const las::LasPoint& source, double x, double y, double z,
                      std::vector<std::uint8_t>& record)
{
    // Starts from a full copy so that all other fields of the point survive; only the three
    // coordinates are replaced.
    las::LasPoint out = source;
    if (!quantise(x, header.scale_x, header.offset_x, out.x) || !quantise(y, header.scale_y, header.offset_y, out.y) ||
        !quantise(z, header.scale_z, header.offset_z, out.z))
        return false;
    record.resize(header.point_data_record_length);
    las::pack_point(out, header.point_data_format, header.point_data_record_length, record.data());
    return true;
}

} // namespace

PolygonLazWriter::PolygonLazWriter() = default;
// A writer still open here is discarded rather than finished, so an error path can simply let it
// go out of scope.
PolygonLazWriter::~PolygonLazWriter() { discard_polygon_writer(*this); }
PolygonLazWriter::PolygonLazWriter(PolygonLazWriter&&) noexcept = default;
PolygonLazWriter& PolygonLazWriter::operator=(PolygonLazWriter&&) noexcept = default;

bool open_polygon_writer(PolygonLazWriter& writer, const fs::path& path, const las::LasHeader& header_template,
                         std::string& error)
{
    // Reusing a writer drops the output it still held; close it first if that output is wanted.
    discard_polygon_writer(writer);
    try {
        writer.writer = std::make_unique<las::LasWriter>();
    } catch (const std::bad_alloc&) {
        error = "Could not create LASzip writer";
        return false;
    }
    las::LasHeader header = header_template;
    // The template's counts describe the source file. They start from zero here because the output
    // holds a different set of points.
    header.legacy_point_count = 0;
    header.legacy_points_by_return.fill(0);
    header.extended_point_count = 0;
    header.extended_points_by_return.fill(0);
    if (!writer.writer->set_header(header)) {
        writer.writer.reset();
        error = "Could not copy LAS/LAZ header";
        return false;
    }
    if (!writer.writer->open_writer(path, true)) {
        // The message is built before the reset, because it takes its detail from the writer.
        error = las::with_writer_error("Could not open output " + path_text(path), *writer.writer);
        writer.writer.reset();
        return false;
    }
    writer.path = path;
    writer.count = 0;
    return true;
}

bool write_polygon_point(PolygonLazWriter& writer, const las::LasPoint& record, double x, double y, double z,
                         std::string& error)
{
    if (!writer.writer || !writer.writer->is_open()) {
        error = "Failed while writing " + path_text(writer.path);
        return false;
    }
    const las::LasHeader& h = writer.writer->header();
    las::LasPoint& out = writer.writer->point();
    // `out` refers to the writer's own point, which write_point stores. The whole record is copied
    // first and the coordinates are set afterwards; the other way round the copy would overwrite
    // them.
    out = record;
    // Sources may differ in scale and offset: the coordinates are re-quantised
    // with the output's own, and a position it cannot hold is a write failure.
    if (!quantise(x, h.scale_x, h.offset_x, out.x) || !quantise(y, h.scale_y, h.offset_y, out.y) ||
        !quantise(z, h.scale_z, h.offset_z, out.z) || !writer.writer->update_inventory() ||
        !writer.writer->write_point()) {
        error = las::with_writer_error("Failed while writing " + path_text(writer.path), *writer.writer);
        return false;
    }
    // Raised only after a successful write; the caller uses it to recognise an output without
    // points.
    ++writer.count;
    return true;
}

// Returns true when nothing is open, so a second call does no harm. The writer is let go even if
// closing fails, and `error` may be null.
bool close_polygon_writer(PolygonLazWriter& writer, std::string* error)
{
    if (!writer.writer)
        return true;
    bool ok = true;
    if (writer.writer->is_open() && !writer.writer->close_writer()) {
        ok = false;
        if (error)
            *error = las::with_writer_error("Failed while writing " + path_text(writer.path), *writer.writer);
    }
    writer.writer.reset();
    return ok;
}

// Does nothing without a writer, which lets the destructor and open_polygon_writer call it
// unconditionally.
void discard_polygon_writer(PolygonLazWriter& writer)
{
    if (!writer.writer)
        return;
    writer.writer->discard();
    writer.writer.reset();
}

std::vector<fs::path> polygon_clip_output_paths(const std::vector<MetricPolygon>& polygons, const ClipOutputSpec& spec)
{
    // Layout 1 gives one file per polygon, 2 one merged file, 3 both; with other values no path is
    // returned.
    const bool separate = spec.layout == 1 || spec.layout == 3;
    const bool merged = spec.layout == 2 || spec.layout == 3;
    const std::string prefix = sanitize_metric_name(spec.prefix);
    std::set<std::string> used;
    fs::path merged_path;
    if (merged) {
        merged_path = spec.merged_path.empty() ? spec.folder / (prefix + "_ALL_PLOTS.laz") : spec.merged_path;
        // The merged path is reserved before any polygon gets its name, so a polygon whose file
        // would have the same path receives a numbered one instead.
        used.insert(path_identity(merged_path));
    }
    std::vector<fs::path> paths;
    if (separate) {
        for (const MetricPolygon& polygon : polygons) {
            const std::string stem = prefix + "_" + sanitize_metric_name(polygon.name);
            fs::path candidate = spec.folder / (stem + ".laz");
            // Three polygons with the same stem S become S.laz, S_2.laz and S_3.laz. Names are
            // compared by path identity against all paths chosen so far.
            for (int k = 2; used.count(path_identity(candidate)) != 0; ++k)
                candidate = spec.folder / (stem + "_" + std::to_string(k) + ".laz");
            used.insert(path_identity(candidate));
            paths.push_back(candidate);
        }
    }
    // The merged path must stay last: callers take it with back() and use the positions before it
    // as polygon indices.
    if (merged)
        paths.push_back(merged_path);
    return paths;
}

void run_polygon_clip_and_metrics(CloudMetricsResult& result, const std::vector<fs::path>& sources,
                                  const std::vector<MetricPolygon>& polygons, const CloudMetricsParams& params,
                                  const ClipOutputSpec& spec, std::vector<fs::path>& outputs, std::string& error,
                                  const std::vector<MetricDefinition>& definitions, const ClipProgress& progress,
                                  const ClipPointObserver& observer, const ClipHeightFunction& height_of)
{
    result = CloudMetricsResult{};
    outputs.clear();
    error.clear();
    // Sets the error and also lists it among the messages. During the reading it only records the
    // failure; the loops must stop themselves by testing `error`.
    auto fail_early = [&](std::string text) {
        error = std::move(text);
        result.messages.push_back(error);
    };
    if (sources.empty())
        return fail_early("No LAS/LAZ sources were provided");
    if (polygons.empty())
        return fail_early("No polygon features were provided");
    const bool separate = spec.layout == 1 || spec.layout == 3;
    const bool merged = spec.layout == 2 || spec.layout == 3;
    {
        std::error_code ec;
        const bool needs_folder = separate || (merged && spec.merged_path.empty());
        // An empty folder is accepted only if no output has to be placed in it. Otherwise the
        // folder is created, and one that already exists is no error.
        if (spec.folder.empty() ? needs_folder : (fs::create_directories(spec.folder, ec), ec.value() != 0))
            return fail_early("Could not create polygon output directory");
    }

    // Polygon boxes, their union and the hash grid over it.
    const std::size_t np = polygons.size();
    std::vector<Box> boxes(np);
    Box all;
    for (std::size_t i = 0; i < np; ++i) {
        boxes[i] = polygon_box(polygons[i]);
        // A polygon without vertices stays out of the union and the grid, so it matches no point,
        // but it still gets its metrics row.
        if (boxes[i].empty())
            continue;
        all.min_x = std::min(all.min_x, boxes[i].min_x);
        all.min_y = std::min(all.min_y, boxes[i].min_y);
        all.max_x = std::max(all.max_x, boxes[i].max_x);
        all.max_y = std::max(all.max_y, boxes[i].max_y);
    }
    // Gives about as many cells as polygons: 10 polygons make a side of 4, so a grid of 4 x 4 over
    // the union box.
    const double side = std::max(std::ceil(std::sqrt(static_cast<double>(np))), 1.0);
    // The lower bound avoids a division by zero when all polygons lie on one vertical line; the
    // height has the same guard.
    const double cell_w = all.empty() ? 1.0 : std::max((all.max_x - all.min_x) / side, 1e-9);
    const double cell_h = all.empty() ? 1.0 : std::max((all.max_y - all.min_y) / side, 1e-9);
    // Must use the same formula as the filling loop below. A point exactly on the right edge of
    // the union may get column 4 in a 4-wide grid, and the polygon ending there was entered under
    // that column too.
    auto cell_key = [&](double x, double y) {
        const auto c = static_cast<std::int64_t>(std::floor((x - all.min_x) / cell_w));
        const auto r = static_cast<std::int64_t>(std::floor((y - all.min_y) / cell_h));
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(c)) << 32) |
               static_cast<std::uint64_t>(static_cast<std::uint32_t>(r));
    };
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> grid;
    for (std::size_t i = 0; i < np; ++i) {
        if (boxes[i].empty())
            continue;
        const auto c0 = static_cast<std::int64_t>(std::floor((boxes[i].min_x - all.min_x) / cell_w));
        const auto c1 = static_cast<std::int64_t>(std::floor((boxes[i].max_x - all.min_x) / cell_w));
        const auto r0 = static_cast<std::int64_t>(std::floor((boxes[i].min_y - all.min_y) / cell_h));
        const auto r1 = static_cast<std::int64_t>(std::floor((boxes[i].max_y - all.min_y) / cell_h));
        // The polygon is entered in every cell its box covers, so looking up the point's single
        // cell finds all candidates.
        for (std::int64_t c = c0; c <= c1; ++c)
            for (std::int64_t r = r0; r <= r1; ++r)
                grid[(static_cast<std::uint64_t>(static_cast<std::uint32_t>(c)) << 32) |
                     static_cast<std::uint64_t>(static_cast<std::uint32_t>(r))]
                    .push_back(static_cast<std::uint32_t>(i));
    }

    const std::set<std::string> required = required_point_attributes(params, definitions);
    std::vector<CloudMetricAccumulator> accs;
    accs.reserve(np);
    for (std::size_t i = 0; i < np; ++i)
        accs.emplace_back(params.strata.size(), required, params);

    // The first source's header is the template of every output.
    las::LasHeader first_header;
    {
        las::LasReader first;
        if (!first.open_reader(sources.front()))
            return fail_early("Could not open first LAS/LAZ source");
        first_header = first.header();
    }

    // No output may replace a source: its writer would be opened before the
    // source is read. Checked before anything is opened for writing.
    const std::vector<fs::path> paths = polygon_clip_output_paths(polygons, spec);
    for (const fs::path& out : paths)
        for (const fs::path& source : sources)
            if (same_file(out, source))
                return fail_early("Output " + path_text(out) + " would replace the source " + path_text(source));

    // The per-polygon files are written after the reading; a target that can
    // never be replaced (a folder, a device) is refused before it starts.
    if (separate)
        for (std::size_t i = 0; i < np; ++i) {
            std::string message;
            if (!check_output_target(paths[i], &message))
                return fail_early("Could not open output " + path_text(paths[i]) + ": " + message);
        }
    // Opened before the reading because its points are written as they come. Any early return
    // afterwards discards it through the destructor.
    PolygonLazWriter merged_writer;
    if (merged) {
        std::string message;
        if (!open_polygon_writer(merged_writer, paths.back(), first_header, message))
            return fail_early(message);
    }
    las::LasHeader clip_header = first_header;
    clip_header.legacy_point_count = 0;
    clip_header.legacy_points_by_return.fill(0);
    clip_header.extended_point_count = 0;
    clip_header.extended_points_by_return.fill(0);
    // Without separate files there are no slots, and the reading loop then never calls `add`.
    ClipRecordBuffers clips(separate ? np : 0, first_header.point_data_record_length, spec.folder,
                            spec.buffer_bytes);
    // Polygons whose records could not be stored get no file; a spill file that
    // failed may have lost records of any polygon.
    std::vector<std::uint8_t> clip_failed(separate ? np : 0, 0);
    bool spill_failed = false;
    std::vector<std::uint8_t> packed;

    // Header boxes of every source and the overlaps between them.
    const std::size_t ns = sources.size();
    std::vector<Box> source_boxes(ns);
    for (std::size_t s = 0; s < ns; ++s) {
        las::LasHeader header;
        std::string ignored;
        if (las::read_las_header_block(sources[s], header, nullptr, &ignored)) {
            source_boxes[s] = Box{header.min_x, header.min_y, header.max_x, header.max_y};
        } else {
            // A source whose header cannot be read gets an unlimited box, so it is not skipped as
            // lying outside, and a real failure is reported when it is opened.
            source_boxes[s] = Box{-kInf, -kInf, kInf, kInf};
        }
    }
    std::vector<std::vector<Box>> overlaps(ns);
    for (std::size_t a = 0; a < ns; ++a)
        for (std::size_t b = a + 1; b < ns; ++b) {
            const Box& p = source_boxes[a];
            const Box& q = source_boxes[b];
            // Sources spanning x 0 to 100 and 90 to 190 share the strip 90 to 100, noted for both.
            // Only points in such a strip are checked for duplicates, which keeps the key set
            // small.
            const Box cut{std::max(p.min_x, q.min_x), std::max(p.min_y, q.min_y), std::min(p.max_x, q.max_x),
                          std::min(p.max_y, q.max_y)};
            if (cut.min_x <= cut.max_x && cut.min_y <= cut.max_y) {
                overlaps[a].push_back(cut);
                overlaps[b].push_back(cut);
            }
        }

    // Lives across all sources, since the second copy of a point usually arrives with a later
    // file.
    std::unordered_set<DuplicateKey, DuplicateKeyHash> seen;
    std::vector<std::uint32_t> containing;
    const std::uint8_t first_format = first_header.point_data_format;
    const std::uint16_t first_length = first_header.point_data_record_length;
    const double source_count = static_cast<double>(std::max<std::size_t>(ns, 1));

    for (std::size_t s = 0; s < ns && error.empty(); ++s) {
        // An observer wants the points of every source, so with one present no source is skipped.
        bool touches = static_cast<bool>(observer);
        for (std::size_t i = 0; i < np && !touches; ++i)
            touches = !boxes[i].empty() && boxes[i].intersects(source_boxes[s]);
        if (!touches) {
            ++result.sources_skipped;
            continue;
        }
        const fs::path& path = sources[s];
        las::LasReader reader;
        if (!reader.open_reader(path)) {
            fail_early("Could not open " + path_text(path));
            break;
        }
        const las::LasHeader& header = reader.header();
        // The merged writer and the packed records both use the first source's record layout, so
        // every source that is read must match it.
        if (header.point_data_format != first_format || header.point_data_record_length != first_length) {
            fail_early("Catalog LAS headers use incompatible point formats for a single merged writer");
            break;
        }
        const std::uint64_t count = reader.point_count();
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!reader.read_point()) {
                fail_early("Read error in " + path_text(path));
                break;
            }
            if (progress && i > 0 && i % 250000 == 0) {
                const double done = static_cast<double>(i) / static_cast<double>(std::max<std::uint64_t>(count, 1));
                // Halfway through the second of four sources this reports (0.5 + 1) x 100 / 4 = 37
                // percent. A false return cancels: the error is set, but no message is listed.
                if (!progress(static_cast<int>((done + static_cast<double>(s)) * 100.0 / source_count),
                              kProgressText)) {
                    error = "Cancelled";
                    break;
                }
            }
            const las::LasPoint& p = reader.point();
            const double x = p.x * header.scale_x + header.offset_x;
            const double y = p.y * header.scale_y + header.offset_y;
            const double z = p.z * header.scale_z + header.offset_z;
            // Newer LAS point formats keep return numbers and classification in wider extended
            // fields; the flag tells which set is valid.
            const bool extended = p.extended_point_type != 0;
            const int return_number = extended ? p.extended_return_number : p.return_number;
            const int number_of_returns = extended ? p.extended_number_of_returns : p.number_of_returns;
            const int classification = extended ? p.extended_classification : p.classification;
            // Called before any filtering, so the observer also sees points outside the polygons
            // and duplicates.
            if (observer)
                observer(x, y, z, p.intensity, return_number, number_of_returns, classification, header.scale_x,
                         header.scale_y, header.offset_x, header.offset_y);
            ++result.points_scanned;
            // Has to come before the cell lookup: it holds the cell numbers within the grid and
            // drops NaN coordinates.
            if (all.empty() || !all.contains(x, y))
                continue;
            const auto found = grid.find(cell_key(x, y));
            if (found == grid.end())
                continue;
            containing.clear();
            // The cheap box test spares most candidates the walk along the polygon's edges.
            for (std::uint32_t pi : found->second)
                if (boxes[pi].contains(x, y) && polygon_contains_point(x, y, polygons[pi]))
                    containing.push_back(pi);
            if (containing.empty())
                continue;

            bool in_overlap = false;
            for (const Box& o : overlaps[s])
                in_overlap = in_overlap || o.contains(x, y);
            if (in_overlap) {
                DuplicateKey key;
                key.x = millimetres(x);
                key.y = millimetres(y);
                key.z = millimetres(z);
                // The time is compared by its bits, so the key needs no floating-point equality.
                std::memcpy(&key.gps_bits, &p.gps_time, sizeof key.gps_bits);
                // Intensity 500, return 2 of 3 gives 500 x 65536 + 2 x 256 + 3 = 32768515. The
                // parts do not overlap as long as the return numbers stay below 256.
                key.packed = static_cast<std::uint32_t>(p.intensity) * 65536u +
                             static_cast<std::uint32_t>(return_number) * 256u +
                             static_cast<std::uint32_t>(number_of_returns);
                // The copy read first wins, so the order of the sources decides whose record is
                // kept.
                if (!seen.insert(key).second) {
                    ++result.duplicates_skipped;
                    continue;
                }
            }

            // Without a height function the plain z stands in for the height, and height mode 1
            // then has no effect.
            const double hag = height_of ? height_of(x, y, z) : z;
            const double metric_height = (params.height_mode == 1 && height_of) ? hag : z;
            // The extended angle is stored in steps of 0.006 degrees: 2500 becomes 15. The older
            // field already holds whole degrees.
            const std::int32_t scan_angle =
                extended ? static_cast<std::int32_t>(std::lround(p.extended_scan_angle * 0.006))
                         : static_cast<std::int32_t>(p.scan_angle_rank);
            // Starts anew for each point. With `merged_once` a point inside two overlapping
            // polygons is written once to the merged file, otherwise once per polygon.
            bool written_to_merged = false;
            // After a write failure the point still reaches every polygon's
            // metrics; only the writing ends, and reading stops after it.
            for (std::uint32_t pi : containing) {
                accumulate_cloud_point(accs[pi], x, y, z, metric_height, hag, p.intensity, return_number,
                                       number_of_returns, classification, scan_angle, p.rgb[0], p.rgb[1], p.rgb[2],
                                       p.point_source_id, params);
                if (!error.empty())
                    continue;
                std::string message;
                if (separate) {
                    if (!pack_clip_record(clip_header, p, x, y, z, packed)) {
                        // Only this polygon loses its file; the others keep the records stored so
                        // far.
                        clip_failed[pi] = 1;
                        fail_early("Failed while writing " + path_text(paths[pi]));
                        continue;
                    }
                    if (!clips.add(pi, packed.data(), message)) {
                        spill_failed = true;
                        fail_early(message);
                        continue;
                    }
                }
                if (merged && !(spec.merged_once && written_to_merged)) {
                    if (!write_polygon_point(merged_writer, p, x, y, z, message)) {
                        fail_early(message);
                        continue;
                    }
                    written_to_merged = true;
                }
            }
            if (!error.empty())
                break;
        }
        reader.close_reader();
        if (!error.empty())
            break;
        if (progress && !progress(static_cast<int>(static_cast<double>(s + 1) * 100.0 / source_count),
                                  kProgressText)) {
            error = "Cancelled";
            break;
        }
    }

    // Outputs that received points (or every output when empty ones are kept)
    // are finished and listed; the others are never created.
    auto failed_output = [&](const std::string& message) {
        // Every failure is listed, but `error` keeps the first one, so a later write failure does
        // not hide why the reading ended.
        result.messages.push_back(message);
        if (error.empty())
            error = message;
    };
    // One per-polygon file at a time, its records in reading order; the first
    // that cannot be written (a full disk, say) ends the writing.
    auto write_clip_file = [&](std::size_t i, std::string& message) {
        // Local to the call, so each return before a successful close discards the unfinished
        // file.
        PolygonLazWriter w;
        if (!open_polygon_writer(w, paths[i], first_header, message))
            return false;
        const bool copied = clips.replay(
            i,
            [&](const std::uint8_t* record) {
                // The record was already packed with the output's scale and offset, so it is
                // written as it is, without a second rounding.
                if (!w.writer->write_record(record)) {
                    message = las::with_writer_error("Failed while writing " + path_text(w.path), *w.writer);
                    return false;
                }
                ++w.count;
                return true;
            },
            message);
        clips.release(i);
        if (!copied || !close_polygon_writer(w, &message))
            return false;
        // Listed only after a successful close, so `outputs` names finished files only.
        outputs.push_back(paths[i]);
        return true;
    };
    // Also runs after a cancel or a read error; the files then hold the points gathered up to that
    // moment.
    for (std::size_t i = 0; separate && !spill_failed && i < np; ++i) {
        if (clip_failed[i] || (clips.count(i) == 0 && !spec.keep_empty))
            continue;
        std::string message;
        if (!write_clip_file(i, message)) {
            failed_output(message);
            break;
        }
    }
    // Null when no merged file was asked for.
    if (merged_writer.writer) {
        std::string message;
        if (merged_writer.count == 0 && !spec.keep_empty)
            discard_polygon_writer(merged_writer);
        else if (close_polygon_writer(merged_writer, &message))
            outputs.push_back(paths.back());
        else
            failed_output(message);
    }

    // One row per polygon in input order, also for polygons without points and after an error in
    // the reading.
    for (std::size_t i = 0; i < np; ++i) {
        CloudMetricsRow row;
        compute_cloud_metrics(accs[i], polygons[i], params, definitions, row, result.messages);
        // A single accumulator over its sample limit marks the whole result as sampled.
        result.sampled = result.sampled || accs[i].sample_limit_exceeded;
        result.rows.push_back(std::move(row));
    }
}

} // namespace tarvik
