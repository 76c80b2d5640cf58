// The main window's flight path: set from the map, made from a scene layer
// through the field dialog, cancelled, saved as waypoints and read back.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QLabel>

#include "animation/flight_path_commands.h"
#include "flight/flight_path_state.h"
#include "scene/layer_records.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Runs the flight path commands on a real main window and checks what they leave in three places:
// the window's path, the path on the map canvas and the lines sent to the log listener. The
// three-point layer built here feeds the layer command, with or without the field dialog, and a
// saved file later goes through that same command. Modal boxes are answered by a ModalAnswerer,
// which has to be set up before the call that opens the box. Each test gets its own window and
// starts with an empty log.
VectorLayerRecord pointLayer()
{
    VectorLayerRecord layer;
    layer.name = QStringLiteral("waypoints");
    const double xs[] = {0.0, 100.0, 200.0};
    const char* heights[] = {"12", "40", "55"};
    for (int i = 0; i < 3; ++i) {
        QtVectorFeature f;
        f.vertices = {QPointF(xs[i], 0.0)};
        f.attributes.insert(QStringLiteral("HEIGHT_M"), QString::fromLatin1(heights[i]));
        // The order values run against the storage order: i = 0, 1, 2 gives 3, 2, 1. Flying by
        // this field starts at x = 200 and flying in file order at x = 0, so the first waypoint
        // tells which was used.
        f.attributes.insert(QStringLiteral("order"), QString::number(3 - i));
        layer.features.push_back(f);
    }
    layer.attributeNames = {QStringLiteral("HEIGHT_M"), QStringLiteral("order")};
    return layer;
}

class FlightPathWindow : public ::testing::Test {
protected:
    // Declared before the window, so it is constructed first and destroyed last, and the window
    // lives wholly within its scope.
    test::ScopedHome home;
    TarvikMainWindow window;
    QStringList log;
    void SetUp() override
    {
        window.logListener = [this](const QString& line) { log.append(line); };
    }
};

TEST_F(FlightPathWindow, SettingAPathLogsItAndShowsItOnTheMap)
{
    // The repeated first point is dropped: three points go in, two remain, and the length is the
    // 1234 m between them. The last argument is the source name that appears in the log line.
    tarvikSetFlightPath(window, {QPointF(0, 0), QPointF(0, 0), QPointF(1234, 0)}, QStringLiteral("the 2D map"));
    EXPECT_EQ(window.flightPath.waypoints.size(), 2u);
    EXPECT_EQ(window.mapCanvas->flightPath.size(), 2u);
    EXPECT_TRUE(log.contains(QStringLiteral("Flight path from the 2D map: 2 points, 1234 m.")));
    log.clear();
    // An empty list clears the window and the canvas alike, and with an empty source name no line
    // is logged.
    tarvikSetFlightPath(window, {}, QString());
    EXPECT_TRUE(window.flightPath.waypoints.empty());
    EXPECT_TRUE(window.mapCanvas->flightPath.empty());
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(FlightPathWindow, TheFieldDialogChoosesTheFieldsOfAPointLayer)
{
    window.sceneModel->vectors.push_back(pointLayer());
    test::ModalAnswerer answer;
    QString heightShown;
    // Registered before the command runs, because the modal dialog holds that call until it is
    // answered. The combo text is copied out here, as it can only be read while the dialog exists.
    answer.then([&](QWidget& w) {
        auto* height = w.findChild<QComboBox*>(QStringLiteral("FlightPathHeightField"));
        auto* order = w.findChild<QComboBox*>(QStringLiteral("FlightPathOrderField"));
        ASSERT_TRUE(height && order);
        heightShown = height->currentText();
        EXPECT_EQ(height->itemText(0), QStringLiteral("(default height, 30 m)"));
        EXPECT_EQ(order->currentText(), QStringLiteral("order"));
        // Keep the height field, but fly in the order of the file.
        order->setCurrentIndex(0);
        static_cast<QDialog&>(w).accept();
    });
    QString error;
    // Passing true brings up the dialog, and kFlightAutoField leaves the preselection to the
    // command, which picks HEIGHT_M and order from this layer.
    ASSERT_TRUE(tarvikFlightPathFromVector(window, QString(), 0, &error, true, kFlightAutoField, kFlightAutoField))
        << error.toStdString();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].objectName, QStringLiteral("FlightPathFieldsDialog"));
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Flight path from layer waypoints"));
    EXPECT_EQ(heightShown, QStringLiteral("HEIGHT_M"));
    ASSERT_EQ(window.flightPath.waypoints.size(), 3u);
    // Index 0 of the order box means file order, so x = 0 comes first although the order field
    // would put x = 200 there. The heights stay in step with the points.
    EXPECT_EQ(window.flightPath.waypoints[0], QPointF(0, 0));
    EXPECT_EQ(window.flightPath.heights, (std::vector<double>{12.0, 40.0, 55.0}));
    EXPECT_EQ(log.filter(QStringLiteral("Flight path: waypoints of layer waypoints, camera height from the field "
                                        "HEIGHT_M")).size(),
              1)
        << log.join(QLatin1Char('\n')).toStdString();

    // Cancel keeps the path and says nothing.
    tarvikSetFlightPath(window, {QPointF(5, 5), QPointF(9, 9)}, QString());
    log.clear();
    test::ModalAnswerer cancel;
    cancel.reject();
    // Cancelling counts as success: the call returns true, and the path set just above survives.
    EXPECT_TRUE(tarvikFlightPathFromVector(window, QString(), 0, &error, true, kFlightAutoField, kFlightAutoField));
    EXPECT_EQ(window.flightPath.waypoints, (std::vector<QPointF>{QPointF(5, 5), QPointF(9, 9)}));
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(FlightPathWindow, AnUnreadableSourceIsRefusedWithTheReadersMessage)
{
    QString error;
    // A source file is given by its path with layer index -1, a scene layer by an empty path with
    // its index. The error text received here is also the text expected in the message box below.
    EXPECT_FALSE(tarvikFlightPathFromVector(window, QStringLiteral("/nonexistent/path.shp"), -1, &error, false,
                                            kFlightAutoField, kFlightAutoField));
    EXPECT_FALSE(error.isEmpty());
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    tarvikUseFlightPathSource(window, QStringLiteral("/nonexistent/path.shp"), -1);
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Flight path"));
    EXPECT_EQ(answer.seen()[0].text, error);
}

TEST_F(FlightPathWindow, SavedWaypointsReadBackAsTheSamePath)
{
    window.sceneModel->vectors.push_back(pointLayer());
    QString error;
    ASSERT_TRUE(tarvikFlightPathFromVector(window, QString(), 0, &error, false, kFlightAutoField, kFlightAutoField));
    // Order field 3, 2, 1: the last point flies first.
    ASSERT_EQ(window.flightPath.waypoints.front(), QPointF(200, 0));
    test::TempDir dir;
    const QString file = QString::fromStdString((dir.path() / "route.gpkg").string());
    tarvikSaveFlightPathTo(window, file);
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Flight path saved: ") + file);
    EXPECT_TRUE(log.contains(QStringLiteral("Flight path saved as 3 waypoints with their camera heights: ") + file));
    // Copied because the next two calls overwrite window.flightPath. The points now stand in
    // flying order, x = 200, 100, 0, and the file has to give back that order, not the layer's.
    const std::vector<QPointF> saved = window.flightPath.waypoints;
    const std::vector<double> heights = window.flightPath.heights;
    // Cleared first, so the comparison cannot pass on the old path if the read leaves the window
    // untouched.
    tarvikSetFlightPath(window, {}, QString());
    ASSERT_TRUE(tarvikFlightPathFromVector(window, file, -1, &error, false, kFlightAutoField, kFlightAutoField))
        << error.toStdString();
    EXPECT_EQ(window.flightPath.waypoints, saved);
    EXPECT_EQ(window.flightPath.heights, heights);

    // Nothing to save: the information box, no file.
    tarvikSetFlightPath(window, {}, QString());
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    // With no path the command stops at the box: exactly one modal window is seen, so no file
    // chooser follows.
    tarvikSaveFlightPathAs(window);
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Draw a flight path or use a line layer first."));
}

TEST_F(FlightPathWindow, ASaveThatFailsIsShownAndChangesNothing)
{
    // Two points make a path worth saving, so the failure comes from the missing folder and not
    // from an empty path.
    tarvikSetFlightPath(window, {QPointF(0, 0), QPointF(10, 0)}, QString());
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    tarvikSaveFlightPathTo(window, QStringLiteral("/nonexistent/folder/route.shp"));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(answer.seen()[0].text.contains(QStringLiteral("/nonexistent/folder/route.shp")));
    EXPECT_FALSE(window.statusLabel->text().startsWith(QStringLiteral("Flight path saved")));
}

} // namespace
} // namespace tarvik
