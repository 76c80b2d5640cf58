// The assistant groups of the UI regression run: the thinking row under the
// chat, the window itself (no obsolete controls, a top-level window with a
// chat export, the green connected status, a workflow built from an action,
// one streamed bubble, the local biomass answer) and the animated thinking
// indicator. No provider is contacted: replies are fed to the chat directly.

#include "selfcheck/ui_regression_assistant_groups.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonObject>
#include <QLabel>
#include <QMovie>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "assistant/assistant_chat.h"
#include "assistant/flow_from_tools.h"
#include "editor/flow_editor.h"
#include "selfcheck/ui_regression_run.h"
#include "window/assistant_window.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

#include <QCheckBox>
#include <QDoubleSpinBox>

namespace tarvik {
namespace {

// Returns the first match in node order, or null. The pointer refers into the graph's own node
// list, so it must not be used after the graph is changed or rebuilt.
const WorkflowNode* firstNodeOfType(const WorkflowGraph& graph, WorkflowTaskType type)
{
    for (const WorkflowNode& node : graph.nodes)
        if (node.type == type)
            return &node;
    return nullptr;
}

// Builds a flow from a hand-made action and compares the nodes, links and Catalog fields with the
// requested values. Afterwards it puts the editor back on its default template with the Catalog
// box unticked, so that the requested flow does not stay behind for later checks.
bool workflowActionBuilt(TarvikMainWindow& window)
{
    QJsonObject action;
    action.insert(QStringLiteral("tools"), QStringLiteral("Ground Filtering,DTM"));
    action.insert(QStringLiteral("catalog"), true);
    action.insert(QStringLiteral("tile_size_m"), 300);
    action.insert(QStringLiteral("buffer_m"), 10);
    action.insert(QStringLiteral("dtm_resolution"), 1);
    action.insert(QStringLiteral("dtm_tin_max_edge"), 8);
    action.insert(QStringLiteral("load_final_products"), true);
    QString reply;
    const bool built = tarvikBuildFlowFromTools(window, action, reply);
    TarvikFlowEditor* editor = window.workflowEditor;
    if (!editor)
        return false;
    const WorkflowGraph& graph = editor->graph;
    const WorkflowNode* ground = firstNodeOfType(graph, WorkflowTaskType::GroundFiltering);
    const WorkflowNode* dtm = firstNodeOfType(graph, WorkflowTaskType::Dtm);
    const CatalogWindow* catalog = window.catalogPanel;
    // The pointer tests come before the reads they guard, so a missing node or field gives false
    // instead of a crash. Three nodes and two links are expected although two tools are requested.
    // Comparing with == is sound because 1, 8, 300 and 10 are exact in floating point.
    const bool ok = built && graph.nodes.size() == 3 && graph.links.size() == 2 && ground && dtm &&
                    dtm->resolution == 1.0 && dtm->dtm.tin_max_edge == 8.0f && dtm->show_final_product &&
                    editor->runWithCatalog() && catalog && catalog->tileSizeBox &&
                    catalog->tileSizeBox->value() == 300.0 && catalog->manualBufferBox &&
                    catalog->manualBufferBox->value() == 10.0;
    // The result has to be settled before this call, because loading the template changes the
    // graph that ground and dtm point into.
    editor->loadDefaultTemplate();
    if (QCheckBox* box = editor->runWithCatalogBox())
        box->setChecked(false);
    return ok;
}

} // namespace

// Takes the chat through one reply: thinking, first streamed text, completion. Each step relies on
// the state left by the one before. If a part of the panel is absent, the steps are skipped and
// all three checks are recorded as failed.
void tarvikUiRegressionThinkingRowGroup(TarvikMainWindow& window, UiRegressionRecord& record)
{
    AssistantChat* chat = tarvikAssistantChat(window);
    AssistantWindow* panel = window.assistantPanel;
    const bool present = chat && panel && panel->thinkingRow && panel->thinkingText && panel->thinkingTimer;
    if (present)
        chat->setThinking(true);
    // isHidden asks whether the row itself was hidden, so the check holds even while the assistant
    // window is not on screen; isVisible would then be false.
    record.check(present && !panel->thinkingRow->isHidden() &&
                     panel->thinkingText->text().contains(QStringLiteral("Thinking")),
                 QStringLiteral("TarvikAI thinking row shows icon with status text"));
    if (present)
        chat->renderStream(QStringLiteral("test"));
    record.check(present && panel->activityText == QStringLiteral("Writing response..."),
                 QStringLiteral("TarvikAI status changes on response streaming"));
    if (present) {
        // The test text is dropped before thinking ends, so that it is not left behind as part of
        // a reply.
        chat->replyText.clear();
        chat->setThinking(false);
    }
    record.check(present && panel->thinkingRow->isHidden() && !panel->thinkingTimer->isActive(),
                 QStringLiteral("TarvikAI completion hides icon/text and stops timer"));
}

// Works through independent checks on the one assistant window, recording a failure wherever the
// window or chat is missing. The streaming steps depend on order: the bubble count is taken before
// the stream begins, and the bubble's style is read before the stream is finished.
void tarvikUiRegressionAssistantWindowGroup(TarvikMainWindow& window, UiRegressionRecord& record,
                                            const QString& folder)
{
    AssistantChat* chat = tarvikAssistantChat(window);
    AssistantWindow* panel = window.assistantPanel;

    // Starts as true without a panel, since an absent window would otherwise pass as one free of
    // old controls.
    bool obsolete = !panel;
    if (panel) {
        // Buttons must match the whole text, so a longer caption that merely contains one of these
        // words is accepted; for the labels below, a part of the text is enough.
        for (QPushButton* button : panel->findChildren<QPushButton*>()) {
            const QString text = button->text();
            obsolete = obsolete || text == QStringLiteral("Analyze") || text == QStringLiteral("Interpret") ||
                       text == QStringLiteral("Progress");
        }
        for (QLabel* label : panel->findChildren<QLabel*>())
            obsolete = obsolete || label->text().contains(QStringLiteral("Use Ollama offline"));
    }
    record.check(!obsolete, QStringLiteral("obsolete AI controls and footer removed"));
    record.check(panel && panel->isWindow() && panel->windowFlags().testFlag(Qt::WindowMaximizeButtonHint),
                 QStringLiteral("TarvikAI is a normal resizable top-level window, not a dock tool window"));
    record.check(panel && panel->findChild<QPushButton*>(QStringLiteral("TarvikAIExportChat")),
                 QStringLiteral("TarvikAI exposes plain-text chat export"));

    if (chat)
        chat->setStatus(QStringLiteral("Connected locally \u2014 regression"), true);
    // The colour is looked for in the style sheet text, so changing the shade of the connected
    // status means changing this check as well.
    record.check(chat && panel && panel->statusLabel &&
                     panel->statusLabel->styleSheet().contains(QStringLiteral("#43d17a")),
                 QStringLiteral("connected TarvikAI status is green"));
    // The made-up connected status is taken back once it has been checked, as no connection was
    // established.
    if (chat)
        chat->setStatus(QStringLiteral("Not connected"), false);

    record.check(workflowActionBuilt(window), QStringLiteral("TarvikAI builds connected Ground Filtering -> DTM "
                                                             "Catalog workflow with requested settings"));

    // The value -1 marks that streaming was skipped. A count of 0 or more therefore also proves
    // that panel is not null in the check below.
    int before = -1;
    if (chat && panel) {
        chat->appendBubble(QStringLiteral("user"), QStringLiteral("How is crown volume computed?"));
        // Counted after the user's bubble and before the stream, so the two chunks together may
        // add just one item: from 4 items to 5. A bubble per chunk would give 6 and fail.
        before = panel->chatLayout->count();
        chat->beginStream();
        chat->renderStream(QStringLiteral("Use **Individual Tree Metrics**"));
        chat->renderStream(QStringLiteral(" with alpha volume enabled."));
    }
    record.check(before >= 0 && panel->chatLayout->count() == before + 1,
                 QStringLiteral("stream updates a single rounded assistant bubble"));
    record.check(panel && panel->streamBubble &&
                     panel->streamBubble->styleSheet().contains(QStringLiteral("border-radius:16px")),
                 QStringLiteral("native rounded chat bubble"));
    if (chat)
        chat->finishStream();

    if (chat && panel) {
        panel->messageEdit->setPlainText(QStringLiteral("How can I compute biomass?"));
        // The result is checked straight after this call with no event processing here in between,
        // so the answer must already be complete when sendMessage returns.
        chat->sendMessage(QString(), true);
    }
    record.check(chat && !chat->busy && !chat->contents.isEmpty() &&
                     chat->contents.last().contains(QStringLiteral("no built-in calibrated biomass equation")) &&
                     chat->contents.last().contains(QStringLiteral("3D alpha shape")),
                 QStringLiteral("verified biomass answer without a provider request"));

    // The window is shown and its events are processed so that it is laid out and painted for the
    // grab, then hidden again. Without a panel, or when the file cannot be saved, the check fails.
    bool saved = false;
    if (panel) {
        panel->show();
        QApplication::processEvents();
        saved = panel->grab().save(QDir(folder).filePath(QStringLiteral("tarvik_ai.png")));
        panel->hide();
    }
    record.check(saved, QStringLiteral("chat screenshot"));
}

// Follows the animated icon through a pending reply, its completion and a cleared chat. The window
// stays shown throughout, since the visibility checks depend on it, and is hidden at the end.
void tarvikUiRegressionThinkingIndicatorGroup(TarvikMainWindow& window, UiRegressionRecord& record,
                                              const QString& folder)
{
    AssistantChat* chat = tarvikAssistantChat(window);
    AssistantWindow* panel = window.assistantPanel;
    // Records the same six checks as failures, so the result list keeps its length when the
    // indicator cannot be examined. These texts have to be kept in step with those used below.
    if (!chat || !panel || !panel->thinkingIcon || !panel->thinkingRow) {
        for (const char* text : {"thinking indicator visible with provider collapsed", "embedded supplied GIF animates",
                                 "thinking GIF advances frames during a pending reply",
                                 "thinking GIF and status text are below the last message",
                                 "completion hides and stops the GIF", "clear chat preserves reusable thinking icon"})
            record.check(false, QString::fromUtf8(text));
        return;
    }

    // The window must be shown before the check, as isVisible is true only when all parent widgets
    // are visible too.
    panel->show();
    panel->statusLabel->setText(QStringLiteral("TarvikAI is thinking..."));
    chat->setThinking(true);
    QApplication::processEvents();
    record.check(panel->statusLabel->isVisible() && panel->thinkingIcon->isVisible(),
                 QStringLiteral("thinking indicator visible with provider collapsed"));

    QMovie* movie = panel->thinkingIcon->movie();
    // A still image would have a single frame, so more than one is required besides the running
    // state.
    record.check(movie && movie->isValid() && movie->frameCount() > 1 && movie->state() == QMovie::Running,
                 QStringLiteral("embedded supplied GIF animates"));

    // A running state alone does not show that the picture changes, so frame changes are counted
    // while a local event loop runs for 350 ms. Without that loop the movie's timer would get no
    // chance to fire.
    int frames = 0;
    if (movie) {
        const QMetaObject::Connection counting =
            QObject::connect(movie, &QMovie::frameChanged, [&frames](int) { ++frames; });
        QEventLoop loop;
        QTimer::singleShot(350, &loop, &QEventLoop::quit);
        loop.exec();
        // The lambda holds a reference to the local counter and the movie can outlive this
        // function, so the connection must be cut before the counter goes out of scope.
        QObject::disconnect(counting);
    }
    record.check(frames > 0, QStringLiteral("thinking GIF advances frames during a pending reply"));

    QVBoxLayout* layout = panel->chatLayout;
    const int count = layout->count();
    // The row is expected as the last item but one of the chat layout: with 5 items it is at index
    // 3. The test for at least two items keeps the index from going negative.
    record.check(count >= 2 && layout->itemAt(count - 2)->widget() == panel->thinkingRow &&
                     panel->thinkingIcon->parentWidget() == panel->thinkingRow &&
                     panel->thinkingText->parentWidget() == panel->thinkingRow,
                 QStringLiteral("thinking GIF and status text are below the last message"));

    panel->grab().save(QDir(folder).filePath(QStringLiteral("tarvik_ai_thinking.png")));

    chat->setThinking(false);
    // The movie is fetched from the label again after each change of state, so the check sees what
    // the label holds now and not an earlier pointer.
    movie = panel->thinkingIcon->movie();
    record.check(panel->thinkingIcon->isHidden() && movie && movie->state() != QMovie::Running,
                 QStringLiteral("completion hides and stops the GIF"));

    // The button is found by its caption and clicked as a user would do it; the loop ends there,
    // so only the first match is used.
    for (QPushButton* button : panel->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Clear")) {
            button->click();
            break;
        }
    // A whole reply is streamed after the clearing, because the icon has to survive both the
    // removal of the messages and its next use. It must still hold a valid movie and be hidden
    // once the stream has finished.
    chat->beginStream();
    chat->renderStream(QStringLiteral("Reply after clearing chat."));
    chat->finishStream();
    movie = panel->thinkingIcon->movie();
    record.check(movie && movie->isValid() && panel->thinkingIcon->isHidden(),
                 QStringLiteral("clear chat preserves reusable thinking icon"));
    panel->hide();
}

} // namespace tarvik
