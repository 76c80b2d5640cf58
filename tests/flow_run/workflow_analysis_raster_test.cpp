// Slope, Aspect and Hillshade nodes of a workflow keep their raster as a file
// of the project ("<products>/<name>/final_<name>.tif", or below the node's
// own output folder), in the source's CRS and written whole, and a project
// saved after the run brings the layer back when it is reopened.

#include <gtest/gtest.h>

#include <QAction>
#include <QFileInfo>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/project_file.h"
#include "project/project_commands.h"
#include "scene/scene_model.h"
#include "support/product_crs.h"
#include "support/test_support.h"
#include "terrain/dtm_grid.h"
#include "flow_run/dtm_analysis_tool.h"
#include "tools/run_frame.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Runs Slope, Aspect and Hillshade nodes on a DTM placed straight into the scene, so no ground or
// DTM node has to run first. The usual path is a window with its log captured, then terrainScene
// to fill the scene, then runNode for one node, then checks on the file, the layer list and the
// log. Tool bodies are registered before the first run and cleared at the end of each test. The
// first test also saves the project and reads it into a second window, while the second one gives
// a node a folder that cannot be created.
struct ProjectWindow {
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    ProjectWindow()
    {
        // The window only borrows this action. Members are destroyed in reverse order, so the
        // action goes before the window, which is why the destructor resets the pointer first.
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        tarvikInstallProjectCommands(window);
    }
    ~ProjectWindow() { window.stopAction = nullptr; }
};

// A sloping DTM of 12 x 10 cells of 2 m in a local frame shifted from the
// source's coordinates, with the source file whose CRS the products carry.
void terrainScene(QtSceneModel& scene, const fs::path& source)
{
    // World is local minus shift, so the grid origin (100, 200) set below stands for 481100 east
    // and 3813200 north. The small local numbers keep their precision as floats.
    scene.transform.shift_x = scene.shiftX = -481000.0;
    scene.transform.shift_y = -3813000.0;
    scene.shiftY = scene.transform.shift_y;
    scene.transform.shift_z = scene.shiftZ = -1200.0;
    scene.transform.scale = scene.scale = 1.0;
    scene.worldOffsetValid = true;
    scene.points.assign(4, Point{});
    scene.point_total = 4;
    scene.source_paths = {source};
    scene.primary_path = source;
    DTMGrid& dtm = scene.dtm;
    dtm.cols = 12;
    dtm.rows = 10;
    dtm.cell_size = 2.0f;
    dtm.origin_x = 100.0f;
    dtm.origin_y = 200.0f;
    // Cells are appended row by row, so column 2 of row 1 lands at index 14 with 10 + 1 + 0.25 +
    // 0.2 = 11.45. The modulo term roughens the plane, so slope and aspect vary between cells.
    for (int r = 0; r < dtm.rows; ++r)
        for (int c = 0; c < dtm.cols; ++c) {
            dtm.values.push_back(static_cast<float>(10.0 + 0.5 * c + 0.25 * r + 0.1 * ((c * r) % 3)));
            dtm.valid.push_back(1);
        }
    dtm.update_range();
}

bool runNode(TarvikMainWindow& window, WorkflowNode& node, const QString& tool)
{
    // The node is lent to the window for this one call. Callers pass local nodes, so the pointer
    // must be cleared before they go out of scope.
    window.currentWorkflowNode = &node;
    const bool ok = tarvikExecuteProcessingTool(window, tool, false, false);
    window.currentWorkflowNode = nullptr;
    return ok;
}

// Returns the first match, or null when no layer has the name. The pointer refers into
// scene.rasters and must not be kept across a run that may add layers.
const RasterLayerRecord* layerNamed(const QtSceneModel& scene, const QString& name)
{
    for (const RasterLayerRecord& r : scene.rasters)
        if (r.name == name)
            return &r;
    return nullptr;
}

bool onlyFinalFiles(const fs::path& folder)
{
    // Looks at direct entries only, subfolders included. An empty folder passes, so the caller
    // first asserts that the raster exists.
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("final_", 0) != 0)
            return false;
    return true;
}

TEST(WorkflowAnalysisRaster, NodesWriteTheirRasterAndAReopenedProjectRestoresIt)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.las");
    const int epsg = test::product_epsg(source);
    ASSERT_GT(epsg, 0);
    test::ScopedHome home;
    test::TempDir dir;
    QString file, folder, error;
    ASSERT_TRUE(tarvikCreateProject(QString::fromStdString(dir.path().string()), QStringLiteral("P"), file, folder,
                                    error))
        << error.toStdString();
    const fs::path products = fs::path(folder.toStdString()) / "TarvikFlow" / "Products";
    test::TempDir own;
    tarvikRegisterAnalysisToolBodies();
    {
        // This scope destroys the first window before the project is reopened, so the restored
        // layers cannot come from its scene.
        ProjectWindow pw;
        TarvikMainWindow& w = pw.window;
        w.openProject(folder, file, QStringLiteral("P"));
        terrainScene(*w.sceneModel, source);

        for (const char* name : {"Hillshade", "Slope", "Aspect"}) {
            SCOPED_TRACE(name);
            const QString tool = QString::fromLatin1(name);
            WorkflowNode node;
            // Comparing with a std::string compares the text; two plain char pointers would
            // compare addresses.
            node.type = name == std::string("Hillshade") ? WorkflowTaskType::Hillshade
                        : name == std::string("Slope")   ? WorkflowTaskType::Slope
                                                         : WorkflowTaskType::Aspect;
            ASSERT_TRUE(runNode(w, node, tool));
            const fs::path raster = products / name / (std::string("final_") + name + ".tif");
            ASSERT_TRUE(fs::exists(raster));
            EXPECT_EQ(test::product_epsg(raster), epsg);
            EXPECT_TRUE(onlyFinalFiles(raster.parent_path())) << "a temporary file was left behind";
            const RasterLayerRecord* layer = layerNamed(*w.sceneModel, tool);
            ASSERT_NE(layer, nullptr);
            EXPECT_EQ(QFileInfo(layer->path).absoluteFilePath(),
                      QFileInfo(QString::fromStdString(raster.string())).absoluteFilePath());
            EXPECT_TRUE(pw.log.contains(QStringLiteral("TarvikFlow output saved: ") +
                                        QString::fromStdString(raster.string())));
        }

        // A node with its own folder and no display still keeps its product there.
        WorkflowNode hidden;
        hidden.type = WorkflowTaskType::Hillshade;
        hidden.output_directory = (own / "shade").string();
        hidden.show_final_product = false;
        // A Hillshade layer from the loop is already present, so a lookup by name would prove
        // nothing; an unchanged count shows that none was added.
        const std::size_t layers = w.sceneModel->rasters.size();
        ASSERT_TRUE(runNode(w, hidden, QStringLiteral("Hillshade")));
        EXPECT_TRUE(fs::exists(own / "shade" / "Hillshade" / "final_Hillshade.tif"));
        EXPECT_EQ(w.sceneModel->rasters.size(), layers);

        w.saveProject();
    }

    ProjectWindow reopened;
    reopened.window.openProject(folder, file, QStringLiteral("P"));
    QStringList restored;
    for (const RasterLayerRecord& r : reopened.window.sceneModel->rasters)
        restored << QFileInfo(r.path).fileName();
    EXPECT_TRUE(restored.contains(QStringLiteral("final_Hillshade.tif"))) << restored.join(',').toStdString();
    EXPECT_TRUE(restored.contains(QStringLiteral("final_Slope.tif"))) << restored.join(',').toStdString();
    EXPECT_TRUE(restored.contains(QStringLiteral("final_Aspect.tif"))) << restored.join(',').toStdString();
    tarvikClearToolBodies();
}

TEST(WorkflowAnalysisRaster, AnUnwritableProductFailsTheNode)
{
    test::ScopedHome home;
    test::TempDir dir;
    // A plain file where the node's folder should be.
    const fs::path blocked = dir / "blocked";
    { std::ofstream(blocked) << "x"; }
    tarvikRegisterAnalysisToolBodies();
    ProjectWindow pw;
    TarvikMainWindow& w = pw.window;
    w.projectFolderPath = QString::fromStdString(dir.path().string());
    terrainScene(*w.sceneModel, dir / "missing.las");
    WorkflowNode node;
    node.type = WorkflowTaskType::Hillshade;
    // No directory can be created beneath a regular file, so the output fails whatever permissions
    // the user running the test has.
    node.output_directory = blocked.string();
    EXPECT_FALSE(runNode(w, node, QStringLiteral("Hillshade")));
    bool warned = false;
    // A false result alone could have another cause; this line ties the failure to the output.
    // Only its beginning is compared, as the reason follows it.
    for (const QString& line : pw.log)
        warned |= line.startsWith(QStringLiteral("TarvikFlow Hillshade output failed: "));
    EXPECT_TRUE(warned) << pw.log.join('\n').toStdString();
    tarvikClearToolBodies();
}

} // namespace
} // namespace tarvik
