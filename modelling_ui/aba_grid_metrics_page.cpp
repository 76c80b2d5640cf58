/*
 * Builds the wizard page for the grid metrics and keeps the window's state in step with its
 * widgets. The two buttons lead to the add and clear functions, which replace the shared table,
 * refill the preview, the status text and the coordinate combos, and finish by running the refresh
 * steps. Adding files imports the whole list again, old and new together, and changes nothing in
 * the state if that import fails.
 */
#include "modelling_ui/aba_grid_metrics_page.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "modelling_ui/aba_grid_metrics.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_plot_data_page.h"

namespace tarvik {

namespace {

// The Cauaxi example grid ships without a CRS record; its tables are known
// to be in this system.
const char* const kExampleCrs = "EPSG:31982";

} // namespace

// Has to run before files are added or cleared, since both functions use the page's widgets
// without a null check.
void abaBuildGridMetricsPage(AbaModelingWindow& w)
{
    AbaGridMetricsPage& p = w.gridPage;
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    auto* group = new QGroupBox(QStringLiteral("Study-area metrics"), page);
    auto* form = new QFormLayout(group);
    p.addButton = new QPushButton(QStringLiteral("Add grid metric files..."), group);
    p.statusLabel = new QLabel(QStringLiteral("No files loaded."), group);
    p.statusLabel->setWordWrap(true);
    form->addRow(p.addButton, p.statusLabel);
    p.clearButton = new QPushButton(QStringLiteral("Clear grid files"), group);
    form->addRow(p.clearButton);
    p.xCombo = new QComboBox(group);
    p.yCombo = new QComboBox(group);
    form->addRow(QStringLiteral("X (cell center) column"), p.xCombo);
    form->addRow(QStringLiteral("Y (cell center) column"), p.yCombo);
    layout->addWidget(group);
    p.preview = abaAddPreviewTable(page, layout);
    auto* hint = new QLabel(QStringLiteral("Use the same predictor names and units as the plot table. Table inputs "
                                           "need cell-center X and Y coordinates; raster inputs need one band per "
                                           "metric."),
                            page);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    w.addWizardPage(page, layout);

    // The handlers copy this pointer, so they hold nothing from this function's stack. Passing the
    // window as context ends the connections when it is destroyed.
    AbaModelingWindow* window = &w;
    QObject::connect(p.addButton, &QPushButton::clicked, &w, [window] {
        const QStringList paths = QFileDialog::getOpenFileNames(
            window, QStringLiteral("Import Grid Metrics File(s)"), QString(),
            QStringLiteral("Grid metrics (*.csv *.xlsx *.xls *.tif *.tiff *.img *.asc *.bil);;CSV or Excel (*.csv "
                           "*.xlsx *.xls);;Rasters (*.tif *.tiff *.img *.asc *.bil);;All Files (*.*)"));
        // A cancelled dialog returns an empty list; skipping it avoids importing the existing
        // files again.
        if (!paths.isEmpty())
            abaAddGridMetricFiles(*window, paths);
    });
    QObject::connect(p.clearButton, &QPushButton::clicked, &w, [window] { abaClearGridMetricFiles(*window); });
}

// Returns false after showing a warning, with the earlier files, table and widgets still in place.
bool abaAddGridMetricFiles(AbaModelingWindow& w, const QStringList& paths)
{
    AbaWizardState& state = *w.state;
    // The full list is imported afresh because new files must be checked against the old ones, and
    // a new raster can remove cells from the rows already built. Duplicates are dropped by exact
    // path text, so choosing a loaded file again does not double its rows.
    QStringList all = state.gridMetricFiles + paths;
    all.removeDuplicates();
    tarvik_aba::Table table;
    QString error;
    QString crs;
    if (!abaImportMetricFiles(all, table, error, crs)) {
        abaWarn(w, error);
        return false;
    }
    if (w.outputCrsEdit && w.crsStatusLabel) {
        // Both name parts must occur in the same path, folders included, and one such file in the
        // list is enough.
        bool example = false;
        for (const QString& path : all)
            example = example || (path.contains(QStringLiteral("CAU"), Qt::CaseInsensitive) &&
                                  path.contains(QStringLiteral("grid_metrics_corrected"), Qt::CaseInsensitive));
        // A system read from rasters replaces whatever the field holds, while the example's system
        // only fills an empty field, so a typed entry survives a table import.
        if (!crs.isEmpty()) {
            w.outputCrsEdit->setText(crs);
            w.outputCrsEdit->setToolTip(crs);
            w.crsStatusLabel->setText(QStringLiteral(
                "CRS read from the grid metric rasters. Their coordinate system defines the prediction map."));
        } else if (w.outputCrsEdit->text().trimmed().isEmpty() && example) {
            w.outputCrsEdit->setText(QString::fromLatin1(kExampleCrs));
            w.outputCrsEdit->setToolTip(QString::fromUtf8("EPSG:31982 \u2014 SIRGAS 2000 / UTM zone 22S"));
            w.crsStatusLabel->setText(QString::fromUtf8("CRS assigned for the Cauaxi example grid: EPSG:31982 \u2014 "
                                                        "SIRGAS 2000 / UTM zone 22S. Coordinates are not reprojected."));
        }
    }
    // Stored only after a successful import; otherwise one unreadable file would stay in the list
    // and make every later attempt fail.
    state.gridMetricFiles = all;
    if (w.invalidateUncertainty)
        w.invalidateUncertainty();
    *state.gridMetrics = std::move(table);
    AbaGridMetricsPage& p = w.gridPage;
    abaFillTableWidget(p.preview, *state.gridMetrics);
    p.statusLabel->setText(QStringLiteral("%1 file(s) merged: %2 rows, %3 columns.")
                               .arg(state.gridMetricFiles.size())
                               .arg(state.gridMetrics->rows.size())
                               .arg(state.gridMetrics->columns.size()));
    // The old names go first, so the combo indexes match the columns of the new table. Without a
    // guess a combo stays on the first column, which Qt selects when items are added to an empty
    // combo.
    p.xCombo->clear();
    p.yCombo->clear();
    QStringList columns;
    for (const std::string& name : state.gridMetrics->columns)
        columns << QString::fromStdString(name);
    p.xCombo->addItems(columns);
    p.yCombo->addItems(columns);
    if (const int x = abaGuessCentreColumn(columns, false); x >= 0)
        p.xCombo->setCurrentIndex(x);
    if (const int y = abaGuessCentreColumn(columns, true); y >= 0)
        p.yCombo->setCurrentIndex(y);
    // Comes last, so the steps see the new table and the chosen columns together.
    abaRun(state.refreshSteps);
    return true;
}

// Empties the file list as well as the table, so the next import starts from the newly chosen
// files alone. The output CRS field keeps its text.
void abaClearGridMetricFiles(AbaModelingWindow& w)
{
    AbaWizardState& state = *w.state;
    state.gridMetricFiles.clear();
    if (w.invalidateUncertainty)
        w.invalidateUncertainty();
    *state.gridMetrics = tarvik_aba::Table();
    AbaGridMetricsPage& p = w.gridPage;
    abaFillTableWidget(p.preview, *state.gridMetrics);
    p.xCombo->clear();
    p.yCombo->clear();
    p.statusLabel->setText(QStringLiteral("No files loaded."));
    abaRun(state.refreshSteps);
}

} // namespace tarvik
