// The Plugin node of a workflow run: the node's processing plug-in gets the
// "tarvikflow" request in the node's folder, its products become the node's
// facts and layers, and a plug-in that is missing, not meant for workflows or
// failing fails the node with the reason in the log.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "plugin_test_util.h"
#include "scene/scene_model.h"
#include "flow_run/workflow_tool_nodes.h"
#include "window/main_window.h"
#include "workflow/shared_engine_state.h"
#include "workflow/terrain_node_run.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::qs;

// Runs a single Plugin node as a workflow would and checks the request it sends, the files it
// writes, and what it leaves in the node, the scene and the log. The fixture installs the sample
// package and a menu-only extension, then puts one node for the sample into an otherwise empty
// graph. Each test changes that node's id, parameters or folder and calls run, which builds a
// fresh step around the shared window, graph and engine state. The registries belong to the whole
// process, so they are reset at both ends.
struct PluginNode : ::testing::Test {
    test::TempDir dir;
    TarvikMainWindow window;
    QStringList log;
    WorkflowGraph graph;
    SharedEngineState state;
    NodeProgressReporter reporter;
    std::uint32_t id = 0;

    PluginNode()
    {
        test::resetPluginState();
        window.logListener = [this](const QString& m) { log.append(m); };
        window.projectFolderPath = qs(dir / "project");
        // Only the path is handed on; no such file is created, and the sample does not try to open
        // it.
        window.sceneModel->source_paths = {dir / "plot.laz"};
        QString error;
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_TRUE(ProcessingPluginManager::instance().install(
            qs(test::makePackage(dir / "pkg", test::sampleManifest(), "bin/libsample.so", TARVIK_TEST_PLUGIN_SAMPLE)),
            error))
            << error.toStdString();
        // A plug-in for the Plugins menu only.
        fs::copy_file(TARVIK_TEST_PLUGIN_EXTENSION,
                      test::fsPath(ProcessingPluginManager::pluginDirectory()) / "libextension.so");
        // The extension was copied in by hand, so the registry learns of it only through this
        // scan.
        ProcessingPluginManager::instance().scan();
        id = graph.add_node(WorkflowTaskType::PluginTool, 0, 0);
        node().plugin_id = "com.example.sample";
    }
    ~PluginNode() override { test::resetPluginState(); }
    // Looks the node up by id on each call instead of keeping a pointer into the graph. The id
    // must belong to a node that exists, as the result is dereferenced at once.
    WorkflowNode& node() { return *graph.find_node(id); }
    // The node's step; the LAS/LAZ files it reports go to `written`.
    bool run(std::vector<fs::path>* written = nullptr)
    {
        WorkflowToolNodeRun step{window, graph, state, reporter, false};
        std::string error;
        const bool ok = tarvikRunWorkflowToolNode(step, node(), QStringLiteral("Plugin"), error);
        // Holds for failing runs too: a plug-in's reason goes to the log, and the error text stays
        // empty.
        EXPECT_EQ(error, "");
        if (written)
            *written = step.written;
        return ok;
    }
    bool logged(const QString& text) const { return log.contains(text); }
};

TEST_F(PluginNode, TheRequestGoesToTheNodesFolderAndItsProductsAreShown)
{
    node().plugin_parameters = R"({"origin_x":684766.5,"origin_y":5017773.5,"cell":2})";
    ASSERT_TRUE(run()) << log.join(QLatin1Char('\n')).toStdString();
    // The node's id leads the folder name, so two nodes that use the same plug-in do not write
    // over each other.
    const fs::path folder =
        dir / "project" / "TarvikFlow" / "Products" / "Plugins" / (std::to_string(id) + "_Sample");
    const QJsonObject request =
        QJsonDocument::fromJson(QByteArray::fromStdString(test::read_text_file(folder / "request.json"))).object();
    EXPECT_EQ(request.value("mode").toString(), QStringLiteral("tarvikflow"));
    EXPECT_EQ(request.value("output_directory").toString(), qs(folder));
    EXPECT_EQ(request.value("parameters").toObject().value("cell").toDouble(), 2.0);
    const QJsonArray inputs = request.value("inputs").toArray();
    ASSERT_EQ(inputs.size(), 1);
    EXPECT_EQ(inputs[0].toObject().value("type").toString(), QStringLiteral("point_cloud"));
    EXPECT_EQ(inputs[0].toObject().value("path").toString(), qs(dir / "plot.laz"));

    const std::string raster = (folder / "sample.tif").string();
    ASSERT_EQ(node().snapshot.facts.size(), 1u);
    EXPECT_EQ(node().snapshot.facts[0], (std::pair<std::string, std::string>{"Plugin output", raster}));
    ASSERT_EQ(window.sceneModel->rasters.size(), 1u);
    EXPECT_EQ(window.sceneModel->rasters[0].path.toStdString(), raster);
    // Matches by part of the line, since the rest is the plug-in's whole answer, including a path
    // that differs from run to run.
    EXPECT_EQ(log.filter(QStringLiteral("TarvikFlow plugin completed: Sample | {\"outputs\":")).size(), 1);
    // The default folder is not written into the node: its signature would change.
    EXPECT_TRUE(node().output_directory.empty());

    // The node's own folder, and no layer when the node does not show its product.
    node().snapshot = WorkflowStageSnapshot{};
    node().output_directory = (dir / "own").string();
    node().show_final_product = false;
    ASSERT_TRUE(run());
    EXPECT_TRUE(fs::exists(dir / "own" / "sample.tif"));
    // Still the single layer of the first run: the second wrote its raster but added nothing to
    // the scene.
    EXPECT_EQ(window.sceneModel->rasters.size(), 1u);
}

// Nothing lands outside the project's plug-in products, whatever name the
// plug-in declares for itself.
TEST_F(PluginNode, AClimbingPluginNameStaysInTheProductsFolder)
{
    ASSERT_EQ(test::installClimbingPlugin(dir.path()), QString());
    node().plugin_id = "com.example.climber";
    node().plugin_parameters = R"({"origin_x":684766.5,"origin_y":5017773.5})";
    ASSERT_TRUE(run()) << log.join(QLatin1Char('\n')).toStdString();
    const fs::path plugins = dir / "project" / "TarvikFlow" / "Products" / "Plugins";
    // Unaltered, the name would give "<id>_../../evil", which steps back out of the folder
    // "<id>_.." and ends as Plugins/evil. With the slashes replaced it stays one folder.
    EXPECT_TRUE(fs::exists(plugins / (std::to_string(id) + "_.._.._evil") / "request.json"));
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename(), "evil") << entry.path();
}

TEST_F(PluginNode, PointCloudsItWritesAreHandedOn)
{
    const fs::path cloud = dir / "thinned.laz";
    // The content is no real point cloud; it is enough that the file exists.
    test::write_text_file(cloud, "LASF");
    const QJsonArray outputs{QJsonObject{{"path", qs(cloud)}, {"type", "point_cloud"}},
                             QJsonObject{{"path", qs(dir / "absent.tif")}, {"type", "raster"}}};
    // The "outputs" parameter makes the sample answer with this list and write nothing itself.
    node().plugin_parameters =
        QJsonDocument(QJsonObject{{"outputs", outputs}}).toJson(QJsonDocument::Compact).toStdString();
    std::vector<fs::path> written;
    // One absent product does not fail the node: it is logged and skipped, and the cloud that
    // exists is still handed on.
    ASSERT_TRUE(run(&written));
    EXPECT_EQ(written, std::vector<fs::path>{cloud});
    EXPECT_TRUE(window.sceneModel->rasters.empty());
    EXPECT_TRUE(logged(QStringLiteral("TarvikFlow plugin returned a missing product: ") + qs(dir / "absent.tif")));
}

// Two cases are refused before the plug-in runs, for an unknown id and for a plug-in without
// workflow support, and share one message. In the third the sample itself reports the failure.
TEST_F(PluginNode, MissingUnsupportedOrFailingPluginsFailTheNode)
{
    const struct {
        const char* plugin;
        const char* parameters;
        const char* line;
    } cases[] = {
        {"com.example.none", "{}",
         "TarvikFlow plugin is unavailable or does not declare TarvikFlow support: com.example.none"},
        {"com.example.extension", "{}",
         "TarvikFlow plugin is unavailable or does not declare TarvikFlow support: com.example.extension"},
        {"com.example.sample", R"({"fail":"No canopy here."})", "TarvikFlow plugin failed: No canopy here."},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so a line left by an earlier one cannot satisfy the check.
        log.clear();
        node().plugin_id = c.plugin;
        node().plugin_parameters = c.parameters;
        EXPECT_FALSE(run()) << c.plugin;
        EXPECT_TRUE(logged(QString::fromUtf8(c.line))) << log.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(node().snapshot.facts.empty());
    }
    EXPECT_TRUE(window.sceneModel->rasters.empty());
}

} // namespace
} // namespace tarvik
