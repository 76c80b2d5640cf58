/*
 * Records spoken questions, turns them into text for the chat and reads the answers aloud. A
 * recording runs from startVoiceRecording through the timer tick to finishVoiceRecording, which
 * saves a file for transcribeTarvikAIRecording; the recognised text goes to
 * AssistantChat::sendMessage. Replies enter at speakTarvikAIReply, which picks the provider's
 * speech, Piper or the on-device voice, and stopTarvikAISpeech silences them all. Voice
 * conversation joins the two halves: conversationStep watches the chat and the speech state and
 * clicks the microphone again. tarvikInstallAssistantVoice wires this to a panel that must already
 * exist.
 */
#include "assistant/assistant_voice.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <memory>

#include "assistant/assistant_chat.h"
#include "assistant/assistant_providers.h"
#include "assistant/device_voice.h"
#include "assistant/speech_input.h"
#include "assistant/speech_text.h"
#include "assistant/spoken_phrase.h"
#include "assistant/voice_bar.h"
#include "assistant/voice_io.h"
#include "assistant/voice_tools.h"
#include "window/assistant_text.h"
#include "window/assistant_window.h"
#include "window/dock_rules.h"
#include "window/main_window.h"
#include "window/named_icons.h"

namespace tarvik {

namespace {

// tarvikAssistantVoice finds the object by this name among the window's children, and the guard
// against a second installation relies on that lookup.
const char* const kVoiceObjectName = "TarvikAIVoice";

QSettings appSettings()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
}

void setNamedIcon(QToolButton* button, const QString& name)
{
    button->setIcon(tarvikIcon(name));
    button->setProperty("tarvikIconName", name);
}

// Sent as the "prompt" field of a transcription request, where it steers the recogniser towards
// these terms instead of similar-sounding everyday words.
const char* const kTranscriptionPrompt =
    "Tarvik LiDAR processing commands: ground filtering, DTM, height normalization, CHM, trees, canopy gap, "
    "contours, hillshade, tiles, catalog, TarvikFlow, plot-products, area-metrics, vegetation-classify.";


// Local time down to the millisecond, so that parts spoken within one second still get different
// file names.
QString stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmsszzz"));
}

} // namespace

QString tarvikAIAudioUrl(const QString& providerId, const QString& endpoint, const QString& path)
{
    if (providerId == QLatin1String("openai")) {
        QUrl base;
        QString error;
        if (!tarvikAIServiceBase(providerId, base, error))
            return {};
        QString text = base.toString();
        while (text.endsWith(QLatin1Char('/')))
            text.chop(1);
        return text + QStringLiteral("/v1/") + path;
    }
    if (providerId == QLatin1String("custom")) {
        QString base = endpoint.trimmed();
        if (base.endsWith(QLatin1String("/chat/completions")))
            base.chop(static_cast<int>(QStringLiteral("/chat/completions").size()));
        if (!base.isEmpty() && !base.endsWith(QLatin1Char('/')))
            base += QLatin1Char('/');
        return base + path;
    }
    // An empty address tells the callers that the provider has no audio service, and they turn to
    // the voices and recognisers on this computer.
    return {};
}

QByteArray tarvikAISpeechBody(const QString& text, const QString& voice)
{
    QJsonObject body;
    body.insert(QStringLiteral("input"), text);
    body.insert(QStringLiteral("model"), QStringLiteral("gpt-4o-mini-tts"));
    // "pcm" returns bare samples without a header that names their rate, so
    // onProviderSpeechFinished has to supply the rate itself.
    body.insert(QStringLiteral("response_format"), QStringLiteral("pcm"));
    body.insert(QStringLiteral("voice"), voice.isEmpty() ? QStringLiteral("alloy") : voice);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

AssistantVoice::AssistantVoice(TarvikMainWindow& window, AssistantChat& chat)
    : QObject(&window), window_(window), chat_(chat), panel_(window.assistantPanel)
{
    setObjectName(QString::fromLatin1(kVoiceObjectName));
    // Detection and the run itself are replaceable functions. recognizerInstalled gets no value in
    // this constructor, so its users test that it is set before calling it.
    whisperFound = [] { return tarvikVoiceToolFound(tarvikFindWhisper()); };
    runWhisper = [](const QString& path, QString& error) { return tarvikRunWhisper(path, error); };
}

QString AssistantVoice::providerId() const
{
    return panel_ && panel_->providerCombo ? panel_->providerCombo->currentData().toString() : QString();
}

QString AssistantVoice::apiKey() const
{
    return panel_ && panel_->apiKeyEdit ? panel_->apiKeyEdit->text().trimmed() : QString();
}

QString AssistantVoice::endpoint() const
{
    return panel_ && panel_->endpointEdit ? panel_->endpointEdit->text().trimmed() : QString();
}

void AssistantVoice::setStatus(const QString& text, int percent)
{
    window_.setStatus(text, percent);
}

// --- Recording ------------------------------------------------------------------------------

void AssistantVoice::startVoiceRecording()
{
    // A second call while recording ends it and sends, which makes the microphone button a toggle.
    // Code that clicks the button must therefore check the recording flag first.
    if (recording) {
        finishVoiceRecording(true);
        return;
    }
    // updateMicButton disables the button when no speech engine is available, so this also refuses
    // a recording that nothing could transcribe.
    if (!panel_ || !panel_->micButton || !panel_->micButton->isEnabled())
        return;
    TarvikVoiceRecorder& recorder = tarvikVoiceRecorder();
    if (!recorder.start()) {
        chat_.appendBubble(QStringLiteral("assistant"), QStringLiteral("Voice input is unavailable: ") + recorder.lastError);
        return;
    }
    // Set only once the recorder has started, so a failed start leaves the layout, the clock and
    // the timer as they were.
    recording = true;
    clock = VoiceRecordingClock{};
    // Silence is measured from the start of this recording. Without this the clock would hold no
    // moment that belongs to it.
    clock.lastSoundMs = QDateTime::currentMSecsSinceEpoch();
    setVoiceRecordingLayout(true);
    setStatus(QStringLiteral("Recording... press Send when you finish, or Cancel to discard"), 0);
    panel_->micButton->setIcon(tarvikMicLevelIcon(0.0));
    panel_->micButton->setToolTip(QStringLiteral(
        "Recording. Click the microphone again, or press Send on the recording strip; Cancel discards it."));
    if (voiceBarWave)
        voiceBarWave->clearLevels();
    if (voiceBarTime)
        voiceBarTime->setText(QStringLiteral("0:00"));
    // Made on the first recording and reused afterwards; a second timer would run the tick twice
    // per interval.
    if (!recordingTimer) {
        recordingTimer = new QTimer(&window_);
        recordingTimer->setInterval(60);
        connect(recordingTimer, &QTimer::timeout, this, [this] { onVoiceRecordingTick(); });
    }
    recordingTimer->start();
}

void AssistantVoice::onVoiceRecordingTick()
{
    if (!recording || !panel_ || !panel_->micButton)
        return;
    TarvikVoiceRecorder& recorder = tarvikVoiceRecorder();
    // collect takes in the samples gathered since the last tick and gives their level, so it has
    // to run before the time and the level are judged.
    const double level = recorder.collect();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The clock keeps the silence state between ticks and is updated by this call. Whether a voice
    // conversation is on goes in as well, since the decision to send or give up can depend on it.
    switch (tarvikVoiceRecordingTick(clock, level, now, voiceConversation, recorder.recordedSeconds())) {
    case VoiceTickAction::Send:
        finishVoiceRecording(true);
        // Returning here matters: finishVoiceRecording has put the plain microphone icon back, and
        // the lines below would paint a level icon over it.
        return;
    case VoiceTickAction::GiveUp:
        finishVoiceRecording(false);
        // Comes after finishVoiceRecording because that call writes "Recording discarded", which
        // this more exact text replaces.
        setStatus(tarvikVoiceNothingHeardStatus(), 0);
        return;
    case VoiceTickAction::Continue:
        break;
    }
    panel_->micButton->setIcon(tarvikMicLevelIcon(level));
    if (voiceBarTime)
        voiceBarTime->setText(tarvikRecordingTimeText(recorder.recordedSeconds()));
    if (voiceBarWave)
        voiceBarWave->addLevel(level);
}

void AssistantVoice::finishVoiceRecording(bool send)
{
    if (!recording)
        return;
    // Cleared before anything else, so a further call, from Cancel or a late tick for example,
    // stops at the check above and the recording is saved or discarded once only.
    recording = false;
    if (recordingTimer)
        recordingTimer->stop();
    setVoiceRecordingLayout(false);
    TarvikVoiceRecorder& recorder = tarvikVoiceRecorder();
    // Only a recording to be sent is saved. The samples are copied out before discard is called,
    // since the voice note below needs them after the recorder has moved on.
    const QString path = send ? recorder.save(recordingFolder) : QString();
    const QByteArray pcm = recorder.pcm;
    if (!send)
        recorder.discard();
    if (panel_ && panel_->micButton) {
        panel_->micButton->setIcon(tarvikIcon(QStringLiteral("mic")));
        panel_->micButton->setToolTip(micTooltip());
    }
    if (!send) {
        setStatus(QStringLiteral("Recording discarded"), 100);
        return;
    }
    // An empty path means there is no file to transcribe. A bubble appears only when the recorder
    // gives a reason; otherwise the status line alone says that the input ended.
    if (path.isEmpty()) {
        if (!recorder.lastError.isEmpty())
            chat_.appendBubble(QStringLiteral("assistant"), recorder.lastError);
        setStatus(QStringLiteral("Voice input cancelled"), 0);
        return;
    }
    // The bubble appears at once with the sound but without text. It must be stored before the
    // transcription starts, because the local Whisper route fills it in within that very call.
    pendingVoiceNote = panel_ ? tarvikAIVoiceNote(panel_->chatLayout, panel_->chatScroll, pcm, 16000, false, QString())
                              : nullptr;
    // Marks the turn as waiting for a spoken answer and restarts its counters, so that nothing
    // left from the previous turn counts. This also precedes the transcription, which may send the
    // message before it returns.
    if (voiceConversation) {
        conversation.awaitingSpokenReply = true;
        conversation.idleTicks = 0;
        conversation.waitTicks = 0;
        conversation.replySeen = false;
    }
    transcribeTarvikAIRecording(path);
}

void AssistantVoice::setVoiceRecordingLayout(bool on)
{
    if (!panel_)
        return;
    // The text field and the recording strip take turns in the same place, so only one of them is
    // visible.
    panel_->messageEdit->setVisible(!on);
    if (voiceBar)
        voiceBar->setVisible(on);
    // The strip shows its own microphone, the time and the level; the
    // composer's button comes back when the recording ends.
    panel_->micButton->setVisible(!on);
}

// --- Speech to text -------------------------------------------------------------------------

bool AssistantVoice::providerCanTranscribe() const
{
    // The same two ids for which tarvikAIAudioUrl returns an address; a provider added to one has
    // to be added to the other.
    const QString id = providerId();
    return id == QLatin1String("openai") || id == QLatin1String("custom");
}

QString AssistantVoice::voiceInputEngine() const
{
    // Weighs the user's choice against the provider and what is installed. An empty result means
    // no engine can be used, and updateMicButton then disables the microphone.
    return tarvikChooseVoiceInputEngine(inputChoice, providerId(), whisperFound && whisperFound(),
                                        recognizerInstalled && recognizerInstalled());
}

QString AssistantVoice::micTooltip() const
{
    const QString engine = voiceInputEngine();
    QString model;
    if (engine == QLatin1String("whisper") && whisperFound && whisperFound())
        model = tarvikFindWhisper().model;
    return tarvikMicTooltipFor(engine, model);
}

void AssistantVoice::refreshProviderSpeechEntry()
{
    if (!panel_ || !panel_->voiceInputCombo)
        return;
    QComboBox* combo = panel_->voiceInputCombo;
    // Adding or removing an entry can change the current index. With signals on, the handler
    // connected at installation would take that for a choice and overwrite inputChoice.
    const bool blocked = combo->blockSignals(true);
    const int index = combo->findData(QStringLiteral("provider"), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // Touches the list only when the entry and the provider disagree, so repeated calls neither
    // add it twice nor disturb the selection.
    if (providerCanTranscribe() && index < 0)
        combo->addItem(QStringLiteral("Provider speech to text"), QStringLiteral("provider"));
    else if (!providerCanTranscribe() && index >= 0)
        combo->removeItem(index);
    combo->blockSignals(blocked);
}

void AssistantVoice::selectVoiceEngineData(const QString& id)
{
    if (!panel_ || !panel_->voiceInputCombo)
        return;
    QComboBox* combo = panel_->voiceInputCombo;
    const int index = combo->findData(id, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // An engine that is not in the list leaves both the selection and inputChoice alone.
    if (index < 0)
        return;
    if (combo->currentIndex() != index) {
        const bool blocked = combo->blockSignals(true);
        combo->setCurrentIndex(index);
        combo->blockSignals(blocked);
    }
    // Written here directly, because the blocked signal keeps the combo's handler from doing it.
    inputChoice = id;
}

void AssistantVoice::updateMicButton()
{
    if (!panel_ || !panel_->micButton)
        return;
    panel_->micButton->setEnabled(!voiceInputEngine().isEmpty());
    // While recording, the tooltip explains how to send or cancel, and finishVoiceRecording puts
    // the normal one back.
    if (!recording)
        panel_->micButton->setToolTip(micTooltip());
}

void AssistantVoice::syncVoiceInputToProvider()
{
    refreshProviderSpeechEntry();
    // An engine the user picked is kept across provider changes. The list entry and the microphone
    // button are still brought up to date in that case.
    if (panel_ && !panel_->userChoseInputEngine) {
        // Moving to OpenAI or a custom endpoint selects the provider's own recogniser. When moving
        // away, inputChoice is tested as well as the combo, because removing the entry may already
        // have shifted the combo to another item without a signal.
        if (providerCanTranscribe())
            selectVoiceEngineData(QStringLiteral("provider"));
        else if (panel_->voiceInputCombo->currentData().toString() == QLatin1String("provider") ||
                 inputChoice == QLatin1String("provider"))
            // The on-device recogniser only where one is installed; Whisper
            // otherwise, whose tooltip says how to get it.
            selectVoiceEngineData((whisperFound && whisperFound()) || !(recognizerInstalled && recognizerInstalled())
                                      ? QStringLiteral("whisper")
                                      : QStringLiteral("windows"));
    }
    updateMicButton();
}

void AssistantVoice::refreshVoiceEngineLabels()
{
    if (!panel_)
        return;
    const auto relabel = [](QComboBox* combo, const char* id, const QString& text) {
        // A missing combo or entry is passed over, so the labels can be refreshed whatever the
        // lists contain. Only the text changes; the data that the code compares stays.
        const int index = combo ? combo->findData(QLatin1String(id)) : -1;
        if (index >= 0)
            combo->setItemText(index, text);
    };
    relabel(panel_->voiceInputCombo, "whisper", tarvikVoiceEngineLabel(QStringLiteral("whisper")));
    relabel(panel_->voiceInputCombo, "windows", tarvikVoiceEngineLabel(QStringLiteral("windows")));
    relabel(panel_->voiceReplyCombo, "piper", tarvikVoiceEngineLabel(QStringLiteral("piper")));
    relabel(panel_->voiceReplyCombo, "windows",
            tarvikOnDeviceVoiceAvailable() ? QStringLiteral("On-device voice (this PC)")
                                           : QStringLiteral("On-device voice (unavailable: no espeak-ng)"));
}

void AssistantVoice::fillPendingVoiceNote(const QString& text)
{
    // The note shows rich text, so the words are escaped before line breaks become tags. The other
    // order would escape the tags too and show them as text.
    if (pendingVoiceNote)
        pendingVoiceNote->setText(text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")));
    // Let go after one use, so that the outcome of a later recording cannot overwrite this note.
    pendingVoiceNote = nullptr;
}

void AssistantVoice::failPendingVoiceNote(const QString& text)
{
    // Set without escaping, unlike in fillPendingVoiceNote: the callers pass fixed sentences, not
    // recognised words.
    if (pendingVoiceNote)
        pendingVoiceNote->setText(text);
    pendingVoiceNote = nullptr;
}

void AssistantVoice::transcribeTarvikAIRecording(const QString& path)
{
    // Owns the recording from here on: each way out of both routes deletes the file, directly or
    // in onTranscriptionFinished.
    const QString provider = providerId();
    const QString key = apiKey();
    const QString url = provider == QLatin1String("openai") || provider == QLatin1String("custom")
                            ? tarvikAIAudioUrl(provider, endpoint(), QStringLiteral("audio/transcriptions"))
                            : QString();
    const QString engine = voiceInputEngine();
    // All three conditions are needed. With the provider chosen but no key entered, the recording
    // goes on to the local route instead of failing.
    if (!url.isEmpty() && !key.isEmpty() && engine == QLatin1String("provider")) {
        setStatus(QStringLiteral("Transcribing the recording..."), 0);
        auto file = std::make_unique<QFile>(path);
        if (!file->open(QIODevice::ReadOnly)) {
            chat_.appendBubble(QStringLiteral("assistant"), QStringLiteral("The recording could not be read back."));
            QFile::remove(path);
            return;
        }
        // The key travels only over HTTPS or to this computer.
        QString refused;
        const QUrl address(url);
        // Only a custom address is tested here, because the OpenAI one passed the HTTPS check
        // while it was built. The file is closed before it is removed.
        if (provider == QLatin1String("custom") && !tarvikAICheckCustomEndpoint(address, true, refused)) {
            file.reset();
            QFile::remove(path);
            failPendingVoiceNote(QStringLiteral("Could not transcribe this recording."));
            chat_.appendBubble(QStringLiteral("assistant"), QStringLiteral("Voice transcription failed: ") + refused);
            setStatus(QStringLiteral("Voice transcription failed"), 100);
            return;
        }
        auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart filePart;
        filePart.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QStringLiteral("form-data; name=\"file\"; filename=\"tarvik_voice.wav\""));
        filePart.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("audio/wav"));
        // The whole recording is read into memory, so the file can be closed before the upload
        // starts and nothing keeps it open when it is deleted.
        filePart.setBody(file->readAll());
        file.reset();
        QHttpPart modelPart;
        modelPart.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"model\""));
        modelPart.setBody("whisper-1");
        QHttpPart promptPart;
        promptPart.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"prompt\""));
        promptPart.setBody(kTranscriptionPrompt);
        multi->append(filePart);
        multi->append(modelPart);
        multi->append(promptPart);
        // No content type is set by hand: posting a multipart body adds it together with the
        // boundary that separates the parts.
        QNetworkRequest request(address);
        request.setRawHeader("Authorization", "Bearer " + key.toUtf8());
        QNetworkReply* reply = chat_.network->post(request, multi);
        // The body has to live as long as the upload reads from it. As a child of the reply it is
        // deleted together with it.
        multi->setParent(reply);
        connect(reply, &QNetworkReply::finished, this, [this, reply, path] { onTranscriptionFinished(reply, path); });
        return;
    }

    setStatus(QStringLiteral("Transcribing on this PC..."), 0);
    QString error;
    // Each engine except "windows" tries Whisper here, including "provider" without a usable key.
    // runWhisper returns the finished text, so this route completes the message before the
    // function returns.
    if (engine != QLatin1String("windows") && whisperFound && whisperFound() && runWhisper) {
        QElapsedTimer watch;
        watch.start();
        QString text = runWhisper(path, error);
        if (!text.isEmpty()) {
            text = tarvikNormaliseSpokenPhrase(text);
            QFile::remove(path);
            fillPendingVoiceNote(text);
            // The time is in seconds with one decimal, so 2340 ms reads "2.3 s".
            setStatus(QStringLiteral("Voice message sent to TarvikAI (Whisper local, %1 s)")
                          .arg(QString::number(watch.elapsed() / 1000.0, 'f', 1)),
                      100);
            if (panel_) {
                panel_->messageEdit->setPlainText(text);
                panel_->messageEdit->moveCursor(QTextCursor::End);
            }
            // False because the voice note already stands in the conversation as the user's
            // message; a text bubble would show it twice.
            chat_.sendMessage(text, false);
            return;
        }
        window_.appendLog(QStringLiteral("Whisper local could not transcribe that recording: ") + error +
                          QStringLiteral(". Falling back to the on-device recogniser."));
    }
    // No on-device recogniser on this platform: the on-device route ends here.
    error = QStringLiteral("No on-device speech recogniser is installed on this PC.");
    QFile::remove(path);
    failPendingVoiceNote(QStringLiteral("Could not transcribe this recording."));
    // Tells a computer without an engine, where the text explains what is missing, from an engine
    // that was tried and gave nothing.
    if (engine.isEmpty())
        chat_.appendBubble(QStringLiteral("assistant"), tarvikNoSpeechEngineText() + QLatin1Char('.'));
    else
        chat_.appendBubble(QStringLiteral("assistant"),
                           QStringLiteral("Voice input could not transcribe that recording: ") + error);
    setStatus(QStringLiteral("Voice input failed"), 100);
}

void AssistantVoice::onTranscriptionFinished(QNetworkReply* reply, const QString& path)
{
    const QByteArray body = reply->readAll();
    const bool failed = reply->error() != QNetworkReply::NoError;
    // The error text ends up in a chat bubble, so the entered key and key-like words are hidden
    // first.
    const QString errorText = tarvikAIRedactKeys(reply->errorString(), apiKey());
    reply->deleteLater();
    // The upload is over whatever its result, so the recording is deleted before the outcome is
    // looked at.
    QFile::remove(path);
    if (failed) {
        failPendingVoiceNote(QStringLiteral("Could not transcribe this recording."));
        chat_.appendBubble(QStringLiteral("assistant"), QStringLiteral("Voice transcription failed: ") + errorText);
        setStatus(QStringLiteral("Voice transcription failed"), 100);
        return;
    }
    // Invalid JSON and a missing "text" member both end as an empty string and are reported like a
    // recording in which nothing was recognised.
    const QString text = QJsonDocument::fromJson(body).object().value(QStringLiteral("text")).toString().trimmed();
    if (text.isEmpty()) {
        failPendingVoiceNote(QStringLiteral("Nothing was recognised in this recording."));
        chat_.appendBubble(QStringLiteral("assistant"),
                           QStringLiteral("The transcription came back empty. Try again a little closer to the "
                                          "microphone."));
        setStatus(QStringLiteral("Voice transcription empty"), 100);
        return;
    }
    fillPendingVoiceNote(text);
    setStatus(QStringLiteral("Voice message sent to TarvikAI"), 100);
    chat_.sendMessage(text, false);
}

// --- Speech output ------------------------------------------------------------------------

void AssistantVoice::speakTarvikAIReply(const QString& text)
{
    const QString engine = panel_ && panel_->voiceReplyCombo ? panel_->voiceReplyCombo->currentData().toString()
                                                             : QStringLiteral("provider");
    if (engine == QLatin1String("provider")) {
        // spokenText stays between calls so that a reply can be spoken piece by piece; an empty
        // part adds nothing to the queue. resetSpokenReply or stopTarvikAISpeech empties it before
        // another reply.
        const QString part = tarvikSpokenPart(tarvikCleanTextForSpeech(text), spokenText);
        if (!part.isEmpty())
            speechQueue << part;
        // Called even when nothing was added, so that parts still waiting get their turn. It does
        // nothing while a request is running.
        requestProviderSpeech();
        return;
    }
    if (engine == QLatin1String("piper") && tarvikVoiceToolFound(tarvikFindPiper())) {
        const QString part = tarvikSpokenPart(tarvikCleanTextForSpeech(text), spokenText);
        if (part.isEmpty())
            return;
        // Piper writes into a private folder, never a guessable name in the
        // shared temporary folder.
        QTemporaryDir work(QDir(QDir::tempPath()).filePath(QStringLiteral("tarvik_piper_XXXXXX")));
        const QString path =
            QDir(work.path()).filePath(QStringLiteral("tarvik_piper_") + stamp() + QStringLiteral(".wav"));
        // An invalid working folder or a failed Piper run leads to the on-device voice, so the
        // reply is still heard.
        if (work.isValid() && tarvikRunPiper(part, path)) {
            QByteArray pcm;
            int rate = 0;
            // The samples are read completely into memory, because the folder and the file in it
            // go away when this block ends.
            if (tarvikReadWav(path, pcm, rate)) {
                // A header without a usable rate gets 22050 Hz; a rate of 0 could not be played.
                const int playRate = rate > 0 ? rate : 22050;
                tarvikReplyAudio().stop();
                tarvikReplyAudio().play(pcm, playRate);
                // Besides being played, the samples are collected for takeReplyAudio. The
                // on-device voice adds nothing here, so a reply it speaks leaves no recording.
                replyPcm.append(pcm);
                replyPcmRate = playRate;
            }
        } else {
            tarvikOnDeviceVoice().speakContinuation(text);
        }
        QFile::remove(path);
        return;
    }
    // Reached for the on-device choice and for Piper when the tool is not found.
    tarvikOnDeviceVoice().speakContinuation(text);
}

void AssistantVoice::requestProviderSpeech()
{
    // One request at a time keeps the parts in order: a short second part could otherwise arrive
    // and play before a long first one. onProviderSpeechFinished calls this again for the next
    // part.
    if (speechInFlight || speechQueue.isEmpty())
        return;
    const QString text = speechQueue.takeFirst();
    if (text.isEmpty()) {
        // Skips an empty part. Each call has removed one entry, so this ends at the check above at
        // the latest when the queue is empty.
        requestProviderSpeech();
        return;
    }
    const QString provider = providerId();
    const QString key = apiKey();
    const QString url = tarvikAIAudioUrl(provider, endpoint(), QStringLiteral("audio/speech"));
    QString refused;
    // A key goes only over HTTPS or to this computer; otherwise the part is
    // spoken on this computer as for a provider without speech.
    const bool sendable = !url.isEmpty() && !key.isEmpty() &&
                          (provider != QLatin1String("custom") || tarvikAICheckCustomEndpoint(QUrl(url), true, refused));
    if (!sendable) {
        const QString cleaned = tarvikCleanTextForSpeech(text);
        if (!cleaned.isEmpty()) {
            tarvikOnDeviceVoice().lastSpokenText = cleaned;
            tarvikOnDeviceVoice().speakSsml(cleaned, true);
        }
        return;
    }
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + key.toUtf8());
    speechInFlight = true;
    QNetworkReply* reply = chat_.network->post(request, tarvikAISpeechBody(text, providerVoice));
    // Remembers which request is current; the finished handler compares against it to recognise an
    // answer that is no longer wanted.
    speechReply = reply;
    // The text travels with the request so that the same part can be spoken on this computer if
    // the provider fails.
    connect(reply, &QNetworkReply::finished, this, [this, reply, text] { onProviderSpeechFinished(reply, text); });
}

void AssistantVoice::onProviderSpeechFinished(QNetworkReply* reply, const QString& text)
{
    const QByteArray body = reply->readAll();
    // An empty body counts as a failure even without a network error, since it holds nothing to
    // play.
    const bool failed = reply->error() != QNetworkReply::NoError || body.isEmpty();
    reply->deleteLater();
    speechInFlight = false;
    // After stopTarvikAISpeech the pointer no longer matches and the late audio is dropped.
    // speakReplies is asked again because the user may have switched it off while the request was
    // running.
    if (reply == speechReply.data()) {
        speechReply = nullptr;
        if (speakReplies) {
            if (failed) {
                tarvikOnDeviceVoice().speak(text);
            } else {
                // The rate belongs to the "pcm" format asked for in tarvikAISpeechBody and has to
                // change along with it.
                tarvikReplyAudio().play(body, 24000);
                replyPcm.append(body);
                replyPcmRate = 24000;
            }
        }
    }
    requestProviderSpeech();
}

void AssistantVoice::stopTarvikAISpeech()
{
    if (tarvikOnDeviceVoice().exists())
        tarvikOnDeviceVoice().purge();
    tarvikReplyAudio().stop();
    // The queue is emptied before the abort below, because the finished handler ends by asking for
    // the next part.
    speechQueue.clear();
    spokenText.clear();
    speechInFlight = false;
    if (speechReply) {
        QNetworkReply* reply = speechReply.data();
        // Cleared before the abort, which can run onProviderSpeechFinished at once. The handler
        // would otherwise take the aborted request for a failed one and speak its text on this
        // computer.
        speechReply = nullptr;
        reply->abort();
    }
}

bool AssistantVoice::speechFinished()
{
    // Speech is over only when no request is running, no part waits, and neither player is
    // sounding. Leaving one out would let a voice conversation open the microphone in a pause
    // between two parts and record the reply itself.
    return !speechInFlight && speechQueue.isEmpty() && tarvikReplyAudio().idle() &&
           (!tarvikOnDeviceVoice().exists() || !tarvikOnDeviceVoice().speaking());
}

void AssistantVoice::takeReplyAudio(QByteArray& pcm, int& rate)
{
    pcm = replyPcm;
    rate = replyPcmRate;
    // The samples are handed over once, so the next reply starts with an empty recording. A rate
    // of 0 goes with the empty case.
    clearReplyAudio();
}

void AssistantVoice::clearReplyAudio()
{
    replyPcm.clear();
    replyPcmRate = 0;
}

void AssistantVoice::resetSpokenReply()
{
    // Prepares for a new reply without touching what is already playing or being fetched;
    // stopTarvikAISpeech is the one that silences it.
    tarvikOnDeviceVoice().lastSpokenText.clear();
    spokenText.clear();
    speechQueue.clear();
}

void AssistantVoice::toggleVoiceNotePlayback(const VoiceNotePlayback& note)
{
    if (!note.playButton)
        return;
    // The named timer under the button is the playing state itself: found means this note is
    // playing and the click stops it, not found means the click starts it.
    if (auto* timer = note.playButton->findChild<QTimer*>(QStringLiteral("TarvikVoicePlayback"))) {
        // Unnamed at once: a click before it is deleted starts a new playback.
        timer->setObjectName(QString());
        timer->stop();
        timer->deleteLater();
        tarvikReplyAudio().stop();
        if (note.clip) {
            note.clip->playPosition = 0.0;
            note.clip->update();
        }
        note.playButton->setIcon(tarvikIcon(QStringLiteral("play")));
        return;
    }
    // The note and the spoken replies share the loudspeaker, so both voices are silenced before
    // the clip starts.
    if (tarvikOnDeviceVoice().exists())
        tarvikOnDeviceVoice().purge();
    tarvikReplyAudio().stop();
    tarvikReplyAudio().play(note.pcm, note.sampleRate);
    if (note.clip) {
        note.clip->playPosition = 0.0;
        note.clip->update();
    }
    note.playButton->setIcon(tarvikIcon(QStringLiteral("pause")));
    // As a child of the button the timer disappears with it, so deleting the bubble ends the
    // updates.
    auto* timer = new QTimer(note.playButton);
    timer->setObjectName(QStringLiteral("TarvikVoicePlayback"));
    timer->setInterval(60);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    // The widgets can be deleted while the sound plays. These pointers then turn null and the tick
    // skips them.
    QPointer<TarvikVoiceClip> clip = note.clip;
    QPointer<QToolButton> button = note.playButton;
    const double duration = note.durationSeconds;
    connect(timer, &QTimer::timeout, timer, [timer, started, clip, button, duration] {
        // The position comes from the time passed, not from the player: one second into a
        // four-second note gives 0.25, and four seconds end it. A duration of 0 gives 1.0 at once,
        // which avoids the division and finishes on the first tick.
        const double f = duration > 0.0 ? started->elapsed() / 1000.0 / duration : 1.0;
        if (clip) {
            clip->playPosition = std::clamp(f, 0.0, 1.0);
            clip->update();
        }
        if (f < 1.0)
            return;
        // Loses its name at once, as in the stop case above, since deleteLater leaves the timer
        // findable for a moment.
        timer->setObjectName(QString());
        timer->stop();
        timer->deleteLater();
        if (clip) {
            clip->playPosition = 0.0;
            clip->update();
        }
        if (button)
            button->setIcon(tarvikIcon(QStringLiteral("play")));
    });
    timer->start();
}

// --- Dock controls ------------------------------------------------------------------------

void AssistantVoice::setSpeakerLook()
{
    if (!panel_ || !panel_->speakButton)
        return;
    setNamedIcon(panel_->speakButton, speakReplies ? QStringLiteral("speak") : QStringLiteral("mute"));
    panel_->speakButton->setToolTip(tarvikSpeakerToolTip(speakReplies));
}

void AssistantVoice::sayVoiceRepliesOn()
{
    setStatus(QStringLiteral("Voice replies on: TarvikAI now reads its answers aloud"), 100);
    const QString cleaned = tarvikCleanTextForSpeech(QStringLiteral("Voice replies on."));
    // Spoken by the on-device voice whatever engine is selected, so the confirmation needs neither
    // a key nor a request.
    tarvikOnDeviceVoice().lastSpokenText = cleaned;
    tarvikOnDeviceVoice().speakSsml(cleaned, true);
}

void AssistantVoice::setSpeakReplies()
{
    // Flips the state on each call; there is no argument for the wanted state.
    speakReplies = !speakReplies;
    if (panel_ && panel_->volumeSlider) {
        panel_->volumeSlider->show();
        // With the slider at zero, switched-on replies would stay silent, so it moves to 80.
        if (speakReplies && panel_->volumeSlider->value() == 0)
            panel_->volumeSlider->setValue(80);
    }
    setSpeakerLook();
    appSettings().setValue(QStringLiteral("tarvikAI/speakReplies"), speakReplies);
    if (speakReplies) {
        sayVoiceRepliesOn();
    } else {
        stopTarvikAISpeech();
        setStatus(QStringLiteral("Voice replies off"), 100);
    }
}

void AssistantVoice::setReplyVolume(int value)
{
    replyVolume = value;
    tarvikOnDeviceVoice().setVolume(std::clamp(value, 0, 100));
    tarvikReplyAudio().volume = std::clamp(value, 0, 100);
    appSettings().setValue(QStringLiteral("tarvikAI/volume"), value);
    // Read before the change, because the volume doubles as the on/off switch. Going from 0 to 30
    // announces that replies are on, 30 to 50 only changes the loudness, and 50 to 0 stops the
    // speech.
    const bool was = speakReplies;
    speakReplies = value > 0;
    setSpeakerLook();
    appSettings().setValue(QStringLiteral("tarvikAI/speakReplies"), speakReplies);
    if (value <= 0) {
        stopTarvikAISpeech();
        setStatus(QStringLiteral("Voice replies off: the volume is at zero"), 100);
    } else if (!was) {
        sayVoiceRepliesOn();
    }
}

void AssistantVoice::setVoiceConversation(bool on)
{
    voiceConversation = on;
    // Forgets a turn from an earlier conversation, which could otherwise make the next step wait
    // for a reply that is not coming.
    conversation.awaitingSpokenReply = false;
    if (!on) {
        if (conversationTimer)
            conversationTimer->stop();
        setStatus(QStringLiteral("Voice conversation off"), 100);
        return;
    }
    // A conversation needs audible answers, so replies are switched on and saved, and a slider at
    // zero is raised to 80.
    if (!speakReplies || replyVolume == 0) {
        speakReplies = true;
        if (panel_ && panel_->volumeSlider && panel_->volumeSlider->value() == 0)
            panel_->volumeSlider->setValue(80);
        if (panel_ && panel_->speakButton)
            setNamedIcon(panel_->speakButton, QStringLiteral("speak"));
        appSettings().setValue(QStringLiteral("tarvikAI/speakReplies"), true);
    }
    if (!conversationTimer) {
        conversationTimer = new QTimer(&window_);
        conversationTimer->setInterval(400);
        connect(conversationTimer, &QTimer::timeout, this, [this] { conversationStep(); });
    }
    conversationTimer->start();
    const bool micReady = panel_ && panel_->micButton && panel_->micButton->isEnabled();
    // Goes through the button so that recording starts the same way as for the user. The check is
    // needed because a click during a recording would send it.
    if (micReady && !recording)
        panel_->micButton->click();
    setStatus(micReady ? QStringLiteral("Voice conversation on: speak, and pause when you have finished")
                       : QStringLiteral("Voice conversation: this provider has no voice input; choose one with a "
                                        "microphone in the settings"),
              0);
}

void AssistantVoice::conversationStep()
{
    if (!voiceConversation)
        return;
    const bool receiving = chat_.busy;
    // While the answer is still arriving the turn counts as receiving only, even if its first
    // parts are already being read aloud.
    const bool speaking = !receiving && !speechFinished();
    // The conversation state is updated on each step, and true comes back when the microphone
    // should open again.
    if (!tarvikVoiceConversationTick(conversation, recording, receiving, speaking))
        return;
    if (panel_ && panel_->micButton && panel_->micButton->isEnabled()) {
        panel_->micButton->click();
        setStatus(QStringLiteral("Voice conversation: listening..."), 0);
    }
}

// --- Installation ---------------------------------------------------------------------------

void tarvikInstallAssistantVoice(TarvikMainWindow& window, AssistantChat& chat)
{
    AssistantWindow* panel = window.assistantPanel;
    // Without a panel there is nothing to wire up. A voice that already exists makes a repeated
    // call harmless, so handlers and commands are not connected twice.
    if (!panel || tarvikAssistantVoice(window))
        return;
    auto* voice = new AssistantVoice(window, chat);

    // The recording strip takes the composer's placeholder.
    const TarvikVoiceBarParts bar = tarvikVoiceBar(panel->composer);
    if (auto* row = qobject_cast<QHBoxLayout*>(panel->composer->layout())) {
        // The strip takes the placeholder's position in the row before the placeholder is deleted;
        // replaceWidget changes the layout but does not delete the old widget. The panel's pointer
        // is redirected below so that it does not point at the deleted one.
        row->replaceWidget(panel->voiceBar, bar.strip);
        row->setStretchFactor(bar.strip, 1);
    }
    delete panel->voiceBar;
    panel->voiceBar = bar.strip;
    bar.strip->hide();
    voice->voiceBar = bar.strip;
    voice->voiceBarTime = bar.time;
    voice->voiceBarWave = bar.wave;
    QObject::connect(bar.cancel, &QPushButton::clicked, voice, [voice] { voice->finishVoiceRecording(false); });
    QObject::connect(bar.send, &QPushButton::clicked, voice, [voice] { voice->finishVoiceRecording(true); });

    // Voice replies: the saved state, the volume applied to both voices.
    const AssistantStartSettings saved = tarvikReadAssistantSettings();
    // The fields are set directly rather than through setReplyVolume or setSpeakReplies, which
    // would save the settings again and announce the voice at every start.
    voice->speakReplies = saved.speakReplies;
    voice->replyVolume = tarvikAssistantVolume(saved.volume);
    tarvikOnDeviceVoice().setVolume(voice->replyVolume);
    tarvikReplyAudio().volume = voice->replyVolume;

    // The commands hold a plain pointer to the voice, which is a child of the same window that
    // owns the command table. Those with a value read it from the widget when they run, not when
    // they are registered.
    window.windowCommands.insert(QStringLiteral("startVoiceRecording"), [voice] { voice->startVoiceRecording(); });
    window.windowCommands.insert(QStringLiteral("setSpeakReplies"), [voice] { voice->setSpeakReplies(); });
    window.windowCommands.insert(QStringLiteral("setReplyVolume"),
                                 [voice, panel] { voice->setReplyVolume(panel->volumeSlider->value()); });
    window.windowCommands.insert(QStringLiteral("setVoiceConversation"),
                                 [voice, panel] { voice->setVoiceConversation(panel->conversationCheck->isChecked()); });
    window.windowCommands.insert(QStringLiteral("stopTarvikAISpeech"), [voice] { voice->stopTarvikAISpeech(); });
    // The handler takes no window argument, so the voice installed last is the one that plays the
    // notes.
    tarvikVoiceNotePlaybackHandler() = [voice](const VoiceNotePlayback& note) { voice->toggleVoiceNotePlayback(note); };

    // Speech to text: the engine list follows the provider, the microphone
    // follows the engine.
    voice->inputChoice = panel->voiceInputCombo->currentData().toString();
    voice->refreshVoiceEngineLabels();
    voice->refreshProviderSpeechEntry();
    QObject::connect(panel->providerCombo, &QComboBox::currentIndexChanged, voice,
                     [voice] { voice->syncVoiceInputToProvider(); });
    QObject::connect(panel->voiceInputCombo, &QComboBox::currentIndexChanged, voice, [voice, panel] {
        const QString data = panel->voiceInputCombo->currentData().toString();
        // An entry without data is no engine, for instance when the combo has no current item; the
        // earlier choice then stands.
        if (data.isEmpty())
            return;
        voice->inputChoice = data;
        voice->updateMicButton();
    });
    // Runs once by hand, since the signal reports later changes only. It also sets the
    // microphone's first enabled state and tooltip.
    voice->syncVoiceInputToProvider();
}

AssistantVoice* tarvikAssistantVoice(TarvikMainWindow& window)
{
    // Null before the installation. Only direct children are searched, which matches the parent
    // the constructor gives the object.
    return window.findChild<AssistantVoice*>(QString::fromLatin1(kVoiceObjectName), Qt::FindDirectChildrenOnly);
}

} // namespace tarvik
