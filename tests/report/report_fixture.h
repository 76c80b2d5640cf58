#pragma once
// Product files of a run folder made for the report tests: small GeoTIFFs
// through GDAL, LAS files through the project's writer, and text tables.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>

#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_writer.h"
#include "report/report_raster.h"
#include "support/product_crs.h"
#include "support/test_support.h"
#include "runtime/gdal_registration.h"

namespace tarvik::test {

// A Float32 north-up GeoTIFF with its upper-left corner at (x0, y0).
inline std::filesystem::path write_report_geotiff(const std::filesystem::path& path, int width, int height,
                                                  const std::vector<float>& values, double cell = 1.0,
                                                  double x0 = 0.0, double y0 = 0.0, const double* nodata = nullptr)
{
    std::filesystem::create_directories(path.parent_path());
    ensure_gdal_registered();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.string().c_str(), width, height, 1,
                                 GDT_Float32, nullptr);
    EXPECT_NE(ds, nullptr);
    if (ds == nullptr)
        return path;
    double transform[6] = {x0, cell, 0.0, y0, 0.0, -cell};
    GDALSetGeoTransform(ds, transform);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    if (nodata)
        GDALSetRasterNoDataValue(band, *nodata);
    EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, width, height, const_cast<float*>(values.data()), width, height,
                           GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
    return path;
}

// Declares the CRS of an EPSG code in a raster written above.
inline void set_report_geotiff_crs(const std::filesystem::path& path, int epsg)
{
    ensure_gdal_registered();
    GDALDatasetH ds = GDALOpen(path.string().c_str(), GA_Update);
    ASSERT_NE(ds, nullptr) << path;
    const std::string wkt = wkt_of_crs("EPSG:" + std::to_string(epsg));
    ASSERT_FALSE(wkt.empty()) << epsg;
    EXPECT_EQ(GDALSetProjection(ds, wkt.c_str()), CE_None);
    GDALClose(ds);
}

// Values of a w x h raster rising from `base` by `step` per cell.
inline std::vector<float> ramp_values(int width, int height, float base, float step)
{
    std::vector<float> values;
    for (int i = 0; i < width * height; ++i)
        values.push_back(base + step * static_cast<float>(i));
    return values;
}

struct FixturePoint {
    double x = 0.0, y = 0.0, z = 0.0;
    std::uint8_t classification = 1;
    std::uint8_t return_number = 1;
};

// Points of format 1 (LAS 1.2) at 1 cm resolution; with the CRS of `epsg`
// declared when it is not 0.
inline std::filesystem::path write_report_las(const std::filesystem::path& path, const std::vector<FixturePoint>& points,
                                              double scale = 0.01, bool compress = false, int epsg = 0)
{
    std::filesystem::create_directories(path.parent_path());
    las::LasHeader header;
    header.version_major = 1;
    header.version_minor = 2;
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    header.scale_x = header.scale_y = header.scale_z = scale;
    las::LasWriter writer;
    EXPECT_TRUE(writer.set_header(header)) << writer.get_error();
    if (epsg != 0)
        EXPECT_TRUE(writer.add_vlr(las::kProjectionUserId, las::kWktRecordId, "",
                                   wkt_record_of_crs("EPSG:" + std::to_string(epsg))));
    EXPECT_TRUE(writer.open_writer(path, compress)) << writer.get_error();
    for (const FixturePoint& s : points) {
        las::LasPoint& p = writer.point();
        p = las::LasPoint{};
        p.x = static_cast<std::int32_t>(std::lround(s.x / scale));
        p.y = static_cast<std::int32_t>(std::lround(s.y / scale));
        p.z = static_cast<std::int32_t>(std::lround(s.z / scale));
        p.return_number = s.return_number;
        p.number_of_returns = std::max<std::uint8_t>(1, s.return_number);
        p.classification = s.classification;
        EXPECT_TRUE(writer.write_point()) << writer.get_error();
    }
    EXPECT_TRUE(writer.close_writer()) << writer.get_error();
    return path;
}

// A small grid of points: ground (class 2) at z = base and vegetation (class 5)
// above it, with return numbers 1 and 2.
inline std::vector<FixturePoint> grid_points(int n, double base, double spacing = 1.0)
{
    std::vector<FixturePoint> points;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const double x = 1000.0 + i * spacing;
            const double y = 2000.0 + j * spacing;
            points.push_back({x, y, base, 2, 2});
            if ((i + j) % 2 == 0)
                points.push_back({x, y, base + 5.0 + (i % 5), 5, 1});
        }
    }
    return points;
}

inline void write_report_text(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    write_text_file(path, text);
}

} // namespace tarvik::test
