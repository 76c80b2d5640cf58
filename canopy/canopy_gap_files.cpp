#include "canopy/canopy_gap_files.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>

#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/vector_import.h"
#include "runtime/atomic_file.h"
#include "runtime/platform.h"
#include "runtime/gdal_registration.h"
#include "runtime/raster_checks.h"

namespace tarvik {
namespace fs = std::filesystem;
namespace {

// GDAL's own error printing would reach standard error; the messages here are
// the ones callers show.

double safe_scale(double scale) { return std::max(scale, 1e-15); }

void report(const CanopyGapProgress& progress, int percent, const std::string& text)
{
    if (progress) progress(percent, text);
}

void create_parent_folder(const fs::path& path)
{
    const fs::path parent = path.parent_path();
    if (!parent.empty()) fs::create_directories(parent); // throws filesystem_error named "create_directories"
}

// A CRS text from a project field, a tool option or a foreign file's metadata
// must never make GDAL read a file or reach the network.
std::string crs_text_to_wkt(const std::string& text)
{
    if (text.empty()) return {};
    QuietGdalErrors quiet;
    OGRSpatialReference srs;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (srs.SetFromUserInput(text.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) != OGRERR_NONE)
        return {};
    char* wkt = nullptr;
    std::string out;
    if (srs.exportToWkt(&wkt) == OGRERR_NONE && wkt != nullptr) out = wkt;
    CPLFree(wkt);
    return out;
}

struct RasterTexts {
    const char* create_failed;
    const char* write_failed;
    const char* writing;
    const char* written;
};

// Writes one integer band, north row first, under a temporary name; the file
// takes its final name only when GDAL reported no failure through the close
// (the GTiff driver writes cached blocks and the directory only then).
template <typename Pixel>
bool write_integer_raster(const fs::path& path, std::int32_t cols, std::int32_t rows, const double (&transform)[6],
                          const std::string& projection, GDALDataType type, double nodata,
                          const char* description, bool big_tiff, const std::vector<Pixel>& pixels,
                          const RasterTexts& texts, std::string& error, const CanopyGapProgress& progress)
{
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (driver == nullptr) {
        error = "GDAL GTiff driver unavailable";
        return false;
    }
    create_parent_folder(path);
    QuietGdalErrors quiet;
    const bool ok = write_output_atomically(
        path,
        [&](const fs::path& temporary, std::string* message) {
            char** options = nullptr;
            options = CSLSetNameValue(options, "TILED", "YES");
            options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
            if (big_tiff) options = CSLSetNameValue(options, "BIGTIFF", "IF_SAFER");
            CPLErrorReset();
            GdalDatasetCloser dataset(GDALCreate(driver, temporary.c_str(), cols, rows, 1, type, options));
            CSLDestroy(options);
            if (!dataset) {
                *message = texts.create_failed;
                return false;
            }
            double gt[6];
            std::copy(std::begin(transform), std::end(transform), gt);
            GDALSetGeoTransform(dataset.get(), gt);
            if (!projection.empty()) GDALSetProjection(dataset.get(), projection.c_str());
            GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
            GDALSetRasterNoDataValue(band, nodata);
            GDALSetDescription(band, description);
            // A projection text GDAL refused is not an error of the write.
            CPLErrorReset();
            std::vector<Pixel> line(static_cast<std::size_t>(cols));
            for (std::int32_t file_row = 0; file_row < rows; ++file_row) {
                const std::size_t grid_row = static_cast<std::size_t>(rows - 1 - file_row);
                std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(grid_row * static_cast<std::size_t>(cols)),
                            cols, line.begin());
                if (GDALRasterIO(band, GF_Write, 0, file_row, cols, 1, line.data(), cols, 1, type, 0, 0) != CE_None) {
                    *message = texts.write_failed;
                    return false;
                }
                if (file_row % 64 == 0 && progress) {
                    const int percent = std::min(100, static_cast<int>(100LL * file_row / std::max(rows, 1)));
                    if (!progress(percent, texts.writing)) {
                        *message = "Cancelled";
                        return false;
                    }
                }
            }
            GDALFlushCache(dataset.get());
            const bool flushed = CPLGetLastErrorType() != CE_Failure;
            dataset.reset();
            if (!flushed || CPLGetLastErrorType() == CE_Failure) {
                *message = texts.write_failed;
                return false;
            }
            return true;
        },
        &error);
    if (!ok) return false;
    report(progress, 100, texts.written);
    return true;
}

std::string general12(double value)
{
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 12);
    return std::string(buffer, r.ptr);
}

struct ConvertedGap {
    double area, perimeter, cx, cy, eqdiam, min, max, mean, sd, range, gini, compact;
};

// Lengths and areas in metres (the columns name them), the centroid in map
// coordinates.
ConvertedGap convert(const CanopyGapStats& g, double offset_x, double offset_y, double s, const CoordinateUnits& u)
{
    const double h = u.horizontal_m / s;
    const double v = u.vertical_m / s;
    return {g.area * h * h, g.perimeter * h, g.centroid_x / s + offset_x, g.centroid_y / s + offset_y,
            g.equivalent_diameter * h, g.chm_min * v, g.chm_max * v, g.chm_mean * v,
            g.chm_sd * v, g.chm_range * v, g.gini, g.compactness};
}

// The traced outline of one gap as a valid multipolygon (a new geometry the
// caller owns; null only when there is none). The tracer follows cell edges,
// so where two cells of a gap meet only at a corner its ring passes that
// corner twice and touches itself; GEOS splits the ring there, which leaves
// the covered cells, and so the area, as they were. Without GEOS the traced
// outline is kept.
OGRGeometryH valid_gap_outline(OGRGeometryH traced)
{
    if (traced == nullptr)
        return nullptr;
    OGRGeometryH geometry = OGR_G_Clone(traced);
    if (geometry != nullptr && !OGR_G_IsValid(geometry)) {
        if (OGRGeometryH repaired = OGR_G_MakeValid(geometry)) {
            OGR_G_DestroyGeometry(geometry);
            geometry = repaired;
        }
    }
    if (geometry != nullptr && wkbFlatten(OGR_G_GetGeometryType(geometry)) == wkbGeometryCollection) {
        // Repairs may add the lines or points of a collapsed part; the gap
        // keeps its areas only.
        OGRGeometryH polygons = OGR_G_CreateGeometry(wkbMultiPolygon);
        for (int i = 0; i < OGR_G_GetGeometryCount(geometry); ++i) {
            OGRGeometryH part = OGR_G_GetGeometryRef(geometry, i);
            const OGRwkbGeometryType type = wkbFlatten(OGR_G_GetGeometryType(part));
            if (type == wkbPolygon) {
                OGR_G_AddGeometry(polygons, part);
            } else if (type == wkbMultiPolygon) {
                for (int k = 0; k < OGR_G_GetGeometryCount(part); ++k)
                    OGR_G_AddGeometry(polygons, OGR_G_GetGeometryRef(part, k));
            }
        }
        OGR_G_DestroyGeometry(geometry);
        geometry = polygons;
    }
    return geometry == nullptr ? nullptr : OGR_G_ForceToMultiPolygon(geometry);
}

void remove_geopackage_files(const fs::path& path)
{
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::path p = path;
        p += suffix;
        fs::remove(p, ec);
    }
}

} // namespace

bool read_chm_geotiff(const fs::path& path, HeightGrid& grid, std::string& projection, std::string& error)
{
    error.clear();
    projection.clear();
    grid = HeightGrid{};
    // GDAL would block on a FIFO until something writes into it.
    if (!check_regular_dataset(path, &error))
        return false;
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    GdalDatasetCloser dataset(GDALOpen(path.c_str(), GA_ReadOnly));
    if (!dataset || GDALGetRasterCount(dataset.get()) < 1) {
        error = "Could not open CHM GeoTIFF";
        return false;
    }
    const int width = GDALGetRasterXSize(dataset.get());
    const int height = GDALGetRasterYSize(dataset.get());
    double gt[6] = {0, 1, 0, 0, 0, 1};
    if (width <= 0 || height <= 0 || GDALGetGeoTransform(dataset.get(), gt) != CE_None ||
        !geotransform_is_north_up(gt)) {
        error = "CHM must be a north-up georeferenced raster";
        return false;
    }
    if (!check_raster_band_read(dataset.get(), {1}, "CHM", &error))
        return false;
    if (!(std::fabs(std::fabs(gt[5]) - gt[1]) <= gt[1] * 1e-6)) {
        error = "CHM pixels must be square";
        return false;
    }
    const std::uint64_t cells = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    // The band read and the grid hold about nine bytes per cell; a raster that
    // does not fit is refused instead of ending in an out-of-memory kill.
    if (!check_allocation(cells * 9, "the CHM raster", &error)) return false;

    std::vector<float> pixels(cells);
    GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
    if (GDALRasterIO(band, GF_Read, 0, 0, width, height, pixels.data(), width, height, GDT_Float32, 0, 0) != CE_None) {
        error = "Could not read CHM pixels";
        return false;
    }
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
    const bool use_nodata = has_nodata != 0 && std::isfinite(nodata);
    const float nodata_f = static_cast<float>(nodata);
    if (const char* wkt = GDALGetProjectionRef(dataset.get()); wkt != nullptr) projection = wkt;

    grid.cols = width;
    grid.rows = height;
    grid.origin_x = static_cast<float>(gt[0]);
    grid.origin_y = static_cast<float>(static_cast<double>(height) * gt[5] + gt[3]);
    grid.cell_size = static_cast<float>(gt[1]);
    grid.values.assign(cells, std::numeric_limits<float>::quiet_NaN());
    grid.valid.assign(cells, 0);
    grid.min_value = std::numeric_limits<float>::infinity();
    grid.max_value = -std::numeric_limits<float>::infinity();
    bool any = false;
    for (int file_row = 0; file_row < height; ++file_row) {
        const std::size_t grid_row = static_cast<std::size_t>(height - 1 - file_row);
        for (int col = 0; col < width; ++col) {
            const float v = pixels[static_cast<std::size_t>(file_row) * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(col)];
            if (!std::isfinite(v) || (use_nodata && v == nodata_f)) continue;
            const std::size_t i = grid_row * static_cast<std::size_t>(width) + static_cast<std::size_t>(col);
            grid.values[i] = v;
            grid.valid[i] = 1;
            grid.min_value = std::min(grid.min_value, v);
            grid.max_value = std::max(grid.max_value, v);
            any = true;
        }
    }
    if (!any) {
        error = "CHM contains no valid cells";
        grid = HeightGrid{};
        projection.clear();
        return false;
    }
    grid.method = "Imported GeoTIFF";
    return true;
}

bool write_canopy_gap_raster(const fs::path& path, const HeightGrid& chm, const CanopyGapResult& result,
                             double offset_x, double offset_y, double scale, const std::string& crs_text,
                             std::string& error, const CanopyGapProgress& progress)
{
    error.clear();
    if (result.cols < 1 || result.rows < 1 || result.gap_ids.empty() || result.cols != chm.cols ||
        result.rows != chm.rows ||
        result.gap_ids.size() != static_cast<std::size_t>(result.cols) * static_cast<std::size_t>(result.rows)) {
        error = "Invalid canopy-gap raster";
        return false;
    }
    const double s = safe_scale(scale);
    // The north edge is formed in single precision like the grid's own fields.
    const float north = static_cast<float>(chm.rows) * chm.cell_size + chm.origin_y;
    const double transform[6] = {static_cast<double>(chm.origin_x) / s + offset_x, static_cast<double>(chm.cell_size) / s,
                                 0.0, static_cast<double>(north) / s + offset_y, 0.0,
                                 -static_cast<double>(chm.cell_size) / s};
    const RasterTexts texts{"Could not create canopy-gap GeoTIFF", "Failed writing canopy-gap raster",
                            "Writing canopy-gap raster", "Canopy-gap raster written"};
    return write_integer_raster(path, result.cols, result.rows, transform, crs_text_to_wkt(crs_text), GDT_Int32, 0.0,
                                "Canopy gap ID", true, result.gap_ids, texts, error, progress);
}

bool write_canopy_gap_change_raster(const fs::path& path, const HeightGrid& grid, const CanopyGapChange& change,
                                    const std::string& crs_text, std::string& error,
                                    const CanopyGapProgress& progress)
{
    error.clear();
    if (change.cols < 1 || change.rows < 1 || change.cols != grid.cols || change.rows != grid.rows ||
        change.codes.size() != static_cast<std::size_t>(change.cols) * static_cast<std::size_t>(change.rows)) {
        error = "Invalid canopy-gap change raster";
        return false;
    }
    const double cell = static_cast<double>(grid.cell_size);
    const double transform[6] = {static_cast<double>(grid.origin_x), cell, 0.0,
                                 static_cast<double>(grid.rows) * cell + static_cast<double>(grid.origin_y), 0.0,
                                 -cell};
    const RasterTexts texts{"Could not create canopy-gap change GeoTIFF", "Failed writing canopy-gap change raster",
                            "Writing canopy-gap change raster", "Canopy-gap change raster written"};
    return write_integer_raster(path, change.cols, change.rows, transform, crs_text, GDT_Int16, -1.0,
                                "Canopy gap change: 0 canopy, 1 persistent gap, 2 new gap, 3 closed gap", false,
                                change.codes, texts, error, progress);
}

bool write_canopy_gap_statistics_csv(const fs::path& path, const CanopyGapResult& result, double offset_x,
                                     double offset_y, double scale, double height_threshold, std::string& error,
                                     const CoordinateUnits& units)
{
    error.clear();
    create_parent_folder(path);
    const double s = safe_scale(scale);
    const std::string threshold = general12(height_threshold / s * units.vertical_m);
    std::string text = kCanopyGapStatisticsHeader;
    text += '\n';
    for (const CanopyGapStats& gap : result.gaps) {
        const ConvertedGap c = convert(gap, offset_x, offset_y, s, units);
        text += std::to_string(gap.id);
        text += ',';
        text += std::to_string(gap.cell_count);
        for (double v : {c.area, c.perimeter, c.cx, c.cy, c.eqdiam, c.min, c.max, c.mean, c.sd, c.range, c.gini,
                         c.compact}) {
            text += ',';
            text += general12(v);
        }
        text += ',';
        text += threshold;
        text += '\n';
    }
    std::string detail;
    if (!write_file_atomically(path, text, &detail)) {
        error = "Could not create canopy-gap statistics CSV";
        if (!detail.empty()) error += ": " + detail;
        return false;
    }
    return true;
}

bool write_canopy_gap_polygons(const fs::path& gap_raster, const fs::path& path, const CanopyGapResult& result,
                               double offset_x, double offset_y, double scale, std::string& error,
                               const CanopyGapProgress& progress, const CoordinateUnits& units)
{
    error.clear();
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    GdalDatasetCloser raster(GDALOpen(gap_raster.c_str(), GA_ReadOnly));
    if (!raster || GDALGetRasterCount(raster.get()) < 1) {
        error = "Could not reopen canopy-gap raster for polygonization";
        return false;
    }
    GDALDriverH driver = GDALGetDriverByName("GPKG");
    if (driver == nullptr) {
        error = "GDAL GeoPackage driver unavailable";
        return false;
    }
    create_parent_folder(path);
    // The GeoPackage is built beside the target and replaces an existing file
    // only when it is complete, so an earlier layer is never appended to and
    // never lost to a failed run. The suffix keeps the driver content with the
    // name.
    fs::path temporary = temporary_output_path(path);
    temporary += ".gpkg";

    const double s = safe_scale(scale);
    auto fail = [&](const char* message) {
        error = message;
        remove_geopackage_files(temporary);
        return false;
    };

    CPLErrorReset();
    GdalDatasetCloser package(GDALCreate(driver, temporary.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!package) return fail("Could not create canopy-gap GeoPackage");
    // Multipolygons: a gap whose cells meet only at a corner is two rings
    // touching at one point, which only a multipolygon holds validly.
    OGRLayerH layer = GDALDatasetCreateLayer(package.get(), "canopy_gaps", GDALGetSpatialRef(raster.get()),
                                             wkbMultiPolygon, nullptr);
    if (layer == nullptr) {
        package.reset();
        return fail("Could not create canopy-gap polygon layer");
    }
    static const char* const kRealFields[] = {"area_m2", "perim_m",  "cx",     "cy",       "eqdiam_m", "chm_min",
                                              "chm_max", "chm_mean", "chm_sd", "chm_rng",  "chm_gini", "compact"};
    {
        OGRFieldDefnH id_field = OGR_Fld_Create("gap_id", OFTInteger);
        const OGRErr made = OGR_L_CreateField(layer, id_field, TRUE);
        OGR_Fld_Destroy(id_field);
        if (made != OGRERR_NONE) {
            package.reset();
            return fail("Could not create canopy-gap polygon layer");
        }
        for (const char* name : kRealFields) {
            OGRFieldDefnH field = OGR_Fld_Create(name, OFTReal);
            const OGRErr ok = OGR_L_CreateField(layer, field, TRUE);
            OGR_Fld_Destroy(field);
            if (ok != OGRERR_NONE) {
                package.reset();
                return fail("Could not create canopy-gap polygon layer");
            }
        }
    }
    const bool transaction = GDALDatasetStartTransaction(package.get(), FALSE) == OGRERR_NONE;

    char** options = CSLSetNameValue(nullptr, "8CONNECTED", "8");
    GDALRasterBandH band = GDALGetRasterBand(raster.get(), 1);
    const CPLErr polygonized = GDALPolygonize(band, GDALGetMaskBand(band), layer, 0, options, nullptr, nullptr);
    CSLDestroy(options);
    if (polygonized != CE_None) {
        package.reset();
        return fail("Canopy-gap polygonization failed");
    }

    // Collect first, then rewrite, so the layer is never modified under an
    // open read cursor.
    std::vector<std::pair<GIntBig, int>> features;
    std::vector<GIntBig> stray;
    OGR_L_ResetReading(layer);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        const int id = OGR_F_GetFieldAsInteger(feature, 0);
        if (id < 1 || static_cast<std::size_t>(id) > result.gaps.size())
            stray.push_back(OGR_F_GetFID(feature));
        else
            features.emplace_back(OGR_F_GetFID(feature), id);
        OGR_F_Destroy(feature);
    }
    for (const auto& [fid, id] : features) {
        OGRFeatureH feature = OGR_L_GetFeature(layer, fid);
        if (feature == nullptr) {
            package.reset();
            return fail("Could not write the canopy-gap polygons");
        }
        const ConvertedGap c = convert(result.gaps[static_cast<std::size_t>(id - 1)], offset_x, offset_y, s, units);
        const double values[12] = {c.area, c.perimeter, c.cx, c.cy, c.eqdiam, c.min, c.max, c.mean, c.sd, c.range,
                                   c.gini, c.compact};
        for (int k = 0; k < 12; ++k) OGR_F_SetFieldDouble(feature, k + 1, values[k]);
        OGRGeometryH outline = valid_gap_outline(OGR_F_GetGeometryRef(feature));
        if (outline == nullptr || OGR_F_SetGeometryDirectly(feature, outline) != OGRERR_NONE) {
            OGR_F_Destroy(feature);
            package.reset();
            return fail("Could not write the canopy-gap polygons");
        }
        const OGRErr written = OGR_L_SetFeature(layer, feature);
        OGR_F_Destroy(feature);
        if (written != OGRERR_NONE) {
            package.reset();
            return fail("Could not write the canopy-gap polygons");
        }
    }
    for (GIntBig fid : stray) {
        if (OGR_L_DeleteFeature(layer, fid) != OGRERR_NONE) {
            package.reset();
            return fail("Could not write the canopy-gap polygons");
        }
    }

    if (transaction && GDALDatasetCommitTransaction(package.get()) != OGRERR_NONE) {
        package.reset();
        return fail("Could not write the canopy-gap polygons");
    }
    CPLErrorReset();
    package.reset();
    raster.reset();
    if (CPLGetLastErrorType() == CE_Failure) return fail("Could not write the canopy-gap polygons");
    std::string detail;
    if (!commit_output_file(temporary, path, &detail)) {
        remove_geopackage_files(temporary);
        error = "Could not write the canopy-gap polygons: " + detail;
        return false;
    }
    report(progress, 100, "Canopy-gap polygons written");
    return true;
}

} // namespace tarvik
