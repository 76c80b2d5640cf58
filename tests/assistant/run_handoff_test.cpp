// From the conversation to a run: confirmations, the run setup dialog, the
// hand-off to the standalone tools or a connected workflow, the CHM chain and
// the report of the run in the chat. Runs are fakes registered as the
// window's "runTarvikFlow"; tools are fakes of the chat's tool runner.

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QTimer>

#include <memory>
#include <stdexcept>

#include "assistant/assistant_chat.h"
#include "assistant/reply_actions.h"
#include "assistant/run_handoff.h"
#include "catalog_ui/catalog_run.h"
#include "editor/flow_editor.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/dialog_layout.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "window/assistant_window.h"
#include "window/main_window.h"

using namespace tarvik;

namespace {

// Fixture for the tests that need a real window and chat. The two places where work would start,
// the chat's tool runner and the window's run command, are replaced by fakes that record the call
// and then play whatever the test put in toolBody, toolResult and runBody. The fakes and the log
// listener capture `this`, so a Handoff must stay where it was built and must outlive its window.
struct Handoff {
    test::TempDir dir;
    std::unique_ptr<TarvikMainWindow> window;
    AssistantChat* chat = nullptr;
    QStringList toolsOpened;
    QList<bool> toolsOnCheckedInputs; // per opened tool
    // What the fake tool runner returns; false plays a tool that was refused or dismissed, which
    // must end a list of tools.
    bool toolResult = true;
    // Optional behaviour of an opened tool. It runs after the call has been recorded, so a body
    // that throws still leaves its tool in toolsOpened.
    std::function<void(const QString&)> toolBody;
    int runs = 0;
    // Optional behaviour of a run, called after `runs` has gone up. Tests use it to mark nodes as
    // finished or to throw; left empty, a run ends with no stage touched.
    std::function<void()> runBody;
    // Lines the window logged, in order, for outcomes that show up in the log as well as in the
    // chat.
    QStringList logs;

    // The order matters: the log path is set before the assistant is installed, and the chat is
    // looked up after that, because its tool runner is what gets replaced.
    Handoff()
    {
        window = std::make_unique<TarvikMainWindow>();
        window->assistantLogPath = QString::fromStdString((dir / "TarvikAI_test.jsonl").string());
        tarvikInstallAssistant(*window);
        chat = tarvikAssistantChat(*window);
        // Stands in for the tool dialogs. The interactive flag is checked on every call, so a path
        // that tried to run a tool without its dialog would fail whichever test reached it.
        chat->executeTool = [this](TarvikMainWindow&, const QString& tool, bool interactive, bool checked) {
            EXPECT_TRUE(interactive);
            toolsOpened << tool;
            toolsOnCheckedInputs << checked;
            if (toolBody)
                toolBody(tool);
            return toolResult;
        };
        // Takes the place of the real processing: a started workflow ends up here, and without a
        // runBody the graph's run states stay as they were.
        window->windowCommands.insert(QStringLiteral("runTarvikFlow"), [this] {
            ++runs;
            if (runBody)
                runBody();
        });
        window->logListener = [this](const QString& line) { logs << line; };
    }
    // Members are destroyed in reverse order, so `logs` and `runBody` would go before `window`.
    // Resetting the window first means anything it logs or calls while closing still finds them
    // alive.
    ~Handoff() { window.reset(); }

    // Adds a turn straight to the history without the chat reading or answering it. Roles and
    // contents are parallel lists, so both must grow together.
    void say(const QString& role, const QString& text)
    {
        chat->roles << role;
        chat->contents << text;
    }
    // Unlike say(), this goes through the chat's own entry point, so the text is interpreted and
    // may start something.
    void send(const QString& text) { chat->sendMessage(text, true); }
    // Text of the newest bubble, heading and markup included, or an empty string before the first
    // one. Compare it with assistantBubble().
    QString lastBubble() const
    {
        const QList<QLabel*> bubbles = window->assistantPanel->bubbles();
        return bubbles.isEmpty() ? QString() : bubbles.last()->text();
    }
    QStringList bubbleTexts() const
    {
        QStringList out;
        for (QLabel* label : window->assistantPanel->bubbles())
            out << label->text();
        return out;
    }
    // A source of `bytes` on disk (sparse, so nothing is really written).
    QString source(const QString& name, qint64 bytes)
    {
        // The file lies in the temporary directory and goes away with the fixture. The path is
        // also added to the scene's sources, because the run setup takes its input files from
        // there.
        const QString path = QString::fromStdString((dir / name.toStdString()).string());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Setting the length is enough for tests of the size rule, so a file of several gigabytes
        // costs almost no disk space where sparse files are supported.
        EXPECT_TRUE(file.resize(bytes));
        window->sceneModel->source_paths.push_back(path.toStdString());
        return path;
    }
};

// Node types as plain numbers, so that a whole chain can be compared in one check, order and
// length included. Ground filtering plus a DTM, for example, gives {0, 2, 3}, where the leading 0
// is the input node.
std::vector<int> typesOf(const WorkflowGraph& g)
{
    std::vector<int> types;
    for (const WorkflowNode& n : g.nodes)
        types.push_back(static_cast<int>(n.type));
    return types;
}

// The exact markup of an assistant bubble. The text is inserted unescaped, so an expected arrow
// has to be written as -&gt; when the chat escapes it.
QString assistantBubble(const QString& text)
{
    return QStringLiteral("<b>TarvikAI</b><br><br>") + text;
}

} // namespace

TEST(AssistantRunConfirmation, PhrasesQuestionsAndVerbs)
{
    const struct {
        const char* text;
        // The rows below fill these by position, so a new flag or a new order here means changing
        // every row.
        bool phrase, embedded, verb, question;
    } cases[] = {
        {"yes", true, false, false, false},
        {"ok, run it!", true, true, true, false},
        {"okay. go ahead", true, true, false, false},
        {"pode rodar", true, true, false, false},
        {"fa\u00e7a isso", true, false, false, false},
        {"Yes please.", true, false, false, false},
        {"can you run it?", false, false, true, true},
        {"how do I run the pipeline", true, false, true, true},
        {"run the canopy height model please", false, false, true, false},
        {"sure, proceed with the DTM", false, true, false, false},
        {"what is a CHM", false, false, false, true},
    };
    for (const auto& c : cases) {
        // Read as UTF-8 because one of the rows holds a Portuguese phrase with a cedilla.
        const TarvikAIConfirmation r = tarvikAIReadConfirmation(QString::fromUtf8(c.text));
        EXPECT_EQ(r.phrase, c.phrase) << c.text;
        EXPECT_EQ(r.embedded, c.embedded) << c.text;
        EXPECT_EQ(r.verb, c.verb) << c.text;
        EXPECT_EQ(r.question, c.question) << c.text;
    }
}

// One summary is changed step by step and keeps its earlier values, so the checks also fix which
// outcome wins when several apply. Moving a block changes what the ones after it test.
TEST(AssistantRunReport, TextsOfEveryOutcome)
{
    CatalogRunSummary s;
    s.reachedEnd = true;
    s.allSucceeded = true;
    s.tilesProcessed = 4;
    s.tilesTotal = 4;
    s.productFiles = 9;
    s.outputFolder = QStringLiteral("/data/run/Products");
    // The first argument selects the Catalog wording. The three stage counts are zero here and the
    // sentence is built from the summary alone.
    EXPECT_EQ(tarvikAIRunResultText(true, true, 0, 0, 0, s),
              QStringLiteral("Catalog run complete: all 4 tile(s) processed and 9 product file(s) written to "
                             "/data/run/Products."));
    // One failed tile out of four: the text must give the failure first and still say that 3 of 4
    // tiles were completed.
    s.allSucceeded = false;
    s.tilesFailed = 1;
    s.tilesProcessed = 3;
    EXPECT_EQ(tarvikAIRunResultText(true, true, 0, 0, 0, s),
              QStringLiteral("Catalog run finished with 1 failed tile(s): 3 of 4 tile(s) completed and 9 product "
                             "file(s) were written. Ask me about the failing stage if you want to know why."));
    s.productFiles = 0;
    EXPECT_TRUE(tarvikAIRunResultText(true, true, 0, 0, 0, s).contains("and no product file was written."));
    // tilesFailed is still 1 here, so this also shows that a cancelled run is described as stopped
    // and not as finished with failures.
    s.cancelled = true;
    EXPECT_TRUE(tarvikAIRunResultText(true, true, 0, 0, 0, s)
                    .startsWith("Catalog run stopped: 3 of 4 tile(s) had been processed when it was cancelled"));
    // The summary is still marked as cancelled, yet not reaching the end takes precedence over it.
    s.reachedEnd = false;
    EXPECT_TRUE(tarvikAIRunResultText(true, true, 0, 0, 0, s).contains("did not reach the end"));
    // From here on the run is a full-data one. The summary still says cancelled and failed, and
    // none of that may leak into the text, which depends on the counts: 5 stages, 5 finished, 0
    // failed.
    EXPECT_EQ(tarvikAIRunResultText(false, true, 5, 5, 0, s),
              QStringLiteral("Processing complete: 5 of 5 stage(s) finished."));
    EXPECT_EQ(tarvikAIRunResultText(false, true, 5, 3, 0, s),
              QStringLiteral("Processing did not complete: 3 of 5 stage(s) finished. Ask me to look at the stages that "
                             "did not finish if you want to know why."));
    // With 3 finished and 2 failed of 5, the failures are named and the finished count is left
    // out.
    EXPECT_EQ(tarvikAIRunResultText(false, true, 5, 3, 2, s),
              QStringLiteral("Processing stopped: 2 of 5 stage(s) failed. Ask me to look at the failing stage if you "
                             "want to know why."));
    // With no stages to count the text stays neutral and claims neither success nor failure.
    EXPECT_EQ(tarvikAIRunResultText(false, false, 0, 0, 0, s), QStringLiteral("Processing finished."));
}

TEST(AssistantRunReport, ChmChainMessageNamesTheMethodsThatRun)
{
    // The arguments follow the order of the sentence: ground, DTM, normalization, CHM, then the
    // mode. Here 20 becomes the ground's 20 m, 1 the DTM's and the CHM's 1 m, and 0.15 the
    // subcircle.
    EXPECT_EQ(tarvikAIChmChainMessage(0, 20, 4, 1, 0, "p2r-subcircle", 1, 0.15, false),
              QStringLiteral("Configured only the requested CHM chain: Input -> PTD ground 20 m -> TIN DTM 1 m -> "
                             "Direct TIN normalization -> p2r-subcircle CHM 1 m, subcircle 0.15 m. Mode: full-data "
                             "TarvikFlow."));
    // The method numbers belong to their own step: TIN came from 4 in the third place and from 0
    // in the fifth, while KNN-IDW is 1 in both. A subcircle of 0 is still printed, even for a
    // method that is not p2r.
    EXPECT_EQ(tarvikAIChmChainMessage(2, 10, 1, 0.5, 1, "pitfree", 0.5, 0, true),
              QStringLiteral("Configured only the requested CHM chain: Input -> CSF ground 10 m -> KNN-IDW DTM 0.5 m -> "
                             "Direct KNN-IDW normalization -> pitfree CHM 0.5 m, subcircle 0 m. Mode: Catalog."));
}

// A bare "yes" in an empty conversation is answered by the chat itself and must not be recorded,
// or a later message could be read against a confirmation that confirmed nothing.
TEST(AssistantRunHandoff, ConfirmationWithNothingWaitingLeavesNoTrace)
{
    Handoff h;
    h.send(QStringLiteral("yes"));
    EXPECT_TRUE(h.chat->roles.isEmpty());
    EXPECT_TRUE(h.lastBubble().startsWith(assistantBubble("I do not have a workflow waiting to start.")));
    // The message counts as handled, so the input box is emptied although nothing was added to the
    // history.
    EXPECT_TRUE(h.window->assistantPanel->messageEdit->toPlainText().isEmpty());
    // A run verb alone with nothing named goes on to the model.
    EXPECT_FALSE(tarvikAIIsRunConfirmation(*h.window, *h.chat, QStringLiteral("launch it"), true));
    // It contains a run verb, but as a question it must not count as a confirmation.
    EXPECT_FALSE(tarvikAIIsRunConfirmation(*h.window, *h.chat, QStringLiteral("can you run it?"), true));
    // Asking whether a text is a confirmation must leave the conversation as it was.
    EXPECT_TRUE(h.chat->roles.isEmpty());
    EXPECT_EQ(h.runs, 0);
}

// The user's "yes" takes its meaning from the plan in the turns before it: Ground Filtering and
// DTM are connected behind an input node, which makes the three stages in the report.
TEST(AssistantRunHandoff, ConfirmedPlanIsConnectedRunAndReported)
{
    Handoff h;
    h.say("user", "make me a terrain model");
    h.say("assistant", "I will connect Ground Filtering and DTM. Shall I start?");
    // Marks every node as finished; the report counts nodes in run state 3, so all three are
    // counted. The graph is read when the run starts, since the plan has not been connected yet at
    // this point.
    h.runBody = [&h] {
        for (WorkflowNode& node : h.window->workflowEditor->graph.nodes)
            node.run_state = 3;
    };
    h.send(QStringLiteral("yes"));
    EXPECT_EQ(h.chat->roles.last(), QStringLiteral("user"));
    EXPECT_EQ(h.chat->contents.last(), QStringLiteral("yes"));
    // The run starts from the event loop, not inside send(), so the announcement can be shown
    // before the work begins.
    ASSERT_TRUE(test::processEventsUntil([&h] { return h.runs == 1; }));
    // `runs` goes up at the start of the run, while the report follows after it; one more turn
    // lets the report arrive.
    QCoreApplication::processEvents();
    EXPECT_EQ(h.bubbleTexts().mid(h.bubbleTexts().size() - 2),
              (QStringList{assistantBubble("The requested workflow is connected and starting now."),
                           assistantBubble("Processing complete: 3 of 3 stage(s) finished.")}));
    // The time of the finished run is kept on the chat, apart from the conversation.
    EXPECT_GT(h.chat->lastRunFinishedMs, 0);
    // The report is not part of the conversation.
    EXPECT_EQ(h.chat->contents.last(), QStringLiteral("yes"));

    // A message with a run verb that names a tool starts at once.
    h.send(QStringLiteral("run the canopy height model please"));
    ASSERT_TRUE(test::processEventsUntil([&h] { return h.runs == 2; }));
    // The product that was asked for is the last node of the chain; the steps it depends on come
    // before it.
    EXPECT_EQ(h.window->workflowEditor->graph.nodes.back().type, WorkflowTaskType::Chm);
}

// Both tools are named, but the first one is refused, so DTM must not open. The word "standalone"
// is what keeps the request from becoming a connected workflow, hence no run.
TEST(AssistantRunHandoff, StandaloneToolsOpenOneAtATimeAndStopAtTheFirstRefusal)
{
    Handoff h;
    h.toolResult = false;
    h.send(QStringLiteral("run ground filtering and DTM as standalone tools"));
    EXPECT_EQ(h.lastBubble(), assistantBubble("Opening the requested Standalone tools one at a time."));
    EXPECT_TRUE(h.toolsOpened.isEmpty()); // after the bubble, on the next turn
    ASSERT_TRUE(test::processEventsUntil([&h] { return !h.toolsOpened.isEmpty(); }));
    // Gives the second tool a turn in which it could open; without it the next check would pass
    // simply because it came too early.
    QCoreApplication::processEvents();
    EXPECT_EQ(h.toolsOpened, QStringList{"Ground Filtering"});
    EXPECT_EQ(h.toolsOnCheckedInputs, QList<bool>{true});
    EXPECT_EQ(h.runs, 0);

    h.toolResult = true;
    h.toolsOpened.clear();
    h.toolsOnCheckedInputs.clear();
    // Plans are also drawn from earlier turns, so the first request is removed to keep its two
    // tools out of this one.
    h.chat->clearConversation();
    h.send(QStringLiteral("run the DTM standalone"));
    // A single tool gets its own wording, which names it and says that its parameters must be
    // confirmed.
    EXPECT_EQ(h.lastBubble(), assistantBubble("Opening DTM. Confirm the parameters to run it."));
    ASSERT_TRUE(test::processEventsUntil([&h] { return !h.toolsOpened.isEmpty(); }));
    EXPECT_EQ(h.toolsOpened, QStringList{"DTM"});
    EXPECT_EQ(h.toolsOnCheckedInputs, QList<bool>{true});
}

// The setup dialog blocks its caller, so each answer is queued before the call and works on the
// dialog while it is open. Pressing Ok writes the choices back into the plan object, the rest of
// the start then relies on it.
TEST(AssistantRunSetup, OneLargeFileRecommendsCatalogAndStartWritesThePlan)
{
    Handoff h;
    h.source(QStringLiteral("big.laz"), 3'200'000'000LL);
    // The plan asks for full data on purpose: with a 3.2 GB file the recommendation must override
    // that false and preselect Catalog.
    QJsonObject plan{{"tools", "CHM"}, {"tile_size_m", 300}, {"catalog", false}};
    QString input;
    bool catalogChecked = false;
    bool rowEnabled = false;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        EXPECT_EQ(w.objectName(), QStringLiteral("TarvikAIRunOptions"));
        EXPECT_EQ(w.windowTitle(), QStringLiteral("TarvikAI | Run setup"));
        for (const std::string& fault : test::layoutFaults(static_cast<QDialog&>(w), true))
            ADD_FAILURE() << fault;
        for (QLabel* label : w.findChildren<QLabel*>())
            if (label->text().startsWith(QStringLiteral("Input file")))
                input = label->text();
        // Read before the switches below change the mode, so these two values are what the dialog
        // itself proposed.
        catalogChecked = w.findChild<QRadioButton*>(QStringLiteral("TarvikAIRunCatalog"))->isChecked();
        rowEnabled = w.findChild<QWidget*>(QStringLiteral("TarvikAIRunTileRow"))->isEnabled();
        w.findChild<QCheckBox*>(QStringLiteral("TarvikAIRunLoad"))->setChecked(true);
        // The tile row follows every switch of the mode.
        w.findChild<QRadioButton*>(QStringLiteral("TarvikAIRunFullData"))->setChecked(true);
        EXPECT_FALSE(w.findChild<QWidget*>(QStringLiteral("TarvikAIRunTileRow"))->isEnabled());
        w.findChild<QRadioButton*>(QStringLiteral("TarvikAIRunCatalog"))->setChecked(true);
        EXPECT_TRUE(w.findChild<QWidget*>(QStringLiteral("TarvikAIRunTileRow"))->isEnabled());
        // The report box starts as the editor's and is written back on Start.
        QCheckBox* report = w.findChild<QCheckBox*>(QStringLiteral("TarvikAIRunReport"));
        EXPECT_FALSE(report->isChecked());
        report->setChecked(true);
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(tarvikAIShowRunSetup(*h.window, plan));
    // Sizes are given in decimal units: 3,200,000,000 bytes divided by 10^9 is 3.20 GB.
    EXPECT_EQ(input, QStringLiteral("Input file: big.laz (3.20 GB)."));
    EXPECT_TRUE(catalogChecked);
    EXPECT_TRUE(rowEnabled);
    EXPECT_TRUE(plan.value("catalog").toBool());
    // The tile size comes from the Catalog panel, not from the plan.
    ASSERT_NE(h.window->catalogPanel, nullptr);
    // The plan came in with 300. Once Catalog is chosen that value is replaced by the 500 of the
    // panel, so the dialog and the panel cannot disagree about the tiles.
    EXPECT_EQ(plan.value("tile_size_m").toDouble(), 500.0);
    EXPECT_TRUE(plan.value("load_final_products").toBool());
    EXPECT_TRUE(h.window->workflowEditor->generateReportAfterRun());

    // A small file: full data preselected, the tile row disabled, tiles kept.
    h.window->sceneModel->source_paths.clear();
    h.source(QStringLiteral("small.laz"), 800'000'000LL);
    QJsonObject small{{"tools", "CHM"}, {"tile_size_m", 300}};
    answer.then([&](QWidget& w) {
        catalogChecked = w.findChild<QRadioButton*>(QStringLiteral("TarvikAIRunCatalog"))->isChecked();
        rowEnabled = w.findChild<QWidget*>(QStringLiteral("TarvikAIRunTileRow"))->isEnabled();
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(tarvikAIShowRunSetup(*h.window, small));
    EXPECT_FALSE(catalogChecked);
    EXPECT_FALSE(rowEnabled);
    // A missing key also reads as false, so this holds whether or not the dialog wrote one.
    EXPECT_FALSE(small.value("catalog").toBool());
    EXPECT_EQ(small.value("tile_size_m").toDouble(), 300.0);
}

// Confirming with nothing ticked takes two modal windows: the setup dialog, then a message box
// asking for a selection. Closing that box counts as a cancelled run; the dialog is not shown
// again.
TEST(AssistantRunSetup, SeveralFilesWithNoneTickedStartNothing)
{
    Handoff h;
    h.source(QStringLiteral("a.laz"), 1000);
    h.source(QStringLiteral("b.laz"), 1000);
    h.say("user", "run ground filtering and a DTM");
    test::ModalAnswerer answer;
    answer.then([](QWidget& w) {
        auto& dialog = static_cast<QDialog&>(w);
        for (const std::string& fault : test::layoutFaults(dialog, true))
            ADD_FAILURE() << fault;
        test::saveArtefact(dialog.grab().toImage(), QStringLiteral("assistant_run_setup"));
        EXPECT_EQ(w.findChild<QListWidget*>()->count(), 2);
        // Both files are tiny, so it is their number and not their size that preselects Catalog
        // here.
        EXPECT_TRUE(w.findChild<QRadioButton*>(QStringLiteral("TarvikAIRunCatalog"))->isChecked());
        w.findChild<QPushButton*>(QStringLiteral("TarvikAIRunSelectNone"))->click();
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    // Answers are used in the order they were queued, so this one belongs to the message box that
    // follows the dialog.
    answer.pressButton(QMessageBox::Ok);
    tarvikAIStartRequestedPlan(*h.window, *h.chat, QJsonObject{{"tools", "Ground Filtering,DTM"}});
    // The dialog, the box and the final bubble come from the event loop, so the cancellation has
    // to be waited for.
    ASSERT_TRUE(test::processEventsUntil([&h] { return h.lastBubble().contains("Run cancelled"); }));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen().at(1).text, QStringLiteral("Select at least one input file, then start the run again."));
    EXPECT_EQ(h.lastBubble(), assistantBubble("Run cancelled; nothing was started."));
    EXPECT_EQ(h.runs, 0);

    // One of two ticked: the selection becomes the run's input.
    answer.then([](QWidget& w) {
        // Clearing the list before ticking all shows that the second button really sets the boxes
        // and does not merely find them ticked.
        w.findChild<QPushButton*>(QStringLiteral("TarvikAIRunSelectNone"))->click();
        w.findChild<QPushButton*>(QStringLiteral("TarvikAIRunSelectAll"))->click();
        EXPECT_EQ(w.findChild<QListWidget*>()->item(1)->checkState(), Qt::Checked);
        // The list entry carries the path as its tooltip; the last five characters are enough to
        // identify b.laz.
        EXPECT_EQ(w.findChild<QListWidget*>()->item(1)->toolTip().right(5), QStringLiteral("b.laz"));
        w.findChild<QListWidget*>()->item(0)->setCheckState(Qt::Unchecked);
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    QJsonObject plan{{"tools", "DTM"}};
    ASSERT_TRUE(tarvikAIShowRunSetup(*h.window, plan));
    // One flag per scene source in the same order: a.laz was unticked and b.laz kept, which gives
    // {false, true}.
    EXPECT_EQ(h.window->workflowInputSources, (std::vector<bool>{false, true}));
    EXPECT_TRUE(h.logs.contains(QStringLiteral("TarvikAI run: 1 of 2 input file(s) selected.")));
}

// An exception from the run must not escape into the event loop. It is logged and shown in a box,
// the stop action is switched off, and the run is still reported from the state of its nodes.
TEST(AssistantRunHandoff, RunThatThrowsIsStoppedSafelyAndStillReported)
{
    Handoff h;
    h.runBody = [] { throw std::runtime_error("tile reader failed"); };
    // Plays a run in progress, so that the check further down can see the action being switched
    // off again.
    h.window->stopAction->setEnabled(true);
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    h.send(QStringLiteral("run ground filtering"));
    // The report comes after the error box has been answered, so waiting for its wording covers
    // both.
    ASSERT_TRUE(test::processEventsUntil([&h] { return h.lastBubble().contains("stage(s)"); }));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen().at(0).title, QStringLiteral("TarvikAI"));
    EXPECT_EQ(answer.seen().at(0).text, QStringLiteral("Processing stopped safely.\n\ntile reader failed"));
    EXPECT_TRUE(h.logs.contains(QStringLiteral("TarvikAI processing stopped safely: tile reader failed")));
    EXPECT_FALSE(h.window->stopAction->isEnabled());
    // Input and Ground Filtering make two stages. The fake threw before touching either, so none
    // is finished and none is marked as failed, which selects the "did not complete" text.
    EXPECT_EQ(h.lastBubble(), assistantBubble("Processing did not complete: 0 of 2 stage(s) finished. Ask me to look "
                                              "at the stages that did not finish if you want to know why."));
}

// Configures the CHM chain directly, without chat or run, and checks that settings reach the nodes
// and that the ones left out get defaults.
TEST(AssistantRunHandoff, ChmChainOnlyWithItsSettings)
{
    Handoff h;
    QString message;
    ASSERT_TRUE(tarvikAIConfigureChmChain(*h.window,
                                          QJsonObject{{"chm_method", "p2r"}, {"chm_resolution", 1}, {"subcircle", 0.3},
                                                      {"ground_method", 2}, {"catalog", true}},
                                          message));
    EXPECT_TRUE(message.endsWith(QStringLiteral("Mode: Catalog."))) << message.toStdString();
    // The object names the method as 2 but gives no ground size, so the 20 m shown here is a
    // default.
    EXPECT_TRUE(message.contains(QStringLiteral("CSF ground 20 m")));
    const WorkflowGraph& g = h.window->workflowEditor->graph;
    // Input, ground, DTM, normalization and CHM, with nothing left over from the template the
    // editor had before.
    ASSERT_EQ(g.nodes.size(), 5u);
    EXPECT_TRUE(h.window->workflowEditor->runWithCatalog());
    const WorkflowNode& chm = g.nodes.back();
    EXPECT_EQ(chm.type, WorkflowTaskType::Chm);
    // The object asked for plain "p2r"; a subcircle above zero turns it into the subcircle
    // variant.
    EXPECT_EQ(chm.chm_method, "p2r-subcircle");
    EXPECT_EQ(chm.subcircle_radius, 0.3);
    EXPECT_TRUE(chm.show_final_product);
    EXPECT_EQ(g.nodes.at(1).method, 2);

    // A negative radius is taken as none: it is stored as 0 and the method is plain p2r, with
    // nothing carried over from the first call. The nodes are read again from the window, since
    // the references above may not survive the rebuilt graph.
    ASSERT_TRUE(tarvikAIConfigureChmChain(*h.window, QJsonObject{{"subcircle", -1}}, message));
    EXPECT_EQ(h.window->workflowEditor->graph.nodes.back().chm_method, "p2r");
    EXPECT_EQ(h.window->workflowEditor->graph.nodes.back().subcircle_radius, 0.0);
}

// Each row gives a reply, the text left to show, the action names and the malformed flag. Case,
// spaces and escaping backslashes in a marker do not matter, a bare ACTION: line works too, and
// runs of blank lines shrink to one. An unclosed marker or a bracketed note disappears from the
// text and sets the flag, but yields no action.
TEST(AssistantReplyActions, MarkersAreFoundHiddenAndCounted)
{
    const struct {
        const char* reply;
        const char* text;
        // Names come out in lower case and are not checked against the known actions here: "foo"
        // is returned like any other and is turned down when it is executed.
        QStringList names;
        bool malformed;
    } cases[] = {
        {"[[ action : Show_3D ]]", "", {"show_3d"}, false},
        {"Sure.\nACTION: show_2d", "Sure.", {"show_2d"}, false},
        {"Ready to start.\n[[ACTION:run_tarvikflow {\"tools\":\"CHM\"}", "Ready to start.", {}, true},
        {"A\n\n\n\nB\n[[ACTION:foo]]", "A\n\nB", {"foo"}, false},
        {"Two.\n[[ACTION:open_tarvikflow]]\n[[ACTION:show_2d {}]]", "Two.", {"open_tarvikflow", "show_2d"}, false},
        {"Text with [[a note]] inside.", "Text with  inside.", {}, true},
        {"Escaped [[ACTION\\:show\\_3d]]", "Escaped", {"show_3d"}, false},
        {"Plain answer.", "Plain answer.", {}, false},
    };
    for (const auto& c : cases) {
        const TarvikAIReplyParts parts = tarvikAIParseReply(QString::fromUtf8(c.reply));
        QStringList names;
        for (const TarvikAIAction& a : parts.actions)
            names << a.name;
        EXPECT_EQ(parts.text, QString::fromUtf8(c.text)) << c.reply;
        EXPECT_EQ(names, c.names) << c.reply;
        EXPECT_EQ(parts.malformed, c.malformed) << c.reply;
    }
    // Two markers on one line are separate actions. The second has arguments that are not valid
    // JSON; it is kept with an empty object, so the action has to cope with missing arguments.
    const TarvikAIReplyParts args = tarvikAIParseReply(
        QStringLiteral("[[ACTION:configure_tarvikflow {\"tools\":\"DTM\",\"catalog\":true}]] [[ACTION:run_tarvikflow "
                       "{not json}]]"));
    // Stops the test before at() is used on a list that is too short.
    ASSERT_EQ(args.actions.size(), 2);
    EXPECT_EQ(args.actions.at(0).args.value("tools").toString(), QStringLiteral("DTM"));
    EXPECT_TRUE(args.actions.at(0).args.value("catalog").toBool());
    EXPECT_TRUE(args.actions.at(1).args.isEmpty());

    EXPECT_TRUE(tarvikAIAskedForExecution(QStringLiteral("Open the 3D view")));
    EXPECT_TRUE(tarvikAIAskedForExecution(QStringLiteral("ok, go ahead")));
    EXPECT_FALSE(tarvikAIAskedForExecution(QStringLiteral("what is a CHM")));
    // An empty message, as when the user has not written anything yet, must not count as a
    // request.
    EXPECT_FALSE(tarvikAIAskedForExecution(QString()));
}

// The last user turn decides whether the model's markers are carried out. The same kind of marker
// changes the view after "open the 3D view" and does nothing after a question.
TEST(AssistantReplyActions, ActionsRunOnlyWhenTheUserAskedForExecution)
{
    Handoff h;
    // Starts from the 2D view (0), so that the change to 3D (1) is visible.
    h.window->viewMode = 0;
    h.say("user", "open the 3D view");
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("[[ action : Show_3D ]]"));
    EXPECT_EQ(h.window->viewMode, 1);
    EXPECT_EQ(h.lastBubble(), assistantBubble("3D view opened."));
    // Only a marker: no reply in the history.
    EXPECT_EQ(h.chat->roles, QStringList{"user"});

    h.say("user", "open the map please");
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("ACTION: show_2d"));
    EXPECT_EQ(h.window->viewMode, 0);
    EXPECT_EQ(h.lastBubble(), assistantBubble("2D view opened."));

    // A question gets the recommendation note; nothing runs.
    h.say("user", "what is a CHM");
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("A canopy height model.\n[[ACTION:show_3d]]"));
    EXPECT_EQ(h.window->viewMode, 0);
    const QStringList bubbles = h.bubbleTexts();
    EXPECT_EQ(bubbles.mid(bubbles.size() - 2),
              (QStringList{assistantBubble("A canopy height model."),
                           assistantBubble("I kept this as a recommendation because you did not explicitly request "
                                           "execution. Say 'run it' when you want Tarvik to start.")}));
    // The model's answer joins the history without its marker, and the note shown after it stays
    // out.
    EXPECT_EQ(h.chat->contents.last(), QStringLiteral("A canopy height model."));

    h.say("user", "run it");
    // Both actions fail for their own reason and each gets its bubble, so an unknown action does
    // not stop the ones after it.
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("[[ACTION:foo]]\n[[ACTION:run_tool {}]]"));
    EXPECT_EQ(h.bubbleTexts().mid(h.bubbleTexts().size() - 2),
              (QStringList{assistantBubble("Unsupported TarvikAI action: foo"), assistantBubble("Missing tool name.")}));
    QString message;
    EXPECT_FALSE(tarvikAIExecuteAction(*h.window, *h.chat, QStringLiteral("run_standalone"), {}, message));
    EXPECT_EQ(message, QStringLiteral("Missing standalone tool name."));
    // Anything wrongly put off to the event loop would start here, before the two checks that
    // nothing opened or ran.
    QCoreApplication::processEvents();
    EXPECT_TRUE(h.toolsOpened.isEmpty());
    EXPECT_EQ(h.runs, 0);
}

// The marker lacks its closing brackets, so its arguments cannot be used. Because the user did ask
// for a run, the plan is rebuilt from "please run the CHM" instead of being dropped.
TEST(AssistantReplyActions, MalformedMarkerRunsThePlanOfTheConversation)
{
    Handoff h;
    h.say("user", "please run the CHM");
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("Ready to start.\n[[ACTION:run_tarvikflow {\"tools\":\"CHM\"}"));
    // The visible part of the reply appears at once; the run comes later from the event loop.
    EXPECT_EQ(h.bubbleTexts().last(), assistantBubble("Ready to start."));
    EXPECT_TRUE(h.logs.contains(QStringLiteral("TarvikAI: the model returned malformed action syntax; running the "
                                               "plan derived from the conversation instead.")));
    ASSERT_TRUE(test::processEventsUntil([&h] { return h.runs == 1; }));
    EXPECT_EQ(h.window->workflowEditor->graph.nodes.back().type, WorkflowTaskType::Chm);
}

// The newest user turn that names a tool decides. "Show the parameters and run it" names none, so
// the search goes back to the misspelt "countours", which beats both the older CHM request and the
// model's own list.
TEST(AssistantReplyActions, UsersNamedToolsReplaceTheModels)
{
    Handoff h;
    h.say("user", "Create a CHM");
    h.say("assistant", "Which settings?");
    h.say("user", "I want to run the countours");
    h.say("assistant", "What interval?");
    h.say("user", "Show the parameters and run it");
    tarvikAIProcessReply(*h.window, *h.chat,
                         QStringLiteral("Here it is.\n[[ACTION:configure_tarvikflow {\"tools\":\"Ground Filtering,DTM\","
                                        "\"dtm_resolution\":1}]]"));
    // Ground filtering and DTM (2, 3) are in the chain because contours (93) are built on them,
    // not because the model listed them.
    EXPECT_EQ(typesOf(h.window->workflowEditor->graph), (std::vector<int>{0, 2, 3, 93}));
    EXPECT_TRUE(h.lastBubble().startsWith(assistantBubble("Prepared a connected TarvikFlow for Ground Filtering -&gt; "
                                                          "DTM -&gt; Contours (full-data TarvikFlow).")))
        << h.lastBubble().toStdString();
    // A configure action prepares the workflow and leaves it there, even though the user's message
    // contained "run it".
    EXPECT_EQ(h.runs, 0);

    // A workflow action run: the run setup (no source: nothing to ask), the
    // chain connected, started and reported.
    h.say("user", "run the hillshade now");
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("[[ACTION:run_tarvikflow {\"tools\":\"DTM\"}]]"));
    EXPECT_EQ(h.lastBubble(), assistantBubble("Confirm the run settings: which files, Catalog or one pass, and whether "
                                              "to write the report."));
    ASSERT_TRUE(test::processEventsUntil([&h] { return h.lastBubble().contains("stage(s)"); }));
    EXPECT_EQ(h.runs, 1);
    // The model asked for DTM alone; the user's hillshade (65) is added on top of the terrain
    // steps and replaces the contours.
    EXPECT_EQ(typesOf(h.window->workflowEditor->graph), (std::vector<int>{0, 2, 3, 65}));

    // Standalone tools one at a time; the first refusal ends the list.
    h.toolResult = false;
    // Here the list in the action is used as given, with semicolons as separators, although the
    // user's last message was about the hillshade.
    tarvikAIProcessReply(*h.window, *h.chat,
                         QStringLiteral("[[ACTION:run_standalone {\"tools\":\"Ground Filtering; DTM\"}]]"));
    ASSERT_TRUE(test::processEventsUntil([&h] { return !h.toolsOpened.isEmpty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(h.toolsOpened, QStringList{"Ground Filtering"});
    EXPECT_EQ(h.toolsOnCheckedInputs, QList<bool>{true});
}

// Walks through the actions that open or prepare something. The two tool actions differ in timing
// and in the flag for checked inputs, and nothing here may start a run.
TEST(AssistantReplyActions, EditorAndToolActions)
{
    Handoff h;
    ASSERT_NE(h.window->workflowWindow, nullptr);
    // Kept as the reference for the template that is loaded again further down. It must be longer
    // than the three-node chain configured in between, or the two could not be told apart.
    const std::vector<int> templateTypes = typesOf(h.window->workflowEditor->graph);
    ASSERT_GT(templateTypes.size(), 3u);
    QString message;

    EXPECT_TRUE(tarvikAIExecuteAction(*h.window, *h.chat, QStringLiteral("open_tarvikflow"), {}, message));
    EXPECT_EQ(message, QStringLiteral("Opened TarvikFlow."));
    EXPECT_TRUE(h.window->workflowWindow->isVisible());

    // The full pipeline follows the user's words; the action's own object is
    // ignored.
    h.say("user", "configure ground filtering and a DTM");
    EXPECT_TRUE(tarvikAIExecuteAction(*h.window, *h.chat, QStringLiteral("configure_full_pipeline"),
                                      QJsonObject{{"tools", "Hillshade"}}, message));
    // This is the raw message from the action, so the arrow is a plain "->"; it is escaped when it
    // is put into a bubble.
    EXPECT_TRUE(message.startsWith(QStringLiteral("Prepared a connected TarvikFlow for Ground Filtering -> DTM ")))
        << message.toStdString();
    EXPECT_EQ(typesOf(h.window->workflowEditor->graph), (std::vector<int>{0, 2, 3}));
    // With no tool named anywhere, the standard template is loaded for review.
    h.chat->clearConversation();
    h.say("user", "configure the standard workflow for me");
    EXPECT_TRUE(tarvikAIExecuteAction(*h.window, *h.chat, QStringLiteral("configure_full_pipeline"), {}, message));
    EXPECT_EQ(message, QStringLiteral("Prepared the standard ALS TarvikFlow template for review."));
    EXPECT_EQ(typesOf(h.window->workflowEditor->graph), templateTypes);

    // open_tool opens its dialog at once, on the checked inputs, before its
    // message is shown.
    QString bubbleWhenOpened;
    // Notes which bubble was visible at the moment the tool opened, which is how the order of
    // message and dialog is checked for both actions below.
    h.toolBody = [&h, &bubbleWhenOpened](const QString&) { bubbleWhenOpened = h.lastBubble(); };
    h.say("user", "open the slope tool");
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("[[ACTION:open_tool {\"tool\":\"Slope\"}]]"));
    // Checked without processing events, which shows that the tool was opened inside the call
    // itself.
    EXPECT_EQ(h.toolsOpened, QStringList{"Slope"});
    EXPECT_EQ(h.toolsOnCheckedInputs, QList<bool>{true});
    EXPECT_NE(bubbleWhenOpened, assistantBubble("Opened Slope for review."));
    EXPECT_EQ(h.lastBubble(), assistantBubble("Opened Slope for review."));

    // run_tool announces first and opens on the next turn, on its own inputs.
    h.toolsOpened.clear();
    h.toolsOnCheckedInputs.clear();
    h.say("user", "run the aspect tool");
    // The spaces around the name are deliberate; it must be trimmed before it is shown or passed
    // to the tool runner.
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("[[ACTION:run_tool {\"tool\":\" Aspect \"}]]"));
    EXPECT_EQ(h.lastBubble(), assistantBubble("Opening Aspect so you can confirm its parameters."));
    EXPECT_TRUE(h.toolsOpened.isEmpty());
    ASSERT_TRUE(test::processEventsUntil([&h] { return !h.toolsOpened.isEmpty(); }, 60000));
    EXPECT_EQ(h.toolsOpened, QStringList{"Aspect"});
    EXPECT_EQ(h.toolsOnCheckedInputs, QList<bool>{false});
    // The recorder set above is still active, so this proves that the announcement was already on
    // screen when the dialog opened.
    EXPECT_EQ(bubbleWhenOpened, assistantBubble("Opening Aspect so you can confirm its parameters."));
    EXPECT_EQ(h.runs, 0);
}

// Four requests in one conversation window, counted by `runs`. The graph and the Catalog switch
// carry over from one block to the next, so their order matters.
TEST(AssistantReplyActions, WorkflowRunActions)
{
    Handoff h;
    h.runBody = [&h] {
        for (WorkflowNode& node : h.window->workflowEditor->graph.nodes)
            node.run_state = 3;
    };

    // run_catalog: the user's tools, Catalog on, the Catalog page shown.
    h.say("user", "run ground filtering and a DTM");
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("[[ACTION:run_catalog {\"tools\":\"Hillshade\"}]]"));
    EXPECT_EQ(h.lastBubble(), assistantBubble("Confirm the run settings: which files, Catalog or one pass, and whether "
                                              "to write the report."));
    // Nothing may run before control returns to the event loop; the run setup comes first.
    EXPECT_EQ(h.runs, 0);
    ASSERT_TRUE(test::processEventsUntil([&h] { return h.runs == 1; }, 60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(typesOf(h.window->workflowEditor->graph), (std::vector<int>{0, 2, 3}));
    EXPECT_TRUE(h.window->workflowEditor->runWithCatalog());
    ASSERT_NE(h.window->catalogWindow, nullptr);
    EXPECT_TRUE(h.window->catalogWindow->isVisible());
    QStringList bubbles = h.bubbleTexts();
    ASSERT_GE(bubbles.size(), 2);
    EXPECT_EQ(bubbles.at(bubbles.size() - 2), assistantBubble("Catalog execution and starting now."));
    // Every node is finished, but a Catalog run is judged by its summary and not by its nodes. The
    // fake leaves no summary, so the report must not claim success.
    EXPECT_TRUE(bubbles.last().startsWith(assistantBubble("The Catalog run did not reach the end")))
        << bubbles.last().toStdString();

    // The open workflow started as it stands, reported in its own mode.
    h.window->workflowEditor->runWithCatalogBox()->setChecked(false);
    h.say("user", "run the existing workflow");
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("[[ACTION:run_tarvikflow {\"existing\":true}]]"));
    EXPECT_EQ(h.lastBubble(), assistantBubble("Starting the workflow that is already open."));
    ASSERT_TRUE(test::processEventsUntil([&h] { return h.runs == 2; }, 60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(h.lastBubble(), assistantBubble("Processing complete: 3 of 3 stage(s) finished."));
    // Running the existing workflow must not rebuild it; the chain is the one from the first
    // block.
    EXPECT_EQ(typesOf(h.window->workflowEditor->graph), (std::vector<int>{0, 2, 3}));

    // Nothing to run anywhere: asked, not run.
    h.chat->clearConversation();
    h.say("user", "run it now");
    QString message;
    // Returning false with a question in the message is how an action says that it needs more from
    // the user.
    EXPECT_FALSE(tarvikAIExecuteAction(*h.window, *h.chat, QStringLiteral("run_tarvikflow"), {}, message));
    EXPECT_EQ(message, QStringLiteral("Which product or tool should I run?"));

    // run_chm_pipeline with an empty object takes the CHM settings from the
    // user's words and configures only the CHM chain.
    h.say("user", "run the CHM with a subcircle of 0.25 m");
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("[[ACTION:run_chm_pipeline]]"));
    ASSERT_TRUE(test::processEventsUntil([&h] { return h.runs == 3; }, 60000));
    QCoreApplication::processEvents();
    const WorkflowGraph& g = h.window->workflowEditor->graph;
    // The 4 between DTM and CHM (8) is the normalization step, which makes five stages in the
    // report below.
    EXPECT_EQ(typesOf(g), (std::vector<int>{0, 2, 3, 4, 8}));
    EXPECT_EQ(g.nodes.back().chm_method, "p2r-subcircle");
    // Read from "a subcircle of 0.25 m" in the user's sentence, since the marker carried no
    // arguments; it also selects the p2r-subcircle method.
    EXPECT_EQ(g.nodes.back().subcircle_radius, 0.25);
    bubbles = h.bubbleTexts();
    EXPECT_EQ(bubbles.at(bubbles.size() - 2), assistantBubble("Starting the TarvikFlow now."));
    EXPECT_EQ(bubbles.last(), assistantBubble("Processing complete: 5 of 5 stage(s) finished."));
}

// Tools opened from the event loop have no caller that could catch their exceptions. Both kinds
// must end in a log line and an error box: a standard exception shows its own text, anything else
// a fixed sentence.
TEST(AssistantReplyActions, DeferredToolThatThrowsIsStoppedSafely)
{
    const struct {
        bool standard;
        const char* log;
        const char* box;
    } cases[] = {
        {true, "TarvikAI standalone action stopped safely: no ground points", "no ground points"},
        {false, "TarvikAI standalone action stopped safely after an unexpected native exception.",
         "The tool stopped safely after an unexpected error."},
    };
    for (const auto& c : cases) {
        // A new window for each case, so that neither the log nor the list of opened tools carries
        // over.
        Handoff h;
        h.toolBody = [standard = c.standard](const QString&) {
            if (standard)
                throw std::runtime_error("no ground points");
            // An int is not a std::exception, so it can be caught only by a handler for everything
            // else.
            throw 7;
        };
        test::ModalAnswerer answer(60000);
        answer.pressButton(QMessageBox::Ok);
        h.say("user", "run them one by one");
        tarvikAIProcessReply(*h.window, *h.chat,
                             QStringLiteral("[[ACTION:run_standalone {\"tools\":\"Ground Filtering; DTM\"}]]"));
        EXPECT_EQ(h.lastBubble(), assistantBubble("Opening the requested Standalone tools one at a time."));
        ASSERT_TRUE(test::processEventsUntil([&answer] { return answer.seen().size() == 1; }, 60000)) << c.log;
        // Leaves room for DTM to open if the list were wrongly continued after the failure.
        QCoreApplication::processEvents();
        EXPECT_EQ(answer.seen().at(0).title, QStringLiteral("TarvikAI"));
        EXPECT_EQ(answer.seen().at(0).text, QString::fromUtf8(c.box));
        EXPECT_EQ(answer.seen().at(0).icon, QMessageBox::Critical);
        EXPECT_TRUE(h.logs.contains(QString::fromUtf8(c.log))) << c.log;
        // The rest of the list is not opened.
        EXPECT_EQ(h.toolsOpened, QStringList{"Ground Filtering"});
    }
}

// A reply that merely repeats the question is still shown and recorded, followed by a notice. The
// opening "Certainly! " must not hide the repetition, so an exact comparison of the two texts
// would not be enough.
TEST(AssistantReplyActions, EchoedQuestionIsShownWithANoticeAndNeverRuns)
{
    Handoff h;
    const QString question = QStringLiteral("Can you calculate canopy height and canopy cover?");
    h.say("user", question);
    tarvikAIProcessReply(*h.window, *h.chat, QStringLiteral("Certainly! ") + question);
    const QStringList bubbles = h.bubbleTexts();
    ASSERT_GE(bubbles.size(), 2);
    EXPECT_EQ(bubbles.at(bubbles.size() - 2), assistantBubble(QStringLiteral("Certainly! ") + question));
    EXPECT_EQ(bubbles.last(),
              assistantBubble("That reply repeated your question instead of answering it; the smallest local models do "
                              "this. Phi-4 Mini (3.8B) or Qwen 3 (4B) under Local models... answer reliably, and a "
                              "connected provider is stronger still. I did not read the echo aloud."));
    // The reply joins the conversation; the notice does not.
    EXPECT_EQ(h.chat->contents.last(), QStringLiteral("Certainly! ") + question);
    // The question and the echoed reply; a third entry would mean that the notice had been
    // recorded and would be sent on as part of the conversation.
    EXPECT_EQ(h.chat->roles.size(), 2);
}

// Guards against two ways of reporting too much: a summary left over from an earlier Catalog run,
// and a full-data run that ended after some of its stages.
TEST(AssistantRunHandoff, RunThatDoesNotFinishIsNeverReportedAsComplete)
{
    Handoff h;
    // An earlier Catalog run that went well.
    CatalogRunSummary& earlier = tarvikCatalogRunSummary(*h.window);
    earlier.reachedEnd = true;
    earlier.allSucceeded = true;
    earlier.tilesProcessed = earlier.tilesTotal = 4;
    earlier.productFiles = 9;
    // This run is refused before any stage runs (the validation box of the
    // workflow run), so it leaves no summary and no finished stage.
    h.send(QStringLiteral("run ground filtering and a DTM in catalog"));
    ASSERT_TRUE(test::processEventsUntil([&h] { return h.runs == 1; }, 60000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(h.window->workflowEditor->runWithCatalog());
    EXPECT_TRUE(h.lastBubble().startsWith(assistantBubble("The Catalog run did not reach the end")))
        << h.lastBubble().toStdString();

    // Full data: two of three stages ran before the run ended.
    h.chat->clearConversation();
    // Marks the first two nodes as finished and leaves the DTM untouched, which should be reported
    // as 2 of 3. The size check keeps the loop inside a shorter graph.
    h.runBody = [&h] {
        WorkflowGraph& g = h.window->workflowEditor->graph;
        for (std::size_t i = 0; i < g.nodes.size() && i < 2; ++i)
            g.nodes[i].run_state = 3;
    };
    h.send(QStringLiteral("run ground filtering and a DTM"));
    ASSERT_TRUE(test::processEventsUntil([&h] { return h.runs == 2; }, 60000));
    QCoreApplication::processEvents();
    // The editor's switch was on from the first run; a plan without Catalog must turn it off
    // again, or the report would look at tiles.
    EXPECT_FALSE(h.window->workflowEditor->runWithCatalog());
    EXPECT_EQ(h.lastBubble().toStdString(),
              assistantBubble("Processing did not complete: 2 of 3 stage(s) finished. Ask me to look at the stages "
                              "that did not finish if you want to know why.")
                  .toStdString());
}
