/*
 * Builds the unit labels and metre factors of a report from a file's coordinate system, falling
 * back to given units for a raster that declares none.
 */
#include "report/report_units.h"

#include "pointcloud/length_units.h"
#include "report/report_raster.h"

namespace tarvik {

// Horizontal and vertical units stay separate, since a cloud may have x and y in feet but z in
// metres. Each factor is metres per unit, so multiplying by it gives metres.
ReportUnits report_units(const CoordinateUnits& units)
{
    ReportUnits out;
    out.length = length_unit_label(units.horizontal_m, units.horizontal_name);
    out.height = length_unit_label(units.vertical_m, units.vertical_name);
    out.length_m = units.horizontal_m;
    out.height_m = units.vertical_m;
    return out;
}

ReportUnits report_point_file_units(const std::filesystem::path& path)
{
    return report_units(las_length_conversion(path, LengthUnits::Metres).file);
}

ReportUnits report_raster_units(const std::filesystem::path& path, const ReportUnits& fallback)
{
    const std::string wkt = raster_crs_wkt(path);
    return wkt.empty() ? fallback : report_units(crs_coordinate_units(wkt));
}

std::string report_unit_title(const std::string& title, const std::string& unit)
{
    return title + " (" + unit + ")";
}

std::string report_raster_z_title(const std::filesystem::path& raster, const ReportUnits& fallback,
                                  const std::string& title)
{
    return report_unit_title(title, report_raster_units(raster, fallback).height);
}

} // namespace tarvik
