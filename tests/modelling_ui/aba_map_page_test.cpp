// Page 06 of the modelling window: the readiness texts, the CRS picker's
// reading of typed text, the output file name, the tiles' statistics, the
// log back-transform, the map figure's geometry, and Apply and re-save on a
// small grid written cell by cell against the model applied by hand.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <cmath>
#include <filesystem>
#include <limits>

#include "modelling/fit_model.h"
#include "modelling_ui/aba_chart_style.h"
#include "modelling_ui/aba_figure_widgets.h"
#include "modelling_ui/aba_grid_metrics_page.h"
#include "modelling_ui/aba_map_page.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_prediction_map.h"
#include "open_window.h"
#include "support/gui/dialog_layout.h"
#include "support/gui/modal_answerer.h"
#include "scene/scene_model.h"
#include "support/product_crs.h"
#include "support/raster_cells.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Reads a CRS from what the user typed or picked. Bare digits get the EPSG prefix, a code followed
// by a space loses the rest, and the prompt text counts as no choice. Text of another form is
// passed on unchanged, so that a WKT string survives and a mistyped code such as EPSG:4326x is not
// silently shortened to a valid one.
TEST(AbaMapPage, CrsPickerText)
{
    const struct {
        const char* typed;
        const char* expected;
    } cases[] = {
        {"31982", "EPSG:31982"},
        {"epsg:4326 foo", "EPSG:4326"},
        {"  EPSG:31982 \u2014 SIRGAS 2000 / UTM zone 22S ", "EPSG:31982"},
        {"No CRS selected \u2014 search EPSG code or name", ""},
        {"EPSG:4326x", "EPSG:4326x"},
        {"GEOGCS[\"WGS 84\"]", "GEOGCS[\"WGS 84\"]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(abaCrsTextFromPicker(QString::fromUtf8(c.typed)), QString::fromUtf8(c.expected)) << c.typed;
}

// The file name is built from the model's output name. Characters that file systems reserve become
// underscores while spaces stay, and an empty name falls back to "output".
TEST(AbaMapPage, PredictionFilePath)
{
    // Without the replacement, the slash in the unit would make "Predicted_vol m3" a folder.
    EXPECT_EQ(abaPredictionFilePath(QStringLiteral("/p/Modeling"), QStringLiteral("vol m3/ha_model_3")),
              QStringLiteral("/p/Modeling/Predicted_vol m3_ha_model_3.tif"));
    EXPECT_EQ(abaPredictionFilePath(QStringLiteral("/p"), QStringLiteral("a<b>c:d\"e\\f|g?h*")),
              QStringLiteral("/p/Predicted_a_b_c_d_e_f_g_h_.tif"));
    EXPECT_EQ(abaPredictionFilePath(QStringLiteral("/p"), QString()), QStringLiteral("/p/Predicted_output.tif"));
}

// Issues block Apply and are listed in a fixed order. A CRS that is not set is a warning and
// leaves Apply enabled.
TEST(AbaMapPage, Readiness)
{
    // The default inputs have no model, no grid and no X and Y columns, so all three issues appear
    // in one text and the review button is offered.
    AbaMappingInputs nothing;
    AbaMappingReadiness r = abaMappingReadiness(nothing);
    EXPECT_EQ(r.text, QStringLiteral("Cannot apply this model: Choose a fitted model. Import gridmetrics. Choose "
                                     "distinct X and Y cell-center columns on Grid metrics."));
    EXPECT_TRUE(r.styleSheet.startsWith(QStringLiteral("color:#e8bb71;")));
    EXPECT_TRUE(r.reviewVisible);
    EXPECT_FALSE(r.applyEnabled);

    AbaMappingInputs ready;
    ready.modelSelected = ready.modelFitted = ready.xyDistinct = true;
    ready.gridRows = 4;
    r = abaMappingReadiness(ready);
    EXPECT_TRUE(r.text.startsWith(QStringLiteral("<b>Grid CRS is not set.</b> ")));
    EXPECT_TRUE(r.styleSheet.startsWith(QStringLiteral("color:#ffd7d7;")));
    EXPECT_TRUE(r.applyEnabled);
    EXPECT_FALSE(r.reviewVisible);

    ready.crsText = QStringLiteral("EPSG:31982");
    r = abaMappingReadiness(ready);
    EXPECT_EQ(r.text, QStringLiteral("Ready to apply the selected model. Grid coordinates must already use the "
                                     "specified CRS."));
    EXPECT_TRUE(r.applyEnabled);

    // Empty text is a warning, but text that is not a known CRS blocks, since the raster could not
    // be given the system the user asked for.
    ready.crsText = QStringLiteral("gibberish");
    r = abaMappingReadiness(ready);
    EXPECT_EQ(r.text, QStringLiteral("Cannot apply this model: CRS is not recognized. Select an entry in the "
                                     "searchable CRS dropdown."));
    EXPECT_FALSE(r.applyEnabled);

    // The CRS text is cleared again so that the list holds exactly the two issues set up here. The
    // model and grid rows stay valid from above.
    ready.crsText.clear();
    ready.missingPredictors = QStringList{QStringLiteral("p95"), QStringLiteral("zmean")};
    ready.xyDistinct = false;
    r = abaMappingReadiness(ready);
    EXPECT_EQ(r.issues, (QStringList{QStringLiteral("Missing grid predictors: p95, zmean. Import these metrics or "
                                                    "select/refit a model using available metrics."),
                                     QStringLiteral("Choose distinct X and Y cell-center columns on Grid metrics.")}));
    EXPECT_FALSE(r.applyEnabled);
}

// Builds a predicted grid with square cells from a flat list. The row count is the list's length
// divided by cols, so the length must be a multiple of cols, and valid needs an entry for each
// value.
tarvik_aba::PredictedGrid gridOf(std::vector<float> values, std::vector<std::uint8_t> valid, int cols, double dx)
{
    tarvik_aba::PredictedGrid g;
    g.cols = cols;
    g.rows = static_cast<int>(values.size()) / cols;
    g.dx = dx;
    g.dy = dx;
    g.values = std::move(values);
    g.valid = std::move(valid);
    // Starting from the infinities lets the first valid cell set both limits. Cells marked invalid
    // count neither here nor in count, and a grid without valid cells keeps the infinities.
    g.min = std::numeric_limits<float>::infinity();
    g.max = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < g.values.size(); ++i)
        if (g.valid[i]) {
            g.min = std::min(g.min, g.values[i]);
            g.max = std::max(g.max, g.values[i]);
            ++g.count;
        }
    return g;
}

TEST(AbaMapPage, SummaryAndLogBackTransform)
{
    // Even count: the upper of the two middle values; population SD.
    const tarvik_aba::PredictedGrid g = gridOf({4, 1, 99, 3, 2, 7}, {1, 1, 0, 1, 1, 1}, 3, 1.0);
    // The 99 is marked invalid. The remaining values 1, 2, 3, 4 and 7 sum to 17, and the middle
    // one is 3.
    const AbaPredictionSummary s = abaSummarisePrediction(g);
    EXPECT_EQ(s.count, 5);
    EXPECT_DOUBLE_EQ(s.mean, 17.0 / 5.0);
    // Mean of the squares less the square of the mean: 79 / 5 − 3.4² = 15.8 − 11.56 = 4.24, so the
    // SD is about 2.06. It divides by the count, not by the count less one.
    EXPECT_NEAR(s.sd, std::sqrt((16 + 1 + 9 + 4 + 49) / 5.0 - (17.0 / 5.0) * (17.0 / 5.0)), 1e-12);
    EXPECT_EQ(s.median, 3.0);
    // Sorted, the values are 1, 2, 3, 4. The median is the value at index 4 / 2 = 2, which is 3,
    // not the average 2.5.
    const AbaPredictionSummary even = abaSummarisePrediction(gridOf({4, 1, 3, 2}, {1, 1, 1, 1}, 2, 1.0));
    EXPECT_EQ(even.median, 3.0);
    const AbaPredictionSummary flat = abaSummarisePrediction(gridOf({5, 5, 5, 5}, {1, 1, 1, 1}, 2, 1.0));
    EXPECT_EQ(flat.sd, 0.0);

    tarvik_aba::PredictedGrid logGrid = gridOf({0.0f, 1.0f, 50.0f, 2.0f}, {1, 1, 0, 1}, 2, 1.0);
    // Works in place: each valid value v becomes e^v, and the grid's limits must follow, as the
    // statistics and the legend would otherwise still be on the log scale.
    abaBackTransformLogPrediction(logGrid);
    EXPECT_EQ(logGrid.values[0], 1.0f);
    // The exponential is taken in double and then rounded to float, so the comparison can be
    // exact.
    EXPECT_EQ(logGrid.values[1], static_cast<float>(std::exp(1.0)));
    EXPECT_EQ(logGrid.values[2], 50.0f); // invalid cells are left alone
    EXPECT_EQ(logGrid.min, 1.0f);
    // The limit is e² ≈ 7.39 from the last cell. The invalid 50 must not take part.
    EXPECT_EQ(logGrid.max, static_cast<float>(std::exp(2.0)));
}

// Covers the scale bar's length, the frame the grid is drawn in, and the figure for a grid with
// nothing to draw.
TEST(AbaMapPage, MapFigureGeometry)
{
    // The bar has a round length of at most a quarter of the given one: a quarter of 1000 is 250,
    // shortened to 200, while 10 and 500 are exact quarters of 40 and 2000.
    EXPECT_EQ(abaScaleBarLength(1000.0), 200.0);
    EXPECT_EQ(abaScaleBarLength(40.0), 10.0);
    EXPECT_EQ(abaScaleBarLength(2000.0), 500.0);
    // A 2000 × 10 grid keeps its aspect: 590 wide, 2.95 high.
    tarvik_aba::PredictedGrid wide =
        gridOf(std::vector<float>(20000, 1.0f), std::vector<std::uint8_t>(20000, 1), 2000, 1.0);
    const QRectF frame = abaPredictionMapFrame(wide);
    EXPECT_DOUBLE_EQ(frame.left(), 90.0);
    EXPECT_DOUBLE_EQ(frame.top(), 90.0);
    EXPECT_DOUBLE_EQ(frame.width(), 590.0);
    // The height follows from the width and the grid's shape: 590 × 10 / 2000 = 2.95. The cells
    // are not stretched to make a thin grid more visible.
    EXPECT_NEAR(frame.height(), 2.95, 1e-12);
    // The histogram of the values is a second image, returned through this pointer beside the map.
    QImage distribution;
    EXPECT_FALSE(abaPaintPredictionMap(wide, {Qt::black, Qt::white}, QStringLiteral("t"), &distribution,
                                       QStringLiteral("v"))
                     .isNull());
    EXPECT_FALSE(distribution.isNull());

    // An empty grid: title and message only, and the distribution untouched.
    QImage untouched;
    const QImage empty = abaPaintPredictionMap(tarvik_aba::PredictedGrid(), {Qt::black, Qt::white},
                                               QStringLiteral("t"), &untouched, QStringLiteral("v"));
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(untouched.isNull());
    EXPECT_FALSE(abaPredictionGridDrawable(tarvik_aba::PredictedGrid()));
}

// A 3 × 2 grid of cell centres 10 m apart with one metric `h`; plots on which
// y = 2 + 3 h exactly (and ln y = 0.1 + 0.2 h for the log fit).
struct Fixture {
    // Declared first, so the folder exists when the constructor writes into it. It is deleted
    // together with the fixture, so a test must keep the fixture alive while it uses the paths.
    QTemporaryDir dir;
    QString gridCsv;
    QString plotsCsv;
    Fixture()
    {
        gridCsv = dir.filePath(QStringLiteral("grid.csv"));
        // The southern row comes first here, whereas a north-up raster starts with the northern
        // one. The order of the written pixels thus shows whether the cells were placed by their
        // coordinates.
        test::writeCsv(gridCsv, {QStringLiteral("center_x"), QStringLiteral("center_y"), QStringLiteral("h")},
                       {{"500005", "7000005", "1.5"},
                        {"500015", "7000005", "2"},
                        {"500025", "7000005", "2.25"},
                        {"500005", "7000015", "3"},
                        {"500015", "7000015", "4.5"},
                        {"500025", "7000015", "6"}});
        plotsCsv = dir.filePath(QStringLiteral("plots.csv"));
        // The response name contains a space and a slash, so the proposed output file name has to
        // be cleaned up.
        test::writeCsv(plotsCsv, {QStringLiteral("id"), QStringLiteral("h"), QStringLiteral("vol m3/ha")},
                       {{"a", "1", "5"}, {"b", "2", "8"}, {"c", "3", "11"}, {"d", "4", "14"}, {"e", "5", "17"}});
    }
};

// Fits a one-predictor model to five plots that lie exactly on a line, so a prediction can be
// worked out by hand. For the log case the response column already holds ln y, and logResponse
// tells the page that predictions need the exponential.
AbaFitHistoryEntry fittedEntry(int number, bool logResponse)
{
    tarvik_aba::Table plots;
    plots.columns = {"h", "vol m3/ha"};
    // Seventeen significant digits let the text convert back to the same double, so writing the
    // table adds no error to the exact line.
    for (int i = 1; i <= 5; ++i)
        plots.rows.push_back({std::to_string(i), QString::number(logResponse ? 0.1 + 0.2 * i : 2.0 + 3.0 * i, 'g', 17).toStdString()});
    AbaFitHistoryEntry e;
    e.number = number;
    e.label = QStringLiteral("Model %1").arg(number);
    // The report is shared, so copies of the entry, such as the one in the history, refer to the
    // same fit.
    e.fit = std::make_shared<tarvik_aba::FitReport>();
    e.logResponse = logResponse;
    std::string error;
    EXPECT_TRUE(tarvik_aba::fit_model(plots, "vol m3/ha", {"h"}, tarvik_aba::ModelSpec(), 5, 1, *e.fit, error)) << error;
    return e;
}

// Does by hand what a finished fit does for the map page. The entry joins the history first, so
// whatever reacts to the selection can find the model by the number stored with the combo item.
void offerForMapping(AbaModelingWindow& w, const AbaFitHistoryEntry& e)
{
    w.state->fitHistory->push_back(e);
    w.mappingModelCombo->addItem(e.label, e.number);
    w.mappingModelCombo->setCurrentIndex(w.mappingModelCombo->count() - 1);
}

// Takes the page from its empty state through Apply, re-save, a log fit and a project layer, and
// compares the written pixels with the model worked out by hand. The steps build on each other, so
// their order matters.
TEST(AbaMapPage, ApplyWritesTheModelOverTheGrid)
{
    Fixture f;
    QTemporaryDir project;
    TarvikMainWindow main;
    // Set before the window opens, because the proposed output path lies below this folder.
    main.projectFolderPath = project.path();
    test::openModelingWindowWithPlots(main, f.plotsCsv, QStringLiteral("vol m3/ha"), [&](AbaModelingWindow& w) {
        AbaMapPage& p = w.mapPage;
        ASSERT_NE(p.modelCombo, nullptr);
        EXPECT_EQ(p.modelCombo->objectName(), QStringLiteral("AbaMappingModel"));
        EXPECT_EQ(w.mappingModelCombo, p.modelCombo);
        // Nothing loaded yet.
        abaRun(w.state->refreshSteps);
        EXPECT_EQ(p.readinessLabel->text(),
                  QStringLiteral("Cannot apply this model: Choose a fitted model. Import gridmetrics. Choose distinct "
                                 "X and Y cell-center columns on Grid metrics."));
        EXPECT_FALSE(p.applyButton->isEnabled());
        EXPECT_FALSE(p.reviewButton->isHidden());
        p.reviewButton->click();
        // Review leads to the grid metrics step, where the grid and its X and Y columns are
        // chosen.
        EXPECT_EQ(w.rail->currentRow(), 4);

        {
            // Re-save before any Apply.
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::Ok);
            // No map is held in memory yet, so saving must explain this in a message.
            p.saveButton->click();
            ASSERT_EQ(answer.seen().size(), 1u);
            EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("Apply the model to the grid first; ")));
        }

        // Fit 3 on "vol m3/ha": the proposed output path follows it.
        offerForMapping(w, fittedEntry(3, false));
        const QString folder = QDir::cleanPath(project.path() + QStringLiteral("/Modeling/area-based-modeling"));
        EXPECT_EQ(p.outputPath->text(), folder + QStringLiteral("/Predicted_vol m3_ha_model_3.tif"));
        ASSERT_TRUE(abaAddGridMetricFiles(w, {f.gridCsv}));
        EXPECT_EQ(w.gridPage.xCombo->currentText(), QStringLiteral("center_x"));
        EXPECT_EQ(w.gridPage.yCombo->currentText(), QStringLiteral("center_y"));
        // Emptied explicitly so that the warning about the missing CRS appears whatever the page
        // started with. Apply is available all the same.
        p.crsText->setText(QString());
        EXPECT_TRUE(p.readinessLabel->text().startsWith(QStringLiteral("<b>Grid CRS is not set.</b>")));
        EXPECT_TRUE(p.applyButton->isEnabled());
        p.crsPicker->setEditText(QStringLiteral("31982"));
        // Setting the text from code does not make Qt emit editingFinished, so the test emits it
        // to have the typed digits taken over as a CRS.
        emit p.crsPicker->lineEdit()->editingFinished();
        EXPECT_EQ(p.crsText->text(), QStringLiteral("EPSG:31982"));
        EXPECT_EQ(p.crsPicker->currentData().toString(), QStringLiteral("EPSG:31982"));
        EXPECT_TRUE(p.summaryLabel->text().endsWith(QStringLiteral("\nReady to apply this fitted model.")));

        // With the box unticked Apply writes the file and adds no layer, which is why the log
        // message below ends at "saved".
        p.displayCheck->setChecked(false);
        {
            // Apply is expected to succeed without a message box, and this object would record one
            // if it appeared.
            test::ModalAnswerer unexpected(1000);
            p.applyButton->click();
            EXPECT_TRUE(unexpected.seen().empty());
        }
        EXPECT_TRUE(*w.state->predictionReady);
        const QString written = p.outputPath->text();
        EXPECT_EQ(main.lastLogMessage,
                  QStringLiteral("ALS Area-Based Modeling & Mapping: Model 3 (vol m3/ha) predicted raster saved: ") +
                      QDir::toNativeSeparators(written));
        const test::RasterCells raster = test::read_raster_cells(written.toStdString());
        const std::vector<float>& pixels = raster.values;
        ASSERT_EQ(pixels.size(), 6u);
        EXPECT_EQ(test::product_epsg(written.toStdString()), 31982);
        // The grid holds cell centres, and the raster needs its outer corner: 500005 − 5 = 500000
        // on the left and 7000015 + 5 = 7000020 at the top.
        const double expectedTransform[6] = {500000, 10, 0, 7000020, 0, -10};
        for (int i = 0; i < 6; ++i)
            EXPECT_DOUBLE_EQ(raster.transform[i], expectedTransform[i]) << i;
        // Line 0 is the northern row: h = 3, 4.5, 6; then 1.5, 2, 2.25.
        const double h[6] = {3, 4.5, 6, 1.5, 2, 2.25};
        // For example h = 4.5 gives 2 + 3 × 4.5 = 15.5. The tolerance allows for the pixels being
        // stored as floats.
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(pixels[static_cast<std::size_t>(i)], 2.0 + 3.0 * h[i], 1e-4) << i;
        EXPECT_EQ(p.tiles[0]->text(), QStringLiteral("6"));
        // Sorted, h is 1.5, 2, 2.25, 3, 4.5, 6. Index 6 / 2 = 3 is h = 3, so the tile shows 11.
        EXPECT_EQ(p.tiles[3]->text(), abaNumberText(2.0 + 3.0 * 3.0)); // upper median of six
        EXPECT_EQ(p.tiles[5]->text(), abaNumberText(2.0 + 3.0 * 6.0));
        EXPECT_FALSE(p.mapFigure->figure().isNull());

        // Re-save the map held in memory to another file.
        const QString copy = f.dir.filePath(QStringLiteral("sub/copy.tif"));
        {
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::Ok);
            EXPECT_TRUE(abaSavePredictionMapTo(w, copy));
            ASSERT_EQ(answer.seen().size(), 1u);
            EXPECT_EQ(answer.seen()[0].text,
                      QStringLiteral("Prediction map written to:\n") + QDir::toNativeSeparators(copy));
        }
        // The copy comes from the map in memory and must match the first file exactly, with no
        // second prediction or rounding in between.
        EXPECT_EQ(test::read_raster_cells(copy.toStdString()).values, pixels);
        EXPECT_EQ(test::product_epsg(copy.toStdString()), 31982);

        // A log fit maps e^v; an empty output path stores the map, then warns.
        offerForMapping(w, fittedEntry(4, true));
        // Choosing another model makes the map in memory outdated: it no longer counts as ready,
        // and the tiles go back to dashes until the next Apply.
        EXPECT_FALSE(*w.state->predictionReady);
        EXPECT_EQ(p.tiles[1]->text(), QStringLiteral("--"));
        // Cleared after the model is chosen, since choosing one proposes a new path.
        p.outputPath->clear();
        {
            test::ModalAnswerer answer;
            answer.pressButton(QMessageBox::Ok);
            p.applyButton->click();
            ASSERT_EQ(answer.seen().size(), 1u);
            EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Set an output raster path first."));
        }
        // The missing path stops the writing, not the prediction, so the result is still in memory
        // and can be saved later.
        EXPECT_TRUE(*w.state->predictionReady);
        // The limits are e^1.3 ≈ 3.67 for h = 6 and e^0.4 ≈ 1.49 for h = 1.5.
        EXPECT_NEAR(w.state->prediction->max, std::exp(0.1 + 0.2 * 6.0), 1e-5);
        EXPECT_NEAR(w.state->prediction->min, std::exp(0.1 + 0.2 * 1.5), 1e-5);
        // In memory, value 0 is the cell at (500005, 7000005) in the southern row, while the
        // written file begins with the northern one. Code that moves between the two has to turn
        // the rows over.
        EXPECT_NEAR(w.state->prediction->values[0], std::exp(0.1 + 0.2 * 1.5), 1e-5);

        // With the display box ticked the raster joins the project's layers.
        const QString shown = f.dir.filePath(QStringLiteral("log_fit.tif"));
        p.outputPath->setText(shown);
        p.displayCheck->setChecked(true);
        // Counted beforehand, so the check is for exactly one new layer, whatever the project
        // already holds.
        const std::size_t layersBefore = main.sceneModel->rasters.size();
        {
            test::ModalAnswerer unexpected(1000);
            p.applyButton->click();
            EXPECT_TRUE(unexpected.seen().empty());
        }
        EXPECT_EQ(main.sceneModel->rasters.size(), layersBefore + 1);
        EXPECT_EQ(main.lastLogMessage, QStringLiteral("ALS Area-Based Modeling & Mapping: Model 4 (vol m3/ha) predicted "
                                                      "raster saved and added to the project: ") +
                                           QDir::toNativeSeparators(shown));

        // An unknown CRS blocks Apply.
        p.crsText->setText(QStringLiteral("EPSG:999999"));
        // The text has the right form, but the code must also name a CRS that can be found.
        EXPECT_FALSE(p.applyButton->isEnabled());
        EXPECT_TRUE(p.readinessLabel->text().contains(QStringLiteral("CRS is not recognized.")));
    });
}

// The first loaded cloud carries an OGC WKT record (NAD83(2011) / Nebraska,
// US feet) beside GeoTIFF keys naming EPSG:32104: the WKT wins, the output
// CRS starts as the EPSG code GDAL identifies for it, and the note says it
// was inherited.
TEST(AbaMapPage, InitialCrsFromTheFirstCloud)
{
    TARVIK_REQUIRE_SHARED_FILE(las, "file_with_both_wkt_and_geotiff_vlrs.las");
    QTemporaryDir dir;
    const std::filesystem::path copy = std::filesystem::path(dir.path().toStdString()) / "cloud.las";
    // The cloud is copied into the temporary project folder, so the test works on its own file and
    // leaves the shared one alone.
    std::filesystem::copy_file(las, copy);
    TarvikMainWindow main;
    main.projectFolderPath = dir.path();
    // The cloud is entered in the scene before the window opens, because the page chooses its
    // initial CRS as it is built.
    main.sceneModel->source_paths = {copy};
    tarvikInstallModelingWindow(main);
    test::openModelingWindowAndRun(main, [&](AbaModelingWindow& w) {
        EXPECT_EQ(w.mapPage.crsText->text(), QStringLiteral("EPSG:6880"));
        // The tooltip repeats the field's text and the picker holds the same code, so all three
        // must agree from the start, not just after an edit.
        EXPECT_EQ(w.mapPage.crsText->toolTip(), w.mapPage.crsText->text());
        EXPECT_EQ(w.mapPage.crsPicker->currentData().toString(), w.mapPage.crsText->text());
        EXPECT_TRUE(w.mapPage.crsNote->text().startsWith(QStringLiteral("CRS inherited from the loaded point cloud.")));
    });
}

// The page's rows fit the window as it opens and at its smallest: no text cut,
// no control narrower than its text, nothing to scroll sideways.
TEST(AbaMapPage, EveryTextFitsWithoutScrollingSideways)
{
    TarvikMainWindow main;
    tarvikInstallModelingWindow(main);
    test::openModelingWindowAndRun(main, [&](AbaModelingWindow& w) {
        // The page is reached from a button known to be on it, by climbing the parents up to the
        // widget with the page's object name.
        QWidget* page = w.mapPage.applyButton->parentWidget();
        while (page && page->objectName() != QLatin1String("AbaPage"))
            page = page->parentWidget();
        ASSERT_NE(page, nullptr);
        // A QScrollArea puts its widget inside a viewport, so the scroll area is the page's
        // grandparent.
        auto* scroll = qobject_cast<QScrollArea*>(page->parentWidget()->parentWidget());
        ASSERT_NE(scroll, nullptr);
        // The page has to be the visible one in the stack, as hidden pages are not laid out for
        // the new size.
        w.stack->setCurrentWidget(scroll);
        // Both sizes are read before the loop resizes the window, so the first pass really uses
        // the size it opened with.
        for (const QSize size : {w.size(), w.minimumSize()}) {
            w.resize(size);
            // Layouts are brought up to date through posted events. Without handling them here,
            // the measurements would still belong to the previous size.
            QApplication::processEvents();
            // Uses the size the window actually has, which may differ from the requested one.
            const std::string at = std::to_string(w.width()) + " x " + std::to_string(w.height());
            for (const std::string& fault : test::layoutFaults(w, false))
                ADD_FAILURE() << at << ": " << fault;
            for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
                // Hidden buttons have no meaningful position, and those without text have nothing
                // that could be cut.
                if (!test::shownInDialog(button, w) || button->text().isEmpty())
                    continue;
                // The size hint is the width the style needs for the whole text, so a narrower
                // button would cut it.
                EXPECT_GE(button->width(), button->sizeHint().width())
                    << at << ": " << button->text().toStdString();
                // The button's right edge is converted to the viewport's coordinates, because a
                // button can be wide enough and still reach past what is visible.
                EXPECT_LE(button->mapTo(scroll->viewport(), QPoint(button->width(), 0)).x(),
                          scroll->viewport()->width())
                    << at << ": " << button->text().toStdString() << " lies beyond the right edge";
            }
            EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << at;
        }
    });
}

} // namespace
} // namespace tarvik
