/*
 * Records 16 kHz speech and plays queued PCM through devices that two replaceable factories make.
 * A recording runs from start through repeated collect calls, which move whole buffers from the
 * device into the recording, and ends with save or discard. The player opens an output on the
 * first buffer, then compares the byte count the device reports as played with the end position of
 * each queued buffer to know what is still sounding. The recorder and the reply player live for
 * the whole process and release their devices when the application is about to quit.
 */
#include "assistant/voice_io.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QMediaDevices>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>

#include "assistant/speech_text.h"
#include "assistant/voice_audio.h"

namespace tarvik {

namespace {

QAudioFormat monoInt16(int sampleRate)
{
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

// Pull mode: the source collects samples in its own buffer until read fetches them, so nothing
// arrives here between two calls.
class QtVoiceInput final : public VoiceInputDevice {
public:
    bool open(QString& error) override
    {
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        const QAudioFormat format = monoInt16(16000);
        if (device.isNull() || !device.isFormatSupported(format)) {
            error = QStringLiteral("No audio input device is available for recording.");
            return false;
        }
        source_ = std::make_unique<QAudioSource>(device, format);
        // Read by the recorder's timer: the source only has to hold the
        // audio between two ticks, a few buffers' worth is plenty.
        source_->setBufferSize(4 * TarvikVoiceRecorder::kBufferBytes);
        // start returns a device that belongs to the source, so io_ is cleared wherever source_ is
        // released and is never deleted here.
        io_ = source_->start();
        if (!io_ || source_->error() != QAudio::NoError) {
            source_.reset();
            io_ = nullptr;
            error = QStringLiteral("Could not start the microphone.");
            return false;
        }
        return true;
    }
    QByteArray read() override { return io_ ? io_->readAll() : QByteArray(); }
    QByteArray close() override
    {
        // Samples still waiting are fetched before the source stops, since io_ is of no use once
        // the source is gone.
        QByteArray rest = read();
        if (source_)
            source_->stop();
        source_.reset();
        io_ = nullptr;
        return rest;
    }

private:
    std::unique_ptr<QAudioSource> source_;
    QIODevice* io_ = nullptr;
};

// Push mode: written buffers wait here and are fed to the sink as it has
// room, so a long reply never blocks the window.
class QtVoiceOutput final : public VoiceOutputDevice {
public:
    bool open(int sampleRate) override
    {
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        const QAudioFormat format = monoInt16(sampleRate);
        if (device.isNull() || sampleRate <= 0 || !device.isFormatSupported(format))
            return false;
        sink_ = std::make_unique<QAudioSink>(device, format);
        io_ = sink_->start();
        if (!io_ || sink_->error() != QAudio::NoError) {
            sink_.reset();
            io_ = nullptr;
            return false;
        }
        rate_ = sampleRate;
        feeder_.setInterval(20);
        QObject::connect(&feeder_, &QTimer::timeout, &feeder_, [this] { feed(); });
        feeder_.start();
        return true;
    }
    void write(const QByteArray& pcm) override
    {
        pending_.append(pcm);
        feed();
    }
    qint64 playedBytes() override
    {
        if (!sink_)
            return 0;
        // Everything handed over and the sink starved: all of it was heard.
        if (pending_.isEmpty() && sink_->state() == QAudio::IdleState)
            return handedOver_;
        // Microseconds become bytes at two per sample: 500,000 µs at 22,050 Hz gives 22,050 bytes.
        // An odd result drops to a whole sample, and the count may not pass what the sink was
        // given.
        const qint64 processed = sink_->processedUSecs() * rate_ * 2 / 1000000;
        return std::min(processed - processed % 2, handedOver_);
    }
    void close() override
    {
        // The timer stops and the waiting bytes go first, so nothing more is fed; reset then drops
        // what the sink still holds, which silences it at once. A second call, as from the
        // destructor, finds no sink and does nothing more.
        feeder_.stop();
        pending_.clear();
        if (sink_) {
            sink_->reset();
            sink_->stop();
        }
        sink_.reset();
        io_ = nullptr;
    }
    ~QtVoiceOutput() override { close(); }

private:
    void feed()
    {
        if (!sink_ || !io_)
            return;
        // Hands over only what fits; a full sink ends the loop and the rest waits for the next 20
        // ms tick.
        while (!pending_.isEmpty()) {
            const qint64 room = std::min<qint64>(sink_->bytesFree(), pending_.size());
            if (room <= 0)
                return;
            const qint64 n = io_->write(pending_.constData(), room);
            if (n <= 0)
                return;
            pending_.remove(0, n);
            handedOver_ += n;
        }
    }

    std::unique_ptr<QAudioSink> sink_;
    QIODevice* io_ = nullptr;
    QTimer feeder_;
    QByteArray pending_;
    qint64 handedOver_ = 0;
    int rate_ = 0;
};

// Peak of little-endian samples as a fraction of full scale. An odd last byte is ignored, and
// widening to int before abs keeps -32768 valid, which gives exactly 1.0.
double peakLevel(const char* data, qsizetype bytes)
{
    int peak = 0;
    for (qsizetype i = 0; i + 1 < bytes; i += 2)
        peak = std::max(peak, std::abs(static_cast<int>(qFromLittleEndian<qint16>(data + i))));
    return peak / 32768.0;
}

} // namespace

std::unique_ptr<VoiceInputDevice> tarvikQtVoiceInput()
{
    return std::make_unique<QtVoiceInput>();
}

std::unique_ptr<VoiceOutputDevice> tarvikQtVoiceOutput()
{
    return std::make_unique<QtVoiceOutput>();
}

// Returned by reference, so assigning to the result replaces the factory for later recordings.
VoiceInputFactory& tarvikVoiceInputFactory()
{
    static VoiceInputFactory factory = tarvikQtVoiceInput;
    return factory;
}

VoiceOutputFactory& tarvikVoiceOutputFactory()
{
    static VoiceOutputFactory factory = tarvikQtVoiceOutput;
    return factory;
}

// --- Recorder ---------------------------------------------------------------------------

bool TarvikVoiceRecorder::start()
{
    if (recording_)
        return true;
    lastError.clear();
    pcm.clear();
    partial_.clear();
    const VoiceInputFactory& factory = tarvikVoiceInputFactory();
    device_ = factory ? factory() : nullptr;
    if (!device_) {
        lastError = QStringLiteral("No audio input device is available for recording.");
        return false;
    }
    QString error;
    if (!device_->open(error)) {
        device_.reset();
        lastError = error.isEmpty() ? QStringLiteral("No audio input device is available for recording.") : error;
        return false;
    }
    recording_ = true;
    return true;
}

// Loops because one read can complete several buffers, or none. With 4,000 bytes left over and
// 30,000 read, two buffers move into pcm and 2,000 bytes stay in partial_. A peak of 0.5 returns
// 0.9; 0.6 would give 1.08 and is capped at 1.
double TarvikVoiceRecorder::collect()
{
    if (!recording_ || !device_)
        return 0.0;
    partial_.append(device_->read());
    double peak = 0.0;
    qsizetype taken = 0;
    while (partial_.size() - taken >= kBufferBytes) {
        peak = std::max(peak, peakLevel(partial_.constData() + taken, kBufferBytes));
        pcm.append(partial_.constData() + taken, kBufferBytes);
        taken += kBufferBytes;
    }
    partial_.remove(0, taken);
    return std::min(1.0, 1.8 * peak);
}

QString TarvikVoiceRecorder::save(const QString& folder)
{
    if (!recording_)
        return {};
    recording_ = false;
    // The partly filled last buffer belongs to the recording as well.
    if (device_) {
        // read comes before close, which returns only what read has not given, so the samples stay
        // in order.
        partial_.append(device_->read());
        partial_.append(device_->close());
    }
    device_.reset();
    pcm.append(partial_);
    partial_.clear();
    QString error;
    const QString path = tarvikSaveRecordingWav(pcm, folder.isEmpty() ? QDir::tempPath() : folder,
                                                QDateTime::currentDateTime(), error);
    if (path.isEmpty()) {
        lastError = error;
        pcm.clear();
    }
    return path;
}

void TarvikVoiceRecorder::discard()
{
    recording_ = false;
    if (device_)
        device_->close();
    device_.reset();
    partial_.clear();
    pcm.clear();
}

TarvikVoiceRecorder& tarvikVoiceRecorder()
{
    // Closed before the application goes, never by a destructor that runs
    // after the audio system has been torn down.
    static TarvikVoiceRecorder* recorder = [] {
        auto* made = new TarvikVoiceRecorder;
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [made] { made->discard(); });
        return made;
    }();
    return *recorder;
}

// --- Player -----------------------------------------------------------------------------

TarvikPcmPlayer::~TarvikPcmPlayer()
{
    stop();
}

// Each buffer is remembered by where it ends: two buffers of 1,000 and 500 bytes are queued as
// 1,000 and 1,500, and once 1,200 bytes are played only the second is left. A device that has run
// dry stays open for the next buffer at the same rate.
void TarvikPcmPlayer::play(const QByteArray& pcm, int sampleRate)
{
    if (pcm.isEmpty())
        return;
    releaseFinished();
    if (device_ && rate_ != sampleRate)
        stop();
    if (!device_) {
        const VoiceOutputFactory& factory = tarvikVoiceOutputFactory();
        device_ = factory ? factory() : nullptr;
        if (!device_ || !device_->open(sampleRate)) {
            device_.reset();
            return;
        }
        rate_ = sampleRate;
        written_ = 0;
    }
    const QByteArray copy = tarvikApplyReplyVolume(pcm, std::clamp(volume, 0, 100));
    device_->write(copy);
    written_ += copy.size();
    queuedEnds_.push_back(written_);
}

void TarvikPcmPlayer::stop()
{
    if (device_)
        device_->close();
    device_.reset();
    // Positions restart at zero because the next device counts its played bytes from its own
    // opening.
    queuedEnds_.clear();
    rate_ = 0;
    written_ = 0;
}

void TarvikPcmPlayer::releaseFinished()
{
    if (!device_)
        return;
    const qint64 played = device_->playedBytes();
    while (!queuedEnds_.empty() && queuedEnds_.front() <= played)
        queuedEnds_.pop_front();
}

TarvikPcmPlayer& tarvikReplyAudio()
{
    // Kept on the heap like the recorder, so quitting stops it through aboutToQuit and not through
    // a static destructor.
    static TarvikPcmPlayer* player = [] {
        auto* made = new TarvikPcmPlayer;
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [made] { made->stop(); });
        return made;
    }();
    return *player;
}

} // namespace tarvik
