/*
 * Picks the special start mode a command line asks for and words the message that refuses a wrong
 * one. The scan walks a constant table from top to bottom; for each row matchRow looks for the
 * option with enough arguments behind it, and readValue turns those into text, numbers or lists.
 * Both refusal functions look options up in the same table. They build on the scans: one expects
 * that neither the early nor the late scan found a match, the other that the MCP row was the
 * match. Matches point into the table, which does not change while the program runs.
 */
#include "app/start_options.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "runtime/number_text.h"

namespace tarvik {

namespace {

constexpr auto kEarlySmokeTest = StartOptionKind::EarlySmokeTest;
constexpr auto kSmokeTest = StartOptionKind::SmokeTest;
constexpr auto kSelfCheck = StartOptionKind::SelfCheck;
constexpr auto kMcpServer = StartOptionKind::McpServer;

// Scan order matters: the first row found wins, so a smoke test on the same
// command line as a self-check runs, and every row up to the tree and look
// checks wins over "--mcp".
const StartOptionRow kStartOptions[] = {
    {"--qt-smoke-test", 0, 0, nullptr, 0, 0, "", kEarlySmokeTest, "built-in", 5},
    {"--catalog-overlay-smoke-test", 0, 0, nullptr, 0, 0, "", kSmokeTest, "built-in", 25},
    {"--canopy-plan-view-smoke-test", 0, 0, nullptr, 0, 0, "", kSmokeTest, "built-in", 35},
    {"--parameter-parity-smoke-test", 0, 0, nullptr, 0, 0, "", kSmokeTest, "built-in", 28},
    {"--tarvikai-action-smoke-test", 0, 0, nullptr, 0, 0, "", kSmokeTest, "built-in", 29},
    {"--dialog-cancel-smoke-test", 0, 0, nullptr, 0, 0, "", kSmokeTest, "built-in", 30},
    {"--all-dialogs-smoke-test", 0, 0, nullptr, 0, 0, "", kSmokeTest, "built-in", 0},
    {"--ui-contract-smoke-test", 0, 0, nullptr, 0, 0, "", kSmokeTest, "built-in", kStartOptionOwnExitCode},
    {"--voice-engine-contract-smoke-test", 0, 0, nullptr, 0, 0, "", kSmokeTest, "built-in", 34},
    {"--window-state-smoke-test", 0, 0, nullptr, 0, 0, "", kSmokeTest, "built-in", 6},
    {"--tiles-dialog-test", 3, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTilesDialogTest", 4},
    {"--tiles-register-test", 1, 1, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTilesRegisterTest", 4},
    {"--quickclip-source-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runQuickClipSourceCheck", 4},
    {"--point-color-check", 3, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runPointColorCheck", 5},
    {"--tarvikflow-display-check", 3, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTarvikFlowDisplayCheck", 5},
    {"--tarvikflow-run-minimise-check", 3, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTarvikFlowRunMinimiseCheck", 5},
    {"--cloudmetrics-plot-check", 3, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runCloudMetricsPlotCheck", 5},
    {"--csv-to-grid-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runCsvToGridCheck", 5},
    {"--panel-snapshot-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runPanelSnapshotCheck", 5},
    {"--dialog-sweep-check", 4, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runDialogSweepCheck", 5},
    {"--workflow-load-loop-check", 4, 0, "ttwt", INT_MIN, INT_MAX, "", kSelfCheck, "TarvikMainWindow::runWorkflowLoadLoopCheck", 5},
    {"--tarvikflow-no-project-check", 3, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTarvikFlowNoProjectCheck", 5},
    {"--open-project-timing", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runOpenProjectTiming", 5},
    {"--catalog-replace-check", 3, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runCatalogReplaceCheck", 5},
    {"--catalog-all-tools-check", 6, 0, "tttdwt", 1, 256, "", kSelfCheck, "TarvikMainWindow::runCatalogAllToolsCheck", 5},
    {"--catalog-timing-check", 6, 0, "tttdwt", 1, 256, "", kSelfCheck, "TarvikMainWindow::runCatalogTimingCheck", 5},
    {"--catalog-parallel-check", 4, 1, "ttttw", 2, 256, "4", kSelfCheck, "TarvikMainWindow::runCatalogParallelCheck", 5},
    {"--point-plot-check", 4, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runPointPlotCheck", 5},
    {"--flight-corridor-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runFlightCorridorCheck", 5},
    {"--stream-3d-zoom-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runStream3DZoomCheck", 5},
    {"--stream-tick-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runStreamTickCheck", 5},
    {"--freeze-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runFreezeCheck", 5},
    {"--tree-metrics-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTreeMetricsCheck", 5},
    {"--terrain-edge-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTerrainEdgeCheck", 5},
    {"--gui-look-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runGuiLookCheck", 5},
    {"--mcp", 0, 0, nullptr, 0, 0, "", kMcpServer, "runMcpServer", kStartOptionOwnExitCode},
    {"--lax-benefit-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runLaxBenefitCheck", 5},
    {"--flight-views-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runFlightViewsCheck", 5},
    {"--large-load-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runLargeLoadCheck", 5},
    {"--license-parity-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runProcessingParityCheck", 5},
    {"--tree-quality-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTreeQualityCheck", 5},
    {"--batch9-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runBatch9Check", 5},
    {"--3dep-ui-check", 1, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::run3depUiCheck", 5},
    {"--3dep-check", 4, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::run3depCheck", 5},
    {"--tarvikflow-arrange-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTarvikFlowArrangeCheck", 5},
    {"--forester-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runForesterCheck", 5},
    {"--animation-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runAnimationCheck", 5},
    {"--fauna-animation-check", 1, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runFaunaAnimationCheck", 5},
    {"--tarvikai-retry-check", 1, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTarvikAIRetryCheck", 5},
    {"--attribute-table-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runAttributeTableCheck", 5},
    {"--aba-report-job", 1, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runAbaReportJobMode", 5},
    {"--tiled-workflow-check", 4, 1, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTiledWorkflowCheck", 5},
    {"--crs-tools-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runCrsToolsCheck", 5},
    {"--project-reopen-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runProjectReopenCheck", 5},
    {"--aba-report-ui-check", 1, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runAbaReportUiCheck", 5},
    {"--new-project-choice-check", 3, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runNewProjectChoiceCheck", 5},
    {"--tarvikflow-window-check", 1, 1, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTarvikFlowWindowCheck", 5},
    {"--tarvikflow-palette-check", 1, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runTarvikFlowPaletteCheck", 5},
    {"--import-add-check", 3, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runImportAddCheck", 5},
    {"--quickclip-layer-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runQuickClipLayerCheck", 5},
    {"--quickclip-show-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runQuickClipShowCheck", 5},
    {"--quickclip-matrix-check", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runQuickClipMatrixCheck", 5},
    {"--edl-render-test", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runEdlRenderTest", 4},
    {"--empty-basemap-test", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runEmptyBasemapTest", 4},
    {"--colorize-gui-test", 5, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runColorizeGuiTest", 4},
    {"--tarvikai-live-test", 6, 0, "tttltt", 0, 0, "", kSelfCheck, "TarvikMainWindow::runTarvikAILiveCheck", 4},
    {"--earth-imagery-test", 1, 0, nullptr, 0, 0, "", kSmokeTest, "built-in", 4},
    {"--pyramid-3d-test", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runPyramid3DCheck", 4},
    {"--pyramid-display-test", 2, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runPyramidDisplayCheck", 4},
    {"--ui-regression-test", 1, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runUiRegressionChecks", 4},
    {"--forest-fps-check", 3, 1, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runForestFpsCheck", 5},
    {"--virtual-forest-check", 1, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runVirtualForestCheck", 4},
    {"--metrics-pages-check", 1, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runMetricsPagesCheck", 4},
    {"--clip-polygon-check", 3, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runClipPolygonCheck", 4},
    {"--colorize-check", 1, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runColorizeCheck", 4},
    {"--flow-products-check", 1, 0, nullptr, 0, 0, "", kSelfCheck, "TarvikMainWindow::runFlowProductsCheck", 4},
};

// The leading whole number of a text (blanks skipped, then an optional sign
// and digits); 0 without one, saturated when it does not fit.
long long wholePrefix(const QString& text)
{
    const std::string bytes = text.toStdString();
    try {
        return text_to_int(bytes);
    } catch (const std::out_of_range&) {
        // The exception does not tell which way the number overflowed, so the sign decides: a
        // minus before the first digit means too small. "-99999999999" has its minus at 0 and its
        // first digit at 1 and gives INT_MIN; "99999999999" has no minus, find returns npos, which
        // is not below 0, and the result is INT_MAX.
        return bytes.find('-') < bytes.find_first_of("0123456789") ? INT_MIN : INT_MAX;
    } catch (const std::invalid_argument&) {
        // Text without a number is not reported as an error; readValue moves this 0 into the row's
        // range, so "abc" becomes 2 where the range is 2 to 256.
        return 0;
    }
}

// The decimal counterpart of wholePrefix, without its saturation: whatever standard exception the
// conversion throws ends as 0.0. The caller applies no range either, so an entry that gets this
// number must cope with zero.
double decimalPrefix(const QString& text)
{
    try {
        return text_to_double(text.toStdString());
    } catch (const std::exception&) {
        return 0.0;
    }
}

// Converts one value by its form letter. The index counts the values of the row from 0, required
// ones first, and is not an index into the command line. The fields that do not belong to the form
// keep their defaults.
StartOptionValue readValue(const StartOptionRow& row, int index, const QString& text)
{
    StartOptionValue value;
    value.text = text;
    // A row with a forms string needs one letter for each required and optional value, because the
    // index is not checked against its length. "ttttw" fits 4 required values and 1 optional one.
    // A letter other than 'w', 'd' and 'l' is treated as plain text.
    const char form = row.forms != nullptr ? row.forms[index] : 't';
    if (form == 'w') {
        // The explicit type is needed because the number is a long long and the limits are int,
        // which std::clamp would not deduce to one type. With a range of 1 to 256, "999" gives 256
        // and "0" gives 1.
        value.whole = std::clamp<long long>(wholePrefix(text), row.wholeMinimum, row.wholeMaximum);
        // The text is rewritten from the limited number, so an entry that reads the text sees the
        // same value as one that reads the number: "999" limited to 256 also reads "256". The 'd'
        // and 'l' forms leave the text as typed.
        value.text = QString::number(value.whole);
    } else if (form == 'd') {
        value.decimal = decimalPrefix(text);
    } else if (form == 'l') {
        // Empty parts are kept so that positions in the list stay fixed: "a||b" gives "a", an
        // empty text and "b".
        value.parts = text.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    }
    return value;
}

// Tries one row against the whole command line. An option with too few arguments behind it counts
// as not found here; the refusal functions later tell the user what it lacks.
std::optional<StartOptionMatch> matchRow(const StartOptionRow& row, const QStringList& arguments)
{
    const QString option = QString::fromLatin1(row.option);
    // The bound leaves room for the required values, so reading them below cannot run past the
    // end. With 3 required values and 4 arguments only i = 0 is tried: 0 + 3 < 4 holds, 1 + 3 < 4
    // does not.
    for (int i = 0; i + row.required < arguments.size(); ++i) {
        if (arguments.at(i) != option)
            continue;
        StartOptionMatch match;
        // Points into the constant table, so it stays valid after the match is copied or returned.
        match.row = &row;
        match.position = i;
        for (int v = 0; v < row.required + row.optional; ++v) {
            const int at = i + 1 + v;
            // Required values are known to exist from the loop bound; only optional ones need the
            // check against the end. "--catalog-parallel-check" followed by exactly 4 values at
            // position 0 has 5 arguments, so its optional value would be at index 5 and the row's
            // default "4" is used. The default also goes through readValue and its limits.
            const QString text = v < row.required || at < arguments.size() ? arguments.at(at)
                                                                          : QString::fromLatin1(row.optionalDefault);
            match.values.push_back(readValue(row, v, text));
        }
        // Searches the whole command line, so "--show" counts before "--mcp" as well as after it.
        if (row.kind == StartOptionKind::McpServer)
            match.showWindow = arguments.contains(QStringLiteral("--show"));
        return match;
    }
    return std::nullopt;
}

// The wording both refusal functions put after "needs": 1 required and 1 optional value give "1
// value (and 1 optional)", 4 and 1 give "4 values (and 1 optional)".
QString valueCountText(const StartOptionRow& row)
{
    const QString count = row.required == 1 ? QStringLiteral("1 value") : QStringLiteral("%1 values").arg(row.required);
    return row.optional > 0 ? count + QStringLiteral(" (and %1 optional)").arg(row.optional) : count;
}

} // namespace

std::span<const StartOptionRow> tarvikStartOptionTable()
{
    return kStartOptions;
}

const StartOptionRow* tarvikFindStartOption(const QString& option)
{
    for (const StartOptionRow& row : kStartOptions)
        if (option == QLatin1String(row.option))
            return &row;
    return nullptr;
}

// Returns the first match in table order; a row that is present but short of values does not stop
// the search, and later rows can still match.
std::optional<StartOptionMatch> tarvikScanStartOptions(const QStringList& arguments, bool early)
{
    // Rows are the outer loop, so the order on the command line does not count:
    // "--all-dialogs-smoke-test --dialog-cancel-smoke-test" runs the dialog cancel test, whose row
    // stands higher. Moving a row changes which option wins.
    for (const StartOptionRow& row : kStartOptions) {
        // Each row belongs to exactly one of the two scans, so a caller has to run both to cover
        // the table.
        if ((row.kind == StartOptionKind::EarlySmokeTest) != early)
            continue;
        if (std::optional<StartOptionMatch> match = matchRow(row, arguments))
            return match;
    }
    return std::nullopt;
}

// Reports the first argument that looks like an option and ignores the rest.
QString tarvikStartOptionRefusal(const QStringList& arguments)
{
    for (const QString& argument : arguments) {
        // File names and a lone "-" are passed over. A stray "-5" has two characters and a leading
        // minus, so it is refused as an unknown option.
        if (argument.size() < 2 || !argument.startsWith(QLatin1Char('-')))
            continue;
        // Once both scans have failed, a known option can only be here because values are missing:
        // a row that needs none matches wherever its text stands.
        if (const StartOptionRow* row = tarvikFindStartOption(argument))
            return QStringLiteral("Option %1 needs %2 after it.").arg(argument, valueCountText(*row));
        // "--show" has no row of its own, so without this case it would be called unknown.
        if (argument == QLatin1String("--show"))
            return QStringLiteral("Option --show is used only with --mcp.");
        return QStringLiteral("Unknown option '%1'.").arg(argument);
    }
    return QString();
}

// Stricter than tarvikStartOptionRefusal: plain arguments are refused too, and the first one that
// does not belong decides the message. Repeated "--mcp" or "--show" arguments are accepted.
QString tarvikMcpOptionRefusal(const QStringList& arguments)
{
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--mcp") || argument == QLatin1String("--show"))
            continue;
        if (argument.size() >= 2 && argument.startsWith(QLatin1Char('-'))) {
            if (const StartOptionRow* row = tarvikFindStartOption(argument)) {
                // The same test as in matchRow separates a complete option from one that lacks
                // values. "--mcp --lax-benefit-check a b" gives 1 + 2 < 4, so the combination is
                // refused; without "b" it is 1 + 2 < 3, which fails, and the missing values are
                // named. After a scan, a complete late option gets here only if its row stands
                // below "--mcp", since a higher one would have won.
                if (i + row->required < arguments.size())
                    return QStringLiteral("Option %1 cannot be used together with --mcp.").arg(argument);
                return QStringLiteral("Option %1 needs %2 after it.").arg(argument, valueCountText(*row));
            }
            return QStringLiteral("Unknown option '%1'.").arg(argument);
        }
        // Reached by whatever does not look like an option: a file name, an empty argument or a
        // lone "-".
        return QStringLiteral("Unexpected argument '%1': --mcp takes no file; the client opens projects and point "
                              "clouds through its tools.")
            .arg(argument);
    }
    return QString();
}

} // namespace tarvik
