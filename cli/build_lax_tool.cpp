/*
 * Gives each listed point-cloud source a tested spatial-index sidecar, or only reports on the one
 * it has, and sums the outcomes into one summary line and an exit code. run_lax_index_cli parses
 * the options, gathers the sources and starts threads on worker_loop, which draws indexes from a
 * shared atomic counter and passes them to decide_lax_action. That function lets handle_source
 * choose between keeping, building, replacing and refusing, then prints the decision. The threads
 * share one LaxRunState with atomic counters and a console mutex. It holds the options and the
 * source list by reference, so both must outlive it and stay unchanged while workers run.
 */
#include "cli/build_lax_tool.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

#include "cli/cli_options.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "pointcloud/las_output_rules.h"
#include "pointcloud/lax_index.h"
#include "runtime/number_text.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// The sidecar's size for the LAX_INFO line: 0 without a sidecar, -1 when its
// size cannot be read.
long long sidecar_bytes(const fs::path& sidecar) {
    // exists() returns false both for an absent file and for a failed query. Only the error code
    // tells them apart, which is why it decides between 0 and -1 below.
    std::error_code ec;
    if (!fs::exists(sidecar, ec))
        return ec ? -1 : 0;
    const std::uintmax_t size = fs::file_size(sidecar, ec);
    return ec ? -1 : static_cast<long long>(size);
}

// The verdict on one source. state and action are unowned pointers, so they must be given string
// literals; message owns its text because it may carry an error put together at run time.
struct SourceOutcome {
    const char* state = "invalid";
    const char* action = "none";
    std::string message;
};

// The size is read after the source was handled, so bytes describes the sidecar as it is now,
// while existed and valid_before describe the one found at the start. A sidecar built from nothing
// shows existed=0, valid_before=0, state=valid, action=build and the new file's size.
void print_lax_info(LaxRunState& state, const fs::path& source, const fs::path& sidecar, bool existed,
                    bool valid_before, const SourceOutcome& outcome) {
    if (!state.options.print_lax_info)
        return;
    const long long bytes = sidecar_bytes(sidecar);
    std::string line = "LAX_INFO|source=" + source.string() + "|sidecar=" + sidecar.string() +
                       "|existed=" + (existed ? "1" : "0") + "|valid_before=" + (valid_before ? "1" : "0") +
                       "|state=" + outcome.state + "|action=" + outcome.action + "|bytes=" + std::to_string(bytes) +
                       "|message=" + outcome.message + "\n";
    // The line is put together before the lock is taken, so other workers wait only for the write
    // itself.
    std::lock_guard<std::mutex> lock(state.console);
    cli_write_stdout(line);
}

// Builds the sidecar (an invalid old one is already out of the way; a valid
// one is replaced by the builder only once the new one is complete) and tests
// the result.
bool build_and_check(LaxRunState& state, std::uint64_t index, const fs::path& source, std::string& message) {
    const std::string name = source.filename().string();
    // The index counts from 0 and the display from 1: index 0 of 12 sources shows as 1/12.
    const std::string place = std::to_string(index + 1) + "/" + std::to_string(state.sources.size());
    // Both flags belong to this one build and are captured by reference, so the callback must not
    // be used after this call returns.
    bool start_shown = false;
    bool end_shown = false;
    // The builder reports fraction 0 more than once as it starts; one line when
    // the build starts and one when it is done is all the console needs.
    const IndexBuildProgress progress = [&](double fraction, const std::string&) {
        // A fraction between the two ends, such as 0.37, sets neither start nor end and prints
        // nothing. 0.0 prints 0% once and 1.0 prints 100% once.
        const bool start = fraction == 0.0;
        const bool end = fraction >= 1.0;
        if ((start && !start_shown) || (end && !end_shown)) {
            (start ? start_shown : end_shown) = true;
            const long long percent = static_cast<long long>(fraction * 100.0);
            const std::string line = "LAX " + place + " | " + name + " | " + std::to_string(percent) + "%\n";
            std::lock_guard<std::mutex> lock(state.console);
            cli_write_stderr(line);
        }
        return true;
    };
    std::string build_error;
    const bool built = build_lax_sidecar(source, state.options.cell_size, build_error, progress);
    std::string check_message;
    // A reported success is not enough: the sidecar on disk must also pass the check that decides
    // whether an existing one may be kept. After a failed build the check is skipped and
    // check_message stays empty.
    if (built && check_lax_sidecar(source, &check_message))
        return true;
    message = !build_error.empty() ? build_error : check_message;
    return false;
}

// Applies the rules in order of precedence and returns at the first that settles the source. Each
// return counts the source once, as ready or as failed, and a ready one also as reused, built or
// rebuilt. existed and valid_before are references rather than part of the result, so the caller
// still has them when a call in here throws.
SourceOutcome handle_source(LaxRunState& state, std::uint64_t index, const fs::path& source, const fs::path& sidecar,
                            bool& existed, bool& valid_before) {
    const LaxIndexCliOptions& o = state.options;
    std::error_code ec;
    existed = fs::exists(sidecar, ec);
    // When existence cannot be determined, the source fails here; reading the false result as
    // "missing" would let the steps below start a build.
    if (ec) {
        state.failed++;
        return {"invalid", "none", "Could not test the LAX sidecar: " + ec.message()};
    }
    std::string test_message;
    valid_before = check_lax_sidecar(source, &test_message);

    // This comes before the steps that remove or build anything, so validate-only changes no file
    // even together with --force. An absent sidecar is reported here as invalid with the test's
    // message, not as missing.
    if (o.validate_only) {
        if (valid_before) {
            state.ready++;
            state.reused++;
            return {"valid", "validate", "OK"};
        }
        state.failed++;
        return {"invalid", "validate", test_message};
    }
    if (valid_before && !o.force) {
        state.ready++;
        state.reused++;
        return {"valid", "reuse", "OK"};
    }
    // Whatever sits under the sidecar's name that is not a regular file
    // belongs to someone else: it is reported, never removed.
    if (std::string not_regular; !check_lax_sidecar_target(sidecar, &not_regular)) {
        state.failed++;
        return {"invalid", "none", not_regular};
    }
    // --force overrides this refusal and the next one: with it, a missing or invalid sidecar is
    // built even when the matching rebuild option is 0.
    if (!existed && !o.rebuild_missing && !o.force) {
        state.failed++;
        return {"missing", "none", "Missing LAX and --rebuild-missing=0"};
    }
    if (existed && !valid_before && !o.rebuild_invalid && !o.force) {
        state.failed++;
        return {"invalid", "none", test_message};
    }
    // The action follows existence, not validity, so a valid sidecar replaced under --force is
    // also reported and counted as a rebuild.
    const char* action = existed ? "rebuild" : "build";
    if (existed && !valid_before) {
        // A file that vanished since the test is no error: remove() then returns false with a
        // clear error code and the build goes on. Once removed, the invalid file is not restored
        // if the build fails.
        fs::remove(sidecar, ec);
        if (ec) {
            state.failed++;
            return {"invalid", "rebuild", "Could not remove invalid LAX: " + ec.message()};
        }
    }
    // A valid sidecar stays in place until the builder renames the new one
    // over it, so a forced rebuild that fails or is killed keeps the old one.
    std::string message;
    const bool ok = build_and_check(state, index, source, message);
    if (!ok) {
        state.failed++;
        return {"invalid", action, message};
    }
    state.ready++;
    (existed ? state.rebuilt : state.built)++;
    return {"valid", action, "OK"};
}

// fetch_add gives each caller a different index, so no source is handled twice and no lock is
// needed. With 3 sources and 2 workers, indexes 0, 1 and 2 are handled, then the workers draw 3
// and 4 and leave.
void worker_loop(LaxRunState& state) {
    for (;;) {
        const std::uint64_t index = state.next.fetch_add(1);
        if (index >= state.sources.size())
            return;
        decide_lax_action(state, index);
    }
}

using L = LaxIndexCliOptions;

// Each option names its own message for a missing value.
constexpr CliOption<L> kLaxOptions[] = {
    cli_usage_lines<L>("Tarvik standard LAX manager v0.1.8.11\n\n"
                       "  TarvikCLI --tool build-lax --input <file.las|laz> [options]\n"
                       "  TarvikCLI --tool build-lax --input-dir <folder> [options]\n\n"
                       "Options:\n"),
    cli_value<&L::input>({.names = {"--input"}, .missing = "Missing --input value"}),
    cli_value<&L::input_dir>({.names = {"--input-dir"}, .missing = "Missing --input-dir value"}),
    cli_value<&L::validate_only>(
        {.names = {"--validate-only"},
         .help = "  --validate-only 0|1     Validate each standard .lax without changing files.\n",
         .missing = "Missing validation value"}),
    cli_value<&L::validate_only>({.names = {"--validate-lax"},
                                  .help = "  --validate-lax 0|1      Alias of --validate-only.\n",
                                  .missing = "Missing validation value"}),
    cli_value<&L::rebuild_missing>({.names = {"--rebuild-missing"},
                                    .help = "  --rebuild-missing 0|1   Build a missing .lax (default 1).\n",
                                    .missing = "Missing --rebuild-missing value"}),
    cli_value<&L::rebuild_invalid>(
        {.names = {"--rebuild-invalid"},
         .help = "  --rebuild-invalid 0|1   Replace an unreadable/invalid .lax (default 1).\n",
         .missing = "Missing --rebuild-invalid value"}),
    cli_value<&L::print_lax_info>(
        {.names = {"--print-lax-info"},
         .help = "  --print-lax-info 0|1    Emit one machine-readable LAX_INFO line per source.\n",
         .missing = "Missing --print-lax-info value"}),
    cli_value<&L::force>({.names = {"--force"},
                          .help = "  --force 0|1             Rebuild even a valid existing .lax.\n",
                          .missing = "Missing --force value"}),
    cli_value<&L::workers>({.names = {"--workers"},
                            .help = "  --workers N             Parallel source files, default 1.\n",
                            .missing = "Missing --workers value",
                            .range = cli_at_least(1)}),
    // The quadtree is laid out in whole cells of at least a metre over the extent.
    cli_value<&L::cell_size>({.names = {"--cell-size"},
                              .help = "  --cell-size M           LAX quadtree cell size, default 100 m.\n",
                              .missing = "Missing --cell-size value",
                              .range = cli_at_least(1.0)}),
    cli_usage_lines<L>("\n"
                       "The .lax written here is the standard LASzip spatial-index sidecar.\n"
                       "Tarvik-specific fallback/cache metadata uses .tkx, not a private .lax format.\n"),
};

// The table is read twice at compile time, once for the text's length, which has to be a template
// argument, and once for the text itself. The usage text therefore follows the help strings in the
// table.
constexpr auto kLaxUsageText = cli_usage_text<cli_usage_size(kLaxOptions)>(kLaxOptions);

// Help is noted and the walk reads on, so an option error after it still wins.
constexpr CliWalkRules kLaxWalkRules{.help_ends_walk = false};

} // namespace

// A const at namespace scope would be private to this source file; the extern declaration in the
// included header gives it external linkage.
const char* const kLaxIndexUsage = kLaxUsageText.data();

// Help counts as success, so a caller has to look at options.help before using the rest. An
// exception thrown while a value is read becomes the error text and a false result.
bool parse_lax_index_cli(int argc, CliArgv argv, LaxIndexCliOptions& options, std::string& error) {
    try {
        switch (cli_walk_options(kLaxOptions, kLaxWalkRules, argc, argv, options, error)) {
        case CliWalkEnd::Complete:
            return true;
        case CliWalkEnd::Help:
            options.help = true;
            return true;
        case CliWalkEnd::Failed:
            return false;
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

// A given --input wins and the folder is then ignored. Its existence is not tested here, only its
// extension; a wrong extension yields an empty list, which the caller reports as no inputs.
std::vector<fs::path> gather_lax_sources(const LaxIndexCliOptions& options) {
    std::vector<fs::path> sources;
    if (!options.input.empty()) {
        if (las_extension_kind(options.input) != 0)
            sources.push_back(options.input);
        return sources;
    }
    // A folder that does not exist gives an empty list instead of the exception directory_iterator
    // would throw.
    if (!fs::exists(options.input_dir))
        return sources;
    for (const fs::directory_entry& entry : fs::directory_iterator(options.input_dir)) {
        if (entry.is_regular_file() && las_extension_kind(entry.path()) != 0)
            sources.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting keeps the numbering of the progress lines
    // the same from run to run.
    std::sort(sources.begin(), sources.end());
    return sources;
}

// index must be below sources.size(), which worker_loop checks before calling.
void decide_lax_action(LaxRunState& state, std::uint64_t index) {
    const fs::path& source = state.sources[index];
    const fs::path sidecar = lax_path(source);
    bool existed = false;
    bool valid_before = false;
    SourceOutcome outcome;
    try {
        outcome = handle_source(state, index, source, sidecar, existed, valid_before);
    } catch (const std::exception& e) {
        // A worker never lets an exception out (that would end the process
        // with files half done); the source counts as failed with the reason.
        state.failed++;
        outcome = {"invalid", existed ? "rebuild" : "build", e.what()};
    }
    print_lax_info(state, source, sidecar, existed, valid_before, outcome);
    // Without LAX_INFO lines the summary alone would not say which source
    // failed or why.
    if (!state.options.print_lax_info && std::string_view(outcome.state) != "valid") {
        const std::string line = "ERROR: " + source.string() + ": " + outcome.message + "\n";
        std::lock_guard<std::mutex> lock(state.console);
        cli_write_stderr(line);
    }
    // Failed sources are counted as done too, so the display can reach its total.
    if (state.progress != nullptr)
        state.progress->item_done();
}

int run_lax_index_cli(int argc, CliArgv argv) {
    LaxIndexCliOptions options;
    std::string error;
    if (!parse_lax_index_cli(argc, argv, options, error)) {
        cli_write_error(error);
        return kExitUsage;
    }
    if (options.help || (options.input.empty() && options.input_dir.empty())) {
        cli_write_usage(kLaxIndexUsage, options.help);
        return options.help ? 0 : 2;
    }
    const std::vector<fs::path> sources = gather_lax_sources(options);
    if (sources.empty()) {
        cli_write_stderr("ERROR: No LAS/LAZ inputs found.\n");
        return kExitUsage;
    }

    LaxRunState state(options, sources);
    CliRunProgress progress("build-lax", sources.size(), "files");
    state.progress = &progress;
    // More threads than sources would find nothing to do: --workers 8 with 3 files starts 3. The
    // option's lower limit of 1 keeps the cast from turning a negative number into a huge one.
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(options.workers), sources.size());
    std::vector<std::thread> workers;
    // Reserving first means the vector does not grow while it holds running threads; an exception
    // that destroyed a joinable thread would end the process.
    workers.reserve(wanted);
    for (std::size_t k = 0; k < wanted; ++k) {
        try {
            workers.emplace_back(worker_loop, std::ref(state));
        } catch (const std::system_error&) {
            // The workers already running take the remaining sources.
            break;
        }
    }
    // If not even one thread could be started, the calling thread works through the whole list
    // itself.
    if (workers.empty())
        worker_loop(state);
    // The joins must come before the counters are read and before state and progress go out of
    // scope, as the workers use both.
    for (std::thread& worker : workers)
        worker.join();
    progress.finish();

    // ready is the sum of reused, built and rebuilt. Five files with 2 reused, 1 built, 1 rebuilt
    // and 1 failed give ready=4 and failed=1, hence exit code 1.
    const std::string summary = "LAX_SUMMARY|files=" + std::to_string(sources.size()) +
                                "|ready=" + std::to_string(state.ready.load()) +
                                "|reused=" + std::to_string(state.reused.load()) +
                                "|built=" + std::to_string(state.built.load()) +
                                "|rebuilt=" + std::to_string(state.rebuilt.load()) +
                                "|failed=" + std::to_string(state.failed.load()) + "\n";
    cli_write_stdout(summary);
    return state.failed.load() > 0 ? 1 : 0;
}

} // namespace tarvik
