// TarvikAI's Local models window against a fake Ollama service on 127.0.0.1:
// the listing, pulls with streamed progress, failures and the install advice.

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>

#include <memory>

#include "assistant/local_models.h"
#include "support/fake_provider.h"
#include "support/gui/modal_answerer.h"
#include "window/product_pages.h"

namespace tarvik {
namespace {

using test::FakeReply;
using test::FakeRequest;

// Drives the real dialog against a scripted service and reads back what its table shows. The
// fixture points TARVIK_OLLAMA_URL at the fake and replaces the desktop opener, so that pages are
// recorded instead of opened, and its destructor undoes both. A test sets ollama.respond first,
// then calls open() and lets waitState run the event loop until a row shows the expected text. The
// column numbers tie the helpers to the dialog's layout: 3 holds the state, 4 the download button
// and 5 the button that opens a model's page. The last test calls the pull line reader without any
// window.
struct LocalModelsWindow {
    test::FakeProvider ollama;
    QNetworkAccessManager network;
    std::unique_ptr<QDialog> dialog;
    int changes = 0;
    QList<QUrl> opened;
    DesktopOpener previous;

    LocalModelsWindow()
    {
        qputenv("TARVIK_OLLAMA_URL", ollama.baseUrl().toUtf8());
        previous = tarvikSetDesktopOpener([this](const QUrl& url) {
            opened.append(url);
            return true;
        });
    }
    ~LocalModelsWindow()
    {
        // The dialog goes first, because it was given a pointer to the network member and a
        // callback that counts in this object.
        dialog.reset();
        // The installed opener captures this object, so the former one is put back before the
        // object is gone.
        tarvikSetDesktopOpener(previous);
        qunsetenv("TARVIK_OLLAMA_URL");
    }
    void open()
    {
        // The dialog has no parent, so the unique_ptr is its only owner. The callback counts how
        // often the dialog reports a change.
        dialog.reset(tarvikBuildLocalModelsDialog(nullptr, &network, [this] { ++changes; }));
        dialog->show();
    }
    QTableWidget* table() const { return dialog->findChild<QTableWidget*>(QStringLiteral("TarvikLocalModelsTable")); }
    QString state(int row) const { return table()->item(row, 3)->text(); }
    QPushButton* download(int row) const { return qobject_cast<QPushButton*>(table()->cellWidget(row, 4)); }
    // The status label is found by position, as the second label in the dialog; a label added
    // ahead of it would shift this index.
    QString status() const { return dialog->findChildren<QLabel*>().at(1)->text(); }
    bool waitState(int row, const QString& text)
    {
        return test::processEventsUntil([&] { return state(row) == text; }, 10000);
    }
};

FakeReply tags(const QByteArray& names)
{
    // The argument is the raw inside of the models array, so an empty one yields a valid listing
    // with no models.
    return test::fakeJson(200, "{\"models\":[" + names + "]}");
}

TEST(LocalModels, ListsWhatOllamaHasWithExactTags)
{
    LocalModelsWindow w;
    // Four models are listed but only two count. "mistral:7b" is not among the recommended ones,
    // and "Phi4-mini:3.8b" differs in its capital letter from the "phi4-mini:3.8b" of row 1, which
    // therefore stays not installed.
    w.ollama.respond = [](const FakeRequest& r, int) {
        return r.path == "/api/tags" ? tags(R"({"name":"llama3.2:3b"},{"name":"qwen3:4b"},{"name":"mistral:7b"},)"
                                            R"({"name":"Phi4-mini:3.8b"})")
                                     : test::fakeJson(404, "{}");
    };
    w.open();
    ASSERT_TRUE(w.waitState(0, QStringLiteral("Installed")));
    EXPECT_EQ(w.status(),
              QStringLiteral("2 of 5 recommended models are installed. Choose Download for the ones you want."));
    const QStringList expected = {QStringLiteral("Installed"), QStringLiteral("Not installed"),
                                  QStringLiteral("Installed"), QStringLiteral("Not installed"),
                                  QStringLiteral("Not installed")};
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(w.state(row), expected.at(row)) << row;
        EXPECT_EQ(w.download(row)->isEnabled(), expected.at(row) != QLatin1String("Installed")) << row;
    }
    EXPECT_FALSE(w.dialog->findChild<QPushButton*>(QStringLiteral("TarvikInstallOllama"))->isVisibleTo(w.dialog.get()));
    // Row 2 is llama3.2:3b. Its tag, colon included, has to survive in the path of the page that
    // is opened.
    qobject_cast<QPushButton*>(w.table()->cellWidget(2, 5))->click();
    ASSERT_EQ(w.opened.size(), 1);
    EXPECT_EQ(w.opened.at(0).path(), QStringLiteral("/library/llama3.2:3b"));
}

TEST(LocalModels, ARefusedListingExplainsAndOffersTheInstallAdvice)
{
    LocalModelsWindow w;
    qputenv("TARVIK_OLLAMA_URL", "http://127.0.0.1:5"); // nothing listens there
    w.open();
    // The last of the five rows is awaited, and the status line and the install button are checked
    // after it.
    ASSERT_TRUE(w.waitState(4, QStringLiteral("Ollama unavailable")));
    EXPECT_TRUE(w.status().startsWith(QStringLiteral("Ollama is not running, or is not installed.")));
    auto* install = w.dialog->findChild<QPushButton*>(QStringLiteral("TarvikInstallOllama"));
    EXPECT_TRUE(install->isVisibleTo(w.dialog.get()));
    install->click();
    // Nothing is downloaded or started: the page that explains it is opened.
    ASSERT_EQ(w.opened.size(), 1);
    EXPECT_EQ(w.opened.at(0).toString(), tarvikOllamaDownloadPage());
}

TEST(LocalModels, PullsShowProgressAndEndOnlyOnSuccess)
{
    struct Case {
        const char* what;
        // The first case cuts a line in the middle of the "completed" key, so the dialog has to
        // join chunks before it parses. 500 of 2000 then gives the 25%.
        QList<QByteArray> chunks;
        FakeReply::End end;
        QString progress; // a state seen on the way ("" = none checked)
        // Empty where the exact text is left open; then only the "Failed: " prefix and the length
        // are checked.
        QString final;
    };
    const QList<Case> cases = {
        {"complete",
         {"{\"status\":\"pulling\",\"total\":2000,\"comp", "leted\":500}\n", "{\"status\":\"verifying\"}\n",
          "{\"status\":\"success\"}\n"},
         FakeReply::End::Complete, QStringLiteral("pulling - 25%"), QStringLiteral("Installed")},
        {"error line over HTTP 200",
         {"{\"status\":\"pulling\",\"total\":2000,\"completed\":500}\n", "{\"error\":\"disk full\"}\n"},
         FakeReply::End::Complete, QString(), QStringLiteral("Failed: disk full")},
        {"dropped", {"{\"status\":\"pulling\",\"total\":2000,\"completed\":500}\n"}, FakeReply::End::Drop, QString(),
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocalModelsWindow w;
        QList<QString> seen;
        w.ollama.respond = [&](const FakeRequest& r, int) {
            if (r.path == "/api/tags")
                return tags("");
            FakeReply reply;
            reply.chunks = c.chunks;
            // The pause between chunks lets the dialog show each state before the next chunk
            // arrives.
            reply.chunkDelayMs = 40;
            reply.end = c.end;
            return reply;
        };
        w.open();
        // The listing has to be in before the recorder is connected, so that the recorded texts
        // begin with the pull's own states.
        ASSERT_TRUE(w.waitState(1, QStringLiteral("Not installed")));
        QObject::connect(w.table(), &QTableWidget::itemChanged, w.table(),
                         [&](QTableWidgetItem* item) { seen.append(item->text()); });
        w.download(1)->click();
        // Checked straight after the click, before events are processed again: the button must
        // lock at once, or a second click could start the same pull twice.
        EXPECT_FALSE(w.download(1)->isEnabled());
        // Waits for either way of ending, so an unexpected failure shows up in the checks below
        // and not as a timeout.
        ASSERT_TRUE(test::processEventsUntil(
            [&] { return w.state(1) == QLatin1String("Installed") || w.state(1).startsWith(QLatin1String("Failed: ")); },
            10000));
        // The pull must still be the latest request at this point, since the path is checked on
        // the last one recorded.
        const FakeRequest& pull = w.ollama.requests.last();
        EXPECT_EQ(pull.path, QByteArray("/api/pull"));
        EXPECT_EQ(pull.body, QByteArray(R"({"model":"phi4-mini:3.8b","stream":true})"));
        EXPECT_EQ(pull.headers.value("content-type"), QByteArray("application/json"));
        if (!c.progress.isEmpty()) {
            EXPECT_TRUE(seen.contains(c.progress));
            // The split line was shown once it was complete, never in part.
            EXPECT_EQ(seen.first(), QStringLiteral("Starting..."));
        }
        if (c.final.isEmpty()) {
            EXPECT_TRUE(w.state(1).startsWith(QStringLiteral("Failed: "))) << w.state(1).toStdString();
            // "Failed: " takes 8 characters, which leaves at most 80 for the reason.
            EXPECT_LE(w.state(1).size(), 88);
        } else {
            EXPECT_EQ(w.state(1), c.final);
        }
        const bool installed = c.final == QLatin1String("Installed");
        // Only a finished download is reported as a change. After a failure the button is enabled
        // again, so the pull can be repeated.
        EXPECT_EQ(w.changes, installed ? 1 : 0);
        EXPECT_EQ(w.download(1)->isEnabled(), !installed);
    }
}

TEST(LocalModels, PullLinesAreReadByTheirStatusAndTotal)
{
    struct Case {
        QByteArray line;
        bool changes;
        QString state;
        QString error;
    };
    // The percentage is cut, not rounded: 2 of 3 is 66.7 and shows as 66%. Without a total the
    // status stands alone. An empty status and a line that is not JSON change nothing, while an
    // error line counts as a change but leaves the state empty.
    for (const Case& c : {Case{R"({"status":"pulling","total":2000,"completed":500})", true, "pulling - 25%", ""},
                          Case{R"({"status":"pulling manifest"})", true, "pulling manifest", ""},
                          Case{R"({"status":"pulling","total":3,"completed":2})", true, "pulling - 66%", ""},
                          Case{R"({"status":""})", false, "", ""}, Case{"not json", false, "", ""},
                          Case{R"({"error":"pull model manifest: file does not exist"})", true, "",
                               "pull model manifest: file does not exist"}}) {
        QString state;
        QString error;
        EXPECT_EQ(tarvikReadOllamaPullLine(c.line, state, error), c.changes) << c.line.constData();
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
} // namespace tarvik
