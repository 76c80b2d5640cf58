// The self-check rows of the data and tool checks (trees, terrain, attribute
// tables): their measures on hand-made inputs, and each row run from its
// option on a copy of a real file, as the program runs it, with its verdict
// file and exit code.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/start_options.h"
#include "selfcheck/assistant_retry_check.h"
#include "selfcheck/attribute_table_check.h"
#include "selfcheck/clip_polygon_check.h"
#include "selfcheck/parity_timings_check.h"
#include "selfcheck/point_plot_check.h"
#include "selfcheck/pyramid_checks.h"
#include "catalog/project_catalog_file.h"
#include "catalog/streaming_project_catalog.h"
#include "desktop/start_option_dispatch.h"
#include "selfcheck/terrain_edge_check.h"
#include "selfcheck/tree_metrics_check.h"
#include "selfcheck/tree_quality_check.h"
#include "pointcloud/export_test_util.h"
#include "runtime/secret_file.h"
#include "self_check_rows_support.h"
#include "support/bcts_strip.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::mainWindowsAlive;
using test::qpath;
using test::runRowInProcess;
using test::splitLines;

// Every line a check writes is a PASS, FAIL or INFO line, and the last one
// its verdict, which agrees with the FAIL lines and with the exit code.
void expectVerdictAgrees(const std::string& text, int code, int failCode)
{
    // A blank or one-line text must stop here, because the loop below and the calls of back() at
    // the end need a measured line and a verdict line to look at.
    const std::vector<std::string> lines = splitLines(text);
    // ASSERT leaves this helper alone: the calling test records the failure and goes on, so
    // callers still guard their own indexing into the lines.
    ASSERT_GE(lines.size(), 2u) << text;
    bool failed = false;
    // The bound is written as i + 1 < size so that the last line, the verdict, stays out of the
    // loop; its head "RESUL" would match none of the three accepted heads.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // Five characters take in the blank after the word, so a line such as "PASSED x" gives
        // "PASSE" and is refused. A line shorter than five characters yields a shorter head and is
        // refused as well, without an exception.
        const std::string head = lines[i].substr(0, 5);
        EXPECT_TRUE(head == "PASS " || head == "FAIL " || head == "INFO ") << lines[i];
        failed = failed || head == "FAIL ";
    }
    // The verdict is worked out again from the lines instead of being believed: one FAIL among
    // many PASS lines demands "RESULT FAIL", and a "RESULT FAIL" with no FAIL line above it is an
    // error too.
    EXPECT_EQ(lines.back(), failed ? "RESULT FAIL" : "RESULT PASS") << text;
    // failCode is what the row returns for a failed check. A run with failures is accepted here as
    // long as the text and the code tell the same story; a test that needs a clean pass has to ask
    // for it separately.
    EXPECT_EQ(code, failed ? failCode : 0) << text;
    EXPECT_EQ(text.back(), '\n');
}

// The lines that start with `head`, in order.
std::vector<std::string> linesStarting(const std::string& text, const std::string& head)
{
    // rfind with start position 0 can match at the very beginning and nowhere else, which makes it
    // a prefix test that does not search the rest of the line. With no match the result is an
    // empty vector, so callers can test its size directly.
    std::vector<std::string> found;
    for (const std::string& line : splitLines(text))
        if (line.rfind(head, 0) == 0)
            found.push_back(line);
    return found;
}

// Runs one self-check row in this process: the arguments are scanned as a command line, the row
// found is checked for availability, and its exit code is returned. -1 stands for arguments that
// match no row; none of the tests expects that value, so a misspelt option shows up twice, here
// and at the caller's comparison.
int runRow(const QStringList& arguments)
{
    const auto match = tarvikScanStartOptions(arguments, false);
    // ASSERT cannot be used in a function that returns a value, so the expectation is followed by
    // an explicit return; without it the next line would dereference an empty match.
    EXPECT_TRUE(match);
    if (!match)
        return -1;
    // A row that is not available is recorded as a failure but still run, so its exit code and
    // result file can help to explain why.
    EXPECT_TRUE(tarvikStartOptionEntry(*match->row).available) << match->row->option;
    return tarvikRunStartOption(*match);
}

// Two numbers come back from the comparison: how many pixels were looked at and how many of those
// differ by more than 25. The 25 is the sum over the channels, as in the row that goes from (10,
// 10, 10) to (20, 20, 15): 10 + 10 + 5. One channel moved by 26 is enough to count.
TEST(DataToolChecks, CrownFramesDifferOnEveryThirdPixelAboveTheThreshold)
{
    // The two frames have separate sizes so that a mismatch can be posed. base fills both frames,
    // while changed is painted into the shown frame alone and is therefore the whole difference
    // between them.
    struct Case {
        const char* what;
        QSize shown, hidden;
        QColor base, changed;
        QRect changedArea; // in the shown frame
        long long differing, sampled;
    };
    // A 9 x 6 frame gives 3 columns by 2 rows, 6 samples. The single changed pixel (3, 3) lies on
    // that grid and counts once; the 2 x 2 block from (1, 1) covers x and y 1 to 2, falls between
    // the samples and counts nothing. Frames that cannot be compared report 0 sampled, which sets
    // them apart from equal frames with 0 of 6.
    const Case cases[] = {
        {"same frames", {9, 6}, {9, 6}, Qt::black, Qt::black, {}, 0, 6},
        // 9 x 6 samples every third pixel: x 0, 3, 6 and y 0, 3.
        {"one sampled pixel 26 apart", {9, 6}, {9, 6}, QColor(10, 10, 10), QColor(36, 10, 10), {3, 3, 1, 1}, 1, 6},
        {"25 apart is no difference", {9, 6}, {9, 6}, QColor(10, 10, 10), QColor(20, 20, 15), {0, 0, 9, 6}, 0, 6},
        {"unsampled pixels changed", {9, 6}, {9, 6}, Qt::black, Qt::white, {1, 1, 2, 2}, 0, 6},
        {"sizes differ", {9, 6}, {9, 7}, Qt::black, Qt::white, {0, 0, 9, 6}, 0, 0},
        {"empty frame", {0, 0}, {9, 6}, Qt::black, Qt::white, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QImage shown(c.shown, QImage::Format_RGB32);
        QImage hidden(c.hidden, QImage::Format_RGB32);
        // A QImage of size 0 x 0 is null and has no pixels, so it is passed on unfilled as the
        // empty-frame case.
        if (!shown.isNull())
            shown.fill(c.base);
        hidden.fill(c.base);
        // QRect's bottom() and right() are the last row and column inside the rectangle, hence the
        // <= in both loops. A default rectangle has bottom -1 and paints nothing.
        for (int y = c.changedArea.top(); y <= c.changedArea.bottom() && !c.changedArea.isEmpty(); ++y)
            for (int x = c.changedArea.left(); x <= c.changedArea.right(); ++x)
                shown.setPixelColor(x, y, c.changed);
        const FrameDifference d = tarvikCrownFrameDifference(shown, hidden);
        EXPECT_EQ(d.differing, c.differing);
        EXPECT_EQ(d.sampled, c.sampled);
    }
}

// The three lookups build on one another: first no table exists, then one in the fallback folder,
// then one in each. The fallback table is left in place for the last step, because only then does
// finding the other one prove the order of preference.
TEST(DataToolChecks, TreeTablesAreFoundInTheProductsFolderFirstAndCountedWithoutBlankLines)
{
    test::TempDir dir;
    const QString out = qpath(dir.path());
    const fs::path products = dir / "Standalone/Products/tree_metrics";
    // Nowhere: the products-folder path.
    EXPECT_EQ(tarvikCheckLocateTreeTable(out, "t.csv"), qpath(products / "t.csv"));
    // With no table anywhere the locator still returns a path, and it is the reader that reports
    // the absence through its read flag. Callers therefore have to look at read before they use
    // header or rows.
    EXPECT_FALSE(tarvikCheckReadCsv(tarvikCheckLocateTreeTable(out, "t.csv")).read);
    // Only under "tree_metrics": found there.
    fs::create_directories(dir / "tree_metrics");
    // Five lines with two blank ones, one of them holding nothing but spaces. The header is not a
    // row either, so the count is 2: "1,2" and "3,4".
    test::write_text_file(dir / "tree_metrics" / "t.csv", "a,b\n1,2\n  \n3,4\n\n");
    EXPECT_EQ(tarvikCheckLocateTreeTable(out, "t.csv"), qpath(dir / "tree_metrics" / "t.csv"));
    const CheckCsv fallback = tarvikCheckReadCsv(tarvikCheckLocateTreeTable(out, "t.csv"));
    EXPECT_TRUE(fallback.read);
    EXPECT_EQ(fallback.header, "a,b");
    EXPECT_EQ(fallback.rows, 2);
    // In both: the products folder wins.
    fs::create_directories(products);
    // A table with a header and no data must be told apart from a missing one: it counts 0 rows.
    // Its content also differs from the fallback table, which has 2, so a wrong pick would show
    // here as well.
    test::write_text_file(products / "t.csv", "tree_id,x\n");
    EXPECT_EQ(tarvikCheckLocateTreeTable(out, "t.csv"), qpath(products / "t.csv"));
    EXPECT_EQ(tarvikCheckReadCsv(qpath(products / "t.csv")).rows, 0);
}

// The probes come as the four corners and then the middles of the four sides, in a fixed order
// that starts at the corner of largest x and y. The margin is one length for both axes: 2 % of the
// 100 m side is 2 m, and the 50 m side gets the same 2 m, not 1 m.
TEST(DataToolChecks, EdgeProbesLieTwoPercentInsideTheExtentInTheirOrder)
{
    // 100 x 50: the margin is 2 m on every side.
    const auto p = tarvikTerrainEdgeProbes(0.0, 0.0, 100.0, 50.0);
    // Row 0 is 100 - 2 and 50 - 2, row 3 is 0 + 2 on both axes. The side probes keep the margin on
    // one axis and take the middle, 50 or 25, on the other.
    const double expected[8][2] = {{98, 48}, {2, 48}, {98, 2}, {2, 2}, {98, 25}, {2, 25}, {50, 48}, {50, 2}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_DOUBLE_EQ(p[i][0], expected[i][0]) << i;
        EXPECT_DOUBLE_EQ(p[i][1], expected[i][1]) << i;
    }
    // A point-sized extent keeps a tiny margin.
    const auto dot = tarvikTerrainEdgeProbes(5.0, 5.0, 5.0, 5.0);
    // With no width and no height 2 % would be zero and the probe would lie on the edge itself.
    // The margin has a floor of 1e-6, and the tolerance of 1e-12 is fine enough to see that floor.
    EXPECT_NEAR(dot[0][0], 5.0 - 1e-6, 1e-12);
}

// The percentage is taken over the lower half alone, so ground that fills just the upper half
// gives 0 and ground that fills just the lower half gives 100, not 50. A sample is coloured when
// its channel differences from the background add up to more than 30: (24, 27, 29) is 10 + 10 + 10
// away, (25, 27, 29) is 11 + 10 + 10.
TEST(DataToolChecks, LowerViewCoverageCountsSamplesOfTheLowerHalfAwayFromTheBackground)
{
    const QColor background(14, 17, 19);
    struct Case {
        const char* what;
        QColor upper, lower;
        double percent;
    };
    const Case cases[] = {
        {"background only", background, background, 0.0},
        {"ground below", background, QColor(120, 100, 60), 100.0},
        {"ground above only", QColor(120, 100, 60), background, 0.0},
        {"30 apart is background", background, QColor(24, 27, 29), 0.0},
        {"31 apart is coloured", background, QColor(25, 27, 29), 100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QImage image(16, 16, QImage::Format_RGB32);
        // The whole image takes the upper colour first and rows 8 to 15, the lower half of 16, are
        // then painted over.
        image.fill(c.upper);
        for (int y = 8; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                image.setPixelColor(x, y, c.lower);
        EXPECT_DOUBLE_EQ(tarvikLowerViewCoverage(image, background), c.percent);
    }
    // A null image has no samples to divide by; the answer is a plain 0.
    EXPECT_EQ(tarvikLowerViewCoverage(QImage(), background), 0.0);
}

// Sets the position and HMAX and leaves every other field as TarvikTreeAttribute initialises it,
// so a case built from it can vary nothing but place and height.
TarvikTreeAttribute tree(float x, float y, float h)
{
    TarvikTreeAttribute t;
    t.x = x;
    t.y = y;
    t.HMAX = h;
    return t;
}

// `n` trees 5 m apart in a row, 20 m tall.
std::vector<TarvikTreeAttribute> stand(int n)
{
    // Trees stand at x = 0.5, 5.5, 10.5 and so on. At 5 m apart no two of them come within the 1 m
    // that makes a twin, so each pair counted later was put there by the case itself.
    std::vector<TarvikTreeAttribute> trees;
    for (int i = 0; i < n; ++i)
        trees.push_back(tree(5.0f * static_cast<float>(i) + 0.5f, 0.5f, 20.0f));
    return trees;
}

// The table pins the limits from both sides. Twin pairs and low trees may reach 2 in 1000: 2 pass
// and 3 fail in a stand of 1000, while 1500 trees allow 3 pairs. One pair among two trees passes
// too, so the limit does not shrink to nothing in a tiny stand. A single tree above 120 m fails
// the vegetation verdict, and so does a list without trees.
TEST(DataToolChecks, TreeQualityCountsTwinsShortTallAndOpenTreesWithTheirLimits)
{
    // The empty grid keeps the open-tree count out of these cases; they are about positions and
    // heights. The canopy grid has its own test below.
    const CanopyCheckGrid none;
    // trees is a function instead of a vector, so each stand is built when its case runs and a
    // case can alter a fresh copy of stand() without touching another one.
    struct Case {
        const char* what;
        std::function<std::vector<TarvikTreeAttribute>()> trees;
        int pairs, lower, over120;
        bool twinsPass, vegetationPass;
    };
    // The two cases around 1 m use coordinates chosen for the edge: 0.5 and 1.5 are exact in
    // binary, so their distance is exactly 1 and is no twin. 0.9 and 1.89 lie in different whole
    // metres, so a search that compared trees of the same metre alone would miss this pair.
    const Case cases[] = {
        {"1000 trees, 2 twin pairs",
         [] {
             // The last two trees are moved next to the first two, 0.5 m away in x. Overwriting
             // them instead of appending keeps the stand at exactly 1000, on which the limit
             // depends.
             auto t = stand(1000);
             t[998] = tree(t[0].x + 0.5f, t[0].y, 20);
             t[999] = tree(t[1].x + 0.5f, t[1].y, 20);
             return t;
         },
         2, 0, 0, true, true},
        {"1000 trees, 3 twin pairs",
         [] {
             // Indices 997 to 999 move beside trees 0 to 2: three pairs in 1000, one more than the
             // limit, with the heights untouched so that the vegetation verdict still passes.
             auto t = stand(1000);
             for (int i = 0; i < 3; ++i)
                 t[997 + i] = tree(t[i].x + 0.5f, t[i].y, 20);
             return t;
         },
         3, 0, 0, false, true},
        {"1500 trees allow 3 pairs",
         [] {
             // The same three pairs in a larger stand. 2 in 1000 of 1500 is 3, so the count sits
             // exactly on the limit and passes, which shows that the limit grows with the stand.
             auto t = stand(1500);
             for (int i = 0; i < 3; ++i)
                 t[1497 + i] = tree(t[i].x + 0.5f, t[i].y, 20);
             return t;
         },
         3, 0, 0, true, true},
        {"exactly 1 m apart is no twin", [] { return std::vector{tree(0.5f, 0.5f, 20), tree(1.5f, 0.5f, 20)}; }, 0, 0, 0,
         true, true},
        {"0.99 m apart in neighbouring buckets",
         [] { return std::vector{tree(0.9f, 0.5f, 20), tree(1.89f, 0.5f, 20)}; }, 1, 0, 0, true, true},
        {"two of 1000 too low still pass",
         [] {
             // 1.9 m is 10 cm below the minimum of 2.0 m, more than the 5 cm of tolerance, so both
             // trees count as low; two in 1000 is the limit itself.
             auto t = stand(1000);
             t[0].HMAX = t[1].HMAX = 1.9f;
             return t;
         },
         0, 2, 0, true, true},
        {"three of 1000 too low fail",
         [] {
             auto t = stand(1000);
             t[0].HMAX = t[1].HMAX = t[2].HMAX = 1.9f;
             return t;
         },
         0, 3, 0, true, false},
        {"within 5 cm of the minimum is not low",
         [] {
             // 1.96 m is 4 cm short of the 2.0 m minimum and stays within the tolerance, so lower
             // remains 0. In a stand of ten a wrongly counted tree would stand out at once.
             auto t = stand(10);
             t[0].HMAX = 1.96f;
             return t;
         },
         0, 0, 0, true, true},
        {"one tree above 120 m fails",
         [] {
             // No share is allowed here, unlike for low trees: one height of 120.5 m in 1000 trees
             // is enough to fail, and the twin verdict is not affected by it.
             auto t = stand(1000);
             t[5].HMAX = 120.5f;
             return t;
         },
         0, 0, 1, true, false},
        {"no trees", [] { return std::vector<TarvikTreeAttribute>{}; }, 0, 0, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<TarvikTreeAttribute> trees = c.trees();
        // 2.0 is the minimum tree height in metres. Points and labels are empty because the cases
        // here are judged from the tree list alone.
        const TreeQuality result = tarvikAssessTreeQuality(trees, 2.0, none, {}, {}, false);
        EXPECT_EQ(result.trees, static_cast<int>(trees.size()));
        EXPECT_EQ(result.pairs, c.pairs);
        EXPECT_EQ(result.lower, c.lower);
        EXPECT_EQ(result.over120, c.over120);
        EXPECT_EQ(result.open, 0) << "an empty canopy grid counts no open tree";
        // The two verdicts are compared separately, since the rows are built so that one can fail
        // while the other passes.
        EXPECT_EQ(tarvikTreeTwinsPass(result), c.twinsPass);
        EXPECT_EQ(tarvikTreeVegetationPass(result), c.vegetationPass);
    }
}

// The hand-made cloud is followed through both measures that need more than the tree list: the
// canopy grid decides which trees stand in the open, and the point labels decide how many ground
// returns the trees have taken.
TEST(DataToolChecks, OpenTreesAndGroundReturnsComeFromTheCanopyGridAndTheLabels)
{
    // A 10 x 4 m cloud: vegetation 15 m tall in x < 4, bare ground beyond;
    // noise (class 7) 50 m up over the bare part counts for nothing.
    std::vector<Point> points;
    // x is the outer loop, so point number x * 4 + y is the one in column x and row y. The labels
    // set further down rely on this: index 20 is x = 5, y = 0.
    for (int x = 0; x < 10; ++x)
        for (int y = 0; y < 4; ++y) {
            Point p;
            p.x = static_cast<float>(x) + 0.5f;
            p.y = static_cast<float>(y) + 0.5f;
            p.z = x < 4 ? 15.0f : 0.1f;
            // Classes 5 and 2 are high vegetation and ground in the LAS format. The split at x = 4
            // falls on a border of the 2 m cells, so no cell mixes the two heights.
            p.classification = x < 4 ? 5 : 2;
            points.push_back(p);
        }
    Point noise;
    noise.x = 9.5f;
    noise.y = 0.5f;
    noise.z = 50.0f;
    noise.classification = 7;
    // The noise point goes in last, as index 40, which leaves the numbering of the regular points
    // as it was.
    points.push_back(noise);
    // The cells are 2 m wide and each direction has one more cell than fits the extent: 10 / 2 + 1
    // = 6 columns and 4 / 2 + 1 = 3 rows. A point lying exactly on the upper border therefore
    // still has a cell. The values are stored row by row, starting at the lowest y.
    const CanopyCheckGrid grid = tarvikCanopyCheckGrid(points, 0.0, 0.0, 10.0, 4.0);
    EXPECT_EQ(grid.cols, 6);
    EXPECT_EQ(grid.rows, 3);
    // A cell keeps the highest point that fell into it; -1e30 marks a cell without one, far below
    // any real height, so that it can never pass for canopy.
    EXPECT_FLOAT_EQ(grid.values[0], 15.0f);
    EXPECT_FLOAT_EQ(grid.values[4], 0.1f) << "the noise above it counts for nothing";
    EXPECT_FLOAT_EQ(grid.values[5], -1e30f) << "the cell from x = 10 holds no point";
    EXPECT_FLOAT_EQ(grid.values[2 * 6 + 0], -1e30f) << "no point in the top row";

    // A tree in the vegetation and one whose 3 x 3 cells are all bare.
    const std::vector<TarvikTreeAttribute> trees{tree(1.0f, 1.0f, 15.0f), tree(9.0f, 1.0f, 15.0f)};
    // Labels: 4 points of tree 1 (one of class 2 but high), one low point.
    std::vector<std::uint32_t> labels(points.size(), 0);
    // Points 0, 1 and 2 are at x = 0, 15 m up in the vegetation, and go to tree 1; point 20 goes
    // to tree 2. Label 0 means that the point belongs to no tree.
    labels[0] = labels[1] = labels[2] = 1;
    labels[20] = 2; // x = 5: class 2, 0.1 m
    // The class is changed after the grid was built, so the canopy heights used for the open-tree
    // count still come from the cloud as it was first made.
    points[1].classification = 2; // class 2 counts at any height
    const TreeQuality q = tarvikAssessTreeQuality(trees, 2.0, grid, points, labels, true);
    // The tree at x = 9 is in column 4, and its neighbours reach from column 3 to column 5. These
    // hold 0.1 m ground or nothing, so the tree is open. The tree at x = 1 has 15 m canopy in its
    // own cell.
    EXPECT_EQ(q.open, 1);
    EXPECT_EQ(q.labelled, 4u);
    // Two of the four labelled points are ground: number 1 through its class although it is 15 m
    // up, and number 20. Half of the labelled points is far more than the verdict lets through.
    EXPECT_EQ(q.ground, 2u);
    EXPECT_FALSE(tarvikTreeGroundPass(q));
    // Labels that are not one per point count nothing.
    labels.pop_back();
    // With one label fewer than points the numbers no longer pair up, so none of them is used. The
    // ground verdict then fails: 0 labelled points means that nothing was measured, and that must
    // not read as 0 ground returns found.
    const TreeQuality partial = tarvikAssessTreeQuality(trees, 2.0, grid, points, labels, true);
    EXPECT_EQ(partial.labelled, 0u);
    EXPECT_FALSE(tarvikTreeGroundPass(partial));
}

// The checks on a cloud that does not exist, and with a verdict that cannot
// be written: one FAIL line, or nothing, and the row's failure code.
TEST(DataToolChecks, ChecksFailOnAMissingCloudAndOnAVerdictThatCannotBeWritten)
{
    // The three rows share this contract, so one body covers them; only the name of the verdict
    // file differs from row to row.
    for (const char* option : {"--tree-metrics-check", "--terrain-edge-check", "--tree-quality-check"}) {
        SCOPED_TRACE(option);
        // A new home and a new folder for each option keep what one run leaves behind from
        // reaching the next one.
        const test::ScopedHome home;
        test::TempDir dir;
        const int code = runRow({QString::fromLatin1(option), qpath(dir / "missing.laz"), qpath(dir / "out")});
        EXPECT_EQ(code, 5);
        const fs::path result = dir / "out" /
                                (std::string(option) == "--tree-metrics-check"   ? "tree_metrics_check.txt"
                                 : std::string(option) == "--terrain-edge-check" ? "terrain_edge_check.txt"
                                                                                 : "tree_quality_check.txt");
        const std::string text = test::read_text_file(result);
        // Exactly one FAIL line shows that the check ends at the cloud that does not open, instead
        // of adding a failure for every later step that had nothing to work on.
        EXPECT_EQ(linesStarting(text, "FAIL ").size(), 1u) << text;
        EXPECT_FALSE(linesStarting(text, "FAIL the point cloud opens").empty()) << text;
        expectVerdictAgrees(text, code, 5);

        // The output folder is a file: no verdict can be written, so the
        // check fails whatever it measured, and the file stays as it was.
        test::write_text_file(dir / "blocked", "a file, not a folder\n");
        // There is no text to read in this case; the exit code is the one sign of failure left,
        // which is why it has to be 5 even though no line was written.
        EXPECT_EQ(runRow({QString::fromLatin1(option), qpath(dir / "missing.laz"), qpath(dir / "blocked")}), 5);
        EXPECT_EQ(test::read_text_file(dir / "blocked"), "a file, not a folder\n");
    }
}

// Tree metrics on a real stand: the tool chain runs, the tables and the
// crowns layer are judged line by line; where this machine cannot draw the
// crowns (no OpenGL) only the drawing lines may fail.
TEST(DataToolChecks, TreeMetricsCheckJudgesTheTablesAndCrownsOfARealStand)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    // The row is given a copy, so whatever a run may write next to its input stays in the
    // temporary folder and the shared sample is not touched.
    fs::copy_file(source, dir / "MixedConifer.laz");
    const int code = runRow({QStringLiteral("--tree-metrics-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "out")});
    const std::string text = test::read_text_file(dir / "out" / "tree_metrics_check.txt");
    // Code 0 and code 5 are both accepted here, provided that they agree with the lines. The loop
    // below then names the lines that must pass on every machine.
    expectVerdictAgrees(text, code, 5);
    // Each text is the start of a line and has to occur exactly once, in any order: a count of 0
    // is a step that was dropped or failed, 2 is a step that ran twice. Numbers that depend on the
    // machine or the engine come after the part that is compared.
    for (const char* line :
         {"INFO ground filtering: ", "PASS the DTM the tool segments on is built (", "INFO prepared: normalized=yes, CHM ",
          "PASS tree detection labels the cloud first (", "PASS the Individual Tree Metrics tool runs to completion",
          "PASS the Individual Tree Metrics dialog was answered with Save output ticked, as a user does",
          "PASS the compact tree list is written (", "PASS the compact list has the tree_id,x,y,height,crown_radius,",
          "PASS the full per-tree table is written next to the compact one (",
          "PASS the compact list and the full table share one folder (", "PASS the full table has the complete ",
          "PASS both tables hold one row per tree (", "PASS ticking Display the 3D AlphaShape3D crowns adds the crowns",
          "PASS the crowns layer carries no per-tree footprint outlines",
          "PASS the crowns carry every per-tree metric of the exported table in their attribute table, so all of them "
          "can be chosen to colour the crowns (missing: none)",
          "PASS every crown vertex carries what the Properties controls need: ",
          "PASS the crowns know the ground under them", "INFO vertical frames: ",
          "PASS the ground under the crowns is in the same vertical frame as the source elevations",
          "INFO full per-tree table columns: tree_id,"})
        EXPECT_EQ(linesStarting(text, line).size(), 1u) << line << "\n" << text;
    EXPECT_EQ(linesStarting(text, "FAIL the original").size(), 0u);
    // Both tables have to be in the products folder, the first place where
    // tarvikCheckLocateTreeTable looks, so the fallback folder plays no part in this run.
    EXPECT_TRUE(fs::exists(dir / "out" / "Standalone/Products/tree_metrics/individual_tree_metrics.csv"));
    EXPECT_TRUE(fs::exists(dir / "out" / "Standalone/Products/tree_metrics/individual_tree_metrics_full.csv"));
    // The drawing lines are there, passing or not.
    EXPECT_NE(text.find(" the crowns are drawn in the 3D scene: the frame with the layer shown differs"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" the vertical placement follows the 3D scene automatically: shown normalized mode="),
              std::string::npos)
        << text;
}

// Every line up to the three views must pass, since the terrain grid is computed without drawing.
// The orbit, walk and flight lines depend on what was rendered and may go either way.
TEST(DataToolChecks, TerrainEdgeCheckProbesTheDrawnGroundOfARealCloud)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    const int code = runRow({QStringLiteral("--terrain-edge-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "out")});
    const std::string text = test::read_text_file(dir / "out" / "terrain_edge_check.txt");
    expectVerdictAgrees(text, code, 5);
    // Message boxes are reported as INFO lines in between. They are taken out before the
    // comparison, because the lines that remain are matched by position.
    std::vector<std::string> heads;
    for (const std::string& line : splitLines(text))
        if (line.rfind("INFO message box: ", 0) != 0)
            heads.push_back(line);
    const std::vector<std::string> expected = {
        "INFO ground filtering: ",
        "PASS the DTM the terrain is drawn from is built (",
        "INFO the DTM grid spans x[",
        "INFO the DTM grid ",
        "PASS the grid the scene draws and plants on is built (",
        "INFO the drawn terrain spans x[",
        "PASS the drawn terrain reaches the full data extent the trees stand on (short by 0.00 m in x, 0.00 m in y)",
        "PASS 8 of 8 points along the data edge are covered by the drawn terrain",
        "PASS 8 of 8 points along the data edge stand on ground (not zero, not a gap)",
        "PASS the terrain layer is visible in the 3D scene, so the ground can be seen under the trees",
        " orbit: the far corner is drawn ground (",
        " walk: standing near the far corner it is ground underfoot (",
        " flight: looking down at the far corner it is drawn ground (",
        "RESULT "};
    // A fatal check, because the loop indexes heads with the positions of expected; a report that
    // is too short would otherwise be read past its end.
    ASSERT_EQ(heads.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // For an expected text that starts with a blank the first four characters of the line are
        // skipped: "FAIL walk: ..." becomes " walk: ..." and matches, just as "PASS walk: ..."
        // does. All other texts are compared from the start of the line, outcome included.
        const std::string& want = expected[i];
        // A text after a blank may pass or fail: the views need OpenGL.
        EXPECT_EQ(heads[i].substr(want[0] == ' ' ? 4 : 0, want.size()), want) << text;
    }
    // Every PNG file starts with the byte 0x89 and the letters PNG. Comparing these four bytes
    // shows that an image was really encoded, also where the view itself could not be drawn. The
    // escape ends before the P, which is no hexadecimal digit.
    for (const char* shot : {"terrain_edge_orbit.png", "terrain_edge_walk.png", "terrain_edge_flight.png"})
        EXPECT_EQ(test::read_text_file(dir / "out" / shot).substr(0, 4), "\x89PNG") << shot;
}

// Nothing judged here needs the 3D view, so unlike in the two tests above the last line must be
// "RESULT PASS". Through expectVerdictAgrees this also forces exit code 0.
TEST(DataToolChecks, TreeQualityCheckJudgesTheAssistantsChainAfterTheWorkflowAndTheCatalogRun)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    const int code = runRow({QStringLiteral("--tree-quality-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "out")});
    const std::string text = test::read_text_file(dir / "out" / "tree_quality_check.txt");
    expectVerdictAgrees(text, code, 5);
    // The same filter as in the terrain test: message boxes are left out so that the other lines
    // keep their positions.
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(text))
        if (line.rfind("INFO message box: ", 0) != 0)
            lines.push_back(line);
    // The order shows the sequence of the run: the tool chain is judged first, then the trees
    // after the workflow, then the trees after the Catalog run on the same project. The twin and
    // vegetation measures come back for the second set, while the ground-return line belongs to
    // the workflow alone.
    const std::vector<std::string> expected = {
        "PASS TarvikAI's tree chain takes the CHM and the tree points from Height Normalization: Input LAS/LAZ > "
        "Ground filtering > DTM > Height Normalization > CHM > Tree detection and extraction",
        "INFO after the TarvikFlow run the cloud is normalized (",
        "PASS TarvikFlow: no tree is counted twice (",
        "INFO TarvikFlow: ",
        "PASS TarvikFlow: every tree stands where the normalized cloud has vegetation (0 of ",
        "PASS TarvikFlow: the trees take no ground returns as their points (0 of ",
        "INFO after the Catalog run: ",
        "PASS TarvikFlow + Catalog: no tree is counted twice (",
        "INFO TarvikFlow + Catalog: ",
        "PASS TarvikFlow + Catalog: every tree stands where the normalized cloud has vegetation (",
        "RESULT PASS"};
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << text;
    // The folder is a product of the run itself; the test creates nothing but the copy of the
    // cloud.
    EXPECT_TRUE(fs::exists(dir / "out" / "Trees"));
    for (const char* shot : {"trees_tarvikflow_2d.png", "trees_catalog_2d.png"})
        EXPECT_EQ(test::read_text_file(dir / "out" / shot).substr(0, 4), "\x89PNG") << shot;
}

// A point shapefile of `count` plots whose first field "Id" runs from 1.
void writePlots(const fs::path& path, int count)
{
    // Drivers have to be registered before one can be looked up by name. Repeated calls do no
    // harm, so each writer here makes its own.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    ASSERT_NE(driver, nullptr);
    // Zero width, height and bands with an unknown data type is how GDAL is asked for a vector
    // dataset.
    GDALDataset* data = driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(data, nullptr);
    OGRSpatialReference crs;
    crs.importFromEPSG(32610);
    OGRLayer* layer = data->CreateLayer("plots", &crs, wkbPoint, nullptr);
    OGRFieldDefn id("Id", OFTInteger);
    OGRFieldDefn name("Name", OFTString);
    // The order of these two calls is the order of the columns in the file. The attribute table
    // test expects "Id" to be the first field before and after saving.
    layer->CreateField(&id);
    layer->CreateField(&name);
    for (int i = 1; i <= count; ++i) {
        // The feature belongs to this function: CreateFeature writes it out without taking it
        // over, and SetGeometry stores a copy of the point, so the point may live on the stack and
        // the feature is destroyed in the same pass.
        OGRFeature* feature = OGRFeature::CreateFeature(layer->GetLayerDefn());
        feature->SetField("Id", i);
        feature->SetField("Name", ("plot" + std::to_string(i)).c_str());
        OGRPoint point(500000.0 + 10.0 * i, 4100000.0);
        feature->SetGeometry(&point);
        EXPECT_EQ(layer->CreateFeature(feature), OGRERR_NONE);
        OGRFeature::DestroyFeature(feature);
    }
    // Closing the dataset flushes and completes the files of the shapefile. The test reads the
    // .dbf bytes right afterwards, so this cannot be left to the end of the program.
    GDALClose(data);
}

// The editing cycle through the layer tree's menu and the attribute table
// editor, on a working copy; the fixture itself never changes.
TEST(DataToolChecks, AttributeTableCheckEditsAndSavesAWorkingCopyThroughTheLayerMenu)
{
    const test::ScopedHome home;
    test::TempDir dir;
    fs::create_directories(dir / "fixture");
    // 31 features make the filter "Id > 30" show exactly one, which the check then deletes and
    // replaces.
    writePlots(dir / "fixture" / "plots.shp", 31);
    // The bytes of the attribute file are kept from before the run, so that any write to the
    // fixture shows, even one that leaves the number of features unchanged.
    const std::string before = test::read_text_file(dir / "fixture" / "plots.dbf");
    const int code = runRow({QStringLiteral("--attribute-table-check"), qpath(dir / "fixture" / "plots.shp"), qpath(dir / "out")});
    const std::string text = test::read_text_file(dir / "out" / "attribute_table_check.txt");
    expectVerdictAgrees(text, code, 5);
    // The counts follow the editing: 31 features, 1 shown by the filter, 30 after it is deleted,
    // 31 again after a copy of a selected one is added. The total ends where it began, so the
    // later lines also ask for the new Note column and the edited values; the count alone would
    // not prove that anything was saved.
    const std::vector<std::string> expected = {
        "PASS the shapefile copy has 31 features", "PASS the shapefile is a vector layer",
        "PASS the shapefile is listed in the layer panel", "PASS the attribute table opens",
        "PASS the attribute table has no FFmpeg button (it belongs to the flight-through panel)",
        "PASS the table lists the 31 features with their fields (Id)",
        "PASS filter Id > 30 shows 1 features (1 of 31 features shown)", "PASS deleting the shown features leaves 30",
        "PASS Add copy of selected adds a feature (31)", "PASS a column Note is added",
        "PASS Save writes the shapefile: Saved 31 feature(s) to plots.shp",
        "PASS right-click on the shapefile offers Attribute Table... (", "PASS the saved shapefile has 31 features",
        "PASS the saved shapefile keeps Id as its first field and has the new Note field (Id, Name, Note)",
        "PASS the edited values are in the saved shapefile", "PASS the original shapefile is kept in plots_backup_",
        "PASS the layer in the project has the 31 features", "RESULT PASS"};
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << text;
    EXPECT_EQ(test::read_text_file(dir / "fixture" / "plots.dbf"), before) << "the fixture was changed";
    QStringList ids;
    // The fixture is read once more as a shapefile, this time for the values in its Id column.
    // They were written as 1 to 31, so a 999 among them could have come from an edit only.
    EXPECT_EQ(tarvikCheckReadShapefile(qpath(dir / "fixture" / "plots.shp"), nullptr, &ids, "Id"), 31);
    EXPECT_FALSE(ids.contains("999"));
    for (const char* shot : {"attribute_table_filtered.png", "attribute_table_edited.png"})
        EXPECT_EQ(test::read_text_file(dir / "out" / shot).substr(0, 4), "\x89PNG") << shot;

    // A fixture that does not exist: the import's warning is acknowledged,
    // so the run ends at once with its two lines instead of waiting.
    const int missing =
        runRow({QStringLiteral("--attribute-table-check"), qpath(dir / "none" / "plots.shp"), qpath(dir / "out2")});
    const std::string failed = test::read_text_file(dir / "out2" / "attribute_table_check.txt");
    EXPECT_EQ(missing, 5);
    // The whole text is compared, so a third step after the failed import would show. -1 is the
    // feature count of a shapefile that cannot be read and differs from 0, a readable one without
    // features.
    EXPECT_EQ(failed, "FAIL the shapefile copy has -1 features\nFAIL the shapefile is a vector layer\nRESULT FAIL\n");
}

// The words and the colour have to fit together. A plain "Overlap validated" passes with either of
// the two colours, a text with a warning needs the orange one, and a status without a style fails.
// The colour that is reported follows the words and not the style: the second row is styled
// #e39b2d and is still named green.
TEST(DataToolChecks, OverlapStatusIsJudgedByItsTextAndItsColour)
{
    struct Case {
        const char* text;
        const char* style;
        bool passes;
        const char* colour;
    };
    const Case cases[] = {
        {"Overlap validated: 2 of 2", "color: #45a565", true, "green"},
        {"Overlap validated: 2 of 2", "color: #e39b2d", true, "green"},
        {"Overlap validated. Heads-up: one polygon is outside", "color: #e39b2d", true, "orange (a pass with a warning)"},
        {"Overlap validated; the coordinate reference system differs", "color: #45a565", false,
         "orange (a pass with a warning)"},
        {"No overlap", "color: #45a565", false, "green"},
        {"Overlap validated", "", false, "green"},
        {"overlap validated", "color: #45a565", false, "green"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The colour is handed back for failing statuses too, so it is compared in every row and
        // not just where the status passes.
        QString colour;
        EXPECT_EQ(tarvikClipOverlapStatusPasses(c.text, c.style, &colour), c.passes);
        EXPECT_EQ(colour, QString::fromLatin1(c.colour));
    }
}

// Two squares inside MixedConifer's stand, in its CRS.
void writeStandPolygons(const fs::path& path)
{
    // The field name and the number of polygons written here come back in the clip test: the node
    // stores "plot" as its output-name field, and two squares give two clipped files.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    ASSERT_NE(driver, nullptr);
    GDALDataset* data = driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(data, nullptr);
    OGRSpatialReference crs;
    crs.importFromEPSG(26912);
    OGRLayer* layer = data->CreateLayer("plots", &crs, wkbPolygon, nullptr);
    OGRFieldDefn plot("plot", OFTString);
    layer->CreateField(&plot);
    // Each row is the lower left corner and the side length. The squares cover x 481270-481290 and
    // 481300-481330, and y 3812930-3812950 and 3812960-3812990. Both lie inside the cloud and do
    // not touch each other, so each of them cuts out points of its own.
    const double squares[2][3] = {{481270.0, 3812930.0, 20.0}, {481300.0, 3812960.0, 30.0}};
    for (int i = 0; i < 2; ++i) {
        OGRLinearRing ring;
        const double x = squares[i][0], y = squares[i][1], side = squares[i][2];
        ring.addPoint(x, y);
        ring.addPoint(x + side, y);
        ring.addPoint(x + side, y + side);
        ring.addPoint(x, y + side);
        // Adds the first corner again as the last one; a polygon ring has to end where it starts.
        ring.closeRings();
        OGRPolygon polygon;
        // addRing copies the ring and SetGeometry copies the polygon, so both can go out of scope
        // with each pass of the loop.
        polygon.addRing(&ring);
        OGRFeature* feature = OGRFeature::CreateFeature(layer->GetLayerDefn());
        feature->SetField("plot", i == 0 ? "A" : "B");
        feature->SetGeometry(&polygon);
        EXPECT_EQ(layer->CreateFeature(feature), OGRERR_NONE);
        OGRFeature::DestroyFeature(feature);
    }
    GDALClose(data);
}

// A full pass is required here, because the panel, the validation and the clip need no 3D view.
// The result file has no RESULT line, so the exit code is compared directly instead of through
// expectVerdictAgrees.
TEST(DataToolChecks, ClipPolygonCheckEditsAndRunsAClipNodeOnARealCloud)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    writeStandPolygons(dir / "plots.shp");
    // This row takes the output folder first, then the polygons and then the cloud, unlike the
    // rows above, which take the cloud first.
    const int code = runRow({QStringLiteral("--clip-polygon-check"), qpath(dir / "out"), qpath(dir / "plots.shp"),
                             qpath(dir / "MixedConifer.laz")});
    const std::string text = test::read_text_file(dir / "out" / "clip_polygon_results.txt");
    // The counts in the last entry follow from the fixture: one layer is loaded, two squares give
    // two products, and so 1 layer becomes 3 once the run is over.
    const std::vector<std::string> expected = {
        "PASS the polygon shapefile exists", "PASS the input LAS/LAZ exists", "PASS the Clip node was created",
        "PASS the Clip panel accepted the polygon layer",
        "PASS no widget of the Clip panel paints outside its form (nothing under the Enabled checkbox)",
        "PASS the Clip panel has no Validate button; the overlap is checked as the inputs change",
        "PASS the Clip panel offers 'Display the clipped files when the clip is done', on by default",
        "PASS the overlap status is green for this result: Overlap validated",
        "PASS the Clip node kept the polygon layer (stored: \"" + (dir / "plots.shp").string() + "\")",
        "PASS the Clip node kept an output-name field (stored: \"plot\")", "PASS the Clip node stayed in polygon mode",
        "PASS the workflow validates with only the panel's polygon layer",
        "PASS a Clip node with no output-name field still validates",
        "PASS a Clip node with a stale output-name field still validates",
        "PASS Validate cannot erase the shapefile the Clip tool stored (inspector not showing this node)",
        "PASS the Clip tool clips real points from its own polygon field with no reusable input (2 file(s), ",
        "PASS the clipped files are displayed after the run, ticked beside the loaded data (layers 1 -> during run 1 "
        "-> after 3, products 2, queued 2, normalized 0, streaming 0) executed=1 cancel=0"};
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << text;
    EXPECT_EQ(code, 0) << text;
    ASSERT_EQ(text.back(), '\n');

    // Without the polygon file: its line fails, the input's passes, nothing else.
    const int missing = runRow({QStringLiteral("--clip-polygon-check"), qpath(dir / "out2"), qpath(dir / "none.shp"),
                                qpath(dir / "MixedConifer.laz")});
    // This row reports failure with 4, not with the 5 of the other checks in this test group. Both
    // inputs are looked at before it gives up, which is why the PASS line of the cloud still
    // follows the FAIL line.
    EXPECT_EQ(missing, 4);
    EXPECT_EQ(test::read_text_file(dir / "out2" / "clip_polygon_results.txt"),
              "FAIL the polygon shapefile exists\nPASS the input LAS/LAZ exists\n");
}

// The match ignores case and looks anywhere in the name: "RADUIS" is found through its first four
// letters and "radiance" counts too, while a bare "r" does not. Of several matches the last one
// wins, so "plot_radius" is taken over "Radius_m"; no match gives an empty name.
TEST(DataToolChecks, PlotRadiusFieldIsTheLastNameWithRadiOrRadu)
{
    struct Case {
        QStringList names;
        const char* field;
    };
    const Case cases[] = {
        {{"Id", "Radius_m", "plot_radius"}, "plot_radius"},
        {{"RADUIS", "Id"}, "RADUIS"},
        {{"Id", "Name"}, ""},
        {{"radiance", "r"}, "radiance"},
        {{}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikPlotRadiusField(c.names), QString::fromLatin1(c.field)) << c.names.join(",").toStdString();
    // An even count takes the upper of the two middle values instead of their mean: sorted, the
    // four are 1.1, 1.2, 1.3, 1.4 and the third is returned. An empty list gives 0.
    EXPECT_DOUBLE_EQ(tarvikPlotRatioMedian({1.4, 1.1, 1.3, 1.2}), 1.3);
    EXPECT_DOUBLE_EQ(tarvikPlotRatioMedian({1.2}), 1.2);
    EXPECT_DOUBLE_EQ(tarvikPlotRatioMedian({}), 0.0);
}

// The two measures compare against different things: tarvikMapCoverage against a pixel of the
// image itself, tarvikMapCentreCoverage against the map's background colour. That is why the same
// image gives 50 in one and 60 in the other.
TEST(DataToolChecks, MapCoverageCountsEveryOtherPixelAgainstItsReference)
{
    // 20 x 20, the left half coloured: every second column of the left half.
    QImage image(20, 20, QImage::Format_RGB32);
    // The right half keeps this background colour, and the left half is painted over in the loop
    // that follows.
    image.fill(QColor(34, 38, 42));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 10; ++x)
            image.setPixelColor(x, y, QColor(200, 180, 40));
    // The reference pixel (2, 2) is coloured: the right half is what differs.
    EXPECT_DOUBLE_EQ(tarvikMapCoverage(image), 50.0);
    // The centre half: columns 5..14, the left five of them coloured.
    EXPECT_DOUBLE_EQ(tarvikMapCentreCoverage(image), 60.0);
    // The channel differences are 2, 1 and 1, small enough to be taken for background. The image
    // is one even colour, so a positive result could come from nothing but too strict a
    // comparison.
    QImage dark(20, 20, QImage::Format_RGB32);
    dark.fill(QColor(36, 39, 43)); // within 5 of the background
    EXPECT_DOUBLE_EQ(tarvikMapCentreCoverage(dark), 0.0);
    EXPECT_DOUBLE_EQ(tarvikMapCoverage(QImage()), 0.0);
}

// Four plot centres of 8 m radius with 12 m buffers in MixedConifer's
// stand, and a small cloud "clip_a.laz" beside the stand's file for the
// second open, whose centre moves the global shift.
void writePlotFixture(const fs::path& dir)
{
    // Both shapefiles are written from the same centres, so a layer's offset from its plots can be
    // checked down to 0.0000 m. The test's other numbers derive from here as well: radius 8 m
    // gives squares of 16.00 m, and four centres give four files per clip.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    ASSERT_NE(driver, nullptr);
    OGRSpatialReference crs;
    crs.importFromEPSG(26912);
    // The centres are 40 m apart in x and 50 m in y. The buffers are 24 m across, so neither they
    // nor the clipped plots overlap.
    const double centres[4][2] = {{481280, 3812940}, {481320, 3812940}, {481280, 3812990}, {481320, 3812990}};
    // One pass writes the points and the next the polygons. The features come in the same order in
    // both files, with the same radius in the field.
    for (const bool buffer : {false, true}) {
        GDALDataset* data = driver->Create((dir / (buffer ? "buffer.shp" : "plots.shp")).c_str(), 0, 0, 0,
                                           GDT_Unknown, nullptr);
        ASSERT_NE(data, nullptr);
        OGRLayer* layer = data->CreateLayer("plots", &crs, buffer ? wkbPolygon : wkbPoint, nullptr);
        OGRFieldDefn radius("radius_m", OFTReal);
        layer->CreateField(&radius);
        for (const auto& c : centres) {
            OGRFeature* feature = OGRFeature::CreateFeature(layer->GetLayerDefn());
            feature->SetField("radius_m", 8.0);
            OGRPoint centre(c[0], c[1]);
            if (buffer) {
                // Buffer returns a new geometry that the caller owns, and SetGeometry stores a
                // copy of it, so the pointer has to release the original. 30 segments per quarter
                // circle make a ring that is symmetric about its centre, which is what keeps the
                // buffer's centre on the plot.
                std::unique_ptr<OGRGeometry> ring(centre.Buffer(12.0, 30));
                feature->SetGeometry(ring.get());
            } else {
                feature->SetGeometry(&centre);
            }
            EXPECT_EQ(layer->CreateFeature(feature), OGRERR_NONE);
            OGRFeature::DestroyFeature(feature);
        }
        GDALClose(data);
    }
    std::vector<las::LasPoint> points;
    // A 20 x 20 patch of points 1 m apart. Coordinates are stored as whole numbers of 0.01 m from
    // the offset, so (275 + x) * 100 is x = 481275 to 481294, inside the stand. The patch is
    // centred elsewhere than the stand itself, which is what changes the shift.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            points.push_back(test::las_point_at((275 + x) * 100, (935 + y) * 100, 1000 + x, 1));
    test::write_las_file(dir / "clip_a.laz", test::make_las_header(1, -1, 0.01, 481000.0, 3812000.0), points, true);
}

// The run opens the stand, clips it three times and then opens a second cloud that changes the
// global shift. The layer offsets are measured before and after that change, because coordinates
// already held in the old frame would otherwise leave the layers beside their plots.
TEST(DataToolChecks, PointPlotCheckClipsThePlotsOfARealStandAndKeepsTheLayersOnThemAfterANewShift)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    writePlotFixture(dir.path());
    // The check writes nothing beside the files it is given, indexes included.
    const auto names = [&dir] {
        std::vector<std::string> all;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
            all.push_back(entry.path().filename().string());
        // The order in which a directory is listed is not specified; sorting makes two listings
        // comparable.
        std::sort(all.begin(), all.end());
        return all;
    };
    // Taken after the fixture is complete and before the first run, so whatever is added later was
    // written by the check.
    std::vector<std::string> given = names();
    const int code = runRow({QStringLiteral("--point-plot-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "plots.shp"),
                             qpath(dir / "buffer.shp"), qpath(dir / "out")});
    const std::string text = test::read_text_file(dir / "out" / "point_plot_check.txt");
    expectVerdictAgrees(text, code, 5);
    // Closed messages and accepted windows are reported as they come up. Without them the
    // remaining lines can be matched one by one.
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(text))
        if (line.rfind("INFO message closed: ", 0) != 0 && line.rfind("INFO window accepted: ", 0) != 0)
            lines.push_back(line);
    // The layer count adds up as 1 tile + 4 clipped files = 5. The factor of 1.27 is the area of a
    // square of side 2r over that of its circle, 4r² / (pi r²) = 4 / pi, which holds for the point
    // counts as far as the points are spread evenly.
    const std::vector<std::string> expected = {
        "PASS the plot file holds 4 points (radius field: radius_m)",
        "PASS 1 file(s) open in ",
        "PASS the plot file loads as a layer",
        "PASS the plot layer is drawn on the plot positions of the file (largest offset 0.0000 m)",
        "PASS the buffer loads as a layer",
        "PASS the buffer is centred on the plots (largest offset 0.0000 m)",
        // A resident cloud: the close-ups are notes; a slow machine may pause.
        "INFO 2D map 80 m wide: ", " 2D map 80 m wide: the window keeps responding",
        "INFO 2D map 300 m wide: ", " 2D map 300 m wide: the window keeps responding",
        "INFO 2D map 800 m wide: ", " 2D map 800 m wide: the window keeps responding",
        "INFO 2D map 8000 m wide: ", " 2D map 8000 m wide: the window keeps responding",
        "INFO circle clip: 4 file(s) in ",
        "PASS circle: the Clip panel took the plot file",
        "PASS for a point layer the Clip panel asks: circular or square plot, and its radius or side length",
        "PASS with no size typed the Clip panel refuses the point layer (no radius is assumed)",
        "PASS circles of the typed radius are cut at the plots (4 plot(s); largest centre offset ",
        "INFO square clip: 4 file(s) in ",
        "PASS square: the Clip panel took the plot file",
        "PASS squares of 16.00 m are cut at the plots (4 plot(s); largest centre offset ",
        "PASS a square holds about 4/pi = 1.27 times the points of the circle it encloses (median ",
        "INFO circle_displayed clip: 4 file(s) in ",
        "PASS circle_displayed: the Clip panel took the plot file",
        "PASS the clipped files are added to the collection and ticked (1 tile(s) + 4 clipped = 5 layer(s))",
        "PASS with the tiles unticked, the clipped plot is drawn on its own on the 2D map (",
        "PASS with the tiles ticked again, the clipped plot is drawn together with the tiles (",
        "PASS a second point cloud opens through the shift window (clip_a.laz)",
        "PASS with layers in the project the shift window starts on the project's shift (preset 1, ",
        "INFO shift X now ",
        "PASS after the new shift the plot layer is still on the plots (largest offset 0.0000 m)",
        "PASS after the new shift the buffer is still on the plots (largest offset 0.0000 m)",
        "RESULT "};
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].substr(expected[i][0] == ' ' ? 4 : 0, expected[i].size()), expected[i]) << text;
    for (const char* shot : {"plots_full_collection.png", "plot_closeup_40m.png", "plot_closeup_4000m.png",
                             "clipped_plot_alone.png", "clipped_plot_with_tiles.png"})
        EXPECT_EQ(test::read_text_file(dir / "out" / shot).substr(0, 4), "\x89PNG") << shot;

    // A plot file without plots ends the check before any window shows.
    const int none = runRow({QStringLiteral("--point-plot-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "none.shp"),
                             QStringLiteral("-"), qpath(dir / "out2")});
    // Here "-" stands in the place of the buffer file, and the check ends at the empty plot file.
    // The text is compared whole, so no later step may have added a line.
    EXPECT_EQ(none, 5);
    EXPECT_EQ(test::read_text_file(dir / "out2" / "point_plot_check.txt"),
              "FAIL the plot file holds 0 polygons (radius field: none)\nRESULT FAIL\n");
    // The two output folders are the only additions allowed. They are added to the first listing,
    // which is sorted again to be compared with a new one; an index file beside the cloud or the
    // shapefiles would break the equality.
    given.insert(given.end(), {"out", "out2"});
    std::sort(given.begin(), given.end());
    EXPECT_EQ(names(), given);
}

// The generated forest is the same on every run. Its first trees were
// computed apart from this program, by a plain Python MT19937 (seed 7) with
// the same draw formulas, to three decimals.
TEST(DataToolChecks, ParityForestIsDeterministicAndMatchesAnIndependentGenerator)
{
    // The engines' results can be compared between runs because this forest is the same each time,
    // so the test pins its first trees, its rules and its bytes.
    const SyntheticForest forest = tarvikParitySyntheticForest();
    ASSERT_EQ(forest.trees.size(), 450u);
    const double first[3][4] = {
        {190.862, 91.561, 14.138, 2.516}, {84.681, 8.023, 15.125, 2.402}, {79.659, 133.123, 31.458, 4.606}};
    // The reference values are rounded to three decimals, and half of the last place, 5e-4, is all
    // the difference that is allowed. A single draw taken out of order would shift every later
    // value far beyond that.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(forest.trees[i].x, first[i][0], 5e-4) << i;
        EXPECT_NEAR(forest.trees[i].y, first[i][1], 5e-4) << i;
        EXPECT_NEAR(forest.trees[i].h, first[i][2], 5e-4) << i;
        EXPECT_NEAR(forest.trees[i].r, first[i][3], 5e-4) << i;
    }
    ASSERT_EQ(forest.owner.size(), forest.points.size());
    // Owner 0 is the ground and owner t + 1 is tree t, so the table needs one slot more than there
    // are trees.
    std::vector<long long> perTree(forest.trees.size() + 1, 0);
    for (std::size_t i = 0; i < forest.points.size(); ++i) {
        // Fatal on purpose: the next line uses the owner as an index, and a value above the number
        // of trees would write outside the table.
        ASSERT_LE(forest.owner[i], forest.trees.size());
        ++perTree[forest.owner[i]];
        // Class 2 belongs to the ground points and class 1 to those of the trees, so the class and
        // the owner must never contradict each other.
        EXPECT_EQ(forest.points[i].classification, forest.owner[i] == 0 ? 2 : 1);
    }
    EXPECT_EQ(perTree[0], 160000);
    for (std::size_t t = 0; t < forest.trees.size(); ++t) {
        const SyntheticTree& tree = forest.trees[t];
        EXPECT_GE(tree.h, 8.0);
        EXPECT_GE(tree.b, 0.4 * tree.h);
        EXPECT_LE(tree.b, 0.6 * tree.h);
        // The number of points grows with the square of the crown radius and is cut to a whole
        // number, not rounded. The first tree, with r = 2.516, has 37.69908 * 6.330 = 238.6 and so
        // 238 points.
        EXPECT_EQ(perTree[t + 1], static_cast<long long>(37.69908 * tree.r * tree.r));
        EXPECT_GE(perTree[t + 1], 80);
    }
    const SyntheticForest again = tarvikParitySyntheticForest();
    ASSERT_EQ(again.points.size(), forest.points.size());
    // The comparison is byte by byte and leaves no room for a tolerance: a second call has to give
    // exactly the same cloud. The sizes are compared first with a fatal check, so memcmp does not
    // read past the shorter one.
    EXPECT_EQ(std::memcmp(again.points.data(), forest.points.data(), forest.points.size() * sizeof(Point)), 0);

    // The polar normals: mean 0 and deviation 1 over many draws.
    ParityRandom random;
    // The mean of the squares equals the variance when the mean is 0, so the two sums are enough.
    // Over 100000 draws the mean scatters by about 0.003 and the mean square by about 0.0045; the
    // bound of 0.02 lies well outside both.
    double sum = 0.0, squares = 0.0;
    for (int i = 0; i < 100000; ++i) {
        const double v = random.normal();
        sum += v;
        squares += v * v;
    }
    EXPECT_NEAR(sum / 100000.0, 0.0, 0.02);
    EXPECT_NEAR(squares / 100000.0, 1.0, 0.02);
}

// The result file has timing lines and ends in DONE, with no PASS or FAIL lines, so it is not
// passed to expectVerdictAgrees. Seconds differ from run to run and are not compared; what is
// checked is that each engine reports and that its raw dump has the size its own line implies.
TEST(DataToolChecks, ParityRunTimesEveryEngineAndDumpsItsProductsRaw)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    const int code = runRow({QStringLiteral("--license-parity-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "out")});
    EXPECT_EQ(code, 0);
    const std::string text = test::read_text_file(dir / "out" / "parity_timings.txt");
    const std::vector<std::string> lines = splitLines(text);
    // The stand has class-2 points, so no ground step runs.
    const std::vector<std::string> expected = {
        "points 37657 ground 5820", "dtm_tin seconds ", "hag_tin seconds ", "chm_tin seconds ",
        "chm_pitfree seconds ", "chm_subcircle seconds ", "dalponte seconds ", "alpha seconds ", "ferraz seconds ",
        "synthetic_dalponte seconds ", "synthetic_ferraz seconds ", "synthetic_alpha seconds ", "DONE"};
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << text;
    EXPECT_NE(lines[10].find(" of 450"), std::string::npos) << text;
    // Dump sizes follow the counts of the lines: grids cell by cell, labels
    // and heights point by point, four bytes each.
    const auto size = [&](const char* name) { return static_cast<long long>(fs::file_size(dir / "out" / name)); };
    int cols = 0, rows = 0;
    // %*f reads the seconds and drops them. Dropped fields are not counted in the return value, so
    // 2 means that both grid sizes were read.
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "dtm_tin seconds %*f grid %d x %d", &cols, &rows), 2) << lines[1];
    EXPECT_EQ(size("dtm_tin.f32"), 4LL * cols * rows);
    // cols and rows are overwritten with the size of the canopy grid, and the crown map below is
    // checked against that, not against the terrain grid. The order of these statements therefore
    // matters.
    ASSERT_EQ(std::sscanf(lines[5].c_str(), "chm_subcircle seconds %*f grid %d x %d", &cols, &rows), 2) << lines[5];
    EXPECT_EQ(size("chm_subcircle.f32"), 4LL * cols * rows);
    EXPECT_EQ(size("dalponte_crowns.u32"), 4LL * cols * rows);
    for (const char* name : {"hag_tin.f32", "dalponte_labels.u32"})
        EXPECT_EQ(size(name), 4LL * 37657) << name;
    long long subset = 0;
    ASSERT_EQ(std::sscanf(lines[8].c_str(), "ferraz seconds %*f points %lld", &subset), 1) << lines[8];
    // Three coordinates of four bytes each make 12 bytes per point, while the labels take four.
    // Both dumps cover the subset named in the line and not the whole cloud.
    EXPECT_EQ(size("ferraz_points.f32"), 12LL * subset);
    EXPECT_EQ(size("ferraz_labels.u32"), 4LL * subset);
    // The forest is generated again here to learn its size, which works because two calls give the
    // same points.
    const long long synthetic = static_cast<long long>(tarvikParitySyntheticForest().points.size());
    for (const char* name : {"synthetic_owner.u32", "synthetic_dalponte_labels.u32", "synthetic_ferraz_labels.u32"})
        EXPECT_EQ(size(name), 4LL * synthetic) << name;
    EXPECT_EQ(test::read_text_file(dir / "out" / "dalponte_trees.csv").rfind("id,x,y,height,crown_area\n", 0), 0u);
    EXPECT_EQ(test::read_text_file(dir / "out" / "synthetic_alpha.csv").rfind("id,points,volume,valid,alpha,triangles\n", 0),
              0u);
    // One header line and one line for each of the 450 trees.
    EXPECT_EQ(splitLines(test::read_text_file(dir / "out" / "synthetic_truth.csv")).size(), 451u);

    const int missing = runRow({QStringLiteral("--license-parity-check"), qpath(dir / "none.laz"), qpath(dir / "out2")});
    EXPECT_EQ(missing, 5);
    // The single line ends the run: there is no DONE, so a reader of the file can tell a run that
    // broke off from a complete one.
    EXPECT_EQ(test::read_text_file(dir / "out2" / "parity_timings.txt"), "FAIL the point cloud opens\n");
}

// A status counts when the word "retrying" occurs anywhere in it, at the end as well as in the
// middle. In the second list the first and the last text belong to the same request but do not
// hold the word, so the count is 1.
TEST(DataToolChecks, RetryStatusesAreCountedByTheirText)
{
    EXPECT_EQ(tarvikRetryStatusCount({}), 0);
    EXPECT_EQ(tarvikRetryStatusCount({"Connecting", "Connection problem (x) - retrying in 3 s", "Request failed - x"}), 1);
    EXPECT_EQ(tarvikRetryStatusCount({"a retrying", "b retrying", "c retrying"}), 3);
    EXPECT_EQ(tarvikRetryStatusCount({"Retrying"}), 0) << "the word is compared case-sensitively";
}

// The check stores, reads back and deletes a key in a store of its own: a
// key the user remembered before is still there, unchanged, afterwards.
TEST(DataToolChecks, AssistantRetryCheckNeverTouchesTheUsersRememberedKeys)
{
    const test::ScopedHome home;
    test::TempDir dir;
    // Read after the temporary home is in place. The path is kept so that it can be compared once
    // more when the check is over.
    const fs::path secrets = secret_folder();
    // This has to be fatal and has to come before the writes below: if the store were not inside
    // the temporary home, the made-up keys would overwrite those of the person running the test.
    ASSERT_EQ(secrets, home.app_data() / "Secrets");
    std::string error;
    // Two keys are stored under different provider names, so the removal step of the check is
    // shown to spare both one and several remembered keys.
    ASSERT_TRUE(write_secret("TarvikAI-custom", "the-users-own-key", &error)) << error;
    ASSERT_TRUE(write_secret("TarvikAI-openai", "another-key", &error)) << error;
    const int code = runRow({QStringLiteral("--tarvikai-retry-check"), qpath(dir / "out" / "retry.txt")});
    const std::string text = test::read_text_file(dir / "out" / "retry.txt");
    // The STATUSES line has none of the heads that the helper accepts, so it is cut out:
    // everything before it is joined to the text from "RESULT " on. The + 1 steps over the line
    // feed in front of RESULT, as the first part already ends with one.
    expectVerdictAgrees(text.substr(0, text.find("STATUSES: ")) + text.substr(text.find("\nRESULT ") + 1), code, 5);
    const std::vector<std::string> expected = {
        "PASS Remember key fills the key in again for the provider",
        "PASS turning Remember key off removes the stored keys", "PASS the request ends after ",
        "PASS it is retried twice before it is reported (2 retry status(es))",
        "PASS the status gives the reason: Request failed - ", "STATUSES: ", "RESULT PASS"};
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << text;
    // While it runs the check uses another store; afterwards secret_folder() must name the first
    // one again, or the two reads below would look in the wrong place.
    EXPECT_EQ(secret_folder(), secrets) << "the check's own store outlived it";
    // value_or turns a missing key into an empty text, so a deleted key fails the comparison with
    // a readable message.
    EXPECT_EQ(read_secret("TarvikAI-custom").value_or(""), "the-users-own-key");
    EXPECT_EQ(read_secret("TarvikAI-openai").value_or(""), "another-key");
}

// A 60 m strip across the four bcts tiles written into `dir` (four files,
// every border) as one streamed collection with its project file, in a frame
// shifted to the collection's corner; `points` is the files' header total.
fs::path writeTileCollection(const fs::path& dir, std::uint64_t& points)
{
    // The bounds are the x range of the strip. The caller treats an empty path as failure, so a
    // result of other than four tiles ends the test before a catalog is opened.
    const std::vector<fs::path> tiles = test::write_bcts_strip(dir, 885100.0, 885160.0);
    if (tiles.size() != 4)
        return {};
    // The total comes from the headers of the files just written and not from a fixed number; the
    // test puts it into the text that it expects in the report.
    points = 0;
    for (const fs::path& tile : tiles)
        points += test::las_point_count(tile);
    StreamingProjectCatalog catalog;
    // The shift is added to the coordinates, so x = 885100 becomes 100. Small numbers keep their
    // decimals in single precision, which coordinates of this size would lose.
    PointCloudLoadTransform frame;
    frame.shift_x = -885000.0;
    frame.shift_y = -629000.0;
    std::string error;
    // The catalog has to be open before it can be written, as the project file describes the
    // opened tiles and their frame. Both steps give their reason through error.
    EXPECT_TRUE(catalog.open(tiles, frame, error)) << error;
    const fs::path project = dir / "bcts.tkp";
    EXPECT_TRUE(write_project_catalog(catalog, project, error)) << error;
    return project;
}

// The pyramid checks on a strip across the four bcts tiles (1.0 M points):
// every line of the report is there, in its order, and the exit code agrees
// with the report. The tiles are below the size that gets a display pyramid,
// so the overview holds what the direct reads give.
TEST(DataToolChecks, PyramidDisplayCheckReportsEveryStepOfAStreamedCollection)
{
    if (test::shared_data_file("bcts/bcts_1.laz").empty())
        GTEST_SKIP() << "the bcts tiles are not found (../shared/data is absent)";
    const test::ScopedHome home;
    test::TempDir dir;
    std::uint64_t points = 0;
    // points is an output of the call and must be filled before the expected texts are put
    // together below.
    const fs::path project = writeTileCollection(dir.path(), points);
    ASSERT_FALSE(project.empty());
    // The last argument is a prefix and not a folder: "out/pyr" gives pyr_report.txt and
    // pyr_1_first.png inside "out".
    const int code = runRow({QStringLiteral("--pyramid-display-test"), qpath(project), qpath(dir / "out" / "pyr")});
    const std::string text = test::read_text_file(dir / "out" / "pyr_report.txt");
    const std::vector<std::string> lines = splitLines(text);
    // The three zoom steps each give a measured line and two judged ones, whether data came and
    // whether it took less than 5 s. The judged ones start with a blank because their outcome
    // depends on the machine.
    const std::vector<std::string> expected = {
        "PASS project opens as a streamed collection", "first display after ",
        " a uniform preview is shown before the pyramid is finished or immediately when it exists",
        // The four tiles are too small for display pyramids: none is built,
        // and the lines that measure one say so instead of failing.
        "SKIP pyramid build finishes: no source of this collection is large enough for a display pyramid (" +
            std::to_string(points) + " points in 4 source(s)), so none is built",
        "SKIP catalog reports a ready pyramid: no source of this collection is large enough", "pyramid ready after ",
        "overview resident points=", "SKIP overview shows more than 1M points: no source of this collection",
        "zoom to 25% of extent: ",
        " zoom step 0 refreshes with data", " zoom step 0 refresh under 5 s", "zoom to 8% of extent: ",
        " zoom step 1 refreshes with data", " zoom step 1 refresh under 5 s", "zoom to 2% of extent: ",
        " zoom step 2 refreshes with data", " zoom step 2 refresh under 5 s"};
    ASSERT_EQ(lines.size(), expected.size()) << text;
    // The report has no RESULT line, so the test finds out for itself whether a line failed and
    // expects the exit code to follow from that. SKIP lines do not count as failures.
    bool failed = false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // A text after a blank may pass or fail.
        EXPECT_EQ(lines[i].substr(expected[i][0] == ' ' ? 4 : 0, expected[i].size()), expected[i]) << text;
        failed = failed || lines[i].rfind("FAIL ", 0) == 0;
    }
    // Unlike the verdict files of the other checks this report ends without a line feed, and it
    // mixes measured lines in between. Both would be refused by expectVerdictAgrees.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(code, failed ? 4 : 0) << text;
    for (const char* shot : {"pyr_1_first.png", "pyr_2_overview.png", "pyr_3_zoom3.png"})
        EXPECT_EQ(test::read_text_file(dir / "out" / shot).substr(0, 4), "\x89PNG") << shot;

    // A project that does not open: no files, the row's failure code.
    EXPECT_EQ(runRow({QStringLiteral("--pyramid-display-test"), qpath(dir / "none.tkp"), qpath(dir / "out2" / "p")}), 4);
    EXPECT_EQ(runRow({QStringLiteral("--pyramid-3d-test"), qpath(dir / "none.tkp"), qpath(dir / "out2" / "p")}), 4);
    EXPECT_FALSE(fs::exists(dir / "out2"));
}

// With OpenGL (a virtual X server and Mesa's software renderer) the program
// itself draws the crowns and the edge ground, and both checks pass.
TEST(DataToolChecks, UnderAnXServerTheProgramDrawsTheCrownsAndTheEdgeGround)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    if (!fs::exists("/usr/bin/xvfb-run"))
        GTEST_SKIP() << "xvfb-run not found: drawing the 3D view needs an X display with OpenGL";
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    // The program runs as a process of its own, so the environment is passed to it explicitly. It
    // starts from that of the system and redirects the home, configuration, data and cache folders
    // into the temporary one, which keeps the user's own settings out of the run.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", qpath(dir / "home"));
    env.insert("XDG_CONFIG_HOME", qpath(dir / "home" / "config"));
    env.insert("XDG_DATA_HOME", qpath(dir / "home" / "data"));
    env.insert("XDG_CACHE_HOME", qpath(dir / "home" / "cache"));
    // Overrides the platform that the test programs run on, as the offscreen one has no OpenGL.
    // The next setting makes the drawing independent of a graphics card.
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
    struct Case {
        const char* option;
        const char* result;
        const char* drawn; // a line that needs the drawn 3D view
    };
    // One line is picked for each check that cannot pass unless the 3D view was really drawn; in
    // the tests that run in this process the same lines may fail.
    for (const Case& c : {Case{"--tree-metrics-check", "tree_metrics_check.txt",
                               "PASS the crowns are drawn in the 3D scene: the frame with the layer shown differs "},
                          Case{"--terrain-edge-check", "terrain_edge_check.txt",
                               "PASS flight: looking down at the far corner it is drawn ground ("}}) {
        SCOPED_TRACE(c.option);
        const fs::path out = dir / c.option;
        QProcess program;
        program.setProcessEnvironment(env);
        program.setStandardInputFile(QProcess::nullDevice());
        // Standard output and standard error are joined, so the readAll() in the failure message
        // below shows both.
        program.setProcessChannelMode(QProcess::MergedChannels);
        // -a lets the wrapper pick a free display number, so test programs running at the same
        // time do not collide. The string after -s is passed on to the X server: one 24-bit screen
        // with the GLX extension that OpenGL needs.
        program.start("/usr/bin/xvfb-run", {"-a", "-s", "-screen 0 1920x1080x24 +extension GLX", TARVIK_GUI_PATH,
                                            QString::fromLatin1(c.option), qpath(dir / "MixedConifer.laz"), qpath(out)});
        // Ten minutes for each of the two runs. On a timeout the test ends here, before it reads a
        // result file that may be half written.
        ASSERT_TRUE(program.waitForFinished(600000));
        const std::string text = test::read_text_file(out / c.result);
        expectVerdictAgrees(text, program.exitCode(), 5);
        // Agreement between verdict and code is not enough in this test: with OpenGL present
        // nothing is left to excuse a failed line, so the code has to be 0. The program's own
        // output is added to the message.
        EXPECT_EQ(program.exitCode(), 0) << text << program.readAll().toStdString();
        EXPECT_EQ(linesStarting(text, c.drawn).size(), 1u) << text;
    }
}

} // namespace
} // namespace tarvik
