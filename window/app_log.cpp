/*
 * Turns raw messages into display text and log lines, appends lines to a file, and builds log
 * paths and fixed messages. The display text passes through four steps on one string: a table of
 * known heads, the tool and error heads, a general rule for other upper-case heads, and last the
 * word ERROR wherever it stands. A head rewritten early holds lower-case letters, so the general
 * rule does not touch it again. No function here calls the file writer; composing a line and
 * appending it are separate steps for the caller.
 */
#include "window/app_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <utility>

namespace tarvik {

namespace {

// Longer heads come before their prefixes: the first match wins.
constexpr std::array<std::pair<const char*, const char*>, 18> kKnownHeads{{
    {"TARVIKFLOW OPTIMIZED PLAN", "TarvikFlow optimized plan"},
    {"TARVIKFLOW EXECUTION MODE", "TarvikFlow execution mode"},
    {"TARVIKFLOW FULL-DATA LOAD FAILED", "TarvikFlow full-data load failed"},
    {"TARVIKFLOW FULL-DATA LOAD REJECTED", "TarvikFlow full-data load rejected"},
    {"TARVIKFLOW FULL-DATA LOAD", "TarvikFlow full-data load"},
    {"TARVIKFLOW FULL-DATA READY", "TarvikFlow full-data ready"},
    {"TARVIKFLOW STATE RESTORE", "TarvikFlow state restore"},
    {"TARVIKFLOW NODE TIME", "TarvikFlow node time"},
    {"TARVIKFLOW INVARIANT FAILURE", "TarvikFlow invariant failure"},
    {"TARVIKFLOW BLOCKED", "TarvikFlow blocked"},
    {"DISPLAY DATASET", "Display dataset"},
    {"DISPLAY MEMORY", "Display memory"},
    {"BOUNDARY-FIRST OPEN", "Boundary-first open"},
    {"FULL-DATA REQUIRED", "Full-data required"},
    {"FULL-DATA READY", "Full-data ready"},
    {"FULL-DATA LOAD REJECTED", "Full-data load rejected"},
    {"PROCESSING INVARIANT FAILURE", "Processing invariant failure"},
    {"PROCESSING BLOCKED", "Processing blocked"},
}};

// The spelling each word gets back after the head has been lowered, whatever case it had before.
constexpr std::array<const char*, 10> kAcronyms{"TarvikFlow", "LAS", "LAZ", "DTM", "CHM",
                                                "CRS",        "HAG", "PTD", "TIN", "IDW"};

// The head must not be empty, because its first character is written directly; the caller checks
// this. "DTM READY" becomes "dtm ready", then "Dtm ready", and the word list turns that into "DTM
// ready".
QString rewriteGenericHead(const QString& head)
{
    QString out = head.toLower();
    out[0] = out[0].toUpper();
    for (const char* word : kAcronyms) {
        const QString upper = QString::fromLatin1(word);
        // Whole words only: without the boundaries "LAS" would also match inside "Class".
        const QRegularExpression whole(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(upper)),
                                       QRegularExpression::CaseInsensitiveOption);
        out.replace(whole, upper);
    }
    return out;
}

} // namespace

QString tarvikLogDisplayText(const QString& message)
{
    QString text = message;
    for (const auto& [head, display] : kKnownHeads) {
        const QString h = QString::fromLatin1(head);
        if (text.startsWith(h)) {
            text.replace(0, h.size(), QString::fromLatin1(display));
            break;
        }
    }

    // The counts 10, 8 and 6 are the lengths of the matched heads and must change with them.
    if (text.startsWith(QLatin1String("TOOL START")))
        text.replace(0, 10, QStringLiteral("Tool start"));
    else if (text.startsWith(QLatin1String("TOOL END")))
        text.replace(0, 8, QStringLiteral("Tool end"));
    else if (text.startsWith(QLatin1String("ERROR:")))
        text.replace(0, 6, QStringLiteral("Error:"));

    // The head ends at the first " |", else at the first colon, else with the text. "DTM READY |
    // cells=5" gives the nine characters "DTM READY".
    qsizetype end = text.indexOf(QLatin1String(" |"));
    if (end < 0)
        end = text.indexOf(QLatin1Char(':'));
    if (end < 0)
        end = text.size();
    const QString head = text.left(end);
    static const QRegularExpression upperHead(QStringLiteral("^[A-Z0-9 _-]+$"));
    if (!head.isEmpty() && upperHead.match(head).hasMatch())
        text.replace(0, end, rewriteGenericHead(head));

    // Runs last so that it also reaches the text after the head. The match is case-sensitive and
    // whole-word, so "ERRORS" stays.
    static const QRegularExpression errorWord(QStringLiteral("\\bERROR\\b"));
    text.replace(errorWord, QStringLiteral("Error"));
    return text;
}

QString tarvikLogLine(const QDateTime& when, const QString& text)
{
    return when.toString(Qt::ISODateWithMs) + QStringLiteral(" | ") + text;
}

bool tarvikAppendLogLine(const QString& path, const QString& line)
{
    if (path.isEmpty())
        return false;
    // A log file that is a link would have the line written wherever it points.
    if (QFileInfo(path).isSymLink())
        return false;
    // Opened and closed per line so other programs can follow the file live.
    QFile file(path);
    // Opening creates a missing file but not a missing folder, so that case returns false too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return false;
    // Counted in UTF-8 bytes, not characters, so a line with accented letters still compares
    // equal.
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    return file.write(bytes) == bytes.size();
}

QString tarvikToolEndLine(const QString& toolName, bool success, qint64 durationMs, const QString& message)
{
    // One call fills all four places in a single pass, so a "%1" inside the tool name or message
    // stays as text.
    return QStringLiteral("TOOL END | name=%1 | success=%2 | duration_ms=%3 | status=%4")
        .arg(toolName, QString::number(success ? 1 : 0), QString::number(durationMs), message);
}

qint64 tarvikToolDurationMs(qint64 startMs, qint64 nowMs)
{
    // Without the check, a start of 0 would report the whole clock reading as the duration.
    return startMs >= 1 ? nowMs - startMs : 0;
}

int tarvikClampPercent(int percent)
{
    return std::clamp(percent, 0, 100);
}

// The name is exact to the second, so two starts within one second share a file. The folder is
// neither checked nor created here.
QString tarvikApplicationLogPath(const QString& logFolder, const QDateTime& start)
{
    return logFolder + QStringLiteral("/Tarvik_") + start.toString(QStringLiteral("yyyyMMdd_HHmmss")) +
           QStringLiteral(".log");
}

QString tarvikAssistantLogPath(const QString& logFolder, const QDateTime& start)
{
    return logFolder + QStringLiteral("/TarvikAI_") + start.toString(QStringLiteral("yyyyMMdd_HHmmss")) +
           QStringLiteral(".jsonl");
}

QString tarvikBackendInitializedMessage(const QString& version, const QString& qtVersion, int threads,
                                        const QString& appLogPath)
{
    // The call to arg binds to the last literal only, so a percent sign in the version is not read
    // as a place mark.
    return QStringLiteral("Tarvik backend initialized | version=") + version +
           QStringLiteral(" | Qt=%1 | threads=%2 | log=%3")
               .arg(qtVersion, QString::number(threads), QDir::toNativeSeparators(appLogPath));
}

} // namespace tarvik
