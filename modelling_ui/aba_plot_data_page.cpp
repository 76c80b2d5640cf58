/*
 * Builds the data page of the modelling window and moves a plots table from file to the rows the
 * later steps work on. The imported table stays untouched as the source; the working table is
 * derived from it, the value filter, the row range and one tick per imported row. Controls and the
 * ticking dialog do not edit the working table themselves: they change settings or ticks and then
 * run the state's applySelection action. The page must be built before a table is loaded, because
 * loading and rebuilding use its widgets without null checks.
 */
#include "modelling_ui/aba_plot_data_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "modelling/table_files.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_sample_selection.h"

namespace tarvik {

namespace {

// The preview label spells out "first 50 rows" as text, so a change here has to be made there too.
constexpr int kPreviewRows = 50;
// The dialog's notice for large tables names 3000 in its text, so both have to change together.
constexpr int kDialogRows = 3000;

} // namespace

void abaFillTableWidget(QTableWidget* table, const tarvik_aba::Table& data)
{
    if (!table)
        return;
    // clear() drops old items and header labels but keeps the table's dimensions, which is why the
    // column and row counts are set again below.
    table->clear();
    const auto columns = static_cast<int>(data.columns.size());
    table->setColumnCount(columns);
    QStringList labels;
    for (const std::string& name : data.columns)
        labels << QString::fromStdString(name);
    table->setHorizontalHeaderLabels(labels);
    const int rows = std::min(static_cast<int>(data.rows.size()), kPreviewRows);
    table->setRowCount(rows);
    for (int r = 0; r < rows; ++r) {
        const auto& row = data.rows[static_cast<std::size_t>(r)];
        // A row may have fewer cells than the header; the missing ones become empty items, so each
        // previewed position has an item. The widget takes ownership of the items it is given.
        for (int c = 0; c < columns; ++c)
            table->setItem(r, c,
                           new QTableWidgetItem(static_cast<std::size_t>(c) < row.size()
                                                    ? QString::fromStdString(row[static_cast<std::size_t>(c)])
                                                    : QString()));
    }
    table->resizeColumnsToContents();
    // Widths are first fitted to the content and then limited, so one long text cannot push the
    // other columns out of view and a narrow number still leaves room for its heading.
    for (int c = 0; c < columns; ++c)
        table->setColumnWidth(c, std::clamp(table->columnWidth(c), 120, 260));
}

QTableWidget* abaAddPreviewTable(QWidget* page, QVBoxLayout* layout)
{
    layout->addWidget(new QLabel(QString::fromUtf8("Table preview \u00b7 first 50 rows appear after import"), page));
    auto* preview = new QTableWidget(page);
    preview->setMinimumHeight(200);
    preview->setAlternatingRowColors(false);
    // Read-only behaviour comes from this setting, not from the item flags, so abaFillTableWidget
    // can add plain items.
    preview->setEditTriggers(QAbstractItemView::NoEditTriggers);
    preview->setSelectionBehavior(QAbstractItemView::SelectRows);
    preview->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(preview, 1);
    return preview;
}

void abaApplyResponseToPredictors(QTableWidget* predictors, const QString& response)
{
    if (!predictors)
        return;
    for (int r = 0; r < predictors->rowCount(); ++r) {
        QTableWidgetItem* item = predictors->item(r, 0);
        if (!item)
            continue;
        if (item->text() == response) {
            // The tick is removed before the row is disabled, since a disabled row could no longer
            // be unticked by the user. When another response is chosen later, this row becomes
            // available again but stays unticked.
            item->setCheckState(Qt::Unchecked);
            item->setFlags(item->flags() & ~(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled));
        } else {
            // Only the two flags are added, so the check state and the item's other flags survive
            // repeated calls.
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        }
    }
}

void abaBuildPlotDataPage(AbaModelingWindow& w)
{
    AbaPlotDataPage& p = w.plotPage;
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);

    auto* training = new QGroupBox(QStringLiteral("Training data"), page);
    auto* trainingForm = new QFormLayout(training);
    p.importButton = new QPushButton(QStringLiteral("Import Plots Table..."), training);
    p.statusLabel = new QLabel(QStringLiteral("No table loaded."), training);
    p.statusLabel->setWordWrap(true);
    trainingForm->addRow(p.importButton, p.statusLabel);
    p.responseCombo = new QComboBox(training);
    p.responseCombo->setPlaceholderText(QStringLiteral("Select response column\u2026"));
    trainingForm->addRow(QStringLiteral("Response column"), p.responseCombo);
    layout->addWidget(training);

    auto* selection = new QGroupBox(QStringLiteral("Sample selection (optional)"), page);
    auto* selectionForm = new QFormLayout(selection);
    QHBoxLayout* row = nullptr;
    // abaStrip hands back the strip's layout through row. The same variable is reused for three
    // strips, so widgets must be added to row before the next abaStrip call redirects it.
    QWidget* filterStrip = abaStrip(selection, row);
    p.filterColumnCombo = new QComboBox(filterStrip);
    p.filterColumnCombo->setMinimumWidth(190);
    p.filterColumnCombo->setToolTip(
        QStringLiteral("Column whose value decides which plots are used, for example a site, stand or treatment column."));
    p.operatorCombo = new QComboBox(filterStrip);
    // Index 0 must remain the "no value filter" entry, because loading a table and "Use all rows"
    // reset the filter by selecting that index. The entries' texts matter as well: the chosen one
    // is passed on as the operator.
    p.operatorCombo->addItems({QStringLiteral("(no value filter)"), QStringLiteral("="), QString::fromUtf8("\u2260"),
                               QStringLiteral("<"), QString::fromUtf8("\u2264"), QStringLiteral(">"),
                               QString::fromUtf8("\u2265"), QStringLiteral("contains"), QStringLiteral("in list")});
    p.valueEdit = new QLineEdit(filterStrip);
    p.valueEdit->setPlaceholderText(QString::fromUtf8("value, e.g. A \u2014 or A,B,C for a list"));
    row->addWidget(p.filterColumnCombo);
    row->addWidget(p.operatorCombo);
    row->addWidget(p.valueEdit, 1);
    selectionForm->addRow(QStringLiteral("Keep rows where"), filterStrip);

    QWidget* rangeStrip = abaStrip(selection, row);
    p.firstEdit = new QLineEdit(rangeStrip);
    p.firstEdit->setPlaceholderText(QStringLiteral("first"));
    p.lastEdit = new QLineEdit(rangeStrip);
    p.lastEdit->setPlaceholderText(QStringLiteral("last"));
    for (QLineEdit* edit : {p.firstEdit, p.lastEdit}) {
        // Bounds are 1-based, so 0 is not accepted. The validator's parent is the edit, which
        // therefore also deletes it.
        edit->setValidator(new QIntValidator(1, 100000000, edit));
        edit->setMaximumWidth(90);
    }
    p.manualButton = new QPushButton(QStringLiteral("Select rows manually\u2026"), rangeStrip);
    p.manualButton->setToolTip(QStringLiteral("Tick or untick individual plots. Practical for a small table; for a "
                                              "large one use the value filter or a row range instead."));
    row->addWidget(new QLabel(QStringLiteral("From row"), rangeStrip));
    row->addWidget(p.firstEdit);
    row->addWidget(new QLabel(QStringLiteral("to"), rangeStrip));
    row->addWidget(p.lastEdit);
    row->addWidget(p.manualButton);
    row->addStretch(1);
    selectionForm->addRow(QStringLiteral("Rows to use (1-based)"), rangeStrip);

    QWidget* buttonStrip = abaStrip(selection, row);
    p.applyButton = new QPushButton(QStringLiteral("Apply selection"), buttonStrip);
    p.applyButton->setToolTip(QStringLiteral("Rebuild the working table from the imported rows using the settings above."));
    p.useAllButton = new QPushButton(QStringLiteral("Use all rows"), buttonStrip);
    p.useAllButton->setToolTip(QStringLiteral(
        "Clear the value filter, the row range and the manual ticks, so every imported row is used again."));
    row->addWidget(p.applyButton);
    row->addWidget(p.useAllButton);
    row->addStretch(1);
    selectionForm->addRow(buttonStrip);
    p.summaryLabel = new QLabel(QStringLiteral("Import a table to choose which plots are used."), selection);
    p.summaryLabel->setWordWrap(true);
    selectionForm->addRow(p.summaryLabel);
    layout->addWidget(selection);

    p.preview = abaAddPreviewTable(page, layout);
    auto* hint = new QLabel(QStringLiteral("One row per field plot. Include the measured response and numeric LiDAR "
                                           "metrics. Keep measurement units in column names so figure labels retain "
                                           "them."),
                            page);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    w.addWizardPage(page, layout);
    // The window keeps a second pointer to the same combo box; both names refer to one widget.
    w.responseCombo = p.responseCombo;

    AbaModelingWindow* window = &w;
    // Passing the window as context object ends the connection when the window is destroyed, so
    // the captured pointer is not used after that. The same holds for the connections below.
    QObject::connect(p.importButton, &QPushButton::clicked, &w, [window] {
        const QString path = QFileDialog::getOpenFileName(
            window, QStringLiteral("Import Plots Table (field + cloud metrics)"), QString(),
            QStringLiteral("CSV or Excel (*.csv *.xlsx *.xls);;CSV (*.csv);;Excel (*.xlsx *.xls);;All Files (*.*)"));
        if (!path.isEmpty())
            abaLoadPlotTable(*window, path);
    });
    // The action is copied here and the connections hold the copy, so assigning a new
    // applySelection to the state after the page is built does not reach these controls.
    const AbaAction apply = w.state->applySelection;
    QObject::connect(p.applyButton, &QPushButton::clicked, &w, [apply] { abaRun(apply); });
    // A new operator takes effect at once, and the text fields apply when editing finishes. The
    // filter column has no connection of its own, so a change there waits for the next apply.
    QObject::connect(p.operatorCombo, &QComboBox::currentIndexChanged, &w, [apply](int) { abaRun(apply); });
    for (QLineEdit* edit : {p.valueEdit, p.firstEdit, p.lastEdit})
        QObject::connect(edit, &QLineEdit::editingFinished, &w, [apply] { abaRun(apply); });
    QObject::connect(p.useAllButton, &QPushButton::clicked, &w, [window, apply] {
        AbaPlotDataPage& page = window->plotPage;
        // If an operator was active, this change already triggers an apply while the other fields
        // still hold their old values. The explicit run at the end is needed for the final result:
        // clearing a line edit from code does not emit editingFinished, and neither do the new
        // ticks.
        page.operatorCombo->setCurrentIndex(0);
        page.valueEdit->clear();
        page.firstEdit->clear();
        page.lastEdit->clear();
        *window->state->rowTicks = std::vector<bool>(window->state->importedPlots->rows.size(), true);
        abaRun(apply);
    });
    QObject::connect(p.manualButton, &QPushButton::clicked, &w, [window] { abaSampleSelectionDialog(*window); });
}

bool abaLoadPlotTable(AbaModelingWindow& w, const QString& path)
{
    std::vector<std::string> header;
    std::vector<TableTextRow> rows;
    std::string error;
    // The file is read into local variables first, so a failed read leaves tables, ticks and
    // widgets as they were.
    if (!tarvikReadTableFile(path.toStdString(), header, rows, error)) {
        abaWarn(w, QString::fromStdString(error));
        return false;
    }
    // Import, working copy and ticks are replaced together before any widget is reset. Resetting
    // the operator below can trigger an apply in the middle of the load, and that run must find
    // ticks that match the new rows.
    AbaWizardState& state = *w.state;
    *state.importedPlots = tarvikToAbaTable(header, rows);
    *state.workingPlots = *state.importedPlots;
    *state.rowTicks = std::vector<bool>(state.importedPlots->rows.size(), true);
    AbaPlotDataPage& p = w.plotPage;
    abaFillTableWidget(p.preview, *state.workingPlots);
    p.statusLabel->setText(QStringLiteral("%1 rows, %2 columns loaded from %3.")
                               .arg(state.workingPlots->rows.size())
                               .arg(header.size())
                               .arg(QFileInfo(path).fileName()));
    p.responseCombo->clear();
    p.filterColumnCombo->clear();
    p.operatorCombo->setCurrentIndex(0);
    p.valueEdit->clear();
    p.firstEdit->clear();
    p.lastEdit->clear();
    // The predictor table and the grouping combo are optional here; the load also works while
    // either pointer is null.
    if (w.predictorTable) {
        // Inserting and ticking items would otherwise report changes for a half-filled table. No
        // path leaves the function before the signals are released again below.
        w.predictorTable->blockSignals(true);
        w.predictorTable->setRowCount(0);
    }
    if (w.groupingCombo) {
        w.groupingCombo->clear();
        // clear() removed this entry as well, so it is put back ahead of the column names.
        w.groupingCombo->addItem(QStringLiteral("(no grouping)"), QString());
    }
    for (const std::string& name : header) {
        const QString text = QString::fromStdString(name);
        p.responseCombo->addItem(text);
        p.filterColumnCombo->addItem(text);
        if (w.groupingCombo)
            w.groupingCombo->addItem(text);
        if (w.predictorTable) {
            const int r = w.predictorTable->rowCount();
            w.predictorTable->insertRow(r);
            auto* metric = new QTableWidgetItem(text);
            metric->setFlags(metric->flags() | Qt::ItemIsUserCheckable);
            metric->setCheckState(Qt::Unchecked);
            w.predictorTable->setItem(r, 0, metric);
            // Columns 1 and 2 start with a placeholder, so both cells already exist as items that
            // cannot be edited.
            for (int c = 1; c <= 2; ++c) {
                auto* cell = new QTableWidgetItem(QStringLiteral("--"));
                cell->setFlags(cell->flags() & ~Qt::ItemIsEditable);
                w.predictorTable->setItem(r, c, cell);
            }
        }
    }
    // A combo box selects its first entry when it is filled from empty. Setting -1 undoes that, so
    // the placeholder is shown and the user has to choose a response deliberately; the filter
    // column keeps its first entry.
    p.responseCombo->setCurrentIndex(-1);
    if (w.predictorTable)
        w.predictorTable->blockSignals(false);
    // This run sees the cleared filter and range, and so replaces the result of an apply that the
    // operator reset may have triggered earlier.
    abaRun(state.applySelection);
    abaRun(state.refreshSteps);
    return true;
}

void abaApplySampleSelection(AbaModelingWindow& w)
{
    AbaWizardState& state = *w.state;
    AbaPlotDataPage& p = w.plotPage;
    // Before the first import the table has no columns; the controls can already fire then, and
    // only the hint is shown.
    if (state.importedPlots->columns.empty()) {
        p.summaryLabel->setText(QStringLiteral("Import a table to choose which plots are used."));
        return;
    }
    AbaSampleSelectionSettings settings;
    // Settings are read from the widgets on each run and applied to the imported table, not to the
    // previous result. Relaxing a filter therefore brings rows back, and repeated runs do not
    // narrow the selection further.
    settings.filterColumn = p.filterColumnCombo->currentText();
    // The operator is passed as its displayed text, so rewording a combo entry changes what
    // abaSelectPlots receives.
    settings.op = p.operatorCombo->currentText();
    settings.value = p.valueEdit->text().trimmed();
    settings.firstRow = abaRowBound(p.firstEdit->text());
    settings.lastRow = abaRowBound(p.lastEdit->text());
    AbaSampleSelectionResult result = abaSelectPlots(*state.importedPlots, *state.rowTicks, settings);
    *state.workingPlots = std::move(result.working);
    p.summaryLabel->setText(result.summary);
    abaFillTableWidget(p.preview, *state.workingPlots);
    // With no response chosen the text is empty, so predictor rows with a name all stay
    // selectable.
    abaApplyResponseToPredictors(w.predictorTable, p.responseCombo->currentText());
    abaRun(state.refreshSteps);
}

void abaSampleSelectionDialog(AbaModelingWindow& w)
{
    AbaWizardState& state = *w.state;
    const auto n = static_cast<int>(state.importedPlots->rows.size());
    if (n == 0) {
        QMessageBox::information(&w, QStringLiteral("Sample selection"), QStringLiteral("Import the plots table first."),
                                 QMessageBox::Ok);
        return;
    }
    if (n > kDialogRows)
        QMessageBox::information(
            &w, QStringLiteral("Sample selection"),
            QStringLiteral("This table has %1 rows. Ticking rows one by one is meant for small tables; for a table "
                           "this size use the value filter or a row range. The dialog shows the first 3000 rows.")
                .arg(n),
            QMessageBox::Ok);
    // With 5000 imported rows the dialog lists 3000; the ticks of rows 3001 to 5000 are neither
    // shown nor changed and still count in the selection.
    const int shown = std::min(n, kDialogRows);

    QDialog dialog(&w);
    dialog.setWindowTitle(QStringLiteral("Select plots to use"));
    dialog.resize(560, 640);
    auto* layout = new QVBoxLayout(&dialog);
    auto* note = new QLabel(QStringLiteral("Untick the plots you do not want in the model. Spreadsheet files are not "
                                           "modified; only the selection used by the workflow changes."),
                            &dialog);
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* table = new QTableWidget(shown, 2, &dialog);
    table->setHorizontalHeaderLabels({QStringLiteral("Use"), QStringLiteral("Plot (row, first column)")});
    table->verticalHeader()->hide();
    table->setAlternatingRowColors(false);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    layout->addWidget(table, 1);

    // This is a reference to the live ticks, so nothing chosen in the dialog may be written to it
    // before OK. The resize only matches the length to the table, with added rows ticked.
    std::vector<bool>& ticks = *state.rowTicks;
    ticks.resize(static_cast<std::size_t>(n), true);
    for (int r = 0; r < shown; ++r) {
        auto* use = new QTableWidgetItem();
        use->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        use->setCheckState(ticks[static_cast<std::size_t>(r)] ? Qt::Checked : Qt::Unchecked);
        table->setItem(r, 0, use);
        // Numbers shown are r + 1, matching the 1-based row range on the page. A row without cells
        // gets its number only.
        const auto& row = state.importedPlots->rows[static_cast<std::size_t>(r)];
        auto* plot = new QTableWidgetItem(
            QStringLiteral("%1   %2").arg(r + 1).arg(row.empty() ? QString() : QString::fromStdString(row.front())));
        plot->setFlags(plot->flags() & ~Qt::ItemIsEditable);
        table->setItem(r, 1, plot);
    }

    auto* buttons = new QHBoxLayout();
    // Works on the listed rows only and relies on column 0 having an item in each of them, which
    // the loop above ensures. The rule receives the current state so that "Invert" can share the
    // code with the two fixed choices.
    const auto setAll = [table](const std::function<Qt::CheckState(Qt::CheckState)>& rule) {
        for (int r = 0; r < table->rowCount(); ++r)
            table->item(r, 0)->setCheckState(rule(table->item(r, 0)->checkState()));
    };
    auto* tickAll = new QPushButton(QStringLiteral("Tick all"), &dialog);
    auto* untickAll = new QPushButton(QStringLiteral("Untick all"), &dialog);
    auto* invert = new QPushButton(QStringLiteral("Invert"), &dialog);
    QObject::connect(tickAll, &QPushButton::clicked, &dialog, [setAll] { setAll([](Qt::CheckState) { return Qt::Checked; }); });
    QObject::connect(untickAll, &QPushButton::clicked, &dialog,
                     [setAll] { setAll([](Qt::CheckState) { return Qt::Unchecked; }); });
    QObject::connect(invert, &QPushButton::clicked, &dialog, [setAll] {
        setAll([](Qt::CheckState s) { return s == Qt::Checked ? Qt::Unchecked : Qt::Checked; });
    });
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    buttons->addWidget(tickAll);
    buttons->addWidget(untickAll);
    buttons->addWidget(invert);
    buttons->addStretch(1);
    buttons->addWidget(box);
    layout->addLayout(buttons);
    // Cancel, or closing the dialog, leaves here before any tick is copied, so the selection stays
    // as it was.
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The dialog and its table live until the function returns, so the check states can still be
    // read after exec().
    for (int r = 0; r < shown; ++r)
        ticks[static_cast<std::size_t>(r)] = table->item(r, 0)->checkState() == Qt::Checked;
    abaRun(state.applySelection);
}

} // namespace tarvik
