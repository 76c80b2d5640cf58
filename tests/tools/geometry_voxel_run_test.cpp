// The whole-cloud geometry tools: Classification and Voxel Metrics on a real
// forest plot, their input checks, save modes, the modal background job and
// the run frame's hand-over by tool name.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "metrics/voxel_settings.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "scene/voxel_layer.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "terrain/dtm_interpolation.h"
#include "editor/flow_editor.h"
#include "editor/flow_view.h"
#include "tools/geometry_voxel_page.h"
#include "tools/geometry_voxel_run.h"
#include "flow_run/workflow_run.h"
#include "tools/run_frame.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bundles a real main window with a copy of the messages it logs, so a test can drive a tool and
// then read the scene, the status label and the log from one object. The log listener keeps a
// pointer to this fixture, so a fixture has to stay where it was built; the tests create it as a
// local and pass it by reference.
struct GeometryFixture {
    TarvikMainWindow window;
    QStringList log;
    GeometryFixture()
    {
        window.logListener = [this](const QString& m) { log.append(m); };
    }
    // Tool bodies are installed by a call that takes no window, so they are not tied to this
    // fixture's window. Clearing them here keeps one test's registrations from reaching the next.
    ~GeometryFixture() { tarvikClearToolBodies(); }
    QtSceneModel& scene() { return *window.sceneModel; }
    // Matches a whole line exactly, so the text must agree down to the last character. Use
    // firstStarting when the tail of the line varies, as with a folder name made from the start
    // time.
    bool logged(const QString& line) const { return log.contains(line); }
    // Returns the earliest line that begins with head, or an empty string when there is none.
    // Several tests rely on the empty result to show that a message was not logged.
    QString firstStarting(const QString& head) const
    {
        for (const QString& l : log)
            if (l.startsWith(head))
                return l;
        return {};
    }
};

// The forest plot resident in full, with a DTM from its ground class.
bool loadMixedConifer(GeometryFixture& f, const fs::path& path)
{
    // Points hold their coordinates as floats. Near 3.8 million neighbouring float values are 0.25
    // apart, so a shift of this size is needed to keep small distances between points.
    PointCloudLoadTransform transform;
    transform.shift_x = -481200.0;
    transform.shift_y = -3812900.0;
    std::string error;
    // The largest 64-bit value as the point limit asks for the whole cloud. The tools refuse a
    // partly resident cloud, so a lower limit could turn the callers' runs into refusals.
    if (!f.scene().load(path, std::numeric_limits<std::uint64_t>::max(), transform, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    // One byte per point, in the same order as the points: 1 for class 2, the LAS ground class,
    // and 0 for the rest. The terrain is therefore built from the classes stored in the file, not
    // from a new ground filter.
    std::vector<std::uint8_t> ground(f.scene().points.size(), 0);
    for (std::size_t i = 0; i < ground.size(); ++i)
        ground[i] = f.scene().points[i].classification == 2 ? 1 : 0;
    DTMParams params;
    params.resolution = 1.0;
    f.scene().dtm = build_dtm(f.scene().points, ground, params, {});
    // A terrain that came out unusable is reported as false without a failure message of its own;
    // the callers assert on the result and stop there.
    return f.scene().dtm.usable();
}

// A small flat plot: ground at z 0 on a 1 m grid, a block of canopy points above it.
void syntheticPlot(GeometryFixture& f, bool withDtm)
{
    QtSceneModel& s = f.scene();
    s.points.clear();
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y) {
            Point p;
            p.x = static_cast<float>(x);
            p.y = static_cast<float>(y);
            // The remainder spreads the heights over 5 to 13 m. At x=5, y=5 the sum is 50, 50 % 9
            // is 5, and the point lies at 10 m.
            p.z = (x >= 5 && x < 15 && y >= 5 && y < 15) ? static_cast<float>(5 + (x * 7 + y * 3) % 9) : 0.0f;
            // Comparing a float for equality works here because ground gets the literal 0 and the
            // lowest raised point is at 5.
            p.classification = p.z == 0.0f ? 2 : 1;
            s.points.push_back(p);
        }
    // The total equals the number of resident points, which marks the cloud as complete. The guard
    // tests raise it to 1000 to make the same plot look partly loaded.
    s.point_total = s.points.size();
    // The path names no real file, so the plot suits runs that do not need to read their source
    // again. The interactive test also expects this path as the page's checked file.
    s.source_paths = {"/nonexistent/plot.las"};
    if (withDtm) {
        s.dtm.cols = 20;
        s.dtm.rows = 20;
        s.dtm.cell_size = 1.0;
        s.dtm.origin_x = -0.5;
        s.dtm.origin_y = -0.5;
        // All 400 cells are valid and at height 0, so the height of a point above the terrain is
        // simply its z.
        s.dtm.values.assign(400, 0.0f);
        s.dtm.valid.assign(400, 1);
    }
}

// Lists the regular files at any depth and leaves out folders, so a run's time-stamped folder does
// not count as output by itself. The order is whatever the file system gives; callers that look at
// a path first assert that there is exactly one.
std::vector<fs::path> filesUnder(const fs::path& root)
{
    std::vector<fs::path> out;
    // A recursive iterator throws on a missing folder. Returning an empty list lets a test treat a
    // folder that was not created as one without files.
    if (!fs::exists(root))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.push_back(e.path());
    return out;
}

// Eight, six and three digits joined by underscores. The anchors reject extra text on either side,
// but the digits are not checked to be a real date or time.
const QRegularExpression kStampFolder(QStringLiteral("^\\d{8}_\\d{6}_\\d{3}$"));

TEST(GeometryVoxelRun, ClassifiesRealPlotAndExportsCopies)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    GeometryFixture f;
    ASSERT_TRUE(loadMixedConifer(f, source));
    // The run changes the classes inside the scene's own points, so a full copy is needed to
    // compare against afterwards.
    const std::vector<Point> before = f.scene().points;
    test::TempDir out;

    WorkflowNode node = tarvikGeometryVoxelNode(QStringLiteral("Geometry Classification"));
    ASSERT_EQ(node.type, WorkflowTaskType::Classification);
    node.output_directory = out.path().string();
    // Save mode 1 writes a classified copy into the output directory; mode 0 keeps the result in
    // memory and mode 2 overwrites the sources after a question.
    node.node_settings = R"({"save_mode":1})";
    // The false skips the settings page, and the empty resolver means no checked files are handed
    // on. The node is therefore used just as it was filled in above.
    ASSERT_TRUE(tarvikRunGeometryVoxelTool(f.window, node, false, {}));

    // Ground is never touched; elevated class-1 returns become vegetation or
    // buildings; classes other than 0/1 are preserved.
    std::array<std::uint64_t, 256> counts{};
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::uint8_t now = f.scene().points[i].classification;
        ++counts[now];
        if (now != before[i].classification) {
            ++changed;
            // Stricter than keeping classes other than 0 and 1: a point that started as class 0
            // and was changed would fail here too.
            EXPECT_EQ(before[i].classification, 1);
        }
    }
    EXPECT_EQ(counts[2], 5820u);
    EXPECT_EQ(counts[11], 5u);
    EXPECT_GT(counts[5], 10000u) << "a conifer plot is mostly high vegetation";
    EXPECT_GT(changed, 0u);
    const QString line = f.firstStarting(QStringLiteral("Classification: ground="));
    // The expected text is built from the counts taken above, so the log must agree with the
    // points themselves. Vegetation sums classes 3, 4 and 5, and unclassified sums 0 and 1. The
    // five class 11 points appear in none of the four totals.
    const QString expected =
        QStringLiteral("Classification: ground=5820, vegetation=%1, buildings=%2, unclassified=%3. Save result: ")
            .arg(counts[3] + counts[4] + counts[5])
            .arg(counts[6])
            .arg(counts[0] + counts[1]);
    EXPECT_TRUE(line.startsWith(expected)) << line.toStdString();
    RecordProperty("classification_log", line.toStdString());
    // The run also switches the point colouring to the new result. With show_final_product off,
    // the save mode test expects the colour mode to stay as it was.
    EXPECT_EQ(f.scene().colorMode, 3);
    EXPECT_EQ(f.window.statusLabel->text(), QStringLiteral("Classification complete"));

    // One classified copy in a start-time sub-folder, holding the new classes
    // record by record, and nothing else left behind.
    const std::vector<fs::path> written = filesUnder(out.path());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].filename().string().ends_with("_classified.laz")) << written[0];
    EXPECT_TRUE(kStampFolder.match(QString::fromStdString(written[0].parent_path().filename().string())).hasMatch());
    // The log line ends with the run folder and not the file name, written with the platform's own
    // separators.
    EXPECT_TRUE(line.endsWith(QDir::toNativeSeparators(QString::fromStdString(written[0].parent_path().string()))));
    PointCloud copy;
    std::string error;
    ASSERT_TRUE(copy.load(written[0], std::numeric_limits<std::uint64_t>::max(), f.scene().transform, error)) << error;
    // The counts must agree before the loop below, because record i of the copy is compared with
    // resident point i.
    ASSERT_EQ(copy.points.size(), before.size());
    // A record takes the class of the first resident point at its exact
    // position, so only a point that repeats an earlier one may differ.
    std::map<std::tuple<float, float, float>, std::uint8_t> firstClass;
    std::uint64_t mismatched = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const Point& p = f.scene().points[i];
        // When the position is already in the map, emplace leaves the stored class alone and
        // returns it. If points 10 and 40 share a position with classes 5 and 3, both records are
        // expected to hold 5, and record 40 adds one to mismatched.
        const auto first = firstClass.emplace(std::make_tuple(p.x, p.y, p.z), p.classification).first->second;
        EXPECT_EQ(copy.points[i].classification, first) << "record " << i;
        mismatched += copy.points[i].classification != p.classification;
    }
    // The plot may contain a few repeated positions. The small limit keeps the first-point rule
    // from hiding a copy whose classes are wrong on a larger scale.
    EXPECT_LE(mismatched, 5u);
}

TEST(GeometryVoxelRun, VoxelMetricsThroughTheToolRunner)
{
    TARVIK_REQUIRE_SHARED_FILE(source, "MixedConifer.laz");
    GeometryFixture f;
    ASSERT_TRUE(loadMixedConifer(f, source));
    test::TempDir project;
    // The node gets no output directory on this route, so the project folder decides where the
    // table goes: Products, then the tool name, then a time-stamped folder.
    f.window.projectFolderPath = QString::fromStdString(project.path().string());
    // Needed before the call below, which finds the tool by its name.
    tarvikInstallGeometryVoxelTools();

    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Voxel Metrics"), false, false));
    // Handed over before the common prelude: no start or end line.
    EXPECT_TRUE(f.firstStarting(QStringLiteral("TOOL START")).isEmpty());
    EXPECT_TRUE(f.firstStarting(QStringLiteral("TOOL END")).isEmpty());

    const std::vector<fs::path> written = filesUnder(project.path() / "Products" / "Voxel Metrics");
    ASSERT_EQ(written.size(), 1u) << "only the finished table, no temporary file";
    EXPECT_EQ(written[0].filename(), "voxel_metrics.csv");
    EXPECT_TRUE(kStampFolder.match(QString::fromStdString(written[0].parent_path().filename().string())).hasMatch());
    std::ifstream csv(written[0]);
    std::string header;
    std::getline(csv, header);
    EXPECT_TRUE(header.starts_with("ix,iy,iz,center_x,center_y,center_z,size_xy,size_z,count")) << header;
    std::uint64_t rows = 0;
    // The header has already been taken from the stream, so this counts data rows, one for each
    // occupied voxel. The log line, the layer name and the array sizes below are checked against
    // this number.
    for (std::string row; std::getline(csv, row);)
        ++rows;
    // 90 x 90 x 32 m at 2 x 2 x 1 m voxels: thousands of occupied cells.
    EXPECT_GT(rows, 2000u);
    RecordProperty("occupied_voxels", static_cast<int>(rows));
    EXPECT_TRUE(f.logged(QStringLiteral("Voxel Metrics: %1 occupied cells. Full CSV: %2. 3D includes all qualifying "
                                        "occupied cells.")
                             .arg(rows)
                             .arg(QString::fromStdString(written[0].string()))));
    EXPECT_EQ(f.window.statusLabel->text(), QStringLiteral("Voxel Metrics complete"));

    // The 3D layer holds every voxel as a coloured box; a second run replaces it.
    ASSERT_EQ(f.scene().vectors.size(), 1u);
    const VectorLayerRecord& layer = f.scene().vectors[0];
    EXPECT_EQ(layer.name, QStringLiteral("Voxel Metrics (%1 cubes)").arg(rows));
    // A box takes nine floats: the low corner in 0 to 2, the high corner in 3 to 5 and the colour
    // in 6 to 8. The array must hold whole groups of nine, or later boxes would be read out of
    // step.
    EXPECT_EQ(layer.voxelBoxes.size(), rows * 9);
    EXPECT_EQ(layer.colorAttribute, QStringLiteral("voxel_class"));
    EXPECT_TRUE(layer.categorical);
    EXPECT_FALSE(layer.visible2d);
    ASSERT_EQ(layer.attributeArrays.count(QStringLiteral("count")), 1u);
    // Attribute arrays run parallel to the boxes, so value i belongs to the box that starts at
    // float 9 * i.
    EXPECT_EQ(layer.attributeArrays.at(QStringLiteral("count")).size(), rows);
    const float* box = layer.voxelBoxes.data();
    EXPECT_FLOAT_EQ(box[3] - box[0], 2.0f);
    EXPECT_FLOAT_EQ(box[5] - box[2], 1.0f);
    // A sum above zero shows that a colour was filled in, since an untouched box would be black.
    EXPECT_GT(box[6] + box[7] + box[8], 0.0f);

    ASSERT_TRUE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Voxel Metrics"), false, false));
    EXPECT_EQ(f.scene().vectors.size(), 1u);
}

// Runs the tool on scenes it must refuse and checks that a refusal leaves nothing behind: one
// message box, the same text in the log, no file and unchanged classes. The last part covers the
// workflow exception to the partial data check.
TEST(GeometryVoxelRun, InputGuardsStopBeforeAnyChange)
{
    struct Case {
        const char* name;
        WorkflowTaskType type;
        // Puts a fresh fixture into the state that should be refused. Each case gets its own
        // window, so flags set by one do not carry into the next.
        std::function<void(GeometryFixture&)> scene;
        QString message;
    };
    const Case cases[] = {
        {"no points", WorkflowTaskType::VoxelMetrics, [](GeometryFixture&) {},
         QStringLiteral("Load a point cloud first")},
        {"partly resident", WorkflowTaskType::VoxelMetrics,
         [](GeometryFixture& f) {
             syntheticPlot(f, true);
             // 400 resident points against a total of 1000 make the cloud count as partly loaded.
             f.scene().point_total = 1000;
         },
         QStringLiteral("Complete source points are required. Use Catalog for this dataset.")},
        {"streamed", WorkflowTaskType::Classification,
         [](GeometryFixture& f) {
             syntheticPlot(f, true);
             f.scene().streaming = true;
         },
         QStringLiteral("Complete source points are required. Use Catalog for this dataset.")},
        {"heights without elevations", WorkflowTaskType::Classification,
         [](GeometryFixture& f) {
             syntheticPlot(f, true);
             f.scene().set_vertical_domain_hag(true);
             f.scene().heightAboveGroundCloud = true;
             // The cloud is marked as heights above ground, yet only 10 original elevations go
             // with its 400 points, so elevations cannot be given back to all of them.
             f.scene().pointElevations.assign(10, 0.0f);
         },
         QStringLiteral("Original elevation coordinates are unavailable; reload the source cloud")},
        {"no DTM", WorkflowTaskType::Classification, [](GeometryFixture& f) { syntheticPlot(f, false); },
         QStringLiteral("Run Ground Filtering and DTM first, or load a matching DTM and ground-classified cloud.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeometryFixture f;
        c.scene(f);
        const std::vector<Point> before = f.scene().points;
        test::TempDir out;
        WorkflowNode node;
        node.type = c.type;
        node.output_directory = out.path().string();
        // With an output directory and save mode 1 set, a classification run that got past its
        // check would leave a file for the test to find.
        node.node_settings = R"({"save_mode":1})";
        // The answerer has to exist before the run starts, because the message box blocks the call
        // until something presses its button.
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikRunGeometryVoxelTool(f.window, node, false, {}));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("ALS processing"));
        EXPECT_EQ(answer.seen()[0].text, c.message);
        EXPECT_TRUE(f.logged(c.message));
        EXPECT_TRUE(filesUnder(out.path()).empty());
        ASSERT_EQ(f.scene().points.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i)
            ASSERT_EQ(f.scene().points[i].classification, before[i].classification);
    }

    // A workflow run holds the complete data itself; the partial guard stands aside.
    GeometryFixture f;
    syntheticPlot(f, true);
    f.scene().point_total = 1000;
    f.window.workflowRunning = true;
    WorkflowNode node = tarvikGeometryVoxelNode(QStringLiteral("Voxel Metrics"));
    test::TempDir out;
    node.output_directory = out.path().string();
    // Turning off the final product stops the 3D layer but not the table, which is why one file
    // and no vector layer are expected below.
    node.show_final_product = false;
    EXPECT_TRUE(tarvikRunGeometryVoxelTool(f.window, node, false, {}));
    EXPECT_EQ(filesUnder(out.path()).size(), 1u);
    EXPECT_TRUE(f.scene().vectors.empty());
}

TEST(GeometryVoxelRun, SaveModesInMemoryAndRefusedOverwrite)
{
    GeometryFixture f;
    syntheticPlot(f, true);
    test::TempDir out;
    // A folder inside the temporary one that does not exist yet, so that its absence later proves
    // mode 0 created nothing.
    const fs::path folder = out.path() / "classified";

    // Save mode 2 asks first, even without a dialog; No ends the run silently.
    WorkflowNode node = tarvikGeometryVoxelNode(QStringLiteral("Classification"));
    node.output_directory = folder.string();
    node.node_settings = R"({"save_mode":2,"cell":2.0})";
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::No);
        EXPECT_FALSE(tarvikRunGeometryVoxelTool(f.window, node, false, {}));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Overwrite classification sources"));
        // The answerer records the button names joined by a bar, so one bar means two buttons.
        EXPECT_EQ(answer.seen()[0].buttons.count(QLatin1Char('|')), 1);
    }
    EXPECT_TRUE(f.firstStarting(QStringLiteral("Classification:")).isEmpty());
    {
        // Unattended (a self-check, a scripted job): no box waits for an
        // answer; the sources stay as they are.
        test::ModalAnswerer answer;
        // The flag is reset right after the call so that the later runs in this test are ordinary
        // attended ones.
        f.window.unattended = true;
        EXPECT_FALSE(tarvikRunGeometryVoxelTool(f.window, node, false, {}));
        f.window.unattended = false;
        EXPECT_TRUE(answer.seen().empty());
        EXPECT_FALSE(f.firstStarting(QStringLiteral("Overwrite classification sources: not confirmed in an unattended "
                                                    "run"))
                         .isEmpty());
    }
    EXPECT_TRUE(f.firstStarting(QStringLiteral("Classification:")).isEmpty());

    // Save mode 0 writes nothing and creates no folder.
    node.node_settings = R"({"save_mode":0})";
    node.show_final_product = false;
    const int modeBefore = f.scene().colorMode;
    ASSERT_TRUE(tarvikRunGeometryVoxelTool(f.window, node, false, {}));
    EXPECT_FALSE(fs::exists(folder));
    const QString line = f.firstStarting(QStringLiteral("Classification:"));
    EXPECT_TRUE(line.endsWith(QStringLiteral("Save result: in memory only"))) << line.toStdString();
    // 300 is the 400 points of the plot less the 10 x 10 raised block.
    EXPECT_TRUE(line.startsWith(QStringLiteral("Classification: ground=300,"))) << line.toStdString();
    EXPECT_EQ(f.scene().colorMode, modeBefore);

    // Text that is not JSON and a mode stored as a string both give 0. Unclear settings thus lead
    // to the mode that writes no file and not to one that overwrites the sources.
    EXPECT_EQ(tarvikGeometrySaveMode("not json"), 0);
    EXPECT_EQ(tarvikGeometrySaveMode(R"({"save_mode":"2"})"), 0);
    EXPECT_EQ(tarvikGeometrySaveMode(R"({"save_mode":1})"), 1);
}

TEST(GeometryVoxelRun, RunFolderFollowsNodeAndProject)
{
    GeometryFixture f;
    WorkflowNode node = tarvikGeometryVoxelNode(QStringLiteral("Voxel Metrics"));
    // Only the returned text is checked here, so the paths need not exist on the machine running
    // the test.
    f.window.projectFolderPath = QStringLiteral("/data/project");
    QString folder = tarvikGeometryRunFolder(f.window, node);
    EXPECT_TRUE(folder.startsWith(QStringLiteral("/data/project/Products/Voxel Metrics/"))) << folder.toStdString();
    EXPECT_TRUE(kStampFolder.match(QFileInfo(folder).fileName()).hasMatch());
    node.output_directory = "/data/out";
    folder = tarvikGeometryRunFolder(f.window, node);
    // The node's own directory wins over the project, and the stamped folder sits directly in it,
    // without the Products and tool name levels.
    EXPECT_EQ(QFileInfo(folder).path(), QStringLiteral("/data/out"));
    f.window.projectFolderPath.clear();
    node.output_directory.clear();
    // With neither a directory nor a project the folder falls back to the current working
    // directory.
    EXPECT_TRUE(tarvikGeometryRunFolder(f.window, node).startsWith(QDir::currentPath() + QStringLiteral("/Products/")));
}

TEST(GeometryVoxelRun, InteractivePageWritesTheNode)
{
    GeometryFixture f;
    syntheticPlot(f, true);
    test::TempDir out;
    WorkflowNode node = tarvikGeometryVoxelNode(QStringLiteral("Classification"));
    node.node_settings = R"({"groups":["keep"]})";
    QStringList checked;
    test::ModalAnswerer answer;
    // Queued now and run later, while the page is open inside the tool call. What it types reaches
    // the node when OK is pressed.
    answer.then([&](QWidget& w) {
        auto* mode = w.findChild<QComboBox*>(QStringLiteral("ClassificationSaveMode"));
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(mode->count(), 3);
        EXPECT_EQ(mode->itemText(2), QStringLiteral("Overwrite original files (keep backup)"));
        auto* outputEdit = w.findChild<QLineEdit*>(QStringLiteral("GeometryVoxelOutputDirectory"));
        ASSERT_NE(outputEdit, nullptr);
        // The page opens in mode 0, which writes nothing, so the folder field is off until a
        // saving mode is chosen.
        EXPECT_FALSE(outputEdit->isEnabled());
        mode->setCurrentIndex(1);
        EXPECT_TRUE(outputEdit->isEnabled());
        // The trailing blanks are there to be trimmed; the node's directory is compared with the
        // plain path below.
        outputEdit->setText(QString::fromStdString(out.path().string()) + QStringLiteral("  "));
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    // The resolver sees the page's checked files.
    const CheckedInputResolver resolver = [&checked](const QStringList& files) {
        checked = files;
        return false;
    };
    EXPECT_FALSE(tarvikRunGeometryVoxelTool(f.window, node, true, resolver));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Classification"));
    EXPECT_EQ(checked, QStringList{QStringLiteral("/nonexistent/plot.las")});
    EXPECT_EQ(tarvikGeometrySaveMode(node.node_settings), 1);
    // The page writes the node's whole settings text: keys it does not show are gone.
    EXPECT_EQ(node.node_settings.find("\"groups\""), std::string::npos) << node.node_settings;
    // The node held no cell size, so this is the page's default being written out.
    EXPECT_NE(node.node_settings.find("\"cell\":2"), std::string::npos);
    EXPECT_EQ(node.output_directory, out.path().string());

    // Cancelling the page ends the run without a message.
    test::ModalAnswerer cancel;
    cancel.reject();
    EXPECT_FALSE(tarvikRunGeometryVoxelTool(f.window, node, true, {}));
    EXPECT_EQ(cancel.seen().size(), 1u);
    // The log is shared by both runs, so this also shows that the resolver's refusal ended
    // quietly.
    EXPECT_TRUE(f.log.isEmpty());
}

// Text that does not parse gives an empty object, and a lookup then returns its fallback. Several
// checks therefore pass the opposite of the expected value as the fallback, so that a missing key
// fails.
QJsonObject nodeJson(const WorkflowNode& node)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(node.node_settings)).object();
}

// Finds the attribute by the text in its first column and uses the aggregation code as the child
// row: 0 dominant, 1 mean, 2 minimum, 3 maximum, 4 standard deviation. An unknown attribute or a
// row out of range gives null, so callers check the pointer before they use it.
QTreeWidgetItem* aggregationItem(QTreeWidget& tree, const QString& attributeText, int code)
{
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        if (tree.topLevelItem(i)->text(0) == attributeText)
            return tree.topLevelItem(i)->child(code);
    return nullptr;
}

TEST(GeometryVoxelPage, PresetsOutputNamesAndOfferedAttributes)
{
    // Class filter presets both ways; custom codes keep order and repeats.
    EXPECT_EQ(voxelClassPresetIndex({5, 3, 4}), 2);
    EXPECT_EQ(voxelClassPresetIndex({}), 0);
    EXPECT_EQ(voxelClassPresetIndex({2}), 1);
    EXPECT_EQ(voxelClassPresetIndex({4, 2}), 4);
    EXPECT_EQ(voxelClassPresetClasses(3), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_TRUE(voxelClassPresetClasses(4).empty());
    // The x is not a number and 300 does not fit an 8-bit class, so both are dropped and 2, 3, 2
    // remain.
    EXPECT_EQ(voxelCustomClasses(QStringLiteral(" 2, x ,300 ,3 , 2")), (std::vector<int>{2, 3, 2}));

    // Names are lowercased, and runs of other characters become one underscore, with none left at
    // the ends. A name starting with a digit gets the prefix attribute_, so the fourth row becomes
    // attribute_2nd_return_height plus _max. An empty name leaves just the prefix, and adding _min
    // gives the double underscore. The dominant tree ID has a fixed name of its own.
    const std::tuple<const char*, int, const char*> names[] = {
        {"TreeID", 0, "dominant_tree_id"},
        {"TreeID", 1, "treeid_mean"},
        {"Intensity", 1, "intensity_mean"},
        {" 2nd Return-Height ", 3, "attribute_2nd_return_height_max"},
        {"a--b", 4, "a_b_sd"},
        {"", 2, "attribute__min"},
    };
    for (const auto& [attribute, code, output] : names)
        EXPECT_EQ(voxelAttributeOutputName(QString::fromUtf8(attribute), code), QString::fromUtf8(output))
            << attribute << " " << code;

    const QStringList offered =
        voxelAggregationAttributes({QStringLiteral("intensity"), QString(), QStringLiteral("treeID_ext"),
                                    QStringLiteral("Amplitude")});
    // Thirteen built-in attributes plus two new ones. The lower-case intensity repeats a built-in
    // name and the empty string is skipped, while treeID_ext is a different name from TreeID and
    // stays.
    EXPECT_EQ(offered.size(), 15);
    EXPECT_EQ(offered.front(), QStringLiteral("TreeID"));
    EXPECT_EQ(offered.mid(13), (QStringList{QStringLiteral("treeID_ext"), QStringLiteral("Amplitude")}));
}

TEST(GeometryVoxelPage, VoxelPageWritesEverySettingItShows)
{
    // An empty node opens on the defaults; OK writes them.
    {
        WorkflowNode node = tarvikGeometryVoxelNode(QStringLiteral("Voxel Metrics"));
        node.node_settings.clear();
        test::ModalAnswerer answer;
        answer.then([](QWidget& page) {
            auto* preset = page.findChild<QComboBox*>(QStringLiteral("VoxelClassFilter"));
            auto* colour = page.findChild<QComboBox*>(QStringLiteral("VoxelColourAttribute"));
            auto* palette = page.findChild<QComboBox*>(QStringLiteral("VoxelColourPalette"));
            auto* categorical = page.findChild<QCheckBox*>(QStringLiteral("VoxelCategoricalColours"));
            ASSERT_TRUE(preset && colour && palette && categorical);
            EXPECT_EQ(preset->currentText(), QStringLiteral("All classes"));
            EXPECT_EQ(colour->currentText(), QStringLiteral("count"));
            EXPECT_EQ(palette->currentText(), QStringLiteral("Height"));
            EXPECT_EQ(palette->count(), 31);
            EXPECT_FALSE(categorical->isChecked());
            // Standalone: no workflow controls.
            EXPECT_EQ(page.findChild<QCheckBox*>(QStringLiteral("WorkflowNodeEnabled")), nullptr);
            EXPECT_EQ(page.findChild<QCheckBox*>(QStringLiteral("VoxelCatalogTileCsv")), nullptr);
            test::ModalAnswerer::press(page, QDialogButtonBox::Ok);
        });
        ASSERT_TRUE(tarvikConfigureGeometryVoxels(nullptr, node, nullptr, {}));
        const QJsonObject json = nodeJson(node);
        EXPECT_TRUE(json.value(QStringLiteral("allowed_classes")).toArray().isEmpty());
        EXPECT_TRUE(json.value(QStringLiteral("groups")).toArray().isEmpty());
        // The page did not show this box, yet the key is written as true. The false fallback makes
        // a missing key fail.
        EXPECT_TRUE(json.value(QStringLiteral("export_catalog_tile_csv")).toBool(false));
        EXPECT_EQ(json.value(QStringLiteral("xy")).toDouble(), 2.0);
        EXPECT_EQ(json.value(QStringLiteral("minimum_height")).toDouble(), -10000.0);
        EXPECT_EQ(json.value(QStringLiteral("attribute")).toString(), QStringLiteral("count"));
        EXPECT_EQ(json.value(QStringLiteral("palette")).toInt(), 14);
        EXPECT_TRUE(json.value(QStringLiteral("attribute_metrics")).toArray().isEmpty());
        EXPECT_TRUE(json.value(QStringLiteral("selected_metrics")).toArray().contains(QStringLiteral("z_mean")));
        EXPECT_FALSE(json.value(QStringLiteral("selected_metrics")).toArray().contains(QStringLiteral("linearity")));
    }

    // Stored classes, an Extra Bytes column aggregated and used as colour,
    // custom classes typed; as a workflow node with its own two boxes.
    WorkflowNode node = tarvikGeometryVoxelNode(QStringLiteral("Voxel Metrics"));
    node.enabled = true;
    node.node_settings =
        R"({"allowed_classes":[4,2],"export_catalog_tile_csv":false,"palette":3,"reverse":true,"unknown":1})";
    test::ModalAnswerer answer;
    answer.then([](QWidget& page) {
        auto* preset = page.findChild<QComboBox*>(QStringLiteral("VoxelClassFilter"));
        auto* custom = page.findChild<QLineEdit*>(QStringLiteral("VoxelCustomClasses"));
        auto* tree = page.findChild<QTreeWidget*>(QStringLiteral("VoxelPointAttributeSelection"));
        auto* colour = page.findChild<QComboBox*>(QStringLiteral("VoxelColourAttribute"));
        auto* palette = page.findChild<QComboBox*>(QStringLiteral("VoxelColourPalette"));
        auto* reverse = page.findChild<QCheckBox*>(QStringLiteral("VoxelReversePalette"));
        auto* categorical = page.findChild<QCheckBox*>(QStringLiteral("VoxelCategoricalColours"));
        auto* enabled = page.findChild<QCheckBox*>(QStringLiteral("WorkflowNodeEnabled"));
        auto* tiles = page.findChild<QCheckBox*>(QStringLiteral("VoxelCatalogTileCsv"));
        ASSERT_TRUE(preset && custom && tree && colour && palette && reverse && categorical && enabled && tiles);
        EXPECT_EQ(preset->currentIndex(), 4);
        EXPECT_EQ(custom->text(), QStringLiteral("4,2"));
        EXPECT_TRUE(custom->isEnabled());
        // Moves to a preset and back to show that the custom field follows the choice in both
        // directions.
        preset->setCurrentIndex(2);
        EXPECT_FALSE(custom->isEnabled());
        preset->setCurrentIndex(4);
        custom->setText(QStringLiteral("2, x ,300, 3,2"));
        EXPECT_FALSE(tiles->isChecked());
        EXPECT_TRUE(reverse->isChecked());
        // The Extra Bytes column is offered once, beside the LAS fields.
        QTreeWidgetItem* height = aggregationItem(*tree, QStringLiteral(" 2nd Return-Height  (Extra Bytes)"), 3);
        ASSERT_NE(height, nullptr);
        // Thirteen built-in attributes and one extra column. The intensity name passed in as well
        // adds no second entry.
        EXPECT_EQ(tree->topLevelItemCount(), 14);
        height->setCheckState(0, Qt::Checked);
        QTreeWidgetItem* dominant = aggregationItem(*tree, QStringLiteral("Tree ID (generated or imported)"), 0);
        ASSERT_NE(dominant, nullptr);
        dominant->setCheckState(0, Qt::Checked);
        // The checked outputs join the colour list; a dominant value is a category.
        EXPECT_GE(colour->findText(QStringLiteral("attribute_2nd_return_height_max")), 0);
        // The colour entry exists only after its aggregation has been ticked, so the boxes above
        // must be set first. Choosing it turns on category colours and locks the palette; the
        // maximum chosen next undoes both.
        colour->setCurrentIndex(colour->findText(QStringLiteral("dominant_tree_id")));
        EXPECT_TRUE(categorical->isChecked());
        EXPECT_FALSE(palette->isEnabled());
        colour->setCurrentIndex(colour->findText(QStringLiteral("attribute_2nd_return_height_max")));
        EXPECT_FALSE(categorical->isChecked());
        EXPECT_TRUE(palette->isEnabled());
        enabled->setChecked(false);
        test::ModalAnswerer::press(page, QDialogButtonBox::Ok);
    });
    // The last argument opens the page as a workflow node, which adds the enabled box and the tile
    // table box. The names passed before it are the extra point columns on offer.
    ASSERT_TRUE(tarvikConfigureGeometryVoxels(nullptr, node, nullptr,
                                              {QStringLiteral("intensity"), QStringLiteral(" 2nd Return-Height ")},
                                              true));
    EXPECT_FALSE(node.enabled);
    const QJsonObject json = nodeJson(node);
    EXPECT_FALSE(json.contains(QStringLiteral("unknown")));
    EXPECT_EQ(json.value(QStringLiteral("allowed_classes")).toArray(), (QJsonArray{2, 3, 2}));
    EXPECT_EQ(json.value(QStringLiteral("attribute")).toString(), QStringLiteral("attribute_2nd_return_height_max"));
    EXPECT_FALSE(json.value(QStringLiteral("categorical")).toBool(true));
    EXPECT_EQ(json.value(QStringLiteral("palette")).toInt(), 3);
    // What the engine reads back.
    const VoxelMetricSettings read = parse_voxel_metric_settings(node.node_settings);
    ASSERT_EQ(read.attribute_metrics.size(), 2u);
    // The outputs follow the order of the tree and not of the clicks: Tree ID was ticked second
    // but comes first.
    EXPECT_EQ(read.attribute_metrics[0].source, "TreeID");
    EXPECT_EQ(read.attribute_metrics[0].output, "dominant_tree_id");
    // The source keeps its blanks and capitals because it names the column in the data; the output
    // name is the tidied form.
    EXPECT_EQ(read.attribute_metrics[1].source, " 2nd Return-Height ");
    EXPECT_EQ(read.attribute_metrics[1].aggregation, 3);
    EXPECT_EQ(read.allowed_classes, (std::vector<std::uint8_t>{2, 3, 2}));
    EXPECT_TRUE(read.reverse);
    const bool tileCsv = json.value(QStringLiteral("export_catalog_tile_csv")).toBool(true);
    EXPECT_FALSE(tileCsv);

    // Reopened, the choice shows again.
    test::ModalAnswerer again;
    again.then([](QWidget& page) {
        auto* tree = page.findChild<QTreeWidget*>(QStringLiteral("VoxelPointAttributeSelection"));
        auto* colour = page.findChild<QComboBox*>(QStringLiteral("VoxelColourAttribute"));
        ASSERT_TRUE(tree && colour);
        QTreeWidgetItem* height = aggregationItem(*tree, QStringLiteral(" 2nd Return-Height  (Extra Bytes)"), 3);
        ASSERT_NE(height, nullptr);
        EXPECT_EQ(height->checkState(0), Qt::Checked);
        EXPECT_EQ(colour->currentText(), QStringLiteral("attribute_2nd_return_height_max"));
        test::ModalAnswerer::press(page, QDialogButtonBox::Cancel);
    });
    const std::string before = node.node_settings;
    EXPECT_FALSE(tarvikConfigureGeometryVoxels(nullptr, node, nullptr, {QStringLiteral(" 2nd Return-Height ")}, true));
    // Cancel must leave the text as it was, character for character, and not write it out again
    // from the controls.
    EXPECT_EQ(node.node_settings, before);
}

TEST(GeometryVoxelPage, TheWorkflowEditorOpensThePageForItsNodes)
{
    TarvikMainWindow window;
    TarvikFlowEditor editor;
    window.workflowEditor = &editor;
    tarvikInstallWorkflowRun(window);
    // Supplies the extra column names that the page should offer, in place of names from a loaded
    // cloud.
    editor.pointAttributesCallback = [] { return QStringList{QStringLiteral("Amplitude")}; };
    editor.newWorkflow();
    const std::uint32_t voxel = editor.graph.add_node(WorkflowTaskType::VoxelMetrics, 0, 0);
    const std::uint32_t classes = editor.graph.add_node(WorkflowTaskType::Classification, 0, 300);
    // The nodes were added straight to the graph, so the canvas has to be rebuilt to take them in
    // before a double click is sent.
    editor.canvas()->rebuildScene();
    // Starts from a state other than 0 so that the reset expected after editing can be seen.
    editor.graph.find_node(voxel)->run_state = 3;

    test::ModalAnswerer answer;
    answer.then([](QWidget& page) {
        auto* tree = page.findChild<QTreeWidget*>(QStringLiteral("VoxelPointAttributeSelection"));
        ASSERT_NE(tree, nullptr);
        EXPECT_NE(aggregationItem(*tree, QStringLiteral("Amplitude (Extra Bytes)"), 1), nullptr);
        EXPECT_NE(page.findChild<QCheckBox*>(QStringLiteral("WorkflowNodeEnabled")), nullptr);
        EXPECT_NE(page.findChild<QCheckBox*>(QStringLiteral("VoxelCatalogTileCsv")), nullptr);
        test::ModalAnswerer::press(page, QDialogButtonBox::Ok);
    });
    // The call returns after the page has closed, so the checks below already see the edited node.
    editor.canvas()->onNodeDoubleClicked(voxel);
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Voxel Metrics"));
    EXPECT_TRUE(editor.graph.find_node(voxel)->modified);
    EXPECT_EQ(editor.graph.find_node(voxel)->run_state, 0);
    EXPECT_NE(editor.graph.find_node(voxel)->node_settings.find("\"xy\""), std::string::npos);

    test::ModalAnswerer cancel;
    cancel.reject();
    editor.canvas()->onNodeDoubleClicked(classes);
    ASSERT_EQ(cancel.seen().size(), 1u);
    EXPECT_EQ(cancel.seen()[0].title, QStringLiteral("Classification"));
    // A cancelled page must not mark the node as modified, since nothing in it changed.
    EXPECT_FALSE(editor.graph.find_node(classes)->modified);
    // The editor is declared after the window and so is destroyed first. Clearing the pointer
    // keeps the window from holding a dead editor while it is torn down.
    window.workflowEditor = nullptr;
}

// Covers the ways a background job can end early: its own error, a progress receiver that throws,
// and the Cancel button. Each block records a failure if the call returns normally, because here
// every ending must arrive as an exception.
TEST(GeometryBackground, ErrorsCancelAndForward)
{
    QWidget parent;
    // The job's own error comes back unchanged.
    try {
        geometry_background(&parent, QStringLiteral("Voxel Metrics"),
                            [](const ToolProgress&) { throw std::runtime_error("engine failed"); });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "engine failed");
    }

    // A forward that throws cancels: a job that reports again gets the
    // in-memory message; one that never reports again ends as "Cancelled".
    std::vector<int> seen;
    const ToolProgress throwingForward = [&seen](int percent, const std::string&) {
        // Recorded before the throw, so the list shows that the receiver was reached even though
        // it stops the job.
        seen.push_back(percent);
        if (percent >= 10)
            throw std::runtime_error("stop");
    };
    try {
        geometry_background(
            &parent, QStringLiteral("Classification"),
            [](const ToolProgress& progress) {
                // At most 400 steps of 10 ms, about 4 seconds. If the cancel were not noticed, the
                // job would finish and the test would fail instead of hanging.
                for (int i = 0; i < 400; ++i) {
                    progress(10, "working");
                    std::this_thread::sleep_for(10ms);
                }
            },
            throwingForward);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled; no in-memory changes committed");
    }
    EXPECT_FALSE(seen.empty());

    // Shared by the job and the receiver, which may run on different threads, so it has to be
    // atomic.
    std::atomic<bool> quiet{false};
    try {
        geometry_background(
            &parent, QStringLiteral("Classification"),
            [&quiet](const ToolProgress& progress) {
                progress(20, "once");
                // The job waits until the receiver has run and then returns without reporting
                // again. It never meets the cancel itself, so the shorter message must come from
                // geometry_background after the job has ended.
                while (!quiet.load())
                    std::this_thread::sleep_for(5ms);
            },
            [&quiet](int, const std::string&) {
                quiet.store(true);
                throw std::runtime_error("stop");
            });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled");
    }

    // The Cancel button does the same.
    test::ModalAnswerer answer;
    answer.then([](QWidget& w) {
        EXPECT_NE(qobject_cast<QProgressDialog*>(&w), nullptr);
        // The button is looked up by its text among the dialog's children, as the test has no
        // object name for it.
        for (QPushButton* b : w.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Cancel"))
                b->click();
    });
    try {
        geometry_background(&parent, QStringLiteral("Voxel Metrics"), [](const ToolProgress& progress) {
            // Up to 10 seconds of work gives the answerer time to find the dialog. The percentage
            // runs from 0 to 99, so the job does not report itself finished before the click.
            for (int i = 0; i < 1000; ++i) {
                progress(i / 10, "voxels");
                std::this_thread::sleep_for(10ms);
            }
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled; no in-memory changes committed");
    }
    EXPECT_EQ(answer.seen().size(), 1u);
}

TEST(VoxelLayer, ColoursAndReplacement)
{
    EXPECT_EQ(voxelClassColor(5.0), QColor(20, 110, 35));
    EXPECT_EQ(voxelClassColor(1.0), QColor(150, 150, 150));
    const QColor other = voxelClassColor(7.0);
    // The expected hue is the fractional part of 7 x 0.618034 = 4.32624. Classes 5 and 1 above
    // have fixed colours instead.
    EXPECT_NEAR(other.hsvHueF(), 0.32624, 1e-3);
    EXPECT_NEAR(other.hsvSaturationF(), 0.65, 1e-2);

    VoxelMetricSettings settings;
    // A number that matches no metric, to show that the layer falls back to colouring by z_max.
    settings.metric = 999;
    EXPECT_EQ(makeVoxelLayer(settings, QStringLiteral("V")).colorAttribute, QStringLiteral("z_max"));

    // A continuous attribute whose values are all equal takes the middle of the
    // ramp; a NaN is grey.
    VectorLayerRecord layer;
    // 18 floats are two boxes of nine. Float 6 is the red of the first box and float 15, which is
    // 9 + 6, the red of the second.
    layer.voxelBoxes.assign(18, 0.0f);
    layer.colorAttribute = QStringLiteral("z_mean");
    // The NaN must be left out of the value range. The range is then 3 to 3 with no width, and the
    // first box takes position 0.5 on the ramp.
    layer.attributeArrays[layer.colorAttribute] = {3.0, std::numeric_limits<double>::quiet_NaN()};
    recolorVoxelLayer(layer);
    const QColor mid = tarvikRampColor(0.5, layer.palette, false);
    EXPECT_FLOAT_EQ(layer.voxelBoxes[6], static_cast<float>(mid.redF()));
    EXPECT_FLOAT_EQ(layer.voxelBoxes[15], 128.0f / 255.0f);

    // Too few points in every voxel: no box, no array, and the colour falls
    // back to the voxel class.
    VoxelAccumulatorMap voxels;
    VoxelAccumulator a;
    a.count = 1;
    voxels[a.key] = a;
    // The voxel holds one point and two are required, so it is skipped and the fill reports 0
    // boxes.
    settings.points = 2;
    VectorLayerRecord empty = makeVoxelLayer(settings, QStringLiteral("Voxel Metrics"));
    EXPECT_EQ(fillVoxelLayerBoxes(empty, voxels, settings, PointCloudLoadTransform{}), 0u);
    EXPECT_TRUE(empty.attributeArrays.empty());

    QtSceneModel scene;
    // Only the first name is the wanted title followed by a cube count. The other two differ by
    // one character or by letter case, and must survive the replacement.
    for (const char* name : {"Voxel Metrics (10 cubes)", "Voxel Metrics2 (10 cubes)", "Voxel metrics (10 cubes)"}) {
        VectorLayerRecord v;
        v.name = QString::fromLatin1(name);
        scene.vectors.push_back(v);
    }
    addOrReplaceVoxelLayer(scene, std::move(empty), QStringLiteral("Voxel Metrics"), 0);
    ASSERT_EQ(scene.vectors.size(), 3u);
    // The old layer is removed and the new one goes to the end, so the two survivors move up and
    // keep their order.
    EXPECT_EQ(scene.vectors[0].name, QStringLiteral("Voxel Metrics2 (10 cubes)"));
    EXPECT_EQ(scene.vectors[1].name, QStringLiteral("Voxel metrics (10 cubes)"));
    EXPECT_EQ(scene.vectors[2].name, QStringLiteral("Voxel Metrics (0 cubes)"));
    EXPECT_EQ(scene.vectors[2].colorAttribute, QStringLiteral("voxel_class"));
    EXPECT_TRUE(scene.vectors[2].categorical);
}

} // namespace
} // namespace tarvik
