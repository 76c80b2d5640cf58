/*
 * Converts chat text to the HTML that rich-text labels show, and formats the current time. Both
 * converters escape the text before adding tags of their own, so markup typed in a message appears
 * as plain characters. They share one bold pattern, which is compiled once.
 */
#include "window/assistant_text.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTime>

namespace tarvik {

namespace {

const QRegularExpression& boldPattern()
{
    static const QRegularExpression bold(QStringLiteral("\\*\\*(.+?)\\*\\*"));
    return bold;
}

} // namespace

QString tarvikAIBubbleHtml(const QString& text)
{
    QString html = text;
    html.replace(QLatin1String("\\*"), QLatin1String("*"));
    html.replace(QLatin1String("\\_"), QLatin1String("_"));
    html.replace(QLatin1String("\\-"), QLatin1String("-"));
    // Must come before the tags are inserted, or those tags would be escaped as well and show as
    // text.
    html = html.toHtmlEscaped();
    static const QRegularExpression codeSpace(QStringLiteral("`([^`]+)` "));
    static const QRegularExpression code(QStringLiteral("`([^`]+)`"));
    html.replace(boldPattern(), QStringLiteral("<b>\\1</b>"));
    html.replace(codeSpace, QStringLiteral("<code>\\1</code> "));
    html.replace(code, QStringLiteral("<code>\\1</code>"));
    QStringList lines = html.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        // The number passed to mid is the length of the mark with its space. "## Result" loses
        // three characters and becomes a bold "Result" at 15px.
        if (line.startsWith(QLatin1String("### ")))
            line = QStringLiteral("<b>") + line.mid(4) + QStringLiteral("</b>");
        else if (line.startsWith(QLatin1String("## ")))
            line = QStringLiteral("<b style='font-size:15px'>") + line.mid(3) + QStringLiteral("</b>");
        else if (line.startsWith(QLatin1String("# ")))
            line = QStringLiteral("<b style='font-size:16px'>") + line.mid(2) + QStringLiteral("</b>");
        else if (line.startsWith(QLatin1String("- ")))
            line = QStringLiteral("&bull;&nbsp; ") + line.mid(2);
    }
    return lines.join(QStringLiteral("<br>"));
}

QString tarvikAIVoiceTranscriptHtml(const QString& text)
{
    QString html = text.toHtmlEscaped();
    html.replace(boldPattern(), QStringLiteral("<b>\\1</b>"));
    html.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    return html;
}

QString tarvikAIBubbleTime()
{
    return QTime::currentTime().toString(QStringLiteral("h:mm AP"));
}

} // namespace tarvik
