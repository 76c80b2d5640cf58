#pragma once
// The independent laz-perf decoder (WebAssembly, run by Node) as an oracle of
// what our LAZ encoder writes. scripts/install-deps.sh installs the pinned
// version (tests/pointcloud/laz_perf) into a cache folder outside the clone
// and leaves a marker there. Without Node the checks skip; without the
// decoder they skip unless the marker says it was installed, and then fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/test_support.h"

namespace tarvik::test {

struct LazPerf {
    std::filesystem::path node;
    std::filesystem::path module_dir;
    std::string skip_reason; // empty when the decoder can run
    bool required = false;   // the install script installed it: missing is a failure
    std::unique_ptr<TempDir> scratch = std::make_unique<TempDir>();
};

LazPerf& laz_perf();

// Ends the running test when the decoder cannot run: skipped, or failed where
// the install script installed it.
#define TARVIK_REQUIRE_LAZ_PERF()                                                                                  \
    do {                                                                                                           \
        const ::tarvik::test::LazPerf& oracle_ = ::tarvik::test::laz_perf();                                       \
        if (!oracle_.skip_reason.empty()) {                                                                        \
            if (oracle_.required)                                                                                  \
                FAIL() << oracle_.skip_reason;                                                                     \
            GTEST_SKIP() << oracle_.skip_reason;                                                                   \
        }                                                                                                          \
    } while (false)

// "<count> <md5>" of the records laz-perf decodes from the file.
bool laz_perf_digest(const std::filesystem::path& laz, std::string& line, std::string* error);

} // namespace tarvik::test
