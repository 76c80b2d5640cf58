// Building a connected workflow from a flat list of tool names: the nodes,
// links and parameters of the graph, the narrowing to the tools the user
// named, and the editor and Catalog settings in the window.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QJsonObject>

#include <algorithm>
#include <memory>

#include "assistant/assistant_chat.h"
#include "assistant/flow_from_tools.h"
#include "editor/flow_editor.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

using namespace tarvik;

namespace {

// Checks how a tool list becomes a WorkflowGraph, first through tarvikAIBuildFlowGraph alone and
// then through tarvikBuildFlowFromTools on a real window. Graphs are compared by value: typesOf
// gives the node types in stored order, and hasLink looks for one link by the types at its ends
// and the receiving port. Several tests reuse one graph across calls, so a successful build must
// replace the earlier content and a refused one must leave it alone. In the window test the steps
// depend on their order, because the editor's graph, the chat and the running flag carry over from
// one to the next.
std::vector<int> typesOf(const WorkflowGraph& g)
{
    std::vector<int> types;
    for (const WorkflowNode& n : g.nodes)
        types.push_back(static_cast<int>(n.type));
    return types;
}

// A link as "from type -> to type:port".
bool hasLink(const WorkflowGraph& g, WorkflowTaskType from, WorkflowTaskType to, const std::string& port)
{
    // Links hold node ids, so both ends are looked up before their types are compared. A link
    // whose id finds no node counts as no match instead of dereferencing null. The port on the
    // sending side is not compared.
    return std::any_of(g.links.begin(), g.links.end(), [&](const WorkflowLink& l) {
        const WorkflowNode* a = g.find_node(l.from_node);
        const WorkflowNode* b = g.find_node(l.to_node);
        return a && b && a->type == from && b->type == to && l.to_port == port;
    });
}

// Only the "tools" key is set, so whatever else the builder needs must come from its own defaults.
QJsonObject toolsOnly(const char* tools)
{
    return QJsonObject{{"tools", QString::fromUtf8(tools)}};
}

} // namespace

TEST(AssistantFlowBuilder, RequestedToolsWithTheirPrerequisites)
{
    using T = WorkflowTaskType;
    // Each row pairs settings with the complete node list expected from them. The vectors are
    // compared whole, so a surplus node or a changed order fails as surely as an absent one.
    const struct {
        // The rows vary the separators (comma, semicolon, bar and ">") and the letter case. With
        // input_normalized set, CHM alone needs no ground chain and gives 0, 8; naming Height
        // Normalization as well brings the chain back as 0, 2, 3, 4, 8.
        QJsonObject settings;
        // These are the integer values of WorkflowTaskType. "tree detection" gives 0, 2, 3, 4, 8,
        // 9: the input, ground filtering, DTM, height normalization and CHM, then the detection
        // itself. The order is not numeric: in the last row 1 and 92 come before 2.
        // "Classification" must end in 94, while "Ground Classification" stops at 2.
        std::vector<int> types;
    } cases[] = {
        {toolsOnly("Ground Filtering,DTM"), {0, 2, 3}},
        {toolsOnly("tree detection"), {0, 2, 3, 4, 8, 9}},
        {toolsOnly("Individual Tree Metrics"), {0, 2, 3, 4, 8, 9, 10}},
        {toolsOnly("Canopy Gap"), {0, 2, 3, 4, 8, 102}},
        {QJsonObject{{"tools", "CHM"}, {"input_normalized", true}}, {0, 8}},
        {QJsonObject{{"tools", "CHM,Height Normalization"}, {"input_normalized", true}}, {0, 2, 3, 4, 8}},
        {toolsOnly("Slope; Aspect|Hillshade"), {0, 2, 3, 63, 64, 65}},
        {toolsOnly("Ground Classification"), {0, 2}},
        {toolsOnly("Classification"), {0, 2, 3, 94}},
        {toolsOnly("dtm>chm"), {0, 2, 3, 4, 8}},
        {toolsOnly("Terrain Ruggedness Index (TRI), Contours"), {0, 2, 3, 93, 70}},
        {toolsOnly("Noise Removal, Homogenize Point Density, Grid Metrics, Cloud Metrics, Voxel Metrics"),
         {0, 1, 92, 2, 3, 4, 6, 7, 95}},
    };
    for (const auto& c : cases) {
        WorkflowGraph g;
        TarvikAIFlowBuild build;
        QString message;
        ASSERT_TRUE(tarvikAIBuildFlowGraph(c.settings, {}, {}, g, build, message))
            << c.settings.value("tools").toString().toStdString() << ": " << message.toStdString();
        EXPECT_EQ(typesOf(g), c.types) << c.settings.value("tools").toString().toStdString();
        // In a graph that starts empty, the first node stored must be the one with id 1.
        EXPECT_EQ(g.nodes.front().id, 1u);
    }

    WorkflowGraph g;
    TarvikAIFlowBuild build;
    QString message;
    ASSERT_TRUE(tarvikAIBuildFlowGraph(toolsOnly("tree detection"), {}, {}, g, build, message));
    // Detection has two inputs, the CHM and the normalized cloud. The type list cannot show that,
    // since a plain chain of the same nodes would have the same types, so the links are checked
    // one by one.
    EXPECT_TRUE(hasLink(g, T::Chm, T::TreeDetection, "chm"));
    EXPECT_TRUE(hasLink(g, T::Dtm, T::HeightNormalization, "dtm"));
    EXPECT_TRUE(hasLink(g, T::HeightNormalization, T::Chm, "cloud"));
    EXPECT_TRUE(hasLink(g, T::HeightNormalization, T::TreeDetection, "cloud"));
    EXPECT_TRUE(hasLink(g, T::GroundFiltering, T::Dtm, "cloud"));

    ASSERT_TRUE(tarvikAIBuildFlowGraph(toolsOnly("Canopy Gap"), {}, {}, g, build, message));
    EXPECT_TRUE(hasLink(g, T::Chm, T::CanopyGap, "chm"));
    ASSERT_TRUE(tarvikAIBuildFlowGraph(toolsOnly("Slope; Aspect|Hillshade"), {}, {}, g, build, message));
    // The three terrain products each hang directly on the DTM; they are not chained to one
    // another.
    for (T product : {T::Slope, T::Aspect, T::Hillshade})
        EXPECT_TRUE(hasLink(g, T::Dtm, product, "dtm"));
}

TEST(AssistantFlowBuilder, ParametersAndLimits)
{
    WorkflowGraph g;
    TarvikAIFlowBuild build;
    QString message;
    // The zero buffer and the zero dtm_tin_max_edge are accepted values here and must arrive as
    // zero, not be replaced by a default. A zero chm_resolution is refused in the table further
    // down.
    const QJsonObject settings{{"tools", "Ground Filtering,DTM,CHM"}, {"catalog", true}, {"tile_size_m", 500},
                               {"buffer_m", 0}, {"dtm_resolution", 0.02}, {"dtm_tin_max_edge", 0},
                               {"chm_method", "p2r-subcircle"}, {"chm_resolution", 0.5}, {"subcircle", 0.2},
                               {"load_final_products", true}};
    ASSERT_TRUE(tarvikAIBuildFlowGraph(settings, {}, {}, g, build, message)) << message.toStdString();
    EXPECT_TRUE(build.catalog);
    EXPECT_TRUE(build.loadFinalProducts);
    EXPECT_EQ(build.tileSize, 500.0);
    EXPECT_EQ(build.buffer, 0.0);
    for (const WorkflowNode& n : g.nodes) {
        // The input node is left out because the checks on showing final and tile products are
        // made for the processing nodes only.
        if (n.type == WorkflowTaskType::InputLas)
            continue;
        EXPECT_TRUE(n.show_final_product) << n.name;
        EXPECT_FALSE(n.show_tile_products) << n.name;
        if (n.type == WorkflowTaskType::GroundFiltering) {
            EXPECT_EQ(n.method, 0);
            // No setting gives this number, so it is the builder's own value. It also shows that
            // dtm_resolution did not spill over into the ground filtering node.
            EXPECT_EQ(n.resolution, 20.0);
        }
        if (n.type == WorkflowTaskType::Dtm) {
            EXPECT_EQ(n.method, 4);
            EXPECT_EQ(n.resolution, 0.02);
            // The DTM's method and resolution are held twice, on the node and in its nested dtm
            // settings, and both copies must agree. The nested resolution is compared with 0.02f
            // because it is held in single precision, where 0.02 is not the same number as the
            // double.
            EXPECT_EQ(n.dtm.method, 4);
            EXPECT_EQ(n.dtm.resolution, 0.02f);
            EXPECT_EQ(n.dtm.tin_max_edge, 0.0f);
        }
        if (n.type == WorkflowTaskType::Chm) {
            EXPECT_EQ(n.chm_method, "p2r-subcircle");
            EXPECT_EQ(n.resolution, 0.5);
            EXPECT_EQ(n.subcircle_radius, 0.2);
        }
    }

    // A length the run would not take as given is refused, naming it, and
    // the graph built before stays as it was: never replaced by the nearest
    // value the run takes.
    const std::size_t nodes = g.nodes.size();
    // The rows cover values below the accepted range (4.9 for a tile), above it (50000), negative
    // lengths, a finite double far beyond the range of a float (1e308) and a string where a number
    // belongs.
    const struct {
        const char* key;
        QJsonValue value;
    } refused[] = {
        {"tile_size_m", 0.001}, {"tile_size_m", 50000}, {"tile_size_m", 4.9}, {"buffer_m", 1e308},
        {"buffer_m", -5},       {"dtm_resolution", 0.001}, {"dtm_tin_max_edge", -3}, {"chm_resolution", 0},
        {"subcircle", -1},      {"tile_size_m", QStringLiteral("big")},
    };
    for (const auto& c : refused) {
        // Apart from the tools, only the bad key is given, so a refusal can have no other cause.
        QJsonObject bad{{"tools", "Ground Filtering,DTM,CHM"}};
        bad.insert(QLatin1String(c.key), c.value);
        // Cleared so that the text of the row before cannot satisfy the prefix check; the first
        // three rows all use the same key.
        message.clear();
        EXPECT_FALSE(tarvikAIBuildFlowGraph(bad, {}, {}, g, build, message)) << c.key;
        EXPECT_TRUE(message.startsWith(QLatin1String(c.key))) << message.toStdString();
        EXPECT_TRUE(message.endsWith(QStringLiteral("nothing was changed."))) << message.toStdString();
        EXPECT_EQ(g.nodes.size(), nodes) << c.key;
    }
}

TEST(AssistantFlowBuilder, ConversationSuppliesNarrowsOrRefuses)
{
    WorkflowGraph g;
    // One node is put in beforehand, so that a graph that was kept can be told from one that was
    // emptied.
    g.add_node(WorkflowTaskType::InputLas, 0, 0);
    TarvikAIFlowBuild build;
    QString message;

    // Nothing named anywhere: refused, the graph kept.
    EXPECT_FALSE(tarvikAIBuildFlowGraph(QJsonObject{}, {}, {}, g, build, message));
    EXPECT_EQ(message, QStringLiteral("Tell me which TarvikFlow tools to connect before I start the workflow."));
    EXPECT_EQ(g.nodes.size(), 1u);

    // Names no workflow tool answers to: refused with the names, never an
    // empty graph reported as prepared.
    EXPECT_FALSE(tarvikAIBuildFlowGraph(toolsOnly("Tree Segmentation, DTMs"), {}, {}, g, build, message));
    // "DTMs" is not taken for DTM: a near miss counts as unknown, and the message repeats the
    // names as they were given.
    EXPECT_EQ(message, QStringLiteral("None of the requested tools is a TarvikFlow tool: Tree Segmentation, DTMs. Name "
                                      "them as Tarvik lists them, for example Ground Filtering, DTM, CHM or Individual "
                                      "Tree Detection & Extraction."));
    EXPECT_EQ(g.nodes.size(), 1u);
    ASSERT_TRUE(tarvikAIBuildFlowGraph(toolsOnly("CHM, Tree Segmentation"), {}, {}, g, build, message));
    // One known name is enough to build. The unknown ones are handed back in build.unmatched, so
    // the caller can still report them.
    EXPECT_EQ(build.unmatched, QStringList{"Tree Segmentation"});

    // The user's named tools narrow the model's longer list.
    const QStringList roles{"user", "assistant", "user"};
    // Roles and contents are parallel lists, entry by entry. The last user message names no tool,
    // so the narrowing has to come from the earlier one, and the hillshade that only the assistant
    // brought up does not count as requested.
    const QStringList contents{"Run ground filtering and a DTM", "Shall I add a hillshade?", "just run it"};
    ASSERT_TRUE(tarvikAIBuildFlowGraph(toolsOnly("Ground Filtering,DTM,Hillshade"), roles, contents, g, build, message));
    EXPECT_EQ(typesOf(g), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(build.tools, (QStringList{"Ground Filtering", "DTM"}));
    EXPECT_EQ(build.narrowedLog,
              QStringLiteral("TarvikAI workflow: kept 2 of 3 requested tool(s); the rest were not named in the request."));

    // No tools given: the conversation's run options are the settings.
    ASSERT_TRUE(tarvikAIBuildFlowGraph(QJsonObject{}, {"user"}, {"CHM in catalog with tile size 400, the input is already height above ground"},
                                       g, build, message));
    // The remark that the input is already height above ground works like input_normalized, so CHM
    // needs no ground chain and the graph is just 0, 8.
    EXPECT_EQ(typesOf(g), (std::vector<int>{0, 8}));
    EXPECT_TRUE(build.catalog);
    EXPECT_EQ(build.tileSize, 400.0);
}

TEST(AssistantFlowBuilder, WindowGetsTheGraphCatalogSettingsAndSummary)
{
    auto window = std::make_unique<TarvikMainWindow>();
    tarvikInstallAssistant(*window);
    ASSERT_NE(window->workflowEditor, nullptr);
    ASSERT_NE(window->catalogPanel, nullptr);
    // Switched on beforehand, so that finding it off below proves the given buffer of 10 turned
    // the automatic one off.
    window->catalogPanel->autoBufferCheck->setChecked(true);
    QString message;
    const QJsonObject settings{{"tools", "Ground Filtering,DTM"}, {"catalog", true},     {"tile_size_m", 300},
                               {"buffer_m", 10},                  {"dtm_resolution", 1}, {"dtm_tin_max_edge", 8},
                               {"load_final_products", true}};
    ASSERT_TRUE(tarvikBuildFlowFromTools(*window, settings, message)) << message.toStdString();
    EXPECT_EQ(message, QStringLiteral("Prepared a connected TarvikFlow for Ground Filtering -> DTM (Catalog). Tile size "
                                      "300 m; buffer 10 m. Final products: load after processing."));
    const WorkflowGraph& g = window->workflowEditor->graph;
    EXPECT_EQ(typesOf(g), (std::vector<int>{0, 2, 3}));
    // Three nodes in a row need two links: input to ground filtering, and ground filtering to DTM.
    EXPECT_EQ(g.links.size(), 2u);
    EXPECT_TRUE(window->workflowEditor->runWithCatalog());
    EXPECT_EQ(window->catalogPanel->tileSizeBox->value(), 300.0);
    EXPECT_EQ(window->catalogPanel->manualBufferBox->value(), 10.0);
    EXPECT_FALSE(window->catalogPanel->autoBufferCheck->isChecked());

    // These settings say nothing about Catalog, so the choice left on by the first build must be
    // switched off again, not inherited.
    ASSERT_TRUE(tarvikBuildFlowFromTools(*window, toolsOnly("tree detection"), message));
    EXPECT_TRUE(message.startsWith(QStringLiteral("Prepared a connected TarvikFlow for Ground Filtering -> DTM -> Height "
                                                  "Normalization -> CHM -> Individual Tree Detection & Extraction "
                                                  "(full-data TarvikFlow).")))
        << message.toStdString();
    EXPECT_EQ(typesOf(window->workflowEditor->graph), (std::vector<int>{0, 2, 3, 4, 8, 9}));
    EXPECT_FALSE(window->workflowEditor->runWithCatalog());

    // The conversation narrows the model's list, and the window logs it.
    QStringList log;
    // The listener refers to the local log, which is destroyed before the window. It is therefore
    // removed again below, so that a line logged later cannot reach a dead list.
    window->logListener = [&log](const QString& line) { log << line; };
    AssistantChat* chat = tarvikAssistantChat(*window);
    // The window version takes no conversation as an argument; it reads the one kept in the chat.
    // Role and text are appended as a pair to keep both lists the same length.
    chat->roles << QStringLiteral("user");
    chat->contents << QStringLiteral("Run ground filtering and a DTM");
    ASSERT_TRUE(tarvikBuildFlowFromTools(*window, toolsOnly("Ground Filtering,DTM,Hillshade"), message));
    EXPECT_TRUE(message.startsWith(QStringLiteral("Prepared a connected TarvikFlow for Ground Filtering -> DTM (")));
    EXPECT_TRUE(log.contains(QStringLiteral("TarvikAI workflow: kept 2 of 3 requested tool(s); the rest were not named "
                                            "in the request.")));
    window->logListener = nullptr;

    // While a run is going the build must be refused. CHM would otherwise give 0, 2, 3, 4, 8, so
    // the unchanged 0, 2, 3 proves the graph was kept.
    window->workflowEditor->setRunning(true);
    EXPECT_FALSE(tarvikBuildFlowFromTools(*window, toolsOnly("CHM"), message));
    EXPECT_EQ(typesOf(window->workflowEditor->graph), (std::vector<int>{0, 2, 3}));
    window->workflowEditor->setRunning(false);
}
