// Individual Tree Metrics through the run frame on a small synthetic stand of
// labelled conifers: labels from the points, the prerequisite detection run,
// the tree table, the compact and full CSV tables, the AlphaShape3D crown
// layer, and the runs that must leave the scene alone.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTextStream>

#include <cmath>
#include <limits>
#include <string>
#include <random>

#include "canopy/tree_analysis.h"
#include "canopy/tree_attributes.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "tools/alpha_shape_layer.h"
#include "tools/run_frame.h"
#include "tools/tree_metrics_tool.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

// The tests run the tool under this name and also expect it as the title of the warning boxes, so
// a renamed tool shows up in both places.
const QString kTool = QStringLiteral("Individual Tree Metrics");

// Position, height and radius are in metres. The radius is the crown's at its widest, where the
// cone meets the stem.
struct StandTree {
    float x, y, height, radius;
};
// The order matters: index t becomes tree id t + 1, and the tests compare row t of the measured
// trees with entry t here. Neighbours stand 20 m apart and the widest adjacent pair of crowns
// takes up 3.0 + 3.5 m, which leaves a gap of at least 13.5 m, so no crowns touch.
const StandTree kStand[] = {{10, 10, 20, 3.0f}, {30, 10, 15, 2.5f}, {10, 30, 25, 3.5f}, {30, 30, 18, 3.0f}};

// A window with a stop action, a captured log and the synthetic stand already in its scene. Tool
// bodies are registered on construction and cleared on destruction by calls that name no window,
// so the tests keep one fixture alive at a time.
struct MetricsFixture {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    // Parallel to the scene's points: one entry per point in the same order, with 0 for the
    // ground. A point added to the stand needs its label added in the same step, or a test that
    // hands these over as pointTreeIds would shift the ids.
    std::vector<std::uint32_t> labels; // what a detection run would give
    MetricsFixture()
    {
        window.stopAction = &stop;
        // Tool messages and status lines both arrive here, the latter with a "status=" prefix, so
        // logged() can check either kind.
        window.logListener = [this](const QString& m) { log.append(m); };
        tarvikRegisterBoundaryAndTreeMetricsToolBodies();
        buildStand();
    }
    ~MetricsFixture()
    {
        tarvikClearToolBodies();
        // Members are destroyed in reverse order, so the action is gone before the window.
        // Clearing the pointer keeps the window's own destructor from seeing a dead action.
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }

    // Height-normalised cones on a flat floor: crown from 40 % of the height
    // to the apex, a thin stem below it, the ground unlabelled. The DTM lies
    // 200 m up, so the crown layer's ground is known.
    void buildStand()
    {
        // The fixed seed makes each fixture of a test program hold the same points. The load scale
        // test relies on this when it compares two separately built stands.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        QtSceneModel& s = scene();
        // 1600 ground points at 1 m spacing from 0 to 39 on both axes, which reaches past the
        // outermost crowns (6.5 to 33.5 m).
        for (int i = 0; i < 40; ++i)
            for (int j = 0; j < 40; ++j) {
                Point ground;
                ground.x = static_cast<float>(i);
                ground.y = static_cast<float>(j);
                ground.z = 0.0f;
                ground.classification = 2;
                s.points.push_back(ground);
                labels.push_back(0);
            }
        for (std::size_t t = 0; t < std::size(kStand); ++t) {
            const StandTree& tree = kStand[t];
            const float base = 0.4f * tree.height;
            for (int k = 0; k < 900; ++k) {
                Point p;
                // The square root makes points denser with distance below the apex, as the cone
                // widens. For the 20 m tree the base is 8 m, so a draw of 0.25 gives 20 - 12 * 0.5
                // = 14 m. A draw of 0 is the apex, and the base is the lower limit.
                const float h = tree.height - (tree.height - base) * std::sqrt(unit(random));
                // The first factor is the cone's radius at height h: for that 14 m point, 3 * 6 /
                // 12 = 1.5 m. The square root spreads points evenly over the disc's area instead
                // of crowding them at the axis.
                const float r = tree.radius * (tree.height - h) / (tree.height - base) * std::sqrt(unit(random));
                const float a = 6.2831853f * unit(random);
                p.x = tree.x + r * std::cos(a);
                p.y = tree.y + r * std::sin(a);
                p.z = h;
                p.classification = 5;
                // Ids start at 1 because 0 marks a point that belongs to no tree.
                p.tree_id = static_cast<std::uint32_t>(t + 1);
                s.points.push_back(p);
                labels.push_back(p.tree_id);
            }
            // Random crown points may all miss the tip, so one point is placed exactly there. It
            // gives the stand a known maximum height to compare HMAX with.
            Point apex;
            apex.x = tree.x;
            apex.y = tree.y;
            apex.z = tree.height;
            apex.tree_id = static_cast<std::uint32_t>(t + 1);
            s.points.push_back(apex);
            labels.push_back(apex.tree_id);
            // Twelve points from the floor to 11/12 of the crown base, so the stem stays below the
            // crown. For a base of 8 m they run from 0 to about 7.33 m.
            for (int k = 0; k < 12; ++k) {
                Point stem;
                stem.x = tree.x + 0.1f;
                stem.y = tree.y;
                stem.z = base * static_cast<float>(k) / 12.0f;
                stem.tree_id = static_cast<std::uint32_t>(t + 1);
                s.points.push_back(stem);
                labels.push_back(stem.tree_id);
            }
        }
        // The points were pushed straight into the scene without a load, so the count, the height
        // flag and the extent have to be set here, after the last point.
        s.point_total = s.points.size();
        s.heightAboveGroundCloud = true;
        s.update_extent();
        // The grid spans -5 to 45 m on both axes and so covers the whole stand. Both arrays need
        // cols * rows = 2500 entries.
        s.dtm.cols = 50;
        s.dtm.rows = 50;
        s.dtm.origin_x = -5.0f;
        s.dtm.origin_y = -5.0f;
        s.dtm.cell_size = 1.0f;
        s.dtm.values.assign(2500, 200.0f);
        s.dtm.valid.assign(2500, 1);
        s.dtm.min_value = s.dtm.max_value = 200.0f;
    }
    // The same stand under a load scale: every coordinate, height and DTM
    // length in resident units, a metre spanning `scale` of them.
    void scaleStand(float scale)
    {
        QtSceneModel& s = scene();
        for (Point& p : s.points) {
            p.x *= scale;
            p.y *= scale;
            p.z *= scale;
        }
        // The extent is computed from the points, so it has to follow their scaling. The grid
        // keeps its cell counts and changes in length alone: at scale 2 it starts at -10, has
        // cells of 2 units and lies at 400.
        s.update_extent();
        s.dtm.origin_x *= scale;
        s.dtm.origin_y *= scale;
        s.dtm.cell_size *= scale;
        for (float& v : s.dtm.values)
            v *= scale;
        s.dtm.min_value = s.dtm.max_value = 200.0f * scale;
        // The factor is stored in the load transform and in the scene itself, and the two must
        // agree. The coordinates above are multiplied in place, so a fixture is scaled once.
        s.transform.scale = s.scale = scale;
    }
    // Takes the ids off the points but keeps the fixture's labels, so a substitute detection can
    // still supply them.
    void clearPointIds()
    {
        for (Point& p : scene().points)
            p.tree_id = 0;
    }
    // Matches part of a line, so callers can leave out variable text such as a path.
    bool logged(const QString& text) const
    {
        for (const QString& line : log)
            if (line.contains(text))
                return true;
        return false;
    }
    // Counts by name, so a leftover layer and a new one would give 2. That is how the tests tell
    // replacing from adding.
    int crownLayers() const
    {
        int n = 0;
        for (const VectorLayerRecord& layer : window.sceneModel->vectors)
            n += layer.name == QLatin1String(kAlphaShapeCrownLayerName) ? 1 : 0;
        return n;
    }
    // Returns the first match or null. The pointer goes into the scene's vector and is valid until
    // layers are added or removed.
    const VectorLayerRecord* crownLayer() const
    {
        for (const VectorLayerRecord& layer : window.sceneModel->vectors)
            if (layer.name == QLatin1String(kAlphaShapeCrownLayerName))
                return &layer;
        return nullptr;
    }
    // An empty layer with the crown layer's name stands for the result of an earlier run.
    void addOldCrownLayer()
    {
        VectorLayerRecord old;
        old.name = QLatin1String(kAlphaShapeCrownLayerName);
        scene().vectors.push_back(old);
    }
};

// Blank lines are skipped and a file that cannot be opened gives an empty list, so the size is the
// header plus the rows: 5 for four trees.
QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (!line.isEmpty())
            lines << line;
    }
    return lines;
}

template <class T>
T* child(QWidget& dialog, const char* name)
{
    // The search covers nested children and needs both the type and the object name to match.
    // EXPECT is used because ASSERT cannot leave a function that returns a value; a wrong name is
    // reported and null is returned.
    T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

TEST(TreeMetricsTool, MeasuresTheStandFromPointTreeIdsAndDropsOldCrowns)
{
    MetricsFixture f;
    f.addOldCrownLayer();
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, kTool, false, false));
    // The count is of all points, ground included, since the recovered array has one entry per
    // point and not one per labelled point.
    EXPECT_TRUE(f.logged(QStringLiteral("Recovered %1 tree labels from point-cloud Tree ID attributes for standalone "
                                        "Tree Metrics.")
                             .arg(f.scene().points.size())));
    ASSERT_EQ(f.scene().pointTreeIds.size(), f.scene().points.size());
    ASSERT_EQ(f.scene().trees.size(), std::size(kStand));
    for (std::size_t t = 0; t < std::size(kStand); ++t) {
        const TarvikTreeAttribute& tree = f.scene().trees[t];
        SCOPED_TRACE(t);
        EXPECT_EQ(tree.tree_id, t + 1);
        EXPECT_NEAR(tree.HMAX, kStand[t].height, 0.5);
        EXPECT_NEAR(tree.x, kStand[t].x, 1.0);
        EXPECT_NEAR(tree.y, kStand[t].y, 1.0);
        // The limits are wide because the measured radius depends on how the random points fall.
        // For a 3 m crown they are 1.5 and 4.5 m.
        EXPECT_GT(tree.CRAD, 0.5f * kStand[t].radius);
        EXPECT_LT(tree.CRAD, 1.5f * kStand[t].radius);
        EXPECT_GT(tree.CBH, 0.0f);
        EXPECT_LT(tree.CBH, tree.HMAX);
    }
    // The fast defaults make no surfaces: the old layer goes, none comes.
    EXPECT_EQ(f.crownLayers(), 0);
    EXPECT_TRUE(f.logged(QStringLiteral("AlphaShape3D crowns: 0 tree(s) with a surface, 0 triangle(s), drawn in the "
                                        "3D scene at 70 % opacity")));
    EXPECT_TRUE(f.logged(QStringLiteral("status=Tree metrics complete")));
}

TEST(TreeMetricsTool, DialogRunWritesBothTablesAndTheCrownLayer)
{
    MetricsFixture f;
    // Labels are supplied as a detection run would leave them, so this run does not depend on
    // recovering them from the points.
    f.scene().pointTreeIds = f.labels;
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("stand_trees.csv"));
    bool surfaceRowHidden = false;
    test::ModalAnswerer answer;
    // The answers are queued before the run because a modal dialog blocks the call that opens it.
    // They are used in order: first the parameters, then the closing message.
    answer.then([&](QWidget& w) {
        EXPECT_EQ(w.windowTitle(), QStringLiteral("Individual Tree Metrics Parameters"));
        auto* preset = child<QComboBox>(w, "TreeMetricsPreset");
        EXPECT_EQ(preset->currentIndex(), 0);
        EXPECT_FALSE(child<QCheckBox>(w, "TreeMetricsVolume")->isEnabled());
        // The volume box is disabled under the first preset, as checked just above, so the preset
        // has to change before the box is ticked.
        preset->setCurrentIndex(1);
        child<QCheckBox>(w, "TreeMetricsVolume")->setChecked(true);
        child<QCheckBox>(w, "TreeMetricsDisplayCrowns")->setChecked(true);
        child<QDoubleSpinBox>(w, "TreeMetricsOpacity")->setValue(50.0);
        // Read while the dialog still exists and kept in a local, so that it can be checked after
        // the run.
        surfaceRowHidden = child<QCheckBox>(w, "TreeMetricsSurface")->isHidden();
        EXPECT_EQ(child<QDoubleSpinBox>(w, "TreeMetricsAlphaRadius")->text(),
                  QStringLiteral("Automatic (10 x point spacing)"));
        child<QCheckBox>(w, "ToolOutputSave")->setChecked(true);
        auto* path = child<QLineEdit>(w, "ToolOutputPath");
        path->setText(target);
        // QLineEdit sends textEdited for typing but not for setText, so the signal is sent by hand
        // to make the path count as the user's own.
        path->textEdited(target);
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    answer.pressButton(QMessageBox::Ok);
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, kTool, true, false));
    EXPECT_TRUE(surfaceRowHidden);
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Computed metrics for 4 trees."));
    EXPECT_TRUE(answer.seen()[1].buttons.contains(QStringLiteral("Open folder")));
    EXPECT_TRUE(answer.seen()[1].buttons.contains(QStringLiteral("Open file")));

    const QStringList compact = readLines(target);
    ASSERT_EQ(compact.size(), 5);
    EXPECT_EQ(compact[0], QStringLiteral("tree_id,x,y,height,crown_radius,crown_base_height"));
    EXPECT_TRUE(compact[1].startsWith(QStringLiteral("1,")));
    // The full table goes beside the compact one, with "_full" put before the extension.
    const QStringList full = readLines(folder.filePath(QStringLiteral("stand_trees_full.csv")));
    ASSERT_EQ(full.size(), 5);
    EXPECT_EQ(full[0], QString::fromStdString(tree_metrics_csv_header()));
    EXPECT_TRUE(f.logged(QStringLiteral("Saved full per-tree metrics: ")));

    // Balanced with volume and display: surfaces were made and drawn.
    ASSERT_EQ(f.crownLayers(), 1);
    const VectorLayerRecord& layer = *f.crownLayer();
    EXPECT_FALSE(layer.visible2d);
    EXPECT_TRUE(layer.visible3d);
    ASSERT_FALSE(layer.features.empty());
    // A tree without a surface gets no feature, so there may be fewer features than trees.
    EXPECT_LE(layer.features.size(), std::size(kStand));
    // A vertex takes 7 floats (position, colour, alpha) and a triangle has three vertices, so a
    // whole number of triangles is a multiple of 21.
    ASSERT_EQ(layer.surfaceTriangles.size() % 21, 0u);
    const std::size_t vertices = layer.surfaceTriangles.size() / 7;
    // The ground height, alpha and tree id arrays run parallel to the vertices, one entry for
    // each.
    ASSERT_EQ(layer.surfaceGroundZ.size(), vertices);
    ASSERT_EQ(layer.meshArrayA.size(), vertices);
    ASSERT_EQ(layer.meshArrayE.size(), vertices);
    EXPECT_FLOAT_EQ(layer.surfaceGroundZ[0], 200.0f);
    // The 50 % typed in the dialog has to reach both places that hold alpha: the separate array
    // and the seventh float of the vertex.
    EXPECT_FLOAT_EQ(layer.meshArrayA[0], 0.5f);
    EXPECT_FLOAT_EQ(layer.surfaceTriangles[6], 0.5f);
    EXPECT_EQ(layer.features[0].attributes.value(QStringLiteral("transparency")), QStringLiteral("50"));
    EXPECT_EQ(layer.attributeNames.first(), QStringLiteral("tree_id"));
    EXPECT_EQ(layer.attributeNames.size(), 35);
    EXPECT_TRUE(f.logged(QStringLiteral("drawn in the 3D scene at 50 % opacity")));
}

TEST(TreeMetricsTool, UnwritableFullTableWarnsAndTheRunStillSucceeds)
{
    MetricsFixture f;
    f.scene().pointTreeIds = f.labels;
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("tree_metrics.csv"));
    // A folder where the full table should go: the file cannot be made.
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("tree_metrics_full.csv")));
    test::ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        child<QCheckBox>(w, "ToolOutputSave")->setChecked(true);
        auto* path = child<QLineEdit>(w, "ToolOutputPath");
        path->setText(target);
        path->textEdited(target);
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    // Two message boxes follow the dialog here: the warning about the full table, then the usual
    // result.
    answer.pressButton(QMessageBox::Ok);
    answer.pressButton(QMessageBox::Ok);
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, kTool, true, false));
    ASSERT_EQ(answer.seen().size(), 3u);
    EXPECT_EQ(answer.seen()[1].title, kTool);
    EXPECT_EQ(answer.seen()[1].text,
              QStringLiteral("The compact tree list was saved, but the full per-tree metrics table could not be "
                             "written to ") +
                  QDir::toNativeSeparators(folder.filePath(QStringLiteral("tree_metrics_full.csv"))) +
                  QLatin1Char('.'));
    EXPECT_EQ(answer.seen()[2].text, QStringLiteral("Computed metrics for 4 trees."));
    // The compact table is complete and the trees stay in the scene, so the failed second file
    // costs nothing else.
    EXPECT_EQ(readLines(target).size(), 5);
    EXPECT_EQ(f.scene().trees.size(), std::size(kStand));
}

TEST(TreeMetricsTool, MissingLabelsAskForDetectionOrRunIt)
{
    // Interactive: the box, the waiting status, nothing measured.
    {
        MetricsFixture f;
        // With no ids on the points and pointTreeIds never filled, the tool has no source of
        // labels left.
        f.clearPointIds();
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, kTool, true, false));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, kTool);
        EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Individual Tree Metrics requires tree labels. Run Individual "
                                                        "Tree Detection & Extraction first."));
        EXPECT_TRUE(f.logged(QStringLiteral("status=Tree metrics waiting for tree detection")));
        EXPECT_TRUE(f.scene().trees.empty());
    }
    // Not interactive: the detection runs first; its labels are measured.
    for (const bool detectionSucceeds : {true, false}) {
        MetricsFixture f;
        f.clearPointIds();
        QStringList ran;
        // Replaces the detection body that the fixture may have registered, so it must come after
        // the constructor. The lambda refers to locals of this pass, and the fixture's destructor
        // clears it before the next one.
        tarvikRegisterToolBody(ToolKind::TreeDetection, [&](ToolRunContext& run, bool interactive, bool checked) {
            ran << run.tool;
            EXPECT_FALSE(interactive);
            EXPECT_FALSE(checked);
            // The metrics run reads its labels from the scene, so this assignment is how the
            // detection result gets across.
            if (detectionSucceeds)
                run.window.sceneModel->pointTreeIds = f.labels;
            return detectionSucceeds;
        });
        EXPECT_EQ(tarvikExecuteProcessingTool(f.window, kTool, false, false), detectionSucceeds);
        // The list must hold exactly one name: detection ran once, and a failed detection was not
        // tried again.
        EXPECT_EQ(ran, QStringList{QStringLiteral("Individual Tree Detection & Extraction")});
        EXPECT_EQ(f.scene().trees.size(), detectionSucceeds ? std::size(kStand) : 0u);
    }
}

// A minimum stem height typed in metres holds under a load scale of 2: each
// crown base, in metres, is the one measured at scale 1 (read as 6 m, 12
// resident units would let the crown base fall near 0.4 of the height).
TEST(TreeMetricsTool, MinimumStemHeightIsInMetresUnderALoadScale)
{
    std::vector<float> cbhAt[2];
    for (int k = 0; k < 2; ++k) {
        const float scale = k == 0 ? 1.0f : 2.0f;
        // A new fixture for each scale, since scaling changes the points in place and the results
        // of one pass must not reach the other.
        MetricsFixture f;
        f.scaleStand(scale);
        test::ModalAnswerer answer;
        answer.then([&](QWidget& w) {
            // The same 12 is typed at both scales. It lies above every crown base in the stand,
            // the highest being 0.4 * 25 = 10 m, so the setting has an effect on all four trees.
            child<QDoubleSpinBox>(w, "TreeMetricsMinimumStemHeight")->setValue(12.0);
            test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
        });
        answer.pressButton(QMessageBox::Ok);
        ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, kTool, true, false));
        ASSERT_EQ(f.scene().trees.size(), std::size(kStand));
        // CBH comes back in resident units. Dividing by the scale gives metres: 24 units at scale
        // 2 are 12 m.
        for (const TarvikTreeAttribute& tree : f.scene().trees)
            cbhAt[k].push_back(tree.CBH / scale);
    }
    for (std::size_t t = 0; t < std::size(kStand); ++t) {
        EXPECT_NEAR(cbhAt[1][t], cbhAt[0][t], 0.5f) << t;
    }
}

TEST(TreeMetricsTool, CancelChangesNothing)
{
    MetricsFixture f;
    f.scene().pointTreeIds = f.labels;
    TarvikTreeAttribute earlier;
    // No tree of the stand has id 99, so finding it afterwards shows that the old table was
    // neither replaced nor added to.
    earlier.tree_id = 99;
    f.scene().trees = {earlier};
    f.addOldCrownLayer();
    test::ModalAnswerer answer;
    answer.reject();
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, kTool, true, false));
    ASSERT_EQ(f.scene().trees.size(), 1u);
    EXPECT_EQ(f.scene().trees[0].tree_id, 99u);
    EXPECT_EQ(f.crownLayers(), 1);
    EXPECT_FALSE(f.logged(QStringLiteral("AlphaShape3D crowns:")));
}

// The reference segmentation of a real conifer plot (its "treeID" column)
// measured as a user would after importing a labelled cloud.
TEST(TreeMetricsTool, RealPlotWithReferenceTreeIds)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    MetricsFixture f;
    QtSceneModel& s = f.scene();
    // The synthetic points and their DTM go before the load, since the flat 200 m grid has nothing
    // to do with this plot.
    s.points.clear();
    s.dtm = DTMGrid{};
    PointCloudLoadTransform transform;
    // Moves large map coordinates towards the origin. Near 3.8 million a float can step only by
    // 0.25 m, too coarse for measuring crowns.
    transform.shift_x = -481200.0;
    transform.shift_y = -3812900.0;
    std::string error;
    ASSERT_TRUE(s.load(path, std::numeric_limits<std::uint64_t>::max(), transform, error)) << error;
    const auto column = s.extra_dimensions.find("treeID");
    ASSERT_NE(column, s.extra_dimensions.end());
    ASSERT_EQ(column->second.size(), s.points.size());
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        const double id = column->second[i];
        // The column holds doubles, and converting one outside the target's range is undefined, so
        // the range is checked first. 17.0 becomes 17, while -1, NaN and anything from 1e9 up
        // become 0, meaning no tree.
        s.points[i].tree_id = id >= 1.0 && id < 1e9 ? static_cast<std::uint32_t>(id) : 0u;
    }
    s.heightAboveGroundCloud = true;
    s.point_total = s.points.size();
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, kTool, false, false));
    // Of the 205 reference trees those with too few points to measure get
    // no row (a row of zeros would stand at the frame's origin).
    EXPECT_LE(s.trees.size(), 205u);
    // The lower limit catches a run that drops most of the trees, which the checks inside the loop
    // would not notice.
    EXPECT_GT(s.trees.size(), 150u);
    for (const TarvikTreeAttribute& tree : s.trees) {
        EXPECT_TRUE(tree_was_measured(tree)) << tree.tree_id;
        EXPECT_LE(tree.HMAX, 32.1f);
        EXPECT_GE(tree.CRAD, 0.0f);
        EXPECT_LT(tree.CRAD, 15.0f);
        EXPECT_LE(tree.CBH, tree.HMAX);
    }
}

TEST(AlphaShapeCrownLayer, MeshColoursGroundAndDisplayDecision)
{
    TarvikTreeAttribute drawn;
    drawn.tree_id = 1;
    drawn.x = 2.0f;
    drawn.y = 2.0f;
    drawn.HMAX = 12.3456f;
    drawn.crown_point_fraction = 0.25f;
    drawn.condition = 1;
    for (int k = 0; k < 10; ++k) // three triangles and one stray vertex
        drawn.crown_surface.push_back({static_cast<float>(k), 1.0f, 5.0f});
    TarvikTreeAttribute tooSmall;
    tooSmall.tree_id = 2;
    // Eight vertices would make two whole triangles, yet the tree is expected to get no surface:
    // the builder wants more than one complete triangle before it draws a crown.
    tooSmall.crown_surface.assign(8, {0.0f, 0.0f, 0.0f});
    DTMGrid dtm;
    dtm.cols = dtm.rows = 4;
    dtm.values.assign(16, 42.0f);
    dtm.valid.assign(16, 1);

    int trees = 0;
    const VectorLayerRecord layer = buildAlphaShapeCrownLayer({drawn, tooSmall}, dtm, 2.0, &trees);
    EXPECT_EQ(trees, 1);
    // The tenth vertex is dropped, which leaves 9 vertices of 7 floats, or 63 values. The second
    // tree adds none.
    ASSERT_EQ(layer.surfaceTriangles.size(), 9u * 7u);
    EXPECT_EQ(layer.surfaceGroundZ, std::vector<float>(9, 42.0f));
    EXPECT_EQ(layer.meshArrayE, std::vector<std::uint32_t>(9, 1u));
    EXPECT_FLOAT_EQ(layer.meshArrayA[0], 0.05f); // 2 % is raised to the least visible alpha
    // The colour follows from the tree id: id 1 has hue 138 and id 0 has hue 0. Its red part is
    // the fourth float of a vertex, right after the position.
    const QColor colour = QColor::fromHsv(138, 190, 235);
    EXPECT_FLOAT_EQ(layer.surfaceTriangles[3], static_cast<float>(colour.redF()));
    ASSERT_EQ(layer.features.size(), 1u);
    const QMap<QString, QString>& a = layer.features[0].attributes;
    EXPECT_EQ(a.value(QStringLiteral("colour")), colour.name());
    EXPECT_EQ(a.value(QStringLiteral("HMAX")), QStringLiteral("12.346"));
    // The fraction is written as a percentage with two decimals, so 0.25 becomes 25.00. HMAX above
    // is rounded to three.
    EXPECT_EQ(a.value(QStringLiteral("CDEN")), QStringLiteral("25.00"));
    EXPECT_EQ(a.value(QStringLiteral("condition")), QStringLiteral("Leaning"));
    // The attribute keeps the opacity that was asked for, 2, although the mesh itself is drawn at
    // 0.05.
    EXPECT_EQ(a.value(QStringLiteral("transparency")), QStringLiteral("2"));
    EXPECT_EQ(alphaShapeCrownColor(0).hue(), 0);

    // Interactive without the display box: the old layer goes, none comes.
    QtSceneModel scene;
    scene.trees = {drawn};
    VectorLayerRecord old;
    old.name = QLatin1String(kAlphaShapeCrownLayerName);
    // Two layers of the same name, to show that removal does not stop at the first match.
    scene.vectors = {old, old};
    QStringList log;
    const auto collect = [&log](const QString& line) { log << line; };
    AlphaShapeCrownRun run;
    run.interactive = true;
    // True here does not mean that a layer was added: the run did what was asked, which was to
    // clear the old ones.
    EXPECT_TRUE(replaceAlphaShapeCrownLayer(scene, run, collect));
    EXPECT_TRUE(scene.vectors.empty());
    EXPECT_TRUE(log.isEmpty());
    // A workflow node that does not display its product adds nothing either.
    WorkflowNode node;
    node.show_final_product = false;
    run.interactive = false;
    run.currentNode = &node;
    // The node's setting decides here, and the result is false, unlike the interactive run above
    // that also drew nothing.
    EXPECT_FALSE(replaceAlphaShapeCrownLayer(scene, run, collect));
    EXPECT_TRUE(scene.vectors.empty());
    // Without a node and without a user, the layer is drawn. The opacity was not set in this run,
    // so the 70 % in the log is the default.
    run.currentNode = nullptr;
    EXPECT_TRUE(replaceAlphaShapeCrownLayer(scene, run, collect));
    ASSERT_EQ(scene.vectors.size(), 1u);
    EXPECT_EQ(log, QStringList{QStringLiteral("AlphaShape3D crowns: 1 tree(s) with a surface, 3 triangle(s), drawn in "
                                              "the 3D scene at 70 % opacity")});
}

} // namespace
} // namespace tarvik
