// The tree detection tool through the run frame: the default method on a
// small stand of cone-shaped trees, another method picked in the dialog with
// its saved products, the prerequisite and method failures, Cancel, the tree
// layers, and parity with the console program on a real normalised stand.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QSpinBox>
#include <QStackedWidget>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "canopy/tree_analysis.h"
#include "canopy/chm_engine.h"
#include "cli/trees_tool.h"
#include "pointcloud/export_test_util.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "tools/run_frame.h"
#include "tools/tool_dialog.h"
#include "tools/tool_output.h"
#include "tools/tree_detection_pages.h"
#include "tools/tree_detection_tool.h"
#include "tools/tree_plugin_manager.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

// Drives the tree tools from outside: a fixture writes a synthetic LAS file and loads it into a
// window's scene, then a test runs a tool by name and inspects the scene, the log and the output
// folder. The method comes from the dialog or from a pending request that has to be set before the
// run. That request, the registered tool bodies and the plug-in manager are shared across the
// process, so the fixture resets them around each use. Tests of the settings pages, unit scaling,
// CSV text and layer building call those functions directly, without running a tool.
QString qs(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Position and size in metres, in the frame left after the load shift is applied. The height is
// reached only at the apex and falls in a straight line to zero at `radius`.
struct ConeTree {
    double x, y, height, radius;
};

// Nine cones 10 m apart on flat ground, heights 14..22 m, crown radius 3 m,
// sampled every 0.25 m; z is already height above ground.
std::vector<ConeTree> coneStand()
{
    // The heights come out as 14, 16, 18, 16, 18, 20, 18, 20 and 22. Tests with a 17 m threshold
    // rely on this: six cones are taller than 17 m, and three of those reach 20 m or more.
    // Changing the formula changes the expected counts in those tests.
    std::vector<ConeTree> trees;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            trees.push_back({7.5 + 10.0 * i, 7.5 + 10.0 * j, 14.0 + 2.0 * (i + j), 3.0});
    return trees;
}

// Member order matters here. Members are destroyed in reverse, so `stop` and `log` go before
// `window`, and the temporary folder goes last, after the window that uses it as project folder.
struct TreeFixture {
    test::TempDir dir;
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    std::vector<ConeTree> truth = coneStand();

    TreeFixture()
    {
        // The window keeps plain pointers and a callback into this fixture, so a fixture must stay
        // where it was built while a tool runs.
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        window.projectFolderPath = qs(dir.path());
        // Only the tree detection bodies are registered. Other tools, such as CHM and DTM, have
        // none here, and the prerequisite test depends on that.
        tarvikRegisterTreeDetectionToolBodies();
        tarvikPendingTreeRequest() = {};
    }
    ~TreeFixture()
    {
        // Undoes the process-wide registrations so that the next test starts without this one's
        // tool bodies, pending method or plug-ins. The pending request may also hold the address
        // of a test's local workflow node, which is already gone by now.
        tarvikClearToolBodies();
        tarvikPendingTreeRequest() = {};
        TreePluginManager::instance().clear();
        // The action is destroyed before the window, so the window must not keep its address while
        // it is being torn down.
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }

    // `scale` is the project's load scale: resident = source x scale.
    void loadStand(bool normalized = true, bool withChm = true, double scale = 1.0)
    {
        // Builds the stand, writes it in large world coordinates and loads it back with a shift,
        // so that the resident coordinates are small again. `normalized` sets only the scene's
        // flag; the z values are heights above ground in both cases.
        const std::filesystem::path source = dir / "stand.las";
        std::vector<las::LasPoint> points;
        // Nodes 0 to 120 at 0.25 m cover 30 m a side, which gives 121 x 121 = 14641 points. Each
        // apex falls exactly on a node (7.5 / 0.25 = 30), so the full cone height is really
        // sampled.
        for (int gy = 0; gy <= 120; ++gy) {
            for (int gx = 0; gx <= 120; ++gx) {
                const double x = gx * 0.25, y = gy * 0.25;
                double z = 0.0;
                for (const ConeTree& t : truth) {
                    const double d = std::hypot(x - t.x, y - t.y);
                    // Height falls linearly with distance from the axis: a 14 m cone at 1.5 m
                    // gives 14 x (1 - 0.5) = 7 m. Crowns end 4 m apart, so no point belongs to two
                    // cones, and points outside them stay at 0.
                    if (d < t.radius)
                        z = std::max(z, t.height * (1.0 - d / t.radius));
                }
                // LAS stores integers, here hundredths of a metre to match the 0.01 header scale.
                // The largest value, about 600,003,000 for y, still fits 32 bits. Points above
                // zero become class 5 (high vegetation) and the rest class 2 (ground), which the
                // ground check of the default run relies on.
                points.push_back(test::las_point_at(static_cast<std::int32_t>(std::lround((500000.0 + x) * 100)),
                                                    static_cast<std::int32_t>(std::lround((6000000.0 + y) * 100)),
                                                    static_cast<std::int32_t>(std::lround(z * 100)),
                                                    z > 0.0 ? 5 : 2));
            }
        }
        test::write_las_file(source, test::make_las_header(1, -1, 0.01), points);
        PointCloudLoadTransform transform;
        transform.shift_x = -500000.0;
        transform.shift_y = -6000000.0;
        transform.scale = scale;
        std::string error;
        ASSERT_TRUE(scene().load(source, 100000000, transform, error)) << error;
        // The whole file must be resident. Later tests match scene points to file points by index,
        // which would fail if loading had thinned the cloud.
        ASSERT_EQ(scene().points.size(), scene().point_total);
        scene().transform.scale = scene().scale = scale;
        scene().heightAboveGroundCloud = normalized;
        if (withChm) {
            ChmParams params;
            params.method_id = "p2r";
            // The cell size is given in resident units, so it grows with the load scale: 0.5 m
            // becomes 1.0 at a scale of 2. The stand is then covered by the same number of cells
            // at either scale.
            params.resolution = static_cast<float>(0.5 * scale);
            params.subcircle_radius = 0.0f;
            scene().chm = run_chm(scene().points, true, params, {});
            ASSERT_FALSE(scene().chm.empty());
        }
    }
    // Matches the beginning of a line only, so a test can pin the fixed head of a message and
    // leave out a tail it does not want to depend on.
    bool logged(const QString& head) const
    {
        return std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(head); });
    }
    bool loggedContaining(const QString& part) const
    {
        return std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.contains(part); });
    }
    int layersNamed(const QString& name)
    {
        return static_cast<int>(std::count_if(scene().vectors.begin(), scene().vectors.end(),
                                              [&](const VectorLayerRecord& v) { return v.name == name; }));
    }
    // Gives the first layer with exactly this name, or null. The pointer goes into the scene's own
    // list, so use it before another run replaces the layers.
    const VectorLayerRecord* layer(const QString& name)
    {
        for (const VectorLayerRecord& v : scene().vectors)
            if (v.name == name)
                return &v;
        return nullptr;
    }
    // Every true cone has one detected tree within 1 m of its apex.
    void expectConesFound()
    {
        // The 1 m limit is far below the 10 m spacing, so one detected tree cannot stand in for
        // two cones. Surplus trees are not noticed here, which is why callers also compare the
        // number of trees. The truth is in metres, so this check fits a load scale of 1 only.
        for (const ConeTree& t : truth) {
            const bool found =
                std::any_of(scene().trees.begin(), scene().trees.end(),
                            [&](const TarvikTreeAttribute& a) { return std::hypot(a.x - t.x, a.y - t.y) < 1.0; });
            EXPECT_TRUE(found) << "cone at " << t.x << "," << t.y;
        }
    }
};

TEST(TreeDetectionTool, DefaultMethodFindsEveryConeAndLeavesLayers)
{
    TreeFixture f;
    f.loadStand();
    // The third argument decides whether the parameter dialog opens. With false, the run uses the
    // defaults or the pending request and no dialog has to be answered.
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Individual Tree Detection"), false, false));

    QtSceneModel& s = f.scene();
    EXPECT_EQ(s.trees.size(), f.truth.size());
    f.expectConesFound();
    ASSERT_EQ(s.pointTreeIds.size(), s.points.size());
    std::set<std::uint32_t> ids;
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        // Tree labels are kept twice, in the points and in a parallel list, and the two must agree
        // at each index. 0 means that the point belongs to no tree.
        EXPECT_EQ(s.points[i].tree_id, s.pointTreeIds[i]);
        if (s.points[i].classification == 2)
            EXPECT_EQ(s.pointTreeIds[i], 0u) << "ground point " << i;
        if (s.pointTreeIds[i] != 0)
            ids.insert(s.pointTreeIds[i]);
        // The log line is checked against the highest ID, not the number of different IDs. The two
        // differ as soon as a numbering has gaps.
        largest = std::max(largest, s.pointTreeIds[i]);
    }
    EXPECT_EQ(ids.size(), f.truth.size());
    // Points high in a crown belong to the tree of that cone.
    for (std::size_t i = 0; i < s.points.size(); ++i)
        if (s.points[i].z > 8.0f)
            EXPECT_NE(s.pointTreeIds[i], 0u) << i;
    // A run that shows its result switches the colouring to mode 4. The tests for Cancel and for a
    // hidden result check that the mode is left alone.
    EXPECT_EQ(s.colorMode, 4);

    EXPECT_TRUE(f.logged(QStringLiteral("Tree detection input | Silva 2016 | standalone | CHM resolution=0.500 m | "
                                        "smoothing window=1 px (0.50 m) | DTM resolution=")));
    EXPECT_TRUE(f.loggedContaining(QStringLiteral("normalized=yes | points=%1").arg(s.points.size())));
    EXPECT_TRUE(f.logged(QStringLiteral("Tree segmentation complete: %1 IDs").arg(largest)));

    const VectorLayerRecord* tops = f.layer(QStringLiteral("Tree Tops"));
    const VectorLayerRecord* crowns = f.layer(QStringLiteral("Crown Boundaries"));
    ASSERT_TRUE(tops && crowns);
    ASSERT_EQ(tops->features.size(), s.trees.size());
    ASSERT_EQ(crowns->features.size(), s.trees.size());
    EXPECT_TRUE(tops->visible3d);
    EXPECT_FALSE(crowns->visible3d);
    // Both layers hold one feature per tree in the order of the tree list, so index t means the
    // same tree in all three. The cloud is normalised, so no ground elevation is added to the
    // top's height.
    for (std::size_t t = 0; t < s.trees.size(); ++t) {
        ASSERT_EQ(tops->features[t].zValues.size(), 1u);
        EXPECT_FLOAT_EQ(static_cast<float>(tops->features[t].zValues[0]), s.trees[t].HMAX); // heights above ground
        EXPECT_TRUE(crowns->features[t].closed);
        EXPECT_GE(crowns->features[t].vertices.size(), 3u);
    }

    // A second run replaces the layers rather than adding more.
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Crown Delineation"), false, false));
    EXPECT_EQ(f.layersNamed(QStringLiteral("Tree Tops")), 1);
    EXPECT_EQ(f.layersNamed(QStringLiteral("Crown Boundaries")), 1);
}

TEST(TreeDetectionTool, WatershedChosenInDialogSavesCloudTreesAndCrowns)
{
    TreeFixture f;
    f.loadStand();
    const QString tool = QStringLiteral("Individual Tree Detection & Extraction");
    test::ModalAnswerer answer;
    QString title;
    int pagesShown = -1;
    // The answer is queued before the run because the dialog blocks inside the tool call. The
    // lambda writes to locals by reference, and they are checked once the call has returned.
    answer.then([&](QWidget& w) {
        title = w.windowTitle();
        auto* method = w.findChild<QComboBox*>(QStringLiteral("treeMethod"));
        ASSERT_TRUE(method);
        EXPECT_EQ(method->count(), 8); // no plug-in installed
        // The position in the combo box is also the method code and the page number: 3 is the
        // watershed method here and in the workflow test. Inserting a method in the middle would
        // shift all of these.
        method->setCurrentIndex(3);
        pagesShown = w.findChild<QStackedWidget*>(QStringLiteral("treeMethodPages"))->currentIndex();
        // The box is looked up by its visible text. If that wording changes, nothing is ticked, no
        // file is written, and the test fails at the check for the output file.
        for (QCheckBox* box : w.findChildren<QCheckBox*>())
            if (box->text() == QStringLiteral("Save output after processing"))
                box->setChecked(true);
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, tool, true, false));
    EXPECT_EQ(title, tool + QStringLiteral(" Parameters"));
    EXPECT_EQ(pagesShown, 3);
    EXPECT_EQ(f.scene().trees.size(), f.truth.size());
    f.expectConesFound();
    // Watershed gives no outlines: each crown is the hull of its points.
    const VectorLayerRecord* crowns = f.layer(QStringLiteral("Crown Boundaries"));
    ASSERT_TRUE(crowns);
    // 36 is the vertex count of the circle drawn when a crown has no usable hull, so any other
    // count shows that a real hull was built.
    for (const QtVectorFeature& ring : crowns->features)
        EXPECT_NE(ring.vertices.size(), 36u);

    const QString out = tarvikToolDefaultOutputPath(f.window.projectFolderPath, tool);
    ASSERT_TRUE(QFile::exists(out)) << out.toStdString();
    // The saved cloud holds each point's tree, not a copy of the input.
    const test::LasContent saved = test::read_las_file(out.toStdString());
    ASSERT_EQ(saved.points.size(), f.scene().points.size());
    ASSERT_EQ(f.scene().pointTreeIds.size(), saved.points.size());
    std::set<std::uint16_t> savedTrees;
    for (std::size_t i = 0; i < saved.points.size(); ++i) {
        // The tree ID is saved in the LAS point source ID, which has 16 bits, hence the cast. Nine
        // trees are far from the limit of 65535, so no two IDs can fall together here.
        EXPECT_EQ(saved.points[i].point_source_id, static_cast<std::uint16_t>(f.scene().pointTreeIds[i])) << i;
        if (saved.points[i].point_source_id != 0)
            savedTrees.insert(saved.points[i].point_source_id);
    }
    EXPECT_EQ(savedTrees.size(), f.truth.size());
    // Calling `replace_extension` without an argument strips the extension, so the tree list and
    // the crowns sit beside the cloud under the same base name with their own suffixes.
    const std::filesystem::path base = std::filesystem::path(out.toStdString()).replace_extension();
    const std::string csv = test::read_text_file(base.string() + "_trees.csv");
    EXPECT_EQ(csv.rfind("tree_id,x,y,height,crown_radius,crown_base_height\n", 0), 0u);
    // One header line and one line per tree: ten line ends for nine cones.
    EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')), f.truth.size() + 1);
    // Saving takes the load shift off again: a resident x of 7.7 and a shift of -500000 give
    // 500007.7. The leading comma ties the match to the start of a column, and the later decimals
    // are left open.
    EXPECT_NE(csv.find(",500007.7"), std::string::npos) << csv; // world coordinates
    EXPECT_NE(csv.find(",6000007.7"), std::string::npos) << csv;
    const std::string geojson = test::read_text_file(base.string() + "_crowns.geojson");
    std::size_t polygons = 0;
    // The quotes are part of the search text, so only the exact geometry type is counted and a
    // "MultiPolygon" would not match. Searching again from `at + 1` moves past the last hit.
    for (std::size_t at = geojson.find("\"Polygon\""); at != std::string::npos;
         at = geojson.find("\"Polygon\"", at + 1))
        ++polygons;
    EXPECT_EQ(polygons, f.truth.size());
    EXPECT_TRUE(f.logged(QStringLiteral("Saved output: ")));
}

// A cloud normalised before it was opened: the dialog's box says so, as the
// CHM dialog's does, and a method that needs heights runs without a DTM.
TEST(TreeDetectionTool, AlreadyNormalisedInputIsDeclaredInTheDialog)
{
    TreeFixture f;
    // The z values are heights already, but the scene is not told so and has no CHM. Without the
    // tick in the dialog, method 1 would stop and wait for a DTM.
    f.loadStand(false, false);
    bool offeredUnticked = false;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        auto* method = w.findChild<QComboBox*>(QStringLiteral("treeMethod"));
        auto* normalized = w.findChild<QCheckBox*>(QStringLiteral("treeNormalizedInput"));
        ASSERT_TRUE(method && normalized);
        // Read before the box is ticked below, since this is the state the dialog offered.
        offeredUnticked = !normalized->isChecked();
        method->setCurrentIndex(1); // Li et al. 2012 works on heights
        normalized->setChecked(true);
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Individual Tree Detection"), true, false));
    EXPECT_TRUE(offeredUnticked);
    EXPECT_TRUE(f.scene().heightAboveGroundCloud);
    EXPECT_TRUE(f.logged(QStringLiteral("Tree detection input explicitly declared as height above ground")));
    EXPECT_FALSE(f.loggedContaining(QStringLiteral("waiting for DTM/normalization")));
    EXPECT_FALSE(f.scene().trees.empty());
}

TEST(TreeDetectionTool, WorkflowNodeValuesAndHiddenDisplay)
{
    TreeFixture f;
    f.loadStand();
    // Plants a stale layer. A run with a hidden result must still remove it, because it would show
    // trees that no longer match the new labels.
    f.scene().vectors.push_back(VectorLayerRecord{});
    f.scene().vectors.back().name = QStringLiteral("Tree Tops"); // an older run's layer
    const std::int32_t colourBefore = f.scene().colorMode;
    WorkflowNode node;
    // The threshold cuts the cones down to their tips. An 18 m cone is only 16.5 m high at 0.25 m
    // from its axis, so a single point clears 17 m and fills one cell. A 20 m cone still has nine
    // points above 17 m, out to 0.35 m.
    node.method = 3;
    node.tree_detection.watershed.watershed_min_tree_height =
        17.0f; // crowns of 3 cells or more: the 20, 20 and 22 m cones
    node.tree_detection.crown_from_segments = false;
    node.show_final_product = false;
    // The request holds the node's address, not a copy, so the node must live until the run has
    // ended.
    tarvikPendingTreeRequest() = {3, &node};
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Individual Tree Detection"), false, false));
    EXPECT_EQ(f.scene().trees.size(), 3u);
    EXPECT_EQ(f.scene().pointTreeIds.size(), f.scene().points.size());
    // Hiding the result affects the display only: the labels still reach the points, while layers
    // and colouring show nothing new.
    EXPECT_TRUE(
        std::any_of(f.scene().points.begin(), f.scene().points.end(), [](const Point& p) { return p.tree_id; }));
    EXPECT_TRUE(f.scene().vectors.empty());
    EXPECT_EQ(f.scene().colorMode, colourBefore);
}

// Under a load scale of 2 the stand spans twice the resident units, heights
// included; the same metres typed must give the same trees, point for point.
TEST(TreeDetectionTool, MetreSettingsHoldUnderALoadScale)
{
    struct Case {
        // `set` writes the height threshold into the field of the method under test. The lambdas
        // in the table capture nothing, so they convert to plain function pointers.
        int method;
        void (*set)(TreeDetectionParams&);
        std::size_t trees; // the cones of 18 m and more; for the watersheds those of 3 cells or more
    };
    const Case cases[] = {
        {0, [](TreeDetectionParams& p) { p.silva2016.silva_min_tree_height = 17.0f; }, 6},
        {1, [](TreeDetectionParams& p) { p.li2012.li_min_height = 17.0f; }, 6},
        {3, [](TreeDetectionParams& p) { p.watershed.watershed_min_tree_height = 17.0f; }, 3},
        {4, [](TreeDetectionParams& p) { p.regiongrow.regiongrow_min_tree_height = 17.0f; }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        std::vector<std::uint32_t> idsAt[2];
        std::size_t treesAt[2] = {};
        for (int k = 0; k < 2; ++k) {
            // A new fixture for each scale, so that neither labels nor a CHM from the first run
            // can reach the second.
            TreeFixture f;
            f.loadStand(true, true, k == 0 ? 1.0 : 2.0);
            WorkflowNode node;
            node.method = c.method;
            c.set(node.tree_detection);
            tarvikPendingTreeRequest() = {c.method, &node};
            ASSERT_TRUE(
                tarvikExecuteProcessingTool(f.window, QStringLiteral("Individual Tree Detection"), false, false));
            idsAt[k] = f.scene().pointTreeIds;
            std::set<std::uint32_t> ids(idsAt[k].begin(), idsAt[k].end());
            // 0 marks points without a tree and must not be counted as one.
            ids.erase(0u);
            treesAt[k] = ids.size();
            if (c.method == 0) // the log speaks metres at either scale
                EXPECT_TRUE(f.logged(QStringLiteral("Tree detection input | Silva 2016 | standalone | CHM "
                                                    "resolution=0.500 m | smoothing window=1 px (0.50 m)")));
        }
        EXPECT_EQ(treesAt[0], c.trees);
        EXPECT_EQ(treesAt[1], treesAt[0]);
        // Equal counts could hide different crowns, so the labels are compared point by point.
        // This works because both runs load the same points in the same order.
        EXPECT_EQ(idsAt[1], idsAt[0]);
    }
}

// Lengths and heights double at a load scale of 2; cells, fractions, angles
// and counts stay; a published window model becomes scaled coefficients.
TEST(TreeDetectionTool, ResidentFrameCopyOfTheSettings)
{
    TreeDetectionParams typed;
    typed.silva2016.silva_height_window_model = 1; // pine: 3.75105 - 0.17919 H + 0.01241 H²
    const TreeDetectionParams r = treeDetectionInResidentFrame(typed, 2.0);
    EXPECT_EQ(r.silva2016.silva_height_window_model, 3);
    // The window is a + bH + cH², with both window and H doubled in the resident frame. So a
    // doubles, b stays and c halves. For H = 20 m the window is 5.13 m; with H = 40 the new
    // coefficients give 7.502 - 7.168 + 9.928 = 10.26, exactly twice as much.
    EXPECT_FLOAT_EQ(r.silva2016.silva_vws_a, 2.0f * 3.75105f);
    EXPECT_FLOAT_EQ(r.silva2016.silva_vws_b, -0.17919f);
    EXPECT_FLOAT_EQ(r.silva2016.silva_vws_c, 0.01241f / 2.0f);
    // This limit counts cells, and the cells themselves grow with the scale, so scaling the number
    // too would apply the factor twice.
    EXPECT_EQ(r.silva2016.silva_vws_max_window, typed.silva2016.silva_vws_max_window);
    EXPECT_FLOAT_EQ(r.silva2016.silva_gaussian_sigma, typed.silva2016.silva_gaussian_sigma);
    EXPECT_FLOAT_EQ(r.silva2016.silva_max_crown_radius, 20.0f);
    EXPECT_FLOAT_EQ(r.silva2016.silva_max_cr_factor, typed.silva2016.silva_max_cr_factor);
    EXPECT_FLOAT_EQ(r.li2012.li_search_radius, 2.0f * typed.li2012.li_search_radius);
    EXPECT_FLOAT_EQ(r.dalponte2016.dalponte_th_seed, typed.dalponte2016.dalponte_th_seed);
    EXPECT_EQ(r.dalponte2016.dalponte_treetop_window, typed.dalponte2016.dalponte_treetop_window);
    EXPECT_FLOAT_EQ(r.regiongrow.regiongrow_max_local_drop, 2.0f * typed.regiongrow.regiongrow_max_local_drop);
    EXPECT_FLOAT_EQ(r.falkowski2006.falkowski_nms_radius_factor, typed.falkowski2006.falkowski_nms_radius_factor);
    EXPECT_FLOAT_EQ(r.ferraz2016.ferraz_voxel_size, 2.0f * typed.ferraz2016.ferraz_voxel_size);
    EXPECT_FLOAT_EQ(r.ferraz2016.ferraz_crown_diameter_to_tree_height,
                    typed.ferraz2016.ferraz_crown_diameter_to_tree_height);
    EXPECT_EQ(r.ferraz2016.ferraz_max_iterations, typed.ferraz2016.ferraz_max_iterations);
    EXPECT_DOUBLE_EQ(r.forestseg.yang_apex_merge_distance, 2.0 * typed.forestseg.yang_apex_merge_distance);
    EXPECT_DOUBLE_EQ(r.forestseg.yang_profile_angle_step_deg, typed.forestseg.yang_profile_angle_step_deg);
    EXPECT_DOUBLE_EQ(r.forestseg.yang_z_scale, typed.forestseg.yang_z_scale);
    // A scale of 1, or one that is no usable number, leaves the record as typed.
    for (const double bad : {std::nan(""), 0.0, 1.0}) {
        // NaN is tried as well because it fails every ordered comparison, so a check such as
        // `scale <= 0` alone would let it through. Model 1 must survive here, as nothing needs
        // converting to custom coefficients.
        const TreeDetectionParams same = treeDetectionInResidentFrame(typed, bad);
        EXPECT_EQ(same.silva2016.silva_height_window_model, 1);
        EXPECT_FLOAT_EQ(same.li2012.li_search_radius, typed.li2012.li_search_radius);
    }
}

TEST(TreeDetectionTool, CancelChangesNothing)
{
    TreeFixture f;
    f.loadStand();
    test::ModalAnswerer answer;
    answer.reject();
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Individual Tree Detection"), true, false));
    // An empty queue proves that the dialog really opened and took the reject. Without this check,
    // a run that failed earlier for another reason would look like a Cancel.
    EXPECT_EQ(answer.pending(), 0u);
    EXPECT_TRUE(f.scene().trees.empty());
    EXPECT_TRUE(f.scene().pointTreeIds.empty());
    EXPECT_TRUE(f.scene().vectors.empty());
    EXPECT_NE(f.scene().colorMode, 4);
    EXPECT_FALSE(f.loggedContaining(QStringLiteral("Tree segmentation")));
}

TEST(TreeDetectionTool, MissingPrerequisitesEndTheRun)
{
    struct Case {
        int method;
        bool normalized;
        const char* nested; // the prerequisite tool that has no body here
        const char* end;
    };
    const Case cases[] = {
        {0, true, "CHM", "Tree segmentation waiting for CHM"},
        {1, false, "DTM", "Tree segmentation waiting for DTM/normalization"},
        {6, false, "DTM", "Tree segmentation waiting for DTM/normalization"},
    };
    for (const Case& c : cases) {
        TreeFixture f;
        // No CHM is built, so method 0 lacks its input. For methods 1 and 6 the missing input is
        // the height flag instead. Either way the tool starts the prerequisite tool itself, and
        // that one ends in a message box because it has no body.
        f.loadStand(c.normalized, false);
        tarvikPendingTreeRequest().method = c.method;
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok); // the nested tool's "not yet connected" box
        EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Individual Tree Detection"), false, false));
        // Exactly one box may appear: the nested tool reports the problem, and the tree tool then
        // ends with a log line instead of a second message.
        ASSERT_EQ(answer.seen().size(), 1u) << c.method;
        EXPECT_EQ(answer.seen()[0].title, QString::fromLatin1(c.nested));
        EXPECT_TRUE(f.loggedContaining(QString::fromLatin1(c.end))) << c.method;
        EXPECT_TRUE(f.scene().pointTreeIds.empty());
    }
}

TEST(TreeDetectionTool, PointMethodsAndPluginResults)
{
    // Li et al. 2012 on the normalised points needs neither CHM nor DTM and
    // gets its tree list from the measurement of its labels.
    {
        TreeFixture f;
        f.loadStand(true, false);
        tarvikPendingTreeRequest().method = 1;
        ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Individual Tree Detection"), false, false));
        EXPECT_EQ(f.scene().trees.size(), f.truth.size());
        f.expectConesFound();
    }
    // The plug-in: its errors and a wrong label count end the run safely.
    struct Case {
        bool install;
        // Lets one plug-in body serve all rows: 0 returns a matching label list, -1 a list that is
        // one too short.
        int labelsOff; // labels returned minus points
        const char* error;
        QMessageBox::Icon icon;
        QString text;
    };
    const Case cases[] = {
        {false, 0, "", QMessageBox::Critical,
         QStringLiteral("Method failed safely: Required plugin is not installed: %1. Open Plugins > Manage Plugins "
                        "and install its plug-in library (.so).")
             .arg(QString::fromLatin1(kAms3dV2PluginId))},
        {true, 0, "kernel refused the cloud", QMessageBox::Critical,
         QStringLiteral("Method failed safely: kernel refused the cloud")},
        {true, -1, "", QMessageBox::Warning,
         QStringLiteral("The method returned %1 labels for %2 input points. No result was applied.")},
    };
    for (const Case& c : cases) {
        TreeFixture f;
        f.loadStand(true, false);
        // A tree list of an earlier run survives a refused result.
        TarvikTreeAttribute earlier;
        earlier.tree_id = 42;
        f.scene().trees = {earlier};
        const std::size_t n = f.scene().points.size();
        if (c.install) {
            // The text is copied into a string that the lambda owns, so the stored plug-in does
            // not depend on the loop's table.
            const std::string error = c.error;
            TreePluginManager::instance().add(
                {QString::fromLatin1(kAms3dV2PluginId), QStringLiteral("AMS3D_v2"),
                 [error, n, off = c.labelsOff](const std::vector<Point>&, const DTMGrid&, bool, const void*,
                                               TreeDetectionOutput& out, char* buffer, int size) {
                     if (!error.empty()) {
                         // A plug-in reports failure by returning false with a text in the
                         // caller's buffer, and at most `size - 1` characters are written to it.
                         std::strncpy(buffer, error.c_str(), static_cast<std::size_t>(size) - 1);
                         return false;
                     }
                     // Adding -1 to an unsigned count wraps round to the intended value: 14641
                     // points give 14640 labels.
                     out.labels.assign(n + off, 1);
                     return true;
                 }});
        }
        tarvikPendingTreeRequest().method = kTreeMethodPlugin;
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Individual Tree Detection"), false, false));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Tree segmentation"));
        // A method that could not run is shown as Critical. One that ran but returned an unusable
        // number of labels is only a Warning.
        EXPECT_EQ(answer.seen()[0].icon, c.icon);
        // Only the wrong-count text still has open %1 and %2 places, filled here with the labels
        // returned and the points given.
        const QString text = c.labelsOff ? c.text.arg(n - 1).arg(n) : c.text;
        EXPECT_EQ(answer.seen()[0].text, text);
        EXPECT_TRUE(f.loggedContaining(QStringLiteral("Tree segmentation failed")));
        EXPECT_TRUE(f.scene().pointTreeIds.empty());
        EXPECT_TRUE(f.scene().vectors.empty());
        ASSERT_EQ(f.scene().trees.size(), 1u);
        EXPECT_EQ(f.scene().trees[0].tree_id, 42u);
    }
}

TEST(TreeDetectionPages, SilvaRowsAndWriteBack)
{
    QDialog dialog;
    auto* stack = new QStackedWidget(&dialog);
    TreeDetectionParams initial;
    const TreeDetectionPages pages(stack, initial, &dialog, stack);
    ASSERT_EQ(stack->count(), 8);
    const DetectionWindowControls& c = pages.detectionWindow();
    // Defaults: height-variable windows with the custom model.
    EXPECT_EQ(c.mode->currentIndex(), 2);
    // `isVisibleTo` asks whether the row would show if its page were shown. The dialog is never
    // opened, so `isVisible` would be false for every row and prove nothing.
    EXPECT_FALSE(c.fixedWindow->isVisibleTo(stack->widget(0)));
    EXPECT_TRUE(c.customRows[0]->isVisibleTo(stack->widget(0)));
    c.heightModel->setCurrentIndex(1);
    EXPECT_FALSE(c.customRows[0]->isVisibleTo(stack->widget(0)));
    c.mode->setCurrentIndex(0);
    EXPECT_TRUE(c.fixedWindow->isVisibleTo(stack->widget(0)));
    EXPECT_FALSE(c.heightRows[1]->isVisibleTo(stack->widget(0)));
    // Changes a value on page 2 while another page is current, to show that reading back does not
    // depend on the page in view.
    stack->widget(2)->findChild<QSpinBox*>(QStringLiteral("Treetop window"))->setValue(13);

    TreeDetectionParams back;
    // Planted so that a change can be seen: reading back has to replace 40 with -1, whereas a
    // field left untouched would keep it.
    back.silva2016.silva_canopy_cover_percent = 40.0f;
    pages.readBack(back);
    // Mode index 0 is the fixed window, which is stored as both flags off. There is no separate
    // field for it.
    EXPECT_FALSE(back.silva2016.silva_adaptive_window);
    EXPECT_FALSE(back.silva2016.silva_height_variable_window);
    EXPECT_EQ(back.silva2016.silva_height_window_model, 1);
    EXPECT_FLOAT_EQ(back.silva2016.silva_vws_a, initial.silva2016.silva_vws_a); // hidden, kept
    EXPECT_FLOAT_EQ(back.silva2016.silva_canopy_cover_percent, -1.0f);
    EXPECT_EQ(back.dalponte2016.dalponte_treetop_window, 13); // a page not shown is read back too
    EXPECT_DOUBLE_EQ(back.forestseg.yang_apex_merge_distance, initial.forestseg.yang_apex_merge_distance);
}

TEST(TreeDetectionTool, NegativePluginLabelsMeanNoTree)
{
    TreeFixture f;
    f.loadStand(true, false);
    TreePluginManager::instance().add(
        {QString::fromLatin1(kAms3dV2PluginId), QStringLiteral("AMS3D_v2"),
         [](const std::vector<Point>& points, const DTMGrid&, bool, const void*, TreeDetectionOutput& out, char*,
            int) {
             // Every second point gets label 1 and the rest keep -1. Copied straight into an
             // unsigned ID, -1 would become 4294967295 and appear as a further tree, so the
             // expected set is exactly 0 and 1.
             out.labels.assign(points.size(), -1);
             for (std::size_t i = 0; i < points.size(); i += 2)
                 out.labels[i] = 1;
             return true;
         }});
    tarvikPendingTreeRequest().method = kTreeMethodPlugin;
    const bool ok = tarvikExecuteProcessingTool(f.window, QStringLiteral("Individual Tree Detection"), false, false);
    TreePluginManager::instance().clear();
    ASSERT_TRUE(ok);
    std::set<std::uint32_t> ids;
    for (const Point& p : f.scene().points)
        ids.insert(p.tree_id);
    EXPECT_EQ(ids, (std::set<std::uint32_t>{0, 1}));
    ASSERT_EQ(f.scene().trees.size(), 1u);
    EXPECT_EQ(f.scene().trees[0].tree_id, 1u);
}

TEST(TreePluginManager, RefusesIncompleteEntriesAndNamesASilentFailure)
{
    TreePluginManager& plugins = TreePluginManager::instance();
    plugins.clear();
    // Fails without touching the error buffer, so the manager has to supply the message itself.
    const auto silent = [](const std::vector<Point>&, const DTMGrid&, bool, const void*, TreeDetectionOutput&, char*,
                           int) { return false; };
    // Each of the three entries lacks one part: the ID, the name or the function. All must be
    // refused, and the check after them shows that a refused entry leaves nothing registered under
    // its ID.
    EXPECT_FALSE(plugins.add({QString(), QStringLiteral("Name"), silent}));
    EXPECT_FALSE(plugins.add({QStringLiteral("org.example.a"), QString(), silent}));
    EXPECT_FALSE(plugins.add({QStringLiteral("org.example.a"), QStringLiteral("Name"), {}}));
    EXPECT_FALSE(plugins.isInstalled(QStringLiteral("org.example.a")));
    ASSERT_TRUE(plugins.add({QStringLiteral("org.example.a"), QStringLiteral("Silent"), silent}));
    TreeDetectionOutput out;
    QString error;
    EXPECT_FALSE(plugins.run(QStringLiteral("org.example.a"), {}, DTMGrid{}, true, nullptr, out, error));
    // The fallback text carries both name and ID, so a user with several plug-ins can tell which
    // one failed.
    EXPECT_EQ(error, QStringLiteral("The plugin Silent (org.example.a) failed without giving a reason."));
    plugins.clear();
}

TEST(TreeDetectionTool, TreeListCsvInSourceUnitsUnderALoadScale)
{
    QtSceneModel scene;
    scene.transform.scale = 2.0;
    scene.transform.shift_x = -500000.0;
    scene.transform.shift_y = -6000000.0;
    TarvikTreeAttribute tree;
    tree.tree_id = 3;
    tree.x = 20.0f; // source 500010
    tree.y = 30.0f; // source 6000015
    tree.HMAX = 36.0f;
    tree.CRAD = 5.0f;
    tree.CBH = 12.0f;
    scene.trees = {tree};
    // Positions are divided by the scale and then unshifted: 20 / 2 + 500000 = 500010. Heights and
    // radii are lengths, so they are only divided: 36, 5 and 12 become 18, 2.5 and 6.
    EXPECT_EQ(tarvikToolTreeListCsv(scene).toStdString(),
              "tree_id,x,y,height,crown_radius,crown_base_height\n3,500010.000,6000015.000,18.000,2.500,6.000\n");
}

TEST(TreeDetectionLayers, OutlinesHeightsAndFallbacks)
{
    TarvikTreeAttribute a;
    a.tree_id = 1;
    a.x = 10.0f;
    a.y = 20.0f;
    a.HMAX = 12.0f;
    a.CRAD = 0.1f;
    a.CBH = 20.0f; // above the top: the crown sits at the top
    TarvikTreeAttribute b = a;
    b.tree_id = 2;
    b.x = 30.0f;
    b.CRAD = 2.0f;
    b.CBH = 2.0f;
    // Tree 2 has two distinct points only: no hull, a circle.
    std::vector<Point> points(3);
    points[0].x = 30.0f, points[0].y = 20.0f;
    points[1].x = 31.0f, points[1].y = 20.0f;
    points[2].x = 31.0f, points[2].y = 20.0f;
    // All three points belong to tree 2, so tree 1 has none and must fall back to a circle as
    // well.
    const std::vector<std::int32_t> labels{2, 2, 2};
    DTMGrid dtm;
    // Flat ground at 100 m over 80 x 80 m, which covers both trees. Any elevation that was added
    // therefore shows up as exactly 100.
    dtm.cols = dtm.rows = 4;
    dtm.origin_x = 0.0f;
    dtm.origin_y = 0.0f;
    dtm.cell_size = 20.0f;
    dtm.values.assign(16, 100.0f);
    dtm.valid.assign(16, 1);

    for (const bool normalized : {true, false}) {
        const auto [tops, crowns] = tarvikBuildTreeLayers({a, b}, points, labels, {}, dtm, normalized, true);
        // On a normalised cloud the layers keep heights above ground. Otherwise the terrain under
        // the tree is added, so the same crown lies 100 m higher.
        const double base = normalized ? 0.0 : 100.0;
        ASSERT_EQ(crowns.features.size(), 2u);
        EXPECT_DOUBLE_EQ(tops.features[0].zValues[0], base + 12.0);
        EXPECT_DOUBLE_EQ(crowns.features[0].zValues[0], base + 12.0);
        // A crown ring is drawn 55 % of the way from crown base to tree top: 2 + 0.55 x (12 - 2) =
        // 7.5, or 107.5 with the terrain added.
        EXPECT_NEAR(crowns.features[1].zValues[0], base + 2.0 + 0.55 * 10.0, 1e-4);
        ASSERT_EQ(crowns.features[0].vertices.size(), 36u);
        EXPECT_NEAR(crowns.features[0].vertices[0].x(), 10.25, 1e-5); // radius raised to 0.25
        ASSERT_EQ(crowns.features[1].vertices.size(), 36u);
        // The circle has 36 vertices in steps of 10 degrees, starting on the positive x side.
        // Vertex 9 is at 90 degrees, straight up in y: 20 + 2 = 22.
        EXPECT_NEAR(crowns.features[1].vertices[9].y(), 22.0, 1e-5);
    }
    // A method outline wins over the points.
    std::vector<CrownPolygon> outlines(3);
    // Outlines are looked up by tree ID, not by position in the tree list. Three slots are needed
    // to reach ID 2, and that outline ends up in crown feature 1.
    outlines[2] = {{29.f, 19.f}, {32.f, 19.f}, {32.f, 22.f}};
    const auto [tops, crowns] = tarvikBuildTreeLayers({a, b}, points, labels, outlines, dtm, true, true);
    EXPECT_EQ(crowns.features[1].vertices.size(), 3u);
    EXPECT_EQ(crowns.features[1].vertices[1], QPointF(32.0, 19.0));
}

TEST(TreeDetectionTool, MatchesConsoleProgramOnMixedConifer)
{
    const std::filesystem::path data = test::shared_data_file("MixedConifer.laz");
    if (data.empty())
        GTEST_SKIP() << "MixedConifer.laz is not in the shared data folder";
    // The console program's methods with their tool codes; the CHM methods
    // segment the console program's own 1 m P2R CHM with a 0.5 m subcircle.
    const std::pair<const char*, int> methods[] = {{"silva2016", 0}, {"li2012", 1}, {"dalponte2016", 2}, {"ams3d", 6}};
    for (const auto& [name, code] : methods) {
        TreeFixture f;
        // The console run goes first and leaves its labels in a file. The tool then works on the
        // same cloud in a scene, and the two label lists are compared by point index.
        TreeCliOptions options;
        options.input = data;
        options.method = name;
        options.output = f.dir / "cli_trees.las";
        ASSERT_EQ(run_tree_cli(options), 0) << name;
        const test::LasContent cli = test::read_las_file(options.output);

        PointCloudLoadTransform transform;
        transform.shift_x = -481300.0;
        transform.shift_y = -3812960.0;
        std::string error;
        ASSERT_TRUE(f.scene().load(data, 100000000, transform, error)) << error;
        // The cloud holds heights already. Without this flag the point-based methods would stop
        // and ask for a DTM.
        f.scene().heightAboveGroundCloud = true;
        ChmParams chm;
        chm.method = 1;
        chm.method_id = "p2r-subcircle";
        chm.resolution = options.chm_resolution;
        chm.subcircle_radius = 0.5f;
        f.scene().chm = run_chm(f.scene().points, true, chm, {});
        tarvikPendingTreeRequest().method = code;
        ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Individual Tree Detection"), false, false))
            << name;

        const std::vector<std::uint32_t>& ids = f.scene().pointTreeIds;
        ASSERT_EQ(cli.points.size(), ids.size());
        std::size_t same = 0;
        std::set<std::uint32_t> cliTrees, toolTrees;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // The file keeps only the low 16 bits of an ID, so the tool's ID is cut in the same
            // way before comparing: 65537 would be compared as 1.
            same += cli.points[i].point_source_id == (ids[i] & 0xFFFFu);
            if (cli.points[i].point_source_id)
                cliTrees.insert(cli.points[i].point_source_id);
            if (ids[i])
                toolTrees.insert(ids[i]);
        }
        EXPECT_EQ(toolTrees.size(), cliTrees.size()) << name;
        // Every listed tree was measured: no row of zeros at the frame's origin.
        for (const TarvikTreeAttribute& tree : f.scene().trees)
            EXPECT_TRUE(tree_was_measured(tree)) << name << ": tree " << tree.tree_id;
        // Asks for identical numbers, not just the same grouping of points. A change that only
        // renumbers the trees in one of the two programs fails here too.
        EXPECT_EQ(same, ids.size()) << name << ": points with the same tree: " << same << " of " << ids.size();
        std::cout << "MixedConifer " << name << ": tool " << toolTrees.size() << " trees, console "
                  << cliTrees.size() << " trees, " << same << " of " << ids.size() << " point labels equal\n";
    }
}

} // namespace
} // namespace tarvik
