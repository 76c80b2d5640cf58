/*
 * Drives the assistant chat of a real main window through an ordered table of pass/fail steps and
 * stops at the first one that fails, handing back that step's error text. A step typically sets up
 * a conversation, calls the assistant's own functions, then looks at the workflow graph, the
 * newest chat bubble or the status label. The steps share one context and build on each other:
 * many read the graph, run summary, voice note or bubble that an earlier step left behind, so
 * their order matters. Small helpers turn graph, prompt, answer and bubble text into yes/no
 * answers, and the pixel counting judges how the voice message is painted.
 */
#include "selfcheck/assistant_action_smoke_test.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPointF>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "assistant/assistant_chat.h"
#include "assistant/chat_stream.h"
#include "assistant/reply_actions.h"
#include "assistant/request_intents.h"
#include "assistant/run_handoff.h"
#include "assistant/spoken_phrase.h"
#include "assistant/system_prompt.h"
#include "assistant/voice_note.h"
#include "catalog_ui/catalog_run.h"
#include "editor/flow_editor.h"
#include "runtime/log.h"
#include "selfcheck/support/check_message_boxes.h"
#include "clip_ui/quick_clip.h"
#include "window/assistant_window.h"
#include "window/catalog_window.h"
#include "window/layer_tree_widget.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"

namespace tarvik {

namespace {

using Context = TarvikAIActionSmokeContext;

// Replaces the conversation with `entries` (role, text) in order.
void setConversation(AssistantChat& chat, std::initializer_list<std::pair<const char*, const char*>> entries)
{
    // Roles and contents are parallel lists in which one index is one message, so both are cleared
    // and filled together. An empty `entries` leaves an empty conversation, which later steps use
    // to drop earlier requests.
    chat.roles.clear();
    chat.contents.clear();
    for (const auto& [role, text] : entries) {
        chat.roles << QString::fromUtf8(role);
        chat.contents << QString::fromUtf8(text);
    }
}

// Null when the window has no workflow editor. The pointer refers to the editor's own graph, so it
// shows the result of an action as soon as that action returns.
const WorkflowGraph* graphOf(const Context& c)
{
    return c.window.workflowEditor ? &c.window.workflowEditor->graph : nullptr;
}

// False without a graph, so a step that tests this first may dereference graphOf() in the rest of
// the same && chain.
bool graphHas(const Context& c, std::size_t nodes, std::size_t links)
{
    const WorkflowGraph* graph = graphOf(c);
    return graph && graph->nodes.size() == nodes && graph->links.size() == links;
}

bool graphHasType(const WorkflowGraph& graph, WorkflowTaskType type)
{
    return std::any_of(graph.nodes.begin(), graph.nodes.end(),
                       [type](const WorkflowNode& node) { return node.type == type; });
}

// The tools that would be run for the conversation as it stands now, taken from the "tools" entry
// of the run options. Without that entry the result is an empty string, which fails the
// comparisons made with it.
QString runTools(const AssistantChat& chat)
{
    return tarvikAIRunOptions(chat.roles, chat.contents).value(QStringLiteral("tools")).toString();
}

QString newestBubble(const Context& c, bool anyWidget = false)
{
    return c.panel.chatLayout ? tarvikAINewestBubbleText(*c.panel.chatLayout, c.panel.thinkingRow, anyWidget)
                              : QString();
}

// Posts the run report into the chat and then requires every expected part in the newest bubble.
// The report is built from the window's current run summary, so a step sets the summary's fields
// before it calls this.
bool reportCatalogRun(Context& c, bool catalog, std::initializer_list<const char*> expected)
{
    tarvikAIReportRunResult(c.window, c.chat, catalog);
    const QString text = newestBubble(c);
    return std::all_of(expected.begin(), expected.end(),
                       [&text](const char* part) { return text.contains(QString::fromUtf8(part)); });
}

// A question without a compiled answer gives an empty text, which contains none of the parts asked
// for, so "no answer" counts as a failure here.
bool answerContains(const char* question, const char* part)
{
    return tarvikAICompiledAnswer(QString::fromUtf8(question)).contains(QString::fromUtf8(part));
}

bool promptContains(const Context& c, std::initializer_list<const char*> parts)
{
    const QString prompt = tarvikAISystemPrompt(c.window, c.chat.lastRunFinishedMs);
    return std::all_of(parts.begin(), parts.end(),
                       [&prompt](const char* part) { return prompt.contains(QString::fromUtf8(part)); });
}

// The connection state is judged by the colour code in the label's style sheet, not by the words
// shown.
bool statusStyleHas(const Context& c, const char* colour)
{
    return c.panel.statusLabel && c.panel.statusLabel->styleSheet().contains(QLatin1String(colour));
}

// Shared by the echo steps, which need question and reply to hold the same words. The step that
// sends an echoed reply through the chat repeats this sentence as a literal in its conversation,
// so the two must be changed together.
const QString kCanopyQuestion = QStringLiteral("Can you calculate canopy height and canopy cover?");

} // namespace

// One second of a 440 Hz sine as raw 16-bit mono samples, 32000 bytes in all. The voice step
// passes it on with a rate of 16000, which must agree with the sample count and the divisor used
// here.
QByteArray tarvikAIActionTestTone()
{
    constexpr int kSamples = 16000;
    QByteArray pcm(kSamples * static_cast<int>(sizeof(std::int16_t)), '\0');
    for (int i = 0; i < kSamples; ++i) {
        // The factor is 2 pi times 440, so one wave spans about 36.4 samples. At i = 9 the angle
        // is about 1.555, the sine 0.99988 and the stored sample 11998. The peak of 12000 stays
        // well inside the 16-bit range.
        const auto sample = static_cast<std::int16_t>(std::sin(i * 2764.601535159018 / 16000.0) * 12000.0);
        // Copies the sample bytes in the machine's own byte order; memcpy avoids writing through a
        // cast pointer into a char buffer.
        std::memcpy(pcm.data() + i * sizeof(std::int16_t), &sample, sizeof(sample));
    }
    return pcm;
}

// Walks the chat rows from the bottom up and returns the text of the first label in the first row
// that qualifies. With `anyWidget` a row without labels also qualifies and gives an empty string,
// so text from an older bubble can't be taken for the newest one. Without it such rows are passed
// over.
QString tarvikAINewestBubbleText(const QVBoxLayout& chat, const QWidget* thinkingRow, bool anyWidget)
{
    // The last two layout items are not looked at: with 6 items the search starts at index 3. With
    // fewer than 3 items the loop doesn't run and the result is empty.
    for (int i = chat.count() - 3; i >= 0; --i) {
        QWidget* row = chat.itemAt(i) ? chat.itemAt(i)->widget() : nullptr;
        // Spacers and nested layouts have no widget. The thinking row is skipped because it is not
        // a message.
        if (!row || row == thinkingRow)
            continue;
        const QList<QLabel*> labels = row->findChildren<QLabel*>();
        if (labels.isEmpty() && !anyWidget)
            continue;
        return labels.isEmpty() ? QString() : labels.first()->text();
    }
    return QString();
}

// Visits every pixel and counts those close to two reference colours. Each channel must lie within
// the tolerance, bounds included. The green ranges, 25 to 45 for the dark band and 76 to 104 for
// the message colour, don't overlap, so no pixel is counted for both.
VoiceNoteColourCounts tarvikCountVoiceNoteColours(const QImage& image)
{
    VoiceNoteColourCounts counts;
    const auto near = [](const QColor& c, int r, int g, int b, int tolerance) {
        return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance &&
               std::abs(c.blue() - b) <= tolerance;
    };
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            ++counts.pixels;
            counts.darkBand += near(c, 32, 35, 39, 10) ? 1 : 0;
            counts.messageColour += near(c, 36, 90, 131, 14) ? 1 : 0;
        }
    return counts;
}

// At most 5 percent of the pixels may be dark, in whole numbers to avoid rounding. For a 460 x 96
// image, 44160 pixels, 2208 dark ones pass and 2209 fail. The 20LL makes the product 64-bit.
bool tarvikVoiceNoteWithoutDarkBand(const VoiceNoteColourCounts& counts)
{
    return 20LL * counts.darkBand <= counts.pixels;
}

// At least half of the pixels must have the message colour, 22080 of 44160 for example. An image
// without pixels would pass both this and the dark band test, so the rendering step rejects tiny
// images beforehand.
bool tarvikVoiceNoteInMessageColour(const VoiceNoteColourCounts& counts)
{
    return 2LL * counts.messageColour >= counts.pixels;
}

// The table is built on the first call and then reused. Each entry pairs the error shown on
// failure with a function that returns true when all is well, so the text describes the failure
// and not the test. Insert or move entries with care, since many rely on the state left by the
// ones above them.
const std::vector<TarvikAIActionSmokeStep>& tarvikAIActionSmokeSteps()
{
    static const std::vector<TarvikAIActionSmokeStep> steps = {
        {"Export chat control is missing",
         [](Context& c) { return c.panel.findChild<QPushButton*>(QStringLiteral("TarvikAIExportChat")) != nullptr; }},
        {"Connected status is not green",
         [](Context& c) {
             c.chat.setStatus(QStringLiteral("Connected locally \u2014 smoke"), true);
             return statusStyleHas(c, "#43d17a");
         }},
        {"Failed status is not red",
         [](Context& c) {
             c.chat.setStatus(QStringLiteral("Not connected \u2014 request failed"), false);
             return statusStyleHas(c, "#ff6b6b");
         }},
        {"Internal action syntax leaked into the streaming chat bubble",
         [](Context& c) {
             // The reply is cut off in the middle of an action, without the closing brackets, as
             // happens while text is still streaming in. The bubble must already hide the marker
             // at that point.
             c.chat.beginStream();
             c.chat.renderStream(QStringLiteral("Ready to start.\n[[ACTION:run_tarvikflow {\"tools\":\"CHM\"}"));
             return c.panel.streamBubble &&
                    !c.panel.streamBubble->text().contains(QLatin1String("action"), Qt::CaseInsensitive);
         }},
        {"TarvikAI CHM pipeline could not be configured",
         [](Context& c) {
             // The step above opened a stream and never finished it. Its text buffers and bubble
             // reference are reset here so that the half-written reply can't run into the
             // following steps.
             c.chat.setThinking(false);
             c.chat.replyText.clear();
             c.chat.lineBuffer.clear();
             c.chat.replyBody.clear();
             c.panel.streamBubbleIndex = -1;
             c.panel.streamBubble = nullptr;
             const QJsonObject settings{{"chm_method", "p2r-subcircle"},
                                        {"chm_resolution", 1},
                                        {"subcircle", 0.5},
                                        {"catalog", true},
                                        {"load_final_products", true}};
             QString message;
             return tarvikAIConfigureChmChain(c.window, settings, message);
         }},
        {"TarvikAI CHM request did not build the named five-node Catalog chain",
         [](Context& c) {
             const WorkflowGraph* graph = graphOf(c);
             // Five links on five nodes: a plain line of five would have only four. The count test
             // comes first, which also makes the use of `graph` after it valid.
             return graphHas(c, 5, 5) &&
                    std::none_of(graph->nodes.begin(), graph->nodes.end(),
                                 [](const WorkflowNode& node) { return node.name.empty(); }) &&
                    c.window.workflowEditor->runWithCatalog();
         }},
        {"Action did not build Input -> Ground Filtering -> DTM",
         [](Context& c) {
             setConversation(c.chat, {{"user", "Configure Ground Filtering and DTM in Catalog with 300 m tiles and a "
                                               "10 m buffer. Load final products."}});
             // Sends a complete action through the normal reply handling, so parsing, settings and
             // graph building are tested together. The next two steps check the tile, buffer and
             // DTM values given here.
             tarvikAIProcessReply(c.window, c.chat,
                                  QStringLiteral("[[ACTION:configure_tarvikflow {\"tools\":\"Ground Filtering,DTM\","
                                                 "\"catalog\":true,\"tile_size_m\":300,\"buffer_m\":10,"
                                                 "\"dtm_resolution\":1,\"dtm_tin_max_edge\":8,"
                                                 "\"load_final_products\":true}]]"));
             const WorkflowGraph* graph = graphOf(c);
             return graphHas(c, 3, 2) && graphHasType(*graph, WorkflowTaskType::GroundFiltering) &&
                    graphHasType(*graph, WorkflowTaskType::Dtm);
         }},
        {"Catalog tile/buffer settings were not applied",
         [](Context& c) {
             const CatalogWindow* catalog = c.window.catalogPanel;
             return c.window.workflowEditor && c.window.workflowEditor->runWithCatalog() && catalog &&
                    catalog->tileSizeBox && catalog->manualBufferBox && catalog->tileSizeBox->value() == 300.0 &&
                    catalog->manualBufferBox->value() == 10.0;
         }},
        {"DTM or final-product settings were not applied",
         [](Context& c) {
             const WorkflowGraph* graph = graphOf(c);
             if (!graph)
                 return false;
             const auto dtm = std::find_if(graph->nodes.begin(), graph->nodes.end(),
                                           [](const WorkflowNode& node) { return node.type == WorkflowTaskType::Dtm; });
             // Exact comparison of floats is fine because 1 and 8 are represented exactly.
             return dtm != graph->nodes.end() && dtm->dtm.resolution == 1.0f && dtm->dtm.tin_max_edge == 8.0f &&
                    dtm->show_final_product;
         }},
        {"Latest Contours intent was contaminated by an older CHM request",
         [](Context& c) {
             // The old CHM request stays in the history, and the newer one has a misspelt tool
             // name and is followed by a vague "run it". The result must equal "Contours" exactly,
             // so a leftover CHM in the list would fail.
             setConversation(c.chat, {{"user", "Create a CHM"},
                                      {"assistant", "Which settings?"},
                                      {"user", "I want to run the countours"},
                                      {"assistant", "What interval?"},
                                      {"user", "Show the parameters and run it"}});
             return runTools(c.chat) == QLatin1String("Contours");
         }},
        {"Contours-only TarvikFlow could not be configured",
         [](Context& c) {
             // The action names only Ground Filtering and DTM while the conversation from the step
             // above still asks for contours. The next step expects that tool to have been added:
             // input, ground filtering, DTM and contours, joined by three links.
             QString message;
             return tarvikAIExecuteAction(c.window, c.chat, QStringLiteral("configure_tarvikflow"),
                                          QJsonObject{{"tools", "Ground Filtering,DTM"}, {"dtm_resolution", 1}},
                                          message);
         }},
        {"Provider omission of Contours was not repaired into the four-node minimal chain",
         [](Context& c) { return graphHas(c, 4, 3); }},
        {"Contours minimal chain is missing a required node",
         [](Context& c) {
             const WorkflowGraph* graph = graphOf(c);
             return graph && graphHasType(*graph, WorkflowTaskType::InputLas) &&
                    graphHasType(*graph, WorkflowTaskType::GroundFiltering) &&
                    graphHasType(*graph, WorkflowTaskType::Dtm) && graphHasType(*graph, WorkflowTaskType::Contours);
         }},
        {"General standalone/English/typo-clarification agent contract is missing",
         [](Context& c) {
             // These phrases are looked up word for word in the system prompt, so rewording the
             // prompt means updating them here too.
             return promptContains(c, {"run_standalone", "Always converse in English", "Did you mean Contours?"});
         }},
        {"The tree-height capability contract is missing from the TarvikAI prompt",
         [](Context& c) { return promptContains(c, {"Tree height is a tree-product output"}); }},
        {"The tool-outputs section is missing from the TarvikAI registry",
         [](Context&) {
             const QString registry = tarvikAIToolRegistryText();
             return registry.contains(QLatin1String("TOOL OUTPUTS")) &&
                    registry.contains(QLatin1String("Tree height, crown base height, crown radius and crown volume "
                                                    "therefore come from the tree products"));
         }},
        {"The registry still advertises terrain derivatives this build does not implement",
         [](Context&) { return tarvikAIToolRegistryText().contains(QLatin1String("are NOT implemented in this build")); }},
        {"A tree-height question is not answered from the compiled description",
         [](Context&) { return answerContains("can you compute tree height for me?", "height column"); }},
        {"A CHM output question is not answered from the compiled description",
         [](Context&) { return answerContains("what does the canopy height model produce?", "GeoTIFF"); }},
        {"Tree height did not resolve to the tree detection flow",
         [](Context& c) {
             setConversation(c.chat, {{"user", "Can you compute tree height for me?"}});
             return runTools(c.chat).contains(QLatin1String("Individual Tree Detection & Extraction"));
         }},
        {"Canopy height no longer resolves to the CHM alone",
         [](Context& c) {
             setConversation(c.chat, {{"user", "Can you compute canopy height for me?"}});
             const QString tools = runTools(c.chat);
             // The tools are read before the conversation is emptied; clearing first would leave
             // nothing to resolve. The steps that follow then start without an old request.
             setConversation(c.chat, {});
             return tools == QLatin1String("CHM");
         }},
        {"A completed Catalog run is not reported in the TarvikAI chat",
         [](Context& c) {
             // A reference to the window's own summary, so the values stay in place. The next
             // three steps change only a few fields and rely on the rest.
             CatalogRunSummary& summary = tarvikCatalogRunSummary(c.window);
             summary.reachedEnd = true;
             summary.allSucceeded = true;
             summary.cancelled = false;
             summary.tilesProcessed = 4;
             summary.tilesTotal = 4;
             summary.tilesFailed = 0;
             summary.productFiles = 9;
             summary.outputFolder = QDir::toNativeSeparators(QDir::tempPath() + QStringLiteral("/probe"));
             return reportCatalogRun(c, true, {"Catalog run complete", "4 tile(s)", "9 product file(s)"});
         }},
        {"A Catalog run with a failed tile is not reported in the TarvikAI chat",
         [](Context& c) {
             CatalogRunSummary& summary = tarvikCatalogRunSummary(c.window);
             summary.allSucceeded = false;
             summary.tilesFailed = 1;
             summary.tilesProcessed = 3;
             return reportCatalogRun(c, true, {"1 failed tile(s)"});
         }},
        {"A cancelled Catalog run is not reported in the TarvikAI chat",
         [](Context& c) {
             // The failed tile from the step above is still recorded, so this also expects a
             // cancelled run to be reported as stopped whatever its tile failures.
             tarvikCatalogRunSummary(c.window).cancelled = true;
             return reportCatalogRun(c, true, {"Catalog run stopped"});
         }},
        {"A Catalog run that stopped early is not reported in the TarvikAI chat",
         [](Context& c) {
             // `cancelled` is still set here, so the early end is expected to take precedence over
             // it in the report.
             tarvikCatalogRunSummary(c.window).reachedEnd = false;
             return reportCatalogRun(c, true, {"did not reach the end"});
         }},
        {"A finished TarvikFlow run is not reported in the TarvikAI chat",
         [](Context& c) { return reportCatalogRun(c, false, {"stage(s)"}); }},
        {"A voice message did not create its bubble",
         [](Context& c) {
             tarvikAIVoiceNote(c.panel.chatLayout, c.panel.chatScroll, tarvikAIActionTestTone(), 16000, false,
                               QString());
             return !c.window.findChildren<QWidget*>(QStringLiteral("TarvikAIVoiceNote")).isEmpty();
         }},
        {"The voice message bubble could not be rendered for checking",
         [](Context& c) {
             // Finds the bubble made by the previous step through its object name. The counts are
             // kept in the context for the two colour steps below, which don't render again.
             const QList<QWidget*> notes = c.window.findChildren<QWidget*>(QStringLiteral("TarvikAIVoiceNote"));
             if (notes.isEmpty())
                 return false;
             QWidget* note = notes.last();
             note->resize(460, 96);
             // Applies the new size to the children at once. Otherwise the layout might wait for
             // the event loop, and the picture would show the old arrangement.
             if (note->layout())
                 note->layout()->activate();
             const QImage image = note->grab().toImage();
             if (image.isNull() || image.width() < 100 || image.height() < 30)
                 return false;
             const VoiceNoteColourCounts counts = tarvikCountVoiceNoteColours(image);
             c.pixels = counts.pixels;
             c.darkBandPixels = counts.darkBand;
             c.messageColourPixels = counts.messageColour;
             return true;
         }},
        {"The voice message still paints a dark band behind its waveform",
         [](Context& c) {
             // The counts are passed by position as pixels, dark band, message colour, so the
             // field order of the struct matters here and in the next step.
             return tarvikVoiceNoteWithoutDarkBand({c.pixels, c.darkBandPixels, c.messageColourPixels});
         }},
        {"The voice message bubble is not drawn in the message colour",
         [](Context& c) {
             return tarvikVoiceNoteInMessageColour({c.pixels, c.darkBandPixels, c.messageColourPixels});
         }},
        {"A canopy-cover question is not answered from the compiled description",
         [](Context&) { return answerContains("How do I calculate canopy cover?", "canopy height threshold"); }},
        {"A Grid Metrics question is not answered from the compiled description",
         [](Context&) { return answerContains("What does Grid Metrics produce?", "20 m"); }},
        {"A CHM question is not answered from the compiled description",
         [](Context&) { return answerContains("What is a CHM?", "P2R"); }},
        {"A tool-list question is not answered from the compiled description",
         [](Context&) { return answerContains("what tools are available", "Voxel Metrics"); }},
        {"A run request was answered as a question",
         [](Context&) { return tarvikAICompiledAnswer(QStringLiteral("Run ground filtering on this file")).isEmpty(); }},
        {"A reasoning block is not stripped from a reply",
         [](Context&) {
             // The cleaned text must begin directly with the answer, so even a leftover space or
             // line break in front would fail.
             const QString out = tarvikAIStripThinking(
                 QStringLiteral("<think>The user asks about cover. I should keep it short.</think>Canopy cover is the "
                                "share of returns above 2 m."),
                 true);
             return !out.contains(QLatin1String("think")) && out.startsWith(QLatin1String("Canopy cover is the share"));
         }},
        {"A reply that repeats the question is not recognised",
         [](Context&) {
             // A polite opening word before the repeated question must not hide the echo.
             return tarvikAIReplyEchoesQuestion(QStringLiteral("Certainly! ") + kCanopyQuestion, kCanopyQuestion);
         }},
        {"A real answer is mistaken for a repeated question",
         [](Context&) {
             // The counterpart to the step above: this answer shares most key words with the
             // question but adds real content, so shared words alone must not count as an echo.
             return !tarvikAIReplyEchoesQuestion(
                 QStringLiteral("Yes. Canopy height comes from the CHM and canopy cover from Grid Metrics with a "
                                "canopy threshold, so both can be calculated."),
                 kCanopyQuestion);
         }},
        {"An echoed question is not named as such in the chat",
         [](Context& c) {
             setConversation(c.chat, {{"user", "Can you calculate canopy height and canopy cover?"}});
             c.panel.streamBubbleIndex = 0;
             c.panel.streamBubble = nullptr;
             tarvikAIProcessReply(c.window, c.chat, QStringLiteral("Certainly! ") + kCanopyQuestion);
             // Passing true makes a row without labels end the search, so an older bubble can't
             // satisfy the test.
             return newestBubble(c, true).contains(QLatin1String("repeated your question"));
         }},
        {"A reasoning-only local reply is dropped",
         [](Context&) {
             // The content is empty and the text sits only in the "thinking" field. The parser is
             // expected to hand that text on instead of returning nothing.
             return parseOllamaStreamLine(
                        QByteArrayLiteral(
                            R"({"message":{"role":"assistant","content":"","thinking":"only reasoning"}})"))
                 .contains(QLatin1String("only reasoning"));
         }},
        {"A mis-heard product name is not repaired",
         [](Context&) {
             return tarvikNormaliseSpokenPhrase(QStringLiteral("Can you compute Canopco over for me?"))
                 .contains(QLatin1String("canopy cover"));
         }},
        {"A mis-heard product question is not answered from the compiled description",
         [](Context&) { return answerContains("Can you compute Canopco over for me?", "canopy height threshold"); }},
        {"A request to compute a product is not recognised",
         [](Context&) { return tarvikAIIsExplicitRequest(QStringLiteral("can you compute canopy cover for me?")); }},
        {"A plain question is mistaken for a request to compute",
         [](Context&) { return !tarvikAIIsExplicitRequest(QStringLiteral("what is canopy cover?")); }},
        {"A canopy-cover request does not plan the Grid Metrics run",
         [](Context& c) {
             setConversation(c.chat, {{"user", "can you compute canopy cover for me"}});
             return runTools(c.chat).contains(QLatin1String("Grid Metrics"));
         }},
        {"The biomass answer does not name the area-based modeling route",
         [](Context& c) {
             setConversation(c.chat, {});
             // The bubble is read straight after the call, so the answer must already be in the
             // chat when sendMessage returns. The next step reads the same bubble again.
             c.chat.sendMessage(QStringLiteral("biomass"), false);
             return newestBubble(c).contains(QLatin1String("Area-Based Modeling"));
         }},
        {"The biomass answer still refuses outright",
         [](Context& c) { return !newestBubble(c).contains(QLatin1String("I cannot compute biomass")); }},
        {"The Layers tree is missing",
         [](Context& c) {
             for (QTreeWidget* tree : c.window.findChildren<QTreeWidget*>())
                 if (dynamic_cast<LayerTreeWidget*>(tree))
                     return true;
             return false;
         }},
        {"The Layers tree does not allow selecting several layers at once",
         [](Context& c) {
             // The selection mode of the first Layers tree found decides the result; other tree
             // widgets in the window are ignored.
             for (QTreeWidget* tree : c.window.findChildren<QTreeWidget*>())
                 if (dynamic_cast<LayerTreeWidget*>(tree))
                     return tree->selectionMode() == QAbstractItemView::ExtendedSelection;
             return false;
         }},
        {"The full-resolution Quick Clip does not report that a streamed collection is required",
         [](Context& c) {
             // Expects a refusal with an explanation, which presumes that no streamed collection
             // is open in the window. The triangle is a valid area, so the shape itself gives no
             // cause to refuse.
             QString message;
             const std::vector<QPointF> triangle{{0.0, 0.0}, {10.0, 0.0}, {10.0, 10.0}};
             const bool clipped = tarvikClipStreamedSourcesFullResolution(c.window, triangle, true,
                                                                          QStringLiteral("Quick Clip"), message);
             return !clipped && !message.isEmpty();
         }},
    };
    return steps;
}

// Runs the steps in table order on the calling thread. On failure `error` holds the text of the
// failing step and the window stays as that step left it; on success `error` is empty and the
// editor is back on its default template.
bool tarvikRunTarvikAIActionSmokeTest(TarvikMainWindow& window, QString& error)
{
    AssistantChat* chat = tarvikAssistantChat(window);
    if (!window.assistantPanel || !chat) {
        error = QStringLiteral("The TarvikAI window is missing");
        return false;
    }
    TarvikAIActionSmokeContext context{window, *chat, *window.assistantPanel};

    // The operations may tell the user something in a message box as in
    // normal use; nobody is there to click, so each is closed and logged.
    QTimer answerer;
    // A modal message box runs its own event loop, and the timer fires inside it. Without this a
    // step that opens such a box would wait forever. The timer is local, so boxes are no longer
    // answered once the function returns.
    answerer.setInterval(50);
    QObject::connect(&answerer, &QTimer::timeout, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", ("TarvikAI action smoke test closed a message box: " + box.text()).toStdString());
            // A box that reports an escape button is ended with Cancel, so an offered action is
            // declined; a plain notice is ended with Ok.
            box.done(box.escapeButton() ? QMessageBox::Cancel : QMessageBox::Ok);
        });
    });
    answerer.start();

    for (const TarvikAIActionSmokeStep& step : tarvikAIActionSmokeSteps())
        if (!step.run(context)) {
            error = QString::fromUtf8(step.error);
            return false;
        }

    if (TarvikFlowEditor* editor = window.workflowEditor) {
        editor->loadDefaultTemplate();
        // Earlier steps switched Catalog mode on, so it is turned off again along with restoring
        // the template. The box may not exist, hence the test.
        if (editor->runWithCatalogBox())
            editor->runWithCatalogBox()->setChecked(false);
    }
    chat->setStatus(QStringLiteral("Not connected"), false);
    error.clear();
    return true;
}

} // namespace tarvik
