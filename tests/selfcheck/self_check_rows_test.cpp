// Self-check rows run as the program runs them: the command line scanned, the
// row's entry called on a freshly built main window, and the exit code and
// verdict file that come out. One table of cases over the rows built here.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QListWidget>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <functional>
#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

#include "app/start_options.h"
#include "desktop/aba_report_job_mode.h"
#include "desktop/start_option_dispatch.h"
#include "pointcloud/export_test_util.h"
#include "report/report_pdf.h"
#include "selfcheck/flow_arrange_check.h"
#include "selfcheck/flow_palette_check.h"
#include "selfcheck/forester_check.h"
#include "support/test_support.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// A 4 x 3 grid of 2 m cells in UTM 10N, values to three decimals.
std::string cellTable(bool withCover)
{
    // The cover flag is tested here and again per row, so header and rows keep the same number of
    // columns; the two CSV to Grid cases differ in nothing but this column.
    std::string text = withCover ? "center_x,center_y,zmean,canopy_cover_pct\n" : "center_x,center_y,zmean\n";
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column) {
            // Centres run from 500001 to 500007 east and 4100001 to 4100005 north. The height is
            // put together as text: row 1, column 2 gives 11 and 174, so "11.174". Each of the 12
            // cells gets its own height, which lets a value in the wrong raster cell be noticed.
            text += std::to_string(500001 + 2 * column) + "," + std::to_string(4100001 + 2 * row) + "," +
                    std::to_string(10 + row) + "." + std::to_string(100 + 37 * column);
            // Cover depends on the column alone: 0, 20, 40 and 60, the first column holding a true
            // zero.
            if (withCover)
                text += "," + std::to_string(20 * column);
            text += "\n";
        }
    return text;
}

// A flat cloud with a point every 2 m over `width` x `height` m from
// (x0, y0).
void writeCloud(const fs::path& path, int x0, int y0, int width, int height)
{
    // Several cases write into folders that do not exist yet, such as tiles/deeper, and the file
    // cannot be created before its folder.
    fs::create_directories(path.parent_path());
    std::vector<las::LasPoint> points;
    // Both loops stop before the far edge, so 420 x 300 gives 210 x 150 = 31500 points and the
    // last column lies at x0 + 418. Coordinates are multiplied by 100 to fit the header's 0.01
    // scale: 500000 m is stored as 50000000, and the heights 100 to 106 mean 1.00 to 1.06 m. The
    // expected point counts and extents in the cases below follow from this spacing.
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2)
            points.push_back(test::las_point_at((x0 + x) * 100, (y0 + y) * 100, 100 + (x + y) % 7, 2));
    test::write_las_file(path, test::make_las_header(1, -1, 0.01), points);
}

// A 20 x 20 GeoTIFF of 10 m cells in the UTM zone `epsg` names.
void writeRaster(const fs::path& path, int epsg)
{
    // GetDriverByName finds nothing until the drivers are registered. Registering again for the
    // next raster does no harm.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    // A failed ASSERT returns from this helper only, not from the test that called it, and it
    // compiles only because the helper returns void.
    ASSERT_NE(driver, nullptr);
    GDALDataset* raster = driver->Create(path.c_str(), 20, 20, 1, GDT_Float32, nullptr);
    ASSERT_NE(raster, nullptr);
    // GDAL's order is left edge, pixel width, row rotation, top edge, column rotation, pixel
    // height. The height is negative because rows run south from the top edge, so the raster
    // covers 500000 to 500200 east and 4400000 to 4400200 north.
    double transform[6] = {500000.0, 10.0, 0.0, 4400200.0, 0.0, -10.0};
    raster->SetGeoTransform(transform);
    OGRSpatialReference crs;
    // The coordinates stay the same for every zone, so the two basemap cases differ only in the
    // CRS written here.
    crs.importFromEPSG(epsg);
    raster->SetSpatialRef(&crs);
    std::vector<float> cells(400);
    // i % 20 is the column in a row-major buffer, so each row holds 100 to 119 from west to east.
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = 100.0f + static_cast<float>(i % 20);
    EXPECT_EQ(raster->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 20, 20, cells.data(), 20, 20, GDT_Float32, 0, 0),
              CE_None);
    // Closing flushes the cells and the georeferencing to disk. Without it the check could open an
    // incomplete file.
    GDALClose(raster);
}

// A modelling job on twelve plots whose volume follows their height metrics
// and a 6 x 5 grid to map, one method; `outLines` are the job's "out" lines.
// The mode reads only "project=" and "out=" lines that, trimmed, begin with
// the key; these ones are indented and end in carriage returns.
std::string abaJob(const fs::path& dir, const std::string& outLines)
{
    std::string plots = "plot,zmean,zmax,zsd,volume\n";
    // The terms i % 3 and i % 4 keep zmax and zsd from being straight-line functions of zmean, so
    // the three metrics stay distinct predictors. The sine is a small disturbance that comes out
    // the same in every run. Plot 4 has zmean 9, zmax 12 + 6 + 1 = 19 and zsd 2, hence a volume of
    // 3 + 18 + 9.5 - 2 - 0.23, about 28.27.
    for (int i = 0; i < 12; ++i) {
        const double zmean = 5.0 + i, zmax = 12.0 + 1.5 * i + (i % 3), zsd = 2.0 + 0.3 * (i % 4);
        plots += "P" + std::to_string(i) + "," + std::to_string(zmean) + "," + std::to_string(zmax) + "," +
                 std::to_string(zsd) + "," + std::to_string(3.0 + 2.0 * zmean + 0.5 * zmax - zsd + 0.3 * std::sin(i)) +
                 "\n";
    }
    test::write_text_file(dir / "plots.csv", plots);
    std::string grid = "center_x,center_y,zmean,zmax,zsd\n";
    // Thirty cells with centres 10 m apart. Their metrics stay inside the range of the plots:
    // zmean 6 to 13 against 5 to 16, zmax 14 to 25.5 against 12 to 30.5, zsd 2.2 to 2.6 against
    // 2.0 to 2.9. The model therefore maps no cell beyond the values it was trained on.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c)
            grid += std::to_string(500005 + 10 * c) + "," + std::to_string(4000005 + 10 * r) + "," +
                    std::to_string(6.0 + c + 0.5 * r) + "," + std::to_string(14.0 + 1.5 * c + r) + "," +
                    std::to_string(2.2 + 0.1 * r) + "\n";
    test::write_text_file(dir / "grid.csv", grid);
    // outLines comes last and is added as it stands, so the caller decides about indentation, line
    // ends and repeated keys. The fixed lines contain neither "out=" nor "project=" at their
    // start, so they cannot compete with the caller's.
    const std::string job = "plots=" + (dir / "plots.csv").string() + "\r\nresponse=volume\r\nmethods=RandomForest\r\n"
                            "folds=3\r\nrf_trees=40\r\ngrid=" + (dir / "grid.csv").string() +
                            "\r\ncrs=EPSG:32617\r\nreplicates=20\r\n" + outLines;
    test::write_text_file(dir / "job.txt", job);
    return (dir / "job.txt").string();
}

// Counts LAS and LAZ files at any depth, comparing the extension with its case, so "A.LAS" is not
// counted.
int lasFilesIn(const fs::path& folder)
{
    int count = 0;
    // recursive_directory_iterator throws on a folder that does not exist. With this test a
    // missing folder counts as 0, which is what the case without tiles needs when the run never
    // makes its product folder.
    if (fs::is_directory(folder))
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            count += entry.path().extension() == ".las" || entry.path().extension() == ".laz" ? 1 : 0;
    return count;
}

// Looks at the top-level widgets of the application, hidden ones included, so a window that was
// only hidden and not destroyed still counts. Dialogs and other widgets fail the cast and add 0.
int mainWindowsAlive()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += dynamic_cast<TarvikMainWindow*>(widget) != nullptr;
    return count;
}

// Each case gets a fresh temporary folder, has its fixtures made there, and goes through the same
// scan and dispatch calls. The exit code, the open windows, the files left behind and the lines of
// the verdict file are then compared with the case. A failed EXPECT lets the table go on, while a
// failed ASSERT ends the test and leaves the later cases unrun.
TEST(SelfCheckRows, EachBuiltRowRunsFromItsOptionAndWritesItsVerdict)
{
    // An aggregate filled by position, so the order of the fields is the order of the values in
    // every case below. A new field belongs at the end, with a default, or the existing cases no
    // longer line up.
    struct Case {
        const char* what;
        // Makes the fixtures in `dir` and returns the command line.
        std::function<QStringList(const fs::path& dir)> arguments;
        // -4 therefore means 0 or 4, as the verdict file says. That form needs a result file:
        // without one the code is compared as it stands.
        int code; // negative: 0 when the result file holds no FAIL line, else minus this
        // May name subfolders, as "a/b/colorize_results.txt" does for a check that is given a
        // deeper output folder.
        const char* resultFile; // below "out"; null: none is written
        std::vector<std::string> lines; // the starts of the file's lines; "*" any lines
        // Further checks of what the run left in `dir`.
        std::function<void(const fs::path& dir)> verify = nullptr;
        // Checked in both directions: a line feed that should not be there fails as much as a
        // missing one.
        bool finalLineFeed = true; // the result file ends with a line feed
    };
    // The checks take their paths as QString arguments, while the fixtures are built with
    // std::filesystem paths.
    auto p = [](const fs::path& path) { return QString::fromStdString(path.string()); };
    // Without a browser the modelling report is not written and the job fails.
    const int abaCode = find_report_browser().empty() ? 5 : 0;
    // The lambdas capture by reference and run only in the loop below, within this same scope, so
    // p and abaCode are still alive when they are called. Fixtures are made at that point too,
    // because each case's folder exists only during its own turn.
    const Case cases[] = {
        {"modelling report job, the last of two indented out= lines deciding",
         [&](const fs::path& dir) {
             // Both lines are indented and the second also has a blank before its carriage return,
             // so the mode has to trim both ends to find the folder. The result file is expected
             // in "out", and the verify step shows that nothing was written to "first".
             const std::string job =
                 abaJob(dir, " \tout=" + (dir / "first").string() + "\r\n\tout=" + (dir / "out").string() + " \r\n");
             return QStringList{QStringLiteral("--aba-report-job"), QString::fromStdString(job)};
         },
         abaCode,
         "aba_report_job.txt",
         {"PASS ", "*", abaCode == 0 ? "RESULT PASS" : "RESULT FAIL"},
         [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "first" / "aba_report_job.txt")); },
         true},
        {"modelling report job whose out line the mode does not take",
         [&](const fs::path& dir) {
             // The job takes "out = ..." as its folder; the mode looks for the
             // verdict in the project's modelling folder and finds none.
             const std::string job = abaJob(dir, "out = " + (dir / "out").string() + "\r\nproject=" +
                                                     (dir / "no-project").string() + "\r\n");
             // With a browser the verdict file reads RESULT PASS while the exit code is still 5.
             // The code follows the file the mode looks for, not the file the job wrote.
             return QStringList{QStringLiteral("--aba-report-job"), QString::fromStdString(job)};
         },
         5,
         "aba_report_job.txt",
         {"PASS ", "*", abaCode == 0 ? "RESULT PASS" : "RESULT FAIL"},
         nullptr,
         true},
        {"virtual forest on its own fixtures",
         [&](const fs::path& dir) { return QStringList{QStringLiteral("--virtual-forest-check"), p(dir / "out")}; },
         -4,
         "virtual_forest_results.txt",
         {"PASS virtual forest hides other rendering-family controls", "PASS simple crown line and ring counts available",
          // The opening size depends on the screen the dialog opens on (see below).
          "", "PASS no second window appears while the Virtual Forest panel opens (none)",
          "PASS realistic model reduction, tree picking and highlight marker", "PASS no limit draws every tree",
          "PASS a 1 m limit in a 1 km stand cannot empty the scene", "PASS a usable limit is kept",
          "PASS instances inside the limit are drawn and instances outside it are skipped",
          "PASS an unlimited scene draws distant trees", "PASS walk speed, jump arc, air control and run modifier",
          "PASS forester faces and stride captured for inspection", "PASS the Virtual Forest layer opens a properties panel",
          "PASS the panel exposes placement, vertical offset and model opacity, and no rendering switches (1 combo, 2 "
          "spin, 0 check)",
          "PASS the panel leaves the procedural crown detail to the Create Virtual Forest dialog",
          "PASS a change in the panel reaches the scene (vertical offset)",
          "PASS a combo change reaches the scene (tree placement)",
          "PASS without a DTM the forest ground follows the point cloud (", "PASS the vertical offset lifts the derived ground",
          "PASS the layer panel names the derived ground source",
          "PASS a height-above-ground cloud plants the forest on the zero ground plane"},
         [](const fs::path& dir) {
             // A PNG file starts with the byte 0x89 and the letters PNG. P is not a hexadecimal
             // digit, so the escape ends after 89. An empty picture yields an empty string and
             // fails the comparison too.
             for (const char* picture : {"virtual_forest_simple.png", "virtual_forest_svs.png", "walk_forester_man_front.png",
                                         "walk_forester_man_side.png", "walk_forester_woman_front.png",
                                         "walk_forester_woman_side.png", "walk_forester_man_face.png",
                                         "walk_forester_woman_face.png"})
                 EXPECT_EQ(test::read_text_file(dir / "out" / picture).substr(0, 4), "\x89PNG") << picture;
             // The line about the opening size is checked here and not in the list of lines,
             // because its verdict depends on the platform.
             const std::string text = test::read_text_file(dir / "out" / "virtual_forest_results.txt");
             // The panel opens at its own 940 x 700 where the screen holds it; the
             // 800 x 600 screen of the offscreen platform cannot, so there the
             // line fails and with it the run.
             const std::string size = "the Virtual Forest panel is already at its full size when it opens, with no "
                                      "small window first (";
             // The platform decides how strict the check is. Elsewhere than offscreen the size
             // line must pass; offscreen it may fail, and the exit code then becomes 4 through the
             // negative code of this case.
             const bool offscreen = QGuiApplication::platformName() == QStringLiteral("offscreen");
             // In the offscreen branch two positions are compared: the first line that starts with
             // FAIL and the failed size line. They are equal only if the size line is the first
             // one that failed. With no failed line at all, nothing is left to compare.
             if (!offscreen)
                 EXPECT_NE(text.find("PASS " + size), std::string::npos) << text;
             else if (text.find("\nFAIL ") != std::string::npos)
                 EXPECT_EQ(text.find("\nFAIL "), text.find("\nFAIL " + size)) << "no other line may fail\n" << text;
         },
         true},
        {"forester on a cloud that does not exist",
         [&](const fs::path& dir) {
             // missing.laz is never created. The check still has to make its output folder and
             // leave a verdict there, but it must stop before it takes its first picture.
             return QStringList{QStringLiteral("--forester-check"), p(dir / "missing.laz"), p(dir / "out")};
         },
         5,
         "forester_check.txt",
         {"FAIL the point cloud opens", "RESULT FAIL"},
         [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "out" / "forester_0_map_button.png")); },
         true},
        {"CSV to Grid on a full table",
         [&](const fs::path& dir) {
             // With both value columns present two rasters are expected, each 4 x 3 cells, and all
             // 4 * 3 = 12 table values must be found in their own cells.
             test::write_text_file(dir / "cells.csv", cellTable(true));
             return QStringList{QStringLiteral("--csv-to-grid-check"), p(dir / "cells.csv"), p(dir / "out")};
         },
         0,
         "csv_to_grid_check.txt",
         {"PASS two rasters written (2)", "INFO raster 4 x 3, cell 2 m",
          "PASS every table value sits in its own raster cell (12 of 12)",
          "PASS the raster carries the chosen CRS (EPSG:26910)", "CSV TO GRID CHECK RESULT: PASS"},
         nullptr,
         true},
        {"CSV to Grid without the cover column",
         [&](const fs::path& dir) {
             // One missing column stops the whole conversion: the expected count is 0 and not 1,
             // even though zmean is there.
             test::write_text_file(dir / "cells.csv", cellTable(false));
             return QStringList{QStringLiteral("--csv-to-grid-check"), p(dir / "cells.csv"), p(dir / "out")};
         },
         5,
         "csv_to_grid_check.txt",
         {"FAIL two rasters written (0) - ", "CSV TO GRID CHECK RESULT: FAIL"},
         nullptr,
         true},
        {"CSV to Grid into a folder that cannot be made",
         [&](const fs::path& dir) {
             test::write_text_file(dir / "cells.csv", cellTable(true));
             // A regular file named "out" makes it impossible to create "out/x" on any platform,
             // whatever the user's permissions. No verdict can be written there, so the exit code
             // is all this case compares.
             test::write_text_file(dir / "out", "a file, not a folder\n");
             return QStringList{QStringLiteral("--csv-to-grid-check"), p(dir / "cells.csv"), p(dir / "out" / "x")};
         },
         5,
         nullptr,
         {},
         nullptr,
         true},
        {"TarvikFlow palette of the built editor",
         [&](const fs::path& dir) {
             // This option takes the path of the verdict file itself, where most of the other
             // checks take a folder. The file is still placed below "out", where the loop looks
             // for it.
             return QStringList{QStringLiteral("--tarvikflow-palette-check"), p(dir / "out" / "palette.txt")};
         },
         0,
         "palette.txt",
         {"TarvikFlow tools shown (", "  Input LAS/LAZ", "*", "Not airborne but listed: none",
          "TARVIKFLOW PALETTE CHECK RESULT: PASS"},
         nullptr,
         true},
        {"Create Tiles dialog on one cloud",
         [&](const fs::path& dir) {
             // The cloud is 420 x 300 m with 31500 points, and the dialog must cut it into at
             // least two files. The exact number is left open. This check writes no verdict file,
             // so the exit code and the tiles on disk are the evidence.
             writeCloud(dir / "cloud.las", 500000, 6000000, 420, 300);
             return QStringList{QStringLiteral("--tiles-dialog-test"), p(dir / "cloud.las"), p(dir / "project"),
                                QString()};
         },
         0,
         nullptr,
         {},
         [](const fs::path& dir) { EXPECT_GE(lasFilesIn(dir / "project" / "Standalone" / "Products" / "TiledPointCloud"), 2); },
         true},
        {"Create Tiles dialog after a collection that does not open",
         [&](const fs::path& dir) {
             // The same cloud as in the case before, so only the unreadable collection can explain
             // the different outcome: code 4 and no tile at all.
             writeCloud(dir / "cloud.las", 500000, 6000000, 420, 300);
             test::write_text_file(dir / "broken.tkp", "not a collection\n");
             return QStringList{QStringLiteral("--tiles-dialog-test"), p(dir / "cloud.las"), p(dir / "project"),
                                p(dir / "broken.tkp")};
         },
         4,
         nullptr,
         {},
         [](const fs::path& dir) { EXPECT_EQ(lasFilesIn(dir / "project" / "Standalone" / "Products" / "TiledPointCloud"), 0); },
         true},
        {"tile folder registered as a collection",
         [&](const fs::path& dir) {
             // The tiles lie side by side without sharing a point: a.las ends at 500098 and b.las
             // starts at 500100, the same 2 m step as inside each tile.
             writeCloud(dir / "tiles" / "a.las", 500000, 6000000, 100, 100);
             writeCloud(dir / "tiles" / "b.las", 500100, 6000000, 100, 100);
             return QStringList{QStringLiteral("--tiles-register-test"), p(dir / "tiles")};
         },
         0,
         nullptr,
         {},
         nullptr,
         true},
        {"tile folder with tiles in a subfolder only",
         [&](const fs::path& dir) {
             // The folder given holds no cloud directly, and code 4 shows that subfolders are not
             // searched for tiles.
             writeCloud(dir / "tiles" / "deeper" / "a.las", 500000, 6000000, 100, 100);
             return QStringList{QStringLiteral("--tiles-register-test"), p(dir / "tiles")};
         },
         4,
         nullptr,
         {},
         nullptr,
         true},
        {"live basemap in an empty window, then a raster in EPSG:32617",
         [&](const fs::path& dir) {
             // The raster is only added after the basemap is on, so the expected lines first
             // describe the placeholder CRS and then the change to EPSG:32617.
             writeRaster(dir / "dem.tif", 32617);
             // The path of the verdict file is passed, not a folder. The file ends without a line
             // feed, which is why this case and the next one close with false.
             return QStringList{QStringLiteral("--empty-basemap-test"), p(dir / "dem.tif"), p(dir / "out" / "basemap.txt")};
         },
         0,
         "basemap.txt",
         {"PASS Earth Imagery dialog opens in an empty project and accepts Add imagery",
          "PASS no 'load a layer first' message in an empty project", "PASS live basemap is on without any data",
          "PASS basemap uses the placeholder CRS until data are added", "basemap CRS before data: ",
          "PASS placeholder cleared after the first layer is added", "basemap CRS after raster: ",
          "PASS basemap follows the raster's CRS (EPSG:32617)"},
         [](const fs::path& dir) {
             // The picture's name is the whole verdict path with "_empty.png" added, so the ".txt"
             // stays in the middle.
             EXPECT_EQ(test::read_text_file(dir / "out" / "basemap.txt_empty.png").substr(0, 4), "\x89PNG");
         },
         false},
        {"live basemap, then a raster in another CRS: the basemap follows that one",
         [&](const fs::path& dir) {
             // Only the zone differs from the case before. A basemap that was fixed to EPSG:32617
             // would pass there and fail here.
             writeRaster(dir / "dem.tif", 32618);
             return QStringList{QStringLiteral("--empty-basemap-test"), p(dir / "dem.tif"), p(dir / "out" / "basemap.txt")};
         },
         0,
         "basemap.txt",
         {"PASS Earth Imagery dialog opens in an empty project and accepts Add imagery",
          "PASS no 'load a layer first' message in an empty project", "PASS live basemap is on without any data",
          "PASS basemap uses the placeholder CRS until data are added", "basemap CRS before data: ",
          "PASS placeholder cleared after the first layer is added", "basemap CRS after raster: EPSG:32618",
          "PASS basemap follows the raster's CRS (EPSG:32618)"},
         nullptr,
         false},
        {"CRS tools on four clouds without a CRS of their own",
         [&](const fs::path& dir) {
             // Four clouds of 50 x 50 points in a row, starting at 500000, 500100, 500200 and
             // 500300. Each starts 2 m after the last column of the one before it, so no points
             // coincide.
             for (int i = 0; i < 4; ++i)
                 writeCloud(dir / "clouds" / ("c" + std::to_string(i) + ".las"), 500000 + 100 * i, 4100000, 100, 100);
             return QStringList{QStringLiteral("--crs-tools-check"), p(dir / "clouds"), p(dir / "out")};
         },
         0,
         "crs_tools_check.txt",
         {"PASS 4 LAS/LAZ files for the check", "PASS a project is created", "PASS the layer panel lists the 4 files",
          "PASS Projection / CRS on 3 selected files assigns all 3 at once (3 assigned)",
          "PASS Projection / CRS on the collection assigns every file (4 of 4)",
          "PASS Auto from each LAS/LAZ uses the CRS assigned in the project (EPSG:32610)",
          "PASS a CRS field (e.g. the imagery CRS) suggests the assigned CRS first (",
          "PASS the imagery download uses the assigned CRS (EPSG:32610)", "PASS File > Project CRS... sets the project CRS",
          "PASS a file without a CRS of its own uses the project CRS (EPSG:26910)",
          "PASS Auto from each LAS/LAZ falls back to the project CRS for a file without one",
          "PASS New/clear empties the project CRS", "PASS the project CRS is saved with the project and restored on reopen",
          "PASS a tile keeps its source CRS (source: none in the file, EPSG:26910 assigned, tile: EPSG:26910",
          "RESULT PASS"},
         [](const fs::path& dir) {
             // The last PASS line speaks of a tile that keeps its source CRS, and this is the tile
             // it was read from.
             EXPECT_TRUE(fs::exists(dir / "out" / "crs_tile.laz"));
             // Every step reached the steps file as it was done.
             EXPECT_EQ(test::read_text_file(dir / "out" / "crs_tools_steps.txt"),
                       [&] {
                           // The steps file must equal the verdict file up to its closing RESULT
                           // PASS. The lambda is called on the spot to keep the text alive while
                           // it is cut. rfind takes the last occurrence, and if there were none it
                           // would return npos and the whole text would be compared.
                           std::string text = test::read_text_file(dir / "out" / "crs_tools_check.txt");
                           return text.substr(0, text.rfind("RESULT PASS"));
                       }());
         },
         true},
        {"CRS tools on three clouds",
         [&](const fs::path& dir) {
             // One file fewer than the check asks for. The first line fails, but the run goes on
             // through the later steps, which report 3 files, and the failure shows again in the
             // final line and the exit code.
             for (int i = 0; i < 3; ++i)
                 writeCloud(dir / "clouds" / ("c" + std::to_string(i) + ".las"), 500000 + 100 * i, 4100000, 100, 100);
             return QStringList{QStringLiteral("--crs-tools-check"), p(dir / "clouds"), p(dir / "out")};
         },
         5,
         "crs_tools_check.txt",
         {"FAIL 3 LAS/LAZ files for the check", "PASS a project is created", "PASS the layer panel lists the 3 files",
          "PASS Projection / CRS on the collection assigns every file (3 of 3)", "*", "RESULT FAIL"},
         nullptr,
         true},
        {"workflow loaded three times over a cloud",
         [&](const fs::path& dir) {
             writeCloud(dir / "cloud.las", 500000, 4100000, 60, 60);
             // The arguments are the cloud, the workflow, the number of rounds and the output
             // folder. TARVIK_DEFAULT_WORKFLOW has to expand to a string literal, since
             // QStringLiteral builds its data at compile time. After a passing run with no errors
             // the progress file must be gone.
             return QStringList{QStringLiteral("--workflow-load-loop-check"), p(dir / "cloud.las"),
                                QStringLiteral(TARVIK_DEFAULT_WORKFLOW), QStringLiteral("3"), p(dir / "out")};
         },
         0,
         "workflow_load_loop_check.txt",
         {"WORKFLOW LOAD LOOP RESULT: PASS | rounds 3 | parser exceptions 0 | editor exceptions 0"},
         [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "out" / "workflow_load_loop_progress.txt")); },
         true},
        {"a missing workflow loaded twice, no cloud",
         [&](const fs::path& dir) {
             // An earlier run's trail stays: the progress file is only appended to.
             test::write_text_file(dir / "out" / "workflow_load_loop_progress.txt", "earlier\n");
             // "2x" counts as 2, so text after the leading digits is ignored. A workflow that
             // cannot be read gives a parse error in each round, yet the result is PASS with 0
             // exceptions: the check fails on exceptions, not on reported errors.
             return QStringList{QStringLiteral("--workflow-load-loop-check"), QString(), p(dir / "missing.tfw"),
                                QStringLiteral("2x"), p(dir / "out")};
         },
         0,
         "workflow_load_loop_check.txt",
         {"round 1 parse error: ", "round 2 parse error: ",
          "WORKFLOW LOAD LOOP RESULT: PASS | rounds 2 | parser exceptions 0 | editor exceptions 0"},
         [](const fs::path& dir) {
             // Here the progress file is kept, unlike in the case before, where no round reported
             // an error.
             const std::string trail = test::read_text_file(dir / "out" / "workflow_load_loop_progress.txt");
             // rfind with position 0 can match only at the very start of the text, so this demands
             // that the earlier line is still there and that round 1 follows it directly.
             EXPECT_EQ(trail.rfind("earlier\nround 1 parse error: ", 0), 0u) << trail;
             // The line feed in front makes sure that round 2 starts a line of its own.
             EXPECT_NE(trail.find("\nround 2 parse error: "), std::string::npos) << trail;
         },
         true},
        {"no loads at all fails",
         [&](const fs::path& dir) {
             // Text without leading digits counts as 0 rounds. The verdict is FAIL although no
             // exception occurred, because a loop that never ran proves nothing.
             return QStringList{QStringLiteral("--workflow-load-loop-check"), QString(), p(dir / "missing.tfw"),
                                QStringLiteral("none"), p(dir / "out")};
         },
         5,
         "workflow_load_loop_check.txt",
         {"the number of rounds must be at least 1; 0 was given",
          "WORKFLOW LOAD LOOP RESULT: FAIL | rounds 0 | parser exceptions 0 | editor exceptions 0"},
         nullptr,
         true},
        {"negative rounds and a cloud that does not open fail without waiting",
         [&](const fs::path& dir) {
             // Plain text under a .las name, used both as cloud and as workflow. The expected
             // first line names -5 while the final line says rounds 0, so the negative number is
             // reported as given but no load is made.
             test::write_text_file(dir / "not_a_cloud.las", "plain text");
             return QStringList{QStringLiteral("--workflow-load-loop-check"), p(dir / "not_a_cloud.las"),
                                p(dir / "not_a_cloud.las"), QStringLiteral("-5"), p(dir / "out")};
         },
         5,
         "workflow_load_loop_check.txt",
         {"the number of rounds must be at least 1; -5 was given", "*",
          "WORKFLOW LOAD LOOP RESULT: FAIL | rounds 0 | parser exceptions 0 | editor exceptions 0"},
         nullptr,
         true},
        {"Quick Clip layer and cache on a 200 m cloud",
         [&](const fs::path& dir) {
             // 200 m at a 2 m step gives 100 points a side, 10000 in all. A quarter of them is 50
             // x 50 = 2500, and the 1600 points offered in the second drawing match a square of 40
             // x 40.
             writeCloud(dir / "cloud.las", 500000, 4100000, 200, 200);
             return QStringList{QStringLiteral("--quickclip-layer-check"), p(dir / "cloud.las"), p(dir / "out")};
         },
         0,
         "clip_layer_check.txt",
         // The middle quarter of 100 x 100 points, edges included.
         {"CLIP LAYER CHECK | source=cloud.las | resident=10000 | box_points=2500 | layer points=2500 | points "
          "appended=none | sources 1 -> 2 | layer ticked=yes | originals still ticked=yes | layer points "
          "visible=2500/2500 | layer within the box=yes | ",
          "CLIP LAYER CHECK | second drawing | source=cloud.las | offered=1600 | files written=1 | ",
          "CLIP LAYER CHECK RESULT: PASS | count matches=yes | every product point visible=yes"},
         [](const fs::path& dir) {
             const fs::path cache = dir / "out" / "Cache" / "QuickClip";
             // An unused product must not survive in the cache, whereas the expected text below
             // says that the product still in use was kept.
             EXPECT_FALSE(fs::exists(cache / "orphan_leftover_clip.laz"));
             const std::string text = test::read_text_file(dir / "out" / "clip_layer_check.txt");
             // These parts are looked for anywhere in the text, because they stand in the middle
             // of lines that the list above compares only by their beginning. The bars and line
             // feeds around them keep a value from matching as part of a longer one.
             for (const char* part : {"| names=cloud_clip.laz |", "| one product for the input only=yes |",
                                      "| first product kept=yes (folder=yes file=yes ticked=yes exists=yes) |",
                                      "| unused cache product removed=yes | used product kept=yes\n",
                                      "| usable as a tool input=yes | layer survives a tool result=yes | scoped=2500 "
                                      "after=2500 resident=10000\n"})
                 EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
             // The session's clip folders went when the check ended.
             for (const auto& entry : fs::directory_iterator(cache))
                 EXPECT_NE(entry.path().filename().string().rfind("clip_", 0), 0u) << entry.path();
         },
         true},
        {"Quick Clip layer on 400 points",
         [&](const fs::path& dir) {
             // 20 x 20 points, a twenty-fifth of the cloud above. That is too few for the check:
             // it ends with code 5 before any verdict file is written.
             writeCloud(dir / "cloud.las", 500000, 4100000, 40, 40);
             return QStringList{QStringLiteral("--quickclip-layer-check"), p(dir / "cloud.las"), p(dir / "out")};
         },
         5,
         nullptr,
         {},
         [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "out" / "clip_layer_check.txt")); },
         true},
        {"Quick Clip matrix without OpenGL: the 2D clips hold, the 3D rings cannot be drawn",
         [&](const fs::path& dir) {
             // Eight combinations come from 2D or 3D, box or polygon, and IN or OUT. The four in
             // 3D are the expected failures. The 2D box takes 1600 points inside, so outside must
             // hold 10000 - 1600 = 8400.
             writeCloud(dir / "cloud.las", 500000, 4100000, 200, 200);
             return QStringList{QStringLiteral("--quickclip-matrix-check"), p(dir / "cloud.las"), p(dir / "out")};
         },
         // Without OpenGL the 3D view cannot project the rings.
         5,
         "clip_matrix_check.txt",
         {"CLIP MATRIX CHECK | source=cloud.las | resident=10000 | combinations=8 | failures=4",
          "  2D box IN | selected=1600 (expected 1600) | layer=1600 | appended=none | visible alone=1600/1600 | "
          "drawn=1600 | alignment=0.00 px | PASS",
          "  2D polygon IN | selected=", "  2D box OUT | selected=8400 (expected 8400) | layer=8400 | appended=none | "
          "visible alone=8400/8400 | drawn=8400 | alignment=0.00 px | PASS",
          "  2D polygon OUT | selected=", "  3D box IN | ", "  3D polygon IN | ", "  3D box OUT | ", "  3D polygon OUT | ",
          "CLIP MATRIX CHECK RESULT: FAIL"},
         [](const fs::path& dir) {
             const std::string text = test::read_text_file(dir / "out" / "clip_matrix_check.txt");
             // The two polygon clips split the cloud between them.
             const auto count = [&](const std::string& head) {
                 // Reads the number that follows the given heading. stoi stops at the first
                 // character that is no digit, so the rest of the line does not matter. A missing
                 // heading gives -1, which cannot satisfy the checks below.
                 const std::size_t at = text.find(head);
                 return at == std::string::npos ? -1 : std::stoi(text.substr(at + head.size()));
             };
             // The exact split depends on how the polygon is drawn, so no fixed number is expected
             // for either side.
             const int in = count("2D polygon IN | selected="), out = count("2D polygon OUT | selected=");
             EXPECT_GT(in, 0);
             // Each point must be on exactly one side: one lost or counted twice at the polygon's
             // edge would change this sum.
             EXPECT_EQ(in + out, 10000) << text;
         },
         true},
        {"Cloud Metrics plots over a cloud, with Grid Metrics beside",
         [&](const fs::path& dir) {
             // 60 x 60 points reach from 500000 to 500118 in x and from 4100000 to 4100118 in y.
             // Both plots, squares of 20 m and 30 m, lie well inside, so neither can come out
             // empty. The rings repeat their first corner at the end, as GeoJSON requires of a
             // closed polygon.
             writeCloud(dir / "cloud.las", 500000, 4100000, 120, 120);
             test::write_text_file(
                 dir / "plots.geojson",
                 "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\",\"properties\":{\"Id\":1},"
                 "\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[500010,4100010],[500030,4100010],[500030,"
                 "4100030],[500010,4100030],[500010,4100010]]]}},{\"type\":\"Feature\",\"properties\":{\"Id\":2},"
                 "\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[500060,4100060],[500090,4100060],[500090,"
                 "4100090],[500060,4100090],[500060,4100060]]]}}]}\n");
             // The final line is expected without its verdict word, so for this case a failed
             // result shows in the exit code and not in the text.
             return QStringList{QStringLiteral("--cloudmetrics-plot-check"), p(dir / "cloud.las"),
                                p(dir / "plots.geojson"), p(dir / "out")};
         },
         0,
         "cloudmetrics_plot_check.txt",
         {"PASS cloud_metrics.csv was written", "PASS every plot receives points (2 of 2 plots, ",
          "PASS plot heights are heights above ground, not elevations (first plot zmean ",
          "PASS Cloud Metrics and Grid Metrics report the same ",
          "PASS a workflow saved with the old Grid Metrics percentiles opens with the shared default",
          "CLOUD METRICS PLOT CHECK RESULT: "},
         [](const fs::path& dir) {
             // The check writes this workflow itself to try out the old percentiles, and it stays
             // in the output folder afterwards.
             const std::string old = test::read_text_file(dir / "out" / "old_grid_percentiles.tfw");
             EXPECT_FALSE(old.empty());
         },
         true},
        {"Cloud Metrics plots over a cloud that does not open",
         [&](const fs::path& dir) {
             // Neither input exists here, not even the plots. The verdict names the cloud, so the
             // cloud is what the check reports first.
             return QStringList{QStringLiteral("--cloudmetrics-plot-check"), p(dir / "missing.las"),
                                p(dir / "plots.geojson"), p(dir / "out")};
         },
         5,
         "cloudmetrics_plot_check.txt",
         {"FAIL the point cloud opens", "CLOUD METRICS PLOT CHECK RESULT: FAIL"},
         nullptr,
         true},
        {"workflow display over a cloud that does not open",
         [&](const fs::path& dir) {
             // The workflow is a valid one, so the missing cloud is the only reason to fail.
             return QStringList{QStringLiteral("--tarvikflow-display-check"), p(dir / "missing.laz"),
                                QStringLiteral(TARVIK_DEFAULT_WORKFLOW), p(dir / "out")};
         },
         5,
         "tarvikflow_display_check.txt",
         // The box that says so is answered and recorded.
         {"*", "FAIL the point cloud opens", "RESULT FAIL"},
         nullptr,
         true},
        {"point colours of a plain cloud beside three coloured ones",
         [&](const fs::path& dir) {
             // 30 x 30 points without colours, from 500000 to 500058. The coloured cloud starts at
             // 500060, so the two are neighbours and do not overlap.
             writeCloud(dir / "plain.las", 500000, 4100000, 60, 60);
             std::vector<las::LasPoint> points;
             for (int y = 0; y < 60; y += 2)
                 for (int x = 0; x < 60; x += 2) {
                     las::LasPoint point = test::las_point_at((500060 + x) * 100, (4100000 + y) * 100, 100, 2);
                     // The cast is needed because braces do not allow an int to be narrowed
                     // silently. The largest red is 40000 + 100 * 58 = 45800, which fits 16 bits.
                     // Red rises to the east while green and blue stay fixed.
                     point.rgb = {static_cast<std::uint16_t>(40000 + 100 * x), 20000, 5000, 0};
                     points.push_back(point);
                 }
             // LAS point format 3 stores red, green and blue with each point, which format 1 used
             // by writeCloud does not.
             test::write_las_file(dir / "coloured.las", test::make_las_header(3, -1, 0.01), points);
             return QStringList{QStringLiteral("--point-color-check"), p(dir / "plain.las"), p(dir / "coloured.las"),
                                p(dir / "out")};
         },
         0,
         "point_color_check.txt",
         {"PASS three more files are added beside the first (4 sources)",
          // The two copies lie on the coloured cloud's points, which the
          // overlap removal keeps once: they hold no resident point of their own.
          "PASS each file starts as RGB when it carries colours and as Elevation otherwise (0:Elevation, 1:RGB, "
          "2:Elevation, 3:Elevation)",
          "PASS the Layers list shows every file (4 file rows)", "PASS the file's Properties shows 'Color by'",
          "PASS changing the colour of one file leaves every other file as it was",
          "PASS the views draw that file in its own colour and the others in theirs",
          "PASS a project-wide colour change made by a tool still reaches every file",
          "PASS removing two selected files removes both (2 selected, 2 files left)", "POINT COLOR CHECK RESULT: PASS"},
         [](const fs::path& dir) {
             // The check makes these two copies. Together with the plain and the coloured file
             // they give the 4 sources of the first expected line.
             EXPECT_TRUE(fs::exists(dir / "out" / "colour_check_a.laz"));
             EXPECT_TRUE(fs::exists(dir / "out" / "colour_check_b.laz"));
         },
         true},
        {"point colours with the same file twice",
         [&](const fs::path& dir) {
             // The same path is passed twice. The file already in the project is not added again,
             // so the check ends up with 3 sources where it needs 4.
             writeCloud(dir / "plain.las", 500000, 4100000, 60, 60);
             return QStringList{QStringLiteral("--point-color-check"), p(dir / "plain.las"), p(dir / "plain.las"),
                                p(dir / "out")};
         },
         5,
         "point_color_check.txt",
         {"FAIL three more files are added beside the first (3 sources)", "*", "POINT COLOR CHECK RESULT: FAIL"},
         nullptr,
         true},
        {"a clip added to the project of its source",
         [&](const fs::path& dir) {
             // 50 x 50 = 2500 points, all at even coordinates from 500000 to 500098.
             writeCloud(dir / "source.las", 500000, 4100000, 100, 100);
             // Points between the source's, so none is an overlap duplicate.
             writeCloud(dir / "clip.las", 500021, 4100021, 30, 30);
             // The clip has 15 x 15 = 225 points at odd coordinates. Its last one lies at 500021 +
             // 28 = 500049, which is the upper bound in the expected extent, and the clip lies
             // wholly inside the source.
             return QStringList{QStringLiteral("--import-add-check"), p(dir / "source.las"), p(dir / "clip.las"),
                                p(dir / "out")};
         },
         0,
         "import_add_check.txt",
         {"mode=resident | sources_before=1 | resident_before=2500", "added layer alone: visible=225 other_visible=0",
          "added_points=225 | x=[500021.000,500049.000] y=[4100021.000,4100049.000] | header x=[500021.000,500049.000] "
          "y=[4100021.000,4100049.000] | source x=[500000.000,500098.000] y=[4100000.000,4100098.000]",
          "normalized project: resident clip mean height ",
          "added=yes | sources_after=2 | originals_kept=yes | originals_ticked=yes | new_ticked=yes | same_transform=yes "
          "| in_place=yes | camera_unchanged=yes | duplicate_refused=yes | drawn_alone=yes",
          "IMPORT ADD CHECK RESULT: PASS | two sources=yes | both ticked=yes | no offset=yes | camera unchanged=yes | "
          "normalized project: elevation file=ok height file=ok"},
         [](const fs::path& dir) {
             // These facts stand further along in lines whose beginnings are compared above, so
             // they are searched for in the whole text.
             const std::string text = test::read_text_file(dir / "out" / "import_add_check.txt");
             EXPECT_NE(text.find("elevation file added=yes"), std::string::npos) << text;
             EXPECT_NE(text.find("height file written=yes added=yes"), std::string::npos) << text;
             EXPECT_NE(text.find("per-point arrays aligned=yes"), std::string::npos) << text;
             EXPECT_TRUE(fs::exists(dir / "out" / "hag_check_elevation.laz"));
             EXPECT_TRUE(fs::exists(dir / "out" / "hag_check_heights.laz"));
             // The check works on copies: beside the given files nothing new.
             std::vector<std::string> beside;
             // The loop relies on no order of the folder's entries, since directory_iterator
             // promises none. The names are sorted before they are compared.
             for (const auto& entry : fs::directory_iterator(dir))
                 beside.push_back(entry.path().filename().string());
             std::sort(beside.begin(), beside.end());
             // "out" is the only entry that the run may add to the two given clouds.
             EXPECT_EQ(beside, (std::vector<std::string>{"clip.las", "out", "source.las"}));
         },
         true},
        {"an added file reaching beyond its source",
         [&](const fs::path& dir) {
             writeCloud(dir / "source.las", 500000, 4100000, 100, 100);
             // This clip reaches 500081 + 28 = 500109, past the source's last column at 500098,
             // while its y range stays inside. It is still added with the same transform, so the
             // check's in_place and "no offset" answers alone turn to no and the run fails.
             writeCloud(dir / "clip.las", 500081, 4100021, 30, 30);
             return QStringList{QStringLiteral("--import-add-check"), p(dir / "source.las"), p(dir / "clip.las"),
                                p(dir / "out")};
         },
         5,
         "import_add_check.txt",
         {"mode=resident | sources_before=1 | resident_before=2500", "added layer alone: visible=225 other_visible=0",
          "added_points=225 | x=[500081.000,500109.000] ", "normalized project: ",
          "added=yes | sources_after=2 | originals_kept=yes | originals_ticked=yes | new_ticked=yes | same_transform=yes "
          "| in_place=no | ",
          "IMPORT ADD CHECK RESULT: FAIL | two sources=yes | both ticked=yes | no offset=no | "},
         nullptr,
         true},
        {"an import add check whose source file does not exist",
         [&](const fs::path& dir) {
             // Only the clip exists, so the check stops when it loads the source and writes a
             // single line.
             writeCloud(dir / "clip.las", 500021, 4100021, 30, 30);
             return QStringList{QStringLiteral("--import-add-check"), p(dir / "missing.las"), p(dir / "clip.las"),
                                p(dir / "out")};
         },
         5,
         "import_add_check.txt",
         {"IMPORT ADD CHECK RESULT: FAIL | loading the source file failed"},
         nullptr,
         true},
        {"colourisation from a synthetic image",
         [&](const fs::path& dir) { return QStringList{QStringLiteral("--colorize-check"), p(dir / "out" / "a" / "b")}; },
         0,
         "a/b/colorize_results.txt",
         {"PASS the synthetic imagery source is valid", "PASS the in-place colouring ran",
          "PASS three covered points and one outside the imagery (3 / 1)",
          "PASS the colours match the imagery pixels the points fall in",
          "PASS a point outside the imagery gets no colour", "PASS the cloud reports RGB once the colours are applied",
          "PASS the applied colours are not black"},
         nullptr,
         true},
        {"colourisation whose output folder is a file",
         [&](const fs::path& dir) {
             // A file stands where the output folder should be made. The check must give up with
             // code 4 and leave the file's content as it was.
             test::write_text_file(dir / "out", "a file where the folder should be");
             return QStringList{QStringLiteral("--colorize-check"), p(dir / "out")};
         },
         4,
         nullptr,
         {},
         [](const fs::path& dir) { EXPECT_EQ(test::read_text_file(dir / "out"), "a file where the folder should be"); },
         true},
        {"Catalog plan after two clouds are replaced by a third",
         [&](const fs::path& dir) {
             // The two clouds of the first project are neighbours, 100 m wide each. The check gets
             // their folder, not the single files, and reopens them as one project.
             writeCloud(dir / "first" / "a.las", 500000, 4100000, 100, 100);
             writeCloud(dir / "first" / "b.las", 500100, 4100000, 100, 100);
             // The third cloud lies 20 km further east and north, with 150 x 100 = 15000 points. A
             // plan or map that kept the bounds of the removed files would be far away from it.
             writeCloud(dir / "new.las", 520000, 4120000, 300, 200);
             return QStringList{QStringLiteral("--catalog-replace-check"), p(dir / "first"), p(dir / "new.las"),
                                p(dir / "out")};
         },
         0,
         "catalog_replace_check.txt",
         {"INFO reopened project: 2 file(s), ", "PASS the project's 2 point-cloud file(s) are removed",
          "INFO after removal: 0 file(s), streamed ", "INFO windows answered during the import: ",
          "INFO after import: added 1, 1 file(s), included in Catalog: ",
          "PASS Build Catalog tiles the imported point cloud: ", "INFO cloud local bounds [",
          "PASS the 2D map draws the ", "RESULT PASS"},
         [](const fs::path& dir) {
             EXPECT_EQ(test::read_text_file(dir / "out" / "replace_2d_map.png").substr(0, 4), "\x89PNG");
         },
         true},
    };
    for (const Case& c : cases) {
        // Adds the case's name to each failure message below, the ones from inside verify
        // included.
        SCOPED_TRACE(c.what);
        // A run without a project writes below the user's Documents.
        const test::ScopedHome home;
        // Declared after home, so it is destroyed first. Both last until the end of the turn,
        // which keeps the files in place while they are checked.
        test::TempDir dir;
        const QStringList arguments = c.arguments(dir.path());
        const auto match = tarvikScanStartOptions(arguments, false);
        // The match is dereferenced in the next lines, so the test has to stop here when the
        // option is not recognised.
        ASSERT_TRUE(match);
        ASSERT_TRUE(tarvikStartOptionEntry(*match->row).available) << match->row->option;
        const int code = tarvikRunStartOption(*match);
        // The report job mode leaves its job to any later modelling window.
        qunsetenv("TARVIK_ABA_REPORT_JOB");
        // A window left open would also be there in the next case, so this is checked after each
        // run, whatever its exit code was.
        EXPECT_EQ(mainWindowsAlive(), 0) << "the check's window outlived it";
        // Runs before the branch for cases without a result file, so those are verified too. The
        // temporary folder is still complete at this point.
        if (c.verify)
            c.verify(dir.path());
        if (!c.resultFile) {
            EXPECT_EQ(code, c.code);
            continue;
        }
        const fs::path result = dir / "out" / c.resultFile;
        // Ends the test with a plain failure before an absent file is read.
        ASSERT_TRUE(fs::exists(result));
        const std::string text = test::read_text_file(result);
        // Only a line that begins with FAIL counts, at the start of the text or after a line feed.
        // "RESULT FAIL" does not, as its FAIL stands later in the line.
        const bool failLine = text.rfind("FAIL ", 0) == 0 || text.find("\nFAIL ") != std::string::npos;
        // A code of -4 expects 4 with a failed line and 0 without one; 0 or a positive code is
        // expected exactly as given.
        EXPECT_EQ(code, c.code >= 0 ? c.code : failLine ? -c.code : 0) << text;
        // Needed before text.back() further down, which is undefined for an empty string.
        ASSERT_FALSE(text.empty());
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        // Takes in a last line without a line feed, as the basemap checks leave it. A text that
        // does end in a line feed adds no empty line, since start then equals its size.
        if (start < text.size())
            lines.push_back(text.substr(start));
        // Each expected line is the start of the line at its place; "*"
        // stands for any number of lines.
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            if (c.lines[i] == "*") {
                // The lines expected after "*" are counted from the end of the text. For "PASS ",
                // "*", "RESULT PASS" and 20 lines, at is 1 and rest is 1, so at jumps to 19 and
                // the last line is compared next. A second "*" in one case would be counted as a
                // line here, so each case may hold only one.
                const std::size_t rest = c.lines.size() - i - 1;
                // Equality is allowed, so "*" may stand for no line at all. Too few lines would
                // move at backwards over lines already compared.
                ASSERT_GE(lines.size(), at + rest) << text;
                at = lines.size() - rest;
                continue;
            }
            // Guards the access below when the file has fewer lines than expected.
            ASSERT_LT(at, lines.size()) << text;
            // Only the beginning is compared, so times, counts and messages that vary may follow
            // the expected text.
            EXPECT_EQ(lines[at].substr(0, c.lines[i].size()), c.lines[i]) << text;
            ++at;
        }
        // Every line has to be accounted for: an additional line at the end of the file fails here
        // even if all the expected ones matched.
        EXPECT_EQ(at, lines.size()) << text;
        EXPECT_EQ(text.back() == '\n', c.finalLineFeed) << text;
    }
}

// Tests the reading of the job text on its own, without running a job or opening a window.
TEST(SelfCheckRows, ReportJobModeTakesOnlyExactKeysTheLastOneWinning)
{
    // The job text and the values expected for the "project=" and "out=" keys; a key that is not
    // found is expected to give an empty value.
    struct Case {
        const char* text;
        const char* project;
        const char* out;
    };
    // Blanks, tabs and carriage returns are trimmed from the line and from the value. The last
    // matching line wins even when it has no value, so "out=" after "out=/a" clears it. "out = ",
    // "Project=", "OUT=" and "# out=" do not begin with the exact key and are passed over. Only
    // the key's own equals sign separates, which is why "/x=y" stays whole.
    const Case cases[] = {
        {"project=/p\nout=/o\n", "/p", "/o"},
        {"  project= /p \n\tout=\t/o\t\n", "/p", "/o"},
        {"project=/p\r\nout=/o\r\n", "/p", "/o"},
        {"out=/a\nout=/b\n", "", "/b"},
        {"out=/a\nout=\n", "", ""},
        {"out = /o\nProject=/p\nOUT=/x\n# out=/y\n", "", ""},
        {"out=/x=y", "", "/x=y"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        // A null QString compares equal to an empty one, so either may be returned for a key that
        // is absent.
        EXPECT_EQ(tarvikAbaJobModeValue(text, QStringLiteral("project=")), QString::fromUtf8(c.project));
        EXPECT_EQ(tarvikAbaJobModeValue(text, QStringLiteral("out=")), QString::fromUtf8(c.out));
    }
}

// Fills a whole image with one colour at a time, so a colour counts for all of its pixels or for
// none, and the result can be worked out by hand.
TEST(SelfCheckRows, ForesterMarkerCountsAmberPixelsOutsideTheButton)
{
    struct Case {
        QColor colour;
        bool amber;
    };
    // The rows sit on both sides of the limits: red 216 counts and 215 does not, green 156 counts
    // and 155 does not, blue 129 counts and 130 does not. 230, 220, 40 satisfies each of those
    // limits and is refused only for its difference of 10 between red and green.
    const Case cases[] = {
        {QColor(255, 200, 40), true},   // the marker's own amber
        {QColor(216, 156, 129), true},  // the class's far corner
        {QColor(215, 156, 40), false},  // red below 216
        {QColor(255, 155, 40), false},  // green below 156
        {QColor(255, 245, 40), false},  // green above 244
        {QColor(255, 200, 130), false}, // blue 130
        {QColor(230, 220, 40), false},  // red and green too close: yellow
        {QColor(255, 255, 255), false},
    };
    for (const Case& c : cases) {
        // 10 x 10 = 100 pixels. The second rectangle used below is 4 wide and 10 high, so it
        // covers columns 0 to 3 and takes away 40, leaving 60.
        QImage image(10, 10, QImage::Format_ARGB32);
        image.fill(c.colour);
        // A default QRect is empty and leaves out nothing, so all 100 pixels are looked at.
        EXPECT_EQ(tarvikForesterAmberPixels(image, QRect()), c.amber ? 100 : 0) << c.colour.name().toStdString();
        // The button's rectangle (edges included) never counts.
        EXPECT_EQ(tarvikForesterAmberPixels(image, QRect(0, 0, 4, 10)), c.amber ? 60 : 0);
    }
}

// Checks the report's complete text for given entries, and then how the entries are picked from
// the lists of an editor.
TEST(SelfCheckRows, PaletteCheckNamesExactlyTheExcludedEntriesOfTheFirstPalette)
{
    // listed is the text after "Not airborne but listed: ", with the names in the order in which
    // the entries have them.
    struct Case {
        QStringList entries;
        bool passed;
        const char* listed;
    };
    // The second row holds two excluded names between allowed ones and expects just these two. The
    // empty palette fails although it lists nothing excluded, so an editor without any tools
    // cannot pass by accident.
    const Case cases[] = {
        {{"Input LAS/LAZ"}, true, "none"},
        {{"Input LAS/LAZ", "Plugin Tool", "DTM", "Task"}, false, "Plugin Tool, Task"},
        // Exact names only: more text or another case is no excluded name.
        {{"Input LAS/LAZ", "Plugin Tools", "tree health"}, true, "none"},
        {{}, false, "none"},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a report function that never set it
        // would be noticed.
        bool passed = !c.passed;
        const QString text = tarvikFlowPaletteReport(c.entries, passed);
        EXPECT_EQ(passed, c.passed) << text.toStdString();
        // The expected report is built from the same entries: the count, each entry indented by
        // two blanks on its own line, the excluded names and the verdict. Comparing the full text
        // also fixes the order of the lines and the final line feed.
        QString expected = QStringLiteral("TarvikFlow tools shown (%1):\n").arg(c.entries.size());
        for (const QString& entry : c.entries)
            expected += QStringLiteral("  ") + entry + QLatin1Char('\n');
        expected += QStringLiteral("Not airborne but listed: ") + QLatin1String(c.listed) + QLatin1Char('\n');
        expected += QStringLiteral("TARVIKFLOW PALETTE CHECK RESULT: ") +
                    (c.passed ? QStringLiteral("PASS") : QStringLiteral("FAIL")) + QLatin1Char('\n');
        EXPECT_EQ(text, expected);
    }
    // Fixes the length of the list, so adding or removing an excluded name has to be matched by a
    // change here.
    EXPECT_EQ(tarvikFlowPaletteExcludedNames().size(), 19);

    // The first list that offers the input is the palette; a later one is not.
    QWidget editor;
    // The lists are children of editor, which deletes them when it goes out of scope. Their order
    // of creation matters: the first lacks "Input LAS/LAZ" and must be skipped, the second is to
    // be found, and the third must be ignored although it has the input too.
    auto* other = new QListWidget(&editor);
    other->addItems({QStringLiteral("Road detection")});
    auto* palette = new QListWidget(&editor);
    palette->addItems({QStringLiteral("Input LAS/LAZ"), QStringLiteral("DTM")});
    auto* second = new QListWidget(&editor);
    second->addItems({QStringLiteral("Input LAS/LAZ"), QStringLiteral("Plugin Tool")});
    EXPECT_EQ(tarvikFlowPaletteEntries(&editor), (QStringList{QStringLiteral("Input LAS/LAZ"), QStringLiteral("DTM")}));
    // Without an editor there are no entries, and the call must not touch the null pointer.
    EXPECT_TRUE(tarvikFlowPaletteEntries(nullptr).isEmpty());
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

// Builds a graph without links, one box for each position in the order given, so that nodes[i] is
// the i-th position. All boxes have the same task type, as only their places are measured.
WorkflowGraph boxesAt(std::initializer_list<std::pair<float, float>> positions)
{
    WorkflowGraph graph;
    for (const auto& [x, y] : positions)
        graph.add_node(WorkflowTaskType::Dtm, x, y);
    return graph;
}

// Tests the measuring function on small graphs placed by hand, apart from the check that runs it
// on a real editor.
TEST(SelfCheckRows, ArrangeMeasureCountsOverlapsGapsAndBackwardLinks)
{
    // wrongGaps counts the distances between neighbours that differ from the regular step, both
    // down a column and from one column to the next.
    struct Case {
        const char* what;
        WorkflowGraph graph;
        int columns, overlaps, wrongGaps;
    };
    // The regular steps are 178 down a column and 310 between columns, with half a unit of
    // tolerance. At 0, 178.4 and 356 both gaps are only 0.4 off and pass, while 357 makes the
    // second gap 179 and counts once. 309.6 and 310.4 both round to 310 and form one column. A box
    // is 250 wide, so at 250 two boxes touch without overlapping and at 249 they overlap; both
    // distances are still wrong gaps, being short of 310.
    const Case cases[] = {
        {"empty", boxesAt({}), 0, 0, 0},
        {"one column 178 apart", boxesAt({{0, 0}, {0, 178}, {0, 356}}), 1, 0, 0},
        {"one gap a unit off", boxesAt({{0, 0}, {0, 178}, {0, 357}}), 1, 0, 1},
        {"within half a unit", boxesAt({{0, 0}, {0, 178.4f}, {0, 356}}), 1, 0, 0},
        {"columns 310 and 311 apart", boxesAt({{0, 0}, {310, 0}, {621, 0}}), 3, 0, 1},
        {"x rounded into one column", boxesAt({{309.6f, 0}, {310.4f, 178}}), 1, 0, 0},
        {"boxes touching", boxesAt({{0, 0}, {250, 0}}), 2, 0, 1},
        {"boxes overlapping", boxesAt({{0, 0}, {249, 0}}), 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FlowArrangeMeasure m = tarvikMeasureFlowArrangement(c.graph);
        EXPECT_EQ(m.boxes, static_cast<int>(c.graph.nodes.size()));
        EXPECT_EQ(m.columns, c.columns);
        EXPECT_EQ(m.overlaps, c.overlaps);
        EXPECT_EQ(m.wrongGaps, c.wrongGaps);
        // None of these graphs has a link, so nothing can run backwards yet.
        EXPECT_EQ(m.backwardLinks, 0);
    }

    // A link between boxes of the same x runs backwards; one to a missing box
    // is not counted.
    WorkflowGraph graph = boxesAt({{0, 0}, {0, 178}, {310, 0}});
    // From x 0 to x 310, so this link runs forwards and the count stays 0.
    graph.links.push_back({graph.nodes[0].id, graph.nodes[2].id, "", ""});
    EXPECT_EQ(tarvikMeasureFlowArrangement(graph).backwardLinks, 0);
    // The three links are judged together. Boxes 0 and 1 share x 0, which counts once; no box has
    // the id 999, so that link is skipped; and the way back from x 310 to x 0 counts once more,
    // which makes 2.
    graph.links.push_back({graph.nodes[0].id, graph.nodes[1].id, "", ""});
    graph.links.push_back({graph.nodes[2].id, 999, "", ""});
    graph.links.push_back({graph.nodes[2].id, graph.nodes[0].id, "", ""});
    EXPECT_EQ(tarvikMeasureFlowArrangement(graph).backwardLinks, 2);
}

// The editor arranges its boxes on load, on a box added from the palette, on
// delete, on the button and on the template, and keeps a box dragged by hand
// where it is put: every line of the check passes.
TEST(SelfCheckRows, ArrangeCheckMeasuresEveryStepAndPicturesTheEditor)
{
    test::TempDir dir;
    // The row is scanned and run like those in the table above. It has a test of its own because
    // its lines are looked up by their order and not compared one by one.
    const auto match = tarvikScanStartOptions(
        {QStringLiteral("--tarvikflow-arrange-check"), QStringLiteral(TARVIK_DEFAULT_WORKFLOW),
         QString::fromStdString((dir / "out").string())},
        false);
    // Stops before the match is dereferenced.
    ASSERT_TRUE(match);
    const int code = tarvikRunStartOption(*match);
    EXPECT_EQ(code, 0);
    const std::string text = test::read_text_file(dir / "out" / "tarvikflow_arrange_check.txt");
    // Each search starts at the line found last, so the steps must appear in this order, with
    // other lines allowed between them. The box counts follow the steps: 9 loaded, 10 after the
    // drop, and 9 again after the delete.
    std::size_t at = 0;
    for (const char* line :
         {"PASS the workflow loads: default_template.tfw\n", "PASS loaded workflow: 9 boxes in ",
          "PASS a box dropped from the palette is added (10 boxes)\n",
          "PASS after a box is added from the palette: 10 boxes",
          "PASS a box dragged with the mouse stays where it is put (moved ", "PASS after a box is deleted: 9 boxes",
          "PASS after the Arrange button: 9 boxes", "PASS default template: 9 boxes in "}) {
        const std::size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << text;
        // A missing line leaves at where it was. The remaining lines can then still be found, and
        // one missing step does not make all the later ones fail as well.
        if (found != std::string::npos)
            at = found;
    }
    // With the blank after it, this finds failed steps at any place in the text but not a closing
    // "RESULT FAIL", which the next check rules out.
    EXPECT_EQ(text.find("FAIL "), std::string::npos) << text;
    // The line feeds on both sides demand that the verdict is a line of its own.
    EXPECT_NE(text.find("\nRESULT PASS\n"), std::string::npos) << text;
    // One picture for each stage, told apart by number. Only the four signature bytes are
    // compared, so the content of the pictures is not judged here.
    for (const char* name : {"arrange_1_loaded.png", "arrange_2_box_added.png", "arrange_3_box_dragged.png",
                             "arrange_4_arrange_button.png", "arrange_5_template.png"})
        EXPECT_EQ(test::read_text_file(dir / "out" / name).substr(0, 4), "\x89PNG") << name;
}

} // namespace
} // namespace tarvik
