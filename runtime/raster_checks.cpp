#include "runtime/raster_checks.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/platform.h"

namespace tarvik {

namespace {

// Larger decoded blocks than this are no tiling or striping any writer makes
// for rasters of this kind; together with the memory check it stops a damaged
// band count before GDAL allocates.
constexpr std::uint64_t kMaxBlockBytes = 1ull << 30;

} // namespace

bool check_raster_band_read(GDALDatasetH dataset, std::initializer_list<int> bands, const char* what,
                            std::string* error) {
    const auto fail = [&](std::string message) {
        if (error)
            *error = std::move(message);
        return false;
    };
    const int count = GDALGetRasterCount(dataset);
    const int width = GDALGetRasterXSize(dataset);
    const int height = GDALGetRasterYSize(dataset);
    if (width < 1 || height < 1 || count < 1)
        return fail(std::string("The ") + what + " has no pixels.");
    const char* interleave = GDALGetMetadataItem(dataset, "INTERLEAVE", "IMAGE_STRUCTURE");
    const bool pixel_interleaved = interleave != nullptr && std::strcmp(interleave, "PIXEL") == 0;
    for (const int number : bands) {
        if (number < 1 || number > count)
            return fail(std::string("The ") + what + " has no band " + std::to_string(number) + ".");
        GDALRasterBandH band = GDALGetRasterBand(dataset, number);
        const GDALDataType type = GDALGetRasterDataType(band);
        const int sample_bytes = GDALGetDataTypeSizeBytes(type);
        if (sample_bytes < 1 || GDALDataTypeIsComplex(type))
            return fail(std::string("The ") + what + " has samples of type " + GDALGetDataTypeName(type) +
                        ", not real numbers.");
        int block_x = 0, block_y = 0;
        GDALGetBlockSize(band, &block_x, &block_y);
        if (block_x < 1 || block_y < 1)
            return fail(std::string("The ") + what + " has no valid block layout.");
        const std::uint64_t samples_per_block =
            static_cast<std::uint64_t>(block_x) * static_cast<std::uint64_t>(block_y) * (pixel_interleaved ? count : 1);
        const std::uint64_t block_bytes = samples_per_block * static_cast<std::uint64_t>(sample_bytes);
        if (block_bytes > kMaxBlockBytes)
            return fail(std::string("The ") + what + " declares " + std::to_string(count) + " bands in blocks of " +
                        std::to_string(block_x) + " x " + std::to_string(block_y) +
                        " pixels: reading one band would decode " + std::to_string(block_bytes >> 20) +
                        " MiB at once. The file is damaged or not a raster of this kind.");
        // The decoded block and GDAL's copy of it in its block cache.
        if (!check_allocation(2 * block_bytes, what, error))
            return false;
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
