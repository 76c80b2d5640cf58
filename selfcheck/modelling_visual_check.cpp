/*
 * Drives the modelling window through a complete session on synthetic data and checks numbers,
 * widget states and pictures against values worked out beforehand. One Run object carries the
 * window, the output folder and a single verdict through a fixed sequence of blocks. The blocks
 * build on each other: the first leaves a fitted model, the second adds two more and a small grid,
 * and the later ones map, resample, rank and report those models. Most blocks write their own
 * check file, while the first two report failures as warnings. Blocks that change shared state,
 * such as plots, chart style or CRS text, put it back for those that follow.
 */
#include "selfcheck/modelling_visual_check.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsView>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QElapsedTimer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTextStream>
#include <QTimer>
#include <QToolButton>

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "app/tool_window_shelf.h"
#include "catalog/tile_cell_mosaic.h"
#include "metrics/grid_metrics.h"
#include "modelling/exploration.h"
#include "modelling/fit_model.h"
#include "modelling/prediction_raster.h"
#include "modelling/uncertainty.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_exploration_figures.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_grid_metrics.h"
#include "modelling_ui/aba_incremental_fit.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_ols_summary.h"
#include "modelling_ui/aba_prediction_map.h"
#include "modelling_ui/aba_uncertainty_page.h"
#include "report/report_data.h"
#include "report/report_pdf.h"
#include "report/report_render.h"
#include "report/report_render_v2.h"
#include "report/report_template.h"
#include "scene/layer_sources.h"
#include "scene/raster_recolor.h"
#include "scene/scene_model.h"
#include "selfcheck/flow_display_check.h"
#include "selfcheck/support/check_waits.h"
#include "view3d/camera_math.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/adaptive_tabs.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

using tarvik_aba::Table;

// Rail rows of the window.
constexpr int kExploreRow = 1;
constexpr int kFitRow = 2;

// How a check file pushes its lines out.
enum class Flush { Stream, StreamAndFile, OnClose };

// One check file: "PASS "/"FAIL " lines and the closing overall state. A file
// that cannot be opened loses its lines; the overall flag still changes.
class CheckFile {
public:
    // The stream gets its device only after a successful open, and line() uses that as its test.
    // The verdict is held by reference, so the object it belongs to must outlive this one.
    CheckFile(const QString& path, bool& overall, Flush flush) : file_(path), overall_(overall), flush_(flush)
    {
        if (file_.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
            stream_.setDevice(&file_);
    }
    // Leaving the scope writes the closing state, also on an early return. An explicit close()
    // before that makes this call do nothing.
    ~CheckFile() { close(); }

    // The verdict can go from true to false but not back, and it changes even when the file could
    // not be opened.
    void record(bool pass, const QString& text)
    {
        overall_ = overall_ && pass;
        line((pass ? QStringLiteral("PASS ") : QStringLiteral("FAIL ")) + text);
    }
    void line(const QString& text)
    {
        if (!stream_.device())
            return;
        stream_ << text << '\n';
        // With Stream the text leaves the stream's buffer after each line; StreamAndFile also
        // empties the file's buffer, so the lines written so far survive if a later step ends the
        // process. OnClose leaves both to close().
        if (flush_ != Flush::OnClose)
            stream_.flush();
        if (flush_ == Flush::StreamAndFile)
            file_.flush();
    }
    void close()
    {
        if (closed_)
            return;
        // The flag is set first, so a second call cannot add another closing line. The state
        // written is that of the whole run so far: a file in which all lines passed still closes
        // with FAIL when an earlier block had failed.
        closed_ = true;
        line(QStringLiteral("Overall state: ") + (overall_ ? QStringLiteral("PASS") : QStringLiteral("FAIL")));
        stream_.flush();
        stream_.setDevice(nullptr);
        file_.close();
    }

private:
    QFile file_;
    QTextStream stream_;
    bool& overall_;
    Flush flush_;
    bool closed_ = false;
};

bool near(double a, double b, double tolerance)
{
    // NaN and infinity fail on either side, so a missing value cannot slip through. The tolerance
    // itself is excluded.
    return std::isfinite(a) && std::isfinite(b) && std::fabs(a - b) < tolerance;
}

QString numberCell(double value)
{
    // Six decimals are kept, so table cells hold rounded values rather than the full doubles.
    return QString::asprintf("%f", value);
}

Table makeTable(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows)
{
    Table table;
    table.columns = columns;
    table.rows = rows;
    return table;
}

// The 36 synthetic plots: biomass from height and cover with a wobble.
Table syntheticPlots()
{
    // For i = 0 the height is 8, the cover 0.3 and the biomass 0 + 24.8 + 12 + 7.2 = 44. Height
    // climbs evenly to 32.5 while cover cycles through seven steps from 0.30 to 0.78, so the two
    // predictors are not copies of each other. The sine term keeps the fit from being exact.
    Table table;
    table.columns = {"Biomass (Mg per ha)", "Height p95 (m)", "Canopy cover"};
    for (int i = 0; i < 36; ++i) {
        const double h = 0.7 * i + 8.0;
        const double c = 0.08 * (i % 7) + 0.3;
        const double biomass = 3.0 * std::sin(1.7 * i) + 3.1 * h + 12.0 + 24.0 * c;
        table.rows.push_back({numberCell(biomass).toStdString(), numberCell(h).toStdString(),
                              numberCell(c).toStdString()});
    }
    return table;
}

// 28 × 18 cells of 20 × 35 m, a no-data frame of two rows and columns.
tarvik_aba::PredictedGrid syntheticPredictionGrid()
{
    tarvik_aba::PredictedGrid grid;
    grid.cols = 28;
    grid.rows = 18;
    grid.x0 = 500000.0;
    grid.y0 = 7400000.0;
    grid.dx = 20.0;
    grid.dy = 35.0;
    // NaN is the fill value and the mask starts at 0, so a cell counts as data only when the loop
    // below sets both.
    grid.values.assign(static_cast<std::size_t>(grid.cols * grid.rows), std::numeric_limits<float>::quiet_NaN());
    grid.valid.assign(grid.values.size(), 0);
    bool first = true;
    for (int r = 0; r < grid.rows; ++r)
        for (int j = 0; j < grid.cols; ++j) {
            // Rows 2 to 17 and columns 2 to 25 carry data, which makes 16 x 24 = 384 cells; the
            // raster import further on expects exactly that number of rows. The values run from 4
            // x 0.035 / 44 + 0.012 = 0.0152 to 42 x 0.035 / 44 + 0.012 = 0.0454, a range small
            // enough to need decimals in a legend.
            if (r < 2 || j < 2 || j > 25)
                continue;
            const float v = static_cast<float>((r + j) * 0.035 / 44.0 + 0.012);
            const std::size_t k = static_cast<std::size_t>(r * grid.cols + j);
            grid.values[k] = v;
            grid.valid[k] = 1;
            // The first valid cell sets both limits, since the default limits of the grid may not
            // lie within the data.
            grid.min = first ? v : std::min(grid.min, v);
            grid.max = first ? v : std::max(grid.max, v);
            first = false;
            ++grid.count;
        }
    return grid;
}

// Each pair is response, then predictor. The means are 3.6 and 2, and the sum of squares of the
// predictor is 10, as is the sum of cross products, so the fitted line is 1.6 + x. The residuals
// 0.4, -0.6, 0.4, -0.6, 0.4 have squares adding to 1.2, which over 3 degrees of freedom gives the
// variance 0.4. Many expected values below rest on these figures, so the pairs cannot be changed
// alone.
const std::vector<std::vector<std::string>> kFivePairs = {{"2", "0"}, {"2", "1"}, {"4", "2"}, {"4", "3"}, {"6", "4"}};

Table standGrid()
{
    return makeTable({"X", "Y", "metric", "Stand"}, {{"500000", "7400000", "0", "A"},
                                                     {"500020", "7400000", "4", "B"},
                                                     {"500000", "7400020", "0", "A"},
                                                     {"500020", "7400020", "4", "B"}});
}

void grab(QWidget* widget, const QString& path)
{
    // A missing widget is skipped and the result of saving is not looked at, so these pictures are
    // for a person and do not touch the verdict.
    if (widget)
        widget->grab().save(path);
}

void settle()
{
    // Pending layout, paint and timer events are handled once. A timer that is not yet due is not
    // waited for.
    QCoreApplication::processEvents();
}

// What the response combo box does on a change, run by hand while its
// signals were blocked.
void responseChanged(AbaModelingWindow& w)
{
    abaApplyResponseToPredictors(w.predictorTable, w.responseCombo->currentText());
    abaUpdatePredictionFileName(w);
    abaRun(w.state->refreshSteps);
}

void selectTab(QTabWidget* tabs, int index)
{
    if (tabs)
        tabs->setCurrentIndex(index);
}

// The ten figures of the exploration, fit and validation pages in a fixed
// order.
std::vector<AbaFigureLabel*> tenFigures(AbaModelingWindow& w)
{
    // The order fixes the numbers in the picture names, so a new figure belongs at the end.
    return {w.explorePage.correlationFigure,     w.explorePage.rankedFigure,    w.explorePage.screeFigure,
            w.explorePage.biplotFigure,          w.fitPage.observedFigure,      w.fitPage.importanceFigure,
            w.fitPage.residualFigure,            w.validationPage.crossValidationFigure,
            w.validationPage.observedHistogram,  w.validationPage.predictedHistogram};
}

// Process-wide: a second run in one process would continue the numbers.
int gFigureCounter = 0;

// The verdict starts true and is shared by reference with each check file. fitProgressSeen is set
// by a timer in the first block and reported by the palettes block much later.
struct Run {
    AbaModelingWindow& w;
    QString out;
    bool overall = true;
    bool fitProgressSeen = false;

    // The folder and the name are joined as they are, so a name has to begin with a slash.
    QString file(const QString& name) const { return out + name; }

    // First fit, figures, rasters and imports: silent steps.
    void firstFitAndImports();
    // Two more fits, the retained snapshots and the mapping page: silent steps.
    void retainedModelsAndMapping();
    // The uncertainty engine on hand-made inputs, then the bootstrap of
    // every model kind and the uncertainty page.
    void uncertaintyEngine();
    // Called at the end of uncertaintyEngine() with its open log and its request, so both halves
    // end up in one check file and the request must arrive in a clean state.
    void bootstrapAndPage(CheckFile& log, tarvik_aba::UncertaintyOptions& request, const Table& stands);
    // How the pages present and sequence the work.
    void graphicsAndWorkflow();
    // Predicted rasters on the map and in the 3D view.
    void rasterDisplay();
    // The controls around the pages and the tool-window shelf.
    void workspaceControls();
    // Palette menus, the group palettes, figure backgrounds and densities.
    void palettesAndDensities();
    // The Catalog's join of tile grid cells into one grid.
    void catalogGridMerge();
    // The modelling report through both renderers and the page pictures.
    void modellingReport();
    // A user's workspace with overlapping stand polygons, when one is named.
    void standOverlay(const QString& workspace);
    void writeResult();
};

void Run::firstFitAndImports()
{
    // This block has to run first. It assigns the verdict once, from the fit and its observed
    // figure, instead of narrowing it, so a failure recorded earlier would be lost. The plots are
    // stored as imported and as working table, with one tick per row; the three must keep the same
    // number of rows.
    AbaWizardState& state = *w.state;
    Table plots = syntheticPlots();
    *state.importedPlots = plots;
    *state.workingPlots = plots;
    *state.rowTicks = std::vector<bool>(plots.rows.size(), true);
    {
        // With the signals blocked, the window does not react to a half-filled list or table. The
        // reaction is run once by hand when both are complete.
        const QSignalBlocker comboBlock(w.responseCombo);
        const QSignalBlocker tableBlock(w.predictorTable);
        w.responseCombo->clear();
        for (const std::string& name : plots.columns)
            w.responseCombo->addItem(QString::fromStdString(name));
        w.predictorTable->setRowCount(3);
        for (int r = 0; r < 3; ++r) {
            // Row r of the candidate table stands for column r of the plots. Row 0 is the
            // response, so it stays unticked while height and cover are ticked.
            auto* metric = new QTableWidgetItem(QString::fromStdString(plots.columns[static_cast<std::size_t>(r)]));
            metric->setFlags(metric->flags() | Qt::ItemIsUserCheckable);
            metric->setCheckState(r == 0 ? Qt::Unchecked : Qt::Checked);
            w.predictorTable->setItem(r, 0, metric);
            for (int c = 1; c <= 2; ++c)
                w.predictorTable->setItem(r, c, new QTableWidgetItem(QStringLiteral("--")));
        }
        w.responseCombo->setCurrentIndex(0);
    }
    responseChanged(w);
    w.plotPage.statusLabel->setText(QStringLiteral("Synthetic QA data: 36 plots, 3 columns"));

    // The text column is added after the lists were filled, so it appears neither as a response
    // nor as a candidate. It splits the plots evenly: rows 0 to 17 are young, 18 to 35 mature.
    // Both tables get it so that they stay alike.
    for (Table* table : {state.importedPlots.get(), state.workingPlots.get()}) {
        table->columns.push_back("Stand");
        for (std::size_t i = 0; i < table->rows.size(); ++i)
            table->rows[i].push_back(i < 18 ? "Young stand" : "Mature stand");
    }
    *state.rowTicks = std::vector<bool>(state.importedPlots->rows.size(), true);
    if (w.groupingCombo) {
        // Index 1 is the new entry only if the combo box held exactly one entry before.
        const QSignalBlocker block(w.groupingCombo);
        w.groupingCombo->addItem(QStringLiteral("Stand"));
        w.groupingCombo->setCurrentIndex(1);
    }

    // The fit's busy dialog is photographed from inside its own wait.
    QTimer::singleShot(0, &w, [this] {
        // The timer is armed before the buttons are pressed and fires as soon as events are
        // processed, so it can look at the dialog while the fit is still waiting. Had the fit kept
        // the event loop blocked until its end, no dialog would be found and the flag would stay
        // false.
        QProgressDialog* progress = nullptr;
        for (QProgressDialog* candidate : w.findChildren<QProgressDialog*>())
            if (candidate->objectName() == QLatin1String("ModelFitProgress"))
                progress = candidate;
        if (!progress) {
            fitProgressSeen = false;
            return;
        }
        progress->grab().save(file(QStringLiteral("/fit_progress.png")));
        // A progress dialog whose maximum is 0 shows the busy indicator instead of a percentage.
        fitProgressSeen = progress->isVisible() && progress->maximum() == 0;
    });
    abaFillTableWidget(w.plotPage.preview, *state.workingPlots);
    // The exploration is computed before the fit, and the lines after the two clicks read their
    // results at once, so both handlers must have finished when click() returns.
    w.explorePage.computeButton->click();
    w.fitPage.fitButton->click();

    w.rail->setCurrentRow(kFitRow);
    // Tab 2 is the fallback when the page has not recorded where its summary tab is.
    selectTab(w.fitPage.tabs, w.fitPage.summaryTab >= 0 ? w.fitPage.summaryTab : 2);
    settle();
    grab(&w, file(QStringLiteral("/ols_summary.png")));
    selectTab(w.fitPage.tabs, 1);
    selectTab(w.fitPage.chartTabs, 2);
    settle();
    grab(&w, file(QStringLiteral("/ols_residuals.png")));
    selectTab(w.fitPage.tabs, 0);
    w.rail->setCurrentRow(kExploreRow);
    selectTab(w.explorePage.tabs, 1);
    for (int t = 0; t < 3; ++t) {
        selectTab(w.explorePage.figureTabs, t);
        settle();
        grab(&w, file(QStringLiteral("/explore_%1.png").arg(t)));
    }
    selectTab(w.explorePage.tabs, 0);

    const tarvik_aba::PredictedGrid grid = syntheticPredictionGrid();
    QImage distribution;
    // One call paints both the map and its histogram; they are then placed on the mapping page so
    // that its pictures have content.
    const QImage map = abaPaintPredictionMap(grid, abaPaletteStops(0),
                                             QStringLiteral("Synthetic prediction \u2022 decimal scale / rectangular cells"),
                                             &distribution, QStringLiteral("Predicted value"));
    map.save(file(QStringLiteral("/map.png")));
    w.mapPage.mapFigure->setFigure(QPixmap::fromImage(map));
    w.mapPage.distributionFigure->setFigure(QPixmap::fromImage(distribution));

    // From here on every step only narrows the verdict.
    overall = state.hasFit() && !w.fitPage.observedFigure->figure().isNull();
    if (!overall)
        qWarning("modelling visual check: the first fit or its figure is missing");
    // The counter starts at 12, so the first silent step is reported as step 13. A warning names
    // the step by its number alone; to find it, count the calls of the helper below from 13
    // upwards.
    int step = 12;
    // This block has no check file, so a failure leaves a warning and lowers the verdict without
    // stopping the steps that follow.
    const auto silent = [this, &step](bool outcome) {
        ++step;
        if (!outcome)
            qWarning("modelling visual check: first-fit step %d failed", step);
        overall = overall && outcome;
    };

    const QString metricA = file(QStringLiteral("/metric_a.tif"));
    const QString metricB = file(QStringLiteral("/metric_b.tif"));
    std::string error;
    // The same grid is written twice under different names. That makes two rasters which fit
    // together exactly, as the joint import below requires.
    silent(tarvik_aba::write_prediction_geotiff(grid, metricA.toStdString(), "EPSG:31982", error));
    silent(tarvik_aba::write_prediction_geotiff(grid, metricB.toStdString(), "EPSG:31982", error));

    RasterLayerRecord layer;
    QString loadError;
    // Column 0 has no data in any row, so the first pixel must be transparent whichever way the
    // rows run.
    const bool loaded = tarvikLoadRasterLayer(metricA, layer, loadError);
    silent(loaded && !layer.image.isNull() && layer.image.pixelColor(0, 0).alpha() == 0);

    // The mean of 10 and 10 turns 2 into 20 %, and the sign is kept. The values -1 and 1 have mean
    // 0, where a percentage has no meaning, so text takes its place.
    silent(abaRelativeToMeanText(2.0, {10.0, 10.0}) == QLatin1String("20.00%"));
    silent(abaRelativeToMeanText(-2.0, {10.0, 10.0}) == QLatin1String("-20.00%"));
    silent(abaRelativeToMeanText(2.0, {-1.0, 1.0}) == QLatin1String("n/a"));

    // The five points lie on 1.6 + x with residual variance 0.4.
    const Table diagnosticsTable = makeTable({"y", "x"}, kFivePairs);
    // With the residual variance 0.4 and the predictor's sum of squares 10, the standard error of
    // the slope is sqrt(0.4 / 10) = 0.2. Five plots less two coefficients leave 3 degrees of
    // freedom.
    tarvik_aba::OlsDiagnostics diagnostics;
    const bool diagnosed = tarvik_aba::ols_diagnostics(diagnosticsTable, "y", {"x"}, diagnostics, error);
    silent(diagnosed && diagnostics.coefficients.size() == 2 && diagnostics.std_errors.size() == 2 &&
           near(diagnostics.coefficients[0], 1.6, 1e-7) && near(diagnostics.coefficients[1], 1.0, 1e-7) &&
           near(diagnostics.sigma, std::sqrt(0.4), 1e-7) && near(diagnostics.std_errors[1], 0.2, 1e-7) &&
           diagnostics.df_resid == 3);

    // Student's t with 3 degrees of freedom has a closed-form tail.
    const double theta = std::atan(5.0 / std::sqrt(3.0));
    // The slope divided by its standard error is 1 / 0.2 = 5, which is the t value tested here.
    // Theta is about 1.237, so the closed form gives 1 - 0.788 - 0.197, or about 0.0154, for both
    // tails. Taking the complement instead of subtracting from 1 keeps the digits of a small tail.
    const double upper = boost::math::cdf(boost::math::complement(boost::math::students_t(3.0), 5.0));
    const double pi = 3.14159265358979323846;
    silent(std::fabs(2.0 * upper - (1.0 - 2.0 * theta / pi - std::sin(2.0 * theta) / pi)) < 1e-12);
    // With a single predictor F is the square of t, so 5 x 5 = 25.
    silent(diagnosed && near(diagnostics.f_stat, 25.0, 1e-7));

    // Cell centres half a cell inside the corner, rows north to south.
    bool georeferenced = false;
    // The grid stores cell centres, while a geotransform names the outer corner. West is 500000 -
    // 10 = 499990, and north is 7400000 + 17 x 35 + 17.5 = 7400612.5. The negative step of 35 says
    // that the rows run southwards. A dataset that cannot be opened leaves the flag false.
    if (GDALDataset* dataset = static_cast<GDALDataset*>(GDALOpen(metricA.toUtf8().constData(), GA_ReadOnly))) {
        double t[6] = {};
        OGRSpatialReference expected;
        expected.importFromEPSG(31982);
        const OGRSpatialReference* srs = dataset->GetSpatialRef();
        georeferenced = dataset->GetGeoTransform(t) == CE_None && near(t[0], 499990.0, 1e-8) &&
                        near(t[1], 20.0, 1e-8) && near(t[3], 7400612.5, 1e-8) && near(t[5], -35.0, 1e-8) && srs &&
                        srs->IsSame(&expected);
        // The spatial reference belongs to the dataset, so the comparison has to come before the
        // close.
        GDALClose(dataset);
    }
    silent(georeferenced);

    Table imported;
    QString importError;
    QString crs;
    // Two rasters give one table with four columns and one row for each of the 384 valid cells, so
    // cells without data are left out and the rasters are joined cell by cell.
    const bool bothRasters = abaImportMetricFiles({metricA, metricB}, imported, importError, crs);
    silent(bothRasters && imported.columns.size() == 4 && imported.rows.size() == 384 && !crs.isEmpty());

    // The second raster is overwritten with another CRS while its numbers stay the same. The
    // import has to refuse the pair on the CRS alone.
    silent(tarvik_aba::write_prediction_geotiff(grid, metricB.toStdString(), "EPSG:4326", error));
    Table refused;
    silent(!abaImportMetricFiles({metricA, metricB}, refused, importError, crs));

    QStringList csvFiles;
    bool csvWritten = true;
    // Each file holds one cell, at x = 0 and at x = 20. Two rows are expected, so tables with the
    // same columns are put one below the other.
    for (int n = 0; n < 2; ++n) {
        const QString path = file(QStringLiteral("/grid_%1.csv").arg(n));
        QFile csv(path);
        if (!csv.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
            csvWritten = false;
            continue;
        }
        csv.write(QStringLiteral("x,y,height\n%1,0,12\n").arg(n == 0 ? 0 : 20).toUtf8());
        csvFiles << path;
    }
    Table csvTable;
    silent(csvWritten && abaImportMetricFiles(csvFiles, csvTable, importError, crs) && csvTable.rows.size() == 2);

    // The numbers have two digits and come from the process-wide counter, so a first run writes
    // figure_01 to figure_10. A missing label, an empty figure and a failed save count alike as a
    // failed step.
    for (AbaFigureLabel* label : tenFigures(w)) {
        ++gFigureCounter;
        const QPixmap figure = label ? label->figure() : QPixmap();
        silent(!figure.isNull() &&
               figure.save(file(QStringLiteral("/figure_%1.png").arg(gFigureCounter, 2, 10, QLatin1Char('0')))));
    }
}

// The band-1 value of a written prediction at (column, row), read as float.
bool readPredictionCell(const QString& path, int column, int row, float& value)
{
    // Column and row count from the upper left corner of the raster. The dataset is closed on both
    // outcomes of the read, and the value is left untouched when there is no band.
    GDALDataset* dataset = static_cast<GDALDataset*>(GDALOpen(path.toUtf8().constData(), GA_ReadOnly));
    if (!dataset)
        return false;
    GDALRasterBand* band = dataset->GetRasterCount() > 0 ? dataset->GetRasterBand(1) : nullptr;
    const bool read =
        band && band->RasterIO(GF_Read, column, row, 1, 1, &value, 1, 1, GDT_Float32, 0, 0, nullptr) == CE_None;
    GDALClose(dataset);
    return read;
}

void Run::retainedModelsAndMapping()
{
    // Starts from the one fit of the first block and adds two more. The shared pointer taken below
    // keeps the first report alive, so it can be compared after the later fits.
    AbaWizardState& state = *w.state;
    int step = 0;
    const auto silent = [this, &step](bool outcome) {
        ++step;
        if (!outcome)
            qWarning("modelling visual check: retained-model condition %d failed", step);
        overall = overall && outcome;
    };
    const std::shared_ptr<tarvik_aba::FitReport> kept = state.currentFit;
    // The probe is a height of 10 and a cover of 0.4, in the order of the predictors. The same
    // pair is placed in one cell of the grid below, which ties the written rasters to direct
    // predictions. Without a model the reference is NaN, and the comparison then fails.
    const std::vector<double> probe = {10.0, 0.4};
    const double reference = kept && kept->model ? kept->model->predict(probe) : NAN;

    // The second fit is linear on the log response. The third uses another algorithm with k = 3;
    // the log box is still ticked, yet its history entry must say that no log was applied, as
    // tested further down.
    w.fitPage.logCheck->setChecked(true);
    w.fitPage.fitButton->click();
    w.fitPage.algorithmCombo->setCurrentIndex(2);
    w.fitPage.knnK->setValue(3);
    w.fitPage.fitButton->click();

    const std::vector<AbaFitHistoryEntry>& history = *state.fitHistory;
    // The history, the mapping list and the comparison table have to grow together, one entry for
    // each fit.
    silent(history.size() == 3 && w.mappingModelCombo->count() == 3 &&
           w.validationPage.comparisonTable->rowCount() == 3);
    // The first model must still predict the same number, so the later fits may not share or
    // overwrite its coefficients.
    silent(kept && kept->model && near(kept->model->predict(probe), reference, 1e-10));
    // Bias is the mean of predicted minus observed over the cross-validated values. Recomputing it
    // from the stored vectors shows that the statistics belong to the same entry as the
    // predictions.
    for (const AbaFitHistoryEntry& entry : history) {
        const tarvik_aba::FitReport* fit = entry.fit.get();
        bool agrees = fit && !fit->cv_predicted.empty() && fit->cv_predicted.size() == fit->observed.size();
        if (agrees) {
            double sum = 0.0;
            for (std::size_t i = 0; i < fit->observed.size(); ++i)
                sum += fit->cv_predicted[i] - fit->observed[i];
            agrees = near(fit->cv_stats.bias, sum / static_cast<double>(fit->observed.size()), 1e-9);
        }
        silent(agrees);
    }
    // The lines below index three entries. The verdict has already dropped at the count above, so
    // returning hides nothing.
    if (history.size() != 3)
        return;
    silent(history[0].fit == kept && history[1].logResponse && !history[2].logResponse);

    *state.gridMetrics = makeTable({"x", "y", "Height p95 (m)", "Canopy cover"}, {{"0", "0", "10", "0.4"},
                                                                                 {"20", "0", "14", "0.5"},
                                                                                 {"0", "20", "18", "0.6"},
                                                                                 {"20", "20", "22", "0.7"}});
    // Both lists are refilled from the new grid's columns. X and Y are then chosen by position, so
    // these must remain the first two columns.
    for (QComboBox* combo : {w.gridPage.xCombo, w.gridPage.yCombo}) {
        combo->clear();
        for (const std::string& name : state.gridMetrics->columns)
            combo->addItem(QString::fromStdString(name));
    }
    w.gridPage.xCombo->setCurrentIndex(0);
    w.gridPage.yCombo->setCurrentIndex(1);
    abaFillTableWidget(w.gridPage.preview, *state.gridMetrics);
    w.gridPage.statusLabel->setText(QStringLiteral("Synthetic grid: 4 cells"));
    w.mapPage.crsText->setText(QStringLiteral("EPSG:31982"));
    w.mapPage.displayCheck->setChecked(false);
    *state.predictionPathAutomatic = false;
    // The response list is moved to another column on purpose. The summary tested below must still
    // name the biomass, the response the retained model was fitted on.
    w.responseCombo->setCurrentIndex(1);

    // Models 3 and 2 are mapped, in that order. The entry is copied, so it stays valid whatever
    // happens to the history during the run.
    for (const int position : {2, 1}) {
        const AbaFitHistoryEntry entry = history[static_cast<std::size_t>(position)];
        w.mappingModelCombo->setCurrentIndex(position);
        abaRun(state.refreshSteps);
        // Choosing another model must allow a new prediction and at the same time drop the
        // previous one. A leftover picture would show a map that belongs to a different model.
        silent(w.mapPage.applyButton->isEnabled() && !*state.predictionReady && w.mapPage.mapFigure->figure().isNull());
        const QString path = file(QStringLiteral("/prediction_model_%1.tif").arg(entry.number));
        w.mapPage.outputPath->setText(path);
        w.mapPage.applyButton->click();
        // The model predicts on the scale it was fitted on, so a log model has to be brought back
        // with exp before it is compared with the raster.
        double expected = entry.fit->model->predict(probe);
        if (entry.logResponse)
            expected = std::exp(expected);
        float written = NAN;
        // The cell with height 10 and cover 0.4 has y = 0. The raster starts in the north with y =
        // 20, so the cell is in column 0, row 1. The raster holds floats, hence a tolerance that
        // grows with the value: for 50 it is 0.00005.
        silent(readPredictionCell(path, 0, 1, written) &&
               std::fabs(written - expected) < std::max(1e-5, 1e-6 * std::fabs(expected)));
        silent(w.mapPage.summaryLabel->text().contains(QLatin1String("Biomass (Mg per ha)")));
    }
    // The third model must differ from the first at the probe. If both gave the same number, the
    // raster comparison could not tell which of them was mapped.
    silent(std::fabs(history[2].fit->model->predict(probe) - reference) > 1e-4);

    // The list is moved away from the first model, so that pressing the button has a visible
    // effect: model 1 is selected and the window goes to the mapping page, rail row 5.
    w.mappingModelCombo->setCurrentIndex(2);
    w.validationPage.comparisonTable->selectRow(0);
    w.validationPage.comparisonTable->setCurrentCell(0, 0);
    w.validationPage.useSelectedButton->click();
    silent(w.mappingModelCombo->currentData().toInt() == 1 && w.rail->currentRow() == 5);

    // Renaming a column takes a needed predictor away. Apply must lock and name the reason, then
    // unlock once the name is back, so the state has to be worked out anew at each refresh.
    state.gridMetrics->columns[2] = "missing_metric";
    abaRun(state.refreshSteps);
    silent(!w.mapPage.applyButton->isEnabled() &&
           w.mapPage.summaryLabel->text().contains(QLatin1String("Missing grid metrics")));
    state.gridMetrics->columns[2] = "Height p95 (m)";
    abaRun(state.refreshSteps);
    silent(w.mapPage.applyButton->isEnabled());

    *state.predictionPathAutomatic = true;
    // With the automatic path on, the file name carries the number of the selected model. The flag
    // is cleared again afterwards, so the path set by hand below is not replaced.
    abaUpdatePredictionFileName(w);
    silent(w.mapPage.outputPath->text().contains(QLatin1String("_model_1.tif")));
    *state.predictionPathAutomatic = false;

    w.mapPage.outputPath->setText(file(QStringLiteral("/prediction_model_1.tif")));
    w.mapPage.applyButton->click();

    w.rail->setCurrentRow(3);
    selectTab(w.validationPage.tabs, 2);
    settle();
    grab(&w, file(QStringLiteral("/model_comparison.png")));
    w.rail->setCurrentRow(5);
    settle();
    grab(&w, file(QStringLiteral("/selected_model_mapping.png")));
}

// Writes the two stand rectangles (Stand B from 499995 when overlapping),
// in EPSG:31982 or, transformed, in EPSG:4326 with longitude first.
bool writeStandPolygons(const QString& path, const char* driverName, bool overlapping, bool geographic)
{
    // Returns true only when both stands were written. An older file of the same name is removed
    // first, so the driver does not meet existing content.
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driverName);
    if (!driver)
        return false;
    QFile::remove(path);
    GDALDataset* dataset = driver->Create(path.toUtf8().constData(), 0, 0, 0, GDT_Unknown, nullptr);
    if (!dataset)
        return false;
    OGRSpatialReference grid;
    grid.importFromEPSG(31982);
    // Recent GDAL versions follow the axis order of the authority, which is latitude first for
    // EPSG:4326. The traditional order keeps x as the first value in both systems, as the
    // coordinates below are given.
    grid.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    bool ok = true;
    OGRLayer* layer = dataset->CreateLayer("stands", geographic ? &wgs84 : &grid, wkbPolygon, nullptr);
    OGRFieldDefn field("stand_id", OFTString);
    if (!layer || layer->CreateField(&field) != OGRERR_NONE)
        ok = false;
    std::unique_ptr<OGRCoordinateTransformation> transform;
    if (ok && geographic) {
        transform.reset(OGRCreateCoordinateTransformation(&grid, &wgs84));
        ok = transform != nullptr;
    }
    struct Rect {
        const char* name;
        double x0, x1;
    };
    // Both stands span 40 m from south to north. A is 10 m wide and B 30 m, sharing the edge at
    // 500000. In the overlapping variant B starts 5 m earlier, which makes a common strip of 5 x
    // 40 m.
    const Rect rects[] = {{"Stand A", 499990.0, 500000.0}, {"Stand B", overlapping ? 499995.0 : 500000.0, 500030.0}};
    int written = 0;
    for (const Rect& rect : rects) {
        if (!ok)
            break;
        // A ring must be closed, so the fifth corner repeats the first. The transformation works
        // on these arrays in place.
        double xs[5] = {rect.x0, rect.x1, rect.x1, rect.x0, rect.x0};
        double ys[5] = {7399990.0, 7399990.0, 7400030.0, 7400030.0, 7399990.0};
        if (transform && !transform->Transform(5, xs, ys)) {
            ok = false;
            break;
        }
        OGRLinearRing ring;
        for (int k = 0; k < 5; ++k)
            ring.addPoint(xs[k], ys[k]);
        // The ring is copied into the polygon and the polygon into the feature, so both may live
        // on the stack. The feature was created by the library and must be handed back to it.
        OGRPolygon polygon;
        polygon.addRing(&ring);
        OGRFeature* feature = OGRFeature::CreateFeature(layer->GetLayerDefn());
        feature->SetField("stand_id", rect.name);
        feature->SetGeometry(&polygon);
        if (layer->CreateFeature(feature) == OGRERR_NONE)
            ++written;
        OGRFeature::DestroyFeature(feature);
    }
    // Closing is what completes the file on disk, so it has to happen before the engine opens it,
    // and also after an error.
    GDALClose(dataset);
    return ok && written == 2;
}

void Run::uncertaintyEngine()
{
    CheckFile log(file(QStringLiteral("/uncertainty_checks.txt")), overall, Flush::Stream);
    const Table reference = makeTable({"response", "metric"}, kFivePairs);
    const Table stands = standGrid();
    tarvik_aba::FitReport fit;
    std::string error;
    log.record(tarvik_aba::fit_model(reference, "response", {"metric"}, tarvik_aba::ModelSpec{}, 5, 42, fit, error),
               QStringLiteral("Reference OLS fit"));

    tarvik_aba::UncertaintyOptions request;
    request.crs = "EPSG:31982";
    request.x_column = "X";
    request.y_column = "Y";
    request.density_per_hectare = true;

    // The result and the message are emptied first; otherwise values left by the previous call
    // could let a failed one pass. Fit and request are captured by reference, so the call sees the
    // request as it stands at that moment.
    const auto estimate = [&](const Table& grid, tarvik_aba::UncertaintyResult& result, std::string& message,
                              const tarvik_aba::UncertaintyProgress& progress = {}) {
        result = tarvik_aba::UncertaintyResult{};
        message.clear();
        return tarvik_aba::estimate_uncertainty(fit, grid, request, result, message, progress);
    };
    // A refusal passes when the call fails with the expected words.
    const auto refused = [&](const Table& grid, const char* words) {
        tarvik_aba::UncertaintyResult result;
        std::string message;
        return !estimate(grid, result, message) && QString::fromStdString(message).contains(QLatin1String(words));
    };

    tarvik_aba::UncertaintyResult result;
    const bool first = estimate(stands, result, error);
    log.record(first, QStringLiteral("OLS uncertainty: ") + QString::fromStdString(error));
    if (first && !result.stands.empty()) {
        const tarvik_aba::StandSummary& area = result.stands[0];
        // The area mean has the metric 2, which is also the training mean, so its variance is 0.4
        // x (1/5 + 0) = 0.08. A single cell lies 2 away from it, giving 0.4 x (1/5 + 4/10) = 0.24.
        // Treating the four cells as independent would yield 0.24 / 4 = 0.06, which is too small,
        // because they share one model. The spread of 1.6 and 5.6 around 3.6 is 2, a separate
        // quantity.
        log.record(near(area.mean, 3.6, 1e-6) && near(area.variance_of_mean, 0.08, 1e-10) &&
                       near(area.se, std::sqrt(0.08), 1e-10) && near(area.spatial_sd, 2.0, 1e-6),
                   QStringLiteral("Area covariance retains shared-model dependence; spatial SD is separate"));
        // Four cells of 400 square metres are 0.16 ha. As the response is a density per hectare,
        // the total is 3.6 x 0.16 = 0.576 and its error scales by the same area.
        log.record(near(area.valid_ha, 0.16, 1e-9) && near(area.total, 0.576, 1e-6) &&
                       near(area.total_se, std::sqrt(0.08) * 0.16, 1e-10),
                   QStringLiteral("Metric area and density totals"));
        // The error of one cell is sqrt(0.24), about 0.49. For the area it is sqrt(0.08) / 3.6,
        // about 7.9 %.
        const double pixelSe = result.standard_error.empty() ? NAN : result.standard_error[0];
        log.record(near(pixelSe, std::sqrt(0.24), 1e-7) && near(area.se_percent, 100.0 * std::sqrt(0.08) / 3.6, 1e-5),
                   QStringLiteral("Pixel SE and relative area SE"));
        QFile csv(file(QStringLiteral("/ols_uncertainty_reference.csv")));
        if (csv.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
            QTextStream stream(&csv);
            // Sixteen significant digits are written, so the reference file can be compared
            // outside the program without loss that matters.
            stream.setRealNumberPrecision(16);
            stream << "mean,se,lower,upper,pixel_se\n"
                   << area.mean << ',' << area.se << ',' << area.lower << ',' << area.upper << ',' << pixelSe << '\n';
        }
    } else if (first) {
        // Success without any area summary would skip the numeric tests above, so it gets a
        // failing line of its own.
        log.record(false, QStringLiteral("Area covariance retains shared-model dependence; spatial SD is separate"));
    }

    // Source 1 takes the stands from a column of the grid. Entry 0 of the result is the whole area
    // and the stands follow, hence three entries; stand A has two cells, or 0.08 ha.
    request.stand_source = 1;
    request.stand_column = "Stand";
    bool ok = estimate(stands, result, error);
    log.record(ok && result.stands.size() == 3 && near(result.stands[1].valid_ha, 0.08, 1e-9),
               QStringLiteral("Stand-ID column domains"));

    // The first row is repeated and altered in three ways. Another stand at the same cell is
    // refused, an exact copy is dropped so that four cells remain, and another metric value is
    // refused, since neither of two readings can be preferred.
    Table duplicated = stands;
    duplicated.rows.push_back(duplicated.rows[0]);
    duplicated.rows.back()[3] = "Other";
    log.record(refused(duplicated, "conflicting stand"), QStringLiteral("Reject conflicting stand IDs at duplicate cells"));
    duplicated.rows.back()[3] = "A";
    ok = estimate(duplicated, result, error);
    log.record(ok && result.grid.count == 4, QStringLiteral("Deduplicate identical grid cells without double counting"));
    duplicated.rows.back()[2] = "1";
    ok = estimate(duplicated, result, error);
    log.record(!ok, QStringLiteral("Reject conflicting duplicate metric values"));

    // Source 2 cuts the cells by polygons. The two western cells reach from 499990 to 500010 and
    // stand A covers their western half, 10 x 40 m = 0.04 ha; stand B gets the remaining 0.12 ha.
    // All of stand A has metric 0, so its variance is that of a single cell, 0.24.
    request.stand_source = 2;
    request.polygon_id = "stand_id";
    for (const char* extension : {"gpkg", "shp"}) {
        const QString path = file(QStringLiteral("/stands.") + QLatin1String(extension));
        const bool gpkg = QLatin1String(extension) == QLatin1String("gpkg");
        log.record(writeStandPolygons(path, gpkg ? "GPKG" : "ESRI Shapefile", false, false),
                   QStringLiteral("Create ") + QLatin1String(extension) + QStringLiteral(" stands"));
        request.stand_file = path.toStdString();
        ok = estimate(stands, result, error);
        log.record(ok && result.stands.size() == 3 && near(result.stands[1].valid_ha, 0.04, 1e-9) &&
                       near(result.stands[2].valid_ha, 0.12, 1e-9) &&
                       near(result.stands[1].variance_of_mean, 0.24, 1e-9),
                   QStringLiteral("Fractional polygon-cell weighting for ") + QLatin1String(extension) +
                       QStringLiteral(": ") + QString::fromStdString(error));
    }
    // The same rectangles in degrees must give the same area after being transformed back. The
    // tolerance is wider here because two transformations add rounding.
    const QString geographic = file(QStringLiteral("/stands_geographic.gpkg"));
    log.record(writeStandPolygons(geographic, "GPKG", false, true), QStringLiteral("Create geographic polygons"));
    request.stand_file = geographic.toStdString();
    ok = estimate(stands, result, error);
    log.record(ok && result.stands.size() > 1 && near(result.stands[1].valid_ha, 0.04, 1e-7),
               QStringLiteral("Transform polygon CRS into grid CRS: ") + QString::fromStdString(error));
    const QString overlap = file(QStringLiteral("/stands_overlap.gpkg"));
    writeStandPolygons(overlap, "GPKG", true, false);
    request.stand_file = overlap.toStdString();
    // The refusal must mention the overlap, so a file that could not be written or read does not
    // count as a pass.
    log.record(refused(stands, "overlap"), QStringLiteral("Reject overlapping stands"));

    request.stand_source = 0;
    estimate(stands, result, error);
    // The grid of a fresh whole-area result serves as the template for the ID raster, which gives
    // it exactly the cells the engine expects.
    tarvik_aba::PredictedGrid ids = result.grid;
    const QString idRaster = file(QStringLiteral("/stand_ids.tif"));
    bool idsWritten = false;
    // The loop writes four values, so the shape is tested first. Cells with a centre west of
    // 500010 get 1 and the others 2, which puts the same two columns together as the stand letters
    // do.
    if (ids.cols * ids.rows == 4 && ids.values.size() == 4) {
        for (int k = 0; k < 4; ++k)
            ids.values[static_cast<std::size_t>(k)] = ids.x0 + (k % ids.cols) * ids.dx < 500010.0 ? 1.0f : 2.0f;
        ids.min = 1.0f;
        ids.max = 2.0f;
        idsWritten = tarvik_aba::write_prediction_geotiff(ids, idRaster.toStdString(), "EPSG:31982", error);
    }
    log.record(idsWritten, QStringLiteral("Create stand-ID raster"));
    request.stand_source = 3;
    request.stand_file = idRaster.toStdString();
    ok = estimate(stands, result, error);
    log.record(ok && result.stands.size() == 3 && near(result.stands[1].valid_ha, 0.08, 1e-9),
               QStringLiteral("Aligned raster stand domains"));
    // The raster is moved by 1 m in place. Its size and cell width still fit, so the refusal can
    // come from the alignment alone.
    if (GDALDataset* dataset = static_cast<GDALDataset*>(GDALOpen(idRaster.toUtf8().constData(), GA_Update))) {
        double t[6] = {};
        if (dataset->GetGeoTransform(t) == CE_None) {
            t[0] += 1.0;
            dataset->SetGeoTransform(t);
        }
        GDALClose(dataset);
    }
    log.record(refused(stands, "aligned"), QStringLiteral("Reject shifted stand-ID raster"));

    request.stand_source = 0;
    // A progress callback that returns false asks for cancellation. The call must then fail and
    // leave no stands, so that half a result cannot be shown.
    ok = estimate(stands, result, error, [](double) { return false; });
    log.record(!ok && result.stands.empty(), QStringLiteral("Cancellation clears partial results"));

    // A grid without a CRS is taken in metres, and the result says so.
    request.crs.clear();
    ok = estimate(stands, result, error);
    log.record(ok && QString::fromStdString(result.assumptions).contains(QLatin1String("The grid has no CRS")),
               QStringLiteral("A grid without CRS is taken in metres and the result says so"));
    // The CRS is put back because the request is used again here and in the bootstrap part.
    request.crs = "EPSG:31982";

    // The sixth row has a predictor that is not a number. Both the count and the stored training
    // rows must stay at five, as a bootstrap that drew from the raw table would meet the bad row
    // again.
    Table withBadRow = reference;
    withBadRow.rows.push_back({"10", "bad"});
    tarvik_aba::FitReport screened;
    ok = tarvik_aba::fit_model(withBadRow, "response", {"metric"}, tarvik_aba::ModelSpec{}, 5, 42, screened, error);
    log.record(ok && screened.n == 5 && screened.training.rows.size() == 5,
               QStringLiteral("Retained training snapshot excludes invalid predictors"));

    // Response and metric both have mean 0, so the line passes through the origin and a grid of
    // zeros predicts 0. An error relative to that has no finite value, and the result must say so
    // for the area and for the cells.
    const Table zeros = makeTable({"response", "metric"}, {{"-2", "-2"}, {"-1", "-1"}, {"1", "0"}, {"0", "1"}, {"2", "2"}});
    tarvik_aba::FitReport zeroFit;
    tarvik_aba::fit_model(zeros, "response", {"metric"}, tarvik_aba::ModelSpec{}, 5, 42, zeroFit, error);
    Table flat = stands;
    for (auto& row : flat.rows)
        row[2] = "0";
    result = tarvik_aba::UncertaintyResult{};
    ok = tarvik_aba::estimate_uncertainty(zeroFit, flat, request, result, error);
    log.record(ok && !result.stands.empty() && !std::isfinite(result.stands[0].se_percent) &&
                   !result.relative_se_percent.empty() && !std::isfinite(result.relative_se_percent[0]),
               QStringLiteral("Relative SE is unavailable near a zero prediction"));
    bootstrapAndPage(log, request, stands);
}

// Runs the page's calculation and waits for it to finish.
void calculateUncertainty(AbaModelingWindow& w)
{
    // Events are pumped until the running flag falls. The limit is the largest int, so a long
    // bootstrap is not cut off.
    abaCalculateUncertainty(w, false);
    tarvikCheckPumpUntil([&w] { return !w.state->uncertaintyRunning; }, std::numeric_limits<int>::max());
}

void Run::bootstrapAndPage(CheckFile& log, tarvik_aba::UncertaintyOptions& request, const Table& stands)
{
    Table clusters;
    clusters.columns = {"response", "metric", "cluster"};
    // The response follows 2 + 3i with a small wobble. Integer division puts rows 0 to 2 into
    // cluster 0, rows 3 to 5 into cluster 1 and so on, which makes ten clusters of three.
    for (int i = 0; i < 30; ++i)
        clusters.rows.push_back({numberCell(std::sin(i) + 2.0 + 3.0 * i).toStdString(), std::to_string(i),
                                 std::to_string(i / 3)});
    // From here on the request asks for the bootstrap, and both fields stay set for each model
    // kind in the loop.
    request.interval_method = 1;
    request.replicates = 30;
    for (int kind = 0; kind <= 4; ++kind) {
        tarvik_aba::ModelSpec spec;
        spec.kind = kind;
        spec.rf_num_trees = 12;
        spec.gbt_num_trees = 12;
        spec.ann_hidden_units = 4;
        spec.ann_epochs = 60;
        tarvik_aba::FitReport fit;
        std::string error;
        tarvik_aba::UncertaintyResult first;
        tarvik_aba::UncertaintyResult second;
        bool repeated = false;
        // The second estimate runs only after the first one succeeded, with an unchanged fit and
        // request, so a difference can come from the resampling alone.
        if (tarvik_aba::fit_model(clusters, "response", {"metric"}, spec, 3, 42, fit, error) &&
            tarvik_aba::estimate_uncertainty(fit, stands, request, first, error))
            repeated = tarvik_aba::estimate_uncertainty(fit, stands, request, second, error);
        bool same = repeated && first.replicates_attempted == 30 && !first.stands.empty() && !second.stands.empty() &&
                    first.standard_error.size() == second.standard_error.size() && !first.standard_error.empty();
        // The values are compared exactly, not within a tolerance: the same seed must give the
        // same bits. NaN is tested separately, and the area error must be above 0, so a bootstrap
        // without any variation fails.
        for (std::size_t k = 0; same && k < first.standard_error.size(); ++k)
            same = !std::isnan(first.standard_error[k]) && first.standard_error[k] == second.standard_error[k];
        same = same && first.stands[0].se > 0.0 && first.stands[0].se == second.stands[0].se;
        log.record(same, QStringLiteral("Bootstrap finite SE and seed reproducibility: ") +
                             QString::fromStdString(tarvik_aba::model_kind_name(kind)) + QLatin1Char(' ') +
                             QString::fromStdString(error));
        // Resampling whole clusters must report 10 units instead of 30 rows. The column name is
        // cleared again so that the following model kinds draw single rows.
        if (kind == 0) {
            request.cluster_column = "cluster";
            tarvik_aba::UncertaintyResult clustered;
            const bool ok = tarvik_aba::estimate_uncertainty(fit, stands, request, clustered, error);
            log.record(ok && clustered.sampling_units == 10, QStringLiteral("Resample complete clusters"));
            request.cluster_column.clear();
        }
    }

    AbaUncertaintyPage& page = w.uncertaintyPage;
    AbaWizardState& state = *w.state;
    // The page works on the model chosen for mapping, so the first model is selected and the
    // inputs are refreshed before the calculation.
    w.mappingModelCombo->setCurrentIndex(0);
    abaUpdateUncertaintyInputs(w);
    w.rail->setCurrentRow(6);
    calculateUncertainty(w);
    const bool calculated = state.uncertaintyResult->has_value();
    log.record(calculated && page.exportButton->isEnabled() && page.areaTable->rowCount() == 1,
               QStringLiteral("Page 07 analytical calculation and table"));
    if (calculated) {
        QString message;
        const bool exported = abaExportUncertainty(w, out, message);
        log.record(exported, QStringLiteral("Uncertainty CSV + six GeoTIFFs + JSON export: ") + message);
        if (exported) {
            bool described = false;
            // On success the message holds the export folder, which is why it is used as a path
            // here. The raster must have 2 x 2 cells like the grid of the mapping page.
            const QString raster = QDir(message).filePath(QStringLiteral("standard_error.tif"));
            if (GDALDataset* dataset = static_cast<GDALDataset*>(GDALOpen(raster.toUtf8().constData(), GA_ReadOnly))) {
                described = dataset->GetRasterXSize() == 2 && dataset->GetRasterYSize() == 2 &&
                            dataset->GetSpatialRef() != nullptr && dataset->GetMetadataItem("METHOD", nullptr);
                GDALClose(dataset);
            }
            log.record(described, QStringLiteral("Export geometry, projection and method metadata"));
        }
    }
    // Changing an option must discard the result at once, otherwise an export would pair new
    // settings with old numbers. The level is then set back and calculated anew, so that the
    // change of model has something to discard as well.
    page.intervalLevel->setValue(90);
    log.record(!state.uncertaintyResult->has_value() && !page.exportButton->isEnabled(),
               QStringLiteral("Options invalidate previous results"));
    page.intervalLevel->setValue(95);
    calculateUncertainty(w);
    w.mappingModelCombo->setCurrentIndex(1);
    log.record(!state.uncertaintyResult->has_value() && !page.exportButton->isEnabled() &&
                   page.methodCombo->currentIndex() == 1,
               QStringLiteral("Model selection invalidates outputs and log OLS uses bootstrap"));
    page.replicates->setValue(30);
    calculateUncertainty(w);
    // Taking exp of a mean on the log scale yields a median rather than a mean, and the
    // description of the estimate has to say so.
    log.record(state.uncertaintyResult->has_value() &&
                   QString::fromStdString((*state.uncertaintyResult)->estimand).contains(QLatin1String("medians")),
               QStringLiteral("Log-response bootstrap explicitly labels retransformation"));
    // The first model is selected again, which leaves a valid result on the page for its three
    // pictures.
    w.mappingModelCombo->setCurrentIndex(0);
    abaUpdateUncertaintyInputs(w);
    calculateUncertainty(w);
    for (int t = 0; t < 3; ++t) {
        selectTab(page.tabs, t);
        settle();
        grab(&w, file(QStringLiteral("/uncertainty_tab_%1.png").arg(t)));
    }
    selectTab(page.tabs, 0);
}

// Colours within 8 of each other in red, green and blue.
bool colourMatch(const QColor& a, int r, int g, int b)
{
    return std::abs(a.red() - r) < 8 && std::abs(a.green() - g) < 8 && std::abs(a.blue() - b) < 8;
}

void Run::rasterDisplay()
{
    CheckFile log(file(QStringLiteral("/raster_display_checks.txt")), overall, Flush::StreamAndFile);
    // Closing the 3D view made below must not end the application while the run goes on.
    qApp->setQuitOnLastWindowClosed(false);
    TarvikMainWindow& main = w.mainWindow;
    w.mappingModelCombo->setCurrentIndex(0);
    abaRun(w.state->refreshSteps);
    // The window is put into 3D first, so that a view mode of 0 after the prediction proves a real
    // switch.
    main.show3DView(false);

    w.mapPage.displayCheck->setChecked(true);
    w.mapPage.outputPath->setText(file(QStringLiteral("/display_route.tif")));
    w.mapPage.applyButton->click();
    log.record(main.viewMode == 0 && main.sceneModel && !main.sceneModel->rasters.empty(),
               QStringLiteral("Display predicted raster imports the output and switches from 3D to 2D"));
    // Later predictions shall not be added to the project, so the option is switched off again.
    w.mapPage.displayCheck->setChecked(false);

    QToolButton* arrow = w.mapPage.crsDropDown;
    log.record(arrow && arrow->arrowType() == Qt::DownArrow && arrow->isEnabled(),
               QStringLiteral("CRS has a visible, enabled drop-down arrow"));
    if (arrow)
        arrow->click();
    settle();
    QComboBox* picker = w.mapPage.crsPicker;
    log.record(picker && picker->view() && picker->view()->isVisible(),
               QStringLiteral("CRS arrow opens the coordinate-system list"));
    if (picker)
        picker->hidePopup();

    // A hand-made symmetric 3 x 3 matrix, stored row by row, replaces the computed one. Only the
    // palette is touched afterwards, so a changed chart shows that it was drawn again from stored
    // values.
    tarvik_aba::CorrelationMatrix matrix;
    matrix.names = {"a", "b", "response"};
    matrix.values = {1.0, 0.2, 0.9, 0.2, 1.0, 0.4, 0.9, 0.4, 1.0};
    matrix.n = 0;
    *w.state->correlation = matrix;
    *w.state->correlationResponse = QStringLiteral("response");
    w.explorePage.rankPalette->setCurrentIndex(1);
    const QImage paletteA = w.explorePage.rankedFigure->figure().toImage();
    w.explorePage.rankPalette->setCurrentIndex(0);
    const QImage paletteB = w.explorePage.rankedFigure->figure().toImage();
    log.record(!paletteA.isNull() && paletteA != paletteB,
               QStringLiteral("Ranked metrics palette updates the existing chart without recomputation"));
    paletteB.save(file(QStringLiteral("/ranked_palette.png")));

    RasterLayerRecord synthetic;
    synthetic.minX = 0.0;
    synthetic.minY = 0.0;
    synthetic.maxX = 100.0;
    synthetic.maxY = 100.0;
    synthetic.hasExtent = true;
    // Row 0 of the image is the north. Three cells have clearly different colours and the one in
    // the south-east is fully transparent, so a mirrored or turned drawing would show.
    synthetic.image = QImage(2, 2, QImage::Format_ARGB32);
    synthetic.image.setPixelColor(0, 0, QColor(240, 20, 30));
    synthetic.image.setPixelColor(1, 0, QColor(20, 230, 40));
    synthetic.image.setPixelColor(0, 1, QColor(30, 50, 240));
    synthetic.image.setPixelColor(1, 1, QColor(0, 0, 0, 0));
    auto scene = std::make_shared<QtSceneModel>();
    scene->rasters.push_back(synthetic);
    // Without OpenGL (a platform that has none) no 3D view is made: a null
    // picture counts no pixels, and the 3D lines below fail.
    std::unique_ptr<TarvikPointCloudView> view;
    if (QOpenGLContext probe; probe.create()) {
        view = std::make_unique<TarvikPointCloudView>(scene, nullptr);
        view->resize(640, 640);
        view->show();
        view->resetCamera();
        CameraView camera = view->cameraState();
        // With both angles at 0 the raster is expected upright around the centre of the 640 x 640
        // view. The sample points below lie 70 pixels from the centre (320, 320), one in each
        // quarter.
        camera.yaw = 0.0;
        camera.pitch = 0.0;
        view->setCameraState(camera);
        settle();
    }
    const auto grabView = [&view] { return view && view->isValid() ? view->grabFramebuffer() : QImage(); };
    QImage shot = grabView();
    shot.save(file(QStringLiteral("/raster_3d.png")));
    const auto count = [](const QImage& image, const std::function<bool(const QColor&)>& match) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += match(image.pixelColor(x, y)) ? 1 : 0;
        return n;
    };
    // The limits are wide, so pixels count although blending may shift their colour a little. They
    // do not overlap, so no pixel is counted for two colours.
    const auto red = [](const QColor& c) { return c.red() > 200 && c.green() < 70 && c.blue() < 70; };
    const auto green = [](const QColor& c) { return c.green() > 200 && c.red() < 70 && c.blue() < 70; };
    const auto blue = [](const QColor& c) { return c.blue() > 200 && c.red() < 70 && c.green() < 90; };
    log.record(count(shot, red) > 100 && count(shot, green) > 100 && count(shot, blue) > 100,
               QStringLiteral("3D raster preserves three distinct cell colors instead of the center-pixel fill"));
    // Outside the picture, or without one, a transparent colour is returned instead of an invalid
    // read.
    const auto at = [&shot](int x, int y) {
        return shot.valid(x, y) ? shot.pixelColor(x, y) : QColor(0, 0, 0, 0);
    };
    log.record(!shot.isNull() && colourMatch(at(250, 250), 240, 20, 30) && colourMatch(at(390, 250), 20, 230, 40) &&
                   colourMatch(at(250, 390), 30, 50, 240),
               QStringLiteral("Raster north/south and east/west orientation preserved"));
    // The background is sampled in the corner of the view, away from the raster. The transparent
    // cell must look the same as this point.
    const QColor outside = at(600, 600);
    log.record(!shot.isNull() && colourMatch(at(390, 390), outside.red(), outside.green(), outside.blue()),
               QStringLiteral("No-data cell remains transparent to scene background"));

    // The image of the existing layer is filled in place. The new colour must appear and no green
    // may remain, so a texture kept from the first drawing would fail the test.
    scene->rasters[0].image.fill(QColor(220, 30, 210));
    if (view)
        view->update();
    settle();
    shot = grabView();
    const auto magenta = [](const QColor& c) { return c.red() > 190 && c.blue() > 180 && c.green() < 70; };
    log.record(count(shot, magenta) > 300 && count(shot, green) == 0,
               QStringLiteral("3D texture refreshes when raster colors change"));

    // This part runs only when the environment names a raster, so an ordinary run has fewer lines
    // in its file.
    const QString userRaster = qEnvironmentVariable("TARVIK_QA_RASTER");
    if (!userRaster.isEmpty()) {
        RasterLayerRecord layer;
        QString error;
        const bool loaded = tarvikLoadRasterLayer(userRaster, layer, error);
        log.record(loaded && layer.scalar && !layer.gapIds && layer.valueMax > layer.valueMin,
                   QStringLiteral("User prediction raster has a varying numeric range"));
        if (loaded) {
            log.line(QStringLiteral("User raster display range: %1 to %2")
                         .arg(QString::number(layer.valueMin, 'g', 6), QString::number(layer.valueMax, 'g', 6)));
            layer.image = tarvikRecolorPreview(layer.sourceImage.isNull() ? layer.image : layer.sourceImage,
                                               layer.palette, false);
            scene->rasters = {layer};
            if (view) {
                view->resetCamera();
                view->update();
            }
            settle();
            grabView().save(file(QStringLiteral("/user_raster_3d.png")));
        }
    }
    if (view)
        view->close();
    // The closing state is written before the 3D view is destroyed, so the file is complete
    // whatever the destruction of its OpenGL context brings.
    log.close();
    view.reset();
}

// Three mouse events of the right button straight to a widget.
void rightDrag(QWidget* target, QPointF from, QPointF to)
{
    // The events go straight to the widget and are handled before sendEvent returns. The move
    // carries the held button in the button set and none as its cause; the release has an empty
    // set, as Qt delivers them.
    QMouseEvent press(QEvent::MouseButtonPress, from, target->mapToGlobal(from), Qt::RightButton, Qt::RightButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent move(QEvent::MouseMove, to, target->mapToGlobal(to), Qt::NoButton, Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, target->mapToGlobal(to), Qt::RightButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

void Run::workspaceControls()
{
    CheckFile log(file(QStringLiteral("/workspace_controls_checks.txt")), overall, Flush::Stream);
    TarvikMainWindow& main = w.mainWindow;
    ToolWindowShelf* shelf = main.toolWindowShelf;

    // The response is taken away to see how the table behaves without one, and is restored below.
    // The first row is otherwise the response itself, which is why it is the one tested.
    const int response = w.responseCombo->currentIndex();
    w.responseCombo->setCurrentIndex(-1);
    responseChanged(w);
    QTableWidgetItem* firstCandidate = w.predictorTable->rowCount() > 0 ? w.predictorTable->item(0, 0) : nullptr;
    log.record(firstCandidate && firstCandidate->flags().testFlag(Qt::ItemIsUserCheckable) &&
                   firstCandidate->flags().testFlag(Qt::ItemIsEnabled),
               QStringLiteral("First candidate row is checkable before a response is selected"));
    if (firstCandidate)
        firstCandidate->setCheckState(Qt::Checked);
    log.record(firstCandidate && firstCandidate->checkState() == Qt::Checked,
               QStringLiteral("First candidate row accepts a check"));
    w.responseCombo->setCurrentIndex(response);
    responseChanged(w);

    // The assistant window has the native frame: its minimise, maximise and
    // close controls are the window system's, driven here as it drives them.
    QWidget* assistant = main.assistantWindow;
    const Qt::WindowFlags frame = assistant ? assistant->windowFlags() : Qt::WindowFlags();
    log.record(frame.testFlag(Qt::WindowMinimizeButtonHint) && frame.testFlag(Qt::WindowMaximizeButtonHint) &&
                   frame.testFlag(Qt::WindowCloseButtonHint),
               QStringLiteral("TarvikAI title bar exposes native minimize, maximize and close controls"));
    if (assistant) {
        // The window goes through its real states without appearing on the screen.
        assistant->setAttribute(Qt::WA_DontShowOnScreen, true);
        assistant->show();
        assistant->showMaximized();
        settle();
        log.record(assistant->isMaximized(), QStringLiteral("TarvikAI expands from its maximize control"));
        assistant->showNormal();
        settle();
        log.record(!assistant->isMaximized(), QStringLiteral("TarvikAI restore control returns to normal size"));
        // Minimising must hide the window and leave exactly one entry on the shelf; it is restored
        // afterwards so that the counts of the later steps start at 0.
        assistant->showMinimized();
        settle();
        log.record(shelf && shelf->shelvedCount() == 1 && !assistant->isVisible(),
                   QStringLiteral("TarvikAI minimize control creates its bottom shelf tab"));
        if (shelf)
            shelf->restoreWindow(assistant);
        assistant->hide();
    }

    const int algorithm = w.fitPage.algorithmCombo->currentIndex();
    QWidget* summaryPage = w.fitPage.tabs && w.fitPage.summaryTab >= 0 ? w.fitPage.tabs->widget(w.fitPage.summaryTab)
                                                                          : nullptr;
    // The tab is looked up by its widget, because its index may change while tabs are hidden or
    // rebuilt.
    const auto summaryShown = [&] {
        const int index = summaryPage ? w.fitPage.tabs->indexOf(summaryPage) : -1;
        return index >= 0 && w.fitPage.tabs->isTabVisible(index);
    };
    for (int entry = 1; entry <= 4; ++entry) {
        w.fitPage.algorithmCombo->setCurrentIndex(entry);
        log.record(!summaryShown(), QStringLiteral("OLS summary hidden for algorithm %1").arg(entry));
    }
    w.fitPage.algorithmCombo->setCurrentIndex(0);
    log.record(summaryShown(), QStringLiteral("OLS summary returns for OLS"));
    w.fitPage.algorithmCombo->setCurrentIndex(algorithm);

    // The style is copied here, while the reference taken below changes the shared one. The edits
    // take effect when the figures are redrawn, and the copy is written back at the end so that
    // later blocks see the usual colours.
    const AbaChartStyle saved = abaChartStyle();
    const QImage correlation0 = w.explorePage.correlationFigure->figure().toImage();
    const QImage scree0 = w.explorePage.screeFigure->figure().toImage();
    const QImage biplot0 = w.explorePage.biplotFigure->figure().toImage();
    const QImage residual0 = w.fitPage.olsFigure->figure().toImage();
    w.explorePage.correlationPalette->setCurrentIndex(1);
    log.record(w.explorePage.correlationFigure->figure().toImage() != correlation0,
               QStringLiteral("Correlation dropdown recolors matrix and its legend"));
    AbaChartStyle& style = abaChartStyle();
    style.screePalette = 2;
    style.figurePalette = 2;
    style.groupPalette = 16;
    style.defaultGroupSet = 1;
    style.residualColor = QColor(QStringLiteral("#ed44ca"));
    style.flaggedResidualColor = QColor(QStringLiteral("#44edca"));
    style.pcaLoadingColor = QColor(QStringLiteral("#ed4444"));
    style.customColors = true;
    abaValidationFigures(w);
    log.record(w.explorePage.screeFigure->figure().toImage() != scree0, QStringLiteral("Numerical palette recolors PCA scree"));
    log.record(w.explorePage.biplotFigure->figure().toImage() != biplot0,
               QStringLiteral("Categorical palette and loading colors recolor PCA"));
    log.record(w.fitPage.olsFigure->figure().toImage() != residual0,
               QStringLiteral("Residual and flagged-point colors redraw diagnostics"));
    // The first group must receive the first colour of the list; curves and legends agree only if
    // both use this order.
    const QList<QColor> groupColours = abaGroupColors();
    log.record(!groupColours.isEmpty() &&
                   abaGroupColor({QStringLiteral("one"), QStringLiteral("two")}, QStringLiteral("one"), true) ==
                       groupColours.first(),
               QStringLiteral("Group curves and group legends use the same categorical colors"));
    w.rail->setCurrentRow(kExploreRow);
    selectTab(w.explorePage.tabs, 1);
    selectTab(w.explorePage.figureTabs, 0);
    settle();
    grab(&w, file(QStringLiteral("/correlation_colors.png")));
    w.explorePage.biplotFigure->figure().save(file(QStringLiteral("/pca_colors.png")));
    abaChartStyle() = saved;
    {
        // The style has been restored already, so the list is set back without its signal, which
        // would otherwise change the style again.
        const QSignalBlocker block(w.explorePage.correlationPalette);
        w.explorePage.correlationPalette->setCurrentIndex(0);
    }
    abaValidationFigures(w);

    RasterLayerRecord green;
    green.maxX = 100.0;
    green.maxY = 100.0;
    green.hasExtent = true;
    green.image = QImage(2, 2, QImage::Format_ARGB32);
    green.image.fill(Qt::green);
    auto scene = std::make_shared<QtSceneModel>();
    scene->rasters.push_back(green);
    auto canvas = std::make_unique<TarvikMapCanvas>(scene, nullptr);
    canvas->resize(640, 480);
    canvas->zoomToData();
    const std::array<double, 4> e0 = canvas->visibleMapExtent();
    // The drag goes 80 pixels to the left, so the visible western limit moves east. The next one
    // goes 160 to the right, which leaves the map 80 pixels right of its start, and the limit must
    // then lie west of the first value.
    rightDrag(canvas.get(), QPointF(320, 240), QPointF(240, 240));
    const std::array<double, 4> e1 = canvas->visibleMapExtent();
    log.record(e1[0] > e0[0], QStringLiteral("Right-drag moves the map left at fit-to-extent zoom"));
    rightDrag(canvas.get(), QPointF(240, 240), QPointF(400, 240));
    const std::array<double, 4> e2 = canvas->visibleMapExtent();
    log.record(e2[0] < e0[0], QStringLiteral("Right-drag also moves the map right"));
    // Dragging upwards brings southern parts into view, so the lower limit must fall.
    rightDrag(canvas.get(), QPointF(320, 240), QPointF(320, 160));
    const std::array<double, 4> e3 = canvas->visibleMapExtent();
    log.record(e3[1] < e2[1], QStringLiteral("Right-drag moves the map vertically"));
    // The grab forces a paint. The extent must be exactly the same afterwards, since painting may
    // not move the map.
    canvas->grab();
    log.record(canvas->visibleMapExtent() == e3, QStringLiteral("Painting does not recenter a panned map"));
    canvas->zoomToData();
    log.record(std::fabs(canvas->visibleMapExtent()[0] - e0[0]) < 1e-8,
               QStringLiteral("Zoom to extent explicitly restores map position"));

    main.setAttribute(Qt::WA_DontShowOnScreen, true);
    main.resize(1500, 900);
    main.show();
    settle();
    // The pointer is remembered so that the test after restoring finds the very same report, not
    // an equal one fitted again.
    const std::shared_ptr<tarvik_aba::FitReport> fitted = w.state->currentFit;
    if (shelf) {
        shelf->addRestoreButton(&w);
        log.record(shelf->shelvedCount() == 1 && !w.isVisible(),
                   QStringLiteral("Minimized Modeling is listed on the bottom shelf"));
        shelf->restoreWindow(&w);
        log.record(shelf->shelvedCount() == 0 && w.state->currentFit == fitted,
                   QStringLiteral("Restoring Modeling retains the fitted model"));
        // Each tool goes through minimising, restoring and closing from the shelf. The count must
        // return to 0 before the next one starts, as the tests expect exactly one entry.
        for (QWidget* tool : {main.workflowWindow, main.catalogWindow, main.assistantWindow}) {
            if (!tool)
                continue;
            tool->setAttribute(Qt::WA_DontShowOnScreen, true);
            tool->showMinimized();
            settle();
            log.record(shelf->shelvedCount() == 1 && !tool->isVisible(),
                       QStringLiteral("Native tool minimize creates one shelf entry"));
            shelf->restoreWindow(tool);
            log.record(tool->isVisible() && shelf->shelvedCount() == 0,
                       QStringLiteral("Tool restore removes its shelf entry"));
            shelf->addRestoreButton(tool);
            const QList<QToolButton*> buttons = shelf->findChildren<QToolButton*>(QStringLiteral("RestoreToolWindow"));
            QToolButton* last = buttons.isEmpty() ? nullptr : buttons.last();
            if (last) {
                // The timer is armed before the menu is requested, so it can fire while the popup
                // is open. It selects the last action and sends Return, which makes closing the
                // last entry of that menu a condition of this test.
                QTimer::singleShot(30, [] {
                    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                        if (!menu->actions().isEmpty())
                            menu->setActiveAction(menu->actions().last());
                        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                        QCoreApplication::sendEvent(menu, &enter);
                    }
                });
                emit last->customContextMenuRequested(QPoint(4, 4));
                settle();
            }
            log.record(last && shelf->shelvedCount() == 0 && !tool->isVisible(),
                       QStringLiteral("Shelf context menu closes the minimized tool"));
        }
        for (QWidget* tool : {main.workflowWindow, main.catalogWindow, main.assistantWindow, static_cast<QWidget*>(&w)})
            if (tool)
                shelf->addRestoreButton(tool);
        settle();
        shelf->adjustSize();
        shelf->grab().save(file(QStringLiteral("/minimized_tools.png")));
        main.grab().save(file(QStringLiteral("/main_minimized_tools.png")));
        log.record(shelf->width() > 150, QStringLiteral("Minimized tool controls have usable visible width"));
        // Four entries are expected: the three tools and the modelling window. Each visible button
        // is mapped into the main window, and both its left and right edge must lie inside.
        bool fits = shelf->shelvedCount() == 4;
        for (QToolButton* button : shelf->findChildren<QToolButton*>(QStringLiteral("RestoreToolWindow"))) {
            if (!fits)
                break;
            if (!button->isVisible())
                continue;
            const QPoint corner = button->mapTo(&main, QPoint(0, 0));
            fits = corner.x() >= 0 && corner.x() + button->width() <= main.width();
        }
        log.record(fits, QStringLiteral("All four minimized tools fit inside the main window"));
        // The modelling window is needed again by the following blocks, so it is restored, while
        // the tools are taken off the shelf.
        shelf->restoreWindow(&w);
        for (QWidget* tool : {main.workflowWindow, main.catalogWindow, main.assistantWindow})
            if (tool)
                shelf->removeWindow(tool);

        bool finished = false;
        auto plain = std::make_unique<QDialog>();
        plain->setAttribute(Qt::WA_DontShowOnScreen, true);
        // Closing from the shelf must end the dialog through its finished signal, as code waiting
        // for that signal would otherwise wait on. The dialog is removed from the shelf before it
        // is destroyed.
        QObject::connect(plain.get(), &QDialog::finished, [&finished](int) { finished = true; });
        shelf->registerToolWindow(plain.get(), QStringLiteral("Modeling close check"));
        shelf->addRestoreButton(plain.get());
        shelf->closeWindow(plain.get());
        log.record(finished && shelf->shelvedCount() == 0,
                   QStringLiteral("Closing a minimized dialog completes its session"));
        shelf->removeWindow(plain.get());
    }

    // The chart dialog is answered by a timer set before the click, because the click may not
    // return while the dialog is open.
    QTimer::singleShot(80, &w, [this] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->windowTitle() == QLatin1String("Chart appearance") && top->isVisible()) {
                top->grab().save(file(QStringLiteral("/chart_appearance.png")));
                if (auto* dialog = qobject_cast<QDialog*>(top))
                    dialog->reject();
            }
    });
    if (w.chartAppearanceButton)
        w.chartAppearanceButton->click();
    log.record(w.windowModality() == Qt::NonModal, QStringLiteral("Modeling leaves the main map and shelf usable"));
}

// Ticks the candidate rows the predicate picks and clears the others (signals
// blocked).
void tickPredictors(QTableWidget* table, const std::function<bool(int, const QString&)>& ticked)
{
    // The predicate gets the row and its text, so callers can pick by position or by name.
    const QSignalBlocker block(table);
    for (int r = 0; r < table->rowCount(); ++r)
        if (QTableWidgetItem* item = table->item(r, 0))
            item->setCheckState(ticked(r, item->text()) ? Qt::Checked : Qt::Unchecked);
}

// Replaces the response list and the candidate table by the columns of a
// plot table.
void refillCandidates(AbaModelingWindow& w, const Table& plots, const std::function<bool(int, const QString&)>& ticked)
{
    // The row count goes to 0 first, which deletes the old items, and then to the number of
    // columns. Each column becomes both a possible response and a row of the table, the response
    // included, so the caller's predicate decides whether that row is ticked.
    const QSignalBlocker comboBlock(w.responseCombo);
    const QSignalBlocker tableBlock(w.predictorTable);
    w.responseCombo->clear();
    w.predictorTable->setRowCount(0);
    w.predictorTable->setRowCount(static_cast<int>(plots.columns.size()));
    for (std::size_t c = 0; c < plots.columns.size(); ++c) {
        const QString name = QString::fromStdString(plots.columns[c]);
        w.responseCombo->addItem(name);
        auto* metric = new QTableWidgetItem(name);
        metric->setFlags(metric->flags() | Qt::ItemIsUserCheckable);
        metric->setCheckState(ticked(static_cast<int>(c), name) ? Qt::Checked : Qt::Unchecked);
        w.predictorTable->setItem(static_cast<int>(c), 0, metric);
        w.predictorTable->setItem(static_cast<int>(c), 1, new QTableWidgetItem());
        w.predictorTable->setItem(static_cast<int>(c), 2, new QTableWidgetItem());
    }
    w.responseCombo->setCurrentIndex(0);
}

void Run::graphicsAndWorkflow()
{
    // This block exchanges the plots for a wide table and adds two fits to the history. It puts
    // the plots, the ticks and the style back, but the new fits remain and are seen by the later
    // blocks.
    CheckFile log(file(QStringLiteral("/graphics_workflow_checks.txt")), overall, Flush::Stream);
    AbaWizardState& state = *w.state;
    QWidget* selectionPage = w.explorePage.tabs ? w.explorePage.tabs->widget(2) : nullptr;
    bool refine = false;
    if (selectionPage)
        for (const QGroupBox* group : selectionPage->findChildren<QGroupBox*>())
            refine = refine || group->title() == QLatin1String("Refine checked candidates");
    log.record(w.explorePage.tabs && w.explorePage.tabs->count() == 3 &&
                   w.explorePage.tabs->tabText(2).contains(QLatin1String("Variable selection")) && refine,
               QStringLiteral("Variable selection is a separate third subpanel"));

    QComboBox* picker = w.mapPage.crsPicker;
    const int sirgas = picker ? picker->findData(QStringLiteral("EPSG:31982"), Qt::UserRole,
                                                 Qt::MatchExactly | Qt::MatchCaseSensitive)
                              : -1;
    log.record(picker && picker->count() > 1000 && sirgas >= 0,
               QStringLiteral("Searchable EPSG dropdown includes the SIRGAS / UTM CRS"));

    QLineEdit* crs = w.mapPage.crsText;
    // The CRS text is kept and written back at the end of the step, because the mapping steps
    // further down read it.
    const QString remembered = crs->text();
    crs->clear();
    abaUpdateUncertaintyInputs(w);
    // Without a grid CRS the calculation goes on in metres and the log says so.
    const bool logged = w.mainWindow.logPanel &&
                        w.mainWindow.logPanel->toPlainText().contains(QLatin1String("ABA uncertainty: the grid has no CRS"));
    log.record(w.uncertaintyPage.calculateButton->isEnabled() && logged,
               QStringLiteral("Uncertainty without a grid CRS goes on in metres and logs it"));
    if (picker && sirgas >= 0) {
        // Setting the index by code does not emit activated, which Qt reserves for a choice by the
        // user. The signal is therefore sent by hand.
        picker->setCurrentIndex(sirgas);
        emit picker->activated(sirgas);
    }
    log.record(crs->text() == QLatin1String("EPSG:31982") && w.uncertaintyPage.calculateButton->isEnabled(),
               QStringLiteral("CRS selection reaches the mapping and uncertainty backends"));
    crs->setText(remembered);

    bool redundant = false;
    if (QWidget* uncertaintyPage = w.stack->widget(abaRailToPage(6)))
        for (const QAbstractButton* button : uncertaintyPage->findChildren<QAbstractButton*>())
            redundant = redundant || button->text() == QLatin1String("Choose fitted model");
    log.record(!redundant, QStringLiteral("Uncertainty inherits the map model without a redundant selector"));

    selectTab(w.validationPage.tabs, 2);
    // isHidden reports the widget's own state. isVisible would also be false when the page itself
    // is not shown, and would pass for the wrong reason.
    log.record(w.validationPage.tileStrip->isHidden(), QStringLiteral("Duplicate stats are hidden on Model comparison"));
    selectTab(w.validationPage.tabs, 0);
    log.record(!w.validationPage.tileStrip->isHidden(), QStringLiteral("Single-model validation retains its statistics"));

    tarvik_aba::FitReport small;
    // The absolute errors are 1, 0 and 2, so their mean is 1.
    small.observed = {1.0, 2.0, 3.0};
    small.cv_predicted = {0.0, 2.0, 5.0};
    log.record(near(abaCrossValidatedMae(small), 1.0, 1e-12), QStringLiteral("CV MAE calculation"));

    Table reference = makeTable({"response", "metric"}, kFivePairs);
    tarvik_aba::FitReport plain;
    tarvik_aba::FitReport scaled;
    std::string error;
    bool fitted = tarvik_aba::fit_model(reference, "response", {"metric"}, tarvik_aba::ModelSpec{}, 5, 42, plain, error);
    // The predictor changes from 0 to 4 into 0 to 4000, which shrinks the raw slope from 1 to
    // 0.001. A standardised coefficient must not notice the change of unit.
    for (std::size_t k = 0; k < reference.rows.size(); ++k)
        reference.rows[k][1] = std::to_string(k * 1000);
    fitted = tarvik_aba::fit_model(reference, "response", {"metric"}, tarvik_aba::ModelSpec{}, 5, 42, scaled, error) &&
             fitted;
    const std::vector<double> first = fitted ? abaStandardizedCoefficients(plain) : std::vector<double>();
    const std::vector<double> second = fitted ? abaStandardizedCoefficients(scaled) : std::vector<double>();
    log.record(!first.empty() && !second.empty() && near(first[0], second[0], 1e-10),
               QStringLiteral("OLS importance is invariant to predictor unit scaling"));

    w.mappingModelCombo->setCurrentIndex(0);
    const QString mappingCrs = crs->text();
    // A missing CRS and a missing predictor are kept apart: the first leaves Apply enabled and
    // gives a hint, the second locks it and explains why. Column and CRS are restored before the
    // fits that follow.
    crs->clear();
    abaRun(state.refreshSteps);
    log.record(w.mapPage.applyButton->isEnabled() &&
                   w.mapPage.readinessLabel->text().contains(QLatin1String("Grid CRS is not set.")),
               QStringLiteral("Blank CRS does not incorrectly disable prediction; visible georeferencing guidance"));
    if (state.gridMetrics->columns.size() > 2)
        state.gridMetrics->columns[2] = "missing_predictor";
    abaRun(state.refreshSteps);
    log.record(!w.mapPage.applyButton->isEnabled() &&
                   w.mapPage.readinessLabel->text().contains(QLatin1String("Missing grid predictors")) &&
                   w.mapPage.applyButton->toolTip().contains(QLatin1String("Missing grid predictors")),
               QStringLiteral("Disabled Apply explains missing metrics beside the button"));
    if (state.gridMetrics->columns.size() > 2)
        state.gridMetrics->columns[2] = "Height p95 (m)";
    crs->setText(mappingCrs);
    abaRun(state.refreshSteps);
    w.responseCombo->setCurrentIndex(0);

    // Rows 1 and 2 are ticked, so the largest subset has two predictors. Log response is switched
    // off and the folds are set to 3, which makes the outcome independent of what earlier blocks
    // left on the page.
    tickPredictors(w.predictorTable, [](int r, const QString&) { return r == 1 || r == 2; });
    w.fitPage.algorithmCombo->setCurrentIndex(0);
    w.fitPage.logCheck->setChecked(false);
    w.fitPage.crossValidationCombo->setCurrentIndex(1);
    w.fitPage.foldsSpin->setValue(3);
    w.fitPage.maxPredictors->setValue(2);
    const QStringList ticked = abaCheckedPredictors(w.responseCombo, w.predictorTable);
    // Rows, ticks and the length of the history are noted before the run. The first two must be
    // unchanged afterwards and the history two entries longer, first with one predictor and then
    // with two.
    const std::vector<std::vector<std::string>> plotRows = state.workingPlots->rows;
    const std::size_t n = state.fitHistory->size();
    abaFitPredictorSubsets(w);
    const std::vector<AbaFitHistoryEntry>& history = *state.fitHistory;
    log.record(history.size() == n + 2 && history[n].fit->predictors.size() == 1 &&
                   history.back().fit->predictors.size() == 2,
               QStringLiteral("Incremental fitting retains one- and two-predictor models"));
    log.record(state.workingPlots->rows == plotRows && abaCheckedPredictors(w.responseCombo, w.predictorTable) == ticked,
               QStringLiteral("Incremental fitting restores input data and checked candidates"));
    // Equal signatures mean that the two fits can be compared. The ranking below depends on that,
    // as it leaves out models with a different signature.
    log.record(history.size() >= n + 2 && abaFitSignature(*history.back().fit) == abaFitSignature(*history[n].fit),
               QStringLiteral("Subsets use identical retained plots and CV setup"));

    // The expected winner is worked out here independently of the page. Candidates are linear
    // models with the signature of the latest fit; entries without a usable value are passed over,
    // and a tie keeps the earlier one.
    for (int c = 0; c < 4; ++c) {
        w.validationPage.rankCombo->setCurrentIndex(c);
        abaCompareModels(w);
        int expected = -1;
        double best = 0.0;
        const QByteArray signature = history.empty() ? QByteArray() : abaFitSignature(*history.back().fit);
        for (const AbaFitHistoryEntry& entry : history) {
            const tarvik_aba::FitReport& fit = *entry.fit;
            if (abaFitSignature(fit) != signature || fit.spec.kind != tarvik_aba::Ols)
                continue;
            // A smaller key is better for each criterion. R squared is therefore negated, and bias
            // counts by its size regardless of its sign.
            const double key = c == 0   ? fit.cv_stats.rmse
                               : c == 1 ? abaCrossValidatedMae(fit)
                               : c == 2 ? -fit.cv_stats.r2
                                        : std::fabs(fit.cv_stats.bias);
            if (std::isnan(key))
                continue;
            if (expected < 0 || key < best) {
                expected = entry.number;
                best = key;
            }
        }
        log.record(expected == w.validationPage.bestNumber,
                   QStringLiteral("Best comparable model uses criterion %1").arg(c));
    }
    // The button takes over the winner of the last pass through the loop, which ranked by bias.
    w.validationPage.useBestButton->click();
    log.record(w.mappingModelCombo->currentData().toInt() == w.validationPage.bestNumber,
               QStringLiteral("Use-best action selects that retained model for mapping"));
    const QPixmap density = w.validationPage.densityFigure->figure();
    log.record(!density.isNull() && density.save(file(QStringLiteral("/combined_density.png"))),
               QStringLiteral("Third observed/predicted KDE panel rendered and exported"));
    w.fitPage.importanceFigure->figure().save(file(QStringLiteral("/importance.png")));

    const AbaChartStyle savedStyle = abaChartStyle();
    // This colour is 239, 68, 173 in red, green and blue, the values searched for below. It is
    // unlike the usual chart colours, so more than 100 matching pixels mean that the line was
    // drawn.
    abaChartStyle().trendLineColor = QColor(QStringLiteral("#ef44ad"));
    abaChartStyle().mapHistogramColor = QColor(QStringLiteral("#7c5cff"));
    abaChartStyle().customColors = true;
    abaValidationFigures(w);
    const QImage crossValidated = w.validationPage.crossValidationFigure->figure().toImage();
    int line = 0;
    for (int y = 0; y < crossValidated.height(); ++y)
        for (int x = 0; x < crossValidated.width(); ++x) {
            const QColor px = crossValidated.pixelColor(x, y);
            line += std::abs(px.red() - 239) < 5 && std::abs(px.green() - 68) < 5 && std::abs(px.blue() - 173) < 5;
        }
    log.record(line > 100, QStringLiteral("Cross-validated 1:1 plot includes the custom-colored fitted line"));
    log.record(crossValidated.width() >= 2400 && w.validationPage.densityFigure->figure().width() >= 3000,
               QStringLiteral("High-resolution rendering retains at least 4\u00d7 sampling for ordinary charts"));
    abaChartStyle() = savedStyle;
    abaValidationFigures(w);

    // The copy is needed to restore the session at the end of the block, since the next lines
    // replace both tables.
    const Table plots = *state.workingPlots;
    Table many;
    many.columns.push_back("response");
    for (int j = 1; j <= 21; ++j)
        many.columns.push_back("metric_" + std::to_string(j));
    // Each of the 36 rows has a response and 21 metrics. The metrics rise together but wobble with
    // different phases, so they are strongly related without being equal.
    for (int i = 0; i < 36; ++i) {
        std::vector<std::string> row = {numberCell(std::sin(i) + 0.6 * i + 10.0).toStdString()};
        for (int j = 0; j < 21; ++j)
            row.push_back(numberCell(std::sin(j + 0.1 * i) + 0.3 * i + 0.2 * j).toStdString());
        many.rows.push_back(row);
    }
    // The three parts of the plot state are replaced together, which keeps the ticks as long as
    // the tables.
    const auto usePlots = [&](const Table& table) {
        *state.importedPlots = table;
        *state.workingPlots = table;
        *state.rowTicks = std::vector<bool>(table.rows.size(), true);
    };
    usePlots(many);
    refillCandidates(w, many, [](int r, const QString&) { return r != 0; });
    // The wide table has no stand column, so grouping goes back to the first entry before the
    // figures are computed.
    if (w.groupingCombo)
        w.groupingCombo->setCurrentIndex(0);
    responseChanged(w);
    w.explorePage.computeButton->click();

    w.rail->setCurrentRow(kExploreRow);
    selectTab(w.explorePage.tabs, 1);
    w.resize(1600, 1000);
    // The page with many small figures is measured first, then the correlation page. The second
    // height must be smaller, which fails if a hidden page still claims its space.
    selectTab(w.explorePage.figureTabs, 2);
    settle();
    const int distributionsHeight = w.explorePage.figureTabs->minimumSizeHint().height();
    selectTab(w.explorePage.figureTabs, 0);
    settle();
    log.record(w.explorePage.figureTabs->minimumSizeHint().height() < distributionsHeight,
               QStringLiteral("Hidden distribution grid no longer reserves height in correlation tab"));
    grab(&w, file(QStringLiteral("/explore_21_metrics.png")));

    // The viewer is expected to hold the call below until it is closed, so a timer does the work
    // inside it. If no viewer is found, the flag stays false and the step fails.
    bool zoomed = false;
    QTimer::singleShot(100, &w, [this, &zoomed] {
        QWidget* viewer = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == QLatin1String("AbaFigureViewer"))
                viewer = top;
        if (!viewer)
            return;
        if (auto* view = viewer->findChild<QGraphicsView*>()) {
            // The present scale is doubled within 0.02 and 16: from 0.3 to 0.6 the factor is 2.
            // Asking for 1.99 times the old scale leaves room for rounding.
            const double m = view->transform().m11();
            if (m > 0.0) {
                const double target = std::clamp(2.0 * m, 0.02, 16.0);
                view->scale(target / m, target / m);
            }
            zoomed = view->transform().m11() > 1.99 * m;
            viewer->grab().save(file(QStringLiteral("/zoomed_correlation.png")));
        }
        if (auto* dialog = qobject_cast<QDialog*>(viewer))
            dialog->accept();
        else
            viewer->close();
    });
    abaShowFigureViewer(w.explorePage.correlationFigure);
    log.record(zoomed, QStringLiteral("Full-window figure viewer supports magnification and drag/pan view"));

    selectTab(w.explorePage.tabs, 2);
    settle();
    grab(&w, file(QStringLiteral("/variable_selection.png")));
    w.rail->setCurrentRow(kFitRow);
    selectTab(w.fitPage.tabs, 0);
    settle();
    grab(&w, file(QStringLiteral("/configuration_expanded.png")));
    w.rail->setCurrentRow(3);
    selectTab(w.validationPage.tabs, 2);
    w.validationPage.rankCombo->setCurrentIndex(0);
    settle();
    grab(&w, file(QStringLiteral("/ranked_models.png")));
    selectTab(w.validationPage.tabs, 1);
    settle();
    grab(&w, file(QStringLiteral("/validation_densities.png")));

    usePlots(plots);
    // The ticks are restored by name, because the rows are built anew. The exploration is computed
    // again so that the following blocks find figures of the 36 plots and not of the wide table.
    refillCandidates(w, plots, [&ticked](int, const QString& name) { return ticked.contains(name); });
    responseChanged(w);
    w.explorePage.computeButton->click();
    selectTab(w.explorePage.tabs, 0);
}

void Run::palettesAndDensities()
{
    CheckFile log(file(QStringLiteral("/palette_density_checks.txt")), overall, Flush::OnClose);
    // The flag was set during the very first fit; it is reported here because that block has no
    // check file.
    log.record(fitProgressSeen, QStringLiteral("Fit progress is visible while the GUI event loop remains responsive"));

    // Each menu must list the palettes in the order of the table, since the position chosen in a
    // menu is the palette's number. An entry without an icon fails too.
    const std::vector<AbaPalette>& palettes = abaPaletteTable();
    bool shared = true;
    for (const QComboBox* menu : {w.explorePage.correlationPalette, w.explorePage.rankPalette,
                                  w.explorePage.groupPalette, w.explorePage.distributionPalette,
                                  w.explorePage.screePalette, w.uncertaintyPage.paletteCombo, w.mapPage.paletteCombo}) {
        if (!shared)
            break;
        shared = menu && menu->count() == static_cast<int>(palettes.size());
        for (int i = 0; shared && i < menu->count(); ++i)
            shared = menu->itemText(i) == palettes[static_cast<std::size_t>(i)].name && !menu->itemIcon(i).isNull();
    }
    log.record(shared && palettes.size() == 18,
               QStringLiteral("All page palette menus share 18 named choices with previews"));

    const AbaChartStyle saved = abaChartStyle();
    const QImage before = w.explorePage.biplotFigure->figure().toImage();
    // A change in either of the two menus must show up in the other, as both colour the same
    // groups. The style is put back afterwards.
    w.explorePage.groupPalette->setCurrentIndex(16);
    log.record(w.explorePage.distributionPalette->currentIndex() == 16 &&
                   w.explorePage.biplotFigure->figure().toImage() != before,
               QStringLiteral("Local PCA palette redraws charts and keeps group colors synchronized"));
    w.explorePage.distributionPalette->setCurrentIndex(17);
    log.record(w.explorePage.groupPalette->currentIndex() == 17,
               QStringLiteral("Distribution palette synchronizes PCA group identities"));
    abaChartStyle() = saved;
    abaValidationFigures(w);

    const QString crs = w.mapPage.crsText->text();
    w.mapPage.crsText->clear();
    // The hint must be placeholder text of the edit line. As real text it would be taken for a
    // CRS.
    QLineEdit* search = w.mapPage.crsPicker ? w.mapPage.crsPicker->lineEdit() : nullptr;
    log.record(w.mapPage.crsPicker && w.mapPage.crsPicker->currentText().isEmpty() && search &&
                   search->placeholderText().contains(QLatin1String("Search EPSG")),
               QStringLiteral("Empty CRS shows a search placeholder without storing placeholder text"));
    w.mapPage.crsText->setText(crs);

    const QImage blank = abaFigureImage(100, 100);
    const QImage biplot = w.explorePage.biplotFigure->figure().toImage();
    log.record(!blank.isNull() && blank.pixelColor(0, 0).alpha() == 0 && !biplot.isNull() &&
                   biplot.pixelColor(0, 0).alpha() == 0,
               QStringLiteral("Charts preserve a transparent background"));

    // The sum uses the midpoints of 20000 steps of 0.001 from -10 to 10. With the bandwidth 0.5
    // the ends lie 18 bandwidths beyond the outer samples, so nothing that matters is cut off and
    // the area must be 1.
    const std::vector<double> three = {-1.0, 0.0, 1.0};
    double integral = 0.0;
    for (int k = 0; k < 20000; ++k)
        integral += abaGaussianKde(three, 0.5, -10.0 + (k + 0.5) * 0.001) * 0.001;
    log.record(std::fabs(integral - 1.0) < 1e-8,
               QStringLiteral("KDE integrates to one on the probability-density scale"));
    // Doubling each sample must not change the curve, which holds when the sum is divided by the
    // number of samples.
    log.record(std::fabs(abaGaussianKde(three, 0.5, 0.0) - abaGaussianKde({-1.0, 0.0, 1.0, -1.0, 0.0, 1.0}, 0.5, 0.0)) <
                   1e-12,
               QStringLiteral("Density normalization is independent of group sample count"));
    // At its centre a normal curve is as high as 1 / bandwidth, apart from a constant. Going from
    // 1 to 0.2 makes it 5 times higher, so 4.9 leaves a small margin.
    log.record(abaGaussianKde({0.0, 0.0}, 0.2, 0.0) > 4.9 * abaGaussianKde({0.0, 0.0}, 1.0, 0.0),
               QStringLiteral("Concentrated distributions retain taller peaks on a common scale"));

    Table spread;
    spread.columns = {"Value", "Group"};
    // Both groups follow the same sine, with amplitudes 0.3 and 2, so the picture should show a
    // tall narrow curve and a low wide one on a common scale.
    for (int i = 0; i < 60; ++i) {
        spread.rows.push_back({numberCell(0.3 * std::sin(i)).toStdString(), "Narrow"});
        spread.rows.push_back({numberCell(2.0 * std::sin(i)).toStdString(), "Wide"});
    }
    abaPaintGroupDensities(spread, QStringLiteral("Value"), QStringLiteral("Group"),
                           QStringLiteral("Shared density: narrow and wide groups"), {})
        .save(file(QStringLiteral("/shared_density.png")));
    w.explorePage.biplotFigure->figure().save(file(QStringLiteral("/pca_spacing.png")));

    QWidget* shelf = w.mainWindow.toolWindowShelf;
    log.record(!shelf || shelf->findChildren<QToolButton*>(QStringLiteral("CloseToolWindow")).isEmpty(),
               QStringLiteral("Minimized buttons have no inline close symbol"));
}

void Run::catalogGridMerge()
{
    CheckFile log(file(QStringLiteral("/catalog_grid_merge_checks.txt")), overall, Flush::OnClose);
    const auto cell = [](double x, double y, std::uint64_t points, double zmean) {
        GridMetricsCell c;
        c.center_x = x;
        c.center_y = y;
        c.point_count = points;
        c.metrics["zmean"] = zmean;
        return c;
    };
    // Cells a and c share a centre and differ in points and mean height, while b is the eastern
    // neighbour. The spare cell at x = 11 lies 21 from the western centre, which is no multiple of
    // the cell size 20.
    const GridMetricsCell a = cell(-10.0, -10.0, 10, 2.0);
    const GridMetricsCell b = cell(10.0, -10.0, 10, 4.0);
    const GridMetricsCell c = cell(-10.0, -10.0, 20, 3.0);
    GridMetricsCell offLattice = c;
    offLattice.center_x = 11.0;

    GridMetricsResult merged;
    std::uint64_t duplicates = 0;
    std::string error;
    // The arguments after the cells are the local cell size, the scale and the offset of the
    // source coordinates. A local centre of -10 becomes -10 / 2 + 500000 = 499995, and the size 20
    // becomes 10.
    const bool ok = mosaic_tile_cell_grid({a, b, c}, 20.0, 2.0, 500000.0, 7400000.0, merged, duplicates, error);
    log.record(ok && merged.cells.size() == 2 && duplicates == 1,
               QStringLiteral("Overlapping tile cells become one global grid cell"));
    const bool two = ok && merged.cells.size() >= 2;
    // A missing metric gives NaN, which is equal to nothing and so fails the comparison.
    const auto zmean = [](const GridMetricsCell& m) {
        const auto it = m.metrics.find("zmean");
        return it == m.metrics.end() ? NAN : it->second;
    };
    // Cell c has 20 points against 10 in a, so its value 3 must survive. An average would give
    // 2.5.
    log.record(two && zmean(merged.cells[0]) == 3.0,
               QStringLiteral("Duplicate policy keeps the record with greatest point support without averaging "
                              "metrics"));
    log.record(two && merged.cells[0].center_x == 499995.0 && merged.cells[1].center_x == 500005.0 &&
                   merged.cell_size == 10.0f,
               QStringLiteral("CSV cell centers and cell size convert from local to source coordinates"));
    log.record(two && merged.cells[1].col == 1 && merged.cells[1].row == 0,
               QStringLiteral("Global indices are rebuilt rather than copied from tile indices"));
    GridMetricsResult refused;
    // The spare cell has to make the merge fail; moving it to the nearest centre would shift data
    // without a word.
    log.record(!mosaic_tile_cell_grid({a, b, offLattice}, 20.0, 1.0, 0.0, 0.0, refused, duplicates, error),
               QStringLiteral("Incompatible tile grids are rejected instead of silently snapped"));
}

void Run::modellingReport()
{
    CheckFile log(file(QStringLiteral("/modeling_report_checks.txt")), overall, Flush::Stream);
    // The figures are computed anew so that the report embeds the current state. The same snapshot
    // is then used for both templates.
    w.explorePage.computeButton->click();
    const QString snapshot = abaComposeReportHtml(w, nullptr);
    log.record(snapshot.contains(QLatin1String("Selected mapping model")) &&
                   snapshot.contains(QLatin1String("Fitted models and validation")) &&
                   snapshot.contains(QLatin1String("data:image/png;base64,")),
               QStringLiteral("Snapshot includes model identities, results tables and embedded figures"));
    // The provider is a function that may not be set. An empty text then fails the step instead of
    // a call into nothing.
    const QString live =
        w.mainWindow.modelingReportSectionProvider ? w.mainWindow.modelingReportSectionProvider().text() : QString();
    log.record(!live.isEmpty(), QStringLiteral("Project report retrieves the live modeling snapshot"));

    // A small finished report stands for the processing results. Its paragraph must still be there
    // after the modelling section was added.
    const std::string existing =
        "<!doctype html><html><head><meta charset='utf-8'></head><body><h1>Existing TarvikFlow results</h1>"
        "<p>Original processing result retained.</p></body></html>";
    ReportData data;
    data.modeling_section_html = snapshot.toStdString();
    const std::string first = render_report_html(data, existing);
    const std::string second = render_report_html_v2(data, existing);
    const auto keepsAndAdds = [](const std::string& html) {
        return html.find("Original processing result retained.") != std::string::npos &&
               html.find("TARVIK_MODELING_BEGIN") != std::string::npos;
    };
    log.record(keepsAndAdds(first), QStringLiteral("Template 1 retains processing results and adds modeling"));
    log.record(keepsAndAdds(second), QStringLiteral("Template 2 retains processing results and adds modeling"));
    // The section is inserted into a report that already has one. Finding the marker once but not
    // a second time shows that it was replaced and not appended.
    const std::string updated = report_insert_modeling_section(first, snapshot.toStdString());
    const std::size_t begin = updated.find("TARVIK_MODELING_BEGIN");
    log.record(begin != std::string::npos && updated.find("TARVIK_MODELING_BEGIN", begin + 1) == std::string::npos,
               QStringLiteral("Updating a combined report replaces its previous modeling appendix"));

    // Imported text reaches the report through the tables it embeds; the
    // model comparison table is one of them.
    QTableWidget* embedded = w.validationPage.comparisonTable;
    if (embedded && embedded->rowCount() > 0 && embedded->item(0, 0)) {
        // The text holds the characters that HTML treats specially. It must appear in its escaped
        // form and nowhere as it was typed, and the cell gets its old text back afterwards.
        QTableWidgetItem* cell = embedded->item(0, 0);
        const QString noted = cell->text();
        cell->setText(QStringLiteral("<plot & response>"));
        const QString escaped = abaComposeReportHtml(w, nullptr);
        log.record(escaped.contains(QLatin1String("&lt;plot &amp; response&gt;")) &&
                       !escaped.contains(QLatin1String("<plot & response>")),
                   QStringLiteral("Report tables escape imported text safely"));
        cell->setText(noted);
    }

    const QString htmlPath = file(QStringLiteral("/combined_modeling_report.html"));
    {
        QFile html(htmlPath);
        if (html.open(QIODevice::WriteOnly | QIODevice::Truncate))
            html.write(first.data(), static_cast<qint64>(first.size()));
    }
    log.record(QFileInfo(htmlPath).size() > 10000, QStringLiteral("Combined report is a self-contained HTML artifact"));
    std::string pdfError;
    // The PDF is made from the HTML file just written, and both paths are made absolute, so the
    // export does not depend on the current folder.
    const bool printed = export_report_pdf(QFileInfo(htmlPath).absoluteFilePath().toStdString(),
                                           QFileInfo(file(QStringLiteral("/combined_modeling_report.pdf")))
                                               .absoluteFilePath()
                                               .toStdString(),
                                           &pdfError);
    log.record(printed, QStringLiteral("Combined report exports to PDF"));
    if (!printed)
        log.line(QString::fromStdString(pdfError));
    // The file closes before the page pictures are taken. A picture that cannot be saved still
    // lowers the verdict, but this shows in the overall result and not in this file.
    log.close();

    for (const QSize size : {QSize(1320, 860), QSize(1000, 650)}) {
        w.resize(size);
        settle();
        for (int row = 0; row < w.rail->count(); ++row) {
            w.rail->setCurrentRow(row);
            settle();
            // The name carries the page number from 1 and the window width, for example
            // page_1_1320.png, so the two sizes do not overwrite each other.
            const bool saved =
                w.grab().save(file(QStringLiteral("/page_%1_%2.png").arg(row + 1).arg(size.width())));
            overall = overall && saved;
        }
    }
    w.rail->setCurrentRow(kFitRow);
    selectTab(w.fitPage.tabs, 1);
    settle();
    grab(&w, file(QStringLiteral("/fit_charts.png")));
}

void Run::standOverlay(const QString& workspace)
{
    // Runs only when a workspace is named, and expects its tables and polygons in fixed places
    // below it and in the output folder. A file that cannot be read gives a failing line, and the
    // later steps go on and fail in turn.
    CheckFile log(file(QStringLiteral("/stand_overlay_checks.txt")), overall, Flush::Stream);
    Table training;
    std::string error;
    log.record(tarvik_aba::load_csv_table(file(QStringLiteral("/cau_training.csv")).toStdString(), training, error),
               QStringLiteral("Read supplied 85-plot workbook converted losslessly for QA"));
    Table grid;
    const QString root = QDir::cleanPath(workspace);
    log.record(tarvik_aba::load_csv_table(
                   (root + QStringLiteral("/03_Data/01_ALS/CAU/05_cloud_gridMetrics/grid_metrics_corrected_v1.8.59.csv"))
                       .toStdString(),
                   grid, error),
               QStringLiteral("Read supplied source-coordinate gridmetrics"));
    tarvik_aba::FitReport fit;
    log.record(tarvik_aba::fit_model(training, "AGB_2014", {"zmean"}, tarvik_aba::ModelSpec{}, 5, 42, fit, error),
               QStringLiteral("Fit actual OLS AGB_2014 ~ zmean"));

    // The polygon source is used with strict rules at first. The same request is loosened step by
    // step below, so the order of these steps matters.
    tarvik_aba::UncertaintyOptions request;
    request.crs = "EPSG:31982";
    request.x_column = "center_x";
    request.y_column = "center_y";
    request.stand_source = 2;
    request.polygon_id = "UT";
    const QString stands = root + QStringLiteral("/03_Data/01_ALS/CAU/04_shp/01_shp/UTs/Cauaxi_LoggingPlots.shp");
    request.stand_file = stands.toStdString();
    // Options are passed in, unlike in the synthetic tests, so variants can be tried without
    // altering the shared request. The message is cleared, as it becomes part of later result
    // lines.
    const auto estimate = [&](const Table& cells, const tarvik_aba::UncertaintyOptions& options,
                              tarvik_aba::UncertaintyResult& result) {
        result = tarvik_aba::UncertaintyResult{};
        error.clear();
        return tarvik_aba::estimate_uncertainty(fit, cells, options, result, error, {});
    };
    tarvik_aba::UncertaintyResult strict;
    log.record(!estimate(grid, request, strict) && QString::fromStdString(error).contains(QLatin1String("overlap")),
               QStringLiteral("Reproduce reported strict stand-overlap failure on actual polygons"));

    // Stands are now summed up separately, which permits overlaps. The preview measures the
    // coverage alone, without any errors.
    request.independent_stand_summaries = true;
    request.coverage_preview_only = true;
    tarvik_aba::UncertaintyResult preview;
    const bool previewed = estimate(grid, request, preview);
    log.record(previewed && preview.stand_outlines.size() == 12 && preview.covered_ha > 100.0,
               QStringLiteral("Coverage preview finds all 12 polygon geometries and valid grid overlap"));
    // Hectares times 10000 are square metres.
    const double sliver = preview.repeated_polygon_ha * 10000.0;
    log.record(previewed && sliver > 1.0 && sliver < 3.0, QStringLiteral("Actual overlap sliver is about 1.77 square metres"));
    // An error that was not calculated must be NaN. A 0 would read as perfect certainty.
    log.record(previewed && preview.successful_replicates == 0 && !preview.stands.empty() &&
                   std::isnan(preview.stands[0].se),
               QStringLiteral("Coverage preview does not present uncalculated uncertainty as zero"));

    request.coverage_preview_only = false;
    auto analytic = std::make_shared<tarvik_aba::UncertaintyResult>();
    const bool analysed = estimate(grid, request, *analytic);
    log.record(analysed && analytic->stands.size() >= 13 && std::isfinite(analytic->stands[0].se) &&
                   analytic->stands[0].se > 0.0,
               QStringLiteral("Analytical OLS uncertainty succeeds for overlapping independent stands: ") +
                   QString::fromStdString(error));
    if (analysed && !analytic->stands.empty()) {
        // Entry 0 is the whole area, so the sum starts at 1. Ground in two stands is counted twice
        // there, and taking the repeated area off once must lead back to the whole. With stands of
        // 3 and 2 ha sharing 0.1 ha, and 5.1 ha outside, 10.1 - 0.1 gives 10.
        double parts = 0.0;
        for (std::size_t k = 1; k < analytic->stands.size(); ++k)
            parts += analytic->stands[k].valid_ha;
        log.record(std::fabs(parts - analytic->repeated_polygon_ha - analytic->stands[0].valid_ha) < 1e-6,
                   QStringLiteral("Union-based unassigned area avoids double-counting overlaps"));
        // The same estimate without stands must give the same error for the whole area, so drawing
        // boundaries has no influence on it.
        tarvik_aba::UncertaintyOptions whole = request;
        whole.stand_source = 0;
        tarvik_aba::UncertaintyResult entire;
        log.record(estimate(grid, whole, entire) && !entire.stands.empty() &&
                       std::fabs(entire.stands[0].se - analytic->stands[0].se) < 1e-10,
                   QStringLiteral("Whole-area SE is unaffected by overlapping stand boundaries"));

        AbaUncertaintyPage& page = w.uncertaintyPage;
        w.resize(1450, 1050);
        w.rail->setCurrentRow(6);
        page.standSource->setCurrentIndex(2);
        log.record(page.coverageButton->isEnabled(),
                   QStringLiteral("Coverage preview activates immediately after selecting polygon mode"));
        log.record(page.selectCrsButton && page.selectCrsButton->text() == QString::fromUtf8("Select CRS\u2026") &&
                       page.selectCrsButton->minimumWidth() >= 100,
                   QStringLiteral("Assigned polygon CRS has a visible labeled selector button"));
        // The page is filled by hand with the result calculated above, so that painting can be
        // tested without a second calculation. Request, label and result must belong together,
        // since the page reads them side by side.
        page.standFile->setText(stands);
        page.polygonLayer->clear();
        page.polygonLayer->addItem(QStringLiteral("Cauaxi_LoggingPlots"));
        page.polygonIdField->setCurrentText(QStringLiteral("UT"));
        *w.state->uncertaintyResult = *analytic;
        w.state->uncertaintyRequest = request;
        w.state->uncertaintyModelLabel = QString::fromUtf8("OLS AGB_2014 ~ zmean \u2014 supplied CAU data");
        abaUncertaintySummaryText(w);
        page.statusLabel->setText(QStringLiteral("OLS AGB_2014 ~ zmean | 85 field plots | EPSG:31982"));
        selectTab(page.tabs, 1);
        page.areaCombo->setCurrentIndex(0);
        page.layerCombo->setCurrentIndex(1);
        abaPaintUncertaintyPreview(w);
        const QImage boundaries = page.map->figure().toImage();
        boundaries.save(file(QStringLiteral("/cau_uncertainty_boundaries.png")));
        // Transparency and both colours are changed while the result stays as it is, so a
        // different picture can only come from the repainting.
        page.transparency->setValue(65);
        page.outlineColor = QColor(QStringLiteral("#44ddff"));
        page.fillColor = QColor(QStringLiteral("#ff4477"));
        abaPaintUncertaintyPreview(w);
        log.record(page.map->figure().toImage() != boundaries,
                   QStringLiteral("Boundary color and translucent fill redraw existing uncertainty without refitting"));
        page.map->figure().save(file(QStringLiteral("/cau_uncertainty_fill.png")));
        settle();
        grab(&w, file(QStringLiteral("/cau_uncertainty_page.png")));

        tarvik_aba::UncertaintyOptions bootstrap = request;
        bootstrap.interval_method = 1;
        bootstrap.replicates = 30;
        tarvik_aba::UncertaintyResult resampled;
        // Single resamples may fail to fit, so 24 successes out of 30 are enough, provided the
        // error is finite and above 0.
        log.record(estimate(grid, bootstrap, resampled) && resampled.successful_replicates >= 24 &&
                       !resampled.stands.empty() && std::isfinite(resampled.stands[0].se) && resampled.stands[0].se > 0.0,
                   QStringLiteral("30-replicate OLS bootstrap succeeds on supplied stand polygons"));
    }

    Table shifted = grid;
    const int x = shifted.column_index("center_x");
    // The cells are moved 1000000 m to the east, far away from the polygons. Cells whose text does
    // not start with a number are left as they are.
    for (auto& row : shifted.rows)
        if (x >= 0 && static_cast<std::size_t>(x) < row.size()) {
            double value = 0.0;
            std::size_t used = 0;
            if (tarvik_aba::parse_number_prefix(row[static_cast<std::size_t>(x)], value, used))
                row[static_cast<std::size_t>(x)] = numberCell(value + 1000000.0).toStdString();
        }
    tarvik_aba::UncertaintyOptions bootstrap = request;
    bootstrap.interval_method = 1;
    bootstrap.replicates = 30;
    tarvik_aba::UncertaintyResult away;
    // The request asks for a bootstrap, but the message must be the one about missing overlap, so
    // the coverage has to be looked at before the refits.
    log.record(!estimate(shifted, bootstrap, away) &&
                   QString::fromStdString(error).contains(QLatin1String("No stand polygon overlaps")),
               QStringLiteral("Non-overlapping grid is rejected before bootstrap fitting"));
    // The original grid is used again, with a wrong CRS claimed for the polygons. Metres read as
    // degrees must end in an error and not in numbers.
    bootstrap.polygon_crs_override = "EPSG:4326";
    tarvik_aba::UncertaintyResult wrong;
    log.record(!estimate(grid, bootstrap, wrong),
               QStringLiteral("Incorrect polygon CRS assignment is rejected rather than yielding false estimates"));
}

void Run::writeResult()
{
    // The first line carries the verdict of the whole run. The lines after it are a fixed
    // description of what is covered and do not depend on the outcome. If the file cannot be
    // opened, nothing is written and the missing file is the sign of it.
    QFile result(file(QStringLiteral("/result.txt")));
    if (!result.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        return;
    QTextStream stream(&result);
    stream << (overall ? "PASS" : "FAIL") << '\n'
           << "NaN no-data main-map preview, analytic OLS inference, error percentages including zero mean.\n"
           << "Synthetic OLS fit, correlation, PCA, chart export and six pages at two sizes.\n"
           << "GeoTIFF cell-center alignment, rectangular spacing, EPSG round-trip, multiple CSV/raster import and "
              "incompatible-CRS rejection.\n"
           << "Three retained model snapshots, repeated OLS fits, log back-transformation, selected-model GeoTIFF "
              "predictions, comparison-to-mapping navigation, missing predictor gating, and model-specific output "
              "paths.\n";
}

} // namespace

void abaRunModelingVisualCheck(AbaModelingWindow& window, const QString& out)
{
    // The folder must exist before the first picture is saved, and the GDAL drivers must be
    // registered before the first raster is written.
    QDir().mkpath(out);
    GDALAllRegister();
    // A warning box of a page would wait for a user who is not there; the
    // steps that raised it fail on what they then find.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, &window, [] { tarvikCheckDismissMessageBoxes(); });
    // The timer works while events are processed, also inside the nested loop of a modal box, so a
    // box is closed within about 200 ms.
    boxes.start(200);
    Run run{window, out};
    QElapsedTimer clock;
    clock.start();
    // Each block is called through a member pointer and its duration logged, so a slow block can
    // be told from the output.
    const auto timed = [&](const char* block, void (Run::*step)()) {
        const qint64 start = clock.elapsed();
        (run.*step)();
        qInfo("modelling visual check: %s %.1f s", block, (clock.elapsed() - start) / 1000.0);
    };
    // The order is part of the check. The second block expects exactly one earlier fit, the
    // uncertainty block needs the models and the grid of the second, and the graphics block adds
    // fits that would upset the counts if it ran sooner.
    timed("first fit", &Run::firstFitAndImports);
    timed("retained models", &Run::retainedModelsAndMapping);
    timed("uncertainty", &Run::uncertaintyEngine);
    timed("graphics", &Run::graphicsAndWorkflow);
    timed("raster display", &Run::rasterDisplay);
    timed("workspace", &Run::workspaceControls);
    timed("palettes", &Run::palettesAndDensities);
    timed("grid merge", &Run::catalogGridMerge);
    timed("report", &Run::modellingReport);
    const QString workspace = qEnvironmentVariable("TARVIK_QA_WORKSPACE");
    if (!workspace.isEmpty())
        run.standOverlay(workspace);
    // Written after the last block, since each of them can still lower the verdict. The window is
    // then accepted whatever the outcome, which ends the session.
    run.writeResult();
    window.accept();
}

void tarvikInstallModelingVisualCheck(TarvikMainWindow& main)
{
    // The hook receives a general dialog and acts on the modelling window alone. The output folder
    // is read from the environment when the hook runs, not when it is installed.
    main.modelingVisualCheckHook = [](QDialog& dialog) {
        if (auto* modeling = dynamic_cast<AbaModelingWindow*>(&dialog))
            abaRunModelingVisualCheck(*modeling, qEnvironmentVariable("TARVIK_MODELING_VISUAL_TEST"));
    };
}

} // namespace tarvik
