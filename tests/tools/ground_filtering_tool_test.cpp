// The standalone Ground Filtering tool run through the run frame on a small
// synthetic scan written as LAS: the default PTD run and what it leaves in the
// scene, a method chosen in the dialog with a classified copy, failed copies,
// zero ground, Cancel, heights-above-ground clouds and the method pages.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QStackedWidget>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "pointcloud/las/las_writer.h"
#include "project/add_point_clouds.h"
#include "project/open_point_clouds.h"
#include "project/window_test_support.h"
#include "scene/scene_model.h"
#include "support/bcts_strip.h"
#include "support/gui/modal_answerer.h"
#include "support/sample_file.h"
#include "support/synthetic_cloud.h"
#include "support/test_support.h"
#include "terrain/ground_processor.h"
#include "tools/ground_filtering_tool.h"
#include "tools/ground_method_pages.h"
#include "tools/run_frame.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

const QString kTool = QStringLiteral("Ground Filtering");

// A 40 x 40 m sloping plot with three trees (multi-return pulses), written
// unclassified; the truth classes stay with the test in file order.
struct Scan {
    fs::path path;
    test::SyntheticCloud cloud;
};

Scan writeScan(const fs::path& folder)
{
    test::SyntheticCloudOptions options;
    options.width = 40.0;
    options.depth = 40.0;
    options.density = 4.0;
    options.tree_count = 3;
    options.building = false;
    options.noise_points = 0;
    Scan scan{folder / "plot.las", test::make_synthetic_cloud(options)};

    const las::LasHeader header = test::sample_file_header(options);
    las::LasWriter writer;
    EXPECT_TRUE(writer.set_header(header) && writer.open_writer(scan.path, false)) << writer.get_error();
    for (const test::SyntheticPoint& s : scan.cloud.points) {
        las::LasPoint& p = writer.point();
        p = test::sample_file_point(s, header);
        p.classification = 1;
        EXPECT_TRUE(writer.write_point()) << writer.get_error();
    }
    EXPECT_TRUE(writer.close_writer()) << writer.get_error();
    return scan;
}

struct GroundFixture {
    test::TempDir dir;
    TarvikMainWindow window;
    QAction stop;
    QStringList log;
    Scan scan;

    GroundFixture()
    {
        window.stopAction = &stop;
        window.logListener = [this](const QString& m) { log.append(m); };
        tarvikRegisterGroundFilteringToolBodies();
        scan = writeScan(dir.path());
        PointCloudLoadTransform transform;
        transform.shift_x = -500000.0;
        transform.shift_y = -6000000.0;
        std::string error;
        EXPECT_TRUE(scene().load(scan.path, std::numeric_limits<std::uint64_t>::max(), transform, error)) << error;
        EXPECT_EQ(scene().points.size(), scan.cloud.points.size());
    }
    ~GroundFixture()
    {
        tarvikClearToolBodies();
        window.stopAction = nullptr;
    }
    QtSceneModel& scene() { return *window.sceneModel; }
    bool logged(const QString& line) const { return log.contains(line); }
    int linesStarting(const QString& head) const
    {
        int n = 0;
        for (const QString& l : log)
            n += l.startsWith(head) ? 1 : 0;
        return n;
    }
    std::uint64_t classCount(std::uint8_t cls) const
    {
        std::uint64_t n = 0;
        for (const Point& p : window.sceneModel->points)
            n += p.classification == cls ? 1 : 0;
        return n;
    }
};

std::uint64_t ones(const std::vector<std::uint8_t>& mask)
{
    std::uint64_t n = 0;
    for (std::uint8_t m : mask)
        n += m != 0 ? 1 : 0;
    return n;
}

std::string firstBytes(const fs::path& path, std::size_t n)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    return bytes.substr(0, static_cast<std::size_t>(in.gcount()));
}

PointCloud loadCopy(const fs::path& path)
{
    PointCloud copy;
    std::string error;
    EXPECT_TRUE(copy.load(path, std::numeric_limits<std::uint64_t>::max(), PointCloudLoadTransform{}, error)) << error;
    return copy;
}

// Chooses a method page and its values in the open dialog, then presses OK.
std::function<void(QWidget&)> chooseInDialog(int method, const QString& savePath)
{
    return [method, savePath](QWidget& w) {
        auto* combo = w.findChild<QComboBox*>(QStringLiteral("GroundMethod"));
        auto* stack = w.findChild<QStackedWidget*>(QStringLiteral("GroundMethodPages"));
        auto* save = w.findChild<QCheckBox*>(QStringLiteral("GroundSaveClassified"));
        auto* path = w.findChild<QLineEdit*>(QStringLiteral("GroundOutputPath"));
        if (!combo || !stack || !save || !path) {
            ADD_FAILURE() << "dialog widgets missing";
            test::ModalAnswerer::press(w, QDialogButtonBox::Cancel);
            return;
        }
        EXPECT_EQ(w.windowTitle(), QStringLiteral("Ground Filtering Parameters"));
        EXPECT_EQ(combo->count(), 8);
        EXPECT_EQ(combo->currentIndex(), 0);
        EXPECT_EQ(stack->currentIndex(), 0);
        EXPECT_TRUE(path->text().endsWith(QStringLiteral("plot_ground_classified.laz")));
        EXPECT_FALSE(path->isEnabled());
        combo->setCurrentIndex(method);
        EXPECT_EQ(stack->currentIndex(), method);
        if (!savePath.isNull()) {
            save->setChecked(true);
            EXPECT_TRUE(path->isEnabled());
            path->setText(QStringLiteral("  ") + savePath + QStringLiteral(" "));
        }
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    };
}

TEST(GroundFilteringTool, DefaultRunClassifiesGroundAndUpdatesTheScene)
{
    GroundFixture f;
    ASSERT_FALSE(HasFailure());
    f.scene().groundCode = 1;
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, kTool, false, false));

    const QtSceneModel& s = f.scene();
    ASSERT_EQ(s.groundMask.size(), s.points.size());
    EXPECT_EQ(s.groundPointCount, ones(s.groundMask));
    EXPECT_EQ(f.classCount(2), s.groundPointCount);
    EXPECT_EQ(f.classCount(1), s.points.size() - s.groundPointCount);
    EXPECT_EQ(s.groundMethod, QStringLiteral("PTD"));
    EXPECT_EQ(s.colorMode, 3);
    EXPECT_EQ(s.groundCode, 0);

    // Against the truth: the terrain is found, the crowns are not, and no
    // earlier return of a multi-return pulse is ever ground.
    std::uint64_t truthGround = 0, hit = 0, falseGround = 0, earlyGround = 0;
    for (std::size_t i = 0; i < s.points.size(); ++i) {
        const test::SyntheticPoint& t = f.scan.cloud.points[i];
        const bool ground = s.groundMask[i] != 0;
        if (t.classification == test::kClassGround) {
            ++truthGround;
            hit += ground ? 1 : 0;
        } else {
            falseGround += ground ? 1 : 0;
        }
        earlyGround += ground && t.return_number < t.number_of_returns ? 1 : 0;
    }
    EXPECT_GT(hit, truthGround * 8 / 10);
    EXPECT_LT(falseGround, s.groundPointCount / 50 + 1);
    EXPECT_EQ(earlyGround, 0u);

    EXPECT_TRUE(f.logged(QStringLiteral(
        "Ground Filtering: LAS classification updated in memory (ground=class 2). Source LAS/LAZ on disk was NOT "
        "overwritten; save/export explicitly to persist classifications.")));
    EXPECT_TRUE(f.logged(QStringLiteral("Ground filtering complete: %1 ground points (PTD). LAS class 2 updated in "
                                        "memory; original source unchanged.")
                             .arg(s.groundPointCount)));
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END | name=Ground Filtering | success=1")), 1);
    EXPECT_EQ(f.linesStarting(QStringLiteral("Classified point")), 0); // no copy without the dialog
    EXPECT_FALSE(fs::exists(f.dir / "plot_ground_classified.laz"));
}

TEST(GroundFilteringTool, DialogMethodAndClassifiedCopy)
{
    GroundFixture f;
    ASSERT_FALSE(HasFailure());
    const fs::path out = f.dir / "copy.laz";
    test::ModalAnswerer answer;
    answer.then(chooseInDialog(4, QString::fromStdString(out.string())));
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, kTool, true, true));
    EXPECT_EQ(answer.pending(), 0u);
    EXPECT_EQ(f.scene().groundMethod, QStringLiteral("SMRF"));
    EXPECT_GT(f.scene().groundPointCount, f.scene().points.size() / 3);

    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(firstBytes(out, 4), "LASF");
    const PointCloud copy = loadCopy(out);
    ASSERT_EQ(copy.points.size(), f.scene().points.size());
    std::uint64_t twos = 0;
    for (const Point& p : copy.points)
        twos += p.classification == 2 ? 1 : 0;
    EXPECT_EQ(twos, f.scene().groundPointCount);
    EXPECT_TRUE(f.logged(QStringLiteral("Classified point cloud saved: ") + QString::fromStdString(out.string())));
}

TEST(GroundFilteringTool, FailedCopyWarnsWithoutFailingTheRun)
{
    GroundFixture f;
    ASSERT_FALSE(HasFailure());
    const auto sourceSize = fs::file_size(f.scan.path);
    const std::string sourceHead = firstBytes(f.scan.path, 400);
    // The source itself as the target: the copy is refused, the source kept.
    test::ModalAnswerer answer;
    answer.then(chooseInDialog(0, QString::fromStdString(f.scan.path.string()))).pressButton(QMessageBox::Ok);
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, kTool, true, true));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Save classified LAS/LAZ"));
    EXPECT_EQ(f.linesStarting(QStringLiteral("Classified point-cloud export failed: ")), 1);
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END | name=Ground Filtering | success=1")), 1);
    EXPECT_GT(f.classCount(2), 0u);
    EXPECT_EQ(fs::file_size(f.scan.path), sourceSize);
    EXPECT_EQ(firstBytes(f.scan.path, 400), sourceHead);

    // A folder that cannot hold the file fails in the writer.
    test::ModalAnswerer again;
    again.then(chooseInDialog(4, QString::fromStdString((f.dir / "missing" / "deeper" / "x.laz").string())))
        .pressButton(QMessageBox::Ok);
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, kTool, true, true));
    EXPECT_EQ(f.linesStarting(QStringLiteral("Classified point-cloud export failed: ")), 2);
    EXPECT_EQ(f.scene().groundMethod, QStringLiteral("SMRF"));
}

TEST(GroundFilteringTool, CancelAndZeroGroundLeaveTheSceneAsItWas)
{
    GroundFixture f;
    ASSERT_FALSE(HasFailure());
    // A previous result: every other point ground.
    QtSceneModel& s = f.scene();
    s.groundMask.assign(s.points.size(), 0);
    for (std::size_t i = 0; i < s.points.size(); i += 2) {
        s.groundMask[i] = 1;
        s.points[i].classification = 2;
    }
    s.groundPointCount = ones(s.groundMask);
    s.groundMethod = QStringLiteral("CSF");
    s.colorMode = 1;
    const std::vector<Point> before = s.points;
    const std::vector<std::uint8_t> mask = s.groundMask;
    const auto unchanged = [&] {
        EXPECT_EQ(s.groundMask, mask);
        EXPECT_EQ(s.groundMethod, QStringLiteral("CSF"));
        EXPECT_EQ(s.colorMode, 1);
        ASSERT_EQ(s.points.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i)
            ASSERT_EQ(s.points[i].classification, before[i].classification) << i;
    };

    test::ModalAnswerer cancel;
    cancel.reject();
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, kTool, true, true));
    EXPECT_EQ(cancel.seen().size(), 1u);
    unchanged();
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END")), 0);
    EXPECT_EQ(f.linesStarting(QStringLiteral("Ground filtering complete")), 0);

    // No elevation the classifier can use: it gives up, and the box and the
    // log give its own reason rather than a bare "zero ground points".
    for (Point& p : s.points)
        p.z = std::numeric_limits<float>::quiet_NaN();
    std::string reason;
    GroundParams params;
    tarvikSetGroundUnits(s, params);
    GroundProcessor{}.classify(s.points, params, [&reason](int, const std::string& message) {
        if (message.starts_with(kGroundClassificationFailed))
            reason = message.substr(kGroundClassificationFailed.size());
    });
    ASSERT_FALSE(reason.empty());
    const QString failure = QStringLiteral("Ground filtering failed: ") + QString::fromStdString(reason);
    test::ModalAnswerer warning;
    warning.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, kTool, false, false));
    ASSERT_EQ(warning.seen().size(), 1u);
    EXPECT_EQ(warning.seen()[0].title, QStringLiteral("Ground Filtering"));
    EXPECT_EQ(warning.seen()[0].text, failure);
    EXPECT_TRUE(f.logged(failure));
    EXPECT_EQ(f.linesStarting(QStringLiteral("TOOL END | name=Ground Filtering | success=0 | duration_ms=")), 1);
    EXPECT_EQ(f.linesStarting(QStringLiteral("Ground filtering complete")), 0);
    unchanged();
}

// A stop pressed as the run starts reaches the filter through its stop query:
// the filter ends on its own thread, the run ends stopped with the texts of
// every stopped tool, and the scene and the disk stay as they were.
TEST(GroundFilteringTool, AStopEndsTheRunStoppedWithTheSceneAsItWas)
{
    GroundFixture f;
    ASSERT_FALSE(HasFailure());
    QtSceneModel& s = f.scene();
    const std::vector<Point> before = s.points;
    const QString method = s.groundMethod;
    const fs::path out = f.dir / "stopped.laz";
    for (const int chosen : {0, 2}) { // PTD and CSF, which poll the query inside their passes
        SCOPED_TRACE(chosen);
        f.log.clear();
        test::ModalAnswerer answer;
        answer.then([&f, &out, chosen](QWidget& w) {
            f.window.stopRequested.store(true);
            chooseInDialog(chosen, QString::fromStdString(out.string()))(w);
        });
        EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, kTool, true, true));
        EXPECT_EQ(answer.pending(), 0u);
        EXPECT_TRUE(f.logged(QStringLiteral("Ground Filtering: processing stopped by user")));
        EXPECT_EQ(f.linesStarting(QStringLiteral("Ground filtering complete")), 0);
        EXPECT_EQ(f.linesStarting(QStringLiteral("Classified point")), 0);
        EXPECT_FALSE(fs::exists(out));
        // The run's preparation may size the mask; no filter result enters it.
        EXPECT_EQ(ones(s.groundMask), 0u);
        EXPECT_EQ(s.groundMethod, method);
        ASSERT_EQ(s.points.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            ASSERT_EQ(s.points[i].classification, before[i].classification) << i;
            ASSERT_EQ(s.points[i].z, before[i].z) << i;
        }
        f.window.stopRequested.store(false);
    }
}

// Ground of each source point by its world position in centimetres, after one
// Ground Filtering run from the dialog with the default method and every loaded
// file checked. The first file is opened, the others imported into its
// project, as a user does.
using WorldKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
struct SourceGround {
    std::map<WorldKey, bool> ground;
    std::uint64_t groundPoints = 0;
};

std::vector<SourceGround> groundOfFilesLoadedTogether(const QStringList& paths)
{
    TarvikMainWindow window;
    QAction stop;
    window.stopAction = &stop;
    tarvikRegisterGroundFilteringToolBodies();
    std::vector<SourceGround> out(static_cast<std::size_t>(paths.size()));
    if (!tarvikOpenPointCloudPaths(window, paths.mid(0, 1), QString(), true) ||
        (paths.size() > 1 && !tarvikAddPointCloudPaths(window, paths.mid(1), QString(), true))) {
        ADD_FAILURE() << "could not load " << paths.join(QStringLiteral(", ")).toStdString();
        return out;
    }
    const QtSceneModel& scene = *window.sceneModel;
    EXPECT_EQ(scene.source_paths.size(), static_cast<std::size_t>(paths.size()));
    EXPECT_EQ(scene.points.size(), scene.point_total);
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_TRUE(tarvikRunProcessingTool(window, kTool));
    EXPECT_EQ(answer.pending(), 0u);
    EXPECT_EQ(scene.groundMask.size(), scene.points.size());
    for (std::size_t i = 0; i < scene.points.size() && i < scene.groundMask.size(); ++i) {
        const Point& p = scene.points[i];
        if (p.source_index >= out.size()) {
            ADD_FAILURE() << "point " << i << " names source " << p.source_index;
            break;
        }
        const WorldKey key{std::llround(scene.to_world_x(p.x) * 100.0), std::llround(scene.to_world_y(p.y) * 100.0),
                           std::llround(scene.to_world_z(p.z) * 100.0)};
        SourceGround& source = out[p.source_index];
        const bool ground = scene.groundMask[i] != 0;
        source.ground[key] = source.ground[key] || ground;
        source.groundPoints += ground ? 1 : 0;
    }
    tarvikClearToolBodies();
    window.stopAction = nullptr;
    return out;
}

// Two adjacent tiles of one CRS (EPSG:3005), loaded together and filtered in
// one run, each get their ground, close to what each gets alone: the strip
// across bcts_1 and bcts_2 (their records, headers and CRS, a third of their
// points). Not equal: PTD lays its seed grids from the lower-left corner of
// the cloud it is given, so the pair starts from other seeds than either
// tile alone (the console tool on the merged tiles differs from the single
// tiles just as much). Measured on the strip: 0.03 % (bcts_1) and 1.8 %
// (bcts_2) of the points change side, about as many gained as lost; the
// ground counts stay within 0.1 % (on the whole tiles 0.2 % and 3.2 %, and
// 0.2 %). A ground mask shifted by one point in the second file changes the
// side of a quarter of its points.
TEST(GroundFilteringTool, TwoAdjacentTilesTogetherKeepCloseToTheGroundOfEachAlone)
{
    test::TempDir dir;
    const std::vector<fs::path> strip = test::copy_bcts_strip(dir.path());
    ASSERT_FALSE(HasFailure());
    if (strip.empty())
        GTEST_SKIP() << "shared sample data not found";
    const QStringList paths = {QString::fromStdString(strip[0].string()), QString::fromStdString(strip[1].string())};
    const std::vector<SourceGround> together = groundOfFilesLoadedTogether(paths);
    ASSERT_FALSE(HasFailure());
    for (int f = 0; f < paths.size(); ++f) {
        SCOPED_TRACE(paths[f].toStdString());
        const std::vector<SourceGround> alone = groundOfFilesLoadedTogether({paths[f]});
        ASSERT_FALSE(HasFailure());
        const SourceGround& a = alone[0];
        const SourceGround& t = together[static_cast<std::size_t>(f)];
        ASSERT_EQ(t.ground.size(), a.ground.size());
        std::uint64_t differ = 0;
        for (const auto& [key, ground] : a.ground) {
            const auto found = t.ground.find(key);
            ASSERT_NE(found, t.ground.end());
            differ += found->second != ground ? 1 : 0;
        }
        // A tenth of a tile's points is ground on this forested slope.
        EXPECT_GT(a.groundPoints, a.ground.size() / 10);
        EXPECT_NEAR(static_cast<double>(t.groundPoints), static_cast<double>(a.groundPoints),
                    0.005 * static_cast<double>(a.groundPoints));
        EXPECT_LT(differ, a.ground.size() / 25);
    }
}

TEST(GroundFilteringTool, HeightsAboveGroundRunOnTheOriginalElevations)
{
    GroundFixture f;
    ASSERT_FALSE(HasFailure());
    QtSceneModel& s = f.scene();
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, kTool, false, false));
    const std::vector<std::uint8_t> elevationMask = s.groundMask;

    // The same cloud after normalisation: z holds heights, the elevations are kept.
    std::vector<float> elevations, heights;
    for (Point& p : s.points) {
        elevations.push_back(p.z);
        const double terrain = f.scan.cloud.terrain_z(s.to_world_x(p.x), s.to_world_y(p.y));
        p.z = static_cast<float>(p.z - terrain);
        p.classification = 1;
        heights.push_back(p.z);
    }
    s.pointElevations = elevations;
    s.set_vertical_domain_hag(true);
    s.heightAboveGroundCloud = true;
    s.groundMask.clear();

    const fs::path out = f.dir / "hag_copy.las";
    test::ModalAnswerer answer;
    answer.then(chooseInDialog(0, QString::fromStdString(out.string())));
    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, kTool, true, true));
    EXPECT_TRUE(f.logged(QStringLiteral("VERTICAL DOMAIN GUARD | using original elevation Z for Ground Filtering")));
    EXPECT_EQ(s.groundMask, elevationMask);
    EXPECT_TRUE(s.vertical_domain_hag);
    EXPECT_TRUE(s.heightAboveGroundCloud);
    for (std::size_t i = 0; i < s.points.size(); ++i)
        ASSERT_EQ(s.points[i].z, heights[i]) << i;
    EXPECT_EQ(s.pointElevations, elevations);
    // The copy holds the elevations of the source, not the heights.
    const PointCloud copy = loadCopy(out);
    ASSERT_EQ(copy.points.size(), s.points.size());
    for (std::size_t i = 0; i < copy.points.size(); i += 97)
        EXPECT_NEAR(copy.points[i].z, f.scan.cloud.points[i].z, 0.011) << i;

    // Heights without elevations cannot be classified: the frame reports it.
    s.pointElevations.clear();
    const std::vector<std::uint8_t> mask = s.groundMask;
    test::ModalAnswerer failure;
    failure.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, kTool, false, false));
    ASSERT_EQ(failure.seen().size(), 1u);
    EXPECT_TRUE(failure.seen()[0].text.contains(
        QStringLiteral("Original elevation Z is unavailable for an elevation-domain tool.")));
    EXPECT_EQ(s.groundMask, mask);
    EXPECT_TRUE(s.vertical_domain_hag);
}

TEST(GroundFilteringTool, ClassesAndUnits)
{
    std::vector<Point> points(5);
    const std::uint8_t classes[] = {1, 2, 2, 5, 18};
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i].classification = classes[i];
    tarvikApplyGroundClasses(points, {1, 0, 1, 0});
    const std::uint8_t expected[] = {2, 1, 2, 5, 18};
    for (std::size_t i = 0; i < points.size(); ++i)
        EXPECT_EQ(points[i].classification, expected[i]) << i;

    const QString names[] = {"PTD", "MCC", "CSF", "PMF", "SMRF", "WLS/IRI", "MV-HCS", "AMT v2", "Unknown"};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(tarvikGroundMethodShortName(i), names[i]);
    EXPECT_EQ(tarvikGroundMethodShortName(-1), QStringLiteral("Unknown"));

    // A cloud in feet, loaded at half scale: one resident unit is two feet.
    const fs::path feet = test::shared_data_file("autzen_trim.las");
    if (!fs::exists(feet))
        GTEST_SKIP() << "sample data file 'autzen_trim.las' not found (../shared/data is absent)";
    PointCloud cloud;
    cloud.source_paths = {feet};
    cloud.transform.scale = 0.5;
    GroundParams params;
    tarvikSetGroundUnits(cloud, params);
    EXPECT_NEAR(params.horizontal_unit_m, 2 * 0.3048, 1e-5);
    EXPECT_NEAR(params.vertical_unit_m, 2 * 0.3048, 1e-5);
}

TEST(GroundMethodPages, EveryPageReadsBackIntoTheRecord)
{
    QStackedWidget stack;
    const GroundParams defaults;
    const GroundMethodWidgets widgets = buildGroundMethodPages(&stack, defaults);
    ASSERT_EQ(stack.count(), 8);
    const std::size_t rows[] = {7, 3, 6, 7, 6, 9, 9, 21};
    for (int p = 0; p < 8; ++p)
        EXPECT_EQ(widgets.fields[p].size(), rows[p]) << p;

    // Untouched pages give the defaults back, except the seed percentile,
    // whose box cannot hold 0.
    GroundParams read;
    read.ptd_seed_resolution = read.mcc_scale = read.amt_final_snap = -7.0f;
    read.amt_mode = 3;
    read.csf_slope_smooth = true;
    readGroundMethodPages(widgets, read);
    GroundParams expected = defaults;
    expected.amt_seed_percentile = 0.001f;
    for (const GroundMethodPage& page : groundMethodPages())
        for (const GroundPageField& field : page.fields) {
            switch (field.kind) {
            case GroundFieldKind::Real:
                EXPECT_EQ(read.*field.real, expected.*field.real) << field.key;
                break;
            case GroundFieldKind::Whole:
            case GroundFieldKind::Choice:
                EXPECT_EQ(read.*field.whole, expected.*field.whole) << field.key;
                break;
            case GroundFieldKind::Check:
                EXPECT_EQ(read.*field.check, expected.*field.check) << field.key;
                break;
            }
        }

    // Values on any page reach the record, rounded to single precision; the
    // PTD angle accepts 0.
    stack.findChild<QDoubleSpinBox*>(QStringLiteral("csf_cloth_resolution"))->setValue(1.234);
    stack.findChild<QDoubleSpinBox*>(QStringLiteral("ptd_max_angle_deg"))->setValue(0.0);
    stack.findChild<QDoubleSpinBox*>(QStringLiteral("ptd_spacing"))->setValue(0.0);
    stack.findChild<QSpinBox*>(QStringLiteral("mvhcs_hierarchies"))->setValue(9);
    stack.findChild<QCheckBox*>(QStringLiteral("wls_use_tolerance"))->setChecked(true);
    stack.findChild<QComboBox*>(QStringLiteral("amt_mode"))->setCurrentIndex(3);
    readGroundMethodPages(widgets, read);
    EXPECT_EQ(read.csf_cloth_resolution, 1.234f);
    EXPECT_EQ(read.ptd_max_angle_deg, 0.0f);
    EXPECT_EQ(read.ptd_spacing, 0.001f);
    EXPECT_EQ(read.mvhcs_hierarchies, 4);
    EXPECT_TRUE(read.wls_use_tolerance);
    EXPECT_EQ(read.amt_mode, 3);
}

} // namespace
} // namespace tarvik
