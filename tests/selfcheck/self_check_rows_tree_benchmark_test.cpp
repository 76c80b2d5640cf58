// The UI regression run's tree benchmark mode and its two groups on real data
// named by the environment, run on copies of the real sample clouds: the
// timings log of every mode, the shared inputs a "prepare" run leaves for the
// tree-only modes, the failures that end a run, the large-data timings with
// their clip layer and layer toggles, and the real-project reproduction that
// works in a scratch copy and leaves the original project untouched.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog/stage_files.h"
#include "desktop/desktop_startup.h"
#include "editor/flow_editor.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "selfcheck/ui_regression_real_data_groups.h"
#include "selfcheck/ui_regression_run.h"
#include "self_check_rows_support.h"
#include "support/test_support.h"
#include "window/main_window.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::qpath;
using test::runRowInProcess;

// Sets the variables for the life of the object and unsets them after.
class Environment {
public:
    explicit Environment(std::vector<std::pair<const char*, QString>> values) : values_(std::move(values))
    {
        for (const auto& [name, value] : values_)
            qputenv(name, value.toUtf8());
    }
    ~Environment()
    {
        for (const auto& [name, value] : values_)
            qunsetenv(name);
    }

private:
    std::vector<std::pair<const char*, QString>> values_;
};

std::vector<QJsonObject> timings(const fs::path& folder)
{
    std::vector<QJsonObject> records;
    QFile file(qpath(folder / "timings.jsonl"));
    if (!file.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            records.push_back(QJsonDocument::fromJson(line).object());
    return records;
}

// "phase:start", "phase:end:ok|failed", "complete" or "failure:<error>" per record.
std::vector<std::string> outline(const std::vector<QJsonObject>& records)
{
    std::vector<std::string> out;
    for (const QJsonObject& r : records) {
        const QString event = r.value("event").toString();
        if (event == "start")
            out.push_back(r.value("phase").toString().toStdString() + ":start");
        else if (event == "end")
            out.push_back(r.value("phase").toString().toStdString() + (r.value("ok").toBool() ? ":ok" : ":failed"));
        else if (event == "failure")
            out.push_back("failure:" + r.value("error").toString().toStdString());
        else if (event == "complete")
            out.push_back("complete");
        else if (r.contains("export_error"))
            out.push_back("export_error");
    }
    return out;
}

// Only the end, failure and completion records.
std::vector<std::string> endings(const std::vector<QJsonObject>& records)
{
    std::vector<std::string> out;
    for (const std::string& line : outline(records))
        if (line.size() < 6 || line.compare(line.size() - 6, 6, ":start") != 0)
            out.push_back(line);
    return out;
}

const QJsonObject* endRecord(const std::vector<QJsonObject>& records, const QString& phase)
{
    for (const QJsonObject& r : records)
        if (r.value("event").toString() == "end" && r.value("phase").toString() == phase)
            return &r;
    return nullptr;
}

int runBenchmark(const QString& mode, int method, const fs::path& source, const fs::path& shared, const fs::path& out)
{
    const Environment env({{"TARVIK_TREE_BENCHMARK", mode},
                           {"TARVIK_TREE_METHOD", QString::number(method)},
                           {"TARVIK_TREE_SOURCE", qpath(source)},
                           {"TARVIK_TREE_SHARED", qpath(shared)}});
    return runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"), qpath(out)});
}

class TreeBenchmarkRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path mixed = test::shared_data_file("MixedConifer.las");
        if (mixed.empty())
            GTEST_SKIP() << "sample data file 'MixedConifer.las' not found (../shared/data is absent)";
        source = temp / "MixedConifer.las";
        fs::copy_file(mixed, source);
        shared = temp / "shared/inputs";
    }
    test::ScopedHome home;
    test::TempDir temp;
    fs::path source;
    fs::path shared;
};

// A "prepare" run leaves the shared inputs; the two tree-only modes read them
// back and time tree detection alone on the same points. The source copy is
// only read.
TEST_F(TreeBenchmarkRows, PrepareLeavesSharedInputsThatTreeOnlyModesReadBack)
{
    const std::string sourceBytes = test::read_text_file(source);
    ASSERT_EQ(runBenchmark("prepare", 0, source, shared, temp / "prepare"), 0);
    const std::vector<QJsonObject> prepared = timings(temp / "prepare");
    EXPECT_EQ(outline(prepared),
              (std::vector<std::string>{"load:start", "load:ok", "Ground Filtering:start", "Ground Filtering:ok",
                                        "DTM:start", "DTM:ok", "Height Normalization:start",
                                        "Height Normalization:ok", "CHM:start", "CHM:ok",
                                        "export_shared_inputs:start", "export_shared_inputs:ok", "complete"}));
    ASSERT_FALSE(prepared.empty());
    // Before any CHM the grid fields are those of the empty grid.
    const QJsonObject& first = prepared.front();
    EXPECT_EQ(first.value("mode").toString(), "prepare");
    EXPECT_EQ(first.value("chm_cols").toInt(-1), 0);
    EXPECT_EQ(first.value("chm_rows").toInt(-1), 0);
    EXPECT_EQ(first.value("chm_resolution").toDouble(), 1.0);
    EXPECT_EQ(first.value("trees").toInt(-1), 0);
    const QJsonObject* load = endRecord(prepared, "load");
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->value("points").toInteger(), 37657); // every point of the file, none thinned
    EXPECT_GE(load->value("seconds").toDouble(-1.0), 0.0);
    EXPECT_GE(load->value("max_ui_gap_ms").toDouble(-1.0), 0.0);
    const QJsonObject* chm = endRecord(prepared, "CHM");
    ASSERT_NE(chm, nullptr);
    EXPECT_GT(chm->value("chm_cols").toInt(), 0);
    EXPECT_GT(chm->value("chm_rows").toInt(), 0);
    for (const char* file : {"dtm.bin", "chm.bin", "points.bin", "elevation.bin", "normalized.las", "chm.tif"})
        EXPECT_TRUE(fs::is_regular_file(shared / file)) << file;
    std::vector<Point> points;
    EXPECT_TRUE(read_stage_points(shared / "points.bin", points, 37657));
    std::vector<float> elevations;
    EXPECT_TRUE(read_stage_floats(shared / "elevation.bin", elevations, 37657));
    EXPECT_FALSE(fs::exists(temp / "prepare/regression_results.txt"));

    ASSERT_EQ(runBenchmark("standalone", 0, source, shared, temp / "standalone"), 0);
    const std::vector<QJsonObject> standalone = timings(temp / "standalone");
    EXPECT_EQ(endings(standalone),
              (std::vector<std::string>{"load:ok", "load_shared_preprocessing:ok", "tree_tool:ok", "complete"}));
    const QJsonObject* reread = endRecord(standalone, "load_shared_preprocessing");
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->value("chm_cols").toInt(), chm->value("chm_cols").toInt());
    EXPECT_EQ(standalone.back().value("method").toInt(-1), 0);
    EXPECT_GT(standalone.back().value("trees").toInt(), 0);

    // A point-cloud method through the workflow editor's real run.
    ASSERT_EQ(runBenchmark("tarvikflow", 1, source, shared, temp / "flow"), 0);
    const std::vector<QJsonObject> flow = timings(temp / "flow");
    EXPECT_EQ(endings(flow),
              (std::vector<std::string>{"load:ok", "load_shared_preprocessing:ok", "tree_workflow:ok", "complete"}));
    EXPECT_TRUE(fs::is_regular_file(temp / "flow/benchmark.tarvikflow"));
    EXPECT_GT(flow.back().value("trees").toInt(), 0);

    // A CHM method on the two-node workflow has no CHM input: the run's
    // message box is answered, and its text stays in every later record; the
    // failed tree phase does not fail the mode.
    ASSERT_EQ(runBenchmark("tarvikflow", 0, source, shared, temp / "flow0"), 0);
    const std::vector<QJsonObject> flow0 = timings(temp / "flow0");
    EXPECT_EQ(endings(flow0), (std::vector<std::string>{"load:ok", "load_shared_preprocessing:ok",
                                                        "tree_workflow:failed", "complete"}));
    const QJsonObject* treeEnd = endRecord(flow0, "tree_workflow");
    ASSERT_NE(treeEnd, nullptr);
    EXPECT_TRUE(treeEnd->value("messages").toString().contains("requires a CHM input"));
    EXPECT_EQ(flow0.back().value("messages").toString(), treeEnd->value("messages").toString());
    EXPECT_TRUE(endRecord(flow0, "load")->value("messages").toString().isEmpty());

    EXPECT_EQ(test::read_text_file(source), sourceBytes);
}

// The whole chain: standalone tools with nested phases, the workflow and the
// Catalog run with its per-stage log.
TEST_F(TreeBenchmarkRows, FullModesTimeTheWholeChain)
{
    ASSERT_EQ(runBenchmark("full_standalone", 0, source, shared, temp / "full"), 0);
    EXPECT_EQ(endings(timings(temp / "full")),
              (std::vector<std::string>{"load:ok", "Ground Filtering:ok", "DTM:ok", "Height Normalization:ok", "CHM:ok",
                                        "Individual Tree Detection & Extraction:ok", "full_pipeline:ok",
                                        "complete"}));
    EXPECT_GT(timings(temp / "full").back().value("trees").toInt(), 0);

    ASSERT_EQ(runBenchmark("catalog", 0, source, shared, temp / "catalog"), 0);
    const std::vector<QJsonObject> catalog = timings(temp / "catalog");
    EXPECT_EQ(endings(catalog),
              (std::vector<std::string>{"load:ok", "catalog_build:ok", "catalog_workflow:ok", "complete"}));
    EXPECT_GT(catalog.back().value("trees").toInt(), 0);
    EXPECT_TRUE(fs::is_directory(temp / "catalog/catalog"));
    EXPECT_TRUE(fs::is_regular_file(temp / "catalog/catalog_stages.jsonl"));

    ASSERT_EQ(runBenchmark("full_tarvikflow", 0, source, shared, temp / "flow"), 0);
    const std::vector<QJsonObject> flow = timings(temp / "flow");
    EXPECT_EQ(endings(flow), (std::vector<std::string>{"load:ok", "full_pipeline:ok", "complete"}));
    EXPECT_GT(flow.back().value("trees").toInt(), 0);
}

// Every road that fails the mode, with the exit code the option gives.
TEST_F(TreeBenchmarkRows, FailuresEndTheRunWithTheirRecords)
{
    // Mode names are compared exactly.
    EXPECT_EQ(runBenchmark("Prepare", 0, source, shared, temp / "case"), 4);
    EXPECT_EQ(outline(timings(temp / "case")),
              (std::vector<std::string>{"load:start", "load:ok", "failure:Unknown benchmark mode"}));

    // A source that cannot be read: the load's start and the reader's message.
    EXPECT_EQ(runBenchmark("prepare", 0, temp / "missing.las", shared, temp / "missing"), 4);
    const std::vector<std::string> missing = outline(timings(temp / "missing"));
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0], "load:start");
    EXPECT_EQ(missing[1].rfind("failure:", 0), 0u);
    EXPECT_GT(missing[1].size(), std::string("failure:").size());

    // Tree-only modes need the shared inputs of a source with the same count.
    TARVIK_REQUIRE_SHARED_FILE(autzen, "autzen_trim.laz");
    const fs::path other = temp / "autzen_trim.laz";
    fs::copy_file(autzen, other);
    ASSERT_EQ(runBenchmark("prepare", 0, source, shared, temp / "prepare"), 0);
    EXPECT_EQ(runBenchmark("standalone", 0, other, shared, temp / "other"), 4);
    EXPECT_EQ(endings(timings(temp / "other")), (std::vector<std::string>{"load:ok", "load_shared_preprocessing:failed"}));

    // No shared-inputs folder named: the preparation runs, its export fails
    // with a reason, and nothing lands in the working directory.
    EXPECT_EQ(runBenchmark("prepare", 0, source, fs::path(), temp / "unshared"), 4);
    EXPECT_EQ(endings(timings(temp / "unshared")),
              (std::vector<std::string>{"load:ok", "Ground Filtering:ok", "DTM:ok", "Height Normalization:ok",
                                        "CHM:ok", "export_error", "export_shared_inputs:failed"}));
    EXPECT_FALSE(fs::exists("dtm.bin"));

    // No timings log: nothing is loaded or written.
    const fs::path blocked = temp / "blocked";
    test::write_text_file(blocked, "x");
    EXPECT_EQ(runBenchmark("prepare", 0, source, temp / "shared2", blocked / "out"), 4);
    EXPECT_FALSE(fs::exists(blocked / "out"));
}

// A window built as the program builds it for a check.
std::unique_ptr<TarvikMainWindow> checkWindow()
{
    std::unique_ptr<TarvikMainWindow> window = tarvikBuildMainWindow();
    window->unattended = true;
    return window;
}

std::vector<std::string> stdLines(const QStringList& lines)
{
    std::vector<std::string> out;
    for (const QString& line : lines)
        out.push_back(line.toStdString());
    return out;
}

// The timing lines with their milliseconds taken out.
std::vector<std::string> shapeOf(const QStringList& lines)
{
    std::vector<std::string> out;
    for (QString line : lines) {
        if (line.startsWith("TIMING ")) {
            const qsizetype colon = line.lastIndexOf(": ");
            bool number = false;
            line.mid(colon + 2).chopped(3).toLongLong(&number);
            EXPECT_TRUE(number && line.endsWith(" ms")) << line.toStdString();
            line = line.left(colon) + ": N ms";
        } else if (line.endsWith("has an initialized OpenGL viewport")) {
            // Offscreen runs have no OpenGL context; the line is there either way.
            line = "GL " + line.mid(5);
        }
        out.push_back(line.toStdString());
    }
    return out;
}

TEST(TreeBenchmarkGroups, LargeDataTimingsLoadClipAndToggleWithoutReload)
{
    TARVIK_REQUIRE_SHARED_FILE(mixed, "MixedConifer.las");
    test::ScopedHome home;
    test::TempDir temp;
    const fs::path source = temp / "MixedConifer.las";
    fs::copy_file(mixed, source);
    const fs::path out = temp / "out";
    fs::create_directories(out);

    {
        // Unset: the group records nothing.
        std::unique_ptr<TarvikMainWindow> window = checkWindow();
        UiRegressionRecord record;
        qunsetenv("TARVIK_TEST_POINT_SOURCE");
        tarvikUiRegressionLargeDataGroup(*window, record, qpath(out));
        EXPECT_TRUE(record.lines.isEmpty());
        EXPECT_FALSE(window->isVisible());
    }
    {
        // A file that cannot be read: the timing line and the failed load only.
        std::unique_ptr<TarvikMainWindow> window = checkWindow();
        window->projectFolderPath = qpath(out);
        UiRegressionRecord record;
        const Environment env({{"TARVIK_TEST_POINT_SOURCE", qpath(temp / "missing.laz")}});
        tarvikUiRegressionLargeDataGroup(*window, record, qpath(out));
        EXPECT_EQ(shapeOf(record.lines), (std::vector<std::string>{"TIMING large resident load: N ms",
                                                                   "FAIL large dataset fully resident"}));
        EXPECT_FALSE(record.passed);
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->testAttribute(Qt::WA_DontShowOnScreen));
    }
    std::unique_ptr<TarvikMainWindow> window = checkWindow();
    window->projectFolderPath = qpath(out);
    UiRegressionRecord record;
    const Environment env({{"TARVIK_TEST_POINT_SOURCE", qpath(source)}});
    tarvikUiRegressionLargeDataGroup(*window, record, qpath(out));
    EXPECT_EQ(shapeOf(record.lines),
              (std::vector<std::string>{"TIMING large resident load: N ms", "PASS large dataset fully resident",
                                        "GL large benchmark has an initialized OpenGL viewport",
                                        "TIMING initial RGB render: N ms", "PASS large OUT clip write and registration",
                                        "TIMING large OUT write/register: N ms",
                                        "PASS large OUT keeps resident originals and N minus 233 points",
                                        "TIMING large OUT first render: N ms",
                                        "TIMING original layer toggle/render: N ms",
                                        "PASS large original layer toggle performs no source reload",
                                        "TIMING clip layer toggle/render: N ms"}))
        << testing::PrintToString(stdLines(record.lines));
    const QtSceneModel& scene = *window->sceneModel;
    EXPECT_EQ(scene.points.size(), 37657u);
    // No colour in this file: the elevation colour mode.
    EXPECT_EQ(scene.colorMode, 1);
    ASSERT_EQ(scene.source_paths.size(), 2u);
    // The fixed frame of the group: resident = source + shift.
    EXPECT_DOUBLE_EQ(scene.shiftX, -487977.946847);
    EXPECT_DOUBLE_EQ(scene.worldOffsetZ, 345.095986);
    // The clip layer shown, the original hidden, the window off screen.
    EXPECT_FALSE(scene.is_source_enabled(0));
    EXPECT_TRUE(scene.is_source_enabled(1));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(1280, 800));
}

// From the option: the group's lines close the result file, after every
// other group, and the verdict follows the whole run.
TEST(TreeBenchmarkGroups, LargeDataLinesCloseTheResultFile)
{
    TARVIK_REQUIRE_SHARED_FILE(mixed, "MixedConifer.las");
    test::ScopedHome home;
    test::TempDir temp;
    const fs::path source = temp / "MixedConifer.las";
    fs::copy_file(mixed, source);
    qunsetenv("TARVIK_REPRO_PROJECT");
    const Environment env({{"TARVIK_TEST_POINT_SOURCE", qpath(source)}, {"TARVIK_TREE_BENCHMARK", QString()}});
    const int code = runRowInProcess({QStringLiteral("Tarvik"), QStringLiteral("--ui-regression-test"),
                                      qpath(temp / "out")});
    QStringList lines = QString::fromStdString(test::read_text_file(temp / "out/regression_results.txt"))
                            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 12);
    lines = lines.mid(lines.size() - 12);
    const std::vector<std::string> shape = shapeOf(lines);
    EXPECT_EQ(std::vector<std::string>(shape.begin() + 1, shape.end()),
              (std::vector<std::string>{"TIMING large resident load: N ms", "PASS large dataset fully resident",
                                        "GL large benchmark has an initialized OpenGL viewport",
                                        "TIMING initial RGB render: N ms", "PASS large OUT clip write and registration",
                                        "TIMING large OUT write/register: N ms",
                                        "PASS large OUT keeps resident originals and N minus 233 points",
                                        "TIMING large OUT first render: N ms",
                                        "TIMING original layer toggle/render: N ms",
                                        "PASS large original layer toggle performs no source reload",
                                        "TIMING clip layer toggle/render: N ms"}));
    // The group before it is the raster round trip's.
    EXPECT_FALSE(lines.first().startsWith("TIMING"));
    // Groups this build lacks fail the run.
    EXPECT_EQ(code, 4);
}

// A project as the program saves one: a resident RGB cloud whose colours are
// 8-bit values, a display in the Tree ID colours that the reload cannot
// restore, and an autosaved terrain-to-trees workflow.
struct ReproProject {
    fs::path folder;
    fs::path state;
    fs::path workflow;
};

ReproProject writeReproProject(const fs::path& folder, const fs::path& cloud, bool withClip, bool withWorkflowKey)
{
    ReproProject p{folder, folder / kProjectStateFileName, folder / "TarvikFlow/project_autosave.tfw"};
    fs::create_directories(folder / "TarvikFlow");
    WorkflowGraph graph;
    const WorkflowTaskType chain[] = {WorkflowTaskType::InputLas,
                                      WorkflowTaskType::GroundFiltering,
                                      WorkflowTaskType::Dtm,
                                      WorkflowTaskType::HeightNormalization,
                                      WorkflowTaskType::Chm,
                                      WorkflowTaskType::TreeDetection};
    std::vector<std::uint32_t> ids;
    for (const WorkflowTaskType type : chain) {
        ids.push_back(graph.add_node(type, 180.0f * static_cast<float>(ids.size()), 0.0f));
        if (ids.size() > 1)
            graph.connect_first_compatible(ids[ids.size() - 2], ids.back());
    }
    graph.connect(ids[1], ids[3], "cloud");
    graph.connect(ids[3], ids[5], "cloud");
    if (withClip)
        graph.connect(ids[3], graph.add_node(WorkflowTaskType::Clip, 720.0f, 200.0f), "cloud");
    std::string error;
    EXPECT_TRUE(graph.save(p.workflow, error)) << error;

    QSettings state(qpath(p.state), QSettings::IniFormat);
    state.setValue("layers/pointcloud", QStringList{qpath(cloud)});
    state.setValue("display/colorMode", 4);
    state.setValue("import/force8bit", true);
    state.setValue("catalog/runRoot", qpath(folder / "Catalog/Run"));
    if (withWorkflowKey)
        state.setValue("workflow/autosave", qpath(p.workflow));
    state.sync();
    return p;
}

TEST(TreeBenchmarkGroups, RealProjectReproductionRunsInAScratchCopy)
{
    TARVIK_REQUIRE_SHARED_FILE(autzen, "autzen_trim.laz");
    test::ScopedHome home;
    test::TempDir temp;
    fs::create_directories(temp / "data");
    const fs::path cloud = temp / "data/autzen_trim.laz";
    fs::copy_file(autzen, cloud);
    const ReproProject project = writeReproProject(temp / "project", cloud, false, true);
    const std::string stateBytes = test::read_text_file(project.state);
    const std::string workflowBytes = test::read_text_file(project.workflow);
    const fs::path out = temp / "out";

    {
        std::unique_ptr<TarvikMainWindow> window = checkWindow();
        UiRegressionRecord record;
        qunsetenv("TARVIK_REPRO_PROJECT");
        tarvikUiRegressionReproductionGroup(*window, record, qpath(out));
        EXPECT_TRUE(record.lines.isEmpty());
        EXPECT_FALSE(fs::exists(out / "reload_repro"));
    }

    std::unique_ptr<TarvikMainWindow> window = checkWindow();
    window->projectFolderPath = qpath(out);
    UiRegressionRecord record;
    {
        const Environment env({{"TARVIK_REPRO_PROJECT", qpath(project.folder)}});
        tarvikUiRegressionReproductionGroup(*window, record, qpath(out));
    }
    EXPECT_EQ(stdLines(record.lines),
              (std::vector<std::string>{
                  "PASS real project reload restores RGB when saved tree IDs are unavailable",
                  "PASS real project selected-source workflow survives completion, deferred refresh and autosave"}));
    const fs::path repro = out / "reload_repro";
    EXPECT_EQ(window->projectFolderPath, qpath(repro));
    EXPECT_TRUE(fs::is_regular_file(repro / "repro.tarvikflow"));
    EXPECT_TRUE(fs::is_regular_file(repro / kProjectStateFileName));
    // The editor holds the rewritten workflow: every node writes into its own
    // products folder of the scratch project, and every node completed.
    ASSERT_NE(window->workflowEditor, nullptr);
    const WorkflowGraph& graph = window->workflowEditor->graph;
    ASSERT_EQ(graph.nodes.size(), 6u);
    for (const WorkflowNode& node : graph.nodes) {
        EXPECT_EQ(fs::path(node.output_directory), repro / "products" / std::to_string(node.id));
        EXPECT_EQ(node.run_state, 3);
    }
    EXPECT_EQ(window->sceneModel->points.size(), 110000u);
    EXPECT_GT(window->sceneModel->trees.size(), 0u);
    EXPECT_FALSE(window->projectModified);
    // The original project was only read.
    EXPECT_EQ(test::read_text_file(project.state), stateBytes);
    EXPECT_EQ(test::read_text_file(project.workflow), workflowBytes);
}

TEST(TreeBenchmarkGroups, ReproductionRefusesWorkflowsItCannotReplay)
{
    TARVIK_REQUIRE_SHARED_FILE(mixed, "MixedConifer.las");
    test::ScopedHome home;
    test::TempDir temp;
    const fs::path cloud = temp / "MixedConifer.las";
    fs::copy_file(mixed, cloud);
    struct Case {
        const char* name;
        bool clip;
        bool key;
    };
    for (const Case& c : {Case{"clip node", true, true}, Case{"no autosave key", false, false}}) {
        SCOPED_TRACE(c.name);
        const ReproProject project = writeReproProject(temp / c.name / "project", cloud, c.clip, c.key);
        const fs::path out = temp / c.name / "out";
        std::unique_ptr<TarvikMainWindow> window = checkWindow();
        UiRegressionRecord record;
        const Environment env({{"TARVIK_REPRO_PROJECT", qpath(project.folder)}});
        tarvikUiRegressionReproductionGroup(*window, record, qpath(out));
        EXPECT_EQ(stdLines(record.lines),
                  (std::vector<std::string>{"FAIL real-data reproduction has a supported read-only-source workflow"}));
        EXPECT_TRUE(fs::is_directory(out / "reload_repro"));
        EXPECT_FALSE(fs::exists(out / "reload_repro/repro.tarvikflow"));
        EXPECT_FALSE(fs::exists(out / "reload_repro" / kProjectStateFileName));
        EXPECT_TRUE(window->sceneModel->points.empty());
    }
}

} // namespace
} // namespace tarvik
