#pragma once
// Helpers of the report tests: decoding the data URIs the figures return.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gdal.h>

#include "runtime/gdal_registration.h"

namespace tarvik::test {

// A Float32 GeoTIFF written through GDAL's own API.
inline std::filesystem::path write_report_geotiff(const std::filesystem::path& path, int width, int height,
                                           const std::vector<float>& values, const double transform[6],
                                           const double* nodata = nullptr)
{
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    GDALDatasetH ds = GDALCreate(driver, path.string().c_str(), width, height, 1, GDT_Float32, nullptr);
    EXPECT_NE(ds, nullptr);
    GDALSetGeoTransform(ds, const_cast<double*>(transform));
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    if (nodata)
        GDALSetRasterNoDataValue(band, *nodata);
    EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, width, height, const_cast<float*>(values.data()), width, height,
                           GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
    return path;
}


// Decodes standard Base64 (independent of the encoder under test).
inline std::string decode_base64(const std::string& text)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        const std::size_t index = alphabet.find(c);
        if (index == std::string::npos)
            continue;
        value = (value << 6) | static_cast<unsigned>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

// The document behind "data:image/svg+xml;base64,..."; empty when the prefix differs.
inline std::string decode_svg_uri(const std::string& uri)
{
    const std::string prefix = "data:image/svg+xml;base64,";
    if (uri.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    return decode_base64(uri.substr(prefix.size()));
}

inline std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

} // namespace tarvik::test
