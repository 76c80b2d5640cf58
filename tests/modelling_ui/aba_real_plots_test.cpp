// The five inventory plots of Megaplot.laz through the console plot-products
// tool and the modelling window: the candidate table lists the tool's metric
// columns, the r column and an OLS fit of the plot volume on zmean agree with
// the numbers computed here from the tool's own CSV. The fit is then mapped
// over the tile's grid metrics (area-metrics): the written prediction raster
// has the zmean raster's grid and CRS, and each cell is the fit applied by
// hand to that raster's cell, and the exported uncertainty layers hold the
// simple-regression standard error of each cell's zmean.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "cli/products_tool.h"
#include "modelling_ui/aba_explore_page.h"
#include "modelling_ui/aba_fit_page.h"
#include "modelling_ui/aba_grid_metrics_page.h"
#include "modelling_ui/aba_map_page.h"
#include "modelling_ui/aba_modeling_window.h"
#include "modelling_ui/aba_uncertainty_export.h"
#include "modelling_ui/aba_uncertainty_page.h"
#include "open_window.h"
#include "runtime/gdal_registration.h"
#include "scene/project_crs.h"
#include "support/gui/modal_answerer.h"
#include "support/raster_cells.h"
#include "support/test_support.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Runs one chain in which each stage feeds the next: plot circles written as a shapefile go to the
// plot tool, the tool's CSV gains the field volumes, and the modelling window opens on the joined
// table. The plot array supplies both the circle centres and the volumes, tied together by plot
// id. Two helpers write the circles and split CSV lines; the rest is a single test whose second
// half runs in a callback while the window is open. The rows and regression sums computed before
// the window opens are the reference for the fit, the map and the uncertainty, so the stages
// cannot be reordered.
struct FieldPlot {
    const char* id;
    double x;
    double y;
    double volume;
};

// The lidR inventory plots of the tile (radius 11.28 m, EPSG:26917).
const FieldPlot kPlots[] = {
    {"PEPQ1", 684976.6392670815, 5017820.644526314, 14.157140475680254},
    {"PEPQ2", 684923.8623960963, 5017958.072430735, 12.720583986882158},
    {"PEPQ3", 684838.916461808, 5017942.44135003, 11.396655537941283},
    {"PEPQ4", 684855.025226659, 5017891.209227197, 11.597470895044221},
    {"PEPQ5", 684943.9734808437, 5017795.881580717, 8.263425144572246},
};

// Returns void because the ASSERT macros need it. Each plot becomes a polygon feature whose only
// attribute is its id, which the plot tool is later told to use as the id field.
void writeCircles(const fs::path& path)
{
    // Must come before the driver lookup, which finds only registered drivers.
    ensure_gdal_registered();
    GDALDriverH driver = GDALGetDriverByName("ESRI Shapefile");
    ASSERT_NE(driver, nullptr);
    // A vector dataset has no raster size or bands, hence the zeros and GDT_Unknown.
    GDALDatasetH ds = GDALCreate(driver, path.string().c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 26917);
    OGRLayerH layer = GDALDatasetCreateLayer(ds, "plots", srs, wkbPolygon, nullptr);
    OGRFieldDefnH field = OGR_Fld_Create("IDPEP", OFTString);
    OGR_L_CreateField(layer, field, TRUE);
    // The layer keeps its own copy of the field definition, so this one is released here. The
    // layer itself belongs to the dataset and is never freed separately.
    OGR_Fld_Destroy(field);
    for (const FieldPlot& plot : kPlots) {
        OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        OGR_F_SetFieldString(feature, 0, plot.id);
        OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint);
        OGR_G_SetPoint_2D(point, 0, plot.x, plot.y);
        // 64 segments per quarter circle make a 256-sided polygon, whose area is only about 0.01 %
        // below that of the true circle.
        OGRGeometryH circle = OGR_G_Buffer(point, 11.28, 64);
        // Stores a copy of the geometry, so the circle still has to be destroyed below.
        OGR_F_SetGeometry(feature, circle);
        EXPECT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
        OGR_G_DestroyGeometry(point);
        OGR_G_DestroyGeometry(circle);
        OGR_F_Destroy(feature);
    }
    OSRDestroySpatialReference(srs);
    // Closing writes pending features to disk; the tool can read the complete shapefile only after
    // this.
    GDALClose(ds);
}

// Splits at every comma and then strips one pair of enclosing quotes, so "PEPQ1",3.5 gives PEPQ1
// and 3.5. It relies on fields that hold no comma within their quotes.
QStringList cellsOf(const QString& line)
{
    QStringList cells = line.split(QLatin1Char(','));
    for (QString& cell : cells)
        if (cell.startsWith(QLatin1Char('"')) && cell.endsWith(QLatin1Char('"')))
            cell = cell.mid(1, cell.size() - 2);
    return cells;
}

TEST(AbaRealPlots, MegaplotPlotMetricsExploreAndFit)
{
    TARVIK_REQUIRE_SHARED_FILE(laz, "Megaplot.laz");
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    // The tool is given a directory as input, so the tile gets one of its own, apart from the
    // shapefile and the outputs.
    fs::create_directories(root / "in");
    fs::copy_file(laz, root / "in" / "Megaplot.laz");
    writeCircles(root / "plots.shp");
    const std::string in = (root / "in").string();
    const std::string shape = (root / "plots.shp").string();
    const std::string out = (root / "out").string();
    // The array points into the strings above, which must stay alive and unchanged during the
    // call. The count passed below is 15: it leaves out the closing null.
    const char* argv[] = {"TarvikCLI", "--tool", "plot-products", "--input-dir", in.c_str(), "--shape",
                          shape.c_str(), "--output-dir", out.c_str(), "--id-field", "IDPEP", "--clip-separate", "0",
                          "--clip-merged", "0", nullptr};
    ASSERT_EQ(run_products_cli(15, argv, true), 0);

    // The tool's metrics with the field volume joined by plot name.
    QFile metrics(QString::fromStdString(out + "/plot_cloudmetrics.csv"));
    ASSERT_TRUE(metrics.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(metrics.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One header line and one line for each of the five plots.
    ASSERT_EQ(lines.size(), 6);
    // The volume goes last, which is why the response is later read from the final column.
    const QStringList header = cellsOf(lines[0]) << QStringLiteral("VOI");
    std::vector<QStringList> rows;
    for (int i = 1; i < lines.size(); ++i) {
        QStringList cells = cellsOf(lines[i]);
        // Joins by the id in the second column. A row that matches no plot stays one cell short
        // and fails the size check below. Seventeen significant digits let the volume be read back
        // as the same double.
        for (const FieldPlot& plot : kPlots)
            if (cells[1] == QLatin1String(plot.id))
                cells << QString::number(plot.volume, 'g', 17);
        ASSERT_EQ(cells.size(), header.size());
        rows.push_back(cells);
    }
    const QString path = dir.filePath(QStringLiteral("plots_with_volume.csv"));
    test::writeCsv(path, header, rows);
    const int zmeanColumn = static_cast<int>(header.indexOf(QStringLiteral("zmean")));
    const int p95Column = static_cast<int>(header.indexOf(QStringLiteral("p95")));
    ASSERT_GE(zmeanColumn, 0);
    ASSERT_GE(p95Column, 0);

    // Pearson r and the simple-regression closed form from the CSV numbers.
    const auto column = [&](int c) {
        std::vector<double> v;
        for (const QStringList& row : rows)
            v.push_back(row[c].toDouble());
        return v;
    };
    const std::vector<double> x = column(zmeanColumn);
    const std::vector<double> y = column(static_cast<int>(header.size()) - 1);
    double xm = 0, ym = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        xm += x[i] / 5;
        ym += y[i] / 5;
    }
    double sxx = 0, syy = 0, sxy = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        sxx += (x[i] - xm) * (x[i] - xm);
        syy += (y[i] - ym) * (y[i] - ym);
        sxy += (x[i] - xm) * (y[i] - ym);
    }
    // With one predictor and an intercept, the square of this r equals the R² of the fit, which is
    // checked further down.
    const double r = sxy / std::sqrt(sxx * syy);
    const double slope = sxy / sxx;

    TarvikMainWindow main;
    // The checks run while the window is open. A failed ASSERT in here leaves the lambda only, not
    // the whole test.
    test::openModelingWindowWithPlots(main, path, QStringLiteral("VOI"), [&](AbaModelingWindow& w) {
        QTableWidget* table = w.predictorTable;
        // The table has one row per CSV column, the response included, so a header index also
        // serves as a table row.
        ASSERT_EQ(table->rowCount(), header.size());
        for (int c = 0; c < header.size(); ++c)
            EXPECT_EQ(table->item(c, 0)->text(), header[c]);
        // Compared as text, so the working copy must hold each cell exactly as written, with no
        // reformatting of numbers.
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (int c = 0; c < header.size(); ++c)
                EXPECT_EQ(QString::fromStdString(w.state->workingPlots->rows[i][static_cast<std::size_t>(c)]),
                          rows[i][c]);
        table->item(zmeanColumn, 0)->setCheckState(Qt::Checked);
        table->item(p95Column, 0)->setCheckState(Qt::Checked);
        // Lives until the callback ends; the repeated checks that it has seen nothing show that no
        // step raised a modal dialog.
        test::ModalAnswerer unexpected(1000);
        w.explorePage.computeButton->click();
        EXPECT_EQ(table->item(zmeanColumn, 1)->text(), QString::number(r, 'f', 2));

        // Leaves zmean as the only predictor; the closed-form slope and intercept hold for that
        // case alone.
        table->item(p95Column, 0)->setCheckState(Qt::Unchecked);
        w.fitPage.fitButton->click();
        EXPECT_TRUE(unexpected.seen().empty());
        // Has to stop the test here, since the next line dereferences the fit.
        ASSERT_TRUE(w.state->hasFit());
        const tarvik_aba::FitReport& fit = *w.state->currentFit;
        EXPECT_EQ(fit.n, 5);
        ASSERT_EQ(fit.coefficients.size(), 1u);
        EXPECT_NEAR(fit.coefficients[0], slope, 1e-9 * std::fabs(slope));
        // The tolerance scales with the mean volume, about 11.63, giving roughly 1.2e-8; scaling
        // by the intercept would make it vanish if the intercept were near zero.
        EXPECT_NEAR(fit.intercept, ym - slope * xm, 1e-9 * std::fabs(ym));
        EXPECT_NEAR(fit.fit_stats.r2, r * r, 1e-9);

        // The tile's grid metrics, CSV and one raster per metric.
        const std::string grid = (root / "grid").string();
        const char* areaArgv[] = {"TarvikCLI", "--tool", "area-metrics", "--input-dir", in.c_str(), "--output-dir",
                                  grid.c_str(), "--grid-rasters", "1", nullptr};
        ASSERT_EQ(run_products_cli(9, areaArgv, false), 0);
        ASSERT_TRUE(abaAddGridMetricFiles(w, {QString::fromStdString(grid + "/grid_metrics.csv")}));
        const fs::path zmeanRaster = root / "grid" / "grid_zmean.tif";
        const test::RasterCells zmean = test::read_raster_cells(zmeanRaster);
        ASSERT_FALSE(zmean.values.empty());
        ASSERT_FALSE(zmean.projection.empty());
        w.mapPage.crsText->setText(QString::fromStdString(zmean.projection));
        ASSERT_TRUE(w.mapPage.applyButton->isEnabled()) << w.mapPage.readinessLabel->text().toStdString();
        w.mapPage.displayCheck->setChecked(false);
        w.mapPage.applyButton->click();
        EXPECT_TRUE(unexpected.seen().empty());
        const test::RasterCells predicted = test::read_raster_cells(w.mapPage.outputPath->text().toStdString());
        // Equal dimensions must be established first, because the loop below uses one index for
        // both rasters.
        ASSERT_EQ(predicted.cols, zmean.cols);
        ASSERT_EQ(predicted.rows, zmean.rows);
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(predicted.transform[i], zmean.transform[i], 1e-6) << i;
        EXPECT_TRUE(tarvikSameCrs(QString::fromStdString(predicted.projection),
                                  QString::fromStdString(zmean.projection)));
        int compared = 0;
        for (std::size_t i = 0; i < zmean.values.size(); ++i) {
            // The nodata value is narrowed to float before the exact comparison, as a double that
            // float cannot represent would not match a cell stored as float. Such cells must come
            // out as NaN, not as the fit applied to the nodata number.
            if (zmean.values[i] == static_cast<float>(zmean.noData)) {
                EXPECT_TRUE(std::isnan(predicted.values[i])) << i;
                continue;
            }
            const double expected = fit.intercept + fit.coefficients[0] * zmean.values[i];
            // Relative above 1 and absolute below it: an expected 12 allows 0.0012, an expected
            // 0.3 allows 0.0001.
            EXPECT_NEAR(predicted.values[i], expected, 1e-4 * std::max(1.0, std::fabs(expected))) << i;
            ++compared;
        }
        // Without this, a raster of nothing but nodata would pass the loop with no prediction
        // compared.
        EXPECT_GT(compared, 0);

        // The uncertainty of the same fit over the same grid by the OLS
        // covariance, run and exported from page 07: each cell's SE is the
        // simple-regression σ √(1/n + (x − x̄)² / Sxx) of its zmean, and the
        // mapped area's mean (equal cells) has the SE at the cells' mean
        // zmean; the layers keep the grid and its CRS.
        AbaUncertaintyPage& page = w.uncertaintyPage;
        abaRun(w.state->refreshSteps);
        ASSERT_TRUE(page.calculateButton->isEnabled()) << page.statusLabel->text().toStdString();
        ASSERT_EQ(page.methodCombo->currentIndex(), 0);
        page.calculateButton->click();
        EXPECT_TRUE(unexpected.seen().empty());
        ASSERT_TRUE(w.state->uncertaintyResult->has_value()) << page.statusLabel->text().toStdString();
        abaExportUncertaintyResultsTo(w, dir.path());
        const QString prefix = QStringLiteral("Exported area summary CSV, six GeoTIFF layers, and method.json to ");
        // The export folder is known here only from the status message, so the exact prefix is
        // required and then cut off to get the path.
        ASSERT_TRUE(page.statusLabel->text().startsWith(prefix)) << page.statusLabel->text().toStdString();
        const QString folder = page.statusLabel->text().mid(prefix.size());
        const test::RasterCells se = test::read_raster_cells(QDir(folder).filePath("standard_error.tif").toStdString());
        ASSERT_EQ(se.cols, zmean.cols);
        ASSERT_EQ(se.rows, zmean.rows);
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(se.transform[i], zmean.transform[i], 1e-6) << i;
        EXPECT_TRUE(tarvikSameCrs(QString::fromStdString(se.projection), QString::fromStdString(zmean.projection)));
        double rss = 0;
        for (std::size_t i = 0; i < 5; ++i) {
            const double residual = y[i] - fit.intercept - fit.coefficients[0] * x[i];
            rss += residual * residual;
        }
        // Five plots less two estimated coefficients leave 3 degrees of freedom.
        const double sigma = std::sqrt(rss / 3);
        int checked = 0;
        double cellMean = 0;
        for (std::size_t i = 0; i < zmean.values.size(); ++i) {
            if (zmean.values[i] == static_cast<float>(zmean.noData)) {
                EXPECT_TRUE(std::isnan(se.values[i])) << i;
                continue;
            }
            const double d = zmean.values[i] - xm;
            // 0.2 is 1/n for five plots. A cell at the plots' mean zmean gets about 0.447 sigma,
            // and one with d² equal to sxx gets about 1.095 sigma.
            const double expected = sigma * std::sqrt(0.2 + d * d / sxx);
            EXPECT_NEAR(se.values[i], expected, 1e-4 * expected) << i;
            cellMean += zmean.values[i];
            ++checked;
        }
        // The uncertainty layer must cover the same cells as the prediction map.
        EXPECT_EQ(checked, compared);
        cellMean /= checked;
        // The fit is linear, so the mean of the cell predictions is the prediction at the mean
        // zmean, and the same formula gives its error. Averaging the cells' own errors would not
        // do: that average is never smaller than this value and usually larger.
        const double d = cellMean - xm;
        const double meanSe = sigma * std::sqrt(0.2 + d * d / sxx);
        EXPECT_EQ(page.areaTable->item(0, 0)->text(), QStringLiteral("Entire mapped area"));
        EXPECT_EQ(page.areaTable->item(0, 2)->text(), QString::number(checked));
        // Read back from the displayed text, so the table must show enough digits to stay within
        // one part in 100,000.
        EXPECT_NEAR(page.areaTable->item(0, 3)->text().toDouble(), fit.intercept + fit.coefficients[0] * cellMean,
                    1e-5 * std::fabs(fit.intercept + fit.coefficients[0] * cellMean));
        EXPECT_NEAR(page.areaTable->item(0, 6)->text().toDouble(), meanSe, 1e-5 * meanSe);
    });
}

} // namespace
} // namespace tarvik
