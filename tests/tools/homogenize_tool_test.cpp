// "Homogenize Point Density" run through the tool frame on a synthetic cloud
// of one dense and one sparse 20 m cell: the cap per cell, the per-point
// arrays that follow the kept points, a workflow's handed-over node, Cancel,
// and the density rasters in points per square metre on a load of scale 2.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QPushButton>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "editor/flow_editor.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "terrain/geotiff_test_util.h"
#include "tools/homogenize_tool.h"
#include "tools/noise_removal_tool.h"
#include "tools/run_frame.h"
#include "tools/tool_output.h"
#include "terrain/dtm_grid.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

QString qs(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

struct DensityFixture {
    test::TempDir dir;
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    DensityFixture()
    {
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        window.projectFolderPath = qs(dir.path());
        tarvikRegisterPointCleaningToolBodies();
    }
    ~DensityFixture()
    {
        tarvikClearToolBodies();
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }
    // Cell [0, 20) x [0, 20) m holds 10 pts/m² (80 x 50 lattice), cell
    // [20, 40) x [0, 20) m 2 pts/m² (40 x 20 lattice); stored at `scale`.
    // Each point's z, class and user data encode its index, so arrays kept
    // beside the points can be checked against the points that survive.
    void cloud(double scale)
    {
        scene().scale = scale;
        scene().points.clear();
        const auto add = [&](double x, double y) {
            Point p;
            const auto index = static_cast<std::uint32_t>(scene().points.size());
            p.x = static_cast<float>(x * scale);
            p.y = static_cast<float>(y * scale);
            p.z = static_cast<float>(index);
            p.classification = index % 3 == 0 ? 2 : 1;
            p.user_data = index % 5 == 0 ? 1 : 0; // hidden
            scene().points.push_back(p);
        };
        for (int i = 0; i < 80; ++i)
            for (int j = 0; j < 50; ++j)
                add(i * 0.25, j * 0.4);
        for (int i = 0; i < 40; ++i)
            for (int j = 0; j < 20; ++j)
                add(20.0 + i * 0.5, j * 1.0);
        const std::size_t n = scene().points.size();
        scene().point_total = n;
        scene().source_paths = {"/nonexistent/density.laz"};
        scene().groundMask.clear();
        scene().pointElevations.clear();
        std::vector<std::uint8_t> visible;
        for (const Point& p : scene().points) {
            scene().groundMask.push_back(p.classification == 2 ? 1 : 0);
            scene().pointElevations.push_back(p.z + 1000.0f);
            visible.push_back(p.user_data == 0 ? 1 : 0);
        }
        scene().groundPointCount =
            static_cast<std::uint64_t>(std::count(scene().groundMask.begin(), scene().groundMask.end(), 1));
        scene().pointTreeIds.assign(3, 9); // another length: not the cloud's
        scene().set_visibility_mask(visible);
    }
    // Points per source cell: [dense cell, sparse cell].
    std::array<std::size_t, 2> perCell() const
    {
        std::array<std::size_t, 2> counts{0, 0};
        const double scale = window.sceneModel->scale;
        for (const Point& p : window.sceneModel->points)
            ++counts[p.x / scale < 20.0 ? 0 : 1];
        return counts;
    }
    bool run(bool interactive)
    {
        return tarvikExecuteProcessingTool(window, QStringLiteral("Homogenize Point Density"), interactive, false);
    }
    QStringList lines(const QString& head) const { return log.filter(head); }
};

TEST(HomogenizeTool, CapsDenseCellsAndKeepsArraysInStep)
{
    for (const double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        DensityFixture f;
        f.cloud(scale);
        ASSERT_TRUE(f.run(false));
        // 20 m cells at 4 pts/m² keep at most 1600 points; the sparse cell keeps all.
        EXPECT_EQ(f.perCell(), (std::array<std::size_t, 2>{1600, 800}));
        const QtSceneModel& s = f.scene();
        EXPECT_EQ(s.point_total, 4800u); // the header total stays: the cloud is partial now
        ASSERT_EQ(f.lines(QStringLiteral("Homogenize Point Density: ")).size(), 1);
        EXPECT_EQ(f.lines(QStringLiteral("Homogenize Point Density: ")).front(),
                  QStringLiteral("Homogenize Point Density: 4800 -> 2400 points | target=4.000 pts/m\u00b2 | "
                                 "cell=20.00 m | source LAS/LAZ unchanged"));
        EXPECT_TRUE(f.log.join('\n').contains(QStringLiteral("Point-density homogenization complete")));

        ASSERT_EQ(s.groundMask.size(), s.points.size());
        ASSERT_EQ(s.pointElevations.size(), s.points.size());
        std::uint64_t ground = 0;
        float lastIndex = -1.0f;
        for (std::size_t k = 0; k < s.points.size(); ++k) {
            const Point& p = s.points[k];
            EXPECT_GT(p.z, lastIndex); // ascending index order
            lastIndex = p.z;
            EXPECT_EQ(s.groundMask[k], p.classification == 2 ? 1 : 0);
            EXPECT_EQ(s.pointElevations[k], p.z + 1000.0f);
            EXPECT_EQ(point_visible(s, k), p.user_data == 0);
            ground += s.groundMask[k];
        }
        EXPECT_EQ(s.groundPointCount, ground);
        EXPECT_EQ(s.pointTreeIds, std::vector<std::uint32_t>(3, 9));
        EXPECT_NEAR(s.extent[3], 39.5 * scale, 1e-4);

        // Thinning again keeps every point; the seed makes it reproducible.
        const HomogenizeSettings defaults;
        EXPECT_EQ(tarvikHomogenizedIndices(s, defaults).size(), s.points.size());
        f.cloud(scale);
        EXPECT_EQ(tarvikHomogenizedIndices(s, defaults), tarvikHomogenizedIndices(s, defaults));
    }
}

TEST(HomogenizeTool, DialogValuesCancelAndNoRastersWithoutReport)
{
    DensityFixture f;
    f.cloud(1.0);
    const std::vector<Point> before = f.scene().points;
    {
        test::ModalAnswerer answer;
        answer.reject();
        EXPECT_FALSE(f.run(true));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Homogenize Point Density"));
    }
    EXPECT_EQ(f.scene().points.size(), before.size());
    EXPECT_TRUE(f.lines(QStringLiteral("Homogenize Point Density: ")).isEmpty());

    test::ModalAnswerer answer;
    answer.then([](QWidget& w) {
        w.findChild<QDoubleSpinBox*>(QStringLiteral("HomogenizeTargetDensity"))->setValue(1.0);
        w.findChild<QDoubleSpinBox*>(QStringLiteral("HomogenizeCellSize"))->setValue(10.0);
        w.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    ASSERT_TRUE(f.run(true));
    // Eight 10 m cells, each capped at 100 points.
    EXPECT_EQ(f.scene().points.size(), 800u);
    EXPECT_TRUE(f.lines(QStringLiteral("Homogenize Point Density: ")).front().contains(
        QStringLiteral("| target=1.000 pts/m\u00b2 | cell=10.00 m |")));
    // No workflow editor asked for the processing report: no raster.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "TarvikFlow"));
    EXPECT_TRUE(f.lines(QStringLiteral("TarvikFlow output saved: ")).isEmpty());
}

TEST(HomogenizeTool, DensityRastersPerSquareMetreOnAScaledLoad)
{
    DensityFixture f;
    f.cloud(2.0);
    TarvikFlowEditor* editor = f.window.workflowEditor;
    ASSERT_NE(editor, nullptr);
    editor->reportAfterRunBox()->setChecked(true);
    ASSERT_TRUE(f.run(false));
    editor->reportAfterRunBox()->setChecked(false);

    const auto products = f.dir / "TarvikFlow" / "Products";
    const test::GeoTiffContents before = test::read_geotiff(products / "DensityBefore" / "final_DensityBefore.tif");
    const test::GeoTiffContents after = test::read_geotiff(products / "Density" / "final_Density.tif");
    ASSERT_TRUE(before.opened);
    ASSERT_TRUE(after.opened);
    ASSERT_EQ(before.cols, 2);
    ASSERT_EQ(before.rows, 1);
    ASSERT_EQ(after.cols, 2);
    EXPECT_DOUBLE_EQ(before.transform[1], 20.0); // pixels of 20 source metres
    EXPECT_NEAR(before.at(0, 0), 10.0, 1e-4);
    EXPECT_NEAR(before.at(1, 0), 2.0, 1e-4);
    EXPECT_NEAR(after.at(0, 0), 4.0, 1e-4); // the target density
    EXPECT_NEAR(after.at(1, 0), 2.0, 1e-4);
    EXPECT_EQ(f.lines(QStringLiteral("TarvikFlow output saved: ")).size(), 2);
}

TEST(HomogenizeTool, WorkflowNodeSettingsAndOutputFolder)
{
    DensityFixture f;
    f.cloud(1.0);
    WorkflowNode node;
    node.threshold = 1.0;
    node.resolution = 10.0;
    node.output_directory = (f.dir / "node_out").string();
    TarvikFlowEditor* editor = f.window.workflowEditor;
    ASSERT_NE(editor, nullptr);
    editor->reportAfterRunBox()->setChecked(true);
    f.window.workflowRunning = true;
    f.window.currentHomogenizeNode = &node;
    ASSERT_TRUE(f.run(false));
    f.window.currentHomogenizeNode = nullptr;
    f.window.workflowRunning = false;
    editor->reportAfterRunBox()->setChecked(false);
    EXPECT_EQ(f.scene().points.size(), 800u);
    EXPECT_TRUE(std::filesystem::exists(f.dir / "node_out" / "Density" / "final_Density.tif"));

    // Values that are not positive leave the defaults.
    node.threshold = 0.0;
    node.resolution = -5.0;
    const HomogenizeSettings settings = tarvikHomogenizeSettings(&node);
    EXPECT_EQ(settings.targetDensity, 4.0);
    EXPECT_EQ(settings.cellSize, 20.0);
}

TEST(HomogenizeTool, DensityGridCountsPerSquareSourceUnit)
{
    // Three points at source (1, 1) on a load of scale 2, cells of 2 source
    // units: 3 points over 4 square source units, laid in 4-unit local cells.
    Point p;
    p.x = 2.0f;
    p.y = 2.0f;
    DTMGrid grid;
    buildPointDensityGrid(2.0, {p, p, p}, grid, 2.0);
    ASSERT_EQ(grid.values.size(), 1u);
    EXPECT_FLOAT_EQ(grid.values[0], 0.75f);
    EXPECT_FLOAT_EQ(grid.cell_size, 4.0f);
    DTMGrid untouched;
    buildPointDensityGrid(2.0, {p}, untouched, 0.0);
    EXPECT_TRUE(untouched.values.empty());
}

// The real conifer plot (4.65 pts/m²) capped at 2 pts/m² in 10 m cells, loaded
// at scale 1 and at scale 2: the same points survive, no cell of the lattice
// holds more than 200, and cells at or below the cap lose nothing.
TEST(HomogenizeTool, RealPlotCappedInMetresWhateverTheScale)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    std::vector<std::size_t> keptCounts;
    for (const double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        DensityFixture f;
        PointCloudLoadTransform transform;
        transform.shift_x = -481200.0;
        transform.shift_y = -3812900.0;
        transform.scale = scale;
        std::string error;
        ASSERT_TRUE(f.scene().load(path, std::numeric_limits<std::uint64_t>::max(), transform, error)) << error;
        f.scene().scale = scale;
        f.scene().point_total = f.scene().points.size();
        const auto cellCounts = [&f, scale] {
            std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> counts;
            for (const Point& p : f.scene().points)
                ++counts[{static_cast<std::int64_t>(std::floor(p.x / (10.0 * scale))),
                          static_cast<std::int64_t>(std::floor(p.y / (10.0 * scale)))}];
            return counts;
        };
        const auto before = cellCounts();
        WorkflowNode node;
        node.threshold = 2.0;
        node.resolution = 10.0;
        f.window.workflowRunning = true;
        f.window.currentHomogenizeNode = &node;
        ASSERT_TRUE(f.run(false));
        f.window.currentHomogenizeNode = nullptr;
        f.window.workflowRunning = false;
        const auto after = cellCounts();
        for (const auto& [cell, count] : before) {
            const auto it = after.find(cell);
            const std::size_t kept = it == after.end() ? 0 : it->second;
            EXPECT_EQ(kept, std::min<std::size_t>(count, 200));
        }
        keptCounts.push_back(f.scene().points.size());
        EXPECT_LT(f.scene().points.size(), 37657u);
        EXPECT_GT(f.scene().points.size(), 37657u / 3);
    }
    ASSERT_EQ(keptCounts.size(), 2u);
    EXPECT_EQ(keptCounts[0], keptCounts[1]);
}

} // namespace
} // namespace tarvik
