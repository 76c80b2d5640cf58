// The DTM tool through the run frame: terrain support from the current ground
// result or from LAS classes, the "DTM" layer, the GeoTIFF product, failures
// and Cancel, and agreement with the console program on a real tile.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>

#include <gdal.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cli/cli_point_cloud.h"
#include "cli/dtm_tool.h"
#include "pointcloud/las_loading.h"
#include "support/test_support.h"
#include "terrain_tool_fixture.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::TerrainToolFixture;
using test::child;

// Largest difference between the DTM cells and the plot's plane, over the
// cells whose centre lies inside the ground grid.
double worstPlaneError(const DTMGrid& dtm)
{
    double worst = 0.0;
    for (int r = 0; r < dtm.rows; ++r)
        for (int c = 0; c < dtm.cols; ++c) {
            const double x = dtm.origin_x + (c + 0.5) * dtm.cell_size;
            const double y = dtm.origin_y + (r + 0.5) * dtm.cell_size;
            if (x < 0.0 || y < 0.0 || x > 30.0 || y > 30.0)
                continue;
            const std::size_t i = static_cast<std::size_t>(r) * dtm.cols + c;
            if (!dtm.valid[i])
                return std::numeric_limits<double>::infinity();
            worst = std::max(worst, std::abs(dtm.values[i] - test::plotGround(x, y)));
        }
    return worst;
}

TEST(DtmTool, RunWithoutDialogUsesTheGroundResultAndAddsTheLayer)
{
    TerrainToolFixture f;
    f.plot();
    RasterLayerRecord other;
    other.name = QStringLiteral("dtm");
    RasterLayerRecord dtmLayer;
    dtmLayer.name = QStringLiteral("DTM");
    f.scene().rasters = {other, dtmLayer, dtmLayer};
    f.scene().dtmParams.resolution = 1.0f;

    ASSERT_TRUE(f.run(QStringLiteral("DTM"), false));
    const DTMGrid& dtm = f.scene().dtm;
    ASSERT_TRUE(dtm.usable());
    EXPECT_LT(worstPlaneError(dtm), 1e-3);
    for (std::size_t i = 0; i < dtm.values.size(); ++i)
        if (!dtm.valid[i])
            EXPECT_TRUE(std::isnan(dtm.values[i]));
    // The frame restored the ground class as the current result.
    EXPECT_TRUE(f.logged(QStringLiteral("DTM terrain support: current ground-filter result (Existing LAS/TarvikFlow "
                                        "ground classification), 961 points")));
    EXPECT_TRUE(f.logged(QStringLiteral("DTM support mask | enabled=1 | radius=2.00 m | source=terrain support")));
    ASSERT_EQ(f.scene().rasters.size(), 2u);
    EXPECT_EQ(f.scene().rasters[0].name, QStringLiteral("dtm"));
    EXPECT_EQ(f.scene().rasters[1].name, QStringLiteral("DTM"));
    EXPECT_FALSE(f.scene().rasters[1].image.isNull());
}

TEST(DtmTool, DialogWithLasClassesRemembersChoicesAndSavesGeoTiff)
{
    test::TempDir dir;
    TerrainToolFixture f;
    f.plot(9); // water-classed ground: only the class choice finds it
    f.frame(-500000.0, -6000000.0, 0.0);
    const QString output = QString::fromStdString((dir / "products/dtm.tif").string());

    test::ModalAnswerer answer;
    answer.then([&](QWidget& d) {
        EXPECT_EQ(d.windowTitle(), QStringLiteral("DTM Parameters"));
        // No ground result covers the points, so the classes are offered.
        EXPECT_EQ(child<QComboBox>(d, "dtmSupportSource")->currentIndex(), 1);
        EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(d, "dtmSupportBuffer")->value(), 1.0);
        child<QDoubleSpinBox>(d, "dtmResolution")->setValue(1.0);
        child<QComboBox>(d, "dtmMethod")->setCurrentIndex(1); // KNN-IDW
        child<QLineEdit>(d, "dtmClasses")->setText(QStringLiteral(" 9,2 "));
        test::askForOutput(d, output);
        test::ModalAnswerer::press(d, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(f.run(QStringLiteral("DTM"), true));

    const QtSceneModel& s = f.scene();
    EXPECT_EQ(s.groundCode, 1);
    EXPECT_EQ(s.groundClasses, QStringLiteral("9,2"));
    EXPECT_EQ(s.dtmParams.method, 2);
    EXPECT_FLOAT_EQ(s.dtmParams.resolution, 1.0f);
    EXPECT_DOUBLE_EQ(s.dtmParams.align_origin_x, -500000.0);
    EXPECT_DOUBLE_EQ(s.dtmParams.align_origin_y, -6000000.0);
    EXPECT_FLOAT_EQ(s.dtmParams.footprint_support_radius, 1.0f);
    EXPECT_TRUE(f.logged(QStringLiteral("DTM terrain support: LAS classes 9,2, 961 points")));
    ASSERT_TRUE(s.dtm.usable());
    EXPECT_LT(worstPlaneError(s.dtm), 0.1); // inverse-distance weights flatten a slope a little

    ASSERT_TRUE(fs::exists(output.toStdString()));
    GDALAllRegister();
    GDALDatasetH file = GDALOpen(output.toUtf8().constData(), GA_ReadOnly);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(GDALGetRasterXSize(file), s.dtm.cols);
    EXPECT_EQ(GDALGetRasterYSize(file), s.dtm.rows);
    double geo[6] = {};
    GDALGetGeoTransform(file, geo);
    // Written in world coordinates: the resident frame moved back by the shift.
    EXPECT_NEAR(geo[0], s.dtm.origin_x + 500000.0, 1e-6);
    GDALClose(file);
}

TEST(DtmTool, FailuresReportAndKeepTheScene)
{
    struct Case {
        const char* name;
        int groundClass;
        int source;
        QString classes;
        QString warning;
    };
    const Case cases[] = {
        {"no ground result", 1, 0, QStringLiteral("2"),
         QStringLiteral("No current ground-filter result is available. Run Ground Filtering or select LAS "
                        "classification classes.")},
        {"no points in the classes", 2, 1, QStringLiteral("6"),
         QStringLiteral("Too few points in the selected LAS terrain classes.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerrainToolFixture f;
        f.plot(c.groundClass);
        f.scene().groundCode = c.source;
        f.scene().groundClasses = c.classes;
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(f.run(QStringLiteral("DTM"), false));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("DTM"));
        EXPECT_EQ(answer.seen()[0].text, c.warning);
        EXPECT_FALSE(f.scene().dtm.usable());
        EXPECT_TRUE(f.scene().rasters.empty());
        EXPECT_TRUE(f.loggedStart(QStringLiteral("TOOL END | name=DTM | success=0")));
        EXPECT_TRUE(f.log.last().endsWith(QStringLiteral("status=DTM failed")));
    }

    // Exactly three points in the classes are enough.
    TerrainToolFixture f;
    f.plot(1);
    for (int i = 0; i < 3; ++i)
        f.scene().points[static_cast<std::size_t>(i) * 400].classification = 6;
    f.scene().groundCode = 1;
    f.scene().groundClasses = QStringLiteral("x, 6, 300, -1");
    EXPECT_TRUE(f.run(QStringLiteral("DTM"), false));
    EXPECT_TRUE(f.logged(QStringLiteral("DTM terrain support: LAS classes x, 6, 300, -1, 3 points")));
}

TEST(DtmTool, CancelChangesNothing)
{
    TerrainToolFixture f;
    f.plot();
    f.scene().dtmParams.method = 0; // an older project's cell mean
    f.scene().groundClasses = QStringLiteral("2,9");
    test::ModalAnswerer answer;
    answer.then([](QWidget& d) {
        EXPECT_EQ(child<QComboBox>(d, "dtmMethod")->currentIndex(), 0);
        EXPECT_EQ(child<QComboBox>(d, "dtmClassPreset")->currentIndex(), 1);
        child<QComboBox>(d, "dtmSupportSource")->setCurrentIndex(1);
        child<QDoubleSpinBox>(d, "dtmResolution")->setValue(3.0);
        test::ModalAnswerer::press(d, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(f.run(QStringLiteral("DTM"), true));
    EXPECT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(f.scene().dtmParams.method, 0);
    EXPECT_FLOAT_EQ(f.scene().dtmParams.resolution, 0.5f);
    EXPECT_EQ(f.scene().groundCode, 0);
    EXPECT_EQ(f.scene().groundClasses, QStringLiteral("2,9"));
    EXPECT_FALSE(f.scene().dtm.usable());
    EXPECT_TRUE(f.scene().rasters.empty());
}

TEST(DtmTool, EveryStartedRunHasOneEndAndACancelledDialogNeither)
{
    // How the run ends: the dialog accepted and the run finished; accepted and
    // failed (no terrain support); cancelled in the dialog; stopped while it
    // works; and a run without a dialog.
    enum class Way { Finish, Fail, Cancel, Stop, NoDialog };
    struct Case {
        const char* name;
        Way way;
        bool result;
        int starts;
        const char* end; // the end line's head, or null for none
        const char* status;
    };
    const Case cases[] = {
        {"finished", Way::Finish, true, 1, "TOOL END | name=DTM | success=1 |", "Finished: DTM complete"},
        {"failed", Way::Fail, false, 1, "TOOL END | name=DTM | success=0 |", "Failed: DTM failed"},
        {"cancelled", Way::Cancel, false, 0, nullptr, "DTM cancelled"},
        {"stopped", Way::Stop, false, 1, "TOOL END | name=DTM | success=0 |", "Processing stopped"},
        {"no dialog", Way::NoDialog, true, 1, "TOOL END | name=DTM | success=1 |", "Finished: DTM complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerrainToolFixture f;
        f.plot(c.way == Way::Fail ? 1 : 2);
        f.scene().groundCode = 1;
        f.scene().dtmParams.resolution = 1.0f;
        if (c.way == Way::Stop) {
            // The stop comes while the run reports its progress.
            f.window.logListener = [&f](const QString& m) {
                f.log.append(m);
                if (m.startsWith(QStringLiteral("DTM terrain support")))
                    f.window.stopRequested.store(true);
            };
        }
        int startsWhileOpen = -1;
        test::ModalAnswerer answer;
        answer.then([&](QWidget& d) {
            // The open dialog has not started the run.
            startsWhileOpen = static_cast<int>(f.log.filter(QStringLiteral("TOOL START")).size());
            EXPECT_EQ(f.window.statusLabel->text(), QStringLiteral("DTM: Preparing"));
            test::ModalAnswerer::press(d, c.way == Way::Cancel ? QDialogButtonBox::Cancel : QDialogButtonBox::Ok);
        });
        if (c.way == Way::Fail)
            answer.pressButton(QMessageBox::Ok);
        EXPECT_EQ(f.run(QStringLiteral("DTM"), c.way != Way::NoDialog), c.result);
        if (c.way != Way::NoDialog)
            EXPECT_EQ(startsWhileOpen, 0);
        const QStringList starts = f.log.filter(QRegularExpression(QStringLiteral("^TOOL START \\| name=DTM \\|")));
        const QStringList ends = f.log.filter(QRegularExpression(QStringLiteral("^TOOL END")));
        EXPECT_EQ(starts.size(), c.starts);
        ASSERT_EQ(ends.size(), c.end ? 1 : 0);
        if (c.end) {
            EXPECT_TRUE(ends[0].startsWith(QString::fromLatin1(c.end))) << ends[0].toStdString();
            EXPECT_LT(f.log.indexOf(starts.value(0)), f.log.indexOf(ends[0]));
        }
        EXPECT_EQ(f.window.statusLabel->text(), QString::fromLatin1(c.status));
        EXPECT_TRUE(f.window.runningToolName.isEmpty());
        EXPECT_FALSE(f.stop.isEnabled());
    }
}

TEST(DtmTool, NormalisedCloudIsInterpolatedFromItsElevations)
{
    TerrainToolFixture f;
    f.plot();
    f.scene().dtmParams.resolution = 1.0f;
    QtSceneModel& s = f.scene();
    s.pointElevations.clear();
    for (Point& p : s.points) {
        s.pointElevations.push_back(p.z);
        p.z = 0.0f; // heights above a flat ground
    }
    s.set_vertical_domain_hag(true);
    s.heightAboveGroundCloud = true;
    ASSERT_TRUE(f.run(QStringLiteral("DTM"), false));
    EXPECT_LT(worstPlaneError(s.dtm), 1e-3);
    EXPECT_TRUE(s.vertical_domain_hag);
    EXPECT_EQ(s.points.front().z, 0.0f);
}

// With a load scale of 2 a metre spans two resident units: a 1 m DTM has
// cells of 2 units, and the remembered record keeps the metres typed.
TEST(DtmTool, MetreLengthsAreScaledIntoTheResidentFrame)
{
    TerrainToolFixture f;
    f.plot();
    f.scene().transform.scale = f.scene().scale = 2.0;
    f.scene().dtmParams.resolution = 1.0f;
    ASSERT_TRUE(f.run(QStringLiteral("DTM"), false));
    EXPECT_FLOAT_EQ(f.scene().dtm.cell_size, 2.0f);
    EXPECT_LT(worstPlaneError(f.scene().dtm), 1e-3);
    EXPECT_FLOAT_EQ(f.scene().dtmParams.resolution, 1.0f);
}

// Reads band 1 of a GeoTIFF with its geotransform and no-data value.
struct Raster {
    int cols = 0, rows = 0;
    double geo[6] = {};
    double noData = 0.0;
    std::vector<float> values;
    bool read(const fs::path& path)
    {
        GDALAllRegister();
        GDALDatasetH file = GDALOpen(path.string().c_str(), GA_ReadOnly);
        if (!file)
            return false;
        cols = GDALGetRasterXSize(file);
        rows = GDALGetRasterYSize(file);
        GDALGetGeoTransform(file, geo);
        GDALRasterBandH band = GDALGetRasterBand(file, 1);
        int has = 0;
        noData = GDALGetRasterNoDataValue(band, &has);
        values.resize(static_cast<std::size_t>(cols) * rows);
        const CPLErr err =
            GDALRasterIO(band, GF_Read, 0, 0, cols, rows, values.data(), cols, rows, GDT_Float32, 0, 0);
        GDALClose(file);
        return err == CE_None;
    }
    bool has(std::size_t i) const { return std::isfinite(values[i]) && values[i] != static_cast<float>(noData); }
};

// Runs the console program's DTM tool on `input` at 1 m with classes 2 and 9.
void consoleDtm(const fs::path& input, const fs::path& output)
{
    const std::string in = input.string();
    const std::string out = output.string();
    const char* argv[] = {"TarvikCLI", "--tool", "dtm", "--input", in.c_str(), "--output", out.c_str(),
                          "--resolution", "1", "--use-class", "2,9", "--method", "tin"};
    DtmCliOptions options;
    std::string error;
    ASSERT_TRUE(parse_dtm_cli(13, argv, options, error)) << error;
    ASSERT_EQ(run_dtm_cli(options), 0);
}

// A user who makes a DTM of a ground-classified tile in the desktop program
// gets the console program's DTM of the same parameters, from the same engine.
TEST(DtmTool, MatchesTheConsoleProgramOnARealTile)
{
    TARVIK_REQUIRE_SHARED_FILE(input, "Topography.laz");
    test::TempDir dir;
    const fs::path console = dir / "console.tif";
    consoleDtm(input, console);
    Raster b;
    ASSERT_TRUE(b.read(console));

    // Loaded in the console's own frame and run without dialog, the two grids
    // lie on the same world lattice and are the same cell for cell.
    {
        TerrainToolFixture f;
        LasFileInfo info;
        std::string error;
        ASSERT_TRUE(inspect_las_file(input, info, error)) << error;
        const PointCloudLoadTransform transform = cli_centred_transform(info);
        ASSERT_TRUE(f.scene().load(input, std::numeric_limits<std::uint64_t>::max(), transform, error)) << error;
        f.frame(transform.shift_x, transform.shift_y, transform.shift_z);
        f.scene().point_total = f.scene().points.size();
        f.scene().dtmParams.resolution = 1.0f;
        f.scene().groundCode = 1;
        f.scene().groundClasses = QStringLiteral("2,9");
        ASSERT_TRUE(f.run(QStringLiteral("DTM"), false));
        const DTMGrid& a = f.scene().dtm;
        ASSERT_EQ(a.cols, b.cols);
        ASSERT_EQ(a.rows, b.rows);
        EXPECT_NEAR(a.origin_x - transform.shift_x, b.geo[0], 1e-3);
        std::size_t mismatches = 0;
        for (int r = 0; r < a.rows; ++r)
            for (int c = 0; c < a.cols; ++c) {
                const std::size_t i = static_cast<std::size_t>(r) * a.cols + c;
                const std::size_t j = static_cast<std::size_t>(a.rows - 1 - r) * b.cols + c; // GeoTIFF rows run north to south
                const bool hasA = a.valid[i] != 0;
                if (hasA != b.has(j) || (hasA && std::abs(a.values[i] - transform.shift_z - b.values[j]) > 1e-3))
                    ++mismatches;
            }
        EXPECT_EQ(mismatches, 0u);
    }

    // Through the dialog, in a frame of its own, the desktop's cells lie on
    // the same lattice. Paired by position, the cells agree to the millimetre
    // inside the triangulation; only rim cells filled by extrapolation may
    // differ, since their neighbour search sees the other frame.
    TerrainToolFixture f;
    PointCloudLoadTransform transform;
    transform.shift_x = -273500.0;
    transform.shift_y = -5274500.0;
    transform.shift_z = -800.0;
    std::string error;
    ASSERT_TRUE(f.scene().load(input, std::numeric_limits<std::uint64_t>::max(), transform, error)) << error;
    f.frame(transform.shift_x, transform.shift_y, transform.shift_z);
    f.scene().point_total = f.scene().points.size();
    const fs::path desktop = dir / "desktop.tif";
    test::ModalAnswerer answer;
    answer.then([&](QWidget& d) {
        child<QDoubleSpinBox>(d, "dtmResolution")->setValue(1.0);
        child<QComboBox>(d, "dtmSupportSource")->setCurrentIndex(1);
        child<QLineEdit>(d, "dtmClasses")->setText(QStringLiteral("2,9"));
        test::askForOutput(d, QString::fromStdString(desktop.string()));
        test::ModalAnswerer::press(d, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(f.run(QStringLiteral("DTM"), true));
    Raster a;
    ASSERT_TRUE(a.read(desktop));
    ASSERT_DOUBLE_EQ(a.geo[1], b.geo[1]);
    EXPECT_EQ(a.geo[0], std::round(a.geo[0]));
    EXPECT_EQ(b.geo[0], std::round(b.geo[0]));
    EXPECT_EQ(a.geo[3], std::round(a.geo[3]));
    EXPECT_EQ(b.geo[3], std::round(b.geo[3]));
    std::size_t both = 0, onlyOne = 0, apart = 0;
    double sum = 0.0;
    for (int r = 0; r < a.rows; ++r)
        for (int c = 0; c < a.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * a.cols + c;
            const double x = a.geo[0] + (c + 0.5) * a.geo[1];
            const double y = a.geo[3] + (r + 0.5) * a.geo[5];
            const int cb = static_cast<int>(std::floor((x - b.geo[0]) / b.geo[1]));
            const int rb = static_cast<int>(std::floor((y - b.geo[3]) / b.geo[5]));
            const bool inB = cb >= 0 && rb >= 0 && cb < b.cols && rb < b.rows;
            const std::size_t j = inB ? static_cast<std::size_t>(rb) * b.cols + cb : 0;
            const bool hasA = a.has(i);
            const bool hasB = inB && b.has(j);
            if (hasA && hasB) {
                ++both;
                const double d = std::abs(a.values[i] - b.values[j]);
                sum += d;
                apart += d > 0.01;
            } else if (hasA != hasB) {
                ++onlyOne;
            }
        }
    EXPECT_GT(both, 70000u); // about 286 x 286 m at 1 m
    EXPECT_LT(sum / static_cast<double>(both), 0.002);
    EXPECT_LT(static_cast<double>(apart + onlyOne), 0.005 * static_cast<double>(both));
}

} // namespace
} // namespace tarvik
