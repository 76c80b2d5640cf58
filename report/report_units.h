#pragma once
// The units the report's figures and axis titles name. Products keep the
// units of their source, so a figure over a raster or a table of a cloud in
// feet says "ft" where a run in metres says "m" (the labels of
// length_unit_label).

#include <filesystem>
#include <string>

#include "pointcloud/crs_units.h"
#include "report/report_data.h"

namespace tarvik {

ReportUnits report_units(const CoordinateUnits& units);
// The units of a LAS/LAZ file's CRS; metres for a file without one.
ReportUnits report_point_file_units(const std::filesystem::path& path);
// The units of a raster's CRS; `fallback` for a raster that declares none
// (or cannot be opened).
ReportUnits report_raster_units(const std::filesystem::path& path, const ReportUnits& fallback);

// A title with its unit in parentheses: ("Elevation", "ft") -> "Elevation (ft)".
std::string report_unit_title(const std::string& title, const std::string& unit);
// The title of a figure over a raster's values, in the unit of the raster's z.
std::string report_raster_z_title(const std::filesystem::path& raster, const ReportUnits& fallback,
                                  const std::string& title);

} // namespace tarvik
