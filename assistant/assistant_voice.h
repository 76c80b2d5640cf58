#pragma once
// TarvikAI's voice in the assistant window: recording a voice message and
// turning it into text (the provider's transcription, the local Whisper),
// speaking replies while they stream (provider speech, Piper, the on-device
// voice), playing voice notes, the speak button, the volume slider and voice
// conversation, in which the microphone opens again once a reply has been
// spoken.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

#include "assistant/voice_audio.h"
#include "assistant/voice_note.h"

class QLabel;
class QNetworkReply;
class QTimer;

namespace tarvik {

class AssistantChat;
class AssistantWindow;
class TarvikMainWindow;
class TarvikVoiceWave;

class AssistantVoice : public QObject {
public:
    AssistantVoice(TarvikMainWindow& window, AssistantChat& chat);

    // --- Hooks (tests replace them) --------------------------------------------------
    // Whether the local Whisper is installed.
    std::function<bool()> whisperFound;
    // Whether an on-device recogniser exists (none on this platform).
    std::function<bool()> recognizerInstalled = [] { return false; };
    // Transcribes a recording with Whisper: the text, or empty with the reason.
    std::function<QString(const QString& wavPath, QString& error)> runWhisper;
    // Where recordings are written; the temporary folder when empty.
    QString recordingFolder;

    // --- Recording --------------------------------------------------------------------
    void startVoiceRecording();
    void onVoiceRecordingTick();
    void finishVoiceRecording(bool send);
    void setVoiceRecordingLayout(bool recording);

    // --- Speech to text ---------------------------------------------------------------
    QString voiceInputEngine() const;
    QString micTooltip() const;
    bool providerCanTranscribe() const;
    void refreshProviderSpeechEntry();
    void selectVoiceEngineData(const QString& id);
    void updateMicButton();
    void syncVoiceInputToProvider();
    void refreshVoiceEngineLabels();
    void transcribeTarvikAIRecording(const QString& path);
    void onTranscriptionFinished(QNetworkReply* reply, const QString& path);

    // --- Speech output ----------------------------------------------------------------
    // True when a streamed reply is to be spoken (voice replies on, volume
    // above zero).
    bool speaksReplies() const { return speakReplies && replyVolume > 0; }
    void speakTarvikAIReply(const QString& text);
    void requestProviderSpeech();
    void onProviderSpeechFinished(QNetworkReply* reply, const QString& text);
    void stopTarvikAISpeech();
    // Speech counts as finished: no request, nothing queued, the player idle
    // and the on-device voice silent.
    bool speechFinished();
    // The audio gathered for the current reply, taken and cleared.
    void takeReplyAudio(QByteArray& pcm, int& rate);
    void clearReplyAudio();
    // The user sent a message: the next reply is spoken from its start.
    void resetSpokenReply();
    void toggleVoiceNotePlayback(const VoiceNotePlayback& note);

    // --- Dock controls ----------------------------------------------------------------
    void setSpeakReplies();
    void setReplyVolume(int value);
    void setVoiceConversation(bool on);
    void conversationStep();

    // --- State ------------------------------------------------------------------------
    bool recording = false;
    QTimer* recordingTimer = nullptr;
    VoiceRecordingClock clock;
    bool voiceConversation = false;
    VoiceConversationWait conversation;
    QTimer* conversationTimer = nullptr;
    QPointer<QLabel> pendingVoiceNote;
    QString inputChoice;

    bool speakReplies = false;
    int replyVolume = 100;
    QString providerVoice = QStringLiteral("alloy");
    QStringList speechQueue;
    bool speechInFlight = false;
    QString spokenText;
    QPointer<QNetworkReply> speechReply;
    QByteArray replyPcm;
    int replyPcmRate = 0;

    QWidget* voiceBar = nullptr;
    QLabel* voiceBarTime = nullptr;
    TarvikVoiceWave* voiceBarWave = nullptr;

private:
    TarvikMainWindow& window_;
    AssistantChat& chat_;
    AssistantWindow* panel_ = nullptr;

    QString providerId() const;
    QString apiKey() const;
    QString endpoint() const;
    void setStatus(const QString& text, int percent);
    void fillPendingVoiceNote(const QString& text);
    void failPendingVoiceNote(const QString& text);
    void setSpeakerLook();
    void sayVoiceRepliesOn();
};

// Creates the voice of the window's assistant panel and registers its
// operations; called by tarvikInstallAssistant.
void tarvikInstallAssistantVoice(TarvikMainWindow& window, AssistantChat& chat);
// The installed voice; null before.
AssistantVoice* tarvikAssistantVoice(TarvikMainWindow& window);

// The transcription and speech addresses of a provider ("openai" from the
// service setting, "custom" from its chat-completions endpoint); empty for a
// provider without them. `path` is "audio/transcriptions" or "audio/speech".
QString tarvikAIAudioUrl(const QString& providerId, const QString& endpoint, const QString& path);

// The provider speech request body: compact JSON with its keys in order.
QByteArray tarvikAISpeechBody(const QString& text, const QString& voice);

} // namespace tarvik
