// The forest frame-rate self-check: its pure pieces (the steep spots of the
// ground views, the forester's starting points, the picking verdict) and the
// row run as the program runs it on a real forest cloud with a small tree
// model, in this process and under Xvfb.

#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "pointcloud/las_header_cache.h"
#include "scene/scene_model.h"
#include "selfcheck/forest_fps_picking.h"
#include "selfcheck/forest_fps_stand.h"
#include "self_check_rows_support.h"
#include "support/test_support.h"
#include "view3d/point_cloud_view.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::qpath;
using test::runRowInProcess;
using test::splitLines;

// A grid of `cols` x `rows` cells of 2 m whose height is a x + b y.
DTMGrid plane(int cols, int rows, double a, double b)
{
    DTMGrid dtm;
    dtm.cols = cols;
    dtm.rows = rows;
    dtm.cell_size = 2.0f;
    dtm.origin_x = 1000.0f;
    dtm.origin_y = 5000.0f;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double x = dtm.origin_x + (c + 0.5) * dtm.cell_size, y = dtm.origin_y + (r + 0.5) * dtm.cell_size;
            dtm.values.push_back(static_cast<float>(a * (x - 1000.0) + b * (y - 5000.0)));
            dtm.valid.push_back(1);
        }
    return dtm;
}

TEST(SelfCheckRowsForestFps, SlopeSpotsAreTheSteepestFarApartWithTheirUphillHeading)
{
    // A uniform slope rising to the east: every spot as steep as the next, so
    // the first of the scan is chosen, then the next ones far enough from it.
    const DTMGrid east = plane(240, 240, 0.5, 0.0);
    const std::vector<FpsSlopeSpot> spots = tarvikFpsSlopeSpots(east, 80.0);
    ASSERT_EQ(spots.size(), 3u);
    for (const FpsSlopeSpot& spot : spots) {
        EXPECT_NEAR(spot.slope, 0.5, 1e-4);
        EXPECT_NEAR(spot.heading, 90.0, 1e-6); // uphill is +x
    }
    // Step max(240, 240) / 60 = 4 cells from the first row and column of the
    // inner part (240 / 8 = 30).
    EXPECT_NEAR(spots[0].x, 1000.0 + 30.5 * 2.0, 1e-6);
    EXPECT_NEAR(spots[0].y, 5000.0 + 30.5 * 2.0, 1e-6);
    for (std::size_t i = 0; i < spots.size(); ++i)
        for (std::size_t j = i + 1; j < spots.size(); ++j)
            EXPECT_GE(std::hypot(spots[i].x - spots[j].x, spots[i].y - spots[j].y), 80.0);

    // A slope down to the south-west: uphill is north-east.
    const std::vector<FpsSlopeSpot> ne = tarvikFpsSlopeSpots(plane(64, 64, 0.3, 0.3), 10.0);
    ASSERT_FALSE(ne.empty());
    EXPECT_NEAR(ne[0].heading, 45.0, 1e-3);
    EXPECT_NEAR(ne[0].slope, 0.3 * std::sqrt(2.0), 1e-4);

    // One steep bump among flat ground is found first.
    DTMGrid bump = plane(64, 64, 0.0, 0.0);
    bump.values[static_cast<std::size_t>(20 * 64 + 24)] = 40.0f; // row 20, column 24
    const std::vector<FpsSlopeSpot> found = tarvikFpsSlopeSpots(bump, 10.0);
    ASSERT_FALSE(found.empty());
    // On the bump itself the ground falls 40 m to both lattice neighbours:
    // uphill is back south-west.
    EXPECT_NEAR(found[0].x, 1000.0 + 24.5 * 2.0, 1e-6);
    EXPECT_NEAR(found[0].y, 5000.0 + 20.5 * 2.0, 1e-6);
    EXPECT_NEAR(found[0].slope, 40.0 / 8.0 * std::sqrt(2.0), 1e-4);
    EXPECT_NEAR(found[0].heading, -135.0, 1e-6);
    for (std::size_t i = 1; i < found.size(); ++i)
        EXPECT_LE(found[i].slope, found[i - 1].slope);

    // Cells without a terrain value give no spot; an empty grid none at all.
    DTMGrid masked = plane(64, 64, 0.2, 0.0);
    std::fill(masked.valid.begin(), masked.valid.end(), std::uint8_t(0));
    EXPECT_TRUE(tarvikFpsSlopeSpots(masked, 10.0).empty());
    EXPECT_TRUE(tarvikFpsSlopeSpots(DTMGrid(), 10.0).empty());
}

TEST(SelfCheckRowsForestFps, ForesterStartsAtTheCentreThenOnTwoRings)
{
    struct Case {
        int k;
        double width, height, dx, dy;
    };
    const double r = 0.02 * 300.0; // 2 % of the larger side
    const Case cases[] = {
        {0, 300.0, 200.0, 0.0, 0.0},
        {1, 300.0, 200.0, r * 0.5, r * std::sqrt(3.0) / 2.0},
        {3, 300.0, 200.0, -r, 0.0},
        {6, 300.0, 200.0, 2.0 * r, 0.0},
        {11, 300.0, 200.0, 2.0 * r * 0.5, -2.0 * r * std::sqrt(3.0) / 2.0},
        {1, 50.0, 20.0, 2.0 * 0.5, 2.0 * std::sqrt(3.0) / 2.0}, // at least 2 units
    };
    for (const Case& c : cases) {
        double x = 0.0, y = 0.0;
        tarvikFpsWalkStart(c.k, c.width, c.height, 10.0, 20.0, x, y);
        EXPECT_NEAR(x - 10.0, c.dx, 1e-9) << c.k;
        EXPECT_NEAR(y - 20.0, c.dy, 1e-9) << c.k;
    }
}

// A walk tick covers at most half a second, so at fewer than two frames a
// second the walked distance falls behind the clock on a free way too: there
// the distance line is a frame-rate step; from two frames a second on it
// judges the walk itself (a blocked forester still fails).
TEST(SelfCheckRowsForestFps, WalkedDistanceIsAFrameRateStepOnlyBelowOneLongestStepASecond)
{
    const std::pair<double, bool> cases[] = {{0.0, true}, {0.2, true}, {1.99, true}, {2.0, false}, {5.0, false},
                                             {60.0, false}};
    for (const auto& [rate, bound] : cases)
        EXPECT_EQ(tarvikFpsWalkBoundByFrameRate(rate), bound) << rate;
}

// The walk line needs a free way: the check plants its stand over the cloud's
// extent and walks from its centre facing 30 degrees, and the walk stops at
// stems (or slides along one axis). On Topography's extent a trunk stands
// 2 m ahead, 0.2 m off that line, so 60 frames a second cover less than a
// quarter of the distance; on the BCTS tile the self-check script gives the
// check, the way stays free at 60 and at 3 frames a second. The stems are
// those of the tree list (1.05 % of the height), thicker than the script's
// model gives (0.8 %, the least a model can have).
TEST(SelfCheckRowsForestFps, ForestersWayFromTheStandCentreIsFreeOnTheScriptsForestTile)
{
    test::ScopedHome home;
    const struct {
        const char* file;
        int steps;
        double dt;
        bool free;
    } walks[] = {{"bcts/bcts_2.laz", 240, 1.0 / 60.0, true},
                 {"bcts/bcts_2.laz", 13, 0.3, true},
                 {"Topography.laz", 240, 1.0 / 60.0, false}};
    for (const auto& walk : walks) {
        TARVIK_REQUIRE_SHARED_FILE(path, walk.file);
        LasHeaderInfo header;
        std::string error;
        ASSERT_TRUE(read_las_header(path, header, error)) << error;
        // The scene frame of the check, centred (as the load transform
        // nearly is) so that the 32-bit tree positions keep their digits.
        const double hw = (header.max_x - header.min_x) / 2.0, hh = (header.max_y - header.min_y) / 2.0;
        auto model = std::make_shared<QtSceneModel>();
        model->trees = tarvikFpsSyntheticStand(-hw, -hh, hw, hh, 1.0);
        model->virtualForestVisible = true;
        DTMGrid& dtm = model->dtm;
        dtm.cols = static_cast<int>(std::ceil(2.0 * hw)) + 2;
        dtm.rows = static_cast<int>(std::ceil(2.0 * hh)) + 2;
        dtm.cell_size = 1.0f;
        dtm.origin_x = static_cast<float>(-hw - 1.0);
        dtm.origin_y = static_cast<float>(-hh - 1.0);
        dtm.values.assign(static_cast<std::size_t>(dtm.cols) * dtm.rows, 0.0f);
        dtm.valid.assign(dtm.values.size(), 1);
        model->points.push_back(Point{});
        model->extent = {-hw, -hh, 0.0, hw, hh, 0.0};
        TarvikPointCloudView view(model, nullptr);
        view.walkSpeedMps = 1.6;
        ASSERT_TRUE(view.placeForesterAt(0.0, 0.0, 30.0)) << walk.file;
        view.setWalkView(0);
        view.walkTimer->stop();
        view.heldWalkKeys = {Qt::Key_W};
        for (int k = 0; k < walk.steps; ++k)
            view.walkStep(walk.dt);
        const double walked = std::hypot(view.foresterX, view.foresterY);
        const double due = 0.75 * view.walkSpeed(false) * walk.steps * walk.dt;
        EXPECT_EQ(walked > due, walk.free) << walk.file << ", " << walk.steps << " steps of " << walk.dt << " s: "
                                          << walked << " m walked, " << due << " m needed";
    }
}

TEST(SelfCheckRowsForestFps, PickingPassesOnlyWhenEveryClickSelectsAndOpensACard)
{
    struct Case {
        FpsPickingCounts counts;
        bool passed;
    };
    const Case cases[] = {
        {{2, 2, 2, 0, 2}, true},   // stem and crown of one tree
        {{3, 3, 1, 2, 3}, true},   // 1 >= 3 / 2
        {{4, 4, 1, 3, 4}, false},  // 1 < 4 / 2
        {{0, 0, 0, 0, 0}, false},  // nothing clicked
        {{4, 3, 3, 0, 3}, false},  // a click selected nothing
        {{4, 4, 4, 0, 3}, false},  // a card did not open
        {{4, 4, 2, 1, 4}, false},  // a tree farther away was selected
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikFpsPickingPassed(c.counts), c.passed)
            << c.counts.clicks << " " << c.counts.selections << " " << c.counts.hits << " " << c.counts.inFront << " "
            << c.counts.cards;
}

// A small tree: a thin four-sided stem 2 m high under an eight-sided crown cone
// up to 10 m, as vertex and triangle lines only.
void writeTreeModel(const fs::path& path)
{
    std::ofstream out(path);
    out << "v 0.05 0 0\nv 0 0.05 0\nv -0.05 0 0\nv 0 -0.05 0\n";
    out << "v 0.05 0 2\nv 0 0.05 2\nv -0.05 0 2\nv 0 -0.05 2\n";
    for (int i = 0; i < 4; ++i) {
        const int a = 1 + i, b = 1 + (i + 1) % 4;
        out << "f " << a << " " << b << " " << b + 4 << "\n" << "f " << a << " " << b + 4 << " " << a + 4 << "\n";
    }
    for (int i = 0; i < 8; ++i) {
        const double t = i * std::numbers::pi / 4.0;
        out << "v " << 2.0 * std::cos(t) << " " << 2.0 * std::sin(t) << " 2\n";
    }
    out << "v 0 0 10\nv 0 0 2\n";
    for (int i = 0; i < 8; ++i) {
        const int a = 9 + i, b = 9 + (i + 1) % 8;
        out << "f " << a << " " << b << " 17\n" << "f " << b << " " << a << " 18\n";
    }
}

TEST(SelfCheckRowsForestFps, ForestFpsCheckFailsWithTheImportersReasonOnABadModel)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    {
        std::ofstream(dir / "empty.obj") << "# no geometry\n";
    }
    const int code = runRowInProcess({QStringLiteral("--forest-fps-check"), qpath(dir / "MixedConifer.laz"),
                                      qpath(dir / "empty.obj"), qpath(dir / "out")});
    EXPECT_EQ(code, 5);
    const std::string text = test::read_text_file(dir / "out" / "forest_fps_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0].rfind("FAIL the tree model loads: ", 0), 0u) << text;
    EXPECT_GT(lines[0].size(), std::string("FAIL the tree model loads: ").size()) << text;
    EXPECT_EQ(lines[1], "RESULT FAIL");

    // A cloud that does not open ends the run at once.
    const int missing = runRowInProcess({QStringLiteral("--forest-fps-check"), qpath(dir / "missing.laz"),
                                         qpath(dir / "empty.obj"), qpath(dir / "out2")});
    EXPECT_EQ(missing, 5);
    EXPECT_EQ(test::read_text_file(dir / "out2" / "forest_fps_check.txt"), "FAIL the point cloud opens\nRESULT FAIL\n");
}


// Every expected text starts a line, in order; an expected text beginning
// "PASS " or "FAIL " also matches the other verdict when `either` is set
// (what the drawing machine decides).
void expectVerdictsInOrder(const std::vector<std::string>& lines, const std::vector<std::pair<std::string, bool>>& expected,
                           const std::string& text)
{
    std::size_t at = 0;
    for (const auto& [want, either] : expected) {
        const std::string body = either ? want.substr(5) : want;
        bool found = false;
        for (; at < lines.size() && !found; ++at) {
            const std::string& line = lines[at];
            found = either ? (line.rfind("PASS ", 0) == 0 || line.rfind("FAIL ", 0) == 0) &&
                                 line.compare(5, body.size(), body) == 0
                           : line.rfind(want, 0) == 0;
        }
        EXPECT_TRUE(found) << "missing line: " << want << "\n" << text;
    }
}

// A DTM of 1 m cells in the plot's CRS (UTM 12N) over 110 m around
// MixedConifer, rising 0.2 m a metre to the east (11 degrees).
void writeSlopeDtm(const fs::path& path)
{
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    ASSERT_NE(driver, nullptr);
    const int size = 110;
    GDALDataset* raster = driver->Create(path.c_str(), size, size, 1, GDT_Float32, nullptr);
    ASSERT_NE(raster, nullptr);
    double transform[6] = {481250.0, 1.0, 0.0, 3812910.0 + size, 0.0, -1.0};
    raster->SetGeoTransform(transform);
    OGRSpatialReference crs;
    crs.importFromEPSG(26912);
    raster->SetSpatialRef(&crs);
    std::vector<float> cells(static_cast<std::size_t>(size) * size);
    for (int row = 0; row < size; ++row)
        for (int column = 0; column < size; ++column)
            cells[static_cast<std::size_t>(row) * size + column] = static_cast<float>(0.2 * (column + 0.5));
    EXPECT_EQ(raster->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, size, size, cells.data(), size, size, GDT_Float32, 0,
                                                 0),
              CE_None);
    GDALClose(raster);
}

// The whole run on MixedConifer with a 24-triangle tree and a sloping DTM, in
// this process on the offscreen platform: the terrain, the stand, the ground
// contact, the ground views and every measuring step run to the end. Without
// OpenGL nothing is drawn: no picture is taken, every rate is 0, the picking
// finds no camera and the run fails on them.
TEST(SelfCheckRowsForestFps, ForestFpsCheckRunsEveryStepOnARealCloudWithADtm)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    writeTreeModel(dir / "tree.obj");
    writeSlopeDtm(dir / "slope.tif");
    const int code = runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--forest-fps-check"),
                                      qpath(dir / "MixedConifer.laz"), qpath(dir / "tree.obj"), qpath(dir / "out"),
                                      qpath(dir / "slope.tif"), QStringLiteral("--ignored-extra")});
    const std::string text = test::read_text_file(dir / "out" / "forest_fps_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_FALSE(lines.empty()) << "no forest_fps_check.txt";
    expectVerdictsInOrder(
        lines,
        {{"PASS the DTM loads as the terrain, with its hillshade draped on it", false},
         {"INFO 7744 trees of tree.obj (24 triangles per tree), birds on, DTM terrain with hillshade", false},
         {"INFO   tree: ", false},
         {"INFO first frame (prepares the levels of detail): ", false},
         {"INFO   ground contact: 7744 of 7744 planted models checked, the worst base stands ", false},
         {"PASS every planted tree stands on the terrain that is drawn (0 of 7744 stand above it)", false},
         {"INFO   deep inspection: 12 rendering configurations (hybrid LOD on and off; drawn distance none, 400 m, "
          "2 km; model fraction 5%%, 100%%), 92928 base(s) measured, worst base ",
          false},
         {"PASS every planted tree stands on the drawn terrain in all 12 rendering configurations", false},
         {"INFO   ground-contact captures: ", false},
         {"PASS at least 30 ground-level captures of the stand were written for inspection (", true},
         {"INFO overview, still: ", false},
         {"INFO overview, still: without the forest ", false},
         {"INFO overview, orbiting: ", false},
         {"INFO zooming in and out: ", false},
         {"INFO panning: ", false},
         {"INFO walking: ", false},
         {"PASS the forester covers the distance of the walking speed in real time: ", true},
         // Every spot of the even slope is as steep as the next.
         {"INFO ground view 1: slope 11 degrees", false},
         {"PASS on the ground: ", true},
         {"PASS close overview: ", true},
         {"INFO flight through, preview: ", false},
         {"INFO flight through, video export: ", false},
         {"PASS the flight video exports at ", true},
         {"PASS orbiting the whole stand stays smooth (", true},
         {"PASS zooming stays smooth (", true},
         {"PASS panning stays smooth (", true},
         {"PASS walking in the stand stays smooth (", true},
         {"PASS flying through the stand stays smooth (", true},
         {"RESULT ", false}},
        text);
    EXPECT_EQ(lines.back(), code == 0 ? "RESULT PASS" : "RESULT FAIL");
    if (text.find("\nINFO overview, orbiting: 0.0 frames a second\n") != std::string::npos) {
        // Nothing drawn: the pictures are missing and counted as missing, and
        // an export that made neither video nor frames does not pass.
        for (const char* line :
             {"\nFAIL at least 30 ground-level captures of the stand were written for inspection (0)\n",
              "\nFAIL close overview: the camera position is known\n",
              "\nFAIL orbiting the whole stand stays smooth (0.0 frames a second, at least 20)\n",
              "\nFAIL flying through the stand stays smooth (0.0 frames a second, at least 20)\n",
              "\nFAIL the flight video exports at "})
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        EXPECT_FALSE(fs::exists(dir / "out" / "fps_1_overview.png"));
        EXPECT_EQ(code, 5);
    }
    EXPECT_TRUE(code == 0 || code == 5) << code;
}

// Runs the program under Xvfb with Mesa's software renderer as a sandboxed
// user; the exit code, or -1 when it did not end. `skipped` is set without
// xvfb-run.
int runUnderXvfb(const QStringList& arguments, const fs::path& dir, const QStringList& environment,
                 std::string& output, bool& skipped)
{
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    skipped = xvfbRun.isEmpty();
    if (skipped)
        return -1;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, sub] : {std::pair{"HOME", ""}, std::pair{"XDG_CONFIG_HOME", "config"},
                                    std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"}})
        env.insert(QString::fromLatin1(name), qpath(dir / "home" / sub));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    for (const QString& variable : environment)
        env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setStandardInputFile(QProcess::nullDevice());
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(xvfbRun, QStringList{QStringLiteral("-a"), QStringLiteral("-s"),
                                       QStringLiteral("-screen 0 1920x1080x24 +extension GLX"),
                                       QStringLiteral(TARVIK_GUI_PATH)} +
                               arguments);
    if (!program.waitForStarted(60000))
        return -1;
    const bool ended = program.waitForFinished(600000);
    output = program.readAll().toStdString();
    if (!ended) {
        program.kill();
        program.waitForFinished(10000);
        return -1;
    }
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
}

// Under Xvfb the 3D view draws (slowly, in software): the first frame and
// the still frames take time, the 36 ground-level pictures are written and
// the orbit counts presented frames. With the orbit-only switch the run ends
// there, its verdict resting on the lines so far.
TEST(SelfCheckRowsForestFps, ForestFpsCheckUnderXvfbDrawsTheStandAndMeasuresTheOrbit)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    writeTreeModel(dir / "tree.obj");
    std::string output;
    bool skipped = false;
    const int code = runUnderXvfb({QStringLiteral("--forest-fps-check"), qpath(dir / "MixedConifer.laz"),
                                   qpath(dir / "tree.obj"), qpath(dir / "out")},
                                  dir.path(), {QStringLiteral("TARVIK_FPS_ORBIT_ONLY=1"),
                                               QStringLiteral("TARVIK_FRAME_PROFILE=1")},
                                  output, skipped);
    if (skipped)
        GTEST_SKIP() << "xvfb-run not found: the forest frame-rate check draws through OpenGL on an X display";
    const std::string text = test::read_text_file(dir / "out" / "forest_fps_check.txt");
    ASSERT_FALSE(text.empty()) << output;
    const std::vector<std::string> lines = splitLines(text);
    expectVerdictsInOrder(
        lines,
        {{"INFO 7744 trees of tree.obj (24 triangles per tree), birds on, no DTM", false},
         {"PASS every planted tree stands on the terrain that is drawn (0 of 7744 stand above it)", false},
         {"PASS every planted tree stands on the drawn terrain in all 12 rendering configurations", false},
         {"INFO   ground-contact captures: 36 screen shots of the stand from ground level (3 places, 6 directions "
          "each, 12 m and 40 m) written as contact_*.png",
          false},
         {"PASS at least 30 ground-level captures of the stand were written for inspection (36)", false},
         {"INFO overview, still: ", false},
         {"INFO overview, still: without the forest ", false},
         {"INFO   orbiting, ms a frame: start ", false},
         {"INFO   orbiting: ", false},
         {"INFO overview, orbiting: ", false}},
        text);
    // The orbit is the last step; no smoothness verdicts follow it.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind("INFO overview, orbiting: ", 0), 0u) << text;
    EXPECT_EQ(text.find("stays smooth"), std::string::npos) << text;
    EXPECT_EQ(lines.back(), "RESULT PASS") << text;
    EXPECT_EQ(code, 0) << output;
    // A drawn frame takes time; the orbit presented frames.
    EXPECT_EQ(text.find("INFO first frame (prepares the levels of detail): 0 ms"), std::string::npos) << text;
    EXPECT_EQ(text.find("INFO overview, orbiting: 0.0 frames a second"), std::string::npos) << text;
    for (const char* picture : {"contact_01_place0_dir0_zoom0.png", "contact_36_place2_dir300_zoom1.png",
                                "fps_1_overview.png", "fps_2_orbit.png"})
        EXPECT_EQ(test::read_text_file(dir / "out" / picture).substr(0, 4), "\x89PNG") << picture;
}

} // namespace
} // namespace tarvik
