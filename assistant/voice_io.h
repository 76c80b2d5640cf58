#pragma once
// Sound in and out for TarvikAI's voice: the microphone recorder and the PCM
// player that spoken replies and voice notes share. The sound card is reached
// through two small device interfaces; the program opens Qt Multimedia's
// default devices, tests hand in devices of their own (a fake microphone fed
// with recorded samples, an output that only counts what it was given).
//
// The recorder keeps the audio in 0.5 s buffers (16,000 bytes of 16 kHz mono
// 16-bit PCM): a buffer counts once it is full, so the recording clock and the
// level meter move in whole buffers whatever the device delivers per read.

#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

namespace tarvik {

// A microphone opened for 16 kHz mono 16-bit PCM.
class VoiceInputDevice {
public:
    virtual ~VoiceInputDevice() = default;
    // False with the recorder's message ("No audio input device is available
    // for recording.", "Could not start the microphone.").
    virtual bool open(QString& error) = 0;
    // The samples recorded since the last call, in order.
    virtual QByteArray read() = 0;
    // Stops recording; whatever `read` has not given yet is returned.
    virtual QByteArray close() = 0;
};

// An output opened at one sample rate for 16-bit mono PCM; written buffers
// play one after the other.
class VoiceOutputDevice {
public:
    virtual ~VoiceOutputDevice() = default;
    virtual bool open(int sampleRate) = 0;
    virtual void write(const QByteArray& pcm) = 0;
    // How many of the written bytes have been played.
    virtual qint64 playedBytes() = 0;
    // Silences the output at once and drops what was written.
    virtual void close() = 0;
};

using VoiceInputFactory = std::function<std::unique_ptr<VoiceInputDevice>()>;
using VoiceOutputFactory = std::function<std::unique_ptr<VoiceOutputDevice>()>;
// The devices the recorder and the players open; Qt Multimedia's default
// devices unless replaced (tests).
VoiceInputFactory& tarvikVoiceInputFactory();
VoiceOutputFactory& tarvikVoiceOutputFactory();
std::unique_ptr<VoiceInputDevice> tarvikQtVoiceInput();
std::unique_ptr<VoiceOutputDevice> tarvikQtVoiceOutput();

// The one recorder of the process.
class TarvikVoiceRecorder {
public:
    static constexpr int kBufferBytes = 16000;

    // Opens the microphone; true at once while recording. False with the
    // reason in `lastError`.
    bool start();
    // Moves every full buffer into the recording; the level of the buffers
    // that filled in this call (1.8 × their peak, at most 1), 0 when none did.
    double collect();
    int recordedSeconds() const { return static_cast<int>(pcm.size() / 32000); }
    // Stops and writes "tarvik_voice_<time>.wav" into `folder` (the temporary
    // folder when empty). Empty with the reason in `lastError` when not
    // recording, too short or not written; the samples stay until the next
    // start when it was written.
    QString save(const QString& folder = QString());
    // Stops without saving and forgets the samples.
    void discard();
    bool recording() const { return recording_; }

    QByteArray pcm;
    QString lastError;

private:
    std::unique_ptr<VoiceInputDevice> device_;
    QByteArray partial_;
    bool recording_ = false;
};
TarvikVoiceRecorder& tarvikVoiceRecorder();

// A queue of PCM buffers on one output device. It opens the device on the
// first buffer, reopens it when the rate changes (cutting what was queued)
// and applies the volume (volume² / 100 percent) to a copy of each buffer.
class TarvikPcmPlayer {
public:
    ~TarvikPcmPlayer();
    // Queues `pcm` behind what plays; returns at once. A device that cannot
    // be opened drops it (the next call tries again).
    void play(const QByteArray& pcm, int sampleRate);
    // Silences the output, drops every queued buffer and closes the device.
    void stop();
    // Forgets the buffers that have been played; an empty queue afterwards
    // means nothing plays.
    void releaseFinished();
    bool idle()
    {
        releaseFinished();
        return queuedEnds_.empty();
    }
    int sampleRate() const { return rate_; }

    int volume = 100;

private:
    std::unique_ptr<VoiceOutputDevice> device_;
    int rate_ = 0;
    qint64 written_ = 0;
    // Where each queued buffer ends, in bytes written since the device opened.
    std::deque<qint64> queuedEnds_;
};
// The reply player shared by spoken replies and voice notes.
TarvikPcmPlayer& tarvikReplyAudio();

} // namespace tarvik
