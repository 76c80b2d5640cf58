/*
 * Runs two modal dialogs that work on their own widgets and write to the caller's data only after
 * OK. The strata dialog fills a table from the list, lets rows be added, removed and typed over,
 * and reads the list back with tarvikFlowStrataFromTable. The groups dialog makes one check box
 * per row from tarvikFlowMetricGroupDialogRows and copies the ticks back by index. Adding and
 * reading rows need just a table, so both also work without the dialog.
 */
#include "editor/flow_metric_dialogs.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "editor/flow_metric_logic.h"

namespace tarvik {

namespace {

// Six significant digits without trailing zeros: 2.0 shows "2" and 12.3456789 shows "12.3457",
// which is also what reading the table returns.
QString heightText(double value)
{
    return QString::number(value, 'g', 6);
}

QString cellText(const QTableWidget* table, int row, int column)
{
    const QTableWidgetItem* item = table->item(row, column);
    // A cell that was never filled has no item; it reads as empty text, which drops its row.
    return item ? item->text() : QString();
}

// The table takes ownership of the items and deletes any it replaces. The column order of name,
// lower, upper is the one tarvikFlowStrataFromTable reads.
void setRow(QTableWidget* table, int row, const HeightStratum& stratum)
{
    table->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(stratum.name)));
    table->setItem(row, 1, new QTableWidgetItem(heightText(stratum.lower)));
    table->setItem(row, 2, new QTableWidgetItem(heightText(stratum.upper)));
}

} // namespace

void tarvikFlowAddStratumRow(QTableWidget* table)
{
    // Taken before the insert, so it is the index of the new last row: with three rows present the
    // new one is index 3 and named "stratum_4". Its 0 to 2 m pass the check for valid rows as they
    // are.
    const int row = table->rowCount();
    table->insertRow(row);
    setRow(table, row, HeightStratum{"stratum_" + std::to_string(row + 1), 0.0, 2.0});
}

std::vector<HeightStratum> tarvikFlowStrataFromTable(const QTableWidget* table)
{
    std::vector<HeightStratum> strata;
    for (int row = 0; row < table->rowCount(); ++row) {
        bool lowerRead = false;
        bool upperRead = false;
        // Read as "C" numbers: the heights were written that way.
        const double lower = cellText(table, row, 1).trimmed().toDouble(&lowerRead);
        const double upper = cellText(table, row, 2).trimmed().toDouble(&upperRead);
        const QString name = cellText(table, row, 0).trimmed();
        // Rows that fail are left out without a message. An upper height equal to the lower fails,
        // and so does "2,5", as the decimal sign must be a point.
        if (!name.isEmpty() && lowerRead && upperRead && lower < upper)
            strata.push_back(HeightStratum{name.toStdString(), lower, upper});
    }
    return strata;
}

bool tarvikFlowStrataDialog(QWidget* parent, const QString& title, std::vector<HeightStratum>& strata)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setObjectName(QStringLiteral("tarvikFlowStrataDialog"));
    // The layout belongs to the dialog, and the widgets added to it become the dialog's children.
    // They need no delete and live until this function returns.
    auto* layout = new QVBoxLayout(&dialog);
    auto* note = new QLabel(QStringLiteral("Each stratum is a height band. Cell metrics are reported per band, so both "
                                           "Cloud Metrics and Grid Metrics use this same list."));
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* table = new QTableWidget(0, 3);
    table->setObjectName(QStringLiteral("tarvikFlowStrataTable"));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Lower height (m)"), QStringLiteral("Upper height (m)")});
    table->horizontalHeader()->setStretchLastSection(true);
    for (const HeightStratum& stratum : strata) {
        const int row = table->rowCount();
        table->insertRow(row);
        setRow(table, row, stratum);
    }
    layout->addWidget(table);
    auto* rowButtons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Add stratum"));
    add->setObjectName(QStringLiteral("tarvikFlowAddStratum"));
    auto* remove = new QPushButton(QStringLiteral("Remove selected"));
    remove->setObjectName(QStringLiteral("tarvikFlowRemoveStratum"));
    rowButtons->addWidget(add);
    rowButtons->addWidget(remove);
    rowButtons->addStretch(1);
    layout->addLayout(rowButtons);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    QObject::connect(add, &QPushButton::clicked, &dialog, [table] { tarvikFlowAddStratumRow(table); });
    QObject::connect(remove, &QPushButton::clicked, &dialog, [table] {
        // currentRow is -1 when no cell is current. One click removes one row, even if several are
        // selected.
        if (table->currentRow() >= 0)
            table->removeRow(table->currentRow());
    });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    dialog.resize(560, 360);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // exec has only hidden the dialog, so the table can still be read.
    std::vector<HeightStratum> valid = tarvikFlowStrataFromTable(table);
    if (valid.empty()) {
        QMessageBox::warning(parent, QStringLiteral("Height strata"),
                             QStringLiteral("At least one valid stratum is required."));
        return false;
    }
    // The only write to the caller's list. Of three rows, one with lower 5 and upper 2, the other
    // two replace the whole list.
    strata = std::move(valid);
    return true;
}

bool tarvikFlowMetricGroupsDialog(QWidget* parent, bool grid, MetricGroupSettings& groups)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("tarvikFlowMetricGroupsDialog"));
    dialog.setWindowTitle(grid ? QStringLiteral("Grid Metrics - Metric Groups")
                               : QStringLiteral("Cloud Metrics - Metric Groups"));
    auto* form = new QFormLayout(&dialog);
    // Kept for both loops: box i belongs to row i, so rows and boxes must stay in the same order
    // and number.
    const std::vector<FlowMetricGroupRow> rows = tarvikFlowMetricGroupDialogRows(grid);
    std::vector<QCheckBox*> boxes;
    for (const FlowMetricGroupRow& row : rows) {
        auto* box = new QCheckBox;
        // The row holds a pointer to a member, which lets one loop read, and the last one write,
        // whichever flag it names.
        box->setChecked(groups.*row.flag);
        form->addRow(QString::fromUtf8(row.label), box);
        boxes.push_back(box);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    for (std::size_t i = 0; i < rows.size(); ++i)
        groups.*rows[i].flag = boxes[i]->isChecked();
    return true;
}

} // namespace tarvik
