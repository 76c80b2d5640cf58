#pragma once
// Voice-note bubbles of the assistant chat: a play button, the waveform of
// the recording (TarvikVoiceClip) with the playing position, the duration,
// the kind and the transcript.

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tarvik {

// 70 bar levels in [0, 1] of 16-bit little-endian mono PCM: 0.35 peak +
// 0.65 rms per bar, scaled so the loudest bar is 1 (all 0 for near silence).
std::vector<double> tarvikVoiceClipLevels(const QByteArray& pcm, int bars = 70);
// "m:ss" of the PCM's duration, rounded to whole seconds.
QString tarvikAIVoiceDurationText(qint64 byteCount, int sampleRate);

class TarvikVoiceClip : public QWidget {
public:
    TarvikVoiceClip(const QByteArray& pcm, int sampleRate, QWidget* parent);
    ~TarvikVoiceClip() override;

    QByteArray pcm;
    int sampleRate = 16000;
    int barCount = 70;
    std::vector<double> levels;
    // 0 when not playing; written by the playback, which repaints.
    double playPosition = 0.0;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// What the play button hands to the voice-note playback on every click.
struct VoiceNotePlayback {
    QByteArray pcm;
    int sampleRate = 16000;
    double durationSeconds = 0.0;
    QToolButton* playButton = nullptr;
    TarvikVoiceClip* clip = nullptr;
};
// The playback the play buttons call (start, or stop when this note plays);
// set by the reply player, nothing until then.
std::function<void(const VoiceNotePlayback&)>& tarvikVoiceNotePlaybackHandler();

// Adds a voice-note row above the last two items of `layout` and returns the
// transcript label, the "Transcribing..." label of a user's note without
// transcript, or null (also when nothing was made).
QLabel* tarvikAIVoiceNote(QVBoxLayout* layout, QScrollArea* chatView, const QByteArray& pcm, int sampleRate,
                          bool isReply, const QString& transcript);

} // namespace tarvik
