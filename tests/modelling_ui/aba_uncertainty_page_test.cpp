// Page 07 of the modelling window: the readiness of its inputs (missing
// items, the stand and grid CRS comparison), the status and table texts, and
// the page run end to end on a small grid whose OLS numbers are computed here
// by hand: calculation, cancel, coverage preview with stand polygons, and
// the two exports.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <memory>

#include "modelling/fit_model.h"
#include "modelling/regression_model.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_grid_metrics_page.h"
#include "modelling_ui/aba_map_page.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_uncertainty_page.h"
#include "open_window.h"
#include "runtime/gdal_registration.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"
#include "window/adaptive_tabs.h"

namespace tarvik {
namespace {

// Polygons given as rings of (x, y), each with its "ut" text, as GeoPackage
// or (".shp") Shapefile; an EPSG code of 0 writes no CRS.
void writeStands(const QString& path, int epsg, const std::vector<std::pair<const char*, std::vector<std::pair<double, double>>>>& stands)
{
    // GDAL finds a driver by name only after registration, so this has to come before the driver
    // lookup below.
    ensure_gdal_registered();
    const char* driver = path.endsWith(QStringLiteral(".shp")) ? "ESRI Shapefile" : "GPKG";
    // A vector dataset is created with zero width, height and bands and an unknown pixel type; its
    // content arrives as layers. The assertion below returns from this helper alone, so the
    // calling test goes on even when creation fails.
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName(driver), path.toUtf8().constData(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReferenceH srs = nullptr;
    if (epsg != 0) {
        srs = OSRNewSpatialReference(nullptr);
        OSRImportFromEPSG(srs, epsg);
    }
    // With an EPSG code of 0 srs is still null here, and a null reference gives the layer no CRS.
    // The readiness and note cases for a file without CRS depend on that.
    OGRLayerH layer = GDALDatasetCreateLayer(ds, "stands", srs, wkbPolygon, nullptr);
    OGRFieldDefnH field = OGR_Fld_Create("ut", OFTString);
    OGR_L_CreateField(layer, field, TRUE);
    // The layer has taken its own copy of the definition, so the handle is freed here. The field
    // is the first one in the layer, which is why the features below set index 0.
    OGR_Fld_Destroy(field);
    for (const auto& [name, ring] : stands) {
        OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        OGR_F_SetFieldString(feature, 0, name);
        OGRGeometryH polygon = OGR_G_CreateGeometry(wkbPolygon);
        OGRGeometryH linear = OGR_G_CreateGeometry(wkbLinearRing);
        for (const auto& [x, y] : ring)
            OGR_G_AddPoint_2D(linear, x, y);
        // Callers pass the corners once. A polygon ring has to end where it began, so the first
        // point is added again: the four corners of a box become five points.
        OGR_G_AddPoint_2D(linear, ring.front().first, ring.front().second);
        // The "Directly" calls hand over ownership: the ring belongs to the polygon and the
        // polygon to the feature. Destroying the feature therefore frees all three, and freeing
        // the ring or polygon separately would be a double free.
        OGR_G_AddGeometryDirectly(polygon, linear);
        OGR_F_SetGeometryDirectly(feature, polygon);
        EXPECT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
        OGR_F_Destroy(feature);
    }
    if (srs)
        OSRDestroySpatialReference(srs);
    // Closing the dataset flushes it to disk and releases the handle. The tests open the file by
    // its path right afterwards, so the data must be complete by then.
    GDALClose(ds);
}

// Returns the four corners counterclockwise from the lower left, without repeating the first one;
// writeStands closes the ring.
std::vector<std::pair<double, double>> box(double x0, double y0, double x1, double y1)
{
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Drives abaUncertaintyReadiness with plain input structs, so no window is opened. It starts from
// empty inputs, then uses one complete set that the later cases copy and change in a few fields
// each.
TEST(AbaUncertaintyPage, ReadinessOfTheInputs)
{
    AbaUncertaintyInputs nothing;
    AbaUncertaintyReadiness r = abaUncertaintyReadiness(nothing);
    EXPECT_EQ(r.missing, (QStringList{QStringLiteral("Select a fitted model on 06 Map & export."),
                                      QStringLiteral("Import gridmetrics on page 05."),
                                      QStringLiteral("Choose distinct X and Y cell-center columns on page 05.")}));
    // An empty grid CRS is reported by this flag and is not an item of the missing list. CRS text
    // that cannot be parsed is different: it does become a missing item, as the "gibberish" case
    // below shows.
    EXPECT_TRUE(r.gridWithoutCrs);
    // The result is a zero-based row of the page rail, so 4 is page 05 and 5 is page 06. The model
    // item stands first in the list, yet the page 05 items decide the row; page 06 is chosen when
    // the model item is alone.
    EXPECT_EQ(abaUncertaintyMissingRow(r.missing), 4);
    EXPECT_EQ(abaUncertaintyMissingRow({QStringLiteral("Select a fitted model on 06 Map & export.")}), 5);

    AbaUncertaintyInputs ready;
    // The smallest set that passes: a selected and fitted model, distinct coordinate columns, some
    // grid rows and a grid CRS. The stand source keeps its default, so no polygon file is asked
    // for.
    ready.modelSelected = ready.modelFitted = ready.xyDistinct = true;
    ready.gridRows = 6;
    ready.outputCrs = QStringLiteral("EPSG:32617");
    EXPECT_TRUE(abaUncertaintyReadiness(ready).missing.isEmpty());
    EXPECT_FALSE(abaUncertaintyReadiness(ready).gridWithoutCrs);

    AbaUncertaintyInputs predictors = ready;
    // Several absent predictors are joined into one item, in the given order, and do not produce
    // one item each.
    predictors.missingPredictors = {QStringLiteral("p95"), QStringLiteral("zmean")};
    predictors.outputCrs = QStringLiteral("gibberish");
    EXPECT_EQ(abaUncertaintyReadiness(predictors).missing,
              (QStringList{QStringLiteral("Missing grid predictors: p95, zmean."),
                           QStringLiteral("Select a valid projected or geographic grid CRS on page 06.")}));

    // Stand polygons: the comparison of their CRS with the grid's.
    QTemporaryDir dir;
    const QString utm = dir.filePath(QStringLiteral("utm.gpkg"));
    writeStands(utm, 32617, {{"A", box(0, 0, 10, 10)}});
    const QString bare = dir.filePath(QStringLiteral("bare.shp"));
    writeStands(bare, 0, {{"A", box(0, 0, 10, 10)}});
    const QString fileEntry = QStringLiteral("Use CRS stored in polygon file");
    // One row per situation. "assigned" is the text of the polygon CRS field, "note" says whether
    // an advisory text is expected, and a null "missing" means that nothing may block the run.
    // Differing systems give a note but do not block, whereas an unrecognized assigned CRS blocks
    // and leaves the comparison without a verdict.
    const struct {
        const char* file;
        const char* grid;
        const char* assigned;
        const char* comparison;
        bool note;
        const char* missing;
    } cases[] = {
        {"utm", "EPSG:32617", "", "Stand polygons: EPSG:32617 (stored in the shapefile) | Map grid: EPSG:32617 | the two match.", false, nullptr},
        {"utm", "EPSG:4326", "Use CRS stored in polygon file", "Stand polygons: EPSG:32617 (stored in the shapefile) | Map grid: EPSG:4326 | different coordinate systems.", true, nullptr},
        {"utm", "EPSG:32617", "26917", "Stand polygons: EPSG:26917 (assigned on this page) | Map grid: EPSG:32617 | different coordinate systems.", true, nullptr},
        {"bare", "EPSG:32617", "EPSG:32617 \u2014 WGS 84 / UTM zone 17N", "Stand polygons: EPSG:32617 (assigned on this page) | Map grid: EPSG:32617 | the two match.", false, nullptr},
        {"utm", "EPSG:32617", "gibberish", "Stand polygons: EPSG:32617 (from the shapefile) | Map grid: EPSG:32617", false,
         "The assigned polygon CRS \"gibberish\" is not recognized. Choose one with Select CRS... or clear the field to use the CRS stored in the shapefile."},
        {"bare", "", "", "", true, nullptr},
    };
    for (const auto& c : cases) {
        // Each case works on a fresh copy, so a CRS or file set for one row cannot leak into the
        // next.
        AbaUncertaintyInputs in = ready;
        // Source 2 stands for stand polygons, the same index the page test selects in its stand
        // source box. Source 1 is the stand-ID column.
        in.standSource = 2;
        in.standFile = QString::fromLatin1(c.file) == QStringLiteral("utm") ? utm : bare;
        in.outputCrs = QString::fromUtf8(c.grid);
        in.assignedCrs = QString::fromUtf8(c.assigned);
        // The text of the entry that means "use the file's CRS" is passed in, so that it can be
        // told apart from a CRS name. The second case assigns exactly this text and still gets the
        // file's EPSG:32617.
        in.fileCrsEntryText = fileEntry;
        const AbaUncertaintyReadiness s = abaUncertaintyReadiness(in);
        EXPECT_EQ(s.comparison, QString::fromUtf8(c.comparison)) << c.file << " " << c.assigned;
        // The table checks just the presence of a note. The wording is compared after the loop,
        // for a file without CRS on a grid that has one.
        EXPECT_EQ(!s.note.isEmpty(), c.note) << c.file << " " << c.assigned << " " << s.note.toStdString();
        if (c.missing)
            EXPECT_EQ(s.missing, QStringList{QString::fromUtf8(c.missing)});
        else
            EXPECT_TRUE(s.missing.isEmpty()) << s.missing.join(QLatin1Char('|')).toStdString();
    }
    AbaUncertaintyInputs noCrs = ready;
    noCrs.standSource = 2;
    noCrs.standFile = bare;
    EXPECT_EQ(abaUncertaintyReadiness(noCrs).note,
              QStringLiteral("The stand polygons have no CRS, so they are read in the grid's coordinates."));

    // Banner and CRS texts.
    EXPECT_EQ(abaUncertaintyMissingBanner({QStringLiteral("a < b")}),
              QStringLiteral("<b>The uncertainty step cannot run yet.</b><ul><li>a &lt; b</li></ul>Fix the item(s) "
                             "above, then come back to 07 Uncertainty."));
    OGRSpatialReference srs;
    // A bare number is read as an EPSG code, so "31982" is displayed as "EPSG:31982". Blank text
    // and unknown names are refused and do not fall back to a default.
    EXPECT_TRUE(abaParseCrsText(QStringLiteral("31982"), srs));
    EXPECT_EQ(abaCrsDisplayText(srs), QStringLiteral("EPSG:31982"));
    EXPECT_FALSE(abaParseCrsText(QStringLiteral("   "), srs));
    EXPECT_FALSE(abaParseCrsText(QStringLiteral("gibberish"), srs));
}

// Checks the pure text and number formatting on hand-filled results, so nothing is calculated. The
// same request and result are changed step by step, and each expectation depends on the
// assignments before it.
TEST(AbaUncertaintyPage, StatusAndTableTexts)
{
    tarvik_aba::UncertaintyResult result;
    result.method = "Bootstrap";
    result.training_plots = 6;
    result.sampling_units = 6;
    result.successful_replicates = 30;
    result.replicates_attempted = 30;
    result.extrapolated_cells = 2;
    result.coverage_report = "cover";
    tarvik_aba::UncertaintyOptions request;
    // The confidence is left at its default, which the expected text shows as 95% limits.
    request.interval_method = 1;
    request.replicates = 30;
    EXPECT_EQ(abaUncertaintyStatusText(result, request),
              QString::fromUtf8("Complete \u00b7 Bootstrap \u00b7 95% limits \u00b7 6 plots \u00b7 6 sampling units "
                                "\u00b7 30 / 30 successful replicates \u00b7 2 cells outside predictor ranges \u00b7 "
                                "Preliminary run: use \u2265500 replicates for final results.\ncover"));
    // 500 replicates is the first count without the "Preliminary" remark, since the remark asks
    // for at least 500. The confidence is printed as a percentage that keeps its fraction: 0.975
    // gives 97.5%.
    request.replicates = 500;
    request.confidence = 0.975;
    EXPECT_FALSE(abaUncertaintyStatusText(result, request).contains(QStringLiteral("Preliminary")));
    EXPECT_TRUE(abaUncertaintyStatusText(result, request).contains(QStringLiteral("97.5% limits")));
    result.method = "OLS";
    // For an OLS run the replicate part has to vanish altogether and must not read "0 / 0". With
    // an empty coverage report the text still ends in a line break.
    result.successful_replicates = 0;
    result.replicates_attempted = 0;
    request.interval_method = 0;
    request.replicates = 0;
    result.coverage_report.clear();
    EXPECT_EQ(abaUncertaintyStatusText(result, request),
              QString::fromUtf8("Complete \u00b7 OLS \u00b7 97.5% limits \u00b7 6 plots \u00b7 6 sampling units \u00b7 2 "
                                "cells outside predictor ranges\n"));

    tarvik_aba::StandSummary stand;
    // 1.5 ha of a 2.0 ha polygon lies on valid cells, which leaves 0.5 ha unmapped. The arguments
    // after the stand are its position, where 0 is the entire area, and the stand source, where 2
    // means polygons.
    stand.valid_ha = 1.5;
    stand.polygon_ha = 2.0;
    stand.cells = {{0, 0.5}, {1, 0.5}, {2, 0.5}};
    EXPECT_TRUE(std::isnan(abaUncertaintyAreaRow(stand, 0, 2)[11])); // the entire area
    EXPECT_TRUE(std::isnan(abaUncertaintyAreaRow(stand, 1, 1)[12])); // not polygons
    const std::vector<double> row = abaUncertaintyAreaRow(stand, 1, 2);
    // Counts the cells touched, not their weights: three cells of 0.5 each give 3, not 1.5. The
    // table puts the name in column 0, so value i of this row appears in table column i + 1.
    EXPECT_EQ(row[1], 3.0);
    EXPECT_EQ(row[11], 2.0);
    EXPECT_EQ(row[12], 0.5);
    stand.valid_ha = 2.5;
    // With 2.5 ha valid in a 2.0 ha polygon the difference would be -0.5; the unmapped area is
    // clamped at zero.
    EXPECT_EQ(abaUncertaintyAreaRow(stand, 1, 2)[12], 0.0);
    // NaN marks a value that does not apply and is shown as a dash. Numbers are rounded for
    // display and lose trailing zeros, so comparisons against table cells need a tolerance.
    EXPECT_EQ(abaUncertaintyCellText(std::nan("")), QString::fromUtf8("\u2014"));
    EXPECT_EQ(abaUncertaintyCellText(1234.56789), QStringLiteral("1234.568"));
    EXPECT_EQ(abaUncertaintyCellText(6.0), QStringLiteral("6"));
}

// Six plots on which volume = 2 + 3 zmean with a small wobble, and a 3 × 2
// grid of 10 m cells (UTM 17N) whose zmean runs from 5 to 15 in two stands.
struct Fixture {
    // Declared first, so the directory exists before the constructor writes into it and is removed
    // with the fixture. The fixture must therefore outlive the window that reads its files.
    QTemporaryDir dir;
    QString plotsCsv;
    QString gridCsv;
    Fixture()
    {
        plotsCsv = dir.filePath(QStringLiteral("plots.csv"));
        std::vector<QStringList> plotRows;
        // solve() repeats this table and the formula for the volume. The two have to stay equal,
        // or the hand results no longer describe the plots in the file.
        const double wobble[] = {0.5, -0.4, 0.3, -0.6, 0.2, 0.1};
        for (int i = 0; i < 6; ++i) {
            // The plots get zmean 4, 6, 8, 10, 12 and 14, with mean 9. Seventeen significant
            // digits bring a double back unchanged from text, so the page fits the same numbers
            // that solve() uses.
            const double zmean = 4.0 + 2.0 * i;
            plotRows.push_back({QStringLiteral("P%1").arg(i), QString::number(zmean, 'g', 17),
                                QString::number(2.0 + 3.0 * zmean + wobble[i], 'g', 17)});
        }
        test::writeCsv(plotsCsv, {QStringLiteral("plot"), QStringLiteral("zmean"), QStringLiteral("volume")}, plotRows);
        gridCsv = dir.filePath(QStringLiteral("grid.csv"));
        // The centers are x = 500005, 500015, 500025 and y = 4000005, 4000015, so the cells cover
        // 500000 to 500030 by 4000000 to 4000020. The zmean values are 5, 7, 9 in the first row
        // and 9, 11, 13 in the second: mean 9 overall and 7 in stand A. The other stand's name
        // holds characters that the export has to replace in a folder name.
        std::vector<QStringList> cells;
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c)
                cells.push_back({QString::number(500005 + 10 * c), QString::number(4000005 + 10 * r),
                                 QString::number(5.0 + 2.0 * c + 4.0 * r), c == 0 ? QStringLiteral("A") : QStringLiteral("B/C (x)")});
        test::writeCsv(gridCsv, {QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("zmean"), QStringLiteral("stand")},
                       cells);
    }

    // Simple regression by hand.
    double xm = 0, sxx = 0, slope = 0, intercept = 0, sigma = 0;
    // Fills the regression members from the six plots. It adds to xm and sxx without resetting
    // them, so it is called once per fixture and before seAt or the coefficients are read.
    void solve()
    {
        const double wobble[] = {0.5, -0.4, 0.3, -0.6, 0.2, 0.1};
        double ym = 0;
        std::vector<double> x, y;
        for (int i = 0; i < 6; ++i) {
            x.push_back(4.0 + 2.0 * i);
            y.push_back(2.0 + 3.0 * x.back() + wobble[i]);
            xm += x.back() / 6;
            ym += y.back() / 6;
        }
        // xm and ym must be complete before this second pass, because the sums use deviations from
        // the final means. Here sxx = 25 + 9 + 1 + 1 + 9 + 25 = 70.
        double sxy = 0;
        for (int i = 0; i < 6; ++i) {
            sxx += (x[i] - xm) * (x[i] - xm);
            sxy += (x[i] - xm) * (y[i] - ym);
        }
        // The wobble pulls the slope slightly below 3: sxy of the wobble alone is -1.1, so the
        // slope is 3 - 1.1 / 70 = 2.98429.
        slope = sxy / sxx;
        intercept = ym - slope * xm;
        double rss = 0;
        for (int i = 0; i < 6; ++i)
            rss += std::pow(y[i] - intercept - slope * x[i], 2);
        // Divides by 4, the six plots less the two estimated coefficients, which gives about
        // 0.47198.
        sigma = std::sqrt(rss / 4);
    }
    // Standard error of the fitted line at x, without the scatter of single plots. It also holds
    // for the mean of several cells: their predictions share the same two coefficients, so the
    // mean prediction is the line at the mean zmean. At 9 it is 0.47198 * sqrt(1/6) = 0.19268, and
    // at 7 it is 0.47198 * sqrt(1/6 + 4/70) = 0.22329.
    double seAt(double x) const { return sigma * std::sqrt(1.0 / 6 + (x - xm) * (x - xm) / sxx); }
};

// Fits volume on zmean directly, without the fit page, and leaves the new model selected for
// mapping. The window must already hold working plots. The page sees the change once the caller
// runs the step refresh.
AbaFitHistoryEntry fitOf(AbaModelingWindow& w, int kind, bool logResponse = false, int trees = 1000)
{
    AbaFitHistoryEntry e;
    // Numbers follow the history size, so the first call gives "Model 1" and the second "Model 2",
    // the name the page's label is checked for.
    e.number = static_cast<int>(w.state->fitHistory->size()) + 1;
    e.label = QStringLiteral("Model %1").arg(e.number);
    e.fit = std::make_shared<tarvik_aba::FitReport>();
    e.logResponse = logResponse;
    tarvik_aba::ModelSpec spec;
    spec.kind = kind;
    spec.rf_num_trees = trees;
    std::string error;
    // A function that returns a value cannot use the ASSERT macros, so a failed fit is reported
    // here and the entry is still added.
    EXPECT_TRUE(tarvik_aba::fit_model(*w.state->workingPlots, "volume", {"zmean"}, spec, 0, 42, *e.fit, error)) << error;
    w.state->fitHistory->push_back(e);
    // The number is stored as the item's data, which ties the combo entry to the history entry.
    // The history therefore has to hold the entry before the selection below changes.
    w.mappingModelCombo->addItem(e.label, e.number);
    w.mappingModelCombo->setCurrentIndex(w.mappingModelCombo->count() - 1);
    return e;
}

// Tells whether a single entry can be chosen, which the combo box has no direct query for. It
// relies on the box using a QStandardItemModel, the default of QComboBox.
bool itemEnabled(QComboBox* combo, int index)
{
    return qobject_cast<QStandardItemModel*>(combo->model())->item(index)->isEnabled();
}

// One session that runs through the page's states in order: inputs missing, inputs complete, OLS
// result, exports, result dropped, bootstrap, cancelled run. Each stage starts from the state the
// previous one left, so moving a block changes what the later ones test.
TEST(AbaUncertaintyPage, CalculatesExportsAndCancels)
{
    Fixture f;
    f.solve();
    QTemporaryDir project;
    TarvikMainWindow main;
    main.projectFolderPath = project.path();
    test::openModelingWindowWithPlots(main, f.plotsCsv, QStringLiteral("volume"), [&](AbaModelingWindow& w) {
        AbaUncertaintyPage& p = w.uncertaintyPage;
        ASSERT_NE(p.calculateButton, nullptr);
        // Starts without a grid CRS whatever the page held before, so that the later log message
        // about a grid without CRS can appear.
        w.mapPage.crsText->setText(QString());
        abaRun(w.state->refreshSteps);
        EXPECT_EQ(p.modelLabel->text(), QStringLiteral("No fitted model selected. Choose a retained model on Map & export."));
        EXPECT_EQ(w.state->uncertaintyMissing.value(0), QStringLiteral("Select a fitted model on 06 Map & export."));
        // With no usable OLS model the analytical method, index 0, is disabled and the selection
        // sits on the bootstrap, index 1.
        EXPECT_EQ(p.methodCombo->currentIndex(), 1);
        EXPECT_FALSE(itemEnabled(p.methodCombo, 0));
        EXPECT_FALSE(p.calculateButton->isEnabled());
        EXPECT_FALSE(p.banner->isHidden());
        EXPECT_EQ(p.statusLabel->text(), QStringLiteral("Waiting for the item(s) listed above."));
        {
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::Ok);
            // The answerer has to exist before the click, because the message box is modal and
            // click() returns only after the box has been closed.
            p.missingButton->click();
            ASSERT_EQ(answer.seen().size(), 1u);
            EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Uncertainty is waiting for"));
            EXPECT_TRUE(answer.seen()[0].text.endsWith(QStringLiteral("\nTaking you to the page that fixes this.")));
        }
        EXPECT_EQ(w.rail->currentRow(), 4); // the grid-metrics items come first

        // An untransformed OLS fit selects the analytical method; a log fit forbids it.
        fitOf(w, tarvik_aba::Ols, true);
        abaRun(w.state->refreshSteps);
        EXPECT_FALSE(itemEnabled(p.methodCombo, 0));
        fitOf(w, tarvik_aba::Ols);
        // The most recent fit is the plain one, "Model 2", so the analytical method becomes
        // available from here on.
        ASSERT_TRUE(abaAddGridMetricFiles(w, {f.gridCsv}));
        w.gridPage.xCombo->setCurrentText(QStringLiteral("x"));
        w.gridPage.yCombo->setCurrentText(QStringLiteral("x"));
        abaRun(w.state->refreshSteps);
        EXPECT_TRUE(w.state->uncertaintyMissing.contains(QStringLiteral("Choose distinct X and Y cell-center columns on page 05.")));
        // Choosing x for both axes raised the "distinct columns" item. The correct column clears
        // it, and the refresh then reaches the remark on the absent CRS, which is logged and does
        // not block.
        w.gridPage.yCombo->setCurrentText(QStringLiteral("y"));
        abaRun(w.state->refreshSteps);
        EXPECT_EQ(main.lastLogMessage, QStringLiteral("ABA uncertainty: the grid has no CRS, so its coordinates are "
                                                      "taken as metres and the stand polygons are used as they are."));
        w.mapPage.crsText->setText(QStringLiteral("EPSG:32617"));
        abaRun(w.state->refreshSteps);
        EXPECT_TRUE(w.state->uncertaintyMissing.isEmpty()) << w.state->uncertaintyMissing.join(QLatin1Char('|')).toStdString();
        // Once nothing is missing, the selection has moved from bootstrap to the analytical method
        // without a click.
        EXPECT_EQ(p.methodCombo->currentIndex(), 0);
        EXPECT_TRUE(itemEnabled(p.methodCombo, 0));
        EXPECT_TRUE(p.calculateButton->isEnabled());
        EXPECT_FALSE(p.coverageButton->isEnabled()); // stand polygons only
        EXPECT_TRUE(p.modelLabel->text().startsWith(QStringLiteral("Model inherited from 06 Map & export: Model 2\nResponse: volume | Grid CRS: EPSG:32617")));

        // OLS over the stand-ID column: the table against the hand formulas.
        p.standSource->setCurrentIndex(1);
        p.standColumn->setCurrentText(QStringLiteral("stand"));
        // The form shows just the rows of the chosen source: the stand column for source 1, and
        // not the file row.
        EXPECT_FALSE(p.form->isRowVisible(p.standFileRow));
        EXPECT_TRUE(p.form->isRowVisible(p.standColumn));
        p.calculateButton->click();
        ASSERT_TRUE(w.state->uncertaintyResult->has_value()) << p.statusLabel->text().toStdString();
        EXPECT_TRUE(p.statusLabel->text().startsWith(QString::fromUtf8("Complete \u00b7 ")));
        EXPECT_FALSE(p.statusLabel->text().contains(QStringLiteral("replicates")));
        // A finished run folds the settings away, and the button then offers to show them again.
        EXPECT_TRUE(p.settingsGroup->isHidden());
        EXPECT_EQ(p.settingsButton->text(), QStringLiteral("Show settings"));
        // Row 0 is the whole area, followed by the two stands of the grid file.
        ASSERT_EQ(p.areaTable->rowCount(), 3);
        EXPECT_EQ(p.areaTable->item(0, 0)->text(), QStringLiteral("Entire mapped area"));
        EXPECT_EQ(p.areaTable->item(0, 2)->text(), QStringLiteral("6"));
        // The mean zmean of the six cells is 54 / 6 = 9, which is also the plots' mean, so the
        // expected value is the mean volume, 29.01667. The tolerance allows for the rounded cell
        // text.
        EXPECT_NEAR(p.areaTable->item(0, 3)->text().toDouble(), f.intercept + f.slope * 9.0, 1e-4);
        EXPECT_NEAR(p.areaTable->item(0, 6)->text().toDouble(), f.seAt(9.0), 1e-5);
        // Stand A: zmean 5 and 9, mean 7.
        const int a = p.areaTable->item(1, 0)->text() == QStringLiteral("A") ? 1 : 2;
        // At the mean of 7 the line gives 29.01667 - 2 * 2.98429 = 23.04810. The row was looked up
        // by name, so the order of the stands does not matter.
        EXPECT_NEAR(p.areaTable->item(a, 3)->text().toDouble(), f.intercept + f.slope * 7.0, 1e-4);
        EXPECT_NEAR(p.areaTable->item(a, 6)->text().toDouble(), f.seAt(7.0), 1e-5);
        EXPECT_TRUE(p.areaTable->isColumnHidden(10));
        // Column 12 holds the polygon area, which a stand-ID column cannot supply.
        EXPECT_TRUE(p.areaTable->isColumnHidden(12));
        EXPECT_TRUE(p.exportButton->isEnabled());
        EXPECT_FALSE(p.map->figure().isNull());
        // Calling the signal emits it as a real click would. The clicked row becomes the selected
        // area, and that index 2 is checked again after the exports.
        p.areaTable->cellClicked(2, 4);
        EXPECT_EQ(p.areaCombo->currentIndex(), 2);

        // A step refresh with unchanged inputs keeps the result and its status.
        const QString status = p.statusLabel->text();
        abaRun(w.state->refreshSteps);
        EXPECT_TRUE(w.state->uncertaintyResult->has_value());
        EXPECT_EQ(p.statusLabel->text(), status);

        // Exports.
        QTemporaryDir out;
        abaExportUncertaintyResultsTo(w, out.path());
        EXPECT_TRUE(p.statusLabel->text().startsWith(QStringLiteral("Exported area summary CSV, six GeoTIFF layers, and method.json to ")));
        // The export makes one subfolder of its own in the chosen directory and does not scatter
        // files there.
        EXPECT_EQ(QDir(out.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
        QTemporaryDir every;
        abaExportUncertaintyPerAreaTo(w, every.path());
        EXPECT_EQ(p.statusLabel->text(), QStringLiteral("Exported 3 of 3 area(s) to ") + QDir::toNativeSeparators(every.path()));
        const QStringList folders = QDir(every.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        // A folder name is the two-digit row position and the area name, with each run of
        // unsuitable characters turned into one underscore: in "B/C (x)" the slash, the blank with
        // its bracket, and the closing bracket give "B_C_x_".
        EXPECT_EQ(folders, (QStringList{QStringLiteral("01_Entire_mapped_area"), QStringLiteral("02_A"), QStringLiteral("03_B_C_x_")}))
            << folders.join(QLatin1Char(' ')).toStdString();
        // Exporting all areas must leave the user's choice as it was, the row clicked above.
        EXPECT_EQ(p.areaCombo->currentIndex(), 2);

        // An input change drops the result.
        p.intervalLevel->setValue(90.0);
        // The value change alone clears the result; no step refresh runs in between. Otherwise
        // numbers for the old interval could still be exported.
        EXPECT_FALSE(w.state->uncertaintyResult->has_value());
        EXPECT_FALSE(p.exportButton->isEnabled());
        EXPECT_EQ(p.statusLabel->text(), QStringLiteral("Inputs changed. Calculate uncertainty to update results."));
        EXPECT_FALSE(p.settingsGroup->isHidden());

        // Bootstrap with 30 replicates: a preliminary run.
        p.methodCombo->setCurrentIndex(1);
        p.calculateButton->click();
        ASSERT_TRUE(w.state->uncertaintyResult->has_value()) << p.statusLabel->text().toStdString();
        // Only the first line is compared, because a coverage report can follow after the line
        // break.
        EXPECT_TRUE(p.statusLabel->text().section(QLatin1Char('\n'), 0, 0).endsWith(
            QString::fromUtf8(" \u00b7 Preliminary run: use \u2265500 replicates for final results.")))
            << p.statusLabel->text().toStdString();

        // A long bootstrap (5000 refits of 5000 trees) cancelled as soon as
        // its progress shows: it stops after the refit in progress.
        fitOf(w, tarvik_aba::RandomForest, false, 5000);
        abaRun(w.state->refreshSteps);
        // The count has to be so large that the run cannot finish before the cancel click arrives.
        p.replicates->setValue(5000);
        {
            test::ModalAnswerer answer(60000);
            // Runs while the calculation is still inside click() below. A failed ASSERT in it
            // leaves just this callback, not the test.
            answer.then([](QWidget& widget) {
                ASSERT_NE(qobject_cast<QProgressDialog*>(&widget), nullptr);
                auto* button = widget.findChild<QPushButton*>();
                ASSERT_NE(button, nullptr);
                EXPECT_EQ(button->text(), QStringLiteral("Cancel"));
                button->click();
            });
            p.calculateButton->click();
            EXPECT_EQ(answer.seen().size(), 1u);
        }
        EXPECT_EQ(p.statusLabel->text(), QStringLiteral("Calculation cancelled. No results exported."));
        // A cancelled run keeps no partial result, and the running flag is cleared so that another
        // calculation can start.
        EXPECT_FALSE(w.state->uncertaintyResult->has_value());
        EXPECT_FALSE(w.state->uncertaintyRunning);
    });
}

// Follows the polygon source from reading the file to the area columns. The fixture's solve() is
// not called, since only areas and texts are checked here and no predictions.
TEST(AbaUncertaintyPage, StandPolygonsPreviewAndSummary)
{
    Fixture f;
    QTemporaryDir project;
    TarvikMainWindow main;
    main.projectFolderPath = project.path();
    const QString stands = f.dir.filePath(QStringLiteral("stands.gpkg"));
    // West stand over the first column; the east stand's eastern half lies off the grid.
    writeStands(stands, 32617, {{"West", box(500000, 4000000, 500010, 4000020)},
                                {"East", box(500020, 4000000, 500040, 4000020)}});
    test::openModelingWindowWithPlots(main, f.plotsCsv, QStringLiteral("volume"), [&](AbaModelingWindow& w) {
        AbaUncertaintyPage& p = w.uncertaintyPage;
        fitOf(w, tarvik_aba::Ols);
        ASSERT_TRUE(abaAddGridMetricFiles(w, {f.gridCsv}));
        w.gridPage.xCombo->setCurrentText(QStringLiteral("x"));
        w.gridPage.yCombo->setCurrentText(QStringLiteral("y"));
        w.mapPage.crsText->setText(QStringLiteral("EPSG:32617"));
        p.standSource->setCurrentIndex(2);
        // Choosing the file fills the layer, the ID field and the first CRS entry at once, so
        // these are checked before any step refresh.
        abaSetStandFile(w, stands);
        EXPECT_EQ(p.polygonLayer->currentText(), QStringLiteral("stands"));
        EXPECT_EQ(p.polygonIdField->currentText(), QStringLiteral("ut"));
        EXPECT_EQ(p.polygonCrs->itemText(0), QStringLiteral("Use file CRS: EPSG:32617"));
        abaRun(w.state->refreshSteps);
        EXPECT_TRUE(p.coverageButton->isEnabled());
        EXPECT_TRUE(p.statusLabel->text().contains(
            QStringLiteral("Stand polygons: EPSG:32617 (stored in the shapefile) | Map grid: EPSG:32617 | the two match.")))
            << p.statusLabel->text().toStdString();

        // An unknown assigned CRS stops the run with a warning.
        p.polygonCrs->setEditText(QStringLiteral("gibberish"));
        {
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::Ok);
            // Calls the calculation itself and not a button, so its own check of the CRS is tested
            // whatever state the buttons are in.
            abaCalculateUncertainty(w, false);
            ASSERT_EQ(answer.seen().size(), 1u);
            EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Uncertainty"));
            EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("The assigned polygon CRS \"gibberish\" is not a recognized coordinate reference system.")));
        }
        // Returns to the file's CRS; with the unknown text left in place the preview below would
        // meet the same problem.
        p.polygonCrs->setCurrentIndex(0);

        p.coverageButton->click();
        ASSERT_TRUE(w.state->coveragePreview->has_value()) << p.statusLabel->text().toStdString();
        // The preview is stored apart from the uncertainty result. It draws the map but leaves the
        // table empty and the export disabled, so it cannot pass for a finished calculation.
        EXPECT_FALSE(w.state->uncertaintyResult->has_value());
        EXPECT_TRUE(p.statusLabel->text().endsWith(QStringLiteral("\nPreview only. Calculate uncertainty to obtain SE and intervals.")));
        EXPECT_EQ(p.tabs->currentIndex(), 1);
        EXPECT_EQ(p.areaTable->rowCount(), 0);
        EXPECT_FALSE(p.exportButton->isEnabled());
        EXPECT_FALSE(p.map->figure().isNull());

        // Outlines drawn opaque change the map.
        const QImage outlined = p.map->figure().toImage();
        p.transparency->setValue(0);
        // Only the transparency changed between the two images, so a difference shows that the
        // slider redraws the figure without a new calculation.
        EXPECT_NE(p.map->figure().toImage(), outlined);

        p.calculateButton->click();
        ASSERT_TRUE(w.state->uncertaintyResult->has_value()) << p.statusLabel->text().toStdString();
        // The entire area, both stands and the cells of no stand.
        ASSERT_EQ(p.areaTable->rowCount(), 4);
        // Polygon areas now exist, so the column that was hidden for the stand-ID source is shown.
        // The entire area has no polygon of its own and gets the dash.
        EXPECT_FALSE(p.areaTable->isColumnHidden(12));
        EXPECT_EQ(p.areaTable->item(0, 12)->text(), QString::fromUtf8("\u2014"));
        int stands = 0;
        // Stands are recognized by name, so no row order is assumed. The row for the middle column
        // of cells, which lies in neither polygon, matches no branch, and the count afterwards
        // makes sure both names were found.
        for (int r = 1; r < 4; ++r) {
            const QString name = p.areaTable->item(r, 0)->text();
            const double polygonHa = p.areaTable->item(r, 12)->text().toDouble();
            const double unmappedHa = p.areaTable->item(r, 13)->text().toDouble();
            if (name == QStringLiteral("West")) {
                ++stands;
                // 10 m by 20 m is 200 m², or 0.02 ha, and both cells under it are mapped.
                EXPECT_NEAR(polygonHa, 0.02, 1e-9);
                EXPECT_NEAR(unmappedHa, 0.0, 1e-9);
            } else if (name == QStringLiteral("East")) {
                ++stands;
                // 20 m by 20 m is 0.04 ha, but the grid ends at x = 500030, so the 10 m strip
                // beyond it, 0.02 ha, is unmapped.
                EXPECT_NEAR(polygonHa, 0.04, 1e-9);
                EXPECT_NEAR(unmappedHa, 0.02, 1e-9); // only its western half lies on mapped cells
            }
        }
        EXPECT_EQ(stands, 2);
    });
}

} // namespace
} // namespace tarvik
