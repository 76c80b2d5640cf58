#include "pointcloud/spatial_index.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/source_index_place.h"
#include "runtime/atomic_file.h"
#include "runtime/platform.h"
#include "runtime/signature_hash.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBuildingText = "Building spatial index";
constexpr const char* kReadyText = "Spatial index ready";
constexpr const char* kCancelledText = "Index build cancelled";

// floor(v) as a cell index; false when it does not fit the 32-bit signed range.
bool cell_of(double offset, double cell, std::int32_t& out) {
    const double f = std::floor(offset / cell);
    if (!(f >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
          f <= static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        return false;
    out = static_cast<std::int32_t>(f);
    return true;
}

// Cell index of a query edge, held within the 32-bit range so that a query far
// outside the source simply touches no stored cell.
std::int64_t query_cell(double offset, double cell) {
    const double f = std::floor(offset / cell);
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int64_t>(std::clamp(f, lo, hi));
}

template <typename T>
void put(std::string& bytes, T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.append(raw, sizeof(T));
}

template <typename T>
bool get(std::istream& in, T& value) {
    char raw[sizeof(T)];
    if (!in.read(raw, sizeof(T)))
        return false;
    std::memcpy(&value, raw, sizeof(T));
    return true;
}

static_assert(std::endian::native == std::endian::little, "the .tkx layout is little-endian");

} // namespace

fs::path spatial_index_path(const fs::path& source) {
    return source_index_file(source, ".tkx");
}

fs::path spatial_index_cache_path(const fs::path& folder, const fs::path& source) {
    return folder / (source_cache_prefix(source) + source.stem().native() + ".tkx");
}

bool SpatialIndex::build(const fs::path& source, double requested_cell_size, std::string& error,
                         const IndexBuildProgress& progress) {
    cell_map.clear();
    cell_size = requested_cell_size > 1.0 ? requested_cell_size : 1.0;
    // An infinite cell would put every point at NaN offsets.
    if (!std::isfinite(cell_size))
        cell_size = 1.0;

    if (!read_las_header_cached(source, header, error)) {
        error = "Could not open " + source.string() + " to build its index: " + error;
        return false;
    }
    source_size = static_cast<std::uint64_t>(fs::file_size(source));
    source_time = file_time_to_ticks(fs::last_write_time(source));

    las::LasReader reader;
    if (!reader.open_reader(source)) {
        const std::string& cause = reader.get_error();
        error = "Could not open " + source.string() + " to build its index" + (cause.empty() ? "" : ": " + cause);
        return false;
    }
    const las::LasHeader& h = reader.header();
    const std::uint64_t count = header.point_count;
    const std::uint64_t step = std::max<std::uint64_t>(count / 100, 1);
    if (progress && !progress(0.0, kBuildingText)) {
        error = kCancelledText;
        return false;
    }

    SpatialIndexCell* previous_cell = nullptr;
    std::uint64_t previous_key = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!reader.read_point()) {
            error = "Read failure while indexing";
            return false;
        }
        const las::LasPoint& p = reader.point();
        const double x = static_cast<double>(p.x) * h.scale_x + h.offset_x;
        const double y = static_cast<double>(p.y) * h.scale_y + h.offset_y;
        std::int32_t cx = 0, cy = 0;
        if (!cell_of(x - header.min_x, cell_size, cx) || !cell_of(y - header.min_y, cell_size, cy)) {
            error = "Point " + std::to_string(i) + " lies outside the indexable range of the cell grid";
            return false;
        }
        const std::uint64_t key = spatial_cell_key(cx, cy);
        if (previous_cell != nullptr && key == previous_key) {
            ++previous_cell->point_count;
            ++previous_cell->runs.back().count;
        } else {
            SpatialIndexCell& cell = cell_map[key];
            cell.cx = cx;
            cell.cy = cy;
            ++cell.point_count;
            cell.runs.push_back(PointRun{i, 1});
            previous_cell = &cell;
            previous_key = key;
        }
        if (progress && i % step == 0 &&
            !progress(static_cast<double>(i) / static_cast<double>(std::max<std::uint64_t>(count, 1)), kBuildingText)) {
            error = kCancelledText;
            return false;
        }
    }
    reader.close_reader();
    if (progress)
        progress(1.0, kReadyText);
    return true;
}

bool SpatialIndex::save(const fs::path& index_path, std::string& error) const {
    std::string bytes;
    bytes.append(kSpatialIndexMagic, 4);
    put(bytes, cell_size);
    put(bytes, source_size);
    put(bytes, source_time);
    put(bytes, header.point_count);
    put(bytes, header.min_x);
    put(bytes, header.min_y);
    put(bytes, header.max_x);
    put(bytes, header.max_y);
    put(bytes, static_cast<std::uint64_t>(cell_map.size()));
    for (const auto& [key, cell] : cell_map) {
        (void)key;
        put(bytes, cell.cx);
        put(bytes, cell.cy);
        put(bytes, cell.point_count);
        put(bytes, static_cast<std::uint64_t>(cell.runs.size()));
        for (const PointRun& run : cell.runs) {
            put(bytes, run.first);
            put(bytes, run.count);
        }
    }
    bool created = true;
    std::string write_error;
    const bool ok = write_output_atomically(
        index_path,
        [&](const fs::path& temporary, std::string* message) {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) {
                created = false;
                if (message)
                    *message = "Could not create the index " + index_path.string() + ": " + std::strerror(errno);
                return false;
            }
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.close();
            if (!out && message)
                *message = "Could not write index";
            return static_cast<bool>(out);
        },
        &write_error);
    if (!ok)
        error = write_error.empty() ? (created ? "Could not write the index " : "Could not create the index ") +
                                          index_path.string()
                                    : write_error;
    return ok;
}

bool load_spatial_index(SpatialIndex& index, const fs::path& index_path, std::string& error) {
    if (!check_regular_input(index_path, &error))
        return false;
    std::ifstream in(index_path, std::ios::binary);
    char magic[4] = {};
    if (!in || !in.read(magic, 4) || std::memcmp(magic, kSpatialIndexMagic, 4) != 0) {
        error = "Invalid Tarvik index";
        return false;
    }
    index.cell_map.clear();
    std::uint64_t cell_records = 0;
    if (!get(in, index.cell_size) || !get(in, index.source_size) || !get(in, index.source_time) ||
        !get(in, index.header.point_count) || !get(in, index.header.min_x) || !get(in, index.header.min_y) ||
        !get(in, index.header.max_x) || !get(in, index.header.max_y) || !get(in, cell_records)) {
        error = "Truncated Tarvik index";
        return false;
    }
    for (std::uint64_t c = 0; c < cell_records; ++c) {
        SpatialIndexCell cell;
        std::uint64_t runs = 0;
        if (!get(in, cell.cx) || !get(in, cell.cy) || !get(in, cell.point_count) || !get(in, runs)) {
            error = "Truncated Tarvik index";
            return false;
        }
        // Runs are read one by one, so a corrupt count ends at the file's end
        // instead of reserving memory for it.
        for (std::uint64_t r = 0; r < runs; ++r) {
            PointRun run;
            if (!get(in, run.first) || !get(in, run.count)) {
                error = "Truncated Tarvik index";
                return false;
            }
            cell.runs.push_back(run);
        }
        index.cell_map[spatial_cell_key(cell.cx, cell.cy)] = std::move(cell);
    }
    return true;
}

bool spatial_index_matches_source(const SpatialIndex& index, const fs::path& source) {
    if (!fs::exists(source))
        return false;
    return fs::file_size(source) == index.source_size &&
           file_time_to_ticks(fs::last_write_time(source)) == index.source_time;
}

std::vector<PointRun> SpatialIndex::query_rect(double min_x, double min_y, double max_x, double max_y) const {
    std::vector<PointRun> work;
    if (std::isnan(min_x) || std::isnan(min_y) || std::isnan(max_x) || std::isnan(max_y) || max_x < min_x ||
        max_y < min_y || cell_map.empty())
        return work;
    const double s = cell_size;
    const std::int64_t cx0 = query_cell(min_x - header.min_x, s);
    const std::int64_t cx1 = query_cell(max_x - header.min_x, s);
    const std::int64_t cy0 = query_cell(min_y - header.min_y, s);
    const std::int64_t cy1 = query_cell(max_y - header.min_y, s);
    const double range_cells = static_cast<double>(cx1 - cx0 + 1) * static_cast<double>(cy1 - cy0 + 1);
    if (range_cells <= static_cast<double>(cell_map.size())) {
        for (std::int64_t cy = cy0; cy <= cy1; ++cy)
            for (std::int64_t cx = cx0; cx <= cx1; ++cx) {
                const auto found = cell_map.find(
                    spatial_cell_key(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)));
                if (found != cell_map.end())
                    work.insert(work.end(), found->second.runs.begin(), found->second.runs.end());
            }
    } else {
        // A rectangle spanning more cells than exist: walking the stored cells
        // finds the same ones without visiting every empty key.
        for (const auto& [key, cell] : cell_map) {
            (void)key;
            if (cell.cx >= cx0 && cell.cx <= cx1 && cell.cy >= cy0 && cell.cy <= cy1)
                work.insert(work.end(), cell.runs.begin(), cell.runs.end());
        }
    }
    std::sort(work.begin(), work.end(), [](const PointRun& a, const PointRun& b) { return a.first < b.first; });
    std::vector<PointRun> merged;
    merged.reserve(work.size());
    for (const PointRun& run : work) {
        if (!merged.empty() && merged.back().first + merged.back().count >= run.first) {
            const std::uint64_t end = std::max(merged.back().first + merged.back().count, run.first + run.count);
            merged.back().count = end - merged.back().first;
        } else {
            merged.push_back(run);
        }
    }
    return merged;
}

std::vector<SpatialIndexCellCount> SpatialIndex::cells() const {
    std::vector<SpatialIndexCellCount> out;
    out.reserve(cell_map.size());
    for (const auto& [key, cell] : cell_map) {
        (void)key;
        out.push_back(SpatialIndexCellCount{cell.cx, cell.cy, cell.point_count});
    }
    return out;
}

std::vector<std::uint64_t> SpatialIndex::sample_runs(std::uint64_t n) const {
    std::vector<const SpatialIndexCell*> order;
    order.reserve(cell_map.size());
    for (const auto& [key, cell] : cell_map) {
        (void)key;
        if (!cell.runs.empty())
            order.push_back(&cell);
    }
    std::sort(order.begin(), order.end(), [](const SpatialIndexCell* a, const SpatialIndexCell* b) {
        return a->cy != b->cy ? a->cy < b->cy : a->cx < b->cx;
    });
    const std::uint64_t c = order.size();
    const std::uint64_t k = n != 0 ? std::min<std::uint64_t>(n, c) : c;
    const double step = static_cast<double>(c) / static_cast<double>(std::max<std::uint64_t>(k, 1));
    std::vector<std::uint64_t> out;
    out.reserve(k);
    for (std::uint64_t j = 0; j < k; ++j) {
        const auto stepped = static_cast<std::uint64_t>(static_cast<double>(j) * step);
        const std::uint64_t at = std::min<std::uint64_t>(stepped, c - 1);
        const PointRun& run = order[at]->runs.front();
        out.push_back(run.first + run.count / 2);
    }
    return out;
}

} // namespace tarvik
