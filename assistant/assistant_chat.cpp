/*
 * Runs the conversation between the assistant panel and a model provider. A message is first
 * offered to the fixed biomass text, the run confirmation and the compiled answers; if none takes
 * it, it is posted to the provider together with the history, kept in the parallel lists roles and
 * contents. Arriving bytes are split into lines, collected in replyText and drawn as they grow,
 * and the end of the reply decides between finishing, retrying and reporting a failure. The busy
 * flag guards this cycle: messages with their own text that arrive meanwhile wait in
 * pendingMessages. Installation creates one chat object per window and connects it to the window's
 * commands and the panel's widgets.
 */
#include "assistant/assistant_chat.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "assistant/assistant_keys.h"
#include "assistant/assistant_voice.h"
#include "assistant/assistant_providers.h"
#include "assistant/local_models.h"
#include "assistant/voice_tools.h"
#include "assistant/voice_tools_dialog.h"
#include "assistant/chat_log.h"
#include "assistant/chat_stream.h"
#include "assistant/reply_actions.h"
#include "assistant/request_intents.h"
#include "assistant/run_handoff.h"
#include "assistant/system_prompt.h"
#include "runtime/atomic_file.h"
#include "tools/run_frame.h"
#include "window/assistant_window.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// The constructor gives the chat this object name and tarvikAssistantChat searches the window's
// children for it, so both have to use the same constant.
const char* const kChatObjectName = "TarvikAIChat";

QSettings appSettings()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
}

// Each array element becomes one paragraph. Neighbouring string literals are joined by the
// compiler, so a comma lost between two elements would silently merge their paragraphs.
const char* const kBiomassAnswer[] = {
    "Tarvik has no built-in calibrated biomass equation, so it will not invent biomass from a point cloud alone. "
    "Biomass is instead modelled in the area-based way: measure your plots in the field, run Cloud Metrics so every "
    "plot has its metrics (Grid Metrics supplies the predictors), then open ALS Area-Based Modeling & Mapping to fit, "
    "validate and map the model. That tool reports the prediction and its uncertainty per cell, and it is the "
    "supported route to a biomass map.",
    "For crown volume, use Individual Tree Metrics after tree segmentation with tree IDs and suitable normalized "
    "heights. Enable Compute alpha volume and select Balanced or Detailed mode; Fast mode skips it. The "
    "implementation uses a regularized 3D alpha shape, with an alpha-radius default of 0.75 m. Check volume validity "
    "and the alpha-shape success flag; point coverage and alpha radius affect the result. This is crown-envelope "
    "volume, not solid wood volume or biomass.",
    "P2R + Subcircle creates a CHM. Direct TIN normalizes point heights. Li tree segmentation assigns trees. None of "
    "these is a crown-volume or stem-volume method. Any earlier reply assigning them those roles was incorrect.",
    "A biomass model still needs a response measured in the field, calibrated for the species, region and "
    "measurements: the tools fit and map your model, they do not supply one. No processing has been run."};

QString biomassAnswer()
{
    QStringList paragraphs;
    for (const char* p : kBiomassAnswer)
        paragraphs << QString::fromUtf8(p);
    return paragraphs.join(QStringLiteral("\n\n"));
}

// Expects text already in lower case, since the comparison is case-sensitive. It matches anywhere
// in the message, so "map the aboveground biomass" gets the fixed answer and does not reach a
// model.
bool asksAboutBiomass(const QString& lower)
{
    for (const char* word : {"biomass", "crown volume", "crown_volume", "alpha shape", "alphashape", "alpha-shape"})
        if (lower.contains(QLatin1String(word)))
            return true;
    return false;
}

} // namespace

// The window is the Qt parent, so it deletes the chat, and the search for a direct child in
// tarvikAssistantChat can find it.
AssistantChat::AssistantChat(TarvikMainWindow& window) : QObject(&window), window_(window), panel_(window.assistantPanel)
{
    setObjectName(QString::fromLatin1(kChatObjectName));
    network = new QNetworkAccessManager(this);
    // These hooks are the chat's links to the rest of the program. The prompt hook reads
    // lastRunFinishedMs when it is called, so each request sees the current value and not the one
    // from construction.
    systemPrompt = [this] { return tarvikAISystemPrompt(window_, lastRunFinishedMs); };
    compiledAnswer = tarvikAICompiledAnswer;
    executeTool = tarvikExecuteProcessingTool;
    runConfirmation = [this](const QString& message, bool showUserBubble) {
        return tarvikAIIsRunConfirmation(window_, *this, message, showUserBubble);
    };
    startRequestedPlan = [this](const QJsonObject& plan) { tarvikAIStartRequestedPlan(window_, *this, plan); };
    processReply = [this](const QString& reply) { tarvikAIProcessReply(window_, *this, reply); };
}

// Reads the data stored with the selected item, not its visible label. Without a panel or provider
// list the answer is the local provider, which needs no key.
QString AssistantChat::providerId() const
{
    return panel_ && panel_->providerCombo ? panel_->providerCombo->currentData().toString() : QStringLiteral("ollama");
}

QString AssistantChat::keyText() const
{
    return panel_ && panel_->apiKeyEdit ? panel_->apiKeyEdit->text().trimmed() : QString();
}

void AssistantChat::setStatus(const QString& text, bool connected)
{
    if (!panel_ || !panel_->statusLabel)
        return;
    panel_->statusLabel->setText(text);
    panel_->statusLabel->setStyleSheet(tarvikAIStatusStyle(text, connected));
    if (statusListener)
        statusListener(text, connected);
}

// The disabled button is just the visible side of the state. Messages can also come from other
// callers, so sendMessage checks busy itself.
void AssistantChat::setBusy(bool on)
{
    busy = on;
    if (panel_) {
        panel_->answerRunning = on;
        panel_->sendButton->setEnabled(!on);
    }
}

// --- Providers and keys -------------------------------------------------------------

void AssistantChat::connectProvider(bool openList)
{
    if (!panel_ || !panel_->providerCombo || !panel_->modelCombo)
        return;
    // The id is taken once at the start. The reply arrives later, when another provider may be
    // selected, and its handler compares against the provider it was asked for.
    const QString id = providerId();
    AssistantRequest request;
    QString error;
    if (id == QLatin1String("ollama")) {
        setStatus(QStringLiteral("Checking Ollama..."), false);
        if (!tarvikAIModelListRequest(id, QString(), QString(), request, error)) {
            setStatus(QStringLiteral("Not connected \u2014 Ollama is unavailable: ") + error, false);
            return;
        }
        // The local server gets 4 seconds to answer, the remote providers below get 10. The chat
        // is the context object of the connection, so the handler is not called once the chat is
        // gone.
        QNetworkReply* reply = network->get(tarvikAINetworkRequest(request, 4000));
        connect(reply, &QNetworkReply::finished, this,
                [this, reply, openList] { onOllamaModelsListed(reply, openList); });
        return;
    }
    const AssistantProvider* provider = tarvikAIProvider(id);
    const QString statusName = tarvikAIStatusName(id);
    // The provider's default model is filled in just when the field is empty, so a name the user
    // typed is kept. An unknown id gives no provider and leaves the field alone.
    if (panel_->modelCombo->currentText().trimmed().isEmpty() && provider && *provider->defaultModel)
        panel_->modelCombo->setEditText(QString::fromUtf8(provider->defaultModel));
    const QString key = keyText();
    // A custom endpoint may work without a key, so it is let through here and has to name an
    // address instead.
    if (key.isEmpty() && id != QLatin1String("custom")) {
        setStatus(QStringLiteral("Not connected \u2014 ") + statusName + QStringLiteral(" API key required"), false);
        return;
    }
    const QString endpoint = panel_->endpointEdit ? panel_->endpointEdit->text().trimmed() : QString();
    if (id == QLatin1String("custom") && endpoint.isEmpty()) {
        setStatus(QStringLiteral("Not connected \u2014 custom endpoint required"), false);
        return;
    }
    if (!tarvikAIModelListRequest(id, key, endpoint, request, error)) {
        setStatus(QStringLiteral("Not connected \u2014 ") + statusName + QStringLiteral(" verification failed: ") + error,
                  false);
        return;
    }
    setStatus(QStringLiteral("Checking ") + statusName + QStringLiteral("..."), false);
    // The model name is read before the request goes out, because filling the list with the answer
    // clears the field.
    const QString model = panel_->modelCombo->currentText().trimmed();
    QNetworkReply* reply = network->get(tarvikAINetworkRequest(request, 10000));
    connect(reply, &QNetworkReply::finished, this, [this, reply, id, statusName, model, openList] {
        onModelsListed(reply, id, statusName, model, openList);
    });
}

void AssistantChat::onModelsListed(QNetworkReply* reply, const QString& id, const QString& statusName,
                                   const QString& model, bool openList)
{
    // Everything needed is read first and the reply is then released, so each early return below
    // leaves nothing behind.
    const QByteArray body = reply->readAll();
    const bool failed = reply->error() != QNetworkReply::NoError;
    const QString errorString = reply->errorString();
    reply->deleteLater();
    // The user may have switched provider while the request was running. A late answer must not
    // fill the new provider's list or change its status.
    if (providerId() != id)
        return;
    if (failed) {
        // Keys are removed before the text is shortened. The other way round, a key cut in two by
        // the limit would no longer match and its first part would be shown.
        QString message =
            tarvikAIRedactKeys(tarvikAIModelListError(body, errorString), panel_->apiKeyEdit->text()).simplified();
        // 177 characters plus three dots make exactly the limit of 180.
        if (message.size() > 180)
            message = message.left(177) + QStringLiteral("...");
        setStatus(QStringLiteral("Not connected \u2014 ") + statusName + QStringLiteral(" verification failed") +
                      (message.isEmpty() ? QString() : QStringLiteral(": ") + message),
                  false);
        return;
    }
    QStringList names = tarvikAIListedModels(id, body);
    names.removeDuplicates();
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    panel_->modelCombo->clear();
    panel_->modelCombo->addItems(names);
    // The earlier name is put back even if the provider did not list it, so a model typed by hand
    // survives a connection check.
    if (!model.isEmpty())
        panel_->modelCombo->setEditText(model);
    if (openList)
        panel_->modelCombo->showPopup();
    const QString current = panel_->modelCombo->currentText().trimmed();
    setStatus(QStringLiteral("Connected to %1%2")
                  .arg(statusName, current.isEmpty() ? QString() : QStringLiteral(" \u2014 ") + current),
              true);
    // The model is saved under a name that includes the provider id, so every provider keeps its
    // own last choice. restoreProviderSettings reads the same entry.
    if (!current.isEmpty())
        appSettings().setValue(QStringLiteral("tarvikAI/model_") + id, current);
}

void AssistantChat::onOllamaModelsListed(QNetworkReply* reply, bool openList)
{
    const QByteArray body = reply->readAll();
    const QNetworkReply::NetworkError error = reply->error();
    reply->deleteLater();
    if (providerId() != QLatin1String("ollama"))
        return;
    // Qt can report an expired transfer timeout as a cancelled operation, so both errors mean that
    // the server did not answer in time. Other errors, such as a refused connection, are reported
    // below as unavailable.
    if (error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError) {
        setStatus(QStringLiteral("Not connected \u2014 Ollama is not responding"), false);
        return;
    }
    if (error != QNetworkReply::NoError) {
        setStatus(QStringLiteral("Not connected \u2014 Ollama is unavailable"), false);
        return;
    }
    const QStringList names = tarvikAIOllamaModels(body);
    const QString previous = panel_->modelCombo->currentText().trimmed();
    panel_->modelCombo->clear();
    panel_->modelCombo->addItems(names);
    if (names.isEmpty()) {
        if (!previous.isEmpty())
            panel_->modelCombo->setEditText(previous);
    } else {
        // Unlike the remote list, a name that is not installed is not kept here. With "a" and "b"
        // installed, a previous "b" gives index 1, while an unknown "x" gives -1 and falls back to
        // the first entry.
        const qsizetype kept = names.indexOf(previous);
        panel_->modelCombo->setCurrentIndex(previous.isEmpty() || kept < 0 ? 0 : static_cast<int>(kept));
    }
    if (openList)
        panel_->modelCombo->showPopup();
    const QString model = panel_->modelCombo->currentText().trimmed();
    if (model.isEmpty())
        setStatus(QStringLiteral("No local models are installed yet - press Local models... to download one, or run: "
                                 "ollama pull llama3.2"),
                  false);
    else
        setStatus(QStringLiteral("Connected locally \u2014 %1").arg(model), true);
}

// Fills the fields from what was saved for the selected provider. It has to run after
// onProviderChanged, which empties the model list and would wipe the name set here.
void AssistantChat::restoreProviderSettings()
{
    if (!panel_)
        return;
    const QString id = providerId();
    QSettings settings = appSettings();
    const QString model = settings.value(QStringLiteral("tarvikAI/model_") + id).toString();
    if (!model.isEmpty())
        panel_->modelCombo->setEditText(model);
    // A saved endpoint fills an empty field and does not replace an address that is already there.
    if (id == QLatin1String("custom") && panel_->endpointEdit->text().trimmed().isEmpty())
        panel_->endpointEdit->setText(settings.value(QStringLiteral("tarvikAI/endpoint")).toString());
    if (id == QLatin1String("ollama"))
        return;
    // With the box unticked the field is emptied, so the key of the provider selected before does
    // not stay in place and go to the new one.
    panel_->apiKeyEdit->setText(panel_->rememberKeyCheck->isChecked() ? tarvikAIReadKey(id) : QString());
    if (keyText().isEmpty()) {
        const AssistantProvider* provider = tarvikAIProvider(id);
        setStatus(QStringLiteral("Not connected \u2014 enter the %1 API key and click Connect")
                      .arg(provider ? QString::fromUtf8(provider->label) : id),
                  false);
        return;
    }
    // The connection check waits 300 ms and looks at the selection again, so a provider that was
    // merely passed while moving through the list is not contacted.
    QTimer::singleShot(300, this, [this, id] {
        if (providerId() == id)
            connectProvider(false);
    });
}

void AssistantChat::onProviderChanged()
{
    if (!panel_)
        return;
    const QString id = providerId();
    // The local provider takes no key, so the field is locked for it. The endpoint widgets are
    // shown for the custom provider alone.
    panel_->apiKeyEdit->setEnabled(id != QLatin1String("ollama"));
    panel_->apiKeyEdit->setPlaceholderText(tarvikAIKeyPlaceholder(id));
    const bool custom = id == QLatin1String("custom");
    panel_->endpointEdit->setEnabled(custom);
    panel_->endpointEdit->setVisible(custom);
    panel_->endpointLabel->setVisible(custom);
    panel_->modelCombo->clear();
    setStatus(QStringLiteral("Not connected"), false);
    // Delayed until the current handler has returned. By then restoreProviderSettings has put the
    // saved model in the field, and the list handler can select it if it is installed.
    if (id == QLatin1String("ollama"))
        QTimer::singleShot(0, this, [this] { connectProvider(false); });
}

// Ticking stores the key now in the field for the selected provider. Unticking deletes the stored
// keys of the whole provider list, not just the selected one; the text in the field stays usable
// for this session.
void AssistantChat::setRememberKey(bool ticked)
{
    appSettings().setValue(QStringLiteral("tarvikAI/rememberKey"), ticked);
    if (ticked) {
        const QString key = keyText();
        if (!key.isEmpty())
            tarvikAIStoreKey(providerId(), key);
        return;
    }
    // Providers without a stored key (the local one) are passed over.
    for (const AssistantProvider& provider : tarvikAIProviders())
        tarvikAIDeleteKey(QString::fromLatin1(provider.id));
}

void AssistantChat::setModel(const QString& text)
{
    const QString model = text.trimmed();
    // An empty text is ignored, so a cleared model field does not overwrite the saved name.
    if (!model.isEmpty())
        appSettings().setValue(QStringLiteral("tarvikAI/model_") + providerId(), model);
}

// --- Messages -------------------------------------------------------------------------

void AssistantChat::appendBubble(const QString& role, const QString& text)
{
    // A message of the user's starts a new reply, spoken from its start.
    if (role == QLatin1String("user"))
        if (AssistantVoice* voice = tarvikAssistantVoice(window_))
            voice->resetSpokenReply();
    if (panel_)
        panel_->appendBubble(role, text);
}

// The log takes more kinds of entry than the history: "retry" and "error" are written here but not
// added to roles and contents, so they are not sent to a model.
void AssistantChat::appendChatLog(const QString& role, const QString& text)
{
    tarvikAIAppendChatLog(window_.assistantLogPath, role, text);
}

// Handles a message that needs no model. Question and answer still enter the history, so a later
// request to a provider carries them as context.
void AssistantChat::answerLocally(const QString& message, const QString& answer, bool showUserBubble)
{
    if (showUserBubble)
        appendBubble(QStringLiteral("user"), message);
    // Entry i of roles belongs to entry i of contents. Every addition has to extend both lists,
    // otherwise later turns would be sent under the wrong speaker.
    roles << QStringLiteral("user");
    contents << message;
    appendChatLog(QStringLiteral("user"), message);
    appendBubble(QStringLiteral("assistant"), answer);
    roles << QStringLiteral("assistant");
    contents << answer;
    appendChatLog(QStringLiteral("assistant"), answer);
    if (panel_)
        panel_->messageEdit->clear();
}

// An empty text means that the message is taken from the input field, which is how the send
// command calls it. Local answers are tried before the model and key are checked, so they work
// without any provider set up.
void AssistantChat::sendMessage(const QString& text, bool showUserBubble)
{
    if (!panel_)
        return;
    QString message = text.trimmed();
    if (message.isEmpty())
        message = panel_->messageEdit->toPlainText().trimmed();
    if (message.isEmpty())
        return;
    lastUserMessage = message;
    // A message passed in as text is queued while an answer is running. One that came from the
    // input field is left there for the user to send again.
    if (busy) {
        if (text.trimmed().isEmpty())
            return;
        pendingMessages << message;
        window_.setStatus(QStringLiteral("Queued - TarvikAI is still answering, this message is next"), 0);
        return;
    }
    if (asksAboutBiomass(message.toLower())) {
        answerLocally(message, biomassAnswer(), showUserBubble);
        return;
    }
    // The hook returns true when it has dealt with the message itself. Nothing is then added to
    // the history here; just the input field is cleared.
    if (runConfirmation && runConfirmation(message, showUserBubble)) {
        panel_->messageEdit->clear();
        return;
    }
    if (compiledAnswer) {
        // An empty string means that no compiled answer fits, and the message goes on to the
        // provider.
        const QString answer = compiledAnswer(message);
        if (!answer.isEmpty()) {
            answerLocally(message, answer, showUserBubble);
            // A question that also asks for the product gets its run set up.
            if (tarvikAIIsExplicitRequest(message.toLower())) {
                // Read after answerLocally, so the history already ends with this question and its
                // answer. If the options name no tools, the user is asked for the files and no run
                // is started.
                const QJsonObject options = tarvikAIRunOptions(roles, contents);
                if (options.value(QStringLiteral("tools")).toString().trimmed().isEmpty())
                    appendBubble(QStringLiteral("assistant"),
                                 QStringLiteral("Tell me which of the loaded LAS/LAZ files to use and I will set the "
                                                "run up."));
                else if (startRequestedPlan)
                    startRequestedPlan(options);
            }
            return;
        }
    }

    AssistantChatInput input;
    input.providerId = providerId();
    input.model = panel_->modelCombo->currentText().trimmed();
    input.key = keyText();
    input.endpoint = panel_->endpointEdit->text().trimmed();
    // The model and key checks come before the history is touched. A message refused here leaves
    // no trace in it, and the input field keeps its text for another try.
    if (input.model.isEmpty()) {
        QMessageBox::information(panel_, QStringLiteral("TarvikAI"), QStringLiteral("Select or enter an AI model first."));
        return;
    }
    const AssistantProvider* provider = tarvikAIProvider(input.providerId);
    if (provider && provider->keyRequired && input.key.isEmpty()) {
        QMessageBox::information(panel_, QStringLiteral("TarvikAI"),
                                 QStringLiteral("Enter your API key for the selected provider."));
        return;
    }

    if (showUserBubble)
        appendBubble(QStringLiteral("user"), message);
    roles << QStringLiteral("user");
    contents << message;
    appendChatLog(QStringLiteral("user"), message);
    panel_->messageEdit->clear();
    // From here on the chat counts as busy. Each early return below has to undo both calls, or
    // every later message would be queued behind an answer that does not come.
    setBusy(true);
    setThinking(true);

    if (input.providerId == QLatin1String("custom") && input.endpoint.isEmpty()) {
        setBusy(false);
        setThinking(false);
        setStatus(QStringLiteral("Endpoint required"), false);
        QMessageBox::information(panel_, QStringLiteral("TarvikAI"),
                                 QStringLiteral("Enter a custom OpenAI-compatible chat-completions endpoint."));
        return;
    }
    // The prompt is built anew for each message. The history copied next already ends with the
    // current message, which was added above.
    input.systemPrompt = systemPrompt ? systemPrompt() : QString();
    input.roles = roles;
    input.contents = contents;
    AssistantRequest request;
    QString error;
    if (!tarvikAIChatRequest(input, request, error)) {
        // An address the settings or the user gave that a key must not go to:
        // nothing is sent.
        setBusy(false);
        setThinking(false);
        setStatus(QStringLiteral("Request failed - ") + error, false);
        QMessageBox::information(panel_, QStringLiteral("TarvikAI"),
                                 QStringLiteral("The request was not sent: ") + error + QLatin1Char('.'));
        return;
    }
    // Clears the text of the previous reply and opens the streaming state; renderStream draws
    // nothing while the bubble index is negative.
    beginStream();
    const QNetworkRequest networkRequest = tarvikAINetworkRequest(request, chatTransferTimeoutMs);
    const QByteArray body = request.body;
    const QString id = input.providerId;
    const QString model = input.model;
    // Kept as a member so that a retry can post the same request again. Request, body, id and
    // model are captured by value, so changing the provider or model in the panel does not affect
    // a reply that is under way.
    sendRequest = [this, networkRequest, body, id, model](int attempt) {
        QNetworkReply* reply = network->post(networkRequest, body);
        currentReply = reply;
        errorBody.clear();
        replyBody.clear();
        // An unfinished line of a broken attempt must not prefix the first
        // line of the next one.
        lineBuffer.clear();
        // The end mark belongs to a single attempt. Left over from an earlier one, it would make a
        // cut-off answer look complete.
        streamEnded = false;
        connect(reply, &QNetworkReply::readyRead, this, [this, reply, id] { onStreamData(reply, id); });
        connect(reply, &QNetworkReply::finished, this,
                [this, reply, id, model, attempt] { onReplyFinished(reply, id, model, attempt); });
    };
    sendRequest(0);
}

void AssistantChat::onStreamData(QNetworkReply* reply, const QString& id)
{
    const QByteArray bytes = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The body of an error response is a message about the failure, not part of an answer. It is
    // collected separately so that it does not appear in the chat bubble.
    if (status >= 400) {
        errorBody.append(bytes);
        return;
    }
    // The raw body is kept beside the parsed text. If no line yields any text, onReplyFinished
    // tries to read the whole body as one answer.
    replyBody.append(bytes);
    // Network chunks can end in the middle of a line. The unfinished rest stays in lineBuffer and
    // is completed by the next chunk.
    for (const QByteArray& line : tarvikAISplitLines(lineBuffer, bytes)) {
        streamEnded = streamEnded || tarvikAIStreamEndLine(id, line);
        renderStream(tarvikAIStreamFragment(id, line));
    }
}

void AssistantChat::onReplyFinished(QNetworkReply* reply, const QString& id, const QString& model, int attempt)
{
    ChatReplyEnd end;
    // An aborted reply can already be closed when this runs, and a closed device cannot be read.
    const QByteArray rest = reply->isOpen() ? reply->readAll() : QByteArray();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A stream that stalls or breaks after a successful status line failed on
    // the network, not with its status: it is judged by the network error.
    end.httpStatus = status >= 400 ? status : 0;
    end.networkError = static_cast<int>(reply->error());
    end.errorString = reply->errorString();
    end.retryAfter = reply->rawHeader("Retry-After");
    end.body = rest.isEmpty() ? errorBody : rest;
    if (status < 400 && !rest.isEmpty()) {
        // Bytes that came with the end of the reply, after the last readyRead.
        replyBody.append(rest);
        for (const QByteArray& line : tarvikAISplitLines(lineBuffer, rest)) {
            streamEnded = streamEnded || tarvikAIStreamEndLine(id, line);
            renderStream(tarvikAIStreamFragment(id, line));
        }
    }
    // Every event of a stream ends with a line feed. A stream that stops in
    // the middle of an event line before any text was shown was cut off,
    // however the network layer reports the close, and is retried like a
    // broken one.
    if (status < 400 && end.networkError == QNetworkReply::NoError && lineBuffer.startsWith("data:") &&
        replyText.trimmed().isEmpty()) {
        end.networkError = QNetworkReply::RemoteHostClosedError;
        end.errorString = QStringLiteral("the answer stopped in the middle of a line");
    }
    // A streamed answer is complete only with its provider's end mark. Cut
    // between two events, the connection may still close without an error
    // (a busy machine sees this), and the text so far would pass for the
    // whole answer.
    const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray().toLower();
    // An answer that arrives as one plain JSON body yields no streamed text and has another
    // content type. It has no end mark, so it is left out of the check below.
    const bool streamed = !replyText.trimmed().isEmpty() || contentType.startsWith("text/event-stream") ||
                          contentType.startsWith("application/x-ndjson");
    // The end mark may be the last line and lack its line feed. It then still sits in lineBuffer
    // and has to be looked for there as well.
    if (status < 400 && end.networkError == QNetworkReply::NoError && streamed && !streamEnded &&
        !tarvikAIStreamEndLine(id, lineBuffer)) {
        end.networkError = QNetworkReply::RemoteHostClosedError;
        end.errorString = QStringLiteral("the answer stopped before its end");
    }
    reply->deleteLater();
    // The pointer is cleared just if it still refers to this reply, so that stop cannot abort an
    // object already due for deletion.
    if (reply == currentReply)
        currentReply = nullptr;
    setBusy(false);
    setThinking(false);

    // Handled before the failure checks, because an aborted reply carries a network error and
    // would otherwise be reported as a failed request.
    if (stopRequested) {
        stopRequested = false;
        if (replyText.trimmed().isEmpty()) {
            // The bubble is fetched before endStreamState, which resets the pointer. With no text
            // received, the empty row is then taken out of the chat.
            QLabel* bubble = panel_ ? panel_->streamBubble : nullptr;
            endStreamState();
            if (bubble && panel_)
                panel_->removeBubbleRow(bubble);
        } else {
            // Text received before the stop is treated as the reply and goes through processReply
            // like a complete one.
            finishStream();
        }
        if (!pendingMessages.isEmpty()) {
            appendBubble(QStringLiteral("assistant"),
                         QStringLiteral("Stopped. I also discarded %1 message(s) that were waiting behind it.")
                             .arg(pendingMessages.size()));
            pendingMessages.clear();
        }
        window_.setStatus(QStringLiteral("Answer stopped"), 100);
        return;
    }

    const QString key = panel_ ? panel_->apiKeyEdit->text() : QString();
    const bool failed = end.networkError != QNetworkReply::NoError || end.httpStatus >= 400;
    const int wait = tarvikAIWaitSeconds(end.retryAfter, end.body);
    const QString reason = tarvikAIFailureReason(end, key);
    // Attempts count from 0, so a request is posted at most three times. Once text has arrived
    // there is no retry: the new attempt would start the answer over and its text would be added
    // behind the old.
    if (failed && tarvikAIRetryable(end.httpStatus, end.networkError) &&
        !tarvikAIQuotaExhausted(end.httpStatus, wait) && attempt < 2 && replyText.trimmed().isEmpty()) {
        const int delay = tarvikAIRetryDelayMs(wait, attempt, end.httpStatus);
        setStatus(QStringLiteral("Connection problem (%1) - retrying in %2 s").arg(reason).arg(delay / 1000), false);
        appendChatLog(QStringLiteral("retry"), QStringLiteral("attempt %1: %2").arg(attempt + 1).arg(reason));
        // Busy is set again for the waiting time, so messages sent in between are queued and do
        // not start a second request.
        setBusy(true);
        setThinking(true);
        // The scale changes the real wait but not the announced one. A delay of 4000 with a scale
        // of 0.5 would wait 2 seconds while the status says 4.
        QTimer::singleShot(static_cast<int>(std::lround(delay * retryWaitScale)), this, [this, attempt] {
            // During the wait there is no reply to abort, so stop can just leave its flag. It is
            // honoured here, when the timer fires, and until then the chat stays busy.
            if (stopRequested) {
                stopRequested = false;
                setBusy(false);
                setThinking(false);
                return;
            }
            if (sendRequest)
                sendRequest(attempt + 1);
        });
        return;
    }

    // One waiting message is taken per finished answer. The zero timer starts it after this
    // handler has returned, because beginStream would otherwise clear replyText before the current
    // answer is processed.
    if (!pendingMessages.isEmpty()) {
        const QString next = pendingMessages.takeFirst();
        QTimer::singleShot(0, this, [this, next] { sendMessage(next, false); });
    }
    if (failed) {
        setStatus(QStringLiteral("Request failed - ") + reason, false);
        // The streaming state is closed before the message is added. A partly received answer ends
        // here too: it is not passed to processReply, and the failure text follows it.
        endStreamState();
        const QString message = tarvikAIFailureMessage(id, end, key);
        appendBubble(QStringLiteral("assistant"), message);
        appendChatLog(QStringLiteral("error"), message);
        return;
    }
    setStatus(tarvikAIAnsweredStatus(id, model), true);
    // No streamed text after a successful reply can mean that the provider sent the answer in one
    // piece. If that cannot be read either, the user gets an explanation in place of an answer.
    if (replyText.trimmed().isEmpty()) {
        const QString answer = tarvikAIWholeReplyAnswer(replyBody);
        if (answer.isEmpty()) {
            endStreamState();
            appendBubble(QStringLiteral("assistant"), tarvikAIUnreadableReplyText(id, model, replyBody));
        } else {
            if (processReply)
                processReply(answer);
            endStreamState();
        }
        return;
    }
    finishStream();
}

void AssistantChat::stop()
{
    if (!busy)
        return;
    // The flag has to be set before abort, which runs onReplyFinished inside the call; that
    // handler reads the flag to tell a stop from a network failure.
    stopRequested = true;
    // Said first: aborting finishes the reply at once, and its handler
    // reports the stop.
    window_.setStatus(QStringLiteral("Stopping TarvikAI..."), -1);
    window_.callCommandIfRegistered(QStringLiteral("stopTarvikAISpeech"));
    if (currentReply)
        currentReply->abort();
}

void AssistantChat::clearConversation()
{
    // Refused while an answer is running, since its question is already in the history and the
    // answer would be left without it. The method empties what is sent to the model and does not
    // touch the bubbles.
    if (busy)
        return;
    roles.clear();
    contents.clear();
}

// --- Streaming display ------------------------------------------------------------------

void AssistantChat::beginStream()
{
    setThinking(true);
    replyText.clear();
    lineBuffer.clear();
    echoDetected = false;
    if (AssistantVoice* voice = tarvikAssistantVoice(window_))
        voice->clearReplyAudio();
    if (panel_ && panel_->chatScroll) {
        // The drawn length is stored as a property of the scroll area and compared in
        // renderStream. Without the reset, a new reply would stay hidden until it outgrew the last
        // one.
        panel_->chatScroll->setProperty("tarvikAIStreamRenderedLength", 0);
        panel_->streamBubbleIndex = 0;
    }
    if (panel_)
        panel_->streamBubble = nullptr;
}

void AssistantChat::renderStream(const QString& fragment)
{
    if (fragment.isEmpty())
        return;
    if (panel_)
        panel_->activityText = QStringLiteral("Writing response...");
    // The raw text is collected even when there is no panel to draw it, because processReply works
    // on it at the end.
    replyText += fragment;
    if (!panel_ || !panel_->chatScroll || panel_->streamBubbleIndex < 0)
        return;
    const QString visible = tarvikAIVisibleReplyText(replyText);
    const int rendered = panel_->chatScroll->property("tarvikAIStreamRenderedLength").toInt();
    // Redraws wait for 24 new characters or a line break. With 100 characters drawn, 110 are
    // skipped and 124 are shown. Without this, each small fragment would redraw the bubble. A
    // short tail may remain undrawn here, but it is in the text given to processReply.
    if (visible.isEmpty() || (visible.size() < rendered + 24 && !fragment.contains(QLatin1Char('\n'))))
        return;
    panel_->chatScroll->setProperty("tarvikAIStreamRenderedLength", static_cast<int>(visible.size()));
    appendBubble(QStringLiteral("assistant"), visible);
    // Speech starts with the first whole sentence, unless the reply only
    // repeats the question.
    AssistantVoice* voice = tarvikAssistantVoice(window_);
    if (!voice || !voice->speaksReplies() || echoDetected)
        return;
    // The mark must be followed by a space or the end of the text, so "0.75 m" does not count as a
    // sentence end while "Done." does. Past 140 characters speech starts without one.
    static const QRegularExpression sentenceEnd(QStringLiteral("[.?!](\\s|$)"));
    if (!visible.contains(sentenceEnd) && visible.size() <= 140)
        return;
    // Once the reply is found to repeat the question, the flag silences the rest of it;
    // beginStream clears it for the next reply. The voice gets the whole visible text each time,
    // not just the new part.
    if (tarvikAIReplyEchoesQuestion(visible, lastUserMessage))
        echoDetected = true;
    else
        voice->speakTarvikAIReply(visible);
}

void AssistantChat::finishStream()
{
    setThinking(false);
    // The reply is processed before the state is reset, because endStreamState empties the very
    // string passed here.
    if (!replyText.trimmed().isEmpty() && processReply)
        processReply(replyText);
    endStreamState();
}

void AssistantChat::endStreamState()
{
    replyText.clear();
    lineBuffer.clear();
    if (panel_) {
        // A negative index means that no reply is being streamed, and renderStream then draws
        // nothing. beginStream sets it back to 0.
        panel_->streamBubbleIndex = -1;
        panel_->streamBubble = nullptr;
    }
}

void AssistantChat::setThinking(bool on)
{
    if (!panel_ || !panel_->thinkingIcon || !panel_->thinkingRow)
        return;
    if (!on) {
        panel_->thinkingTimer->stop();
        if (panel_->thinkingMovie)
            panel_->thinkingMovie->stop();
        panel_->thinkingIcon->hide();
        panel_->thinkingRow->hide();
        panel_->thinkingText->clear();
        return;
    }
    // sendMessage and beginStream both switch the display on for the same request. The clock
    // starts just when the timer is idle, so the second call does not set the elapsed time back to
    // zero.
    if (!panel_->thinkingTimer->isActive()) {
        panel_->answerClock.start();
        panel_->activityText = QStringLiteral("Thinking...");
        panel_->thinkingText->setText(QStringLiteral("Thinking... \u00b7 0 s"));
        panel_->thinkingTimer->start();
    }
    panel_->thinkingRow->show();
    panel_->thinkingIcon->show();
    if (panel_->thinkingMovie && panel_->thinkingMovie->state() != QMovie::Running)
        panel_->thinkingMovie->start();
    QScrollArea* view = panel_->chatScroll;
    // Scrolling waits for the next pass of the event loop, when the layout can take the newly
    // shown row into account. The view is the timer's context, so nothing runs if it is destroyed
    // first.
    QTimer::singleShot(0, view, [view] { view->ensureVisible(0, view->widget()->height()); });
}

// --- Export ---------------------------------------------------------------------------

void AssistantChat::exportChat()
{
    // The export is built from the history, not from the bubbles. A chat that shows nothing but
    // status or failure messages therefore counts as empty.
    const bool anyText = std::any_of(contents.begin(), contents.end(), [](const QString& c) { return !c.isEmpty(); });
    if (!anyText) {
        QMessageBox::information(panel_, QStringLiteral("Export TarvikAI chat"),
                                 QStringLiteral("There is no conversation to export yet."), QMessageBox::Ok);
        return;
    }
    const QString proposal =
        tarvikAIChatExportProposal(window_.projectFolderPath, QDir::homePath(), QDateTime::currentDateTime());
    const QString chosen = QFileDialog::getSaveFileName(panel_, QStringLiteral("Export TarvikAI chat"), proposal,
                                                        QStringLiteral("Text files (*.txt);;All files (*.*)"));
    // An empty name means that the user cancelled the dialog.
    if (chosen.isEmpty())
        return;
    exportChatTo(chosen);
}

bool AssistantChat::exportChatTo(const QString& chosen)
{
    const QString path = tarvikAIChatExportPath(chosen);
    // Creates a missing target folder. The result is not checked here, since a folder that could
    // not be made shows up as a failed write below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray text = tarvikAIChatExportText(roles, contents, QDateTime::currentDateTime()).toUtf8();
    std::string error;
    if (!write_file_atomically(path.toStdString(), std::string_view(text.constData(), text.size()), &error)) {
        QMessageBox::warning(panel_, QStringLiteral("Export TarvikAI chat"),
                             QStringLiteral("The chat could not be written to the selected file."), QMessageBox::Ok);
        return false;
    }
    window_.setStatus(QStringLiteral("TarvikAI chat exported: ") + path, 100);
    return true;
}

// --- Installation ---------------------------------------------------------------------

void tarvikRefreshAssistantVoiceTools(AssistantWindow& panel)
{
    panel.voiceToolsButton->setToolTip(tarvikVoiceToolsStatus());
    for (QComboBox* combo : {panel.voiceInputCombo, panel.voiceReplyCombo}) {
        for (const char* engine : {"whisper", "piper"}) {
            // An engine that a list does not offer gives -1 and is skipped, so the same loop
            // serves both the input and the reply list.
            const int index = combo->findData(QLatin1String(engine));
            if (index >= 0)
                combo->setItemText(index, tarvikVoiceEngineLabel(QLatin1String(engine)));
        }
    }
    // Whisper just installed becomes the engine unless the user chose one.
    if (!panel.userChoseInputEngine && tarvikVoiceToolFound(tarvikFindWhisper())) {
        // Signals are blocked so that this automatic selection does not reach the handlers of a
        // change made by the user. The previous blocking state is put back afterwards, not simply
        // switched off.
        const bool blocked = panel.voiceInputCombo->blockSignals(true);
        panel.voiceInputCombo->setCurrentIndex(panel.voiceInputCombo->findData(QStringLiteral("whisper")));
        panel.voiceInputCombo->blockSignals(blocked);
    }
}

// Gives null until tarvikInstallAssistant has run for this window, and the installer uses that to
// tell whether a chat exists.
AssistantChat* tarvikAssistantChat(TarvikMainWindow& window)
{
    return window.findChild<AssistantChat*>(QString::fromLatin1(kChatObjectName), Qt::FindDirectChildrenOnly);
}

void tarvikInstallAssistant(TarvikMainWindow& window)
{
    AssistantWindow* panel = window.assistantPanel;
    // A second call for the same window does nothing. Without this check it would create another
    // chat and connect the panel's widgets twice.
    if (!panel || tarvikAssistantChat(window))
        return;
    auto* chat = new AssistantChat(window);

    // The commands hold plain pointers to the chat and the panel. The chat lives as long as its
    // parent window unless it is deleted separately, which would leave these entries dangling.
    window.windowCommands.insert(QStringLiteral("connectTarvikAIProvider"), [chat] { chat->connectProvider(false); });
    window.windowCommands.insert(QStringLiteral("listTarvikAIModels"), [chat] { chat->connectProvider(true); });
    // The empty text makes sendMessage read the input field.
    window.windowCommands.insert(QStringLiteral("sendTarvikAIMessage"), [chat] { chat->sendMessage(QString(), true); });
    window.windowCommands.insert(QStringLiteral("stopTarvikAIAnswer"), [chat] { chat->stop(); });
    window.windowCommands.insert(QStringLiteral("exportTarvikAIChat"), [chat] { chat->exportChat(); });
    window.windowCommands.insert(QStringLiteral("showLocalModelsDialog"), [chat, &window] {
        // The dialog shares the chat's network manager and gets a callback that runs the
        // connection check again, which reloads the model list.
        tarvikLocalModelsDialog(&window, chat->network, [chat] { chat->connectProvider(false); });
    });
    window.windowCommands.insert(QStringLiteral("showLocalVoiceToolsDialog"), [panel, &window] {
        tarvikLocalVoiceToolsDialog(panel);
        tarvikRefreshAssistantVoiceTools(*panel);
        // The voice is looked up each time the command runs, because it is installed further down,
        // after this command is registered.
        if (AssistantVoice* voice = tarvikAssistantVoice(window)) {
            voice->refreshVoiceEngineLabels();
            // An engine the user picked is left alone. Otherwise whisper is selected if it was
            // found, and the Windows engine if not.
            if (!panel->userChoseInputEngine)
                voice->selectVoiceEngineData(voice->whisperFound() ? QStringLiteral("whisper")
                                                                   : QStringLiteral("windows"));
            voice->updateMicButton();
        }
    });
    tarvikRefreshAssistantVoiceTools(*panel);
    window.windowCommands.insert(QStringLiteral("setTarvikAIModel"),
                                 [chat, panel] { chat->setModel(panel->modelCombo->currentText()); });

    // Keys are remembered in a file of the per-user secrets folder that only
    // the user can read; never in the settings.
    panel->rememberKeyCheck->setText(QStringLiteral("Remember the key on this computer (private key file)"));
    panel->rememberKeyCheck->setToolTip(QStringLiteral(
        "Keeps the key in a file of your Tarvik data folder that only your user account can read. A key is never "
        "written to the project, a log, a report or a settings file. Untick to delete the remembered keys."));
    panel->rememberKeyCheck->setEnabled(true);
    QObject::connect(panel->rememberKeyCheck, &QCheckBox::toggled, chat, [chat](bool on) { chat->setRememberKey(on); });
    QObject::connect(panel->apiKeyEdit, &QLineEdit::editingFinished, chat, [chat, panel] {
        const QString key = panel->apiKeyEdit->text().trimmed();
        // An empty field is not stored, so clearing it does not remove a remembered key; unticking
        // the box does that.
        if (panel->rememberKeyCheck->isChecked() && !key.isEmpty())
            tarvikAIStoreKey(panel->providerCombo->currentData().toString(), key);
    });
    // The order matters: onProviderChanged clears the list and sets the widgets for the new
    // provider, then restoreProviderSettings fills in its saved model and key.
    QObject::connect(panel->providerCombo, &QComboBox::currentIndexChanged, chat, [chat] {
        chat->onProviderChanged();
        chat->restoreProviderSettings();
    });
    QObject::connect(panel->clearButton, &QPushButton::clicked, chat, [chat] { chat->clearConversation(); });
    tarvikInstallAssistantVoice(window, *chat);

    // The stored provider was selected when the window was built; a provider
    // other than the first gets the widgets of a provider change.
    if (panel->providerCombo->currentIndex() > 0)
        chat->onProviderChanged();
    // Runs for the first provider as well. It comes last because it can schedule a connection
    // check, which needs the widgets prepared above.
    chat->restoreProviderSettings();
}

} // namespace tarvik
