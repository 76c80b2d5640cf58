/*
 * Converts raw 16-bit samples to WAV bytes and back, measures their peak, and decides on each
 * timer tick whether a voice recording or a wait for a reply is over. Saving checks the length
 * first, then builds the whole file in memory before writing it. The two tick functions hold no
 * state of their own: the caller keeps the clock structs and passes the same one on every tick.
 */
#include "assistant/voice_audio.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "runtime/atomic_file.h"

namespace tarvik {

namespace {

void putU32(QByteArray& bytes, quint32 value)
{
    char raw[4];
    qToLittleEndian(value, raw);
    bytes.append(raw, 4);
}

void putU16(QByteArray& bytes, quint16 value)
{
    char raw[2];
    qToLittleEndian(value, raw);
    bytes.append(raw, 2);
}

// The caller must make sure four bytes exist at `at`; nothing is checked here.
quint32 u32At(const QByteArray& bytes, qsizetype at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

} // namespace

QByteArray tarvikWavBytes(const QByteArray& pcm)
{
    QByteArray bytes;
    bytes.reserve(44 + pcm.size());
    bytes.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes, so the 44-byte header adds 36.
    putU32(bytes, static_cast<quint32>(pcm.size() + 36));
    bytes.append("WAVEfmt ");
    putU32(bytes, 16);
    putU16(bytes, 1);
    putU16(bytes, 1);
    putU32(bytes, 16000);
    // Bytes per second: 16000 samples of 2 bytes on one channel.
    putU32(bytes, 32000);
    putU16(bytes, 2);
    putU16(bytes, 16);
    bytes.append("data");
    putU32(bytes, static_cast<quint32>(pcm.size()));
    bytes.append(pcm);
    return bytes;
}

QString tarvikSaveRecordingWav(const QByteArray& pcm, const QString& folder, const QDateTime& now, QString& error)
{
    if (pcm.size() < 6400) {
        error = QStringLiteral("That was too short to transcribe; hold the microphone button while you speak.");
        return {};
    }
    const QString path = QDir(folder).filePath(QStringLiteral("tarvik_voice_") +
                                               now.toString(QStringLiteral("yyyyMMdd_HHmmss")) +
                                               QStringLiteral(".wav"));
    // Written under a temporary name and renamed: a link planted under the
    // recording's name in a shared folder is replaced, never written through.
    const QByteArray bytes = tarvikWavBytes(pcm);
    std::string why;
    if (!write_file_atomically(QFile::encodeName(path).toStdString(), std::string_view(bytes.constData(), bytes.size()),
                               &why)) {
        error = QStringLiteral("Could not write the recording.");
        return {};
    }
    return path;
}

bool tarvikReadWav(const QString& path, QByteArray& pcm, int& sampleRate)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 44 || !bytes.startsWith("RIFF"))
        return false;
    quint32 rate = 0;
    quint16 bits = 0;
    QByteArray samples;
    // 64-bit offsets: a chunk size near 2^32 moves past the end and ends the
    // walk instead of wrapping round.
    qint64 at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const qint64 size = u32At(bytes, at + 4);
        const qint64 body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= bytes.size()) {
            rate = u32At(bytes, body + 4);
            bits = qFromLittleEndian<quint16>(bytes.constData() + body + 14);
        } else if (id == "data") {
            // A size larger than the rest of the file is cut to what is there, so a truncated
            // recording still yields samples. The walk stops here, so a "fmt " chunk counts only
            // when it comes before the data.
            samples = bytes.mid(body, std::min<qint64>(size, bytes.size() - body));
            break;
        }
        // Chunks are padded to an even length: a size of 5 moves on by 6.
        at = body + size + (size % 2);
    }
    if (rate == 0 || bits != 16 || samples.isEmpty())
        return false;
    pcm = samples;
    sampleRate = static_cast<int>(rate);
    return true;
}

double tarvikPcmLevel(const QByteArray& pcm)
{
    int peak = 0;
    // An odd last byte is skipped. Widening to int before abs keeps -32768 representable as 32768.
    for (qsizetype i = 0; i + 1 < pcm.size(); i += 2)
        peak = std::max(peak, std::abs(static_cast<int>(qFromLittleEndian<qint16>(pcm.constData() + i))));
    // A peak of 16384 gives 0.9; from about 18205 upward the result stays at 1.
    return std::min(1.0, 1.8 * peak / 32768.0);
}

QString tarvikRecordingTimeText(int seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

VoiceTickAction tarvikVoiceRecordingTick(VoiceRecordingClock& clock, double level, qint64 nowMs, bool conversation,
                                         int recordedSeconds)
{
    // A level between the two thresholds prolongs a recording but cannot make it count as speech.
    if (level > 0.06) {
        clock.lastSoundMs = nowMs;
        if (level > 0.08)
            clock.heardSpeech = true;
    }
    if (!conversation)
        return VoiceTickAction::Continue;
    // With the last sound at 10000 ms, the first tick after 11500 sends.
    if (clock.heardSpeech && nowMs - clock.lastSoundMs > 1500)
        return VoiceTickAction::Send;
    if (!clock.heardSpeech && recordedSeconds >= 20)
        return VoiceTickAction::GiveUp;
    return VoiceTickAction::Continue;
}

QString tarvikVoiceNothingHeardStatus()
{
    return QStringLiteral(
        "Voice conversation: nothing was heard, so the microphone was closed. Click the microphone to talk again.");
}

bool tarvikVoiceConversationTick(VoiceConversationWait& wait, bool recording, bool receiving, bool speaking)
{
    if (!wait.awaitingSpokenReply || recording)
        return false;
    if (receiving)
        wait.replySeen = true;
    ++wait.waitTicks;
    // Without a reply, tick 150 is the first that can be idle, so the wait ends at tick 152 at the
    // earliest.
    const bool idle = !receiving && !speaking && (wait.replySeen || wait.waitTicks > 149);
    // Any busy tick restarts the count, which bridges short gaps between receiving a reply and
    // speaking it.
    wait.idleTicks = idle ? wait.idleTicks + 1 : 0;
    if (wait.idleTicks < 3)
        return false;
    // The reset also clears `awaitingSpokenReply`, so later ticks return false until the caller
    // sets it again.
    wait = VoiceConversationWait{};
    return true;
}

} // namespace tarvik
