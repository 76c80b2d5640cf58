#pragma once

namespace tarvik {

inline constexpr const char* kTarvikVersion = "0.1.8.11";

// Points PROJ and GDAL at the data shipped beside the program, when present.
void configure_gdal_data_folders();

// Has large freed blocks go back to the system (return_large_blocks_to_system),
// logs the start line and points PROJ and GDAL at their data. A program that
// loads GDAL on its first use (the console program) passes true and sets the
// data folders when it loads the library, before GDAL's first call.
void configure_startup_environment(bool gdal_on_first_use = false);

} // namespace tarvik
