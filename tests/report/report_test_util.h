/*
 * Turns the encoded output of report figures back into pixels and markup that tests can check. PNG
 * bytes pass through an in-memory GDAL file and come back as packed RGB, while an SVG data URI
 * loses its prefix and goes to the Base64 decoder. A picture GDAL cannot open gives an empty
 * vector and leaves width and height untouched.
 */
#pragma once
// Helpers of the report tests: decoding the pictures and data URIs the figures return.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cpl_vsi.h>
#include <gdal.h>

#include "runtime/gdal_registration.h"

namespace tarvik::test {

// Pixels of PNG bytes decoded through GDAL: (r, g, b) per pixel.
inline std::vector<std::uint8_t> decode_report_png(const std::string& png, int& width, int& height)
{
    ensure_gdal_registered();
    const char* name = "/vsimem/report_test_decode.png";
    // FALSE leaves the buffer owned by png, so VSIUnlink does not free it. The bytes are read in
    // place, hence the unlink before returning.
    VSILFILE* f = VSIFileFromMemBuffer(name, reinterpret_cast<GByte*>(const_cast<char*>(png.data())),
                                       static_cast<vsi_l_offset>(png.size()), FALSE);
    VSIFCloseL(f);
    std::vector<std::uint8_t> rgb;
    GDALDatasetH ds = GDALOpen(name, GA_ReadOnly);
    if (ds != nullptr) {
        width = GDALGetRasterXSize(ds);
        height = GDALGetRasterYSize(ds);
        const int bands = GDALGetRasterCount(ds);
        rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
        // Bands past the third, such as alpha, are ignored; with fewer than three, the missing
        // channels stay 0.
        for (int b = 0; b < 3 && b < bands; ++b) {
            std::vector<std::uint8_t> channel(static_cast<std::size_t>(width) * height);
            if (GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Read, 0, 0, width, height, channel.data(), width,
                             height, GDT_Byte, 0, 0) != CE_None)
                ADD_FAILURE() << "band " << b + 1 << " of the PNG could not be read";
            for (std::size_t i = 0; i < channel.size(); ++i)
                rgb[i * 3 + static_cast<std::size_t>(b)] = channel[i];
        }
        GDALClose(ds);
    }
    VSIUnlink(name);
    return rgb;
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
        // For "YQ==", indices 24 and 16 give 1552 in 12 bits; shifting out the 4 spare bits leaves
        // 97, 'a'.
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

// Counts matches without overlap, so "aa" occurs once in "aaa". The needle must not be empty,
// because the search advances by its length.
inline std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

} // namespace tarvik::test
