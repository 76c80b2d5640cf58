// The assistant's decisions without a window: stream lines, requests, failure
// texts and retries, key hiding, reply text and the chat log.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include "assistant/assistant_providers.h"
#include "assistant/chat_log.h"
#include "assistant/chat_stream.h"

using namespace tarvik;

namespace {

// Everything the stream of `provider` gives when its bytes arrive in the
// pieces cut at `cuts`.
QString feed(const QString& provider, const QByteArray& stream, const QList<qsizetype>& cuts)
{
    // The buffer lives across the pieces and carries the unfinished end of one piece into the
    // next. Bytes still in it after the last piece are not parsed, so a recorded stream has to end
    // with a newline.
    QByteArray buffer;
    QString text;
    qsizetype at = 0;
    // The end of the stream is added as the last cut, so an empty list means one single piece. For
    // 20 bytes, a cut at 5 gives bytes 0 to 4 and then 5 to 19. Cuts must ascend, since each piece
    // starts where the previous one ended.
    QList<qsizetype> ends = cuts;
    ends << stream.size();
    for (const qsizetype end : ends) {
        for (const QByteArray& line : tarvikAISplitLines(buffer, stream.mid(at, end - at)))
            text += tarvikAIStreamFragment(provider, line);
        at = end;
    }
    return text;
}

// Invalid JSON gives an empty object here, so a broken body shows up as missing values in the
// checks of the caller.
QJsonObject bodyOf(const AssistantRequest& r)
{
    return QJsonDocument::fromJson(r.body).object();
}

// HTTP header names ignore case, and so does this lookup. The first match wins. An absent header
// and one with an empty value both give an empty result; hasHeader tells them apart.
QByteArray header(const AssistantRequest& r, const QByteArray& name)
{
    for (const auto& [n, v] : r.headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

// Used where a header must be absent, which the empty result of header() could not prove.
bool hasHeader(const AssistantRequest& r, const QByteArray& name)
{
    for (const auto& h : r.headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Points the service addresses at test hosts for as long as the object lives. Declare it before
// building a request, because the addresses are looked up from the settings and the environment.
struct ServiceUrls {
    ServiceUrls()
    {
        // QSettings writes to persistent storage, so without the destructor the test addresses
        // would outlive the test run.
        QSettings s(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
        for (const char* id : {"openai", "anthropic", "gemini"})
            s.setValue(tarvikAIServiceSettingKey(QString::fromLatin1(id)),
                       QStringLiteral("https://%1.test").arg(QString::fromLatin1(id)));
        qputenv("TARVIK_OLLAMA_URL", "http://127.0.0.1:5");
    }
    ~ServiceUrls()
    {
        // Removing a group name in QSettings also removes the keys below it, so the single call
        // needs no loop over the services.
        QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik")).remove(QStringLiteral("tarvikAI"));
        qunsetenv("TARVIK_OLLAMA_URL");
    }
};

} // namespace

// A network read can end anywhere, even between \r and \n or inside a JSON escape. Each recorded
// stream is therefore fed whole, cut once at each position, and byte by byte, and must give the
// same text.
TEST(AssistantStream, EveryCutOfRecordedStreamsGivesTheSameText)
{
    struct Case {
        const char* provider;
        QByteArray stream;
        QString expected;
    };
    // The streams mix \r\n and \n and carry decoys: the texts "no" and "later part" must not reach
    // the result. For Ollama the pieces are "x", then "y" from the thinking field because the
    // content is empty, then the error text; the blank lines and the line that is not JSON add
    // nothing.
    const QList<Case> cases = {
        {"openai",
         "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n"
         ": keep-alive\n"
         "data: {\"choices\":[]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"lo \\u00e9\"}}]}\n\n"
         "data: [DONE]\n\n",
         QStringLiteral("Hello \u00e9")},
        {"custom", "data: {\"choices\":[{\"delta\":{\"content\":\"a\\nb\"}}]}\ndata: [DONE]\n", QStringLiteral("a\nb")},
        {"anthropic",
         "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"content\":[]}}\r\n\r\n"
         "event: content_block_start\r\ndata: {\"type\":\"content_block_start\",\"content_block\":{\"text\":\"no\"}}\r\n\r\n"
         "event: ping\r\ndata: {\"type\":\"ping\"}\r\n\r\n"
         "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi \"}}\r\n\r\n"
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"text\":\"no\"}}\n\n"
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"there\"}}\n\n"
         "event: content_block_stop\r\ndata: {\"type\":\"content_block_stop\"}\r\n\r\n"
         "data: {\"type\":\"message_stop\"}\n\n",
         QStringLiteral("Hi there")},
        {"gemini",
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"A\"},{\"text\":\"later part\"}]}}]}\r\n\r\n"
         "data: {\"candidates\":[]}\r\n\r\n"
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"B\"}]}}]}\r\n\r\n",
         QStringLiteral("AB")},
        {"ollama",
         "{\"message\":{\"content\":\"x\"}}\n\n  \n"
         "{\"message\":{\"content\":\"\",\"thinking\":\"y\"}}\r\n"
         "not json\n"
         "{\"error\":\"boom\"}\n"
         "{\"message\":{\"content\":\"\"},\"done\":true}\n",
         QStringLiteral("xy\nLocal model error: boom\n")},
    };
    for (const Case& c : cases) {
        const QString provider = QString::fromLatin1(c.provider);
        EXPECT_EQ(feed(provider, c.stream, {}), c.expected) << c.provider;
        // Both ends are included, so an empty first piece (cut 0) and an empty last piece (cut at
        // the size) are covered. ASSERT stops at the first bad cut instead of reporting a failure
        // for each later one.
        for (qsizetype cut = 0; cut <= c.stream.size(); ++cut)
            ASSERT_EQ(feed(provider, c.stream, {cut}), c.expected) << c.provider << " cut at " << cut;
        // Cuts run from 1 to size - 1 because feed() adds the end itself: 4 bytes give the cuts 1,
        // 2, 3 and then the end at 4.
        QList<qsizetype> everyByte;
        for (qsizetype i = 1; i < c.stream.size(); ++i)
            everyByte << i;
        EXPECT_EQ(feed(provider, c.stream, everyByte), c.expected) << c.provider;
    }
}

TEST(AssistantStream, LineParsersAndSplitter)
{
    bool done = false;
    EXPECT_TRUE(parseOpenAiStreamLine("data: [DONE]", done).isEmpty());
    EXPECT_TRUE(done);
    // The flag is still true from the line before. Without the space after the colon this is not
    // the end mark, and the parser must write false rather than leave the old value.
    EXPECT_TRUE(parseOpenAiStreamLine("data:[DONE]", done).isEmpty());
    EXPECT_FALSE(done);
    EXPECT_TRUE(parseAnthropicStreamLine("data: {\"type\":\"ping\"}").isEmpty());
    EXPECT_TRUE(parseGeminiStreamLine("{\"candidates\":[]}").isEmpty());
    // Thinking text stands in for the content when the content is empty.
    EXPECT_EQ(parseOllamaStreamLine("{\"message\":{\"content\":\"\",\"thinking\":\"x\"}}"), QStringLiteral("x"));
    EXPECT_EQ(parseOllamaStreamLine("{\"error\":\"boom\"}"), QStringLiteral("\nLocal model error: boom\n"));

    QByteArray buffer;
    EXPECT_EQ(tarvikAISplitLines(buffer, "a\r\nb"), (QList<QByteArray>{"a"}));
    EXPECT_EQ(buffer, QByteArray("b"));
    // The buffer still holds "b", which is joined to the new "c". One \r before the newline
    // belongs to the line end and is dropped; the second stays as data, giving "bc\r". The lone
    // newline after it yields an empty line, which is returned too.
    EXPECT_EQ(tarvikAISplitLines(buffer, "c\r\r\n\n"), (QList<QByteArray>{"bc\r", ""}));
    EXPECT_TRUE(buffer.isEmpty());
}

TEST(AssistantStream, WholeReplies)
{
    struct Case {
        QByteArray body;
        QString answer;
    };
    // No provider is passed in, so the shape of the body alone has to lead to the answer. A body
    // that is not JSON gives an empty answer, and so does an empty content list.
    for (const Case& c : {Case{"{\"message\":{\"content\":\"ollama\"}}", "ollama"},
                          Case{"{\"choices\":[{\"message\":{\"content\":\"openai\"}}]}", "openai"},
                          Case{"{\"content\":[{\"type\":\"text\",\"text\":\"claude\"}]}", "claude"},
                          Case{"{\"content\":[]}", ""},
                          Case{"{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"gem\"}]}}]}", "gem"},
                          Case{"{\"message\":{\"content\":\"\",\"thinking\":\"mull\"}}", "mull"},
                          Case{"{\"error\":\"no model\"}", "The provider reported an error: no model"},
                          Case{"{\"error\":{\"message\":\"x\"}}", "The provider reported an error: "},
                          Case{"<html>", ""}})
        EXPECT_EQ(tarvikAIWholeReplyAnswer(c.body), c.answer) << c.body.constData();
    // An empty provider and a model made of one space both read as "unknown". The leading spaces
    // of the body are dropped before it is quoted.
    EXPECT_EQ(tarvikAIUnreadableReplyText(QString(), QStringLiteral(" "), "  <html>"),
              QStringLiteral("The provider (unknown, model unknown) returned a response TarvikAI could not read. With a "
                             "local model, Phi-4 Mini (3.8B) or Qwen 3 (4B) answer far more reliably than a 1.5B one. "
                             "What came back started with: <html>"));
}

TEST(AssistantRequests, HistorySamplingAndHeaders)
{
    // Must stand before the first request, since the expected addresses below are the test ones.
    ServiceUrls urls;
    AssistantChatInput in;
    in.systemPrompt = QStringLiteral("SYSTEM");
    in.key = QStringLiteral("k-123");
    // Odd entries come from the user and even ones from the assistant. Twelve entries are more
    // than a request carries, so the oldest have to be dropped.
    for (int i = 1; i <= 12; ++i) {
        in.roles << (i % 2 ? QStringLiteral("user") : QStringLiteral("assistant"));
        in.contents << QStringLiteral("entry %1").arg(i);
    }
    // These three put the system prompt into the message list as its first item. With the last ten
    // entries, 3 to 12, that makes 11 messages: entry 3 is at index 1 and entry 12 at index 10.
    for (const char* id : {"ollama", "openai", "custom"}) {
        in.providerId = QString::fromLatin1(id);
        in.model = QStringLiteral("gpt-4o");
        in.endpoint = QStringLiteral("https://llm.example.test/v1/chat/completions");
        AssistantRequest r;
        QString error;
        ASSERT_TRUE(tarvikAIChatRequest(in, r, error)) << id << error.toStdString();
        const QJsonArray messages = bodyOf(r).value(QStringLiteral("messages")).toArray();
        ASSERT_EQ(messages.size(), 11) << id;
        EXPECT_EQ(messages.at(0).toObject().value(QStringLiteral("role")).toString(), QStringLiteral("system"));
        EXPECT_EQ(messages.at(0).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("SYSTEM"));
        EXPECT_EQ(messages.at(1).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("entry 3"));
        EXPECT_EQ(messages.at(1).toObject().value(QStringLiteral("role")).toString(), QStringLiteral("user"));
        EXPECT_EQ(messages.at(10).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("entry 12"));
        EXPECT_EQ(header(r, "X-TarvikAI-Provider"), QByteArray(id));
        EXPECT_EQ(header(r, "Content-Type"), QByteArray("application/json"));
        EXPECT_TRUE(bodyOf(r).value(QStringLiteral("stream")).toBool());
    }

    // One request object is reused for the providers below. The check that Anthropic has no
    // Authorization header, made right after OpenAI set one, also shows that old headers do not
    // stay behind.
    AssistantRequest r;
    QString error;
    in.providerId = QStringLiteral("ollama");
    ASSERT_TRUE(tarvikAIChatRequest(in, r, error));
    EXPECT_EQ(r.url.toString(), QStringLiteral("http://127.0.0.1:5/api/chat"));
    // The input still holds a key at this point, but it is not sent to the local service.
    EXPECT_FALSE(hasHeader(r, "Authorization"));
    // The whole object is compared, so an added option fails the test just as a changed one does.
    EXPECT_EQ(bodyOf(r).value(QStringLiteral("options")).toObject(),
              (QJsonObject{{"temperature", 0.15}, {"num_ctx", 16384}, {"num_predict", 700}}));

    in.providerId = QStringLiteral("openai");
    ASSERT_TRUE(tarvikAIChatRequest(in, r, error));
    EXPECT_EQ(r.url.toString(), QStringLiteral("https://openai.test/v1/chat/completions"));
    EXPECT_EQ(header(r, "Authorization"), QByteArray("Bearer k-123"));

    in.providerId = QStringLiteral("anthropic");
    ASSERT_TRUE(tarvikAIChatRequest(in, r, error));
    EXPECT_EQ(r.url.toString(), QStringLiteral("https://anthropic.test/v1/messages"));
    EXPECT_EQ(header(r, "x-api-key"), QByteArray("k-123"));
    EXPECT_EQ(header(r, "anthropic-version"), QByteArray("2023-06-01"));
    EXPECT_FALSE(hasHeader(r, "Authorization"));
    // Anthropic takes the system prompt in a field of its own. The message list therefore has 10
    // items, one fewer than for the providers above.
    EXPECT_EQ(bodyOf(r).value(QStringLiteral("system")).toString(), QStringLiteral("SYSTEM"));
    EXPECT_EQ(bodyOf(r).value(QStringLiteral("messages")).toArray().size(), 10);
    EXPECT_EQ(bodyOf(r).value(QStringLiteral("max_tokens")).toInt(), 350);

    in.providerId = QStringLiteral("gemini");
    in.model = QStringLiteral("gemini-flash-latest");
    ASSERT_TRUE(tarvikAIChatRequest(in, r, error));
    // Gemini takes the model in the path, not in the body, which is why the model name needs the
    // encoding check further down. The key travels in a header and stays out of the address.
    EXPECT_EQ(r.url.toString(QUrl::FullyEncoded),
              QStringLiteral("https://gemini.test/v1beta/models/gemini-flash-latest:streamGenerateContent?alt=sse"));
    EXPECT_EQ(header(r, "x-goog-api-key"), QByteArray("k-123"));
    const QJsonArray contents = bodyOf(r).value(QStringLiteral("contents")).toArray();
    ASSERT_EQ(contents.size(), 10);
    // Index 1 is entry 4, written by the assistant; Gemini calls that role "model".
    EXPECT_EQ(contents.at(1).toObject().value(QStringLiteral("role")).toString(), QStringLiteral("model"));
    EXPECT_EQ(bodyOf(r).value(QStringLiteral("generationConfig")).toObject(),
              (QJsonObject{{"temperature", 0.15}, {"maxOutputTokens", 1200}, {"thinkingConfig", QJsonObject{{"thinkingBudget", 0}}}}));
    // The zero thinking budget depends on the model: the flash model above gets it, while for this
    // one the whole setting is left out.
    EXPECT_FALSE(tarvikAIGeminiGenerationConfig(QStringLiteral("gemini-2.5-pro")).contains(QStringLiteral("thinkingConfig")));
    // A typed model name stays one path segment.
    in.model = QStringLiteral("../../x?key=1#f");
    ASSERT_TRUE(tarvikAIChatRequest(in, r, error));
    // The path is read fully encoded because the default of QUrl::path() decodes it and would hide
    // the difference. Unencoded slashes would change the path, the question mark would start a
    // query and the hash a fragment.
    EXPECT_EQ(r.url.path(QUrl::FullyEncoded),
              QStringLiteral("/v1beta/models/..%2F..%2Fx%3Fkey%3D1%23f:streamGenerateContent"));
    // The "key=1" typed into the model name must not become a query parameter.
    EXPECT_EQ(r.url.query(), QStringLiteral("alt=sse"));

    // A custom endpoint without a key sends no Authorization header.
    in.providerId = QStringLiteral("custom");
    in.key.clear();
    // Plain HTTP to a host on the local network passes here because the key was cleared;
    // AddressesAreChecked covers the same kind of address with a key.
    in.endpoint = QStringLiteral("http://192.168.1.20:1234/v1/chat/completions");
    ASSERT_TRUE(tarvikAIChatRequest(in, r, error));
    EXPECT_FALSE(hasHeader(r, "Authorization"));
    EXPECT_EQ(r.url.toString(), in.endpoint);
    EXPECT_EQ(bodyOf(r).value(QStringLiteral("max_tokens")).toInt(), 350);
}

TEST(AssistantRequests, OpenAiSamplingByModel)
{
    struct Case {
        const char* model;
        const char* effort; // null: temperature model
    };
    // The name is matched without regard to case, as "GPT-5-nano" shows. "gpt-5-chat-latest"
    // begins like the models with minimal effort but must get low.
    for (const Case& c : {Case{"gpt-5-mini-2025-08-07", "minimal"}, Case{"gpt-5", "minimal"}, Case{"GPT-5-nano", "minimal"},
                          Case{"gpt-5-chat-latest", "low"}, Case{"o3-mini", "low"}, Case{"o1", "low"},
                          Case{"o4-mini", "low"}, Case{"gpt-4o", nullptr}, Case{"gpt-4.1-mini", nullptr}}) {
        const QJsonObject s = tarvikAIOpenAiSampling(QString::fromLatin1(c.model));
        // Reasoning models get an effort and no temperature, and a limit of 1500 tokens instead of
        // 350. Comparing whole objects also proves that the other group's setting is absent.
        if (c.effort) {
            EXPECT_EQ(s, (QJsonObject{{"reasoning_effort", c.effort}, {"max_completion_tokens", 1500}})) << c.model;
        } else {
            EXPECT_EQ(s, (QJsonObject{{"temperature", 0.15}, {"max_completion_tokens", 350}})) << c.model;
        }
    }
}

TEST(AssistantRequests, AddressesAreChecked)
{
    // The test overwrites and removes these values itself; the object is here for its cleanup when
    // the test ends.
    ServiceUrls urls;
    struct Case {
        const char* endpoint;
        bool withKey;
        bool ok;
    };
    for (const Case& c : {Case{"https://llm.example.com/v1/chat/completions", true, true},
                          Case{"http://localhost:1234/v1/chat/completions", true, true},
                          Case{"http://127.0.0.1:1234/v1/chat/completions", true, true},
                          Case{"http://10.0.0.5:1234/v1/chat/completions", false, true},
                          Case{"http://10.0.0.5:1234/v1/chat/completions", true, false},
                          Case{"ftp://example.com/x", false, false},
                          Case{"file:///etc/passwd", false, false},
                          Case{"https://user:pw@example.com/v1", false, false},
                          Case{"not a url", false, false}}) {
        QString error;
        // Strict parsing keeps QUrl from repairing bad input such as "not a url" before the check
        // sees it.
        EXPECT_EQ(tarvikAICheckCustomEndpoint(QUrl(QString::fromLatin1(c.endpoint), QUrl::StrictMode), c.withKey, error),
                  c.ok)
            << c.endpoint;
    }
    QSettings s(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    // One fault each: plain HTTP, a query, a user name, and no scheme.
    for (const char* bad : {"http://openai.test", "https://openai.test/?x=1", "https://u@openai.test", "openai.test"}) {
        // QSettings objects with the same names in one process see each other's writes at once, so
        // the next call reads this value without a sync.
        s.setValue(tarvikAIServiceSettingKey(QStringLiteral("openai")), QString::fromLatin1(bad));
        QUrl base;
        QString error;
        EXPECT_FALSE(tarvikAIServiceBase(QStringLiteral("openai"), base, error)) << bad;
        AssistantRequest r;
        // The model list goes through the same address check, so a bad setting stops the request
        // and its message reaches the caller.
        EXPECT_FALSE(tarvikAIModelListRequest(QStringLiteral("openai"), QStringLiteral("k"), QString(), r, error)) << bad;
        EXPECT_EQ(error, QStringLiteral("the service address in the settings must be an HTTPS address"));
    }
    // With the setting gone, the built-in address has to come back.
    s.remove(tarvikAIServiceSettingKey(QStringLiteral("openai")));
    QUrl base;
    QString error;
    EXPECT_TRUE(tarvikAIServiceBase(QStringLiteral("openai"), base, error));
    EXPECT_EQ(base.toString(), QStringLiteral("https://api.openai.com"));
    // Unlike a custom endpoint without a key, Ollama over plain HTTP is refused for another host
    // on the local network. The last entry is on this machine, so there it is the scheme that
    // fails.
    for (const char* bad : {"http://192.168.0.2:11434", "http://example.com:11434", "ftp://127.0.0.1"}) {
        qputenv("TARVIK_OLLAMA_URL", bad);
        EXPECT_FALSE(tarvikAIOllamaBase(base, error)) << bad;
    }
    qunsetenv("TARVIK_OLLAMA_URL");
    EXPECT_TRUE(tarvikAIOllamaBase(base, error));
    EXPECT_EQ(base.toString(), QStringLiteral("http://127.0.0.1:11434"));
}

TEST(AssistantRequests, ModelLists)
{
    ServiceUrls urls;
    // A closing slash and a chat/completions ending, in either case, are dropped before "models"
    // is added. An address that already ends in "models" must stay as it is and not get it twice.
    for (const auto& [endpoint, models] :
         {std::pair{"https://h.test/v1/chat/completions/", "https://h.test/v1/models"},
          std::pair{"https://h.test/v1/CHAT/Completions", "https://h.test/v1/models"},
          std::pair{"https://h.test/v1", "https://h.test/v1/models"},
          std::pair{"https://h.test/v1/", "https://h.test/v1/models"},
          std::pair{"https://h.test/v1/models", "https://h.test/v1/models"}})
        EXPECT_EQ(tarvikAICustomModelsUrl(QString::fromLatin1(endpoint)), QString::fromLatin1(models)) << endpoint;

    AssistantRequest r;
    QString error;
    ASSERT_TRUE(tarvikAIModelListRequest(QStringLiteral("custom"), QString(), QStringLiteral("https://h.test/v1"), r, error));
    EXPECT_FALSE(hasHeader(r, "Authorization"));
    EXPECT_EQ(header(r, "X-TarvikAI-Provider"), QByteArray("custom"));
    ASSERT_TRUE(tarvikAIModelListRequest(QStringLiteral("gemini"), QStringLiteral("g"), QString(), r, error));
    EXPECT_EQ(r.url.toString(), QStringLiteral("https://gemini.test/v1beta/models"));

    // The "models/" prefix is cut only at the start, so "x/models/y" stays whole. Entries with an
    // empty name are dropped.
    EXPECT_EQ(tarvikAIListedModels(QStringLiteral("gemini"),
                                   "{\"models\":[{\"name\":\"models/gemini-flash-latest\"},{\"name\":\"\"},{\"name\":\"x/models/y\"}]}"),
              (QStringList{"gemini-flash-latest", "x/models/y"}));
    EXPECT_EQ(tarvikAIListedModels(QStringLiteral("openai"), "{\"data\":[{\"id\":\"gpt-5-mini\"},{\"id\":\"models/o3\"}]}"),
              (QStringList{"gpt-5-mini", "o3"}));
    // The newest model comes first: the one from 2025 moves ahead of the one from 2024, although
    // the reply lists them the other way round.
    EXPECT_EQ(tarvikAIOllamaModels("{\"models\":[{\"name\":\"old\",\"modified_at\":\"2024-01-01T00:00:00Z\"},"
                                   "{\"name\":\"new\",\"modified_at\":\"2025-02-01T00:00:00Z\"},{\"name\":\"\"}]}"),
              (QStringList{"new", "old"}));
    // The error may be an object with a message or a plain string. When the body holds neither,
    // the network error text passed in is used.
    EXPECT_EQ(tarvikAIModelListError("{\"error\":{\"message\":\"bad key\"}}", QStringLiteral("net")), QStringLiteral("bad key"));
    EXPECT_EQ(tarvikAIModelListError("{\"error\":\"plain\"}", QStringLiteral("net")), QStringLiteral("plain"));
    EXPECT_EQ(tarvikAIModelListError("<html>", QStringLiteral("net")), QStringLiteral("net"));
}

TEST(AssistantKeys, RedactionTable)
{
    const QString key = QStringLiteral("my-secret-key-123");
    struct Case {
        QString text;
        QString expected;
    };
    // Keys are found in three ways: as the given key itself, as the value of a "key" query
    // parameter, and by their typical shape. The rows that stay unchanged mark the limits:
    // "monkey=" is another parameter name, "sk-abc" is too short, and in "ask-" the prefix does
    // not start a word. The & or quote after a value is kept.
    for (const Case& c :
         {Case{"Incorrect API key provided: my-secret-key-123.", "Incorrect API key provided: <key>."},
          Case{"GET https://h.test/v1beta/models?key=AbC123&alt=sse failed", "GET https://h.test/v1beta/models?key=<key>&alt=sse failed"},
          Case{"url 'https://h.test/x?a=1&key=zzz' rejected", "url 'https://h.test/x?a=1&key=<key>' rejected"},
          Case{"monkey=1 stays", "monkey=1 stays"},
          Case{"key sk-proj-abcdefgh12 was wrong", "key <key> was wrong"},
          Case{"short sk-abc stays", "short sk-abc stays"},
          Case{"AIzaSyA1234567890abcdefghij is a Google key", "<key> is a Google key"},
          Case{"ask-abcdefghijk is no key", "ask-abcdefghijk is no key"},
          Case{"", ""}})
        EXPECT_EQ(tarvikAIRedactKeys(c.text, key), c.expected) << c.text.toStdString();
    // The given key is matched with its exact case.
    EXPECT_EQ(tarvikAIRedactKeys(QStringLiteral("MY-SECRET-KEY-123"), key), QStringLiteral("MY-SECRET-KEY-123"));
    // A blank key must change nothing. Trimmed to an empty string and passed to QString::replace,
    // it would put the mark between the characters.
    EXPECT_EQ(tarvikAIRedactKeys(QStringLiteral("a b"), QStringLiteral("  ")), QStringLiteral("a b"));
}

TEST(AssistantStatus, Colours)
{
    const QString green = QStringLiteral("QLabel{color:#43d17a;font-weight:600;}");
    const QString red = QStringLiteral("QLabel{color:#ff6b6b;font-weight:600;}");
    const QString grey = QStringLiteral("QLabel{color:#aeb7c2;}");
    // A neutral text stays grey, and "Not connected" turns red only when a failure follows it.
    // Case does not matter, as "NOT RESPONDING" shows.
    EXPECT_EQ(tarvikAIStatusStyle(QStringLiteral("Checking OpenAI..."), false), grey);
    EXPECT_EQ(tarvikAIStatusStyle(QStringLiteral("Not connected"), false), grey);
    EXPECT_EQ(tarvikAIStatusStyle(QStringLiteral("Not connected \u2014 request failed"), false), red);
    EXPECT_EQ(tarvikAIStatusStyle(QStringLiteral("Endpoint required"), false), red);
    EXPECT_EQ(tarvikAIStatusStyle(QStringLiteral("Ollama is NOT RESPONDING"), false), red);
    // The connected flag comes before the words: even a text with "failed" is green when it is
    // true.
    EXPECT_EQ(tarvikAIStatusStyle(QStringLiteral("anything failed"), true), green);
}

TEST(AssistantFailures, ReasonsWaitsAndRetries)
{
    EXPECT_EQ(tarvikAIWaitSeconds(" 5 ", ""), 5);
    // A header value of 0 counts as no wait, so the delay in the body is used. With neither one
    // usable the result is 0.
    EXPECT_EQ(tarvikAIWaitSeconds("0", "{\"retryDelay\": \"7200s\"}"), 7200);
    EXPECT_EQ(tarvikAIWaitSeconds("soon", "{}"), 0);
    // Retry-After 5 -> 6 s, 1 -> 3 s, 90 on a 429 -> 60 s; none -> 3/8 s, 15/30 s on a 429.
    EXPECT_EQ(tarvikAIRetryDelayMs(5, 0, 503), 6000);
    // The values fit the named wait plus one second, held between 3 and 60 seconds: 5 gives 6, 1 +
    // 1 = 2 rises to 3, and 90 falls to 60.
    EXPECT_EQ(tarvikAIRetryDelayMs(1, 1, 503), 3000);
    EXPECT_EQ(tarvikAIRetryDelayMs(90, 0, 429), 60000);
    EXPECT_EQ(tarvikAIRetryDelayMs(0, 0, 0), 3000);
    EXPECT_EQ(tarvikAIRetryDelayMs(0, 1, 0), 8000);
    EXPECT_EQ(tarvikAIRetryDelayMs(0, 0, 429), 15000);
    EXPECT_EQ(tarvikAIRetryDelayMs(0, 1, 429), 30000);
    // The limit is exclusive: a wait of 90 seconds is still a rate limit, and from 91 the quota
    // counts as used up.
    EXPECT_FALSE(tarvikAIQuotaExhausted(429, 90));
    EXPECT_TRUE(tarvikAIQuotaExhausted(429, 91));
    EXPECT_EQ(tarvikAIWaitText(91), QStringLiteral("1 min"));
    // Waits under a minute show as 1 min, not 0. Above that, full minutes count and the rest is
    // dropped: 3725 s is one hour and 125 s, which gives 1 h 2 min.
    EXPECT_EQ(tarvikAIWaitText(20), QStringLiteral("1 min"));
    EXPECT_EQ(tarvikAIWaitText(7200), QStringLiteral("2 h 0 min"));
    EXPECT_EQ(tarvikAIWaitText(3725), QStringLiteral("1 h 2 min"));

    struct Case {
        int status;
        int error;
        bool retryable;
    };
    // Rows with an HTTP status carry network error 0 and rows with a network error carry status 0,
    // so each half of the decision is tested alone.
    for (const Case& c : {Case{408, 0, true}, Case{429, 0, true}, Case{500, 0, true}, Case{503, 0, true}, Case{599, 0, true},
                          Case{400, 0, false}, Case{401, 0, false}, Case{404, 0, false}, Case{0, 1, true}, Case{0, 2, true},
                          Case{0, 3, true}, Case{0, 4, true}, Case{0, 5, true}, Case{0, 6, false}, Case{0, 7, true},
                          Case{0, 8, true}, Case{0, 99, true}, Case{0, 104, true}, Case{0, 201, false}})
        EXPECT_EQ(tarvikAIRetryable(c.status, c.error), c.retryable) << c.status << " " << c.error;

    const QString key = QStringLiteral("sek");
    // Builds the end of a failed reply from its parts. The error text stays empty unless given, so
    // most cases must get their reason from the numbers and the body.
    const auto reason = [&](int status, int error, const QByteArray& retryAfter, const QByteArray& body,
                            const QString& text = QString()) {
        ChatReplyEnd end;
        end.httpStatus = status;
        end.networkError = error;
        end.retryAfter = retryAfter;
        end.body = body;
        end.errorString = text;
        return tarvikAIFailureReason(end, key);
    };
    // A status decides before the network error: 401 and 403 give the key message although the
    // error numbers differ.
    EXPECT_EQ(reason(401, 204, "", ""), QStringLiteral("the API key was rejected (HTTP 401) - check the key for this provider"));
    EXPECT_EQ(reason(403, 201, "", ""), QStringLiteral("the API key was rejected (HTTP 403) - check the key for this provider"));
    // 91 seconds is just over the limit, so this reads as a used-up quota. The body names no daily
    // limit, so the text has no bracket with a number.
    EXPECT_EQ(reason(429, 204, "91", ""),
              QStringLiteral("the quota of this key is used up - the next request is accepted in 1 min; use another model "
                             "or a paid key"));
    // Here the header is empty and both facts come from the body: "limit: 50" gives the 50
    // requests per day, and 7200 s gives 2 h 0 min.
    EXPECT_EQ(reason(429, 204, "", "{\"error\":{\"message\":\"quota, limit: 50\",\"details\":[{\"retryDelay\":\"7200s\"}]}}"),
              QStringLiteral("the quota of this key is used up (50 requests per day on the free tier) - the next request "
                             "is accepted in 2 h 0 min; use another model or a paid key"));
    EXPECT_EQ(reason(429, 204, "90", ""), QStringLiteral("rate limit or quota reached (HTTP 429)"));
    EXPECT_EQ(reason(503, 403, "", ""), QStringLiteral("the provider is unavailable (HTTP 503)"));
    EXPECT_EQ(reason(404, 203, "", ""), QStringLiteral("HTTP 404"));
    EXPECT_EQ(reason(0, 4, "", ""), QStringLiteral("no answer within 3 minutes"));
    EXPECT_EQ(reason(0, 5, "", ""), QStringLiteral("no answer within 3 minutes"));
    EXPECT_EQ(reason(0, 3, "", ""), QStringLiteral("the provider cannot be reached (no internet or DNS)"));
    // Without a special text for the error, the reply's own error string is used, with the key
    // replaced.
    EXPECT_EQ(reason(0, 1, "", "", QStringLiteral("Connection refused for sek")), QStringLiteral("Connection refused for <key>"));

    ChatReplyEnd end;
    end.httpStatus = 400;
    end.errorString = QStringLiteral("Error transferring https://h.test/?key=abc");
    end.body = "{\"error\":{\"message\":\"Unsupported value: 'temperature'\"}}";
    // The message is built in order from the error string, the body and a hint. The value "abc" is
    // not the given key; it is replaced because it follows "key=" in the address.
    EXPECT_EQ(tarvikAIFailureMessage(QStringLiteral("openai"), end, key),
              QStringLiteral("AI provider request failed: Error transferring https://h.test/?key=<key>\n") +
                  QString::fromUtf8(end.body) +
                  QStringLiteral("\n\nTarvikAI detected an OpenAI model-specific sampling-parameter error. This build "
                                 "omits temperature for GPT-5/reasoning models."));
    // Only the body changes; the status and error string stay as set above.
    end.body = "{\"error\":{\"code\":\"invalid_api_key\",\"message\":\"Incorrect API key provided: sek\"}}";
    const QString invalid = tarvikAIFailureMessage(QStringLiteral("openai"), end, key);
    EXPECT_TRUE(invalid.endsWith(QStringLiteral("ChatGPT subscription credentials are separate from API billing/keys.")));
    // In the body the key stands right before a closing quote, so the search text includes that
    // quote.
    EXPECT_FALSE(invalid.contains(QStringLiteral("sek\"")));
    // The same failure under another provider must not bring the OpenAI hint.
    EXPECT_FALSE(tarvikAIFailureMessage(QStringLiteral("gemini"), end, key).contains(QStringLiteral("Check the OpenAI")));
    EXPECT_EQ(tarvikAIAnsweredStatus(QStringLiteral("openai"), QStringLiteral("gpt-5-mini")),
              QStringLiteral("Connected to OpenAI \u2014 gpt-5-mini"));
    EXPECT_EQ(tarvikAIAnsweredStatus(QStringLiteral("ollama"), QStringLiteral("m")), QStringLiteral("Connected locally \u2014 m"));
    EXPECT_EQ(tarvikAIAnsweredStatus(QStringLiteral("custom"), QStringLiteral("m")),
              QStringLiteral("Connected to custom endpoint \u2014 m"));
}

TEST(AssistantReplyText, ThinkingMarkersAndEchoes)
{
    // Tags match without regard to case and the block may span lines. In the next check the tag
    // has inner spaces and no end tag, so everything from it onwards goes.
    EXPECT_EQ(tarvikAIStripThinking(QStringLiteral("<think>plan\nmore</THINK> Answer"), false), QStringLiteral("Answer"));
    EXPECT_EQ(tarvikAIStripThinking(QStringLiteral("Answer < think >still"), false), QStringLiteral("Answer"));
    // The flag matters when nothing but thinking is left: true returns the trimmed original, false
    // an empty string.
    EXPECT_EQ(tarvikAIStripThinking(QStringLiteral(" <think>only</think> "), true), QStringLiteral("<think>only</think>"));
    EXPECT_EQ(tarvikAIStripThinking(QStringLiteral(" <think>only</think> "), false), QString());
    EXPECT_EQ(tarvikAIVisibleReplyText(QStringLiteral("Running it.\n[[ACTION:run_tool {\"tools\":\"DTM\"}]]")),
              QStringLiteral("Running it."));
    // While a reply is still streaming, an action marker may have arrived only in part; it is
    // hidden from its opening brackets on.
    EXPECT_EQ(tarvikAIVisibleReplyText(QStringLiteral("Running it. [[ACTION:run_to")), QStringLiteral("Running it."));
    EXPECT_EQ(tarvikAIVisibleReplyText(QStringLiteral("<think>x")), QString());
    // Words are lower-cased and split at punctuation, so "What's" becomes two words.
    EXPECT_EQ(tarvikAIWordList(QStringLiteral("What's the DTM, 2m?")), (QStringList{"what", "s", "the", "dtm", "2m"}));
    // The case and the question mark differ, yet this still counts as an echo.
    EXPECT_TRUE(tarvikAIReplyEchoesQuestion(QStringLiteral("How do I make a DTM?"), QStringLiteral("how do I make a dtm")));
    // Two equal words are too few to count as an echo, and below, a reply that repeats the
    // question and then answers it is not one either.
    EXPECT_FALSE(tarvikAIReplyEchoesQuestion(QStringLiteral("make dtm"), QStringLiteral("make dtm")));
    EXPECT_FALSE(tarvikAIReplyEchoesQuestion(
        QStringLiteral("How do I make a DTM? Run Ground Filtering first, then DTM at 1 m."),
        QStringLiteral("how do I make a dtm")));
}

TEST(AssistantChatLog, LinesAndExport)
{
    // A fixed time makes the stamps in the log line, the export and the file names predictable.
    const QDateTime when(QDate(2024, 3, 5), QTime(7, 8, 9));
    // Each entry takes one line of JSON. The newline inside the text is escaped, so the only real
    // one is at the end.
    EXPECT_EQ(tarvikAIChatLogLine(QStringLiteral("user"), QStringLiteral("hi \"there\"\n"), when),
              QByteArray("{\"role\":\"user\",\"text\":\"hi \\\"there\\\"\\n\",\"timestamp\":\"2024-03-05T07:08:09\"}\n"));
    // There are two texts but one role; the text without a role is labelled TarvikAI.
    EXPECT_EQ(tarvikAIChatExportText({QStringLiteral("user")}, {QStringLiteral("a\nb"), QStringLiteral("c")}, when),
              QStringLiteral("TarvikAI conversation\nExported: 2024-03-05T07:08:09\n\nYou\na\nb\n\nTarvikAI\nc\n\n"));
    // Without a project folder the file goes straight into the home folder; with one, it goes into
    // its Reports folder.
    EXPECT_EQ(tarvikAIChatExportProposal(QString(), QStringLiteral("/home/u"), when),
              QStringLiteral("/home/u/TarvikAI_chat_20240305_070809.txt"));
    EXPECT_EQ(tarvikAIChatExportProposal(QStringLiteral("/p"), QStringLiteral("/home/u"), when),
              QStringLiteral("/p/Reports/TarvikAI_chat_20240305_070809.txt"));
    // The .txt ending is added only when the name has none; a chosen one such as .log is kept.
    EXPECT_EQ(tarvikAIChatExportPath(QStringLiteral("/x/chat")), QStringLiteral("/x/chat.txt"));
    EXPECT_EQ(tarvikAIChatExportPath(QStringLiteral("/x/chat.log")), QStringLiteral("/x/chat.log"));
}
