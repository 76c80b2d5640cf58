// Colorize from imagery: the OK check and copy names, the in-place colouring
// of resident points, a colorized copy of a real LAS 1.2 file, and the
// registration of the copy with its background .lax.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QProgressDialog>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_spatialref.h>

#include "pointcloud/las_loading.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/text_to_las.h"
#include "pointcloud/point_cloud.h"
#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "project/window_test_support.h"
#include "support/test_support.h"
#include "tools/colorize_tool.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ModalAnswerer;
using test::TempDir;

// Requests, expected message texts and expected log lines all get their paths through this one
// conversion, so a comparison fails only when the tool itself changes the spelling of a path.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

using test::LoggedWindow;

// True when a log line starts with `head`.
bool loggedStart(const LoggedWindow& l, const QString& head) { return !l.firstStartingWith(head).isEmpty(); }

// A 3-band Byte GeoTIFF of value 200 over [x0, x0 + 100] x [y0, y0 + 100], 1 m pixels.
void writeImagery(const fs::path& path, double x0, double y0)
{
    // GDALGetDriverByName finds "GTiff" only after the drivers are registered, so this has to come
    // first.
    ensure_gdal_registered();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 100, 100, 3, GDT_Byte, nullptr);
    ASSERT_NE(ds, nullptr);
    // The origin is the top-left corner and the pixel height is negative, so row 0 is the
    // northernmost metre. With y0 = 3812915 the top edge lies at 3813015 and row 99 ends at y0.
    double gt[6] = {x0, 1.0, 0.0, y0 + 100.0, 0.0, -1.0};
    GDALSetGeoTransform(ds, gt);
    OGRSpatialReference srs;
    srs.SetFromUserInput("EPSG:26912");
    // exportToWkt allocates this string and leaves it to the caller, so it is released with
    // CPLFree, and only after the dataset has been given the projection.
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    GDALSetProjection(ds, wkt);
    CPLFree(wkt);
    // One buffer serves all three bands, which makes every pixel the grey 200, 200, 200. Band
    // numbers start at 1 in GDAL.
    std::vector<unsigned char> values(100 * 100, 200);
    for (int b = 1; b <= 3; ++b)
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b), GF_Write, 0, 0, 100, 100, values.data(), 100, 100, GDT_Byte,
                               0, 0),
                  CE_None);
    // Closing writes out what GDAL still holds in its cache. The colouring opens the file by its
    // path, so the dataset must be closed before the helper returns.
    GDALClose(ds);
}

// A copy of the plot in `dir` with "ortho.tif" over the whole plot; the copy's path.
fs::path copyPlotWithImagery(const fs::path& shared, const TempDir& dir)
{
    // The file name is kept because the tests expect it again in the log and, with "_colorized"
    // added, as the name of the output.
    const fs::path source = dir / "MixedConifer.las";
    fs::copy_file(shared, source);
    writeImagery(dir / "ortho.tif", 481255.0, 3812915.0);
    return source;
}

// A copy of the plot into "out", coloured from "ortho.tif", both in EPSG:26912.
ColorizeRequest plotCopyRequest(const fs::path& source, const TempDir& dir)
{
    // The suffix and the output format stay at the defaults of ColorizeRequest, from which the
    // tests expect "_colorized" and .laz. The imagery must already be in `dir`, as
    // copyPlotWithImagery leaves it.
    ColorizeRequest request;
    request.paths = {q(source)};
    request.imageryFile = q(dir / "ortho.tif");
    request.imageryCrs = QStringLiteral("EPSG:26912");
    request.pointCrs = QStringLiteral("EPSG:26912");
    request.writeCopies = true;
    request.outputFolder = q(dir / "out");
    return request;
}

TEST(ColorizeLogic, OkCheckAndCopyNames)
{
    // One call of the check with the message it must return; an empty message means that OK may go
    // ahead.
    struct Case {
        int paths;
        bool imagery;
        const char* crs;
        const char* folder;
        const char* suffix;
        const char* message;
    };
    // Each refused row spoils a single input and keeps the others valid, so its message can come
    // from one rule only. The rows with " " show that a CRS or suffix of blanks counts as missing.
    const Case cases[] = {
        {0, true, "EPSG:1", "/o", "_c", "Select at least one LAS/LAZ file."},
        {1, false, "EPSG:1", "/o", "_c", "Select a valid imagery raster or georeferenced imagery layer."},
        {1, true, " ", "/o", "_c", "Assign or select the imagery CRS."},
        {1, true, "EPSG:1", "/o", " ", "Choose an output folder and filename suffix."},
        {1, true, "EPSG:1", "", "_c", "Choose an output folder and filename suffix."},
        {1, true, "EPSG:1", "/o", "_c", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikColorizeCheck(c.paths, c.imagery, QString::fromLatin1(c.crs), QString::fromLatin1(c.folder),
                                      QString::fromLatin1(c.suffix)),
                  QString::fromLatin1(c.message));
    // Only the last extension is dropped and the suffix is trimmed: "plot.a.laz" gives "plot.a",
    // then "_c", then ".las" because the last argument is false. The source folder /d is replaced
    // by /o.
    EXPECT_EQ(tarvikColorizedCopyPath(QStringLiteral("/o"), QStringLiteral("/d/plot.a.laz"), QStringLiteral(" _c "), false),
              QStringLiteral("/o/plot.a_c.las"));
}

TEST(ColorizeRun, NoResidentPointsWithoutCopiesWarns)
{
    test::ScopedHome home;
    TempDir dir;
    // Imagery and CRS are both valid, so the missing points are the one thing left for the run to
    // refuse.
    writeImagery(dir / "ortho.tif", 0.0, 0.0);
    LoggedWindow l;
    ColorizeRequest request;
    request.imageryFile = q(dir / "ortho.tif");
    request.imageryCrs = QStringLiteral("EPSG:26912");
    // The message box blocks inside tarvikRunColorize, so its answer has to be arranged before the
    // call.
    ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikRunColorize(l.window, request));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Colorize"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("No point cloud is loaded to colour. Open a LAS/LAZ first, or "
                                                    "enable the copy option to colour files on disk."));
}

TEST(ColorizeRun, ColoursResidentPointsAndWritesAndRegistersACopy)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.las");
    test::ScopedHome home;
    TempDir dir;
    const fs::path source = copyPlotWithImagery(shared, dir);

    LoggedWindow l;
    QtSceneModel& scene = *l.window.sceneModel;
    // The point lies 45 m east of the imagery's west edge (481255) and 35 m north of its south
    // edge (3812915). Whole metres of this size are below 2^24 and therefore exact in a float. The
    // starting colour 7 differs from the imagery's 200, so a recoloured point can be told from an
    // untouched one.
    Point inside;
    inside.x = 481300.0f;
    inside.y = 3812950.0f;
    inside.red = inside.green = inside.blue = 7;
    Point outside = inside;
    outside.x = 481000.0f; // west of the imagery: keeps its colour
    scene.points = {inside, outside};

    // A single run does both jobs: it colours the two points in the scene and writes a coloured
    // copy of the file. The log counts keep them apart, 2 points for the scene and 37657 for the
    // copy.
    ColorizeRequest request = plotCopyRequest(source, dir);
    request.registerCopies = true;
    ASSERT_TRUE(tarvikRunColorize(l.window, request));

    EXPECT_EQ(scene.points[0].red, 200);
    EXPECT_EQ(scene.points[0].has_rgb, 1);
    EXPECT_EQ(scene.points[1].red, 7);
    EXPECT_EQ(scene.colorMode, 0);
    EXPECT_TRUE(loggedStart(l, QStringLiteral("Colorized the loaded point cloud in place | coloured=1 | outside imagery=1 | "
                                        "points=2")));

    const fs::path copy = dir / "out" / "MixedConifer_colorized.laz";
    LasFileInfo info;
    std::string error;
    ASSERT_TRUE(inspect_las_file(copy, info, error)) << error;
    EXPECT_EQ(info.point_count, 37657u);
    EXPECT_TRUE(loggedStart(l, QStringLiteral("Point cloud colorized | input=MixedConifer.las | imagery=ortho.tif | "
                                        "colored=37657 | uncovered=0 | output=") +
                         q(copy)))
        << l.log.join(QStringLiteral("\n")).toStdString();
    {
        PointCloud cloud;
        ASSERT_TRUE(cloud.load(copy, 100, PointCloudLoadTransform{}, error)) << error;
        ASSERT_FALSE(cloud.points.empty());
        // The 8-bit 200 is widened to 16 bits as 200 * 257 = 51400, and 51400 / 256 cuts back to
        // 200.
        EXPECT_EQ(cloud.points[0].red, 200); // 51400 stored, its high byte shown
        EXPECT_TRUE(cloud.has_rgb);
    }

    // Registered header-only, not displayed, and indexed in the background.
    ASSERT_EQ(scene.source_paths.size(), 1u);
    EXPECT_EQ(scene.source_paths[0], copy);
    EXPECT_TRUE(loggedStart(l, QStringLiteral("Colorized LAS/LAZ registered in collection without display loading | files=1 "
                                        "| points=37657 | display=off")));
    // The index is built in the background and its log line arrives through the event loop, so
    // events must be processed here before the .lax file is read below.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return loggedStart(l, QStringLiteral("Colorized LAS/LAZ spatial index ready in background | files=1")); },
        30000))
        << l.log.join(QStringLiteral("\n")).toStdString();
    // The buffer starts as four zero bytes, so a .lax file that is missing or too short fails the
    // comparison with "LASX", the signature of a LAS index file.
    std::ifstream lax(dir / "out" / "MixedConifer_colorized.lax", std::ios::binary);
    std::string magic(4, '\0');
    lax.read(magic.data(), 4);
    EXPECT_EQ(magic, "LASX");
    EXPECT_EQ(l.window.modificationReason, QStringLiteral("Colorized point cloud"));
}

TEST(ColorizeProgress, ValueCountsTheFilesBeforeAndTheCurrentPercentage)
{
    // The range 300 stands for three files of 100 steps each. With 2 files done and 0.257 of the
    // third, the value is 2 * 100 + 25 = 225; the percentage is cut, not rounded, or it would be
    // 226.
    QProgressDialog progress(QStringLiteral("Preparing colorization..."), QStringLiteral("Cancel"), 0, 300);
    const auto callback = tarvikColorizeCopyProgress(progress, QStringLiteral("/data/third.laz"), 2);
    EXPECT_TRUE(callback(0.257, "Colorizing point cloud"));
    EXPECT_EQ(progress.value(), 225);
    EXPECT_EQ(progress.labelText(), QStringLiteral("third.laz\nColorizing point cloud"));
    // The callback's return value tells the copy whether to go on, so it must turn false once the
    // dialog is cancelled.
    progress.cancel();
    EXPECT_FALSE(callback(0.5, "Colorizing point cloud"));
}

// Three copies get their .lax in the background; when every copy already has
// a valid one the task has nothing to report and the log says so too. A copy
// that is no LAS file is named in the warning.
TEST(ColorizeRun, CopiesAreIndexedInTheBackground)
{
    test::ScopedHome home;
    TempDir dir;
    QStringList copies;
    for (const char* name : {"a", "b", "c"}) {
        const fs::path text = dir / (std::string(name) + ".csv");
        test::write_text_file(text, "500000.5,4000000.25,10\n500010,4000020,12\n500030.75,4000005,11\n");
        const fs::path copy = dir / (std::string(name) + "_colorized.laz");
        std::string error;
        ASSERT_TRUE(tarvikConvertTextToLas(text.string(), copy.string(), ',', false, 0, 1, 2, -1, -1, -1, -1, -1, -1,
                                           -1, -1, 0.001, 0.001, false, false, error))
            << error;
        copies.append(q(copy));
    }
    // The log is searched for this whole line, not just its start, and the count tells the runs
    // apart: 1 after the first indexing, 2 after the second.
    const QString ready = QStringLiteral("Colorized LAS/LAZ spatial index ready in background | files=3");
    LoggedWindow l;
    tarvikIndexColorizedCopiesInBackground(l.window, copies);
    ASSERT_TRUE(test::processEventsUntil([&] { return l.log.count(ready) == 1; }, 30000))
        << l.log.join(QStringLiteral("\n")).toStdString();
    for (const QString& copy : copies)
        EXPECT_TRUE(check_lax_sidecar(fs::path(copy.toStdString()))) << copy.toStdString();

    EXPECT_TRUE(tarvikBuildColorizedCopyIndexes(copies, 25.0).isEmpty());
    // Taken once the first indexes exist. An unchanged time after the second run shows that a
    // valid .lax was kept rather than built again.
    const auto stamp = fs::last_write_time(dir / "a_colorized.lax");
    tarvikIndexColorizedCopiesInBackground(l.window, copies);
    ASSERT_TRUE(test::processEventsUntil([&] { return l.log.count(ready) == 2; }, 30000));
    EXPECT_EQ(fs::last_write_time(dir / "a_colorized.lax"), stamp);

    test::write_text_file(dir / "broken.laz", "not a point cloud");
    tarvikIndexColorizedCopiesInBackground(l.window, {q(dir / "broken.laz")});
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return loggedStart(l, QStringLiteral("Colorized LAS/LAZ spatial-index warning: ") + q(dir / "broken.laz") +
                                        QStringLiteral(": ")); },
        30000))
        << l.log.join(QStringLiteral("\n")).toStdString();
}

// A copy that replaces an earlier one is written under a temporary name, so a
// cancelled colorization keeps the earlier copy.
TEST(ColorizeRun, CancelledCopyKeepsTheEarlierCopy)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.las");
    test::ScopedHome home;
    TempDir dir;
    const fs::path source = copyPlotWithImagery(shared, dir);
    fs::create_directories(dir / "out");
    // This is the path the run will choose for its own output, which is what brings up the
    // question about replacing it.
    const fs::path earlier = dir / "out" / "MixedConifer_colorized.laz";
    test::write_text_file(earlier, "the earlier copy");

    LoggedWindow l;
    const ColorizeRequest request = plotCopyRequest(source, dir);
    ModalAnswerer answer;
    answer.then([](QWidget& box) {
        // The user cancels the progress as the copy starts.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* progress = qobject_cast<QProgressDialog*>(top))
                progress->cancel();
        // Yes is pressed only after the cancel, because the run resumes as soon as this box closes
        // and must then find its progress already cancelled.
        ModalAnswerer::press(box, QDialogButtonBox::Yes);
    });
    EXPECT_FALSE(tarvikRunColorize(l.window, request));
    // Only the first modal window matters here, so others that appear later in the run do not fail
    // the test.
    ASSERT_GE(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Replace colorized output"));
    EXPECT_TRUE(l.logged(QStringLiteral("Point-cloud colorization canceled by user.")));
    EXPECT_EQ(test::read_text_file(earlier), "the earlier copy");
}

} // namespace
} // namespace tarvik
