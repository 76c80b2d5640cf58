// The imagery colouring dialog, large-file loading and forest frame-rate
// self-check rows run as the program runs them: the command line scanned, the
// row's entry called on a freshly built main window, and the exit code and
// result file that come out.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QStringList>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <iostream>
#include <string>
#include <vector>

#include "app/start_options.h"
#include "desktop/start_option_dispatch.h"
#include "pointcloud/las_header_cache.h"
#include "selfcheck/colorize_gui_test.h"
#include "selfcheck/forest_fps_stand.h"
#include "selfcheck/large_load_check.h"
#include "self_check_rows_support.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::mainWindowsAlive;
using test::qpath;
using test::runRowInProcess;
using test::splitLines;

// A copy of a shared sample file in `dir`; empty (and a note) when the
// samples are absent.
fs::path sampleCopy(const std::string& name, const fs::path& dir)
{
    const fs::path source = test::shared_data_file(name);
    if (!fs::exists(source)) {
        std::cout << "[  SKIPPED ] sample data file '" << name << "' not found (../shared/data is absent)\n";
        return {};
    }
    fs::create_directories(dir);
    fs::copy_file(source, dir / name);
    return dir / name;
}

// A three-band 8-bit GeoTIFF of 1 m cells over (x0, y0)-(x0 + width,
// y0 + height) in `epsg`, red rising to the east and green to the north.
void writeImagery(const fs::path& path, int epsg, double x0, double y0, int width, int height)
{
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    ASSERT_NE(driver, nullptr);
    GDALDataset* raster = driver->Create(path.c_str(), width, height, 3, GDT_Byte, nullptr);
    ASSERT_NE(raster, nullptr);
    double transform[6] = {x0, 1.0, 0.0, y0 + height, 0.0, -1.0};
    raster->SetGeoTransform(transform);
    OGRSpatialReference crs;
    crs.importFromEPSG(epsg);
    raster->SetSpatialRef(&crs);
    std::vector<unsigned char> cells(static_cast<std::size_t>(width) * height);
    for (int band = 1; band <= 3; ++band) {
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column)
                cells[static_cast<std::size_t>(row) * width + column] = static_cast<unsigned char>(
                    band == 1 ? column * 255 / width : band == 2 ? (height - row) * 255 / height : 60);
        EXPECT_EQ(raster->GetRasterBand(band)->RasterIO(GF_Write, 0, 0, width, height, cells.data(), width, height,
                                                        GDT_Byte, 0, 0),
                  CE_None);
    }
    GDALClose(raster);
}

// The dialog filled and started from its option on a real forest plot and an
// image over it in the plot's CRS: the copy is written and nothing asks. With
// imagery that does not exist the dialog refuses, the refusal is answered and
// fails the run, the dialog is closed and no copy appears; an earlier copy in
// the output folder is cleared first and does not count.
TEST(SelfCheckRowsColourLoadStand, ColorizeGuiTestWritesTheCopyFromTheDialogOrReportsWhyNot)
{
    const test::ScopedHome home;
    test::TempDir dir;
    const fs::path cloud = sampleCopy("MixedConifer.laz", dir / "in");
    if (cloud.empty())
        return;
    // MixedConifer spans x 481260-481350 and y 3812921-3813011 in EPSG:26912.
    writeImagery(dir / "in" / "ortho.tif", 26912, 481250.0, 3812910.0, 110, 110);
    struct Case {
        const char* what;
        fs::path imagery;
        int code;
    };
    for (const Case& c : {Case{"imagery over the cloud", dir / "in" / "ortho.tif", 0},
                          Case{"imagery missing", dir / "in" / "missing.tif", 4}}) {
        SCOPED_TRACE(c.what);
        // The passing run writes into the folder of its own inputs, as a user
        // may name it: the cloud, the imagery and the user's other files stay.
        const fs::path out = c.code == 0 ? dir / "in" : dir / "out_missing" / "colorized";
        const fs::path result = dir / (c.code == 0 ? "ok" : "missing") / "colorize_gui.txt";
        const fs::path copy = out / "MixedConifer_colorized.laz";
        fs::create_directories(out);
        test::write_text_file(copy, std::string(4000, 'x')); // an earlier run's copy
        const fs::path own = out / "field_notes.txt";
        test::write_text_file(own, "plot 7");
        const int code = runRowInProcess({QStringLiteral("--colorize-gui-test"), qpath(cloud), qpath(c.imagery), qpath(out),
                                    QStringLiteral("EPSG:26912"), qpath(result)});
        EXPECT_EQ(code, c.code);
        const std::string text = test::read_text_file(result);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n') << "the result file ends without a line feed";
        const std::vector<std::string> lines = splitLines(text);
        ASSERT_GE(lines.size(), 3u) << text;
        EXPECT_EQ(lines[0], "dialog configured");
        EXPECT_EQ(lines[1], "clicked Apply colours to the loaded point cloud");
        EXPECT_EQ(test::read_text_file(own), "plot 7") << "only the check's own copy is cleared";
        EXPECT_TRUE(fs::exists(cloud) && fs::exists(dir / "in" / "ortho.tif")) << "the inputs stay";
        if (c.code == 0) {
            ASSERT_EQ(lines.size(), 3u) << text;
            const std::string head = "output created: " + copy.string() + " (";
            EXPECT_EQ(lines[2].rfind(head, 0), 0u) << text;
            EXPECT_GT(fs::file_size(copy), 1000u);
            EXPECT_EQ(lines[2].find(" bytes) after "), head.size() + std::to_string(fs::file_size(copy)).size())
                << text;
            LasHeaderInfo header;
            std::string error;
            ASSERT_TRUE(read_las_header_cached(copy, header, error)) << error;
            EXPECT_EQ(header.point_count, 37657u);
        } else {
            EXPECT_FALSE(fs::exists(copy)) << "the earlier copy is cleared and none is written";
            ASSERT_EQ(lines.size(), 5u) << text;
            EXPECT_EQ(lines[2], "dialog closed: the run did not start within " +
                                    std::to_string(kColorizeGuiDialogBoundMs) + " ms of the click");
            EXPECT_EQ(lines[3].rfind("output MISSING: " + copy.string() + " (0 bytes) after ", 0), 0u) << text;
            EXPECT_EQ(lines[4], "message box: Colorize: Select a valid imagery raster or "
                                "georeferenced imagery layer.");
        }
    }
}

// Clearing the earlier copy removes that one regular file and refuses an
// input or a folder of that name.
TEST(SelfCheckRowsColourLoadStand, ColorizeGuiTestClearsOnlyItsOwnCopy)
{
    test::TempDir dir;
    const fs::path copy = dir / "plot_colorized.laz";
    const fs::path other = dir / "plot.laz";
    test::write_text_file(other, "cloud");
    EXPECT_TRUE(tarvikClearColorizeGuiOutput(qpath(copy), {qpath(other)})) << "nothing to clear";
    test::write_text_file(copy, "old");
    EXPECT_FALSE(tarvikClearColorizeGuiOutput(qpath(copy), {qpath(copy)})) << "an input is never removed";
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(tarvikClearColorizeGuiOutput(qpath(copy), {qpath(other)}));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(other));
    fs::create_directories(copy / "inner");
    EXPECT_FALSE(tarvikClearColorizeGuiOutput(qpath(copy), {}));
    EXPECT_TRUE(fs::exists(copy / "inner"));
}

TEST(SelfCheckRowsColourLoadStand, LargeLoadMemoryBoundIsStrictAndCountsDrawnPixelsOnTheGrid)
{
    struct MemoryCase {
        const char* what;
        double peak, available;
        bool holds;
    };
    const MemoryCase memory[] = {
        {"well below", 2.0, 16.0, true},
        {"just below 85 %", 13.59, 16.0, true},
        {"exactly 85 %", 0.85 * 16.0, 16.0, false},
        {"above", 15.0, 16.0, false},
        {"counters unreadable, free memory known", 0.0, 0.5, true},
        {"nothing known", 0.0, 0.0, false},
    };
    for (const MemoryCase& c : memory)
        EXPECT_EQ(tarvikLargeLoadMemoryHolds(c.peak, c.available), c.holds) << c.what;

    struct PixelCase {
        const char* what;
        QSize size;
        std::vector<QPoint> dark;
        int drawn;
    };
    const PixelCase pixels[] = {
        {"blank", {9, 9}, {}, 0},
        {"one pixel on the grid", {9, 9}, {{3, 6}}, 1},
        {"one pixel between grid lines", {9, 9}, {{4, 4}}, 0},
        // The reference itself is dark: every grid pixel (0, 3, 6 by 0, 3, 6) differs.
        {"reference differs", {9, 9}, {{2, 2}}, 9},
        {"first row and column count", {9, 9}, {{0, 0}, {0, 8}}, 1},
        {"too small to sample", {2, 2}, {{0, 0}}, 0},
    };
    for (const PixelCase& c : pixels) {
        QImage frame(c.size, QImage::Format_ARGB32);
        frame.fill(QColor(200, 220, 240));
        for (const QPoint& at : c.dark)
            frame.setPixel(at, qRgb(10, 20, 30));
        EXPECT_EQ(tarvikLargeLoadDrawnPixels(frame), c.drawn) << c.what;
    }

    struct HeldCase {
        const char* what;
        std::uint64_t overview, registered, zoomed2D, zoomed3D;
        bool whole;
    };
    const HeldCase held[] = {
        {"every point held throughout", 37657, 37657, 37657, 37657, true},
        {"a sample at the overview", 500000, 12000000, 500000, 500000, false},
        {"the 2D zoom read more", 500000, 12000000, 900000, 500000, false},
        {"whole only after zooming", 500000, 600000, 600000, 600000, false},
        {"nothing registered", 0, 0, 0, 0, false},
    };
    for (const HeldCase& c : held)
        EXPECT_EQ(tarvikLargeLoadHeldWhole(c.overview, c.registered, c.zoomed2D, c.zoomed3D), c.whole) << c.what;

    const double now = tarvikProcessMemoryGb();
    EXPECT_GT(now, 0.0);
    EXPECT_GE(tarvikProcessPeakMemoryGb(), now);
}

// One full run on a real plot (about 70 s of fixed waits). The plot is small
// enough to be held whole, so zooming in has nothing more to read: that step
// is skipped with its reason, and every assertion passes. The 3D view draws
// only where OpenGL is available: on the offscreen platform of the test
// programs it cannot, and that line alone may fail there.
TEST(SelfCheckRowsColourLoadStand, LargeLoadCheckMeasuresAPlotFromItsOption)
{
    const test::ScopedHome home;
    test::TempDir dir;
    const fs::path cloud = sampleCopy("MixedConifer.laz", dir / "in");
    if (cloud.empty())
        return;
    const fs::path out = dir / "out" / "large";
    const int code = runRowInProcess({QStringLiteral("--large-load-check"), qpath(cloud), qpath(out)});
    const std::string text = test::read_text_file(out / "large_load_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 12u) << text;
    EXPECT_EQ(text.back(), '\n');
    const bool offscreen = QGuiApplication::platformName() == QStringLiteral("offscreen");
    const std::size_t failed = text.find("FAIL ");
    if (!offscreen || failed == std::string::npos) {
        EXPECT_EQ(code, 0) << text;
        EXPECT_EQ(lines.back(), "RESULT PASS") << text;
        EXPECT_EQ(failed, std::string::npos) << text;
    } else {
        EXPECT_EQ(code, 5) << text;
        EXPECT_EQ(text.substr(failed, 30), "FAIL the 3D view draws the clo") << text;
        EXPECT_EQ(text.find("FAIL ", failed + 1), std::string::npos) << "no other line may fail\n" << text;
    }
    const std::vector<std::string> heads = {
        "INFO MixedConifer.laz: 0.00 GB, 0.0 million points (header read)",
        "INFO opened in ",
        "PASS the file opens (0.0 million points shown)",
        "PASS all 0.0 million points of the file are registered (0.0 million)",
        "PASS the extent shown matches the file's (X 481260.0-481350.0, Y 3812921.1-3813011.0)",
        "PASS the memory stays within what the computer has (peak ",
        "the 3D view draws the cloud (",
        "INFO 2D zoomed in: 0.04 million points resident (0.04 at the overview)",
        "INFO 3D zoomed in: 0.04 million points resident",
        "SKIP zooming in reads more detail of the part in view (2D 0.04 M, 3D 0.04 M points, from 0.04 M at the "
        "overview): the file fits the resident budget, all 37657 points are held at the overview",
        "INFO memory at the end ",
    };
    std::size_t at = 0;
    for (const std::string& head : heads) {
        bool found = false;
        for (; at < lines.size() && !found; ++at) {
            const std::string& line = lines[at];
            found = head.rfind("the 3D", 0) == 0
                        ? line.rfind("PASS " + head, 0) == 0 || (offscreen && line.rfind("FAIL " + head, 0) == 0)
                        : line.rfind(head, 0) == 0;
        }
        EXPECT_TRUE(found) << "missing line: " << head << "\n" << text;
    }
    EXPECT_EQ(text.find("INFO message: "), std::string::npos) << "no message box while opening\n" << text;
    for (const char* name : {"large_2d.png", "large_3d.png", "large_2d_zoomed.png", "large_3d_closer.png"})
        EXPECT_EQ(test::read_text_file(out / name).substr(0, 4), "\x89PNG") << name;
}

TEST(SelfCheckRowsColourLoadStand, ForestFpsMedianTakesTheUpperMiddle)
{
    struct Case {
        std::vector<double> times;
        double median;
    };
    const Case cases[] = {
        {{}, 0.0},
        {{7.5}, 7.5},
        {{3.0, 1.0}, 3.0},      // even count: the upper middle
        {{5.0, 1.0, 9.0}, 5.0}, // unsorted
        {{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 7.0}, // the 7th smallest of 12
        {{8, 1, 7, 2, 6, 3, 5, 4}, 5.0},                // the 5th smallest of 8
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikFpsMedian(c.times), c.median) << c.times.size();
}

// The stand over a 90 m plot in the scene's frame: a jittered grid of about 7,700 trees, numbered
// in creation order, 20-45 m tall with crowns in proportion, the same in
// every run, and lengths in the scene's frame.
TEST(SelfCheckRowsColourLoadStand, ForestFpsStandPlantsAJitteredGridOverTheExtent)
{
    // The scene's frame: the plot shifted near the origin.
    const double minX = -45.0, minY = -44.9, maxX = 45.0, maxY = 45.1;
    const double f = std::sqrt(90.0 * 90.0 / 7700.0);
    const auto positions = [f](double lo, double hi) {
        int count = 0;
        for (double g = lo + f / 2.0; g < hi; g += f)
            ++count;
        return count;
    };
    const std::size_t expected = static_cast<std::size_t>(positions(minX, maxX)) * positions(minY, maxY);
    for (const double scale : {1.0, 100.0, 0.0}) {
        SCOPED_TRACE(scale);
        const double s = std::max(scale, 1e-6);
        // A zero scale is taken as 1e-6; the stand is then laid out in metres
        // and only the tree sizes shrink.
        const double e = scale == 0.0 ? 1.0 : s;
        const auto trees = tarvikFpsSyntheticStand(minX * e, minY * e, maxX * e, maxY * e, scale);
        ASSERT_EQ(trees.size(), expected);
        EXPECT_GT(trees.size(), 7000u);
        const double fs = f * e;
        const int columns = positions(minX, maxX);
        for (std::size_t i = 0; i < trees.size(); ++i) {
            const TarvikTreeAttribute& tree = trees[i];
            ASSERT_EQ(tree.tree_id, i + 1);
            const double gx = minX * e + fs / 2.0 + static_cast<double>(i % columns) * fs;
            const double gy = minY * e + fs / 2.0 + static_cast<double>(i / columns) * fs;
            ASSERT_LE(std::abs(tree.x - gx), 0.35 * fs + 0.05 * e) << i;
            ASSERT_LE(std::abs(tree.y - gy), 0.35 * fs + 0.05 * e) << i;
            const double height = tree.HMAX / s;
            ASSERT_GE(height, 20.0 - 1e-4);
            ASSERT_LT(height, 45.0 + 1e-4);
            EXPECT_EQ(tree.height, tree.HMAX);
            EXPECT_NEAR(tree.CRAD, 0.13 * tree.HMAX, 1e-5 * tree.HMAX);
            EXPECT_NEAR(tree.CBH, 0.4 * tree.HMAX, 1e-5 * tree.HMAX);
        }
        // The first tree takes the first three numbers of the seeded source,
        // each made of two successive outputs.
        std::mt19937 random(7);
        double u[3];
        for (double& value : u) {
            const std::uint64_t a = random(), b = random();
            value = static_cast<double>(b * 2097152u + a / 2048u) / 9007199254740992.0;
        }
        EXPECT_NEAR(trees[0].x, minX * e + fs / 2.0 + (0.7 * u[0] - 0.35) * fs, 0.05 * e);
        EXPECT_NEAR(trees[0].y, minY * e + fs / 2.0 + (0.7 * u[1] - 0.35) * fs, 0.05 * e);
        EXPECT_NEAR(trees[0].HMAX, (20.0 + 25.0 * u[2]) * s, 1e-4 * s);
        const auto again = tarvikFpsSyntheticStand(minX * e, minY * e, maxX * e, maxY * e, scale);
        ASSERT_EQ(again.size(), trees.size());
        EXPECT_EQ(again.back().x, trees.back().x);
        EXPECT_EQ(again.back().HMAX, trees.back().HMAX);
    }
}

} // namespace
} // namespace tarvik
