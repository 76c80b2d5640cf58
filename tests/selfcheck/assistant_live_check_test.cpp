// The assistant's live check against a provider on 127.0.0.1 that the test
// serves: the provider's address is its own setting, the transcript holds
// every turn with its entries, bubble, status and time, empty turns leave no
// line, an unknown provider writes nothing, and keys are read from key files
// as providers print them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>

#include <filesystem>
#include <memory>

#include "desktop/desktop_startup.h"
#include "selfcheck/assistant_live_check.h"
#include "support/fake_provider.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;
using test::FakeRequest;

// Builds the reply of a streaming chat provider as server-sent events: one event whose JSON
// carries the text under choices, delta, content, then the closing [DONE] event. The blank line
// after each data line is what ends an event, so both chunks need their two newlines.
FakeReply streamedText(const QString& text)
{
    FakeReply reply;
    reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/event-stream")));
    const QJsonObject choice{{QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), text}}}};
    reply.chunks << "data: " +
                        QJsonDocument(QJsonObject{{QStringLiteral("choices"), QJsonArray{choice}}})
                            .toJson(QJsonDocument::Compact) +
                        "\n\n"
                 << "data: [DONE]\n\n";
    return reply;
}

// A file that cannot be opened gives an empty list, while an empty file gives one empty string,
// because split keeps empty parts. For the same reason a newline at the end of the report would
// add an empty last entry, and the check on lines.last() below would then miss the summary line.
QStringList reportLines(const fs::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

TEST(AssistantLiveCheck, HoldsAConversationWithALocalProviderAndWritesItsTranscript)
{
    test::FakeProvider fake;
    // The model list and the chat share one handler and are told apart by path. Hit 1 gets the
    // first answer and any other hit the second, so the transcript shows which turn got which
    // reply.
    fake.respond = [](const FakeRequest& request, int hit) {
        if (request.path == "/v1/models")
            return test::fakeJson(200, R"({"data":[{"id":"local-model"}]})");
        return streamedText(hit == 1 ? QStringLiteral("The first answer of the local model.")
                                     : QStringLiteral("The second answer of the local model."));
    };
    QSettings settings;
    // Removing the group clears whatever an earlier run stored under it, so the endpoint set next
    // is the only assistant setting the check can find there.
    settings.remove(QStringLiteral("tarvikAI"));
    settings.setValue(QStringLiteral("tarvikAI/endpoint"), fake.baseUrl() + QStringLiteral("/v1/chat/completions"));
    settings.sync();
    test::TempDir dir;
    const fs::path prefix = dir.path() / "live";
    {
        // The window lives in its own block so that it is gone before the settings are removed and
        // the report is read.
        std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
        window->unattended = true;
        // Three prompts go in, the middle one only blanks. The report must therefore hold two TURN
        // lines, and the provider must see two chat requests.
        EXPECT_TRUE(tarvikRunTarvikAILiveCheck(*window, QStringLiteral("custom"), QStringLiteral("local-model"),
                                               QStringLiteral("-"),
                                               {QStringLiteral("Hello there"), QStringLiteral("  "),
                                                QStringLiteral("And once more")},
                                               QStringLiteral("-"), QString::fromStdString(prefix.string())));
    }
    // The address belongs to a server that ends with this test, so it must not stay behind in the
    // settings for later tests.
    settings.remove(QStringLiteral("tarvikAI"));

    // The report name is the prefix with a fixed ending: "live" becomes live_tarvikai_report.txt.
    const QStringList lines = reportLines(dir.path() / "live_tarvikai_report.txt");
    const QString text = lines.join(QLatin1Char('\n'));
    // Stops the test when the report is missing, since at(0) and last() below need at least one
    // line.
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.at(0).startsWith(QLatin1String("CONNECT: Connected"))) << text.toStdString();
    // filter keeps the order of the lines, so comparing whole lists checks the number of turns,
    // their texts and their order at once.
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^TURN: "))),
              (QStringList{QStringLiteral("TURN: Hello there"), QStringLiteral("TURN: And once more")}));
    EXPECT_TRUE(lines.contains(QStringLiteral("  [user] Hello there"))) << text.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("  [assistant] The first answer of the local model.")))
        << text.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("  [assistant] The second answer of the local model.")))
        << text.toStdString();
    // The newest bubble as plain text, its sender line first (it runs over
    // several lines of the file).
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^  CHAT \\(last assistant bubble\\): "))).size(), 2);
    // Searched in the joined text because the bubble spans several lines: the sender, an empty
    // line, the answer, then the status line directly after it.
    for (const char* answer : {"first", "second"})
        EXPECT_TRUE(text.contains(QStringLiteral("  CHAT (last assistant bubble): TarvikAI\n\nThe %1 answer of the "
                                                 "local model.\n  status: ")
                                      .arg(QLatin1String(answer))))
            << text.toStdString();
    // A single angle bracket anywhere in the report would mean that markup of a bubble got into
    // the plain text.
    EXPECT_FALSE(text.contains(QLatin1Char('<'))) << text.toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^  status: "))).size(), 2);
    // The time differs from run to run, so the pattern asks only for digits, but it is anchored at
    // both ends so that nothing else may stand on the line.
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^  -> finished=1 in \\d+ ms$"))).size(), 2)
        << text.toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^TARVIKFLOW NODES: "))).size(), 1);
    EXPECT_TRUE(lines.last().startsWith(QLatin1String("CATALOG SUMMARY: "))) << text.toStdString();
    // Both turns went to the address of the setting; the second carries the first answer as history.
    QList<QByteArray> chats;
    // Other requests, such as the one for the model list, are left out by path; the chat bodies
    // stay in the order in which the provider got them.
    for (const FakeRequest& request : fake.requests)
        if (request.path == "/v1/chat/completions")
            chats << request.body;
    ASSERT_EQ(chats.size(), 2);
    EXPECT_TRUE(chats.at(1).contains("The first answer of the local model."));
}

// The name differs from the accepted "custom" of the test above only in its capital letter, so
// provider names are matched with case. The call must return false and leave no report file.
TEST(AssistantLiveCheck, AnUnknownProviderFailsWithoutAReport)
{
    test::TempDir dir;
    const fs::path prefix = dir.path() / "live";
    std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
    window->unattended = true;
    EXPECT_FALSE(tarvikRunTarvikAILiveCheck(*window, QStringLiteral("Custom"), QStringLiteral("m"), QStringLiteral("-"),
                                            {QStringLiteral("hi")}, QString(), QString::fromStdString(prefix.string())));
    EXPECT_FALSE(fs::exists(dir.path() / "live_tarvikai_report.txt"));
}

// Each row gives the whole text of a key file and the token expected from it; an empty key means
// that nothing in the text qualifies.
TEST(AssistantLiveCheck, TakesTheFirstKeyShapedTokenOfAKeyFile)
{
    struct Case {
        const char* text;
        const char* key;
    };
    // Quotes around a token are dropped and the first fitting token wins: in the first row "x"
    // does not have the shape of a key, so 'sk-abc123' is taken and sk-second ignored. A key glued
    // to an equals sign is not a token of its own, so the fourth row yields nothing.
    const Case cases[] = {
        {"OPENAI_API_KEY=\"x\"\n  'sk-abc123'  sk-second", "sk-abc123"},
        {"key: sk_live_value", "sk_live_value"},
        {"gemini \"AIzaSyExample\"", "AIzaSyExample"},
        {"export KEY=sk-after-equals", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikLiveCheckKeyFromText(QString::fromUtf8(c.text)), QString::fromUtf8(c.key)) << c.text;
}

} // namespace
} // namespace tarvik
