#pragma once
// The .lax sidecar manager of the console program: makes sure every given
// LAS/LAZ source has a valid standard quadtree sidecar (keeps a valid one,
// builds a missing one, replaces an invalid one, or only reports), several
// sources at once on worker threads.
//
//   TarvikCLI --tool build-lax --input <file.las|laz> [options]
//   TarvikCLI --tool build-lax --input-dir <folder> [options]

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cli/run_progress.h"

namespace tarvik {

extern const char* const kLaxIndexUsage;

struct LaxIndexCliOptions {
    std::filesystem::path input;
    std::filesystem::path input_dir;
    std::int32_t workers = 1;  // at least 1
    double cell_size = 100.0;  // metres, at least 1
    bool force = false;
    bool validate_only = false;
    bool rebuild_missing = true;
    bool rebuild_invalid = true;
    bool print_lax_info = false;
    bool help = false;
};

// Reads the options from position 1 on; false with the message for a missing
// value or a number that cannot be read ("invalid stoi argument", ...).
bool parse_lax_index_cli(int argc, CliArgv argv, LaxIndexCliOptions& options, std::string& error);

// The sources of a run: --input alone when given (when its extension is .las
// or .laz in any case), else the LAS/LAZ regular files directly inside
// --input-dir, sorted by path. A folder that cannot be listed throws
// std::filesystem::filesystem_error.
std::vector<std::filesystem::path> gather_lax_sources(const LaxIndexCliOptions& options);

// What the workers share for the length of a run.
struct LaxRunState {
    const LaxIndexCliOptions& options;
    const std::vector<std::filesystem::path>& sources;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::int64_t> ready{0}, reused{0}, built{0}, rebuilt{0}, failed{0};
    std::mutex console;
    // Counts the sources handled on standard error; may be null.
    CliRunProgress* progress = nullptr;

    LaxRunState(const LaxIndexCliOptions& o, const std::vector<std::filesystem::path>& s) : options(o), sources(s) {}
};

// Handles the source at `index`: tests its sidecar, then keeps, builds,
// replaces or only reports it, counts the outcome and prints its LAX_INFO line.
void decide_lax_action(LaxRunState& state, std::uint64_t index);

// The tool on the whole argument vector: 0 every source ready, 1 a source
// failed, 2 usage error or no source.
int run_lax_index_cli(int argc, CliArgv argv);

} // namespace tarvik
