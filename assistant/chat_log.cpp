/*
 * Turns chat messages into JSON log lines and a whole conversation into readable text. Appending
 * stamps a message with the current local time, builds its line and adds it to the log, while the
 * export functions only build strings and paths and leave writing the file to their caller.
 */
#include "assistant/chat_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace tarvik {

QString tarvikAIIsoTime(const QDateTime& when)
{
    return when.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
}

QByteArray tarvikAIChatLogLine(const QString& role, const QString& text, const QDateTime& when)
{
    // The members are written in this order ("role" < "text" < "timestamp").
    const QJsonObject line{{QStringLiteral("role"), role},
                           {QStringLiteral("text"), text},
                           {QStringLiteral("timestamp"), tarvikAIIsoTime(when)}};
    // Compact JSON escapes a line break inside the text, so a message stays on one line of the
    // log.
    return QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
}

void tarvikAIAppendChatLog(const QString& path, const QString& role, const QString& text)
{
    if (path.isEmpty())
        return;
    // Opening for append creates a missing file but not a missing folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    file.write(tarvikAIChatLogLine(role, text, QDateTime::currentDateTime()));
    file.close();
}

QString tarvikAIChatExportText(const QStringList& roles, const QStringList& contents, const QDateTime& when)
{
    QString out = QStringLiteral("TarvikAI conversation\nExported: ") + tarvikAIIsoTime(when) + QStringLiteral("\n\n");
    for (qsizetype i = 0; i < contents.size(); ++i) {
        // A content without a matching role counts as not from the user, so a shorter role list is
        // allowed.
        const bool user = i < roles.size() && roles.at(i) == QLatin1String("user");
        out += (user ? QStringLiteral("You") : QStringLiteral("TarvikAI")) + QLatin1Char('\n') + contents.at(i) +
               QStringLiteral("\n\n");
    }
    return out;
}

QString tarvikAIChatExportProposal(const QString& projectRoot, const QString& homeFolder, const QDateTime& when)
{
    const QString name =
        QStringLiteral("TarvikAI_chat_") + when.toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".txt");
    if (projectRoot.isEmpty())
        return QDir(homeFolder).filePath(name);
    return QDir(projectRoot).filePath(QStringLiteral("Reports/") + name);
}

QString tarvikAIChatExportPath(const QString& chosen)
{
    // "notes" becomes "notes.txt", while "chat.v2" already has the suffix "v2" and is kept.
    return QFileInfo(chosen).suffix().isEmpty() ? chosen + QStringLiteral(".txt") : chosen;
}

} // namespace tarvik
