// The uncertainty product set: the eight files of one export folder, the area
// table's CSV text, the labelled GeoTIFF layers in the grid's CRS, the method
// record, the per-area folder names, and refusals that leave nothing behind.
// The numbers of a one-predictor OLS run are checked against the textbook
// formulas computed here.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gdal.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "modelling/fit_model.h"
#include "modelling/uncertainty.h"
#include "modelling_ui/aba_uncertainty_export.h"
#include "support/product_crs.h"
#include "support/raster_cells.h"

namespace tarvik {
namespace {

// Exports uncertainty results to a temporary folder and reads the files back to compare them with
// independently known values. The main test runs the whole chain: plots() feeds fit_model, the fit
// and grid() feed estimate_uncertainty, and that result goes to abaExportUncertaintyFolder, whose
// rasters, CSV and JSON are then checked. The other tests build results by hand or call the CSV
// and folder name functions directly, so they need no fit. The export's message argument carries
// the new folder's path on success and the reason on refusal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Seventeen significant digits bring a double back unchanged from text, so the hand calculation's
// std::stod sees exactly the values put in the table.
std::string text(double v)
{
    return QString::number(v, 'g', 17).toStdString();
}

// Six plots, volume = 2 + 3 × zmean plus a small alternating wobble.
tarvik_aba::Table plots()
{
    tarvik_aba::Table t;
    t.columns = {"plot", "zmean", "volume"};
    // The wobble keeps the residuals away from zero. On an exact line sigma would vanish, and the
    // standard error checks would compare little more than zeros.
    const double wobble[] = {0.5, -0.4, 0.3, -0.6, 0.2, 0.1};
    for (int i = 0; i < 6; ++i) {
        const double zmean = 4.0 + 2.0 * i;
        t.rows.push_back({"P" + std::to_string(i), text(zmean), text(2.0 + 3.0 * zmean + wobble[i])});
    }
    return t;
}

// A 3 × 2 grid of 10 m cells in UTM 17N whose zmean runs from 5 to 15.
tarvik_aba::Table grid()
{
    tarvik_aba::Table t;
    t.columns = {"x", "y", "zmean"};
    // Coordinates are cell centres, and r = 0 is the southern row. zmean is 5, 7, 9 in the south
    // and 9, 11, 13 in the north, which averages 54 / 6 = 9, the value the area row is checked at.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            t.rows.push_back({text(500005.0 + 10.0 * c), text(4000005.0 + 10.0 * r), text(5.0 + 2.0 * c + 4.0 * r)});
    return t;
}

// Hidden entries and directories are listed too, so a leftover working folder would show up.
// Sorting by name lets callers compare the whole list at once.
QStringList fileNames(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// GDAL returns null for a missing item, and a std::string must not be built from null. A missing
// key therefore reads as empty text.
std::string metadata(GDALDatasetH ds, const char* key)
{
    const char* value = GDALGetMetadataItem(ds, key, nullptr);
    return value != nullptr ? value : "";
}

TEST(AbaUncertaintyExport, OlsRunExportsEightFilesWithTheTextbookNumbers)
{
    tarvik_aba::ModelSpec spec;
    // The report is shared because the history entry further down holds it as well; fit is only a
    // read-only view of the same object.
    const auto report = std::make_shared<tarvik_aba::FitReport>();
    const tarvik_aba::FitReport& fit = *report;
    std::string error;
    ASSERT_TRUE(tarvik_aba::fit_model(plots(), "volume", {"zmean"}, spec, 0, 42, *report, error)) << error;
    tarvik_aba::UncertaintyOptions request;
    request.crs = "EPSG:32617";
    request.x_column = "x";
    request.y_column = "y";
    tarvik_aba::UncertaintyResult result;
    ASSERT_TRUE(tarvik_aba::estimate_uncertainty(fit, grid(), request, result, error)) << error;

    // Simple regression by hand: SE of the fitted mean at x is
    // σ √(1/n + (x − x̄)² / Sxx), with the Student t of n − 2 = 4 degrees.
    double xm = 0, ym = 0;
    // The plots have zmean 4, 6, ... 14, so xm is 9 and sxx is 2 × (25 + 9 + 1) = 70. The divisor
    // 6, the 4 degrees of freedom and t4 all depend on the number of plots and must change
    // together with plots().
    const tarvik_aba::Table t = plots();
    for (const auto& row : t.rows) {
        xm += std::stod(row[1]) / 6;
        ym += std::stod(row[2]) / 6;
    }
    double sxx = 0, sxy = 0;
    for (const auto& row : t.rows) {
        sxx += (std::stod(row[1]) - xm) * (std::stod(row[1]) - xm);
        sxy += (std::stod(row[1]) - xm) * (std::stod(row[2]) - ym);
    }
    const double slope = sxy / sxx;
    const double intercept = ym - slope * xm;
    double rss = 0;
    for (const auto& row : t.rows) {
        const double e = std::stod(row[2]) - intercept - slope * std::stod(row[1]);
        rss += e * e;
    }
    const double sigma = std::sqrt(rss / 4);
    const double t4 = 2.7764451051977987; // Student t, 4 degrees of freedom, 0.975
    // At x = 9 the second term is zero and the error is sigma / √6, about 0.41 sigma. At x = 5 it
    // grows to sigma × √(1/6 + 16/70), about 0.63 sigma.
    const auto seAt = [&](double x) { return sigma * std::sqrt(1.0 / 6 + (x - xm) * (x - xm) / sxx); };

    AbaUncertaintyExport e;
    // The export holds a plain pointer, so result has to outlive e.
    e.result = &result;
    e.request = request;
    e.modelLabel = QStringLiteral("Model 1 · OLS · volume ~ zmean");
    e.gridFiles = {QStringLiteral("/data/grid_metrics.csv")};
    AbaFitHistoryEntry entry;
    entry.number = 1;
    entry.label = e.modelLabel;
    entry.fit = report;
    e.mappingModel = entry;

    QTemporaryDir dir;
    QString message;
    // Execution must stop here on failure, because message is used as a folder path from now on.
    ASSERT_TRUE(abaExportUncertaintyFolder(e, dir.path(), message)) << message.toStdString();
    // Only the finished folder is left in the chosen folder.
    const QStringList top = fileNames(dir.path());
    ASSERT_EQ(top.size(), 1) << top.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Uncertainty_\\d{8}_\\d{6}_\\d{3}$")).match(top[0]).hasMatch());
    EXPECT_EQ(message, QDir(dir.path()).filePath(top[0]));
    EXPECT_EQ(fileNames(message),
              QStringList({"area_summary.csv", "lower_limit.tif", "method.json", "outside_predictor_ranges.tif",
                           "prediction.tif", "relative_se_percent.tif", "standard_error.tif", "upper_limit.tif"}));

    // Per-cell layers: grid row 0 is the file's last line.
    const QDir out(message);
    const test::RasterCells se = test::read_raster_cells(out.filePath("standard_error.tif").toStdString());
    const test::RasterCells lower = test::read_raster_cells(out.filePath("lower_limit.tif").toStdString());
    const test::RasterCells prediction = test::read_raster_cells(out.filePath("prediction.tif").toStdString());
    ASSERT_EQ(se.cols, 3);
    ASSERT_EQ(se.rows, 2);
    EXPECT_EQ(se.type, GDT_Float32);
    // The origin is the outer corner of the north-west cell: half a cell left of x 500005 and half
    // a cell above y 4000015. The negative last term makes raster lines run from north to south.
    const double transform[6] = {500000.0, 10.0, 0.0, 4000020.0, 0.0, -10.0};
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(se.transform[i], transform[i]) << i;
    EXPECT_EQ(test::epsg_of_text(se.projection), 32617);
    for (int line = 0; line < 2; ++line)
        for (int c = 0; c < 3; ++c) {
            const std::size_t i = static_cast<std::size_t>(line * 3 + c);
            const double x = 5.0 + 2.0 * c + 4.0 * (1 - line);
            EXPECT_NEAR(prediction.values[i], intercept + slope * x, 1e-4) << i;
            EXPECT_NEAR(se.values[i], seAt(x), 1e-5) << i;
            // The 0.975 quantile leaves 2.5 % in each tail, which gives the two-sided 95 %
            // interval. The tolerance leaves room for Float32 storage, whose steps are about 4e-6
            // for values between 32 and 64.
            EXPECT_NEAR(lower.values[i], intercept + slope * x - t4 * seAt(x), 1e-4) << i;
        }

    // The handle is a raw GDAL one and must be released with GDALClose after the tags and the band
    // name have been read.
    GDALDatasetH ds = GDALOpen(out.filePath("standard_error.tif").toUtf8().constData(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(metadata(ds, "METHOD"), result.method);
    EXPECT_EQ(metadata(ds, "MODEL"), e.modelLabel.toStdString());
    EXPECT_EQ(metadata(ds, "ESTIMAND"), result.estimand);
    EXPECT_EQ(metadata(ds, "INTERVAL_TYPE"), result.pixel_interval);
    EXPECT_EQ(metadata(ds, "CONFIDENCE"), "0.95");
    EXPECT_STREQ(GDALGetDescription(GDALGetRasterBand(ds, 1)), "standard_error");
    GDALClose(ds);

    // The area row: equal cells, so the mean's SE is the SE at the mean zmean (9).
    QFile csv(out.filePath("area_summary.csv"));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(csv.readAll()).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3); // header, one area, the final line end
    EXPECT_EQ(lines[0], QStringLiteral("area,valid_ha,cells,mean,spatial_sd,variance_of_mean,se,se_percent,lower,"
                                       "upper,total,total_se,polygon_ha,unmapped_ha"));
    // A plain split is enough because this area name contains no comma; a quoted name with one
    // would shift the columns.
    const QStringList cells = lines[1].split(QLatin1Char(','));
    ASSERT_EQ(cells.size(), 14);
    EXPECT_EQ(cells[0], QStringLiteral("\"Entire mapped area\""));
    EXPECT_EQ(cells[2], QStringLiteral("6"));
    // Six cells of 100 m² make 600 m², or 0.06 ha.
    EXPECT_NEAR(cells[1].toDouble(), 0.06, 1e-5);
    EXPECT_NEAR(cells[3].toDouble(), intercept + slope * 9.0, 1e-4);
    EXPECT_NEAR(cells[6].toDouble(), seAt(9.0), 1e-4 * seAt(9.0));
    EXPECT_NEAR(cells[8].toDouble(), intercept + slope * 9.0 - t4 * seAt(9.0), 1e-3);
    // These are total, total_se, polygon_ha and unmapped_ha. A value that does not exist for this
    // run must be an empty field, since 0 would read as a result.
    for (int c : {10, 11, 12, 13})
        EXPECT_TRUE(cells[c].isEmpty()) << c;

    QFile json(out.filePath("method.json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const QByteArray bytes = json.readAll();
    EXPECT_TRUE(bytes.contains("\n    \"area_interval\": ")) << bytes.constData();
    EXPECT_TRUE(bytes.contains("\"version\": \"1.8.71\""));
    const QJsonObject record = QJsonDocument::fromJson(bytes).object();
    const QStringList keys = record.keys();
    QStringList sorted = keys;
    sorted.sort();
    EXPECT_EQ(keys, sorted);
    // Adding or dropping a top-level member of the method record changes this count.
    EXPECT_EQ(keys.size(), 40);
    // QJsonObject sorts its keys itself, so the parsed object cannot show the order in the file.
    // The raw bytes can: the first quote must open area_interval.
    EXPECT_EQ(bytes.indexOf("\"area_interval\""), bytes.indexOf('"')); // first member written first
    EXPECT_EQ(record.value("crs").toString(), QStringLiteral("EPSG:32617"));
    EXPECT_EQ(record.value("raster_area").toString(), QStringLiteral("Entire mapped area"));
    EXPECT_EQ(record.value("response").toString(), QStringLiteral("volume"));
    EXPECT_EQ(record.value("predictors").toArray(), QJsonArray({"zmean"}));
    EXPECT_EQ(record.value("parameters").toObject().value("algorithm").toString(),
              QStringLiteral("Ordinary Least Squares"));
    // The record lists the settings of other algorithms too, here a forest setting in an OLS run,
    // at the default that spec was left with.
    EXPECT_EQ(record.value("parameters").toObject().value("rf_num_trees").toInt(), 1000);
    // The test sets no boundary style, so these three checks pin the defaults.
    EXPECT_EQ(record.value("boundary_outline").toString(), QStringLiteral("#ff6655"));
    EXPECT_EQ(record.value("boundary_transparency_percent").toInt(), 100);
    EXPECT_EQ(record.value("boundary_width").toDouble(), 1.5);
    EXPECT_EQ(record.value("training_plots").toInt(), 6);
    EXPECT_EQ(record.value("grid_files").toArray(), QJsonArray({"/data/grid_metrics.csv"}));
}

TEST(AbaUncertaintyExport, AreaTableQuotesNamesAndLeavesNonFiniteFieldsEmpty)
{
    tarvik_aba::UncertaintyResult result;
    tarvik_aba::StandSummary all;
    all.name = "Entire mapped area";
    all.cells = {{0, 0.01}, {1, 0.01}};
    all.valid_ha = 0.02;
    // The literal has more digits than the CSV keeps: 15 significant digits are written, giving
    // 123.456789012346.
    all.mean = 123.456789012345678;
    all.total = 2.46913578;
    tarvik_aba::StandSummary quoted;
    quoted.name = "Stand \"A\", west";
    quoted.valid_ha = 3.0;
    quoted.polygon_ha = 5.0;
    // NaN must become an empty field rather than the text "nan".
    quoted.se = kNaN;
    tarvik_aba::StandSummary larger;
    larger.name = "B";
    larger.valid_ha = 3.0;
    larger.polygon_ha = 2.5; // mapped more than the polygon: never a negative unmapped area
    result.stands = {all, quoted, larger};
    const QStringList lines = abaUncertaintyAreaSummaryCsv(result).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[1], QStringLiteral("\"Entire mapped area\",0.02,2,123.456789012346,0,0,0,,0,0,2.46913578,,,"));
    // Quotes inside the name are doubled, and the outer quotes protect its comma. The unmapped
    // area is 5 - 3 = 2 ha; for B, 2.5 - 3 would be negative and is written as 0.
    EXPECT_EQ(lines[2], QStringLiteral("\"Stand \"\"A\"\", west\",3,0,0,0,0,,,0,0,,,5,2"));
    EXPECT_EQ(lines[3], QStringLiteral("\"B\",3,0,0,0,0,0,,0,0,,,2.5,0"));
    EXPECT_TRUE(lines[4].isEmpty());
}

TEST(AbaUncertaintyExport, AreaFolderNames)
{
    // The folder number is index + 1, padded to two digits and free to grow, so 99 gives 100.
    // Letters, digits, dots and hyphens stay, and a run of other characters becomes one
    // underscore: " (" in the second case, "é ü" in the last. An empty name falls back to "area".
    const struct {
        int index;
        const char* name;
        const char* folder;
    } cases[] = {
        {0, "Entire mapped area", "01_Entire_mapped_area"},
        {2, "Stand A/B (north)", "03_Stand_A_B_north_"},
        {8, "[Unassigned cells]", "09__Unassigned_cells_"},
        {98, "x.1-b", "99_x.1-b"},
        {99, "x", "100_x"},
        {4, "", "05_area"},
        {5, "Zoné ü", "06_Zon_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(abaUncertaintyAreaFolderName(c.index, QString::fromUtf8(c.name)), QString::fromUtf8(c.folder))
            << c.name;
}

TEST(AbaUncertaintyExport, RefusalsLeaveNothingInTheChosenFolder)
{
    tarvik_aba::UncertaintyResult result;
    result.grid.cols = 2;
    result.grid.rows = 1;
    result.grid.dx = result.grid.dy = 10.0;
    result.grid.values = {1.0f, 2.0f};
    result.grid.valid = {1, 1};
    result.grid.count = 2;
    // Every layer gets two values to match the 2 × 1 grid, so the refusals below come from the one
    // condition each step sets up.
    result.standard_error = result.relative_se_percent = result.lower_limit = result.upper_limit =
        result.outside_predictor_ranges = {0.5f, 0.5f};
    tarvik_aba::StandSummary all;
    all.name = "Entire mapped area";
    all.cells = {{0, 0.01}, {1, 0.01}};
    result.stands = {all};

    QTemporaryDir dir;
    AbaUncertaintyExport e;
    QString message;
    // e.result is still null here, and that is refused although the folder exists.
    EXPECT_FALSE(abaExportUncertaintyFolder(e, dir.path(), message));
    EXPECT_EQ(message, QStringLiteral("Calculate current uncertainty results first."));

    e.result = &result;
    // A missing output folder is refused, not created.
    EXPECT_FALSE(abaExportUncertaintyFolder(e, dir.filePath(QStringLiteral("missing")), message));
    EXPECT_EQ(message, QStringLiteral("Output directory does not exist."));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));

    // The CSV is written before the first layer fails on the unknown CRS.
    e.request.crs = "EPSG:999999";
    EXPECT_FALSE(abaExportUncertaintyFolder(e, dir.path(), message));
    EXPECT_EQ(message, QStringLiteral("Output CRS is not recognized. Enter an EPSG code or valid WKT."));
    // The part-written export has to be removed together with its folder. fileNames also lists
    // hidden entries, so an empty list means nothing at all remains.
    EXPECT_TRUE(fileNames(dir.path()).isEmpty()) << fileNames(dir.path()).join(' ').toStdString();

    // Without a grid CRS the layers carry none.
    e.request.crs.clear();
    // Only the CRS changed since the refusal, so this success shows that the unknown code alone
    // caused it. It has to come last, because it leaves a folder behind that would upset the
    // emptiness check above.
    ASSERT_TRUE(abaExportUncertaintyFolder(e, dir.path(), message)) << message.toStdString();
    const QStringList written = fileNames(message);
    EXPECT_EQ(written.size(), 8) << written.join(' ').toStdString();
    EXPECT_EQ(test::read_raster_cells(QDir(message).filePath("prediction.tif").toStdString()).projection, "");
}

} // namespace
} // namespace tarvik
