#include "metrics/grid_metrics_output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include <cpl_error.h>
#include <gdal.h>

#include "metrics/cloud_metrics_params.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/atomic_file.h"
#include "runtime/gdal_registration.h"
#include "runtime/platform.h"
#include "runtime/worker_pool.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// Seventeen significant digits in general notation, as a stream with
// precision 17 prints (also "nan" and "inf").
void append_general17(std::string& out, double value)
{
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 17);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

// Shortest text that reads back to the same double.
void append_shortest(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        append_general17(out, value);
        return;
    }
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

std::uint64_t grid_id(const GridMetricsResult& result, const GridMetricsCell& cell)
{
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(cell.row) * result.cols + cell.col + 1);
}

void append_cell_line(std::string& out, const GridMetricsResult& result, const GridMetricsCell& cell,
                      const std::vector<std::string>& names)
{
    if (result.grid_id_column) {
        out += std::to_string(grid_id(result, cell));
        out += ',';
    }
    out += std::to_string(cell.col);
    out += ',';
    out += std::to_string(cell.row);
    out += ',';
    append_shortest(out, cell.center_x);
    out += ',';
    append_shortest(out, cell.center_y);
    // Both lists are sorted by name: one merge pass instead of a lookup per column.
    auto it = cell.metrics.begin();
    for (const std::string& name : names) {
        out += ',';
        while (it != cell.metrics.end() && it->first < name)
            ++it;
        if (it != cell.metrics.end() && it->first == name)
            append_shortest(out, it->second);
    }
    out += '\n';
}

bool gdal_failed() { return CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal; }

// Writes a table under a temporary name and moves it into place only when
// every byte reached the disk: a full disk must not leave a table that looks
// complete. `fill` writes the whole table to the open stream.
template <class Fill>
bool write_csv_atomically(const fs::path& path, const char* open_error, const char* write_error, Fill&& fill,
                          std::string& error)
{
    bool opened = true;
    bool written = true;
    std::string detail;
    const bool ok = write_output_atomically(
        path,
        [&](const fs::path& temporary, std::string*) {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) {
                opened = false;
                return false;
            }
            fill(out);
            out.flush();
            out.close();
            if (out.fail()) {
                written = false;
                return false;
            }
            return true;
        },
        &detail);
    if (!ok)
        error = !opened ? open_error : !written ? write_error : detail;
    return ok;
}

} // namespace

std::vector<std::string> grid_metric_names(const GridMetricsResult& result)
{
    std::set<std::string> names;
    for (const GridMetricsCell& cell : result.cells)
        for (const auto& entry : cell.metrics)
            names.insert(entry.first);
    return {names.begin(), names.end()};
}

std::string grid_metric_raster_file_name(const std::string& metric, double grid_size)
{
    std::string name = metric;
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_' ||
                          c == '.' || c == '-';
        if (!keep)
            c = '_';
    }
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), grid_size, std::chars_format::general, 8);
    return name + "_" + std::string(buffer, ec == std::errc() ? end : buffer) + "m.tif";
}

bool write_grid_metrics_csv(const GridMetricsResult& result, const fs::path& path, std::string& error)
{
    const std::vector<std::string> names = grid_metric_names(result);
    return write_csv_atomically(
        path, "Cannot open output CSV", "Could not write the Grid Metrics CSV",
        [&](std::ofstream& out) {
            std::string header = result.grid_id_column ? "grid_id," : "";
            header += "col,row,center_x,center_y";
            // User metric names are not otherwise restricted; a comma in one
            // must not shift every later column.
            for (const std::string& name : names)
                header += "," + csv_quote_field(name);
            header += '\n';
            out.write(header.data(), static_cast<std::streamsize>(header.size()));

            const std::size_t cells = result.cells.size();
            const std::size_t chunks = (cells + kGridMetricsCsvChunk - 1) / kGridMetricsCsvChunk;
            const std::size_t batch = static_cast<std::size_t>(
                std::min<std::int64_t>(std::max(default_worker_count(), 1),
                                       static_cast<std::int64_t>(std::max<std::size_t>(chunks, 1))));
            std::vector<std::string> texts(batch);
            for (std::size_t first = 0; first < chunks && out; first += batch) {
                const std::size_t count = std::min(batch, chunks - first);
                parallel_for(
                    count, static_cast<int>(count),
                    [&](std::uint64_t begin, std::uint64_t end) {
                        for (std::uint64_t c = begin; c < end; ++c) {
                            std::string& text = texts[static_cast<std::size_t>(c)];
                            text.clear();
                            const std::size_t from = (first + static_cast<std::size_t>(c)) * kGridMetricsCsvChunk;
                            const std::size_t to = std::min(from + kGridMetricsCsvChunk, cells);
                            for (std::size_t i = from; i < to; ++i)
                                append_cell_line(text, result, result.cells[i], names);
                        }
                    },
                    1);
                for (std::size_t c = 0; c < count; ++c)
                    out.write(texts[c].data(), static_cast<std::streamsize>(texts[c].size()));
            }
        },
        error);
}

bool write_grid_metrics_light_profile_csv(const GridMetricsResult& result, const fs::path& path, std::string& error)
{
    return write_csv_atomically(
        path, "Cannot open Grid Metrics light-profile CSV", "Could not write the Grid Metrics light-profile CSV",
        [&](std::ofstream& out) {
            std::string text =
                "grid_id,col,row,center_x,center_y,z0,z1,z_mid,entering_rays,exiting_rays,hits,gap_fraction,"
                "effective_lad,corrected_lad,relative_lad_pct,cumulative_lai_above,light_transmittance,"
                "layer_light_absorption\n";
            for (const GridMetricsCell& cell : result.cells) {
                for (const LaiLayer& layer : cell.light_profile) {
                    text += std::to_string(grid_id(result, cell));
                    text += ',';
                    text += std::to_string(cell.col);
                    text += ',';
                    text += std::to_string(cell.row);
                    const double values[] = {cell.center_x,
                                             cell.center_y,
                                             static_cast<double>(layer.z0),
                                             static_cast<double>(layer.z1),
                                             static_cast<double>(layer.z_mid),
                                             layer.entering_rays,
                                             layer.exiting_rays,
                                             layer.hits,
                                             layer.gap_fraction,
                                             layer.effective_lad,
                                             layer.corrected_lad,
                                             layer.relative_lad_pct,
                                             layer.cumulative_lai_above,
                                             layer.light_transmittance,
                                             layer.layer_light_absorption};
                    for (double v : values) {
                        text += ',';
                        append_general17(text, v);
                    }
                    text += '\n';
                }
                if (text.size() > (1u << 20)) {
                    out.write(text.data(), static_cast<std::streamsize>(text.size()));
                    text.clear();
                }
            }
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
        },
        error);
}

bool write_grid_metric_geotiffs(const GridMetricsResult& result, const std::string& metric, const fs::path& path,
                                const std::string& crs_text, std::string& error)
{
    if (result.cols < 1 || result.rows < 1 || result.cells.empty()) {
        error = "No GridMetrics raster is available";
        return false;
    }
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (driver == nullptr) {
        error = "GDAL GeoTIFF driver is unavailable";
        return false;
    }
    const std::uint64_t pixels = static_cast<std::uint64_t>(result.cols) * static_cast<std::uint64_t>(result.rows);
    if (!check_allocation(pixels * sizeof(float), "GeoTIFF pixel buffer", &error))
        return false;

    const std::string wkt = crs_text_wkt(crs_text);

    std::string stage_error;
    const bool ok = write_output_atomically(
        path,
        [&](const fs::path& temporary, std::string*) {
            QuietGdalErrors quiet;
            CPLErrorReset();
            const char* options[] = {"TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=3", "BIGTIFF=IF_SAFER", nullptr};
            GdalDatasetCloser dataset(GDALCreate(driver, temporary.c_str(), result.cols, result.rows, 1, GDT_Float32,
                                                 const_cast<char**>(options)));
            if (!dataset) {
                stage_error = "Cannot create GeoTIFF";
                return false;
            }
            // rows x cell size is taken in single precision, as the grid's own extent is.
            const float height = static_cast<float>(result.rows) * result.cell_size;
            double transform[6] = {result.origin_x, static_cast<double>(result.cell_size), 0.0,
                                   result.origin_y + static_cast<double>(height), 0.0,
                                   -static_cast<double>(result.cell_size)};
            GDALSetGeoTransform(dataset.get(), transform);
            if (!wkt.empty())
                GDALSetProjection(dataset.get(), wkt.c_str());

            const std::size_t cols = static_cast<std::size_t>(result.cols);
            std::vector<float> buffer(static_cast<std::size_t>(pixels), kGridMetricsNoData);
            for (const GridMetricsCell& cell : result.cells) {
                if (cell.col < 0 || cell.col >= result.cols || cell.row < 0 || cell.row >= result.rows)
                    continue;
                const auto it = cell.metrics.find(metric);
                if (it == cell.metrics.end() || !std::isfinite(it->second))
                    continue;
                const std::size_t image_row = static_cast<std::size_t>(result.rows - 1 - cell.row);
                buffer[image_row * cols + static_cast<std::size_t>(cell.col)] = static_cast<float>(it->second);
            }
            GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
            GDALSetRasterNoDataValue(band, kGridMetricsNoData);
            GDALSetDescription(band, metric.c_str());
            if (GDALRasterIO(band, GF_Write, 0, 0, result.cols, result.rows, buffer.data(), result.cols, result.rows,
                             GDT_Float32, 0, 0) != CE_None) {
                stage_error = "Failed while writing GeoTIFF pixels";
                return false;
            }
            {
                // A metric without one finite value has no statistics; that is
                // not a write failure.
                double minimum = 0, maximum = 0, mean = 0, sd = 0;
                GDALComputeRasterStatistics(band, FALSE, &minimum, &maximum, &mean, &sd, nullptr, nullptr);
                CPLErrorReset();
            }
            int levels[] = {2, 4, 8, 16};
            if (GDALBuildOverviews(dataset.get(), "NEAREST", 4, levels, 0, nullptr, nullptr, nullptr) != CE_None) {
                stage_error = "Failed while writing GeoTIFF pixels";
                return false;
            }
            // Cached blocks and the image directory reach the disk only on
            // flush and close: a full disk shows up there.
            GDALFlushCache(dataset.get());
            if (gdal_failed()) {
                stage_error = "Failed while writing GeoTIFF pixels";
                return false;
            }
            dataset.reset();
            if (gdal_failed()) {
                stage_error = "Failed while writing GeoTIFF pixels";
                return false;
            }
            return true;
        },
        &error);
    if (!ok && !stage_error.empty())
        error = stage_error;
    if (!ok && error.empty())
        error = "Cannot create GeoTIFF";
    return ok;
}

} // namespace tarvik
