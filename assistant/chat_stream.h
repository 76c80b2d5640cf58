#pragma once
// Reading a chat reply: the line splitter of a streamed answer, the four
// line formats (OpenAI-style and Anthropic/Gemini server-sent events, Ollama
// JSON lines), a whole non-streamed reply, and what a finished reply means
// (reason text, retry, wait, status). Pure functions of bytes and numbers.

#include <QByteArray>
#include <QList>
#include <QString>

namespace tarvik {

// Appends `bytes` to `buffer` and takes out every complete line (without its
// line feed and one carriage return before it); the unfinished rest stays.
QList<QByteArray> tarvikAISplitLines(QByteArray& buffer, const QByteArray& bytes);

QString parseOpenAiStreamLine(const QByteArray& line, bool& done);
QString parseAnthropicStreamLine(const QByteArray& line);
QString parseGeminiStreamLine(const QByteArray& line);
QString parseOllamaStreamLine(const QByteArray& line);
// The fragment one line gives for a provider.
QString tarvikAIStreamFragment(const QString& providerId, const QByteArray& line);
// Whether one line is the provider's mark of a complete answer: "[DONE]" or a
// finish reason (OpenAI style), the "message_stop" event (Anthropic), a
// candidate's finish reason (Gemini), "done": true (Ollama). A stream that
// ends without it was cut, however quietly its connection closed.
bool tarvikAIStreamEndLine(const QString& providerId, const QByteArray& line);

// The answer of one whole JSON reply (message, choices, content or
// candidates, then message.thinking, then the provider's error); empty when
// nothing can be read.
QString tarvikAIWholeReplyAnswer(const QByteArray& body);
// The bubble for a reply that could not be read.
QString tarvikAIUnreadableReplyText(const QString& providerId, const QString& model, const QByteArray& body);

// --- A finished reply --------------------------------------------------------
struct ChatReplyEnd {
    int httpStatus = 0;    // 0: no HTTP answer
    int networkError = 0;  // QNetworkReply::NetworkError
    QString errorString;
    QByteArray retryAfter; // the "Retry-After" header
    QByteArray body;
};

// Seconds to wait: Retry-After when above 0, else a "retryDelay" member in
// the body, else 0.
int tarvikAIWaitSeconds(const QByteArray& retryAfter, const QByteArray& body);
bool tarvikAIRetryable(int httpStatus, int networkError);
bool tarvikAIQuotaExhausted(int httpStatus, int waitSeconds);
QString tarvikAIWaitText(int waitSeconds);
// The short reason of a failed reply; keys in the error string are hidden.
QString tarvikAIFailureReason(const ChatReplyEnd& end, const QString& enteredKey);
// The wait before retry number `attempt` + 1 (attempt 0 or 1), in ms.
int tarvikAIRetryDelayMs(int waitSeconds, int attempt, int httpStatus);
// The error bubble of a failed request, keys hidden.
QString tarvikAIFailureMessage(const QString& providerId, const ChatReplyEnd& end, const QString& enteredKey);
// "Connected to OpenAI — gpt-5-mini" and the like.
QString tarvikAIAnsweredStatus(const QString& providerId, const QString& model);

// --- Reply text ----------------------------------------------------------------
// Without reasoning blocks (and an unclosed one still arriving).
QString tarvikAIStripThinking(const QString& text, bool keep);
// What of a growing reply may be shown: no action markers, nothing of a
// marker still arriving, no reasoning.
QString tarvikAIVisibleReplyText(const QString& replyText);
QStringList tarvikAIWordList(const QString& text);
bool tarvikAIReplyEchoesQuestion(const QString& reply, const QString& question);

} // namespace tarvik
