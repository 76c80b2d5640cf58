#pragma once
// Band 1 of a raster as the GDAL command-line tools report it (size,
// geotransform, projection, no-data) with every cell read as Float32: the
// oracle for checking written rasters cell by cell.

#include <filesystem>
#include <string>
#include <vector>

#include <gdal.h>

namespace tarvik::test {

struct RasterCells {
    int cols = 0;
    int rows = 0;
    int bands = 0;
    GDALDataType type = GDT_Unknown;
    double transform[6] = {};
    bool hasNoData = false;
    double noData = 0.0;
    std::string projection; // WKT, empty without a CRS
    std::vector<float> values; // line 0 first; empty when the file cannot be read
};

inline RasterCells read_raster_cells(const std::filesystem::path& path)
{
    GDALAllRegister();
    RasterCells r;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (ds == nullptr)
        return r;
    r.cols = GDALGetRasterXSize(ds);
    r.rows = GDALGetRasterYSize(ds);
    r.bands = GDALGetRasterCount(ds);
    GDALGetGeoTransform(ds, r.transform);
    if (const char* wkt = GDALGetProjectionRef(ds))
        r.projection = wkt;
    if (GDALRasterBandH band = GDALGetRasterBand(ds, 1)) {
        r.type = GDALGetRasterDataType(band);
        int has = 0;
        r.noData = GDALGetRasterNoDataValue(band, &has);
        r.hasNoData = has != 0;
        r.values.resize(static_cast<std::size_t>(r.cols) * static_cast<std::size_t>(r.rows));
        if (GDALRasterIO(band, GF_Read, 0, 0, r.cols, r.rows, r.values.data(), r.cols, r.rows, GDT_Float32, 0, 0) !=
            CE_None)
            r.values.clear();
    }
    GDALClose(ds);
    return r;
}

} // namespace tarvik::test
