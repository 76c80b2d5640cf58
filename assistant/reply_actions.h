#pragma once
// What a finished assistant reply does: the text the user sees and the
// conversation keeps, and the program actions its markers name
// ("[[ACTION:name {json}]]", or a bare "ACTION:" line). Actions are carried
// out only when the user's latest message asked for execution, and only
// through the program's own tool names and its run setup; otherwise the
// reply stays a recommendation.

#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QString>

namespace tarvik {

class AssistantChat;
class TarvikMainWindow;

struct TarvikAIAction {
    QString name;     // lower case
    QJsonObject args; // empty when the marker has no object or it does not parse
};

// Appends one action per match of `pattern` in `text`, in order.
void collectTarvikAIActions(const QRegularExpression& pattern, const QString& text, QList<TarvikAIAction>& actions);

// A reply taken apart: the text to show (markers, leftovers of markers and
// reasoning removed), its actions, and whether it held marker syntax that
// gave no action.
struct TarvikAIReplyParts {
    QString text;
    QList<TarvikAIAction> actions;
    bool malformed = false;
};
TarvikAIReplyParts tarvikAIParseReply(const QString& reply);
// The user's message asks for something to be carried out.
bool tarvikAIAskedForExecution(const QString& latestUserMessage);

// With voice replies on, shows a finished reply as a voice note: the audio
// spoken while it streamed, or the whole reply rendered by the on-device
// voice. The live text bubble gives way to it. False when there is no audio
// (the reply is then shown as text).
bool tarvikAIPresentSpokenReply(TarvikMainWindow& window, const QString& text);

// Post-processes one complete reply: shows it, adds it to the conversation
// and carries out its actions when they were asked for.
void tarvikAIProcessReply(TarvikMainWindow& window, AssistantChat& chat, const QString& reply);
// Carries out one action; `message` is what the user is told. False when it
// was not carried out.
bool tarvikAIExecuteAction(TarvikMainWindow& window, AssistantChat& chat, const QString& name, const QJsonObject& args,
                           QString& message);
// `args` with "tools" replaced by the tools the user's words name, when they
// name any.
QJsonObject tarvikAIApplyRequestedTools(const AssistantChat& chat, const QJsonObject& args);

} // namespace tarvik
