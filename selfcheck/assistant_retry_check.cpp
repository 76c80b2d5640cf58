/*
 * Works the assistant panel of a live main window through its widgets and records what a user
 * would see as PASS or FAIL lines. The key checks come first, on a redirected key store; the
 * request check follows on the same panel with the same endpoint. While the request runs, a timer
 * samples the status label, and the sampled texts are counted for retries afterwards. The waits
 * pump events, because the timers and the panel's own updates depend on this thread's event loop.
 */
#include "selfcheck/assistant_retry_check.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <string>

#include "assistant/assistant_chat.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "runtime/secret_file.h"
#include "selfcheck/support/check_waits.h"
#include "window/assistant_window.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Shaped like an OpenAI secret key (35 characters); no real key.
const QString kDummyKey = QStringLiteral("sk-tarvik-retry-check-0123456789abc");

bool writeResult(const QString& path, const QStringList& lines, bool passed)
{
    // The verdict is the last line of the text, so a reader can find it without parsing the PASS
    // and FAIL lines before it.
    const QString text =
        lines.join(QLatin1Char('\n')) + (passed ? QStringLiteral("\nRESULT PASS\n") : QStringLiteral("\nRESULT FAIL\n"));
    if (!QFileInfo(path).absolutePath().isEmpty())
        QDir().mkpath(QFileInfo(path).absolutePath());
    std::string error;
    if (write_file_atomically(tarvikFsPath(path), text.toStdString(), &error))
        return true;
    write_log_line("ERROR", "The assistant retry check could not write " + path.toStdString() + ": " + error);
    return false;
}

} // namespace

// The match is case-sensitive and an entry counts once however often it has the word: "Sending",
// "retrying (1)", "retrying (2)", "Request failed" gives 2.
int tarvikRetryStatusCount(const QStringList& statuses)
{
    int count = 0;
    for (const QString& status : statuses)
        count += status.contains(QLatin1String("retrying")) ? 1 : 0;
    return count;
}

bool tarvikRunAssistantRetryCheck(TarvikMainWindow& window, const QString& resultFile)
{
    QStringList lines;
    bool passed = true;
    const auto record = [&](bool ok, const QString& text) {
        lines << (ok ? QStringLiteral("PASS ") : QStringLiteral("FAIL ")) + text;
        passed = passed && ok;
    };
    AssistantWindow* panel = window.assistantPanel;
    AssistantChat* chat = tarvikAssistantChat(window);
    if (!panel || !chat) {
        record(false, QStringLiteral("the TarvikAI window is available"));
        // The result file is still written, but "&& false" makes the run fail whether or not the
        // write succeeds.
        return writeResult(resultFile, lines, passed) && false;
    }
    // Storing and deleting keys happens in a store of the check's own, which
    // goes with the check: the user's remembered keys are never touched.
    QTemporaryDir store;
    if (!store.isValid()) {
        record(false, QStringLiteral("a key store of the check's own can be made"));
        return writeResult(resultFile, lines, passed) && false;
    }
    // Declared after the temporary directory, so it is destroyed first: the redirection ends
    // before the folder it points into is deleted.
    const ScopedSecretFolder ownStore(tarvikFsPath(QDir(store.path()).filePath(QStringLiteral("Secrets"))));

    window.resize(1400, 900);
    window.show();
    window.placeToolWindowOnScreen();
    QCoreApplication::processEvents();
    // The provider is found by its item data, not by its label or position. The endpoint is filled
    // in after the switch, so that changing the provider cannot replace it.
    for (int i = 0; i < panel->providerCombo->count(); ++i)
        if (panel->providerCombo->itemData(i).toString() == QLatin1String("custom"))
            panel->providerCombo->setCurrentIndex(i);
    panel->endpointEdit->setText(QStringLiteral("http://127.0.0.1:9/v1/chat/completions"));
    if (panel->modelCombo->isEditable())
        panel->modelCombo->setEditText(QStringLiteral("test-model"));
    else
        panel->modelCombo->setCurrentText(QStringLiteral("test-model"));
    const bool rememberedBefore = panel->rememberKeyCheck->isChecked();

    panel->rememberKeyCheck->setChecked(true);
    panel->apiKeyEdit->setText(kDummyKey);
    // setText() does not emit editingFinished, so the signal is sent by hand, as if the user had
    // left the field.
    emit panel->apiKeyEdit->editingFinished();
    QCoreApplication::processEvents();
    // Emptying the field first makes the test meaningful: text found there after the restore must
    // have been put back by restoreProviderSettings().
    panel->apiKeyEdit->clear();
    chat->restoreProviderSettings();
    record(panel->apiKeyEdit->text() == kDummyKey, QStringLiteral("Remember key fills the key in again for the provider"));
    panel->rememberKeyCheck->setChecked(false);
    panel->apiKeyEdit->clear();
    chat->restoreProviderSettings();
    record(panel->apiKeyEdit->text().isEmpty(), QStringLiteral("turning Remember key off removes the stored keys"));
    panel->rememberKeyCheck->setChecked(rememberedBefore);

    const auto never = [] { return false; };
    // The predicate is never true, so this is a plain 1.5 s of event handling. It gives a
    // "Checking" status time to appear before the next line waits up to 12 s for it to go;
    // otherwise such a text could mix with those of the request.
    tarvikCheckPumpUntil(never, 1500);
    tarvikCheckPumpUntil([panel] { return !panel->statusLabel->text().startsWith(QLatin1String("Checking")); }, 12000);
    tarvikCheckPumpUntil(never, 500);

    QStringList statuses;
    QTimer recorder;
    recorder.setInterval(100);
    // Only changes are kept, so a text that stays for 3 s is one entry and not thirty. A text
    // shown for less than the 100 ms interval can be missed.
    QObject::connect(&recorder, &QTimer::timeout, [&statuses, panel] {
        const QString text = panel->statusLabel->text();
        if (statuses.isEmpty() || statuses.last() != text)
            statuses << text;
    });
    recorder.start();
    QElapsedTimer requestClock;
    requestClock.start();
    panel->messageEdit->setPlainText(QStringLiteral("Please reply with the single word banana and nothing else."));
    chat->sendMessage(QString(), true);
    // Both conditions are needed: a failure text while the chat is still busy does not count as
    // the end of the request.
    const auto failedReported = [chat, panel] {
        return !chat->busy && panel->statusLabel->text().startsWith(QLatin1String("Request failed"));
    };
    QElapsedTimer waited;
    waited.start();
    // The 60 s limit keeps a request that does not end from hanging the run; the checks below then
    // still record what was seen.
    while (!failedReported() && waited.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 40);
        QThread::msleep(15);
    }
    const bool finished = failedReported();
    recorder.stop();
    const int retries = tarvikRetryStatusCount(statuses);
    const QString status = panel->statusLabel->text();
    record(finished, QStringLiteral("the request ends after %1 s")
                         .arg(QString::number(static_cast<double>(requestClock.elapsed()) / 1000.0, 'f', 1)));
    record(retries == 2, QStringLiteral("it is retried twice before it is reported (%1 retry status(es))").arg(retries));
    record(status.startsWith(QLatin1String("Request failed")) && !status.contains(QLatin1String("Not connected")),
           QStringLiteral("the status gives the reason: ") + status);
    lines << QStringLiteral("STATUSES: ") + statuses.join(QStringLiteral(" | "));
    // A verdict that cannot be written fails the check.
    return writeResult(resultFile, lines, passed) && passed;
}

} // namespace tarvik
