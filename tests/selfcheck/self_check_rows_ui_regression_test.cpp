// The UI regression run started from its option: the result file's lines in
// run order, the verdict and exit code agreeing, a folder that cannot be
// written, and the benchmark switch.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/start_options.h"
#include "desktop/start_option_dispatch.h"
#include "selfcheck/ui_regression_run.h"
#include "self_check_rows_support.h"
#include "support/test_support.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

using test::mainWindowsAlive;
using test::qpath;
using test::runRowInProcess;
using test::splitLines;

// Reads the run's result file as text lines without their line feeds. A file that cannot be opened
// and a file with no bytes both come back as an empty list, so a caller asserts on that before it
// indexes. The optional raw pointer receives the undivided bytes for checks on the file's ending;
// when the open fails it is left untouched.
QStringList resultLines(const QString& folder, QByteArray* raw = nullptr)
{
    // Opened below without the Text flag, so Qt converts no line endings: a carriage return before
    // the line feed would stay on the line and break the exact comparisons in the tests.
    QFile file(QDir(folder).filePath(QStringLiteral("regression_results.txt")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // Copied before the split, because the final line feed can no longer be seen in the list that
    // is returned.
    if (raw)
        *raw = bytes;
    // A text ending in a line feed splits into one item too many: "PASS a\nPASS b\n" gives "PASS
    // a", "PASS b" and an empty string. Empty text gives a single empty string, which is dropped
    // the same way and leaves an empty list.
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    // Takes off one empty item at most. A file ending in two line feeds therefore keeps an empty
    // last line, which the prefix check in the long test then reports.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Sets an environment variable for the length of a scope. The destructor also runs when an ASSERT
// leaves the test early, so a switch meant for one run does not reach the tests that follow in the
// same process. A guard has to be constructed before the run that is to see its value.
class EnvironmentGuard {
public:
    explicit EnvironmentGuard(const char* name, const QByteArray& value) : name_(name) { qputenv(name, value); }
    // Removes the variable instead of putting back an earlier value: once the guard ends, the
    // variable is absent, whatever it held before the guard was made.
    ~EnvironmentGuard() { qunsetenv(name_); }

private:
    // The pointer is kept, not the text, so the name must outlive the guard. The callers pass
    // string literals, which live as long as the program.
    const char* name_;
};

// Checks the record by itself, with no window or file. The failure sits between two passes, so the
// test shows both that lines stay in call order and that a later pass does not clear an earlier
// failure.
TEST(SelfCheckRowsUiRegression, RecordKeepsOrderAndFirstFailureDecides)
{
    UiRegressionRecord record;
    record.check(true, QStringLiteral("a"));
    record.detail(QStringLiteral("captured"));
    record.check(false, QStringLiteral("b"));
    record.check(true, QStringLiteral("c"));
    // The expected list stands in parentheses because the preprocessor does not treat braces as
    // grouping: without them the commas between the strings would split it into several macro
    // arguments. The prefixes are part of the stored text, and the file checks below look for the
    // same three words.
    EXPECT_EQ(record.lines, (QStringList{QStringLiteral("PASS a"), QStringLiteral("DETAIL captured"),
                                         QStringLiteral("FAIL b"), QStringLiteral("PASS c")}));
    // After pass, detail, fail, pass the verdict is still false, although the last check
    // succeeded.
    EXPECT_FALSE(record.passed);
}

// An assertion that can fail here, with the reason it cannot pass.
struct KnownFailure {
    // The assertion text without its "FAIL " prefix, compared as the beginning of a result line.
    // An entry may therefore stop early: the panel entry ends at an open bracket, and whatever the
    // run prints after the bracket still matches.
    const char* line;
    // Explains to a maintainer why the entry is tolerated. Matching goes by the line text alone,
    // so changing this wording does not change which failures are accepted.
    const char* reason;
};

// The assertions that need a drawn 3D view (OpenGL) or a screen large enough
// for the Virtual Forest panel (940 x 680 available): on the offscreen
// platform of the test programs there is neither, and they can pass only
// under an X server (the program's own checks run there).
const KnownFailure kNeedADisplay[] = {
    {"the Virtual Forest panel is already at its full size when it opens, with no small window first (",
     "the offscreen screen is 800 x 600, smaller than the panel"},
    {"GPU instancing renders every voxel without sampling", "no OpenGL offscreen"},
    {"transparent voxels also use full-coverage GPU instancing", "no OpenGL offscreen"},
    {"vertical height records two actual LiDAR points", "the pick reads the drawn depth: no OpenGL offscreen"},
    {"right-drag release relocates rotation center without a scene jump",
     "the pick reads the drawn depth: no OpenGL offscreen"},
    {"new rotation center projects onto the fixed center cross", "follows from the pick above"},
};

// Qt sets the platform name when the application object is constructed, so this is to be asked
// once that object exists. Before that the comparison would not match, and the known failures
// would count as real ones.
bool offscreen() { return QGuiApplication::platformName() == QStringLiteral("offscreen"); }

// Tells whether a result line is one of the tolerated failures. PASS and DETAIL lines give false
// because the comparison starts with "FAIL ". The table is consulted on the offscreen platform
// alone, so with a real display the same six assertions have to pass.
bool knownFailure(const QString& line)
{
    // The platform test comes first and encloses the loop: on another platform the table is
    // skipped and the answer is false even for a listed text.
    if (offscreen())
        for (const KnownFailure& known : kNeedADisplay)
            if (line.startsWith(QStringLiteral("FAIL ") + QLatin1String(known.line)))
                return true;
    // Reached on other platforms and for a line that matches no entry. For the caller a FAIL line
    // that ends here is an unexpected failure.
    return false;
}

// The run from its option: the editor groups on the real window in their
// order, every line a PASS but for the known failures above, the file ending
// with a line feed and the exit code agreeing with the lines.
TEST(SelfCheckRowsUiRegression, RunWritesEveryLineInOrderAndExitCodeAgrees)
{
    // The directory and what the run leaves in it are deleted when this object goes out of scope,
    // so every look at the output has to happen inside the test.
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // Neither "deep" nor "out" exists yet. The result file can appear there only if the run
    // creates the missing parent folder as well as the last one.
    const QString folder = temp.filePath(QStringLiteral("deep/out"));
    // These three are cleared so that values inherited from the shell that starts the tests cannot
    // alter the run. The exact order of lines, the absent PDF line and the expected last line
    // below depend on that. They are not set again afterwards.
    qunsetenv("TARVIK_TEST_POINT_SOURCE");
    qunsetenv("TARVIK_REPRO_PROJECT");
    qunsetenv("TARVIK_REPORT_PDF_QA");
    // Set but empty: the normal run with its result file.
    EnvironmentGuard benchmark("TARVIK_TREE_BENCHMARK", QByteArray());
    // The arguments are laid out like a command line: program name, option, output folder. The
    // exit code is kept and compared at the very end, once the lines have been examined, because
    // the expected value is worked out from them.
    const int code = runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), folder});

    QByteArray raw;
    const QStringList lines = resultLines(folder, &raw);
    // Stops the test here when the file is missing or empty, since the checks below index into the
    // list and take its last line.
    ASSERT_FALSE(lines.isEmpty()) << "no regression_results.txt";
    // Together with the next check this demands exactly one line feed at the end: the last line is
    // terminated and no blank line follows it.
    EXPECT_TRUE(raw.endsWith('\n'));
    EXPECT_FALSE(raw.endsWith("\n\n"));

    // Editor groups: every line a verdict, in the run's order.
    const QStringList editorTexts = {
        QStringLiteral("TarvikFlow palette supports multiple selection and offers neither Virtual Forest, the "
                       "modeling tools nor the reusable inputs"),
        QStringLiteral("adding a TarvikFlow node preserves zoom and viewport center"),
        QStringLiteral("Voxel Metrics connections complete safely and a rejected cycle leaves the graph intact"),
        QStringLiteral("easy four-port connection accepts either click direction and follows numbered order"),
        QStringLiteral("Pixel-based modeling node survives workflow save and reload"),
        QStringLiteral("TarvikFlow CHM and every tree-method page inherit standalone defaults"),
        QStringLiteral("legacy 0.01 m CHM and clamped tree parameters migrate to current standalone defaults"),
        QStringLiteral("compact ALS template has nine connected dependency-safe terrain, canopy, tree, Hillshade, and "
                       "Contours tools"),
        QStringLiteral("TarvikFlow compact template contains each default tool once in a valid topological order"),
        QStringLiteral("TarvikFlow nodes display the actual topological execution sequence"),
        QStringLiteral("typed multi-input Clip accepts Point Cloud plus Polygon and its cloud output feeds Grid Metrics"),
        QStringLiteral("typed ports reject terrain rasters as modeling metrics"),
        QStringLiteral("Grid Metrics uses safe forestry defaults (20 m, 0-80 m, 2 m canopy threshold)"),
        QStringLiteral("Grid Metrics rejects unsafe cell counts before allocating memory"),
        QStringLiteral("Grid Metrics explains an elevation/HAG range mismatch instead of returning a generic failure"),
        QStringLiteral("changing a failed Grid Metrics node preserves unchanged upstream resume signatures"),
        QStringLiteral("Li 2012 Tree Detection accepts Point Cloud without CHM"),
        QStringLiteral("CHM-based Tree Detection reports its missing CHM before execution"),
        QStringLiteral("CHM rejects an elevation-domain point cloud"),
        QStringLiteral("CHM accepts an input explicitly declared as height above ground"),
        QStringLiteral("disabled point-cloud tools are validated as bypass connections for downstream tools"),
        QStringLiteral("Ground Filtering retains its required Point Cloud through a disabled Noise Removal bypass"),
        QStringLiteral("connecting a reusable polygon immediately updates Clip geometry and its polygon fields"),
        QStringLiteral("complete Capitol Forest TarvikFlow example saves successfully"),
        QStringLiteral("TarvikFlow tool properties expose minimize and expand controls"),
        QStringLiteral("reduced-width toolbar keeps TarvikFlow and Catalog visible and collapses right-side utilities "
                       "first"),
    };
    // The loop below reads one line for each expected text, and reading a Qt list past its end is
    // not allowed. A run that stopped early therefore ends the test here instead of reading out of
    // range.
    ASSERT_GE(lines.size(), editorTexts.size());
    for (qsizetype i = 0; i < editorTexts.size(); ++i)
        EXPECT_EQ(lines.at(i), QStringLiteral("PASS ") + editorTexts.at(i)) << i;
    // These five texts are in the list above too, but here they are looked up anywhere in the
    // file. If one extra line shifts the rest, the comparison by index fails from that point on,
    // while this loop still tells whether these assertions themselves passed.
    for (const char* mustPass : {"adding a TarvikFlow node preserves zoom and viewport center",
                                 "Voxel Metrics connections complete safely and a rejected cycle leaves the graph intact",
                                 "Pixel-based modeling node survives workflow save and reload",
                                 "typed ports reject terrain rasters as modeling metrics",
                                 "Grid Metrics rejects unsafe cell counts before allocating memory"})
        EXPECT_TRUE(lines.contains(QStringLiteral("PASS ") + QLatin1String(mustPass))) << mustPass;
    // The voxel engine groups run on synthetic points and hold on this build.
    for (const char* mustPass : {"reports distinguish unprocessed stages from completed tools",
                                 "reports record reuse and stage raster previews",
                                 "combined report renders actual stage snapshots",
                                 "individual report generated for every workflow tool",
                                 "geometry classifier recognizes a connected sloped roof",
                                 "geometry classifier recognizes rough volumetric vegetation",
                                 "geometry preserves ground/protected classes and leaves low ambiguous points "
                                 "unclassified",
                                 "geometry rejects overlapping thresholds",
                                 "geometry rejects missing DTM instead of classifying with raw Z",
                                 "geometry cancellation leaves input unchanged",
                                 "line-like wire support is not classified as buildings",
                                 "voxel grid handles negative coordinates and exact boundaries",
                                 "voxel count/elevation population deviation/intensity/class fractions are correct",
                                 "Catalog merges split voxels without double-counting or averaging averages",
                                 "partitioned disk accumulator merge preserves counts, moments, PCA state and raw "
                                 "custom-metric columns",
                                 "voxel metrics use source coordinates after global shift/scale",
                                 "geometry/voxel workflow nodes validate and persist settings",
                                 "individual metric selection enables only requested percentile and no PCA",
                                 "unchecked metrics are excluded from voxel output schema",
                                 "predefined voxel metric groups expand to valid executable equations",
                                 "voxel custom names cannot overwrite built-in attributes",
                                 "invalid voxel equations are rejected before processing",
                                 "TarvikFlow retains custom voxel equations and style settings",
                                 "all palettes safely handle missing/nonfinite heights without invalid array access",
                                 "unsegmented non-RGB points use neutral Tree ID color",
                                 "missing first-point height cannot poison collection bounds",
                                 "all-missing heights retain finite scene bounds",
                                 "TarvikFlow Contours uses the standalone marching-squares tool",
                                 "workflow Contours exports a GeoPackage",
                                 "completed-run output check accepts intact files and rejects missing products",
                                 "Contours workflow node survives save and reload",
                                 "DTM source elevation/XY roundtrip applies shift and scale exactly once",
                                 "CHM height roundtrip scales without elevation shift",
                                 "PCA horizontal plane has planarity one and verticality zero",
                                 "PCA diagonal line is linear with undefined plane normal",
                                 "sparse voxel PCA is NoData without dropping the occupied cell",
                                 "PCA covariance merges across Catalog partitions exactly",
                                 "assigned LAS class, grouped vegetation type and minority composition are stored "
                                 "independently of colour",
                                 "voxel class is most frequent LAS code with vote fraction",
                                 "custom voxel raw formulas and built-in scalar references",
                                 "Catalog voxel merge preserves custom inputs and class votes across tile edges",
                                 "tied voxel votes flag ambiguity and choose lowest class code deterministically",
                                 "voxel metrics aggregate Tree ID and imported Extra Bytes columns",
                                 "checking a metric group expands its selectable metric list",
                                 "unchecked final display does not add a raster layer",
                                 "Hillshade tiles merge into an aligned grayscale analysis layer",
                                 "redisplaying a final mosaic replaces its existing layer",
                                 "Terrain Ruggedness Index (TRI) final mosaic display",
                                 "cube class colours use user category overrides",
                                 "continuous voxel attributes use shared point/raster palettes",
                                 "voxel cube attributes and categorical/continuous styling round-trip",
                                 "voxel properties switch custom continuous attributes and categorical class colours",
                                 "project save/reopen restores voxel attributes and chosen class colours",
                                 "categorical 3D cube rendering captured",
                                 "Catalog preserves unchanged completed nodes while hydrating dependencies",
                                 "100 percent for one tile does not mark the Catalog node Complete",
                                 "next tile tracks changed-stage progress independently of dependency reuse",
                                 "reused Catalog stages remain visibly complete between tiles",
                                 "2D Catalog legend renders Pending Running Success and Failed colors",
                                 "2D status legend hides when Catalog overlays are disabled",
                                 "node redraw bounds include typed ports and their pen strokes",
                                 "typed input and output ports accept clicks outside the visible dot",
                                 "moving workflow nodes preserves complete port redraw coverage",
                                 "deleting a selected connection preserves both workflow tools",
                                 "CHM inspector shows only the selected method parameters for all 12 methods",
                                 "Zoom dropdown contains Zoom In, Zoom Out and Full Extent",
                                 "TarvikFlow is a modeless popup, not a dock",
                                 "moving and resizing TarvikFlow cannot displace the viewer",
                                 "TarvikFlow exposes the native maximize button",
                                 "TarvikFlow maximizes independently of the main workspace",
                                 "TarvikFlow restores to a resizable popup",
                                 "TarvikFlow Tools pane has no restrictive width cap",
                                 "TarvikFlow Tools divider expands the tool names pane",
                                 "3D-only workspace has no movable empty splitter region",
                                 "auxiliary panels cannot dock above the 3D workspace",
                                 "Catalog has an enabled native maximize/restore control",
                                 "TarvikAI exposes the same native minimize/maximize controls as the main window",
                                 "TarvikFlow tree methods reflect currently installed plugins only"})
        EXPECT_TRUE(lines.contains(QStringLiteral("PASS ") + QLatin1String(mustPass))) << mustPass;
    // The voxel layer, classified LAS, processing scope, source removal, input,
    // shared Clip and assistant groups drive the real window and engines.
    for (const char* mustPass :
         {"voxel metrics export CSV", "3D voxels store compact instances, not repeated triangle meshes",
          "all occupied voxels above former 50000 limit use compact geometry without sampling",
          "full voxel coverage and transparency survive cache reload", "voxel CSV contains voting and custom attributes",
          "classification attribute-preservation LAS fixture written",
          "classified LAZ retains integer XYZ, RGB16, GPS time, returns, flags and user attributes",
          "processing checklist lists loaded files independently of display visibility",
          "unchecked source excluded from processing checklist", "processing checklist has no Add files option",
          "CHM-based tools restrict the working raster to the checked cloud extent",
          "processing scope exposes only selected file with local source mapping",
          "processing preserves unchecked source and its visibility",
          "read-only scoped canopy processing preserves the full project CHM",
          "classification changes only the checked source",
          "selected clip processing preserves the original collection RGB display mode",
          "selected processing falls back from unavailable RGB to elevation display",
          "cancelled scoped processing restores original classes", "empty processing source selection rejected",
          "partial normalization preserves original elevations and does not invent unchecked HAG",
          "Ground Filtering dialog uses loaded-file checklist",
          "Classification defaults to in-memory processing without a mandatory LAZ export",
          "TarvikAI thinking row shows icon with status text", "TarvikAI status changes on response streaming",
          "TarvikAI completion hides icon/text and stops timer",
          "explicit classification overwrite retains original backup and refuses backup replacement",
          "source right-click menu exposes a check/uncheck action and Delete/Remove last",
          "removing one source detaches it and remaps remaining point membership",
          "source removal preserves remaining attributes, HAG validity and visibility",
          "source removal leaves LAS files on disk unchanged", "removing last source leaves an empty point-cloud input",
          "streamed source removal rebuilds metadata and excludes removed file from subsequent reads",
          "LAS fixtures created", "resident collection loaded", "fixture point count",
          "16-bit RGB conversion including valid black", "standard LAS attributes retained",
          "attribute deselection honored", "explicit 8-bit color option", "overview cache preserves standard attributes",
          "import field Select all and Unselect all", "right drag pans without rotating the scene",
          "resident file visibility without discarding/reloading points", "individual collection files have checkboxes",
          "sampled fixture loaded", "file membership survives reservoir sampling",
          "Input inspector contains only layer source selection", "Input selection callback",
          "Catalog selector has no import buttons",
          "workflow Clip uses shared standalone settings and OK saves without executing",
          "clip geometry/output settings and disabled state survive roundtrip",
          "shared workflow clip executes saved bounding-box settings",
          "merged BBox clip contains exactly 12 selected source points",
          "shared workflow clip executes separate output mode", "two BBoxes produce two files with 12 total points",
          "node progress identifies the Catalog tile and total", "obsolete AI controls and footer removed",
          "TarvikAI is a normal resizable top-level window, not a dock tool window",
          "TarvikAI exposes plain-text chat export", "connected TarvikAI status is green",
          "TarvikAI builds connected Ground Filtering -> DTM Catalog workflow with requested settings",
          "stream updates a single rounded assistant bubble", "native rounded chat bubble", "chat screenshot",
          "thinking indicator visible with provider collapsed", "embedded supplied GIF animates",
          "thinking GIF advances frames during a pending reply",
          "thinking GIF and status text are below the last message", "completion hides and stops the GIF",
          "clear chat preserves reusable thinking icon"})
        EXPECT_TRUE(lines.contains(QStringLiteral("PASS ") + QLatin1String(mustPass))) << mustPass;
    // The lookup matches a complete line, so the group names must be spelled as the run writes
    // them. These checks show that the groups were really run: a group left out of the build would
    // say so in a DETAIL line, and such a line does not count as a failure.
    for (const char* group : {"Voxel CSV export and compact layer", "Full coverage and cache reload", "Custom voxel CSV",
                              "Classified LAS attribute preservation",
                              "LAS fixtures, import attributes and input selection", "Processing checklist and scope",
                              "Classification backup and source removal", "Selected-source workflow",
                              "Shared workflow Clip settings", "Assistant thinking row", "Assistant window",
                              "Thinking indicator"})
        EXPECT_FALSE(lines.contains(QStringLiteral("DETAIL not available in this build: ") + QLatin1String(group)))
            << group;
    // The shared settings dialog opened for both node kinds, was pictured and closed.
    EXPECT_EQ(lines.count(QStringLiteral("PASS shared geometry/voxel settings dialog renders")), 2);
    // Both verdicts are looked for because the assertion must be absent altogether. Checking the
    // FAIL line alone would also be satisfied by an export that ran and succeeded.
    EXPECT_FALSE(lines.contains(QStringLiteral("FAIL combined report PDF export")) ||
                 lines.contains(QStringLiteral("PASS combined report PDF export")))
        << "the PDF assertion is recorded only when asked for";
    // A built group records no "not available" detail.
    EXPECT_FALSE(lines.contains(QStringLiteral("DETAIL not available in this build: Voxel PCA")));
    // Products of the run, given relative to the output folder, some of them in subfolders that
    // the run has to create. Only their existence is tested here; what they contain is covered as
    // far as the PASS lines above cover it. Renaming an output means changing its entry here.
    for (const char* file : {"pixel_modeling.tfw", "legacy_clamped_tree_defaults.tfw", "CapitolForest_full_workflow.tfw",
                             "voxel_accumulators_a.bin", "voxel_accumulators_b.bin", "geometry_voxels.tarvikflow",
                             "geometry_dialog.png", "voxel_dialog.png", "workflow_contours.gpkg",
                             "contours.tarvikflow", "roundtrip_DTM.tif", "roundtrip_CHM.tif",
                             "report_qa/report.html", "report_qa/Tools/tool_3.html", "voxels.csv", "all_voxels.bin",
                             "custom_voxels.csv", "geometry_attributes.las.classification.bak", "backup_read.las",
                             "remaining_source.las", "processing_files.png", "ground_input_checklist.png",
                             "source_context_menu.png", "source_a.tkx", "source_b.tkx", "attributes.tkc",
                             "las_import.png", "input_inspector.png", "catalog_selector.png",
                             "SharedClipOutputs/ALL_BOUNDING_BOXES.laz", "clip_settings.tarvikflow",
                             "selected_run.tarvikflow", "tarvik_ai.png", "tarvik_ai_thinking.png",
                             "voxel_preview.bin",
                             "voxel_class_style.png", "voxel_project_roundtrip/Voxels.tarvk", "voxel_cubes.png",
                             "voxel_transparent.png", "catalog_status_legend.png",
                             "chm_method_fields.png", "chm_method_fields.png.tfw", "fixed_workspace.png"})
        EXPECT_TRUE(QFile::exists(QDir(folder).filePath(QLatin1String(file)))) << file;

    // The virtual forest groups come first after the editor groups, in
    // their order; the dialog's opening size (at least 880 x 600) depends on
    // the screen.
    const qsizetype first = editorTexts.size();
    // Two kinds of entry are mixed. One that begins with "PASS " is the full expected line. The
    // panel entry has no prefix and ends at an open bracket, because its verdict and the text
    // after the bracket depend on the screen; the loop below tells the two kinds apart by that
    // prefix.
    const QStringList forestLines = {
        QStringLiteral("PASS virtual forest hides other rendering-family controls"),
        QStringLiteral("PASS simple crown line and ring counts available"),
        QStringLiteral("the Virtual Forest panel is already at its full size when it opens, with no small window first ("),
        QStringLiteral("PASS no second window appears while the Virtual Forest panel opens (none)"),
        QStringLiteral("PASS realistic model reduction, tree picking and highlight marker"),
        QStringLiteral("PASS no limit draws every tree"),
        QStringLiteral("PASS a 1 m limit in a 1 km stand cannot empty the scene"),
        QStringLiteral("PASS a usable limit is kept"),
        QStringLiteral("PASS instances inside the limit are drawn and instances outside it are skipped"),
        QStringLiteral("PASS an unlimited scene draws distant trees"),
        QStringLiteral("PASS walk speed, jump arc, air control and run modifier"),
        QStringLiteral("PASS forester faces and stride captured for inspection"),
        QStringLiteral("PASS the Virtual Forest layer opens a properties panel"),
        QStringLiteral("PASS the panel exposes placement, vertical offset and model opacity, and no rendering switches "
                       "(1 combo, 2 spin, 0 check)"),
        QStringLiteral("PASS the panel leaves the procedural crown detail to the Create Virtual Forest dialog"),
        QStringLiteral("PASS a change in the panel reaches the scene (vertical offset)"),
        QStringLiteral("PASS a combo change reaches the scene (tree placement)"),
        QStringLiteral("PASS without a DTM the forest ground follows the point cloud (101.6 m low / 135.5 m high)"),
        QStringLiteral("PASS the vertical offset lifts the derived ground"),
        QStringLiteral("PASS the layer panel names the derived ground source"),
        QStringLiteral("PASS a height-above-ground cloud plants the forest on the zero ground plane"),
    };
    // Strictly greater, so at least one line must follow these groups. With 26 editor texts and 21
    // entries here, the forest lines occupy indexes 26 to 46 and the file needs 48 lines or more.
    // The assertion also keeps the indexing below in range.
    ASSERT_GT(lines.size(), first + forestLines.size());
    for (qsizetype i = 0; i < forestLines.size(); ++i) {
        const QString& want = forestLines.at(i);
        const QString& line = lines.at(first + i);
        // A full entry must match exactly. For the panel entry either "PASS " followed by the text
        // is accepted, or the matching failure from the known table. On the offscreen screen of
        // 800 x 600 it is the second case that lets the line through; with a large enough real
        // screen it has to be the first. The googletest macros are built to stand in an unbraced
        // if and else.
        if (want.startsWith(QStringLiteral("PASS ")))
            EXPECT_EQ(line, want) << i;
        else
            EXPECT_TRUE(line.startsWith(QStringLiteral("PASS ") + want) || knownFailure(line)) << line.toStdString();
    }
    // Pictures drawn by the forest groups: two of the forest, then front, side and face views of
    // the two walking figures. As with the other products, a picture that is missing is reported
    // by name and the loop goes on to the next.
    for (const char* picture : {"virtual_forest_simple.png", "virtual_forest_svs.png", "walk_forester_man_front.png",
                                "walk_forester_man_side.png", "walk_forester_woman_front.png",
                                "walk_forester_woman_side.png", "walk_forester_man_face.png",
                                "walk_forester_woman_face.png"})
        EXPECT_TRUE(QFile::exists(QDir(folder).filePath(QLatin1String(picture)))) << picture;
    EXPECT_FALSE(lines.contains(QStringLiteral("DETAIL not available in this build: Forest ground")));
    // Without their variables the large-data and real-project groups record nothing.
    EXPECT_EQ(lines.last(), QStringLiteral("PASS new workflow nodes display their final product by default"));
    // Collects whether the file holds a FAIL line, tolerated or not. The exit code is judged
    // against this and not against the outcome of the test.
    bool failed = false;
    for (const QString& line : lines) {
        // Every line needs one of the three prefixes, including the space after the word. This
        // covers lines that no list above mentions, and an empty or broken line fails here.
        EXPECT_TRUE(line.startsWith(QStringLiteral("PASS ")) || line.startsWith(QStringLiteral("FAIL ")) ||
                    line.startsWith(QStringLiteral("DETAIL ")))
            << line.toStdString();
        // The flag is set before the known table is asked, because a tolerated failure still makes
        // the run itself a failed one. DETAIL lines have no influence on the verdict.
        if (line.startsWith(QStringLiteral("FAIL "))) {
            failed = true;
            // Catches a failure in a group that the lists above do not name, so a new assertion in
            // the run is watched without being added to this test.
            EXPECT_TRUE(knownFailure(line)) << line.toStdString();
        }
    }
    // One FAIL line is enough for exit code 4, and without any the code must be 0. On the
    // offscreen platform a file whose failures are all in the known table therefore goes with code
    // 4, and this test still passes.
    EXPECT_EQ(code, failed ? 4 : 0);
}

// Two ways in which a run ends with code 4 and leaves no result file. In the first the folder
// cannot be made; in the second the folder is made, but the benchmark switch takes the run away
// from the normal checks.
TEST(SelfCheckRowsUiRegression, UnwritableFolderAndBenchmarkSwitchWriteNoResultFile)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // A plain file where the output folder should be: nothing can be written.
    const QString blocked = temp.filePath(QStringLiteral("blocked"));
    {
        // The inner scope closes the file before the run starts, so what blocks the run is the
        // existence of a plain file and not an open handle. Opening it for writing is what creates
        // it.
        QFile file(blocked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The path continues below a plain file, so no directory can be created there on any platform.
    // This does not depend on access rights, which a privileged user could pass over.
    EXPECT_EQ(runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), blocked + "/out"}), 4);
    EXPECT_FALSE(QFile::exists(blocked + "/out/regression_results.txt"));

    // The benchmark switch replaces the rest of the run; its lines are dropped.
    const QString bench = temp.filePath(QStringLiteral("bench"));
    {
        // The value "1" is neither of the two mode names that succeed in the benchmark test below,
        // and the run answers with 4. The guard ends with this block, so the switch is gone again
        // before the results are looked at.
        EnvironmentGuard guard("TARVIK_TREE_BENCHMARK", "1");
        EXPECT_EQ(runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), bench}), 4);
    }
    // The test did not create this folder, so its existence shows that the run got as far as
    // preparing its output. Without this check, the missing result file below could also mean that
    // the run stopped before it touched the folder.
    EXPECT_TRUE(QDir(bench).exists());
    EXPECT_FALSE(QFile::exists(QDir(bench).filePath(QStringLiteral("regression_results.txt"))));
}

// The records of "timings.jsonl", one JSON object a line.
std::vector<QJsonObject> timingRecords(const QString& folder)
{
    // Stays empty when the log cannot be opened. The callers notice that as a difference in the
    // list of events or through their assertions on the size.
    std::vector<QJsonObject> records;
    QFile file(QDir(folder).filePath(QStringLiteral("timings.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return records;
    // The final line feed of the log leaves an empty piece after the split, which is skipped. A
    // line that is not valid JSON is not skipped: it parses to a null document, whose object is
    // empty, so it still takes its place in the result.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            records.push_back(QJsonDocument::fromJson(line).object());
    return records;
}

// "event" and "phase" of each record, as "end load" or "complete".
QStringList timingEvents(const std::vector<QJsonObject>& records)
{
    // Reduces the records to short texts, so that a whole run can be compared with one expected
    // list, order and count included. Timings and other values that differ from run to run stay
    // out of it.
    QStringList events;
    for (const QJsonObject& record : records) {
        // A missing "event" gives an empty text instead of an error. A damaged record thus appears
        // as an empty item in the list and makes the comparison fail.
        QString event = record.value(QStringLiteral("event")).toString();
        // The phase is added only where the record has one: an "end" event with the phase "load"
        // becomes "end load", while the closing "complete" stays a single word with no trailing
        // space.
        if (record.contains(QStringLiteral("phase")))
            event += QLatin1Char(' ') + record.value(QStringLiteral("phase")).toString();
        events << event;
    }
    return events;
}

// The benchmark mode on a real cloud: "prepare" runs the preparation tools
// and leaves the shared inputs, "standalone" reads them back and times tree
// detection only; a mode name in other letter case is refused after the load,
// and an unreadable source after the load's start.
TEST(SelfCheckRowsUiRegression, TreeBenchmarkModesTimeTheirPhasesIntoTheTimingsLog)
{
    // An empty path means that the data file is absent. The test is then skipped and not failed,
    // so a machine without the shared data can still run the rest.
    const std::filesystem::path source = test::shared_data_file("MixedConifer.laz");
    if (source.empty())
        GTEST_SKIP() << "shared data folder absent: MixedConifer.laz";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // One folder for both modes, outside the output folders of the single runs: "prepare" fills it
    // and "standalone" takes its inputs from it. It does not exist at this point, nor does its
    // parent.
    const QString shared = temp.filePath(QStringLiteral("shared/inputs"));
    // These three guards last to the end of the test, so the runs below share source, exchange
    // folder and method. Just the mode changes from one call to the next, and that is set inside
    // the lambda.
    EnvironmentGuard sourceGuard("TARVIK_TREE_SOURCE", qpath(source).toUtf8());
    EnvironmentGuard sharedGuard("TARVIK_TREE_SHARED", shared.toUtf8());
    EnvironmentGuard methodGuard("TARVIK_TREE_METHOD", "0");
    // Makes one benchmark run in a folder of its own and returns its exit code with its timing
    // records. Separate folders keep the logs apart: each list of events then belongs to one run.
    // The mode guard ends when the lambda returns, so the next call starts from an unset switch.
    const auto run = [&temp](const char* mode, const char* name) {
        EnvironmentGuard modeGuard("TARVIK_TREE_BENCHMARK", mode);
        const QString folder = temp.filePath(QLatin1String(name));
        const int code = runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), folder});
        // A non-fatal check on purpose of the return type: the fatal ASSERT macros return without
        // a value and so do not compile in a function that returns a pair. The mode is printed
        // because the four calls share this line.
        EXPECT_FALSE(QFile::exists(QDir(folder).filePath(QStringLiteral("regression_results.txt")))) << mode;
        return std::pair{code, timingRecords(folder)};
    };

    // This has to be the first run, since the standalone run below reads the files that it leaves
    // in the shared folder.
    const auto [prepareCode, prepare] = run("prepare", "prepare");
    EXPECT_EQ(prepareCode, 0);
    // Six phases, each with a start and an end, and the closing record make 13 entries. The phases
    // must not overlap: a start that came before the previous end would change the list.
    EXPECT_EQ(timingEvents(prepare),
              (QStringList{"start load", "end load", "start Ground Filtering", "end Ground Filtering", "start DTM",
                           "end DTM", "start Height Normalization", "end Height Normalization", "start CHM",
                           "end CHM", "start export_shared_inputs", "end export_shared_inputs", "complete"}));
    // Mode and method are checked on all records, the start and closing ones included, so a line
    // of the log can be understood by itself.
    for (const QJsonObject& record : prepare) {
        EXPECT_EQ(record.value(QStringLiteral("mode")).toString(), QStringLiteral("prepare"));
        // The fallback of -1 matters because the expected method is 0: with the usual fallback of
        // 0 a record without the field would pass unnoticed.
        EXPECT_EQ(record.value(QStringLiteral("method")).toInt(-1), 0);
        // The result flag is required for the end of a phase. The message names that phase, which
        // tells which tool failed when the list of events alone looks right.
        if (record.value(QStringLiteral("event")).toString() == QStringLiteral("end"))
            EXPECT_TRUE(record.value(QStringLiteral("ok")).toBool())
                << record.value(QStringLiteral("phase")).toString().toStdString();
    }
    // Taking the last element of an empty vector is undefined, so the test stops here if no record
    // was read.
    ASSERT_FALSE(prepare.empty());
    // The README's point count; the CHM exists from the CHM phase on.
    EXPECT_EQ(prepare.back().value(QStringLiteral("points")).toDouble(), 37657.0);
    // A missing field would read as 0 and fail, so this shows both that the closing record carries
    // the column count and that a canopy raster was there by then.
    EXPECT_GT(prepare.back().value(QStringLiteral("chm_cols")).toInt(), 0);
    // The hand-over between the two modes: the files are looked for in the shared folder and not
    // in the output folder of the run. A missing one is named here, before the standalone run gets
    // to use the folder.
    for (const char* file : {"dtm.bin", "chm.bin", "points.bin", "elevation.bin", "normalized.las", "chm.tif"})
        EXPECT_TRUE(QFile::exists(QDir(shared).filePath(QLatin1String(file)))) << file;

    // Runs on what "prepare" left behind. Its list of events has no Ground Filtering, DTM,
    // normalization or CHM phase, which is how the test sees that the preparation was read back
    // and not computed again.
    const auto [standaloneCode, standalone] = run("standalone", "standalone");
    EXPECT_EQ(standaloneCode, 0);
    EXPECT_EQ(timingEvents(standalone), (QStringList{"start load", "end load", "start load_shared_preprocessing",
                                                     "end load_shared_preprocessing", "start tree_tool",
                                                     "end tree_tool", "complete"}));
    // The records are picked by position below, so the count is settled first. In the list above,
    // index 3 is the end of loading the shared inputs and index 5 the end of tree detection.
    ASSERT_EQ(standalone.size(), 7u);
    EXPECT_TRUE(standalone[3].value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(standalone[5].value(QStringLiteral("ok")).toBool());
    // At least one tree is required and not an exact number, so a change in the detection that
    // shifts the count does not break this test. A record without the field reads as 0 and fails.
    EXPECT_GT(standalone[5].value(QStringLiteral("trees")).toDouble(), 0.0);
    EXPECT_GE(standalone[5].value(QStringLiteral("seconds")).toDouble(), 0.0);

    // The capital letter is the whole difference from the valid mode. The source is still the
    // readable one, so the load finishes and the failure can be put down to the name.
    const auto [unknownCode, unknown] = run("Prepare", "unknown");
    EXPECT_EQ(unknownCode, 4);
    EXPECT_EQ(timingEvents(unknown), (QStringList{"start load", "end load", "failure"}));
    // Index 2 is the failure record that the next line reads, so the test must not go on with a
    // shorter list.
    ASSERT_EQ(unknown.size(), 3u);
    EXPECT_EQ(unknown[2].value(QStringLiteral("error")).toString(), QStringLiteral("Unknown benchmark mode"));

    // A second guard on the same variable: the new value replaces the readable source for the run
    // below, which is why this comes after the other runs. Locals are destroyed in reverse order,
    // so this guard removes the variable first, and the earlier guard then removes a name that is
    // already absent, which does no harm.
    EnvironmentGuard missing("TARVIK_TREE_SOURCE", temp.filePath(QStringLiteral("missing.laz")).toUtf8());
    const auto [missingCode, unreadable] = run("prepare", "unreadable");
    EXPECT_EQ(missingCode, 4);
    // There is no "end load" between the two entries: the load began and did not complete. That
    // separates this case from the unknown mode, where the same failure record follows a finished
    // load.
    EXPECT_EQ(timingEvents(unreadable), (QStringList{"start load", "failure"}));
    ASSERT_EQ(unreadable.size(), 2u);
    // Only some text is asked for. Unlike the message for an unknown mode, its wording is not
    // fixed by this test and may change without breaking it.
    EXPECT_FALSE(unreadable[1].value(QStringLiteral("error")).toString().isEmpty());
}

} // namespace
} // namespace tarvik
