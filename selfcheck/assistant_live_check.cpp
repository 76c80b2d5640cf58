/*
 * Drives the assistant through the same panel fields and window commands that the window offers,
 * and records what comes back. The run connects first, then plays the turns one after another on
 * the same chat, so a later turn sees the conversation the earlier ones left. All findings go into
 * one shared list of lines, which is written out as the report only at the end. A timer answers
 * message boxes meanwhile and adds them to the same list, so they appear among the lines of the
 * step they interrupted.
 */
#include "selfcheck/assistant_live_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "assistant/assistant_chat.h"
#include "editor/flow_editor.h"
#include "project/add_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "selfcheck/support/check_waits.h"
#include "window/assistant_window.h"
#include "window/catalog_window.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Walks the widget tree depth first in child order and appends matching label texts as it meets
// them, so the caller can take the last entry as the newest bubble.
void collectChatLabels(QWidget* widget, QStringList& texts)
{
    for (QObject* child : widget->children()) {
        auto* childWidget = qobject_cast<QWidget*>(child);
        if (!childWidget)
            continue;
        if (auto* label = qobject_cast<QLabel*>(childWidget))
            if (label->text().contains(QLatin1String("TarvikAI")))
                texts << label->text();
        collectChatLabels(childWidget, texts);
    }
}

} // namespace

QString tarvikLiveCheckKeyFromText(const QString& text)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    // Works on a copy of each token because the quotes are cut out of it. The text `key =
    // "sk-abc"` yields sk-abc, whereas `key="sk-abc"` is a single token that begins with key= and
    // is passed over.
    for (QString token : text.split(space, Qt::SkipEmptyParts)) {
        token.remove(QLatin1Char('"'));
        token.remove(QLatin1Char('\''));
        if (token.startsWith(QLatin1String("sk-")) || token.startsWith(QLatin1String("sk_")) ||
            token.startsWith(QLatin1String("AIza")))
            return token;
    }
    return {};
}

bool tarvikRunTarvikAILiveCheck(TarvikMainWindow& window, const QString& provider, const QString& model,
                                const QString& keyFile, const QStringList& turns, const QString& tilesFolder,
                                const QString& reportPrefix)
{
    // The watcher outlives the check (it runs until the window goes), so
    // what it records lives as long as it does.
    auto lines = std::make_shared<QStringList>();
    window.resize(1600, 900);
    window.show();
    QApplication::processEvents();

    if (!tilesFolder.isEmpty() && tilesFolder != QLatin1String("-")) {
        QStringList paths;
        for (const QFileInfo& entry :
             QDir(tilesFolder).entryInfoList({QStringLiteral("*.laz"), QStringLiteral("*.las")}, QDir::Files))
            paths << entry.absoluteFilePath();
        // The outcome is only recorded: a failed registration adds a FAIL line, but the
        // conversation still runs and the return value is unaffected.
        const bool registered =
            tarvikRegisterTileCollection(window, paths, QStringLiteral("Test tiles (%1 files)").arg(paths.size()));
        *lines << (registered ? QStringLiteral("registered %1 tiles").arg(paths.size())
                              : QStringLiteral("FAIL could not register tiles"));
    }

    // Parented to the window and connected with it as context, so both the timer and the
    // callback's share of the list end with the window.
    auto* watcher = new QTimer(&window);
    QObject::connect(watcher, &QTimer::timeout, &window, [lines] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible())
                continue;
            *lines << QStringLiteral("  [message box] ") + box->windowTitle() + QStringLiteral(": ") +
                          box->text().left(200);
            // No is preferred where the box offers it, so a question is declined; a box without
            // that button is accepted.
            if (QAbstractButton* no = box->button(QMessageBox::No))
                no->click();
            else
                box->accept();
        }
    });
    watcher->start(300);

    window.placeToolWindowOnScreen();
    AssistantWindow* panel = window.assistantPanel;
    AssistantChat* chat = tarvikAssistantChat(window);
    // A missing panel or combo box also gives -1, so the test below stops before anything
    // dereferences them.
    const int item = panel && panel->providerCombo ? panel->providerCombo->findData(provider) : -1;
    if (item < 0 || !chat || panel->providerCombo->itemData(item).toString() != provider) {
        *lines << QStringLiteral("FAIL unknown provider ") + provider;
        write_log_line("ERROR", "TarvikAI live check: unknown provider " + provider.toStdString());
        return false;
    }
    panel->providerCombo->setCurrentIndex(item);
    panel->modelCombo->setCurrentText(model);

    // With "-" or a file that can't be opened the key field keeps its content; a readable file
    // without a key empties it.
    if (keyFile != QLatin1String("-")) {
        QFile file(keyFile);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text))
            panel->apiKeyEdit->setText(tarvikLiveCheckKeyFromText(QString::fromUtf8(file.readAll())));
    }

    window.runWindowCommand(QStringLiteral("connectTarvikAIProvider"), QString());
    // Ends as soon as the status no longer begins with "Checking", whether the connection
    // succeeded or not; the text is recorded and the turns follow either way.
    tarvikCheckPumpUntil([panel] { return panel->statusLabel && !panel->statusLabel->text().startsWith(QLatin1String("Checking")); },
            20000);
    *lines << QStringLiteral("CONNECT: ") + (panel->statusLabel ? panel->statusLabel->text() : QString());

    bool result = true;
    for (const QString& turn : turns) {
        if (turn.trimmed().isEmpty())
            continue;
        panel->messageEdit->setPlainText(turn);
        // Marks where this turn's entries begin: with 4 entries before sending, the transcript
        // below starts at index 4.
        const qsizetype before = chat->roles.size();
        QElapsedTimer clock;
        clock.start();
        window.runWindowCommand(QStringLiteral("sendTarvikAIMessage"), QString());
        // Only this wait decides whether the turn counts as finished.
        const bool finished = tarvikCheckPumpUntil([chat] { return !chat->busy; }, 180000);
        tarvikCheckPumpEvents(1500);
        // Holds the next turn back until the Catalog's run button is enabled again, so work
        // started by the reply can end first. Its outcome is not kept, but the time spent here is
        // part of the turn's reported milliseconds.
        tarvikCheckPumpUntil(
            [&window] {
                return window.catalogPanel && window.catalogPanel->runButton &&
                       window.catalogPanel->runButton->isEnabled();
            },
            1500000);
        *lines << QStringLiteral("TURN: %1").arg(turn);
        // Role and content are paired by index, hence the bound on both lists.
        for (qsizetype i = before; i < chat->roles.size() && i < chat->contents.size(); ++i)
            *lines << QStringLiteral("  [%1] %2").arg(chat->roles.at(i), chat->contents.at(i));
        if (panel->chatScroll && panel->chatScroll->widget()) {
            QStringList bubbles;
            collectChatLabels(panel->chatScroll->widget(), bubbles);
            if (!bubbles.isEmpty()) {
                QTextDocument document;
                // Goes through a document to drop the markup, so the 700-character limit counts
                // visible text.
                document.setHtml(bubbles.last());
                *lines << QStringLiteral("  CHAT (last assistant bubble): ") + document.toPlainText().left(700);
            }
        }
        if (panel->statusLabel)
            *lines << QStringLiteral("  status: ") + panel->statusLabel->text();
        *lines << QStringLiteral("  -> finished=%1 in %2 ms").arg(finished ? 1 : 0).arg(clock.elapsed());
        // One unfinished turn makes the whole check false, yet the remaining turns are still
        // played.
        result = result && finished;
    }

    if (window.workflowEditor) {
        QStringList names;
        for (const WorkflowNode& node : window.workflowEditor->graph.nodes)
            if (node.enabled)
                names << (node.name.empty() ? QStringLiteral("node") : QString::fromStdString(node.name));
        *lines << QStringLiteral("TARVIKFLOW NODES: ") + names.join(QStringLiteral(" -> "));
    }
    if (window.catalogPanel && window.catalogPanel->statusLabel)
        *lines << QStringLiteral("CATALOG SUMMARY: ") + window.catalogPanel->statusLabel->text();

    const QString report = reportPrefix + QStringLiteral("_tarvikai_report.txt");
    std::string error;
    // A failed write is logged and leaves the result as the turns set it.
    if (!write_file_atomically(tarvikFsPath(report), lines->join(QLatin1Char('\n')).toStdString(), &error))
        write_log_line("ERROR", "TarvikAI live check could not write " + report.toStdString() + ": " + error);
    return result;
}

} // namespace tarvik
