#pragma once
// Reading the user's own words: whether a message is a question and whether
// it asks to compute something, the built-in answer a question about the
// program's tools gets, the tools a conversation names and the run settings
// the user stated. Pure readers of a text or of the conversation history
// (parallel lists of roles "user"/"assistant" and contents, oldest first).

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace tarvik {

// The text reads as a question rather than a command; callers pass lower case.
bool tarvikAIIsQuestion(const QString& text);
// The built-in answer to a question about the program, or an empty text.
QString tarvikAICompiledAnswer(const QString& message);
// The text asks to compute something; callers pass lower case.
bool tarvikAIIsExplicitRequest(const QString& text);
// Tool display names the text names, in the fixed order of the tool table.
QStringList tarvikAIToolsFromText(const QString& text);
// The tools of one message: those of the text plus tree detection when the
// message asks for tree heights.
QStringList tarvikAIToolsFromMessage(const QString& message);
// The number in capture group 1 of the last match of `pattern` whose number
// reads; `fallback` when there is none.
double tarvikAILastNumber(const QString& text, const QString& pattern, double fallback);

// The run plan the conversation asks for: "tools" (display names joined by
// ","), "catalog", "standalone", "load_final_products", "tile_size_m",
// "buffer_m", "dtm_resolution" and "dtm_tin_max_edge".
QJsonObject tarvikAIRunOptions(const QStringList& roles, const QStringList& contents);
// The settings of a CHM chain the conversation asks for.
QJsonObject tarvikAIRunSettings(const QStringList& roles, const QStringList& contents);

} // namespace tarvik
