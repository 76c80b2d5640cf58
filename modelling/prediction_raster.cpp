#include "modelling/prediction_raster.h"

#include <cmath>
#include <limits>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <ogr_spatialref.h>

#include "modelling/detail/uncertainty_run.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/atomic_file.h"
#include "runtime/gdal_registration.h"
#include "runtime/platform.h"

namespace tarvik_aba {

namespace {

bool gdal_failed()
{
    return CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal;
}

bool blank(const std::string& text)
{
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v')
            return false;
    return true;
}

} // namespace

bool write_prediction_geotiff(const PredictedGrid& grid, const std::filesystem::path& path, const std::string& crs,
                              std::string& error)
{
    const std::uint64_t cells =
        grid.cols > 0 && grid.rows > 0
            ? static_cast<std::uint64_t>(grid.cols) * static_cast<std::uint64_t>(grid.rows)
            : 0;
    if (cells == 0 || !(grid.dx > 0.0) || !(grid.dy > 0.0) || !std::isfinite(grid.dx) || !std::isfinite(grid.dy) ||
        !std::isfinite(grid.x0) || !std::isfinite(grid.y0) || grid.values.size() != cells ||
        grid.valid.size() != grid.values.size()) {
        error = "Prediction grid geometry is invalid.";
        return false;
    }
    std::shared_ptr<OGRSpatialReference> srs;
    if (!blank(crs)) {
        srs = detail::parse_crs_text(crs);
        if (!srs) {
            error = "Output CRS is not recognized. Enter an EPSG code or valid WKT.";
            return false;
        }
    }
    tarvik::ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (driver == nullptr) {
        error = "GeoTIFF driver unavailable.";
        return false;
    }
    if (!tarvik::check_allocation(cells * sizeof(float), "GeoTIFF pixel buffer", &error))
        return false;

    const std::size_t cols = static_cast<std::size_t>(grid.cols);
    const std::size_t rows = static_cast<std::size_t>(grid.rows);
    std::string message;
    const bool ok = tarvik::write_output_atomically(
        path,
        [&](const std::filesystem::path& temporary, std::string*) {
            tarvik::QuietGdalErrors quiet;
            CPLErrorReset();
            tarvik::GdalDatasetCloser dataset(
                GDALCreate(driver, temporary.c_str(), grid.cols, grid.rows, 1, GDT_Float32, nullptr));
            if (!dataset) {
                message = "Could not create the output raster.";
                return false;
            }
            double transform[6] = {grid.x0 - grid.dx / 2.0, grid.dx, 0.0,
                                   grid.y0 + (static_cast<double>(grid.rows) - 0.5) * grid.dy, 0.0, -grid.dy};
            bool good = GDALSetGeoTransform(dataset.get(), transform) == CE_None;
            if (srs)
                good = GDALSetSpatialRef(dataset.get(), OGRSpatialReference::ToHandle(srs.get())) == CE_None && good;
            GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
            good = band != nullptr && good;
            if (good)
                good = GDALSetRasterNoDataValue(band, std::numeric_limits<double>::quiet_NaN()) == CE_None;
            if (good) {
                // Invalid cells never reach the file, whatever the grid holds there.
                std::vector<float> buffer(static_cast<std::size_t>(cells), std::numeric_limits<float>::quiet_NaN());
                for (std::size_t j = 0; j < rows; ++j)
                    for (std::size_t i = 0; i < cols; ++i) {
                        const std::size_t index = j * cols + i;
                        if (grid.valid[index] != 0)
                            buffer[(rows - 1 - j) * cols + i] = grid.values[index];
                    }
                good = GDALRasterIO(band, GF_Write, 0, 0, grid.cols, grid.rows, buffer.data(), grid.cols, grid.rows,
                                    GDT_Float32, 0, 0) == CE_None;
            }
            // The driver writes its cached blocks and the image directory on
            // flush and close; a full disk shows up only there.
            if (good) {
                GDALFlushCache(dataset.get());
                good = !gdal_failed();
            }
            dataset.reset();
            if (!good || gdal_failed()) {
                message = "Writing the prediction GeoTIFF failed.";
                return false;
            }
            return true;
        },
        &error);
    if (!ok && !message.empty())
        error = message;
    else if (!ok && error.empty())
        error = "Could not create the output raster.";
    return ok;
}

} // namespace tarvik_aba
