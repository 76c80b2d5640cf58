/*
 * Builds the uncertainty page of the modelling window and runs its cycle: collect inputs, check
 * readiness, estimate in the background, show tables and maps, and hand results to the export. The
 * widgets live in the window's uncertaintyPage, while the result, the coverage preview and the
 * request behind the result live in the wizard state. abaUpdateUncertaintyInputs drops outdated
 * results when its input key changes and turns readiness into banner, status and enabled buttons.
 * abaCalculateUncertainty works from a snapshot on a worker thread, then stores a full result or a
 * preview. Invalidation and refresh do nothing until abaBuildUncertaintyPage has created the
 * status label.
 */
#include "modelling_ui/aba_uncertainty_page.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QDoubleSpinBox>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <gdal.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "modelling/detail/uncertainty_run.h"
#include "modelling/regression_model.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_map_page.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_prediction_map.h"
#include "pointcloud/gdal_dataset_closer.h"
#include "runtime/gdal_registration.h"
#include "window/adaptive_tabs.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Rows of the window's rail count from 0 while the page titles count from 1, so page 05 is row 4
// and page 06 is row 5.
constexpr int kGridMetricsRow = 4;
constexpr int kMapRow = 5;
// Index of the polygon entry in the "Summarize by" combo. The same index is passed on as
// stand_source and compared in the table and row logic, so the combo entries cannot be reordered
// without changing this value and the estimator's meaning of it.
constexpr int kPolygonSource = 2;
const char* const kBannerStyle =
    "color:#ffe0b0;background:#4a3520;border:1px solid #b8862f;border-radius:6px;padding:9px;";
const char* const kFirstStatus = "Fit a model and import gridmetrics to begin.";
// First text of entry 0 in the polygon CRS combo. abaLoadStandLayer rewrites that entry for each
// layer, so the code recognises "use the file's CRS" by comparing with the entry's current text,
// not with this constant.
const char* const kUseFileCrs = "Use CRS stored in polygon file";

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// The stored CRS of a stand file's layer (the named one, or the first);
// null when the file does not open, the layer is missing or has none.
std::unique_ptr<OGRSpatialReference> standFileCrs(const QString& path, const QString& layerName)
{
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    GdalDatasetCloser dataset(
        GDALOpenEx(QFile::encodeName(path).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!dataset)
        return nullptr;
    auto* ds = GDALDataset::FromHandle(dataset.get());
    OGRLayer* layer = layerName.isEmpty() ? (ds->GetLayerCount() > 0 ? ds->GetLayer(0) : nullptr)
                                          : ds->GetLayerByName(layerName.toUtf8().constData());
    if (layer == nullptr || layer->GetSpatialRef() == nullptr)
        return nullptr;
    // The layer's reference system belongs to the dataset, which closes when this function
    // returns, so the caller gets its own clone.
    return std::unique_ptr<OGRSpatialReference>(layer->GetSpatialRef()->Clone());
}

// Accepts null so that the result of a failed parse can be passed in directly. A CRS that is
// neither projected nor geographic, such as a local one, is refused as well.
bool projectedOrGeographic(const OGRSpatialReference* srs)
{
    return srs != nullptr && (srs->IsProjected() || srs->IsGeographic());
}

std::optional<AbaFitHistoryEntry> mappingModel(const AbaModelingWindow& w)
{
    return abaSelectedMappingModel(w);
}

// The output CRS field may not exist yet; an absent field reads as empty text, which the readiness
// check treats as a grid without a CRS.
QString outputCrsText(const AbaModelingWindow& w)
{
    return w.outputCrsEdit ? w.outputCrsEdit->text() : QString();
}

// The analytical method works from the coefficient covariance of an ordinary least squares fit, so
// it needs a retained OLS fit whose response was not log-transformed. Everything else, including
// no model at all, is left to the bootstrap.
bool olsAllowed(const std::optional<AbaFitHistoryEntry>& entry)
{
    return entry && entry->fit && entry->fit->spec.kind == tarvik_aba::Ols && !entry->logResponse;
}

// Greys out one combo entry while keeping it in the list, so indices do not shift. It only works
// on a QStandardItemModel, which QComboBox uses by default; with another model it has no effect.
// Disabling does not move the current selection, so callers have to do that themselves.
void setItemEnabled(QComboBox* combo, int index, bool enabled)
{
    if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
        if (QStandardItem* item = model->item(index))
            item->setEnabled(enabled);
}

void setSettingsVisible(AbaUncertaintyPage& p, bool visible)
{
    p.settingsGroup->setVisible(visible);
    p.settingsButton->setText(visible ? QStringLiteral("Hide settings") : QStringLiteral("Show settings"));
}

// The page logs a readiness warning once per change of its text rather than
// at every step refresh, which would flood the log while the user navigates.
void logOnce(AbaModelingWindow& w, QString& last, const QString& line)
{
    // An empty line is remembered too, though not logged. A warning that disappears and later
    // returns is therefore written again, while the same warning on repeated refreshes is not.
    if (line == last)
        return;
    last = line;
    if (!line.isEmpty())
        w.mainWindow.appendLog(line);
}

// Reads the page into one options value, so the run and the later display and export use the
// settings as they were at the start. checkedCrs is the already validated polygon CRS, or empty
// when none was assigned on the page.
tarvik_aba::UncertaintyOptions requestFromPage(const AbaModelingWindow& w, bool coverageOnly,
                                               const QString& checkedCrs)
{
    const AbaUncertaintyPage& p = w.uncertaintyPage;
    const auto entry = mappingModel(w);
    tarvik_aba::UncertaintyOptions r;
    // Combo index 0 is the analytical method and 1 the bootstrap. Any index other than 0 maps to
    // the bootstrap, which does not depend on the model being OLS.
    r.interval_method = p.methodCombo->currentIndex() != 0 ? 1 : 0;
    r.stand_source = p.standSource->currentIndex();
    r.crs = outputCrsText(w).toStdString();
    r.x_column = w.gridPage.xCombo->currentText().toStdString();
    r.y_column = w.gridPage.yCombo->currentText().toStdString();
    r.stand_column = p.standColumn->currentText().toStdString();
    r.polygon_layer = p.polygonLayer->currentText().toStdString();
    r.polygon_id = p.polygonIdField->currentText().toStdString();
    r.stand_file = std::filesystem::path(p.standFile->text().toStdString());
    r.polygon_crs_override = checkedCrs.toStdString();
    // A coverage preview always uses independent stand summaries, whatever the check box says. The
    // box takes effect only for a full calculation.
    r.independent_stand_summaries = coverageOnly || p.independentCheck->isChecked();
    r.coverage_preview_only = coverageOnly;
    // The cluster column comes from the entry's data, not from its visible text, which carries the
    // prefix "Cluster: ". The entry for independent plots stores an empty string, so an empty
    // column name means that plots are resampled one by one.
    r.cluster_column = p.resamplingUnit->currentData().toString().toStdString();
    r.replicates = p.replicates->value();
    r.seed = p.seed->value();
    // The page shows percent and the estimator takes a fraction: 95.0 becomes 0.95.
    // abaUncertaintyStatusText multiplies by 100 again for display.
    r.confidence = p.intervalLevel->value() / 100.0;
    r.log_response = entry && entry->logResponse;
    r.density_per_hectare = p.densityCheck->isChecked();
    return r;
}

// Legend titles indexed by layer number. Their order has to follow the layer combo, because the
// combo's index is used both as the layer to extract and as the position in this list.
const QStringList& layerLegendTitles()
{
    static const QStringList titles = {QStringLiteral("Predicted value"), QStringLiteral("SE (response units)"),
                                       QStringLiteral("Relative SE (%)"), QStringLiteral("Lower limit"),
                                       QStringLiteral("Upper limit"),     QStringLiteral("Outside range")};
    return titles;
}

AbaBoundaryStyle boundaryStyle(const AbaUncertaintyPage& p)
{
    AbaBoundaryStyle style;
    style.outline = p.outlineColor;
    style.fill = p.fillColor;
    style.transparencyPercent = p.transparency->value();
    style.width = p.lineWidth->value();
    return style;
}

} // namespace

// Turns typed or chosen text into a CRS and returns false on empty or unparsable text. srs is
// assigned only after a successful parse, so on failure the caller's object keeps its earlier
// value.
bool abaParseCrsText(const QString& text, OGRSpatialReference& srs)
{
    QString input = text.trimmed();
    if (input.isEmpty())
        return false;
    // A run of four to six digits is taken as an EPSG code, so that "32633" and "WGS 84 / UTM zone
    // 33N (EPSG:32633)" both become "EPSG:32633"; the 84 and the 33 are too short to match. Text
    // without such a run goes to the parser as it was typed, apart from trimmed spaces.
    static const QRegularExpression digits(QStringLiteral("(\\d{4,6})"));
    if (const QRegularExpressionMatch m = digits.match(input); m.hasMatch())
        input = QStringLiteral("EPSG:") + m.captured(1);
    const auto parsed = tarvik_aba::detail::parse_crs_text(input.toStdString());
    if (!parsed)
        return false;
    srs = *parsed;
    // Fixes the coordinate order as easting or longitude first, as GIS files store it. EPSG:4326
    // is officially latitude first, so without this its coordinates would be handled in swapped
    // order.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return true;
}

// Gives a short label for messages: the EPSG code if one is known, otherwise the CRS name,
// otherwise a fixed phrase. The result is never empty, so callers can put it straight into a
// sentence.
QString abaCrsDisplayText(const OGRSpatialReference& srs)
{
    // AutoIdentifyEPSG may write an authority code into the object, so it runs on a copy and the
    // caller's CRS stays as it was.
    OGRSpatialReference copy(srs);
    QuietGdalErrors quiet;
    copy.AutoIdentifyEPSG();
    const char* authority = copy.GetAuthorityName(nullptr);
    const char* code = copy.GetAuthorityCode(nullptr);
    if (authority != nullptr && code != nullptr && QString::fromUtf8(authority).compare(QStringLiteral("EPSG"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("EPSG:") + QString::fromUtf8(code);
    const char* name = copy.GetName();
    if (name != nullptr && *name != '\0')
        return QString::fromUtf8(name);
    return QStringLiteral("an unnamed CRS");
}

// Judges plain input values instead of reading widgets, so the rules stay separate from the page.
// Entries in missing block the run; note and comparison only inform, and gridWithoutCrs reports a
// state in which the run is still allowed. Several problems can be listed at once, since the
// checks do not stop at the first.
AbaUncertaintyReadiness abaUncertaintyReadiness(const AbaUncertaintyInputs& in)
{
    AbaUncertaintyReadiness r;
    if (!in.modelSelected || !in.modelFitted)
        r.missing << QStringLiteral("Select a fitted model on 06 Map & export.");
    if (in.gridRows <= 0)
        r.missing << QStringLiteral("Import gridmetrics on page 05.");
    if (!in.xyDistinct)
        r.missing << QStringLiteral("Choose distinct X and Y cell-center columns on page 05.");
    if (in.modelSelected && !in.missingPredictors.isEmpty())
        r.missing << QStringLiteral("Missing grid predictors: ") + in.missingPredictors.join(QStringLiteral(", ")) +
                         QLatin1Char('.');
    std::shared_ptr<OGRSpatialReference> grid;
    const QString crs = in.outputCrs.trimmed();
    // An empty grid CRS is not an error: grid stays null and only the flag is set. Text that is
    // present but does not give a projected or geographic CRS does block the run.
    if (crs.isEmpty()) {
        r.gridWithoutCrs = true;
    } else {
        grid = tarvik_aba::detail::parse_crs_text(crs.toStdString());
        if (!projectedOrGeographic(grid.get()))
            r.missing << QStringLiteral("Select a valid projected or geographic grid CRS on page 06.");
    }
    // The rest compares the CRS of a polygon file with that of the grid, so it applies only when
    // polygons are the chosen source and a file has been picked.
    if (in.standSource != kPolygonSource || in.standFile.trimmed().isEmpty())
        return r;

    const auto fileCrs = standFileCrs(in.standFile.trimmed(), in.polygonLayer);
    const QString gridText = grid ? abaCrsDisplayText(*grid) : QStringLiteral("an unnamed CRS");
    const QString assigned = in.assignedCrs.trimmed();
    std::unique_ptr<OGRSpatialReference> polygon;
    QString source;
    // An empty field and the untouched first entry both mean "use what the file stores". Any other
    // text is an explicit assignment and takes precedence over the file's own CRS.
    if (assigned.isEmpty() || assigned == in.fileCrsEntryText) {
        if (fileCrs) {
            polygon = std::make_unique<OGRSpatialReference>(*fileCrs);
            source = QStringLiteral("stored in the shapefile");
        } else {
            r.note = QStringLiteral("The stand polygons have no CRS, so they are read in the grid's coordinates.");
        }
    } else {
        auto parsed = std::make_unique<OGRSpatialReference>();
        if (abaParseCrsText(assigned, *parsed)) {
            polygon = std::move(parsed);
            source = QStringLiteral("assigned on this page");
        } else {
            // An unrecognised assignment blocks the run rather than falling back to the file's
            // CRS, because the user has said that the stored one should not be used. The
            // comparison still shows the stored CRS, which helps in deciding whether to clear the
            // field.
            r.missing << QStringLiteral("The assigned polygon CRS \"%1\" is not recognized. Choose one with Select "
                                        "CRS... or clear the field to use the CRS stored in the shapefile.")
                             .arg(assigned);
            if (fileCrs)
                r.comparison = QStringLiteral("Stand polygons: %1 (from the shapefile) | Map grid: %2")
                                   .arg(abaCrsDisplayText(*fileCrs), gridText);
        }
    }
    if (polygon) {
        // The two systems can match only when the grid CRS itself is usable. The test on the grid
        // also keeps a null pointer away from IsSame, since grid is null when its text was empty
        // or did not parse.
        const bool gridUsable = projectedOrGeographic(grid.get());
        const bool match = gridUsable && polygon->IsSame(grid.get());
        const QString polygonText = abaCrsDisplayText(*polygon);
        r.comparison = QStringLiteral("Stand polygons: %1 (%2) | Map grid: %3 | %4")
                           .arg(polygonText, source, gridText,
                                match ? QStringLiteral("the two match.") : QStringLiteral("different coordinate systems."));
        // A mismatch is a note and not a missing item, because the run transforms the polygons in
        // memory. The text asks for the assignment to be checked first: a wrongly declared CRS
        // would be transformed just as readily and place the stands elsewhere.
        if (gridUsable && !match)
            r.note = QStringLiteral(
                         "Check the polygon CRS first. The polygons are being read as %1 and the map grid uses %2, so if "
                         "the shapefile is not really in %1 fix the assignment on this page (or clear the field to use "
                         "the CRS stored in the file), and if the vector is in a different CRS transform it to %2 "
                         "(Tools > Vector > Reproject Vector) so the stands line up with the mapped cells. The run "
                         "transforms the polygons into the map CRS in memory, so it can still proceed.")
                         .arg(polygonText, gridText);
    }
    return r;
}

// Builds the rich text for the banner label. The items can contain column names and CRS text typed
// by the user, so each is escaped; otherwise a "<" in them would be read as markup.
QString abaUncertaintyMissingBanner(const QStringList& missing)
{
    QString html = QStringLiteral("<b>The uncertainty step cannot run yet.</b><ul>");
    for (const QString& item : missing)
        html += QStringLiteral("<li>") + item.toHtmlEscaped() + QStringLiteral("</li>");
    return html + QStringLiteral("</ul>Fix the item(s) above, then come back to 07 Uncertainty.");
}

// Picks the page to open by searching the wording of the readiness items. One match in any item is
// enough, and page 05 wins over page 06: "Import gridmetrics on page 05." gives row 4, while
// "Select a fitted model on 06 Map & export." on its own gives row 5. Rewording the messages in
// abaUncertaintyReadiness can therefore change where the user is taken.
int abaUncertaintyMissingRow(const QStringList& missing)
{
    for (const QString& item : missing)
        for (const char* word : {"page 05", "gridmetrics", "cell-center"})
            if (item.contains(QLatin1String(word), Qt::CaseInsensitive))
                return kGridMetricsRow;
    return kMapRow;
}

QString abaUncertaintyStatusText(const tarvik_aba::UncertaintyResult& result,
                                 const tarvik_aba::UncertaintyOptions& request)
{
    const bool bootstrap = request.interval_method != 0;
    // The values go into a single arg call, which replaces the placeholders in one pass, so a
    // percent sign inside the method name is not mistaken for a placeholder. In "%2%" only the
    // first part is replaced: a confidence of 0.95 prints as "95%". With the page's default of 30
    // replicates a bootstrap run also gets the preliminary hint, which stops at 500.
    QString text =
        QString::fromUtf8("Complete \u00b7 %1 \u00b7 %2% limits \u00b7 %3 plots \u00b7 %4 sampling units \u00b7 %5 / %6 "
                          "successful replicates \u00b7 %7 cells outside predictor ranges%8")
            .arg(qs(result.method), QString::number(request.confidence * 100.0, 'g'),
                 QString::number(result.training_plots), QString::number(result.sampling_units),
                 QString::number(result.successful_replicates), QString::number(result.replicates_attempted),
                 QString::number(result.extrapolated_cells),
                 bootstrap && request.replicates < 500
                     ? QString::fromUtf8(" \u00b7 Preliminary run: use \u2265500 replicates for final results.")
                     : QString());
    // An analytical run has no replicates, so its "0 / 0" part is cut out by exact text. The
    // string here has to stay identical to that piece of the format above, including the separator
    // dot and the spaces.
    if (!bootstrap)
        text.remove(QString::fromUtf8(" \u00b7 0 / 0 successful replicates"));
    return text + QLatin1Char('\n') + qs(result.coverage_report);
}

// Joins the run's own descriptions with fixed caveats as plain text; it is shown with
// setPlainText, so line breaks separate the paragraphs and no escaping is needed. modelLabel
// should be the label saved with the run, because the model selection may have changed since.
QString abaUncertaintyMethodText(const QString& modelLabel, const tarvik_aba::UncertaintyResult& result)
{
    return modelLabel + QStringLiteral("\n\n") + qs(result.coverage_report) + QStringLiteral("\n\nMethod: ") +
           qs(result.method) + QStringLiteral("\nEstimand: ") + qs(result.estimand) +
           QStringLiteral("\n\nArea intervals: ") + qs(result.area_interval) + QStringLiteral("\n\nPixel limits: ") +
           qs(result.pixel_interval) + QStringLiteral("\n\nAssumptions: ") + qs(result.assumptions) +
           QStringLiteral(
               "\n\nThis release provides model-based estimation, not design-based or hybrid survey inference. "
               "Spatial SD describes variability across cells; SE estimates model uncertainty. Totals are only "
               "meaningful for a response measured per hectare. Polygon means include mapped portions only. "
               "Predictors, hyperparameters, and variable selection are held fixed. Bootstrap results do not "
               "guarantee nominal coverage.");
}

QString abaUncertaintyInitialMethodText()
{
    return QStringLiteral(
        "Model-based estimation\n\nOLS uses coefficient covariance. Bootstrap resamples training plots (or complete "
        "clusters) and refits the selected algorithm with its retained predictors and settings. Each replicate is "
        "applied to every mapped cell; uncertainty in the area mean retains covariance from the shared model.\n\n"
        "These methods estimate model-estimation uncertainty conditional on the supplied training data and model. "
        "They do not implement design-based or hybrid survey inference, prediction intervals for realized totals, "
        "spatial residual covariance, field/allometry error, predictor error, or uncertainty from variable "
        "selection. Use independent representative sampling units; repeated plots require a suitable cluster ID. "
        "Bootstrap intervals, particularly for k-NN, need coverage validation.\n\nChoose an untransformed OLS fit "
        "for analytical expected-response intervals. Log-model maps show exponentiated fitted values without an "
        "arithmetic-mean retransformation correction.");
}

// Polygon hectares and unmapped hectares are filled in only for single stands from a polygon
// source. Row 0 stands for the whole mapped area, not for one polygon, so its last two numbers
// stay not-a-number and appear as a dash, as they do for a stand with no polygon area.
std::vector<double> abaUncertaintyAreaRow(const tarvik_aba::StandSummary& a, int row, int standSource)
{
    return abaUncertaintyAreaNumbers(a, standSource == kPolygonSource && row > 0 && a.polygon_ha > 0.0);
}

// Seven significant digits, not seven decimals: 12.3456789 becomes 12.34568, and 12345678 becomes
// 1.234568e+07. Values that do not apply arrive as not-a-number and are shown as a dash.
QString abaUncertaintyCellText(double value)
{
    return std::isfinite(value) ? QString::number(value, 'g', 7) : QString::fromUtf8("\u2014");
}

// Paints one layer of one area and, when boundaries is given, draws the stand outlines on top. A
// null image means there is nothing to show, either because the area index is out of range or
// because the layer has no valid cells; the page then shows a message instead. With preview set,
// the layer argument is ignored and layer 0 is painted, whatever the layer combo says.
QImage abaPaintUncertaintyMap(const tarvik_aba::UncertaintyResult& result, int layer, int area,
                              const QList<QColor>& palette, const QString& title, bool preview,
                              const AbaBoundaryStyle* boundaries)
{
    if (area < 0 || static_cast<std::size_t>(area) >= result.stands.size())
        return {};
    const int quantity = preview ? 0 : layer;
    const tarvik_aba::PredictedGrid raster =
        tarvik_aba::uncertainty_layer(result, quantity, static_cast<std::size_t>(area));
    if (raster.count <= 0)
        return {};
    const int legend = std::clamp(quantity, 0, static_cast<int>(layerLegendTitles().size()) - 1);
    QImage image = abaPaintPredictionMap(raster, palette, title, nullptr, layerLegendTitles()[legend]);
    if (!boundaries || result.stand_outlines.empty())
        return image;
    const QRectF frame = abaPredictionMapFrame(raster);
    // Without a frame there is no scale for placing the outlines, so the map is returned without
    // them.
    if (frame.isNull())
        return image;
    // Pixels per map unit, used for both directions, so the frame must keep the raster's
    // proportions. x0 and y0 are centers of cells, hence the half cell taken off to reach the
    // outer edge. With 100 columns of 20 m in a frame 500 pixels wide the scale is 0.25; if x0 is
    // 1010, the west edge is 1000 and x = 1400 lies 100 pixels from the left.
    const double s = frame.width() / (raster.cols * raster.dx);
    const double west = raster.x0 - raster.dx / 2.0;
    const double south = raster.y0 - raster.dy / 2.0;
    const auto toFigure = [&](double x, double y) {
        // Image rows grow downwards while northings grow upwards, so the distance from the south
        // edge is subtracted from the bottom of the frame.
        return QPointF(frame.left() + (x - west) * s, frame.top() + frame.height() - (y - south) * s);
    };
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Stands can reach beyond the mapped raster; clipping keeps their outlines out of the title
    // and the legend.
    painter.setClipRect(frame);
    QColor fill = boundaries->fill;
    // Transparency is the opposite of alpha: 100 percent gives alpha 0, so only the outline is
    // visible, and 25 percent gives 0.75.
    fill.setAlphaF(std::clamp(1.0 - boundaries->transparencyPercent / 100.0, 0.0, 1.0));
    const QPen pen(boundaries->outline, boundaries->width, Qt::SolidLine);
    const std::string& wanted = result.stands[static_cast<std::size_t>(area)].name;
    for (const tarvik_aba::StandOutline& stand : result.stand_outlines) {
        // Area 0 is the whole mapped area and shows every outline. For other areas outlines are
        // matched by name, so all polygons that share the stand's name are drawn together.
        if (area != 0 && stand.name != wanted)
            continue;
        QPainterPath path;
        // With the odd-even rule a ring inside another ring becomes a hole. The rings therefore
        // have to go into one path; filling them one at a time would cover the holes.
        path.setFillRule(Qt::OddEvenFill);
        for (const auto& ring : stand.rings) {
            if (ring.empty())
                continue;
            path.moveTo(toFigure(ring.front().first, ring.front().second));
            for (std::size_t i = 1; i < ring.size(); ++i)
                path.lineTo(toFigure(ring[i].first, ring[i].second));
            path.closeSubpath();
        }
        painter.fillPath(path, fill);
        painter.strokePath(path, pen);
    }
    // The legend sample lies outside the map frame, so clipping must end before it is drawn. Its
    // position is given in fixed figure coordinates and depends on the layout that
    // abaPaintPredictionMap produces.
    painter.setClipping(false);
    painter.setPen(pen);
    painter.drawLine(QPointF(720, 525), QPointF(744, 525));
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSizeF(9);
    painter.setFont(font);
    painter.setPen(abaChartInkColor());
    painter.drawText(QPointF(750, 530), QStringLiteral("Stand boundary"));
    return image;
}

// Drops the result and the preview together with everything shown from them, and opens the
// settings again. It has to run whenever an input of the calculation changes, so that figures and
// exports never go with settings that did not produce them. Before the page is built there is
// nothing to clear, and the null status label ends the call.
void abaInvalidateUncertainty(AbaModelingWindow& w)
{
    AbaUncertaintyPage& p = w.uncertaintyPage;
    if (!p.statusLabel)
        return;
    setSettingsVisible(p, true);
    p.methodText->setPlainText(abaUncertaintyInitialMethodText());
    w.state->uncertaintyResult->reset();
    w.state->coveragePreview->reset();
    p.exportButton->setEnabled(false);
    p.areaTable->setRowCount(0);
    {
        // Clearing the combo changes its index, which is connected to the repaint. Signals are
        // held back here so that the map receives only the message set below.
        const QSignalBlocker block(p.areaCombo);
        p.areaCombo->clear();
    }
    p.map->setMessage(QStringLiteral("Calculate uncertainty for the current inputs."));
    p.statusLabel->setText(QStringLiteral("Inputs changed. Calculate uncertainty to update results."));
}

// Shows only the settings that the chosen source and method use: the ID column for source 1, the
// file row for polygons and rasters, the layer, field and CRS rows for polygons, and the bootstrap
// row for method 1. Hidden rows keep their values.
void abaUpdateStandRows(AbaModelingWindow& w)
{
    AbaUncertaintyPage& p = w.uncertaintyPage;
    const int s = p.standSource->currentIndex();
    p.form->setRowVisible(p.standColumn, s == 1);
    p.form->setRowVisible(p.standFileRow, s == 2 || s == 3);
    p.form->setRowVisible(p.polygonLayer, s == kPolygonSource);
    p.form->setRowVisible(p.polygonIdField, s == kPolygonSource);
    p.form->setRowVisible(p.polygonCrsRow, s == kPolygonSource);
    p.form->setRowVisible(p.independentCheck, s == kPolygonSource);
    p.form->setRowVisible(p.bootstrapRow, p.methodCombo->currentIndex() == 1);
    // The preview needs the same inputs as the calculation, so its button follows the calculate
    // button. That button has to be updated before this function is called, as
    // abaUpdateUncertaintyInputs does by calling it last.
    p.coverageButton->setEnabled(s == kPolygonSource && p.calculateButton->isEnabled() &&
                                 !w.state->uncertaintyRunning);
}

// Brings the page in line with the model, grid and CRS chosen on the other pages. It runs in a
// fixed order: drop outdated results, refill the combos that depend on the inputs, settle the
// allowed method, then judge readiness from the values that are now current. Repeated calls with
// unchanged inputs keep the results.
void abaUpdateUncertaintyInputs(AbaModelingWindow& w)
{
    AbaUncertaintyPage& p = w.uncertaintyPage;
    AbaWizardState& state = *w.state;
    if (!p.statusLabel)
        return;
    const auto entry = mappingModel(w);
    const int number = entry ? entry->number : -1;
    const tarvik_aba::Table& grid = *state.gridMetrics;
    QStringList columns;
    for (const std::string& c : grid.columns)
        columns << qs(c);
    // A text fingerprint of the inputs from other pages, for example "3|X, Y,
    // zq95|1200|X|Y|EPSG:32633", with a control character between column names instead of the
    // comma so that names containing commas stay distinct. It holds the column names and the row
    // count but not the cell values.
    const QString key = QString::number(number) + QLatin1Char('|') + columns.join(QChar(0x1f)) + QLatin1Char('|') +
                        QString::number(grid.rows.size()) + QLatin1Char('|') + w.gridPage.xCombo->currentText() +
                        QLatin1Char('|') + w.gridPage.yCombo->currentText() + QLatin1Char('|') + outputCrsText(w);
    if (key != state.uncertaintyInputKey) {
        abaInvalidateUncertainty(w);
        state.uncertaintyInputKey = key;
        // Refilling the combo would report index changes that the page treats as edited settings.
        // The old choice is read before the clear and put back if the new grid still has a column
        // of exactly that name; otherwise the first column becomes current.
        const QSignalBlocker block(p.standColumn);
        const QString shown = p.standColumn->currentText();
        p.standColumn->clear();
        p.standColumn->addItems(columns);
        const int again = p.standColumn->findText(shown, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (again >= 0)
            p.standColumn->setCurrentIndex(again);
    }
    // Only a different model resets the resampling unit and the preferred method. A refresh for
    // the same model leaves the user's choice of method alone, so switching an OLS model to the
    // bootstrap lasts until another model is chosen.
    if (number != state.uncertaintyModelNumber) {
        state.uncertaintyModelNumber = number;
        {
            const QSignalBlocker block(p.resamplingUnit);
            p.resamplingUnit->clear();
            p.resamplingUnit->addItem(QStringLiteral("Independent plots"), QString());
            // Cluster choices come from the model's training table and not from the grid, because
            // the bootstrap resamples training plots.
            if (entry && entry->fit)
                for (const std::string& c : entry->fit->training.columns)
                    p.resamplingUnit->addItem(QStringLiteral("Cluster: ") + qs(c), qs(c));
        }
        p.methodCombo->setCurrentIndex(olsAllowed(entry) ? 0 : 1);
    }
    if (!olsAllowed(entry)) {
        // The selection moves to the bootstrap before the analytical entry is disabled, since
        // disabling an entry does not deselect it.
        if (p.methodCombo->currentIndex() == 0)
            p.methodCombo->setCurrentIndex(1);
        setItemEnabled(p.methodCombo, 0, false);
    } else {
        setItemEnabled(p.methodCombo, 0, true);
    }
    const QString crs = outputCrsText(w);
    p.modelLabel->setText(entry ? QStringLiteral("Model inherited from 06 Map & export: ") + entry->label +
                                      QStringLiteral("\nResponse: ") + qs(entry->fit->response) +
                                      QStringLiteral(" | Grid CRS: ") + crs
                                : QStringLiteral("No fitted model selected. Choose a retained model on Map & export."));

    AbaUncertaintyInputs in;
    in.modelSelected = entry.has_value();
    in.modelFitted = entry && entry->fit && entry->fit->model;
    in.gridRows = static_cast<int>(grid.rows.size());
    const QComboBox* x = w.gridPage.xCombo;
    const QComboBox* y = w.gridPage.yCombo;
    in.xyDistinct = x->currentIndex() >= 0 && y->currentIndex() >= 0 && x->currentText() != y->currentText();
    // Predictor names must match grid columns exactly, including case: a model trained on "zq95"
    // reports it as missing when the grid only has "ZQ95".
    if (entry && entry->fit)
        for (const std::string& name : entry->fit->predictors)
            if (std::find(grid.columns.begin(), grid.columns.end(), name) == grid.columns.end())
                in.missingPredictors << qs(name);
    in.outputCrs = crs;
    in.standSource = p.standSource->currentIndex();
    in.standFile = p.standFile->text();
    in.polygonLayer = p.polygonLayer->currentText();
    in.assignedCrs = p.polygonCrs->currentText();
    // The current text of entry 0 is passed along because it changes with the loaded layer.
    // Readiness needs it to tell the default entry from an assigned CRS.
    in.fileCrsEntryText = p.polygonCrs->itemText(0);
    const AbaUncertaintyReadiness r = abaUncertaintyReadiness(in);

    logOnce(w, p.lastGridLog,
            r.gridWithoutCrs ? QStringLiteral("ABA uncertainty: the grid has no CRS, so its coordinates are taken as "
                                              "metres and the stand polygons are used as they are.")
                             : QString());
    logOnce(w, p.lastNoteLog, r.note.isEmpty() ? QString() : QStringLiteral("ABA uncertainty: ") + r.note);

    // Kept in the state so that the button asking what is missing can show the same list later
    // without judging the inputs again.
    state.uncertaintyMissing = r.missing;
    p.calculateButton->setEnabled(r.missing.isEmpty() && !state.uncertaintyRunning);
    p.calculateButton->setToolTip(r.missing.isEmpty() ? QString()
                                                      : QStringLiteral("Before the uncertainty can run, ") +
                                                            r.missing.join(QLatin1Char(' ')));
    if (!r.missing.isEmpty()) {
        p.banner->setText(abaUncertaintyMissingBanner(r.missing));
        p.banner->show();
        p.missingButton->show();
        p.statusLabel->setText(QStringLiteral("Waiting for the item(s) listed above."));
    } else {
        // A complete result keeps its own status line: the report and the
        // user read the run's figures there, not the readiness text.
        if (!state.uncertaintyResult->has_value()) {
            QString status = QStringLiteral("Ready: the fitted model and the grid inputs are available.");
            if (!r.comparison.isEmpty())
                status += QLatin1Char('\n') + r.comparison;
            if (!r.note.isEmpty())
                status += QLatin1Char('\n') + r.note;
            // A coverage preview has a status line of its own, just as a full result does, so the
            // readiness text is written only when neither exists.
            if (!state.coveragePreview->has_value())
                p.statusLabel->setText(status);
        }
        if (r.note.isEmpty()) {
            p.banner->hide();
        } else {
            p.banner->setText(QStringLiteral("<b>Coordinate reference systems differ.</b> ") + r.note.toHtmlEscaped());
            p.banner->show();
        }
        p.missingButton->hide();
    }
    // Comes last because the coverage button takes its state from the calculate button set above.
    abaUpdateStandRows(w);
}

// Stores the chosen path and, for polygons, lists the file's layers. Setting the text signals a
// change, which drops earlier results. A file that cannot be opened leaves the layer and field
// lists empty, and the status line says so.
void abaSetStandFile(AbaModelingWindow& w, const QString& path)
{
    AbaUncertaintyPage& p = w.uncertaintyPage;
    p.standFile->setText(path);
    {
        // Clearing the layer combo would otherwise start abaLoadStandLayer with an empty layer
        // name and report changes that the user did not make.
        const QSignalBlocker blockLayers(p.polygonLayer);
        const QSignalBlocker blockFields(p.polygonIdField);
        p.polygonLayer->clear();
        p.polygonIdField->clear();
    }
    if (p.standSource->currentIndex() != kPolygonSource)
        return;
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    GdalDatasetCloser dataset(
        GDALOpenEx(QFile::encodeName(path).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!dataset) {
        p.statusLabel->setText(QStringLiteral("Could not read this polygon file."));
        return;
    }
    auto* ds = GDALDataset::FromHandle(dataset.get());
    QStringList names;
    for (int i = 0; i < ds->GetLayerCount(); ++i)
        names << QString::fromUtf8(ds->GetLayer(i)->GetName());
    // The dataset is closed before the names are added, because adding them starts
    // abaLoadStandLayer, which opens the same file itself.
    dataset.reset();
    // Adding the first name makes it current, which loads its fields.
    p.polygonLayer->addItems(names);
}

// Fills the ID field list for the current layer and writes the layer's own CRS into entry 0 of the
// CRS combo. It runs when the layer index changes. If the file or layer cannot be found, the field
// list stays empty and entry 0 keeps its earlier text.
void abaLoadStandLayer(AbaModelingWindow& w)
{
    AbaUncertaintyPage& p = w.uncertaintyPage;
    {
        const QSignalBlocker block(p.polygonIdField);
        p.polygonIdField->clear();
    }
    ensure_gdal_registered();
    QuietGdalErrors quiet;
    GdalDatasetCloser dataset(GDALOpenEx(QFile::encodeName(p.standFile->text()).constData(),
                                         GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!dataset)
        return;
    OGRLayer* layer = GDALDataset::FromHandle(dataset.get())->GetLayerByName(p.polygonLayer->currentText().toUtf8().constData());
    if (layer == nullptr)
        return;
    // Replaces the text of entry 0 in place instead of inserting an entry, so the index that means
    // "file CRS" stays 0 and a choice further down the list is not disturbed.
    p.polygonCrs->setItemText(0, layer->GetSpatialRef() != nullptr
                                     ? QStringLiteral("Use file CRS: ") + abaCrsDisplayText(*layer->GetSpatialRef())
                                     : QString::fromUtf8("No CRS in file \u2014 choose an assigned CRS"));
    QStringList fields;
    OGRFeatureDefn* definition = layer->GetLayerDefn();
    for (int i = 0; i < definition->GetFieldCount(); ++i)
        fields << QString::fromUtf8(definition->GetFieldDefn(i)->GetNameRef());
    p.polygonIdField->addItems(fields);
    // A field named "UT" in any case is chosen as the stand ID if there is one; the first such
    // field wins. Without it the first field of the layer stays selected.
    for (int i = 0; i < fields.size(); ++i)
        if (fields[i].compare(QStringLiteral("UT"), Qt::CaseInsensitive) == 0) {
            p.polygonIdField->setCurrentIndex(i);
            break;
        }
}

// Works from the list saved by the last refresh. The box closes before the rail moves, so the user
// reads the reasons first and then lands on the page picked by abaUncertaintyMissingRow.
void abaShowMissingUncertaintyInputs(AbaModelingWindow& w)
{
    const QStringList& missing = w.state->uncertaintyMissing;
    if (missing.isEmpty())
        return;
    QString text;
    for (const QString& item : missing)
        text += QStringLiteral("- ") + item + QLatin1Char('\n');
    text += QStringLiteral("\nTaking you to the page that fixes this.");
    QMessageBox::information(&w, QStringLiteral("Uncertainty is waiting for"), text, QMessageBox::Ok);
    w.rail->setCurrentRow(abaUncertaintyMissingRow(missing));
}

// Draws the map for the current area, layer and style without calculating anything. A full result
// takes precedence over a preview. With neither of them, or with no area selected, the map is left
// as it is, so the message set by an invalidation stays visible.
void abaPaintUncertaintyPreview(AbaModelingWindow& w)
{
    AbaUncertaintyPage& p = w.uncertaintyPage;
    const AbaWizardState& state = *w.state;
    const bool full = state.uncertaintyResult->has_value();
    const tarvik_aba::UncertaintyResult* result =
        full ? &**state.uncertaintyResult : (state.coveragePreview->has_value() ? &**state.coveragePreview : nullptr);
    const int area = p.areaCombo->currentIndex();
    if (result == nullptr || area < 0)
        return;
    const QString title = (full ? p.layerCombo->currentText() : QStringLiteral("Coverage preview")) +
                          QString::fromUtf8(" \u00b7 ") + p.areaCombo->currentText();
    const AbaBoundaryStyle style = boundaryStyle(p);
    // The null image covers both an unknown area and a layer without valid cells. The negative
    // index of an empty layer combo is raised to 0 before it is passed on.
    const QImage image =
        abaPaintUncertaintyMap(*result, std::max(0, p.layerCombo->currentIndex()), area,
                               abaPaletteStops(p.paletteCombo->currentIndex()), title, !full,
                               p.boundariesCheck->isChecked() ? &style : nullptr);
    if (image.isNull()) {
        p.map->setMessage(QStringLiteral("No valid cells for this area or layer."));
        return;
    }
    p.map->setFigure(QPixmap::fromImage(image));
}

// Shows a full result: table, area list, status, method text and map. It reads the request and the
// model label saved with the run and not the page's widgets, so the hidden columns and the texts
// belong to the figures shown.
void abaUncertaintySummaryText(AbaModelingWindow& w)
{
    AbaUncertaintyPage& p = w.uncertaintyPage;
    const AbaWizardState& state = *w.state;
    if (!state.uncertaintyResult->has_value())
        return;
    const tarvik_aba::UncertaintyResult& result = **state.uncertaintyResult;
    const tarvik_aba::UncertaintyOptions& request = state.uncertaintyRequest;
    setSettingsVisible(p, false);
    p.areaTable->setRowCount(static_cast<int>(result.stands.size()));
    // The blocker lasts until the function ends, so neither filling the combo nor selecting the
    // first area repaints the map. The one explicit call at the end does that.
    const QSignalBlocker block(p.areaCombo);
    p.areaCombo->clear();
    for (std::size_t i = 0; i < result.stands.size(); ++i) {
        const int row = static_cast<int>(i);
        const tarvik_aba::StandSummary& area = result.stands[i];
        p.areaCombo->addItem(qs(area.name));
        p.areaTable->setItem(row, 0, new QTableWidgetItem(qs(area.name)));
        const std::vector<double> values = abaUncertaintyAreaRow(area, row, request.stand_source);
        // Column 0 holds the name, so value c goes to column c + 1: the mean, value 2, lands in
        // column 3. The 13 values fill columns 1 to 13 and must stay in the order of the table's
        // headers.
        for (std::size_t c = 0; c < values.size(); ++c) {
            auto* item = new QTableWidgetItem(abaUncertaintyCellText(values[c]));
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            p.areaTable->setItem(row, static_cast<int>(c) + 1, item);
        }
    }
    // Totals make sense only for a response per hectare, so columns 10 and 11 are hidden
    // otherwise. Columns 12 and 13 hold polygon areas and appear only when polygons were the
    // source. The cells are filled in either case.
    p.areaTable->setColumnHidden(10, !request.density_per_hectare);
    p.areaTable->setColumnHidden(11, !request.density_per_hectare);
    p.areaTable->setColumnHidden(12, request.stand_source != kPolygonSource);
    p.areaTable->setColumnHidden(13, request.stand_source != kPolygonSource);
    p.statusLabel->setText(abaUncertaintyStatusText(result, request));
    p.methodText->setPlainText(abaUncertaintyMethodText(state.uncertaintyModelLabel, result));
    p.exportButton->setEnabled(true);
    p.exportEveryButton->setEnabled(true);
    p.areaCombo->setCurrentIndex(0);
    abaPaintUncertaintyPreview(w);
}

namespace {

// What the worker hands back in one piece. It travels by shared pointer, so a large result is not
// copied on its way out of the future. error is shown when ok is false.
struct Outcome {
    bool ok = false;
    tarvik_aba::UncertaintyResult result;
    std::string error;
};

} // namespace

// Runs the estimation on a worker thread while a local event loop keeps the window responsive, and
// returns only when the run has ended. coverageOnly asks for the preview, which is stored apart
// from full results and cannot be exported. The running flag stops a second call from starting
// while this loop is handling events.
void abaCalculateUncertainty(AbaModelingWindow& w, bool coverageOnly)
{
    AbaUncertaintyPage& p = w.uncertaintyPage;
    AbaWizardState& state = *w.state;
    const auto entry = mappingModel(w);
    if (!entry || !entry->fit || state.uncertaintyRunning)
        return;

    // Stays empty when the file's own CRS is to be used. An assigned text goes through the same
    // digit rule as in abaParseCrsText, so both accept the same input. The check comes before the
    // invalidation below, so a rejected CRS leaves the earlier results in place.
    QString checked;
    const QString assigned = p.polygonCrs->currentText().trimmed();
    if (!assigned.isEmpty() && assigned != p.polygonCrs->itemText(0)) {
        static const QRegularExpression digits(QStringLiteral("(\\d{4,6})"));
        const QRegularExpressionMatch m = digits.match(assigned);
        const QString candidate = m.hasMatch() ? QStringLiteral("EPSG:") + m.captured(1) : assigned;
        if (!tarvik_aba::detail::parse_crs_text(candidate.toStdString())) {
            QMessageBox::warning(&w, QStringLiteral("Uncertainty"),
                                 QStringLiteral("The assigned polygon CRS \"%1\" is not a recognized coordinate "
                                                "reference system. Choose one with Select CRS..., or clear the field "
                                                "to use the CRS stored in the shapefile.")
                                     .arg(assigned),
                                 QMessageBox::Ok);
            return;
        }
        checked = candidate;
    }
    // Request, model, grid and label are taken before the invalidation and before the worker
    // starts. The worker sees only these copies and the shared model, so later changes to the page
    // or the state cannot reach it.
    const tarvik_aba::UncertaintyOptions request = requestFromPage(w, coverageOnly, checked);
    const std::shared_ptr<const tarvik_aba::FitReport> fit = entry->fit;
    const tarvik_aba::Table grid = *state.gridMetrics;
    const QString label = entry->label;

    abaInvalidateUncertainty(w);
    state.uncertaintyRunning = true;
    p.calculateButton->setEnabled(false);
    p.coverageButton->setEnabled(false);

    // Shared between the threads: the GUI sets cancel and the worker writes the progress. Both are
    // held by shared pointer, so they live as long as either side still needs them.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto progressValue = std::make_shared<std::atomic<int>>(0);
    QProgressDialog dialog(QStringLiteral("Calculating uncertainty. Cancel stops after the current fit."),
                           QStringLiteral("Cancel"), 0, 100, &w);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setMinimumDuration(0);
    // Without these two settings the dialog would reset and hide itself on reaching 100, although
    // the worker may still be finishing. It is closed explicitly once the future is done.
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    QTimer tick;
    // Widgets may only be touched from the GUI thread, so the worker leaves a number and this
    // timer copies it into the dialog every 100 ms.
    QObject::connect(&tick, &QTimer::timeout, &dialog, [&dialog, progressValue] { dialog.setValue(progressValue->load()); });
    const auto cancelled = QObject::connect(&dialog, &QProgressDialog::canceled, &dialog, [cancel] { *cancel = true; });
    // Closing the modelling window also asks the run to stop, because the local loop below would
    // otherwise keep waiting for the whole calculation.
    const auto closed = QObject::connect(&w, &QDialog::finished, &dialog, [cancel] { *cancel = true; });
    QFutureWatcher<std::shared_ptr<Outcome>> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(QtConcurrent::run([fit, grid, request, cancel, progressValue] {
        auto outcome = std::make_shared<Outcome>();
        // Called by the estimator with a fraction from its progress: 0.5 is stored as 50. The
        // return value is the way back, where false tells the estimator to stop, so cancelling
        // takes effect at its next progress call.
        const tarvik_aba::UncertaintyProgress progress = [cancel, progressValue](double fraction) {
            progressValue->exchange(static_cast<int>(fraction * 100.0));
            return !cancel->load();
        };
        outcome->ok = tarvik_aba::estimate_uncertainty(*fit, grid, request, outcome->result, outcome->error, progress);
        return outcome;
    }));
    dialog.show();
    tick.start(100);
    // The finished signal may already have been delivered by now. A quit sent to a loop that is
    // not running is lost, so entering the loop in that case would wait for a signal that does not
    // come again.
    if (!watcher.isFinished())
        loop.exec();
    tick.stop();
    // QProgressDialog emits canceled when it is closed. Both connections therefore go before the
    // close; otherwise every completed run would set the cancel flag and be thrown away below.
    QObject::disconnect(cancelled);
    QObject::disconnect(closed);
    dialog.close();
    const std::shared_ptr<Outcome> outcome = watcher.result();

    // The flag is cleared first so that the refresh can enable the buttons again. The refresh
    // comes before the result is stored because it may invalidate, which would erase a result
    // stored earlier; it also rewrites the status line, which is set again below.
    state.uncertaintyRunning = false;
    abaUpdateUncertaintyInputs(w);
    // The cancel flag counts even if the estimator finished successfully, so a run that the user
    // cancelled at the last moment is dropped and not shown.
    if (!outcome->ok || cancel->load()) {
        p.statusLabel->setText(cancel->load() ? QStringLiteral("Calculation cancelled. No results exported.")
                                              : QStringLiteral("Calculation failed: ") + qs(outcome->error));
        return;
    }
    if (!coverageOnly) {
        // The request and the label are saved with the result they belong to. The table, the
        // method text and the export read them from here.
        state.uncertaintyRequest = request;
        state.uncertaintyModelLabel = label;
        *state.uncertaintyResult = std::move(outcome->result);
        abaUncertaintySummaryText(w);
        return;
    }
    *state.coveragePreview = std::move(outcome->result);
    {
        // Filling the combo and selecting area 0 must not repaint; the map is drawn once at the
        // end, after its tab has been brought to the front.
        const QSignalBlocker block(p.areaCombo);
        p.areaCombo->clear();
        for (const tarvik_aba::StandSummary& area : (*state.coveragePreview)->stands)
            p.areaCombo->addItem(qs(area.name));
        p.areaCombo->setCurrentIndex(0);
    }
    p.statusLabel->setText(qs((*state.coveragePreview)->coverage_report) +
                           QStringLiteral("\nPreview only. Calculate uncertainty to obtain SE and intervals."));
    p.tabs->setCurrentIndex(1);
    abaPaintUncertaintyPreview(w);
}

// Collects the last full result with the request and label of its run, while the area, the
// boundary style and the mapping model are those selected now. The result is passed as a pointer
// into the state, valid for the length of this call, and is null when there is no full result. On
// success message receives the new folder's path, otherwise the reason.
bool abaExportUncertainty(AbaModelingWindow& w, const QString& folder, QString& message)
{
    const AbaWizardState& state = *w.state;
    AbaUncertaintyExport e;
    e.result = state.uncertaintyResult->has_value() ? &**state.uncertaintyResult : nullptr;
    e.request = state.uncertaintyRequest;
    e.modelLabel = state.uncertaintyModelLabel;
    e.gridFiles = state.gridMetricFiles;
    e.mappingModel = mappingModel(w);
    e.areaIndex = std::max(0, w.uncertaintyPage.areaCombo->currentIndex());
    e.boundaries = boundaryStyle(w.uncertaintyPage);
    return abaExportUncertaintyFolder(e, folder, message);
}

void abaExportUncertaintyResultsTo(AbaModelingWindow& w, const QString& folder)
{
    QString message;
    if (abaExportUncertainty(w, folder, message))
        w.uncertaintyPage.statusLabel->setText(
            QStringLiteral("Exported area summary CSV, six GeoTIFF layers, and method.json to ") + message);
    else
        QMessageBox::warning(&w, QStringLiteral("Uncertainty export"), message, QMessageBox::Ok);
}

// Exports the areas one after another, each into its own numbered sub-folder such as "01_Stand_A"
// for the first area named "Stand A". A failure is recorded and the loop goes on, so one bad area
// does not cost the others. The summary lists how many succeeded and why the rest did not.
void abaExportUncertaintyPerAreaTo(AbaModelingWindow& w, const QString& folder)
{
    AbaUncertaintyPage& p = w.uncertaintyPage;
    if (!w.state->uncertaintyResult->has_value())
        return;
    const int remembered = std::max(0, p.areaCombo->currentIndex());
    const std::vector<tarvik_aba::StandSummary>& areas = (*w.state->uncertaintyResult)->stands;
    const int count = static_cast<int>(areas.size());
    int exported = 0;
    QStringList failures;
    for (int i = 0; i < count; ++i) {
        const QString name = qs(areas[static_cast<std::size_t>(i)].name);
        const QString sub = QDir(folder).filePath(abaUncertaintyAreaFolderName(i, name));
        QDir().mkpath(sub);
        // abaExportUncertainty takes its area from this combo, so the loop has to move the
        // selection. Each step also repaints the map, and the user's own selection is put back
        // after the loop.
        p.areaCombo->setCurrentIndex(i);
        QString message;
        if (abaExportUncertainty(w, sub, message))
            ++exported;
        else
            failures << QStringLiteral("%1: %2").arg(abaUncertaintyCleanAreaName(name), message);
    }
    p.areaCombo->setCurrentIndex(remembered);
    // The folder and the failure text are put in by one two-argument call. With separate calls a
    // "%4" inside the folder path would be replaced by the failure text.
    p.statusLabel->setText(QStringLiteral("Exported %1 of %2 area(s) to %3%4")
                               .arg(exported)
                               .arg(count)
                               .arg(QDir::toNativeSeparators(folder),
                                    failures.isEmpty() ? QString()
                                                       : QStringLiteral(" - failed: ") + failures.join(QStringLiteral("; "))));
    if (!failures.isEmpty())
        QMessageBox::warning(&w, QStringLiteral("Uncertainty export"),
                             QStringLiteral("Some areas could not be exported:\n%1").arg(failures.join(QLatin1Char('\n'))),
                             QMessageBox::Ok);
}

// Creates the widgets, adds the page to the window and connects the signals, in that order: while
// the widgets are filled with defaults nothing is connected, so no invalidation or repaint runs on
// a half-built page. The order of combo entries, table columns and tabs matters, because other
// functions address them by index.
void abaBuildUncertaintyPage(AbaModelingWindow& w)
{
    AbaUncertaintyPage& p = w.uncertaintyPage;
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);

    // abaStrip points row at the layout of the strip it has just created, so the same variable is
    // used again for each further button row.
    QHBoxLayout* row = nullptr;
    layout->addWidget(abaStrip(page, row));
    p.modelLabel = new QLabel(page);
    p.modelLabel->setWordWrap(true);
    row->addWidget(p.modelLabel, 1);
    p.settingsButton = new QPushButton(QStringLiteral("Hide settings"), page);
    row->addWidget(p.settingsButton);

    p.settingsGroup = new QGroupBox(QStringLiteral("Study area && estimation"), page);
    p.form = new QFormLayout(p.settingsGroup);
    p.standSource = new QComboBox(p.settingsGroup);
    p.standSource->addItems({QStringLiteral("Entire mapped area"), QStringLiteral("Gridmetrics stand-ID column"),
                             QStringLiteral("Stand polygons (Shapefile / GeoPackage)"),
                             QStringLiteral("Aligned stand-ID raster")});
    p.form->addRow(QStringLiteral("Summarize by"), p.standSource);
    p.standColumn = new QComboBox(p.settingsGroup);
    p.form->addRow(QStringLiteral("Stand-ID column"), p.standColumn);
    QHBoxLayout* fileRow = nullptr;
    p.standFileRow = abaStrip(p.settingsGroup, fileRow);
    p.standFile = new QLineEdit(p.standFileRow);
    p.standFile->setReadOnly(true);
    fileRow->addWidget(p.standFile, 1);
    p.browseButton = new QPushButton(QString::fromUtf8("Browse\u2026"), p.standFileRow);
    fileRow->addWidget(p.browseButton);
    p.form->addRow(QStringLiteral("Stand file"), p.standFileRow);
    p.polygonLayer = new QComboBox(p.settingsGroup);
    p.form->addRow(QStringLiteral("Polygon layer"), p.polygonLayer);
    p.polygonIdField = new QComboBox(p.settingsGroup);
    p.form->addRow(QStringLiteral("Stand ID / name field"), p.polygonIdField);
    QHBoxLayout* crsRow = nullptr;
    p.polygonCrsRow = abaStrip(p.settingsGroup, crsRow);
    p.polygonCrs = new QComboBox(p.polygonCrsRow);
    p.polygonCrs->setEditable(true);
    // Typed text stays in the edit field and does not become a list entry. That is why the code
    // reads the assigned CRS from currentText and not from the entry's data.
    p.polygonCrs->setInsertPolicy(QComboBox::NoInsert);
    p.polygonCrs->setMaxVisibleItems(18);
    p.polygonCrs->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    p.polygonCrs->setMinimumContentsLength(25);
    p.polygonCrs->addItem(QString::fromLatin1(kUseFileCrs), QString());
    for (const AbaCrsEntry& entry : abaEpsgCrsEntries())
        p.polygonCrs->addItem(entry.text, entry.code);
    // An editable combo owns a completer, so this must come after setEditable. Matching anywhere
    // in the text lets a code or a part of a name find its entry.
    p.polygonCrs->completer()->setCaseSensitivity(Qt::CaseInsensitive);
    p.polygonCrs->completer()->setFilterMode(Qt::MatchContains);
    p.polygonCrs->setToolTip(QStringLiteral("Assign the CRS of existing polygon coordinates if missing or incorrect. "
                                            "Original file is unchanged. Boundaries are transformed into the grid CRS "
                                            "in memory."));
    crsRow->addWidget(p.polygonCrs, 1);
    p.selectCrsButton = new QPushButton(QString::fromUtf8("Select CRS\u2026"), p.polygonCrsRow);
    p.selectCrsButton->setObjectName(QStringLiteral("SelectPolygonCrs"));
    p.selectCrsButton->setMinimumWidth(105);
    p.selectCrsButton->setToolTip(QStringLiteral("Open the searchable coordinate-system list; type an EPSG code or "
                                                 "CRS name to filter it"));
    crsRow->addWidget(p.selectCrsButton);
    p.form->addRow(QStringLiteral("Assigned polygon CRS"), p.polygonCrsRow);
    p.independentCheck = new QCheckBox(
        QStringLiteral("Independent stand summaries (allow overlap; do not sum overlapping totals)"), p.settingsGroup);
    p.independentCheck->setChecked(true);
    p.form->addRow(p.independentCheck);
    p.methodCombo = new QComboBox(p.settingsGroup);
    p.methodCombo->addItems({QStringLiteral("OLS analytical covariance"),
                             QString::fromUtf8("Bootstrap \u2014 refit selected model")});
    p.form->addRow(QStringLiteral("Uncertainty method"), p.methodCombo);
    QHBoxLayout* bootRow = nullptr;
    p.bootstrapRow = abaStrip(p.settingsGroup, bootRow);
    bootRow->addWidget(new QLabel(QStringLiteral("Replicates"), p.bootstrapRow));
    p.replicates = new QSpinBox(p.bootstrapRow);
    // The default favours quick runs; below 500 replicates abaUncertaintyStatusText marks a
    // bootstrap result as preliminary.
    p.replicates->setRange(20, 5000);
    p.replicates->setValue(30);
    p.replicates->setToolTip(QStringLiteral("30 replicates is the default for interactive work. Increase it when a "
                                            "more stable final interval is required."));
    bootRow->addWidget(p.replicates);
    bootRow->addWidget(new QLabel(QStringLiteral("Seed"), p.bootstrapRow));
    p.seed = new QSpinBox(p.bootstrapRow);
    p.seed->setRange(0, 2147483647);
    p.seed->setValue(42);
    bootRow->addWidget(p.seed);
    bootRow->addWidget(new QLabel(QStringLiteral("Resampling unit"), p.bootstrapRow));
    p.resamplingUnit = new QComboBox(p.bootstrapRow);
    // Placeholder until a model is known. abaUpdateUncertaintyInputs rebuilds the list with the
    // training columns of the selected model.
    p.resamplingUnit->addItem(QStringLiteral("Independent plots"), QString());
    bootRow->addWidget(p.resamplingUnit, 1);
    p.form->addRow(QStringLiteral("Bootstrap settings"), p.bootstrapRow);
    p.intervalLevel = new QDoubleSpinBox(p.settingsGroup);
    p.intervalLevel->setRange(80.0, 99.9);
    p.intervalLevel->setDecimals(1);
    p.intervalLevel->setValue(95.0);
    p.intervalLevel->setSuffix(QStringLiteral(" %"));
    p.form->addRow(QStringLiteral("Interval level"), p.intervalLevel);
    p.densityCheck = new QCheckBox(
        QString::fromUtf8("Response is a density per hectare \u2014 also calculate totals"), p.settingsGroup);
    p.densityCheck->setToolTip(QString::fromUtf8("Enable for quantities such as Mg/ha or m\u00b3/ha. Do not enable for "
                                                 "height, percentages, or other non-additive attributes."));
    p.form->addRow(p.densityCheck);
    layout->addWidget(p.settingsGroup);

    layout->addWidget(abaStrip(page, row));
    p.coverageButton = new QPushButton(QStringLiteral("Check coverage && preview"), page);
    row->addWidget(p.coverageButton);
    p.calculateButton = new QPushButton(QStringLiteral("Calculate uncertainty"), page);
    p.calculateButton->setProperty("primary", true);
    row->addWidget(p.calculateButton, 1);
    p.exportButton = new QPushButton(QString::fromUtf8("Export results\u2026"), page);
    // Export stays off until abaUncertaintySummaryText has shown a full result; a coverage preview
    // does not enable it.
    p.exportButton->setEnabled(false);
    row->addWidget(p.exportButton);
    p.exportEveryButton = new QPushButton(QString::fromUtf8("Export every area\u2026"), page);
    p.exportEveryButton->setEnabled(false);
    p.exportEveryButton->setToolTip(
        QStringLiteral("Write the six uncertainty GeoTIFF layers, the area table and the method record for every "
                       "stand, each in its own folder, so a per-stand product set can be delivered without switching "
                       "areas by hand."));
    row->addWidget(p.exportEveryButton);

    p.statusLabel = new QLabel(QString::fromLatin1(kFirstStatus), page);
    p.statusLabel->setWordWrap(true);
    layout->addWidget(p.statusLabel);
    p.banner = new QLabel(page);
    p.banner->setWordWrap(true);
    p.banner->setStyleSheet(QString::fromLatin1(kBannerStyle));
    p.banner->hide();
    layout->addWidget(p.banner);
    layout->addWidget(abaStrip(page, row));
    p.missingButton = new QPushButton(QStringLiteral("What is missing? Take me there"), page);
    p.missingButton->hide();
    row->addWidget(p.missingButton);
    row->addStretch(1);

    p.tabs = new AbaAdaptiveTabs(page);
    {
        auto* tab = new QWidget();
        auto* tabLayout = new QVBoxLayout(tab);
        auto* note = new QLabel(QStringLiteral("Area means are weighted by valid mapped area. Spatial SD describes cell "
                                               "variation; variance and SE describe uncertainty in the area mean. "
                                               "Polygon boundaries use fractional cell areas. Unmapped polygon area "
                                               "is excluded."),
                                tab);
        note->setWordWrap(true);
        tabLayout->addWidget(note);
        // One name column plus the 13 numbers of abaUncertaintyAreaNumbers. The headers follow the
        // order of those numbers, and columns 10 to 13 are hidden by index, so a new column has to
        // be worked into all three places.
        p.areaTable = new QTableWidget(0, 14, tab);
        p.areaTable->setHorizontalHeaderLabels(
            {QStringLiteral("Area / stand"), QStringLiteral("Valid ha"), QStringLiteral("Cells"), QStringLiteral("Mean"),
             QStringLiteral("Spatial SD"), QStringLiteral("Variance of mean"), QStringLiteral("SE"),
             QStringLiteral("SE (%)"), QStringLiteral("Lower limit"), QStringLiteral("Upper limit"),
             QStringLiteral("Total"), QStringLiteral("Total SE"), QStringLiteral("Polygon ha"),
             QStringLiteral("Unmapped ha")});
        p.areaTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
        p.areaTable->setAlternatingRowColors(false);
        p.areaTable->setSelectionBehavior(QAbstractItemView::SelectRows);
        p.areaTable->verticalHeader()->hide();
        p.areaTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
        p.areaTable->horizontalHeader()->setStretchLastSection(false);
        p.areaTable->setMinimumHeight(230);
        tabLayout->addWidget(p.areaTable, 1);
        abaAddAdaptiveTab(p.tabs, tab, QStringLiteral("Area summaries"));
    }
    {
        auto* tab = new QWidget();
        auto* tabLayout = new QVBoxLayout(tab);
        QHBoxLayout* mapRow = nullptr;
        tabLayout->addWidget(abaStrip(tab, mapRow));
        mapRow->addWidget(new QLabel(QStringLiteral("Area"), tab));
        p.areaCombo = new QComboBox(tab);
        mapRow->addWidget(p.areaCombo, 1);
        p.layerCombo = new QComboBox(tab);
        // The index is used as the layer number when painting, so the entries must keep the order
        // of the layers and of layerLegendTitles.
        p.layerCombo->addItems({QStringLiteral("Prediction"), QStringLiteral("Standard error"),
                                QStringLiteral("Relative SE (%)"), QStringLiteral("Lower limit"),
                                QStringLiteral("Upper limit"), QStringLiteral("Outside predictor ranges (0 / 1)")});
        p.layerCombo->setCurrentIndex(1);
        mapRow->addWidget(p.layerCombo, 1);
        p.paletteCombo = new QComboBox(tab);
        abaFillPaletteCombo(p.paletteCombo);
        p.paletteCombo->setCurrentIndex(3);
        mapRow->addWidget(p.paletteCombo);
        QHBoxLayout* styleRow = nullptr;
        tabLayout->addWidget(abaStrip(tab, styleRow));
        p.boundariesCheck = new QCheckBox(QStringLiteral("Stand boundaries"), tab);
        p.boundariesCheck->setChecked(true);
        styleRow->addWidget(p.boundariesCheck);
        p.outlineButton = new QPushButton(QString::fromUtf8("Outline color\u2026"), tab);
        styleRow->addWidget(p.outlineButton);
        p.fillButton = new QPushButton(QString::fromUtf8("Fill color\u2026"), tab);
        styleRow->addWidget(p.fillButton);
        p.transparency = new QSpinBox(tab);
        p.transparency->setRange(0, 100);
        p.transparency->setValue(100);
        p.transparency->setSuffix(QStringLiteral(" % transparent"));
        styleRow->addWidget(p.transparency);
        p.lineWidth = new QDoubleSpinBox(tab);
        p.lineWidth->setRange(0.5, 6.0);
        p.lineWidth->setValue(1.5);
        p.lineWidth->setSuffix(QStringLiteral(" px"));
        styleRow->addWidget(p.lineWidth);
        styleRow->addStretch(1);
        p.map = new AbaFigureLabel(tab);
        p.map->setMinimumSize(500, 300);
        p.map->setAlignment(Qt::AlignCenter);
        p.map->setWordWrap(true);
        p.map->setMessage(QStringLiteral("Calculate uncertainty to view maps."));
        tabLayout->addWidget(p.map, 1);
        auto* note = new QLabel(QStringLiteral("Limits describe the fitted response, not the outcome of a new field "
                                               "plot. Extrapolation flags values outside individual training "
                                               "predictor ranges; it does not check joint predictor support. Boundary "
                                               "cells are displayed whole; summaries use fractional areas."),
                                tab);
        note->setWordWrap(true);
        tabLayout->addWidget(note);
        abaAddAdaptiveTab(p.tabs, tab, QStringLiteral("Uncertainty maps"));
    }
    p.methodText = new QTextBrowser();
    p.methodText->setReadOnly(true);
    p.methodText->setPlainText(abaUncertaintyInitialMethodText());
    abaAddAdaptiveTab(p.tabs, p.methodText, QStringLiteral("Method && assumptions"));
    layout->addWidget(p.tabs, 1);
    w.addWizardPage(page, layout);

    AbaModelingWindow* window = &w;
    // Hooks through which other pages can drop results or ask for a refresh without depending on
    // this one. The captured pointer refers to the window that holds the callables, so it stays
    // valid as long as they do.
    w.invalidateUncertainty = [window] { abaInvalidateUncertainty(*window); };
    w.refreshUncertaintyInputs = [window] { abaUpdateUncertaintyInputs(*window); };
    // Sets the first visibility of the rows. It reads the calculate button and the method combo,
    // so it has to follow their creation.
    abaUpdateStandRows(w);

    // For settings that affect the result and may also change which rows are visible. Settings
    // that affect only the result use the shorter invalidate below.
    const auto changed = [window] {
        abaInvalidateUncertainty(*window);
        abaUpdateStandRows(*window);
    };
    for (QComboBox* combo : {p.standSource, p.standColumn, p.polygonLayer, p.polygonIdField, p.methodCombo,
                             p.resamplingUnit, p.polygonCrs})
        QObject::connect(combo, &QComboBox::currentIndexChanged, &w, [changed](int) { changed(); });
    // Typing a CRS does not change the combo's index, because typed text is not inserted as an
    // entry, so the end of editing is watched separately.
    QObject::connect(p.polygonCrs->lineEdit(), &QLineEdit::editingFinished, &w,
                     [window] { abaInvalidateUncertainty(*window); });
    const auto invalidate = [window] { abaInvalidateUncertainty(*window); };
    QObject::connect(p.replicates, &QSpinBox::valueChanged, &w, [invalidate](int) { invalidate(); });
    QObject::connect(p.seed, &QSpinBox::valueChanged, &w, [invalidate](int) { invalidate(); });
    QObject::connect(p.intervalLevel, &QDoubleSpinBox::valueChanged, &w, [invalidate](double) { invalidate(); });
    QObject::connect(p.densityCheck, &QCheckBox::toggled, &w, [invalidate](bool) { invalidate(); });
    QObject::connect(p.independentCheck, &QCheckBox::toggled, &w, [invalidate](bool) { invalidate(); });
    QObject::connect(p.standFile, &QLineEdit::textChanged, &w, [invalidate](const QString&) { invalidate(); });
    // Connected after the general handler for the same signal. Qt calls slots in the order of
    // connection, so old results are dropped before the new layer's fields are loaded.
    QObject::connect(p.polygonLayer, &QComboBox::currentIndexChanged, &w,
                     [window](int) { abaLoadStandLayer(*window); });
    QObject::connect(p.browseButton, &QPushButton::clicked, &w, [window] {
        // The stand file row is shown only for polygons and for the ID raster, so whatever is not
        // polygons gets the raster filter.
        const bool polygons = window->uncertaintyPage.standSource->currentIndex() == kPolygonSource;
        const QString path = QFileDialog::getOpenFileName(
            window, QStringLiteral("Import stand boundaries or IDs"), QString(),
            polygons ? QStringLiteral("Stand polygons (*.shp *.gpkg)") : QStringLiteral("Stand-ID raster (*.tif *.tiff)"));
        if (!path.isEmpty())
            abaSetStandFile(*window, path);
    });
    QObject::connect(p.selectCrsButton, &QPushButton::clicked, &w, [window] {
        window->uncertaintyPage.polygonCrs->setFocus();
        window->uncertaintyPage.polygonCrs->showPopup();
    });
    QObject::connect(p.settingsButton, &QPushButton::clicked, &w, [window] {
        AbaUncertaintyPage& page = window->uncertaintyPage;
        // isHidden tells whether the group itself was hidden. isVisible would also be false
        // whenever a parent is not shown, and the toggle would then go the wrong way.
        setSettingsVisible(page, page.settingsGroup->isHidden());
    });
    QObject::connect(p.missingButton, &QPushButton::clicked, &w, [window] { abaShowMissingUncertaintyInputs(*window); });
    QObject::connect(p.calculateButton, &QPushButton::clicked, &w, [window] { abaCalculateUncertainty(*window, false); });
    QObject::connect(p.coverageButton, &QPushButton::clicked, &w, [window] { abaCalculateUncertainty(*window, true); });
    // Area, layer, palette and boundary style change only the drawing, so they repaint from the
    // stored result and do not invalidate it.
    const auto repaint = [window] { abaPaintUncertaintyPreview(*window); };
    for (QComboBox* combo : {p.areaCombo, p.layerCombo, p.paletteCombo})
        QObject::connect(combo, &QComboBox::currentIndexChanged, &w, [repaint](int) { repaint(); });
    QObject::connect(p.boundariesCheck, &QCheckBox::toggled, &w, [repaint](bool) { repaint(); });
    QObject::connect(p.transparency, &QSpinBox::valueChanged, &w, [repaint](int) { repaint(); });
    QObject::connect(p.lineWidth, &QDoubleSpinBox::valueChanged, &w, [repaint](double) { repaint(); });
    // One handler for both colours; the member pointer says which one to read and replace. The
    // dialog returns an invalid colour when it is cancelled, and then the old colour stays.
    const auto pickColour = [window](QColor AbaUncertaintyPage::*member, const QString& title) {
        AbaUncertaintyPage& page = window->uncertaintyPage;
        const QColor chosen = QColorDialog::getColor(page.*member, window, title);
        if (!chosen.isValid())
            return;
        page.*member = chosen;
        abaPaintUncertaintyPreview(*window);
    };
    QObject::connect(p.outlineButton, &QPushButton::clicked, &w,
                     [pickColour] { pickColour(&AbaUncertaintyPage::outlineColor, QStringLiteral("Boundary outline")); });
    QObject::connect(p.fillButton, &QPushButton::clicked, &w,
                     [pickColour] { pickColour(&AbaUncertaintyPage::fillColor, QStringLiteral("Boundary fill")); });
    // Table rows and combo entries are filled in the same loop, so a row number is also the area's
    // index. Changing the combo then repaints the map.
    QObject::connect(p.areaTable, &QTableWidget::cellClicked, &w,
                     [window](int r, int) { window->uncertaintyPage.areaCombo->setCurrentIndex(r); });
    QObject::connect(p.exportButton, &QPushButton::clicked, &w, [window] {
        const QString start = tarvikAreaBasedModelingFolder(window->mainWindow, QStringLiteral("Uncertainty"));
        const QString folder = QFileDialog::getExistingDirectory(
            window, QStringLiteral("Export all area summaries and six maps for the selected area"), start,
            QFileDialog::ShowDirsOnly);
        if (!folder.isEmpty())
            abaExportUncertaintyResultsTo(*window, folder);
    });
    QObject::connect(p.exportEveryButton, &QPushButton::clicked, &w, [window] {
        // Checks for a full result before asking for a folder, so the user is not led through a
        // dialog that could lead to no export.
        if (!window->state->uncertaintyResult->has_value()) {
            QMessageBox::information(window, QStringLiteral("Uncertainty export"),
                                     QStringLiteral("Calculate the uncertainty results first."));
            return;
        }
        const QString start = tarvikAreaBasedModelingFolder(window->mainWindow, QStringLiteral("Uncertainty"));
        const QString folder = QFileDialog::getExistingDirectory(
            window, QStringLiteral("Export every area: choose the folder that receives one sub-folder per area"), start,
            QFileDialog::ShowDirsOnly);
        if (!folder.isEmpty())
            abaExportUncertaintyPerAreaTo(*window, folder);
    });
}

} // namespace tarvik
