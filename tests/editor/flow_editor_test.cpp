/*
 * Drives the workflow editor widget as a user or its host would, then reads the result back from
 * its graph, status text, buttons, palette and scene. A new TarvikFlowEditor opens on the
 * nine-node default chain, so tests that need an empty graph call newWorkflow() first. Edits made
 * through canvas() may reach validation and the undo history only on a later turn of the event
 * loop, so such tests process events before they look. Edits made straight on editor.graph bypass
 * that path and need recordUndoStep() or rebuildScene() by hand. Modal dialogs block the caller,
 * so a ModalAnswerer must be set up before the call that opens one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidgetItem>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "app/theme.h"
#include "editor/flow_editor.h"
#include "editor/flow_look.h"
#include "editor/flow_validation.h"
#include "editor/flow_view.h"
#include "editor/tool_list_widget.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

// Finds a push button by its exact caption and returns the first match, or nullptr. The tests use
// the result at once, so a caption passed here must equal the button's text() character for
// character.
QPushButton* button(TarvikFlowEditor& editor, const QString& text)
{
    for (QPushButton* b : editor.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// The template shipped beside the program is the built-in chain: the editor
// opens on the same workflow whether or not the file is found.
TEST(FlowEditor, ShippedTemplateIsTheBuiltInChain)
{
    // The path starts from the program's own folder, so the working directory the tests are
    // started from does not matter.
    const QString shipped =
        QCoreApplication::applicationDirPath() + QStringLiteral("/assets/tarvikflow/default_template.tfw");
    ASSERT_TRUE(QFileInfo::exists(shipped)) << "the build copies the template beside the program: "
                                            << shipped.toStdString();
    WorkflowGraph fromFile;
    std::string error;
    ASSERT_TRUE(fromFile.load(shipped.toStdString(), error)) << error;
    WorkflowGraph builtIn;
    tarvikFlowBuildDefaultChain(builtIn);
    // Both graphs go through the same save(), so layout differences in the shipped file that
    // loading drops do not count; only content that survives a load is compared.
    test::TempDir dir;
    ASSERT_TRUE(fromFile.save(dir / "file.tfw", error)) << error;
    ASSERT_TRUE(builtIn.save(dir / "chain.tfw", error)) << error;
    // Binary mode keeps line endings as they are, so the comparison is byte for byte on any
    // platform.
    auto text = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(text(dir / "file.tfw"), text(dir / "chain.tfw"))
        << "regenerate assets/tarvikflow/default_template.tfw from the built-in chain";
}

TEST(FlowEditor, OpensOnTheDefaultChainArrangedAndChecked)
{
    TarvikFlowEditor editor;
    std::vector<int> types;
    for (const WorkflowNode& node : editor.graph.nodes) {
        types.push_back(static_cast<int>(node.type));
        EXPECT_EQ(node.run_state, 1);
    }
    // The numbers are task kinds in graph order, as the palette test lists them: input, ground
    // filtering, DTM, height normalization, CHM, tree detection, individual-tree metrics,
    // hillshade, contours.
    EXPECT_EQ(types, (std::vector<int>{0, 2, 3, 4, 8, 9, 10, 65, 93}));
    // A straight line through nine nodes would need 8 links; 10 means that the chain branches and
    // joins.
    EXPECT_EQ(editor.graph.links.size(), 10u);
    // Arranged: the input first, in column 0.
    EXPECT_EQ(editor.graph.nodes[0].x, 0.0f);
    // The second node sits one column further on, 310 units to the right of the input.
    EXPECT_EQ(editor.graph.nodes[1].x, 310.0f);
    // The number of fused groups is left open, while the anchors make sure that nothing else
    // surrounds the message.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Valid workflow, 9 nodes, 10 links, \\d+ fused execution "
                                                  "group\\(s\\)$"))
                    .match(editor.statusText())
                    .hasMatch())
        << editor.statusText().toStdString();
    EXPECT_TRUE(editor.runButton()->isEnabled());
    EXPECT_FALSE(editor.stopButton()->isEnabled());
    EXPECT_EQ(editor.palette()->count(), 20);

    // The same text again reaches nobody; the first different one does.
    QStringList seen;
    // Set only after construction, so the messages from opening the editor are not collected.
    editor.statusCallback = [&seen](const QString& text) { seen << text; };
    // Validating the untouched chain gives the text already on show, so the callback stays silent.
    button(editor, "Validate")->click();
    EXPECT_TRUE(seen.isEmpty());
    button(editor, "Arrange")->click();
    EXPECT_EQ(seen, QStringList{"Tool boxes arranged"});
    // Repeating the text through the setter is dropped in the same way, which keeps the count at
    // 1.
    editor.setStatusText(QStringLiteral("Tool boxes arranged"));
    EXPECT_EQ(seen.size(), 1);

    // Unbound: Run does nothing at all.
    editor.runButton()->click();
    EXPECT_FALSE(editor.isRunning());
}

// Covers the file round trip and its failures. A load filters out retired kinds and reports how
// many it removed, and a load that fails leaves the current graph in place.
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
    // The header is pinned in full, so a change to the format's first line has to be made here
    // too.
    EXPECT_EQ(first, "TARVIKFLOW,15");

    // Built directly as a graph, since the file must hold kinds that the editor removes on
    // loading. Two of the three nodes are retired, hence the 2 in the message below.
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
    // The survivor was added third and keeps its id; removing the others does not renumber it.
    EXPECT_EQ(editor.graph.nodes[0].id, vector);
    EXPECT_EQ(editor.statusText(), "Loaded workflow; removed 2 retired modeling/resource node(s)");

    EXPECT_FALSE(editor.loadFromFile(QString::fromStdString((dir / "none.tfw").string())));
    EXPECT_TRUE(editor.statusText().startsWith("Load failed: ")) << editor.statusText().toStdString();
    // The one node from the previous load is still there after the failed one.
    EXPECT_EQ(editor.graph.nodes.size(), 1u);

    // The parent folder does not exist, and saving does not create it.
    EXPECT_FALSE(editor.saveToFile(QString::fromStdString((dir / "no_such_folder" / "b.tfw").string())));
    EXPECT_EQ(editor.statusText(), "Save failed: Unable to create workflow file");
}

// While a run is on, load, new and template are each refused with their own message and leave the
// graph alone. The second half checks that a click on Run holds the running state for exactly as
// long as the callback lasts.
TEST(FlowEditor, RunLocksTheEditorAndRefusesDocumentChanges)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    const QString path = QString::fromStdString((dir / "a.tfw").string());
    // The file is saved first, so the refused load below can only be due to the run and not to a
    // missing file.
    ASSERT_TRUE(editor.saveToFile(path));
    editor.setRunning(true);
    EXPECT_FALSE(editor.loadFromFile(path));
    EXPECT_EQ(editor.statusText(), "Stop the running workflow before loading another one");
    editor.newWorkflow();
    EXPECT_EQ(editor.statusText(), "Stop the running workflow before starting a new one");
    editor.loadDefaultTemplate();
    EXPECT_EQ(editor.statusText(), "Stop the running workflow before loading the template");
    // All three refused commands left the nine nodes of the default chain untouched.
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
    // The callback runs inside click(): the editor is marked as running before the call and idle
    // again once it returns. If the inner click were accepted, the callback would call itself
    // without end.
    editor.runCallback = [&] {
        ++runs;
        EXPECT_TRUE(editor.isRunning());
        // A second click inside the run starts nothing.
        editor.runButton()->click();
    };
    editor.runButton()->click();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(editor.isRunning());

    // With the run over, the command refused earlier is accepted again.
    editor.newWorkflow();
    EXPECT_TRUE(editor.graph.nodes.empty());
    EXPECT_EQ(editor.statusText(), "New workflow");
}

// Follows a node's error mark through its life: set when validation fails on that node, repeated
// in the status text behind "Invalid: ", and cleared by the next validation that passes. The Run
// button follows the same result.
TEST(FlowEditor, ValidationMarksOnlyTheFailingNodeAndClearsTheMark)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    editor.newWorkflow();
    editor.validateWorkflow();
    // An empty graph counts as valid, so Run stays available with nothing on the canvas.
    EXPECT_EQ(editor.statusText(), "Valid workflow, 0 nodes, 0 links, 0 fused execution group(s)");
    EXPECT_TRUE(editor.runButton()->isEnabled());

    editor.canvas()->addNodeAt(T::InputLas, QPointF(0, 0));
    WorkflowNode& input = editor.graph.nodes[0];
    // The path lies in a new temporary folder where nothing was written, so the file is certain to
    // be absent.
    input.input_file = (dir / "gone.laz").string();
    editor.validateWorkflow();
    EXPECT_EQ(editor.statusText(), "Invalid: Node 'Input LAS/LAZ': input file does not exist.");
    EXPECT_TRUE(editor.graph.nodes[0].config_error);
    EXPECT_EQ(editor.graph.nodes[0].config_error_text, "Node 'Input LAS/LAZ': input file does not exist.");
    EXPECT_FALSE(editor.runButton()->isEnabled());
    // Validation passes over a disabled node, so switching it off clears the mark although its
    // path is still wrong.
    editor.graph.nodes[0].enabled = false;
    editor.validateWorkflow();
    EXPECT_FALSE(editor.graph.nodes[0].config_error);
    EXPECT_TRUE(editor.runButton()->isEnabled());
}

// Switching to catalog mode discards what is known about earlier runs: run states go back to 0 and
// the modified and stale flags are cleared, whatever they were before.
TEST(FlowEditor, CatalogToggleResetsRunStatesAndReports)
{
    TarvikFlowEditor editor;
    std::vector<bool> modes;
    editor.executionModeCallback = [&modes](bool catalog) { modes.push_back(catalog); };
    // Sets both flags up for the reset: the node passed in becomes modified, and the one after it
    // in the chain needs an update.
    editor.markDownstreamStale(editor.graph.nodes[1].id);
    EXPECT_TRUE(editor.graph.nodes[1].modified);
    EXPECT_TRUE(editor.graph.nodes[2].needs_update);
    // No object name is given, so this takes the first check box found; the runWithCatalog() check
    // below proves that it is the right one.
    auto* catalog = editor.findChild<QCheckBox*>();
    ASSERT_TRUE(catalog);
    catalog->setChecked(true);
    EXPECT_TRUE(editor.runWithCatalog());
    // One tick gives exactly one call, carrying the new mode.
    EXPECT_EQ(modes, std::vector<bool>{true});
    EXPECT_EQ(editor.statusText(), "Catalog mode selected: all nodes ready to run");
    for (const WorkflowNode& node : editor.graph.nodes) {
        EXPECT_EQ(node.run_state, 0);
        EXPECT_FALSE(node.modified);
        EXPECT_FALSE(node.needs_update);
    }
    // The other option, the report after a run, is not affected by the toggle.
    EXPECT_FALSE(editor.generateReportAfterRun());
}

// These are the steps that follow a file dialog. An empty path means cancelled and returns false
// without a warning, while a real failure returns false after a message box.
TEST(FlowEditor, ChosenFilesLoadAndSaveWithAWarningOnFailure)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    EXPECT_FALSE(editor.loadChosenFile(QString())); // cancelled dialog: nothing happens
    EXPECT_FALSE(editor.saveChosenFile(QString()));
    // The name has no suffix; saving adds .tfw, as the next line checks.
    ASSERT_TRUE(editor.saveChosenFile(QString::fromStdString((dir / "chain").string())));
    EXPECT_TRUE(std::filesystem::exists(dir / "chain.tfw"));
    // Emptied first, so the nine nodes counted below must come from the file.
    editor.newWorkflow();
    ASSERT_TRUE(editor.loadChosenFile(QString::fromStdString((dir / "chain.tfw").string())));
    EXPECT_EQ(editor.graph.nodes.size(), 9u);

    test::ModalAnswerer answer;
    // One answer is queued for each warning, in the order they appear: the failed load, then the
    // failed save.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    EXPECT_FALSE(editor.loadChosenFile(QString::fromStdString((dir / "missing.tfw").string())));
    EXPECT_FALSE(editor.saveChosenFile(QString::fromStdString((dir / "no_folder" / "x.tfw").string())));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[0].title, "TarvikFlow");
    EXPECT_EQ(answer.seen()[0].text, "Could not load the workflow. The file may be invalid or incompatible.");
    EXPECT_EQ(answer.seen()[1].text, "Could not save the workflow.");
    // The failed load kept the workflow that was open.
    EXPECT_EQ(editor.graph.nodes.size(), 9u);
}

// Changes made on the canvas are validated together on a later turn of the event loop, so two
// boxes added in a row give one message. A rejected connection reports at once instead.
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
    // Ground filtering was added first, so it is node 0, and the error mark belongs to it.
    EXPECT_TRUE(editor.graph.nodes[0].config_error);

    // A link is drawn in two calls: beginConnect names the source, and the finishing call names
    // the target. finishConnectToNode leaves the choice of port to the canvas.
    editor.canvas()->beginConnect(editor.graph.nodes[1].id);
    editor.canvas()->finishConnectToNode(editor.graph.nodes[0].id);
    test::processEventsUntil([&] { return seen.size() == 2; });
    ASSERT_EQ(seen.size(), 2);
    // The input node has no file set and the workflow is still valid; only a path that is set but
    // absent was an error in the validation test above.
    EXPECT_TRUE(seen[1].startsWith("Valid workflow, 2 nodes, 1 links")) << seen[1].toStdString();
    EXPECT_FALSE(editor.graph.nodes[0].config_error);

    // The port form is tried with an id that no node here has.
    editor.canvas()->beginConnect(editor.graph.nodes[1].id);
    editor.canvas()->finishConnectToPort(editor.graph.nodes[1].id + 5, "cloud");
    // This link runs backwards, from ground filtering into the input node, and has to be refused.
    // The status is read without waiting for the event loop.
    editor.canvas()->beginConnect(editor.graph.nodes[0].id);
    editor.canvas()->finishConnectToNode(editor.graph.nodes[1].id);
    EXPECT_TRUE(editor.statusText().startsWith("Connection rejected: ")) << editor.statusText().toStdString();
}

// The document as the saved file holds it, plus the next node id.
std::string documentText(const WorkflowGraph& graph, const test::TempDir& dir)
{
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string.
    std::string error;
    const std::filesystem::path path = dir / "state.tfw";
    EXPECT_TRUE(graph.save(path, error)) << error;
    std::ifstream in(path);
    // The id counter is added so that two graphs with equal nodes but different counters compare
    // as different: undo has to restore the counter as well.
    return std::string(std::istreambuf_iterator<char>(in), {}) + "|next=" + std::to_string(graph.next_node_id);
}

// Takes a snapshot of the document after each edit, then checks that undo visits the same
// snapshots backwards and redo visits them forwards. A step that was missed, merged or recorded
// twice would shift the sequence and fail at the first mismatch.
TEST(FlowEditorUndo, WalksBackAndForthOverMixedEdits)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    TarvikFlowView& canvas = *editor.canvas();
    // Entry 0 is the document as opened, and entry i is the document after edit i.
    std::vector<std::string> states{documentText(editor.graph, dir)};
    // Boxes placed, linked, deleted, arranged and a new workflow's edits.
    const T kinds[] = {T::InputLas, T::GroundFiltering, T::Dtm, T::HeightNormalization, T::Chm, T::Slope};
    // Shared by both placing loops, so positions go on from one to the other: x runs from 0 to 200
    // in the first, y from 360 to 660 in the second.
    int step = 0;
    // Links and deletions reach the editor on the next turn of the loop.
    auto recorded = [&] {
        // Several turns, because handling one queued event may queue another.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        states.push_back(documentText(editor.graph, dir));
    };
    for (T kind : kinds) {
        canvas.addNodeAt(kind, QPointF(40.0 * step++, 0));
        recorded();
    }
    const std::size_t n = editor.graph.nodes.size();
    // The nine default nodes come first, so the new ones are 9 to 14 and n is 15. The loop runs
    // for i = 9 to 12 and makes four links, the last from height normalization to CHM; the slope
    // node at 14 stays unlinked.
    for (std::size_t i = 9; i + 2 < n; ++i) { // input to CHM
        canvas.beginConnect(editor.graph.nodes[i].id);
        canvas.finishConnectToNode(editor.graph.nodes[i + 1].id);
        recorded();
    }
    button(editor, "Arrange")->click();
    recorded();
    for (int i = 0; i < 3; ++i) {
        // Cleared first, so that each pass deletes one box and makes one step.
        canvas.flowScene()->clearSelection();
        // Only the tool boxes are movable, so this flag tells them apart from the other items in
        // the scene.
        for (QGraphicsItem* item : canvas.flowScene()->items())
            if (item->flags() & QGraphicsItem::ItemIsMovable) {
                item->setSelected(true);
                break;
            }
        canvas.deleteSelection();
        recorded();
    }
    for (T kind : kinds) {
        canvas.addNodeAt(kind, QPointF(0, 60.0 * step++));
        recorded();
    }
    QCoreApplication::processEvents();
    // One opening state, 6 boxes, 4 links, 1 arrange, 3 deletions and 6 more boxes make 21.
    ASSERT_GE(states.size(), 21u);
    // ASSERT stops at the first wrong step, since the later ones would all be off as well.
    for (std::size_t i = states.size() - 1; i > 0; --i) {
        editor.undo();
        ASSERT_EQ(editor.statusText(), "TarvikFlow change undone");
        ASSERT_EQ(documentText(editor.graph, dir), states[i - 1]) << "undo to step " << i - 1;
    }
    editor.undo();
    EXPECT_EQ(editor.statusText(), "Nothing to undo");
    // Starts from state 0, where the undo loop ended, and climbs back to the last state.
    for (std::size_t i = 1; i < states.size(); ++i) {
        editor.redo();
        ASSERT_EQ(documentText(editor.graph, dir), states[i]) << "redo to step " << i;
    }
    editor.redo();
    EXPECT_EQ(editor.statusText(), "Nothing to redo");
    // The canvas shows the restored graph.
    int boxes = 0;
    for (QGraphicsItem* item : canvas.flowScene()->items())
        boxes += (item->flags() & QGraphicsItem::ItemIsMovable) ? 1 : 0;
    // Counting the movable items shows that the scene was rebuilt along with the graph.
    EXPECT_EQ(boxes, static_cast<int>(editor.graph.nodes.size()));
}

// Pins the limits of the history one by one: its length, what clears redo, what a step contains,
// what starts it afresh, and that a run blocks it. Nodes are added straight to the graph here, so
// each change must be followed by recordUndoStep().
TEST(FlowEditorUndo, HistoryRules)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    // Fresh after construction: nothing to undo or redo.
    editor.undo();
    EXPECT_EQ(editor.statusText(), "Nothing to undo");
    editor.redo();
    EXPECT_EQ(editor.statusText(), "Nothing to redo");

    // 101 steps keep 100.
    editor.newWorkflow();
    for (int i = 0; i < 101; ++i) {
        editor.graph.add_node(T::Slope, static_cast<float>(i), 0);
        editor.recordUndoStep();
    }
    // The graph holds 101 nodes, and 100 undos take it back to 1. The empty graph before the first
    // step would be one further back and has been dropped.
    for (int i = 0; i < 100; ++i) {
        editor.undo();
        ASSERT_EQ(editor.statusText(), "TarvikFlow change undone") << i;
    }
    EXPECT_EQ(editor.graph.nodes.size(), 1u); // the oldest state is gone
    editor.undo();
    EXPECT_EQ(editor.statusText(), "Nothing to undo");

    // Undo then a new step: the redo states are gone.
    editor.newWorkflow();
    editor.graph.add_node(T::Dtm, 0, 0);
    editor.recordUndoStep();
    editor.undo();
    // This change starts from the undone state, so the DTM node can no longer be reached by redo.
    editor.graph.add_node(T::Chm, 0, 0);
    editor.recordUndoStep();
    editor.redo();
    EXPECT_EQ(editor.statusText(), "Nothing to redo");

    // A parameter edit between steps belongs to the next step's state.
    editor.newWorkflow();
    const std::uint32_t dtm = editor.graph.add_node(T::Dtm, 0, 0);
    editor.recordUndoStep();
    const std::string afterStep = documentText(editor.graph, dir);
    // Changed after the step was recorded and never recorded itself, so the redo below brings back
    // the node without the 7.5.
    editor.graph.find_node(dtm)->resolution = 7.5;
    editor.undo();
    EXPECT_TRUE(editor.graph.nodes.empty());
    editor.redo();
    EXPECT_EQ(documentText(editor.graph, dir), afterStep);

    // New, Template and Load start a fresh history.
    const QString path = QString::fromStdString((dir / "w.tfw").string());
    ASSERT_TRUE(editor.saveToFile(path));
    // An ASSERT inside a lambda leaves only the lambda, but it still marks the test as failed.
    for (const std::function<void()>& reset : std::vector<std::function<void()>>{
             [&] { editor.newWorkflow(); }, [&] { editor.loadDefaultTemplate(); },
             [&] { ASSERT_TRUE(editor.loadFromFile(path)); }}) {
        // A step is recorded before each reset, so there would be something to undo if the history
        // survived it.
        editor.graph.add_node(T::Slope, 0, 0);
        editor.recordUndoStep();
        reset();
        editor.undo();
        EXPECT_EQ(editor.statusText(), "Nothing to undo");
    }

    // A run works on the graph: undo and redo leave it alone.
    editor.graph.add_node(T::Slope, 0, 0);
    editor.recordUndoStep();
    const std::string before = documentText(editor.graph, dir);
    editor.setRunning(true);
    editor.undo();
    EXPECT_EQ(editor.statusText(), "Stop the running workflow before undoing changes");
    // Nothing has been undone here, yet the message is about the run: that check comes before the
    // one for an empty redo list.
    editor.redo();
    EXPECT_EQ(editor.statusText(), "Stop the running workflow before redoing changes");
    EXPECT_EQ(documentText(editor.graph, dir), before);
    editor.setRunning(false);
}

// Sends real key presses to the canvas to check that the shortcuts lead to the same undo and redo
// as the methods.
TEST(FlowEditorUndo, KeyboardUndoAndRedo)
{
    TarvikFlowEditor editor;
    editor.newWorkflow();
    editor.show();
    // Key events need an active window and a focused widget, so the test stops here if the window
    // does not become active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
    editor.canvas()->setFocus();
    editor.canvas()->addNodeAt(T::InputLas, QPointF(0, 0));
    ASSERT_EQ(editor.graph.nodes.size(), 1u);
    QTest::keyClick(editor.canvas(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(editor.graph.nodes.empty());
    EXPECT_EQ(editor.statusText(), "TarvikFlow change undone");
    QTest::keyClick(editor.canvas(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(editor.graph.nodes.size(), 1u);
    EXPECT_EQ(editor.statusText(), "TarvikFlow change redone");
}

// Pins the palette row by row, then checks the search filter over the same rows. Order matters,
// because a row is compared with the table entry of the same index.
TEST(FlowEditorWindow, PaletteEntriesInTheirOrderWithTheirLook)
{
    TarvikFlowEditor editor;
    struct Entry {
        int kind;
        const char* name;
        const char* category;
    };
    // Kinds are not row numbers: row 11 holds kind 63, for example. The category is shown as the
    // tooltip.
    const Entry expected[] = {
        {0, "Input LAS/LAZ", "Input"},
        {1, "Noise removal", "Preprocessing"},
        {2, "Ground filtering", "Terrain"},
        {3, "DTM", "Terrain"},
        {4, "Height Normalization", "Terrain"},
        {5, "Clip", "Extraction"},
        {6, "Cloud metrics", "Metrics"},
        {7, "Grid metrics", "Metrics"},
        {8, "CHM", "Canopy"},
        {9, "Tree detection and extraction", "Canopy"},
        {10, "Individual-tree metrics", "Canopy"},
        {63, "Slope", "Terrain Analysis"},
        {64, "Aspect", "Terrain Analysis"},
        {65, "Hillshade", "Terrain Analysis"},
        {70, "Terrain Ruggedness Index (TRI)", "Terrain Analysis"},
        {92, "Homogenize point density", "Preprocessing"},
        {93, "Contours", "Terrain Analysis"},
        {94, "Classification", "Canopy"},
        {95, "Voxel Metrics", "ALS Metrics"},
        {102, "Canopy Gap", "Canopy"},
    };
    const ToolListWidget& palette = *editor.palette();
    // Must hold before the loop, which uses the row as an index into the table of 20 entries.
    ASSERT_EQ(palette.count(), 20);
    EXPECT_EQ(palette.iconSize(), QSize(20, 20));
    for (int row = 0; row < palette.count(); ++row) {
        const QListWidgetItem* item = palette.item(row);
        const Entry& e = expected[row];
        EXPECT_EQ(item->text(), QString::fromLatin1(e.name)) << row;
        EXPECT_EQ(item->toolTip(), QString::fromLatin1(e.category)) << row;
        EXPECT_EQ(item->data(kFlowTaskRole).toInt(), e.kind) << row;
        // Built-in tools carry no plugin id, so the role gives an invalid QVariant.
        EXPECT_FALSE(item->data(kFlowPluginIdRole).isValid()) << row;
        // darker(215) divides the brightness by 2.15, so a value of 215 becomes 100. The
        // background is expected to be fully opaque.
        QColor background = tarvikFlowTaskColor(e.kind).darker(215);
        background.setAlpha(255);
        EXPECT_EQ(item->background().color(), background) << row;
        EXPECT_EQ(item->foreground().color(), QColor(235, 240, 245)) << row;
    }

    // The search hides what does not match, in any case; empty shows all.
    struct Search {
        const char* text;
        QStringList visible;
    };
    // The expected names are in palette order. Individual-tree metrics belongs to the Canopy
    // category, so it is found by its name.
    for (const Search& k : {Search{"dtm", {"DTM"}}, Search{"METRICS", {"Cloud metrics", "Grid metrics",
                                                                       "Individual-tree metrics", "Voxel Metrics"}},
                            Search{"zzz", {}}}) {
        editor.toolSearch()->setText(QString::fromLatin1(k.text));
        QStringList shown;
        for (int row = 0; row < palette.count(); ++row)
            if (!palette.item(row)->isHidden())
                shown << palette.item(row)->text();
        EXPECT_EQ(shown, k.visible) << k.text;
    }
    // A refill keeps the filter the search box shows.
    editor.toolSearch()->setText(QStringLiteral("chm"));
    editor.newWorkflow();
    int shown = 0;
    for (int row = 0; row < palette.count(); ++row)
        shown += palette.item(row)->isHidden() ? 0 : 1;
    // Only the CHM entry contains the search text.
    EXPECT_EQ(shown, 1);
    editor.toolSearch()->clear();
    for (int row = 0; row < palette.count(); ++row)
        EXPECT_FALSE(palette.item(row)->isHidden());
}

TEST(FlowEditorWindow, PaletteColoursShowUnderTheProgramsStyleSheet)
{
    // The program's sheet styles the palette's items; each entry must still
    // show its tool colour behind the text.
    TarvikFlowEditor editor;
    editor.palette()->setStyleSheet(tarvikBaseStyleSheet());
    // The size and the shown window give the first row a real position, which visualItemRect()
    // needs.
    editor.resize(900, 700);
    editor.show();
    QCoreApplication::processEvents();
    // The viewport is grabbed and not the whole list, because visualItemRect() gives viewport
    // coordinates.
    const QImage picture = editor.palette()->viewport()->grab().toImage();
    const QListWidgetItem* input = editor.palette()->item(0);
    const QRect row = editor.palette()->visualItemRect(input);
    ASSERT_FALSE(row.isEmpty());
    QColor expected = tarvikFlowTaskColor(0).darker(215);
    // Sampled 8 pixels in from the right edge, at half height, to hit the background beyond the
    // end of the short text.
    const QColor seen = picture.pixelColor(row.right() - 8, row.center().y());
    // The three channel differences are added up: 4 in each still passes, and a sum of 13 fails.
    EXPECT_LE(std::abs(seen.red() - expected.red()) + std::abs(seen.green() - expected.green()) +
                  std::abs(seen.blue() - expected.blue()),
              12)
        << seen.name().toStdString() << " instead of " << expected.name().toStdString();
}

// Object names are checked because findChild() looks widgets up by them; renaming one breaks such
// lookups without a compile error.
TEST(FlowEditorWindow, LayoutNamesAndStartStates)
{
    TarvikFlowEditor editor;
    for (const char* name : {"TarvikFlowToolList", "TarvikFlowArrange", "TarvikFlowToolsSplitter"})
        EXPECT_NE(editor.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    // Two labels share this name, so it takes findChildren() to see both.
    EXPECT_EQ(editor.findChildren<QLabel*>(QStringLiteral("TarvikFlowLegend")).size(), 2);
    TarvikFlowEditor fresh;
    auto* status = fresh.findChild<QLabel*>(QStringLiteral("TarvikFlowProgressStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(fresh.stopButton()->isEnabled());
    EXPECT_FALSE(fresh.runWithCatalogBox()->isChecked());
    EXPECT_FALSE(fresh.reportAfterRunBox()->isChecked());
    EXPECT_EQ(fresh.toolSearch()->placeholderText(), QStringLiteral("Search tools..."));
    EXPECT_FALSE(button(fresh, "Pan")->isChecked());
}

// A double click opens the node's dialog, and only accepting it marks the results as out of date.
// Clip nodes take another path and are handed to a callback with their id.
TEST(FlowEditorWindow, DoubleClickOpensTheNodesOwnEditor)
{
    TarvikFlowEditor editor;
    editor.newWorkflow();
    const std::uint32_t contours = editor.graph.add_node(T::Contours, 0, 0);
    const std::uint32_t clip = editor.graph.add_node(T::Clip, 0, 300);
    // The nodes were added behind the canvas's back, so the scene has to be rebuilt to include
    // them.
    editor.canvas()->rebuildScene();
    // Taken after both nodes were added, as a growing node list could move its elements.
    WorkflowNode& node = *editor.graph.find_node(contours);
    // Values that a reset would change, so that both keeping and resetting them can be seen.
    node.run_state = 3;
    node.progress = 100.0f;

    // Cancelled: nothing changes.
    {
        // The block ends this answerer before the next one is set up.
        test::ModalAnswerer answer;
        answer.reject();
        editor.canvas()->onNodeDoubleClicked(contours);
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Contours"));
    }
    EXPECT_EQ(node.run_state, 3);
    EXPECT_FALSE(node.modified);
    // Accepted: the node's results are out of date.
    {
        test::ModalAnswerer answer;
        // Chosen by role, so the test does not depend on the button's caption.
        answer.pressRole(QDialogButtonBox::AcceptRole);
        editor.canvas()->onNodeDoubleClicked(contours);
        ASSERT_EQ(answer.seen().size(), 1u);
    }
    EXPECT_EQ(node.run_state, 0);
    EXPECT_EQ(node.progress, 0.0f);
    EXPECT_TRUE(node.modified);

    // A Clip node goes to the host's Clip editor.
    std::vector<unsigned int> clips;
    editor.editClipNodeCallback = [&clips](unsigned int id) { clips.push_back(id); };
    editor.canvas()->onNodeDoubleClicked(clip);
    // Holds exactly the clip node's id; the contours node never went through the callback.
    EXPECT_EQ(clips, std::vector<unsigned int>{clip});
}

// Saves a picture of the editor for people to look at; the only check is that the grab is not
// empty.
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
