/*
 * Turns a finished assistant reply into what the chat shows and what the program does.
 * tarvikAIProcessReply parses the reply into text and actions, shows the text as a voice note or a
 * bubble, adds it to the parallel roles and contents lists, and passes the actions to
 * tarvikAIExecuteAction if the latest user message asked for execution. Workflow runs and the
 * run_tool and run_standalone dialogs are queued on the event loop, so the action's message can be
 * posted before they start. Queued work holds the chat through a QPointer, because the chat may be
 * gone by then.
 */
#include "assistant/reply_actions.h"

#include <QAction>
#include <QTemporaryDir>
#include <QFile>
#include <QDir>
#include <QCheckBox>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <exception>

#include "assistant/assistant_chat.h"
#include "assistant/assistant_voice.h"
#include "assistant/device_voice.h"
#include "assistant/voice_audio.h"
#include "assistant/voice_note.h"
#include "assistant/chat_stream.h"
#include "assistant/flow_from_tools.h"
#include "assistant/request_intents.h"
#include "assistant/run_handoff.h"
#include "editor/flow_editor.h"
#include "window/assistant_window.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

const QRegularExpression& markerPattern()
{
    // The lazy brace group grows until a "}" is followed by the closing brackets, so nested
    // objects are captured whole: [[ACTION:run_tool {"tool":"DTM"}]] gives run_tool and
    // {"tool":"DTM"}. The dot does not match a newline, so a marker whose object spans lines is no
    // match here and ends up as leftover syntax in tarvikAIParseReply.
    static const QRegularExpression pattern(
        QStringLiteral("\\[\\[\\s*ACTION\\s*:\\s*([a-zA-Z0-9_]+)\\s*(\\{.*?\\})?\\s*\\]\\]"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression& fallbackPattern()
{
    // Without the multiline option ^ matches just the start of the text, so the \n alternative is
    // what finds an ACTION line further down. The brace group is greedy and takes everything up to
    // the last "}" on its line.
    static const QRegularExpression pattern(
        QStringLiteral("(?:^|\\n)\\s*ACTION\\s*:\\s*([a-zA-Z0-9_]+)\\s*(\\{[^\\n]*\\})?"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QString kConfirmRun =
    QStringLiteral("Confirm the run settings: which files, Catalog or one pass, and whether to write the report.");

QString latestUserMessage(const AssistantChat& chat)
{
    // roles and contents are read as pairs by index, so the search starts at the end of the
    // shorter list. With no user message, or empty lists, the result is an empty string.
    for (qsizetype i = std::min(chat.roles.size(), chat.contents.size()) - 1; i >= 0; --i)
        if (chat.roles.at(i) == QLatin1String("user"))
            return chat.contents.at(i);
    return {};
}

QStringList toolNames(const QString& text)
{
    // A run of separators counts as one cut, so "DTM, ;CHM" gives DTM and CHM. Pieces made of
    // blanks are dropped, and an input of separators alone gives an empty list, which
    // run_standalone reports as a missing name.
    static const QRegularExpression separators(QStringLiteral("[,;>|]+"));
    QStringList names;
    for (const QString& part : text.split(separators, Qt::SkipEmptyParts))
        if (!part.trimmed().isEmpty())
            names << part.trimmed();
    return names;
}

// One tool dialog of a deferred action; a tool that throws is stopped with
// its message and ends the list.
bool runToolSafely(TarvikMainWindow& window, AssistantChat& chat, const QString& tool, bool useCheckedInputs)
{
    // The cast gives both branches of the conditional the same pointer type. Message boxes belong
    // to the assistant window when there is one, otherwise to the main window.
    QWidget* parent = window.assistantWindow ? window.assistantWindow : static_cast<QWidget*>(&window);
    try {
        // An unset executeTool counts as a failure, which ends the list in deferTools just as a
        // tool returning false does.
        return chat.executeTool && chat.executeTool(window, tool, true, useCheckedInputs);
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        window.appendLog(QStringLiteral("TarvikAI standalone action stopped safely: ") + text);
        QMessageBox::critical(parent, QStringLiteral("TarvikAI"), text);
    } catch (...) {
        window.appendLog(QStringLiteral("TarvikAI standalone action stopped safely after an unexpected native exception."));
        QMessageBox::critical(parent, QStringLiteral("TarvikAI"),
                              QStringLiteral("The tool stopped safely after an unexpected error."));
    }
    return false;
}

void deferTools(TarvikMainWindow& window, AssistantChat& chat, const QStringList& tools, bool useCheckedInputs)
{
    // The chat can be destroyed before the timer fires or while one of the tools is running, so
    // the lambda tests this guard again before each tool. The window is the timer's context
    // object, so Qt drops the call if the window is destroyed first, and the raw pointer to it
    // needs no guard at the start.
    QPointer<AssistantChat> guard(&chat);
    TarvikMainWindow* w = &window;
    QTimer::singleShot(0, &window, [guard, w, tools, useCheckedInputs] {
        for (const QString& tool : tools)
            if (!guard || !runToolSafely(*w, *guard, tool, useCheckedInputs))
                break;
    });
}

// The run setup, then the workflow connected and run, then the report.
void scheduleRun(TarvikMainWindow& window, AssistantChat& chat, const QJsonObject& args, bool chmChain)
{
    QPointer<AssistantChat> guard(&chat);
    TarvikMainWindow* w = &window;
    // The zero timer lets tarvikAIExecuteAction return and its confirmation text be posted before
    // the setup opens. The order inside matters: the setup can cancel before the workflow is
    // touched, and a failed build posts its message and stops before anything is run.
    QTimer::singleShot(0, &window, [guard, w, args, chmChain] {
        if (!guard)
            return;
        // Captured values are const inside this lambda, so the steps below share a modifiable
        // copy. The catalog flag for the bubble and the report is read from this copy after the
        // setup has had it.
        QJsonObject plan = args;
        if (!tarvikAIShowRunSetup(*w, plan)) {
            guard->appendBubble(QStringLiteral("assistant"), QStringLiteral("Run cancelled; nothing was started."));
            return;
        }
        QString message;
        const bool ok = chmChain ? tarvikAIConfigureChmChain(*w, plan, message)
                                 : tarvikBuildFlowFromTools(*w, plan, message);
        if (!ok) {
            guard->appendBubble(QStringLiteral("assistant"), message);
            return;
        }
        // The page switch depends on the editor's own catalog state after the build, whereas the
        // bubble text and the report use the plan's flag.
        if (w->workflowEditor && w->workflowEditor->runWithCatalog())
            w->setManagerPage(1);
        const bool catalog = plan.value(QStringLiteral("catalog")).toBool();
        guard->appendBubble(QStringLiteral("assistant"), catalog ? QStringLiteral("Catalog execution and starting now.")
                                                               : QStringLiteral("Starting the TarvikFlow now."));
        tarvikAIRunFlowSafely(*w);
        // The chat may have been closed during the run, so the guard is tested again before the
        // report is posted to it.
        if (guard)
            tarvikAIReportRunResult(*w, *guard, catalog);
    });
}

} // namespace

bool tarvikAIPresentSpokenReply(TarvikMainWindow& window, const QString& text)
{
    AssistantVoice* voice = tarvikAssistantVoice(window);
    AssistantWindow* panel = window.assistantPanel;
    if (!voice || !voice->speaksReplies() || !panel || !panel->chatScroll)
        return false;
    QByteArray pcm;
    int rate = 0;
    // Audio gathered while the reply streamed is preferred, since the text then need not be
    // rendered a second time. An empty buffer leads to the on-device voice below.
    voice->takeReplyAudio(pcm, rate);
    if (pcm.isEmpty()) {
        // Nothing was gathered while the reply streamed: the on-device voice
        // renders the whole reply for its voice note.
        QTemporaryDir work(QDir(QDir::tempPath()).filePath(QStringLiteral("tarvik_reply_XXXXXX")));
        // An invalid temporary folder gives an empty path, which skips the reading. The samples
        // must be in pcm before the block ends, because QTemporaryDir deletes its folder when it
        // goes out of scope.
        const QString path = work.isValid() ? tarvikOnDeviceVoice().speakToWav(text, work.path()) : QString();
        if (!path.isEmpty()) {
            tarvikReadWav(path, pcm, rate);
            QFile::remove(path);
        }
    }
    if (pcm.isEmpty())
        return false;
    // The live bubble is removed only once there is audio to replace it. On the earlier false
    // returns it is left in place, and the caller shows the reply as text.
    if (panel->streamBubble && panel->streamBubbleIndex >= 0)
        panel->removeBubbleRow(panel->streamBubble);
    panel->streamBubble = nullptr;
    panel->streamBubbleIndex = -1;
    // A rate of zero or less, as when none was reported with the samples, is replaced by 16000.
    tarvikAIVoiceNote(panel->chatLayout, panel->chatScroll, pcm, rate > 0 ? rate : 16000, true, text);
    return true;
}

void collectTarvikAIActions(const QRegularExpression& pattern, const QString& text, QList<TarvikAIAction>& actions)
{
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        TarvikAIAction action;
        // The patterns ignore case, but tarvikAIExecuteAction compares names exactly against
        // lower-case strings, so "Run_Tool" has to become run_tool here.
        action.name = m.captured(1).toLower();
        const QString json = m.captured(2);
        if (!json.trimmed().isEmpty()) {
            const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
            if (doc.isObject())
                action.args = doc.object();
        }
        actions << action;
    }
}

TarvikAIReplyParts tarvikAIParseReply(const QString& reply)
{
    TarvikAIReplyParts parts;
    // Reasoning is stripped before the search for markers, so that an action the model merely
    // considered there is not picked up.
    QString text = tarvikAIStripThinking(reply, true);
    // Models may escape punctuation as in Markdown, and a backslash fits neither pattern. After
    // these four replacements [[ACTION\:run\_catalog]] reads [[ACTION:run_catalog]] and matches.
    text.replace(QLatin1String("\\:"), QLatin1String(":"));
    text.replace(QLatin1String("\\_"), QLatin1String("_"));
    text.replace(QLatin1String("\\{"), QLatin1String("{"));
    text.replace(QLatin1String("\\}"), QLatin1String("}"));
    collectTarvikAIActions(markerPattern(), text, parts.actions);
    // Bare ACTION lines count only when no bracketed marker was found, so a reply that uses both
    // forms does not carry out its request twice. Both forms are removed from the shown text
    // either way.
    if (parts.actions.isEmpty())
        collectTarvikAIActions(fallbackPattern(), text, parts.actions);
    text.remove(markerPattern());
    text.remove(fallbackPattern());
    // This test has to sit between the two removals: the valid markers are already gone, and the
    // broken ones are still there. [[ACTION run_tool]] lacks the colon, so it stays, sets the flag
    // and, with no action found, makes the reply malformed.
    const bool bracketSeen = text.contains(QLatin1String("[["));
    static const QRegularExpression leftover(QStringLiteral("\\[\\[[^\\]]*\\]\\]"));
    text.remove(leftover);
    // An opening "[[" that is still here has no simple closing pair, for example because the reply
    // was cut off. "Done. [[ACTION:run" becomes "Done." after the final trim.
    const qsizetype open = text.lastIndexOf(QLatin1String("[["));
    if (open >= 0)
        text.truncate(open);
    static const QRegularExpression blankRuns(QStringLiteral("\\n{3,}"));
    text.replace(blankRuns, QStringLiteral("\n\n"));
    parts.malformed = bracketSeen && parts.actions.isEmpty();
    parts.text = text.trimmed();
    return parts;
}

// One whole word anywhere in the message is enough: "please run it" passes, while "running" alone
// does not. The text is lowered first because the pattern is case-sensitive.
bool tarvikAIAskedForExecution(const QString& latestUserMessage)
{
    static const QRegularExpression asked(
        QStringLiteral("\\b(run|execute|start|perform|configure|open|apply|process|do it|go ahead)\\b"));
    return !latestUserMessage.isEmpty() && asked.match(latestUserMessage.toLower()).hasMatch();
}

// Tools found in the conversation take precedence over the model's: with args {"tools":"CHM"} and
// a user who wrote "run the dtm", the result holds "DTM" and keeps the other keys.
// tarvikAIRunOptions falls back to tools named by the assistant when no user message names one, so
// the override can come from there too. With no tools found, args come back unchanged.
QJsonObject tarvikAIApplyRequestedTools(const AssistantChat& chat, const QJsonObject& args)
{
    const QString tools =
        tarvikAIRunOptions(chat.roles, chat.contents).value(QStringLiteral("tools")).toString().trimmed();
    if (tools.isEmpty())
        return args;
    QJsonObject out = args;
    out.insert(QStringLiteral("tools"), tools);
    return out;
}

// Dispatches on the exact lower-case name. For queued work, true means that it was accepted, not
// that it finished; later outcomes reach the user through bubbles or message boxes. An unknown
// name changes nothing and returns false with a message.
bool tarvikAIExecuteAction(TarvikMainWindow& window, AssistantChat& chat, const QString& name, const QJsonObject& args,
                           QString& message)
{
    // A missing "tools" key, or one that is not a string, reads as empty, the same as no tools.
    auto toolsOf = [](const QJsonObject& o) { return o.value(QStringLiteral("tools")).toString().trimmed(); };
    if (name == QLatin1String("open_tarvikflow")) {
        window.showWorkflowEditor();
        message = QStringLiteral("Opened TarvikFlow.");
        return true;
    }
    if (name == QLatin1String("configure_full_pipeline")) {
        window.showWorkflowEditor();
        // The model's args are not used here; the plan comes from the conversation. If it names no
        // tools, the default template is loaded instead of a workflow built to order.
        const QJsonObject options = tarvikAIRunOptions(chat.roles, chat.contents);
        if (toolsOf(options).isEmpty()) {
            if (!window.workflowEditor) {
                message = QStringLiteral("TarvikFlow editor is unavailable.");
                return false;
            }
            window.workflowEditor->loadDefaultTemplate();
            message = QStringLiteral("Prepared the standard ALS TarvikFlow template for review.");
            return true;
        }
        return tarvikBuildFlowFromTools(window, options, message);
    }
    if (name == QLatin1String("configure_tarvikflow"))
        return tarvikBuildFlowFromTools(window, tarvikAIApplyRequestedTools(chat, args), message);
    if (name == QLatin1String("run_chm_pipeline")) {
        // Arguments from the model are used as they come; an empty object is replaced by settings
        // read from the conversation. The last argument selects the CHM chain builder instead of
        // the general one.
        scheduleRun(window, chat, args.isEmpty() ? tarvikAIRunSettings(chat.roles, chat.contents) : args, true);
        message = kConfirmRun;
        return true;
    }
    if (name == QLatin1String("run_tarvikflow")) {
        QJsonObject obj = args;
        static const QRegularExpression existing(
            QStringLiteral("\\b(existing|current|open|already[- ]configured)\\s+(workflow|flow|graph|tarvikflow)\\b|\\b("
                           "workflow|flow|graph|tarvikflow)\\s+(already\\s+open|already\\s+configured)\\b"),
            QRegularExpression::CaseInsensitiveOption);
        // Wording such as "run the current workflow" or "the flow already open" means the graph in
        // the editor. This is taken from the user's words, so the model's "existing" flag does not
        // decide alone.
        const bool existingMeant = existing.match(latestUserMessage(chat).toLower()).hasMatch();
        if (!existingMeant)
            obj = tarvikAIApplyRequestedTools(chat, obj);
        // An empty tool list is kept only when both the flag and the user's words mean the open
        // workflow. Otherwise the conversation's options replace the whole object, so tools named
        // in an earlier message can still turn this into a new build.
        if (toolsOf(obj).isEmpty() && !(obj.value(QStringLiteral("existing")).toBool() && existingMeant))
            obj = tarvikAIRunOptions(chat.roles, chat.contents);
        if (toolsOf(obj).isEmpty()) {
            if (!existingMeant) {
                message = QStringLiteral("Which product or tool should I run?");
                return false;
            }
            QPointer<AssistantChat> guard(&chat);
            TarvikMainWindow* w = &window;
            // The open workflow runs as it stands, without the run setup or a rebuild. Whether the
            // report treats it as a Catalog run is read from the editor afterwards, as there is no
            // plan to ask.
            QTimer::singleShot(0, &window, [guard, w] {
                tarvikAIRunFlowSafely(*w);
                if (guard)
                    tarvikAIReportRunResult(*w, *guard, w->workflowEditor && w->workflowEditor->runWithCatalog());
            });
            message = QStringLiteral("Starting the workflow that is already open.");
            return true;
        }
        // Overrides a catalog value that the model or the conversation supplied; run_catalog below
        // is the action that sets it to true.
        obj.insert(QStringLiteral("catalog"), false);
        scheduleRun(window, chat, obj, false);
        message = kConfirmRun;
        return true;
    }
    if (name == QLatin1String("run_catalog")) {
        QJsonObject obj = tarvikAIApplyRequestedTools(chat, args);
        if (toolsOf(obj).isEmpty())
            obj = tarvikAIRunOptions(chat.roles, chat.contents);
        obj.insert(QStringLiteral("catalog"), true);
        scheduleRun(window, chat, obj, false);
        message = kConfirmRun;
        return true;
    }
    if (name == QLatin1String("show_3d")) {
        window.show3DView(false);
        message = QStringLiteral("3D view opened.");
        return true;
    }
    if (name == QLatin1String("show_2d")) {
        window.showMapView(false);
        message = QStringLiteral("2D view opened.");
        return true;
    }
    if (name == QLatin1String("open_tool") || name == QLatin1String("run_tool")) {
        const QString tool = args.value(QStringLiteral("tool")).toString().trimmed();
        if (tool.isEmpty()) {
            message = QStringLiteral("Missing tool name.");
            return false;
        }
        // open_tool calls its tool before returning, so its message is posted afterwards. run_tool
        // queues the tool, so its message is posted first, and it passes false for
        // useCheckedInputs.
        if (name == QLatin1String("open_tool")) {
            runToolSafely(window, chat, tool, true);
            message = QStringLiteral("Opened ") + tool + QStringLiteral(" for review.");
        } else {
            deferTools(window, chat, {tool}, false);
            message = QStringLiteral("Opening ") + tool + QStringLiteral(" so you can confirm its parameters.");
        }
        return true;
    }
    if (name == QLatin1String("run_standalone")) {
        QString text = toolsOf(args);
        if (text.isEmpty())
            text = args.value(QStringLiteral("tool")).toString();
        const QStringList names = toolNames(text);
        if (names.isEmpty()) {
            message = QStringLiteral("Missing standalone tool name.");
            return false;
        }
        deferTools(window, chat, names, true);
        message = names.size() == 1
                      ? QStringLiteral("Opening ") + names.first() + QStringLiteral(" so you can confirm its parameters.")
                      : QStringLiteral("Opening the requested Standalone tools one at a time.");
        return true;
    }
    message = QStringLiteral("Unsupported TarvikAI action: ") + name;
    return false;
}

void tarvikAIProcessReply(TarvikMainWindow& window, AssistantChat& chat, const QString& reply)
{
    const TarvikAIReplyParts parts = tarvikAIParseReply(reply);
    AssistantWindow* panel = window.assistantPanel;
    const QString question = latestUserMessage(chat);
    if (parts.text.isEmpty()) {
        // A reply that was only a marker leaves no empty bubble behind.
        if (panel && panel->streamBubble && panel->streamBubbleIndex >= 0)
            panel->removeBubbleRow(panel->streamBubble);
    } else {
        // An echoed question is shown as text and not offered to the voice. For other replies a
        // bubble is added only when no voice note could be made.
        const bool echo = tarvikAIReplyEchoesQuestion(parts.text, question);
        if (!echo && !tarvikAIPresentSpokenReply(window, parts.text))
            chat.appendBubble(QStringLiteral("assistant"), parts.text);
        else if (echo)
            chat.appendBubble(QStringLiteral("assistant"), parts.text);
        // Both lists must grow together, since readers pair them by index. This happens before the
        // actions are carried out, so tarvikAIRunOptions can find tools named in this very reply
        // when the user has named none. The notice about an echo is just a bubble and does not
        // enter the conversation.
        chat.roles << QStringLiteral("assistant");
        chat.contents << parts.text;
        chat.appendChatLog(QStringLiteral("assistant"), parts.text);
        if (echo)
            chat.appendBubble(QStringLiteral("assistant"),
                              QStringLiteral("That reply repeated your question instead of answering it; the smallest "
                                             "local models do this. Phi-4 Mini (3.8B) or Qwen 3 (4B) under Local "
                                             "models... answer reliably, and a connected provider is stronger still. "
                                             "I did not read the echo aloud."));
    }
    // Every later message opens a bubble of its own below the reply.
    if (panel) {
        panel->streamBubble = nullptr;
        panel->streamBubbleIndex = -1;
    }

    const bool asked = tarvikAIAskedForExecution(question);
    if (!parts.actions.isEmpty() && !asked) {
        chat.appendBubble(QStringLiteral("assistant"),
                          QStringLiteral("I kept this as a recommendation because you did not explicitly request "
                                         "execution. Say 'run it' when you want Tarvik to start."));
        return;
    }
    // malformed implies an empty action list, so without tools in the conversation the code falls
    // through to a loop with nothing to do.
    if (parts.malformed && asked) {
        const QJsonObject options = tarvikAIRunOptions(chat.roles, chat.contents);
        if (!options.value(QStringLiteral("tools")).toString().isEmpty()) {
            window.appendLog(QStringLiteral("TarvikAI: the model returned malformed action syntax; running the plan "
                                            "derived from the conversation instead."));
            tarvikAIStartRequestedPlan(window, chat, options);
            return;
        }
    }
    // A failed action does not stop the ones after it; its message is posted like the others.
    for (const TarvikAIAction& action : parts.actions) {
        QString message;
        tarvikAIExecuteAction(window, chat, action.name, action.args, message);
        chat.appendBubble(QStringLiteral("assistant"), message);
    }
}

} // namespace tarvik
