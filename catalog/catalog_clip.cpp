/*
 * Cuts the points of a set of tile clouds by polygons and writes those inside as LAZ files, one
 * per polygon or one for the whole set. The run first gathers the packed records of the points
 * inside in memory, within a byte budget, and starts writing only after the last tile has been
 * read, so a read error leaves no clip file behind. The first tile's header is the template for
 * all outputs, and points of tiles with another scale or offset are converted to it. Errors before
 * writing end the run through the result, while a failed write is noted on its own file and the
 * others go on.
 */
#include "catalog/catalog_clip.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "metrics/polygon_clip.h"
#include "metrics/polygon_cloud_metrics.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "runtime/memory_rule.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

// Starts inside out, so the first vertex sets both limits of each axis. A polygon without vertices
// keeps the inverted box, which holds no ordinary point and leaves the union of boxes unchanged.
// Edges count as inside in both tests.
struct Box {
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    bool contains(double x, double y) const { return !(x < min_x || x > max_x || y < min_y || y > max_y); }
    bool meets(const Box& o) const
    {
        return !(o.max_x < min_x || o.min_x > max_x || o.max_y < min_y || o.min_y > max_y);
    }
};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

// Compares the resolved paths first, because an output need not exist yet. The equivalence test
// then catches one existing file reached by two names, such as a hard link.
bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    if (fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) && !ec)
        return true;
    return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec) && !ec;
}

// Turns a coordinate into the stored integer: 500123.456 with scale 0.01 and offset 500000 gives
// 12345.6, rounded to 12346. On false, out is left untouched.
bool quantise(double world, double scale, double offset, std::int32_t& out)
{
    const double v = std::round((world - offset) / scale);
    // Tested before the cast, since converting a double outside the integer's range is undefined.
    // The negated form also rejects NaN, for which both comparisons are false.
    if (!(v >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
          v <= static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

// Exact equality is wanted: only then do the raw integers of one file mean the same positions
// under the other header.
bool same_quantisation(const las::LasHeader& a, const las::LasHeader& b)
{
    return a.scale_x == b.scale_x && a.scale_y == b.scale_y && a.scale_z == b.scale_z && a.offset_x == b.offset_x &&
           a.offset_y == b.offset_y && a.offset_z == b.offset_z;
}

// The records one output file receives, packed in the template's format.
struct ClipList {
    // Records lie back to back, each as long as the template header's record length, so byte n *
    // length starts record n.
    std::vector<std::uint8_t> records;
    std::uint64_t count = 0;
};

// Runs on several threads at once, so it reports only through its own file entry. That entry
// counts as written only after the close has succeeded too.
void write_clip_file(const las::LasHeader& header, const ClipList& list, CatalogClipFile& file)
{
    PolygonLazWriter writer;
    std::string error;
    if (!open_polygon_writer(writer, file.path, header, error)) {
        file.error = error;
        return;
    }
    const std::size_t length = header.point_data_record_length;
    for (std::size_t at = 0; at < list.records.size(); at += length)
        if (!writer.writer->write_record(list.records.data() + at)) {
            file.error = las::with_writer_error("Failed while writing " + file.path.string(), *writer.writer);
            return; // the writer's destructor drops the unfinished output
        }
    if (!close_polygon_writer(writer, &error)) {
        file.error = error;
        return;
    }
    file.written = true;
}

} // namespace

// Works byte by byte, so a letter of two bytes in UTF-8 becomes two underscores. "Plot 7 (a)"
// gives "Plot_7__a": the trailing underscore goes, inner and leading ones stay. A name with
// nothing left becomes "polygon".
std::string catalog_clip_safe_name(const std::string& name)
{
    std::string safe = name;
    for (char& c : safe) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (!keep)
            c = '_';
    }
    while (!safe.empty() && safe.back() == '_')
        safe.pop_back();
    return safe.empty() ? std::string("polygon") : safe;
}

// Different names can become the same safe name; the id in front keeps their files apart as long
// as the ids differ.
std::string catalog_clip_file_name(std::int64_t id, const std::string& name)
{
    return "clip_" + std::to_string(id) + "_" + catalog_clip_safe_name(name) + ".laz";
}

// The first non-empty match wins. Empty values are passed over, so a polygon without a usable
// value keeps the name it had.
void apply_catalog_clip_name_field(std::vector<MetricPolygon>& polygons, const std::string& field)
{
    if (field.empty())
        return;
    for (MetricPolygon& polygon : polygons)
        for (const auto& [name, value] : polygon.attributes) // ascending byte order of the names
            if (!value.empty() && equal_ignoring_ascii_case(name, field)) {
                polygon.name = value;
                break;
            }
}

fs::path catalog_clip_output_folder(const std::string& output_directory, const fs::path& run_folder,
                                    const fs::path& products_folder)
{
    const fs::path own = products_folder / "Clip";
    if (output_directory.empty())
        return own;
    const fs::path chosen = fs::path(output_directory) / run_folder.filename();
    // The lowered copy with forward slashes serves only the test below; the folder returned keeps
    // its spelling.
    std::string text = chosen.generic_string();
    std::transform(text.begin(), text.end(), text.begin(), lower_ascii);
    // A node still pointing at the TarvikFlow products tree writes into the run.
    if (text.find("/tarvikflow/products/") != std::string::npos && text.find("clip") != std::string::npos)
        return own;
    return chosen;
}

// 16 threads with a cap of 8 and 3 files give 3 writers. A cap of 0 or less means no cap, and the
// result is at least 1 even without files.
int catalog_clip_writer_count(int hardware_threads, int cores_cap, std::size_t files)
{
    int n = std::max(hardware_threads, 1);
    if (cores_cap > 0)
        n = std::min(n, cores_cap);
    n = std::max(n, 1);
    if (files < static_cast<std::size_t>(n))
        n = static_cast<int>(std::max<std::size_t>(files, 1));
    return n;
}

CatalogClipResult run_catalog_clip_files(const CatalogClipRequest& request)
{
    CatalogClipResult result;
    if (request.tile_clouds.empty() || request.polygons.empty()) {
        result.error = request.tile_clouds.empty() ? "No normalized tile cloud to clip." : "No polygon to clip by.";
        return result;
    }
    const std::size_t np = request.polygons.size();
    std::vector<Box> boxes(np);
    Box all;
    for (std::size_t i = 0; i < np; ++i) {
        for (const auto& ring : request.polygons[i].rings)
            for (const auto& [x, y] : ring) {
                boxes[i].min_x = std::min(boxes[i].min_x, x);
                boxes[i].min_y = std::min(boxes[i].min_y, y);
                boxes[i].max_x = std::max(boxes[i].max_x, x);
                boxes[i].max_y = std::max(boxes[i].max_y, y);
            }
        all.min_x = std::min(all.min_x, boxes[i].min_x);
        all.min_y = std::min(all.min_y, boxes[i].min_y);
        all.max_x = std::max(all.max_x, boxes[i].max_x);
        all.max_y = std::max(all.max_y, boxes[i].max_y);
    }

    // The first tile cloud's header, with its CRS records, is every output's.
    las::LasHeader header;
    {
        // The header is copied out, so this reader can close at the end of the block before the
        // loop opens the same tile again.
        las::LasReader first;
        if (!first.open_reader(request.tile_clouds.front())) {
            result.error = "Could not open " + request.tile_clouds.front().string() + ": " + first.get_error();
            return result;
        }
        header = first.header();
    }
    const std::uint16_t length = header.point_data_record_length;

    const std::uint64_t budget =
        request.memory_budget > 0 ? request.memory_budget : tarvikAvailablePhysicalMemory() / 2;
    std::vector<ClipList> lists(request.separate ? np : 1);
    std::vector<std::uint8_t> packed(length);
    for (const fs::path& path : request.tile_clouds) {
        las::LasReader reader;
        if (!reader.open_reader(path)) {
            result.error = "Could not open " + path.string() + ": " + reader.get_error();
            return result;
        }
        const las::LasHeader& h = reader.header();
        // Comes before the format check, so a tile out of reach of the polygons cannot fail the
        // run by its format.
        if (!all.meets(Box{h.min_x, h.min_y, h.max_x, h.max_y}))
            continue; // no polygon reaches this tile
        // Records are appended as raw bytes and later walked in steps of the template's length, so
        // both format and length must agree.
        if (h.point_data_format != header.point_data_format || h.point_data_record_length != length) {
            result.error = path.string() + " stores its points in another format than " +
                           request.tile_clouds.front().string() + ".";
            return result;
        }
        const bool copy = same_quantisation(h, header);
        const std::uint64_t count = reader.point_count();
        for (std::uint64_t n = 0; n < count; ++n) {
            if (!reader.read_point()) {
                result.error = "Read error in " + path.string() + ": " + reader.get_error();
                return result;
            }
            ++result.points_read;
            const las::LasPoint& p = reader.point();
            const double x = p.x * h.scale_x + h.offset_x;
            const double y = p.y * h.scale_y + h.offset_y;
            if (!all.contains(x, y))
                continue;
            // np stands for "no polygon yet". The search stops at the first polygon that holds the
            // point, so where polygons overlap the earlier one in the request takes it, and a
            // combined file gets it once.
            std::size_t taker = np;
            for (std::size_t i = 0; i < np && taker == np; ++i)
                if (boxes[i].contains(x, y) && polygon_contains_point(x, y, request.polygons[i]))
                    taker = i;
            if (taker == np)
                continue;
            const std::uint8_t* record = reader.record().data();
            if (!copy) {
                // Another tile's scale or offset: the same position in the template's.
                las::LasPoint moved = p;
                const double z = p.z * h.scale_z + h.offset_z;
                if (!quantise(x, header.scale_x, header.offset_x, moved.x) ||
                    !quantise(y, header.scale_y, header.offset_y, moved.y) ||
                    !quantise(z, header.scale_z, header.offset_z, moved.z)) {
                    result.error = "A point of " + path.string() + " lies outside the range the clip files can store.";
                    return result;
                }
                las::pack_point(moved, header.point_data_format, length, packed.data());
                record = packed.data();
            }
            // Counts the record about to be added: with 30-byte records and a budget of 90, the
            // third still fits and the fourth ends the run.
            if ((result.points_clipped + 1) * length > budget) {
                result.error = "The points inside the polygons need more than the " + std::to_string(budget >> 20) +
                               " MiB of memory the clip may use.";
                return result;
            }
            ClipList& list = lists[request.separate ? taker : 0];
            list.records.insert(list.records.end(), record, record + length);
            ++list.count;
            ++result.points_clipped;
        }
    }

    // Grows in step with result.files, so entry i of both belongs together even though empty lists
    // are skipped. The pointers stay valid because lists is not resized any more.
    std::vector<const ClipList*> chosen;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (lists[i].count == 0)
            continue;
        CatalogClipFile file;
        if (request.separate) {
            file.polygon_id = request.polygons[i].id;
            file.path = request.folder / catalog_clip_file_name(request.polygons[i].id, request.polygons[i].name);
        } else {
            file.path = request.folder / "ALL_POLYGONS.laz";
        }
        file.points = lists[i].count;
        result.files.push_back(std::move(file));
        chosen.push_back(&lists[i]);
    }
    // No point inside a polygon is not an error: the result has neither files nor an error text.
    if (result.files.empty())
        return result;
    // All outputs are checked before the first is written, since writing over an input tile would
    // destroy it.
    for (const CatalogClipFile& file : result.files)
        for (const fs::path& cloud : request.tile_clouds)
            if (same_file(file.path, cloud)) {
                result.error = "The clip file " + file.path.string() + " would replace the tile cloud " +
                               cloud.string() + ".";
                result.files.clear();
                return result;
            }
    std::error_code ec;
    fs::create_directories(request.folder, ec); // a failure shows in every file's write

    // Files are handed out in increasing order; each thread writes only the
    // slots of the files it took.
    const int writers = request.writers > 0
                            ? std::min<int>(request.writers, static_cast<int>(result.files.size()))
                            : catalog_clip_writer_count(hardware_thread_count(), processing_cores_limit,
                                                        result.files.size());
    result.writers = writers;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < result.files.size(); i = next.fetch_add(1)) {
            // An exception leaving a thread's function would end the whole program, so it becomes
            // this file's error.
            try {
                write_clip_file(header, *chosen[i], result.files[i]);
            } catch (const std::exception& e) {
                result.files[i].error = e.what();
            }
        }
    };
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread is a writer as well; with one writer no thread is
    // started.
    for (int t = 1; t < writers; ++t)
        threads.emplace_back(work);
    work();
    // The threads use this function's locals by reference, and the file entries are complete only
    // once all have ended.
    for (std::thread& thread : threads)
        thread.join();
    return result;
}

} // namespace tarvik
