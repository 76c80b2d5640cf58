#include "runtime/raster_checks.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cpl_vsi.h>

#include "runtime/number_text.h"
#include "runtime/platform.h"

namespace tarvik {

namespace {

bool fail(std::string* error, std::string message) {
    if (error)
        *error = std::move(message);
    return false;
}

// Larger decoded blocks than this are no tiling or striping any writer makes
// for rasters of this kind; together with the memory check it stops a damaged
// band count before GDAL allocates.
constexpr std::uint64_t kMaxBlockBytes = 1ull << 30;

// Coordinates beyond this lie outside every projected or geocentric system, in
// metres or feet; the same bound holds for LAS offsets.
constexpr double kMaxCoordinate = 1e10;

// A GeoTIFF names where each block of a band is stored. A block it does not
// store (a block table shorter than the raster, as after a damaged width) or
// one that runs past the end of the file (a truncated file) is read as blank
// without any error, so such a raster is refused before it is read.
bool check_blocks_stored(GDALDatasetH dataset, GDALRasterBandH band, const char* what, std::string* error) {
    GDALDriverH driver = GDALGetDatasetDriver(dataset);
    if (driver == nullptr || std::strcmp(GDALGetDriverShortName(driver), "GTiff") != 0)
        return true;
    VSIStatBufL stat{};
    if (VSIStatL(GDALGetDescription(dataset), &stat) != 0)
        return true;
    const auto file_size = static_cast<std::uint64_t>(stat.st_size);
    int block_x = 0, block_y = 0;
    GDALGetBlockSize(band, &block_x, &block_y);
    const int columns = (GDALGetRasterXSize(dataset) + block_x - 1) / block_x;
    const int rows = (GDALGetRasterYSize(dataset) + block_y - 1) / block_y;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const std::string key = std::to_string(c) + "_" + std::to_string(r);
            const char* offset_text = GDALGetMetadataItem(band, ("BLOCK_OFFSET_" + key).c_str(), "TIFF");
            const char* size_text = GDALGetMetadataItem(band, ("BLOCK_SIZE_" + key).c_str(), "TIFF");
            const std::uint64_t offset = offset_text ? std::strtoull(offset_text, nullptr, 10) : 0;
            const std::uint64_t size = size_text ? std::strtoull(size_text, nullptr, 10) : 0;
            if (offset == 0 || size == 0)
                return fail(error, std::string("The ") + what + " does not store block " + std::to_string(c + 1) +
                                       ", " + std::to_string(r + 1) + " of its " + std::to_string(columns) + " x " +
                                       std::to_string(rows) + " blocks: the file is damaged (" +
                                       std::to_string(GDALGetRasterXSize(dataset)) + " x " +
                                       std::to_string(GDALGetRasterYSize(dataset)) + " pixels declared).");
            if (offset > file_size || size > file_size - offset)
                return fail(error, std::string("The ") + what + " stores block " + std::to_string(c + 1) + ", " +
                                       std::to_string(r + 1) + " past the end of the file: the file is truncated.");
        }
    }
    return true;
}

} // namespace

bool check_raster_band_read(GDALDatasetH dataset, std::initializer_list<int> bands, const char* what,
                            std::string* error) {
    const int count = GDALGetRasterCount(dataset);
    const int width = GDALGetRasterXSize(dataset);
    const int height = GDALGetRasterYSize(dataset);
    if (width < 1 || height < 1 || count < 1)
        return fail(error, std::string("The ") + what + " has no pixels.");
    const char* interleave = GDALGetMetadataItem(dataset, "INTERLEAVE", "IMAGE_STRUCTURE");
    const bool pixel_interleaved = interleave != nullptr && std::strcmp(interleave, "PIXEL") == 0;
    for (const int number : bands) {
        if (number < 1 || number > count)
            return fail(error, std::string("The ") + what + " has no band " + std::to_string(number) + ".");
        GDALRasterBandH band = GDALGetRasterBand(dataset, number);
        const GDALDataType type = GDALGetRasterDataType(band);
        const int sample_bytes = GDALGetDataTypeSizeBytes(type);
        if (sample_bytes < 1 || GDALDataTypeIsComplex(type))
            return fail(error, std::string("The ") + what + " has samples of type " + GDALGetDataTypeName(type) +
                        ", not real numbers.");
        int block_x = 0, block_y = 0;
        GDALGetBlockSize(band, &block_x, &block_y);
        if (block_x < 1 || block_y < 1)
            return fail(error, std::string("The ") + what + " has no valid block layout.");
        const std::uint64_t samples_per_block =
            static_cast<std::uint64_t>(block_x) * static_cast<std::uint64_t>(block_y) * (pixel_interleaved ? count : 1);
        const std::uint64_t block_bytes = samples_per_block * static_cast<std::uint64_t>(sample_bytes);
        if (block_bytes > kMaxBlockBytes)
            return fail(error, std::string("The ") + what + " declares " + std::to_string(count) + " bands in blocks of " +
                        std::to_string(block_x) + " x " + std::to_string(block_y) +
                        " pixels: reading one band would decode " + std::to_string(block_bytes >> 20) +
                        " MiB at once. The file is damaged or not a raster of this kind.");
        // The decoded block and GDAL's copy of it in its block cache.
        if (!check_allocation(2 * block_bytes, what, error))
            return false;
        if (!check_blocks_stored(dataset, band, what, error))
            return false;
    }
    // Where the raster has a geotransform, its corners must be coordinates:
    // a pixel size of 1e308 places the product nowhere.
    double gt[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    if (GDALGetGeoTransform(dataset, gt) == CE_None) {
        const double xs[2] = {gt[0], gt[0] + width * gt[1] + height * gt[2]};
        const double ys[2] = {gt[3], gt[3] + width * gt[4] + height * gt[5]};
        for (int k = 0; k < 2; ++k)
            if (!(std::fabs(xs[k]) <= kMaxCoordinate && std::fabs(ys[k]) <= kMaxCoordinate))
                return fail(error, std::string("The ") + what + " places its " + std::to_string(width) + " x " +
                                       std::to_string(height) + " pixels of " + format_number(gt[1]) + " x " +
                                       format_number(gt[5]) + " from x " + format_number(xs[0]) + ", y " +
                                       format_number(ys[0]) + " to x " + format_number(xs[1]) + ", y " +
                                       format_number(ys[1]) + ": not coordinates of any map.");
    }
    return true;
}

bool geotransform_places_cells(const double geotransform[6]) {
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(geotransform[i]))
            return false;
    return geotransform[1] != 0.0 && geotransform[5] != 0.0;
}

bool geotransform_is_north_up(const double geotransform[6]) {
    return geotransform_places_cells(geotransform) && std::fabs(geotransform[2]) <= 1e-12 &&
           std::fabs(geotransform[4]) <= 1e-12 && geotransform[1] > 0.0 && geotransform[5] < 0.0;
}

} // namespace tarvik
