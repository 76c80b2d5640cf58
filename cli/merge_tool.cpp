#include "cli/merge_tool.h"

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/console_output.h"
#include "cli/exit_codes.h"
#include "cli/run_progress.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_merge.h"

namespace tarvik {

const char* const kMergeUsage =
    "Tarvik merge: merge LAS/LAZ files into one file\n\n"
    "  TarvikCLI --tool merge --input a.laz,b.laz | --input-dir <folder> --output merged.laz\n\n"
    "The header of the first file is used for the output; all point attributes are copied.\n";

namespace {

// The options the tool reads; the inputs are gathered from the same command
// line by collect_utility_inputs.
struct MergeCommandLine {
    std::string input;
    std::string input_dir;
    std::string output;
};

using M = MergeCommandLine;

constexpr CliOption<M> kMergeOptions[] = {
    cli_value<&M::input>({.names = {"--input"}}),
    cli_value<&M::input_dir>({.names = {"--input-dir"}}),
    cli_value<&M::output>({.names = {"--output"}}),
};

} // namespace

int run_merge(const Args& args) {
    namespace fs = std::filesystem;
    MergeCommandLine line;
    int exit_code = 0;
    if (cli_walk_answers(kMergeOptions, args.argc, args.argv, line, kMergeUsage, exit_code))
        return exit_code;
    const std::vector<fs::path> inputs = collect_utility_inputs(args);
    const std::string& output_text = line.output;
    if (inputs.empty() || output_text.empty()) {
        cli_write_stderr("ERROR: --input (or --input-dir) and --output are required. Use --help.\n");
        return kExitUsage;
    }
    const fs::path output(output_text);
    // The merged file is renamed into place when finished; over an input it
    // would replace a source with the merge of itself and the others.
    for (const fs::path& input : inputs) {
        if (cli_paths_name_same_file(output, input)) {
            cli_write_stderr("ERROR: --output names the input " + input.string() +
                             "; sources are never replaced. Choose another --output. Use --help.\n");
            return kExitUsage;
        }
    }
    if (output.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec); // a failure shows in the merge
    }
    std::string error;
    CliRunProgress progress("merge", inputs.size(), "files");
    const bool merged = merge_las_files(inputs, output, error, [&progress](std::size_t copied) {
        progress.set_done(copied);
    });
    progress.finish();
    if (!merged) {
        cli_write_error(error);
        return kExitToolFailed;
    }
    // The count is read back from what was written, so a merge that cannot
    // be read is not reported as a success.
    LasHeaderInfo header;
    if (!read_las_header_cached(output, header, error)) {
        cli_write_error("the merged output " + output.string() + " could not be read back: " + error);
        return kExitToolFailed;
    }
    cli_write_stdout("MERGE_OK files=" + std::to_string(inputs.size()) + " points=" +
                     std::to_string(header.point_count) + " output=" + output.string() + "\n");
    return 0;
}

} // namespace tarvik
