#include "pointcloud/length_units.h"

#include <cmath>

#include <gdal.h>

#include "pointcloud/grid_lattice.h"
#include "pointcloud/las/las_reader.h"
#include "runtime/gdal_registration.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"

namespace tarvik {

bool parse_length_units(std::string_view word, LengthUnits& units) {
    if (word == "metres" || word == "metre" || word == "meters" || word == "meter" || word == "m") {
        units = LengthUnits::Metres;
        return true;
    }
    if (word == "file") {
        units = LengthUnits::File;
        return true;
    }
    return false;
}

bool read_length_units(LengthUnits& units, const std::string& value, std::string_view typed, std::string& error) {
    if (parse_length_units(value, units))
        return true;
    error = "Invalid value for " + std::string(typed) + ": \"" + value + "\" (expected metres or file)";
    return false;
}

void LengthConversion::cell_in_place(float& field, double& exact) const {
    exact = float_as_typed(field) * horizontal;
    field = static_cast<float>(exact);
}

std::string LengthConversion::describe() const {
    const std::string units_text =
        file.horizontal_name == file.vertical_name ? file.horizontal_name
                                                   : file.horizontal_name + ", z in " + file.vertical_name;
    if (given == LengthUnits::File)
        return "lengths given in the file's units (" + units_text + "), used as they are";
    if (identity())
        return "file in " + units_text + "; lengths given in metres, used as they are";
    return "file in " + units_text + "; lengths given in metres converted to file units (x " +
           format_number(horizontal) + " horizontally, x " + format_number(vertical) + " vertically)";
}

LengthConversion length_conversion(const CoordinateUnits& file, LengthUnits given) {
    LengthConversion c;
    c.file = file;
    c.given = given;
    if (given == LengthUnits::Metres) {
        c.horizontal = file.horizontal_m > 0.0 ? 1.0 / file.horizontal_m : 1.0;
        c.vertical = file.vertical_m > 0.0 ? 1.0 / file.vertical_m : 1.0;
    }
    return c;
}

LengthConversion las_length_conversion(const std::filesystem::path& las, LengthUnits given) {
    CoordinateUnits units;
    las::LasHeader header;
    if (las::read_las_header_block(las, header, nullptr, nullptr))
        units = las_coordinate_units(header);
    return length_conversion(units, given);
}

LengthConversion crs_length_conversion(const std::string& crs_text, LengthUnits given) {
    return length_conversion(crs_text.empty() ? CoordinateUnits{} : crs_coordinate_units(crs_text), given);
}

std::string raster_crs_wkt(const std::filesystem::path& raster) {
    std::string wkt;
    if (!raster.empty() && check_regular_dataset(raster, nullptr)) {
        ensure_gdal_registered();
        const QuietGdalErrors quiet;
        if (GDALDatasetH dataset = GDALOpenEx(raster.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                                              nullptr, nullptr)) {
            const char* text = GDALGetProjectionRef(dataset);
            wkt = text != nullptr ? text : "";
            GDALClose(dataset);
        }
    }
    return wkt;
}

LengthConversion raster_length_conversion(const std::filesystem::path& raster, LengthUnits given) {
    return crs_length_conversion(raster_crs_wkt(raster), given);
}

LengthConversion scaled_length_conversion(LengthConversion c, double scale) {
    if (!std::isfinite(scale) || !(scale > 1e-15) || scale == 1.0)
        return c;
    c.horizontal *= scale;
    c.vertical *= scale;
    c.file.horizontal_m /= scale;
    c.file.vertical_m /= scale;
    return c;
}

LengthConversion cloud_length_conversion(const std::vector<std::filesystem::path>& sources, double scale,
                                         LengthUnits given) {
    const LengthConversion c =
        sources.empty() ? length_conversion(CoordinateUnits{}, given) : las_length_conversion(sources.front(), given);
    return scaled_length_conversion(c, scale);
}

} // namespace tarvik
