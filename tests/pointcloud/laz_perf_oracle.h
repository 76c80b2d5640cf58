#pragma once
// The independent laz-perf decoder (WebAssembly, run by Node) as an oracle of
// what our LAZ encoder writes. The npm package is installed once into a cache
// folder outside the clone; without Node or the package the checks skip.

#include <filesystem>
#include <memory>
#include <string>

#include "support/test_support.h"

namespace tarvik::test {

struct LazPerf {
    std::filesystem::path node;
    std::filesystem::path module_dir;
    std::string skip_reason; // empty when the decoder can run
    std::unique_ptr<TempDir> scratch = std::make_unique<TempDir>();
};

LazPerf& laz_perf();

// "<count> <md5>" of the records laz-perf decodes from the file.
bool laz_perf_digest(const std::filesystem::path& laz, std::string& line, std::string* error);

} // namespace tarvik::test
