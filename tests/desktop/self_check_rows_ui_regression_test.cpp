// The UI regression run started from its option: the result file's lines in
// run order, the verdict and exit code agreeing, a folder that cannot be
// written, and the benchmark switch.

#include <gtest/gtest.h>

#include <QApplication>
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
#include "desktop/ui_regression_run.h"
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

// Reads regression_results.txt from the run's folder as separate lines. A file that cannot be
// opened gives an empty list and leaves raw as it was, so callers assert that the list is not
// empty before they index it. The untouched bytes go out through raw because the split below hides
// how the file ends.
QStringList resultLines(const QString& folder, QByteArray* raw = nullptr)
{
    QFile file(QDir(folder).filePath(QStringLiteral("regression_results.txt")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (raw)
        *raw = bytes;
    // A text ending in a line feed splits into one extra empty piece: "PASS a\nFAIL b\n" gives
    // "PASS a", "FAIL b" and "". One such piece is dropped, so an additional blank line at the end
    // would stay in the list and show up in the tests. An empty file also comes back as an empty
    // list.
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Holds an environment variable at a value for one scope, so that a run started inside that scope
// sees it and later runs do not. The destructor removes the variable and does not bring back an
// earlier value, so once an inner guard for the same name ends, the variable is unset even while
// the outer guard lives.
class EnvironmentGuard {
public:
    // An empty QByteArray still defines the variable, which lets a test tell "set but empty" from
    // "not set".
    explicit EnvironmentGuard(const char* name, const QByteArray& value) : name_(name) { qputenv(name, value); }
    ~EnvironmentGuard() { qunsetenv(name_); }

private:
    // Keeps the pointer without copying the text, so the name has to outlive the guard. The guards
    // here are given string literals, which last for the whole program.
    const char* name_;
};

// Drives the record directly, without a window. check() adds a PASS or FAIL line and detail() a
// DETAIL line, in call order, and one failed check settles the outcome for good.
TEST(SelfCheckRowsUiRegression, RecordKeepsOrderAndFirstFailureDecides)
{
    UiRegressionRecord record;
    record.check(true, QStringLiteral("a"));
    record.detail(QStringLiteral("captured"));
    record.check(false, QStringLiteral("b"));
    record.check(true, QStringLiteral("c"));
    EXPECT_EQ(record.lines, (QStringList{QStringLiteral("PASS a"), QStringLiteral("DETAIL captured"),
                                         QStringLiteral("FAIL b"), QStringLiteral("PASS c")}));
    // The last check, "c", succeeded after "b" had failed. A flag that merely held the latest
    // result would be true here.
    EXPECT_FALSE(record.passed);
}

// The run from its option: the editor groups on the real window in their
// order, every further group that this build lacks named and failed, the file
// ending with a line feed and the exit code 4 of a failed run.
TEST(SelfCheckRowsUiRegression, RunWritesEveryLineInOrderAndExitCodeAgrees)
{
    // The folder and all that the run leaves in it are deleted when this object goes out of scope,
    // so the result file and the pictures have to be examined before the test returns.
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // Neither "deep" nor "out" exists yet, so the run has to create the whole path and not just
    // its last part.
    const QString folder = temp.filePath(QStringLiteral("deep/out"));
    // Variables inherited from the calling shell would change which lines are recorded. The checks
    // below rely on the data groups staying silent and on the PDF assertion being absent, so these
    // three are cleared before the run starts.
    qunsetenv("TARVIK_TEST_POINT_SOURCE");
    qunsetenv("TARVIK_REPRO_PROJECT");
    qunsetenv("TARVIK_REPORT_PDF_QA");
    // Set but empty: the normal run with its result file.
    EnvironmentGuard benchmark("TARVIK_TREE_BENCHMARK", QByteArray());
    // The list is a full command line with the program name first, then the option, then the
    // output folder as the option's argument. The returned exit code is compared at the very end,
    // after the lines that explain it.
    const int code = runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), folder});

    QByteArray raw;
    const QStringList lines = resultLines(folder, &raw);
    // Fatal, since the checks that follow index into the list and a missing result file would
    // leave nothing to index.
    ASSERT_FALSE(lines.isEmpty()) << "no regression_results.txt";
    // Together these two checks demand exactly one line feed at the end. They need the raw bytes,
    // as the line list has already lost its last empty piece.
    EXPECT_TRUE(raw.endsWith('\n'));
    EXPECT_FALSE(raw.endsWith("\n\n"));

    // Editor groups: every line a verdict, in the run's order.
    const QStringList editorTexts = {
        QStringLiteral("TarvikFlow palette supports multiple selection, the field-table input, both modeling tools, "
                       "and excludes Virtual Forest and the polygon/vector reusable input"),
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
    // The loop below reads lines.at(i) for every expected text, and at() requires a valid index. A
    // run that stopped early therefore ends the test here.
    ASSERT_GE(lines.size(), editorTexts.size());
    // Position matters here and the outcome does not: line i has to carry text i behind either
    // verdict. A line that is added, lost or moved in the editor groups shifts what follows and
    // makes the later comparisons fail too, so the first index reported is the one to look at.
    for (qsizetype i = 0; i < editorTexts.size(); ++i)
        EXPECT_TRUE(lines.at(i) == QStringLiteral("PASS ") + editorTexts.at(i) ||
                    lines.at(i) == QStringLiteral("FAIL ") + editorTexts.at(i))
            << i << ": " << lines.at(i).toStdString();
    // The loop above accepts FAIL as well as PASS, so these texts are checked again for success.
    // contains() compares whole lines, which means a reworded message fails here even if the check
    // behind it still succeeds.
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
    // The shared settings dialog opened for both node kinds, was pictured and closed.
    EXPECT_EQ(lines.count(QStringLiteral("PASS shared geometry/voxel settings dialog renders")), 2);
    // Either verdict would show that the assertion ran, so both forms must be missing. This rests
    // on TARVIK_REPORT_PDF_QA having been cleared before the run.
    EXPECT_FALSE(lines.contains(QStringLiteral("FAIL combined report PDF export")) ||
                 lines.contains(QStringLiteral("PASS combined report PDF export")))
        << "the PDF assertion is recorded only when asked for";
    // A built group records no "not available" detail.
    EXPECT_FALSE(lines.contains(QStringLiteral("DETAIL not available in this build: Voxel PCA")));
    // Products of the groups, with paths relative to the output folder, so
    // "report_qa/Tools/tool_3.html" lies two folders down. Only their existence is tested here;
    // what they contain is left to the verdict lines.
    for (const char* file : {"pixel_modeling.tfw", "legacy_clamped_tree_defaults.tfw", "CapitolForest_full_workflow.tfw",
                             "voxel_accumulators_a.bin", "voxel_accumulators_b.bin", "geometry_voxels.tarvikflow",
                             "geometry_dialog.png", "voxel_dialog.png", "workflow_contours.gpkg",
                             "contours.tarvikflow", "roundtrip_DTM.tif", "roundtrip_CHM.tif",
                             "report_qa/report.html", "report_qa/Tools/tool_3.html", "voxel_preview.bin",
                             "voxel_class_style.png", "voxel_project_roundtrip/Voxels.tarvk", "voxel_cubes.png",
                             "voxel_transparent.png", "catalog_status_legend.png",
                             "chm_method_fields.png", "chm_method_fields.png.tfw", "fixed_workspace.png"})
        EXPECT_TRUE(QFile::exists(QDir(folder).filePath(QLatin1String(file)))) << file;

    // The later groups: a detail naming each, then its first assertion failed.
    const qsizetype first = editorTexts.size();
    // The next two checks read the entries at first and first + 1. With the 26 editor texts these
    // are indexes 26 and 27, so at least 28 lines are needed.
    ASSERT_GT(lines.size(), first + 1);
    // The position ties this group to the editor groups: its detail has to be the very next line
    // after the last editor verdict, with nothing recorded in between.
    EXPECT_EQ(lines.at(first), QStringLiteral("DETAIL not available in this build: Virtual Forest panel"));
    // A group that is not available still counts against the run. Its detail line alone would not
    // change the verdict, so the failed assertion after it is what keeps such a build from
    // reporting success.
    EXPECT_EQ(lines.at(first + 1), QStringLiteral("FAIL virtual forest hides other rendering-family controls"));
    // Without their variables the large-data and real-project groups record nothing.
    EXPECT_EQ(lines.last(), QStringLiteral("FAIL new workflow nodes default to opt-in final display"));
    // TIMING is left out of the accepted prefixes on purpose: those lines come from the large-data
    // group, which must not run here. A blank line inside the file would fail this check as well.
    for (const QString& line : lines)
        EXPECT_TRUE(line.startsWith(QStringLiteral("PASS ")) || line.startsWith(QStringLiteral("FAIL ")) ||
                    line.startsWith(QStringLiteral("DETAIL ")))
            << line.toStdString();
    // The FAIL lines required above make success impossible, so the code has to be that of a
    // failed run. If a later build supplies the lacking groups, this value and those expected
    // lines have to change together.
    EXPECT_EQ(code, 4);
}

// Covers two ways for a run to end without a result file: a folder that cannot be created, and the
// benchmark switch. Both return 4, so the code alone does not tell them apart from a run with
// failed checks; the state of the output folder does.
TEST(SelfCheckRowsUiRegression, UnwritableFolderAndBenchmarkSwitchWriteNoResultFile)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // A plain file where the output folder should be: nothing can be written.
    const QString blocked = temp.filePath(QStringLiteral("blocked"));
    {
        QFile file(blocked);
        // Opening for writing creates the file even though nothing is written. The surrounding
        // block closes it before the run starts.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // A regular file cannot hold a subfolder, so "blocked/out" cannot be made whatever rights the
    // test runs with. That makes this steadier than taking write permission away, which has no
    // effect on some accounts.
    EXPECT_EQ(runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), blocked + "/out"}), 4);
    EXPECT_FALSE(QFile::exists(blocked + "/out/regression_results.txt"));

    // The benchmark switch replaces the rest of the run; its lines are dropped.
    const QString bench = temp.filePath(QStringLiteral("bench"));
    {
        // A value that is not empty takes the benchmark path, while the test above sets the same
        // variable to an empty text and gets the normal run. The block ends the guard, so the
        // switch does not reach later tests in this process.
        EnvironmentGuard guard("TARVIK_TREE_BENCHMARK", "1");
        EXPECT_EQ(runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), bench}), 4);
    }
    // The folder has to be there, which shows that the missing result file comes from the switch
    // and not from a blocked path as in the first half.
    EXPECT_TRUE(QDir(bench).exists());
    EXPECT_FALSE(QFile::exists(QDir(bench).filePath(QStringLiteral("regression_results.txt"))));
}

// The two real-data groups run last and only when their variables name data:
// the large-data group times a resident load, a clip source and layer toggles
// (an unreadable file gives its timing line and one FAIL only); the
// reproduction refuses a workflow that writes beside its sources and leaves
// the project it names untouched.
TEST(SelfCheckRowsUiRegression, RealDataGroupsRecordTheirLinesWhenNamed)
{
    const std::filesystem::path source = test::shared_data_file("MixedConifer.laz");
    // Skipping leaves the test before any variable is set. It also skips the reproduction block at
    // the end, although that one builds its own project and does not need the cloud.
    if (source.empty())
        GTEST_SKIP() << "shared data folder absent: MixedConifer.laz";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // The lines from the first one starting with `head` on.
    const auto tail = [](const QStringList& lines, const QString& head) {
        // Returns everything from the first match to the end of the file, not just one group.
        // Comparing that with a fixed list therefore also proves that nothing was recorded after
        // the group. Without a match the result is empty and the comparison fails.
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines.at(i).startsWith(head))
                return lines.mid(i);
        return QStringList();
    };
    // Reduces lines to the parts that are the same on each machine. "TIMING large resident load:
    // ..." is cut at its first colon, which removes the measured time, and "PASS x" and "FAIL x"
    // both become "x" by losing five characters. Verdicts are therefore not compared through this
    // helper.
    const auto verdictsAndTimings = [](const QStringList& lines) {
        QStringList shapes;
        for (const QString& line : lines)
            shapes << (line.startsWith(QStringLiteral("TIMING ")) ? line.section(QLatin1Char(':'), 0, 0)
                                                                   : line.mid(5));
        return shapes;
    };

    {
        // Each block has its own guard and its own output folder, so the three runs cannot see one
        // another's variable or files.
        EnvironmentGuard large("TARVIK_TEST_POINT_SOURCE", qpath(source).toUtf8());
        const QString folder = temp.filePath(QStringLiteral("large"));
        // The code stays 4 even when the large-data group succeeds, because the groups lacking in
        // this build have already failed the run. The group is judged by its own lines below.
        EXPECT_EQ(runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), folder}), 4);
        const QStringList lines = resultLines(folder);
        const QStringList group = tail(lines, QStringLiteral("TIMING large resident load: "));
        // Fixes the order and the wording of the group, and that it is the last one in the file.
        // Which of these checks must also succeed is settled separately below.
        EXPECT_EQ(verdictsAndTimings(group),
                  (QStringList{"TIMING large resident load", "large dataset fully resident",
                               "large benchmark has an initialized OpenGL viewport", "TIMING initial RGB render",
                               "large OUT clip write and registration", "TIMING large OUT write/register",
                               "large OUT keeps resident originals and N minus 233 points",
                               "TIMING large OUT first render", "TIMING original layer toggle/render",
                               "large original layer toggle performs no source reload",
                               "TIMING clip layer toggle/render"}))
            << group.join(QLatin1Char('\n')).toStdString();
        // These are the verdicts held to PASS. The others in the group, such as the one about an
        // initialized OpenGL viewport, may go either way.
        for (const char* mustPass : {"large dataset fully resident", "large OUT clip write and registration",
                                     "large original layer toggle performs no source reload"})
            EXPECT_TRUE(group.contains(QStringLiteral("PASS ") + QLatin1String(mustPass))) << mustPass;
        EXPECT_TRUE(QFile::exists(QDir(folder).filePath(QStringLiteral("large_clip.png"))));
    }
    {
        // The name points into the temporary folder, where no such file was created, so the
        // variable is set but the load has nothing to read.
        EnvironmentGuard large("TARVIK_TEST_POINT_SOURCE", temp.filePath(QStringLiteral("missing.laz")).toUtf8());
        const QString folder = temp.filePath(QStringLiteral("unreadable"));
        EXPECT_EQ(runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), folder}), 4);
        const QStringList lines = resultLines(folder);
        // Keeps size() - 2 from going below zero in the next check.
        ASSERT_GE(lines.size(), 2);
        // The timing has to be the line just before the final FAIL. That shows the load was
        // attempted and timed, and that the group stopped at once without trying the clip or the
        // layer toggles.
        EXPECT_TRUE(lines.at(lines.size() - 2).startsWith(QStringLiteral("TIMING large resident load: ")));
        EXPECT_EQ(lines.last(), QStringLiteral("FAIL large dataset fully resident"));
    }
    {
        // A project whose autosaved workflow holds a Clip node.
        const QString project = temp.filePath(QStringLiteral("project"));
        QDir().mkpath(project);
        WorkflowGraph graph;
        const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0.0f, 0.0f);
        const std::uint32_t clip = graph.add_node(WorkflowTaskType::Clip, 200.0f, 0.0f);
        // Joins the two nodes, so that the saved file holds a connected input and Clip and not two
        // loose nodes.
        graph.connect_first_compatible(input, clip);
        const QString workflow = QDir(project).filePath(QStringLiteral("autosave.tfw"));
        std::string error;
        // Fatal, because without the saved workflow the run could fail for a different reason than
        // the one this block is about.
        ASSERT_TRUE(graph.save(workflow.toStdString(), error)) << error;
        QFile state(QDir(project).filePath(QStringLiteral("project_state.ini")));
        ASSERT_TRUE(state.open(QIODevice::WriteOnly));
        // Names the workflow by its full path in an INI entry, as the run is given just the
        // project folder through its variable and has to find the workflow from there.
        state.write("[workflow]\nautosave=" + workflow.toUtf8() + "\n");
        // Closing flushes the buffered text. It has to come before the copy below is taken and
        // before the run starts, or both might see an incomplete file.
        state.close();
        // Takes the bytes from disk through a second QFile, so the later comparison is between two
        // reads of the file and not with what the test meant to write.
        const QByteArray before = [&state] {
            QFile f(state.fileName());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();

        EnvironmentGuard repro("TARVIK_REPRO_PROJECT", project.toUtf8());
        const QString folder = temp.filePath(QStringLiteral("repro"));
        EXPECT_EQ(runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), folder}), 4);
        const QStringList lines = resultLines(folder);
        ASSERT_FALSE(lines.isEmpty());
        // Being the last line, it shows that the reproduction stopped at this refusal and recorded
        // nothing more.
        EXPECT_EQ(lines.last(), QStringLiteral("FAIL real-data reproduction has a supported read-only-source workflow"));
        // The work folder exists but repro.tarvikflow does not: the run prepared its own place and
        // gave up before it saved a project there.
        EXPECT_TRUE(QDir(QDir(folder).filePath(QStringLiteral("reload_repro"))).exists());
        EXPECT_FALSE(QFile::exists(QDir(folder).filePath(QStringLiteral("reload_repro/repro.tarvikflow"))));
        // Opened afresh after the run and required to open, so a project file that was deleted
        // fails here and is not mistaken for an empty one.
        QFile after(state.fileName());
        ASSERT_TRUE(after.open(QIODevice::ReadOnly));
        EXPECT_EQ(after.readAll(), before);
    }
}

// The records of "timings.jsonl", one JSON object a line.
std::vector<QJsonObject> timingRecords(const QString& folder)
{
    // A missing log gives an empty list, the same as a log without records, so callers check the
    // size before they index.
    std::vector<QJsonObject> records;
    QFile file(QDir(folder).filePath(QStringLiteral("timings.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return records;
    // The piece after the last line feed is empty and is skipped. A line that is not valid JSON
    // still becomes a record, an empty object, so damage in the log changes the count and the
    // event list and does not pass unnoticed.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            records.push_back(QJsonDocument::fromJson(line).object());
    return records;
}

// "event" and "phase" of each record, as "end load" or "complete".
QStringList timingEvents(const std::vector<QJsonObject>& records)
{
    QStringList events;
    for (const QJsonObject& record : records) {
        QString event = record.value(QStringLiteral("event")).toString();
        // A record without a phase yields the bare event with no space behind it. A record with
        // event "end" and phase "DTM" becomes "end DTM", while "complete" and "failure" stand
        // alone.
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
    const std::filesystem::path source = test::shared_data_file("MixedConifer.laz");
    if (source.empty())
        GTEST_SKIP() << "shared data folder absent: MixedConifer.laz";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // Lies outside the folder of any single run, since the first run writes these inputs and the
    // second reads them.
    const QString shared = temp.filePath(QStringLiteral("shared/inputs"));
    // These guards live until the test ends, so the runs share one source, one input folder and
    // one method. Only the mode changes from call to call.
    EnvironmentGuard sourceGuard("TARVIK_TREE_SOURCE", qpath(source).toUtf8());
    EnvironmentGuard sharedGuard("TARVIK_TREE_SHARED", shared.toUtf8());
    EnvironmentGuard methodGuard("TARVIK_TREE_METHOD", "0");
    // Starts one benchmark run in a folder of its own and returns its exit code with its timing
    // records. The mode guard ends with each call, and separate folders keep the logs apart. Each
    // call also confirms that the mode leaves no regression_results.txt.
    const auto run = [&temp](const char* mode, const char* name) {
        EnvironmentGuard modeGuard("TARVIK_TREE_BENCHMARK", mode);
        const QString folder = temp.filePath(QLatin1String(name));
        const int code = runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), folder});
        EXPECT_FALSE(QFile::exists(QDir(folder).filePath(QStringLiteral("regression_results.txt")))) << mode;
        return std::pair{code, timingRecords(folder)};
    };

    const auto [prepareCode, prepare] = run("prepare", "prepare");
    EXPECT_EQ(prepareCode, 0);
    // Every phase has to end before the next one starts, and "complete" appears once, as the last
    // record. A phase that is skipped or broken off makes the lists differ.
    EXPECT_EQ(timingEvents(prepare),
              (QStringList{"start load", "end load", "start Ground Filtering", "end Ground Filtering", "start DTM",
                           "end DTM", "start Height Normalization", "end Height Normalization", "start CHM",
                           "end CHM", "start export_shared_inputs", "end export_shared_inputs", "complete"}));
    for (const QJsonObject& record : prepare) {
        EXPECT_EQ(record.value(QStringLiteral("mode")).toString(), QStringLiteral("prepare"));
        // The fallback of -1 separates a record without a method from one that really says 0. With
        // the usual default of 0 a missing entry would look correct.
        EXPECT_EQ(record.value(QStringLiteral("method")).toInt(-1), 0);
        // The result of a phase is known when it ends, so "ok" is asked of the end records and not
        // of the start ones. The phase name is printed to show which step failed.
        if (record.value(QStringLiteral("event")).toString() == QStringLiteral("end"))
            EXPECT_TRUE(record.value(QStringLiteral("ok")).toBool())
                << record.value(QStringLiteral("phase")).toString().toStdString();
    }
    // Calling back() on an empty vector is undefined, and the loop above passes without doing
    // anything when there are no records.
    ASSERT_FALSE(prepare.empty());
    // The README's point count; the CHM exists from the CHM phase on.
    EXPECT_EQ(prepare.back().value(QStringLiteral("points")).toDouble(), 37657.0);
    // A missing entry reads as 0, so this fails both for a CHM without columns and for a record
    // that does not mention one.
    EXPECT_GT(prepare.back().value(QStringLiteral("chm_cols")).toInt(), 0);
    // These are the files handed to the standalone run below. Checking them here shows whether a
    // later failure lies in writing them or in reading them back.
    for (const char* file : {"dtm.bin", "chm.bin", "points.bin", "elevation.bin", "normalized.las", "chm.tif"})
        EXPECT_TRUE(QFile::exists(QDir(shared).filePath(QLatin1String(file)))) << file;

    // Has to follow the prepare run, because it works from the shared folder that run filled.
    const auto [standaloneCode, standalone] = run("standalone", "standalone");
    EXPECT_EQ(standaloneCode, 0);
    // No Ground Filtering, DTM, Height Normalization or CHM phase may appear: loading the shared
    // inputs takes their place, which leaves tree detection as the tool that is timed.
    EXPECT_EQ(timingEvents(standalone), (QStringList{"start load", "end load", "start load_shared_preprocessing",
                                                     "end load_shared_preprocessing", "start tree_tool",
                                                     "end tree_tool", "complete"}));
    // The checks below use fixed positions: record 3 is the end of load_shared_preprocessing and
    // record 5 the end of tree_tool. The event list above is a non-fatal check, so the size is
    // made certain here before indexing.
    ASSERT_EQ(standalone.size(), 7u);
    EXPECT_TRUE(standalone[3].value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(standalone[5].value(QStringLiteral("ok")).toBool());
    // Only more than zero is asked for, so a change in the detection that finds a different number
    // of trees does not break this test. An absent entry reads as 0 and fails.
    EXPECT_GT(standalone[5].value(QStringLiteral("trees")).toDouble(), 0.0);
    EXPECT_GE(standalone[5].value(QStringLiteral("seconds")).toDouble(), 0.0);

    // Differs from the accepted "prepare" in its first letter alone, so a comparison that ignored
    // letter case would run the whole preparation and not end in a failure record.
    const auto [unknownCode, unknown] = run("Prepare", "unknown");
    EXPECT_EQ(unknownCode, 4);
    EXPECT_EQ(timingEvents(unknown), (QStringList{"start load", "end load", "failure"}));
    ASSERT_EQ(unknown.size(), 3u);
    // The message is matched in full, which shows that the mode was refused and that the failure
    // did not come from the source or the shared inputs.
    EXPECT_EQ(unknown[2].value(QStringLiteral("error")).toString(), QStringLiteral("Unknown benchmark mode"));

    // Replaces the value set by sourceGuard for the rest of the test, so runs that need the real
    // cloud have to stay above this line. This guard is destroyed first, and both end by removing
    // the variable.
    EnvironmentGuard missing("TARVIK_TREE_SOURCE", temp.filePath(QStringLiteral("missing.laz")).toUtf8());
    const auto [missingCode, unreadable] = run("prepare", "unreadable");
    EXPECT_EQ(missingCode, 4);
    // There is no "end load": a load that fails leaves its start record open, and the failure
    // record follows directly.
    EXPECT_EQ(timingEvents(unreadable), (QStringList{"start load", "failure"}));
    ASSERT_EQ(unreadable.size(), 2u);
    // The wording is left free here, unlike for the unknown mode; the log just has to give some
    // reason.
    EXPECT_FALSE(unreadable[1].value(QStringLiteral("error")).toString().isEmpty());
}

} // namespace
} // namespace tarvik
