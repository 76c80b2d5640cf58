// The Boundary tool through the run frame: the footprint layer of a square
// cloud, the dialog's purpose rules, the saved GeoJSON, cancel and failure.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QSpinBox>
#include <QTemporaryDir>

#include <cmath>
#include <limits>
#include <string>

#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "tools/run_frame.h"
#include "tools/tree_metrics_tool.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Runs the Boundary tool by name through tarvikExecuteProcessingTool and checks the results in the
// scene's vector layers, the captured log and a saved GeoJSON file. The fixture ties together a
// window, its stop action and a log. A test fills the cloud first, queues answers for expected
// modal boxes, and only then starts the run. Tool bodies are registered outside the window, so the
// destructor clears them to keep one test from affecting the next.
struct BoundaryFixture {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    BoundaryFixture()
    {
        window.stopAction = &stop;
        // The lambda keeps a pointer to this fixture, so the fixture must stay at one address
        // while the window can still log.
        window.logListener = [this](const QString& m) { log.append(m); };
        tarvikRegisterBoundaryAndTreeMetricsToolBodies();
    }
    ~BoundaryFixture()
    {
        tarvikClearToolBodies();
        // Members are destroyed in reverse order, so stop goes before window. Clearing the pointer
        // keeps the window from holding a dead address during its own destruction.
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }
    // A filled square of `side` metres, one point a metre.
    void squareCloud(int side)
    {
        scene().points.clear();
        // Both loops include their end value: side 100 gives 101 x 101 = 10201 points and an
        // extent of exactly 100 m.
        for (int i = 0; i <= side; ++i)
            for (int j = 0; j <= side; ++j) {
                Point p;
                p.x = static_cast<float>(i);
                p.y = static_cast<float>(j);
                p.z = 100.0f;
                scene().points.push_back(p);
            }
        // The total is stored apart from the vector, so it has to follow by hand; the extent is
        // refreshed once the points are in place.
        scene().point_total = scene().points.size();
        scene().update_extent();
    }
    int layersNamed(const QString& name) const
    {
        int n = 0;
        for (const VectorLayerRecord& layer : window.sceneModel->vectors)
            n += layer.name == name ? 1 : 0;
        return n;
    }
    bool logged(const QString& head) const
    {
        // The text may stand anywhere in a line, so callers can pass a fragment such as "input
        // points".
        for (const QString& line : log)
            if (line.startsWith(head) || line.contains(head))
                return true;
        return false;
    }
};

// Shoelace formula: the cross products of the edges are summed and halved, and fabs makes the
// winding direction irrelevant. The square (0,0), (60,0), (60,60), (0,60) gives 0 + 3600 + 3600 +
// 0 = 7200, so 3600. An empty ring gives 0.
double ringArea(const std::vector<QPointF>& ring)
{
    double twice = 0.0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const QPointF& a = ring[i];
        // The modulo joins the last vertex to the first. A ring that already repeats its first
        // vertex gains only a zero term.
        const QPointF& b = ring[(i + 1) % ring.size()];
        twice += a.x() * b.y() - b.x() * a.y();
    }
    return std::fabs(twice) / 2.0;
}

// Finds a widget by type and object name. A miss is recorded with the name but does not end the
// test, and the null pointer is still returned.
template <class T>
T* child(QWidget& dialog, const char* name)
{
    T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

TEST(BoundaryTool, SquareCloudGivesOneRingOfItsAreaAndEachRunAddsALayer)
{
    BoundaryFixture f;
    f.squareCloud(100);
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Boundary"), false, false));
    ASSERT_EQ(f.layersNamed(QStringLiteral("Boundary")), 1);
    // The checks on this reference all come before the second run, because adding a layer may move
    // the container's elements.
    const VectorLayerRecord& layer = f.scene().vectors.back();
    EXPECT_FALSE(layer.fill);
    ASSERT_EQ(layer.features.size(), 1u);
    EXPECT_TRUE(layer.features[0].closed);
    // The outline follows the occupied cells: within a cell's width of the square.
    EXPECT_NEAR(ringArea(layer.features[0].vertices), 100.0 * 100.0, 100.0 * 4.0 * 2.0);
    EXPECT_TRUE(f.logged(QStringLiteral("Boundary: 1 ring(s), ")));
    EXPECT_TRUE(f.logged(QStringLiteral("input points")));
    EXPECT_TRUE(f.logged(QStringLiteral("status=Boundary complete")));

    // The same cloud again: the new result is appended and the earlier layer stays, hence a count
    // of 2.
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Boundary"), false, false));
    EXPECT_EQ(f.layersNamed(QStringLiteral("Boundary")), 2);
}

TEST(BoundaryTool, DialogPurposeRulesConvexHullAndSavedGeoJson)
{
    BoundaryFixture f;
    f.squareCloud(60);
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("footprint.geojson"));
    // Filled inside the dialog callback and checked after the run. Each default differs from the
    // expected value, so a callback that never ran fails the test.
    struct Seen {
        bool purposeFirst = false, methodFirst = false;
        int gaps = -1, minimum = -1;
        bool holes = true, disjoint = true;
        int gapsAfterReturn = -1, minimumAfterReturn = -1;
        bool cellEnabled = true, gapsEnabled = true, holesEnabled = true;
        QString allPoints;
    } seen;
    test::ModalAnswerer answer;
    // Queued before the run because the dialog blocks the call that opens it. The captures are
    // references, so seen and target must outlive that call.
    answer.then([&](QWidget& w) {
        EXPECT_EQ(w.windowTitle(), QStringLiteral("Boundary Parameters"));
        auto* purpose = child<QComboBox>(w, "BoundaryPurpose");
        auto* method = child<QComboBox>(w, "BoundaryMethod");
        auto* gaps = child<QSpinBox>(w, "BoundaryCloseGaps");
        auto* minimum = child<QSpinBox>(w, "BoundaryMinimumComponent");
        auto* holes = child<QCheckBox>(w, "BoundaryPreserveHoles");
        auto* disjoint = child<QCheckBox>(w, "BoundaryPreserveDisjoint");
        // Both indexes are read before anything is changed, so they show the dialog's initial
        // state.
        seen.purposeFirst = purpose->currentIndex() == 0;
        seen.methodFirst = method->currentIndex() == 0;
        // Detailed purpose: small values and the preserve boxes are allowed.
        purpose->setCurrentIndex(1);
        // 0 and 4 lie below the 2 and 16 expected for the outer footprint, so the switch back has
        // something to raise.
        gaps->setValue(0);
        minimum->setValue(4);
        holes->setChecked(true);
        disjoint->setChecked(true);
        // Back to the outer footprint: raised and unticked.
        purpose->setCurrentIndex(0);
        seen.gaps = gaps->value();
        seen.minimum = minimum->value();
        seen.holes = holes->isChecked();
        seen.disjoint = disjoint->isChecked();
        // Going back to the detailed purpose does not bring back 0 and 4; the raised values stay.
        purpose->setCurrentIndex(1);
        seen.gapsAfterReturn = gaps->value();
        seen.minimumAfterReturn = minimum->value();
        method->setCurrentIndex(1);
        // With the automatic cell unticked, that setting cannot explain why the size box is
        // disabled; the convex hull method has to.
        child<QCheckBox>(w, "BoundaryAutomaticCell")->setChecked(false);
        seen.cellEnabled = child<QDoubleSpinBox>(w, "BoundaryCellSize")->isEnabled();
        seen.gapsEnabled = gaps->isEnabled();
        seen.holesEnabled = holes->isEnabled();
        // Reads text() and not value(), because the box shows words in place of a number here.
        seen.allPoints = child<QSpinBox>(w, "BoundaryMaximumPoints")->text();
        child<QCheckBox>(w, "ToolOutputSave")->setChecked(true);
        auto* path = child<QLineEdit>(w, "ToolOutputPath");
        path->setText(target);
        // setText does not emit textEdited, which Qt reserves for user edits, so the signal is
        // sent by hand.
        path->textEdited(target);
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Boundary"), true, false));
    EXPECT_TRUE(seen.purposeFirst);
    EXPECT_TRUE(seen.methodFirst);
    EXPECT_EQ(seen.gaps, 2);
    EXPECT_EQ(seen.minimum, 16);
    EXPECT_FALSE(seen.holes);
    EXPECT_FALSE(seen.disjoint);
    EXPECT_EQ(seen.gapsAfterReturn, 2);
    EXPECT_EQ(seen.minimumAfterReturn, 16);
    EXPECT_FALSE(seen.cellEnabled);
    EXPECT_FALSE(seen.gapsEnabled);
    EXPECT_FALSE(seen.holesEnabled);
    EXPECT_EQ(seen.allPoints, QStringLiteral("All loaded points"));

    // The convex hull of the square is the square itself.
    ASSERT_EQ(f.layersNamed(QStringLiteral("Boundary")), 1);
    const VectorLayerRecord& layer = f.scene().vectors.back();
    ASSERT_EQ(layer.features.size(), 1u);
    EXPECT_NEAR(ringArea(layer.features[0].vertices), 60.0 * 60.0, 1.0);

    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << target.toStdString();
    const QJsonObject collection = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_EQ(collection.value(QStringLiteral("type")).toString(), QStringLiteral("FeatureCollection"));
    const QJsonArray features = collection.value(QStringLiteral("features")).toArray();
    ASSERT_EQ(features.size(), 1);
    EXPECT_EQ(features[0].toObject().value(QStringLiteral("geometry")).toObject().value(QStringLiteral("type")),
              QStringLiteral("Polygon"));
    EXPECT_TRUE(f.logged(QStringLiteral("Saved output: ")));
}

TEST(BoundaryTool, CancelAndTooFewPointsLeaveTheSceneAlone)
{
    BoundaryFixture f;
    f.squareCloud(10);
    {
        // The inner scope destroys this answerer before the next one is created.
        test::ModalAnswerer answer;
        answer.reject();
        EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Boundary"), true, false));
    }
    EXPECT_EQ(f.layersNamed(QStringLiteral("Boundary")), 0);
    // Cancel returns false just as a failure does; the absent log line tells them apart.
    EXPECT_FALSE(f.logged(QStringLiteral("Boundary failed")));

    // Two points are one short of the required three, and the stored total is lowered to match.
    f.scene().points.resize(2);
    f.scene().point_total = 2;
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Boundary"), false, false));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Boundary"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("At least three loaded points are required."));
    EXPECT_TRUE(f.logged(QStringLiteral("status=Boundary failed")));
    EXPECT_EQ(f.layersNamed(QStringLiteral("Boundary")), 0);
}

// A real plot of about 90 x 90 m at 4.6 points/m²: the outer footprint covers
// the plot without holes or islands.
TEST(BoundaryTool, RealPlotFootprintMatchesItsExtent)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    BoundaryFixture f;
    // Points hold float coordinates, which near 3.8 million step by 0.25 m. The shift brings the
    // plot close to zero: 481260 becomes 60.
    PointCloudLoadTransform transform;
    transform.shift_x = -481200.0;
    transform.shift_y = -3812900.0;
    std::string error;
    ASSERT_TRUE(f.scene().load(path, std::numeric_limits<std::uint64_t>::max(), transform, error)) << error;
    f.scene().point_total = f.scene().points.size();
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Boundary"), false, false));
    const VectorLayerRecord& layer = f.scene().vectors.back();
    ASSERT_EQ(layer.features.size(), 1u);
    // 89.99 x 89.90 m is about 8090 m², so the 5% tolerance allows roughly 405 m² either way.
    const double extent = (481349.99 - 481260.00) * (3813010.99 - 3812921.09);
    EXPECT_NEAR(ringArea(layer.features[0].vertices), extent, 0.05 * extent);
}

} // namespace
} // namespace tarvik
