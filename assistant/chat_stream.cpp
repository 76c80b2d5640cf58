/*
 * Turns the raw bytes of a chat reply into text to show, and a failed reply into a reason, a wait
 * and a retry decision. Received bytes go through the line splitter, whose buffer the caller keeps
 * between calls; each line then gives a text fragment and, separately, a yes or no on whether the
 * answer is complete. The provider id picks the line format, and an id without a branch of its own
 * is read as OpenAI style. The growing text is filtered again for display, which removes markers
 * and reasoning.
 */
#include "assistant/chat_stream.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

#include "assistant/assistant_providers.h"

namespace tarvik {

namespace {

// Lines that are not JSON read as empty objects and give nothing.
QJsonObject parseObject(const QByteArray& bytes)
{
    // A top-level array also reads as an empty object, so callers can chain lookups without
    // checking each level.
    return QJsonDocument::fromJson(bytes).object();
}

bool dataLine(const QByteArray& line, QByteArray& rest)
{
    // Blank lines and "event:" lines of a server-sent stream fail here and leave `rest` untouched.
    if (!line.startsWith("data: "))
        return false;
    rest = line.mid(6);
    return true;
}

} // namespace

QList<QByteArray> tarvikAISplitLines(QByteArray& buffer, const QByteArray& bytes)
{
    buffer.append(bytes);
    QList<QByteArray> lines;
    qsizetype start = 0;
    // Only a line feed ends a line. With "ab" in the buffer, the bytes "c\r\nde" give the line
    // "abc" and leave "de" for the next call; a carriage return that arrives before its line feed
    // waits in the buffer with its line.
    for (qsizetype end = buffer.indexOf('\n', start); end >= 0; end = buffer.indexOf('\n', start)) {
        QByteArray line = buffer.mid(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
        start = end + 1;
    }
    // The consumed lines are removed once, after the loop, because `start` and `end` are positions
    // in the unchanged buffer.
    buffer.remove(0, start);
    return lines;
}

QString parseOpenAiStreamLine(const QByteArray& line, bool& done)
{
    // Reset on each call, so a value left from an earlier line cannot end the stream.
    done = false;
    QByteArray rest;
    if (!dataLine(line, rest))
        return {};
    if (rest == "[DONE]") {
        done = true;
        return {};
    }
    const QJsonArray choices = parseObject(rest).value(QLatin1String("choices")).toArray();
    if (choices.isEmpty())
        return {};
    // A chunk without text, such as one that carries only the role, falls through the missing
    // members to an empty string.
    return choices.at(0).toObject().value(QLatin1String("delta")).toObject().value(QLatin1String("content")).toString();
}

QString parseAnthropicStreamLine(const QByteArray& line)
{
    QByteArray rest;
    if (!dataLine(line, rest))
        return {};
    const QJsonObject event = parseObject(rest);
    const QJsonObject delta = event.value(QLatin1String("delta")).toObject();
    // Both types must match: the same event type also carries reasoning and tool input deltas,
    // which are not answer text.
    if (event.value(QLatin1String("type")).toString() != QLatin1String("content_block_delta") ||
        delta.value(QLatin1String("type")).toString() != QLatin1String("text_delta"))
        return {};
    return delta.value(QLatin1String("text")).toString();
}

QString parseGeminiStreamLine(const QByteArray& line)
{
    QByteArray rest;
    if (!dataLine(line, rest))
        return {};
    const QJsonArray candidates = parseObject(rest).value(QLatin1String("candidates")).toArray();
    if (candidates.isEmpty())
        return {};
    const QJsonArray parts =
        candidates.at(0).toObject().value(QLatin1String("content")).toObject().value(QLatin1String("parts")).toArray();
    if (parts.isEmpty())
        return {};
    return parts.at(0).toObject().value(QLatin1String("text")).toString();
}

QString parseOllamaStreamLine(const QByteArray& line)
{
    const QJsonObject o = parseObject(line);
    const QJsonObject message = o.value(QLatin1String("message")).toObject();
    QString text = message.value(QLatin1String("content")).toString();
    // Reasoning is used only when the line has no answer text, and an error only when it has
    // neither, so one line never mixes them.
    if (text.isEmpty())
        text = message.value(QLatin1String("thinking")).toString();
    if (text.isEmpty()) {
        const QString error = o.value(QLatin1String("error")).toString();
        if (!error.isEmpty())
            text = QStringLiteral("\nLocal model error: ") + error + QLatin1Char('\n');
    }
    return text;
}

QString tarvikAIStreamFragment(const QString& providerId, const QByteArray& line)
{
    // These lines are bare JSON without the "data: " prefix, so they must not go through
    // dataLine().
    if (providerId == QLatin1String("ollama"))
        return line.trimmed().isEmpty() ? QString() : parseOllamaStreamLine(line);
    if (providerId == QLatin1String("anthropic"))
        return parseAnthropicStreamLine(line);
    if (providerId == QLatin1String("gemini"))
        return parseGeminiStreamLine(line);
    bool done = false;
    const QString text = parseOpenAiStreamLine(line, done);
    return done ? QString() : text;
}

bool tarvikAIStreamEndLine(const QString& providerId, const QByteArray& line)
{
    if (providerId == QLatin1String("ollama")) {
        // A missing "done" or one that is not a boolean, such as the string "true", does not end
        // the stream.
        const QJsonValue done = parseObject(line.trimmed()).value(QLatin1String("done"));
        return done.isBool() && done.toBool();
    }
    QByteArray rest;
    if (!dataLine(line, rest))
        return false;
    // "[DONE]" is not a JSON object and gives an empty event here, which is why it is compared as
    // raw bytes further down.
    const QJsonObject event = parseObject(rest);
    if (providerId == QLatin1String("anthropic"))
        return event.value(QLatin1String("type")).toString() == QLatin1String("message_stop");
    // While the answer is still running the finish reason is absent and reads as an empty string.
    // An empty candidate list is fine too, since at(0) then gives an undefined value.
    if (providerId == QLatin1String("gemini"))
        return !event.value(QLatin1String("candidates"))
                    .toArray()
                    .at(0)
                    .toObject()
                    .value(QLatin1String("finishReason"))
                    .toString()
                    .isEmpty();
    if (rest.trimmed() == "[DONE]")
        return true;
    // A running stream sends a null finish reason, which toString() turns into an empty string, so
    // only a real reason counts.
    return !event.value(QLatin1String("choices"))
                .toArray()
                .at(0)
                .toObject()
                .value(QLatin1String("finish_reason"))
                .toString()
                .isEmpty();
}

QString tarvikAIWholeReplyAnswer(const QByteArray& body)
{
    const QJsonObject o = parseObject(body);
    QString answer;
    // The first member present decides the format, even when it holds no text: a reply with an
    // empty "message" is not searched for "choices" but goes on to the thinking and error
    // fallbacks below.
    if (o.contains(QLatin1String("message"))) {
        answer = o.value(QLatin1String("message")).toObject().value(QLatin1String("content")).toString();
    } else if (o.contains(QLatin1String("choices"))) {
        answer = o.value(QLatin1String("choices"))
                     .toArray()
                     .at(0)
                     .toObject()
                     .value(QLatin1String("message"))
                     .toObject()
                     .value(QLatin1String("content"))
                     .toString();
    } else if (o.contains(QLatin1String("content"))) {
        const QJsonArray content = o.value(QLatin1String("content")).toArray();
        if (!content.isEmpty())
            answer = content.at(0).toObject().value(QLatin1String("text")).toString();
    } else if (o.contains(QLatin1String("candidates"))) {
        answer = o.value(QLatin1String("candidates"))
                     .toArray()
                     .at(0)
                     .toObject()
                     .value(QLatin1String("content"))
                     .toObject()
                     .value(QLatin1String("parts"))
                     .toArray()
                     .at(0)
                     .toObject()
                     .value(QLatin1String("text"))
                     .toString();
    }
    if (answer.isEmpty())
        answer = o.value(QLatin1String("message")).toObject().value(QLatin1String("thinking")).toString();
    if (answer.isEmpty() && o.contains(QLatin1String("error")))
        answer = QStringLiteral("The provider reported an error: ") + o.value(QLatin1String("error")).toString();
    return answer;
}

QString tarvikAIUnreadableReplyText(const QString& providerId, const QString& model, const QByteArray& body)
{
    const QString m = model.trimmed();
    // All three values are filled in by one arg() call, so a "%1" inside the returned body is
    // shown as it is and not replaced. The body is cut to 200 bytes before decoding; a character
    // split by the cut shows as a replacement mark.
    return QStringLiteral("The provider (%1, model %2) returned a response TarvikAI could not read. With a local model, "
                          "Phi-4 Mini (3.8B) or Qwen 3 (4B) answer far more reliably than a 1.5B one. What came back "
                          "started with: %3")
        .arg(providerId.isEmpty() ? QStringLiteral("unknown") : providerId,
             m.isEmpty() ? QStringLiteral("unknown") : m, QString::fromUtf8(body.left(200)).trimmed());
}

int tarvikAIWaitSeconds(const QByteArray& retryAfter, const QByteArray& body)
{
    bool ok = false;
    // The header may also hold a date, which fails to convert; that case, like zero or a negative
    // number, moves on to the body.
    const int header = QString::fromLatin1(retryAfter.trimmed()).toInt(&ok, 10);
    if (ok && header > 0)
        return header;
    // Takes the whole seconds at the start of the value: "37s" gives 37 and "12.5s" gives 12.
    static const QRegularExpression delay(QStringLiteral("\"retryDelay\"\\s*:\\s*\"(\\d+)"));
    const QRegularExpressionMatch m = delay.match(QString::fromUtf8(body));
    if (m.hasMatch()) {
        const int seconds = m.captured(1).toInt(&ok, 10);
        // Digits too large for an int fail the conversion and end in 0, meaning no known wait.
        if (ok)
            return seconds;
    }
    return 0;
}

bool tarvikAIRetryable(int httpStatus, int networkError)
{
    if (httpStatus == 408 || httpStatus == 429 || (httpStatus >= 500 && httpStatus <= 599))
        return true;
    // Once there is an HTTP answer its status alone decides. A 401 or 404 is final even when a
    // network error code is set as well.
    if (httpStatus != 0)
        return false;
    // Refused, closed by the host, host not found, time-out, cancelled,
    // temporary failure, lost connection, unknown, proxy time-out; never a
    // TLS handshake failure (6).
    for (const int code : {1, 2, 3, 4, 5, 7, 8, 99, 104})
        if (networkError == code)
            return true;
    return false;
}

bool tarvikAIQuotaExhausted(int httpStatus, int waitSeconds)
{
    // The retry delay is capped at 60 seconds, so a retry could not outlast a wait this long. A
    // wait of 90 still counts as a passing rate limit, 91 as a used-up quota.
    return httpStatus == 429 && waitSeconds > 90;
}

QString tarvikAIWaitText(int waitSeconds)
{
    // 3725 seconds read as "1 h 2 min" and 150 as "2 min"; below a minute the text says "1 min"
    // instead of "0 min".
    if (waitSeconds >= 3600)
        return QStringLiteral("%1 h %2 min").arg(waitSeconds / 3600).arg((waitSeconds % 3600) / 60);
    return QStringLiteral("%1 min").arg(std::max(1, waitSeconds / 60));
}

QString tarvikAIFailureReason(const ChatReplyEnd& end, const QString& enteredKey)
{
    const int status = end.httpStatus;
    const int wait = tarvikAIWaitSeconds(end.retryAfter, end.body);
    if (status == 401 || status == 403)
        return QStringLiteral("the API key was rejected (HTTP %1) - check the key for this provider").arg(status);
    // Must come before the plain 429 case, which would otherwise catch it and hide the waiting
    // time.
    if (tarvikAIQuotaExhausted(status, wait)) {
        // Looks for text such as "limit: 250" in the error body; without it the sentence simply
        // leaves out the daily number.
        static const QRegularExpression limit(QStringLiteral("limit:\\s*(\\d+)"));
        const QRegularExpressionMatch m = limit.match(QString::fromUtf8(end.body));
        const QString daily =
            m.hasMatch() ? QStringLiteral(" (%1 requests per day on the free tier)").arg(m.captured(1)) : QString();
        return QStringLiteral("the quota of this key is used up%1 - the next request is accepted in %2; use another "
                              "model or a paid key")
            .arg(daily, tarvikAIWaitText(wait));
    }
    if (status == 429)
        return QStringLiteral("rate limit or quota reached (HTTP 429)");
    if (status >= 500)
        return QStringLiteral("the provider is unavailable (HTTP %1)").arg(status);
    if (status != 0)
        return QStringLiteral("HTTP %1").arg(status);
    // From here on there was no HTTP answer. A cancelled request (5) is reported in the same words
    // as a time-out (4).
    if (end.networkError == 4 || end.networkError == 5)
        return QStringLiteral("no answer within 3 minutes");
    if (end.networkError == 3)
        return QStringLiteral("the provider cannot be reached (no internet or DNS)");
    // Qt's error string can quote the request address, which may contain a key.
    return tarvikAIRedactKeys(end.errorString, enteredKey);
}

int tarvikAIRetryDelayMs(int waitSeconds, int attempt, int httpStatus)
{
    // One second is added so the retry does not land just before the limit ends, then the result
    // is held between 3 and 60 seconds: a wait of 1 gives 3000 ms, 20 gives 21000 and 80 gives
    // 60000.
    if (waitSeconds > 0)
        return std::clamp(waitSeconds + 1, 3, 60) * 1000;
    // Without a stated wait, a rate limit gets a longer pause than other failures, and the second
    // attempt a longer one than the first.
    if (httpStatus == 429)
        return attempt == 0 ? 15000 : 30000;
    return attempt == 0 ? 3000 : 8000;
}

QString tarvikAIFailureMessage(const QString& providerId, const ChatReplyEnd& end, const QString& enteredKey)
{
    const QString detail = QString::fromUtf8(end.body.left(1800));
    QString hint;
    if (providerId == QLatin1String("openai")) {
        if (detail.contains(QLatin1String("temperature"), Qt::CaseInsensitive))
            hint = QStringLiteral("\n\nTarvikAI detected an OpenAI model-specific sampling-parameter error. This build "
                                  "omits temperature for GPT-5/reasoning models.");
        else if (detail.contains(QLatin1String("invalid_api_key"), Qt::CaseInsensitive) ||
                 detail.contains(QLatin1String("Incorrect API key"), Qt::CaseInsensitive))
            hint = QStringLiteral("\n\nCheck the OpenAI API key entered in TarvikAI. ChatGPT subscription credentials "
                                  "are separate from API billing/keys.");
    }
    // The message is put together first and redacted as a whole, because the provider's body can
    // repeat the key just as the error string can.
    return tarvikAIRedactKeys(
        QStringLiteral("AI provider request failed: ") + end.errorString + QLatin1Char('\n') + detail + hint,
        enteredKey);
}

QString tarvikAIAnsweredStatus(const QString& providerId, const QString& model)
{
    QString where = QStringLiteral("to custom endpoint");
    if (providerId == QLatin1String("ollama"))
        where = QStringLiteral("locally");
    else if (providerId == QLatin1String("openai"))
        where = QStringLiteral("to OpenAI");
    else if (providerId == QLatin1String("anthropic"))
        where = QStringLiteral("to Anthropic Claude");
    else if (providerId == QLatin1String("gemini"))
        where = QStringLiteral("to Google Gemini");
    return QStringLiteral("Connected %1 \u2014 %2").arg(where, model);
}

QString tarvikAIStripThinking(const QString& text, bool keep)
{
    if (text.isEmpty())
        return text;
    // The lazy match stops at the nearest closing tag, so an answer between two reasoning blocks
    // survives. The dot has to match line breaks, as reasoning usually spans several lines.
    static const QRegularExpression block(QStringLiteral("<\\s*think\\s*>.*?<\\s*/\\s*think\\s*>"),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression open(QStringLiteral("<\\s*think\\s*>"), QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.remove(block);
    // Closed blocks are gone by now, so an opening tag still found has no end yet.
    // "<think>a</think>Hi<think>b" becomes "Hi".
    const QRegularExpressionMatch m = open.match(out);
    if (m.hasMatch())
        out.truncate(m.capturedStart());
    out = out.trimmed();
    // With `keep`, a reply made of reasoning alone comes back whole, tags included, instead of as
    // nothing.
    if (out.isEmpty() && keep)
        return text.trimmed();
    return out;
}

QString tarvikAIVisibleReplyText(const QString& replyText)
{
    static const QRegularExpression marker(QStringLiteral("\\[\\[[^\\]]*\\]\\]"));
    QString out = replyText;
    out.remove(marker);
    // Complete markers were removed above, so "Sure [[op" is cut to "Sure" until the rest of the
    // marker arrives.
    const qsizetype arriving = out.lastIndexOf(QLatin1String("[["));
    if (arriving >= 0)
        out.truncate(arriving);
    // Passing false keeps the display empty while only reasoning has arrived.
    return tarvikAIStripThinking(out.trimmed(), false);
}

QStringList tarvikAIWordList(const QString& text)
{
    // Every other character separates words after lowercasing, so "It's 3.8B" gives "it", "s", "3"
    // and "8b".
    static const QRegularExpression separators(QStringLiteral("[^a-z0-9]+"));
    return text.toLower().split(separators, Qt::SkipEmptyParts);
}

bool tarvikAIReplyEchoesQuestion(const QString& reply, const QString& question)
{
    if (question.trimmed().isEmpty() || reply.trimmed().isEmpty())
        return false;
    const QStringList q = tarvikAIWordList(question);
    const QStringList r = tarvikAIWordList(reply);
    // One or two words are too little to judge by; a short answer could easily contain them.
    if (q.size() <= 2 || r.isEmpty())
        return false;
    qsizetype found = 0;
    for (const QString& word : q)
        if (r.contains(word))
            ++found;
    // At least 85 percent of the question's words must occur in the reply, which may be at most
    // five words longer. For ten words, nine must be found (900 >= 850, while eight give 800) and
    // the reply may have up to 15. The length limit lets through a real answer that merely repeats
    // the question first.
    return found * 100 >= q.size() * 85 && r.size() <= q.size() + 5;
}

} // namespace tarvik
