// TarvikAI's voice audio without a sound device: the recording's WAV file,
// reading WAV files of other origins, levels, and the clocks of voice
// conversation driven with made-up buffers.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include "assistant/voice_audio.h"

namespace tarvik {
namespace {

// No bounds check is made, so a test has to establish the length of the array before it reads a
// field at a fixed offset.
quint32 u32(const QByteArray& b, int at) { return qFromLittleEndian<quint32>(b.constData() + at); }
quint16 u16(const QByteArray& b, int at) { return qFromLittleEndian<quint16>(b.constData() + at); }

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// The declared length is passed apart from the body, so a case can state a length that does not
// match. No pad byte is added after an odd length; the case brings its own.
QByteArray chunk(const QByteArray& id, const QByteArray& body, quint32 declared)
{
    return id + le32(declared) + body;
}

// PCM format 1, one channel, then the rate and the sample width. The byte rate at offset 8 and the
// block size at offset 12 stay zero, so the accepted cases also show that the reader does not
// depend on them.
QByteArray fmtBody(quint16 bits, quint32 rate = 22050)
{
    QByteArray b(16, '\0');
    qToLittleEndian<quint16>(1, b.data());
    qToLittleEndian<quint16>(1, b.data() + 2);
    qToLittleEndian<quint32>(rate, b.data() + 4);
    qToLittleEndian<quint16>(bits, b.data() + 14);
    return b;
}

TEST(VoiceAudio, TheRecordingFileHasItsHeaderAndAMinimumLength)
{
    QTemporaryDir dir;
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
    QString error;
    // 320,000 bytes are 10 s at 16,000 samples of two bytes a second. The fixed time makes the
    // file name predictable.
    const QString path = tarvikSaveRecordingWav(QByteArray(320000, '\x01'), dir.path(), when, error);
    EXPECT_EQ(path, dir.filePath(QStringLiteral("tarvik_voice_20260304_050607.wav")));
    const QByteArray b = readAll(path);
    ASSERT_EQ(b.size(), 320044);
    EXPECT_EQ(b.left(4), QByteArray("RIFF"));
    // The RIFF size leaves out its own first eight bytes: 320,044 - 8 = 320,036.
    EXPECT_EQ(u32(b, 4), 320036u);
    EXPECT_EQ(b.mid(8, 8), QByteArray("WAVEfmt "));
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1);
    EXPECT_EQ(u16(b, 22), 1);
    EXPECT_EQ(u32(b, 24), 16000u);
    EXPECT_EQ(u32(b, 28), 32000u);
    EXPECT_EQ(u16(b, 32), 2);
    EXPECT_EQ(u16(b, 34), 16);
    EXPECT_EQ(b.mid(36, 4), QByteArray("data"));
    EXPECT_EQ(u32(b, 40), 320000u);

    // 6,400 bytes are 0.2 s, the shortest recording accepted. Adding the byte count as seconds
    // gives each file a name of its own, so the first recording is still there to be read back
    // below.
    for (const auto& [bytes, written] : {std::pair{3200, false}, std::pair{6399, false}, std::pair{6400, true}}) {
        error.clear();
        const QString p = tarvikSaveRecordingWav(QByteArray(bytes, '\0'), dir.path(), when.addSecs(bytes), error);
        EXPECT_EQ(!p.isEmpty(), written) << bytes;
        EXPECT_EQ(error.isEmpty(), written) << bytes;
        if (!written)
            EXPECT_EQ(error, QStringLiteral(
                                 "That was too short to transcribe; hold the microphone button while you speak."));
    }
    // The writer's own file reads back.
    QByteArray pcm;
    int rate = 0;
    ASSERT_TRUE(tarvikReadWav(path, pcm, rate));
    EXPECT_EQ(pcm.size(), 320000);
    EXPECT_EQ(rate, 16000);
}

TEST(VoiceAudio, ReadsWavFilesOfOtherOriginsAndRefusesWhatItCannotPlay)
{
    QTemporaryDir dir;
    // The length is given because the samples hold zero bytes, at which a plain C string would
    // end.
    const QByteArray samples("\x10\x00\x20\x00\x30\x00", 6);
    struct Case {
        const char* what;
        QByteArray bytes;
        bool ok;
        int pcmSize;
    };
    const QByteArray head = "RIFF" + le32(0) + "WAVE";
    // The declared data length is a limit, not a promise: 6 keeps the 30 bytes after it out, and
    // 999,999 is cut to the 36 bytes present. The short file has 43 bytes, one less than a 44-byte
    // header. A chunk length of 0xFFFFFFFF must lead to a refusal, not to an offset that wraps
    // round.
    const QList<Case> cases = {
        {"LIST before data", head + chunk("fmt ", fmtBody(16), 16) + chunk("LIST", "abcd", 4) +
                                 chunk("data", samples, 6) + QByteArray(30, '\0'),
         true, 6},
        {"oversized data size", head + chunk("fmt ", fmtBody(16), 16) + chunk("data", samples + QByteArray(30, '\0'), 999999),
         true, 36},
        {"odd chunk and pad", head + chunk("fmt ", fmtBody(16), 16) + chunk("odd ", QByteArray("abc") + '\0', 3) +
                                  chunk("data", samples + QByteArray(30, '\0'), 36),
         true, 36},
        {"8-bit", head + chunk("fmt ", fmtBody(8), 16) + chunk("data", samples + QByteArray(30, '\0'), 36), false, 0},
        {"no fmt", head + chunk("data", samples + QByteArray(60, '\0'), 66), false, 0},
        {"empty data", head + chunk("fmt ", fmtBody(16), 16) + chunk("data", QByteArray(30, '\0'), 0), false, 0},
        {"short file", QByteArray("RIFF") + QByteArray(39, '\0'), false, 0},
        {"endless chunk", head + chunk("fmt ", fmtBody(16), 16) + chunk("junk", QByteArray(40, '\0'), 0xFFFFFFFFu),
         false, 0},
    };
    for (const Case& c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.what) + QStringLiteral(".wav"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.bytes);
        // Closing writes out what QFile still buffers, before the reader opens the same path.
        file.close();
        // These start values show that a refused file leaves both outputs as they were.
        QByteArray pcm("kept");
        int rate = -1;
        EXPECT_EQ(tarvikReadWav(path, pcm, rate), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(pcm.size(), c.pcmSize) << c.what;
            EXPECT_EQ(pcm.left(6), samples) << c.what;
            EXPECT_EQ(rate, 22050) << c.what;
        } else {
            EXPECT_EQ(pcm, QByteArray("kept")) << c.what;
            EXPECT_EQ(rate, -1) << c.what;
        }
    }
}

TEST(VoiceAudio, LevelsAndTimeText)
{
    QByteArray pcm(4, '\0');
    qToLittleEndian<qint16>(-16384, pcm.data());
    qToLittleEndian<qint16>(1000, pcm.data() + 2);
    // The largest absolute sample counts: 16,384 / 32,768 = 0.5, times 1.8 gives 0.9. At -32,768
    // the product would be 1.8 and is held at 1.0.
    EXPECT_DOUBLE_EQ(tarvikPcmLevel(pcm), 0.9);
    qToLittleEndian<qint16>(-32768, pcm.data());
    EXPECT_DOUBLE_EQ(tarvikPcmLevel(pcm), 1.0);
    EXPECT_DOUBLE_EQ(tarvikPcmLevel(QByteArray()), 0.0);
    EXPECT_EQ(tarvikRecordingTimeText(7), QStringLiteral("0:07"));
    EXPECT_EQ(tarvikRecordingTimeText(65), QStringLiteral("1:05"));
}

TEST(VoiceAudio, ConversationSendsAfterAPauseAndGivesUpWithoutSpeech)
{
    // Ticks every 60 ms; a 0.5 s buffer finishes every ninth tick and carries
    // its level, other ticks report 0. Loud for 2 s, then silence.
    VoiceRecordingClock clock;
    qint64 lastLoud = 0;
    qint64 sentAt = -1;
    for (int tick = 0; tick < 200 && sentAt < 0; ++tick) {
        const qint64 now = 60LL * tick;
        const bool buffer = tick % 9 == 8;
        // Buffers finish at 480, 1,020, 1,560 and 2,100 ms, and the last of these is quiet
        // already, so the last loud one is at 1,560. A gap of exactly 1,500 ms at 3,060 is not
        // enough; the tick at 3,120 sends.
        const double level = buffer ? (now < 2000 ? 0.5 : 0.02) : 0.0;
        if (level > 0.06)
            lastLoud = now;
        if (tarvikVoiceRecordingTick(clock, level, now, true, static_cast<int>(now / 1000)) == VoiceTickAction::Send)
            sentAt = now;
    }
    ASSERT_GT(sentAt, 0);
    EXPECT_GT(sentAt - lastLoud, 1500);
    EXPECT_LE(sentAt - lastLoud, 1560);

    // Never above 0.08: closed at 20 s of audio.
    VoiceRecordingClock quiet;
    // A level of 0.07 does not count as speech, so there is no pause to wait for and the length of
    // the audio decides.
    int gaveUpAt = -1;
    for (int tick = 0; tick < 400 && gaveUpAt < 0; ++tick) {
        const int seconds = 60 * tick / 1000;
        if (tarvikVoiceRecordingTick(quiet, 0.07, 60LL * tick, true, seconds) == VoiceTickAction::GiveUp)
            gaveUpAt = seconds;
    }
    EXPECT_EQ(gaveUpAt, 20);
    // Outside conversation nothing ends the recording by itself.
    VoiceRecordingClock manual;
    EXPECT_EQ(tarvikVoiceRecordingTick(manual, 0.5, 0, false, 0), VoiceTickAction::Continue);
    EXPECT_EQ(tarvikVoiceRecordingTick(manual, 0.0, 60000, false, 60), VoiceTickAction::Continue);
}

TEST(VoiceAudio, TheMicrophoneReopensAfterTheReplyWasReceivedAndSpoken)
{
    struct Tick {
        bool recording, receiving, speaking;
    };
    VoiceConversationWait wait;
    wait.awaitingSpokenReply = true;
    // Receiving, then speaking, then idle: the third idle tick opens the mic.
    const QList<Tick> ticks = {{false, false, false}, {false, true, false}, {false, true, false},
                               {false, false, true},  {false, false, false}, {false, false, false}};
    for (const Tick& t : ticks)
        EXPECT_FALSE(tarvikVoiceConversationTick(wait, t.recording, t.receiving, t.speaking));
    EXPECT_TRUE(tarvikVoiceConversationTick(wait, false, false, false));
    EXPECT_FALSE(wait.awaitingSpokenReply);
    EXPECT_FALSE(tarvikVoiceConversationTick(wait, false, false, false));

    // No reply at all: it waits 150 ticks (60 s) before the idle ticks count.
    VoiceConversationWait silent;
    silent.awaitingSpokenReply = true;
    int opened = -1;
    for (int tick = 1; tick <= 200 && opened < 0; ++tick)
        if (tarvikVoiceConversationTick(silent, false, false, false))
            opened = tick;
    // Three idle ticks are needed, so opening on tick 152 means that counting starts with tick
    // 150.
    EXPECT_EQ(opened, 152);
    // A recording in progress holds the wait.
    VoiceConversationWait held;
    held.awaitingSpokenReply = true;
    // With the reply already seen, only the recording flag keeps these five ticks from counting.
    held.replySeen = true;
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(tarvikVoiceConversationTick(held, true, false, false));
    EXPECT_EQ(held.waitTicks, 0);
}

} // namespace
} // namespace tarvik
