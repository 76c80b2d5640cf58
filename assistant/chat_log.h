#pragma once
// The conversation log (one JSON line per message) and the exported chat.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace tarvik {

// Local time as year-month-dayThours:minutes:seconds, no offset.
QString tarvikAIIsoTime(const QDateTime& when);
// {"role","text","timestamp"} in compact form, then a line feed.
QByteArray tarvikAIChatLogLine(const QString& role, const QString& text, const QDateTime& when);
// Appends one line to the log at `path` (its folder made first); nothing
// happens for an empty path or a file that cannot be opened.
void tarvikAIAppendChatLog(const QString& path, const QString& role, const QString& text);

// The exported conversation: title, export time, then sender and text of
// every history entry ("You" for "user", "TarvikAI" otherwise).
QString tarvikAIChatExportText(const QStringList& roles, const QStringList& contents, const QDateTime& when);
// The proposed export file: in the home folder without a project, else in
// the project's "Reports" folder.
QString tarvikAIChatExportProposal(const QString& projectRoot, const QString& homeFolder, const QDateTime& when);
// ".txt" added when the chosen name has no suffix.
QString tarvikAIChatExportPath(const QString& chosen);

} // namespace tarvik
