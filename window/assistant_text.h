#pragma once
// How assistant chat messages are shown: the light Markdown of a message as
// HTML, a voice note's transcript as HTML, and the time under a bubble.

#include <QString>

namespace tarvik {

// Unescaped Markdown marks, HTML-escaped text, bold and code spans, headings
// ("# ", "## ", "### ") and bullets ("- "), lines joined with "<br>".
QString tarvikAIBubbleHtml(const QString& text);
// Escaped text with bold spans and "<br>" line breaks.
QString tarvikAIVoiceTranscriptHtml(const QString& text);
// The current local time as "h:mm AP".
QString tarvikAIBubbleTime();

} // namespace tarvik
