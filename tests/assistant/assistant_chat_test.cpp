// TarvikAI's chat in the main window against a fake provider on 127.0.0.1:
// connecting, streamed answers, failures and retries, stopping, remembered
// keys that never reach a settings file or a log, the transcript and export.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QToolButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTcpServer>
#include <QTest>
#include <QAction>
#include <QVBoxLayout>

#include <sys/stat.h>

#include "assistant/assistant_chat.h"
#include "assistant/assistant_providers.h"
#include "assistant/system_prompt.h"
#include "assistant/voice_note.h"
#include "support/fake_provider.h"
#include "runtime/secret_file.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "editor/flow_editor.h"
#include "window/assistant_text.h"
#include "window/assistant_window.h"
#include "window/main_window.h"

using namespace tarvik;
using tarvik::test::FakeProvider;
using tarvik::test::FakeReply;
using tarvik::test::FakeRequest;
using tarvik::test::fakeJson;
using tarvik::test::processEventsUntil;

namespace {

// One fixed key serves the whole suite, so a test can search bubbles, statuses, log lines and
// files for exactly this text. It is also pasted unescaped into JSON error bodies below, so it
// must stay free of quotes and backslashes.
const QString kKey = QStringLiteral("tk-LiveKey-0123456789abcdef");

// Opens the same store the window writes to, which is how tests read back what it saved and clean
// up afterwards. QSettings cannot be copied, so the object has to be built in the return
// statement; returning a named local would not compile.
QSettings settings()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
}

// Builds one server-sent event in the chat-completions delta form: sse("ok") gives data:
// {"choices":[{"delta":{"content":"ok"}}]} and a blank line. Compact JSON keeps the event on one
// line, because a newline inside the text is written as an escape, and the blank line is what
// closes the event.
QByteArray sse(const QString& text)
{
    QJsonObject delta{{QStringLiteral("content"), text}};
    QJsonObject choice{{QStringLiteral("delta"), delta}};
    return "data: " +
           QJsonDocument(QJsonObject{{QStringLiteral("choices"), QJsonArray{choice}}}).toJson(QJsonDocument::Compact) +
           "\n\n";
}

// Scripts a streamed answer with each piece as a chunk of its own, so the chat has to put the text
// together from several reads. Only a Complete stream gets the "[DONE]" mark; with Drop or Stall
// the pieces are all that is sent.
FakeReply streamed(const QStringList& pieces, FakeReply::End end = FakeReply::End::Complete)
{
    FakeReply r;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/event-stream")));
    for (const QString& piece : pieces)
        r.chunks << sse(piece);
    if (end == FakeReply::End::Complete)
        r.chunks << "data: [DONE]\n\n";
    r.chunkDelayMs = 15;
    r.end = end;
    return r;
}

// A stream whose HTTP reply ends properly but that never sends "[DONE]".
FakeReply withoutEndMark(FakeReply reply)
{
    // Matches by value, so these bytes must stay identical to the ones streamed() appends. If the
    // two drift apart nothing is removed, and the reply silently becomes an ordinary finished one.
    reply.chunks.removeAll(QByteArray("data: [DONE]\n\n"));
    return reply;
}

// Counts requests to one exact path, with any query string being part of it. Tests use it instead
// of requests.size() where the total might include calls to another path, such as the model
// listing.
int hits(const FakeProvider& fake, const QByteArray& path)
{
    int n = 0;
    for (const FakeRequest& r : fake.requests)
        n += r.path == path ? 1 : 0;
    return n;
}

// Returns the log as one JSON text per line. A file that is absent or cannot be opened gives an
// empty list, the same as an empty log, so callers assert the size before they index into it.
QStringList logLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A complete main window with its assistant wired to a private fake provider. Two of these must
// not be alive together, because they share the process-wide environment variable, the settings
// store and the key files. chat and panel are plain pointers taken from the window and become
// invalid once it is reset.
struct Chat {
    FakeProvider fake;
    test::TempDir dir;
    std::unique_ptr<TarvikMainWindow> window;
    AssistantChat* chat = nullptr;
    AssistantWindow* panel = nullptr;
    QStringList statuses;

    Chat()
    {
        // Stored assistant settings are wiped and the service addresses written before the window
        // exists, so nothing left by an earlier test, such as a saved model or the remember-key
        // choice, can decide how this one starts.
        QSettings s = settings();
        s.remove(QStringLiteral("tarvikAI"));
        for (const char* id : {"openai", "anthropic", "gemini"})
            s.setValue(tarvikAIServiceSettingKey(QString::fromLatin1(id)),
                       QStringLiteral("https://%1.test").arg(QString::fromLatin1(id)));
        s.sync();
        // The local provider is pointed at the fake through the environment. The value is looked
        // up again after construction too: RefusedConnectionRetriesTwiceThenFails replaces it on a
        // finished fixture and the new address takes effect.
        qputenv("TARVIK_OLLAMA_URL", fake.baseUrl().toUtf8());
        window = std::make_unique<TarvikMainWindow>();
        window->assistantLogPath = QString::fromStdString((dir / "Logs/TarvikAI_test.jsonl").string());
        // The assistant has to be installed before the next two lines, which fetch the chat and
        // the panel from the window. The log path is set first so that log lines go to the
        // temporary folder from the start.
        tarvikInstallAssistant(*window);
        chat = tarvikAssistantChat(*window);
        panel = window->assistantPanel;
        // Replaces the chat's network object with one that delivers to the fake's port, so
        // requests for the hosted services arrive there too. The chat is its QObject parent and
        // deletes it.
        chat->network = new test::FakeProviderNetwork(fake.port(), chat);
        // Shortens the pauses between attempts while the status text keeps the full figures: a
        // wait announced as 3 s lasts about 6 ms, and one announced as 8 s about 16 ms.
        chat->retryWaitScale = 0.002;
        // Keeps every status in order, including short-lived ones that statusLabel has already
        // replaced by the time a test looks. The lambda holds this, so the fixture must stay where
        // it was built.
        chat->statusListener = [this](const QString& text, bool) { statuses << text; };
    }
    ~Chat()
    {
        // The window has to go first. statuses is declared after it and would otherwise be
        // destroyed before it, leaving statusListener with a dead list if a status arrived during
        // shutdown. Anything the window saves while closing is also removed by the next line.
        window.reset();
        settings().remove(QStringLiteral("tarvikAI"));
        qunsetenv("TARVIK_OLLAMA_URL");
        std::string error;
        // Key files live outside the temporary folder's own cleanup, so they are deleted by name.
        // The result is ignored because most tests never store a key and there is nothing to
        // delete.
        for (const char* id : {"openai", "anthropic", "gemini", "custom"})
            remove_secret(std::string("TarvikAI-") + id, &error);
    }

    // Picks a provider by the id kept as item data, not by the visible name. Choosing the one
    // already selected emits no change signal, so a test that needs the provider's check to start
    // first selects a different one.
    void selectProvider(const char* id)
    {
        panel->providerCombo->setCurrentIndex(panel->providerCombo->findData(QString::fromLatin1(id)));
    }
    // Fills in key and model without connecting. setText() does not emit editingFinished, so no
    // verification request is sent and the first request the fake sees is the chat itself.
    void useOpenAi(const QString& model = QStringLiteral("gpt-5-mini"))
    {
        selectProvider("openai");
        panel->apiKeyEdit->setText(kKey);
        panel->modelCombo->setEditText(model);
    }
    // Sends the way a user does: the text goes into the input box and the window command picks it
    // up. While an answer is running the text therefore stays in the box, unlike a direct
    // chat->sendMessage(), which queues it.
    void send(const QString& text)
    {
        panel->messageEdit->setPlainText(text);
        window->runWindowCommand(QStringLiteral("sendTarvikAIMessage"), QStringLiteral("Send"));
    }
    // Runs the event loop until the current answer ends. It returns true at once if nothing was
    // started, and it returns true for failed and stopped answers as well, so the outcome needs
    // its own check.
    bool waitIdle(int ms = 60000)
    {
        return processEventsUntil([this] { return !chat->busy; }, ms);
    }
    // Returns the HTML of the bubbles from top to bottom. A fresh chat already holds the greeting
    // at index 0, so a single question and its answer make three entries.
    QStringList bubbleTexts() const
    {
        QStringList out;
        for (QLabel* label : panel->bubbles())
            out << label->text();
        return out;
    }
    QStringList statusesStarting(const QString& prefix) const
    {
        QStringList out;
        for (const QString& s : statuses)
            if (s.startsWith(prefix))
                out << s;
        return out;
    }
};

} // namespace

TEST(AssistantChatFlow, ConnectsStreamsOneBubbleAndLogsBothTurns)
{
    Chat c;
    c.fake.respond = [](const FakeRequest& r, int) {
        // The listing names gpt-4o twice to test the removal of duplicates. The chat reply is cut
        // in the middle of "Hello" and is long enough for more than one redraw, which must still
        // end up as a single bubble.
        if (r.path == "/v1/models")
            return fakeJson(200, "{\"data\":[{\"id\":\"gpt-4o\"},{\"id\":\"gpt-5-mini\"},{\"id\":\"gpt-4o\"}]}");
        return streamed({QStringLiteral("Hel"), QStringLiteral("lo **world**, this reply is long enough\n"),
                         QStringLiteral("to update twice.")});
    };
    c.selectProvider("openai");
    EXPECT_TRUE(c.panel->apiKeyEdit->isEnabled());
    // The key hint follows the provider.
    EXPECT_EQ(c.panel->apiKeyEdit->placeholderText(), QStringLiteral("OpenAI API key"));
    EXPECT_TRUE(c.panel->endpointEdit->isHidden());
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Not connected \u2014 enter the OpenAI API key and click Connect"));
    // No key: asked for, nothing sent; an empty model box gets the default.
    c.window->runWindowCommand(QStringLiteral("connectTarvikAIProvider"), QStringLiteral("Connect"));
    EXPECT_EQ(c.panel->modelCombo->currentText(), QStringLiteral("gpt-5-mini"));
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Not connected \u2014 OpenAI API key required"));
    EXPECT_EQ(c.panel->statusLabel->styleSheet(), QStringLiteral("QLabel{color:#ff6b6b;font-weight:600;}"));

    c.panel->apiKeyEdit->setText(kKey);
    c.window->runWindowCommand(QStringLiteral("connectTarvikAIProvider"), QStringLiteral("Connect"));
    // Checked before any event is processed. The fake's reply cannot have been handled yet, so the
    // intermediate text is certain to be there.
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Checking OpenAI..."));
    ASSERT_TRUE(processEventsUntil([&] { return c.panel->statusLabel->text().startsWith(QStringLiteral("Connected")); }));
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Connected to OpenAI \u2014 gpt-5-mini"));
    EXPECT_EQ(c.panel->statusLabel->styleSheet(), QStringLiteral("QLabel{color:#43d17a;font-weight:600;}"));
    // Three listed entries with one duplicate leave two models in their listed order. The model
    // that was filled in earlier stays selected although it is not the first in the list.
    EXPECT_EQ(c.panel->modelCombo->count(), 2);
    EXPECT_EQ(c.panel->modelCombo->itemText(0), QStringLiteral("gpt-4o"));
    EXPECT_EQ(settings().value(QStringLiteral("tarvikAI/model_openai")).toString(), QStringLiteral("gpt-5-mini"));
    // Exactly one request so far: the earlier attempt to connect without a key was turned away
    // before it reached the network.
    ASSERT_EQ(c.fake.requests.size(), 1);
    EXPECT_EQ(c.fake.requests.at(0).method, QByteArray("GET"));
    EXPECT_EQ(c.fake.requests.at(0).headers.value("authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(c.fake.requests.at(0).headers.value("x-tarvikai-provider"), QByteArray("openai"));

    c.send(QStringLiteral("hello"));
    // These three hold as soon as the command returns, without running the event loop: the chat is
    // busy, Send is disabled and the input has been emptied.
    EXPECT_TRUE(c.chat->busy);
    EXPECT_FALSE(c.panel->sendButton->isEnabled());
    EXPECT_TRUE(c.panel->messageEdit->toPlainText().isEmpty());
    ASSERT_TRUE(c.waitIdle());
    const QStringList bubbles = c.bubbleTexts();
    // The greeting, the question and one answer. A fourth bubble would mean that the streamed
    // pieces were not gathered into one.
    ASSERT_EQ(bubbles.size(), 3);
    EXPECT_EQ(bubbles.at(1), QStringLiteral("<b>You</b><br><br>hello"));
    EXPECT_EQ(bubbles.at(2), QStringLiteral("<b>TarvikAI</b><br><br>Hello <b>world</b>, this reply is long enough<br>"
                                            "to update twice."));
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Connected to OpenAI \u2014 gpt-5-mini"));
    EXPECT_TRUE(c.panel->sendButton->isEnabled());
    EXPECT_TRUE(c.panel->thinkingRow->isHidden());
    EXPECT_EQ(c.chat->roles, (QStringList{"user", "assistant"}));

    // Index 0 is the model listing, so the chat request is at index 1. The reference stays valid
    // because no further request arrives in this test.
    const FakeRequest& chat = c.fake.requests.at(1);
    EXPECT_EQ(chat.method, QByteArray("POST"));
    EXPECT_EQ(chat.path, QByteArray("/v1/chat/completions"));
    EXPECT_EQ(chat.headers.value("authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(chat.headers.value("x-tarvikai-provider"), QByteArray("openai"));
    const QJsonObject body = QJsonDocument::fromJson(chat.body).object();
    // gpt-5-mini gets a reasoning effort and no temperature. HistorySentIsTheLastTenEntries covers
    // the other case, where gpt-4o is sent a temperature.
    EXPECT_EQ(body.value(QStringLiteral("reasoning_effort")).toString(), QStringLiteral("minimal"));
    EXPECT_FALSE(body.contains(QStringLiteral("temperature")));
    // The system prompt and the new question; the greeting bubble is not part of the history and
    // is not sent.
    EXPECT_EQ(body.value(QStringLiteral("messages")).toArray().size(), 2);

    const QStringList log = logLines(c.window->assistantLogPath);
    ASSERT_EQ(log.size(), 2);
    // Only the start of each line is compared because the timestamp changes with every run. The
    // log keeps the Markdown as received, while the bubble shows it as HTML.
    EXPECT_TRUE(log.at(0).startsWith(QStringLiteral("{\"role\":\"user\",\"text\":\"hello\",\"timestamp\":\"")));
    EXPECT_TRUE(log.at(1).startsWith(QStringLiteral("{\"role\":\"assistant\",\"text\":\"Hello **world**")));
}

TEST(AssistantChatFlow, HistorySentIsTheLastTenEntries)
{
    Chat c;
    c.fake.respond = [](const FakeRequest&, int) { return streamed({QStringLiteral("ok")}); };
    c.useOpenAi(QStringLiteral("gpt-4o"));
    // roles and contents are parallel lists and must grow together. Eleven stored entries plus the
    // one sent below make twelve; the last ten are entries 3 to 12, and the system prompt in front
    // brings the array to eleven messages.
    for (int i = 1; i <= 11; ++i) {
        c.chat->roles << (i % 2 ? QStringLiteral("user") : QStringLiteral("assistant"));
        c.chat->contents << QStringLiteral("entry %1").arg(i);
    }
    c.send(QStringLiteral("entry 12"));
    ASSERT_TRUE(c.waitIdle());
    ASSERT_EQ(c.fake.requests.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(c.fake.requests.at(0).body).object();
    const QJsonArray messages = body.value(QStringLiteral("messages")).toArray();
    ASSERT_EQ(messages.size(), 11);
    EXPECT_EQ(messages.at(0).toObject().value(QStringLiteral("role")).toString(), QStringLiteral("system"));
    EXPECT_EQ(messages.at(1).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("entry 3"));
    EXPECT_EQ(messages.at(10).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("entry 12"));
    EXPECT_DOUBLE_EQ(body.value(QStringLiteral("temperature")).toDouble(), 0.15);
    EXPECT_EQ(body.value(QStringLiteral("max_completion_tokens")).toInt(), 350);
}

TEST(AssistantChatFlow, ProviderHeadersOnTheWire)
{
    struct Case {
        const char* id;
        const char* model;
        const char* path;
        const char* keyHeader;
        QByteArray keyValue;
    };
    // These two providers take the key in a header of their own, and Gemini also carries the model
    // name in the path. Each case gets its own fixture, so the request count starts from zero.
    for (const Case& k : {Case{"anthropic", "claude-x", "/v1/messages", "x-api-key", kKey.toUtf8()},
                          Case{"gemini", "gemini-2.5-pro", "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse",
                               "x-goog-api-key", kKey.toUtf8()}}) {
        Chat c;
        // One reply body serves both providers. The checks below look only at the request and at
        // how many were sent, so the reply merely has to bring the chat back to idle.
        c.fake.respond = [](const FakeRequest&, int) { return fakeJson(200, "{\"content\":[{\"text\":\"fine\"}]}"); };
        c.selectProvider(k.id);
        c.panel->apiKeyEdit->setText(kKey);
        c.panel->modelCombo->setEditText(QString::fromLatin1(k.model));
        c.send(QStringLiteral("hi"));
        ASSERT_TRUE(c.waitIdle()) << k.id;
        ASSERT_EQ(c.fake.requests.size(), 1) << k.id;
        const FakeRequest& r = c.fake.requests.at(0);
        EXPECT_EQ(r.path, QByteArray(k.path)) << k.id;
        EXPECT_EQ(r.headers.value(k.keyHeader), k.keyValue) << k.id;
        EXPECT_FALSE(r.headers.contains("authorization")) << k.id;
        EXPECT_EQ(r.headers.value("x-tarvikai-provider"), QByteArray(k.id));
        // Each provider has one extra rule: Anthropic needs its version header, and gemini-2.5-pro
        // must be sent without a thinkingConfig.
        if (QByteArray(k.id) == "anthropic")
            EXPECT_EQ(r.headers.value("anthropic-version"), QByteArray("2023-06-01"));
        else
            EXPECT_FALSE(QJsonDocument::fromJson(r.body)
                             .object()
                             .value(QStringLiteral("generationConfig"))
                             .toObject()
                             .contains(QStringLiteral("thinkingConfig")));
    }

    // A custom endpoint without a key sends no Authorization header.
    Chat c;
    c.fake.respond = [](const FakeRequest&, int) { return streamed({QStringLiteral("ok")}); };
    c.selectProvider("custom");
    EXPECT_TRUE(c.panel->endpointEdit->isEnabled());
    EXPECT_FALSE(c.panel->endpointEdit->isHidden());
    // A custom endpoint is the full chat-completions address, not just a base address. Plain HTTP
    // is accepted here because no key is set and the target is this computer.
    c.panel->endpointEdit->setText(c.fake.baseUrl() + QStringLiteral("/v1/chat/completions"));
    c.panel->modelCombo->setEditText(QStringLiteral("local-model"));
    c.send(QStringLiteral("hi"));
    ASSERT_TRUE(c.waitIdle());
    ASSERT_EQ(c.fake.requests.size(), 1);
    EXPECT_FALSE(c.fake.requests.at(0).headers.contains("authorization"));
    EXPECT_EQ(c.fake.requests.at(0).headers.value("x-tarvikai-provider"), QByteArray("custom"));
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Connected to custom endpoint \u2014 local-model"));
}

TEST(AssistantChatFailures, RefusedConnectionRetriesTwiceThenFails)
{
    // Listening on port 0 lets the system choose a free port. Closing the socket right away leaves
    // a port where nobody answers, so a connection is refused at once and the test does not wait
    // for a timeout.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 port = closed.serverPort();
    closed.close();
    Chat c;
    qputenv("TARVIK_OLLAMA_URL", QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());
    // Selecting another provider first makes the step to Ollama a real change, and that change is
    // what starts the check. The environment already holds the closed port at this point.
    c.selectProvider("openai");
    c.selectProvider("ollama");
    EXPECT_FALSE(c.panel->apiKeyEdit->isEnabled());
    EXPECT_EQ(c.panel->apiKeyEdit->placeholderText(), QStringLiteral("Not required for local models"));
    // Right after the switch the panel says only that it is not connected. The check itself runs
    // from the event loop, so its two statuses appear during the wait that follows.
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Not connected"));
    ASSERT_TRUE(processEventsUntil([&] { return c.panel->statusLabel->text().contains(QStringLiteral("unavailable")); }));
    EXPECT_EQ(c.statuses.mid(c.statuses.size() - 2),
              (QStringList{"Checking Ollama...", "Not connected \u2014 Ollama is unavailable"}));
    c.panel->modelCombo->setEditText(QStringLiteral("llama3.2"));
    // Drops what the check reported, so the retries counted below belong to the message alone.
    c.statuses.clear();
    c.send(QStringLiteral("hello"));
    ASSERT_TRUE(c.waitIdle());
    const QStringList retries = c.statusesStarting(QStringLiteral("Connection problem ("));
    // Two retry notices mean three attempts, with the pauses growing from 3 s to 8 s. No notice
    // follows the third failure, only the final error.
    ASSERT_EQ(retries.size(), 2);
    EXPECT_TRUE(retries.at(0).endsWith(QStringLiteral(") - retrying in 3 s"))) << retries.at(0).toStdString();
    EXPECT_TRUE(retries.at(1).endsWith(QStringLiteral(") - retrying in 8 s")));
    EXPECT_TRUE(c.statuses.last().startsWith(QStringLiteral("Request failed - "))) << c.statuses.last().toStdString();
    EXPECT_EQ(c.panel->statusLabel->styleSheet(), QStringLiteral("QLabel{color:#ff6b6b;font-weight:600;}"));
    const QStringList log = logLines(c.window->assistantLogPath);
    // One line for the question, one for each retry and one for the error. The failure is logged
    // and shown, but the history keeps just the question.
    ASSERT_EQ(log.size(), 4);
    EXPECT_TRUE(log.at(1).startsWith(QStringLiteral("{\"role\":\"retry\",\"text\":\"attempt 1: ")));
    EXPECT_TRUE(log.at(2).startsWith(QStringLiteral("{\"role\":\"retry\",\"text\":\"attempt 2: ")));
    EXPECT_TRUE(log.at(3).startsWith(QStringLiteral("{\"role\":\"error\",\"text\":\"AI provider request failed: ")));
    EXPECT_TRUE(c.bubbleTexts().last().startsWith(QStringLiteral("<b>TarvikAI</b><br><br>AI provider request failed: ")));
    EXPECT_EQ(c.chat->roles, QStringList{"user"});
}

TEST(AssistantChatFailures, HttpErrorsRetryOnlyWhereTheyShould)
{
    // expectedHits is the number of requests for one message, so 1 means the failure is not
    // retried. An empty finalStatus means that only the beginning of the status is compared.
    struct Case {
        FakeReply reply;
        int expectedHits;
        QString finalStatus;
    };
    FakeReply quota = fakeJson(429, "{\"error\":{\"message\":\"quota\"}}");
    // Retry-After is given in seconds. The 91 s are announced as 1 min, with the incomplete minute
    // left out.
    quota.headers.append(qMakePair(QByteArray("Retry-After"), QByteArray("91")));
    // The provider repeats the key in its own error text. This is the case that shows whether the
    // key is masked before the message reaches a bubble, a status or the log.
    FakeReply rejected = fakeJson(401, "{\"error\":{\"message\":\"Incorrect API key provided: " + kKey.toUtf8() +
                                           "\",\"code\":\"invalid_api_key\"}}");
    const QList<Case> cases = {
        {quota, 1,
         "Request failed - the quota of this key is used up - the next request is accepted in 1 min; use another "
         "model or a paid key"},
        {rejected, 1, "Request failed - the API key was rejected (HTTP 401) - check the key for this provider"},
        {fakeJson(404, "{}"), 1, "Request failed - HTTP 404"},
        {fakeJson(503, "{\"error\":\"busy\"}"), 3, "Request failed - the provider is unavailable (HTTP 503)"},
        // Text shown, then the stream ends without "[DONE]": cut, whether the
        // connection breaks or closes cleanly after a complete event.
        {streamed({QStringLiteral("Half an answer that was shown")}, FakeReply::End::Drop), 1, ""},
        {withoutEndMark(streamed({QStringLiteral("Half an answer that was shown")})), 1,
         "Request failed - the answer stopped before its end"},
    };
    for (const Case& k : cases) {
        Chat c;
        // k is captured by reference, which holds because the table outlives the fixture built in
        // each round.
        c.fake.respond = [&k](const FakeRequest&, int) { return k.reply; };
        c.useOpenAi();
        c.send(QStringLiteral("hello"));
        ASSERT_TRUE(c.waitIdle()) << k.finalStatus.toStdString();
        EXPECT_EQ(hits(c.fake, "/v1/chat/completions"), k.expectedHits) << k.finalStatus.toStdString();
        if (!k.finalStatus.isEmpty())
            EXPECT_EQ(c.panel->statusLabel->text(), k.finalStatus);
        else
            EXPECT_TRUE(c.panel->statusLabel->text().startsWith(QStringLiteral("Request failed - ")));
        // Each attempt after the first is announced once, so there is one notice fewer than there
        // are requests: 3 hits give 2 notices and 1 hit gives none.
        EXPECT_EQ(c.statusesStarting(QStringLiteral("Connection problem")).size(), k.expectedHits - 1);
        const QString last = c.bubbleTexts().last();
        EXPECT_TRUE(last.startsWith(QStringLiteral("<b>TarvikAI</b><br><br>AI provider request failed: ")));
        // Searches each place where an error text can turn up, and does so for every case, not
        // only for the one whose reply contains the key.
        for (const QString& text : c.bubbleTexts() + c.statuses + logLines(c.window->assistantLogPath))
            EXPECT_FALSE(text.contains(kKey)) << text.toStdString();
        if (k.expectedHits == 3)
            EXPECT_EQ(c.statusesStarting(QStringLiteral("Connection problem")),
                      (QStringList{"Connection problem (the provider is unavailable (HTTP 503)) - retrying in 3 s",
                                   "Connection problem (the provider is unavailable (HTTP 503)) - retrying in 8 s"}));
        if (k.reply.status == 401)
            EXPECT_TRUE(last.endsWith(QStringLiteral("ChatGPT subscription credentials are separate from API "
                                                     "billing/keys.")));
    }
}

TEST(AssistantChatFailures, StreamBrokenBeforeAnyTextIsRetriedCleanly)
{
    // Cut inside a chunked reply the network layer reports an error; cut
    // inside a reply that ends when the connection closes it reports none,
    // and only the unfinished event line shows the break.
    for (const bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked" : "ends with the connection");
        Chat c;
        c.fake.respond = [chunked](const FakeRequest&, int hit) {
            // Only the first request gets the broken reply; the retry receives a full one. The
            // event is cut inside its JSON string with no line end, so "lost" never becomes
            // visible text, and that is why a retry is still allowed.
            if (hit == 1) {
                FakeReply broken;
                broken.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"lost"};
                broken.end = FakeReply::End::Drop;
                broken.chunked = chunked;
                return broken;
            }
            return streamed({QStringLiteral("Hello"), QStringLiteral(" there")});
        };
        c.useOpenAi();
        c.send(QStringLiteral("hello"));
        ASSERT_TRUE(c.waitIdle());
        EXPECT_EQ(hits(c.fake, "/v1/chat/completions"), 2) << c.statuses.join(QLatin1Char('\n')).toStdString();
        const QStringList retries = c.statusesStarting(QStringLiteral("Connection problem ("));
        ASSERT_EQ(retries.size(), 1);
        // The headers of the broken reply arrived with status 200. Naming that as the reason would
        // tell the user that a success was the problem.
        EXPECT_FALSE(retries.at(0).contains(QStringLiteral("HTTP 200")));
        // Exact comparison: neither the fragment from the first attempt nor a second bubble may
        // remain from it.
        EXPECT_EQ(c.bubbleTexts().last(), QStringLiteral("<b>TarvikAI</b><br><br>Hello there"));
        EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Connected to OpenAI \u2014 gpt-5-mini"));
    }
}

TEST(AssistantChatFailures, StallAfterVisibleTextKeepsTheTextAndIsNotRetried)
{
    Chat c;
    // Makes the chat give up on a silent stream after half a second. The message checked below
    // still speaks of 3 minutes, since its wording does not follow this value.
    c.chat->chatTransferTimeoutMs = 500;
    c.fake.respond = [](const FakeRequest&, int) {
        return streamed({QStringLiteral("The first part of the answer arrived\n")}, FakeReply::End::Stall);
    };
    c.useOpenAi();
    c.send(QStringLiteral("hello"));
    ASSERT_TRUE(c.waitIdle());
    EXPECT_EQ(hits(c.fake, "/v1/chat/completions"), 1);
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Request failed - no answer within 3 minutes"));
    const QStringList bubbles = c.bubbleTexts();
    // The greeting, the question, the partial answer and the error. The text already shown keeps
    // its own bubble and the failure is added below it; a retry would have repeated text the user
    // had already read.
    ASSERT_EQ(bubbles.size(), 4);
    EXPECT_EQ(bubbles.at(2), QStringLiteral("<b>TarvikAI</b><br><br>The first part of the answer arrived"));
    EXPECT_TRUE(bubbles.at(3).startsWith(QStringLiteral("<b>TarvikAI</b><br><br>AI provider request failed: ")));
    // The partly written answer is not taken into the history.
    EXPECT_EQ(c.chat->roles, QStringList{"user"});
}

TEST(AssistantChatFlow, StopBeforeAnyTextLeavesNoEmptyBubbleAndDropsTheQueue)
{
    Chat c;
    // A stall with no pieces: the request is taken, but no text ever arrives. The chat stays busy
    // until it is stopped, which gives the test time to add more messages.
    c.fake.respond = [](const FakeRequest&, int) { return streamed({}, FakeReply::End::Stall); };
    c.useOpenAi();
    c.send(QStringLiteral("first"));
    // Waits until the request has really reached the fake, so Stop interrupts a running exchange
    // and not one that has yet to be sent.
    ASSERT_TRUE(processEventsUntil([&] { return c.fake.requests.size() == 1; }));
    // A typed message waits in the input; a given one is queued.
    c.send(QStringLiteral("typed"));
    EXPECT_EQ(c.panel->messageEdit->toPlainText(), QStringLiteral("typed"));
    c.chat->sendMessage(QStringLiteral("spoken"), false);
    EXPECT_EQ(c.chat->pendingMessages, QStringList{"spoken"});
    EXPECT_EQ(c.window->statusLabel->text(), QStringLiteral("Queued - TarvikAI is still answering, this message is next"));
    c.panel->stopButton->click();
    ASSERT_TRUE(c.waitIdle());
    EXPECT_EQ(c.window->statusLabel->text(), QStringLiteral("Answer stopped"));
    const QStringList bubbles = c.bubbleTexts();
    // The greeting, the first question and the note about stopping. The queued message never got a
    // bubble, and neither did the answer that had not begun.
    ASSERT_EQ(bubbles.size(), 3);
    EXPECT_EQ(bubbles.at(1), QStringLiteral("<b>You</b><br><br>first"));
    EXPECT_EQ(bubbles.at(2), QStringLiteral("<b>TarvikAI</b><br><br>Stopped. I also discarded 1 message(s) that were "
                                            "waiting behind it."));
    EXPECT_TRUE(c.chat->pendingMessages.isEmpty());
    // -1 stands for no bubble being streamed into. A stale index here would let the next answer
    // write into an old bubble.
    EXPECT_EQ(c.panel->streamBubbleIndex, -1);
    EXPECT_EQ(hits(c.fake, "/v1/chat/completions"), 1);
}

TEST(AssistantChatFlow, QueuedMessageIsSentAfterTheAnswer)
{
    Chat c;
    c.fake.respond = [](const FakeRequest&, int hit) {
        return streamed({hit == 1 ? QStringLiteral("first answer") : QStringLiteral("second answer")});
    };
    c.useOpenAi();
    c.send(QStringLiteral("one"));
    c.chat->sendMessage(QStringLiteral("two"), false);
    // Being idle is not enough as a condition, because the chat may be idle for a moment between
    // the two answers. Waiting for four history entries as well makes sure the queued message has
    // been answered.
    ASSERT_TRUE(processEventsUntil([&] { return c.chat->roles.size() == 4 && !c.chat->busy; }, 8000));
    EXPECT_EQ(c.chat->contents, (QStringList{"one", "first answer", "two", "second answer"}));
    // The queued message had no bubble of its own.
    EXPECT_EQ(c.bubbleTexts().size(), 4);
}

TEST(AssistantChatFlow, ReplyWithoutStreamIsReadWhole)
{
    Chat c;
    // The chat asks for a stream but gets one ordinary JSON body. The text then comes from
    // message.content instead of the delta parts, and it enters the history like a streamed
    // answer.
    c.fake.respond = [](const FakeRequest&, int) {
        return fakeJson(200, "{\"choices\":[{\"message\":{\"content\":\"whole answer\"}}]}");
    };
    c.useOpenAi();
    c.send(QStringLiteral("hi"));
    ASSERT_TRUE(c.waitIdle());
    EXPECT_EQ(c.bubbleTexts().last(), QStringLiteral("<b>TarvikAI</b><br><br>whole answer"));
    EXPECT_EQ(c.chat->contents.last(), QStringLiteral("whole answer"));

    // The handler is replaced on the same fixture, so only the second message gets a body that is
    // not JSON. Status 200 alone does not make it an answer: the start of the body is quoted with
    // its markup escaped, and the history ends with the question.
    c.fake.respond = [](const FakeRequest&, int) { return fakeJson(200, "<html>oops</html>"); };
    c.send(QStringLiteral("again"));
    ASSERT_TRUE(c.waitIdle());
    EXPECT_TRUE(c.bubbleTexts().last().contains(QStringLiteral("returned a response TarvikAI could not read")));
    EXPECT_TRUE(c.bubbleTexts().last().endsWith(QStringLiteral("What came back started with: &lt;html&gt;oops&lt;/html&gt;")));
    EXPECT_EQ(c.chat->roles.last(), QStringLiteral("user"));
}

TEST(AssistantChatFlow, LocalAnswersAndChecksSendNothing)
{
    Chat c;
    c.useOpenAi();
    // This question is answered from built-in text, whatever the case of the keyword. The exchange
    // still enters the history and the log as two entries, but no request is sent.
    c.send(QStringLiteral("What is the BIOMASS of this stand?"));
    EXPECT_TRUE(c.fake.requests.isEmpty());
    EXPECT_EQ(c.chat->roles, (QStringList{"user", "assistant"}));
    EXPECT_TRUE(c.chat->contents.at(1).startsWith(QStringLiteral("Tarvik has no built-in calibrated biomass equation")));
    EXPECT_TRUE(c.chat->contents.at(1).endsWith(QStringLiteral("No processing has been run.")));
    EXPECT_EQ(logLines(c.window->assistantLogPath).size(), 2);

    test::ModalAnswerer answer;
    // The button presses are lined up beforehand because each dialog blocks inside send() until it
    // is closed. One press is used for each of the three messages below.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    c.panel->apiKeyEdit->clear();
    c.send(QStringLiteral("no key"));
    // The key is still empty here, yet the complaint is about the model: the model is checked
    // before the key. The messages must therefore be sent in this order to reach each dialog.
    c.panel->modelCombo->setEditText(QString());
    c.send(QStringLiteral("no model"));
    c.selectProvider("custom");
    c.panel->modelCombo->setEditText(QStringLiteral("m"));
    c.send(QStringLiteral("no endpoint"));
    ASSERT_EQ(answer.seen().size(), 3u);
    EXPECT_EQ(answer.seen().at(0).text, QStringLiteral("Enter your API key for the selected provider."));
    EXPECT_EQ(answer.seen().at(1).text, QStringLiteral("Select or enter an AI model first."));
    EXPECT_EQ(answer.seen().at(2).text, QStringLiteral("Enter a custom OpenAI-compatible chat-completions endpoint."));
    EXPECT_EQ(answer.seen().at(2).title, QStringLiteral("TarvikAI"));
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Endpoint required"));
    EXPECT_FALSE(c.chat->busy);
    // Only the message of the custom provider entered the history.
    EXPECT_EQ(c.chat->contents.last(), QStringLiteral("no endpoint"));
    // Two entries from the biomass exchange and the one for the custom provider. The messages
    // stopped by the missing key and the missing model left nothing behind.
    EXPECT_EQ(c.chat->roles.size(), 3);
    EXPECT_TRUE(c.fake.requests.isEmpty());

    // A key is never sent in clear to another computer.
    answer.pressButton(QMessageBox::Ok);
    // With both a key and a plain HTTP address on another machine, the chat refuses by itself. The
    // request list stays empty, so the key was not offered even once.
    c.panel->apiKeyEdit->setText(kKey);
    c.panel->endpointEdit->setText(QStringLiteral("http://192.0.2.7:8080/v1/chat/completions"));
    c.send(QStringLiteral("over http"));
    ASSERT_EQ(answer.seen().size(), 4u);
    EXPECT_EQ(answer.seen().at(3).text,
              QStringLiteral("The request was not sent: an API key is only sent over HTTPS or to this computer."));
    EXPECT_TRUE(c.fake.requests.isEmpty());
}

TEST(AssistantChatFlow, RequestCarriesThePromptWithTheLiveProjectState)
{
    Chat c;
    c.fake.respond = [](const FakeRequest&, int) { return streamed({QStringLiteral("Noted.")}); };
    c.useOpenAi();
    ASSERT_NE(c.window->workflowEditor, nullptr);
    WorkflowGraph& graph = c.window->workflowEditor->graph;
    // Starts from an empty graph, so the stage counts in the prompt come only from the three nodes
    // added here.
    graph.nodes.clear();
    const std::uint32_t ground = graph.add_node(WorkflowTaskType::GroundFiltering, 0.0f, 0.0f);
    graph.add_node(WorkflowTaskType::Dtm, 100.0f, 0.0f);
    const std::uint32_t off = graph.add_node(WorkflowTaskType::Chm, 200.0f, 0.0f);
    // In the prompt, state 3 counts as complete and state 4 as failed. The ground and DTM stages
    // are enabled and complete, while the disabled CHM stage is set to failed, which must still
    // give "2 enabled, 2 complete, 0 failed".
    for (WorkflowNode& node : graph.nodes) {
        node.run_state = 3;
        node.enabled = node.id != off;
    }
    graph.nodes.back().run_state = 4; // disabled nodes do not count

    c.send(QStringLiteral("hello"));
    ASSERT_TRUE(c.waitIdle());
    ASSERT_EQ(c.fake.requests.size(), 1);
    const QJsonArray messages = QJsonDocument::fromJson(c.fake.requests.at(0).body).object().value("messages").toArray();
    ASSERT_FALSE(messages.isEmpty());
    const QString prompt = messages.at(0).toObject().value("content").toString();
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("You are TarvikAI, the agentic scientific assistant embedded in Tarvik.")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("\n\nBRENNIC AUTHORITATIVE TOOL REGISTRY")));
    // With no file loaded the counts are printed as zero, and the density is called unavailable
    // instead of being calculated from nothing.
    EXPECT_TRUE(prompt.contains(QStringLiteral("\n\nLIVE PROJECT:\nFiles=0\nSource points=0\n")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("Approximate XY point density=unavailable")));
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("TarvikFlow stages: 2 enabled, 2 complete, 0 failed, 0 running\n"
                                               "The last processing run finished: every enabled stage is complete.")));

    // Failing one enabled stage is enough to change the closing sentence, even though the other
    // enabled stage is complete. The node is found by its id, the handle that add_node() returned.
    for (WorkflowNode& node : graph.nodes)
        if (node.id == ground)
            node.run_state = 4;
    EXPECT_TRUE(tarvikAIProjectContext(*c.window, 0)
                    .endsWith(QStringLiteral("The last processing run did not finish: at least one stage failed.")));
    // A tool name together with an enabled Stop action describes a run in progress. That sentence
    // takes the place of the one about the failed stage, which is still in the graph. Both are put
    // back afterwards so that the window closes in its idle state.
    c.window->runningToolName = QStringLiteral("DTM");
    c.window->stopAction->setEnabled(true);
    const QString running = tarvikAIProjectContext(*c.window, 0);
    EXPECT_TRUE(running.contains(QStringLiteral("\nActive tool=DTM\n")));
    EXPECT_TRUE(running.endsWith(QStringLiteral("Processing is running right now.")));
    c.window->stopAction->setEnabled(false);
    c.window->runningToolName.clear();
}

TEST(AssistantChatFlow, CompiledAnswerThatAsksForAProductStartsItsRun)
{
    Chat c;
    c.useOpenAi();
    QList<QJsonObject> plans;
    // Replaces the step that would start processing, so plans are only collected and nothing runs.
    c.chat->startRequestedPlan = [&plans](const QJsonObject& options) { plans << options; };

    // A question about what a product is gets an explanation and no plan. The next message asks
    // for a product to be computed, so it gets its explanation and one plan naming the tool.
    c.send(QStringLiteral("what does the canopy height model produce?"));
    EXPECT_TRUE(c.chat->contents.last().startsWith(QStringLiteral("Canopy height in Tarvik is the CHM")));
    EXPECT_TRUE(plans.isEmpty());

    c.send(QStringLiteral("can you compute canopy cover for me?"));
    EXPECT_TRUE(c.chat->contents.last().startsWith(QStringLiteral("Canopy cover is the share of first returns")));
    ASSERT_EQ(plans.size(), 1);
    EXPECT_EQ(plans.at(0).value("tools").toString(), QStringLiteral("Grid Metrics"));

    // Asked for, but neither the question nor its answer names a tool: the
    // user is asked, and that request stays out of the history and the log.
    c.chat->clearConversation();
    c.send(QStringLiteral("can you estimate the time left for me?"));
    EXPECT_EQ(plans.size(), 1);
    EXPECT_EQ(c.bubbleTexts().last(),
              QStringLiteral("<b>TarvikAI</b><br><br>Tell me which of the loaded LAS/LAZ files to use and I will set "
                             "the run up."));
    // The history ends with the built-in answer, while the last bubble is the request for a file.
    // That is why the two are checked separately.
    EXPECT_TRUE(c.chat->contents.last().startsWith(QStringLiteral("While Catalog runs, the status bar shows")));
    EXPECT_EQ(c.chat->roles.size(), 2);
    // Clearing the conversation empties the history but not the log: three exchanges of two lines
    // each give 6, while the history counts only the last 2.
    EXPECT_EQ(logLines(c.window->assistantLogPath).size(), 6);
    EXPECT_TRUE(c.fake.requests.isEmpty());
}

TEST(AssistantChatFlow, StreamedReplyOfOnlyAMarkerLeavesNoEmptyBubble)
{
    Chat c;
    c.fake.respond = [](const FakeRequest&, int) {
        // The marker is split over two chunks, so it can be recognised only once the pieces are
        // joined. It is not shown to the user, which leaves the streamed answer with no text at
        // all.
        return streamed({QStringLiteral("[[ACTION:"), QStringLiteral("show_3d]]")});
    };
    c.useOpenAi();
    // Sets a known starting view, so the 1 expected below proves that the action was carried out.
    c.window->viewMode = 0;
    c.send(QStringLiteral("please open the 3D view for me"));
    ASSERT_TRUE(c.waitIdle());
    EXPECT_EQ(c.window->viewMode, 1);
    // mid(1) skips the greeting. The only assistant bubble is the result of the action, and it is
    // not added to the history.
    EXPECT_EQ(c.bubbleTexts().mid(1), (QStringList{"<b>You</b><br><br>please open the 3D view for me",
                                                   "<b>TarvikAI</b><br><br>3D view opened."}));
    EXPECT_EQ(c.chat->roles, QStringList{"user"});
}

TEST(AssistantKeysStore, KeysNeverReachSettingsOrLogsAndRememberedOnesAreUserOnly)
{
    Chat c;
    c.fake.respond = [](const FakeRequest& r, int) {
        if (r.path == "/v1/models")
            return fakeJson(401, "{\"error\":{\"message\":\"Incorrect API key provided: " + kKey.toUtf8() + "\"}}");
        return streamed({QStringLiteral("ok")});
    };
    c.useOpenAi();
    EXPECT_TRUE(c.panel->rememberKeyCheck->isEnabled());
    c.window->runWindowCommand(QStringLiteral("connectTarvikAIProvider"), QStringLiteral("Connect"));
    ASSERT_TRUE(processEventsUntil([&] { return c.panel->statusLabel->text().contains(QStringLiteral("failed")); }));
    EXPECT_EQ(c.panel->statusLabel->text(),
              QStringLiteral("Not connected \u2014 OpenAI verification failed: Incorrect API key provided: <key>"));
    // The failed verification does not block the chat: a message can still be sent with the same
    // key and is answered.
    c.send(QStringLiteral("hello"));
    ASSERT_TRUE(c.waitIdle());

    // Lists every place that contains the key: the settings file, all files under the temporary
    // folder, the statuses and the bubbles. sync() comes first so that the file on disk is up to
    // date. secret_folder() is not added to the search, since a remembered key is allowed there.
    const auto grepEverything = [&] {
        QSettings s = settings();
        s.sync();
        QStringList found;
        QDirIterator it(QString::fromStdString(c.dir.path().string()), QDir::Files, QDirIterator::Subdirectories);
        QStringList files{s.fileName()};
        while (it.hasNext())
            files << it.next();
        for (const QString& path : files) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(kKey.toUtf8()))
                found << path;
        }
        for (const QString& text : c.statuses + c.bubbleTexts())
            if (text.contains(kKey))
                found << text;
        return found;
    };
    EXPECT_TRUE(grepEverything().isEmpty()) << grepEverything().join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(QFile::exists(QString::fromStdString((secret_folder() / "TarvikAI-openai").string())));

    // Remembered: only in the user's own key file.
    c.panel->rememberKeyCheck->setChecked(true);
    const std::string keyFile = (secret_folder() / "TarvikAI-openai").string();
    struct stat st {};
    // The mask keeps the permission bits only; 0600 is read and write for the owner and nothing
    // for group or others.
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The settings record only the choice to remember, not the key, as the repeated search
    // confirms.
    EXPECT_TRUE(settings().value(QStringLiteral("tarvikAI/rememberKey")).toBool());
    EXPECT_TRUE(grepEverything().isEmpty());
    // Switching provider empties the field; switching back restores the key.
    c.selectProvider("anthropic");
    EXPECT_TRUE(c.panel->apiKeyEdit->text().isEmpty());
    EXPECT_EQ(c.panel->statusLabel->text(),
              QStringLiteral("Not connected \u2014 enter the Anthropic Claude API key and click Connect"));
    c.selectProvider("openai");
    EXPECT_EQ(c.panel->apiKeyEdit->text(), kKey);
    // Unticking deletes every remembered key.
    c.panel->rememberKeyCheck->setChecked(false);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(keyFile)));
    // Unticking may leave the typed text in the field, so the provider is switched away and back.
    // If a stored key were left, it would be filled in again here.
    c.selectProvider("anthropic");
    c.selectProvider("openai");
    EXPECT_TRUE(c.panel->apiKeyEdit->text().isEmpty());
}

TEST(AssistantProviders, LocalModelsListedNewestFirst)
{
    Chat c;
    c.fake.respond = [](const FakeRequest& r, int) {
        // The older model is listed first on purpose. phi4-mini, changed in June, must come before
        // qwen3:4b from January, and being first it is also the one selected.
        if (r.path == "/api/tags")
            return fakeJson(200, "{\"models\":[{\"name\":\"qwen3:4b\",\"modified_at\":\"2025-01-01T00:00:00Z\"},"
                                 "{\"name\":\"phi4-mini\",\"modified_at\":\"2025-06-01T00:00:00Z\"}]}");
        FakeReply r2;
        // Ollama streams one JSON object per line, without "data:" or "[DONE]". The first chunk
        // holds two objects, so lines must be split independently of chunks, and the thinking text
        // "hmm " is joined with the content to give "hmm local".
        r2.chunks = {"{\"message\":{\"content\":\"\",\"thinking\":\"hmm \"}}\n{\"message\":{\"content\":\"local\"}}\n",
                     "{\"done\":true}\n"};
        return r2;
    };
    c.selectProvider("custom");
    c.selectProvider("ollama");
    EXPECT_FALSE(c.panel->apiKeyEdit->isEnabled());
    EXPECT_TRUE(c.panel->endpointEdit->isHidden());
    // No Connect command is needed: choosing the local provider starts the check by itself.
    ASSERT_TRUE(processEventsUntil([&] { return c.panel->statusLabel->text().startsWith(QStringLiteral("Connected")); }));
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Connected locally \u2014 phi4-mini"));
    EXPECT_EQ(c.panel->modelCombo->itemText(1), QStringLiteral("qwen3:4b"));
    c.send(QStringLiteral("hi"));
    ASSERT_TRUE(c.waitIdle());
    EXPECT_EQ(c.bubbleTexts().last(), QStringLiteral("<b>TarvikAI</b><br><br>hmm local"));
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Connected locally \u2014 phi4-mini"));
    const QJsonObject body = QJsonDocument::fromJson(c.fake.requests.last().body).object();
    EXPECT_EQ(c.fake.requests.last().path, QByteArray("/api/chat"));
    EXPECT_EQ(body.value(QStringLiteral("model")).toString(), QStringLiteral("phi4-mini"));
}

TEST(AssistantTranscript, BubbleHtml)
{
    struct Case {
        QString text;
        QString html;
    };
    // Some rules show only in the edge cases. Of three backticks the pair followed by a space
    // becomes code, while the one followed by a letter stays as typed. Four hash signs are not a
    // heading, and bold does not reach across a line break.
    for (const Case& k : {Case{"**Done** with `dtm` now", "<b>Done</b> with <code>dtm</code> now"},
                          Case{"a \\* b", "a * b"},
                          Case{"x < y & z \"q\" 'r'", "x &lt; y &amp; z &quot;q&quot; 'r'"},
                          Case{"`a`b` ", "`a<code>b</code> "},
                          Case{"### Results", "<b>Results</b>"},
                          Case{"## Two", "<b style='font-size:15px'>Two</b>"},
                          Case{"# One", "<b style='font-size:16px'>One</b>"},
                          Case{"#### Results", "#### Results"},
                          Case{"- item", "&bull;&nbsp; item"},
                          Case{"p1\n\np2", "p1<br><br>p2"},
                          Case{"**a\nb**", "**a<br>b**"}})
        EXPECT_EQ(tarvikAIBubbleHtml(k.text), k.html) << k.text.toStdString();
    // A voice transcript keeps bold, line breaks and escaping but leaves backticks as plain
    // characters, unlike a chat bubble.
    EXPECT_EQ(tarvikAIVoiceTranscriptHtml(QStringLiteral("**Hi** `x`\n<y>")), QStringLiteral("<b>Hi</b> `x`<br>&lt;y&gt;"));
    // The time changes from run to run, so only its form is checked: a 12-hour clock without a
    // leading zero.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-2]?:[0-5][0-9] (AM|PM)$")).match(tarvikAIBubbleTime()).hasMatch());

    Chat c;
    c.panel->appendBubble(QStringLiteral("assistant"), QStringLiteral("**Done** with `dtm` now"));
    EXPECT_EQ(c.bubbleTexts().last(), QStringLiteral("<b>TarvikAI</b><br><br><b>Done</b> with <code>dtm</code> now"));
    EXPECT_EQ(c.bubbleTexts().first(),
              QStringLiteral("<b>TarvikAI</b><br><br>Hello. I am TarvikAI. Tell me what product you need. I can run "
                             "standalone tools or build and run a connected TarvikFlow, with or without Catalog."));
    // The row sits above the thinking row and the stretch.
    EXPECT_EQ(c.panel->chatLayout->itemAt(c.panel->chatLayout->count() - 2)->widget(), c.panel->thinkingRow);
}

TEST(AssistantTranscript, VoiceNotes)
{
    // The length is bytes divided by two bytes per sample and by the sample rate: 1046400 / 2 /
    // 16000 is 32.7 s, rounded to 0:33. A sample rate of zero gives 0:00 instead of a division by
    // zero.
    EXPECT_EQ(tarvikAIVoiceDurationText(1046400, 16000), QStringLiteral("0:33"));
    EXPECT_EQ(tarvikAIVoiceDurationText(16000 * 2 * 75, 16000), QStringLiteral("1:15"));
    EXPECT_EQ(tarvikAIVoiceDurationText(100, 0), QStringLiteral("0:00"));
    // Silence has no peak to scale by, and the levels must come out as plain zeros. The result
    // still has 70 entries, one for each bar.
    EXPECT_EQ(tarvikVoiceClipLevels(QByteArray(400, '\0')), std::vector<double>(70, 0.0));

    // A loud first half and a quiet second half.
    QByteArray pcm;
    // 7000 samples over 70 bars make 100 per bar, so the change at sample 3500 falls exactly
    // between bars 34 and 35. The sign alternates to imitate a wave. Levels are relative to the
    // loudest part: 20000 becomes 1.0 and 2000 becomes 0.1.
    for (int i = 0; i < 7000; ++i) {
        const qint16 s = static_cast<qint16>((i < 3500 ? 20000 : 2000) * (i % 2 ? 1 : -1));
        // The samples are 16-bit with the low byte first.
        pcm.append(static_cast<char>(s & 0xff)).append(static_cast<char>((s >> 8) & 0xff));
    }
    const std::vector<double> levels = tarvikVoiceClipLevels(pcm);
    ASSERT_EQ(levels.size(), 70u);
    EXPECT_DOUBLE_EQ(levels.front(), 1.0);
    EXPECT_NEAR(levels.back(), 0.1, 1e-9);

    Chat c;
    // With no text and the flag false, the returned label is a placeholder that can be filled in
    // later. With the flag true, the label holds the finished transcript, or there is no label
    // when the transcript is empty.
    QLabel* transcribing = tarvikAIVoiceNote(c.panel->chatLayout, c.panel->chatScroll, pcm, 16000, false, QString());
    ASSERT_NE(transcribing, nullptr);
    EXPECT_EQ(transcribing->text(), QStringLiteral("Transcribing..."));
    QLabel* transcript = tarvikAIVoiceNote(c.panel->chatLayout, nullptr, pcm, 0, true, QStringLiteral("**Done**"));
    ASSERT_NE(transcript, nullptr);
    EXPECT_EQ(transcript->text(), QStringLiteral("<b>Done</b>"));
    EXPECT_EQ(tarvikAIVoiceNote(c.panel->chatLayout, nullptr, pcm, 16000, true, QString()), nullptr);
    EXPECT_EQ(tarvikAIVoiceNote(c.panel->chatLayout, nullptr, QByteArray(), 16000, false, QString()), nullptr);
    // Four calls gave three notes although two of them returned null, so a null result does not by
    // itself mean that no note was added.
    EXPECT_EQ(c.panel->findChildren<QFrame*>(QStringLiteral("TarvikAIVoiceNote")).size(), 3);

    // The played bars are drawn brighter than the rest.
    QByteArray flat;
    // The bytes 0x20 0x4e form the sample 20000 every time, which makes all bars equally tall. Any
    // difference in the picture then comes from the play position alone.
    for (int i = 0; i < 7000; ++i)
        flat.append(static_cast<char>(0x20)).append(static_cast<char>(0x4e));
    TarvikVoiceClip clip(flat, 16000, nullptr);
    // 210 pixels for 70 bars give 3 pixels each, and position 0.5 puts the border after bar 34.
    clip.resize(210, 34);
    clip.playPosition = 0.5;
    const QImage image = clip.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const double slot = 210.0 / 70.0;
    const auto coverage = [&](int bar) {
        // Samples the middle of the bar halfway down the 34-pixel height: bar 10 is read at x =
        // 31. A point between two bars would show the background.
        const QRgb p = image.pixel(static_cast<int>((bar + 0.5) * slot), 17);
        // Opacity times red gives one number for brightness, so bars that differ in colour or only
        // in transparency can both be compared.
        return qAlpha(p) * qRed(p);
    };
    // Bars 34 and 35 are the neighbours on either side of the play position, so an error of one
    // bar in the border would show here.
    for (const int played : {0, 10, 34})
        for (const int unplayed : {35, 50, 69})
            EXPECT_GT(coverage(played), coverage(unplayed)) << played << " " << unplayed;
    EXPECT_EQ(coverage(10), coverage(20));
    EXPECT_EQ(coverage(40), coverage(60));
}

TEST(AssistantTranscript, ExportAndClear)
{
    Chat c;
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    // The greeting is on screen, but the history is empty. Export goes by the history, so it
    // reports that there is nothing to write.
    c.window->runWindowCommand(QStringLiteral("exportTarvikAIChat"), QStringLiteral("Export chat..."));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen().at(0).title, QStringLiteral("Export TarvikAI chat"));
    EXPECT_EQ(answer.seen().at(0).text, QStringLiteral("There is no conversation to export yet."));

    c.chat->roles = {QStringLiteral("user"), QStringLiteral("assistant")};
    c.chat->contents = {QStringLiteral("make a dtm"), QStringLiteral("Line one\nline two")};
    // Neither the "out" folder nor an extension is supplied; the export has to create the folder
    // and add ".txt" by itself.
    const QString target = QString::fromStdString((c.dir / "out/chat").string());
    ASSERT_TRUE(c.chat->exportChatTo(target));
    QFile file(target + QStringLiteral(".txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Makes sure the slice of seven lines from index 2 below is complete. The two-line answer
    // takes two of those lines, with no speaker name repeated.
    ASSERT_GE(lines.size(), 9);
    EXPECT_EQ(lines.at(0), QStringLiteral("TarvikAI conversation"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Exported: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"))
                    .match(lines.at(1))
                    .hasMatch());
    EXPECT_EQ(lines.mid(2, 7), (QStringList{"", "You", "make a dtm", "", "TarvikAI", "Line one", "line two"}));
    EXPECT_EQ(c.window->statusLabel->text(), QStringLiteral("TarvikAI chat exported: ") + target + QStringLiteral(".txt"));

    // An unwritable target is reported, not claimed.
    answer.pressButton(QMessageBox::Ok);
    // Folders cannot be created under /proc, whatever rights the user has, so the export fails on
    // any Linux account.
    EXPECT_FALSE(c.chat->exportChatTo(QStringLiteral("/proc/no/such/chat.txt")));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen().at(1).text, QStringLiteral("The chat could not be written to the selected file."));

    // Clear empties the chat and the history when idle.
    c.panel->clearButton->click();
    EXPECT_TRUE(c.chat->roles.isEmpty());
    EXPECT_TRUE(c.panel->bubbles().isEmpty());
}

namespace {

TEST(AssistantChatFlow, LocalModelsAndVoiceToolsButtonsOpenTheirWindows)
{
    Chat c;
    const QString tip = c.panel->voiceToolsButton->toolTip();
    EXPECT_TRUE(tip.contains(QStringLiteral("Whisper: ")) && tip.contains(QStringLiteral("Piper: "))) << tip.toStdString();
    test::ModalAnswerer answer;
    // Both dismissals are lined up before the clicks, since each window blocks its click until it
    // is closed.
    answer.reject().reject();
    c.panel->voiceToolsButton->click();
    // The button is looked up by its text and the search ends at the first match. If none matches,
    // only one window has been seen and the size check below fails.
    for (QPushButton* button : c.panel->findChildren<QPushButton*>())
        if (button->text() == QLatin1String("Local models...")) {
            button->click();
            break;
        }
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen().at(0).objectName, QStringLiteral("TarvikLocalVoiceTools"));
    EXPECT_EQ(answer.seen().at(1).objectName, QStringLiteral("TarvikLocalModelsDialog"));
}

} // namespace

TEST(AssistantProviders, AKeyTypedIntoTheKeyFieldStartsOneConnectionCheck)
{
    Chat c;
    c.fake.respond = [](const FakeRequest& r, int) {
        if (r.path == "/v1/models")
            return fakeJson(200, "{\"data\":[{\"id\":\"gpt-5-mini\"}]}");
        return streamed({QStringLiteral("ok")});
    };
    c.selectProvider("openai");
    c.panel->show();
    // The field needs the focus, and the text is typed as real key events, because setText() would
    // not count as an edit by the user and would start no check.
    c.panel->apiKeyEdit->setFocus();
    int connectClicks = 0;
    // Counts presses of the button itself, which separates a check started by the key field from
    // one started through Connect.
    QObject::connect(c.panel->connectButton, &QPushButton::clicked, [&] { ++connectClicks; });
    QTest::keyClicks(c.panel->apiKeyEdit, kKey);
    QTest::keyClick(c.panel->apiKeyEdit, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return c.panel->statusLabel->text().startsWith(QStringLiteral("Connected")); }))
        << c.panel->statusLabel->text().toStdString();
    EXPECT_EQ(c.panel->statusLabel->text(), QStringLiteral("Connected to OpenAI \u2014 gpt-5-mini"));
    // The finished edit is the one check: Return does not also press the
    // dialog's default button.
    EXPECT_EQ(hits(c.fake, "/v1/models"), 1);
    EXPECT_EQ(connectClicks, 0);
    EXPECT_EQ(c.statusesStarting(QStringLiteral("Checking")).size(), 1);
    // Return in another field still reaches the dialog's default button.
    c.panel->modelCombo->setFocus();
    // The click is delivered within this call, so the count can be compared at once without
    // waiting for the new check to finish.
    QTest::keyClick(c.panel->modelCombo, Qt::Key_Return);
    EXPECT_EQ(connectClicks, 1);
}
