// The tiled-workflow self-check: its tile layout, its comparisons, the probe's
// readings of a run's tables and log, and the row run as the program runs it
// on a copy of a real forest plot.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

#include "modelling/table.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/tiled_workflow_check.h"
#include "self_check_rows_support.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::qpath;
using test::runRowInProcess;
using test::splitLines;

// Gives the comparison tests a finished run's result without running a workflow. Names go in
// through the map's index operator, so a name given twice would keep its last values.
WorkflowProbeResult plotsOf(std::initializer_list<std::tuple<const char*, std::uint64_t, double>> plots)
{
    // The result is marked ok, so the comparison lines below judge the plots alone and not a
    // failed run.
    WorkflowProbeResult result;
    result.ok = true;
    for (const auto& [name, points, zmean] : plots)
        result.plots[QString::fromLatin1(name)] = PlotMetrics{points, zmean};
    return result;
}

TEST(SelfCheckRowsTiledWorkflow, TilesAreLaidFromTheDataMinimumWithABuffer)
{
    // 650 m east-west and 300 m deep: three columns, one row, the last core
    // 50 m wide and its rectangle 15 m beyond the data.
    const std::vector<TiledCheckTile> wide = tarvikTiledCheckTiles(1000.0, 2000.0, 1650.0, 2300.0, 300.0, 15.0,
                                                                   QStringLiteral("wide"));
    // 650 / 300 is a little over two, so a third column takes the remainder. 300 / 300 is exactly
    // one, and data that ends on a tile edge must not open an empty second row.
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[0].fileName, QStringLiteral("wide_1000_2000.laz"));
    EXPECT_EQ(wide[1].fileName, QStringLiteral("wide_1300_2000.laz"));
    EXPECT_EQ(wide[2].fileName, QStringLiteral("wide_1600_2000.laz"));
    // The buffer goes around the core after the core is cut to the data: the last core runs from
    // 1600 to 1650, so its rectangle is 1600 - 15 = 1585 to 1650 + 15 = 1665. File names use the
    // core's corner, not the buffered one.
    EXPECT_DOUBLE_EQ(wide[2].minX, 1585.0);
    EXPECT_DOUBLE_EQ(wide[2].maxX, 1665.0);
    EXPECT_DOUBLE_EQ(wide[0].minY, 1985.0);
    EXPECT_DOUBLE_EQ(wide[0].maxY, 2315.0);

    // Smaller than one tile: one tile named by the minimum truncated toward zero.
    const std::vector<TiledCheckTile> small =
        tarvikTiledCheckTiles(-12.7, 5.9, 80.0, 60.0, 300.0, 15.0, QStringLiteral("plots"));
    // Truncation and rounding down differ for negative coordinates: -12.7 becomes -12 here, where
    // rounding down would give -13.
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0].fileName, QStringLiteral("plots_-12_5.laz"));
    // 80 + 15: the core ends at the data maximum. A full tile width from the minimum would end at
    // -12.7 + 300 + 15 = 302.3.
    EXPECT_DOUBLE_EQ(small[0].maxX, 95.0);

    // Rows run south to north, columns west to east within a row.
    const std::vector<TiledCheckTile> square = tarvikTiledCheckTiles(0.0, 0.0, 600.0, 600.0, 300.0, 15.0,
                                                                     QStringLiteral("s"));
    // Two columns by two rows, again with no extra tile on the exact edge at 600. Index 1 is the
    // step east and index 2 the first tile of the next row, which fixes the order of the list.
    ASSERT_EQ(square.size(), 4u);
    EXPECT_EQ(square[1].fileName, QStringLiteral("s_300_0.laz"));
    EXPECT_EQ(square[2].fileName, QStringLiteral("s_0_300.laz"));
    // A flat line of data still makes one row.
    EXPECT_EQ(tarvikTiledCheckTiles(0.0, 5.0, 100.0, 5.0, 300.0, 15.0, QStringLiteral("f")).size(), 1u);
}

TEST(SelfCheckRowsTiledWorkflow, PlotsAgreeWithinTheirPointAndHeightTolerances)
{
    // One plot "A" seen by two runs: a and b are its point counts, za and zb its zmean values.
    struct Case {
        const char* what;
        std::uint64_t a, b;
        double za, zb, pointTolerance, zTolerance;
        bool agree;
    };
    // The two limits treat their edge differently. A point difference equal to the limit still
    // agrees (1000 * 0.005 = 5, and 995 passes), while a zmean difference has to stay below its
    // limit. In the last case 1000 * 0.02 = 20 points are just allowed and 0.19 is under 0.2.
    const Case cases[] = {
        {"zmean 0.10 apart is not below 0.1", 100, 100, 12.34, 12.44, 0.005, 0.1, false},
        {"zmean 0.09 apart", 100, 100, 12.34, 12.43, 0.005, 0.1, true},
        {"400 points may differ by the floor of 2", 400, 402, 10.0, 10.0, 0.005, 0.1, true},
        {"400 points, 3 apart", 400, 403, 10.0, 10.0, 0.005, 0.1, false},
        {"1000 points may differ by 5", 1000, 995, 10.0, 10.0, 0.005, 0.1, true},
        {"1000 points, 6 apart", 1000, 1006, 10.0, 10.0, 0.005, 0.1, false},
        {"2 % of 1000", 1000, 980, 10.0, 10.19, 0.02, 0.2, true},
    };
    for (const Case& c : cases) {
        // Starts as false, so an expected agreement has to be written by the call.
        bool ok = false;
        tarvikCheckPlotMetricsLine(QStringLiteral("t"), plotsOf({{"A", c.a, c.za}}), plotsOf({{"A", c.b, c.zb}}),
                                   c.pointTolerance, c.zTolerance, ok);
        EXPECT_EQ(ok, c.agree) << c.what;
    }

    // Starts as true, so the failure expected below has to be written by the call.
    bool ok = true;
    // B and C each occur in one run only, so they are left out of the total and one plot is
    // compared. The tolerance 0.005 is printed as 0.5%, and the disagreeing plot is spelled out
    // after the bar with both of its readings.
    EXPECT_EQ(tarvikCheckPlotMetricsLine(QStringLiteral("Same"), plotsOf({{"A", 100, 12.34}, {"B", 50, 3.0}}),
                                         plotsOf({{"A", 100, 12.44}, {"C", 9, 1.0}}), 0.005, 0.1, ok),
              QStringLiteral("Same (0 of 1 plots agree within 0.5% of the points and 0.10 m of zmean) | A: 100 vs "
                             "100 points, zmean 12.34 vs 12.44"));
    EXPECT_FALSE(ok);
    // Two runs without a common plot compare nothing and fail.
    tarvikCheckPlotMetricsLine(QStringLiteral("None"), plotsOf({{"A", 1, 1.0}}), plotsOf({{"B", 1, 1.0}}), 0.005, 0.1,
                               ok);
    EXPECT_FALSE(ok);

    // Seven disagreeing plots: five notes, all seven counted.
    WorkflowProbeResult reference, other;
    // 100 against 200 points is far outside the tolerance, so each plot disagrees although the
    // zmean values are equal.
    for (int i = 0; i < 7; ++i) {
        reference.plots[QStringLiteral("P%1").arg(i)] = PlotMetrics{100, 1.0};
        other.plots[QStringLiteral("P%1").arg(i)] = PlotMetrics{200, 1.0};
    }
    const QString line = tarvikCheckPlotMetricsLine(QStringLiteral("Seven"), reference, other, 0.005, 0.1, ok);
    EXPECT_TRUE(line.startsWith(QStringLiteral("Seven (0 of 7 plots agree within 0.5% of the points and 0.10 m of zmean) | ")))
        << line.toStdString();
    // Each note holds "vs" twice, once for the points and once for zmean, so five notes give ten.
    EXPECT_EQ(line.count(QStringLiteral("vs")), 10) << line.toStdString();
    // The notes cover P0 to P4; P5 is the first plot that is counted but not described.
    EXPECT_FALSE(line.contains(QStringLiteral("P5:")));
}

TEST(SelfCheckRowsTiledWorkflow, TablesFilesAndModesAreReadAsTheCheckNeeds)
{
    test::TempDir dir;
    test::write_text_file(dir / "header.csv", "a,b\n");
    // Five lines follow the header, one empty and one of blanks, which leaves three rows. The last
    // row has no line break and must still count.
    test::write_text_file(dir / "rows.csv", "a,b\n1,2\n\n  \n3,4\n5,6");
    EXPECT_EQ(countTableRows(qpath(dir / "header.csv")), 0);
    EXPECT_EQ(countTableRows(qpath(dir / "rows.csv")), 3);
    // A missing file and an empty path give the same 0 as a table with a header alone, so the
    // count by itself does not tell these cases apart.
    EXPECT_EQ(countTableRows(qpath(dir / "missing.csv")), 0);
    EXPECT_EQ(countTableRows(QString()), 0);

    // Capitals in the suffix match; an upper-case folder sorts first; hidden
    // files and folders are skipped.
    fs::create_directories(dir / "list" / "Upper");
    fs::create_directories(dir / "list" / "lower");
    fs::create_directories(dir / "list" / ".hidden");
    // One file per rule: two that match, one inside a hidden folder, one hidden file inside a
    // visible folder, and one with another suffix.
    for (const char* name : {"list/Upper/a.tif", "list/lower/b.TIF", "list/.hidden/c.tif", "list/lower/.d.tif",
                             "list/lower/e.csv"})
        test::write_text_file(dir / name, "x");
    const QString root = qpath(dir / "list");
    EXPECT_EQ(tarvikCheckListFiles(root, {QStringLiteral("*.tif")}),
              QStringList({QDir(root).filePath(QStringLiteral("Upper/a.tif")),
                           QDir(root).filePath(QStringLiteral("lower/b.TIF"))}));
    // A folder that does not exist gives an empty list, the same as a folder without matches.
    EXPECT_TRUE(tarvikCheckListFiles(qpath(dir / "absent"), {QStringLiteral("*.tif")}).isEmpty());

    // The content is no point cloud, so the mode can come only from the name, and the suffix has
    // to match in capitals too.
    test::write_text_file(dir / "PLOTS.LAZ", "not read");
    test::write_text_file(dir / "notes.txt", "text");
    fs::create_directories(dir / "project");
    // This folder holds both a project file and a tile, which settles the precedence: the project
    // file decides, and the tile does not turn it into a tile folder.
    test::write_text_file(dir / "project" / "p.tarvk", "x");
    test::write_text_file(dir / "project" / "t.laz", "x");
    fs::create_directories(dir / "empty");
    EXPECT_EQ(tarvikTiledCheckMode(qpath(dir / "PLOTS.LAZ")), TiledCheckMode::File);
    // A file without a point-cloud suffix is taken for a project; whether it really is one shows
    // later, when it is opened.
    EXPECT_EQ(tarvikTiledCheckMode(qpath(dir / "notes.txt")), TiledCheckMode::Project);
    EXPECT_EQ(tarvikTiledCheckMode(qpath(dir / "project")), TiledCheckMode::Project);
    // An empty folder still counts as a tile folder. The run itself then reports that it holds no
    // tiles, as the last test of this file expects.
    EXPECT_EQ(tarvikTiledCheckMode(qpath(dir / "empty")), TiledCheckMode::TileFolder);
}

TEST(SelfCheckRowsTiledWorkflow, ProbeReadsPlotsAttributesClipsLogAndPauses)
{
    tarvik_aba::Table named;
    // The rows below have six cells for fourteen columns, so the readers must cope with short
    // rows. The columns mix the program's own names, metrics, a name with a leading space and
    // seven possible attributes.
    named.columns = {"polygon_id", "polygon_name", "point_count", "plot", " padded", "zmean", "zmax", "warnings",
                     "a", "b", "c", "d", "e", "f"};
    named.rows = {{"0", "A", "10", "A", "", "2.5"}, {"1", "B", "x", "B", "", "1"}, {"2", "A", "12", "A", "", "3.5"}};
    const std::map<QString, PlotMetrics> plots = tarvikProbePlotsFromTable(named);
    ASSERT_EQ(plots.size(), 2u);
    EXPECT_EQ(plots.at(QStringLiteral("A")).points, 12u) << "a later row of a name wins";
    EXPECT_DOUBLE_EQ(plots.at(QStringLiteral("A")).zmean, 3.5);
    // A point count that is not a number reads as 0, but the plot stays in the map.
    EXPECT_EQ(plots.at(QStringLiteral("B")).points, 0u);
    // Identifiers, metrics, "warnings" and the name with the leading space are left out. Six of
    // the seven remaining names are reported, so "f" is dropped.
    EXPECT_EQ(tarvikProbeAttributeColumns(named), QStringList({"plot", "a", "b", "c", "d", "e"}));

    tarvik_aba::Table unnamed;
    unnamed.columns = {"point_count", "zmean", "zsd"};
    unnamed.rows = {{"5", "1"}, {"6", "2"}};
    // Without a polygon_name column the plots are keyed by row number from 0, so the second row is
    // "1".
    const std::map<QString, PlotMetrics> byRow = tarvikProbePlotsFromTable(unnamed);
    ASSERT_EQ(byRow.size(), 2u);
    EXPECT_EQ(byRow.at(QStringLiteral("1")).points, 6u);
    EXPECT_TRUE(tarvikProbeAttributeColumns(unnamed).isEmpty());

    // The second total may fall short of the first by 5%: 950 of 1000 is just enough and 949 is
    // not. It may not exceed the first, not even by one point.
    EXPECT_TRUE(tarvikProbeClipTotalsAgree(1000, 950));
    EXPECT_FALSE(tarvikProbeClipTotalsAgree(1000, 949));
    EXPECT_FALSE(tarvikProbeClipTotalsAgree(1000, 1001));

    QStringList log;
    // With the 22 lines added below, the log has 722 lines. The last 600 begin at index 122, so
    // the failure at index 50 is too old to be reported.
    for (int i = 0; i < 700; ++i)
        log << (i == 50 ? QStringLiteral("t | Step FAILED early") : QStringLiteral("t | line %1").arg(i));
    // The time before the first bar is cut off and later bars stay in the text. A line without a
    // bar has nothing after it, so it is reported as an empty string and still takes one of the
    // twelve places.
    log << QStringLiteral("10:00 | Catalog polygon products: x | y") << QStringLiteral("no bar FAILED");
    for (int i = 0; i < 20; ++i)
        log << QStringLiteral("t | tile %1 REJECTED").arg(i);
    const QStringList reported = tarvikProbeLogLines(log.join(QLatin1Char('\n')));
    // 22 lines of the window qualify. The first twelve of them are kept, so the tile lines start
    // at tile 0 and end at tile 9.
    ASSERT_EQ(reported.size(), 12) << "only the last 600 lines, at most 12 of them";
    EXPECT_EQ(reported[0], QStringLiteral("Catalog polygon products: x | y"));
    EXPECT_EQ(reported[1], QString());
    EXPECT_EQ(reported[2], QStringLiteral("tile 0 REJECTED"));

    // The number passed is a running time, not an interval. The steps of 25 ms are no pauses; from
    // 50 to 450 is one of 400 ms. It is described by the text before and after the gap, and the
    // later short step must not replace the longest pause.
    WindowPauseTracker tracker;
    tarvikTrackWindowPause(tracker, 25, QStringLiteral("one"), QStringLiteral("status one"));
    tarvikTrackWindowPause(tracker, 50, QStringLiteral("one"), QStringLiteral("status two"));
    tarvikTrackWindowPause(tracker, 450, QStringLiteral("two"), QStringLiteral("status three"));
    tarvikTrackWindowPause(tracker, 475, QStringLiteral("two"), QStringLiteral("status three"));
    EXPECT_EQ(tracker.pauses, QStringList({QStringLiteral("400 ms after \"one\", then \"two\"")}));
    EXPECT_EQ(tracker.longestPauseMs, 400);
    EXPECT_EQ(tracker.longestPauseStatus, QStringLiteral("status two")) << "the status before the gap";
}

TEST(SelfCheckRowsTiledWorkflow, MessageBoxesAreLoggedOnceAndAnsweredYesElseOkElseRejected)
{
    test::TempDir dir;
    CheckResultLog log(qpath(dir.path()), QStringLiteral("boxes.txt"));
    // The result is an int because the box reports either a standard button or a dialog code
    // through it.
    struct Case {
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton default_;
        int expected; // the box's result
    };
    // The default button differs from the expected answer in the first two cases, so an answer
    // that merely pressed the default would fail. The third box offers neither Yes nor Ok and is
    // rejected, although Save is its default.
    const Case cases[] = {
        {QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok, QMessageBox::No, QMessageBox::Yes},
        {QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel, QMessageBox::Ok},
        {QMessageBox::Save | QMessageBox::Discard, QMessageBox::Save, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        // The text has a line break and 423 characters (10 + 1 + 12 + 400), so it tests both the
        // joining into one line and the cut.
        QMessageBox box(QMessageBox::Question, QStringLiteral("Question"),
                        QStringLiteral("First line\nsecond line ") + QString(400, QLatin1Char('x')), c.buttons);
        box.setDefaultButton(c.default_);
        // Shown without a nested event loop, so the test goes on and can make the two calls
        // itself.
        box.show();
        QApplication::processEvents();
        const qsizetype before = log.lines().size();
        tarvikTiledCheckAnswerMessageBoxes(log);
        EXPECT_TRUE(box.isVisible()) << "the answer is queued, not given inside the tick";
        // No events run between the two calls, so the second one meets the same box still open and
        // must not log it again.
        tarvikTiledCheckAnswerMessageBoxes(log);
        ASSERT_EQ(log.lines().size(), before + 1) << "each box is logged once";
        const QString line = log.lines().back();
        EXPECT_TRUE(line.startsWith(QStringLiteral("INFO message box: Question | First line second line xxx")))
            << line.toStdString();
        // 300 characters of the message remain after the prefix; the prefix and the title are not
        // part of that limit.
        EXPECT_EQ(line.size(), QStringLiteral("INFO message box: Question | ").size() + 300);
        // The queued answer needs the event loop. The limit of 50 passes makes an unanswered box
        // fail the test instead of hanging it.
        for (int i = 0; i < 50 && box.isVisible(); ++i)
            QApplication::processEvents();
        EXPECT_FALSE(box.isVisible());
        EXPECT_EQ(box.result(), c.expected);
    }
}

// Nine 20 m plots inside the cloud's 90 m square (UTM 12N, the cloud's own
// CRS), each with a field response.
void writePlots(const fs::path& path)
{
    std::string features;
    int i = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            ++i;
            // A step of 28 m with 20 m sides leaves 8 m between neighbours, so no point belongs to
            // two plots. The block is 2 * 28 + 20 = 76 m wide and begins 5 m inside the data's
            // minimum, which the tile name in the file-mode test shows.
            const int x = 481265 + 28 * c, y = 3812926 + 28 * r;
            // The first corner is repeated at the end because a GeoJSON polygon ring has to be
            // closed.
            const std::string ring = "[[" + std::to_string(x) + "," + std::to_string(y) + "],[" +
                                     std::to_string(x + 20) + "," + std::to_string(y) + "],[" +
                                     std::to_string(x + 20) + "," + std::to_string(y + 20) + "],[" +
                                     std::to_string(x) + "," + std::to_string(y + 20) + "],[" + std::to_string(x) +
                                     "," + std::to_string(y) + "]]";
            // The remainder term keeps the response off a straight line in the plot number: P1 to
            // P3 get 138, 156 and 153. The comma goes before every feature but the first, which
            // keeps the array valid.
            features += std::string(i > 1 ? "," : "") + R"({"type":"Feature","properties":{"plot":"P)" +
                        std::to_string(i) + R"(","volume":)" + std::to_string(120 + 11 * i + 7 * (i % 3)) +
                        R"(},"geometry":{"type":"Polygon","coordinates":[)" + ring + "]}}";
        }
    // The crs member is needed because GeoJSON coordinates are otherwise read as longitude and
    // latitude.
    test::write_text_file(path, R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:26912"}},)"
                                R"("features":[)" + features + "]}");
}

// Searching backwards from position 0 can match only at the start, so the rest of the line is not
// scanned.
bool startsWith(const std::string& line, const std::string& head) { return line.rfind(head, 0) == 0; }

// Every expected head starts a line, in order; "?" stands for PASS or FAIL
// (what this build's engines give, not what the check decides).
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& heads, const std::string& text)
{
    // Kept across heads, so each search goes on where the last one stopped. Lines that match no
    // head are passed over, and a missing head uses up all remaining lines, so the heads after it
    // are reported too; the first message is the one to read.
    std::size_t at = 0;
    for (const std::string& head : heads) {
        bool found = false;
        // The position moves on once more after a match, before the loop ends, so one line cannot
        // serve two heads.
        for (; at < lines.size() && !found; ++at)
            found = head.rfind("? ", 0) == 0
                        ? (startsWith(lines[at], "PASS " + head.substr(2)) || startsWith(lines[at], "FAIL " + head.substr(2)))
                        : startsWith(lines[at], head);
        EXPECT_TRUE(found) << "missing, or out of order: " << head << "\n" << text;
    }
}

TEST(SelfCheckRowsTiledWorkflow, FileModeComparesWholeFileTilesAndCatalogAndMapsModels)
{
    TARVIK_REQUIRE_SHARED_FILE(cloud, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(cloud, dir / "MixedConifer.laz");
    writePlots(dir / "plots.geojson");
    const fs::path out = dir / "out";
    // The arguments after the option are the cloud, the plots, the field that names a plot, the
    // output folder and the response to model.
    const int code = runRowInProcess({QStringLiteral("--tiled-workflow-check"), qpath(dir / "MixedConifer.laz"),
                                      qpath(dir / "plots.geojson"), QStringLiteral("plot"), qpath(out),
                                      QStringLiteral("volume")});
    const std::string text = test::read_text_file(out / "tiled_workflow_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_GE(lines.size(), 2u) << text;
    // Either verdict is accepted, since the lines marked "?" below may fail. What must hold is
    // that the last line, the exit code (0 or 5) and the presence of failed lines tell the same
    // story.
    const bool passed = lines.back() == "RESULT PASS";
    EXPECT_TRUE(passed || lines.back() == "RESULT FAIL") << text;
    EXPECT_EQ(code, passed ? 0 : 5) << text;
    // The space after FAIL matters: the verdict line ends right after the word, so it is not
    // itself counted as a failed line.
    EXPECT_EQ(passed, text.find("FAIL ") == std::string::npos) << text;

    // The heads stop before times and most measured figures, which may vary. The order is that of
    // the run: original file, tiling, TarvikFlow on the tiles, Catalog on the tiles, the
    // comparisons, then the models.
    expectInOrder(lines,
                  {"INFO original file: TarvikFlow ran in ",
                   "PASS original file: Cloud Metrics gives 9 of 9 plots with points (",
                   "PASS original file: the plot attributes are in the Cloud Metrics table (plot, volume, ",
                   // The whole-file run counts its plots on its resident points,
                   // not on its clip files; whether they agree is the engines' matter.
                   "? original file: Cloud Metrics uses the points of the 9 clip file(s): ",
                   "PASS original file: Grid Metrics wrote ", "PASS original file: the grid cells lie on the data (",
                   "INFO original file: products in ",
                   "INFO Create Tiles: 1 tiles of 300 m with a 15 m buffer in ",
                   "INFO tiles, TarvikFlow: TarvikFlow ran in ",
                   "PASS tiles, TarvikFlow: Cloud Metrics gives 9 of 9 plots with points (",
                   "? tiles, TarvikFlow: Cloud Metrics uses the points of the 9 clip file(s): ",
                   "PASS tiles, TarvikFlow: the grid cells lie on the data (",
                   "INFO tiles, Catalog: Catalog ran in ",
                   "PASS tiles, Catalog: Cloud Metrics gives 9 of 9 plots with points (",
                   "PASS tiles, Catalog: the plot attributes are in the Cloud Metrics table (plot, volume, ",
                   "PASS tiles, Catalog: Cloud Metrics uses the points of the 9 clip file(s): ",
                   "PASS tiles, Catalog: Grid Metrics wrote ", "PASS tiles, Catalog: the grid cells lie on the data (",
                   "INFO tiles, Catalog: products in ",
                   "PASS TarvikFlow on the tiles gives the same plot metrics as on the original file (9 of 9 plots "
                   "agree within 0.5% of the points and 0.10 m of zmean)",
                   "PASS Catalog on the tiles gives the plot metrics of TarvikFlow on the original file (9 of 9 plots "
                   "agree within 2.0% of the points and 0.20 m of zmean)",
                   "PASS Catalog Grid Metrics covers the same cells as TarvikFlow on the original file (",
                   "PASS ABA: the plot table and the grid table are read ",
                   "PASS ABA: the response volume is in the plot table",
                   "PASS ABA: Ordinary Least Squares of volume on zmean, zmax, zsd fits (9 plots; R2 ",
                   "PASS ABA: Ordinary Least Squares map of volume written: ",
                   "PASS ABA: Random Forest of volume on zmean, zmax, zsd fits (9 plots; R2 ",
                   "PASS ABA: Random Forest map of volume written: "},
                  text);
    // The model's name is part of the file name, with its spaces turned into underscores.
    EXPECT_TRUE(fs::exists(out / "ABA_volume_Ordinary_Least_Squares.tif"));
    EXPECT_TRUE(fs::exists(out / "ABA_volume_Random_Forest.tif"));
    // The tile the tiling step made; its index of the source is the run's,
    // and nothing was written beside the check's inputs.
    std::vector<std::string> beside;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        beside.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"MixedConifer.laz", "out", "plots.geojson"}));
    bool tileFound = false;
    // The length test has to come first. For a five-character name without the suffix, the failed
    // search gives the largest size value, and 5 - 6 wraps around to that same value, so the
    // comparison would hold.
    for (const fs::directory_entry& entry : fs::directory_iterator(out))
        if (entry.is_directory() && entry.path().filename().string().size() > 6 &&
            entry.path().filename().string().rfind("_tiles") == entry.path().filename().string().size() - 6)
            tileFound = tileFound || fs::exists(entry.path() / "MixedConifer_481260_3812921.laz");
    EXPECT_TRUE(tileFound) << "the one tile is named by the data's minimum";
}

TEST(SelfCheckRowsTiledWorkflow, TileFolderModeRunsTheCatalogWorkflowAndTheModels)
{
    TARVIK_REQUIRE_SHARED_FILE(cloud, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::create_directories(dir / "tiles");
    fs::copy_file(cloud, dir / "tiles" / "MixedConifer.laz");
    writePlots(dir / "plots.geojson");
    const fs::path out = dir / "out";
    const int code = runRowInProcess({QStringLiteral("--tiled-workflow-check"), qpath(dir / "tiles"),
                                      qpath(dir / "plots.geojson"), QStringLiteral("plot"), qpath(out),
                                      QStringLiteral("volume")});
    const std::string text = test::read_text_file(out / "tiled_workflow_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_GE(lines.size(), 2u) << text;
    // In this mode the tiles are opened first, and the point count shows that the whole cloud was
    // found.
    EXPECT_EQ(lines.front(), "PASS the 1 tile(s) open, 37657 points") << text;
    expectInOrder(lines,
                  {"INFO Tiles_", "PASS Tiles_", "PASS ABA: the plot table and the grid table are read ",
                   "PASS ABA: the response volume is in the plot table",
                   "PASS ABA: Ordinary Least Squares of volume on zmean, zmax, zsd fits (9 plots; R2 ",
                   "PASS ABA: Ordinary Least Squares map of volume written: 25 cells, ",
                   "PASS ABA: Random Forest of volume on zmean, zmax, zsd fits (9 plots; R2 ",
                   "PASS ABA: Random Forest map of volume written: 25 cells, "},
                  text);
    // Searched for in the whole text because the run's label before the comma is not fixed here
    // beyond its start, "Tiles_".
    EXPECT_NE(text.find(", Catalog: the plot attributes are in the Cloud Metrics table (plot, volume, "), std::string::npos)
        << "the Catalog's plot table carries the plots' attributes\n" << text;
    // Stricter than the file-mode test: no line may fail here, so the verdict and the exit code
    // are fixed as well.
    EXPECT_EQ(text.find("FAIL "), std::string::npos) << text;
    EXPECT_EQ(lines.back(), "RESULT PASS");
    EXPECT_EQ(code, 0) << text;
}

TEST(SelfCheckRowsTiledWorkflow, InputsThatHoldNoCloudFailWithOneLine)
{
    const test::ScopedHome home;
    test::TempDir dir;
    fs::create_directories(dir / "empty");
    test::write_text_file(dir / "notes.txt", "not a project");
    // A valid collection without plots is enough, because both runs end at the cloud input.
    test::write_text_file(dir / "plots.geojson", R"({"type":"FeatureCollection","features":[]})");

    // An empty folder of tiles: its one line, no modelling lines although a
    // response is given.
    EXPECT_EQ(runRowInProcess({QStringLiteral("--tiled-workflow-check"), qpath(dir / "empty"),
                               qpath(dir / "plots.geojson"), QStringLiteral("plot"), qpath(dir / "out1"),
                               QStringLiteral("volume")}),
              5);
    // The whole file is compared, so any further line would fail the test, a modelling line
    // included.
    EXPECT_EQ(test::read_text_file(dir / "out1" / "tiled_workflow_check.txt"),
              "FAIL the folder holds LAS/LAZ tiles\nRESULT FAIL\n");

    // A text file is tried as a project.
    EXPECT_EQ(runRowInProcess({QStringLiteral("--tiled-workflow-check"), qpath(dir / "notes.txt"),
                               qpath(dir / "plots.geojson"), QStringLiteral("plot"), qpath(dir / "out2")}),
              5);
    const std::vector<std::string> lines = splitLines(test::read_text_file(dir / "out2" / "tiled_workflow_check.txt"));
    // The failed opening and the verdict are the entire log; nothing is run after a project that
    // does not open.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(startsWith(lines[0], "FAIL the project opens: ")) << lines[0];
    // Only the presence of a reason is checked, so its wording can change without breaking the
    // test.
    EXPECT_GT(lines[0].size(), std::string("FAIL the project opens: ").size()) << "the resolver says why";
    EXPECT_EQ(lines[1], "RESULT FAIL");
}

} // namespace
} // namespace tarvik
