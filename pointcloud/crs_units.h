#pragma once
// The length units of a point cloud's coordinates, read from its CRS, so that
// engines whose settings are given in metres can work on clouds in feet.

#include <optional>
#include <string>

#include "pointcloud/las/las_header.h"

namespace tarvik {

struct CoordinateUnits {
    double horizontal_m = 1.0; // metres per unit of x and y
    double vertical_m = 1.0;   // metres per unit of z
    std::string horizontal_name = "metre";
    std::string vertical_name = "metre";

    bool metres() const { return horizontal_m == 1.0 && vertical_m == 1.0; }
    // The length of one z unit in x and y units (0.3048 for heights in feet
    // over coordinates in metres): what slope, aspect and hillshade scale the
    // heights by so that their angles are true. 1 when either unit is unknown.
    double z_per_xy() const
    {
        return horizontal_m > 0.0 && vertical_m > 0.0 && horizontal_m < 1e300 && vertical_m < 1e300
                   ? vertical_m / horizontal_m
                   : 1.0;
    }
};

// The short name of a length unit for labels and suffixes: "m", "ft" for the
// international foot, "US ft" for the US survey foot, the unit's own name
// otherwise.
std::string length_unit_label(double metres_per_unit, const std::string& name);

// Units of a CRS text (anything GDAL's SetFromUserInput takes without files or
// network). A projected or local CRS gives its linear unit; a compound CRS
// gives its vertical unit for z, and a CRS without a vertical part is taken to
// measure z in its horizontal unit (a CRS in feet almost always has heights in
// feet). A geographic CRS, an empty or an unreadable text gives metres.
CoordinateUnits crs_coordinate_units(const std::string& crs_text);

// Units of the CRS a LAS/LAZ header declares: its CRS text when one can be
// read, with the GeoTIFF keys' vertical system or vertical unit for z when the
// text has no vertical part; the GeoTIFF keys' linear units when there is no
// readable text; metres for a file without a CRS. Read from the records
// themselves where they tell, through GDAL otherwise (same answers either way).
CoordinateUnits las_coordinate_units(const las::LasHeader& header);

// The same answer read from the CRS records alone, without GDAL or PROJ: the
// WKT's UNIT and the GeoTIFF unit keys (a system named by EPSG code is taken to
// be in the unit its ProjLinearUnits key gives). Empty when only PROJ's
// database could tell.
std::optional<CoordinateUnits> las_coordinate_units_from_records(const las::LasHeader& header);

// The same answer read through GDAL and PROJ.
CoordinateUnits las_coordinate_units_through_gdal(const las::LasHeader& header);

} // namespace tarvik
