/*
 * Runs the editor's own self-checks, which save pictures of its pages and return whether the page
 * contents held up. The tests call them on a fresh editor, then verify the result independently
 * through the files written, the graph and the message. Several cases also make a check fail on
 * purpose, to show that it can.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <QCheckBox>
#include <QFileInfo>
#include <QImage>

#include "editor/flow_editor.h"
#include "editor/flow_properties_page.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

QString inDir(const test::TempDir& dir, const std::string& name)
{
    return QString::fromStdString((dir / name).string());
}

// A missing or unreadable file gives a null QImage. Both sides must exceed 100 pixels, so a tiny
// or collapsed page does not pass.
bool pictureSaved(const QString& path)
{
    const QImage image(path);
    return !image.isNull() && image.width() > 100 && image.height() > 100;
}

TEST(FlowInspection, ChmPageSavesAndReadsBackTheSpikeFreeValues)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    const QString png = inDir(dir, "chm.png");
    ASSERT_TRUE(editor.saveLoadRoundTripCheck(png));
    EXPECT_TRUE(pictureSaved(png));
    // The workflow is written beside the picture, under the picture's full name with .tfw added.
    std::ifstream in(dir / "chm.png.tfw");
    std::string header;
    std::getline(in, header);
    EXPECT_EQ(header, "TARVIKFLOW,15");
    // Read into a separate graph, so the values must come from the file and not from the editor's
    // memory.
    WorkflowGraph read;
    std::string error;
    ASSERT_TRUE(read.load(dir / "chm.png.tfw", error)) << error;
    bool found = false;
    for (const WorkflowNode& node : read.nodes)
        if (node.type == T::Chm || node.type == T::ChmTerrain) {
            // Exact comparison works because 2.25 and 0.75 have exact binary forms.
            EXPECT_EQ(node.spikefree_freeze_distance, 2.25);
            EXPECT_EQ(node.spikefree_height_buffer, 0.75);
            found = true;
            break;
        }
    // Without this, a file with no CHM node would pass the loop unchecked.
    EXPECT_TRUE(found);
    // A picture that cannot be written fails the check.
    EXPECT_FALSE(editor.saveLoadRoundTripCheck(inDir(dir, "missing/folder/chm.png")));
}

TEST(FlowInspection, MetricPagesAreCapturedAndTheWorkflowRestored)
{
    test::TempDir dir;
    TarvikFlowEditor editor;
    // The nodes are compared by their full text, the links by their number only.
    const std::string before = [&] {
        std::string text;
        for (const WorkflowNode& node : editor.graph.nodes)
            text += workflow_node_text(node);
        return text + std::to_string(editor.graph.links.size());
    }();
    QString message = QStringLiteral("stale");
    // Neither folder exists yet, so the capture has to create both levels.
    ASSERT_TRUE(editor.captureMetricPages(inDir(dir, "pages/deeper"), &message)) << message.toStdString();
    EXPECT_TRUE(pictureSaved(inDir(dir, "pages/deeper/tarvikflow_cloud_metrics_page.png")));
    EXPECT_TRUE(pictureSaved(inDir(dir, "pages/deeper/tarvikflow_grid_metrics_page.png")));
    std::string after;
    for (const WorkflowNode& node : editor.graph.nodes)
        after += workflow_node_text(node);
    EXPECT_EQ(after + std::to_string(editor.graph.links.size()), before);
}

TEST(FlowInspection, PagesMatchTheDialogsUntilAGridLabelDrifts)
{
    TarvikFlowEditor editor;
    // Starts with text in it, to show that a successful check empties the message.
    QString message = QStringLiteral("stale");
    EXPECT_TRUE(editor.checkPagesMatchStandalone(&message)) << message.toStdString();
    EXPECT_TRUE(message.isEmpty());

    // A shared option relabelled on one page only is named as the difference.
    FlowPropertiesPage& page = editor.propertiesPage();
    page.gridRows.intensity->setText(QStringLiteral("Intensity statistics"));
    // Read from the page, so the expected message does not repeat the caption here. The cloud
    // label comes first and the grid label second.
    const QString cloudText = page.cloudRows.intensity->text();
    EXPECT_FALSE(editor.checkPagesMatchStandalone(&message));
    EXPECT_EQ(message, QStringLiteral("The metrics pages use different labels: \"%1\" against \"Intensity statistics\"")
                           .arg(cloudText));
}

// With three sources the check returns false, but the picture is still saved and the ticks are
// still committed.
TEST(FlowInspection, InputPageNeedsExactlyTwoSources)
{
    test::TempDir dir;
    for (const int count : {2, 3}) {
        TarvikFlowEditor editor;
        QList<bool> applied;
        // The count is captured by value and the paths are only strings; no such files are
        // created.
        editor.sourcePathsCallback = [count] {
            QList<QString> paths;
            for (int i = 0; i < count; ++i)
                paths << QStringLiteral("/data/tile_%1.laz").arg(i);
            return paths;
        };
        editor.applyInputSelectionCallback = [&applied](const QList<bool>& ticks) { applied = ticks; };
        const QString png = inDir(dir, "input_" + std::to_string(count) + ".png");
        EXPECT_EQ(editor.capturePaletteScreenshots(png), count == 2) << count;
        EXPECT_TRUE(pictureSaved(png));
        // Must hold before front() is called, which is undefined on an empty list.
        ASSERT_FALSE(applied.isEmpty());
        EXPECT_FALSE(applied.front()); // the first source's tick was cleared and committed
    }
}

// Committing a cleared text field must not lose the node's stored path. The check returns false
// when there is no path to keep or no such node.
TEST(FlowInspection, PathIsKeptWhenCommittedWithoutBackup)
{
    TarvikFlowEditor editor;
    editor.newWorkflow();
    const auto clip = editor.graph.add_node(T::Clip, 0, 0);
    // This node gets no path, so it stands for the case with nothing to preserve.
    const auto bare = editor.graph.add_node(T::Clip, 0, 140);
    editor.graph.find_node(clip)->polygon_file = "/data/stands.gpkg";
    // The clip node's properties are shown before its check.
    editor.showToolProperties(clip, false);
    EXPECT_TRUE(editor.checkNodeTextSurvivesClear(clip));
    EXPECT_EQ(editor.graph.find_node(clip)->polygon_file, "/data/stands.gpkg");
    EXPECT_FALSE(editor.checkNodeTextSurvivesClear(bare));
    // No node has the id 999; an unknown id gives false.
    EXPECT_FALSE(editor.checkNodeTextSurvivesClear(999));
}

} // namespace
} // namespace tarvik
