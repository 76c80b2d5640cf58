#pragma once
// TarvikAI's chat: the connection check of the selected provider, the
// remembered keys, sending a message with its history, the streamed answer
// in one live bubble, failures with their retries, the conversation log and
// the export. It drives the widgets of the assistant window and keeps the
// conversation; the decisions live in the free functions it calls.

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace tarvik {

class AssistantWindow;
class TarvikMainWindow;

class AssistantChat : public QObject {
public:
    explicit AssistantChat(TarvikMainWindow& window);

    // The network the requests go through (tarvikAINetwork); tests hand in
    // one that reaches their local fake.
    QNetworkAccessManager* network = nullptr;
    // Waits between retries are multiplied by this (tests shorten them);
    // the status texts always name the real wait.
    double retryWaitScale = 1.0;
    // No data for this long aborts a chat transfer.
    int chatTransferTimeoutMs = 180000;

    // The system prompt and the compiled answers (tests replace them), the
    // run confirmation and what a finished reply does.
    std::function<QString()> systemPrompt;
    std::function<QString(const QString& message)> compiledAnswer;
    std::function<bool(const QString& message, bool showUserBubble)> runConfirmation;
    std::function<void(const QString& reply)> processReply;
    // Starts the run a question that also asked for its product named (the
    // run options of the conversation).
    std::function<void(const QJsonObject& options)> startRequestedPlan;
    // When the assistant last reported the end of a run it started (ms since
    // the epoch; 0 when none); the project context tells the model.
    qint64 lastRunFinishedMs = 0;
    // Runs one processing tool by its display name (the tool runner; tests
    // replace it): true when it ran.
    std::function<bool(TarvikMainWindow& window, const QString& tool, bool interactive, bool useCheckedInputs)>
        executeTool;

    // Sees every status-line text as it is set.
    std::function<void(const QString& text, bool connected)> statusListener;

    // --- Conversation state ---------------------------------------------------------
    QStringList roles;
    QStringList contents;
    QStringList pendingMessages;
    QString lastUserMessage;
    bool busy = false;
    bool stopRequested = false;
    QPointer<QNetworkReply> currentReply;
    std::function<void(int attempt)> sendRequest;
    QByteArray errorBody;
    QByteArray lineBuffer;
    // The current attempt's stream carried its provider's end mark.
    bool streamEnded = false;
    // Every byte of a successful reply, so a reply that streamed nothing is
    // read whole.
    QByteArray replyBody;
    QString replyText;
    bool echoDetected = false;

    // --- Providers and keys -----------------------------------------------------------
    void setStatus(const QString& text, bool connected);
    void connectProvider(bool openList);
    void restoreProviderSettings();
    void onProviderChanged();
    void setRememberKey(bool ticked);
    void setModel(const QString& text);

    // --- Messages and replies ---------------------------------------------------------
    void sendMessage(const QString& text, bool showUserBubble);
    void stop();
    void clearConversation();
    void appendBubble(const QString& role, const QString& text);
    void appendChatLog(const QString& role, const QString& text);
    void setThinking(bool on);
    // A streamed answer starts: thinking shown, one live bubble to come.
    void beginStream();
    // A fragment of the streamed answer; the live bubble shows what of the
    // reply so far may be seen (markers and reasoning left out).
    void renderStream(const QString& fragment);
    void finishStream();

    // --- Export -------------------------------------------------------------------------
    void exportChat();
    // Writes the conversation to `chosen` (".txt" added without a suffix).
    bool exportChatTo(const QString& chosen);

private:
    TarvikMainWindow& window_;
    AssistantWindow* panel_ = nullptr;

    QString providerId() const;
    QString keyText() const;
    void setBusy(bool on);
    void onModelsListed(QNetworkReply* reply, const QString& id, const QString& statusName, const QString& model,
                        bool openList);
    void onOllamaModelsListed(QNetworkReply* reply, bool openList);
    void onStreamData(QNetworkReply* reply, const QString& id);
    void onReplyFinished(QNetworkReply* reply, const QString& id, const QString& model, int attempt);
    void endStreamState();
    void answerLocally(const QString& message, const QString& answer, bool showUserBubble);
};

// Creates the chat for the window's assistant panel and registers its
// operations (connect, models, send, stop, export).
void tarvikInstallAssistant(TarvikMainWindow& window);
// Names the installed voice tools on the panel: the "Local voice tools..."
// tooltip, the Whisper and Piper engine labels, and Whisper as the voice
// input once it is installed unless the user chose another engine.
void tarvikRefreshAssistantVoiceTools(AssistantWindow& panel);
// The installed chat; null before tarvikInstallAssistant.
AssistantChat* tarvikAssistantChat(TarvikMainWindow& window);

} // namespace tarvik
