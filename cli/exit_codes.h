#pragma once
// The exit codes of every command-line tool of both programs, in one table:
// tools return these names, and the programs' help and the README print the
// table's text.

#include <string>

namespace tarvik {

enum CliExitCode : int {
    kExitSuccess = 0,        // success, a help text or the version
    kExitFailed = 1,         // the run failed (terrain, tree and vegetation tools, catalog-pipeline, build-lax)
    kExitUsage = 2,          // no or an unknown tool, a missing or invalid option, no input
    kExitToolFailed = 3,     // a point-cloud utility or inspection tool failed, or an input could not be read
    kExitNoProduct = 4,      // a product step failed or produced nothing
    kExitOutputNotWritten = 5, // an output could not be written (chm, canopy-gap, area-metrics)
    kExitStandardException = 100,
    kExitUnknownException = 101,
};

// The workflow-parity self-test tells which comparison failed by its own
// codes from 5 to 15; its help lists them.
inline constexpr int kExitParityFirst = 5;
inline constexpr int kExitParityLast = 15;

// The table as the programs' help prints it: a heading line and one line per
// code.
std::string cli_exit_code_table_text();

} // namespace tarvik
