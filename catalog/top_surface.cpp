/*
 * Thins each catalog tile to the highest point of each grid cell and moves the results between
 * memory and a binary cache. The builder lists tiles that have no entry, and its threads claim
 * them one at a time, read them whole, thin them and publish the result. The entries in the
 * catalog are the shared state, and both the builder and the cache reader store them through one
 * function that takes the catalog's lock. Restoring the cache before building saves work, because
 * the builder skips tiles that already have an entry.
 */
#include "catalog/top_surface.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <unordered_map>

#include "catalog/process_cancel.h"
#include "catalog/detail/source_frame.h"
#include "pointcloud/las/detail/byte_io.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/spatial_las_reader.h"
#include "runtime/atomic_file.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using las::detail::load_le;
using las::detail::store_le;

// Three floats (12 bytes), a 16-bit intensity (2) and six single bytes make 20. The offsets in the
// writer and the reader must change together with this.
constexpr std::uint64_t kRecordBytes = 20;
constexpr std::uint64_t kMaxEntries = 10'000'000;
constexpr std::uint32_t kMaxPathBytes = 65'536;
constexpr std::uint64_t kMaxRecords = 100'000'000;

// Reads every point of one tile into the catalog's float frame; empty when
// the tile cannot be read (the builder reports nothing).
std::vector<Point> read_whole_tile(const StreamingProjectCatalog& catalog, std::uint64_t index) {
    const CatalogSource& source = catalog.sources[index];
    std::vector<Point> points;
    SpatialLasReader reader;
    std::string error;
    if (!reader.open(source.path, nullptr, error))
        return points;
    // The header's point count sizes the request before any point is read, so a tile too large for
    // memory comes back empty instead of failing halfway.
    if (!check_allocation(source.header.point_count * sizeof(Point), "the top surface of a tile", &error))
        return points;
    LaxRectangleReadOptions request;
    request.attribute_bits = 15;
    request.reserve_hint = source.header.point_count;
    // The whole tile is wanted, so neither the index nor clipping is used and no rectangle is set.
    request.use_index = false;
    request.clip = false;
    detail::set_frame(request, catalog.transform);
    if (!reader.read_rect_replace(request, points, error)) {
        // The caller takes any non-empty result for a complete tile, so points gathered before a
        // failure must not get out.
        points.clear();
        return points;
    }
    detail::finish_frame(points, 0, catalog.transform, static_cast<std::uint32_t>(index));
    return points;
}

// Workers finish in any order, and the first one may still have to size the list. Resizing can
// move the entries, so it happens under the same lock as the store. An existing entry for the
// index is replaced.
void publish_entry(StreamingProjectCatalog& catalog, std::uint64_t index, StreamingProjectCatalog::PointsPtr entry) {
    std::lock_guard lock(catalog.top_surface_lock);
    if (catalog.top_surface_entries.size() < catalog.sources.size())
        catalog.top_surface_entries.resize(catalog.sources.size());
    catalog.top_surface_entries[index] = std::move(entry);
}

// The error code form does not throw, so a missing or unreachable source gives -1 and the caller
// carries on.
std::int64_t file_size_or_minus_one(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}

} // namespace

// Up to 200 tiles get the full 20,000 cells each, 500 tiles get 8,000, and from 2,000 tiles on
// each gets 2,000. Beyond that the total grows past 4,000,000. A count of zero is taken as one to
// avoid dividing by zero.
std::uint64_t top_surface_cell_target(std::uint64_t source_count) {
    return std::clamp<std::uint64_t>(4'000'000 / std::max<std::uint64_t>(source_count, 1), 2'000, 20'000);
}

// Finds the extent, picks a square cell so that about the target number cover it, then keeps the
// index of the best point per cell. Indexes are stored rather than points, so each kept point is
// copied once, at the end.
std::vector<Point> highest_point_per_cell(const std::vector<Point>& points, std::uint64_t cell_target) {
    std::vector<Point> kept;
    if (points.empty())
        return kept;
    float min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
    for (const Point& p : points) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    const double n = static_cast<double>(std::max<std::uint64_t>(cell_target, 1));
    const double width = static_cast<double>(max_x) - min_x;
    const double height = static_cast<double>(max_y) - min_y;
    // The cell side is the square root of area per cell: an extent of 100 by 50 with a target of
    // 5,000 gives side 1. The two lower bounds keep the side above zero when the extent has no
    // area, so the divisions below stay valid.
    const double cell = std::max(std::sqrt(std::max(width * height, 1e-12) / n), 1e-6);
    // The extra column takes points lying exactly on the far edge: width 100 with side 1 gives
    // columns 0 to 100, so 101 in all.
    const auto columns = static_cast<std::uint64_t>(std::floor(width / cell)) + 1;
    const auto rows = static_cast<std::uint64_t>(std::floor(height / cell)) + 1;
    auto cell_of = [&](const Point& p) {
        // The cap guards against a quotient that rounds up past the last column, which would put
        // the point in the next row or outside the grid.
        const auto c = std::min(static_cast<std::uint64_t>((p.x - static_cast<double>(min_x)) / cell), columns - 1);
        const auto r = std::min(static_cast<std::uint64_t>((p.y - static_cast<double>(min_y)) / cell), rows - 1);
        return r * columns + c;
    };
    kept.reserve(static_cast<std::size_t>(n));
    // Points on one line (zero width or height) give the smallest cell and a
    // grid of billions of cells: such grids are kept sparse, in the same order.
    const std::uint64_t dense_limit = std::max<std::uint64_t>(4 * points.size(), 1u << 20);
    if (columns <= dense_limit / rows) {
        constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
        std::vector<std::uint64_t> best(columns * rows, kNone);
        for (std::uint64_t i = 0; i < points.size(); ++i) {
            std::uint64_t& slot = best[cell_of(points[i])];
            if (slot == kNone || points[i].z > points[slot].z)
                slot = i;
        }
        for (std::uint64_t slot : best)
            if (slot != kNone)
                kept.push_back(points[slot]);
    } else {
        std::unordered_map<std::uint64_t, std::uint64_t> best;
        for (std::uint64_t i = 0; i < points.size(); ++i) {
            const auto [it, fresh] = best.try_emplace(cell_of(points[i]), i);
            if (!fresh && points[i].z > points[it->second].z)
                it->second = i;
        }
        // Hash order is arbitrary, so sorting by cell number restores the row by row order of the
        // dense branch. Cell numbers are unique here, so the point index never decides the order.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ordered(best.begin(), best.end());
        std::sort(ordered.begin(), ordered.end());
        for (const auto& [key, slot] : ordered)
            kept.push_back(points[slot]);
    }
    return kept;
}

// Lists the missing tiles under the lock, then lets the workers read and thin without it. Tiles
// that gave no points are listed again on the next call.
void build_top_surface_overview(const std::shared_ptr<StreamingProjectCatalog>& catalog, int max_threads) {
    if (!catalog)
        return;
    std::vector<std::uint64_t> work;
    {
        std::lock_guard lock(catalog->top_surface_lock);
        for (std::uint64_t i = 0; i < catalog->sources.size(); ++i) {
            const CatalogSource& s = catalog->sources[i];
            if (s.cloud_optimized || s.clip_product)
                continue;
            if (i >= catalog->top_surface_entries.size() || !catalog->top_surface_entries[i])
                work.push_back(i);
        }
    }
    const std::uint64_t target = top_surface_cell_target(catalog->sources.size());
    // Each worker takes the next position with one atomic step, so no tile is handled twice and a
    // slow tile does not hold up the others.
    std::atomic<std::uint64_t> next{0};
    auto worker = [&] {
        for (;;) {
            // Checked before a position is claimed, so a tile already begun is still finished and
            // published.
            if (process_cancel_requested())
                return;
            const std::uint64_t position = next.fetch_add(1);
            if (position >= work.size())
                return;
            const std::uint64_t index = work[position];
            const std::vector<Point> points = read_whole_tile(*catalog, index);
            if (points.empty())
                continue;
            publish_entry(*catalog, index,
                          std::make_shared<const std::vector<Point>>(highest_point_per_cell(points, target)));
        }
    };
    // Three tiles with a limit of eight use three threads, two of them helpers. A limit of zero or
    // less still leaves the calling thread to do the work.
    const auto listed = static_cast<std::uint64_t>(std::max<std::size_t>(work.size(), 1));
    const auto threads = static_cast<std::uint64_t>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(static_cast<std::int64_t>(listed), max_threads)));
    std::vector<std::thread> helpers;
    for (std::uint64_t t = 1; t < threads; ++t)
        helpers.emplace_back(worker);
    worker();
    // The workers refer to local variables of this function, so all helpers must end before it
    // returns.
    for (std::thread& t : helpers)
        t.join();
}

// Writes one entry per source, including those without points, so that the entry count in the head
// matches what follows. Such an entry ends after its record count.
bool write_top_surface_cache(const StreamingProjectCatalog& catalog, const fs::path& path) {
    std::error_code ignored;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ignored);
    const double scale = catalog.transform.scale;
    auto write = [&](const fs::path& temporary, std::string*) {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        std::uint8_t head[16];
        std::memcpy(head, kTopSurfaceMagic, 8);
        store_le<std::uint64_t>(head + 8, catalog.sources.size());
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        std::vector<std::uint8_t> block;
        for (std::uint64_t i = 0; i < catalog.sources.size() && out; ++i) {
            const CatalogSource& source = catalog.sources[i];
            const std::string text = source.path.string();
            // Held in a local for the whole entry, so the count written and the records that
            // follow come from the same points.
            const StreamingProjectCatalog::PointsPtr entry = catalog.top_surface_entry(i);
            const std::uint64_t count = entry ? entry->size() : 0;
            std::uint8_t fields[24];
            store_le<std::uint32_t>(fields, static_cast<std::uint32_t>(text.size()));
            out.write(reinterpret_cast<const char*>(fields), 4);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            store_le<std::int64_t>(fields, file_size_or_minus_one(source.path));
            store_le<std::uint64_t>(fields + 8, count);
            out.write(reinterpret_cast<const char*>(fields), 16);
            if (count == 0)
                continue;
            const LasHeaderInfo& h = source.header;
            block.assign(count * kRecordBytes, 0);
            std::uint8_t* r = block.data();
            for (const Point& p : *entry) {
                // Back from the float frame to file coordinates, stored relative
                // to the tile's minimum so that 32-bit floats keep their detail.
                store_le<float>(r, static_cast<float>(p.x / scale - catalog.transform.shift_x - h.min_x));
                store_le<float>(r + 4, static_cast<float>(p.y / scale - catalog.transform.shift_y - h.min_y));
                store_le<float>(r + 8, static_cast<float>(p.z / scale - catalog.transform.shift_z - h.min_z));
                store_le<std::uint16_t>(r + 12, p.intensity);
                r[14] = p.classification;
                r[15] = p.red;
                r[16] = p.green;
                r[17] = p.blue;
                r[18] = p.has_rgb ? 1 : 0;
                r[19] = 0;
                r += kRecordBytes;
            }
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        }
        // Closing flushes buffered data, so a late write error shows in the stream state returned
        // next.
        out.close();
        return static_cast<bool>(out);
    };
    return write_output_atomically(path, write, nullptr);
}

// Walks the entries in file order. Each is either restored or skipped by its exact length, and the
// first one that cannot be followed ends the walk, since the start of the next would be unknown.
std::uint64_t read_top_surface_cache(StreamingProjectCatalog& catalog, const fs::path& path) {
    if (!check_regular_input(path, nullptr))
        return 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return 0;
    std::error_code ec;
    const std::uintmax_t file_bytes = fs::file_size(path, ec);
    if (ec)
        return 0;
    std::uint8_t head[16];
    if (!in.read(reinterpret_cast<char*>(head), 8) || std::memcmp(head, kTopSurfaceMagic, 8) != 0)
        return 0;
    if (!in.read(reinterpret_cast<char*>(head + 8), 8))
        return 0;
    const auto entries = load_le<std::uint64_t>(head + 8);
    if (entries > kMaxEntries)
        return 0;

    // Entries are matched by path and not by position, so a cache still serves after sources were
    // added, removed or reordered.
    std::unordered_map<std::string, std::uint64_t> index_of;
    for (std::uint64_t i = 0; i < catalog.sources.size(); ++i)
        index_of[catalog.sources[i].path.string()] = i;

    const double scale = catalog.transform.scale;
    std::uint64_t restored = 0;
    std::vector<std::uint8_t> block;
    std::string text;
    for (std::uint64_t e = 0; e < entries; ++e) {
        std::uint8_t fields[16];
        if (!in.read(reinterpret_cast<char*>(fields), 4))
            break;
        const auto length = load_le<std::uint32_t>(fields);
        if (length > kMaxPathBytes)
            break;
        text.resize(length);
        if (!in.read(text.data(), length) || !in.read(reinterpret_cast<char*>(fields), 16))
            break;
        const auto stored_size = load_le<std::int64_t>(fields);
        const auto count = load_le<std::uint64_t>(fields + 8);
        // This limit also keeps the byte count below, at most 2,000,000,000, from overflowing.
        if (count > kMaxRecords)
            break;
        // The records must be in the file before anything is sized by their
        // count: a damaged count ends the reading instead of a huge allocation.
        const std::streamoff at = in.tellg();
        // With 100 bytes left, 6 records need 120 and end the reading.
        if (at < 0 || count * kRecordBytes > file_bytes - static_cast<std::uintmax_t>(at))
            break;
        const auto found = index_of.find(text);
        // A stored size of -1 must not match a source whose size cannot be read now, hence the
        // test for zero or more.
        const bool wanted = found != index_of.end() && count > 0 && stored_size >= 0 &&
                            file_size_or_minus_one(catalog.sources[found->second].path) == stored_size &&
                            check_allocation(count * (kRecordBytes + sizeof(Point)), "a top-surface entry", nullptr);
        if (!wanted) {
            // Jumps over the unwanted records to the next entry's path length.
            if (!in.seekg(static_cast<std::streamoff>(count * kRecordBytes), std::ios::cur))
                break;
            continue;
        }
        block.resize(count * kRecordBytes);
        if (!in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size())))
            break;
        const std::uint64_t index = found->second;
        const LasHeaderInfo& h = catalog.sources[index].header;
        auto points = std::make_shared<std::vector<Point>>(count);
        const std::uint8_t* r = block.data();
        for (Point& p : *points) {
            // Reverses the writer's steps: with scale 1, shift -500,000 and minimum 500,000, a
            // stored 12.5 becomes 12.5 in the float frame.
            p.x = static_cast<float>((load_le<float>(r) + h.min_x + catalog.transform.shift_x) * scale);
            p.y = static_cast<float>((load_le<float>(r + 4) + h.min_y + catalog.transform.shift_y) * scale);
            p.z = static_cast<float>((load_le<float>(r + 8) + h.min_z + catalog.transform.shift_z) * scale);
            p.intensity = load_le<std::uint16_t>(r + 12);
            p.classification = r[14];
            p.red = r[15];
            p.green = r[16];
            p.blue = r[17];
            p.has_rgb = r[18] != 0 ? 1 : 0;
            // The index is not in the file; it comes from the present catalog, where the source
            // may hold another place than when the cache was written.
            p.source_index = static_cast<std::uint32_t>(index);
            r += kRecordBytes;
        }
        publish_entry(catalog, index, std::move(points));
        ++restored;
    }
    return restored;
}

} // namespace tarvik
