/*
 * Builds the final rasters of a run from its tiles' grids. catalog_final_grids tries to blend the
 * buffered tiles into one grid and otherwise keeps the core grids, so its result is a grid list in
 * the form write_catalog_final_mosaic takes. That function mosaics the list and writes it, leaving
 * a file already there alone when the bytes would be the same. Two text helpers extract an EPSG
 * code and describe a metrics grid as JSON.
 */
#include "catalog/catalog_final_mosaics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <regex>
#include <vector>

#include "catalog/catalog_dtm_mosaic.h"
#include "runtime/atomic_file.h"
#include "runtime/number_text.h"

namespace tarvik {
namespace {

// True when the two files hold the same bytes.
bool same_file_bytes(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(a, ec);
    // A difference in size, or a file whose size cannot be read, settles the answer without
    // opening either file.
    if (ec || std::filesystem::file_size(b, ec) != size || ec)
        return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    std::vector<char> block_a(1 << 16), block_b(1 << 16);
    // The last, short read fails the stream but still reports its bytes, so they are compared
    // before the loop ends: 100000 bytes come as 65536 and then 34464.
    while (in_a && in_b) {
        in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
        in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
        if (in_a.gcount() != in_b.gcount() ||
            !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin()))
            return false;
    }
    // A read error also ends the loop, but without end-of-file, and then counts as a difference.
    return in_a.eof() && in_b.eof();
}

constexpr double kResolutionTolerance = 1e-9;

// Quotes inside the text, as in a WKT definition, would end the JSON string early, so quotes and
// backslashes get a backslash in front.
std::string json_quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

// Buffered tiles supply the heights; the core mosaic supplies the extent and the holes. The
// highest buffered value per cell is gathered in `top`, then copied into the core mosaic's cells.
// `out` is assigned only on success.
bool blend_chm_tiles_max(const std::vector<MosaicGrid>& buffered, const std::vector<MosaicGrid>& cores,
                         MosaicGrid& out, std::string& error)
{
    if (buffered.empty() || cores.empty()) {
        error = "No buffered/core CHM tiles";
        return false;
    }
    MosaicGrid top;
    if (!plan_raster_mosaic(buffered, top, error))
        return false;
    const double cell = top.cell_size;
    const auto top_cols = static_cast<std::int64_t>(top.columns);
    const auto top_rows = static_cast<std::int64_t>(top.rows);
    for (const MosaicGrid& tile : buffered) {
        const std::int64_t col0 = std::llround((tile.origin_x - top.origin_x) / cell);
        const std::int64_t row0 = std::llround((tile.origin_y - top.origin_y) / cell);
        for (std::uint64_t i = 0; i < tile.rows; ++i) {
            const std::int64_t row = row0 + static_cast<std::int64_t>(i);
            if (row < 0 || row >= top_rows)
                continue;
            for (std::uint64_t j = 0; j < tile.columns; ++j) {
                const std::int64_t col = col0 + static_cast<std::int64_t>(j);
                if (col < 0 || col >= top_cols)
                    continue;
                const float value = tile.values[i * tile.columns + j];
                if (!tile.is_valid(value))
                    continue;
                float& target = top.values[static_cast<std::size_t>(row * top_cols + col)];
                // The first valid value replaces no-data, and later ones only when higher:
                // overlapping 12.5 and 14.0 leave 14.0 in either order.
                if (target == top.no_data || !std::isfinite(target) || target < value)
                    target = value;
            }
        }
    }
    MosaicGrid core;
    if (!mosaic_raster_tiles(cores, core, error))
        return false;
    // The copy below pairs cells by a shift of whole cells, which holds only when both grids share
    // one cell size.
    if (std::fabs(core.cell_size - cell) > kResolutionTolerance) {
        error = "Buffered and core CHM resolutions differ";
        return false;
    }
    // Position of the core box inside the buffered one, in cells: a margin of 5 with cells of 0.5
    // gives 10. The check that follows keeps the index into top.values in range for the whole copy
    // loop.
    const std::int64_t h = std::llround((core.origin_x - top.origin_x) / cell);
    const std::int64_t m = std::llround((core.origin_y - top.origin_y) / cell);
    if (h < 0 || m < 0 || h + static_cast<std::int64_t>(core.columns) > top_cols ||
        m + static_cast<std::int64_t>(core.rows) > top_rows) {
        error = "Buffered CHM does not cover the core mosaic";
        return false;
    }
    // The cells of the core mosaic that some core grid spans. Where the
    // tiles' extents step along the collection's outline, the mosaic's box
    // holds cells that no core spans; the canopy there is the buffers'.
    std::vector<std::uint8_t> spanned(core.values.size(), 0);
    for (const MosaicGrid& tile : cores) {
        const std::int64_t col0 = std::llround((tile.origin_x - core.origin_x) / cell);
        const std::int64_t row0 = std::llround((tile.origin_y - core.origin_y) / cell);
        const std::int64_t col1 = std::min(col0 + static_cast<std::int64_t>(tile.columns),
                                           static_cast<std::int64_t>(core.columns));
        const std::int64_t row1 =
            std::min(row0 + static_cast<std::int64_t>(tile.rows), static_cast<std::int64_t>(core.rows));
        // Starts are clamped to 0 and ends to the mosaic's size, so a tile reaching past the box
        // marks only the part inside.
        for (std::int64_t r = std::max<std::int64_t>(row0, 0); r < row1; ++r)
            for (std::int64_t c = std::max<std::int64_t>(col0, 0); c < col1; ++c)
                spanned[static_cast<std::size_t>(r) * core.columns + static_cast<std::size_t>(c)] = 1;
    }
    for (std::uint64_t r = 0; r < core.rows; ++r)
        for (std::uint64_t c = 0; c < core.columns; ++c) {
            const std::size_t k = r * core.columns + c;
            float& value = core.values[k];
            // A hole inside a core stays a hole even when a neighbour's buffer has a height there.
            if (spanned[k] && !core.is_valid(value))
                continue;
            const float highest = top.values[static_cast<std::size_t>((m + static_cast<std::int64_t>(r)) * top_cols +
                                                                      h + static_cast<std::int64_t>(c))];
            // Where the buffers hold nothing, the core's own value stays.
            if (std::isfinite(highest) && highest != top.no_data)
                value = highest;
        }
    out = std::move(core);
    return true;
}

CatalogFinalGrids catalog_final_grids(const std::string& product, CatalogOverlapBlend blend,
                                      const std::vector<MosaicGrid>& buffered, const std::vector<MosaicGrid>& cores)
{
    CatalogFinalGrids result;
    // The cores go in first as the fallback, so a failed blend still leaves grids to write.
    result.grids = cores;
    if (cores.empty())
        return result;
    MosaicGrid merged;
    std::string error;
    const bool ok = blend == CatalogOverlapBlend::Maximum
                        ? blend_chm_tiles_max(buffered, cores, merged, error)
                        : mosaic_buffered_raster_tiles(buffered, cores, merged, error);
    const std::string count = std::to_string(buffered.size());
    if (ok) {
        // One merged grid takes the place of the tile list, so the later mosaic step has no
        // overlaps left to resolve.
        result.grids.assign(1, std::move(merged));
        result.blended = true;
        if (product == "DTM")
            result.log_line = "Final DTM: feather-blended " + count +
                              " buffered tile surfaces and cropped to the exact tile-core footprint.";
        else if (product == "CHM")
            result.log_line = "Final CHM: blended " + count +
                              " buffered tile surfaces with maximum-height overlap, cropped to the exact tile-core "
                              "footprint.";
        else
            result.log_line = "Final " + product + ": feather-blended buffered overlaps and cropped to tile cores.";
        return result;
    }
    // With no buffered tiles there was nothing to blend, so the cores are used without a warning.
    if (buffered.empty())
        return result;
    if (product == "DTM")
        result.log_line = "Final DTM overlap blending warning: " + error + ". Falling back to core ownership.";
    else if (product == "CHM")
        result.log_line = "Final CHM overlap blending warning: " + error + ". Falling back to core-only mosaic.";
    else
        result.log_line =
            "Final " + product + " overlap blending warning: " + error + ". Falling back to core ownership.";
    return result;
}

bool write_catalog_final_mosaic(const std::string& product, const std::filesystem::path& path,
                                const std::vector<MosaicGrid>& grids, const PointCloudLoadTransform& transform,
                                const std::string& projection, std::string& error)
{
    MosaicGrid mosaic;
    if (grids.empty() || !mosaic_raster_tiles(grids, mosaic, error)) {
        // write_catalog_density_mosaics looks for the start of this message to avoid adding a
        // second prefix, so the two wordings must change together.
        error = "Final Catalog mosaic failed for " + product + ": " + (grids.empty() ? "No raster tiles" : error);
        return false;
    }
    try {
        // A mosaic that comes out as the file already there (a run whose
        // tiles all kept their stages) leaves that file as it is.
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) {
            // The new raster goes to a temporary path first, because it can be compared with the
            // old one only once it is complete. If it is not committed, it has to be removed
            // again.
            const std::filesystem::path next = temporary_output_path(path);
            if (!write_merged_mosaic_geotiff(next, mosaic, transform, error, projection)) {
                std::filesystem::remove(next, ec);
                return false;
            }
            if (same_file_bytes(next, path)) {
                std::filesystem::remove(next, ec);
                return true;
            }
            // Only a raster that differs replaces the old file, which stays in place until then.
            return commit_output_file(next, path, &error);
        }
        return write_merged_mosaic_geotiff(path, mosaic, transform, error, projection);
    } catch (const std::exception& e) {
        // A folder that cannot be made.
        error = e.what();
        return false;
    }
}

std::string catalog_epsg_text(const std::string& crs_text)
{
    // Takes the first match and its digits only: "EPSG:25832+5783" gives "EPSG:25832". Text
    // without that pattern gives an empty string.
    static const std::regex epsg("EPSG:(\\d+)");
    std::smatch match;
    if (std::regex_search(crs_text, match, epsg))
        return "EPSG:" + match[1].str();
    return {};
}

std::string catalog_grid_description_json(const GridMetricsResult& grid, const std::string& crs,
                                          std::uint64_t duplicates_removed)
{
    std::string text = "{\n";
    // Values arrive as finished JSON text, so strings must pass through json_quoted first. `last`
    // belongs on the final key alone, since JSON allows no comma before the closing brace.
    const auto key = [&text](const char* name, const std::string& value, bool last = false) {
        text += std::string("    \"") + name + "\": " + value + (last ? "\n" : ",\n");
    };
    key("cell_size", format_float(grid.cell_size));
    key("cols", std::to_string(grid.cols));
    key("coordinate_space", json_quoted("source"));
    key("crs", json_quoted(crs));
    key("duplicate_policy", json_quoted("largest point support, then first tile filename; metrics are not averaged"));
    key("duplicates_removed", std::to_string(duplicates_removed));
    // With 100 columns, column 3 of row 2 has grid_id 2 * 100 + 3 + 1 = 204.
    key("index_convention", json_quoted("col,row: zero-based from southwest; grid_id = row * cols + col + 1"));
    key("min_x", format_number(grid.origin_x));
    key("min_y", format_number(grid.origin_y));
    key("rows", std::to_string(grid.rows), true);
    return text + "}\n";
}

} // namespace tarvik
