#pragma once
// The option every tool shares for the unit of its lengths, and the one line
// each tool prints about the conversion it applies (pointcloud/length_units.h).

#include <filesystem>
#include <string>

#include "cli/cli_options.h"
#include "pointcloud/length_units.h"

namespace tarvik {

// "--length-units metres|file" into the LengthUnits field at the member path.
template <auto... Path>
constexpr CliOption<cli_detail::Root<Path...>> cli_length_units_option(const char* help = kLengthUnitsHelp) {
    return cli_value_read_by<read_length_units, Path...>({.names = {kLengthUnitsOption}, .help = help});
}

// The conversion for a LAS/LAZ input (or a raster's CRS text), said once on
// standard error when there is one to say (a file not in metres, or lengths
// given in the file's units).
LengthConversion cli_las_lengths(const std::filesystem::path& las, LengthUnits given);
LengthConversion cli_crs_lengths(const std::string& crs_text, LengthUnits given);
// Says the line of a conversion made elsewhere.
void cli_say_lengths(const LengthConversion& c);

} // namespace tarvik
