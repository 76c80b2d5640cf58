/*
 * Turns a matched start option into a run and its exit code. The option's text is looked up in a
 * table of tests or self-checks, and the function found there is called with the values from the
 * command line. Smoke tests return their own exit code, self-checks return pass or fail on a main
 * window built for them, and the server runs on a window built after standard output is claimed.
 * The same lookups answer whether an option is available, and an option without an entry ends in
 * an error message and a failure code instead of being ignored.
 */
#include "desktop/start_option_dispatch.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assistant/mcp_server.h"
#include "cli/console_output.h"
#include "desktop/aba_report_job_mode.h"
#include "pointcloud/source_index_place.h"
#include "selfcheck/aba_report_ui_check.h"
#include "selfcheck/batch9_check.h"
#include "selfcheck/catalog_all_tools_check.h"
#include "selfcheck/animation_check.h"
#include "selfcheck/assistant_retry_check.h"
#include "selfcheck/attribute_table_check.h"
#include "selfcheck/catalog_parallel_check.h"
#include "selfcheck/catalog_replace_check.h"
#include "selfcheck/catalog_timing_check.h"
#include "selfcheck/clip_polygon_check.h"
#include "selfcheck/cloud_metrics_plot_check.h"
#include "selfcheck/colorize_check.h"
#include "selfcheck/colorize_gui_test.h"
#include "selfcheck/crs_tools_check.h"
#include "selfcheck/csv_to_grid_check.h"
#include "desktop/desktop_startup.h"
#include "selfcheck/dialog_sweep_check.h"
#include "selfcheck/edl_render_test.h"
#include "selfcheck/empty_basemap_test.h"
#include "selfcheck/fauna_animation_check.h"
#include "selfcheck/flight_corridor_check.h"
#include "selfcheck/flight_views_check.h"
#include "selfcheck/flow_arrange_check.h"
#include "selfcheck/assistant_live_check.h"
#include "selfcheck/flow_display_check.h"
#include "selfcheck/forest_fps_check.h"
#include "selfcheck/forester_check.h"
#include "selfcheck/freeze_check.h"
#include "selfcheck/gui_look_check.h"
#include "selfcheck/import_add_check.h"
#include "selfcheck/large_load_check.h"
#include "selfcheck/flow_no_project_check.h"
#include "selfcheck/flow_palette_check.h"
#include "selfcheck/flow_products_check.h"
#include "selfcheck/flow_window_check.h"
#include "selfcheck/lax_benefit_check.h"
#include "selfcheck/metrics_pages_check.h"
#include "selfcheck/new_project_choice_check.h"
#include "selfcheck/open_project_timing.h"
#include "selfcheck/panel_snapshot_check.h"
#include "selfcheck/parity_timings_check.h"
#include "selfcheck/point_colour_check.h"
#include "selfcheck/point_plot_check.h"
#include "selfcheck/project_reopen_check.h"
#include "selfcheck/pyramid_checks.h"
#include "selfcheck/quick_clip_checks.h"
#include "selfcheck/quick_clip_show_check.h"
#include "selfcheck/smoke_tests.h"
#include "selfcheck/stream_tick_check.h"
#include "selfcheck/stream_zoom_check.h"
#include "selfcheck/ui_regression_run.h"
#include "selfcheck/terrain_edge_check.h"
#include "selfcheck/tiled_workflow_check.h"
#include "selfcheck/tiles_checks.h"
#include "selfcheck/tree_metrics_check.h"
#include "selfcheck/tree_quality_check.h"
#include "selfcheck/virtual_forest_check.h"
#include "selfcheck/workflow_load_loop_check.h"
#include "selfcheck/flow_run_minimise_check.h"
#include "selfcheck/usgs3dep_check.h"
#include "selfcheck/usgs3dep_ui_check.h"
#include "runtime/log.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

using SmokeTest = std::function<int(const StartOptionMatch&)>;
using SelfCheck = std::function<bool(TarvikMainWindow&, const std::vector<StartOptionValue>&)>;
using McpServer = std::function<int(TarvikMainWindow&, bool showWindow)>;

// Ties an option's text to the function that runs it. The function gets the whole match and
// returns the process exit code itself, so a test may tell several kinds of failure apart.
struct SmokeTestBinding {
    const char* option;
    SmokeTest run;
};

// The built-in tests of this build, by option.
const std::vector<SmokeTestBinding>& smokeTests()
{
    // Built on the first call and kept until the process ends. findSmokeTest hands out pointers
    // into this vector, so it has to stay const and static; a local copy would leave those
    // pointers dangling.
    static const std::vector<SmokeTestBinding> tests = {
        {"--qt-smoke-test", [](const StartOptionMatch&) { return tarvikQtSmokeTest(); }},
        {"--catalog-overlay-smoke-test", [](const StartOptionMatch&) { return tarvikCatalogOverlaySmokeTest(); }},
        {"--canopy-plan-view-smoke-test", [](const StartOptionMatch&) { return tarvikCanopyPlanViewSmokeTest(); }},
        {"--parameter-parity-smoke-test",
         [](const StartOptionMatch&) { return tarvikParameterParitySmokeTest(tarvikBuildMainWindow); }},
        {"--tarvikai-action-smoke-test",
         [](const StartOptionMatch&) { return tarvikTarvikAIActionSmokeTest(tarvikBuildMainWindow); }},
        {"--dialog-cancel-smoke-test",
         [](const StartOptionMatch&) { return tarvikDialogCancelSmokeTest(tarvikBuildMainWindow); }},
        {"--all-dialogs-smoke-test",
         [](const StartOptionMatch&) {
             // The report path is asked for when the test runs, not when the table is built. Like
             // several of its neighbours, this test receives the window builder itself and not a
             // finished window, unlike the self-checks, which are given a window that already
             // exists.
             return tarvikAllDialogsSmokeTest(tarvikBuildMainWindow, tarvikAllDialogsReportPath());
         }},
        {"--ui-contract-smoke-test",
         [](const StartOptionMatch&) { return tarvikUiContractSmokeTest(tarvikBuildMainWindow); }},
        {"--voice-engine-contract-smoke-test",
         [](const StartOptionMatch&) { return tarvikVoiceEngineContractSmokeTest(tarvikBuildMainWindow); }},
        {"--window-state-smoke-test",
         [](const StartOptionMatch&) { return tarvikWindowStateSmokeTest(tarvikBuildMainWindow); }},
        {"--earth-imagery-test",
         [](const StartOptionMatch& match) { return tarvikEarthImageryTest(match.values.at(0).text); }},
    };
    return tests;
}

// Finds the test for a row by its option text, or gives null when this build has none. Callers
// test for null before calling, and tarvikStartOptionEntry uses the same null to report the option
// as unavailable.
const SmokeTest* findSmokeTest(const StartOptionRow& row)
{
    // The options are compared as QLatin1String, which compares characters; comparing the plain
    // char pointers would compare addresses. The match is exact and case-sensitive, so the text
    // here has to equal the row's option, leading dashes included.
    for (const SmokeTestBinding& binding : smokeTests())
        if (QLatin1String(binding.option) == QLatin1String(row.option))
            return &binding.run;
    return nullptr;
}

// Ties an option's text to a check on a main window. The check reports only pass or fail; the exit
// code for a failure comes from the option's row, so changing that code needs no change here.
struct SelfCheckBinding {
    const char* option;
    SelfCheck run;
};

// The self-check entries of this build, by option. The main window's checks
// arrive with their features; a row without an entry fails as unavailable.
const SelfCheck* findSelfCheck(const StartOptionRow& row)
{
    // Lives until the process ends, because the function returns a pointer to the run member of
    // one of its entries. Adding a check means adding an entry whose option text equals that of
    // its row; without one the row is reported as unavailable.
    static const std::vector<SelfCheckBinding> checks = {
        {"--metrics-pages-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             // Values are read by position, so the indexes have to follow the order in which the
             // option takes its values. at() throws when a value is absent, and the exception ends
             // the run in tarvikDesktopMain with exit code 100 instead of reading past the end.
             return tarvikRunMetricsPagesCheck(window, values.at(0).text);
         }},
        {"--catalog-parallel-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             // The fifth value is a number and comes from the whole member, while the first four
             // come from text. The cast to int does no range test, so the value has to fit an int
             // by the time it arrives here.
             return tarvikRunCatalogParallelCheck(window, values.at(0).text, values.at(1).text, values.at(2).text,
                                                  values.at(3).text, static_cast<int>(values.at(4).whole));
         }},
        {"--stream-tick-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunStreamTickCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--lax-benefit-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunLaxBenefitCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--open-project-timing",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunOpenProjectTiming(window, values.at(0).text, values.at(1).text);
         }},
        {"--csv-to-grid-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunCsvToGridCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--tarvikflow-palette-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunFlowPaletteCheck(window, values.at(0).text);
         }},
        {"--tiles-dialog-test",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunTilesDialogTest(window, values.at(0).text, values.at(1).text, values.at(2).text);
         }},
        {"--tiles-register-test",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunTilesRegisterTest(window, values.at(0).text, values.at(1).text);
         }},
        {"--empty-basemap-test",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunEmptyBasemapTest(window, values.at(0).text, values.at(1).text);
         }},
        {"--crs-tools-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunCrsToolsCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--workflow-load-loop-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             // The number sits third here, between texts, so the member read at each index matters
             // as much as the index itself.
             return tarvikRunWorkflowLoadLoopCheck(window, values.at(0).text, values.at(1).text,
                                                   static_cast<int>(values.at(2).whole), values.at(3).text);
         }},
        {"--tarvikflow-arrange-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunFlowArrangeCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--tarvikflow-no-project-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunFlowNoProjectCheck(window, values.at(0).text, values.at(1).text, values.at(2).text);
         }},
        {"--aba-report-job",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             // The only value is the job file. A text file like this is neither a cloud nor a
             // folder, so it adds nothing to the kept folders, and the clouds the job itself names
             // are not looked at. A false result, for example when the job left no result file,
             // becomes the row's failure code.
             return tarvikRunAbaReportJobMode(window, values.at(0).text);
         }},
        {"--virtual-forest-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunVirtualForestCheck(window, values.at(0).text);
         }},
        {"--forester-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunForesterCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--project-reopen-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunProjectReopenCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--quickclip-source-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunQuickClipSourceCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--quickclip-layer-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunQuickClipLayerCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--quickclip-matrix-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunQuickClipMatrixCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--tarvikflow-display-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunFlowDisplayCheck(window, values.at(0).text, values.at(1).text, values.at(2).text);
         }},
        {"--cloudmetrics-plot-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunCloudMetricsPlotCheck(window, values.at(0).text, values.at(1).text, values.at(2).text);
         }},
        {"--catalog-replace-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunCatalogReplaceCheck(window, values.at(0).text, values.at(1).text, values.at(2).text);
         }},
        {"--colorize-gui-test",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunColorizeGuiTest(window, values.at(0).text, values.at(1).text, values.at(2).text,
                                             values.at(3).text, values.at(4).text);
         }},
        {"--large-load-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunLargeLoadCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--tarvikflow-window-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             // The second value is optional. With one value given, size() is 1 and an empty string
             // is passed; calling at(1) unguarded would throw.
             return tarvikRunFlowWindowCheck(window, values.at(0).text, values.size() > 1 ? values.at(1).text : QString());
         }},
        {"--flow-products-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunFlowProductsCheck(window, values.at(0).text);
         }},
        {"--new-project-choice-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunNewProjectChoiceCheck(window, values.at(0).text, values.at(1).text, values.at(2).text);
         }},
        {"--aba-report-ui-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunAbaReportUiCheck(window, values.at(0).text);
         }},
        {"--catalog-all-tools-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             // Three members are in use: text for the first three values and the last, decimal for
             // the fourth and whole for the fifth. The catalog timing check further down reads its
             // six values in the same pattern, so a change to the order of one is worth comparing
             // with the other.
             return tarvikRunCatalogAllToolsCheck(window, values.at(0).text, values.at(1).text, values.at(2).text,
                                                  values.at(3).decimal, static_cast<int>(values.at(4).whole),
                                                  values.at(5).text);
         }},
        {"--dialog-sweep-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunDialogSweepCheck(window, values.at(0).text, values.at(1).text, values.at(2).text,
                                              values.at(3).text);
         }},
        {"--batch9-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunBatch9Check(window, values.at(0).text, values.at(1).text);
         }},
        {"--flight-corridor-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunFlightCorridorCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--stream-3d-zoom-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunStream3DZoomCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--ui-regression-test",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunUiRegressionChecks(window, values.at(0).text);
         }},
        {"--animation-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunAnimationCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--flight-views-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunFlightViewsCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--gui-look-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunGuiLookCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--panel-snapshot-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunPanelSnapshotCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--quickclip-show-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunQuickClipShowCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--fauna-animation-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunFaunaAnimationCheck(window, values.at(0).text);
         }},
        {"--freeze-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunFreezeCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--point-color-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunPointColorCheck(window, values.at(0).text, values.at(1).text, values.at(2).text);
         }},
        {"--edl-render-test",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunEdlRenderTest(window, values.at(0).text, values.at(1).text);
         }},
        {"--import-add-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunImportAddCheck(window, values.at(0).text, values.at(1).text, values.at(2).text);
         }},
        {"--colorize-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunColorizeCheck(window, values.at(0).text);
         }},
        {"--catalog-timing-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunCatalogTimingCheck(window, values.at(0).text, values.at(1).text, values.at(2).text,
                                                values.at(3).decimal, static_cast<int>(values.at(4).whole),
                                                values.at(5).text);
         }},
        {"--tree-metrics-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunTreeMetricsCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--terrain-edge-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunTerrainEdgeCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--tree-quality-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunTreeQualityCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--attribute-table-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunAttributeTableCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--clip-polygon-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunClipPolygonCheck(window, values.at(0).text, values.at(1).text, values.at(2).text);
         }},
        {"--point-plot-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunPointPlotCheck(window, values.at(0).text, values.at(1).text, values.at(2).text,
                                            values.at(3).text);
         }},
        {"--license-parity-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             // The option text is the lookup key and has to stay equal to the row's, although the
             // function behind it is named for parity timings.
             return tarvikRunParityTimingsCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--tarvikai-live-test",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             // The fourth value is passed as its parts member, not as one text, so this check
             // receives the value already split.
             return tarvikRunTarvikAILiveCheck(window, values.at(0).text, values.at(1).text, values.at(2).text,
                                               values.at(3).parts, values.at(4).text, values.at(5).text);
         }},
        {"--tarvikai-retry-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunAssistantRetryCheck(window, values.at(0).text);
         }},
        {"--pyramid-3d-test",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunPyramid3DCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--pyramid-display-test",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunPyramidDisplayCheck(window, values.at(0).text, values.at(1).text);
         }},
        {"--forest-fps-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             // The fourth value is optional: three values give size() 3, which is not above 3, so
             // the check gets an empty string.
             return tarvikRunForestFpsCheck(window, values.at(0).text, values.at(1).text, values.at(2).text,
                                            values.size() > 3 ? values.at(3).text : QString());
         }},
        {"--tiled-workflow-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             // Four values are required and a fifth may follow. The guard compares with 4 because
             // the fifth value has index 4.
             return tarvikRunTiledWorkflowCheck(window, values.at(0).text, values.at(1).text, values.at(2).text,
                                                values.at(3).text, values.size() > 4 ? values.at(4).text : QString());
         }},
        {"--3dep-ui-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRun3depUiCheck(window, values.at(0).text);
         }},
        {"--3dep-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRun3depCheck(window, values.at(0).text, values.at(1).text, values.at(2).text,
                                       values.at(3).text);
         }},
        {"--tarvikflow-run-minimise-check",
         [](TarvikMainWindow& window, const std::vector<StartOptionValue>& values) {
             return tarvikRunFlowRunMinimiseCheck(window, values.at(0).text, values.at(1).text, values.at(2).text);
         }},
    };
    // The first entry with the row's option wins, so a second entry with the same text would never
    // be reached.
    for (const SelfCheckBinding& binding : checks)
        if (QLatin1String(binding.option) == QLatin1String(row.option))
            return &binding.run;
    return nullptr;
}

// Gives the server in the same pointer form as the two lookups above, so that callers treat the
// three kinds alike. The pointer is never null here, which makes a server row available in this
// build.
const McpServer* findMcpServer()
{
    // Static for the same reason as the tables: its address is returned and used after this
    // function has ended.
    static const McpServer server = [](TarvikMainWindow& window, bool show) { return runMcpServer(window, show); };
    return &server;
}

} // namespace

// Lists the folders whose clouds a self-check is about to read, so that their index files can be
// redirected. For "/data/a/p1.las", "/data/a/p2.laz", a folder "/data/tiles" holding "t1.laz" and
// a folder "/data/out" holding only images, the result is "/data/a" and "/data/tiles". The order
// is that of the values, without duplicates; values that name no existing cloud or folder add
// nothing.
std::vector<std::filesystem::path> tarvikSelfCheckKeptFolders(const std::vector<StartOptionValue>& values)
{
    // A cloud is an existing file, not just a name with the right ending: an output path such as
    // "new.las" that is not there yet does not count, nor does a folder called "old.las".
    const auto isCloud = [](const QFileInfo& file) {
        // suffix() is the part after the last dot, and lower case makes "PLOT.LAZ" count as well;
        // "tile.copc.laz" gives "laz".
        const QString suffix = file.suffix().toLower();
        return file.isFile() && (suffix == QLatin1String("las") || suffix == QLatin1String("laz"));
    };
    std::vector<std::filesystem::path> folders;
    const auto keep = [&folders](const QString& folder) {
        // cleanPath brings different spellings to one form before the comparison below, so
        // "/data/a/../b" and "/data/b" are kept once. It works on the text alone: a link and its
        // target remain two folders.
        const std::filesystem::path path = QDir::cleanPath(folder).toStdString();
        if (std::find(folders.begin(), folders.end(), path) == folders.end())
            folders.push_back(path);
    };
    // Only the text member is examined, whatever the value means to its check. An output folder
    // that already holds clouds is therefore kept too.
    for (const StartOptionValue& value : values) {
        if (value.text.isEmpty())
            continue;
        const QFileInfo given(value.text);
        if (isCloud(given)) {
            // absolutePath() is the folder without the file name and resolves a relative value
            // against the working folder: "plot.las" given in "/work" keeps "/work".
            keep(given.absolutePath());
        } else if (given.isDir()) {
            // Lists the files directly in the folder. Clouds that lie only in subfolders do not
            // make it count, so a parent of tile folders is not kept on their account.
            const QFileInfoList files = QDir(given.absoluteFilePath()).entryInfoList(QDir::Files, QDir::Name);
            if (std::any_of(files.begin(), files.end(), isCloud))
                keep(given.absoluteFilePath());
        }
    }
    return folders;
}

// Says whether an option could run, without running it or building a window. It asks the same
// lookup functions as tarvikRunStartOption, so the answer agrees with what a run would find.
StartOptionEntry tarvikStartOptionEntry(const StartOptionRow& row)
{
    StartOptionEntry entry;
    entry.name = QString::fromLatin1(row.entry);
    // A new kind of option needs a case here and in tarvikRunStartOption. Without one here,
    // available keeps the value it was constructed with; without one there, the run ends as
    // unavailable.
    switch (row.kind) {
    case StartOptionKind::EarlySmokeTest:
    case StartOptionKind::SmokeTest:
        entry.available = findSmokeTest(row) != nullptr;
        break;
    case StartOptionKind::SelfCheck:
        entry.available = findSelfCheck(row) != nullptr;
        break;
    case StartOptionKind::McpServer:
        entry.available = findMcpServer() != nullptr;
        break;
    }
    return entry;
}

// Reports an option that has no entry, both in the log and on standard error, and returns a
// failure code so that an unattended run cannot mistake it for a pass. The text is also left in
// message for a caller that wants to inspect it.
int tarvikRunUnavailableStartOption(const StartOptionRow& row, QString& message)
{
    // Both smoke test kinds share the last wording, since they differ in when they run and not in
    // what the user has to be told.
    const QString what = row.kind == StartOptionKind::McpServer ? QStringLiteral("The MCP server mode")
                         : row.kind == StartOptionKind::SelfCheck ? QStringLiteral("The self-check")
                                                                  : QStringLiteral("The smoke test");
    // The three texts go in with one arg() call, which fills the places in a single pass; with
    // chained calls, a percent sign and digit inside an inserted text could be taken for a place
    // to fill.
    message = QStringLiteral("%1 %2 is not available in this build (%3 is missing); it did not run.")
                  .arg(what, QLatin1String(row.option), QLatin1String(row.entry));
    write_log_line("ERROR", message.toStdString());
    cli_write_stderr("ERROR: " + message.toStdString() + "\n");
    // kStartOptionOwnExitCode is a marker in the row, not a code to end with, so it is turned into
    // 1. A row with failure code 4, for instance, returns 4 here, the same as when its check runs
    // and fails.
    return row.failureCode == kStartOptionOwnExitCode ? 1 : row.failureCode;
}

// Runs the matched option and returns the process exit code. Each case looks up its function first
// and builds a window only once it has one, so an unavailable option costs no window and falls
// through to the common report at the end.
int tarvikRunStartOption(const StartOptionMatch& match)
{
    // The match has to carry a row; it is dereferenced without a test, which holds for matches
    // that come from a successful scan of the arguments.
    const StartOptionRow& row = *match.row;
    QString message;
    switch (row.kind) {
    case StartOptionKind::EarlySmokeTest:
    case StartOptionKind::SmokeTest:
        // The test's code is returned unchanged, and the row's failure code plays no part. Early
        // and ordinary smoke tests share this path; what sets them apart is that runFromTools
        // scans for the early ones before it sets the icon, style and theme.
        if (const SmokeTest* test = findSmokeTest(row))
            return (*test)(match);
        break;
    case StartOptionKind::SelfCheck:
        if (const SelfCheck* check = findSelfCheck(row)) {
            // The indexes of the clouds the check is given go to a folder of
            // the run, not beside them; declared before the window, so that
            // the window has let go of them when the folder is removed.
            QTemporaryDir indexes;
            // Held in an optional because a redirect is wanted only for some runs. Locals are
            // destroyed in reverse order, so the window goes first, then the redirect ends, and
            // the temporary folder is removed last; moving any of the three declarations changes
            // that.
            std::optional<SourceIndexRedirect> redirect;
            // Both conditions are needed: without clouds there is nothing to redirect, and without
            // a valid temporary folder there is nowhere to redirect to. In either case the check
            // still runs, with the indexes in their usual place.
            if (const std::vector<std::filesystem::path> kept = tarvikSelfCheckKeptFolders(match.values);
                !kept.empty() && indexes.isValid())
                redirect.emplace(kept, std::filesystem::path(indexes.path().toStdString()));
            // Built after the redirect is in place, so that whatever the window opens from here on
            // already falls under it.
            std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
            // Set before the check starts, because no user is there to answer. The window is
            // already constructed and its commands installed by now, so code that runs during the
            // building cannot rely on this flag.
            window->unattended = true;
            const bool passed = (*check)(*window, match.values);
            // A pass is 0 and a failure is the row's code. The value is fixed before the window,
            // the redirect and the folder are torn down.
            return passed ? 0 : row.failureCode;
        }
        break;
    case StartOptionKind::McpServer:
        if (const McpServer* server = findMcpServer()) {
            // Standard output belongs to the protocol before the window is
            // built, so nothing its construction prints can reach the client.
            mcpClaimStandardOutput();
            // The unattended flag is not set on this road, unlike for a self-check.
            std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
            // Whether the window is shown is left to the server, which gets the choice made on the
            // command line. The window lives until the server returns, and the server's result
            // becomes the exit code.
            return (*server)(*window, match.showWindow);
        }
        break;
    }
    // Reached when a lookup gave null. The returned message is not used further here, since the
    // call has already logged it and written it to standard error.
    return tarvikRunUnavailableStartOption(row, message);
}

} // namespace tarvik
