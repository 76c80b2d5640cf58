#pragma once
// The colorize tool: writes a copy of a LAS/LAZ file whose points carry RGB
// taken from three bands of a georeferenced raster.
//
//   TarvikCLI --tool colorize --input in.laz --imagery ortho.tif --output colored.laz [options]

#include <array>
#include <optional>
#include <string>

#include "cli/cli_args.h"
#include "pointcloud/imagery_colorization.h"

namespace tarvik {

extern const char* const kColorizeUsage;

// The band numbers of a --bands text: exactly three comma-separated whole
// numbers, each at least 1; nothing otherwise.
std::optional<std::array<int, 3>> parse_colorize_bands(const std::string& text);

// The settings record the tool hands to the engine (sampling, scaling and
// keep-existing words; the CRS texts as given).
ColorizeSettings colorize_settings_from_args(const Args& args);

// Returns 0 on success or help, 2 on a usage error, 3 on a failure.
int run_colorize(const Args& args);

} // namespace tarvik
