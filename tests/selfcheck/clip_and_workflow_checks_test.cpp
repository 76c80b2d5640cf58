// The rules the Quick Clip, workflow and Catalog self-checks judge by, and the
// full-resolution Quick Clip check on a streamed collection of tiles, whose
// verdict goes to the logs rather than to a result file.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/start_options.h"
#include "desktop/start_option_dispatch.h"
#include "pointcloud/export_test_util.h"
#include "selfcheck/catalog_replace_check.h"
#include "selfcheck/cloud_metrics_plot_check.h"
#include "selfcheck/edl_render_test.h"
#include "selfcheck/flight_corridor_check.h"
#include "selfcheck/flow_display_check.h"
#include "selfcheck/freeze_check.h"
#include "selfcheck/quick_clip_checks.h"
#include "selfcheck/stream_zoom_check.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// The counts match when the written number lies between 99.5 % and 100.5 % of the points inside.
TEST(SelfCheckRows, QuickClipCountsMatchWithinHalfAPercentBothBoundsIncluded)
{
    struct Case {
        std::uint64_t written, inside;
        bool match;
    };
    // For 200 points inside the bounds are 199 and 201, so 198 and 202 fail. The lower bound is
    // rounded down, which lets 0 of 1 pass, while with nothing inside only 0 matches. The rows
    // around 10^12 need 64-bit counts and a bound exact to a single point.
    const Case cases[] = {
        {995, 1000, true},  {994, 1000, false}, {1005, 1000, true}, {1006, 1000, false},
        {1000, 1000, true}, {0, 0, true},       {1, 0, false},      {0, 1, true}, // floor(0.995) = 0
        {1005000000000ULL, 1000000000000ULL, true}, {1005000000001ULL, 1000000000000ULL, false},
        {199, 200, true},   {198, 200, false},  {201, 200, true},   {202, 200, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikQuickClipCountsMatch(c.written, c.inside), c.match) << c.written << " of " << c.inside;
}

TEST(SelfCheckRows, QuickClipProductNamesAndCopySuffixes)
{
    struct Case {
        const char* source;
        const char* product;
    };
    // Only the last extension is dropped, so "a.b-c.copc" keeps its dots and its hyphen. A run of
    // other characters becomes one underscore: the blank and bracket before "north" give one, and
    // the closing bracket gives another in front of "_clip", hence the two in a row. A letter
    // outside ASCII is replaced as well.
    const Case cases[] = {
        {"/data/bcts_1.laz", "bcts_1_clip.laz"},
        {"/data/plot 7 (north).las", "plot_7_north__clip.laz"},
        {"/data/a.b-c.copc.laz", "a.b-c.copc_clip.laz"},
        {"/data/Ölhof  west.laz", "_lhof_west_clip.laz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikQuickClipExpectedProductName(QString::fromUtf8(c.source)).toStdString(), c.product);

    // A copy is recognised by what follows "_clip_": a digit, even with a letter after it as in
    // "2x", or a second "clip". Another word such as "out" does not count, nor does "_CLIP_" in
    // capitals.
    for (const char* name : {"a_clip_2.laz", "a_clip_clip.laz", "a_clip_7.laz", "a_clip_2x.laz"})
        EXPECT_TRUE(tarvikQuickClipHasCopySuffix(QString::fromLatin1(name))) << name;
    for (const char* name : {"a_clip.laz", "a_clip_out.laz", "a2_clip.laz", "a_CLIP_2.laz"})
        EXPECT_FALSE(tarvikQuickClipHasCopySuffix(QString::fromLatin1(name))) << name;

    // The arguments are the extent as minimum x and y, then maximum x and y, followed by the box
    // in fractions of it. In x, 100 + 0.25 x 200 = 150 and 100 + 0.75 x 200 = 250; in y, 200 +
    // 0.25 x 400 = 300 and 200 + 0.75 x 400 = 500. The corners run around the box from the lowest
    // one.
    const std::vector<QPointF> box = tarvikQuickClipCheckBox(100, 200, 300, 600, 0.25, 0.25, 0.75, 0.75);
    ASSERT_EQ(box.size(), 4u);
    EXPECT_EQ(box[0], QPointF(150, 300));
    EXPECT_EQ(box[1], QPointF(250, 300));
    EXPECT_EQ(box[2], QPointF(250, 500));
    EXPECT_EQ(box[3], QPointF(150, 500));
}

// The columns are found by their header names, not by position, and a missing column leaves its
// result at zero.
TEST(SelfCheckRows, CloudMetricsPlotRowsCountPlotsPointsAndTheFirstHeight)
{
    struct Case {
        const char* what;
        const char* table;
        int plots, withPoints;
        std::uint64_t points;
        double zmean;
    };
    // The height is that of the first plot with points: the empty plot's 0 is passed over for
    // 12.5, and the row with an unreadable count is still a plot but gives neither points nor its
    // height 4. A row too short to reach point_count is not counted, and Windows line endings are
    // accepted.
    const Case cases[] = {
        {"two plots", "polygon_id,point_count,zmean\n1,120,7.5\n2,80,9.25\n", 2, 2, 200, 7.5},
        {"an empty first plot", "polygon_id,point_count,zmean\r\n1,0,0\r\n2,30,12.5\r\n", 2, 1, 30, 12.5},
        {"no zmean column", "polygon_id,point_count\n1,5\n", 1, 1, 5, 0.0},
        {"no point_count column", "polygon_id,zmean\n1,5\n", 0, 0, 0, 0.0},
        {"a short row is no plot", "a,b,point_count\n1,2\n1,2,3\n", 1, 1, 3, 0.0},
        {"an unreadable count", "point_count,zmean\nx,4\n", 1, 0, 0, 0.0},
        {"nothing", "", 0, 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CloudMetricsPlotRows rows = tarvikCloudMetricsPlotRows(QString::fromLatin1(c.table));
        EXPECT_EQ(rows.plots, c.plots);
        EXPECT_EQ(rows.plotsWithPoints, c.withPoints);
        EXPECT_EQ(rows.points, c.points);
        EXPECT_DOUBLE_EQ(rows.firstZmean, c.zmean);
    }
}

// Each table has columns that describe its rows rather than the points, such as polygon_id or
// grid_id. They are set aside first, so that only the metrics of both tables are compared.
TEST(SelfCheckRows, MetricColumnsAreComparedWithoutEachTablesOwnColumns)
{
    const QStringList cloud = {"polygon_id", "polygon_name", "point_count", "zmean", "zmax", "area", "plot_area",
                               "warnings", "polygon_area"};
    const QStringList grid = {"grid_id", "col", "row", "center_x", "center_y", "zmean", "zmax"};
    // Of the seven grid columns only zmean and zmax are metrics. Naming the plot attribute "area"
    // takes out "plot_area" along with "area", while "polygon_area" is left out even without it,
    // as the second comparison shows.
    MetricColumnComparison same = tarvikCompareMetricColumns(cloud, grid, {QStringLiteral("area")});
    EXPECT_EQ(same.gridColumns, 2);
    EXPECT_TRUE(same.onlyInCloud.isEmpty()) << same.onlyInCloud.join(',').toStdString();
    EXPECT_TRUE(same.onlyInGrid.isEmpty());

    // Without the plot attributes the attribute columns count as only in Cloud;
    // names are compared with case.
    MetricColumnComparison other =
        tarvikCompareMetricColumns(cloud, {"col", "zmean", "ZMAX", "zsd"}, {});
    // "col" is one of the grid's own columns, which leaves zmean, ZMAX and zsd.
    EXPECT_EQ(other.gridColumns, 3);
    EXPECT_EQ(other.onlyInCloud, (QStringList{"zmax", "area", "plot_area"}));
    EXPECT_EQ(other.onlyInGrid, (QStringList{"ZMAX", "zsd"}));
}

TEST(SelfCheckRows, TileCentresCountOnTheFileUpTo50UnitsOutside)
{
    // The order is minimum x, minimum y, maximum x, maximum y. With the margin of 50 the accepted
    // range is 950 to 1150 in x and 1950 to 2150 in y, limits included, so 949 and 2151 fall
    // outside.
    const std::array<double, 4> header{1000, 2000, 1100, 2100};
    EXPECT_TRUE(tarvikTileCentreOnFile(1050, 2050, header));
    EXPECT_TRUE(tarvikTileCentreOnFile(950, 1950, header));
    EXPECT_TRUE(tarvikTileCentreOnFile(1150, 2150, header));
    EXPECT_FALSE(tarvikTileCentreOnFile(949, 2050, header));
    EXPECT_FALSE(tarvikTileCentreOnFile(1050, 2151, header));
    // An unreadable header leaves its extent at zero.
    EXPECT_TRUE(tarvikTileCentreOnFile(-50, 50, {0, 0, 0, 0}));
    EXPECT_FALSE(tarvikTileCentreOnFile(51, 0, {0, 0, 0, 0}));
}

// The answerer is called the way a timer would call it, again and again while boxes are open. It
// must write one line for each box however often it runs, and add only the report box to the
// count.
TEST(SelfCheckRows, WorkflowAnswererRecordsEachBoxOnceAndCountsReportBoxes)
{
    int reports = 0;
    QStringList lines;
    QMessageBox report(QMessageBox::Information, QStringLiteral("Processing REPORT"),
                       QStringLiteral("first line\nsecond line ") + QString(400, QLatin1Char('x')),
                       QMessageBox::Yes | QMessageBox::Ok);
    // show() returns at once, unlike exec(), so both boxes stay open together while the test goes
    // on.
    report.show();
    QMessageBox question(QMessageBox::Question, QStringLiteral("Clip"), QStringLiteral("Go on?"),
                         QMessageBox::Yes | QMessageBox::No);
    question.show();
    tarvikCheckAnswerMessageBox(reports, lines);
    // Still open until the event loop runs: a second tick records nothing new.
    tarvikCheckAnswerMessageBox(reports, lines);
    EXPECT_EQ(reports, 1);
    ASSERT_EQ(lines.size(), 2);
    // The order in which the two boxes are visited is not fixed, so the report line may be either
    // of the two.
    const QString reportLine = lines.at(0).startsWith(QLatin1String("INFO message box: Processing")) ? lines.at(0)
                                                                                                   : lines.at(1);
    // The box text has 423 characters, 23 before the 400 x, and is cut to 300 in the log. Its line
    // break becomes a blank, so each box keeps to one line.
    EXPECT_EQ(reportLine.size(), QStringLiteral("INFO message box: Processing REPORT | ").size() + 300);
    EXPECT_FALSE(reportLine.contains(QLatin1Char('\n')));
    EXPECT_TRUE(reportLine.contains(QLatin1String("first line second line x")));
    // The answers take effect only when events are processed; until then both boxes are still
    // visible.
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_FALSE(report.isVisible());
    EXPECT_FALSE(question.isVisible());
    // Yes is preferred here even where Ok is offered too, the opposite of the quiet answerer
    // tested next.
    EXPECT_EQ(report.result(), QMessageBox::Yes);
    EXPECT_EQ(question.result(), QMessageBox::Yes);
}

// Ok is taken where it exists, otherwise No. The call must have closed the box when it returns,
// since no events are processed before the checks.
TEST(SelfCheckRows, QuietAnswererClosesEveryBoxAtOnceWithOkElseNo)
{
    struct Case {
        QMessageBox::StandardButtons buttons;
        int answer;
    };
    const Case cases[] = {{QMessageBox::Yes | QMessageBox::No, QMessageBox::No},
                          {QMessageBox::Yes | QMessageBox::Ok, QMessageBox::Ok},
                          {QMessageBox::Ok | QMessageBox::No, QMessageBox::Ok},
                          // Neither: rejected, never a Yes.
                          {QMessageBox::Yes | QMessageBox::Cancel, -1}};
    for (const Case& c : cases) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Run report"), QStringLiteral("Go on?"), c.buttons);
        box.show();
        // Answered inside the call, without the event loop running.
        tarvikCheckDismissMessageBoxes();
        EXPECT_FALSE(box.isVisible()) << int(c.buttons);
        // For the box with neither button the exact result is left open; what matters is that it
        // does not count as consent.
        if (c.answer >= 0)
            EXPECT_EQ(box.result(), c.answer) << int(c.buttons);
        else
            EXPECT_NE(box.result(), QMessageBox::Yes);
    }
}

// The result is a percentage of samples, not of pixels: the rows and columns are stepped by three,
// and only samples that stand out from the background count.
TEST(SelfCheckRows, LowerViewCoverageCountsEveryThirdSampleOfTheLowerTwoThirds)
{
    QImage image(30, 30, QImage::Format_RGB32);
    image.fill(QColor(10, 12, 14));
    EXPECT_DOUBLE_EQ(tarvikLowerViewCoverage(image), 0.0);
    // The upper third never counts.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 30; ++x)
            image.setPixelColor(x, y, QColor(200, 200, 200));
    // The upper third is bright now except for this one pixel, which keeps the background colour,
    // and the coverage must still be zero.
    image.setPixelColor(26, 4, QColor(10, 12, 14));
    EXPECT_DOUBLE_EQ(tarvikLowerViewCoverage(image), 0.0);
    // Rows 10, 13, ..., 28 (7) by columns 0, 3, ..., 27 (10): one sample of 70
    // differing by 31, one by exactly 30.
    image.setPixelColor(0, 10, QColor(41, 12, 14));
    // The difference is summed over the three channels: 10 + 10 + 10 = 30 just misses the limit,
    // while the 31 in red alone of the sample before is enough. One sample of 70 gives about 1.43
    // %.
    image.setPixelColor(3, 10, QColor(20, 22, 24));
    EXPECT_DOUBLE_EQ(tarvikLowerViewCoverage(image), 100.0 / 70.0);
    // An image without pixels has no samples, and the result must be zero rather than a division
    // by zero.
    EXPECT_DOUBLE_EQ(tarvikLowerViewCoverage(QImage()), 0.0);
}

TEST(SelfCheckRows, FlightCheckPathRunsOverTheTilesAlongTheirLongerSide)
{
    // Four tiles in one column (as the bcts tiles lie), a row of three, one
    // tile alone: the path spans the collection edge to edge through the
    // middle tile's centre, so its quarter, half and three-quarter points
    // lie over a tile.
    struct Case {
        std::vector<QRectF> tiles;
        std::vector<QPointF> path;
    };
    // The first collection is 1062 long and 207 wide, so the path runs in y at x = 103.5. With an
    // even number of tiles the later of the two middle ones counts: the third, from 543 to 843,
    // with its centre at 693. In the row, the last tile lies 10 higher, but the path keeps to the
    // middle tile's y of 40.
    const Case cases[] = {
        {{QRectF(0, 0, 207, 243), QRectF(0, 243, 207, 300), QRectF(0, 543, 207, 300), QRectF(0, 843, 207, 219)},
         {QPointF(103.5, 0), QPointF(103.5, 693), QPointF(103.5, 1062)}},
        {{QRectF(0, 0, 100, 80), QRectF(100, 0, 100, 80), QRectF(200, 10, 100, 80)},
         {QPointF(0, 40), QPointF(150, 40), QPointF(300, 40)}},
        {{QRectF(-50, -20, 100, 40)}, {QPointF(-50, 0), QPointF(0, 0), QPointF(50, 0)}},
    };
    for (const Case& c : cases) {
        const std::vector<QPointF> path = tarvikFlightCheckPath(c.tiles);
        ASSERT_EQ(path.size(), c.path.size());
        for (std::size_t i = 0; i < path.size(); ++i) {
            EXPECT_DOUBLE_EQ(path[i].x(), c.path[i].x()) << i;
            EXPECT_DOUBLE_EQ(path[i].y(), c.path[i].y()) << i;
        }
        // The points are taken on the straight line from start to end. In the first case they lie
        // at y = 265.5, 531 and 796.5, the first two over the second tile and the last over the
        // third. Edges count as part of a tile.
        for (const double f : {0.25, 0.5, 0.75}) {
            const QPointF at = path.front() + f * (path.back() - path.front());
            EXPECT_TRUE(std::any_of(c.tiles.begin(), c.tiles.end(), [&](const QRectF& t) {
                return at.x() >= t.left() && at.x() <= t.right() && at.y() >= t.top() && at.y() <= t.bottom();
            })) << f;
        }
    }
    // No tiles give an empty path, so a caller has to check before using its first or last point.
    EXPECT_TRUE(tarvikFlightCheckPath({}).empty());
}

TEST(SelfCheckRows, CentreDensityCountsTheSquareWithItsEdges)
{
    // A grid of 21 x 21 points one metre apart, centred on (100, 200), is wider than any square
    // measured below except the one placed far away.
    std::vector<Point> points;
    for (int y = -10; y <= 10; ++y)
        for (int x = -10; x <= 10; ++x) {
            Point p;
            p.x = static_cast<float>(100 + x);
            p.y = static_cast<float>(200 + y);
            points.push_back(p);
        }
    // A 10 m square (half side 5) holds 11 x 11 points on its grid, edges included.
    EXPECT_DOUBLE_EQ(tarvikCentreDensity(points, 100, 200, 5), 121.0 / 100.0);
    // At a half side of 4.99 the points 5 m out drop away and 9 x 9 = 81 remain, while the area is
    // still taken from the exact side length of 9.98.
    EXPECT_DOUBLE_EQ(tarvikCentreDensity(points, 100, 200, 4.99), 81.0 / (4 * 4.99 * 4.99));
    EXPECT_DOUBLE_EQ(tarvikCentreDensity(points, 500, 500, 5), 0.0);
    // A square without area gives zero instead of dividing by it.
    EXPECT_DOUBLE_EQ(tarvikCentreDensity(points, 100, 200, 0), 0.0);
}

// Opening the cloud and pressing a toolbar button for the first time may take long without
// counting, since these steps may have to build what they show. Only the repeated presses and the
// view changes are judged.
TEST(SelfCheckRows, FreezeVerdictCountsSecondPressesAndTheEarlierOfEqualPauses)
{
    const std::vector<FreezeStep> steps = {
        {"open the point cloud, shown", 5000}, {"toolbar: Catalog", 900},      {"switch to the 3D view", 120},
        {"toolbar: Catalog (again)", 300},     {"toolbar: Grid (off again)", 300}, {"back to the 3D view", 300},
        {"toolbar: open (again)", 200},
    };
    // The pauses of 5000 and 900 belong to steps that do not count. Three of the others share the
    // longest pause of 300, and the first of them in the list is returned.
    const FreezeStep longest = tarvikLongestCountedPause(steps);
    EXPECT_EQ(longest.name.toStdString(), "toolbar: Catalog (again)");
    EXPECT_EQ(longest.longestPause, 300);
    // When no step counts, the result has an empty name, which sets it apart from a real step.
    EXPECT_TRUE(tarvikLongestCountedPause({{"open", 10}, {"toolbar: X", 10}}).name.isEmpty());
    // The steps whose pauses are 3D frames, which a software renderer makes
    // measurements of.
    for (const char* name : {"orbit the 3D view (left drag, 60 moves)", "pan the 3D view (right drag, 40 moves)",
                             "zoom the 3D view (10 wheel notches)", "back to the 3D view"})
        EXPECT_TRUE(tarvikFreezeStepDraws3D(QString::fromLatin1(name))) << name;
    for (const char* name : {"switch to the 2D map", "pan the 2D map (left drag, 40 moves)", "toolbar: Catalog (again)"})
        EXPECT_FALSE(tarvikFreezeStepDraws3D(QString::fromLatin1(name))) << name;

    // The choice is the first four frames followed by the last four. With ten frames they lie
    // apart, 0 to 3 and 6 to 9; with five they overlap, so 1 to 3 appear twice; with two, both
    // frames come up in each half.
    EXPECT_EQ(tarvikOrbitFrameChoice(0), std::vector<std::size_t>{});
    EXPECT_EQ(tarvikOrbitFrameChoice(5), (std::vector<std::size_t>{0, 1, 2, 3, 1, 2, 3, 4}));
    EXPECT_EQ(tarvikOrbitFrameChoice(2), (std::vector<std::size_t>{0, 1, 0, 1}));
    EXPECT_EQ(tarvikOrbitFrameChoice(10), (std::vector<std::size_t>{0, 1, 2, 3, 6, 7, 8, 9}));
}

TEST(SelfCheckRows, EdlDifferenceNeedsMoreThanTwoPercentOfPixelsAndAMeanAbove035)
{
    QImage off(10, 10, QImage::Format_RGB32);
    off.fill(QColor(100, 100, 100));
    // Qt copies the pixels once one of the two images is changed, so painting on this one leaves
    // "off" as it was.
    QImage on = off;
    EdlImageDifference same = tarvikEdlImageDifference(off, on);
    EXPECT_DOUBLE_EQ(same.meanChannelDifference, 0.0);
    EXPECT_DOUBLE_EQ(same.pixelsChangedPercent, 0.0);
    EXPECT_FALSE(same.changes);
    // A mean difference of exactly 4 is no change.
    on.setPixelColor(0, 0, QColor(104, 104, 104));
    // The pixel stays at 104 for the steps below: it adds 4 to the sum behind the mean but nothing
    // to the share of changed pixels.
    EXPECT_DOUBLE_EQ(tarvikEdlImageDifference(off, on).pixelsChangedPercent, 0.0);
    // Three of the 100 pixels changed by 12 each: 3 %; mean (3 x 12 + 4) / 100.
    for (int x = 0; x < 3; ++x)
        on.setPixelColor(x, 1, QColor(112, 112, 112));
    const EdlImageDifference changed = tarvikEdlImageDifference(off, on);
    EXPECT_DOUBLE_EQ(changed.pixelsChangedPercent, 3.0);
    EXPECT_NEAR(changed.meanChannelDifference, 0.40, 1e-12);
    EXPECT_TRUE(changed.changes);
    // Two changed pixels are exactly 2 %: not enough.
    on.setPixelColor(2, 1, QColor(100, 100, 100));
    // Putting one pixel back also lowers the mean to (2 x 12 + 4) / 100 = 0.28, which is under its
    // limit too.
    EXPECT_FALSE(tarvikEdlImageDifference(off, on).changes);
    // Images of different size, or one without pixels, cannot be compared and count as no change.
    EXPECT_FALSE(tarvikEdlImageDifference(off, QImage(5, 5, QImage::Format_RGB32)).changes);
    EXPECT_FALSE(tarvikEdlImageDifference(QImage(), on).changes);
}

// Four synthetic tiles open as a streamed collection; the middle quarter is
// clipped at full resolution, counted against the files and the clip folders
// go afterwards. The verdict lines are in the logs.
TEST(SelfCheckRows, QuickClipSourceCheckCountsTheTilesAndCleansTheCache)
{
    // Stands before everything that may write logs, since the log of the run is read from this
    // home folder further down.
    const test::ScopedHome home;
    test::TempDir dir;
    // 2 x 2 tiles of 100 m with a point every metre: 40 000 points.
    for (int t = 0; t < 4; ++t) {
        std::vector<las::LasPoint> points;
        // The tile number gives the column by its remainder and the row by its quotient, so the
        // tiles meet without overlapping. The coordinates are stored in hundredths, and the 50
        // added below puts each point half a metre inside its cell, so none lies on a tile edge.
        // The largest value, about 410 million, still fits an int.
        const int x0 = 500000 + 100 * (t % 2), y0 = 4100000 + 100 * (t / 2);
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 100; ++x)
                points.push_back(test::las_point_at((x0 + x) * 100 + 50, (y0 + y) * 100 + 50, 100 + (x * y) % 13, 2));
        fs::create_directories(dir / "tiles");
        test::write_las_file(dir / "tiles" / ("t" + std::to_string(t) + ".las"), test::make_las_header(1, -1, 0.01),
                             points);
    }
    // The copy in a subfolder lies over the first tile. If it were read as well, the check would
    // find five files and 2500 points too many, so the numbers expected below also show that only
    // the folder itself is searched.
    fs::create_directories(dir / "tiles" / "deeper");
    fs::copy_file(dir / "tiles" / "t0.las", dir / "tiles" / "deeper" / "ignored.las");
    const auto match = tarvikScanStartOptions({QStringLiteral("--quickclip-source-check"),
                                               QString::fromStdString((dir / "tiles").string()),
                                               QString::fromStdString((dir / "out").string())},
                                              false);
    // The match is dereferenced next, so an option that was not recognised has to end the test
    // here.
    ASSERT_TRUE(match);
    const int code = tarvikRunStartOption(*match);
    const std::string log = test::read_text_file(home.app_data() / "Logs" / "Tarvik.log");
    EXPECT_EQ(code, 0) << log;
    // The middle quarter of 200 x 200 points: 100 x 100.
    EXPECT_NE(log.find("[INFO] QUICKCLIP CHECK | counted=yes readable=yes fuller_than_sample=yes | written=10000 "
                       "expected=10000 display_sample="),
              std::string::npos)
        << log;
    // The first written file is reloaded whole: each tile gives a quarter
    // of the clip, 2500 points. The window's own log holds that line.
    std::string windowLog;
    // The place of the window's log is not assumed; all log files under the home folder are joined
    // and searched together.
    for (const auto& entry : fs::recursive_directory_iterator(home.home()))
        if (entry.is_regular_file() && entry.path().extension() == ".log")
            windowLog += test::read_text_file(entry.path());
    EXPECT_NE(windowLog.find("| first file reloaded with 2500 point(s) |"), std::string::npos) << windowLog;
    EXPECT_NE(windowLog.find("| polygon=50% x 50% of the extent |"), std::string::npos) << windowLog;
    EXPECT_NE(log.find("[INFO] QUICKCLIP CHECK | files=4 | written_detail=Quick Clip: 10000 point(s) written"),
              std::string::npos)
        << log;
    // Iterating over a missing folder would throw. The folder itself is expected to stay; only the
    // entries whose names begin with "clip_" must be gone.
    ASSERT_TRUE(fs::is_directory(dir / "out" / "Cache" / "QuickClip"));
    for (const auto& entry : fs::directory_iterator(dir / "out" / "Cache" / "QuickClip"))
        EXPECT_NE(entry.path().filename().string().rfind("clip_", 0), 0u) << entry.path();

    // A folder without tiles of its own fails at once.
    const auto empty = tarvikScanStartOptions({QStringLiteral("--quickclip-source-check"),
                                               QString::fromStdString((dir / "tiles" / "none").string()),
                                               QString::fromStdString((dir / "out2").string())},
                                              false);
    ASSERT_TRUE(empty);
    // The exit code of 4 sets this failure apart from the 0 of a check that passed.
    EXPECT_EQ(tarvikRunStartOption(*empty), 4);
}

} // namespace
} // namespace tarvik
