/*
 * Applies a fit from the history to the imported grid metrics and presents the result as a map, a
 * value distribution, summary tiles and a GeoTIFF. The chosen model, the X and Y columns and the
 * CRS text feed a readiness check that decides whether Apply is enabled. Apply stores the
 * predicted grid in the shared wizard state, where redrawing and saving reuse it without running
 * the model again. Choosing another model marks that stored grid as not ready until the next
 * Apply. The CRS lives in a hidden line edit that the searchable picker writes to and mirrors.
 */
#include "modelling_ui/aba_map_page.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <ogr_srs_api.h>

#include "modelling/detail/uncertainty_run.h"
#include "modelling/prediction_raster.h"
#include "modelling/table_files.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_prediction_map.h"
#include "runtime/gdal_registration.h"
#include "window/adaptive_tabs.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Zero-based row in the window's rail, so it has to follow any change in the order of the rail
// entries.
constexpr int kGridMetricsRow = 4;
// Handed to predict_grid by abaMapExport; a refusal there comes back as an error text and leaves
// the stored prediction alone.
constexpr std::uint64_t kPredictionCellLimit = 200000000;
const char* const kAmberStyle = "color:#e8bb71;padding:8px;background:#20262c;border-radius:4px;";
const char* const kRedStyle =
    "color:#ffd7d7;padding:8px;background:#4a2222;border:1px solid #b8524f;border-radius:4px;";
const char* const kApplyFirstMessage = "Apply a fitted model to the prediction grid to view results.";

} // namespace

// The list is built on the first call and kept for the life of the program, so the returned
// reference stays valid. An entry pairs the text to show, such as "EPSG:31982 — SIRGAS 2000 / UTM
// zone 22S", with the bare code "EPSG:31982" that is stored as the CRS.
const std::vector<AbaCrsEntry>& abaEpsgCrsEntries()
{
    static const std::vector<AbaCrsEntry> entries = [] {
        std::vector<AbaCrsEntry> list;
        ensure_gdal_registered();
        int count = 0;
        // The array belongs to the caller and is null on failure, in which case the loop is
        // skipped and the list stays empty.
        OSRCRSInfo** infos = OSRGetCRSInfoListFromDatabase("EPSG", nullptr, &count);
        for (int i = 0; infos && i < count; ++i) {
            const OSRCRSInfo* info = infos[i];
            // Vertical, compound, geocentric and 3D geographic systems are left out along with
            // deprecated ones, as the list serves plain X and Y coordinates.
            if (info->bDeprecated || (info->eType != OSR_CRS_TYPE_GEOGRAPHIC_2D && info->eType != OSR_CRS_TYPE_PROJECTED))
                continue;
            const QString code = QStringLiteral("EPSG:") + QString::fromUtf8(info->pszCode);
            list.push_back({code + QString::fromUtf8(" \u2014 ") + QString::fromUtf8(info->pszName), code});
        }
        // Freed only after the loop, because the codes and names read there point into this array;
        // the list holds its own QString copies.
        if (infos)
            OSRDestroyCRSInfoList(infos);
        return list;
    }();
    return entries;
}

namespace {

// Gives an empty text while the page is not built yet, so callers need no check of their own.
QString crsText(const AbaModelingWindow& w)
{
    return w.mapPage.crsText ? w.mapPage.crsText->text() : QString();
}

void showMessages(AbaMapPage& p, const QString& map, const QString& distribution)
{
    p.mapFigure->setMessage(map);
    p.distributionFigure->setMessage(distribution);
}

void resetTiles(AbaMapPage& p)
{
    for (QLabel* tile : p.tiles)
        tile->setText(QStringLiteral("--"));
}

// The indexes follow the caption order in abaBuildMapPage: valid cells, mean, SD, median, min,
// max. A change in one place needs the same change in the other.
void fillTiles(AbaMapPage& p, const tarvik_aba::PredictedGrid& grid)
{
    const AbaPredictionSummary s = abaSummarisePrediction(grid);
    p.tiles[0]->setText(QString::number(grid.count));
    p.tiles[1]->setText(abaNumberText(s.mean));
    p.tiles[2]->setText(abaNumberText(s.sd));
    p.tiles[3]->setText(abaNumberText(s.median));
    p.tiles[4]->setText(abaNumberText(s.min));
    p.tiles[5]->setText(abaNumberText(s.max));
}

// Names must match exactly, including case, and are listed in the model's own order. With no grid
// imported, all of the model's predictors count as missing.
QStringList missingPredictors(const AbaModelingWindow& w, const tarvik_aba::FitReport& fit)
{
    QStringList missing;
    const auto& columns = w.state->gridMetrics->columns;
    for (const std::string& name : fit.predictors)
        if (std::find(columns.begin(), columns.end(), name) == columns.end())
            missing << QString::fromStdString(name);
    return missing;
}

// Compares the names and not the positions, because predict_grid is given the column names; two
// columns with the same name would not count as distinct.
bool xyDistinct(const AbaModelingWindow& w)
{
    const QComboBox* x = w.gridPage.xCombo;
    const QComboBox* y = w.gridPage.yCombo;
    return x && y && x->currentIndex() >= 0 && y->currentIndex() >= 0 && x->currentText() != y->currentText();
}

QString joinNames(const std::vector<std::string>& names)
{
    QStringList list;
    for (const std::string& name : names)
        list << QString::fromStdString(name);
    return list.join(QStringLiteral(", "));
}

// Shows the stored CRS text in the picker. A listed code selects its entry, so "EPSG:31982"
// appears with its full name; a pasted WKT or an unlisted code is shown as typed. Empty text skips
// the search, which leaves the edit field blank with its placeholder.
void syncPickerFromText(AbaMapPage& p)
{
    const QString text = p.crsText->text();
    // The picker only mirrors here; its own signals must not start another round of updates.
    const QSignalBlocker block(p.crsPicker);
    const int index = text.isEmpty() ? -1 : p.crsPicker->findData(text, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        p.crsPicker->setCurrentIndex(index);
    else
        p.crsPicker->setEditText(text);
}

QString initialCrsText(const TarvikMainWindow& main)
{
    // The first loaded source's assignment, its header's CRS, else the stored
    // project CRS; a WKT that names an EPSG system is shown by its code.
    return QString::fromStdString(tarvikNormalizeCrsText(main.projectCrsText().trimmed().toStdString()));
}

} // namespace

// Returns a copy of the history entry, or nothing if no item is selected, the item's data is not a
// number, or the history no longer holds that number.
std::optional<AbaFitHistoryEntry> abaSelectedMappingModel(const AbaModelingWindow& w)
{
    const QComboBox* list = w.mappingModelCombo;
    if (!list || list->currentIndex() < 0)
        return std::nullopt;
    bool ok = false;
    // The item data is the entry's number and not its position, so the lookup does not depend on
    // the combo and the history having the same order.
    const int number = list->currentData().toInt(&ok);
    if (!ok)
        return std::nullopt;
    for (const AbaFitHistoryEntry& entry : *w.state->fitHistory)
        if (entry.number == number)
            return entry;
    return std::nullopt;
}

// Turns whatever stands in the picker's edit field into the text to store. "EPSG:31982 — SIRGAS
// 2000 / UTM zone 22S", "epsg:31982" and "31982" all become "EPSG:31982"; other text, such as a
// WKT, is only trimmed.
QString abaCrsTextFromPicker(const QString& typed)
{
    const QString text = typed.trimmed();
    // Must match the start of the picker's first entry in abaBuildMapPage; otherwise that label
    // would be stored as a CRS.
    if (text.startsWith(QStringLiteral("No CRS selected")))
        return QString();
    // The digits must be followed by white space or the end, so a compound text such as
    // "EPSG:4326+5773" is passed on whole and not cut to its first code.
    static const QRegularExpression epsg(QStringLiteral("^EPSG:(\\d+)(?:\\s|$)"),
                                         QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch m = epsg.match(text); m.hasMatch())
        return QStringLiteral("EPSG:") + m.captured(1);
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    if (digits.match(text).hasMatch())
        return QStringLiteral("EPSG:") + text;
    return text;
}

// Empty text is a case of its own, which abaMappingReadiness settles before it calls this.
bool abaCrsTextRecognised(const QString& text)
{
    return tarvik_aba::detail::parse_crs_text(text.trimmed().toStdString()) != nullptr;
}

// Only the base name is cleaned, so the folder keeps its separators. Folder "D:/out" and base
// "Vol/ha_model_3" give "D:/out/Predicted_Vol_ha_model_3.tif"; an empty base gives
// "Predicted_output.tif".
QString abaPredictionFilePath(const QString& folder, const QString& baseName)
{
    QString base = baseName;
    static const QRegularExpression refused(QStringLiteral("[<>:\"/\\\\|?*]"));
    base.replace(refused, QStringLiteral("_"));
    if (base.isEmpty())
        base = QStringLiteral("output");
    return folder + QLatin1Char('/') + QStringLiteral("Predicted_%1.tif").arg(base);
}

// Works from the passed values alone and touches no widget. It gathers all the issues before
// composing the text, so the user sees everything that blocks Apply at once.
AbaMappingReadiness abaMappingReadiness(const AbaMappingInputs& in)
{
    AbaMappingReadiness r;
    if (!in.modelSelected)
        r.issues << QStringLiteral("Choose a fitted model.");
    if (in.gridRows <= 0)
        r.issues << QStringLiteral("Import gridmetrics.");
    if (!in.missingPredictors.isEmpty())
        r.issues << QStringLiteral("Missing grid predictors: ") + in.missingPredictors.join(QStringLiteral(", ")) +
                        QStringLiteral(". Import these metrics or select/refit a model using available metrics.");
    if (!in.xyDistinct)
        r.issues << QStringLiteral("Choose distinct X and Y cell-center columns on Grid metrics.");
    const QString crs = in.crsText.trimmed();
    // An unset CRS does not block Apply; it leads to the red warning below. Only a text that
    // cannot be parsed is an issue.
    const bool crsOk = crs.isEmpty() || abaCrsTextRecognised(crs);
    if (!crsOk)
        r.issues << QStringLiteral("CRS is not recognized. Select an entry in the searchable CRS dropdown.");
    r.applyEnabled = in.modelSelected && in.modelFitted && in.gridRows > 0 && in.missingPredictors.isEmpty() &&
                     in.xyDistinct && crsOk;
    // Red is kept for one case, an empty CRS with no issue. An empty CRS together with missing
    // grid rows shows the amber list of issues, and "EPSG:31982" without issues shows the amber
    // ready text.
    if (!r.issues.isEmpty() || !crs.isEmpty()) {
        r.styleSheet = QString::fromLatin1(kAmberStyle);
        r.text = r.issues.isEmpty()
                     ? QStringLiteral("Ready to apply the selected model. Grid coordinates must already use the "
                                      "specified CRS.")
                     : QStringLiteral("Cannot apply this model: ") + r.issues.join(QLatin1Char(' '));
    } else {
        r.styleSheet = QString::fromLatin1(kRedStyle);
        r.text = QStringLiteral(
            "<b>Grid CRS is not set.</b> The prediction map, area totals and the uncertainty step all need it. Set "
            "the grid coordinate system in the CRS box above, or import georeferenced grid metric rasters, before "
            "going on to 07 Uncertainty.");
    }
    r.reviewVisible = !r.issues.isEmpty();
    return r;
}

// Mean, SD and median are taken over the valid cells, while min and max are copied from the grid,
// so whoever changes cell values must update those two as well.
AbaPredictionSummary abaSummarisePrediction(const tarvik_aba::PredictedGrid& grid)
{
    AbaPredictionSummary s;
    std::vector<double> values;
    // The shorter of the two lengths bounds the loop, so a mismatch cannot read past either array.
    const std::size_t n = std::min(grid.values.size(), grid.valid.size());
    for (std::size_t i = 0; i < n; ++i)
        if (grid.valid[i] != 0)
            values.push_back(grid.values[i]);
    s.count = static_cast<int>(values.size());
    s.min = grid.min;
    s.max = grid.max;
    if (values.empty()) {
        // Without a valid cell there is nothing to divide by, so the three figures become NaN
        // rather than a misleading zero.
        s.mean = s.sd = s.median = std::numeric_limits<double>::quiet_NaN();
        return s;
    }
    double sum = 0.0;
    double squares = 0.0;
    for (const double v : values) {
        sum += v;
        squares += v * v;
    }
    const double count = static_cast<double>(values.size());
    s.mean = sum / count;
    // This is the population SD, divided by the count. Values 2, 4, 4 and 10 have mean 5 and mean
    // square 34, so the SD is sqrt(34 - 25) = 3. Rounding can push the difference slightly below
    // zero when all values are nearly equal, hence the floor at 0.
    s.sd = std::sqrt(std::max(0.0, squares / count - s.mean * s.mean));
    const std::size_t middle = values.size() / 2;
    // Places just the middle element and leaves the rest unsorted, which is cheaper than a full
    // sort on a large grid. It reorders the local copy and not the grid. For an even count the
    // upper of the two middle values is taken: 1, 3, 5, 7 gives 5.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    s.median = values[middle];
    return s;
}

// Replaces each valid cell v by exp(v), so 0 becomes 1 and 2 becomes about 7.39. It must run
// exactly once on a grid from a log fit, since a second pass would take the exponential again.
// Cells that are not valid keep their stored value.
void abaBackTransformLogPrediction(tarvik_aba::PredictedGrid& grid)
{
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    bool any = false;
    const std::size_t n = std::min(grid.values.size(), grid.valid.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (grid.valid[i] == 0)
            continue;
        const float v = static_cast<float>(std::exp(static_cast<double>(grid.values[i])));
        grid.values[i] = v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        any = true;
    }
    // With no valid cell, lo and hi are still infinite, so the grid keeps its former min and max.
    if (any) {
        grid.min = lo;
        grid.max = hi;
    }
}

// Proposes a path from the response and the model number, for example
// "Predicted_Volume_model_3.tif". It does so only while the path is automatic; typing a path or
// choosing one with Browse clears that flag, and the user's choice is then left alone. Without a
// selected model the current response alone names the file.
void abaUpdatePredictionFileName(AbaModelingWindow& w)
{
    AbaMapPage& p = w.mapPage;
    if (!p.outputPath || !*w.state->predictionPathAutomatic)
        return;
    const QString folder = tarvikAreaBasedModelingFolder(w.mainWindow, QString());
    QString base;
    if (const auto entry = abaSelectedMappingModel(w))
        base = QString::fromStdString(entry->fit->response) + QStringLiteral("_model_") + QString::number(entry->number);
    else if (w.responseCombo)
        base = w.responseCombo->currentText();
    const QSignalBlocker block(p.outputPath);
    p.outputPath->setText(abaPredictionFilePath(folder, base));
}

// Collects the widget and wizard state into AbaMappingInputs, lets abaMappingReadiness decide, and
// puts the outcome on the label and buttons. It does nothing until the page has been built, so a
// refresh may be requested earlier.
void abaRefreshMappingReadiness(AbaModelingWindow& w)
{
    AbaMapPage& p = w.mapPage;
    if (!p.readinessLabel)
        return;
    const auto entry = abaSelectedMappingModel(w);
    const tarvik_aba::Table& grid = *w.state->gridMetrics;
    AbaMappingInputs in;
    in.modelSelected = entry.has_value();
    in.modelFitted = entry && entry->fit && entry->fit->model;
    in.gridRows = static_cast<int>(grid.rows.size());
    if (entry && entry->fit)
        in.missingPredictors = missingPredictors(w, *entry->fit);
    in.xyDistinct = xyDistinct(w);
    in.crsText = crsText(w);
    const AbaMappingReadiness r = abaMappingReadiness(in);
    p.readinessLabel->setStyleSheet(r.styleSheet);
    p.readinessLabel->setText(r.text);
    p.applyButton->setEnabled(r.applyEnabled);
    p.applyButton->setToolTip(r.text);
    p.reviewButton->setVisible(r.reviewVisible);
    // Without a fit the summary label keeps the text it had.
    if (!entry || !entry->fit)
        return;
    const tarvik_aba::FitReport& fit = *entry->fit;
    QString tail;
    if (grid.columns.empty())
        tail = QStringLiteral("\nImport grid metrics to apply this model.");
    else if (!in.missingPredictors.isEmpty())
        tail = QStringLiteral("\nMissing grid metrics: ") + in.missingPredictors.join(QStringLiteral(", "));
    else if (in.xyDistinct)
        tail = QStringLiteral("\nReady to apply this fitted model.");
    else
        tail = QStringLiteral("\nChoose distinct X and Y coordinate columns.");
    // The first call fills %1 to %8 together, and the tail then goes into %9, at the end of the
    // last line.
    p.summaryLabel->setText(
        QString::fromUtf8("%1 | Response: %2%3 | %4 training plots\nPredictors: %5\nCV R\u00b2: %6 | CV RMSE: %7 | "
                          "CV bias: %8%9")
            .arg(entry->label, QString::fromStdString(fit.response),
                 entry->logResponse ? QStringLiteral(" (log fit; output in original units)") : QString(),
                 QString::number(fit.n), joinNames(fit.predictors), abaNumberText(fit.cv_stats.r2),
                 abaNumberText(fit.cv_stats.rmse) + QStringLiteral(" (") +
                     abaRelativeToMeanText(fit.cv_stats.rmse, fit.observed) + QLatin1Char(')'),
                 abaNumberText(fit.cv_stats.bias) + QStringLiteral(" (") +
                     abaRelativeToMeanText(fit.cv_stats.bias, fit.observed) + QLatin1Char(')'))
            .arg(tail));
}

// Paints from the stored grid, so a palette change costs a repaint and no new prediction. Before
// the first Apply, and after a change of model, it returns at once and the message in the figures
// stays.
void abaRedrawPredictionPreview(AbaModelingWindow& w)
{
    AbaMapPage& p = w.mapPage;
    if (!*w.state->predictionReady || !p.mapFigure)
        return;
    const auto entry = abaSelectedMappingModel(w);
    const QString title = entry ? entry->label + QStringLiteral(" | ") + QString::fromStdString(entry->fit->response)
                                : QStringLiteral("Predicted");
    QImage distribution;
    const QImage map = abaPaintPredictionMap(*w.state->prediction, abaPaletteStops(p.paletteCombo->currentIndex()),
                                             title, &distribution, QStringLiteral("Predicted value"));
    p.mapFigure->setFigure(QPixmap::fromImage(map));
    // A null image means no distribution was painted, and the figure keeps what it shows.
    if (!distribution.isNull())
        p.distributionFigure->setFigure(QPixmap::fromImage(distribution));
}

// Predicts, stores, shows and writes, in that order. The result is kept in memory before the
// output path is looked at, so a missing path or a failed write still leaves a map on screen that
// the save button can write elsewhere.
void abaMapExport(AbaModelingWindow& w)
{
    AbaMapPage& p = w.mapPage;
    AbaWizardState& state = *w.state;
    const auto entry = abaSelectedMappingModel(w);
    if (!entry || !entry->fit || !entry->fit->model) {
        abaWarn(w, QStringLiteral("Select a fitted model to apply."));
        return;
    }
    if (state.gridMetrics->columns.empty()) {
        abaWarn(w, QStringLiteral("Import grid metric files on the Grid metrics page first."));
        return;
    }
    // Predicting into a separate grid keeps the earlier stored result intact if the call fails.
    auto grid = std::make_shared<tarvik_aba::PredictedGrid>();
    std::string error;
    if (!tarvik_aba::predict_grid(*state.gridMetrics, w.gridPage.xCombo->currentText().toStdString(),
                                  w.gridPage.yCombo->currentText().toStdString(), entry->fit->predictors,
                                  *entry->fit->model, *grid, error, kPredictionCellLimit)) {
        abaWarn(w, QString::fromStdString(error));
        return;
    }
    // Has to happen before the grid is stored, because the preview, the tiles and the file all
    // read the stored values as original units.
    if (entry->logResponse)
        abaBackTransformLogPrediction(*grid);
    *state.prediction = std::move(*grid);
    *state.predictionReady = true;
    abaRedrawPredictionPreview(w);
    fillTiles(p, *state.prediction);

    const QString path = p.outputPath->text().trimmed();
    if (path.isEmpty()) {
        abaWarn(w, QStringLiteral("Set an output raster path first."));
        return;
    }
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // A typed path may name a folder that does not exist yet.
    QDir().mkpath(QFileInfo(absolute).absolutePath());
    if (!tarvik_aba::write_prediction_geotiff(*state.prediction, absolute.toStdString(),
                                              crsText(w).toStdString(), error)) {
        QMessageBox::warning(&w, QStringLiteral("Map export"), QString::fromStdString(error), QMessageBox::Ok);
        return;
    }
    const bool display = p.displayCheck->isChecked();
    // The short circuit means that the layer is added only if the box is ticked, and the map view
    // is brought up only if adding it succeeded.
    if (display && w.mainWindow.addRasterLayer(absolute, true))
        w.mainWindow.showMapView(false);
    w.mainWindow.appendLog(QStringLiteral("ALS Area-Based Modeling & Mapping: ") + entry->label + QStringLiteral(" (") +
                           QString::fromStdString(entry->fit->response) + QStringLiteral(") predicted raster saved") +
                           (display ? QStringLiteral(" and added to the project: ") : QStringLiteral(": ")) +
                           QDir::toNativeSeparators(absolute));
}

// Writes the stored grid as it is, so values from a log fit are already in original units and must
// not be transformed again. The CRS is read at this moment, so a CRS changed after Apply is the
// one that goes into the file. The caller must have checked predictionReady, as savePredictionMap
// does.
bool abaSavePredictionMapTo(AbaModelingWindow& w, const QString& path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QDir().mkpath(QFileInfo(absolute).absolutePath());
    std::string error;
    if (!tarvik_aba::write_prediction_geotiff(*w.state->prediction, absolute.toStdString(), crsText(w).toStdString(),
                                              error)) {
        QMessageBox::warning(&w, QStringLiteral("Save prediction map"), QString::fromStdString(error),
                             QMessageBox::Ok);
        return false;
    }
    const QString shown = QDir::toNativeSeparators(absolute);
    w.mainWindow.appendLog(QStringLiteral("Area-based prediction map saved as GeoTIFF: %1").arg(shown));
    QMessageBox::information(&w, QStringLiteral("Save prediction map"),
                             QStringLiteral("Prediction map written to:\n") + shown);
    return true;
}

namespace {

void savePredictionMap(AbaModelingWindow& w)
{
    if (!*w.state->predictionReady) {
        QMessageBox::information(&w, QStringLiteral("Save prediction map"),
                                 QStringLiteral("Apply the model to the grid first; the map is written at that point, "
                                                "and this button then re-saves it."));
        return;
    }
    QString suggested = w.mapPage.outputPath->text().trimmed();
    if (suggested.isEmpty())
        suggested = tarvikAreaBasedModelingFolder(w.mainWindow, QString()) +
                    QStringLiteral("/area_based_model_prediction.tif");
    const QString chosen = QFileDialog::getSaveFileName(&w, QStringLiteral("Save prediction map as GeoTIFF"), suggested,
                                                        QStringLiteral("GeoTIFF (*.tif *.tiff)"));
    // An empty name means that the dialog was cancelled. The chosen path is used for this save
    // only; the output path field does not change.
    if (!chosen.isEmpty())
        abaSavePredictionMapTo(w, chosen);
}

// The stored grid belongs to the previous model, so the ready flag is cleared first; redrawing and
// saving then refuse it. The figures and tiles are reset so that they do not show the old model's
// numbers beside the new model's name.
void mappingModelChanged(AbaModelingWindow& w)
{
    AbaMapPage& p = w.mapPage;
    *w.state->predictionReady = false;
    showMessages(p, QStringLiteral("Apply the selected model to generate its prediction map."),
                 QStringLiteral("Apply the selected model to view its prediction distribution."));
    resetTiles(p);
    abaUpdatePredictionFileName(w);
    abaRun(w.state->refreshSteps);
}

} // namespace

// Creates the widgets, publishes the ones that the rest of the window uses, fills in the starting
// CRS and path, and only then connects the signals, so the starting values set off no handlers.
// The grid metrics page must be built earlier, because its X and Y combos are connected at the
// end.
void abaBuildMapPage(AbaModelingWindow& w)
{
    AbaMapPage& p = w.mapPage;
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);

    auto* modelBox = new QGroupBox(QStringLiteral("Model to apply"), page);
    auto* modelLayout = new QVBoxLayout(modelBox);
    p.modelCombo = new QComboBox(modelBox);
    p.modelCombo->setObjectName(QStringLiteral("AbaMappingModel"));
    p.modelCombo->setPlaceholderText(QStringLiteral("Fit a model to select it here"));
    // Ties the width to a fixed number of characters, so a long model label cannot widen the page.
    p.modelCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    p.modelCombo->setMinimumContentsLength(30);
    modelLayout->addWidget(p.modelCombo);
    p.summaryLabel = new QLabel(QStringLiteral("No fitted models yet. Fit a model on the Fit model page."), modelBox);
    p.summaryLabel->setWordWrap(true);
    modelLayout->addWidget(p.summaryLabel);
    layout->addWidget(modelBox);

    p.readinessLabel = new QLabel(page);
    p.readinessLabel->setWordWrap(true);
    p.readinessLabel->setStyleSheet(QString::fromLatin1(kAmberStyle));
    layout->addWidget(p.readinessLabel);
    p.reviewButton = new QPushButton(QStringLiteral("Review grid metrics"), page);
    layout->addWidget(p.reviewButton);

    QHBoxLayout* row = nullptr;
    // abaStrip hands the new strip's layout back through row, so later addWidget calls go to the
    // latest strip.
    layout->addWidget(abaStrip(page, row));
    row->addWidget(new QLabel(QStringLiteral("Color palette"), page));
    p.paletteCombo = new QComboBox(page);
    abaFillPaletteCombo(p.paletteCombo);
    p.paletteCombo->setCurrentIndex(0);
    // Sized for the usual palette names rather than the longest one.
    p.paletteCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    p.paletteCombo->setMinimumContentsLength(16);
    row->addWidget(p.paletteCombo);
    row->addStretch(1);
    // The grid CRS and Apply have a row of their own, so that the page fits
    // the window at its smallest without scrolling sideways.
    layout->addWidget(abaStrip(page, row));
    auto* pickerRow = new QHBoxLayout();
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(0);
    p.crsPicker = new QComboBox(page);
    p.crsPicker->setObjectName(QStringLiteral("AbaCrsPicker"));
    p.crsPicker->setEditable(true);
    // Text typed into the editable combo must not become a new list entry when Enter is pressed.
    p.crsPicker->setInsertPolicy(QComboBox::NoInsert);
    p.crsPicker->setMaxVisibleItems(18);
    p.crsPicker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    p.crsPicker->setMinimumContentsLength(35);
    // The item data is empty, so choosing this entry clears the CRS.
    p.crsPicker->addItem(QString::fromUtf8("No CRS selected \u2014 search EPSG code or name"), QString());
    for (const AbaCrsEntry& entry : abaEpsgCrsEntries())
        p.crsPicker->addItem(entry.text, entry.code);
    // Together these let a search such as "utm" find entries with that word anywhere in the name
    // and list them in a popup.
    p.crsPicker->completer()->setCaseSensitivity(Qt::CaseInsensitive);
    p.crsPicker->completer()->setFilterMode(Qt::MatchContains);
    p.crsPicker->completer()->setCompletionMode(QCompleter::PopupCompletion);
    p.crsPicker->setToolTip(QStringLiteral(
        "Search a code or name, for example 31982, SIRGAS, or UTM. Select the CRS already used by the grid "
        "coordinates. You may also paste a custom WKT. Assigning a CRS does not reproject coordinates."));
    p.crsPicker->lineEdit()->setPlaceholderText(QString::fromUtf8("Search EPSG code or name\u2026"));
    QPalette placeholder = p.crsPicker->lineEdit()->palette();
    placeholder.setColor(QPalette::PlaceholderText, QColor(QStringLiteral("#969fa8")));
    p.crsPicker->lineEdit()->setPalette(placeholder);
    pickerRow->addWidget(p.crsPicker, 1);
    p.crsDropDown = new QToolButton(page);
    p.crsDropDown->setObjectName(QStringLiteral("AbaCrsDropDown"));
    p.crsDropDown->setArrowType(Qt::DownArrow);
    p.crsDropDown->setFixedWidth(28);
    p.crsDropDown->setToolTip(QStringLiteral("Open coordinate reference system list"));
    p.crsDropDown->setAccessibleName(QStringLiteral("Open CRS list"));
    // Taking focus on a click would fire the line edit's editingFinished and store a half-typed
    // search before the list opens.
    p.crsDropDown->setFocusPolicy(Qt::NoFocus);
    pickerRow->addWidget(p.crsDropDown);
    row->addLayout(pickerRow, 1);
    p.applyButton = new QPushButton(QStringLiteral("Apply to Grid (creates raster)..."), page);
    p.applyButton->setEnabled(false);
    p.applyButton->setProperty("primary", true);
    row->addWidget(p.applyButton);

    layout->addWidget(abaStrip(page, row));
    row->addWidget(new QLabel(QStringLiteral("Output raster"), page));
    p.outputPath = new QLineEdit(page);
    row->addWidget(p.outputPath, 1);
    p.browseButton = new QPushButton(QStringLiteral("Browse..."), page);
    row->addWidget(p.browseButton);
    p.saveButton = new QPushButton(QStringLiteral("Save prediction map as GeoTIFF..."), page);
    p.saveButton->setToolTip(QStringLiteral("Write the predicted map that is currently in memory to a GeoTIFF, with "
                                            "the grid CRS and NoData, without re-running the model."));
    row->addWidget(p.saveButton);

    p.crsNote = new QLabel(page);
    p.crsNote->setWordWrap(true);
    layout->addWidget(p.crsNote);
    p.displayCheck = new QCheckBox(QStringLiteral("Display the predicted raster on the 2D map panel"), page);
    p.displayCheck->setChecked(true);
    layout->addWidget(p.displayCheck);

    layout->addWidget(abaStrip(page, row));
    // The value labels are appended in this order, which fillTiles relies on.
    for (const char* caption : {"Valid cells", "Mean", "SD", "Median", "Min", "Max"}) {
        const auto [tile, value] = abaStatTile(page, QString::fromLatin1(caption));
        p.tiles << value;
        row->addWidget(tile);
    }

    p.tabs = new AbaAdaptiveTabs(page);
    // Each figure sits in a card inside its own tab and starts with the message to apply a model
    // first; the label is returned so that the redraw can replace that message.
    const auto addFigure = [&](const QString& title, int minWidth, int minHeight) {
        auto* holder = new QWidget();
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        QFrame* card = abaCardFrame(holder);
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(10, 10, 10, 10);
        auto* label = new AbaFigureLabel(card);
        label->setMinimumSize(minWidth, minHeight);
        label->setMessage(QString::fromLatin1(kApplyFirstMessage));
        cardLayout->addWidget(label);
        holderLayout->addWidget(card);
        abaAddAdaptiveTab(p.tabs, holder, title);
        return label;
    };
    p.mapFigure = addFigure(QStringLiteral("Prediction map"), 500, 340);
    p.distributionFigure = addFigure(QStringLiteral("Value distribution"), 280, 220);
    layout->addWidget(p.tabs, 1);

    // Never shown, yet it holds the CRS text that the readiness check and both GeoTIFF writes
    // read.
    p.crsText = new QLineEdit(page);
    p.crsText->setPlaceholderText(QStringLiteral("Output CRS, e.g. EPSG:31982"));
    p.crsText->hide();
    w.addWizardPage(page, layout);

    // Has to be set before abaUpdatePredictionFileName below, which finds the selected model
    // through this pointer.
    w.mappingModelCombo = p.modelCombo;
    w.outputCrsEdit = p.crsText;
    w.crsStatusLabel = p.crsNote;
    w.refreshMappingReadiness = [window = &w] { abaRefreshMappingReadiness(*window); };

    const QString initial = initialCrsText(w.mainWindow);
    p.crsText->setText(initial);
    p.crsText->setToolTip(initial);
    p.crsNote->setText(initial.isEmpty()
                           ? QStringLiteral("CRS: enter the grid coordinate system, or import georeferenced metric "
                                            "rasters.")
                           : QStringLiteral("CRS inherited from the loaded point cloud. Grid coordinates must use the "
                                            "same CRS; assigning a CRS does not reproject coordinates."));
    // Called directly because textChanged is not connected yet.
    syncPickerFromText(p);
    abaUpdatePredictionFileName(w);

    AbaModelingWindow* window = &w;
    // textChanged also fires for setText, so a CRS set by code updates the picker and the steps
    // just as a user's choice does. An unchanged text emits nothing, which ends the round trip
    // between the two widgets.
    QObject::connect(p.crsText, &QLineEdit::textChanged, &w, [window] {
        syncPickerFromText(window->mapPage);
        abaRun(window->state->refreshSteps);
        // This callback may still be empty, and calling an empty std::function would throw.
        if (window->refreshUncertaintyInputs)
            window->refreshUncertaintyInputs();
    });
    // activated is emitted for a user's choice only, so syncPickerFromText cannot trigger this.
    // The item data holds the bare code, not the displayed name.
    QObject::connect(p.crsPicker, &QComboBox::activated, &w, [window](int index) {
        AbaMapPage& page = window->mapPage;
        page.crsText->setText(page.crsPicker->itemData(index).toString());
    });
    // Covers typed and pasted text, on Enter or on loss of focus. After a choice from the list it
    // yields the same code again, so the second setText changes nothing.
    QObject::connect(p.crsPicker->lineEdit(), &QLineEdit::editingFinished, &w, [window] {
        AbaMapPage& page = window->mapPage;
        page.crsText->setText(abaCrsTextFromPicker(page.crsPicker->currentText()));
    });
    QObject::connect(p.crsDropDown, &QToolButton::clicked, &w, [window] { window->mapPage.crsPicker->showPopup(); });
    QObject::connect(p.paletteCombo, &QComboBox::currentIndexChanged, &w,
                     [window](int) { abaRedrawPredictionPreview(*window); });
    QObject::connect(p.modelCombo, &QComboBox::currentIndexChanged, &w, [window](int) { mappingModelChanged(*window); });
    // textEdited reports typing but not setText, so the automatic file name does not switch itself
    // off.
    QObject::connect(p.outputPath, &QLineEdit::textEdited, &w,
                     [window] { *window->state->predictionPathAutomatic = false; });
    QObject::connect(p.browseButton, &QPushButton::clicked, &w, [window] {
        const QString chosen = QFileDialog::getSaveFileName(window, QStringLiteral("Save Predicted Raster"),
                                                            window->mapPage.outputPath->text(),
                                                            QStringLiteral("GeoTIFF (*.tif)"));
        if (chosen.isEmpty())
            return;
        // setText does not count as an edit by the user, so the automatic flag has to be cleared
        // by hand here.
        window->mapPage.outputPath->setText(chosen);
        *window->state->predictionPathAutomatic = false;
    });
    QObject::connect(p.applyButton, &QPushButton::clicked, &w, [window] { abaMapExport(*window); });
    QObject::connect(p.saveButton, &QPushButton::clicked, &w, [window] { savePredictionMap(*window); });
    QObject::connect(p.reviewButton, &QPushButton::clicked, &w,
                     [window] { window->rail->setCurrentRow(kGridMetricsRow); });
    // The choice of either column affects the check for distinct X and Y, so both refresh the
    // steps.
    for (QComboBox* column : {w.gridPage.xCombo, w.gridPage.yCombo})
        QObject::connect(column, &QComboBox::currentIndexChanged, &w,
                         [window](int) { abaRun(window->state->refreshSteps); });
}

} // namespace tarvik
