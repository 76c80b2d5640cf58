#pragma once
// The EPSG code of a product's coordinate system as GDAL and OGR read it back
// (rasters and vector files), or as the LAS/LAZ header declares it: the check
// that a product carries its source's CRS.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "pointcloud/crs_reprojection.h"

namespace tarvik::test {

// The WKT of a CRS the user names ("EPSG:2994", WKT, a PROJ string), as a
// LAS header's WKT record holds it; empty when GDAL does not know it.
inline std::string wkt_of_crs(const std::string& user_input)
{
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    std::string wkt;
    char* text = nullptr;
    if (OSRSetFromUserInput(srs, user_input.c_str()) == OGRERR_NONE && OSRExportToWkt(srs, &text) == OGRERR_NONE &&
        text != nullptr)
        wkt = text;
    CPLFree(text);
    OSRRelease(srs);
    return wkt;
}

// The same as the bytes of a LAS WKT record, its closing NUL included.
inline std::vector<std::uint8_t> wkt_record_of_crs(const std::string& user_input)
{
    const std::string wkt = wkt_of_crs(user_input);
    std::vector<std::uint8_t> bytes(wkt.begin(), wkt.end());
    bytes.push_back(0);
    return bytes;
}

// The EPSG code of a spatial reference: its own authority code, else the one
// GDAL identifies; 0 without a reference or without an EPSG code.
inline int epsg_of(OGRSpatialReferenceH srs)
{
    if (srs == nullptr)
        return 0;
    OGRSpatialReferenceH copy = OSRClone(srs);
    const char* authority = OSRGetAuthorityName(copy, nullptr);
    if (authority == nullptr)
        OSRAutoIdentifyEPSG(copy);
    authority = OSRGetAuthorityName(copy, nullptr);
    const char* code = OSRGetAuthorityCode(copy, nullptr);
    const int epsg = authority != nullptr && code != nullptr && std::string(authority) == "EPSG" ? std::atoi(code) : 0;
    OSRRelease(copy);
    return epsg;
}

// The EPSG code of a CRS text ("EPSG:n", WKT, ...); 0 for none.
inline int epsg_of_text(const std::string& crs_text)
{
    if (crs_text.empty())
        return 0;
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    int epsg = 0;
    if (OSRSetFromUserInput(srs, crs_text.c_str()) == OGRERR_NONE)
        epsg = epsg_of(srs);
    OSRRelease(srs);
    return epsg;
}

// The EPSG code of a product file: a raster's, the first layer's of a vector
// file, or the CRS a LAS/LAZ header declares. -1 when the file cannot be read.
inline int product_epsg(const std::filesystem::path& path)
{
    const std::string extension = path.extension().string();
    if (extension == ".las" || extension == ".laz")
        return std::filesystem::is_regular_file(path) ? epsg_of_text(las_path_crs_text(path)) : -1;
    GDALAllRegister();
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr,
                                      nullptr, nullptr);
    if (dataset == nullptr)
        return -1;
    int epsg = -1;
    if (GDALGetRasterCount(dataset) > 0) {
        epsg = epsg_of(GDALGetSpatialRef(dataset));
    } else if (GDALDatasetGetLayerCount(dataset) > 0) {
        epsg = epsg_of(OGR_L_GetSpatialRef(GDALDatasetGetLayer(dataset, 0)));
    }
    GDALClose(dataset);
    return epsg;
}

} // namespace tarvik::test
