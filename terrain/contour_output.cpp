#include "terrain/contour_output.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "pointcloud/point_cloud.h"
#include "pointcloud/source_scales.h"
#include "runtime/atomic_file.h"
#include "runtime/gdal_registration.h"
#include "runtime/number_text.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Pieces of one line cut at a tile border meet exactly; 1e-4 joins them without
// merging neighbouring lines.
constexpr float kGpkgJoinTolerance = 0.0001f;


// The writer inspects GDAL's per-thread error state itself; the quiet handler
// keeps the driver's messages off standard error meanwhile.

bool gdal_failed() { return CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal; }

class FeatureHolder {
public:
    explicit FeatureHolder(OGRFeatureH feature) : feature_(feature) {}
    ~FeatureHolder()
    {
        if (feature_ != nullptr)
            OGR_F_Destroy(feature_);
    }
    FeatureHolder(const FeatureHolder&) = delete;
    FeatureHolder& operator=(const FeatureHolder&) = delete;
    OGRFeatureH get() const { return feature_; }

private:
    OGRFeatureH feature_;
};

bool write_layer(GDALDatasetH dataset, const std::vector<ContourPolyline>& lines, const PointCloud& cloud)
{
    // The lines lie in the cloud's source coordinates, so they carry its CRS.
    const std::string wkt = crs_text_wkt(las_path_crs_text(cloud.primary_path));
    OGRSpatialReferenceH srs = wkt.empty() ? nullptr : OSRNewSpatialReference(wkt.c_str());
    OGRLayerH layer = GDALDatasetCreateLayer(dataset, "Contours", srs, wkbLineString25D, nullptr);
    if (srs != nullptr)
        OSRRelease(srs);
    if (layer == nullptr)
        return false;
    OGRFieldDefnH field = OGR_Fld_Create("elevation", OFTReal);
    const OGRErr field_result = OGR_L_CreateField(layer, field, TRUE);
    OGR_Fld_Destroy(field);
    if (field_result != OGRERR_NONE)
        return false;
    if (GDALDatasetStartTransaction(dataset, FALSE) != OGRERR_NONE)
        return false;

    const double s = std::max(cloud.transform.scale, 1e-15);
    const double shift_x = cloud.transform.shift_x;
    const double shift_y = cloud.transform.shift_y;
    const double shift_z = cloud.transform.shift_z;
    // The vertices come from single-precision local values; written at the
    // sources' own steps they carry no digits of float noise.
    const SourceCoordinateScales scales = source_coordinate_scales(cloud.source_paths);
    OGRFeatureDefnH definition = OGR_L_GetLayerDefn(layer);
    const int elevation_index = OGR_FD_GetFieldIndex(definition, "elevation");
    bool ok = elevation_index >= 0;
    for (const ContourPolyline& line : lines) {
        if (!ok)
            break;
        FeatureHolder feature(OGR_F_Create(definition));
        if (feature.get() == nullptr) {
            ok = false;
            break;
        }
        OGR_F_SetFieldDouble(feature.get(), elevation_index,
                             round_to_scale_digits(static_cast<double>(line.elevation) / s - shift_z, scales.z));
        // At the sources' steps two vertices of a short piece may become one;
        // the repeat is left out, and a line left with one vertex is no line.
        OGRGeometryH geometry = OGR_G_CreateGeometry(wkbLineString25D);
        for (const ContourPoint& p : line.points) {
            const double x = round_to_scale_digits(static_cast<double>(p[0]) / s - shift_x, scales.xy);
            const double y = round_to_scale_digits(static_cast<double>(p[1]) / s - shift_y, scales.xy);
            const int count = OGR_G_GetPointCount(geometry);
            if (count > 0 && OGR_G_GetX(geometry, count - 1) == x && OGR_G_GetY(geometry, count - 1) == y)
                continue;
            OGR_G_AddPoint(geometry, x, y, round_to_scale_digits(static_cast<double>(p[2]) / s - shift_z, scales.z));
        }
        if (OGR_G_GetPointCount(geometry) < 2) {
            OGR_G_DestroyGeometry(geometry);
            continue;
        }
        if (OGR_F_SetGeometryDirectly(feature.get(), geometry) != OGRERR_NONE ||
            OGR_L_CreateFeature(layer, feature.get()) != OGRERR_NONE)
            ok = false;
    }
    if (ok && GDALDatasetCommitTransaction(dataset) == OGRERR_NONE)
        return true;
    GDALDatasetRollbackTransaction(dataset);
    return false;
}

} // namespace

std::vector<ContourSegment> clip_contour_segments(const std::vector<ContourSegment>& segments, double xmin,
                                                  double ymin, double xmax, double ymax)
{
    std::vector<ContourSegment> out;
    for (const ContourSegment& s : segments) {
        const double x0 = s.x0, y0 = s.y0, z0 = s.z0;
        const double dx = static_cast<double>(s.x1) - x0;
        const double dy = static_cast<double>(s.y1) - y0;
        const double dz = static_cast<double>(s.z1) - z0;
        double t0 = 0.0, t1 = 1.0;
        const double p[4] = {-dx, dx, -dy, dy};
        const double q[4] = {x0 - xmin, xmax - x0, y0 - ymin, ymax - y0};
        bool dropped = false;
        for (int i = 0; i < 4 && !dropped; ++i) {
            if (p[i] == 0.0) {
                if (q[i] < 0.0)
                    dropped = true;
            } else if (p[i] < 0.0) {
                t0 = std::max(t0, q[i] / p[i]);
            } else {
                t1 = std::min(t1, q[i] / p[i]);
            }
            if (t1 < t0)
                dropped = true;
        }
        if (dropped || t1 <= t0)
            continue;
        ContourSegment c;
        c.x0 = static_cast<float>(x0 + dx * t0);
        c.y0 = static_cast<float>(y0 + dy * t0);
        c.z0 = static_cast<float>(z0 + dz * t0);
        c.x1 = static_cast<float>(x0 + dx * t1);
        c.y1 = static_cast<float>(y0 + dy * t1);
        c.z1 = static_cast<float>(z0 + dz * t1);
        c.elevation = s.elevation;
        out.push_back(c);
    }
    return out;
}

bool write_contours_gpkg(const fs::path& path, const std::vector<ContourSegment>& segments, const PointCloud& cloud)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path()); // throws: the caller sees the file-system error
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("GPKG");
    if (driver == nullptr)
        return false;

    const std::vector<ContourPolyline> lines = join_contour_segments(segments, kGpkgJoinTolerance);

    // The driver wants the .gpkg extension, so the temporary name keeps it. An
    // earlier product stays in place until the new one closed cleanly; the
    // rename then replaces it in one step.
    fs::path temporary = temporary_output_path(path);
    temporary += ".gpkg";
    bool ok = false;
    {
        QuietGdalErrors quiet;
        CPLErrorReset();
        GdalDatasetCloser dataset(GDALCreate(driver, temporary.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        if (dataset) {
            ok = write_layer(dataset.get(), lines, cloud) && !gdal_failed();
            dataset.reset();
            ok = ok && !gdal_failed();
        }
    }
    if (ok && commit_output_file(temporary, path, nullptr))
        return true;
    std::error_code ignored;
    fs::remove(temporary, ignored);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        fs::remove(fs::path(temporary.native() + suffix), ignored);
    return false;
}

} // namespace tarvik
