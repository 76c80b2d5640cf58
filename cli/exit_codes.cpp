/*
 * Lays out a fixed table of exit codes and meanings as aligned help text. The codes are string
 * literals, not tied to the CliExitCode values, so a changed number must be edited in both places.
 */
#include "cli/exit_codes.h"

#include <string_view>

namespace tarvik {

namespace {

struct ExitCodeRow {
    std::string_view code;
    std::string_view meaning;
};

// A meaning that wraps carries its own line break and nine blanks, matching the two-blank indent
// plus the seven-wide code column.
constexpr ExitCodeRow kExitCodeRows[] = {
    {"0", "success, or a help text or the version was printed"},
    {"1", "the run failed (ground, dtm, normalize, terrain-pipeline, catalog-pipeline, hillshade, slope, aspect,\n"
          "         contours, trees, vegetation-classify; build-lax when a file could not be indexed)"},
    {"2", "usage error: no tool or an unknown tool, a missing or invalid option, no input"},
    {"3", "a point-cloud utility or inspection tool failed (tiles, merge, homogenize, colorize, las-info,\n"
          "         las-rect-count, workflow-parity), or an input could not be read (canopy-gap, chm, plot-products)"},
    {"4", "a product step failed or produced nothing (canopy-gap, plot-products, workflow-parity)"},
    {"5", "an output could not be written (chm, canopy-gap, area-metrics)"},
    {"5-15", "workflow-parity only: a parity check failed (its error line names it)"},
    {"100", "an unexpected error (a standard exception) ended the tool"},
    {"101", "an unexpected error of another kind ended the tool"},
};

} // namespace

std::string cli_exit_code_table_text() {
    std::string text = "Exit codes:\n";
    for (const ExitCodeRow& row : kExitCodeRows) {
        text += "  ";
        text += row.code;
        // Pads to seven characters: "5-15" gets three blanks. Longer codes get one, because the
        // unsigned subtraction would wrap around.
        text.append(row.code.size() < 7 ? 7 - row.code.size() : 1, ' ');
        text += row.meaning;
        text += '\n';
    }
    return text;
}

} // namespace tarvik
