// Grid Metrics, Cloud Metrics, the DTM analysis tools and Contours run through
// the tool frame on a window started offscreen, on synthetic clouds and DTMs
// whose answers are known.

#include <cpl_conv.h>
#include <ogr_spatialref.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "cli/hillshade_tool.h"
#include "cli/terrain_product_tool.h"
#include "pointcloud/las/las_format.h"
#include "pointcloud/las/las_writer.h"
#include "scene/scene_model.h"
#include "scene/scene_units.h"
#include "support/gui/modal_answerer.h"
#include "support/product_crs.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"
#include "terrain/geotiff_writer.h"
#include "tools/cloud_metrics_tool.h"
#include "flow_run/contours_tool.h"
#include "flow_run/dtm_analysis_tool.h"
#include "tools/grid_metrics_tool.h"
#include "tools/metrics_tool_form.h"
#include "tools/run_frame.h"
#include "tools/tool_dialog.h"
#include "tools/tool_dialog_behaviour.h"
#include "window/main_window.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ModalAnswerer;

QString qs(const fs::path& p) { return QString::fromStdString(p.string()); }

// z = base + sx * x + sy * y over cols x rows cells of `cell` metres, origin 0, 0.
DTMGrid planeDtm(int cols, int rows, float cell, double base, double sx, double sy)
{
    DTMGrid dtm;
    dtm.cols = cols;
    dtm.rows = rows;
    dtm.cell_size = cell;
    // Rows are stored one after another, so cell (r, c) is values[r * cols + c]. The tests below
    // use that index directly: [5 * 30 + 10] is row 5, column 10 of a 30-column grid.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Height is counted from the first cell's centre: column 0 holds exactly `base`,
            // though its centre stands at x = cell / 2. Tests that turn a height back into an x
            // have to add that half cell.
            dtm.values.push_back(static_cast<float>(base + sx * c * cell + sy * r * cell));
            dtm.valid.push_back(1);
        }
    dtm.update_range();
    return dtm;
}

// A window with its own temporary project folder, a captured log and the analysis tools
// registered. Members are destroyed in reverse order, so the folder outlives the window, while
// `stop` goes before it; that is why the destructor detaches the action first.
struct Fixture {
    test::TempDir dir;
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    Fixture()
    {
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        // Default output paths are derived from the project folder, so saved products land in the
        // temporary directory and the tests can work out the same path with
        // tarvikToolDefaultOutputPath.
        window.projectFolderPath = qs(dir.path());
        tarvikRegisterAnalysisToolBodies();
    }
    // Registering and clearing the tool bodies take no window, so they are shared between
    // fixtures. When two fixtures live in one test, the first to be destroyed clears the bodies
    // for both; run the tools before either goes out of scope.
    ~Fixture()
    {
        tarvikClearToolBodies();
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }
    // Passes false as the last argument. The tests of the Contours unit suffixes call
    // tarvikExecuteProcessingTool themselves with true there. An `interactive` run opens the
    // tool's dialog, so an answer has to be queued before the call.
    bool run(const QString& tool, bool interactive) { return tarvikExecuteProcessingTool(window, tool, interactive, false); }
    // Searches for a substring in everything logged since the fixture was made. After several runs
    // a match may stem from an earlier one, and a negative check covers all the runs so far.
    bool logged(const QString& text) const
    {
        for (const QString& l : log)
            if (l.contains(text))
                return true;
        return false;
    }
    // Counts layers by name, so a test can tell a replaced layer (1) from a piled-up one (2).
    int rasterLayers(const QString& name) const
    {
        int n = 0;
        for (const auto& r : window.sceneModel->rasters)
            n += r.name == name ? 1 : 0;
        return n;
    }
    // Returns the first layer of that name, or null. The pointer refers into the scene's own list,
    // so fetch it again after another run, which may change that list.
    const RasterLayerRecord* raster(const QString& name) const
    {
        for (const auto& r : window.sceneModel->rasters)
            if (r.name == name)
                return &r;
        return nullptr;
    }
    // Null stands for no contour layer and also for more than one, so a non-null result proves
    // that there is exactly one.
    const VectorLayerRecord* contours() const
    {
        const VectorLayerRecord* found = nullptr;
        int n = 0;
        for (const auto& v : window.sceneModel->vectors)
            if (v.name == QStringLiteral("Contours")) {
                found = &v;
                ++n;
            }
        return n == 1 ? found : nullptr;
    }
    // A cloud of heights above ground from the synthetic generator, in a
    // local frame shifted from its projected coordinates.
    void heightCloud(double width = 40.0)
    {
        test::SyntheticCloudOptions o;
        // Width and depth are equal, so the number of 20 m metric cells follows from the side: 40
        // m gives 2 x 2 cells, 20 m gives one.
        o.width = width;
        o.depth = width;
        o.density = 4.0;
        o.tree_count = 4;
        o.building = false;
        o.noise_points = 0;
        const test::SyntheticCloud cloud = test::make_synthetic_cloud(o);
        QtSceneModel& s = scene();
        // The shift is added to a source coordinate to get the local one, hence the minus sign:
        // with an origin at x = 500000, local 10 stands for 500010.
        s.transform.shift_x = -o.origin_x;
        s.transform.shift_y = -o.origin_y;
        s.transform.scale = 1.0;
        // The scene keeps shift and scale a second time beside `transform`. Both copies must
        // agree, so tests that change the scale set both.
        s.shiftX = -o.origin_x;
        s.shiftY = -o.origin_y;
        s.scale = 1.0;
        for (const auto& sp : cloud.points) {
            Point p{};
            // The origin is subtracted in double precision before the cast. Near 6,000,000 a float
            // steps by 0.5, so casting first would collapse neighbouring points onto a half-metre
            // lattice.
            p.x = static_cast<float>(sp.x - o.origin_x);
            p.y = static_cast<float>(sp.y - o.origin_y);
            // terrain_z expects projected coordinates, which is why it gets sp.x and sp.y and not
            // the shifted ones. Returns slightly under the modelled terrain come out a little
            // below zero.
            p.z = static_cast<float>(sp.z - cloud.terrain_z(sp.x, sp.y));
            p.intensity = sp.intensity;
            p.classification = sp.classification;
            p.return_number = sp.return_number;
            p.number_of_returns = sp.number_of_returns;
            s.points.push_back(p);
        }
        s.point_total = s.points.size();
        // Two flags record that z holds heights above ground. A test that wants the cloud taken
        // for elevations has to clear both.
        s.set_vertical_domain_hag(true);
        s.heightAboveGroundCloud = true;
    }
};

// Ticks "Save output after processing" and presses OK.
void saveAndAccept(QWidget& dialog)
{
    // OK is pressed last because it can close the dialog, so callers make their own settings
    // before they call this helper.
    dialog.findChild<QCheckBox*>(QStringLiteral("ToolOutputSave"))->setChecked(true);
    ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
}

// Gives back the values alone; the validity mask is dropped, so cells without data show up as
// whatever value the reader stores for them. `geo` receives the GDAL geotransform: [0] and [3] are
// the outer corner of the first pixel, [1] the pixel width.
std::vector<float> readRaster(const fs::path& path, std::array<double, 6>& geo)
{
    DTMGrid grid;
    std::string projection, error;
    // EXPECT and not ASSERT, since a fatal assertion can be used only in a function returning
    // void. After a failed read the caller goes on with the values as they are, so callers check
    // the size before indexing.
    EXPECT_TRUE(read_dtm_geotiff(path, grid, geo, projection, error)) << error;
    return grid.values;
}

// --- Metrics forms ----------------------------------------------------------------------------------------

TEST(MetricsToolForm, ClassAndPercentileTextsKeepReadableValuesInRange)
{
    // Choice 5 reads the typed list. "word" and the empty entry are no numbers and 300 does not
    // fit a class code of one byte, which leaves 2 and 5.
    EXPECT_EQ(tarvikMetricClassCodes(5, QStringLiteral("2, word,300,,5")), (std::vector<std::uint8_t>{2, 5}));
    // Choice 2 is a fixed set that needs no text, and choice 0 gives an empty list even when text
    // was typed.
    EXPECT_EQ(tarvikMetricClassCodes(2, QString()), (std::vector<std::uint8_t>{3, 4, 5}));
    EXPECT_TRUE(tarvikMetricClassCodes(0, QStringLiteral("2")).empty());
    // Values outside 0 to 100 are dropped, not clamped: 150 does not turn into 100, nor -1 into 0.
    EXPECT_EQ(tarvikParseIntegerList(QStringLiteral("5,50,150,-1,95"), 0, 100), (std::vector<std::int32_t>{5, 50, 95}));
    EXPECT_TRUE(tarvikParseIntegerList(QString(), 0, 100).empty());
    // Choice 1 takes the typed code, trims it and puts "EPSG:" in front of a bare number; a text
    // that has the prefix already does not get a second one.
    EXPECT_EQ(tarvikGridRasterCrsText(1, QStringLiteral(" 32617 "), {}), QStringLiteral("EPSG:32617"));
    EXPECT_EQ(tarvikGridRasterCrsText(1, QStringLiteral("EPSG:2056"), {}), QStringLiteral("EPSG:2056"));
    // Choice 3 yields no CRS whatever was typed. Choice 0 depends on the source file, so without
    // one it is empty too; the real plot test below covers it with a file.
    EXPECT_TRUE(tarvikGridRasterCrsText(3, QStringLiteral("EPSG:2056"), {}).isEmpty());
    EXPECT_TRUE(tarvikGridRasterCrsText(0, {}, {}).isEmpty());
    EXPECT_EQ(tarvikGridSizeText(20.0f), QStringLiteral("20"));
    EXPECT_EQ(tarvikGridSizeText(0.5f), QStringLiteral("0.5"));
}

// --- Grid Metrics -----------------------------------------------------------------------------------------------

TEST(GridMetricsTool, WritesWorldCsvAndOneRasterPerMetric)
{
    Fixture f;
    f.heightCloud();
    const fs::path rasters = f.dir / "rasters";
    // Answers are queued before the run, because the run does not return until its modal dialogs
    // are closed. They are used up in the order in which the dialogs appear.
    ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        dialog.findChild<QCheckBox*>(QStringLiteral("MetricsLeafArea"))->setChecked(true);
        dialog.findChild<QCheckBox*>(QStringLiteral("GridMetricsCreateRaster"))->setChecked(true);
        dialog.findChild<QLineEdit*>(QStringLiteral("GridMetricsRasterFolder"))->setText(qs(rasters));
        saveAndAccept(dialog);
    });
    ASSERT_TRUE(f.run(QStringLiteral("Grid Metrics"), true));
    EXPECT_TRUE(f.logged(QStringLiteral("Grid Metrics HAG: vertical_domain=HAG; using point Z directly")));
    EXPECT_TRUE(f.logged(QStringLiteral("populated cells | grid/raster resolution 20 m | LAI enabled")));

    const QString csv = tarvikToolDefaultOutputPath(qs(f.dir.path()), QStringLiteral("Grid Metrics"));
    ASSERT_TRUE(QFileInfo::exists(csv)) << csv.toStdString();
    const QStringList lines =
        QString::fromStdString(test::read_text_file(csv.toStdString())).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 5); // header and the four 20 m cells of a 40 m square
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("col,row,center_x,center_y")));
    // Cell centres in projected coordinates, not in the local frame.
    EXPECT_NEAR(lines[1].split(',')[2].toDouble(), 500010.0, 1e-6);
    EXPECT_NEAR(lines[1].split(',')[3].toDouble(), 6000010.0, 1e-6);
    const QFileInfo csvInfo(csv);
    EXPECT_TRUE(QFileInfo::exists(csvInfo.dir().filePath(csvInfo.completeBaseName() + "_light_profiles.csv")));

    const QStringList tifs = QDir(qs(rasters)).entryList({QStringLiteral("*_20m.tif")}, QDir::Files);
    // The first four header columns hold the cell's position. Each remaining one is a metric, and
    // each metric must have its own GeoTIFF.
    const int columns = static_cast<int>(lines[0].split(',').size()) - 4;
    EXPECT_EQ(tifs.size(), columns);
    ASSERT_FALSE(tifs.isEmpty());
    std::array<double, 6> geo{};
    const std::vector<float> values = readRaster(rasters / tifs.front().toStdString(), geo);
    EXPECT_EQ(values.size(), 4u);
    // The geotransform names the outer edge of the grid, 10 m west of the first cell centre of
    // 500010 in the CSV.
    EXPECT_NEAR(geo[0], 500000.0, 1e-6);
    EXPECT_NEAR(geo[1], 20.0, 1e-9);
}

TEST(GridMetricsTool, OkAsksForARasterFolderAndCancelChangesNothing)
{
    Fixture f;
    f.heightCloud(20.0);
    // Remembered so that the second answer, which is handed the message box, can still reach the
    // tool dialog underneath.
    QDialog* shown = nullptr;
    ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        shown = qobject_cast<QDialog*>(&dialog);
        dialog.findChild<QCheckBox*>(QStringLiteral("GridMetricsCreateRaster"))->setChecked(true);
        // Posted instead of pressed here, so this handler returns before OK opens the message box
        // that the next answer has to deal with. With the dialog as context, the call is dropped
        // if the dialog is gone by then.
        QTimer::singleShot(0, &dialog, [&dialog] { ModalAnswerer::press(dialog, QDialogButtonBox::Ok); });
    });
    answer.then([&](QWidget& box) {
        ModalAnswerer::press(box, QDialogButtonBox::Ok);
        // The dialog stayed open; now the user cancels it.
        QTimer::singleShot(0, shown, [&shown] {
            EXPECT_TRUE(shown->isVisible());
            shown->reject();
        });
    });
    // Marks where this run's log lines begin, so that the loop at the end looks at no earlier
    // ones.
    const std::size_t before = f.log.size();
    EXPECT_FALSE(f.run(QStringLiteral("Grid Metrics"), true));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Grid Metrics"));
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Choose a raster output folder, or uncheck Create raster output."));
    // The refusal and the cancel must leave no trace on disk, not even an empty output folder.
    EXPECT_FALSE(QDir(qs(f.dir / "Standalone")).exists());
    for (std::size_t i = before; i < static_cast<std::size_t>(f.log.size()); ++i)
        EXPECT_FALSE(f.log[static_cast<int>(i)].startsWith(QStringLiteral("TOOL END")));
}

TEST(GridMetricsTool, ElevationOnAHeightCloudWithoutElevationsFailsWithTheEngineMessage)
{
    Fixture f;
    f.heightCloud(20.0);
    ModalAnswerer answer;
    answer.then([](QWidget& dialog) {
        // Index 1 asks for metrics of elevations. The cloud holds heights and heightCloud stores
        // no original z, so the tool has nothing to compute them from.
        dialog.findChild<QComboBox*>(QStringLiteral("MetricsHeightMode"))->setCurrentIndex(1);
        ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(f.run(QStringLiteral("Grid Metrics"), true));
    // The reason must show up in the log, in the message box and in the final status, as each is
    // checked separately here.
    EXPECT_TRUE(f.logged(QStringLiteral("resident_domain=HAG | ERROR original_z unavailable.")));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Elevation metrics requested, but resident point Z contains HAG "
                                                    "and original elevation Z is unavailable."));
    EXPECT_TRUE(f.logged(QStringLiteral("status=Grid metrics failed")));
}

TEST(GridMetricsTool, UnattendedRunUsesTheDefaultsAndMarksAnElevationCloudAsHeights)
{
    Fixture f;
    f.heightCloud(20.0);
    // Z that no DTM can turn into heights is taken to hold heights already.
    f.scene().set_vertical_domain_hag(false);
    f.scene().heightAboveGroundCloud = false;
    // No ModalAnswerer exists here because an unattended run must open no dialog. It takes the
    // default settings, which the checks below show to be a 20 m grid without LAI and with nothing
    // saved.
    ASSERT_TRUE(f.run(QStringLiteral("Grid Metrics"), false));
    EXPECT_TRUE(f.scene().vertical_domain_hag);
    EXPECT_TRUE(f.scene().heightAboveGroundCloud);
    EXPECT_TRUE(f.logged(QStringLiteral("validity_mask=all-valid.")));
    // The 20 m square fits into a single 20 m cell.
    EXPECT_TRUE(f.logged(QStringLiteral("Grid Metrics: 1 populated cells | grid/raster resolution 20 m")));
    EXPECT_FALSE(f.logged(QStringLiteral("LAI enabled")));
    EXPECT_FALSE(QDir(qs(f.dir / "Standalone")).exists());
}

TEST(GridMetricsTool, RealPlotRastersAlignedToSourceOriginWithTheFileCrs)
{
    const fs::path laz = test::shared_data_file("MixedConifer.laz");
    if (laz.empty())
        GTEST_SKIP() << "shared sample data not available";
    Fixture f;
    PointCloudLoadTransform transform;
    transform.shift_x = -481200.0;
    transform.shift_y = -3812900.0;
    std::string error;
    ASSERT_TRUE(f.scene().load(laz, 1'000'000, transform, error)) << error;
    // load() gets the transform, and the scene's second copy of shift and scale is set to match by
    // hand.
    f.scene().shiftX = transform.shift_x;
    f.scene().shiftY = transform.shift_y;
    f.scene().scale = 1.0;
    // The plot is height-normalised already.
    f.scene().set_vertical_domain_hag(true);
    f.scene().heightAboveGroundCloud = true;
    // Choice 0 takes the CRS from the source file, so a file that declares one gives a non-empty
    // text.
    EXPECT_FALSE(tarvikGridRasterCrsText(0, {}, qs(laz)).isEmpty());

    const fs::path rasters = f.dir / "rasters";
    ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        dialog.findChild<QCheckBox*>(QStringLiteral("GridMetricsCreateRaster"))->setChecked(true);
        dialog.findChild<QLineEdit*>(QStringLiteral("GridMetricsRasterFolder"))->setText(qs(rasters));
        ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(f.run(QStringLiteral("Grid Metrics"), true));
    std::array<double, 6> geo{};
    DTMGrid zmax;
    std::string projection;
    ASSERT_TRUE(read_dtm_geotiff(rasters / "zmax_20m.tif", zmax, geo, projection, error)) << error;
    // Cells counted from source 0, 0: edges on whole multiples of 20 m.
    EXPECT_DOUBLE_EQ(std::fmod(geo[0], 20.0), 0.0);
    EXPECT_DOUBLE_EQ(std::fmod(geo[3], 20.0), 0.0);
    // 481260 = 24063 x 20, a multiple of the cell size in source coordinates. A grid started at
    // the westernmost point would in general not begin on one.
    EXPECT_EQ(geo[0], 481260.0);
    EXPECT_TRUE(QString::fromStdString(projection).contains(QStringLiteral("26912")));
    // Cells outside the mask are passed over, so that a stored no-data value cannot win the
    // maximum.
    float top = 0.0f;
    for (std::size_t i = 0; i < zmax.values.size(); ++i)
        if (zmax.valid[i])
            top = std::max(top, zmax.values[i]);
    EXPECT_NEAR(top, 32.07, 0.01);
}

// --- Cloud Metrics --------------------------------------------------------------------------------------------

TEST(CloudMetricsTool, OneRowOverEveryPointSummaryAndCsv)
{
    Fixture f;
    f.heightCloud(20.0);
    ModalAnswerer answer;
    answer.then([](QWidget& dialog) {
        // Ground returns lie a little below 0 m; keep them so every point counts.
        dialog.findChild<QDoubleSpinBox*>(QStringLiteral("MetricsMinimumHeight"))->setValue(-100.0);
        saveAndAccept(dialog);
    });
    // The second answer closes the summary box, whose text is read back through seen()[1].
    answer.pressButton(QMessageBox::Ok);
    ASSERT_TRUE(f.run(QStringLiteral("Cloud Metrics"), true));
    ASSERT_EQ(answer.seen().size(), 2u);
    const QString summary = answer.seen()[1].text;
    // The first line counts the points that entered the metrics. It equals the whole cloud because
    // the minimum height was lowered to -100.
    EXPECT_TRUE(summary.startsWith(QStringLiteral("Points: %1\n").arg(f.scene().points.size())))
        << summary.toStdString();
    EXPECT_TRUE(summary.endsWith(QStringLiteral("...")));
    EXPECT_EQ(summary.count('\n'), 20); // two heads and 18 metric lines

    const QString csv = tarvikToolDefaultOutputPath(qs(f.dir.path()), QStringLiteral("Cloud Metrics"));
    const QStringList lines =
        QString::fromStdString(test::read_text_file(csv.toStdString())).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    const QStringList header = lines[0].split(',');
    const QStringList row = lines[1].split(',');
    EXPECT_EQ(header.mid(0, 3), (QStringList{"polygon_id", "polygon_name", "point_count"}));
    EXPECT_EQ(row[2].toULongLong(), f.scene().points.size());
    // The highest height is the highest resident z: every point is inside.
    float top = 0.0f;
    // The expected maximum is taken from the resident points, so the check does not depend on how
    // the generator places its trees.
    for (const Point& p : f.scene().points)
        top = std::max(top, p.z);
    const int zmax = static_cast<int>(header.indexOf(QStringLiteral("zmax")));
    ASSERT_GE(zmax, 0);
    EXPECT_NEAR(row[zmax].toDouble(), top, 1e-3);
}

TEST(CloudMetricsTool, AreaAndDensityInSourceUnitsUnderALoadScale)
{
    // The same resident points read at scale 1 and at scale 2: at scale 2 they
    // span half the source metres each way, a quarter of the area.
    std::map<double, std::pair<double, double>> areaAndDensity;
    std::map<double, unsigned long long> counts;
    // A fresh fixture for each scale keeps the CSV of one run from being mistaken for the other's.
    for (const double scale : {1.0, 2.0}) {
        Fixture f;
        f.heightCloud(20.0);
        // Only the scale changes, not the resident points. A local side of 20 stands for 20 source
        // metres at scale 1 and 10 at scale 2, so the nominal 400 square metres become 100.
        f.scene().scale = scale;
        f.scene().transform.scale = scale;
        ModalAnswerer answer;
        answer.then([](QWidget& dialog) {
            dialog.findChild<QDoubleSpinBox*>(QStringLiteral("MetricsMinimumHeight"))->setValue(-100.0);
            saveAndAccept(dialog);
        });
        answer.pressButton(QMessageBox::Ok);
        ASSERT_TRUE(f.run(QStringLiteral("Cloud Metrics"), true));
        const QString csv = tarvikToolDefaultOutputPath(qs(f.dir.path()), QStringLiteral("Cloud Metrics"));
        const QStringList lines =
            QString::fromStdString(test::read_text_file(csv.toStdString())).split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2);
        const QStringList header = lines[0].split(',');
        const QStringList row = lines[1].split(',');
        const auto area = header.indexOf(QStringLiteral("polygon_area"));
        const auto density = header.indexOf(QStringLiteral("point_density"));
        ASSERT_GE(area, 0);
        ASSERT_GE(density, 0);
        areaAndDensity[scale] = {row[area].toDouble(), row[density].toDouble()};
        counts[scale] = row[2].toULongLong();
        // The number of points must be the same at both scales; otherwise a quarter of the area
        // would not mean four times the density.
        EXPECT_EQ(counts[scale], f.scene().points.size());
    }
    // The ring area of projected coordinates carries a few millionths of rounding.
    EXPECT_NEAR(areaAndDensity[2.0].first, areaAndDensity[1.0].first / 4.0, 1e-5 * areaAndDensity[1.0].first);
    // The tolerance is relative to the value at scale 2, the larger of the two densities.
    EXPECT_NEAR(areaAndDensity[2.0].second, areaAndDensity[1.0].second * 4.0, 1e-5 * areaAndDensity[2.0].second);
}

TEST(CloudMetricsTool, SummaryStopsAtEighteenMetrics)
{
    CloudMetricsRow row;
    row.point_count = 7;
    // Makes 18 keys, "ma" to "mr", with values such as 0.12345, which the summary prints with
    // three decimals as 0.123.
    for (int i = 0; i < 18; ++i)
        row.metrics[std::string("m") + char('a' + i)] = i + 0.12345;
    QString text = tarvikCloudMetricsSummary(row);
    EXPECT_FALSE(text.contains(QStringLiteral("...")));
    EXPECT_TRUE(text.contains(QStringLiteral("ma: 0.123\n")));
    // The nineteenth key sorts behind the others, so it is the one left out, and the closing dots
    // tell the reader that something is missing.
    row.metrics["zz"] = 1.0;
    text = tarvikCloudMetricsSummary(row);
    EXPECT_TRUE(text.endsWith(QStringLiteral("...")));
    EXPECT_FALSE(text.contains(QStringLiteral("zz")));
}

// --- DTM analysis -----------------------------------------------------------------------------------------------

TEST(DtmAnalysisTool, SlopeMatchesTheConsoleProductAndAspectFacesDownhill)
{
    Fixture f;
    f.scene().dtm = planeDtm(30, 20, 2.0f, 100.0, 0.1, 0.0);
    ModalAnswerer answer;
    answer.then([](QWidget& dialog) { saveAndAccept(dialog); });
    ASSERT_TRUE(f.run(QStringLiteral("Slope"), true));
    const RasterLayerRecord* layer = f.raster(QStringLiteral("Slope"));
    ASSERT_NE(layer, nullptr);
    // A rise of 0.1 per metre is atan(0.1), about 5.71 degrees.
    const double expected = std::atan(0.1) * 180.0 / M_PI;
    EXPECT_NEAR(layer->gridValues[5 * 30 + 10], expected, 1e-3);
    // The colour range is the fixed 0 to 90 degrees of a slope. This plane has a single slope
    // throughout, so a range drawn from its data would have no width.
    EXPECT_EQ(layer->valueMin, 0.0);
    EXPECT_EQ(layer->valueMax, 90.0);
    EXPECT_TRUE(layer->drape);
    EXPECT_DOUBLE_EQ(layer->offset, 0.02);

    // The console program's slope of the same DTM, cell for cell.
    const fs::path dtmTif = f.dir / "dtm.tif";
    std::string error;
    const DTMGrid& dtm = f.scene().dtm;
    // Written with origin 0, 0 and no shift, matching the scene, so that the two products can
    // share a geotransform.
    ASSERT_TRUE(tarvikWriteGeoTiff(dtmTif, dtm.cols, dtm.rows, 0, 0, dtm.cell_size, dtm.values, dtm.valid, 0, 0,
                                   error));
    TerrainProductCliOptions cli;
    cli.tool = "slope";
    cli.input = dtmTif;
    cli.output = f.dir / "cli_slope.tif";
    // The console program's entry point is called in this process; 0 is success.
    ASSERT_EQ(run_terrain_product_cli(cli), 0);
    std::array<double, 6> geoTool{}, geoCli{};
    const QString saved = tarvikToolDefaultOutputPath(qs(f.dir.path()), QStringLiteral("Slope"));
    // The shown layer is bound to the file it was saved to, so a saved project brings it back.
    EXPECT_EQ(QFileInfo(layer->path).absoluteFilePath(), QFileInfo(saved).absoluteFilePath());
    const std::vector<float> mine = readRaster(saved.toStdString(), geoTool);
    const std::vector<float> theirs = readRaster(cli.output, geoCli);
    // Sizes are asserted first because the loop indexes both vectors by the length of one.
    ASSERT_EQ(mine.size(), theirs.size());
    for (std::size_t i = 0; i < mine.size(); ++i)
        ASSERT_FLOAT_EQ(mine[i], theirs[i]) << i;
    EXPECT_EQ(geoTool, geoCli);

    ASSERT_TRUE(f.run(QStringLiteral("Aspect"), false));
    // Aspect is the downhill direction, clockwise from north. The plane rises towards the east, so
    // it falls towards the west, which is 270 degrees.
    EXPECT_NEAR(f.raster(QStringLiteral("Aspect"))->gridValues[5 * 30 + 10], 270.0, 1e-3);
    EXPECT_EQ(f.raster(QStringLiteral("Aspect"))->valueMax, 360.0);
}

// A LAS file of one point declaring `crs`: the source the desktop tools read
// the cloud's units from.
fs::path lasWithCrs(const fs::path& path, const char* crs)
{
    const std::vector<std::uint8_t> wkt = test::wkt_record_of_crs(crs);
    // A record longer than one byte holds more than a bare terminating zero, so the CRS text was
    // really produced.
    EXPECT_GT(wkt.size(), 1u) << crs;
    las::LasHeader header;
    // LAS 1.2 with point format 1, whose standard record is 28 bytes long. The declared length has
    // to match the format.
    header.version_minor = 2;
    header.point_data_format = 1;
    header.point_data_record_length = 28;
    header.scale_x = header.scale_y = header.scale_z = 0.01;
    las::LasWriter writer;
    EXPECT_TRUE(writer.set_header(header));
    // The CRS record is added before the file is opened, because a LAS file stores such records
    // between the header and the first point.
    EXPECT_TRUE(writer.add_vlr(las::kProjectionUserId, las::kWktRecordId, "", wkt));
    EXPECT_TRUE(writer.open_writer(path, false)) << writer.get_error();
    writer.set_point(las::LasPoint{});
    EXPECT_TRUE(writer.write_point());
    EXPECT_TRUE(writer.update_inventory());
    EXPECT_TRUE(writer.close_writer()) << writer.get_error();
    return path;
}

TEST(DtmAnalysisTool, HeightsInAnotherUnitThanTheCoordinatesGiveTrueAngles)
{
    // UTM in metres with NAVD88 heights in US feet: a DTM rising one metre a
    // metre eastwards rises 3.28 of its height units a metre.
    constexpr double kUsFoot = 1200.0 / 3937.0;
    Fixture f;
    f.scene().source_paths = {lasWithCrs(f.dir / "feet_heights.las", "EPSG:26910+6360")};
    // The base of 100 m is about 328.08 of these feet and the rise per metre is 3.28. Multiplied
    // by the z factor the rise is 1 m per metre, which is 45 degrees.
    f.scene().dtm = planeDtm(30, 20, 2.0f, 100.0 / kUsFoot, 1.0 / kUsFoot, 0.0);
    ASSERT_TRUE(f.run(QStringLiteral("Slope"), false));
    // 73.0 degrees when the feet are taken for metres.
    EXPECT_NEAR(f.raster(QStringLiteral("Slope"))->gridValues[5 * 30 + 10], 45.0, 1e-3);
    EXPECT_TRUE(f.logged(QStringLiteral("Slope: heights in ")));
    EXPECT_TRUE(f.logged(QStringLiteral(" over coordinates in metre, z factor 0.3048006")));
    // Aspect is the same with or without a z factor, because scaling the heights does not turn the
    // downhill direction.
    ASSERT_TRUE(f.run(QStringLiteral("Aspect"), false));
    EXPECT_NEAR(f.raster(QStringLiteral("Aspect"))->gridValues[5 * 30 + 10], 270.0, 1e-3);
    ASSERT_TRUE(f.run(QStringLiteral("Hillshade"), false));
    // Copied, not referenced, so the values stay available for the comparison with the second
    // scene.
    const std::vector<float> feet = f.raster(QStringLiteral("Hillshade"))->gridValues;

    // The same terrain in metres shades alike.
    Fixture m;
    m.scene().source_paths = {lasWithCrs(m.dir / "metres.las", "EPSG:26910")};
    m.scene().dtm = planeDtm(30, 20, 2.0f, 100.0, 1.0, 0.0);
    ASSERT_TRUE(m.run(QStringLiteral("Slope"), false));
    EXPECT_NEAR(m.raster(QStringLiteral("Slope"))->gridValues[5 * 30 + 10], 45.0, 1e-3);
    // With heights and coordinates in the same unit no factor is needed, and none may be
    // announced.
    EXPECT_FALSE(m.logged(QStringLiteral("z factor")));
    ASSERT_TRUE(m.run(QStringLiteral("Hillshade"), false));
    const std::vector<float> metres = m.raster(QStringLiteral("Hillshade"))->gridValues;
    ASSERT_EQ(feet.size(), metres.size());
    for (std::size_t i = 0; i < feet.size(); ++i)
        EXPECT_NEAR(feet[i], metres[i], 1e-3) << i;
    // Two hillshades that were dark throughout would agree as well, so one cell is checked to be
    // lit.
    EXPECT_GT(metres[5 * 30 + 10], 0.0f);
}

TEST(DtmAnalysisTool, HillshadeOnceSmoothedCopyAndTheRadiusTools)
{
    Fixture f;
    f.scene().dtm = planeDtm(12, 12, 1.0f, 50.0, 0.0, 0.3);
    // Copied before any run. Smoothing has to work on its own copy of the DTM, and the scene's
    // values are compared with this one afterwards.
    const std::vector<float> original = f.scene().dtm.values;
    ModalAnswerer answer;
    answer.then([](QWidget& dialog) {
        dialog.findChild<QCheckBox*>(QStringLiteral("DtmAnalysisSmooth"))->setChecked(true);
        ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(f.run(QStringLiteral("Hillshade"), true));
    // The second run replaces the layer of the first, so the count stays at one.
    ASSERT_TRUE(f.run(QStringLiteral("Hillshade"), false));
    EXPECT_EQ(f.rasterLayers(QStringLiteral("Hillshade")), 1);
    EXPECT_EQ(f.raster(QStringLiteral("Hillshade"))->bandDescription, QStringLiteral("Shade"));
    EXPECT_EQ(f.scene().dtm.values, original);

    ASSERT_TRUE(f.run(QStringLiteral("Terrain Ruggedness Index (TRI)"), false));
    EXPECT_TRUE(f.logged(QStringLiteral("Terrain Ruggedness Index (TRI): DTM analysis complete")));
    EXPECT_EQ(f.raster(QStringLiteral("Terrain Ruggedness Index (TRI)"))->bandDescription,
              QStringLiteral("Terrain Ruggedness Index (TRI)"));

    // Even an unattended run reports an unknown product in a message box, so an answer has to be
    // waiting.
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(f.run(QStringLiteral("Curvature"), false));
    EXPECT_EQ(answer.seen().back().text, QStringLiteral("Unsupported DTM analysis product: Curvature"));
    EXPECT_TRUE(f.logged(QStringLiteral("status=Curvature failed")));
    EXPECT_EQ(f.rasterLayers(QStringLiteral("Curvature")), 0);
}

TEST(DtmAnalysisTool, SavedRuggednessIsInSourceUnitsUnderALoadScale)
{
    Fixture f;
    f.scene().dtm = planeDtm(12, 12, 1.0f, 50.0, 0.0, 0.3);
    // The resident DTM is now twice as large as the source terrain in each direction, heights
    // included.
    f.scene().scale = 2.0;
    f.scene().transform.scale = 2.0;
    ModalAnswerer answer;
    answer.then([](QWidget& dialog) { saveAndAccept(dialog); });
    const QString tool = QStringLiteral("Terrain Ruggedness Index (TRI)");
    ASSERT_TRUE(f.run(tool, true));
    const RasterLayerRecord* layer = f.raster(tool);
    ASSERT_NE(layer, nullptr);
    std::array<double, 6> geo{};
    const std::vector<float> saved = readRaster(tarvikToolDefaultOutputPath(qs(f.dir.path()), tool).toStdString(), geo);
    ASSERT_EQ(saved.size(), layer->gridValues.size());
    int compared = 0;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        // Skips cells without a number and cells that are zero; half of zero is zero, so those
        // would agree under any scale.
        if (!std::isfinite(saved[i]) || !std::isfinite(layer->gridValues[i]) || layer->gridValues[i] <= 0.0f)
            continue;
        // Ruggedness is a height difference and thus scales with z: a shown 0.6 has to be saved as
        // 0.3. Slope angles would not reveal a missed conversion, because the scale cancels out of
        // them.
        EXPECT_NEAR(saved[i], layer->gridValues[i] / 2.0, 1e-4) << i;
        ++compared;
    }
    // Makes sure the filter above has left something to compare.
    EXPECT_GT(compared, 0);
}

TEST(DtmAnalysisTool, WithoutDtmAsksInteractiveAndWorkflowNodeSetsTheRadius)
{
    Fixture f;
    // Points are there but no DTM, so the tool has a cloud to work from and still lacks its actual
    // input.
    f.scene().points.assign(10, Point{});
    f.scene().point_total = 10;
    ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(f.run(QStringLiteral("Slope"), true));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Slope requires a DTM. Create or import a DTM first."));
    EXPECT_TRUE(f.logged(QStringLiteral("status=Slope waiting for DTM")));

    // Unattended, the DTM tool is run first; when it fails, Slope adds no word.
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(f.run(QStringLiteral("Slope"), false));
    ASSERT_EQ(answer.seen().size(), 2u);
    // The one additional box belongs to the DTM tool. Had Slope reported the failure too, there
    // would be three.
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("DTM"));
    EXPECT_EQ(f.rasterLayers(QStringLiteral("Slope")), 0);

    WorkflowNode node;
    node.neighborhood_radius = 0;
    node.smoothing_algorithm = 9;
    // Out-of-range node values are brought to the nearest allowed one: a radius of 0 becomes 1
    // cell and smoothing method 9 becomes 3.
    EXPECT_EQ(tarvikDtmAnalysisSettingsFromNode(node).analysis.radius_cells, 1);
    EXPECT_EQ(tarvikDtmAnalysisSettingsFromNode(node).smoothing.method, 3);
}

// --- Contours --------------------------------------------------------------------------------------------------

struct LevelLines {
    double length = 0.0; // total 2D length
    double xSum = 0.0;   // sum of the vertices' x
    int vertices = 0;
    // Without vertices the mean is given as 0, which avoids dividing by zero.
    double meanX() const { return vertices ? xSum / vertices : 0.0; }
};

// Lines of a GeoJSON file of LineStrings by level; `levelKey` names the
// elevation property (empty: every line counts as level 0).
std::map<long, LevelLines> linesByLevel(const QString& path, const QString& levelKey)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray features = QJsonDocument::fromJson(file.readAll()).object()[QStringLiteral("features")].toArray();
    std::map<long, LevelLines> levels;
    for (const QJsonValue& f : features) {
        const QJsonObject feature = f.toObject();
        const QJsonArray coords = feature[QStringLiteral("geometry")].toObject()[QStringLiteral("coordinates")].toArray();
        // Rounding to a whole number gives a stable map key, so a level stored as 100.9999999
        // still counts as 101. It suits whole-number levels only, since 102.5 and 103 would share
        // a key.
        const long level = std::lround(levelKey.isEmpty()
                                           ? 0.0
                                           : feature[QStringLiteral("properties")].toObject()[levelKey].toDouble());
        // Creates the entry on first use. Further lines of the same level add to it, so a contour
        // cut into many pieces sums up like one drawn in a single line.
        LevelLines& lines = levels[level];
        for (int i = 0; i < coords.size(); ++i) {
            const QJsonArray b = coords[i].toArray();
            lines.xSum += b[0].toDouble();
            ++lines.vertices;
            // The first vertex of a line has no predecessor. Its x is counted, but it closes no
            // segment.
            if (i == 0)
                continue;
            const QJsonArray a = coords[i - 1].toArray();
            lines.length += std::hypot(b[0].toDouble() - a[0].toDouble(), b[1].toDouble() - a[1].toDouble());
        }
    }
    return levels;
}

TEST(ContoursTool, LayerAtTheIntervalSavedAndAgreeingWithGdalContour)
{
    Fixture f;
    // 100.1 m rising 0.5 m per metre eastwards over 20 x 10 nodes: levels 101 .. 109.
    f.scene().dtm = planeDtm(20, 10, 1.0f, 100.1, 0.5, 0.0);
    // The last node holds 100.1 + 0.5 x 19 = 109.6, so the highest whole level is 109 and the
    // estimate is nine.
    ModalAnswerer answer;
    answer.then([](QWidget& dialog) {
        dialog.findChild<QDoubleSpinBox*>(QStringLiteral("ContoursInterval"))->setValue(1.0);
        saveAndAccept(dialog);
    });
    ASSERT_TRUE(f.run(QStringLiteral("Contours"), true));
    const VectorLayerRecord* layer = f.contours();
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(f.logged(QStringLiteral("estimated levels=9")));
    EXPECT_EQ(layer->features.size(), 9u * 9u); // nine levels crossing nine rows of squares
    EXPECT_TRUE(layer->drape);
    EXPECT_DOUBLE_EQ(layer->terrainOffset, 0.08);
    EXPECT_FALSE(layer->fill);

    const QString saved = tarvikToolDefaultOutputPath(qs(f.dir.path()), QStringLiteral("Contours"));
    ASSERT_TRUE(saved.endsWith(QStringLiteral(".geojson")));
    // Bound to the file it was saved to, so a saved project brings it back.
    EXPECT_EQ(QFileInfo(layer->path).absoluteFilePath(), QFileInfo(saved).absoluteFilePath());
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray features = QJsonDocument::fromJson(file.readAll()).object()[QStringLiteral("features")].toArray();
    EXPECT_EQ(features.size(), static_cast<int>(layer->features.size()));
    // With an empty key the lines are pooled under level 0. Each of the 81 pieces crosses one row
    // of squares and is 1 m long.
    EXPECT_NEAR(linesByLevel(saved, QString())[0].length, 9.0 * 9.0, 1e-3);
    std::map<long, double> ourX; // the x of each level's (north-south) line
    for (const QtVectorFeature& feature : layer->features) {
        // Node c holds 100.1 + 0.5 c and stands at the cell centre x = c + 0.5.
        const long level = std::lround(100.1 + 0.5 * (feature.vertices[0].x() - 0.5));
        // For level 101 the node position is (101 - 100.1) / 0.5 = 1.8, so the line stands at x =
        // 2.3. The vertex check below confirms that it runs straight north-south.
        ourX[level] = feature.vertices[0].x();
        EXPECT_NEAR(feature.vertices[1].x(), feature.vertices[0].x(), 1e-4);
    }

    // Running twice keeps one layer.
    answer.then([](QWidget& dialog) { ModalAnswerer::press(dialog, QDialogButtonBox::Ok); });
    // This run replaces the layer, so `layer` must not be used after it; the layer is fetched
    // anew.
    ASSERT_TRUE(f.run(QStringLiteral("Contours"), true));
    EXPECT_NE(f.contours(), nullptr);

    // Looked up at the end, so a machine without the program still runs the checks above before
    // the test is marked as skipped.
    const QString gdal = QStandardPaths::findExecutable(QStringLiteral("gdal_contour"));
    if (gdal.isEmpty())
        GTEST_SKIP() << "gdal_contour is not installed";
    // The DTM written as every product writes it, nothing shifted: gdal_contour
    // reads each value at its pixel centre, and our lines must lie on its.
    const DTMGrid& dtm = f.scene().dtm;
    const fs::path dtmTif = f.dir / "dtm.tif";
    std::string error;
    ASSERT_TRUE(tarvikWriteGeoTiff(dtmTif, dtm.cols, dtm.rows, dtm.origin_x, dtm.origin_y, dtm.cell_size, dtm.values,
                                   dtm.valid, 0, 0, error));
    const QString out = qs(f.dir / "gdal_contours.geojson");
    // Contours at an interval of 1, the level written to the attribute ELEV. linesByLevel then
    // reads that name.
    ASSERT_EQ(QProcess::execute(gdal, {QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("GeoJSON"),
                                       QStringLiteral("-a"), QStringLiteral("ELEV"), QStringLiteral("-i"),
                                       QStringLiteral("1"), qs(dtmTif), out}),
              0);
    const std::map<long, LevelLines> theirs = linesByLevel(out, QStringLiteral("ELEV"));
    ASSERT_EQ(theirs.size(), ourX.size());
    for (const auto& [level, lines] : theirs) {
        // Checked before ourX[level] is read, because operator[] would insert a missing level with
        // x = 0.
        ASSERT_TRUE(ourX.count(level)) << level;
        // The other program may split or join its lines differently. On a plane rising due east
        // the vertices of a level share one x, so their mean can be compared whatever their
        // number.
        EXPECT_NEAR(lines.meanX(), ourX[level], 1e-4) << level;
    }
}

TEST(ContoursTool, RefusesBadGridsAndIntervalsAndCancelChangesNothing)
{
    struct Case {
        const char* name;
        DTMGrid dtm;
        double interval;
        const char* status;
    };
    // A contour needs a square of four usable nodes. Masking one of the four in a 2 x 2 grid
    // leaves none.
    DTMGrid threeValid = planeDtm(2, 2, 1.0f, 10.0, 1.0, 0.0);
    threeValid.valid[3] = 0;
    // The mask still calls this cell valid, so the tool has to look at the value itself and not
    // just at the mask.
    DTMGrid nanCells = planeDtm(2, 2, 1.0f, 10.0, 1.0, 0.0);
    nanCells.values[0] = std::nanf("");
    // The last case rises 10 per column over 31 columns, a range of 300; at an interval of 0.01
    // that makes 30000 levels. The first has a single row, which forms no squares at all.
    const Case cases[] = {
        {"one row", planeDtm(5, 1, 1.0f, 10.0, 1.0, 0.0), 1.0, "Contours failed: invalid DTM"},
        {"three valid cells", threeValid, 1.0, "Contours failed: no valid terrain cells"},
        {"a NaN inside the mask", nanCells, 1.0, "Contours failed: no valid terrain cells"},
        {"30000 levels", planeDtm(31, 2, 1.0f, 0.0, 10.0, 0.0), 0.01, "Contours failed: unsafe interval"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.scene().dtm = c.dtm;
        ModalAnswerer answer;
        answer.then([&c](QWidget& dialog) {
            dialog.findChild<QDoubleSpinBox*>(QStringLiteral("ContoursInterval"))->setValue(c.interval);
            ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
        });
        // Closes the message box that follows the refused run.
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(f.run(QStringLiteral("Contours"), true));
        EXPECT_TRUE(f.logged(QStringLiteral("status=") + QLatin1String(c.status)));
        EXPECT_EQ(answer.seen().back().title, QStringLiteral("Contours"));
        // A refused run must not leave even an empty layer behind.
        EXPECT_TRUE(f.scene().vectors.empty());
    }

    // A 2 x 2 grid with four valid cells passes.
    Fixture ok;
    ok.scene().dtm = planeDtm(2, 2, 1.0f, 10.2, 5.0, 0.0); // crosses the default level 15
    EXPECT_TRUE(ok.run(QStringLiteral("Contours"), false));
    ASSERT_NE(ok.contours(), nullptr);
    EXPECT_EQ(ok.contours()->features.size(), 1u);

    Fixture cancel;
    cancel.scene().dtm = planeDtm(4, 4, 1.0f, 10.2, 1.0, 0.0);
    ModalAnswerer answer;
    // Rejects the tool dialog itself. A cancel is logged as such and writes no TOOL END line,
    // unlike the refused runs above, which end with a status.
    answer.reject();
    EXPECT_FALSE(cancel.run(QStringLiteral("Contours"), true));
    EXPECT_TRUE(cancel.logged(QStringLiteral("Contours: canceled by user")));
    EXPECT_FALSE(cancel.logged(QStringLiteral("TOOL END")));
    EXPECT_TRUE(cancel.scene().vectors.empty());
}

// The interval and base are elevations of the DTM the run contours: a GeoTIFF
// chosen on the input page names its own z unit, whatever the scene holds,
// and the suffixes follow each change of file or source.
TEST(ContoursTool, IntervalUnitFollowsTheDtmChosenOnTheInputPage)
{
    Fixture f;
    f.scene().dtm = planeDtm(4, 4, 1.0f, 10.2, 1.0, 0.0); // the scene's own DTM, no clouds: metres
    // The files share these same numbers and differ in nothing but their CRS, so a change of
    // suffix can come only from that.
    const DTMGrid grid = planeDtm(4, 4, 1.0f, 10.0, 1.0, 0.0);
    struct File {
        const char* name;
        const char* crs;
        const char* suffix;
    };
    const File files[] = {
        {"feet.tif", "EPSG:2992", " ft"},                 // NAD83 / Oregon GIC Lambert (ft)
        {"survey.tif", "EPSG:2227", " US ft"},            // NAD83 / California zone 3 (ftUS)
        {"metres.tif", "EPSG:2991", " m"},                // NAD83 / Oregon LCC (m)
        {"heights_in_feet.tif", "EPSG:26910+6360", " US ft"}, // UTM in metres, NAVD88 heights in US feet
        {"no_crs.tif", "", " m"},
    };
    for (const File& file : files) {
        std::string error;
        ASSERT_TRUE(tarvikWriteGeoTiff(f.dir.path() / file.name, grid.cols, grid.rows, 0, 0, grid.cell_size,
                                       grid.values, grid.valid, 0, 0, error, 0.0, 1.0, 1.0, {}, file.crs))
            << error;
    }
    QStringList seen;
    ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        auto* interval = dialog.findChild<QDoubleSpinBox*>(QStringLiteral("ContoursInterval"));
        auto* base = dialog.findChild<QDoubleSpinBox*>(QStringLiteral("ContoursBase"));
        auto* source = dialog.findChild<QComboBox*>(QStringLiteral("ToolInputDtmSource"));
        auto* browse = dialog.findChild<QPushButton*>(QStringLiteral("ToolInputDtmBrowse"));
        ASSERT_TRUE(interval && base && source && browse);
        // Records both suffixes as one text, so a spin box that fails to follow shows up as a pair
        // such as " ft| m".
        const auto look = [&] { seen.append(interval->suffix() + QLatin1Char('|') + base->suffix()); };
        look();
        // Index 1 takes the DTM from a file and index 0 takes the scene's own.
        source->setCurrentIndex(1);
        // The file dialogs are held in one place shared by the whole program. The copy is put back
        // below, since the replacements refer to locals of this test.
        const ToolFileDialogs saved = toolFileDialogs();
        for (const File& file : files) {
            // Stands in for the file chooser and returns the path at once. It holds `file` by
            // reference, which works because click() calls it before the loop moves on.
            toolFileDialogs().openFile = [&](QWidget*, const QString&, const QString&, const QString&) {
                return qs(f.dir.path() / file.name);
            };
            browse->click();
            look();
        }
        // Goes from the file without a CRS back to the one in feet, so a suffix that had merely
        // stuck at metres would be noticed.
        toolFileDialogs().openFile = [&](QWidget*, const QString&, const QString&, const QString&) {
            return qs(f.dir.path() / files[0].name);
        };
        browse->click();
        toolFileDialogs() = saved;
        look();
        source->setCurrentIndex(0); // back to the scene's DTM
        look();
        ModalAnswerer::press(dialog, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Contours"), true, true));
    // Eight entries in the order of the look() calls: the opening state, the five files, the file
    // in feet again and at last the scene's DTM.
    QStringList expected = {QStringLiteral(" m| m")};
    for (const File& file : files)
        expected.append(QString::fromLatin1(file.suffix) + QLatin1Char('|') + QString::fromLatin1(file.suffix));
    expected.append(QStringLiteral(" ft| ft"));
    expected.append(QStringLiteral(" m| m"));
    EXPECT_EQ(seen, expected);
}

// A DTM in feet opened on its own (no point cloud gives the scene a CRS):
// the scene's lengths follow the GeoTIFF's CRS, so the 3D scale bar converts
// feet and the Contours dialog's "Current loaded DTM" asks in feet.
TEST(ContoursTool, ADtmInFeetOpenedWithoutACloudIsContouredInFeet)
{
    Fixture f;
    const DTMGrid grid = planeDtm(4, 4, 1.0f, 10.0, 1.0, 0.0);
    const std::filesystem::path file = f.dir.path() / "feet_dtm.tif";
    std::string error;
    ASSERT_TRUE(tarvikWriteGeoTiff(file, grid.cols, grid.rows, 0, 0, grid.cell_size, grid.values, grid.valid, 0, 0,
                                   error, 0.0, 1.0, 1.0, {}, "EPSG:2992"))
        << error;
    // Before anything is loaded a scene unit counts as one metre, so the change after loading must
    // stem from the GeoTIFF.
    EXPECT_DOUBLE_EQ(tarvikSceneMetresPerUnit(f.scene()), 1.0);
    ASSERT_TRUE(f.window.addGeoTiffLayer(qs(file), QStringLiteral("DTM")));
    EXPECT_NEAR(tarvikSceneMetresPerUnit(f.scene()), 0.3048, 1e-9);
    EXPECT_EQ(tarvikSceneElevationUnit(f.scene()), QStringLiteral("ft"));
    QString suffix;
    ModalAnswerer answer;
    answer.then([&](QWidget& dialog) {
        auto* interval = dialog.findChild<QDoubleSpinBox*>(QStringLiteral("ContoursInterval"));
        ASSERT_TRUE(interval);
        // Read while the dialog is open and compared after the run, when its widgets can no longer
        // be relied on.
        suffix = interval->suffix();
        ModalAnswerer::press(dialog, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Contours"), true, true));
    EXPECT_EQ(suffix, QStringLiteral(" ft"));
}

TEST(ContoursTool, LevelsAreRoundSourceElevationsUnderAShiftAndScale)
{
    Fixture f;
    // Local z = c at node c (x = c + 0.5); with scale 2 and shift -100 the
    // source elevation there is c / 2 + 100, so 100 .. 119.5 m.
    f.scene().dtm = planeDtm(40, 4, 1.0f, 0.0, 1.0, 0.0);
    f.scene().scale = 2.0;
    f.scene().shiftZ = -100.0;
    f.scene().transform.scale = 2.0;
    f.scene().transform.shift_z = -100.0;
    WorkflowNode node;
    node.resolution = 5.0; // interval, source metres
    node.threshold = 2.5;  // base: levels 102.5, 107.5, 112.5, 117.5
    node.method = 0;
    // An unattended run takes its settings from this node. The scene holds a bare pointer to a
    // local, so it is reset right after the run, before the node goes out of scope.
    f.window.currentWorkflowNode = &node;
    ASSERT_TRUE(f.run(QStringLiteral("Contours"), false));
    f.window.currentWorkflowNode = nullptr;
    // Source heights run from 100 to 39 / 2 + 100 = 119.5, and the four levels from 102.5 to 117.5
    // lie in that range.
    EXPECT_TRUE(f.logged(QStringLiteral("elevation range=[100.000,119.500] estimated levels=4")));
    ASSERT_NE(f.contours(), nullptr);
    // Level 102.5 lies at local z = 5 and x = 5.5. Doubling gives 11, so positions on half metres
    // become whole numbers that a set can compare exactly.
    std::set<long> localX; // source level L lies at local z = 2 (L - 100), x = z + 0.5
    for (const QtVectorFeature& feature : f.contours()->features)
        for (const QPointF& v : feature.vertices)
            localX.insert(std::lround(2.0 * v.x()));
    EXPECT_EQ(localX, (std::set<long>{11, 31, 51, 71}));
}

TEST(ContoursTool, LevelEstimateAndWorkflowNodeValues)
{
    // Between 101.2 and 118.9 lie the multiples 105, 110 and 115, which makes three levels.
    EXPECT_DOUBLE_EQ(tarvikContourLevelEstimate(101.2, 118.9, 5.0, 0.0), 3.0);
    Fixture f;
    f.scene().dtm = planeDtm(40, 4, 1.0f, 0.1, 1.0, 0.0);
    WorkflowNode node;
    node.resolution = 10.0;  // interval
    node.threshold = 0.0;    // base
    node.method = 3;         // smoothing iterations: smooths once
    // The layer is still created, only hidden, so the checks below expect it to exist with
    // `visible` off.
    node.show_final_product = false;
    f.window.currentWorkflowNode = &node;
    ASSERT_TRUE(f.run(QStringLiteral("Contours"), false));
    f.window.currentWorkflowNode = nullptr;
    EXPECT_TRUE(f.logged(QStringLiteral("interval=10 base=0")));
    EXPECT_TRUE(f.logged(QStringLiteral("Contours: smoothing contour geometry")));
    ASSERT_NE(f.contours(), nullptr);
    EXPECT_FALSE(f.contours()->visible);
}

} // namespace
} // namespace tarvik
