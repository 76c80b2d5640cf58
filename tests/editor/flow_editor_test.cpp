#include <gtest/gtest.h>

#include <fstream>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include "editor/flow_editor.h"
#include "editor/flow_view.h"
#include "editor/tool_list_widget.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

QPushButton* button(TarvikFlowEditor& editor, const QString& text)
{
    for (QPushButton* b : editor.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

TEST(FlowEditor, OpensOnTheDefaultChainArrangedAndChecked)
{
    TarvikFlowEditor editor;
    std::vector<int> types;
    for (const WorkflowNode& node : editor.graph.nodes) {
        types.push_back(static_cast<int>(node.type));
        EXPECT_EQ(node.run_state, 1);
    }
    EXPECT_EQ(types, (std::vector<int>{0, 2, 3, 4, 8, 9, 10, 65, 93}));
    EXPECT_EQ(editor.graph.links.size(), 10u);
    // Arranged: the input first, in column 0.
    EXPECT_EQ(editor.graph.nodes[0].x, 0.0f);
    EXPECT_EQ(editor.graph.nodes[1].x, 310.0f);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Valid workflow, 9 nodes, 10 links, \\d+ fused execution "
                                                  "group\\(s\\)$"))
                    .match(editor.statusText())
                    .hasMatch())
        << editor.statusText().toStdString();
    EXPECT_TRUE(editor.runButton()->isEnabled());
    EXPECT_FALSE(editor.stopButton()->isEnabled());
    EXPECT_GT(editor.palette()->count(), 20);

    // The same text again reaches nobody; the first different one does.
    QStringList seen;
    editor.statusCallback = [&seen](const QString& text) { seen << text; };
    button(editor, "Validate")->click();
    EXPECT_TRUE(seen.isEmpty());
    button(editor, "Arrange")->click();
    EXPECT_EQ(seen, QStringList{"Tool boxes arranged"});
    editor.setStatusText(QStringLiteral("Tool boxes arranged"));
    EXPECT_EQ(seen.size(), 1);

    // Unbound: Run does nothing at all.
    editor.runButton()->click();
    EXPECT_FALSE(editor.isRunning());
}

TEST(FlowEditor, SavesLoadsAndDropsRetiredKinds)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    const QString saved = QString::fromStdString((dir / "a.tfw").string());
    ASSERT_TRUE(editor.saveToFile(saved));
    EXPECT_EQ(editor.statusText(), "Saved a.tfw");
    std::ifstream file(dir / "a.tfw");
    std::string first;
    std::getline(file, first);
    EXPECT_EQ(first, "TARVIKFLOW,15");

    WorkflowGraph retired;
    retired.add_node(T::PixelModeling, 0, 0);
    retired.add_node(T::AreaBasedModeling, 0, 0);
    const auto vector = retired.add_node(T::InputVector, 0, 0);
    std::string error;
    ASSERT_TRUE(retired.save(dir / "retired.tfw", error)) << error;
    QStringList seen;
    editor.statusCallback = [&seen](const QString& text) { seen << text; };
    ASSERT_TRUE(editor.loadFromFile(QString::fromStdString((dir / "retired.tfw").string())));
    ASSERT_EQ(editor.graph.nodes.size(), 1u);
    EXPECT_EQ(editor.graph.nodes[0].id, vector);
    EXPECT_EQ(editor.statusText(), "Loaded workflow; removed 2 retired modeling/resource node(s)");

    EXPECT_FALSE(editor.loadFromFile(QString::fromStdString((dir / "none.tfw").string())));
    EXPECT_TRUE(editor.statusText().startsWith("Load failed: ")) << editor.statusText().toStdString();
    EXPECT_EQ(editor.graph.nodes.size(), 1u);

    EXPECT_FALSE(editor.saveToFile(QString::fromStdString((dir / "no_such_folder" / "b.tfw").string())));
    EXPECT_EQ(editor.statusText(), "Save failed: Unable to create workflow file");
}

TEST(FlowEditor, RunLocksTheEditorAndRefusesDocumentChanges)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    const QString path = QString::fromStdString((dir / "a.tfw").string());
    ASSERT_TRUE(editor.saveToFile(path));
    editor.setRunning(true);
    EXPECT_FALSE(editor.loadFromFile(path));
    EXPECT_EQ(editor.statusText(), "Stop the running workflow before loading another one");
    editor.newWorkflow();
    EXPECT_EQ(editor.statusText(), "Stop the running workflow before starting a new one");
    editor.loadDefaultTemplate();
    EXPECT_EQ(editor.statusText(), "Stop the running workflow before loading the template");
    EXPECT_EQ(editor.graph.nodes.size(), 9u);
    EXPECT_TRUE(editor.stopButton()->isEnabled());
    EXPECT_FALSE(editor.canvas()->isEnabled());
    EXPECT_FALSE(editor.palette()->isEnabled());
    // A run validates while it works: Run must stay off until the run ends.
    editor.validateWorkflow();
    EXPECT_FALSE(editor.runButton()->isEnabled());
    EXPECT_FALSE(button(editor, "Validate")->isEnabled());
    editor.setRunning(false);
    EXPECT_TRUE(editor.runButton()->isEnabled());
    EXPECT_FALSE(editor.stopButton()->isEnabled());

    int runs = 0;
    editor.runCallback = [&] {
        ++runs;
        EXPECT_TRUE(editor.isRunning());
        // A second click inside the run starts nothing.
        editor.runButton()->click();
    };
    editor.runButton()->click();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(editor.isRunning());

    editor.newWorkflow();
    EXPECT_TRUE(editor.graph.nodes.empty());
    EXPECT_EQ(editor.statusText(), "New workflow");
}

TEST(FlowEditor, ValidationMarksOnlyTheFailingNodeAndClearsTheMark)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    editor.newWorkflow();
    editor.validateWorkflow();
    EXPECT_EQ(editor.statusText(), "Valid workflow, 0 nodes, 0 links, 0 fused execution group(s)");
    EXPECT_TRUE(editor.runButton()->isEnabled());

    editor.canvas()->addNodeAt(T::InputLas, QPointF(0, 0));
    WorkflowNode& input = editor.graph.nodes[0];
    input.input_file = (dir / "gone.laz").string();
    editor.validateWorkflow();
    EXPECT_EQ(editor.statusText(), "Invalid: Node 'Input LAS/LAZ': input file does not exist.");
    EXPECT_TRUE(editor.graph.nodes[0].config_error);
    EXPECT_EQ(editor.graph.nodes[0].config_error_text, "Node 'Input LAS/LAZ': input file does not exist.");
    EXPECT_FALSE(editor.runButton()->isEnabled());
    editor.graph.nodes[0].enabled = false;
    editor.validateWorkflow();
    EXPECT_FALSE(editor.graph.nodes[0].config_error);
    EXPECT_TRUE(editor.runButton()->isEnabled());
}

TEST(FlowEditor, CatalogToggleResetsRunStatesAndReports)
{
    TarvikFlowEditor editor;
    std::vector<bool> modes;
    editor.executionModeCallback = [&modes](bool catalog) { modes.push_back(catalog); };
    editor.markDownstreamStale(editor.graph.nodes[1].id);
    EXPECT_TRUE(editor.graph.nodes[1].modified);
    EXPECT_TRUE(editor.graph.nodes[2].needs_update);
    auto* catalog = editor.findChild<QCheckBox*>();
    ASSERT_TRUE(catalog);
    catalog->setChecked(true);
    EXPECT_TRUE(editor.runWithCatalog());
    EXPECT_EQ(modes, std::vector<bool>{true});
    EXPECT_EQ(editor.statusText(), "Catalog mode selected: all nodes ready to run");
    for (const WorkflowNode& node : editor.graph.nodes) {
        EXPECT_EQ(node.run_state, 0);
        EXPECT_FALSE(node.modified);
        EXPECT_FALSE(node.needs_update);
    }
    EXPECT_FALSE(editor.generateReportAfterRun());
}

TEST(FlowEditor, ChosenFilesLoadAndSaveWithAWarningOnFailure)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    EXPECT_FALSE(editor.loadChosenFile(QString())); // cancelled dialog: nothing happens
    EXPECT_FALSE(editor.saveChosenFile(QString()));
    ASSERT_TRUE(editor.saveChosenFile(QString::fromStdString((dir / "chain").string())));
    EXPECT_TRUE(std::filesystem::exists(dir / "chain.tfw"));
    editor.newWorkflow();
    ASSERT_TRUE(editor.loadChosenFile(QString::fromStdString((dir / "chain.tfw").string())));
    EXPECT_EQ(editor.graph.nodes.size(), 9u);

    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    EXPECT_FALSE(editor.loadChosenFile(QString::fromStdString((dir / "missing.tfw").string())));
    EXPECT_FALSE(editor.saveChosenFile(QString::fromStdString((dir / "no_folder" / "x.tfw").string())));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[0].title, "TarvikFlow");
    EXPECT_EQ(answer.seen()[0].text, "Could not load the workflow. The file may be invalid or incompatible.");
    EXPECT_EQ(answer.seen()[1].text, "Could not save the workflow.");
    EXPECT_EQ(editor.graph.nodes.size(), 9u);
}

TEST(FlowEditor, CanvasChangesAreCheckedOnceAndNewTopologyRebuilt)
{
    TarvikFlowEditor editor;
    editor.newWorkflow();
    QStringList seen;
    editor.statusCallback = [&seen](const QString& text) { seen << text; };
    editor.canvas()->addNodeAt(T::GroundFiltering, QPointF(0, 0));
    editor.canvas()->addNodeAt(T::InputLas, QPointF(0, 0));
    EXPECT_TRUE(seen.isEmpty()); // validation waits for the next turn
    test::processEventsUntil([&] { return !seen.isEmpty(); });
    EXPECT_EQ(seen, QStringList{"Invalid: Node 'Ground filtering' is missing required input: Point Cloud."});
    EXPECT_TRUE(editor.graph.nodes[0].config_error);

    editor.canvas()->beginConnect(editor.graph.nodes[1].id);
    editor.canvas()->finishConnectToNode(editor.graph.nodes[0].id);
    test::processEventsUntil([&] { return seen.size() == 2; });
    ASSERT_EQ(seen.size(), 2);
    EXPECT_TRUE(seen[1].startsWith("Valid workflow, 2 nodes, 1 links")) << seen[1].toStdString();
    EXPECT_FALSE(editor.graph.nodes[0].config_error);

    editor.canvas()->beginConnect(editor.graph.nodes[1].id);
    editor.canvas()->finishConnectToPort(editor.graph.nodes[1].id + 5, "cloud");
    editor.canvas()->beginConnect(editor.graph.nodes[0].id);
    editor.canvas()->finishConnectToNode(editor.graph.nodes[1].id);
    EXPECT_TRUE(editor.statusText().startsWith("Connection rejected: ")) << editor.statusText().toStdString();
}

TEST(FlowEditor, PictureOfTheDefaultWorkflow)
{
    TarvikFlowEditor editor;
    editor.resize(1300, 700);
    editor.show();
    QApplication::processEvents();
    QApplication::processEvents();
    const QImage image = editor.grab().toImage();
    EXPECT_FALSE(image.isNull());
    tarvik::test::saveArtefact(image, QStringLiteral("workflow_editor"));
}

} // namespace
} // namespace tarvik
