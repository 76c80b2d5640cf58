#include "terrain/geotiff_writer.h"

#include <algorithm>
#include <mutex>

#include <cpl_error.h>
#include <gdal.h>

#include "pointcloud/grid_lattice.h"
#include "pointcloud/crs_reprojection.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/atomic_file.h"
#include "runtime/platform.h"
#include "runtime/gdal_registration.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kBlockRows = 256;


// GDAL keeps its last error per thread; a quiet handler keeps the messages out
// of standard error while the writer inspects them itself.

bool gdal_failed() { return CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal; }

} // namespace

bool tarvikWriteGeoTiff(const fs::path& path, std::int32_t columns, std::int32_t rows, float origin_x, float origin_y,
                        float cell_size, const std::vector<float>& values, const std::vector<std::uint8_t>& valid,
                        double offset_x, double offset_y, std::string& error, double offset_z, double scale_xy,
                        double scale_z, GeoTiffProgressCallback progress, const std::string& crs)
{
    if (columns < 1 || rows < 1 || values.empty()) {
        error = "Raster has no cells";
        return false;
    }
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (driver == nullptr) {
        error = "GDAL GTiff driver unavailable";
        return false;
    }
    if (path.has_parent_path())
        fs::create_directories(path.parent_path()); // throws: the caller sees the file-system error

    const std::int32_t block_rows = std::min(rows, kBlockRows);
    const std::uint64_t buffer_cells = static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(block_rows);
    if (!check_allocation(buffer_cells * sizeof(float), "GeoTIFF block buffer", &error))
        return false;

    const double s = std::max(scale_xy, 1e-15);
    const double sz = std::max(scale_z, 1e-15);
    const std::string file_name = path.filename().string();
    const std::size_t cols = static_cast<std::size_t>(columns);
    const std::string projection = crs_text_wkt(crs);

    auto write = [&](const fs::path& temporary, std::string* message) -> bool {
        QuietGdalErrors quiet;
        CPLErrorReset();
        const char* options[] = {"TILED=YES", "BIGTIFF=IF_SAFER", nullptr};
        GdalDatasetCloser dataset(
            GDALCreate(driver, temporary.c_str(), columns, rows, 1, GDT_Float32, const_cast<char**>(options)));
        if (!dataset) {
            *message = "Could not create " + path.string();
            return false;
        }
        // The grid lies on the lattice of whole cells in world coordinates:
        // its edges are written there, free of the single-precision error
        // of the resident frame.
        const double cell = float_as_typed(cell_size) / s;
        const double west = world_grid_edge(origin_x, cell, -offset_x, s);
        const double south = world_grid_edge(origin_y, cell, -offset_y, s);
        double transform[6] = {west, cell, 0.0, south + static_cast<double>(rows) * cell, 0.0, -cell};
        GDALSetGeoTransform(dataset.get(), transform);
        if (!projection.empty())
            GDALSetProjection(dataset.get(), projection.c_str());
        GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
        GDALSetRasterNoDataValue(band, kGeoTiffNoData);

        std::vector<float> buffer(static_cast<std::size_t>(buffer_cells));
        bool failed = false;
        for (std::int32_t start = 0; start < rows; start += kBlockRows) {
            const std::int32_t count = std::min(kBlockRows, rows - start);
            std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cols * count), kGeoTiffNoData);
            for (std::int32_t r = 0; r < count; ++r) {
                const std::size_t grid_row = static_cast<std::size_t>(rows - 1 - (start + r));
                float* out = buffer.data() + static_cast<std::size_t>(r) * cols;
                for (std::size_t c = 0; c < cols; ++c) {
                    const std::size_t index = grid_row * cols + c;
                    if (index < values.size() && index < valid.size() && valid[index] != 0)
                        out[c] = static_cast<float>(static_cast<double>(values[index]) / sz + offset_z);
                }
            }
            if (GDALRasterIO(band, GF_Write, 0, start, columns, count, buffer.data(), columns, count, GDT_Float32, 0,
                             0) != CE_None) {
                failed = true;
                break;
            }
            if (progress) {
                const std::int64_t done = static_cast<std::int64_t>(start) + count;
                progress(static_cast<int>(std::min<std::int64_t>(done * 100 / rows, 100)), "Writing " + file_name);
            }
        }
        // The driver writes its cached blocks and the image directory only when
        // flushed and closed: a full disk shows up there, so both are checked.
        if (!failed) {
            GDALFlushCache(dataset.get());
            failed = gdal_failed();
        }
        dataset.reset();
        if (failed || gdal_failed()) {
            *message = "GeoTIFF write failed";
            return false;
        }
        return true;
    };
    return write_output_atomically(path, write, &error);
}

} // namespace tarvik
