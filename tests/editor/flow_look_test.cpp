/*
 * Pins how a workflow node looks in the editor: task colour, icon, status line, number badge, box
 * fill, border, tooltip and port labels. The checks call free functions with plain values or a
 * hand-built WorkflowNode, so no editor or graph is set up. Expected colours and strings are
 * written out, so a deliberate change of look has to be repeated here. Where several states
 * compete, a node is given more than one at once and the expected result shows which wins.
 */
#include <gtest/gtest.h>

#include <QPixmap>

#include "editor/flow_look.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

// One row of the table. The type is a plain int so that numbers without a task, such as -1, can be
// tested too.
struct TaskLookCase {
    int type;
    QColor colour;
    const char* category;
};

TEST(FlowLook, TaskColourAndIconCategoryForEveryTaskType)
{
    // Colour and icon category are looked up separately and need not agree: type 10 has the metric
    // colour with the tree icon, and 98 the input colour with the dtm icon.
    const QColor input(0, 109, 119), prep(182, 79, 0), surface(99, 59, 145), metric(116, 115, 38),
        tree(69, 182, 73), other(147, 75, 88);
    const TaskLookCase cases[] = {
        {0, input, "pointcloud"},     {1, prep, "tarvikflow"},     {2, prep, "ground"},
        {3, surface, "dtm"},          {4, prep, "tarvikflow"},     {5, prep, "tarvikflow"},
        {6, metric, "metrics"},       {7, metric, "metrics"},      {8, surface, "chm"},
        {9, tree, "tree"},            {10, metric, "tree"},        {11, other, "tarvikflow"},
        {13, surface, "dtm"},         {14, prep, "tarvikflow"},    {15, surface, "chm"},
        {62, other, "tarvikflow"},    {63, surface, "slope"},      {64, surface, "aspect"},
        {65, surface, "hillshade"},   {66, surface, "tarvikflow"}, {67, surface, "tarvikflow"},
        {68, surface, "tarvikflow"},  {69, surface, "tarvikflow"}, {70, surface, "tarvikflow"},
        {71, surface, "tarvikflow"},  {72, surface, "tarvikflow"}, {73, surface, "tarvikflow"},
        {92, prep, "tarvikflow"},     {93, surface, "tarvikflow"}, {94, prep, "pointcloud"},
        {95, metric, "metrics"},      {96, other, "pixel_modeling"}, {97, input, "tarvikflow"},
        {98, input, "dtm"},           {99, input, "tarvikflow"},   {100, input, "tarvikflow"},
        {101, other, "pixel_modeling"}, {102, surface, "tarvikflow"},
        // Retired and unknown numbers: the "other" colour and the generic icon.
        {12, other, "tarvikflow"},    {500, other, "tarvikflow"},  {-1, other, "tarvikflow"},
    };
    for (const TaskLookCase& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(tarvikFlowTaskColor(c.type), c.colour);
        EXPECT_EQ(tarvikFlowToolCategory(c.type), QString::fromLatin1(c.category));
    }
}

TEST(FlowLook, EveryCategoryHasAnIcon)
{
    for (const char* category : {"pointcloud", "ground", "dtm", "chm", "hillshade", "slope", "aspect", "normalize",
                                 "crown", "tree", "metrics", "output", "raster", "vector", "tarvikflow"}) {
        SCOPED_TRACE(category);
        // QIcon gives a null pixmap when it has nothing to draw, so this catches a category whose
        // image is absent.
        EXPECT_FALSE(tarvikFlowToolIcon(QString::fromLatin1(category)).pixmap(32, 32).isNull());
    }
    // The sample points below are positions in a 32 by 32 image; another size would move different
    // cells under them.
    const QImage painted = tarvikFlowToolIcon(QStringLiteral("pixel_modeling")).pixmap(32, 32).toImage();
    ASSERT_FALSE(painted.isNull());
    EXPECT_EQ(painted.pixelColor(0, 0).alpha(), 0);                   // transparent margin
    EXPECT_EQ(painted.pixelColor(5, 5).rgb(), QColor("#1c8c82").rgb()); // top-left mosaic cell
    EXPECT_EQ(painted.pixelColor(26, 26).rgb(), QColor("#8f7549").rgb());
}

// Sets just the type and run state, and the cases add the rest. By the texts expected below, 1 is
// ready or queued, 2 running, 3 complete and 4 failed.
WorkflowNode node(int runState)
{
    WorkflowNode n;
    n.type = WorkflowTaskType::GroundFiltering;
    n.run_state = runState;
    return n;
}

TEST(FlowLook, StatusLineTakesTheFirstRuleThatApplies)
{
    struct Case {
        const char* what;
        WorkflowNode node;
        QString text;
    };
    // Cases hold the node by value, so n can be changed between pushes without altering the
    // earlier ones.
    std::vector<Case> cases;
    WorkflowNode n = node(2);
    n.config_error = true;
    cases.push_back({"configuration error wins over running", n, "! Configuration error - hover for details"});
    n = node(3);
    n.enabled = false;
    cases.push_back({"disabled wins over complete", n, "Disabled / bypassed"});
    // Text, tile numbers and progress are set together, then taken away from the top to show which
    // one comes next.
    n = node(2);
    n.progress_text = "reading tile";
    n.current_tile = 3;
    n.tile_count = 12;
    n.progress = 100.0f;
    cases.push_back({"progress text first", n, QStringLiteral("\u25B6 reading tile")});
    n.progress_text.clear();
    cases.push_back({"tile done", n, QStringLiteral("\u25B6 Tile done - 3/12")});
    // At 100 percent tile 3 counts as done; at 99 the percentage is shown instead.
    n.progress = 99.0f;
    cases.push_back({"tile in progress", n, QStringLiteral("\u25B6 Running 99% - tile 3/12")});
    cases.push_back({"complete", node(3), QStringLiteral("\u2713 Complete")});
    cases.push_back({"failed", node(4), "! Failed"});
    n = node(0);
    n.modified = true;
    n.needs_update = true;
    cases.push_back({"modified before needs update", n, "Modified"});
    n.modified = false;
    cases.push_back({"needs update", n, "Needs update"});
    n = node(1);
    n.current_tile = 2;
    n.tile_count = 9;
    cases.push_back({"queued tile", n, "Queued - tile 2/9"});
    cases.push_back({"ready", node(1), "Ready"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tarvikFlowStatusLine(c.node, false).text, c.text);
    }
    // The second argument selects the light look, which needs the darker grey to stay readable.
    EXPECT_EQ(tarvikFlowStatusLine(node(0), true).colour, QColor(95, 105, 115));
    EXPECT_EQ(tarvikFlowStatusLine(node(0), false).colour, QColor(145, 155, 165));
}

TEST(FlowLook, BadgeShowsDashWhenNotNumbered)
{
    // Zero means the node has no number, shown as an em dash.
    EXPECT_EQ(tarvikFlowBadgeText(0), QStringLiteral("\u2014"));
    EXPECT_EQ(tarvikFlowBadgeText(7), "7");
}

TEST(FlowLook, BoxColourDecidesTheLookOverTheTheme)
{
    EXPECT_TRUE(tarvikFlowLightLook(QColor(230, 230, 200), false));
    EXPECT_FALSE(tarvikFlowLightLook(QColor(40, 40, 60), true));
    // An invalid QColor means no box colour is set, so the theme flag decides.
    EXPECT_TRUE(tarvikFlowLightLook(QColor(), true));
    EXPECT_FALSE(tarvikFlowLightLook(QColor(), false));

    const QColor custom(200, 210, 180);
    EXPECT_EQ(tarvikFlowBoxFill(custom, true, {}), custom);
    // QColor::darker(106) divides the brightness by 1.06. With both flags set the expected step is
    // 1.12.
    EXPECT_EQ(tarvikFlowBoxFill(custom, true, {true, false}), custom.darker(106));
    EXPECT_EQ(tarvikFlowBoxFill(custom, true, {true, true}), custom.darker(112));
    EXPECT_EQ(tarvikFlowBoxFill(QColor(), false, {}), QColor(39, 44, 51));
    EXPECT_EQ(tarvikFlowBoxFill(QColor(), true, {false, true}), QColor(203, 220, 238));
}

TEST(FlowLook, BorderFollowsRunStateAndConfigurationError)
{
    WorkflowNode n = node(0);
    TarvikFlowBorder border = tarvikFlowBoxBorder(n, false, {});
    EXPECT_EQ(border.colour, QColor(79, 89, 100));
    EXPECT_DOUBLE_EQ(border.width, 1.0);
    n.run_state = 2;
    border = tarvikFlowBoxBorder(n, false, {false, true});
    EXPECT_EQ(border.colour, QColor(226, 179, 54));
    EXPECT_DOUBLE_EQ(border.width, 2.2);
    // The run state is still 2, so this also shows that the error beats the running border.
    n.config_error = true;
    border = tarvikFlowBoxBorder(n, true, {true, false});
    EXPECT_EQ(border.colour, QColor(255, 60, 60));
    EXPECT_DOUBLE_EQ(border.width, 3.0);
}

TEST(FlowLook, TooltipListsFullPortLabelsOrTheError)
{
    WorkflowNode n;
    n.type = WorkflowTaskType::TreeDetection;
    n.name = "Trees";
    EXPECT_EQ(tarvikFlowNodeTooltip(n),
              "Trees\nCanopy\nInputs: Point Cloud, CHM (method-dependent)\nOutputs: Tree Objects, Segmented Point Cloud");
    n.type = WorkflowTaskType::InputLas;
    // Without a name the tooltip starts with the task title, and a node without inputs gets no
    // Inputs line.
    n.name.clear();
    EXPECT_EQ(tarvikFlowNodeTooltip(n), "Input LAS/LAZ\nInput\nOutputs: Point Cloud");
    n.config_error = true;
    n.config_error_text = "input file does not exist.";
    EXPECT_EQ(tarvikFlowNodeTooltip(n), "Configuration error: input file does not exist.");
    EXPECT_EQ(tarvikFlowPortLabel(QStringLiteral("CHM (method-dependent)")), "CHM (method-dep.)");
    EXPECT_EQ(tarvikFlowPortLabel(QStringLiteral("DTM")), "DTM");
}

} // namespace
} // namespace tarvik
