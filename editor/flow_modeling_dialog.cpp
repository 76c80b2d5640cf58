/*
 * Runs the modal editor of a modelling node: it fills widgets from the node, refreshes the
 * dependent lists as sources change, and writes everything back when OK is accepted. The dialog
 * function builds the widgets and keeps those needed later in one struct, whose methods reload the
 * calibration columns and show or hide form rows. Vector files pass through a shared loader that
 * fills a layer box and a field box; the calibration columns are then read for the layer chosen
 * there, so the layer box has to be filled first. Handlers are connected only after this opening
 * fill. The node stays unchanged until the choices pass the refusal check.
 */
#include "editor/flow_modeling_dialog.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "editor/flow_metric_logic.h"
#include "editor/flow_modeling_logic.h"

namespace tarvik {

namespace {

const QString kVectorFilter = QStringLiteral("Vector data (*.shp *.gpkg *.geojson *.json);;All files (*.*)");
const QString kCrsPlaceholder = QStringLiteral("Search or enter EPSG code/name, e.g. EPSG:31982");
// Shown as a disabled row in the predictor list when no upstream names exist.
const QString kNoPredictors =
    QStringLiteral("Connect and configure an upstream Cloud Metrics node to load predictors.");

// Decodes the node's string as UTF-8, the counterpart of the toStdString() calls made when OK
// writes the node.
QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

// Matches the whole text with case. When nothing matches, the current entry stays; in a box that
// has just been filled that is the first one, because Qt makes the first item added to an empty
// box current.
void selectText(QComboBox* combo, const QString& wanted)
{
    const int index = combo->findText(wanted, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

// The choice lives in the check marks alone, so row selection is switched off. The list has no
// parent yet; the form layout it is added to gives it one.
QListWidget* checkList(int minimumHeight)
{
    auto* list = new QListWidget;
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setMinimumHeight(minimumHeight);
    return list;
}

// The item constructor appends to the list and gives it ownership. The flags leave out selection
// and editing, so the only thing a user can change is the mark.
void addCheckItem(QListWidget* list, const QString& name, bool checked)
{
    auto* item = new QListWidgetItem(name, list);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

// Collects names in list order, whatever the order of clicking, so the stored text follows the
// order of the source columns or upstream metrics.
QStringList checkedNames(const QListWidget* list)
{
    QStringList names;
    // The flag test skips rows that are only messages, such as the predictor placeholder, which
    // carries no flags at all.
    for (int i = 0; i < list->count(); ++i)
        if ((list->item(i)->flags() & Qt::ItemIsUserCheckable) && list->item(i)->checkState() == Qt::Checked)
            names << list->item(i)->text();
    return names;
}

// The node stores a choice as its position in the items, so their order must stay fixed, and last
// must be the index of the final item. A stored value out of range goes to the nearest end: with
// last 3, a stored 7 selects 3 and -1 selects 0.
QComboBox* choiceBox(const QStringList& items, int stored, int last)
{
    auto* combo = new QComboBox;
    combo->addItems(items);
    combo->setCurrentIndex(std::clamp(stored, 0, last));
    return combo;
}

QDoubleSpinBox* decimalBox(double low, double high, int decimals, double value, const QString& tip)
{
    auto* box = new QDoubleSpinBox;
    // Range and decimals come before the value, since setValue() limits to the range and rounds to
    // the decimals in force. With Qt's default of two decimals, a stored 0.125 would lose its last
    // digit.
    box->setRange(low, high);
    box->setDecimals(decimals);
    box->setValue(value);
    box->setToolTip(tip);
    return box;
}

// Connected to textChanged, start() restarts a timer that is already running, so a burst of typing
// leads to one timeout, the given interval after the last change. The dialog owns the timer.
QTimer* debounce(QDialog* dialog, int milliseconds)
{
    auto* timer = new QTimer(dialog);
    timer->setSingleShot(true);
    timer->setInterval(milliseconds);
    return timer;
}

// The widgets of the dialog that its reactions read.
struct ModelingWidgets {
    QDialog* dialog = nullptr;
    // The two form layouts are kept because rows are hidden through them, which takes the label
    // away together with its field.
    QFormLayout* calibration = nullptr;
    QComboBox* source = nullptr;
    QWidget* spreadsheetRow = nullptr;
    QLineEdit* spreadsheet = nullptr;
    QComboBox* joinColumn = nullptr;
    QWidget* plotRow = nullptr;
    QLineEdit* plotPath = nullptr;
    QComboBox* plotLayer = nullptr;
    QComboBox* plotId = nullptr;
    QLineEdit* plotCrs = nullptr;
    QLabel* status = nullptr;
    QProgressBar* busy = nullptr;
    QFormLayout* search = nullptr;
    QListWidget* responses = nullptr;
    QComboBox* selection = nullptr;
    QListWidget* predictors = nullptr;
    QDoubleSpinBox* vif = nullptr;
    QDoubleSpinBox* entry = nullptr;
    QDoubleSpinBox* removal = nullptr;
    QComboBox* crossValidation = nullptr;
    QSpinBox* folds = nullptr;
    // Copies of the node's values from the opening of the dialog. They are not updated while it is
    // open, so each reload of the columns starts from the same stored choice.
    std::string storedResponses;
    std::string storedJoinColumn;

    // Rebuilds the response list, and for a spreadsheet also the join box, from the file of the
    // current source. It blocks while the file is read, so the status text and busy bar are set
    // and painted first. An empty path clears both lists without reading and leaves the prompt in
    // the status.
    void loadResponseColumns()
    {
        const int chosen = source->currentIndex();
        const bool fromSpreadsheet = chosen == kFlowSpreadsheetSource;
        const QString path = (fromSpreadsheet ? spreadsheet->text() : plotPath->text()).trimmed();
        if (path.isEmpty())
            status->setText(QStringLiteral("Choose a calibration source to load its attributes."));
        else
            status->setText(fromSpreadsheet ? QStringLiteral("Reading spreadsheet columns...")
                                            : QStringLiteral("Reading polygon attributes..."));
        busy->setVisible(!path.isEmpty());
        // Lets the new status and busy bar appear before the blocking read; clicks and keys are
        // held back meanwhile, so they cannot change the choices halfway through.
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

        QStringList columns;
        if (!path.isEmpty()) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            const QVariant layerData = plotLayer->currentData();
            // The layer box carries each layer's index as item data. An empty box yields an
            // invalid variant, which falls back to layer 0.
            const int layer = layerData.isValid() ? std::max(0, layerData.toInt()) : 0;
            columns = tarvikFlowCalibrationColumns(chosen, path, layer);
            QApplication::restoreOverrideCursor();
        }
        // The stored choice, not the marks clicked before a source switch.
        const QStringList stored = tarvikFlowSplitStoredList(storedResponses);
        const QSet<QString> checked(stored.begin(), stored.end());
        responses->clear();
        {
            const QSignalBlocker block(joinColumn);
            joinColumn->clear();
            // Names are trimmed before they are compared with the stored ones, so padding around a
            // column header does not lose its mark. Stored names that the file does not have get
            // no row.
            for (const QString& column : columns) {
                const QString name = column.trimmed();
                addCheckItem(responses, name, checked.contains(name));
                // Only spreadsheet columns can serve as join column here; for polygons the box
                // stays empty and the ID comes from the plot ID box.
                if (fromSpreadsheet)
                    joinColumn->addItem(name);
            }
            // Has to follow the filling, since it can only pick an entry already in the box.
            selectText(joinColumn, text(storedJoinColumn));
        }
        busy->hide();
        if (!path.isEmpty())
            status->setText(columns.isEmpty()
                                ? QStringLiteral("Unable to read attributes from this file.")
                                : QStringLiteral("Loaded %1 attribute field(s).").arg(columns.size()));
    }

    // Switches between the two sets of calibration rows, then reloads the columns, because the
    // response list belongs to the source now chosen. The hidden source keeps its path, so
    // switching back reads it again.
    void applySourceRows()
    {
        const bool fromSpreadsheet = source->currentIndex() == kFlowSpreadsheetSource;
        calibration->setRowVisible(spreadsheetRow, fromSpreadsheet);
        calibration->setRowVisible(joinColumn, fromSpreadsheet);
        calibration->setRowVisible(plotRow, !fromSpreadsheet);
        calibration->setRowVisible(plotLayer, !fromSpreadsheet);
        calibration->setRowVisible(plotId, !fromSpreadsheet);
        calibration->setRowVisible(plotCrs, !fromSpreadsheet);
        loadResponseColumns();
    }

    // Shows the one row that the chosen method uses: index 2, forward stepwise, leaves the entry
    // significance and hides the predictor list, VIF and removal rows. Hidden widgets keep their
    // values, and OK still stores them.
    void applySelectionRows()
    {
        const int chosen = selection->currentIndex();
        search->setRowVisible(predictors, chosen == 0);
        search->setRowVisible(vif, chosen == 1);
        search->setRowVisible(entry, chosen == 2);
        search->setRowVisible(removal, chosen == 3);
    }
};

} // namespace

// Builds a path field with a browse button and returns the row for a form; the field itself comes
// back through edit. The row owns both widgets, and the caller's layout takes over the row.
QWidget* tarvikFlowFileRow(QWidget* parent, QLineEdit*& edit, const QString& initialPath, const QString& filter)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    edit = new QLineEdit(initialPath, row);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), row);
    layout->addWidget(edit, 1);
    layout->addWidget(browse);
    QLineEdit* line = edit;
    QObject::connect(browse, &QPushButton::clicked, row, [parent, line, filter] {
        const QString chosen = QFileDialog::getOpenFileName(parent, QStringLiteral("Select data"), line->text(), filter);
        // Cancelling the file dialog gives an empty name and leaves the old path. A chosen name
        // goes in through setText(), so it emits textChanged and starts the same delayed reload as
        // typing.
        if (!chosen.isEmpty())
            line->setText(chosen);
    });
    return row;
}

// Refills a layer box and a field box from one vector file, preselecting by the saved names. An
// empty path leaves both boxes empty and the status as it was. It does not refresh the response
// columns; callers that need them do that afterwards.
void tarvikFlowLoadVectorLayers(QLabel* status, QProgressBar* busy, const QString& path, QComboBox* layers,
                                QComboBox* fields, const QString& savedLayer, const QString& savedField,
                                bool showStatus)
{
    // Both boxes stay silent until the function returns. Otherwise clearing and filling the plot
    // layer box would trigger a column reload for each change of its current entry, some of them
    // with a half-filled list.
    const QSignalBlocker blockLayers(layers);
    const QSignalBlocker blockFields(fields);
    layers->clear();
    fields->clear();
    if (path.trimmed().isEmpty())
        return;
    // Stand polygons are loaded with showStatus false, because the status label and busy bar
    // belong to the calibration group.
    if (showStatus) {
        status->setText(QStringLiteral("Reading polygon layers and attributes..."));
        busy->show();
    }
    // Override cursors form a stack, so this call needs exactly one restoreOverrideCursor() after
    // the boxes are filled.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    const FlowVectorLayers read = tarvikFlowReadVectorLayers(path, savedLayer, savedField);
    // The index goes in as item data next to the visible name; loadResponseColumns() reads it back
    // to tell which layer's attributes to list.
    for (int l = 0; l < read.layers.size(); ++l)
        layers->addItem(read.layers[l], l);
    // A negative index means no preselection; the first layer, made current when it was added,
    // then remains. The field index below works the same way.
    if (read.layer >= 0)
        layers->setCurrentIndex(read.layer);
    fields->addItems(read.fields);
    if (read.field >= 0)
        fields->setCurrentIndex(read.field);
    QApplication::restoreOverrideCursor();
    if (showStatus) {
        busy->hide();
        status->setText(read.opened ? QStringLiteral("Loaded %1 attribute field(s).").arg(fields->count())
                                    : QStringLiteral("Unable to read attributes from this file."));
    }
}

// Returns true only when OK was accepted, and only then has the node been changed. The dialog sits
// on the stack and exec() blocks until it closes, which is why the handlers may capture local
// variables by reference.
bool tarvikFlowModelingDialog(QWidget* parent, const WorkflowGraph& graph, WorkflowNode& node)
{
    QDialog dialog(parent);
    dialog.setWindowTitle(node.type == WorkflowTaskType::AreaBasedModeling
                              ? QStringLiteral("TarvikFlow \u2014 Area-based modeling")
                              : QStringLiteral("TarvikFlow \u2014 Pixel-based modeling"));
    dialog.resize(820, 720);
    auto* layout = new QVBoxLayout(&dialog);
    ModelingWidgets w;
    w.dialog = &dialog;
    w.storedResponses = node.response_columns;
    w.storedJoinColumn = node.spreadsheet_join_field;

    auto* enabled = new QCheckBox(QStringLiteral("Enabled \u2014 include this tool when TarvikFlow runs"), &dialog);
    enabled->setObjectName(QStringLiteral("WorkflowNodeEnabled"));
    enabled->setChecked(node.enabled);
    layout->addWidget(enabled);

    auto* inputs = new QGroupBox(QStringLiteral("Connected metric inputs"), &dialog);
    auto* inputsLayout = new QVBoxLayout(inputs);
    auto* inputsText = new QLabel(QStringLiteral("Connect both Cloud Metrics and Grid Metrics upstream. Cloud Metrics "
                                                 "are joined to calibration plots; Grid Metrics receive the fitted "
                                                 "model for mapping."),
                                  inputs);
    inputsText->setWordWrap(true);
    inputsLayout->addWidget(inputsText);
    layout->addWidget(inputs);

    // Calibration data.
    auto* calibrationGroup = new QGroupBox(QStringLiteral("Calibration data \u2014 field responses and model fitting"),
                                           &dialog);
    w.calibration = new QFormLayout(calibrationGroup);
    // The entry order has to agree with kFlowPlotSource and kFlowSpreadsheetSource, since the
    // current index is compared with them and stored in the node.
    w.source = choiceBox({QStringLiteral("Plot polygons (attributes supply field data)"),
                          QStringLiteral("Spreadsheet (join rows to upstream CloudMetrics)")},
                         node.calibration_source, 1);
    w.calibration->addRow(QStringLiteral("Calibration source"), w.source);
    // The call sets w.spreadsheet as well as returning the row, so the path field is usable from
    // here on.
    w.spreadsheetRow = tarvikFlowFileRow(
        &dialog, w.spreadsheet, text(node.calibration_spreadsheet),
        QStringLiteral("Spreadsheets (*.xlsx *.xls *.xlsm *.csv *.tsv *.txt);;Excel (*.xlsx *.xls *.xlsm);;Delimited "
                       "text (*.csv *.tsv *.txt);;All files (*.*)"));
    w.calibration->addRow(QStringLiteral("Spreadsheet"), w.spreadsheetRow);
    w.joinColumn = new QComboBox;
    w.calibration->addRow(QStringLiteral("Spreadsheet / CloudMetrics join ID"), w.joinColumn);
    w.plotRow = tarvikFlowFileRow(&dialog, w.plotPath, text(node.plot_polygon_file), kVectorFilter);
    w.calibration->addRow(QStringLiteral("Plot polygons"), w.plotRow);
    w.plotLayer = new QComboBox;
    w.calibration->addRow(QStringLiteral("Polygon layer"), w.plotLayer);
    w.plotId = new QComboBox;
    w.calibration->addRow(QStringLiteral("Plot ID / CloudMetrics join ID"), w.plotId);
    w.plotCrs = new QLineEdit(text(node.plot_crs));
    w.plotCrs->setPlaceholderText(kCrsPlaceholder);
    w.calibration->addRow(QStringLiteral("Assigned plot CRS"), w.plotCrs);
    w.status = new QLabel(QStringLiteral("Choose a calibration source to load its attributes."));
    w.calibration->addRow(QStringLiteral("Attribute status"), w.status);
    w.busy = new QProgressBar;
    // A range of 0 to 0 makes Qt show a moving busy indicator instead of a percentage, as the
    // length of a read is not known.
    w.busy->setRange(0, 0);
    w.busy->setTextVisible(false);
    w.busy->setFixedHeight(8);
    w.busy->hide();
    w.calibration->addRow(w.busy);
    layout->addWidget(calibrationGroup);

    // Responses and model search.
    auto* searchGroup = new QGroupBox(QStringLiteral("Responses and model search"), &dialog);
    w.search = new QFormLayout(searchGroup);
    w.responses = checkList(120);
    w.search->addRow(QStringLiteral("Response columns"), w.responses);
    // The order is tied to the index tests in applySelectionRows() and to the number stored in the
    // node.
    w.selection = choiceBox({QStringLiteral("Manual selection"), QStringLiteral("VIF elimination"),
                             QStringLiteral("Forward stepwise"), QStringLiteral("Backward stepwise")},
                            node.variable_selection, 3);
    w.search->addRow(QStringLiteral("Variable selection"), w.selection);
    w.predictors = checkList(135);
    const QStringList upstream = tarvikFlowUpstreamMetricNames(graph, node.id);
    // Without upstream names a single message row is shown. It has no flags, so it cannot be
    // ticked and is not counted as a predictor.
    if (upstream.isEmpty()) {
        auto* placeholder = new QListWidgetItem(kNoPredictors, w.predictors);
        placeholder->setFlags(Qt::NoItemFlags);
    } else {
        // Marks are set only on names that are upstream now. A stored predictor that is no longer
        // among them gets no row, so accepting the dialog removes it from the node.
        const QStringList stored = tarvikFlowSplitStoredList(node.predictors);
        for (const QString& name : upstream)
            addCheckItem(w.predictors, name, stored.contains(name));
    }
    w.search->addRow(QStringLiteral("CloudMetrics predictors"), w.predictors);
    // A VIF is never below 1, so the lowest limit offered lies just above that.
    w.vif = decimalBox(1.01, 100.0, 2, node.vif_threshold,
                       QStringLiteral("Repeatedly removes the predictor with the highest VIF until all retained "
                                      "predictors are below this threshold."));
    w.search->addRow(QStringLiteral("VIF threshold"), w.vif);
    w.entry = decimalBox(0.001, 1.0, 3, node.entry_significance,
                         QStringLiteral("Maximum p-value for adding a predictor during forward stepwise selection."));
    // With Qt's default step of 1.0, one click up from 0.05 would jump straight to the maximum of
    // 1.0.
    w.entry->setSingleStep(0.01);
    w.search->addRow(QStringLiteral("Entry significance (\u03b1)"), w.entry);
    w.removal = decimalBox(
        0.001, 1.0, 3, node.removal_significance,
        QStringLiteral("Remove predictors whose p-value exceeds this threshold during backward stepwise selection."));
    w.removal->setSingleStep(0.01);
    w.search->addRow(QStringLiteral("Removal significance (\u03b1)"), w.removal);
    auto* maximum = new QSpinBox;
    maximum->setRange(1, 999);
    // Zero and negative stored counts open as 1, the smallest limit that can be chosen; counts
    // above 999 are cut by the range.
    maximum->setValue(node.max_predictors < 2 ? 1 : node.max_predictors);
    maximum->setToolTip(
        QStringLiteral("Upper limit on retained predictors to control overfitting and computation time."));
    w.search->addRow(QStringLiteral("Maximum predictors"), maximum);
    auto* approach = choiceBox({QStringLiteral("Ordinary Least Squares"), QStringLiteral("Random Forest"),
                                QStringLiteral("k-Nearest Neighbors"), QStringLiteral("Neural Network"),
                                QStringLiteral("Compare all approaches")},
                               node.modeling_approach, 4);
    w.search->addRow(QStringLiteral("Modeling approach"), approach);
    w.crossValidation = choiceBox({QStringLiteral("Leave-one-out"), QStringLiteral("k-fold")}, node.cross_validation, 1);
    w.search->addRow(QStringLiteral("Cross-validation"), w.crossValidation);
    w.folds = new QSpinBox;
    w.folds->setRange(2, 100);
    // A stored count outside the range opens at the nearest limit: 0 becomes 2 and 250 becomes
    // 100.
    w.folds->setValue(std::clamp(node.cv_folds, 2, 100));
    w.search->addRow(QStringLiteral("Folds (k-fold only)"), w.folds);
    layout->addWidget(searchGroup);

    // Stand summaries.
    auto* standGroup = new QGroupBox(QStringLiteral("Stand summaries \u2014 uncertainty and inference"), &dialog);
    standGroup->setCheckable(true);
    standGroup->setChecked(node.stand_summaries);
    auto* standLayout = new QVBoxLayout(standGroup);
    // All stand fields sit in one inner widget, so a single setVisible() folds or unfolds the
    // group when its check box is toggled.
    auto* standContent = new QWidget(standGroup);
    auto* standForm = new QFormLayout(standContent);
    QLineEdit* standPath = nullptr;
    standForm->addRow(QStringLiteral("Stand polygons"),
                      tarvikFlowFileRow(&dialog, standPath, text(node.stand_polygon_file), kVectorFilter));
    auto* standLayer = new QComboBox;
    standForm->addRow(QStringLiteral("Polygon layer"), standLayer);
    auto* standId = new QComboBox;
    standForm->addRow(QStringLiteral("Stand ID / name"), standId);
    auto* standCrs = new QLineEdit(text(node.stand_crs));
    standCrs->setPlaceholderText(kCrsPlaceholder);
    standForm->addRow(QStringLiteral("Assigned stand CRS"), standCrs);
    auto* perHectare =
        new QCheckBox(QStringLiteral("Response is a density per hectare \u2014 also calculate stand totals"));
    perHectare->setChecked(node.density_per_hectare);
    standForm->addRow(perHectare);
    standLayout->addWidget(standContent);
    // The toggled signal is connected further down, so the opening state has to be set by hand.
    standContent->setVisible(node.stand_summaries);
    layout->addWidget(standGroup);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);

    // Opening: the stored layers and fields, then the rows of the choices.
    tarvikFlowLoadVectorLayers(w.status, w.busy, w.plotPath->text(), w.plotLayer, w.plotId,
                               text(node.plot_polygon_layer), text(node.plot_id_field),
                               w.source->currentIndex() == kFlowPlotSource);
    tarvikFlowLoadVectorLayers(w.status, w.busy, standPath->text(), standLayer, standId,
                               text(node.stand_polygon_layer), text(node.stand_id_field), false);
    // Comes after the plot layers are loaded, because it reads the columns of the layer that is
    // current by then.
    w.applySourceRows();
    w.applySelectionRows();
    // The fold count matters only for k-fold, index 1. The field is greyed out rather than hidden,
    // and its value is stored either way.
    w.folds->setEnabled(w.crossValidation->currentIndex() == 1);

    QObject::connect(w.source, &QComboBox::currentIndexChanged, &dialog, [&w] { w.applySourceRows(); });
    // Reading a polygon file blocks the dialog, so the reload waits until the path has been still
    // for 120 ms instead of running for each typed character.
    QTimer* plotTimer = debounce(&dialog, 120);
    QObject::connect(w.plotPath, &QLineEdit::textChanged, plotTimer, qOverload<>(&QTimer::start));
    QObject::connect(plotTimer, &QTimer::timeout, &dialog, [&w] {
        // The saved layer and field belong to the path the node was opened with, so they are not
        // passed on for a changed path.
        tarvikFlowLoadVectorLayers(w.status, w.busy, w.plotPath->text(), w.plotLayer, w.plotId, QString(), QString(),
                                   true);
        // The loader keeps the layer box silent, so its change handler does not run and the
        // columns must be reloaded explicitly.
        w.loadResponseColumns();
    });
    // Reached when the user picks another layer; refills by the loader are blocked and do not come
    // here.
    QObject::connect(w.plotLayer, &QComboBox::currentIndexChanged, &dialog, [&w] { w.loadResponseColumns(); });
    QTimer* spreadsheetTimer = debounce(&dialog, 80);
    QObject::connect(w.spreadsheet, &QLineEdit::textChanged, spreadsheetTimer, qOverload<>(&QTimer::start));
    QObject::connect(spreadsheetTimer, &QTimer::timeout, &dialog, [&w] { w.loadResponseColumns(); });
    QTimer* standTimer = debounce(&dialog, 120);
    QObject::connect(standPath, &QLineEdit::textChanged, standTimer, qOverload<>(&QTimer::start));
    // Stand layers feed no response list, so refilling the two boxes is all that a new stand path
    // needs.
    QObject::connect(standTimer, &QTimer::timeout, &dialog, [&w, standPath, standLayer, standId] {
        tarvikFlowLoadVectorLayers(w.status, w.busy, standPath->text(), standLayer, standId, QString(), QString(),
                                   false);
    });
    QObject::connect(w.selection, &QComboBox::currentIndexChanged, &dialog, [&w] { w.applySelectionRows(); });
    QObject::connect(w.crossValidation, &QComboBox::currentIndexChanged, &dialog,
                     [&w](int index) { w.folds->setEnabled(index == 1); });
    QObject::connect(standGroup, &QGroupBox::toggled, standContent, &QWidget::setVisible);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Gathers the choices, lets tarvikFlowModelingRefusal() judge them, and writes the node only
    // when it returns no message. The steps must keep this order, so that a refused choice leaves
    // no half-written node.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        const QStringList responses = checkedNames(w.responses);
        const QStringList predictors = checkedNames(w.predictors);
        FlowModelingChoice choice;
        choice.source = w.source->currentIndex();
        choice.spreadsheetPath = w.spreadsheet->text();
        choice.joinColumn = w.joinColumn->currentText();
        choice.plotPath = w.plotPath->text();
        choice.plotIdField = w.plotId->currentText();
        // The check receives how many responses and predictors are ticked, not their names.
        choice.responses = static_cast<int>(responses.size());
        choice.variableSelection = w.selection->currentIndex();
        choice.predictors = static_cast<int>(predictors.size());
        const QString refusal = tarvikFlowModelingRefusal(choice);
        if (!refusal.isEmpty()) {
            QMessageBox::warning(&dialog, QStringLiteral("Modeling node"), refusal);
            // Returning without accept() keeps the dialog open with all entries in place, so the
            // user can correct them or still cancel.
            return;
        }
        node.calibration_source = choice.source;
        node.calibration_spreadsheet = w.spreadsheet->text().toStdString();
        node.spreadsheet_join_field = choice.joinColumn.toStdString();
        node.plot_polygon_file = w.plotPath->text().toStdString();
        node.plot_polygon_layer = w.plotLayer->currentText().toStdString();
        node.plot_id_field = choice.plotIdField.toStdString();
        node.plot_crs = w.plotCrs->text().toStdString();
        // The ticked names are stored as one comma-separated text, such as "A,B" for two columns,
        // which tarvikFlowSplitStoredList() takes apart at the next opening.
        node.response_columns = responses.join(QLatin1Char(',')).toStdString();
        node.predictors = predictors.join(QLatin1Char(',')).toStdString();
        node.variable_selection = choice.variableSelection;
        // Thresholds and fold count are stored whichever method is chosen, so values set for one
        // method are still there after switching to another.
        node.vif_threshold = w.vif->value();
        node.entry_significance = w.entry->value();
        node.removal_significance = w.removal->value();
        node.max_predictors = maximum->value();
        node.modeling_approach = approach->currentIndex();
        node.cross_validation = w.crossValidation->currentIndex();
        node.cv_folds = w.folds->value();
        node.stand_polygon_file = standPath->text().toStdString();
        node.stand_polygon_layer = standLayer->currentText().toStdString();
        node.stand_id_field = standId->currentText().toStdString();
        node.stand_crs = standCrs->text().toStdString();
        node.stand_summaries = standGroup->isChecked();
        node.density_per_hectare = perHectare->isChecked();
        node.enabled = enabled->isChecked();
        dialog.accept();
    });
    // Cancel, Escape and closing the window all end as rejected and give false, with the node as
    // it was.
    return dialog.exec() == QDialog::Accepted;
}

} // namespace tarvik
