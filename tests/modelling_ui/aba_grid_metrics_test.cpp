// Grid metrics import: merged tables and metric rasters written by the test
// through GDAL.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>

#include "modelling_ui/aba_grid_metrics.h"
#include "open_window.h"
#include "support/gui/modal_answerer.h"

namespace tarvik {
namespace {

// Everything writeRaster needs for one test raster. The defaults give a 2 × 2 north-up raster with
// 10-unit cells and its upper left corner at (100, 200), so the cell centres are x = 105 and 115,
// y = 195 and 185. Passing {} gives this valid raster, and a test changes just the field it is
// about.
struct RasterSpec {
    std::vector<double> geo = {100.0, 10.0, 0.0, 200.0, 0.0, -10.0};
    int width = 2;
    int height = 2;
    int bands = 1;
    // Zero or less writes the raster without a coordinate system.
    int epsg = 32617;
    // Line by line from the top, so 1 and 2 are the northern cells and 3 and 4 the southern ones.
    std::vector<float> values = {1.0f, 2.0f, 3.0f, 4.0f};
    // True makes each band declare -9999 as nodata. The cells themselves still come from values.
    bool nodata = false;
};

// Writes the spec as a Float32 GeoTIFF in the temporary directory and returns its path. The file
// name matters to the tests, because the importer takes the metric's column name from it.
QString writeRaster(const QTemporaryDir& dir, const QString& name, const RasterSpec& spec)
{
    // Drivers have to be registered before the lookup by name can find GTiff. Calling this again
    // for each raster does no harm.
    GDALAllRegister();
    const QString path = dir.filePath(name);
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* dataset =
        driver->Create(path.toUtf8().constData(), spec.width, spec.height, spec.bands, GDT_Float32, nullptr);
    EXPECT_NE(dataset, nullptr);
    // The spec is const, so a local copy supplies the plain double pointer for the call. RasterIO
    // takes a plain pointer too, even for writing, hence the copy of the values further down.
    std::vector<double> geo = spec.geo;
    dataset->SetGeoTransform(geo.data());
    if (spec.epsg > 0) {
        OGRSpatialReference srs;
        srs.importFromEPSG(spec.epsg);
        dataset->SetSpatialRef(&srs);
    }
    std::vector<float> values = spec.values;
    // RasterIO reads width × height floats from this buffer. The resize guarantees that length: a
    // short list is padded with 7 and a long one is cut.
    values.resize(static_cast<std::size_t>(spec.width * spec.height), 7.0f);
    // GDAL counts bands from 1. Each band receives the same cells.
    for (int b = 1; b <= spec.bands; ++b) {
        GDALRasterBand* band = dataset->GetRasterBand(b);
        if (spec.nodata)
            band->SetNoDataValue(-9999.0);
        // The checks in this helper are EXPECT, since gtest's ASSERT macros return without a value
        // and so do not compile in a function that returns a path.
        EXPECT_EQ(band->RasterIO(GF_Write, 0, 0, spec.width, spec.height, values.data(), spec.width, spec.height,
                                 GDT_Float32, 0, 0),
                  CE_None);
    }
    // Closing flushes the raster to disk. The importer opens the file by its path, so this must
    // happen before the path is handed out.
    GDALClose(GDALDataset::ToHandle(dataset));
    return path;
}

// Writes the text byte for byte, up to its terminating zero, and returns the path. The QFile
// closes as it goes out of scope, so the caller finds the complete file on disk.
QString writeText(const QTemporaryDir& dir, const QString& name, const char* text)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
}

// Several rasters on one grid become one table: x and y first, then a column per raster in the
// order of the paths, with a row for each cell that is valid in all of them.
TEST(AbaGridMetrics, RastersBecomeOneRowPerValidCell)
{
    QTemporaryDir dir;
    const QStringList paths = {writeRaster(dir, "zmean.tif", {}), writeRaster(dir, "pzabove2.tif", {}),
                               writeRaster(dir, "zq95.tif", {})};
    tarvik_aba::Table table;
    QString error;
    QString crs;
    ASSERT_TRUE(abaImportMetricFiles(paths, table, error, crs)) << error.toStdString();
    // The metric columns carry the file names without folder and extension.
    EXPECT_EQ(table.columns, (std::vector<std::string>{"x", "y", "zmean", "pzabove2", "zq95"}));
    ASSERT_EQ(table.rows.size(), 4u);
    // The upper left cell has its centre at 100 + 10 / 2 = 105 and 200 − 10 / 2 = 195. Coordinates
    // and values are all written with six decimals.
    EXPECT_EQ(table.rows[0], (std::vector<std::string>{"105.000000", "195.000000", "1.000000", "1.000000", "1.000000"}));
    // Rows follow the raster's lines from the top: row 1 is the next cell to the east, row 2
    // starts the second line at y = 200 − 15 = 185, and row 3 holds the last value, 4.
    EXPECT_EQ(table.rows[1][0], "115.000000");
    EXPECT_EQ(table.rows[2][1], "185.000000");
    EXPECT_EQ(table.rows[3][2], "4.000000");
    EXPECT_EQ(crs, QStringLiteral("EPSG:32617"));

    // Nodata in one raster drops the cell from the table.
    RasterSpec holes;
    // Floats near 9999 are about 0.001 apart, so -9999.000001f is stored as exactly -9999. Cells 1
    // and 3 are therefore both nodata, and cells 0 and 2 remain.
    holes.values = {1.0f, -9999.0f, 3.0f, -9999.000001f};
    holes.nodata = true;
    // The first raster is complete, so the cells that go missing are due to the second one alone.
    const QStringList withHoles = {paths[0], writeRaster(dir, "cover.tif", holes)};
    ASSERT_TRUE(abaImportMetricFiles(withHoles, table, error, crs)) << error.toStdString();
    ASSERT_EQ(table.rows.size(), 2u);
    // The second remaining row is cell 2, the left cell of the lower line, with its centre at
    // (105, 185).
    EXPECT_EQ(table.rows[1][0], "105.000000");
    EXPECT_EQ(table.rows[1][1], "185.000000");

    RasterSpec allHoles = holes;
    allHoles.values = {-9999.0f, -9999.0f, -9999.0f, -9999.0f};
    // The failing import below must leave the earlier rows in place, so they are copied for the
    // comparison.
    const tarvik_aba::Table before = table;
    EXPECT_FALSE(abaImportMetricFiles({writeRaster(dir, "empty.tif", allHoles)}, table, error, crs));
    EXPECT_EQ(error, QStringLiteral("No valid (non-nodata) cells found across the selected rasters."));
    EXPECT_EQ(table.rows, before.rows);
}

// A German locale, as a desktop process on Linux takes from its user, must
// not turn the cells' decimal points into commas.
TEST(AbaGridMetrics, RasterCellsIgnoreTheProcessLocale)
{
    QTemporaryDir dir;
    RasterSpec spec;
    // The edges and cell sizes are fractional so that a decimal comma would show in the
    // coordinates too. The centres are x = 100.25 + 5.25 = 105.5 and then 116, y = 200.75 − 5.25 =
    // 195.5 and then 185.
    spec.geo = {100.25, 10.5, 0.0, 200.75, 0.0, -10.5};
    spec.values = {1.5f, 2.25f, -3.75f, 4.125f};
    const QStringList paths = {writeRaster(dir, "zmean.tif", spec), writeRaster(dir, "zq95.tif", spec)};
    // The returned pointer refers to storage that a later setlocale call may overwrite, so the
    // name is copied before the locale changes.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // A failed setlocale returns null and leaves the locale as it was, so the skip has nothing to
    // restore.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "no de_DE locale available";
    char probe[32];
    // The probe has to be formatted while the German locale is set. It is compared later, after
    // the old locale is back.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    tarvik_aba::Table table;
    QString error;
    QString crs;
    // The result is kept instead of asserted here, because a failing ASSERT would leave the test
    // with the German locale still set for those that follow.
    const bool ok = abaImportMetricFiles(paths, table, error, crs);
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_STREQ(probe, "1,5"); // the locale really was in force
    ASSERT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(crs, QStringLiteral("EPSG:32617"));
    ASSERT_EQ(table.rows.size(), 4u);
    EXPECT_EQ(table.rows[0], (std::vector<std::string>{"105.500000", "195.500000", "1.500000", "1.500000"}));
    EXPECT_EQ(table.rows[1], (std::vector<std::string>{"116.000000", "195.500000", "2.250000", "2.250000"}));
    EXPECT_EQ(table.rows[2], (std::vector<std::string>{"105.500000", "185.000000", "-3.750000", "-3.750000"}));
    EXPECT_EQ(table.rows[3], (std::vector<std::string>{"116.000000", "185.000000", "4.125000", "4.125000"}));
}

// Each case must fail with its exact message and leave a fresh table without columns. The rasters
// differ from the valid default in one respect each, so that one check is responsible for the
// message.
TEST(AbaGridMetrics, RasterChecks)
{
    QTemporaryDir dir;
    const QString first = writeRaster(dir, "zmean.tif", {});
    RasterSpec twoBands;
    twoBands.bands = 2;
    RasterSpec southUp;
    southUp.geo = {100.0, 10.0, 0.0, 180.0, 0.0, 10.0};
    RasterSpec rotated;
    // A row rotation of 0.5 skews the grid, although the cell sizes stay valid.
    rotated.geo = {100.0, 10.0, 0.5, 200.0, 0.0, -10.0};
    RasterSpec shifted;
    // The origin is off by 0.01, a thousandth of a cell, and that must already count as another
    // grid.
    shifted.geo = {100.01, 10.0, 0.0, 200.0, 0.0, -10.0};
    RasterSpec otherCrs;
    otherCrs.epsg = 32618;
    // A second folder allows two rasters with the same file name, which would give the same column
    // name.
    QTemporaryDir other;
    struct Case {
        QStringList paths;
        QString error;
    };
    const QString north = QStringLiteral("Use north-up, single-band metric rasters with positive X spacing: ");
    // Valid as a raster, but its name would collide with the y coordinate column.
    const QString yPath = writeRaster(dir, "y.tif", {});
    const QString twin = writeRaster(other, "zmean.tif", {});
    const QString bands = writeRaster(dir, "two.tif", twoBands);
    const QString south = writeRaster(dir, "south.tif", southUp);
    const QString rot = writeRaster(dir, "rot.tif", rotated);
    const QString moved = writeRaster(dir, "moved.tif", shifted);
    const QString crs18 = writeRaster(dir, "utm18.tif", otherCrs);
    const QString csv = writeText(dir, "grid.csv", "x,y,zmean\n1,2,3\n");
    // A path at which nothing is written, for the message about a raster that cannot be opened.
    const QString missing = dir.filePath("missing.tif");
    const Case cases[] = {
        {{first, yPath}, QStringLiteral("Each metric raster needs a unique name, excluding x and y: ") + yPath},
        {{first, twin}, QStringLiteral("Each metric raster needs a unique name, excluding x and y: ") + twin},
        {{bands}, north + bands},
        {{south}, north + south},
        {{rot}, north + rot},
        {{first, moved},
         QStringLiteral("Raster 'moved.tif' does not share the same grid (size/origin/cell size) as the first raster.")},
        {{first, crs18}, QStringLiteral("Metric rasters must use the same coordinate system: ") + crs18},
        {{first, csv}, QStringLiteral("Mix of table and raster files selected -- import one kind at a time.")},
        {{missing}, QStringLiteral("Could not open raster: ") + missing},
        {{}, QStringLiteral("No files selected.")},
    };
    for (const Case& c : cases) {
        tarvik_aba::Table table;
        QString error;
        QString crs;
        EXPECT_FALSE(abaImportMetricFiles(c.paths, table, error, crs));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(table.columns.empty());
    }
}

// Tables with the same header are appended to each other. A differing header fails the whole
// import and leaves the result of the previous one.
TEST(AbaGridMetrics, TablesMergeWhenTheirColumnsAgree)
{
    QTemporaryDir dir;
    const QString a = writeText(dir, "a.csv", "center_x,center_y,zmean\n1,2,3\n4,5,6\n");
    const QString b = writeText(dir, "b.csv", "center_x,center_y,zmean\n7,8,9\n");
    const QString c = writeText(dir, "c.csv", "center_x,center_y,zmean,zq95\n7,8,9,10\n");
    tarvik_aba::Table table;
    QString error;
    // A value left from earlier shows that importing tables, which name no coordinate system,
    // empties the string.
    QString crs = QStringLiteral("stale");
    ASSERT_TRUE(abaImportMetricFiles({a, b}, table, error, crs)) << error.toStdString();
    EXPECT_EQ(table.rows.size(), 3u);
    EXPECT_TRUE(crs.isEmpty());
    // The first two files agree, and the third has an additional zq95 column. The table must not
    // end up partly merged, so it keeps its 2 + 1 = 3 rows.
    EXPECT_FALSE(abaImportMetricFiles({a, b, c}, table, error, crs));
    EXPECT_EQ(error, QStringLiteral("'c.csv' has different columns than the first file -- all grid metrics files must "
                                    "share the same columns to be merged."));
    EXPECT_EQ(table.rows.size(), 3u);
}

// The flag asks for the Y column when true and for the X column when false. The result is the
// column's index, or -1 when no name is recognised, as with easting and northing. Upper-case names
// match as well.
TEST(AbaGridMetrics, CentreColumnGuesses)
{
    EXPECT_EQ(abaGuessCentreColumn({"plot", "center_x", "center_y"}, false), 1);
    EXPECT_EQ(abaGuessCentreColumn({"plot", "center_x", "center_y"}, true), 2);
    EXPECT_EQ(abaGuessCentreColumn({"X", "Y", "zmean"}, false), 0);
    EXPECT_EQ(abaGuessCentreColumn({"X", "Y", "zmean"}, true), 1);
    EXPECT_EQ(abaGuessCentreColumn({"zmean", "CX", "CY"}, true), 2);
    EXPECT_EQ(abaGuessCentreColumn({"easting", "northing"}, false), -1);
    EXPECT_EQ(abaGuessCentreColumn({"easting", "northing"}, true), -1);
}

// Drives the grid page through adding files, a rejected file, clearing and a raster, and follows
// what each step does to the forward button, the column choices and the CRS field.
TEST(AbaGridMetricsPage, AddClearAndCoordinateSystem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("CAU")));
    // The CSV holds centres and a metric but no coordinate system, so the EPSG code expected below
    // does not come from its contents.
    const QString a = writeText(dir, "CAU/grid_metrics_corrected.csv", "center_x,center_y,zmean\n1,2,3\n4,5,6\n");
    const QString b = writeText(dir, "b.csv", "center_x,center_y,zmean\n7,8,9\n");
    const QString c = writeText(dir, "c.csv", "center_x,center_y,zmean,zq95\n7,8,9,10\n");
    const QString raster = writeRaster(dir, "zmean.tif", {});
    TarvikMainWindow main;
    tarvikInstallModelingWindow(main);
    test::openModelingWindowAndRun(main, [&](AbaModelingWindow& w) {
        // The window is given these local widgets in place of its own CRS field and status label,
        // so the test can read what the grid page writes to them.
        QLineEdit crsEdit;
        QLabel crsStatus;
        w.outputCrsEdit = &crsEdit;
        w.crsStatusLabel = &crsStatus;
        int invalidated = 0;
        // Counts how often new grid data makes the earlier uncertainty result invalid.
        w.invalidateUncertainty = [&] { ++invalidated; };
        AbaGridMetricsPage& p = w.gridPage;
        w.rail->setCurrentRow(4);
        EXPECT_EQ(w.forwardButton->text(), QStringLiteral("Skip for now"));

        // The path given twice is loaded once: two files, 2 + 1 = 3 rows.
        ASSERT_TRUE(abaAddGridMetricFiles(w, {a, b, a}));
        EXPECT_EQ(p.statusLabel->text(), QStringLiteral("2 file(s) merged: 3 rows, 3 columns."));
        EXPECT_EQ(p.preview->rowCount(), 3);
        EXPECT_EQ(p.xCombo->currentText(), QStringLiteral("center_x"));
        EXPECT_EQ(p.yCombo->currentText(), QStringLiteral("center_y"));
        EXPECT_EQ(w.forwardButton->text(), QStringLiteral("Continue"));
        // The example grid's CRS, only while the field is empty.
        EXPECT_EQ(crsEdit.text(), QStringLiteral("EPSG:31982"));
        EXPECT_TRUE(crsStatus.text().startsWith(QStringLiteral("CRS assigned for the Cauaxi example grid")));
        // One call adding two files invalidates once, not once per file.
        EXPECT_EQ(invalidated, 1);

        // A file with other columns fails and keeps the two-file grid.
        test::ModalAnswerer answer;
        // The answer is set up before the call, because the message box is modal and the call
        // returns after it is closed.
        answer.pressButton(QMessageBox::Ok);
        // New files are merged with those already loaded, so this file fails on its extra column
        // although it is valid alone.
        EXPECT_FALSE(abaAddGridMetricFiles(w, {c}));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("ALS Area-Based Modeling & Mapping"));
        EXPECT_EQ(w.state->gridMetricFiles.size(), 2);
        EXPECT_EQ(w.state->gridMetrics->rows.size(), 3u);

        p.clearButton->click();
        EXPECT_EQ(p.statusLabel->text(), QStringLiteral("No files loaded."));
        EXPECT_TRUE(w.state->gridMetrics->columns.empty());
        EXPECT_EQ(p.xCombo->count(), 0);
        EXPECT_EQ(w.forwardButton->text(), QStringLiteral("Skip for now"));
        // Clearing leaves the CRS field alone; rasters with a CRS overwrite it.
        EXPECT_EQ(crsEdit.text(), QStringLiteral("EPSG:31982"));
        // This works because the tables were cleared first. A raster added to loaded tables would
        // be refused as a mix of kinds.
        ASSERT_TRUE(abaAddGridMetricFiles(w, {raster}));
        EXPECT_EQ(crsEdit.text(), QStringLiteral("EPSG:32617"));
        EXPECT_EQ(crsStatus.text(), QStringLiteral("CRS read from the grid metric rasters. Their coordinate system "
                                                   "defines the prediction map."));
        EXPECT_EQ(p.xCombo->currentText(), QStringLiteral("x"));
        EXPECT_EQ(p.yCombo->currentText(), QStringLiteral("y"));
        // The local widgets and the counter end with this lambda, so the window must not keep
        // pointers or a callback that refer to them.
        w.outputCrsEdit = nullptr;
        w.crsStatusLabel = nullptr;
        w.invalidateUncertainty = nullptr;
    });
}

} // namespace
} // namespace tarvik
