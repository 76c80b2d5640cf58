#pragma once
// Small inputs for whole tool runs: a classified synthetic plot and north-up
// rasters over it, so the tools have real data to work on.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "pointcloud/las/las_writer.h"
#include "support/synthetic_cloud.h"

namespace tarvik::test {

// A small sloping plot with ground, trees and a building, classified with its
// truth: the tools have a real cloud to work on up to the point of failure.
inline void write_plot(const std::filesystem::path& path, bool compress) {
    test::SyntheticCloudOptions options;
    options.width = 40.0;
    options.depth = 40.0;
    options.density = 4.0;
    options.tree_count = 4;
    const test::SyntheticCloud cloud = test::make_synthetic_cloud(options);
    las::LasHeader header;
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    header.offset_x = 500000.0;
    header.offset_y = 6000000.0;
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header)) << writer.get_error();
    ASSERT_TRUE(writer.open_writer(path, compress)) << writer.get_error();
    for (const test::SyntheticPoint& s : cloud.points) {
        las::LasPoint& p = writer.point();
        p = las::LasPoint{};
        p.x = static_cast<std::int32_t>(std::llround((s.x - header.offset_x) / 0.01));
        p.y = static_cast<std::int32_t>(std::llround((s.y - header.offset_y) / 0.01));
        p.z = static_cast<std::int32_t>(std::llround(s.z / 0.01));
        p.intensity = s.intensity;
        p.classification = s.classification == test::kClassLowNoise || s.classification == test::kClassHighNoise
                               ? 1
                               : s.classification;
        p.return_number = s.return_number;
        p.number_of_returns = s.number_of_returns;
        p.gps_time = s.gps_time;
        ASSERT_TRUE(writer.write_point()) << writer.get_error();
    }
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
}

// A north-up float raster over the plot, in UTM 32N, tiled like the rasters
// the tools write.
inline void write_raster(const std::filesystem::path& path, int bands, float value) {
    GDALAllRegister();
    const char* options[] = {"TILED=YES", nullptr};
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 80, 80, bands,
                                 bands == 1 ? GDT_Float32 : GDT_Byte, const_cast<char**>(options));
    ASSERT_NE(ds, nullptr);
    double geo[6] = {500000.0, 0.5, 0.0, 6000040.0, 0.0, -0.5};
    GDALSetGeoTransform(ds, geo);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32632);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    GDALSetProjection(ds, wkt);
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    std::vector<float> values(80 * 80);
    for (int b = 1; b <= bands; ++b) {
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = value + static_cast<float>((i % 80) % 7) * (bands == 1 ? 1.5f : 20.0f);
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, 80, 80, values.data(), 80, 80,
                               GDT_Float32, 0, 0),
                  CE_None);
    }
    GDALClose(ds);
}

// One square plot polygon over the fixture's plot, as a shapefile with its
// .shx, .dbf and .prj.
inline void write_plot_shapefile(const std::filesystem::path& path) {
    GDALAllRegister();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("ESRI Shapefile"), path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32632);
    OGRLayerH layer = GDALDatasetCreateLayer(ds, "plots", srs, wkbPolygon, nullptr);
    OSRDestroySpatialReference(srs);
    ASSERT_NE(layer, nullptr);
    OGRFieldDefnH field = OGR_Fld_Create("id", OFTString);
    OGR_L_CreateField(layer, field, TRUE);
    OGR_Fld_Destroy(field);
    OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    OGR_F_SetFieldString(feature, 0, "p1");
    OGRGeometryH polygon = nullptr;
    char wkt[] = "POLYGON ((500005 6000005,500025 6000005,500025 6000025,500005 6000025,500005 6000005))";
    char* cursor = wkt;
    ASSERT_EQ(OGR_G_CreateFromWkt(&cursor, nullptr, &polygon), OGRERR_NONE);
    OGR_F_SetGeometryDirectly(feature, polygon);
    ASSERT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
    OGR_F_Destroy(feature);
    GDALClose(ds);
}

} // namespace tarvik::test
