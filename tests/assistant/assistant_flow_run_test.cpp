// A model's reply that names tools, carried out on a real plot: the workflow
// is connected, confirmed in the run setup, run by the program's own
// workflow run and reported in the chat; a reply that names no workflow tool
// is refused with its message and runs nothing.

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>

#include <cmath>
#include <filesystem>

#include "assistant/assistant_chat.h"
#include "assistant/reply_actions.h"
#include "editor/flow_editor.h"
#include "pointcloud/las/las_reader.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "flow_run/tool_runner_install.h"
#include "window/assistant_window.h"
#include "window/main_window.h"

using namespace tarvik;
namespace fs = std::filesystem;

// Both replies go through the same window and chat, refused one first. Its message is the last
// bubble when the second reply starts, so the final report has to appear after it.
TEST(AssistantFlowRun, ReplyThatNamesToolsRunsTheConnectedWorkflowOnAPlot)
{
    TARVIK_REQUIRE_SHARED_FILE(shared, "MixedConifer.laz");
    test::TempDir data;
    test::TempDir project;
    // Reading builds index files beside the cloud: a copy.
    const fs::path input = data / "MixedConifer.laz";
    fs::copy_file(shared, input);
    las::LasHeader header;
    // The scene below is filled by hand from this header, so a failed read must stop the test
    // here.
    ASSERT_TRUE(las::read_las_header_block(input, header, nullptr, nullptr));

    TarvikMainWindow window;
    QStringList log;
    window.logListener = [&log](const QString& m) { log << m; };
    window.projectFolderPath = QString::fromStdString(project.path().string());
    tarvikInstallToolRunner(window);
    tarvikInstallAssistant(window);
    AssistantChat* chat = tarvikAssistantChat(window);
    ASSERT_NE(chat, nullptr);
    QtSceneModel& scene = *window.sceneModel;
    PointCloudLoadTransform transform;
    // Adding the negated floor to the minimum leaves a fraction below one: a min_x of 481260.4
    // gives a shift of -481260 and leaves 0.4.
    transform.shift_x = -std::floor(header.min_x);
    transform.shift_y = -std::floor(header.min_y);
    scene.source_paths = {input};
    scene.primary_path = input;
    scene.point_total = header.point_count();
    scene.transform = transform;
    scene.shiftX = transform.shift_x;
    scene.shiftY = transform.shift_y;
    // The panel is asked again on each call, so the wait loop below sees new bubbles. An empty
    // list gives an empty string because last() needs at least one element.
    auto lastBubble = [&window] {
        const QList<QLabel*> bubbles = window.assistantPanel->bubbles();
        return bubbles.isEmpty() ? QString() : bubbles.last()->text();
    };

    // A name no workflow tool answers to: refused, nothing runs.
    chat->roles << QStringLiteral("user");
    chat->contents << QStringLiteral("configure the tree segmentation");
    tarvikAIProcessReply(window, *chat, QStringLiteral("[[ACTION:configure_tarvikflow {\"tools\":\"Tree Segmentation\"}]]"));
    EXPECT_TRUE(lastBubble().contains(QStringLiteral("None of the requested tools is a TarvikFlow tool: Tree "
                                                     "Segmentation.")))
        << lastBubble().toStdString();

    chat->roles << QStringLiteral("user");
    chat->contents << QStringLiteral("Please run ground filtering and a DTM on this plot.");
    // The answerer is set up before the reply is processed, so the run setup dialog finds its
    // answer waiting.
    test::ModalAnswerer answers;
    answers.then([](QWidget& w) {
        EXPECT_EQ(w.objectName(), QStringLiteral("TarvikAIRunOptions"));
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    tarvikAIProcessReply(window, *chat,
                         QStringLiteral("Starting it.\n[[ACTION:run_tarvikflow {\"tools\":\"Ground Filtering,DTM\"}]]"));
    // The wait ends on the words "stage(s)", not on full success. A report of 2 of 3 stages would
    // therefore end it too and show up in the exact comparison that follows.
    ASSERT_TRUE(test::processEventsUntil([&lastBubble] { return lastBubble().contains(QStringLiteral("stage(s)")); },
                                         120000));
    EXPECT_EQ(lastBubble(), QStringLiteral("<b>TarvikAI</b><br><br>Processing complete: 3 of 3 stage(s) finished."))
        << lastBubble().toStdString() << "\n" << log.join('\n').toStdString();
    // A second modal window during the run would raise this count to 2.
    ASSERT_EQ(answers.seen().size(), 1u);
    const WorkflowGraph& graph = window.workflowEditor->graph;
    // Two tools were named, yet three nodes are expected, which matches the "3 of 3" in the
    // report.
    ASSERT_EQ(graph.nodes.size(), 3u);
    for (const WorkflowNode& node : graph.nodes)
        EXPECT_EQ(node.run_state, 3) << node.name;
    EXPECT_TRUE(fs::is_regular_file(project.path() / "TarvikFlow" / "Products" / "DTM" / "DTM.tif"));
    EXPECT_GT(chat->lastRunFinishedMs, 0);
}
