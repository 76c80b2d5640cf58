#include "catalog/catalog_grid_tiles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>

#include "catalog/catalog_plan.h"
#include "pointcloud/las/las_point.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/overlap_duplicates.h"
#include "runtime/atomic_file.h"
#include "terrain/terrain_cache.h"

namespace fs = std::filesystem;

namespace tarvik {

namespace {

// The record of a finished cut in its folder: what it was cut from, and the
// files it made with their sizes.
constexpr const char* kCutRecordName = "grid_tiles.txt";

std::string number_text(double v)
{
    std::ostringstream out;
    out.precision(17);
    out << v;
    return out.str();
}

// Everything the cut depends on: the sources as they are on disk, the grid
// and the frame.
std::string cut_key(const std::vector<fs::path>& sources, const CatalogPlan& plan, const PointCloudLoadTransform& t)
{
    // "v2": the tiles hold a point that overlapping sources both deliver once.
    std::string key = "v2|grid=" + std::to_string(plan.cols) + "x" + std::to_string(plan.rows);
    for (const CatalogPlanTile& tile : plan.tiles)
        key += ";" + number_text(tile.min_x) + "," + number_text(tile.min_y) + "," + number_text(tile.max_x) + "," +
               number_text(tile.max_y);
    key += "|frame=" + number_text(t.shift_x) + "," + number_text(t.shift_y) + "," + number_text(t.scale);
    for (const fs::path& source : sources)
        key += "|" + source.string() + "=" + std::to_string(terrain_cache_source_fingerprint(source));
    return key;
}

// The cut the folder holds when it was made from the same key and every file
// is still there with its size.
bool earlier_cut(const fs::path& folder, const std::string& key, std::vector<CatalogGridTileFile>& tiles)
{
    std::ifstream in(folder / kCutRecordName, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line != key)
        return false;
    std::vector<CatalogGridTileFile> listed;
    std::uint32_t id = 0;
    std::uint64_t points = 0, bytes = 0, repeated = 0;
    while (in >> id >> points >> bytes >> repeated) {
        CatalogGridTileFile tile;
        tile.id = id;
        tile.path = folder / catalog_grid_tile_name(id);
        tile.points = points;
        tile.repeated = repeated;
        std::error_code ec;
        if (fs::file_size(tile.path, ec) != bytes || ec)
            return false;
        listed.push_back(tile);
    }
    if (!in.eof() || listed.empty())
        return false;
    tiles = std::move(listed);
    return true;
}

void remove_earlier_tiles(const fs::path& folder)
{
    std::error_code ec;
    fs::remove(folder / kCutRecordName, ec);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (catalog_grid_tile_id(it->path()) != 0)
            fs::remove(it->path(), ec);
}

// The cell of `v` on lines origin + k * size, k from 0 to count - 1, with the
// lines themselves (not the division) deciding a position near one.
std::int64_t grid_cell(const std::vector<double>& lines, double v)
{
    // lines[k] is the lower edge of cell k; the last cell is closed above.
    const auto above = std::upper_bound(lines.begin(), lines.end(), v);
    const std::int64_t cell = static_cast<std::int64_t>(above - lines.begin()) - 1;
    return std::clamp<std::int64_t>(cell, 0, static_cast<std::int64_t>(lines.size()) - 1);
}

bool regular_grid(const CatalogPlan& plan)
{
    return plan.rows >= 1 && plan.cols >= 1 &&
           plan.tiles.size() == static_cast<std::size_t>(plan.rows) * static_cast<std::size_t>(plan.cols);
}

// The lower edges of the plan's columns and rows.
void grid_lines(const CatalogPlan& plan, std::vector<double>& xs, std::vector<double>& ys)
{
    xs.clear();
    ys.clear();
    for (std::int32_t c = 0; c < plan.cols; ++c)
        xs.push_back(plan.tiles[static_cast<std::size_t>(c)].min_x);
    for (std::int32_t r = 0; r < plan.rows; ++r)
        ys.push_back(plan.tiles[static_cast<std::size_t>(r) * static_cast<std::size_t>(plan.cols)].min_y);
}

std::size_t tile_at(const std::vector<double>& xs, const std::vector<double>& ys, double x, double y)
{
    return static_cast<std::size_t>(grid_cell(ys, y) * static_cast<std::int64_t>(xs.size()) + grid_cell(xs, x));
}

// The core of plan tile `t` in file coordinates: its lower edges on its own
// grid lines, its upper edges on the next column's and row's (the plan's own
// maximum for the last ones).
CatalogRect file_core(const CatalogPlan& plan, std::size_t t, const PointCloudLoadTransform& transform)
{
    const std::size_t cols = static_cast<std::size_t>(plan.cols);
    const std::size_t col = t % cols, row = t / cols;
    const CatalogPlanTile& tile = plan.tiles[t];
    const double max_x = col + 1 < cols ? plan.tiles[t + 1].min_x : tile.max_x;
    const double max_y = row + 1 < static_cast<std::size_t>(plan.rows) ? plan.tiles[t + cols].min_y : tile.max_y;
    const double s = std::max(transform.scale, 1e-15);
    return {tile.min_x / s - transform.shift_x, tile.min_y / s - transform.shift_y, max_x / s - transform.shift_x,
            max_y / s - transform.shift_y};
}

// The source's header extent in the local frame, one scale step and two
// single-precision steps wider on every side, so that a point on its edge
// stays inside after both roundings.
OverlapSourceExtent local_extent(const las::LasHeader& h, const PointCloudLoadTransform& t)
{
    const double s = std::max(t.scale, 1e-15);
    // Two single-precision steps towards `direction` (+ or - infinity).
    const auto widened = [](double v, float direction) {
        float f = static_cast<float>(v);
        for (int i = 0; i < 2; ++i)
            f = std::nextafter(f, direction);
        return f;
    };
    const float down = -std::numeric_limits<float>::infinity();
    const float up = std::numeric_limits<float>::infinity();
    OverlapSourceExtent e;
    e.min_x = widened((h.min_x - std::fabs(h.scale_x) + t.shift_x) * s, down);
    e.min_y = widened((h.min_y - std::fabs(h.scale_y) + t.shift_y) * s, down);
    e.max_x = widened((h.max_x + std::fabs(h.scale_x) + t.shift_x) * s, up);
    e.max_y = widened((h.max_y + std::fabs(h.scale_y) + t.shift_y) * s, up);
    e.present = h.point_count() > 0 && e.min_x <= e.max_x && e.min_y <= e.max_y;
    return e;
}

} // namespace

std::string catalog_grid_tile_name(std::uint32_t id) { return "tile_" + std::to_string(id) + ".laz"; }

std::uint32_t catalog_grid_tile_id(const fs::path& path)
{
    const std::string name = path.filename().string();
    if (name.size() <= 9 || name.rfind("tile_", 0) != 0 || name.compare(name.size() - 4, 4, ".laz") != 0)
        return 0;
    const std::string digits = name.substr(5, name.size() - 9);
    if (digits.empty() || digits.size() > 9 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return static_cast<std::uint32_t>(std::stoul(digits));
}

std::size_t catalog_grid_tile_of(const CatalogPlan& plan, double x, double y)
{
    if (!regular_grid(plan))
        return plan.tiles.size();
    std::vector<double> xs, ys;
    grid_lines(plan, xs, ys);
    return tile_at(xs, ys, x, y);
}

namespace {

bool cut_into_tiles(const std::vector<fs::path>& sources, const CatalogPlan& plan,
                    const PointCloudLoadTransform& transform, const fs::path& folder,
                    std::vector<CatalogGridTileFile>& tiles, std::string& error, const std::atomic<bool>* stop,
                    const CatalogGridCutLimits& limits, CatalogGridCutStats& stats)
{
    error.clear();
    if (sources.empty()) {
        error = "No source to cut into tiles.";
        return false;
    }
    if (!regular_grid(plan)) {
        error = "The tile plan is not a regular grid.";
        return false;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        error = "Could not create the tile folder " + folder.string() + ": " + ec.message();
        return false;
    }
    const std::string key = cut_key(sources, plan, transform);
    if (earlier_cut(folder, key, tiles) &&
        std::all_of(tiles.begin(), tiles.end(),
                    [&plan](const CatalogGridTileFile& t) { return t.id >= 1 && t.id <= plan.tiles.size(); })) {
        for (CatalogGridTileFile& tile : tiles)
            tile.core = file_core(plan, tile.id - 1, transform);
        return true;
    }
    tiles.clear();
    remove_earlier_tiles(folder);

    // Every source must fit the first one's records unchanged.
    las::LasHeader first;
    std::vector<std::array<std::int64_t, 3>> steps; // offset difference in scale steps, per source
    std::vector<OverlapSourceExtent> extents;       // per source, local frame
    std::uint64_t all_records = 0; // by the headers, for the progress
    for (const fs::path& source : sources) {
        las::LasHeader h;
        std::string why;
        if (!las::read_las_header_block(source, h, nullptr, &why)) {
            error = "Could not read the header of " + source.string() + (why.empty() ? "" : ": " + why);
            return false;
        }
        all_records += h.point_count();
        if (steps.empty())
            first = h;
        if (h.point_data_format != first.point_data_format ||
            h.point_data_record_length != first.point_data_record_length || h.scale_x != first.scale_x ||
            h.scale_y != first.scale_y || h.scale_z != first.scale_z) {
            error = "The sources cannot share tile files: " + source.filename().string() +
                    " has another point format, record length or scale than " + sources.front().filename().string() +
                    ".";
            return false;
        }
        std::array<std::int64_t, 3> step{};
        const double offsets[3] = {h.offset_x - first.offset_x, h.offset_y - first.offset_y,
                                   h.offset_z - first.offset_z};
        const double scales[3] = {first.scale_x, first.scale_y, first.scale_z};
        for (int a = 0; a < 3; ++a) {
            const double s = offsets[a] / scales[a];
            if (!std::isfinite(s) || std::fabs(s - std::round(s)) > 1e-6 || std::fabs(s) > 4e9) {
                error = "The sources cannot share tile files: the offsets of " + source.filename().string() +
                        " are not a whole number of scale steps from those of " +
                        sources.front().filename().string() + ".";
                return false;
            }
            step[a] = static_cast<std::int64_t>(std::llround(s));
        }
        steps.push_back(step);
        extents.push_back(local_extent(h, transform));
    }
    // Where sources overlap, a point both deliver goes to the same tile
    // twice: the tile keeps the copy of the earlier source.
    const OverlapDuplicateRule overlap(extents, transform.scale);
    PointCloudLoadTransform full_fields;
    full_fields.shift_x = transform.shift_x;
    full_fields.shift_y = transform.shift_y;
    full_fields.shift_z = transform.shift_z;
    full_fields.scale = transform.scale;
    std::vector<OverlapDuplicateKeys> seen(overlap.any() ? plan.tiles.size() : 0);
    std::vector<std::uint64_t> repeated(plan.tiles.size(), 0);
    las::LasPoint decoded;

    las::LasHeader tile_header = first;
    tile_header.legacy_point_count = 0;
    tile_header.legacy_points_by_return.fill(0);
    tile_header.extended_point_count = 0;
    tile_header.extended_points_by_return.fill(0);
    const std::size_t budget = limits.max_open_files > 0 ? limits.max_open_files : kCatalogGridCutOpenFiles;

    // At most `budget` tile files are open at once. Each pass reads the
    // sources that still hold points of unwritten tiles, opens a file for
    // each new tile it meets while the budget allows, and finishes those
    // files at its end; the points of the tiles it had no room for wait for
    // the next pass. A tile's file is opened at its first point in source
    // order, so it receives its points in that order, whichever pass it is.
    std::vector<std::unique_ptr<las::LasWriter>> writers(plan.tiles.size());
    std::vector<std::uint64_t> counts(plan.tiles.size(), 0);
    std::vector<std::uint8_t> written(plan.tiles.size(), 0);
    std::vector<fs::path> finished; // the files of earlier passes
    // A cut that does not finish leaves no tile file behind: neither an open
    // one nor one an earlier pass completed.
    const auto abandon = [&writers, &finished]() {
        for (std::unique_ptr<las::LasWriter>& w : writers)
            if (w)
                w->discard();
        std::error_code ignored;
        for (const fs::path& f : finished)
            fs::remove(f, ignored);
    };
    const double s = std::max(transform.scale, 1e-15);
    std::vector<double> xs, ys;
    grid_lines(plan, xs, ys);
    std::vector<std::uint8_t> record;
    std::vector<std::uint8_t> pending(sources.size(), 1); // the source holds points of unwritten tiles
    stats.passes = 0;
    stats.peak_open_files = 0;
    std::uint64_t read_records = 0; // in the first pass
    std::uint64_t done_records = 0; // of the sources the first pass has read whole
    const auto tell = [&] {
        if (limits.progress && stats.passes == 1)
            limits.progress(all_records == 0 ? 1.0
                                             : std::min(1.0, static_cast<double>(read_records) /
                                                                 static_cast<double>(all_records)));
    };
    while (std::find(pending.begin(), pending.end(), 1) != pending.end()) {
        ++stats.passes;
        std::vector<std::uint8_t> left(sources.size(), 0);
        std::vector<std::size_t> opened;
        for (std::size_t k = 0; k < sources.size(); ++k) {
            if (!pending[k])
                continue;
            if (limits.tick)
                limits.tick(stats.passes);
            tell();
            if (stop && stop->load()) {
                abandon();
                error = "cancelled";
                return false;
            }
            las::LasReader reader;
            if (!reader.open_reader(sources[k])) {
                abandon();
                error = "Could not open " + sources[k].string() + ": " + reader.get_error();
                return false;
            }
            const las::LasHeader& h = reader.header();
            const std::uint64_t count = reader.point_count();
            read_records = done_records;
            for (std::uint64_t i = 0; i < count; ++i) {
                if ((i & 0xFFFF) == 0xFFFF) {
                    if (limits.tick)
                        limits.tick(stats.passes);
                    read_records = done_records + i + 1;
                    tell();
                    if (stop && stop->load()) {
                        abandon();
                        error = "cancelled";
                        return false;
                    }
                }
                if (!reader.read_record()) {
                    abandon();
                    error = "Could not read point " + std::to_string(i) + " of " + sources[k].string() + ": " +
                            reader.get_error();
                    return false;
                }
                const std::vector<std::uint8_t>& raw = reader.record();
                std::int32_t xyz[3];
                std::memcpy(xyz, raw.data(), sizeof xyz);
                const double x = (xyz[0] * h.scale_x + h.offset_x + transform.shift_x) * s;
                const double y = (xyz[1] * h.scale_y + h.offset_y + transform.shift_y) * s;
                const std::size_t t = tile_at(xs, ys, x, y);
                if (written[t])
                    continue;
                std::unique_ptr<las::LasWriter>& writer = writers[t];
                if (!writer) {
                    if (opened.size() >= budget) {
                        left[k] = 1;
                        continue;
                    }
                    writer = std::make_unique<las::LasWriter>();
                    const fs::path path = folder / catalog_grid_tile_name(plan.tiles[t].id);
                    if (!writer->set_header(tile_header) || !writer->open_writer(path, true)) {
                        error = las::with_writer_error("Could not create the tile file " + path.string(), *writer);
                        abandon();
                        return false;
                    }
                    opened.push_back(t);
                    stats.peak_open_files = std::max(stats.peak_open_files, opened.size());
                }
                if (overlap.any() && overlap.considered(k, static_cast<float>(x), static_cast<float>(y))) {
                    unpack_point(raw.data(), h.point_data_format, h.point_data_record_length, decoded);
                    Point p;
                    las_record_to_point(p, decoded, h, full_fields);
                    p.source_index = static_cast<std::uint32_t>(k);
                    if (overlap.repeated(p, seen[t])) {
                        ++repeated[t];
                        continue;
                    }
                }
                record = raw;
                bool moved = false;
                for (int a = 0; a < 3; ++a) {
                    if (steps[k][a] == 0)
                        continue;
                    const std::int64_t v = static_cast<std::int64_t>(xyz[a]) + steps[k][a];
                    if (v < std::numeric_limits<std::int32_t>::min() ||
                        v > std::numeric_limits<std::int32_t>::max()) {
                        abandon();
                        error = "The sources cannot share tile files: a point of " +
                                sources[k].filename().string() + " lies beyond the coordinate range of " +
                                sources.front().filename().string() + ".";
                        return false;
                    }
                    xyz[a] = static_cast<std::int32_t>(v);
                    moved = true;
                }
                if (moved)
                    std::memcpy(record.data(), xyz, sizeof xyz);
                if (!writer->write_record(record.data())) {
                    error = las::with_writer_error("Could not write the tile file for tile " +
                                                       std::to_string(plan.tiles[t].id),
                                                   *writer);
                    abandon();
                    return false;
                }
                ++counts[t];
            }
            done_records += count;
            read_records = done_records;
            tell();
        }
        if (stop && stop->load()) {
            abandon();
            error = "cancelled";
            return false;
        }
        // The pass's files are complete: every later point of their tiles
        // would have come after them in source order.
        for (const std::size_t t : opened) {
            const fs::path path = folder / catalog_grid_tile_name(plan.tiles[t].id);
            if (!writers[t]->close_writer()) {
                error = las::with_writer_error("Could not finish the tile file " + path.string(), *writers[t]);
                writers[t].reset();
                abandon();
                return false;
            }
            writers[t].reset();
            written[t] = 1;
            if (!seen.empty())
                OverlapDuplicateKeys().swap(seen[t]);
            finished.push_back(path);
        }
        pending = left;
    }
    std::string listing = key + "\n";
    for (std::size_t t = 0; t < plan.tiles.size(); ++t) {
        if (!written[t])
            continue;
        const fs::path path = folder / catalog_grid_tile_name(plan.tiles[t].id);
        tiles.push_back({plan.tiles[t].id, path, counts[t], file_core(plan, t, transform), repeated[t]});
        listing += std::to_string(plan.tiles[t].id) + " " + std::to_string(counts[t]) + " " +
                   std::to_string(fs::file_size(path, ec)) + " " + std::to_string(repeated[t]) + "\n";
    }
    // Without its record the cut is simply made again by the next run.
    std::string ignored;
    write_file_atomically(folder / kCutRecordName, listing, &ignored);
    return true;
}

} // namespace

bool write_catalog_grid_tiles(const std::vector<fs::path>& sources, const CatalogPlan& plan,
                              const PointCloudLoadTransform& transform, const fs::path& folder,
                              std::vector<CatalogGridTileFile>& tiles, std::string& error,
                              const std::atomic<bool>* stop, const CatalogGridCutLimits& limits,
                              CatalogGridCutStats* stats)
{
    tiles.clear();
    CatalogGridCutStats ignored;
    try {
        if (cut_into_tiles(sources, plan, transform, folder, tiles, error, stop, limits, stats ? *stats : ignored))
            return true;
    } catch (const std::exception& e) {
        error = std::string("Could not cut the sources into tiles: ") + e.what();
    }
    tiles.clear();
    return false;
}

} // namespace tarvik
