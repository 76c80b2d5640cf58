#include "pointcloud/las_tiles.h"
#include "pointcloud/spatial_index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <regex>

#include <cpl_conv.h>
#include <ogr_spatialref.h>

#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"
#include "pointcloud/las_output_rules.h"
#include "runtime/number_text.h"

namespace tarvik {

namespace {

constexpr const char* kOpeningText = "Opening indexed source records";
constexpr const char* kReadingText = "Reading indexed source records and writing compressed LAZ";
constexpr const char* kFinalizingText = "Finalizing compressed tile";
constexpr const char* kCancelledText = "Tile writing cancelled";

// Consecutive source points [first, first + count) to read.
struct TileRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// The point runs to read for a rectangle: the runs of the index cells the
// rectangle touches, or the whole source without an index. The rectangle test
// on each point decides what the tile holds, so the tile is the same either
// way; the index only cuts what is read.
std::vector<TileRun> tile_point_runs(const SpatialIndex* index, const las::LasHeader& header, double min_x,
                                     double min_y, double max_x, double max_y) {
    const std::uint64_t total = header.point_count();
    if (!index)
        return {TileRun{0, total}};
    std::vector<TileRun> runs;
    for (const PointRun& run : index->query_rect(min_x, min_y, max_x, max_y)) {
        if (run.first >= total || run.count == 0)
            continue;
        runs.push_back(TileRun{run.first, std::min(run.count, total - run.first)});
    }
    return runs;
}

std::vector<std::uint8_t> to_le_bytes(const std::vector<std::uint16_t>& values) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(values.size() * 2);
    for (std::uint16_t v : values) {
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return bytes;
}

} // namespace

bool has_projection_vlr(const las::LasHeader* header) {
    if (header == nullptr)
        return false;
    for (const las::LasVlr& vlr : header->vlrs)
        if (las::user_id_equals(vlr.user_id, las::kProjectionUserId))
            return true;
    // LAS 1.4 files may keep their WKT in an extended record; a second CRS
    // record beside it would contradict it.
    for (const las::LasEvlr& evlr : header->evlrs)
        if (las::user_id_equals(evlr.user_id, las::kProjectionUserId))
            return true;
    return false;
}

bool crs_info_from_text(const std::string& text, CrsInfo& out) {
    out = CrsInfo{};
    try {
        std::string input = text;
        static const std::regex epsg_pattern("EPSG:([0-9]+)", std::regex::icase);
        std::smatch match;
        if (std::regex_search(text, match, epsg_pattern))
            input = "EPSG:" + match[1].str();

        OGRSpatialReference srs;
        // A CRS text comes from users and files; it must not make GDAL open
        // files or reach the network.
        if (srs.SetFromUserInput(input.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) !=
            OGRERR_NONE)
            return false;
        char* wkt = nullptr;
        const OGRErr exported = srs.exportToWkt(&wkt);
        std::string wkt_text = wkt != nullptr ? wkt : "";
        CPLFree(wkt);
        if (exported != OGRERR_NONE || wkt_text.empty())
            return false;
        out.wkt = std::move(wkt_text);
        out.geographic = srs.IsGeographic() != 0;
        srs.AutoIdentifyEPSG();
        if (const char* code = srs.GetAuthorityCode(nullptr)) {
            const std::string_view digits(code);
            std::int32_t value = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec == std::errc() && end == digits.data() + digits.size())
                out.epsg = value;
        }
        return !out.wkt.empty();
    } catch (const std::exception&) {
        out = CrsInfo{};
        return false;
    }
}

std::vector<std::uint16_t> geo_key_directory_for(const CrsInfo& crs) {
    const std::uint16_t model = crs.geographic ? 2 : 1;
    const std::uint16_t key = crs.geographic ? 2048 : 3072;
    return {1, 1, 0, 3, 1024, 0, 1, model, 1025, 0, 1, 1, key, 0, 1, static_cast<std::uint16_t>(crs.epsg)};
}

bool write_las_tile(const std::filesystem::path& source, const SpatialIndex* index, double min_x, double min_y,
                    double max_x, double max_y, const std::filesystem::path& output, std::string& error,
                    const TileProgress& progress, const std::string& crs_text) {
    return write_las_tile(source, index, TileBounds{min_x, min_y, max_x, max_y, true, true}, output, error, progress,
                          crs_text);
}

bool write_las_tile(const std::filesystem::path& source, const SpatialIndex* index, const TileBounds& bounds,
                    const std::filesystem::path& output, std::string& error, const TileProgress& progress,
                    const std::string& crs_text) {
    const double min_x = bounds.min_x, min_y = bounds.min_y, max_x = bounds.max_x, max_y = bounds.max_y;
    error.clear();
    try {
        if (!std::isfinite(min_x) || !std::isfinite(min_y) || !std::isfinite(max_x) || !std::isfinite(max_y)) {
            error = "The tile rectangle must have finite corners.";
            return false;
        }
        std::error_code ec;
        if (std::filesystem::equivalent(source, output, ec)) {
            error = "The tile output must not replace its source: " + output.string();
            return false;
        }

        las::LasReader reader;
        if (!reader.open_reader(source)) {
            error = "Could not open tile reader/writer";
            return false;
        }
        las::LasHeader header = reader.header();

        // The CRS record is settled before anything is written, so that a
        // text GDAL cannot read is reported instead of giving a tile without CRS.
        enum class CrsRecord { None, Wkt, GeoKeys } record = CrsRecord::None;
        CrsInfo crs;
        if (!crs_text.empty() && !has_projection_vlr(&header)) {
            if (!crs_info_from_text(crs_text, crs)) {
                error = "The CRS text could not be read, so the tile would carry no CRS: " + crs_text;
                return false;
            }
            const bool las14 = header.version_major == 1 && header.version_minor >= 4;
            if (las14 || crs.epsg < 1 || crs.epsg > 65535) {
                record = CrsRecord::Wkt;
                if (las14)
                    header.global_encoding |= las::kGlobalEncodingWkt;
            } else {
                record = CrsRecord::GeoKeys;
            }
        }

        header.legacy_point_count = 0;
        header.legacy_points_by_return.fill(0);
        header.extended_point_count = 0;
        header.extended_points_by_return.fill(0);
        las::LasWriter writer;
        if (!writer.set_header(header)) {
            error = with_writer_error("Could not prepare the tile header for " + output.string(), writer);
            return false;
        }
        if (record != CrsRecord::None) {
            bool added = false;
            if (record == CrsRecord::Wkt) {
                std::vector<std::uint8_t> data(crs.wkt.begin(), crs.wkt.end());
                data.push_back(0);
                added = writer.add_vlr(las::kProjectionUserId, las::kWktRecordId, "OGC WKT", data);
            } else {
                added = writer.add_vlr(las::kProjectionUserId, las::kGeoKeyDirectoryRecordId, "GeoKeyDirectoryTag",
                                       to_le_bytes(geo_key_directory_for(crs)));
            }
            if (!added) {
                error = with_writer_error("Could not write the CRS into " + output.string(), writer);
                return false;
            }
        }
        if (!writer.open_writer(output, is_laz_path(output))) {
            error = with_writer_error("Could not create the tile file " + output.string(), writer);
            return false;
        }

        const std::vector<TileRun> runs = tile_point_runs(index, reader.header(), min_x, min_y, max_x, max_y);
        std::uint64_t total = 0;
        for (const TileRun& run : runs)
            total += run.count;
        const std::uint64_t interval = std::max<std::uint64_t>(total / 160, 10000);
        const auto report = [&](double fraction, const char* text) {
            if (progress && !progress(fraction, text)) {
                writer.discard();
                error = kCancelledText;
                return false;
            }
            return true;
        };

        if (!report(0.0, kOpeningText))
            return false;
        const las::LasHeader& source_header = reader.header();
        std::uint64_t i = 0;
        for (const TileRun& run : runs) {
            if (!reader.seek_point(run.first)) {
                writer.discard();
                error = "Seek failed";
                return false;
            }
            for (std::uint64_t k = 0; k < run.count; ++k) {
                if (!reader.read_record()) {
                    writer.discard();
                    error = "Read failed";
                    return false;
                }
                ++i;
                if ((i == total || i % interval == 0) &&
                    !report(static_cast<double>(i) / static_cast<double>(std::max<std::uint64_t>(total, 1)),
                            kReadingText))
                    return false;
                const std::uint8_t* record = reader.record().data();
                std::int32_t xi = 0, yi = 0;
                std::memcpy(&xi, record, 4);
                std::memcpy(&yi, record + 4, 4);
                const double x = xi * source_header.scale_x + source_header.offset_x;
                const double y = yi * source_header.scale_y + source_header.offset_y;
                const bool inside_x = min_x <= x && (x < max_x || (bounds.include_max_x && x == max_x));
                const bool inside_y = min_y <= y && (y < max_y || (bounds.include_max_y && y == max_y));
                if (inside_x && inside_y) {
                    if (!writer.update_inventory() || !writer.write_record(record)) {
                        error = with_writer_error("Tile write failed", writer);
                        writer.discard();
                        return false;
                    }
                }
            }
        }
        if (!report(1.0, kFinalizingText))
            return false;
        if (!writer.close_writer()) {
            error = with_writer_error("Could not finalize tile output", writer);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = std::string("Tile write failed: ") + e.what();
        return false;
    }
}

bool plan_tile_grid(double min_x, double min_y, double max_x, double max_y, double core, TileGrid& grid) {
    grid = TileGrid{};
    if (!std::isfinite(min_x) || !std::isfinite(min_y) || !std::isfinite(max_x) || !std::isfinite(max_y) ||
        !(core > 0.0))
        return false;
    const double columns = std::max(1.0, std::ceil((max_x - min_x) / core));
    const double rows = std::max(1.0, std::ceil((max_y - min_y) / core));
    if (!(columns * rows <= kMaxTileGridPositions))
        return false;
    grid = {min_x, min_y, max_x, max_y, core, static_cast<std::int32_t>(columns), static_cast<std::int32_t>(rows)};
    return true;
}

void tile_grid_core(const TileGrid& grid, std::int32_t row, std::int32_t column, double& x0, double& y0, double& x1,
                    double& y1) {
    x0 = grid.min_x + column * grid.core;
    y0 = grid.min_y + row * grid.core;
    x1 = std::min(grid.min_x + (column + 1) * grid.core, grid.max_x);
    y1 = std::min(grid.min_y + (row + 1) * grid.core, grid.max_y);
}

TileBounds tile_grid_bounds(const TileGrid& grid, std::int32_t row, std::int32_t column, double buffer) {
    constexpr double kFar = std::numeric_limits<double>::max();
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    tile_grid_core(grid, row, column, x0, y0, x1, y1);
    const bool last_column = column + 1 == grid.columns;
    const bool last_row = row + 1 == grid.rows;
    TileBounds bounds;
    bounds.min_x = column == 0 ? -kFar : x0 - buffer;
    bounds.min_y = row == 0 ? -kFar : y0 - buffer;
    bounds.max_x = last_column ? kFar : x1 + buffer;
    bounds.max_y = last_row ? kFar : y1 + buffer;
    bounds.include_max_x = last_column;
    bounds.include_max_y = last_row;
    return bounds;
}

std::string tile_file_name(const std::string& stem, double x0, double y0) {
    const auto rounded = [](double v) {
        const double r = std::round(v); // halves away from zero
        if (std::fabs(r) < 9.0e18)
            return std::to_string(static_cast<long long>(r));
        return format_fixed(r, 0);
    };
    return stem + "_" + rounded(x0) + "_" + rounded(y0) + ".laz";
}

bool tile_sources_share_stem(const std::vector<std::filesystem::path>& sources, std::filesystem::path& first,
                             std::filesystem::path& second) {
    std::map<std::string, const std::filesystem::path*> seen;
    for (const std::filesystem::path& source : sources) {
        const auto [it, inserted] = seen.emplace(source.stem().string(), &source);
        if (!inserted) {
            first = *it->second;
            second = source;
            return true;
        }
    }
    return false;
}

} // namespace tarvik
