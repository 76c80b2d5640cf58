// The self-checks of the views and their look: the animation check's
// measures on pictures, folders and fixtures, and the check run from its
// option on real clouds, its exit code agreeing with its verdict file.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "app/start_options.h"
#include "selfcheck/animation_check.h"
#include "selfcheck/fauna_animation_check.h"
#include "selfcheck/flight_views_check.h"
#include "selfcheck/gui_look_check.h"
#include "selfcheck/panel_snapshot_check.h"
#include "selfcheck/quick_clip_show_check.h"
#include "app/theme.h"
#include "desktop/start_option_dispatch.h"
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

// Runs the program's self-checks by their options and holds each run's exit code against the text
// file it leaves in its output folder: 5 goes with a failed step, 0 with none. Before or beside
// those runs, the measures the checks rely on are tried on small pictures, folders, widgets and
// numbers made here, with values sitting right at the thresholds. The link between text and code
// is a FAIL at the very start of a line, so the closing "RESULT FAIL" does not count as a failed
// step by itself. Clouds are copied into a temporary folder before a run. Steps that depend on a
// drawn 3D view or on the speed of the machine are matched without their verdict, while steps that
// hold anywhere must say PASS.
bool hasFailLine(const std::string& text)
{
    // Searching backwards from position 0 can match only at the start of the text, which covers a
    // failure in the first line, where no line break comes before it.
    return text.rfind("FAIL ", 0) == 0 || text.find("\nFAIL ") != std::string::npos;
}

// Each measure is tried on both sides of its threshold, because the animation check turns these
// numbers into PASS or FAIL and a shift of one pixel or one colour level would change verdicts.
TEST(SelfCheckRowsViews, AnimationPictureMeasures)
{
    QImage plain(40, 30, QImage::Format_RGB32);
    plain.fill(QColor(20, 30, 40));
    // A null picture, as a failed capture gives, counts as nothing drawn instead of dividing by a
    // size of zero.
    EXPECT_EQ(tarvikAnimDrawnFraction(QImage()), 0.0);
    EXPECT_EQ(tarvikAnimDrawnFraction(plain), 0.0);
    // Everything but the reference pixel drawn in a strongly different colour.
    QImage drawn(plain);
    drawn.fill(QColor(200, 30, 40));
    // The pixel at 2,2 sets the background colour that the others are compared with, so it has to
    // keep the old colour while the rest changes.
    drawn.setPixelColor(2, 2, QColor(20, 30, 40));
    // Every second pixel is sampled both ways, which gives 20 x 15 = 300 samples in a 40 x 30
    // picture. The reference pixel is one of them and matches itself, so 299 remain, each standing
    // for 4 pixels: 299 * 4 / 1200, about 0.997. Even a full picture therefore stays just below 1.
    EXPECT_NEAR(tarvikAnimDrawnFraction(drawn), (20.0 * 15.0 - 1.0) * 4.0 / (40.0 * 30.0), 1e-12);
    // A difference of exactly 40 is background.
    QImage faint(plain);
    // The channel differences are added up: 20 + 10 + 10 = 40, which is not yet above the limit.
    faint.fill(QColor(40, 40, 50));
    faint.setPixelColor(2, 2, QColor(20, 30, 40));
    EXPECT_EQ(tarvikAnimDrawnFraction(faint), 0.0);

    QImage other(plain);
    other.setPixelColor(3, 3, Qt::white); // sampled at step 3, not at step 2
    other.setPixelColor(1, 1, Qt::white); // sampled at neither
    EXPECT_EQ(tarvikAnimChangedSamples(plain, other, 3), 1);
    EXPECT_EQ(tarvikAnimChangedSamples(plain, other, 2), 0);
    // A new QImage has no defined pixel content, so the expected 0 has to come from the width of
    // 41 against 40, not from comparing samples.
    EXPECT_EQ(tarvikAnimChangedSamples(plain, QImage(41, 30, QImage::Format_RGB32), 2), 0);

    // The camera line's blue within 14 px above or below the point.
    struct Case {
        QColor colour;
        int row;
        bool found;
    };
    // The point lies at row 10, so row 24 is the last one within reach. The three colour cases sit
    // at row 10 itself, where distance cannot be the cause, and each breaks one channel limit
    // alone.
    const Case cases[] = {
        {QColor(40, 120, 230), 24, true},  // 14 px below
        {QColor(40, 120, 230), 25, false}, // 15 px below
        {QColor(40, 160, 230), 10, false}, // green 160 is too much
        {QColor(90, 120, 230), 10, false}, // red 90 is too much
        {QColor(40, 120, 180), 10, false}, // blue 180 is too little
    };
    for (const Case& c : cases) {
        QImage panel(30, 40, QImage::Format_RGB32);
        panel.fill(Qt::white);
        panel.setPixelColor(10, c.row, c.colour);
        // The reach of 14 px around row 10 runs from row -4 to row 24, so these cases also cover a
        // search that begins above the top of the picture.
        EXPECT_EQ(tarvikAnimHasCameraLine(panel, 1.0, 10.0, 10.0), c.found) << c.row;
    }
    // Widget units become device pixels by the ratio.
    QImage doubled(60, 80, QImage::Format_RGB32);
    doubled.fill(Qt::white);
    doubled.setPixelColor(20, 40, QColor(40, 120, 230));
    // At ratio 2 the point 10,20 lands on device pixel 20,40, where the blue is. At ratio 1 it
    // stays at 10,20, which is 20 rows and 10 columns away from the blue, so the next call must
    // not find it.
    EXPECT_TRUE(tarvikAnimHasCameraLine(doubled, 2.0, 10.0, 20.0));
    EXPECT_FALSE(tarvikAnimHasCameraLine(doubled, 1.0, 10.0, 20.0));
}

// Covers what the animation check builds for itself before it can drive the windows: the count of
// exported frames, points placed by share of the extent, a tree model, and shapefiles that are
// read back through GDAL.
TEST(SelfCheckRowsViews, AnimationFixturesFramesAndTreeModel)
{
    test::TempDir dir;
    // A folder that does not exist gives a count of 0, so an export that never started reads as no
    // frames.
    EXPECT_EQ(tarvikAnimCountFrameFiles(qpath(dir / "none")), 0);
    fs::create_directories(dir / "frames" / "frame_000099.png"); // a folder never counts
    // Two of the four names count. "frame.png" has no number and "shot_000002.png" has another
    // prefix, so leftovers like these do not inflate the count.
    for (const char* name : {"frame_000000.png", "frame_000001.png", "frame.png", "shot_000002.png"})
        test::write_text_file(dir / "frames" / name, "x");
    EXPECT_EQ(tarvikAnimCountFrameFiles(qpath(dir / "frames")), 2);

    const std::array<double, 6> extent = {100.0, 200.0, 0.0, 300.0, 600.0, 50.0};
    // The extent holds the three minima first and then the three maxima. A quarter along x is 100
    // + 0.25 * 200 = 150, and half along y is 200 + 0.5 * 400 = 400; the z values take no part.
    EXPECT_EQ(tarvikAnimExtentPoint(extent, 0.25, 0.5), QPointF(150.0, 400.0));

    // The cone as a text stream writes it: six significant digits at most.
    const QString obj = tarvikAnimTreeModelText();
    const QStringList lines = obj.split(QLatin1Char('\n'));
    // The 22 parts are 11 vertices (the apex and a ring of 10), 10 faces and the empty part after
    // the last line break. It is asserted because the fixed indexes below would otherwise read
    // past the end.
    ASSERT_EQ(lines.size(), 22) << obj.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("v 0 0 1"));
    EXPECT_EQ(lines[1], QStringLiteral("v 0.35 0 0.25"));
    // The ring has a radius of 0.35 and a point every 36 degrees: 0.35 * cos 36 = 0.283156 and
    // 0.35 * sin 36 = 0.205725.
    EXPECT_EQ(lines[2], QStringLiteral("v 0.283156 0.205725 0.25"));
    // Half a turn on, the sine is not exactly zero in floating point, and the stream prints that
    // tiny rest instead of 0. The text is compared exactly, so another way to work out the angle
    // would show up here.
    EXPECT_EQ(lines[6], QStringLiteral("v -0.35 1.13088e-15 0.25"));
    EXPECT_EQ(lines[10], QStringLiteral("v 0.283156 -0.205725 0.25"));
    // OBJ counts vertices from 1, so vertex 1 is the apex and each face joins it to two neighbours
    // on the ring.
    EXPECT_EQ(lines[11], QStringLiteral("f 1 2 3"));
    // The last face goes from ring vertex 11 back to 2 and closes the cone; without this wrap one
    // side would stay open.
    EXPECT_EQ(lines[20], QStringLiteral("f 1 11 2"));
    EXPECT_TRUE(lines[21].isEmpty());

    // Waypoints in the order given, with real fields of width 12 and
    // precision 3, and no spatial reference without a CRS text.
    const QString shp = qpath(dir / "points.shp");
    // With false each feature becomes a point taken from the first position of its list, so 9,9 is
    // dropped. The order values are 3 and then 1 on purpose: the writer must not sort by them,
    // since a later step tests that the reader does.
    ASSERT_TRUE(tarvikAnimWriteShapefile(shp, false, {{QPointF(1.5, 2.5)}, {QPointF(3.0, 4.0), QPointF(9, 9)}},
                                         {{{QStringLiteral("order"), 3.0}, {QStringLiteral("cam_h"), 35.0}},
                                          {{QStringLiteral("order"), 1.0}, {QStringLiteral("cam_h"), 20.0}}},
                                         QString()));
    GDALDataset* data = static_cast<GDALDataset*>(GDALOpenEx(shp.toUtf8().constData(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    ASSERT_NE(data, nullptr);
    OGRLayer* layer = data->GetLayer(0);
    // The shapefile driver names the layer after the file, without its extension.
    EXPECT_STREQ(layer->GetName(), "points");
    EXPECT_EQ(layer->GetSpatialRef(), nullptr);
    // Flattening removes the Z and M flags, so only the basic geometry kind is compared.
    EXPECT_EQ(wkbFlatten(layer->GetGeomType()), wkbPoint);
    const OGRFieldDefn* order = layer->GetLayerDefn()->GetFieldDefn(0);
    EXPECT_STREQ(order->GetNameRef(), "order");
    EXPECT_EQ(order->GetType(), OFTReal);
    EXPECT_EQ(order->GetWidth(), 12);
    EXPECT_EQ(order->GetPrecision(), 3);
    const double expected[2][4] = {{1.5, 2.5, 3.0, 35.0}, {3.0, 4.0, 1.0, 20.0}};
    int i = 0;
    // The layer's iterator owns the features it hands out, so nothing is destroyed by hand here,
    // unlike the one fetched with GetNextFeature further down.
    for (auto& feature : *layer) {
        // Stops before a third feature would index past the two expected rows.
        ASSERT_LT(i, 2);
        const auto* point = feature->GetGeometryRef()->toPoint();
        EXPECT_EQ(point->getX(), expected[i][0]);
        EXPECT_EQ(point->getY(), expected[i][1]);
        EXPECT_EQ(feature->GetFieldAsDouble("order"), expected[i][2]);
        EXPECT_EQ(feature->GetFieldAsDouble("cam_h"), expected[i][3]);
        ++i;
    }
    // The loop would also pass on an empty layer, so the count has to be checked after it.
    EXPECT_EQ(i, 2);
    GDALClose(data);

    // A line through every point, with the CRS of the text.
    const QString line = qpath(dir / "line.shp");
    ASSERT_TRUE(tarvikAnimWriteShapefile(line, true, {{QPointF(0, 0), QPointF(3, 4), QPointF(6, 0)}},
                                         {{{QStringLiteral("height_m"), 45.0}}}, QStringLiteral("EPSG:26910")));
    data = static_cast<GDALDataset*>(GDALOpenEx(line.toUtf8().constData(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    ASSERT_NE(data, nullptr);
    layer = data->GetLayer(0);
    ASSERT_NE(layer->GetSpatialRef(), nullptr);
    // Without a key the code of the whole coordinate system is returned, so this shows that the
    // EPSG identity survived the trip through the file and not just some projection.
    EXPECT_STREQ(layer->GetSpatialRef()->GetAuthorityCode(nullptr), "26910");
    OGRFeature* feature = layer->GetNextFeature();
    ASSERT_NE(feature, nullptr);
    EXPECT_EQ(feature->GetGeometryRef()->toLineString()->getNumPoints(), 3);
    // The two legs are 3-4-5 triangles, 5 + 5 = 10, so a lost or reordered middle point would
    // change the length.
    EXPECT_DOUBLE_EQ(feature->GetGeometryRef()->toLineString()->get_Length(), 10.0);
    // GetNextFeature passes ownership to the caller, and the feature has to go before the dataset
    // its layer belongs to is closed.
    OGRFeature::DestroyFeature(feature);
    GDALClose(data);
}

TEST(SelfCheckRowsViews, AnimationCheckOfACloudThatDoesNotOpenFailsAtOnce)
{
    const test::ScopedHome home;
    test::TempDir dir;
    // The output folder is not made here, so the run has to create it before it can leave its
    // verdict, even when the cloud never opens.
    const int code = runRowInProcess({QStringLiteral("--animation-check"), qpath(dir / "missing.laz"), qpath(dir / "out")});
    EXPECT_EQ(code, 5);
    // The whole text is compared, so a step that still ran after the failed opening would be
    // noticed as an extra line.
    EXPECT_EQ(test::read_text_file(dir / "out" / "animation_check.txt"), "FAIL the point cloud opens\nRESULT FAIL\n");
    // The first menu picture is missing too: the run stops before it touches the menus.
    EXPECT_FALSE(fs::exists(dir / "out" / "anim_0_menu.png"));
}

TEST(SelfCheckRowsViews, AnimationCheckWhoseResultFileCannotBeWrittenFails)
{
    const test::ScopedHome home;
    test::TempDir dir;
    // The result file's name is taken by a folder.
    fs::create_directories(dir / "out" / "animation_check.txt");
    // With nowhere to write the verdict, the exit code is the one thing left that tells the caller
    // the run failed.
    EXPECT_EQ(runRowInProcess({QStringLiteral("--animation-check"), qpath(dir / "missing.laz"), qpath(dir / "out")}), 5);
    // The folder that stands in the way is left as it was, not removed to make room for the file.
    EXPECT_TRUE(fs::is_directory(dir / "out" / "animation_check.txt"));
}

// Every line of a run, in order. The steps that hold on any display and any
// load must pass; the measures of the 3D pictures need OpenGL (the offscreen
// platform has none, so they fail there) and those of speeds depend on how
// loaded the machine is, so only their text is checked here.
void expectAnimationRun(const std::string& text, int code)
{
    // Guards the cut below: for an empty text, size() - 13 would wrap round to a huge position and
    // substr would throw. The assertion leaves only this helper, so the calling test goes on after
    // it.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(code, hasFailLine(text) ? 5 : 0) << text;
    // Both endings are 13 characters long with their two line breaks. The leading break makes sure
    // the verdict stands on a line of its own.
    EXPECT_EQ(text.substr(text.size() - 13), hasFailLine(text) ? "\nRESULT FAIL\n" : "\nRESULT PASS\n") << text;
    // Each search starts where the last match began, which is how the order of the steps is tested
    // and not just their presence. Fragments that begin with PASS fix the verdict, while those
    // that begin with a space accept either word before them.
    std::size_t at = 0;
    for (const char* line :
         {"PASS Quick Access has an Animation button with: Flight Through..., Spin...\n",
          "PASS Animation > Spin... is in the menu\n", " Spin turns the view at the set speed: ",
          " the two directions turn opposite ways (", " the spun view is drawn differently (",
          " Spin around the centre of the data turns the view too\n",
          " the spin export writes the video (", " the simple virtual forest stays in the scene while it spins: ",
          " the virtual forest of tree models stays in the scene while it spins: ",
          "PASS Animation > Flight Through... is in the menu\n",
          "PASS the Flight Through window has the Captured views and Flight path tabs\n",
          "PASS the path drawn on the 2D map has its 4 points (4)\n", "PASS the finished path stays on the map (",
          "PASS the path length is ", "PASS the profile has the canopy above the ground (tallest ",
          "PASS dragging the second camera point up raises its height from 30 m to ",
          "PASS the preview flies the camera (perspective flight camera on)\n", "PASS the camera stays on the path (",
          "PASS the camera is at the height of the profile (", " the camera moves ",
          " the flight view shows the stand (", "PASS a click in the 3D view after the preview returns to the orbit view\n",
          " the flight export writes the video (", "PASS the line layer is listed in the Use line layer... menu\n",
          "PASS the field window proposes the height_m field: height=height_m",
          "PASS the line shapefile becomes the path: 3 points, ",
          "PASS every point takes the camera height of the attribute table (45 m)\n",
          "PASS the shapefile line lands on the point cloud (project coordinates)\n", "      point 1: 45.0 m above the ground",
          "PASS line with height_m 45: the panel and the flight camera put each point at the ground plus its height",
          "PASS the middle point raised in the panel: ", "after the drag: the panel and the flight camera",
          "a point slid along the path carries the camera line with it while it moves",
          "after sliding a point: the panel and the flight camera", "PASS Save path writes the waypoints \n",
          "PASS the saved attribute table has order and height_m for each point: 1:45",
          "PASS the saved waypoints read back as the same path (0.000 m) and heights (0.00",
          "PASS the waypoint layer is listed in the Use line layer... menu\n",
          "PASS the field window proposes cam_h for the height and order for the order: height=cam_h, order=order\n",
          "PASS the waypoints follow the order field, not the order of the file (4 points)\n",
          "PASS each waypoint takes its own camera height from cam_h: 20, 60, 35, 90 m (expected 20, 60, 35, 90)\n",
          "waypoints with cam_h: the panel and the flight camera",
          "PASS Apply to all points sets 120 m everywhere, and no canopy note: ",
          "PASS at 15 m the window says the camera flies through the canopy: ",
          "PASS closing the Flight Through window returns to the orbit view\n"}) {
        const std::size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << text;
        // A missing fragment leaves the start where it was. Taking npos as the next start would
        // make every later fragment fail as well and hide which step is really gone.
        if (found != std::string::npos)
            at = found;
    }
}

TEST(SelfCheckRowsViews, AnimationCheckDrivesTheAnimationWindowsOnAForestCloud)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    // The run gets a copy, so anything written next to the cloud lands in the temporary folder and
    // not beside the shared file.
    fs::copy_file(source, dir / "MixedConifer.laz");
    const int code = runRowInProcess({QStringLiteral("--animation-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "out")});
    const std::string text = test::read_text_file(dir / "out" / "animation_check.txt");
    expectAnimationRun(text, code);
    // The first four bytes of the PNG signature show that a picture was really saved. They say
    // nothing about its content, so this also holds where the 3D view stays empty.
    for (const char* picture : {"anim_1_spin_window.png", "anim_4_flight_window_path_empty.png", "anim_6_path_on_map.png",
                                "anim_11_fields_window_line.png", "anim_14_fields_window_waypoints.png",
                                "anim_18_flight_window_15m_note.png"})
        EXPECT_EQ(test::read_text_file(dir / "out" / picture).substr(0, 4), "\x89PNG") << picture;
}

// Runs the program itself under Xvfb with Mesa's software renderer, where
// the 3D view draws, as a sandboxed user; the exit code, or -1 when it did
// not end. `skipped` is set when there is no xvfb-run.
int runUnderXvfb(const QStringList& arguments, const fs::path& dir, std::string& output, bool& skipped)
{
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    // findExecutable gives an empty string when the tool is not on the path. The caller has to
    // look at this flag before the exit code, because -1 is returned in this case too.
    skipped = xvfbRun.isEmpty();
    if (skipped)
        return -1;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Home and the three XDG folders all lie below the test's own folder, so the program does not
    // read or change the settings of the user who runs the tests.
    for (const auto& [name, sub] : {std::pair{"HOME", ""}, std::pair{"XDG_CONFIG_HOME", "config"},
                                    std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"}})
        env.insert(QString::fromLatin1(name), qpath(dir / "home" / sub));
    // Replaces whatever platform the test run itself uses. The virtual display helps only if the
    // program connects to it as an X client.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    // The program as a user starts it: this test program's slow-event trace
    // stays with it.
    env.remove(QStringLiteral("TARVIK_CATALOG_TRACE"));
    QProcess program;
    program.setProcessEnvironment(env);
    // With the null device as input, a read from standard input ends at once instead of waiting.
    program.setStandardInputFile(QProcess::nullDevice());
    // Merging the channels lets the single readAll below return error output too, in the order it
    // was written.
    program.setProcessChannelMode(QProcess::MergedChannels);
    // The option -a picks a free display number, so parallel runs do not collide. The text after
    // -s goes to the X server: one screen of 1920 x 1080 at 24 bits, with GLX so that an OpenGL
    // context can be made.
    program.start(xvfbRun, QStringList{QStringLiteral("-a"), QStringLiteral("-s"),
                                       QStringLiteral("-screen 0 1920x1080x24 +extension GLX"),
                                       QStringLiteral(TARVIK_GUI_PATH)} +
                               arguments);
    if (!program.waitForStarted(60000))
        return -1;
    const bool ended = program.waitForFinished(600000);
    // Read before the timeout is handled, so a run that hung for the full ten minutes still hands
    // over what it printed so far.
    output = program.readAll().toStdString();
    if (!ended) {
        // The wait after the kill lets the process end before the QProcess object is destroyed.
        program.kill();
        program.waitForFinished(10000);
        return -1;
    }
    // The exit code has a meaning only after a normal end; a crash is turned into -1, which
    // matches neither 0 nor 5.
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
}

TEST(SelfCheckRowsViews, AnimationCheckUnderXvfbMeasuresTheDrawnViews)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    std::string output;
    bool skipped = false;
    const int code = runUnderXvfb({QStringLiteral("--animation-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "out")},
                                  dir.path(), output, skipped);
    if (skipped)
        GTEST_SKIP() << "xvfb-run not found: the 3D pictures of the animation check need an X display with OpenGL";
    const std::string text = test::read_text_file(dir / "out" / "animation_check.txt");
    ASSERT_FALSE(text.empty()) << output;
    // The shared comparison leaves the verdict of the 3D steps open. Here OpenGL is present, so
    // the four fragments after it are searched again with their PASS, each tied to the start of a
    // line.
    expectAnimationRun(text, code);
    // Counts of drawn pixels, whatever the speed of the machine.
    for (const char* line : {"\nPASS the simple virtual forest stays in the scene while it spins: ",
                             "\nPASS the virtual forest of tree models stays in the scene while it spins: ",
                             "\nPASS the spin export writes the video (",
                             "\nPASS the flight export writes the video ("})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The sparse MixedConifer stand leaves most of the flight view empty
    // (about 5 % drawn), so that line fails on it; a dense tile such as
    // bcts_1 passes it.
    EXPECT_NE(text.find("\nFAIL the flight view shows the stand ("), std::string::npos) << text;
}

TEST(SelfCheckRowsViews, FlightFramesCountOnlyCameraChangesAndTheSlowestStep)
{
    FlightFrameCounter counter;
    CameraView c;
    // Gives the counter a view to compare with, so the first tick with the same camera is not
    // taken for a frame.
    counter.last = c;
    counter.tick(c, 5.0); // unchanged: no frame
    EXPECT_EQ(counter.frames, 0);
    struct Step {
        // A pointer to a member lets each row of the table change one field of the camera. The
        // camera is not reset between rows, so the changes add up.
        double CameraView::*field;
        double value;
        double clock;
        int frames;
        double slowest;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Gaps are measured from the last change, not from the last tick. The view changes at 10 and
    // ticks unchanged at 15, so the change at 40 gives 40 - 10 = 30, not 25. The changes at 45 and
    // 50 add gaps of 5 and leave the slowest at 30, until 90 - 50 = 40 replaces it.
    const Step steps[] = {
        {&CameraView::yaw, 1.0, 10.0, 1, 10.0},    {&CameraView::yaw, 1.0, 15.0, 1, 10.0}, // the same again
        {&CameraView::pivotZ, 2.0, 40.0, 2, 30.0}, {&CameraView::panY, 0.5, 45.0, 3, 30.0},
        {&CameraView::zoom, nan, 50.0, 4, 30.0},   {&CameraView::zoom, nan, 90.0, 5, 40.0}, // a NaN always differs
    };
    for (const Step& step : steps) {
        c.*step.field = step.value;
        counter.tick(c, step.clock);
        EXPECT_EQ(counter.frames, step.frames) << step.clock;
        EXPECT_EQ(counter.slowestMs, step.slowest) << step.clock;
        // The row at 15 repeats the same yaw, so the time of the last change has to stay at 10
        // there.
        EXPECT_EQ(counter.lastChangeMs, step.clock == 15.0 ? 10.0 : step.clock);
    }

    CameraView c0;
    // A start close to the seam at 180 makes the turn for view 3 cross it: 170 + 135 = 305, and
    // 305 - 360 = -55.
    c0.yaw = 170.0;
    c0.zoom = 2.0;
    c0.panX = 3.0;
    c0.pivotZ = 7.0;
    const CameraView v3 = tarvikFlightCheckView(c0, 3);
    EXPECT_DOUBLE_EQ(v3.yaw, -55.0); // 305 wrapped into [-180, 180]
    EXPECT_DOUBLE_EQ(v3.pitch, -50.0);
    EXPECT_DOUBLE_EQ(v3.zoom, 1.1);
    // Pan and pivot come through unchanged, so the captured views look at the same place from
    // other sides.
    EXPECT_EQ(v3.panX, 3.0);
    EXPECT_EQ(v3.pivotZ, 7.0);
    const CameraView v4 = tarvikFlightCheckView(c0, 4);
    EXPECT_DOUBLE_EQ(v4.pitch, -35.0);
    EXPECT_DOUBLE_EQ(v4.zoom, 1.7);
}

TEST(SelfCheckRowsViews, FlightViewsCheckCapturesEightViewsAndTimesThePreview)
{
    const test::ScopedHome home;
    {
        // The failing run has its own folder, so its files cannot be mistaken for those of the
        // real run. It comes before the shared cloud is asked for and does not depend on it.
        test::TempDir dir;
        EXPECT_EQ(runRowInProcess({QStringLiteral("--flight-views-check"), qpath(dir / "missing.laz"), qpath(dir / "out")}), 5);
        EXPECT_EQ(test::read_text_file(dir / "out" / "flight_views_check.txt"),
                  "FAIL the point cloud opens\nRESULT FAIL\n");
    }
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    const int code = runRowInProcess({QStringLiteral("--flight-views-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "out")});
    const std::string text = test::read_text_file(dir / "out" / "flight_views_check.txt");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(code, hasFailLine(text) ? 5 : 0) << text;
    const std::vector<std::string> lines = splitLines(text);
    // Asserted, because the loop and the look at the third line below index into both lists.
    ASSERT_EQ(lines.size(), 7u) << text;
    // The fragment about smoothness has no verdict in front, as it depends on the speed of the
    // machine. The last entry is chosen from the text itself, so the closing verdict has to agree
    // with the lines above it.
    const char* starts[] = {"PASS 8 views captured (8 in the list)", "INFO one preview step (camera / drawing / events): ",
                            "INFO the same views drawn still (not moving): ", "INFO the preview drew ",
                            "PASS the preview of 8 captured views takes the 8 s set (",
                            "the preview moves smoothly enough: ", hasFailLine(text) ? "RESULT FAIL" : "RESULT PASS"};
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(starts[i]), std::string::npos) << starts[i] << "\n" << text;
    // The quick clip check expects the same 37657 as its resident count, so another sample cloud
    // would need both numbers changed.
    EXPECT_NE(lines[2].find(" | EDL off, 37657 points"), std::string::npos) << text;
    for (const char* picture : {"flight_view_1.png", "flight_view_5.png", "flight_preview_0s.png", "flight_preview_6s.png",
                                "flight_preview_end.png"})
        EXPECT_EQ(test::read_text_file(dir / "out" / picture).substr(0, 4), "\x89PNG") << picture;
}

TEST(SelfCheckRowsViews, LookMeasuresLightPixelsAndAnglesAcrossTheSeam)
{
    struct Angle {
        double angle, expected;
        bool matches;
    };
    // A match needs less than 1 degree, measured the short way round. 359.6 is 0.4 from 0, 225 and
    // -135 are the same direction, and -179.5 is 0.5 from 180; 20 against 21 is exactly 1 and
    // fails. The isometric pitch is -54.74, which the look check prints as -54.7.
    const Angle angles[] = {
        {359.6, 0.0, true},  {1.0, 0.0, false},   {-0.99, 0.0, true},   {-54.7, -54.74, true},
        {225.0, -135.0, true}, {-179.5, 180.0, true}, {20.0, 20.9, true}, {20.0, 21.0, false},
    };
    for (const Angle& a : angles)
        EXPECT_EQ(tarvikLookAngleMatches(a.angle, a.expected), a.matches) << a.angle << " " << a.expected;

    EXPECT_EQ(tarvikLightPixelShare(QImage()), 0.0);
    // The left quarter light, whatever the size: the image is scaled first.
    QImage image(400, 100, QImage::Format_RGB32);
    image.fill(QColor(30, 30, 30));
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            image.setPixelColor(x, y, QColor(240, 240, 240));
    EXPECT_DOUBLE_EQ(tarvikLightPixelShare(image), 0.25);
    // Grey (11 r + 16 g + 5 b) / 32 must be above 200: 201 is light, 200 is not.
    QImage grey(10, 10, QImage::Format_RGB32);
    // The weights 11 + 16 + 5 add up to 32, so an even grey keeps its own value and the limit can
    // be tested with a single number.
    grey.fill(QColor(201, 201, 201));
    EXPECT_DOUBLE_EQ(tarvikLightPixelShare(grey), 1.0);
    grey.fill(QColor(200, 200, 200));
    EXPECT_DOUBLE_EQ(tarvikLightPixelShare(grey), 0.0);
}

TEST(SelfCheckRowsViews, GuiLookCheckClicksTheCubeAndPicksEachTheme)
{
    const test::ScopedHome home;
    {
        test::TempDir dir;
        EXPECT_EQ(runRowInProcess({QStringLiteral("--gui-look-check"), qpath(dir / "missing.laz"), qpath(dir / "out")}), 5);
        EXPECT_EQ(test::read_text_file(dir / "out" / "gui_look_check.txt"), "FAIL the point cloud opens\nRESULT FAIL\n");
        EXPECT_FALSE(fs::exists(dir / "out" / "look_1_view_cube.png"));
    }
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    // The run picks several themes and saves each choice, so the name is read beforehand to show
    // later that the user's own choice came back.
    const QString themeBefore = tarvikSavedThemeName();
    const int code = runRowInProcess({QStringLiteral("--gui-look-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "out")});
    const std::string text = test::read_text_file(dir / "out" / "gui_look_check.txt");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(code, hasFailLine(text) ? 5 : 0) << text;
    // Only PASS and FAIL lines, in the order of the steps.
    const std::vector<std::string> lines = splitLines(text);
    // The last line is the overall verdict and is left out. Writing i + 1 instead of size() - 1
    // keeps the loop from running on an empty list, where the subtraction would wrap.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(lines[i].rfind("PASS ", 0) == 0 || lines[i].rfind("FAIL ", 0) == 0) << lines[i];
    // The same ordered search as for the animation run. Where an entry has no comma after it, the
    // string on the next row belongs to it, so a comma added there would split one step into two
    // fragments.
    std::size_t at = 0;
    for (const char* line :
         {"PASS the 3D view shows the view cube in its corner\n",
          "PASS a click on TOP turns the camera to look straight down, north up (yaw 0.0, pitch 0.0)\n",
          "PASS ISO gives the isometric view from the south-east (yaw -45.0, pitch -54.7)\n",
          "PASS a click on S looks at the data from the south (yaw 0.0, pitch -90.0)\n",
          // The cube and the compass learn the camera when the 3D view
          // paints, which needs OpenGL: offscreen they stay where they were.
          " a click on E looks at the data from the east (yaw ",
          " after ISO the name under the cube reads TOP SOUTH-EAST, the corner it looks along: ",
          " a click on the edge between S and E looks from the south-east, level (yaw ",
          " a click on the edge between TOP and S looks down from the south at 45 degrees (yaw ",
          " a click on the top north-east corner gives the isometric view from the north-east (yaw ",
          " the compass rose of the 3D view agrees: the camera looks south-west, heading ",
          "PASS dragging on the cube orbits the scene like dragging in it (yaw -45.0 to -25.0, pitch -54.7 to -48.7) "
          "and does not snap to a view\n",
          "PASS the View cube option in 3D Appearance hides it, and the choice is kept\n",
          "PASS the option shows it again\n",
          "PASS Studio Dark: neutral greys with the orange accent, the studio-grey 3D background and eye-dome lighting; "
          "the choice is kept\n",
          "PASS Studio Light: light panels, dark text, the orange accent and a light 3D background\n",
          " Studio Light: the TarvikFlow canvas (", "PASS Tarvik Dark gives back the original style sheet\n"}) {
        const std::size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << text;
        // Only a match moves the start forward, so one missing step is reported alone.
        if (found != std::string::npos)
            at = found;
    }
    // The theme is put back.
    EXPECT_EQ(tarvikSavedThemeName(), themeBefore);
    for (const char* picture : {"look_1_view_cube.png", "look_cube_2_edge_south_east.png", "look_dialog_studio_dark.png",
                                "look_dialog_studio_light.png", "look_dialog_tarvik_dark.png", "look_8_studio_light_2d.png"})
        EXPECT_EQ(test::read_text_file(dir / "out" / picture).substr(0, 4), "\x89PNG") << picture;
}

TEST(SelfCheckRowsViews, PanelWidgetsOutsideTheirLayoutAreNamedWithTheirPlace)
{
    EXPECT_EQ(tarvikPanelSnapshotFileName(QStringLiteral("Homogenize Point Density")),
              QStringLiteral("homogenize_point_density_dialog.png"));
    EXPECT_EQ(tarvikPanelSnapshotFileName(QStringLiteral("CHM")), QStringLiteral("chm_dialog.png"));
    // Letters become lower case, and a run of other characters turns into one underscore: " -- "
    // and "/" each leave a single one. Tool names that differ only in such characters would share
    // a picture file.
    EXPECT_EQ(tarvikPanelSnapshotFileName(QStringLiteral("A -- b/C 2")), QStringLiteral("a_b_c_2_dialog.png"));
    // A null panel gives an empty list, the same answer as for a panel with nothing out of place.
    EXPECT_TRUE(tarvikCheckWidgetsOutsideLayout(nullptr).isEmpty());

    // The panel is on the stack and is the parent of the widgets made below, so they are deleted
    // with it.
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    auto* row = new QHBoxLayout;
    layout->addLayout(row);
    // This label sits one layout deeper, so the search has to follow nested layouts or it would
    // report a widget that is in its place.
    row->addWidget(new QLabel(QStringLiteral("held by a nested layout"), &panel));
    auto* group = new QGroupBox(QStringLiteral("Output"), &panel);
    layout->addWidget(group);
    // The group needs a layout of its own that does not hold the button. Without it the button's
    // parent would have no layout, and the button would be skipped like the label in the free
    // widget.
    new QVBoxLayout(group);
    // Children that no layout holds.
    auto* stray = new QPushButton(QStringLiteral("Browse..."), group);
    // The place is reported relative to the direct parent, here the group, so the same 7,9 is
    // expected in the text.
    stray->move(7, 9);
    // The text has 50 characters and the expected name 40, which fixes the length at which long
    // labels are cut.
    auto* label = new QLabel(QString(50, QLatin1Char('x')), &panel);
    label->move(3, 4);
    // Skipped: hidden, the toolkit's own, inside a scroll area, a parent without a layout.
    (new QLabel(QStringLiteral("hidden"), &panel))->hide();
    auto* own = new QLabel(QStringLiteral("own"), &panel);
    // Names that begin with qt_ are the ones Qt gives its internal helper widgets, which it places
    // itself.
    own->setObjectName(QStringLiteral("qt_own"));
    auto* scroll = new QScrollArea(&panel);
    layout->addWidget(scroll);
    auto* free = new QWidget(&panel);
    // The free widget is held by the layout; it is its child that stands in no layout, and that is
    // allowed because its parent has none.
    layout->addWidget(free);
    new QLabel(QStringLiteral("no layout here"), free);
    // Children count as visible only once their window is shown. Before this call the hidden label
    // could not be told from the others by its visibility.
    panel.show();
    // The order is part of the expectation: the button inside the group comes before the label
    // that was added to the panel after that group.
    EXPECT_EQ(tarvikCheckWidgetsOutsideLayout(&panel),
              (QStringList{QStringLiteral("QPushButton 'Browse...' at 7,9"),
                           QStringLiteral("QLabel '") + QString(40, QLatin1Char('x')) + QStringLiteral("' at 3,4")}));
}

TEST(SelfCheckRowsViews, PanelSnapshotCheckOpensEveryToolDialogAndTheEditorPanel)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    const int code = runRowInProcess({QStringLiteral("--panel-snapshot-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "out")});
    const std::string text = test::read_text_file(dir / "out" / "panel_snapshot_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    // The 18 lines are one for each of the 16 tools, one for the TarvikFlow settings and the
    // verdict.
    ASSERT_EQ(lines.size(), 18u) << text;
    EXPECT_EQ(code, hasFailLine(text) ? 5 : 0) << text;
    const char* tools[] = {"Noise Removal", "Ground Filtering", "DTM", "Height Normalization", "CHM",
                           "Homogenize Point Density", "Grid Metrics", "Cloud Metrics", "Canopy Gap",
                           "Individual Tree Metrics", "Create Virtual Forest", "Slope", "Aspect", "Hillshade",
                           "Contours", "Boundary"};
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(lines[i], std::string("PASS standalone ") + tools[i] + " dialog: nothing painted outside its layout");
        // The picture name comes from the same function the check offers for it, so the tool names
        // here have to match the dialog titles in spelling.
        const QString picture = tarvikPanelSnapshotFileName(QString::fromLatin1(tools[i]));
        EXPECT_EQ(test::read_text_file(dir / "out" / picture.toStdString()).substr(0, 4), "\x89PNG") << tools[i];
    }
    EXPECT_EQ(lines[16], "PASS TarvikFlow Height Normalization settings: nothing painted outside its layout");
    EXPECT_EQ(lines[17], "PANEL SNAPSHOT CHECK RESULT: PASS");
    EXPECT_EQ(code, 0);
    // Cancelled dialogs run nothing: no product was written.
    EXPECT_FALSE(fs::exists(dir / "out" / "Standalone" / "Products" / "slope" / "slope.tif"));
}

TEST(SelfCheckRowsViews, ClipShowPixelsDifferByMoreThan30AcrossTheChannels)
{
    QImage a(4, 3, QImage::Format_RGB32);
    a.fill(QColor(100, 100, 100));
    // The copy shares its pixels with the first picture until it is written to. The first
    // setPixelColor separates the two, so the original keeps its grey.
    QImage b = a;
    b.setPixelColor(0, 0, QColor(110, 110, 111)); // 31
    b.setPixelColor(1, 0, QColor(110, 110, 110)); // 30: the same
    // One channel alone is enough: 100 + 0 + 0 is above 30. With the 31 at 0,0 this makes the two
    // changed pixels.
    b.setPixelColor(2, 2, QColor(0, 100, 100));
    EXPECT_EQ(tarvikClipShowChangedPixels(a, b), 2);
    // Pictures that are missing or differ in size count as 0 changed pixels, so a failed capture
    // cannot look like a visible change.
    EXPECT_EQ(tarvikClipShowChangedPixels(a, QImage()), 0);
    EXPECT_EQ(tarvikClipShowChangedPixels(a, QImage(4, 4, QImage::Format_RGB32)), 0);
}

// Offscreen the 3D view draws nothing, so the product cannot be seen on its
// own there and the check fails on that alone; the clip, the frame and the
// timings are measured all the same.
TEST(SelfCheckRowsViews, QuickClipShowCheckMeasuresTheClipAndItsDisplay)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    const test::ScopedHome home;
    test::TempDir dir;
    fs::copy_file(source, dir / "MixedConifer.laz");
    const int code = runRowInProcess({QStringLiteral("--quickclip-show-check"), qpath(dir / "MixedConifer.laz"), qpath(dir / "out")});
    const std::string text = test::read_text_file(dir / "out" / "clip_show_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    // The text is cut after "selected=" because the number that follows is not fixed here. The
    // size of the cloud is.
    EXPECT_EQ(lines[0].rfind("CLIP SHOW CHECK | source=MixedConifer.laz | resident=37657 | selected=", 0), 0u) << text;
    for (const char* part : {" | product=0 | select=", " | frame span all=", " stable=yes | pixels drawn: background->product=",
                             " | rebuild detail: LOD indexes=", " | after the double-click that closes a lasso: ring selection=",
                             " | untick original -> drawn: 3D "})
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << "\n" << text;
    // Two endings are accepted: a pass, or a failure whose one stated reason is that the clip was
    // not seen on its own. An unstable frame fails the test in either case. The verdict stands
    // behind a prefix, so hasFailLine would not find it and the line is compared directly.
    const bool passed = lines[1].rfind("CLIP SHOW CHECK RESULT: PASS | frame stable=yes | clip visible on its own=yes", 0) == 0;
    EXPECT_TRUE(passed || lines[1] == "CLIP SHOW CHECK RESULT: FAIL | frame stable=yes | clip visible on its own=no") << text;
    EXPECT_EQ(code, passed ? 0 : 5);
    // The product is written where Quick Clip keeps its layers.
    bool product = false;
    // The search goes through all levels, because the folders below QuickClip are not fixed here.
    // If QuickClip itself is missing, the iterator throws and the test fails that way.
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out" / "Cache" / "QuickClip"))
        product = product || entry.path().filename() == "MixedConifer_clip.laz";
    EXPECT_TRUE(product);
}

TEST(SelfCheckRowsViews, FaunaStandSideAndGroundGrid)
{
    struct Side {
        const char* text;
        bool set;
        double side;
    };
    // An unset value gives the 400 m stand. Once set, anything below 50 is raised to 50, and so is
    // text that is not a number; spaces around a number do no harm. 50.5 shows that fractions are
    // kept and not rounded.
    const Side sides[] = {{"", false, 400.0}, {"30", true, 50.0}, {"abc", true, 50.0}, {"50", true, 50.0},
                          {"50.5", true, 50.5}, {" 120 ", true, 120.0}, {"-7", true, 50.0}};
    for (const Side& c : sides)
        EXPECT_EQ(tarvikFaunaStandSide(QString::fromLatin1(c.text), c.set), c.side) << c.text;

    // The repeated addition passes 400 before the 181st value: 180 per axis.
    const std::vector<Point> ground = tarvikFaunaGroundPoints(400.0);
    // 180 values per axis give 180 * 180 = 32400 points. It is asserted because a fixed index is
    // read next.
    ASSERT_EQ(ground.size(), 32400u);
    // With 180 points to a row, index 181 is 180 + 1, so both x and y are one step of 400 / 180,
    // about 2.22 m, away from the corner.
    const Point& p = ground[181]; // second row, second column
    const double step = 400.0 / 180.0;
    EXPECT_FLOAT_EQ(p.x, static_cast<float>(step));
    EXPECT_FLOAT_EQ(p.y, static_cast<float>(step));
    // For one step this is 0.2 * cos 0.089 + 0.2 * sin 0.111, about 0.199 + 0.022 = 0.221 m, so
    // the ground is gently waved and not flat.
    EXPECT_FLOAT_EQ(p.z, static_cast<float>(0.2 * std::cos(0.04 * step) + 0.2 * std::sin(0.05 * step)));
    // Class 2 is ground in the LAS standard.
    EXPECT_EQ(p.classification, 2);
    EXPECT_EQ(p.has_rgb, 0);
}

// Offscreen the 3D view draws nothing: every capture is missing and the
// picture steps fail; the run still ends with its five lines and its code.
TEST(SelfCheckRowsViews, FaunaAnimationCheckRecordsItsFiveStepsAndItsVerdict)
{
    const test::ScopedHome home;
    test::TempDir dir;
    // No cloud is passed, only the output folder: this check works on a stand it makes itself, so
    // the test does not need the shared file.
    const int code = runRowInProcess({QStringLiteral("--fauna-animation-check"), qpath(dir / "out")});
    const std::string text = test::read_text_file(dir / "out" / "fauna_animation_check.txt");
    const std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 6u) << text;
    const char* starts[] = {" the view repaints by itself while birds are on (",
                            " the birds are visible in the overview of a 400 m stand (",
                            " the birds move between two frames 1 s apart (",
                            " the birds fly within the data, among the stems and over the canopy: ",
                            " turning the birds off removes them ("};
    // Skipping four characters steps over PASS or FAIL, which are equally long, so the step texts
    // are fixed while their verdicts stay open.
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i].substr(4, std::string(starts[i]).size()), starts[i]) << text;
    // The closing verdict and the exit code are both compared with the five lines above, so
    // neither can claim a pass over a failed step.
    EXPECT_EQ(lines[5], hasFailLine(text) ? "RESULT FAIL" : "RESULT PASS");
    EXPECT_EQ(code, hasFailLine(text) ? 5 : 0);
}

} // namespace
} // namespace tarvik
