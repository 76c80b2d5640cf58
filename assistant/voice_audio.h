#pragma once
// The audio pieces of TarvikAI's voice input that do not depend on a sound
// device: the 16 kHz mono 16-bit WAV file every voice feature uses (writer
// and reader), the peak level of recorded samples, and the clocks that end a
// recording after a pause in voice conversation and reopen the microphone
// after a spoken reply.

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace tarvik {

// The 44-byte header and the samples of a 16 kHz mono 16-bit PCM recording.
QByteArray tarvikWavBytes(const QByteArray& pcm);

// Writes a recording as "tarvik_voice_<yyyyMMdd_HHmmss>.wav" in `folder`
// (replacing one of the same second). Empty with the reason in `error` when
// it holds less than 0.2 s (6,400 bytes) or cannot be written.
QString tarvikSaveRecordingWav(const QByteArray& pcm, const QString& folder, const QDateTime& now, QString& error);

// Reads a WAV file of any origin: 16-bit samples at any rate. False (outputs
// untouched) for other sample sizes, a missing "fmt " or empty "data" chunk,
// or a file shorter than a header.
bool tarvikReadWav(const QString& path, QByteArray& pcm, int& sampleRate);

// The level shown for newly recorded samples: 1.8 × the largest absolute
// sample / 32768, at most 1; 0 for no samples.
double tarvikPcmLevel(const QByteArray& pcm);

// "m:ss" for a recording's length.
QString tarvikRecordingTimeText(int seconds);

// The silence clock of one recording, advanced on every recorder tick.
struct VoiceRecordingClock {
    qint64 lastSoundMs = 0;
    bool heardSpeech = false;
};
enum class VoiceTickAction { Continue, Send, GiveUp };
// A level above 0.06 restarts the silence clock, above 0.08 counts as speech.
// In voice conversation the recording is sent 1.5 s after the last sound once
// speech was heard, and given up after 20 s without speech.
VoiceTickAction tarvikVoiceRecordingTick(VoiceRecordingClock& clock, double level, qint64 nowMs, bool conversation,
                                         int recordedSeconds);
QString tarvikVoiceNothingHeardStatus();

// The 400 ms step that reopens the microphone after a spoken reply.
struct VoiceConversationWait {
    bool awaitingSpokenReply = false;
    bool replySeen = false;
    int waitTicks = 0;
    int idleTicks = 0;
};
// True when this tick ends the wait: the microphone is to be opened again.
// It waits while a recording runs; a reply being received marks the reply as
// seen; once nothing is received or spoken and a reply was seen (or 150 ticks
// passed), three idle ticks in a row end the wait.
bool tarvikVoiceConversationTick(VoiceConversationWait& wait, bool recording, bool receiving, bool speaking);

} // namespace tarvik
