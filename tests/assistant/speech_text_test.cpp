// The speakable form of TarvikAI's replies, the piece-by-piece rule for a
// growing reply and the reply volume on 16-bit samples.

#include <gtest/gtest.h>

#include <QtEndian>

#include "assistant/speech_text.h"

namespace tarvik {
namespace {

TEST(SpeechText, CleansRepliesForSpeech)
{
    struct Case {
        QString in;
        QString out;
    };
    // The height with four decimals is dropped whole rather than rounded, while two decimals stay.
    // Removing an action marker from the middle of a sentence must not leave two spaces behind,
    // and a think block goes away in spite of upper case, a line break or a space in its closing
    // tag.
    for (const Case& c : {
             Case{QStringLiteral("Mean height 12.3456 m"), QStringLiteral("Mean height m")},
             Case{QStringLiteral("Mean height 12.34 m"), QStringLiteral("Mean height 12.34 m")},
             Case{QStringLiteral("**Done** [[ACTION:run_tool {}]]"), QStringLiteral("Done")},
             Case{QStringLiteral("Run it [ACTION:run_tool] now"), QStringLiteral("Run it now")},
             Case{QStringLiteral("Why??"), QStringLiteral("Why")},
             Case{QStringLiteral("<THINK>first\nsecond</ think>Answer: `dtm`"), QStringLiteral("Answer: dtm")},
             // Underscores are read as pauses, also inside a file name.
             Case{QStringLiteral("Saved to C:\\Data\\plots\\plot_12.las"), QStringLiteral("Saved to plot 12.las")},
             Case{QStringLiteral("Saved to /data/plots/plot12.las"), QStringLiteral("Saved to plot12.las")},
         })
        EXPECT_EQ(tarvikCleanTextForSpeech(c.in), c.out) << c.in.toStdString();
    const QString cut = tarvikCleanTextForSpeech(QString(2000, QLatin1Char('a')));
    // 1400 letters are kept and one ellipsis character is added, which makes 1401.
    EXPECT_EQ(cut.size(), 1401);
    EXPECT_EQ(cut.back(), QChar(0x2026));
}

TEST(SpeechText, AGrowingReplyIsSpokenPieceByPiece)
{
    // The call both reads and updates this text, so the steps below depend on their order: each
    // reply is compared with what the previous call left here.
    QString spoken;
    EXPECT_EQ(tarvikSpokenPart(QStringLiteral("The DTM is ready."), spoken), QStringLiteral("The DTM is ready."));
    EXPECT_EQ(tarvikSpokenPart(QStringLiteral("The DTM is ready."), spoken), QString());
    EXPECT_EQ(tarvikSpokenPart(QStringLiteral("The DTM is ready. Next I will run CHM."), spoken),
              QStringLiteral("Next I will run CHM."));
    EXPECT_EQ(tarvikSpokenPart(QStringLiteral("Something else."), spoken), QStringLiteral("Something else."));
    EXPECT_EQ(spoken, QStringLiteral("Something else."));
    // An empty reply is not taken as a fresh start; what was already spoken stays remembered.
    EXPECT_EQ(tarvikSpokenPart(QString(), spoken), QString());
    EXPECT_EQ(spoken, QStringLiteral("Something else."));
}

TEST(SpeechText, ReplyVolumeScalesSamplesByTheSquare)
{
    // Two 16-bit samples and a lone fifth byte, which belongs to no sample and has to come out
    // unchanged.
    QByteArray pcm(5, '\x7f');
    qToLittleEndian<qint16>(10000, pcm.data());
    qToLittleEndian<qint16>(-10000, pcm.data() + 2);
    struct Case {
        int volume;
        qint16 first, second;
    };
    // Volume 80 gives 0.8 squared, 0.64, so 10000 becomes 6400. For volume 9 the square alone
    // would leave 81, but the expected 0 shows that so low a setting mutes the reply.
    for (const Case& c : {Case{80, 6400, -6400}, Case{50, 2500, -2500}, Case{9, 0, 0}, Case{100, 10000, -10000}}) {
        const QByteArray out = tarvikApplyReplyVolume(pcm, c.volume);
        EXPECT_EQ(qFromLittleEndian<qint16>(out.constData()), c.first) << c.volume;
        EXPECT_EQ(qFromLittleEndian<qint16>(out.constData() + 2), c.second) << c.volume;
        EXPECT_EQ(out.at(4), '\x7f') << c.volume;
    }
}

} // namespace
} // namespace tarvik
