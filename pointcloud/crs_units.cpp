#include "pointcloud/crs_units.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <ogr_spatialref.h>

#include "pointcloud/crs_reprojection.h"
#include "runtime/gdal_registration.h"

namespace tarvik {

namespace {

constexpr std::uint16_t kProjLinearUnitsKey = 3076;
constexpr std::uint16_t kVerticalCsTypeKey = 4096;
constexpr std::uint16_t kVerticalUnitsKey = 4099;
constexpr std::uint16_t kUserDefined = 32767;

struct UnitCode {
    std::uint16_t code;
    double metres;
    const char* name;
};

// The EPSG units of length that GeoTIFF keys name in practice.
constexpr UnitCode kUnitCodes[] = {
    {9001, 1.0, "metre"},
    {9002, 0.3048, "foot"},
    {9003, 1200.0 / 3937.0, "US survey foot"},
    {9005, 0.3047972654, "Clarke's foot"},
    {9036, 1000.0, "kilometre"},
};

bool usable_unit(double metres) { return std::isfinite(metres) && metres > 0.0; }

bool parse(const std::string& text, OGRSpatialReference& srs)
{
    if (text.empty())
        return false;
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return srs.SetFromUserInput(text.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) ==
           OGRERR_NONE;
}

// The value of a short GeoTIFF key held in the directory itself; 0 when absent.
std::uint16_t geo_key(const std::vector<std::uint16_t>& keys, std::uint16_t wanted)
{
    if (keys.size() < 4)
        return 0;
    const std::size_t entries = std::min<std::size_t>(keys[3], (keys.size() - 4) / 4);
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t base = 4 + 4 * e;
        if (keys[base] == wanted && keys[base + 1] == 0)
            return keys[base + 3];
    }
    return 0;
}

bool unit_from_code(std::uint16_t code, double& metres, std::string& name)
{
    for (const UnitCode& u : kUnitCodes)
        if (u.code == code) {
            metres = u.metres;
            name = u.name;
            return true;
        }
    return false;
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
            if (unit_from_code(geo_key(keys, kProjLinearUnitsKey), metres, name)) {
                units.horizontal_m = units.vertical_m = metres;
                units.horizontal_name = units.vertical_name = name;
            }
        }
        if (!has_vertical) {
            double metres = 1.0;
            std::string name;
            if (unit_from_code(geo_key(keys, kVerticalUnitsKey), metres, name) ||
                vertical_unit_from_epsg(geo_key(keys, kVerticalCsTypeKey), metres, name)) {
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
