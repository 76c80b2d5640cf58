#pragma once
// Lengths a user gives, and every tool's default length, are metres whatever
// the units of the file they are applied to. A tool reads its file's units
// once (from the CRS; no CRS counts as metres), makes one LengthConversion and
// turns every length of its settings into the file's units with it, so the
// products keep the file's own coordinates and units. A user who would rather
// give lengths in the file's units says so with one option shared by every
// tool ("--length-units file").
//
// Horizontal lengths (cell sizes, radii, distances) take the unit of x and y,
// heights and vertical distances the unit of z; the two differ for a CRS whose
// vertical part has its own unit.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pointcloud/crs_units.h"

namespace tarvik {

// In which unit the lengths of a tool's settings are given.
enum class LengthUnits : unsigned char {
    Metres, // converted into the file's units (the default)
    File,   // already in the file's units; used as they are
};

// The option name and its help line, shared by every tool.
inline constexpr const char* kLengthUnitsOption = "--length-units";
inline constexpr const char* kLengthUnitsHelp =
    "  --length-units metres|file       Unit of the lengths given (default metres: converted to the file's "
    "units from its CRS)\n";

// "metres", "metre", "meters", "meter", "m" or "file" (exactly, lower case).
bool parse_length_units(std::string_view word, LengthUnits& units);
// The command-line reader: false with the message for any other word.
bool read_length_units(LengthUnits& units, const std::string& value, std::string_view typed, std::string& error);

struct LengthConversion {
    CoordinateUnits file;                     // the units of the file's coordinates
    LengthUnits given = LengthUnits::Metres;  // the unit the settings are given in
    double horizontal = 1.0;                  // file units of x and y per given unit
    double vertical = 1.0;                    // file units of z per given unit

    // A given length in the file's units.
    double x(double given) const { return given * horizontal; }
    double z(double given) const { return given * vertical; }
    double area(double given) const { return given * horizontal * horizontal; }
    // In place, for the float and double fields of the parameter records.
    template <class T>
    void x_in_place(T& field) const { field = static_cast<T>(static_cast<double>(field) * horizontal); }
    template <class T>
    void z_in_place(T& field) const { field = static_cast<T>(static_cast<double>(field) * vertical); }
    // A cell size held in single precision, in the file's units; `exact`
    // gets the same in double precision, from the size as typed (see
    // lattice_step).
    void cell_in_place(float& field, double& exact) const;
    // A count per given area (a density) per file area.
    double per_area(double given) const { return given / (horizontal * horizontal); }

    // Measures of the file in metres, for tables whose columns name metres.
    double x_metres(double file_length) const { return file_length * file.horizontal_m; }
    double z_metres(double file_length) const { return file_length * file.vertical_m; }
    double area_metres(double file_area) const { return file_area * file.horizontal_m * file.horizontal_m; }

    bool identity() const { return horizontal == 1.0 && vertical == 1.0; }
    // Whether a tool has something to say: the file is not in metres, or the
    // lengths were given in its units.
    bool worth_saying() const { return !file.metres() || given == LengthUnits::File; }
    // Which conversion applies, as a tool says it once ("file in foot;
    // lengths given in metres converted to file units (x 3.28084 ...)").
    std::string describe() const;
};

LengthConversion length_conversion(const CoordinateUnits& file, LengthUnits given);
// From the CRS a LAS/LAZ file declares; a file without a CRS (or that cannot
// be read) counts as metres.
LengthConversion las_length_conversion(const std::filesystem::path& las, LengthUnits given);
// From a CRS text (a raster's WKT, say); an empty text counts as metres.
LengthConversion crs_length_conversion(const std::string& crs_text, LengthUnits given);
// The CRS a raster file declares, as WKT (read through GDAL, errors quiet);
// empty for a raster without one or a path that is not a readable raster.
std::string raster_crs_wkt(const std::filesystem::path& raster);
// From the CRS a raster file declares; a raster without one, or a path that
// is not a readable raster, counts as metres.
LengthConversion raster_length_conversion(const std::filesystem::path& raster, LengthUnits given);
// For points held in a frame scaled from the file's coordinates (held =
// file x scale, as the desktop program's load transform does): lengths in the
// held frame's units.
LengthConversion scaled_length_conversion(LengthConversion c, double scale);
// The conversion of a resident cloud: its first source's CRS, its load scale.
LengthConversion cloud_length_conversion(const std::vector<std::filesystem::path>& sources, double scale,
                                         LengthUnits given = LengthUnits::Metres);

} // namespace tarvik
