#pragma once
// Where the benchmark programs find the shared sample data.

#include <cstdlib>
#include <filesystem>

namespace tarvik::bench {

// $TARVIK_SHARED_DATA when set, else the nearest shared/data folder above the
// working directory, else the usual checkout place.
inline std::filesystem::path shared_data_dir()
{
    if (const char* env = std::getenv("TARVIK_SHARED_DATA"))
        return env;
    for (std::filesystem::path p = std::filesystem::current_path(); !p.empty(); p = p.parent_path()) {
        if (std::filesystem::is_directory(p / "shared" / "data"))
            return p / "shared" / "data";
        if (p == p.parent_path())
            break;
    }
    return "/work/shared/data";
}

} // namespace tarvik::bench
