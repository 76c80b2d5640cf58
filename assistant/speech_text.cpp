/*
 * Prepares reply text and audio for playback. A reply is first cleaned, then compared with what
 * was spoken before so that only the new part is voiced, and the resulting samples are scaled to
 * the volume. The caller owns the spoken text and must pass the same string for each piece of one
 * reply.
 */
#include "assistant/speech_text.h"

#include <QRegularExpression>
#include <QtEndian>

namespace tarvik {

QString tarvikCleanTextForSpeech(const QString& text)
{
    static const QRegularExpression markers(QStringLiteral("\\[\\[[^\\]]*\\]\\]"));
    static const QRegularExpression actions(QStringLiteral("\\[ACTION:[^\\]]*\\]"));
    static const QRegularExpression think(QStringLiteral("<\\s*think\\s*>.*?<\\s*/\\s*think\\s*>"),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression quotes(QStringLiteral("`{1,3}"));
    static const QRegularExpression symbols(QStringLiteral("[*_#>|]"));
    static const QRegularExpression paths(QStringLiteral("(?:[A-Za-z]:\\\\|/)[^\\s]*[\\\\/]([^\\\\/\\s]+)"));
    static const QRegularExpression decimals(QStringLiteral("(\\d+\\.\\d{3,})"));
    static const QRegularExpression questions(QStringLiteral("\\?\\?+"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QString t = text;
    t.remove(markers);
    t.remove(actions);
    // Reasoning blocks have to go before the symbols step, which turns ">" into a blank and would
    // leave the tags unrecognisable.
    t.remove(think);
    t.remove(quotes);
    t.replace(symbols, QStringLiteral(" "));
    t.replace(paths, QStringLiteral("\\1"));
    t.remove(decimals);
    t.replace(questions, QStringLiteral(" "));
    t.replace(blanks, QStringLiteral(" "));
    t = t.trimmed();
    if (t.size() > 1400)
        t = t.left(1400) + QChar(0x2026);
    return t;
}

QString tarvikSpokenPart(const QString& text, QString& spoken)
{
    // Returning here leaves `spoken` as it was, so an empty text does not make the next one start
    // over.
    if (text.isEmpty() || text == spoken)
        return {};
    const QString part = spoken.isEmpty() || !text.startsWith(spoken) ? text : text.mid(spoken.size()).trimmed();
    spoken = text;
    return part;
}

QByteArray tarvikApplyReplyVolume(QByteArray pcm, int volume)
{
    if (volume >= 100)
        return pcm;
    // Integer division: volume 50 gives gain 25, and a sample of 1000 becomes 250.
    const qint32 gain = volume * volume / 100;
    for (qsizetype i = 0; i + 1 < pcm.size(); i += 2) {
        const qint32 sample = qFromLittleEndian<qint16>(pcm.constData() + i);
        qToLittleEndian<qint16>(static_cast<qint16>(sample * gain / 100), pcm.data() + i);
    }
    return pcm;
}

} // namespace tarvik
