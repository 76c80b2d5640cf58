/*
 * Prepares the process at start-up: memory handling first, then the PROJ and GDAL data folders,
 * and last a log line with version and location.
 */
#include "runtime/startup_environment.h"

#include <filesystem>
#include <string>

#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include "runtime/log.h"
#include "runtime/platform.h"

namespace fs = std::filesystem;

namespace tarvik {

void configure_gdal_data_folders() {
    const fs::path exe = executable_directory();
    const fs::path proj_dir = exe / "share" / "proj";
    const fs::path gdal_dir = exe / "share" / "gdal";
    std::error_code ec;
    // Data shipped beside the program wins; otherwise PROJ and GDAL keep their own
    // search rules (the distribution's /usr/share folders).
    if (fs::is_regular_file(proj_dir / "proj.db", ec)) {
        const std::string folder = proj_dir.string();
        // PROJ's search paths are a list ended by a null pointer, and the named string keeps the
        // first entry valid during the call.
        const char* const paths[] = {folder.c_str(), nullptr};
        OSRSetPROJSearchPaths(paths);
    }
    if (fs::is_directory(gdal_dir, ec))
        CPLSetConfigOption("GDAL_DATA", gdal_dir.string().c_str());
}

void configure_startup_environment(bool gdal_on_first_use) {
    return_large_blocks_to_system();
    // When the flag is true the folders are not set here, so configure_gdal_data_folders has to be
    // called separately before GDAL needs them.
    if (!gdal_on_first_use)
        configure_gdal_data_folders();
    write_log_line("INFO", std::string("Tarvik ") + kTarvikVersion + " starting from " + executable_directory().string());
}

} // namespace tarvik
