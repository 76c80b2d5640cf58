/*
 * Turns a chat message that confirms a run into a started workflow and tells the chat how it went.
 * A confirmation is read from the message, the plan is derived again from the whole conversation,
 * and a zero timer then opens Standalone tools or goes through run setup, flow building, the run
 * and its report. The plan is a QJsonObject handed from step to step; the setup dialog writes the
 * user's choices into it before the flow is built. Results travel through shared window state: the
 * run_state of the editor's nodes and the Catalog run summary, which is cleared before each run
 * and read after it. A second entry point configures a CHM chain from explicit settings and leaves
 * the nodes ready to run.
 */
#include "assistant/run_handoff.h"

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "assistant/assistant_chat.h"
#include "assistant/flow_from_tools.h"
#include "assistant/request_intents.h"
#include "catalog_ui/catalog_run.h"
#include "editor/flow_editor.h"
#include "scene/scene_model.h"
#include "terrain/height_normalization.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// The table position is the ground method code stored in a node, so the order of the names must
// follow those codes.
QString groundMethodName(int code)
{
    static const char* const names[] = {"PTD", "MCC", "CSF", "PMF", "SMRF", "WLS/IRI", "MV-HCS", "AMT v2"};
    // Codes outside 0 to 7 take the nearest end of the table: -1 reads as "PTD" and 9 as "AMT v2".
    return QString::fromLatin1(names[std::clamp(code, 0, 7)]);
}

// A DTM node's method choice, named as the engine runs it.
QString dtmMethodName(int choice)
{
    // Indexed by the result of dtm_method_from_choice, not by the node's raw choice, so reordering
    // the choices in the editor needs no change here but renumbering the methods does.
    static const char* const names[] = {"cell mean", "cell minimum",  "KNN-IDW", "nearest neighbour",
                                        "TIN",       "adaptive IDW",  "natural neighbor", "Kriging",
                                        "MLS",       "RBF",           "TPS",     "hybrid TIN/IDW"};
    return QString::fromLatin1(names[std::clamp(dtm_method_from_choice(choice), 0, 11)]);
}

// The 'g' format counts significant digits and drops trailing zeros, so with 6 digits 20.0 is
// shown as "20" and 0.15 as "0.15".
QString general(double value, int digits)
{
    return QString::number(value, 'g', digits);
}

// Boxes and dialogs attach to the assistant window when there is one, so they open over the chat,
// and to the main window otherwise.
QWidget* dialogParent(TarvikMainWindow& window)
{
    return window.assistantWindow ? window.assistantWindow : static_cast<QWidget*>(&window);
}

// The log line and the disabled stop action come before the message box because the box blocks
// until it is dismissed; the window already shows the stopped state while the user reads it.
void stopSafely(TarvikMainWindow& window, const QString& logLine, const QString& boxText)
{
    window.appendLog(logLine);
    if (window.stopAction)
        window.stopAction->setEnabled(false);
    QMessageBox::critical(dialogParent(window), QStringLiteral("TarvikAI"), boxText);
}

// Takes the plan by value because run setup edits it. The order matters: the flow is built from
// the confirmed settings, and a cancelled setup or a refused build leaves a message in the chat
// and starts nothing.
void startRequestedWorkflow(TarvikMainWindow& window, AssistantChat& chat, QJsonObject plan)
{
    if (!tarvikAIShowRunSetup(window, plan)) {
        chat.appendBubble(QStringLiteral("assistant"), QStringLiteral("Run cancelled; nothing was started."));
        return;
    }
    QString message;
    if (!tarvikBuildFlowFromTools(window, plan, message)) {
        chat.appendBubble(QStringLiteral("assistant"), message);
        return;
    }
    // Read only after setup, since the dialog may have switched the plan between full data and
    // Catalog.
    const bool catalog = plan.value(QStringLiteral("catalog")).toBool();
    chat.appendBubble(QStringLiteral("assistant"),
                      QStringLiteral("The requested workflow is connected") +
                          (catalog ? QStringLiteral(" (Catalog execution)") : QString()) +
                          QStringLiteral(" and starting now."));
    tarvikAIRunFlowSafely(window);
    // Reached even when the run threw, because tarvikAIRunFlowSafely catches the exception and
    // returns normally; the chat therefore gets a result in that case too.
    tarvikAIReportRunResult(window, chat, catalog);
}

} // namespace

TarvikAIConfirmation tarvikAIReadConfirmation(const QString& message)
{
    // Anchored at both ends, so the whole message must be the confirmation. The end anchor also
    // makes "yes please" match although "yes" comes first in the list: the short match fails at
    // the end and the longer one is tried.
    static const QRegularExpression phrase(
        QStringLiteral("^\\s*(?:ok(?:ay)?[,.]?\\s*)?(yes|yes please|run it|run|execute it|execute|start it|start|go "
                       "ahead|proceed|do it|process it|run it for me|pode rodar|rode|executa|execute|inicia|inicie|"
                       "pode iniciar|fa[c\u00e7]a isso|processe)\\s*[.!]*\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression asking(
        QStringLiteral("^\\s*(how|what|why|which|when|where|can you explain|could you explain|should i|do i|is it|are "
                       "there)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    // The word boundaries keep "run" from matching inside "prune" or "running".
    static const QRegularExpression verb(
        QStringLiteral("\\b(run|execute|start|launch|process|rode|executa|inicie|processe)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    // Lower case is needed for the plain contains() tests below, which are case sensitive, unlike
    // the patterns.
    const QString t = message.trimmed().toLower();
    TarvikAIConfirmation c;
    // Some longer wordings count as a full phrase anywhere in the text, so "please run the
    // pipeline now" is as strong as a bare "yes".
    c.phrase = phrase.match(t).hasMatch() || t.contains(QLatin1String("run it for me")) ||
               t.contains(QLatin1String("run the pipeline")) || t.contains(QLatin1String("start the pipeline"));
    c.question = t.endsWith(QLatin1Char('?')) || asking.match(t).hasMatch();
    if (!c.question)
        for (const char* words : {"go ahead", "run it", "start it", "do it", "proceed", "pode rodar"})
            c.embedded = c.embedded || t.contains(QLatin1String(words));
    c.verb = verb.match(t).hasMatch();
    return c;
}

// Words the outcome from counts alone, without touching a window. The tests run from the worst
// outcome to the best, so a success text is reached only after failure, an unfinished run and
// cancellation have been ruled out.
QString tarvikAIRunResultText(bool catalog, bool hasEditor, int stages, int finished, int failed,
                              const CatalogRunSummary& s)
{
    if (!catalog) {
        if (!hasEditor)
            return QStringLiteral("Processing finished.");
        // Failures outrank unfinished stages: with 4 stages, 2 finished and 1 failed, the text
        // reports the 1 failure and not the 2 of 4 that finished.
        if (failed > 0)
            return QStringLiteral("Processing stopped: %1 of %2 stage(s) failed. Ask me to look at the failing stage if "
                                  "you want to know why.")
                .arg(failed)
                .arg(stages);
        // A run refused before its first stage, stopped, or with stages no
        // tool served, has not completed, even though none of them failed.
        if (finished < stages)
            return QStringLiteral("Processing did not complete: %1 of %2 stage(s) finished. Ask me to look at the "
                                  "stages that did not finish if you want to know why.")
                .arg(finished)
                .arg(stages);
        return QStringLiteral("Processing complete: %1 of %2 stage(s) finished.").arg(finished).arg(stages);
    }
    // Comes first because a default summary, as left by a run refused before its Catalog started,
    // must not fall through to the tile counts below.
    if (!s.reachedEnd)
        return QStringLiteral("The Catalog run did not reach the end, so no complete product set was written. The "
                              "warning that was shown says why - ask me to try again when you are ready.");
    if (s.cancelled)
        return QStringLiteral("Catalog run stopped: %1 of %2 tile(s) had been processed when it was cancelled, so the "
                              "product set is incomplete.")
            .arg(s.tilesProcessed)
            .arg(s.tilesTotal);
    // The output folder is the last argument filled in, so a percent sign followed by a digit in
    // its path is not taken for a placeholder by a later arg() call.
    if (s.allSucceeded)
        return QStringLiteral("Catalog run complete: all %1 tile(s) processed and %2 product file(s) written%3.")
            .arg(s.tilesTotal)
            .arg(s.productFiles)
            .arg(s.outputFolder.isEmpty() ? QString() : QStringLiteral(" to ") + s.outputFolder);
    return QStringLiteral("Catalog run finished with %1 failed tile(s): %2 of %3 tile(s) completed%4. Ask me about the "
                          "failing stage if you want to know why.")
        .arg(s.tilesFailed)
        .arg(s.tilesProcessed)
        .arg(s.tilesTotal)
        .arg(s.productFiles < 1 ? QStringLiteral(" and no product file was written")
                                : QStringLiteral(" and %1 product file(s) were written").arg(s.productFiles));
}

QString tarvikAIChmChainMessage(int groundMethod, double groundResolution, int dtmMethod, double dtmResolution,
                                int normalizationMethod, const QString& chmMethod, double chmResolution,
                                double subcircle, bool catalog)
{
    // The methods are named from the codes the nodes got, so the chat never
    // describes a chain other than the one that runs.
    const auto normalization = height_normalization_method_label(
        static_cast<std::uint8_t>(normalizationMethod >= 0 && normalizationMethod <= 3 ? normalizationMethod : 0));
    // One arg() call with all nine texts replaces the placeholders in a single pass, so a method
    // name that contains a percent sign cannot disturb the others.
    return QStringLiteral("Configured only the requested CHM chain: Input -> %1 ground %2 m -> %3 DTM %4 m -> %5 "
                          "normalization -> %6 CHM %7 m, subcircle %8 m. Mode: %9.")
        .arg(groundMethodName(groundMethod), general(groundResolution, 6), dtmMethodName(dtmMethod),
             general(dtmResolution, 6), QString::fromUtf8(normalization.data(), qsizetype(normalization.size())),
             chmMethod, general(chmResolution, 6), general(subcircle, 6),
             catalog ? QStringLiteral("Catalog") : QStringLiteral("full-data TarvikFlow"));
}

// More than one source is enough whatever its size; a single source needs 2.0 GB. Two small files
// get the recommendation, one file of 1.9 GB does not.
bool tarvikAIRecommendCatalog(const TarvikAIRunSetupFacts& facts)
{
    return facts.sources > 1 || facts.totalGB >= 2.0;
}

// Returns true when the message was handled here, either by scheduling a run or by explaining that
// none is waiting, and false when the caller should treat it as ordinary chat.
bool tarvikAIIsRunConfirmation(TarvikMainWindow& window, AssistantChat& chat, const QString& message,
                               bool showUserBubble)
{
    const TarvikAIConfirmation c = tarvikAIReadConfirmation(message);
    // A question is turned away even if it also holds a confirming phrase, so "run it for me?"
    // does not start a run.
    if (c.question || (!c.phrase && !c.embedded && !c.verb))
        return false;
    // The plan is read again from the conversation, this message included.
    chat.roles << QStringLiteral("user");
    // Roles and contents are parallel lists, so both must be extended together. The message goes
    // in before the plan is read because it may itself name tools or settings.
    chat.contents << message;
    const QJsonObject plan = tarvikAIRunOptions(chat.roles, chat.contents);
    if (plan.value(QStringLiteral("tools")).toString().isEmpty()) {
        // Takes back both entries so the history is as it was before the call and the lists keep
        // equal length.
        chat.roles.removeLast();
        chat.contents.removeLast();
        // A lone verb is weak evidence: "start with a joke", in a conversation that names no
        // tools, goes back to ordinary chat instead of getting the reply below.
        if (!c.phrase && !c.embedded)
            return false;
        chat.appendBubble(QStringLiteral("assistant"),
                          QStringLiteral("I do not have a workflow waiting to start. Tell me which products to run - "
                                         "for example \"run ground filtering, DTM, height normalization and CHM\" - "
                                         "and I will set it up and ask the run questions."));
        return true;
    }
    if (showUserBubble)
        chat.appendBubble(QStringLiteral("user"), message);
    chat.appendChatLog(QStringLiteral("user"), message);
    return tarvikAIStartRequestedPlan(window, chat, plan);
}

// Only schedules the work and returns at once. The zero timers run it from the event loop after
// the current message handler has finished, which matters because setup opens a modal dialog.
bool tarvikAIStartRequestedPlan(TarvikMainWindow& window, AssistantChat& chat, const QJsonObject& plan)
{
    // The chat may be destroyed before the timer fires; the QPointer then reads null and the
    // callback does nothing. The raw window pointer needs no such guard because the window is the
    // timer's context object, and Qt drops the call when that is destroyed.
    QPointer<AssistantChat> guard(&chat);
    TarvikMainWindow* w = &window;
    if (plan.value(QStringLiteral("standalone")).toBool()) {
        const QStringList names =
            plan.value(QStringLiteral("tools")).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
        chat.appendBubble(QStringLiteral("assistant"),
                          names.size() == 1
                              ? QStringLiteral("Opening ") + names.first().trimmed() +
                                    QStringLiteral(". Confirm the parameters to run it.")
                              : QStringLiteral("Opening the requested Standalone tools one at a time."));
        QTimer::singleShot(0, &window, [guard, w, names] {
            if (!guard)
                return;
            // Tools open in plan order, and the first one that returns false ends the sequence, so
            // later tools are not opened after it.
            for (const QString& name : names)
                if (!guard->executeTool(*w, name.trimmed(), true, true))
                    break;
        });
        return true;
    }
    QTimer::singleShot(0, &window, [guard, w, plan] {
        if (guard)
            startRequestedWorkflow(*w, *guard, plan);
    });
    return true;
}

// Returns true to go on and false to stop. With no scene or no loaded sources there is nothing to
// choose, so it returns true and leaves the plan untouched; on cancel or an empty selection it
// returns false before anything is written to the plan or the window.
bool tarvikAIShowRunSetup(TarvikMainWindow& window, QJsonObject& plan)
{
    const QtSceneModel* scene = window.sceneModel.get();
    if (!scene || scene->source_paths.empty())
        return true;
    TarvikAIRunSetupFacts facts;
    facts.sources = static_cast<int>(scene->source_paths.size());
    qint64 bytes = 0;
    QStringList paths;
    for (const auto& source : scene->source_paths) {
        const QString path = QString::fromStdString(source.string());
        paths << path;
        const QFileInfo info(path);
        // A source missing on disk adds no bytes but still counts as a source for the Catalog
        // recommendation.
        if (info.exists())
            bytes += info.size();
    }
    // Decimal gigabytes, the same unit the 2.0 threshold in tarvikAIRecommendCatalog is compared
    // with.
    facts.totalGB = static_cast<double>(bytes) / 1e9;
    facts.firstName = QFileInfo(paths.first()).fileName();
    const bool several = facts.sources > 1;
    const bool recommendCatalog = tarvikAIRecommendCatalog(facts);

    // The dialog lives on the stack and owns the widgets placed in its layout. Their values must
    // therefore be read after exec() but before this function returns.
    QDialog dialog(dialogParent(window));
    dialog.setWindowTitle(QStringLiteral("TarvikAI | Run setup"));
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setObjectName(QStringLiteral("TarvikAIRunOptions"));
    dialog.resize(620, several ? 540 : 450);
    auto* layout = new QVBoxLayout(&dialog);
    const QString tools = plan.value(QStringLiteral("tools")).toString().trimmed();
    auto* intro = new QLabel(tools.isEmpty() ? QStringLiteral("Confirm the run settings and I will start.")
                                             : QStringLiteral("Confirm the run settings for %1 and I will start.").arg(tools));
    intro->setWordWrap(true);
    layout->addWidget(intro);
    // Stays null for a single source, which is also how the code after exec() knows there is no
    // selection to read.
    QListWidget* list = nullptr;
    if (!several) {
        auto* input = new QLabel(QStringLiteral("Input file: %1 (%2 GB).").arg(facts.firstName, QString::number(facts.totalGB, 'f', 2)));
        input->setWordWrap(true);
        layout->addWidget(input);
    } else {
        auto* input = new QLabel(QStringLiteral("%1 LAS/LAZ files are loaded, %2 GB in total. Which of them should this "
                                                "run use?")
                                     .arg(facts.sources)
                                     .arg(QString::number(facts.totalGB, 'f', 1)));
        input->setWordWrap(true);
        layout->addWidget(input);
        list = new QListWidget(&dialog);
        list->setObjectName(QStringLiteral("TarvikAIRunInputs"));
        for (const QString& path : paths) {
            // Passing the list to the constructor appends the item, so row i stands for source
            // path i. The selection flags rely on this order, so the list must not be sorted.
            auto* item = new QListWidgetItem(QFileInfo(path).fileName(), list);
            item->setToolTip(path);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Checked);
        }
        layout->addWidget(list, 1);
        auto* row = new QHBoxLayout;
        auto* all = new QPushButton(QStringLiteral("Select all"), &dialog);
        all->setObjectName(QStringLiteral("TarvikAIRunSelectAll"));
        auto* none = new QPushButton(QStringLiteral("Select none"), &dialog);
        none->setObjectName(QStringLiteral("TarvikAIRunSelectNone"));
        auto setAll = [list](Qt::CheckState state) {
            for (int i = 0; i < list->count(); ++i)
                list->item(i)->setCheckState(state);
        };
        QObject::connect(all, &QPushButton::clicked, &dialog, [setAll] { setAll(Qt::Checked); });
        QObject::connect(none, &QPushButton::clicked, &dialog, [setAll] { setAll(Qt::Unchecked); });
        row->addWidget(all);
        row->addWidget(none);
        row->addStretch(1);
        layout->addLayout(row);
    }
    layout->addWidget(new QLabel(QStringLiteral("How should the work be run?")));
    // The two radio buttons become siblings under the dialog through the layout, and Qt makes
    // sibling radio buttons exclude each other. Testing only the Catalog button later is therefore
    // enough.
    auto* full = new QRadioButton(QStringLiteral("Full data - one TarvikFlow over the selected files"));
    full->setObjectName(QStringLiteral("TarvikAIRunFullData"));
    auto* catalog = new QRadioButton(QStringLiteral("Catalog - split into tiles with processing buffers"));
    catalog->setObjectName(QStringLiteral("TarvikAIRunCatalog"));
    (recommendCatalog ? catalog : full)->setChecked(true);
    layout->addWidget(full);
    layout->addWidget(catalog);
    auto* hint = new QLabel(recommendCatalog
                                ? QStringLiteral("Catalog is recommended here: several files or a large dataset. Tiles "
                                                 "keep memory bounded and can be resumed.")
                                : QStringLiteral("One pass is fine for a single file of this size. Catalog bounds "
                                                 "memory but is slower."));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color:#9fa8b2;"));
    layout->addWidget(hint);
    auto* tileRowWidget = new QWidget(&dialog);
    tileRowWidget->setObjectName(QStringLiteral("TarvikAIRunTileRow"));
    auto* tileRow = new QHBoxLayout(tileRowWidget);
    tileRow->setContentsMargins(0, 0, 0, 0);
    // The range is set before the value because a QDoubleSpinBox starts with a maximum of 99.99
    // and would cut a 500 m tile size down to that.
    auto metresBox = [tileRowWidget](const char* name, double low, double high, double value) {
        auto* box = new QDoubleSpinBox(tileRowWidget);
        box->setObjectName(QString::fromLatin1(name));
        box->setRange(low, high);
        box->setDecimals(1);
        box->setSuffix(QStringLiteral(" m"));
        box->setValue(value);
        return box;
    };
    CatalogWindow* panel = window.catalogPanel;
    QDoubleSpinBox* tileBox =
        metresBox("TarvikAIRunTileSize", 1.0, 10000.0, panel ? panel->tileSizeBox->value() : 500.0);
    QDoubleSpinBox* bufferBox =
        metresBox("TarvikAIRunBuffer", 0.0, 1000.0, panel ? panel->manualBufferBox->value() : 25.0);
    tileRow->addWidget(new QLabel(QStringLiteral("Tile size")));
    tileRow->addWidget(tileBox);
    tileRow->addSpacing(14);
    tileRow->addWidget(new QLabel(QStringLiteral("Buffer")));
    tileRow->addWidget(bufferBox);
    tileRow->addStretch(1);
    layout->addWidget(tileRowWidget);
    // Set by hand once, because toggled() fires only on a change and the initial choice was made
    // before the connection below.
    tileRowWidget->setEnabled(catalog->isChecked());
    QObject::connect(catalog, &QRadioButton::toggled, tileRowWidget, &QWidget::setEnabled);
    TarvikFlowEditor* editor = window.workflowEditor;
    auto* report = new QCheckBox(QStringLiteral("Generate the processing report after the run"));
    report->setObjectName(QStringLiteral("TarvikAIRunReport"));
    // Without an editor the box starts unchecked, and its value is not stored anywhere after the
    // dialog.
    report->setChecked(editor && editor->generateReportAfterRun());
    report->setToolTip(
        QStringLiteral("Writes tarvikflow_and_catalog_processing_report.html, and .pdf, next to the products of this run."));
    layout->addWidget(report);
    auto* load = new QCheckBox(QStringLiteral("Load the final products into this session when the run finishes"));
    load->setObjectName(QStringLiteral("TarvikAIRunLoad"));
    load->setChecked(plan.value(QStringLiteral("load_final_products")).toBool());
    layout->addWidget(load);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Start"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.raise();
    dialog.activateWindow();
    // Closing the dialog in any way other than Start ends here.
    if (dialog.exec() != QDialog::Accepted)
        return false;

    if (list) {
        std::vector<bool> flags;
        int checked = 0;
        for (int i = 0; i < list->count(); ++i) {
            // One flag per source, in source order: with three files and the middle one unchecked
            // the flags are true, false, true and the log says 2 of 3.
            flags.push_back(list->item(i)->checkState() == Qt::Checked);
            checked += flags.back() ? 1 : 0;
        }
        // Checked before the flags are stored, so an empty selection leaves the window's earlier
        // selection in place.
        if (checked == 0) {
            QMessageBox::information(dialogParent(window), QStringLiteral("TarvikAI"),
                                     QStringLiteral("Select at least one input file, then start the run again."));
            return false;
        }
        window.workflowInputSources = flags;
        window.appendLog(QStringLiteral("TarvikAI run: %1 of %2 input file(s) selected.").arg(checked).arg(list->count()));
    }
    // Replaces whatever the conversation implied; the user's choice in the dialog has the last
    // word.
    plan.insert(QStringLiteral("catalog"), catalog->isChecked());
    // For a full-data run the tile size and buffer already in the plan stay as they were.
    if (catalog->isChecked()) {
        plan.insert(QStringLiteral("tile_size_m"), tileBox->value());
        plan.insert(QStringLiteral("buffer_m"), bufferBox->value());
    }
    plan.insert(QStringLiteral("load_final_products"), load->isChecked());
    if (editor && editor->reportAfterRunBox())
        editor->reportAfterRunBox()->setChecked(report->isChecked());
    return true;
}

// Builds the flow first and then writes the exact methods and resolutions into its nodes, since
// the nodes exist only after the build. On failure it returns false with the reason in message,
// before any node is changed here.
bool tarvikAIConfigureChmChain(TarvikMainWindow& window, const QJsonObject& settings, QString& message)
{
    TarvikFlowEditor* editor = window.workflowEditor;
    if (!editor) {
        message = QStringLiteral("TarvikFlow editor is unavailable.");
        return false;
    }
    const int groundMethod = settings.value(QStringLiteral("ground_method")).toInt(0);
    const int dtmMethod = settings.value(QStringLiteral("dtm_method")).toInt(4);
    const int normMethod = settings.value(QStringLiteral("normalization_method")).toInt(0);
    const double groundRes = settings.value(QStringLiteral("ground_resolution")).toDouble(20.0);
    const double dtmRes = settings.value(QStringLiteral("dtm_resolution")).toDouble(1.0);
    const double chmRes = settings.value(QStringLiteral("chm_resolution")).toDouble(1.0);
    // A negative radius becomes 0, which also turns off the subcircle choice below.
    const double subcircle = std::max(settings.value(QStringLiteral("subcircle")).toDouble(0.15), 0.0);
    QString chmMethod = settings.value(QStringLiteral("chm_method"))
                            .toString(subcircle > 0.0 ? QStringLiteral("p2r-subcircle") : QStringLiteral("p2r"))
                            .trimmed();
    // Keeps method and radius in agreement: "p2r" with a radius of 0.15 becomes "p2r-subcircle",
    // while "p2r" with radius 0 stays. Other method names are left alone.
    if (subcircle > 0.0 && chmMethod == QLatin1String("p2r"))
        chmMethod = QStringLiteral("p2r-subcircle");

    const AssistantChat* chat = tarvikAssistantChat(window);
    // With no chat the history is empty, and the derived options come from empty lists.
    const QJsonObject derived = tarvikAIRunOptions(chat ? chat->roles : QStringList(),
                                                   chat ? chat->contents : QStringList());
    QJsonObject request = settings;
    // Overwrites a tool list given in settings, so the builder is asked for a CHM and nothing
    // else.
    request.insert(QStringLiteral("tools"), QStringLiteral("CHM"));
    request.insert(QStringLiteral("dtm_resolution"), dtmRes);
    request.insert(QStringLiteral("chm_resolution"), chmRes);
    request.insert(QStringLiteral("chm_method"), chmMethod);
    request.insert(QStringLiteral("subcircle"), subcircle);
    // Explicit settings win; only missing keys are filled. The TIN edge limit falls back to a
    // fixed 8.0, the other two to what the conversation asked for.
    for (const char* key : {"dtm_tin_max_edge", "catalog", "load_final_products"})
        if (!request.contains(QLatin1String(key)))
            request.insert(QLatin1String(key), QLatin1String(key) == QLatin1String("dtm_tin_max_edge")
                                                   ? QJsonValue(8.0)
                                                   : derived.value(QLatin1String(key)));
    QString builderMessage;
    if (!tarvikBuildFlowFromTools(window, request, builderMessage)) {
        message = builderMessage;
        return false;
    }
    // Changes every node of a matching type in the graph, not just the first.
    for (WorkflowNode& node : editor->graph.nodes) {
        const WorkflowTaskType t = node.type;
        if (t == WorkflowTaskType::GroundFiltering) {
            node.method = groundMethod;
            node.resolution = groundRes;
        } else if (is_dtm_task(t)) {
            node.method = dtmMethod;
            node.resolution = dtmRes;
        } else if (is_height_normalization_task(t)) {
            node.method = normMethod;
        } else if (is_chm_task(t)) {
            node.chm_method = chmMethod.toStdString();
            node.resolution = chmRes;
            node.subcircle_radius = subcircle;
            node.show_final_product = true;
        } else {
            // Skips the reset below, so nodes outside the chain keep their enabled flag and state.
            continue;
        }
        node.enabled = true;
        // Clears an earlier outcome: tarvikAIReportRunResult counts 3 as finished and 4 as failed,
        // and a leftover value would be counted for the new run.
        node.run_state = 0;
        node.progress = 0.0f;
    }
    // Comes after the loop so the flow is presented with its final settings.
    tarvikAIPresentFlow(window);
    message = tarvikAIChmChainMessage(groundMethod, groundRes, dtmMethod, dtmRes, normMethod, chmMethod, chmRes, subcircle,
                                      request.value(QStringLiteral("catalog")).toBool());
    return true;
}

// Runs the registered command and keeps exceptions from leaving this function. It is called from a
// timer callback, and an exception must not pass through Qt's event loop.
void tarvikAIRunFlowSafely(TarvikMainWindow& window)
{
    // The report after this run reads the Catalog summary: a run refused
    // before its Catalog started must not be told as the previous run's
    // outcome.
    tarvikCatalogRunSummary(window) = CatalogRunSummary{};
    try {
        // The command is looked up by name; the test below covers a window where none is
        // registered, which only gets a log line.
        const auto run = window.windowCommands.value(QStringLiteral("runTarvikFlow"));
        if (run)
            run();
        else
            window.appendLog(QStringLiteral("TarvikAI: the TarvikFlow run is not available in this program."));
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        stopSafely(window, QStringLiteral("TarvikAI processing stopped safely: ") + text,
                   QStringLiteral("Processing stopped safely.\n\n") + text);
    } catch (...) {
        // Something thrown that is not a std::exception carries no text to show, hence the fixed
        // wording.
        stopSafely(window, QStringLiteral("TarvikAI processing stopped safely after an unexpected native exception."),
                   QStringLiteral("Processing stopped safely after an unexpected error."));
    }
}

// Must run after the flow has ended, since it reads the nodes' final states. Disabled nodes are
// left out of the total: with 5 nodes, 1 disabled, and 3 of the rest in state 3 and 1 in state 4,
// the chat reads "1 of 4 stage(s) failed".
void tarvikAIReportRunResult(TarvikMainWindow& window, AssistantChat& chat, bool catalog)
{
    chat.lastRunFinishedMs = QDateTime::currentMSecsSinceEpoch();
    int stages = 0, finished = 0, failed = 0;
    if (const TarvikFlowEditor* editor = window.workflowEditor)
        for (const WorkflowNode& node : editor->graph.nodes) {
            if (!node.enabled)
                continue;
            ++stages;
            finished += node.run_state == 3 ? 1 : 0;
            failed += node.run_state == 4 ? 1 : 0;
        }
    // The stage counts serve a full-data run and the summary a Catalog run; both are passed, and
    // the catalog flag decides which is worded.
    chat.appendBubble(QStringLiteral("assistant"),
                      tarvikAIRunResultText(catalog, window.workflowEditor != nullptr, stages, finished, failed,
                                            tarvikCatalogRunSummary(window)));
}

} // namespace tarvik
