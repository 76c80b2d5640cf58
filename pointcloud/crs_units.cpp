#include "pointcloud/crs_units.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <ogr_spatialref.h>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/geotiff_unit_keys.h"
#include "runtime/gdal_registration.h"

namespace tarvik {

namespace {

using namespace geotiff_keys;

bool usable_unit(double metres) { return std::isfinite(metres) && metres > 0.0; }

bool parse(const std::string& text, OGRSpatialReference& srs)
{
    if (text.empty())
        return false;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs.SetFromUserInput(text.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) ==
           OGRERR_NONE;
}

bool unit_from_code(std::uint16_t code, double& metres, std::string& name)
{
    const KeyUnit* unit = key_unit(code);
    if (unit == nullptr)
        return false;
    metres = unit->metres;
    name = unit->name;
    return true;
}

// The unit of an EPSG vertical CRS code.
bool vertical_unit_from_epsg(std::uint16_t code, double& metres, std::string& name)
{
    if (code == 0 || code == kUserDefined)
        return false;
    OGRSpatialReference srs;
    if (srs.importFromEPSG(code) != OGRERR_NONE)
        return false;
    const char* unit = nullptr;
    const double m = srs.GetTargetLinearUnits("VERT_CS", &unit);
    if (!usable_unit(m))
        return false;
    metres = m;
    name = unit != nullptr ? unit : "";
    return true;
}

// Reads the units of a parsed CRS; false when it has no linear horizontal unit.
bool units_of(const OGRSpatialReference& srs, CoordinateUnits& units, bool& has_vertical)
{
    has_vertical = false;
    if (!srs.IsProjected() && !srs.IsLocal())
        return false;
    const char* name = nullptr;
    const double h = srs.IsProjected() ? srs.GetTargetLinearUnits("PROJCS", &name) : srs.GetLinearUnits(&name);
    if (!usable_unit(h))
        return false;
    units.horizontal_m = h;
    units.horizontal_name = name != nullptr ? name : "";
    units.vertical_m = h;
    units.vertical_name = units.horizontal_name;
    if (srs.IsCompound() || srs.IsVertical()) {
        const char* vname = nullptr;
        const double v = srs.GetTargetLinearUnits("VERT_CS", &vname);
        if (usable_unit(v)) {
            units.vertical_m = v;
            units.vertical_name = vname != nullptr ? vname : "";
            has_vertical = true;
        }
    }
    return true;
}

} // namespace

std::string length_unit_label(double metres_per_unit, const std::string& name)
{
    if (std::fabs(metres_per_unit - 1.0) < 1e-12)
        return "m";
    if (std::fabs(metres_per_unit - 0.3048) < 1e-12)
        return "ft";
    if (std::fabs(metres_per_unit - 1200.0 / 3937.0) < 1e-12)
        return "US ft";
    return name.empty() ? std::string("units") : name;
}

CoordinateUnits crs_coordinate_units(const std::string& crs_text)
{
    CoordinateUnits units;
    try {
        ensure_gdal_registered();
        QuietGdalErrors quiet;
        OGRSpatialReference srs;
        bool has_vertical = false;
        CoordinateUnits read;
        if (parse(crs_text, srs) && units_of(srs, read, has_vertical))
            units = read;
    } catch (...) {
        return CoordinateUnits{};
    }
    return units;
}

CoordinateUnits las_coordinate_units_through_gdal(const las::LasHeader& header)
{
    CoordinateUnits units;
    const std::vector<std::uint16_t> keys = las::geo_key_directory(header);
    bool has_vertical = false;
    bool read = false;
    try {
        ensure_gdal_registered();
        QuietGdalErrors quiet;
        OGRSpatialReference srs;
        CoordinateUnits parsed;
        if (parse(las_file_crs_text(header), srs) && units_of(srs, parsed, has_vertical)) {
            units = parsed;
            read = true;
        }
        if (!read) {
            // A user-defined projection in GeoTIFF keys still names its unit.
            double metres = 1.0;
            std::string name;
            if (unit_from_code(held_key(keys, kProjLinearUnitsKey), metres, name)) {
                units.horizontal_m = units.vertical_m = metres;
                units.horizontal_name = units.vertical_name = name;
            }
        }
        if (!has_vertical) {
            double metres = 1.0;
            std::string name;
            if (unit_from_code(held_key(keys, kVerticalUnitsKey), metres, name) ||
                vertical_unit_from_epsg(held_key(keys, kVerticalCsTypeKey), metres, name)) {
                units.vertical_m = metres;
                units.vertical_name = name;
            }
        }
    } catch (...) {
        return CoordinateUnits{};
    }
    return units;
}

CoordinateUnits las_coordinate_units(const las::LasHeader& header)
{
    if (const std::optional<CoordinateUnits> read = las_coordinate_units_from_records(header))
        return *read;
    return las_coordinate_units_through_gdal(header);
}

} // namespace tarvik
