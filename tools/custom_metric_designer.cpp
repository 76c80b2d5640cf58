/*
 * Lets the user edit a list of named metric equations in a modal table and hands the result back
 * as one text value. The text passed in and the stored pool for the same context are merged into
 * table rows, and the buttons then work on those rows directly. Rows are read back from the cells
 * whenever they are checked, saved or returned, so an edit needs no separate bookkeeping. OK and
 * the pool save both go through the caller's validator, but OK skips unchecked rows while the save
 * does not. Cancel gives the caller its original text back.
 */
#include "tools/custom_metric_designer.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace tarvik {

namespace {

const char* const kDesignerStyle =
    "QDialog{background:#202327;color:#d9dee5;} QLabel{color:#d9dee5;background:transparent;} "
    "QTableWidget{background:#1c1f23;color:#d8dde4;alternate-background-color:#24282d;gridline-color:#363b41;} "
    "QHeaderView::section{background:#292d32;color:#cfd5dc;border:1px solid #3a4046;padding:5px;} "
    "QLineEdit{background:#1c1f23;color:#d8dde4;border:1px solid #373c42;} "
    "QPushButton{background:#30353b;color:#d9dee5;border:1px solid #464d55;border-radius:3px;padding:6px 10px;} "
    "QPushButton:hover{background:#3a424a;}";

// Shown as rich text, so a literal greater-than sign has to be written as an entity here, and the
// bold tags are rendered rather than printed.
const char* const kDesignerHelp =
    "Create metrics from aggregated metrics or directly from raw point attributes. Raw examples: <b>max(Z)</b>, "
    "<b>mean(ScanAngle)</b>, <b>sum(Z*Intensity)/sum(Intensity)</b>, <b>sqrt(mean(Z^2))</b>. Aggregated examples: "
    "<b>p95-p50</b> and <b>cover*zmean/100</b>. Raw variables: X, Y, Z, HAG, Intensity, ReturnNumber, "
    "NumberOfReturns, Classification, ScanAngle, R, G, B, TreeID. Functions include mean, sum, min, max, sd, var, "
    "median, quantile, count, sqrt, abs, log, exp, pow and clamp. Comparisons such as <b>100*mean(Z &gt; 2)</b> "
    "are supported.";

// A cell that never received an item yields a null pointer, which is read as empty text. Trimming
// means " p95 " and "p95" count as the same entry when rows are validated, saved or joined.
QString cellText(const QTableWidget* table, int row, int column)
{
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text().trimmed() : QString();
}

// The dialog's working state: the table is the only copy of the rows; the
// pool is read once when the dialog is built.
class Designer {
public:
    // The order matters: the table must exist before fillRows adds to it. The click handlers
    // capture this, so the object has to stay at one address while the dialog lives.
    Designer(QWidget* parent, const QString& context, const QString& currentText,
             const CustomMetricValidator& validator)
        : dialog_(parent), context_(context), validator_(validator)
    {
        dialog_.setObjectName(QStringLiteral("CustomMetricDesigner"));
        dialog_.setWindowTitle(context + QStringLiteral(" Custom Metric Designer"));
        dialog_.resize(780, 430);
        dialog_.setStyleSheet(QString::fromLatin1(kDesignerStyle));
        auto* layout = new QVBoxLayout(&dialog_);

        auto* help = new QLabel(QString::fromLatin1(kDesignerHelp), &dialog_);
        help->setWordWrap(true);
        help->setTextFormat(Qt::RichText);
        layout->addWidget(help);

        table_ = new QTableWidget(0, 3, &dialog_);
        table_->setObjectName(QStringLiteral("CustomMetricTable"));
        table_->setHorizontalHeaderLabels(
            {QStringLiteral("Use"), QStringLiteral("Metric name"), QStringLiteral("Equation")});
        table_->horizontalHeader()->setStretchLastSection(true);
        table_->setAlternatingRowColors(true);
        layout->addWidget(table_, 1);

        auto* buttonRow = new QHBoxLayout;
        const auto addButton = [&](const char* text, const char* name) {
            auto* button = new QPushButton(QString::fromLatin1(text), &dialog_);
            button->setObjectName(QString::fromLatin1(name));
            // Push buttons in a QDialog are auto-default unless told otherwise, so pressing Enter
            // could trigger one of these instead of being left to the dialog's own buttons.
            button->setAutoDefault(false);
            buttonRow->addWidget(button);
            return button;
        };
        QPushButton* add = addButton("Add metric", "CustomMetricAdd");
        QPushButton* addRaw = addButton("Add raw example", "CustomMetricAddRaw");
        QPushButton* remove = addButton("Remove", "CustomMetricRemove");
        QPushButton* validate = addButton("Validate", "CustomMetricValidate");
        QPushButton* save = addButton("Save to Pool", "CustomMetricSavePool");
        buttonRow->addStretch(1);
        layout->addLayout(buttonRow);

        status_ = new QLabel(&dialog_);
        status_->setObjectName(QStringLiteral("CustomMetricStatus"));
        status_->setWordWrap(true);
        layout->addWidget(status_);

        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog_);
        layout->addWidget(buttons);

        fillRows(currentText);

        // The starter equation follows the context: exactly "Voxel" gets the raw form mean(Z), and
        // any other context gets the aggregated form p95 - p50. The new row starts checked, so OK
        // will validate it.
        QObject::connect(add, &QPushButton::clicked, &dialog_, [this] {
            const bool voxel = context_ == QStringLiteral("Voxel");
            appendAndFocus({"new_metric", voxel ? "mean(Z)" : "p95 - p50", true});
        });
        QObject::connect(addRaw, &QPushButton::clicked, &dialog_, [this] {
            appendAndFocus({"z_intensity_weighted_mean", "sum(Z*Intensity)/sum(Intensity)", true});
        });
        QObject::connect(remove, &QPushButton::clicked, &dialog_, [this] {
            const int row = table_->currentRow();
            // currentRow() is -1 when no cell is current, for example in an empty table, and the
            // click then does nothing.
            if (row >= 0)
                table_->removeRow(row);
        });
        QObject::connect(validate, &QPushButton::clicked, &dialog_, [this] {
            const int row = table_->currentRow();
            if (row >= 0)
                validateRow(row, true);
        });
        QObject::connect(save, &QPushButton::clicked, &dialog_, [this] { savePool(); });
        // Stops at the first checked row that fails and keeps the dialog open. The first call is
        // silent so that passing rows don't overwrite the status; the second repeats the check
        // only to show the error. Unchecked rows may hold unfinished equations without blocking
        // OK.
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog_, [this] {
            for (int row = 0; row < table_->rowCount(); ++row) {
                if (customMetricRowAt(table_, row).enabled && !validateRow(row, false)) {
                    validateRow(row, true);
                    return;
                }
            }
            dialog_.accept();
        });
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog_, &QDialog::reject);
    }

    QString run(const QString& currentText)
    {
        if (dialog_.exec() != QDialog::Accepted)
            return currentText;
        // Unchecked rows are passed to the join as well, each with its enabled flag.
        std::vector<CustomMetricRow> rows;
        for (int row = 0; row < table_->rowCount(); ++row)
            rows.push_back(customMetricRowAt(table_, row));
        return QString::fromStdString(joinCustomMetricRows(rows));
    }

private:
    // Rows from the current text come first, then the pool rows not already present. A match needs
    // both name and expression: with spread = p95-p50 in the text, an identical pool row is
    // dropped, while spread = p90-p10 is added as a second row of that name. The enabled flag is
    // not compared, so the state from the text wins. Accepted pool rows join the list at once,
    // which also removes duplicates within the pool.
    void fillRows(const QString& currentText)
    {
        std::vector<CustomMetricRow> rows = tarvikParseMetricDefinitions(currentText.toStdString());
        for (CustomMetricRow& pooled : readMetricPool(customMetricPoolPath(), context_.toStdString())) {
            const bool known = std::any_of(rows.begin(), rows.end(), [&](const CustomMetricRow& r) {
                return r.name == pooled.name && r.expression == pooled.expression;
            });
            if (!known)
                rows.push_back(std::move(pooled));
        }
        for (const CustomMetricRow& row : rows)
            addCustomMetricRow(table_, row);
    }

    void appendAndFocus(const CustomMetricRow& row)
    {
        addCustomMetricRow(table_, row);
        // Makes the name cell of the new last row current, so Validate and Remove act on that row
        // next.
        table_->setCurrentCell(table_->rowCount() - 1, 1);
    }

    // A blank name or expression fails without calling the validator, and so does every row when
    // no validator was supplied. The status label changes only when showStatus is set, which lets
    // loops test rows quietly.
    bool validateRow(int row, bool showStatus)
    {
        const CustomMetricRow metric = customMetricRowAt(table_, row);
        std::string error;
        bool ok = false;
        if (!metric.name.empty() && !metric.expression.empty())
            ok = validator_ && validator_(metric.name, metric.expression, error);
        if (showStatus) {
            if (ok) {
                status_->setText(QStringLiteral("Validated: ") + QString::fromStdString(metric.name));
                status_->setStyleSheet(QStringLiteral("color:#248044"));
            } else {
                status_->setText(QStringLiteral("Invalid metric: ") + QString::fromStdString(error));
                status_->setStyleSheet(QStringLiteral("color:#b33"));
            }
        }
        return ok;
    }

    // All or nothing: each row must pass, checked or not, before anything is handed to the pool.
    // An unchecked row with a bad equation therefore blocks this save although OK would accept it.
    // The dialog stays open afterwards.
    void savePool()
    {
        std::vector<CustomMetricRow> rows;
        for (int row = 0; row < table_->rowCount(); ++row) {
            if (!validateRow(row, false)) {
                validateRow(row, true);
                return;
            }
            rows.push_back(customMetricRowAt(table_, row));
        }
        std::string error;
        if (!appendMetricPool(customMetricPoolPath(), context_.toStdString(), rows, error)) {
            status_->setText(QString::fromStdString(error));
            return;
        }
        status_->setText(QStringLiteral("Validated metrics saved to reusable pool."));
        status_->setStyleSheet(QStringLiteral("color:#248044"));
    }

    QDialog dialog_;
    QString context_;
    CustomMetricValidator validator_;
    // The dialog owns both widgets through Qt parenting, so these pointers are never deleted here.
    QTableWidget* table_ = nullptr;
    QLabel* status_ = nullptr;
};

} // namespace

void addCustomMetricRow(QTableWidget* table, const CustomMetricRow& row)
{
    const int index = table->rowCount();
    table->insertRow(index);
    auto* use = new QTableWidgetItem;
    // The editable flag is left out, so this cell offers only its check box and no text entry.
    use->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    use->setCheckState(row.enabled ? Qt::Checked : Qt::Unchecked);
    // setItem hands ownership of each item to the table.
    table->setItem(index, 0, use);
    table->setItem(index, 1, new QTableWidgetItem(QString::fromStdString(row.name)));
    table->setItem(index, 2, new QTableWidgetItem(QString::fromStdString(row.expression)));
}

CustomMetricRow customMetricRowAt(const QTableWidget* table, int row)
{
    CustomMetricRow metric;
    metric.name = cellText(table, row, 1).toStdString();
    metric.expression = cellText(table, row, 2).toStdString();
    const QTableWidgetItem* use = table->item(row, 0);
    // A row without an item in the first column counts as disabled.
    metric.enabled = use && use->checkState() == Qt::Checked;
    return metric;
}

QString showCustomMetricDesigner(QWidget* parent, const QString& context, const QString& currentText,
                                 const CustomMetricValidator& validator)
{
    // The text is used twice: here to fill the table, and in run() as the result when the dialog
    // is cancelled.
    Designer designer(parent, context, currentText, validator);
    return designer.run(currentText);
}

} // namespace tarvik
