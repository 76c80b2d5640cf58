/*
 * Checks the helpers that gather what a report shows: picking files from a run's folders, reading
 * plot and tree tables, measuring covered ground, and taking return numbers and sample points from
 * LAS files. Most tests write a tiny input into a temporary folder, call one helper on it and
 * compare the result with figures that can be worked out by hand. The fixtures are built so that a
 * likely wrong reading, such as a neighbouring column or a different denominator, gives another
 * number. The real-data test instead recomputes the answer from the points of shared sample files
 * and is skipped when one of them is absent.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pointcloud/las/las_reader.h"
#include "report/report_inputs.h"
#include "report_fixture.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using test::write_report_text;
namespace fs = std::filesystem;

TEST(ReportInputs, ScanDirectoryTakesTheFirstMatchInPathOrderAndNotSubfolders)
{
    test::TempDir dir;
    write_report_text(dir / "b.laz", "x");
    write_report_text(dir / "a.laz", "x");
    // Sorts before a.laz, so the first call below can reach a.laz only by applying the suffix.
    write_report_text(dir / "a.las", "x");
    // By bare file name 0.laz would come first, which shows that the scan stays in the given
    // folder.
    write_report_text(dir.path() / "sub" / "0.laz", "x");
    EXPECT_EQ(report_scan_directory(dir.path(), "", ".laz"), dir / "a.laz");
    EXPECT_EQ(report_scan_directory(dir.path(), "b", ".laz"), dir / "b.laz");
    EXPECT_TRUE(report_scan_directory(dir.path(), "c", "").empty());
    // A folder that does not exist gives an empty path, the same answer as no match, so callers
    // have one case to test.
    EXPECT_TRUE(report_scan_directory(dir / "missing", "", "").empty());
    // A name must hold prefix and suffix without overlap.
    write_report_text(dir / "ab", "x");
    // The prefix takes two characters and the suffix one, so a match needs at least three; "ab"
    // has two.
    EXPECT_TRUE(report_scan_directory(dir.path(), "ab", "b").empty());
}

TEST(ReportInputs, FindNewestFileWalksSubfoldersAndTakesTheLatestWrite)
{
    test::TempDir dir;
    write_report_text(dir.path() / "one" / "grid_zmean.tif", "old");
    write_report_text(dir.path() / "two" / "deeper" / "grid_zmean.tif", "new");
    // Both files are written within moments of each other and could carry equal times. Moving one
    // back two hours makes the order certain.
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    std::filesystem::last_write_time(dir.path() / "one" / "grid_zmean.tif", old_time);
    EXPECT_EQ(report_find_newest_file(dir.path(), "grid_zmean.tif"), dir.path() / "two" / "deeper" / "grid_zmean.tif");
    // The name is matched with its case, on top of being matched whole.
    EXPECT_TRUE(report_find_newest_file(dir.path(), "GRID_ZMEAN.tif").empty());
    EXPECT_TRUE(report_find_newest_file(dir / "nothing", "grid_zmean.tif").empty());
}

TEST(ReportInputs, FirstExistingSkipsEmptyAndMissingPaths)
{
    test::TempDir dir;
    write_report_text(dir / "b.csv", "x");
    // Both b.csv and the folder exist, so the order of the list decides between them.
    EXPECT_EQ(report_first_existing({{}, dir / "a.csv", dir / "b.csv", dir.path()}), dir / "b.csv");
    // Existing is enough: a folder is accepted as readily as a regular file.
    EXPECT_EQ(report_first_existing({dir.path()}), dir.path());
    EXPECT_TRUE(report_first_existing({dir / "a.csv"}).empty());
}

TEST(ReportInputs, PlotTableTakesColumnsByNameWithTheirPriorities)
{
    test::TempDir dir;
    // The header carries both cover and pzabove2, with 40 and 55.5 in the first row, to show which
    // one wins. The blank line is passed over, and the row "9,Short,1" is dropped because it ends
    // before zmean and zsd.
    write_report_text(dir / "plots.csv",
                      "plot_id,polygon_name,zmax,zmean,zsd,cover,pzabove2,polygon_area,n,class_2_count,class_3_count,"
                      "class_5_count\n"
                      "7,North,20.5,11.25,3.5,40,55.5,400,1000,300,100,250\n"
                      "\n"
                      "8,South,18,9,2\n"
                      "9,Short,1\n");
    std::vector<PlotMetricsRow> rows;
    ASSERT_TRUE(read_plot_metrics_csv(dir / "plots.csv", rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "North");
    EXPECT_DOUBLE_EQ(rows[0].zmax, 20.5);
    EXPECT_DOUBLE_EQ(rows[0].zmean, 11.25);
    EXPECT_DOUBLE_EQ(rows[0].zsd, 3.5);
    // Taken from pzabove2; the cover column's 40 loses when both are present.
    EXPECT_DOUBLE_EQ(rows[0].cover, 55.5);
    EXPECT_DOUBLE_EQ(rows[0].area, 400.0);
    EXPECT_EQ(rows[0].point_count, 1000);
    EXPECT_EQ(rows[0].ground_count, 300);
    // Classes 3 and 5 are added, 100 + 250. The header has no class 4 column, and that does not
    // make the read fail.
    EXPECT_EQ(rows[0].vegetation_count, 350);
    // A row shorter than the header still counts; the missing fields read 0.
    EXPECT_EQ(rows[1].name, "South");
    // This row stops right after zsd, the last of the required heights, so neither cover column
    // has a value.
    EXPECT_DOUBLE_EQ(rows[1].cover, 0.0);
    EXPECT_EQ(rows[1].point_count, 0);
}

TEST(ReportInputs, PlotTableNeedsItsThreeHeightColumns)
{
    test::TempDir dir;
    // Each text is paired with the expected result. The first lacks zsd, the third has a blank
    // before the first name, which is not trimmed, and the fourth has a good header but no data
    // row, which also counts as failure.
    const std::pair<const char*, bool> cases[] = {
        {"zmax,zmean,cover\n1,2,3\n", false},
        {"\xEF\xBB\xBFzmax,zmean,zsd\n1,2,3\n", false},   // a byte-order mark hides the first name
        {" zmax,zmean,zsd\n1,2,3\n", false},
        {"zmax,zmean,zsd\n", false},
        {"zmax,zmean,zsd\n1,2,3\n", true},
    };
    for (const auto& [text, ok] : cases) {
        write_report_text(dir / "t.csv", text);
        std::vector<PlotMetricsRow> rows;
        EXPECT_EQ(read_plot_metrics_csv(dir / "t.csv", rows), ok) << text;
    }
    std::vector<PlotMetricsRow> rows;
    EXPECT_FALSE(read_plot_metrics_csv(dir / "missing.csv", rows));
}

TEST(ReportInputs, TreeMetricsTableIsReadByItsColumnNames)
{
    test::TempDir dir;
    // The values differ where a positional read would go wrong. By the positions used for older
    // tables, this row would give a crown base of 17, a crown diameter of 9 and the condition "2".
    write_report_text(dir / "tree_metrics.csv",
                      "tree_id,x,y,HMAX,HMEAN,HSD,HVAR,HSKEW,HKUR,H5TH,H15TH,H20TH,H25TH,H30TH,H50TH,H70TH,H80TH,"
                      "H90TH,H95TH,H99TH,CBH,CL,CRAT,CRAD,CPA,crown_diameter_major,crown_diameter_minor,CV,CSA,CDEN,"
                      "CRT,CFI,CTI,CSR,condition,cbh_method,crown_geometry_method\n"
                      "12,500.125,600.5,24.5,17,3,9,0,0,1,2,3,4,5,6,7,8,9,10,11,6.25,18,0,1.75,9.6,3,3,0,0,0,0,0,0,0,"
                      "Upright,1,0\r\n");
    std::vector<ReportTreeRecord> trees;
    ASSERT_TRUE(read_tree_table_csv(dir / "tree_metrics.csv", trees));
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_EQ(trees[0].id, 12);
    EXPECT_DOUBLE_EQ(trees[0].x, 500.125);
    EXPECT_DOUBLE_EQ(trees[0].y, 600.5);
    EXPECT_DOUBLE_EQ(trees[0].height, 24.5);
    EXPECT_DOUBLE_EQ(trees[0].crown_base_height, 6.25);   // CBH, not HMEAN
    // The table holds a radius of 1.75, which is doubled. The crown_diameter_major and
    // crown_diameter_minor columns, both 3 here, are not the source.
    EXPECT_DOUBLE_EQ(trees[0].crown_diameter, 3.5);       // 2 x CRAD, not HVAR
    EXPECT_EQ(trees[0].condition, "Upright");             // not H15TH
}

TEST(ReportInputs, TreeTableWithoutCrownBaseHasNoneToShow)
{
    test::TempDir dir;
    write_report_text(dir / "tree_metrics.csv", "tree_id,x,y,HMAX,CRAD\n4,1,2,18.5,1.5\n");
    std::vector<ReportTreeRecord> trees;
    ASSERT_TRUE(read_tree_table_csv(dir / "tree_metrics.csv", trees));
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_DOUBLE_EQ(trees[0].height, 18.5);
    // NaN stands for "no such column". It compares unequal even to itself, so it has to be tested
    // with isnan rather than with ==.
    EXPECT_TRUE(std::isnan(trees[0].crown_base_height));   // not a crown base of 0 m
}

TEST(ReportInputs, UnionAreaCountsOverlappingGroundOnce)
{
    using R = std::array<double, 4>;
    // Rectangles are given as x0, y0, x1, y1. The overlapping pair shares 50 x 50, so 10000 +
    // 10000 - 2500 = 17500. The pair apart in y has the same x range, and the gap of 10 between
    // them must not be counted: 200, not 300. Zero width and reversed corners add nothing.
    const struct {
        const char* name;
        std::vector<R> rectangles;
        double area;
    } cases[] = {
        {"none", {}, 0.0},
        {"one", {R{0, 0, 100, 50}}, 5000.0},
        {"side by side", {R{0, 0, 100, 100}, R{100, 0, 200, 100}}, 20000.0},
        {"overlapping", {R{0, 0, 100, 100}, R{50, 50, 150, 150}}, 17500.0},
        {"contained", {R{0, 0, 100, 100}, R{10, 10, 20, 20}}, 10000.0},
        {"apart in y", {R{0, 0, 10, 10}, R{0, 20, 10, 30}}, 200.0},
        {"degenerate left out", {R{0, 0, 10, 10}, R{5, 5, 5, 50}, R{3, 3, 1, 1}}, 100.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(report_union_area(c.rectangles), c.area) << c.name;
}

TEST(ReportInputs, OlderTreeTablesAreReadByPosition)
{
    test::TempDir dir;
    // A header without the tree tools' names, then a headerless file.
    write_report_text(dir / "legacy.csv", "a,b,c,d,e,f,g,h,i,j,k\n3,1,2,15,4,0,6,0,0,0,Dead\n5,1,2,9\n");
    // Its single line is data. Taking it for a header would leave no tree at all.
    write_report_text(dir / "bare.csv", "3,1,2,15,4,0,6,0,0,0,Dead\n");
    for (const char* name : {"legacy.csv", "bare.csv"}) {
        std::vector<ReportTreeRecord> trees;
        ASSERT_TRUE(read_tree_table_csv(dir / name, trees)) << name;
        // In legacy.csv the second row has just four fields and is dropped, so both files give the
        // same single tree.
        ASSERT_EQ(trees.size(), 1u) << name;
        EXPECT_EQ(trees[0].id, 3);
        EXPECT_DOUBLE_EQ(trees[0].height, 15.0);
        EXPECT_DOUBLE_EQ(trees[0].crown_base_height, 4.0);
        // The seventh field is already a diameter and is not doubled, unlike CRAD in the named
        // tables.
        EXPECT_DOUBLE_EQ(trees[0].crown_diameter, 6.0);
        EXPECT_EQ(trees[0].condition, "Dead");
    }
}

TEST(ReportInputs, CoverPercentCountsEveryCellInTheDenominator)
{
    ReportRaster raster;
    // Cells 0-24 are valid and above the 2.0 limit, 25-49 are valid but below it, and 50-99 are
    // invalid. Dividing by the valid cells alone would give 50 percent instead of 25.
    for (int i = 0; i < 100; ++i) {
        raster.values.push_back(i < 25 ? 3.0f : 1.0f);
        raster.valid.push_back(i < 50 ? 1 : 0);
    }
    EXPECT_DOUBLE_EQ(report_raster_cover_percent(raster, 2.0), 25.0);
    // With no cells the result is 0 rather than the NaN of 0 / 0.
    EXPECT_DOUBLE_EQ(report_raster_cover_percent(ReportRaster{}, 2.0), 0.0);
}

TEST(ReportInputs, ReturnNumberRangeComesFromTheHeaderCountsByReturn)
{
    test::TempDir dir;
    // The last number of each point is its return number. The middle point's 0 means none was
    // recorded and must not pull the minimum down to 0.
    const auto mixed = test::write_report_las(dir / "mixed.las", {{0, 0, 0, 1, 2}, {1, 1, 1, 1, 0}, {2, 2, 2, 1, 4}});
    const auto none = test::write_report_las(dir / "none.las", {{0, 0, 0, 1, 0}, {1, 1, 1, 1, 0}});
    int lo = 0, hi = 0;
    ASSERT_TRUE(report_return_number_range(mixed, lo, hi));
    EXPECT_EQ(lo, 2);
    EXPECT_EQ(hi, 4);
    // A header that counts no return: the points say every one is 0.
    ASSERT_TRUE(report_return_number_range(none, lo, hi));
    // With no usable return number the range falls back to 1-1, and the call still succeeds.
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 1);
    EXPECT_FALSE(report_return_number_range(dir / "absent.las", lo, hi));

    // The header's counts are what is read, not the points: a header that
    // claims returns 1 and 5 for points of returns 2 and 4 gives 1-5.
    const auto claimed = test::write_report_las(dir / "claimed.las", {{0, 0, 0, 1, 2}, {2, 2, 2, 1, 4}});
    {
        // Opening for both input and output keeps the rest of the file as it is. The enclosing
        // block closes the stream, so the patched bytes are on file before the range is read.
        std::fstream file(claimed, std::ios::in | std::ios::out | std::ios::binary);
        // Slot 0 stands for return 1 and slot 4 for return 5. The sum stays 2, the number of
        // points, so no point seems left out.
        const std::array<std::uint32_t, 5> counts = {1, 0, 0, 0, 1};
        file.seekp(111); // the legacy counts by return of a LAS 1.2 header
        file.write(reinterpret_cast<const char*>(counts.data()), sizeof counts);
    }
    ASSERT_TRUE(report_return_number_range(claimed, lo, hi));
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 5);
    // Five legacy counts have no place for return 6: a header that leaves a
    // point out lets the points tell.
    const auto sixth = test::write_report_las(dir / "sixth.las", {{0, 0, 0, 1, 1}, {1, 1, 1, 1, 6}});
    ASSERT_TRUE(report_return_number_range(sixth, lo, hi));
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 6);
}

// On real files the header gives what every point says.
TEST(ReportInputsRealData, ReturnNumberRangeOfTheHeaderIsThatOfThePoints)
{
    for (const char* name : {"Megaplot.laz", "Topography.laz", "autzen_trim.laz", "autzen_trim_7.las",
                             "las14_pdrf6.laz", "extra_byte.las", "MixedConifer.laz"}) {
        const fs::path path = test::shared_data_file(name);
        // GTEST_SKIP returns from the test, so one absent file also ends the check for the names
        // after it.
        if (path.empty())
            GTEST_SKIP() << "sample data file '" << name << "' not found (../shared/data is absent)";
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(path)) << name;
        int lo = 0, hi = 0;
        while (reader.read_point()) {
            const las::LasPoint& p = reader.point();
            // The extended field has four bits and the older one three. The older one is used when
            // the extended one is 0.
            const int number = (p.extended_return_number & 0x0F) != 0 ? p.extended_return_number & 0x0F
                                                                         : p.return_number & 0x07;
            if (number == 0)
                continue;
            // Zero marks "nothing found yet"; it cannot be a real value here because points
            // numbered 0 were skipped above.
            lo = lo == 0 ? number : std::min(lo, number);
            hi = std::max(hi, number);
        }
        int lowest = 0, highest = 0;
        ASSERT_TRUE(report_return_number_range(path, lowest, highest)) << name;
        // If no point had a number, lo is still 0 and the expected range is the 1-1 fallback.
        EXPECT_EQ(lowest, lo == 0 ? 1 : lo) << name;
        EXPECT_EQ(highest, lo == 0 ? 1 : hi) << name;
    }
}

TEST(ReportInputs, SampleIsShiftedToTheHeaderCentreInXYOnly)
{
    test::TempDir dir;
    const auto path = test::write_report_las(dir / "s.laz", {{100, 200, 5}, {110, 220, 7}}, 0.01, true);
    PointCloud cloud;
    std::string error;
    ASSERT_TRUE(report_load_sample(path, 10, cloud, error)) << error;
    ASSERT_EQ(cloud.points.size(), 2u);
    // The bounds 100-110 and 200-220 have their centre at (105, 210), so the first point moves to
    // (-5, -10). Its height stays 5; centring z as well would give -1.
    EXPECT_FLOAT_EQ(cloud.points[0].x, -5.0f);
    EXPECT_FLOAT_EQ(cloud.points[0].y, -10.0f);
    EXPECT_FLOAT_EQ(cloud.points[0].z, 5.0f);
    EXPECT_FALSE(report_load_sample(dir / "absent.laz", 10, cloud, error));
}

TEST(ReportInputs, AddStageWritesTheTimeWithOneDecimal)
{
    std::vector<ReportStage> stages;
    // The markup in the parameters must come back unescaped, as checked below.
    report_add_stage(stages, "Slope", "method", "<b>out</b>", 2.26);
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0].sub, "method");
    EXPECT_EQ(stages[0].parameters, "<b>out</b>");
    // 2.26 is rounded to the nearest tenth, not cut to 2.2.
    EXPECT_EQ(stages[0].time_text, "2.3 s");
    EXPECT_TRUE(stages[0].complete);
    EXPECT_TRUE(stages[0].status.empty());
}

} // namespace
} // namespace tarvik
