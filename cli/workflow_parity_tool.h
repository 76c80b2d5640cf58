#pragma once
// The workflow parity self-test of the console program: one LAS/LAZ file,
// loaded whole in the console tools' centred frame, runs the shared terrain chain (ground, DTM, normalisation,
// CHM) twice on separate copies and must give identical results; the
// console ground tool's defaults must be the workflow ground node's, and its
// classification must agree with the chain's ground mask;
// per-method node parameters must change the ground mask and the DTM; and the
// chain must run on four buffered quarter tiles.
//
//   TarvikCLI --tool workflow-parity --input <las/laz> [--max-points N] [--benchmark-only]

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "pointcloud/point.h"
#include "terrain/dtm_params.h"
#include "terrain/ground_params.h"
#include "workflow/shared_engine_state.h"
#include "workflow/workflow_node.h"

namespace tarvik {

extern const char* const kWorkflowParityUsage;

struct WorkflowParityCliOptions {
    std::filesystem::path input;
    // A budget the caller states; a budget below the file's point count is
    // refused, never met by thinning.
    std::optional<std::uint64_t> max_points;
    bool benchmark_only = false;
    bool help = false;
};

// Reads the options from position 1 on. A value option is taken only when an
// argument follows it. False with the message for an unreadable
// "--max-points" or an option the tool does not know.
bool parse_workflow_parity_cli(int argc, CliArgv argv, WorkflowParityCliOptions& options, std::string& error);

// "--max-points" as an unsigned 64-bit decimal with the prefix rules of the
// standard conversion (leading blanks skipped, trailing text ignored, a minus
// sign wraps around).
std::uint64_t text_to_uint64(const std::string& text);

// The four nodes the two adapter runs execute, and the four of a buffered tile.
std::vector<WorkflowNode> workflow_parity_chain_nodes();
std::vector<WorkflowNode> workflow_parity_tile_nodes();
// The DTM parameters of the adapter and tile runs.
DTMParams workflow_parity_dtm_params();

// What a ground run is set to, as the parity check compares and names it:
// the method word, the returns searched among and every value.
std::string workflow_parity_ground_settings(const GroundParams& params);

// Runs the four nodes of workflow_parity_chain_nodes in order on `points`
// (changed in place) and `state` through the shared terrain engine. On the
// first failure writes "<label> failed at <node>: <error> ground=<n>
// dtm=<cols>x<rows>" to standard error and returns false without running the
// rest.
bool run_workflow_parity_chain(const DTMParams& dtm_params, std::vector<Point>& points, SharedEngineState& state,
                               const std::string& label);

// The tool on the whole argument vector; the result is the exit code (0 pass,
// 2 usage, 3 input, 4 chain failed, 5-9 parity failures, 10 tile failed,
// 11 pass with fewer than four tiles, 12 the ground tool's defaults or ground differ, 13-15
// parameter wiring). Exceptions of the engines and of the option conversion
// pass to the console entry.
int run_workflow_parity_cli(int argc, CliArgv argv);

} // namespace tarvik
