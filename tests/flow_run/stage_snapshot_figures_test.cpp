// The stage snapshot of a workflow node: facts, class counts, distributions,
// the ground sample and the figures drawn for the processing report, checked
// on small clouds and grids whose answers are known.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QImage>

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "canopy/tree_attributes.h"
#include "pointcloud/point.h"
#include "report/report_bundle.h"
#include "report/report_data.h"
#include "report/report_render.h"
#include "report/workflow_report_inputs.h"
#include "scene/layer_records.h"
#include "scene/scene_model.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"
#include "flow_run/stage_snapshot_figures.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

WorkflowNode nodeOf(T type)
{
    WorkflowNode node;
    node.type = type;
    return node;
}

// Builds a point with the given position and class; its colour flag and tree id keep their
// defaults until a test sets them. In the LAS classes used here 1 is unclassified, 2 is ground and
// 5 is high vegetation.
Point pointAt(float x, float y, float z, std::uint8_t cls = 1)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.classification = cls;
    return p;
}

// Text that does not hold a PNG leaves the image null with size 0 x 0, so the size checks of the
// callers also prove that the figure could be decoded.
QImage decoded(const std::string& base64)
{
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(base64));
    QImage image;
    image.loadFromData(png, "PNG");
    return image;
}

// Returns the first fact with this label, or null when there is none, which the tests use to prove
// that a fact is absent. The pointer leads into s.facts, so it must not be kept across a change to
// that list. Duplicates stay hidden here; factCount finds them.
const std::string* fact(const WorkflowStageSnapshot& s, const std::string& label)
{
    for (const auto& f : s.facts)
        if (f.first == label)
            return &f.second;
    return nullptr;
}

int factCount(const WorkflowStageSnapshot& s, const std::string& label)
{
    int n = 0;
    for (const auto& f : s.facts)
        n += f.first == label ? 1 : 0;
    return n;
}

// A flat grid: the same value everywhere and each cell marked valid. Tests that need a range or
// gaps overwrite values and valid afterwards and must keep both at cols * rows entries.
DTMGrid grid(int cols, int rows, float cell, float value)
{
    DTMGrid g;
    g.cols = cols;
    g.rows = rows;
    g.cell_size = cell;
    // The cast comes before the product, so the multiplication is done in size_t and not in int.
    g.values.assign(static_cast<std::size_t>(cols) * rows, value);
    g.valid.assign(g.values.size(), 1);
    return g;
}

TEST(StageSnapshot, ASecondCaptureLeavesTheFirstUnchanged)
{
    WorkflowNode node = nodeOf(T::InputLas);
    node.output_directory = "/data/out";
    const std::vector<Point> first{pointAt(0, 0, 1, 2), pointAt(1, 1, 2, 2), pointAt(2, 2, 3, 5)};
    // The last two numbers are the z factor and offset; 1.0 and 0.0 leave heights as they are.
    captureStageCloud(node, first, nullptr, nullptr, {}, {}, QStringLiteral("Selected workflow input"), 1.0, 0.0);
    // A copy, not a reference: a reference would follow the node and compare the snapshot with
    // itself.
    const WorkflowStageSnapshot before = node.snapshot;
    // One point of class 7 would change the point count, the class counts and the note, so an
    // overwritten snapshot could not pass the checks below. Tests that want a new capture
    // therefore start from a new node.
    captureStageCloud(node, {pointAt(5, 5, 5, 7)}, nullptr, nullptr, {}, {}, QStringLiteral("again"), 1.0, 0.0);

    EXPECT_TRUE(node.snapshot.captured);
    EXPECT_EQ(node.snapshot.facts, before.facts);
    EXPECT_EQ(node.snapshot.source_note, "Selected workflow input");
    ASSERT_NE(fact(node.snapshot, "Points in this stage snapshot"), nullptr);
    EXPECT_EQ(*fact(node.snapshot, "Points in this stage snapshot"), "3");
    EXPECT_EQ(*fact(node.snapshot, "Configured output directory"), "/data/out");
    // Class counts in ascending class order; the plan view of the input.
    EXPECT_EQ(node.snapshot.distribution_caption, "Point classification counts at this stage");
    // Two points of class 2 and one of class 5; classes without points get no entry.
    EXPECT_EQ(node.snapshot.histogram,
              (std::vector<std::pair<std::string, double>>{{"LAS class 2", 2.0}, {"LAS class 5", 1.0}}));
    // Class counts fill the histogram but are no measured distribution, so the flag, which goes
    // with a mean and a deviation, stays off.
    EXPECT_FALSE(node.snapshot.has_distribution);
    const QImage plan = decoded(node.snapshot.figure_png);
    EXPECT_EQ(plan.size(), QSize(850, 520));
    // rfind with position 0 can match at the start alone, so this tests the beginning of the
    // caption and leaves its remainder free.
    EXPECT_EQ(node.snapshot.figure_caption.rfind("Input point cloud in plan view, using RGB where available", 0), 0u);
}

TEST(StageSnapshot, GroundNodesKeepAnEvenSampleOfGroundElevationsInWorldUnits)
{
    // 250,000 ground points give every second one (k = 250,000 / 100,000 = 2).
    std::vector<Point> points;
    points.reserve(250010);
    for (int i = 0; i < 250000; ++i)
        points.push_back(pointAt(static_cast<float>(i % 500), static_cast<float>(i / 500), static_cast<float>(i % 7), 2));
    // Vegetation at z = 100 would show up as 100 * 0.5 + 1000 = 1050 if it got into the ground
    // sample.
    for (int i = 0; i < 10; ++i)
        points.push_back(pointAt(0, 0, 100, 5));
    WorkflowNode node = nodeOf(T::GroundFiltering);
    captureStageCloud(node, points, nullptr, nullptr, {}, {}, QStringLiteral("n"), 0.5, 1000.0);
    ASSERT_EQ(node.snapshot.ground_elevations.size(), 125000u);
    // Ground points 0, 2, 4, ...: z = i % 7 turned into the world with 0.5 and 1000.
    EXPECT_FLOAT_EQ(node.snapshot.ground_elevations[0], 1000.0f);
    // Sample 1 is point 2, whose z is 2: 2 * 0.5 + 1000 = 1001.
    EXPECT_FLOAT_EQ(node.snapshot.ground_elevations[1], 1001.0f);
    EXPECT_FLOAT_EQ(node.snapshot.ground_elevations[4], 1000.5f); // point 8: 8 % 7 = 1
    // The class counts come from the full cloud and not from the sample, so the ten vegetation
    // points are counted in full. Class 5 is last because the classes ascend.
    EXPECT_EQ(node.snapshot.histogram.back(), (std::pair<std::string, double>{"LAS class 5", 10.0}));
}

TEST(StageSnapshot, PlanViewDrawsOwnColoursOrElevationColours)
{
    Point coloured = pointAt(0, 0, 0);
    coloured.has_rgb = 1;
    coloured.red = 10;
    coloured.green = 200;
    coloured.blue = 30;
    Point high = pointAt(100, 100, 50);
    const QImage image = tarvikRenderCloudPlanView({coloured, high});
    // 100 m square: 4.2 pixels per metre; the first point sits at (40, 465).
    EXPECT_EQ(image.pixelColor(40, 465), QColor(10, 200, 30));
    // The highest point without colour: red at value 0.72.
    const QColor top = image.pixelColor(40 + 420, 465 - 420);
    EXPECT_EQ(top.hue(), 0);
    // 0.72 * 255 = 183.6, which rounds to 184.
    EXPECT_EQ(top.value(), static_cast<int>(std::lround(0.72 * 255)));
}

// The plot area is 650 x 440 pixels with its corner at (30, 35). A grid is scaled to fit inside
// it, centred, and kept at least one pixel wide and high.
TEST(StageSnapshot, GridFigureKeepsTheGridsAspect)
{
    const struct {
        int cols, rows;
        // The rectangle the cells should cover. For 200 x 100 the width limits the scale: 650 /
        // 200 = 3.25 pixels a cell gives 325 rows, and the integer half of the 115 left over puts
        // the top at 35 + 57 = 92.
        QRect plot;
    } cases[] = {
        {1000, 1, QRect(30, 254, 650, 1)},  // y0 = (440 - 1) / 2 + 35
        {1, 1000, QRect(354, 35, 1, 440)},  // x0 = (650 - 1) / 2 + 30
        {200, 100, QRect(30, 35 + (440 - 325) / 2, 650, 325)},
    };
    for (const auto& c : cases) {
        // A flat grid drawn with equal low and high ends: a range of zero must still paint the
        // cells.
        const DTMGrid g = grid(c.cols, c.rows, 1.0f, 5.0f);
        const QImage image = tarvikRenderGridFigure(stageGridView(g), 5.0, 5.0, 1.0, 0.0, QStringLiteral("DTM"));
        ASSERT_EQ(image.size(), QSize(850, 520));
        // Cells are told from the page by not being white, whatever colour the value gets.
        const auto painted = [&](int x, int y) { return image.pixelColor(x, y) != QColor(Qt::white); };
        // QRect's right() and bottom() are the last pixels inside the rectangle, so the two
        // corners must be painted while left() - 1 and bottom() + 1 must not.
        EXPECT_TRUE(painted(c.plot.left(), c.plot.top())) << c.cols << "x" << c.rows;
        EXPECT_TRUE(painted(c.plot.right(), c.plot.bottom())) << c.cols << "x" << c.rows;
        EXPECT_FALSE(painted(c.plot.left() - 1, c.plot.top() + c.plot.height() / 2)) << c.cols << "x" << c.rows;
        EXPECT_FALSE(painted(c.plot.left() + c.plot.width() / 2, c.plot.bottom() + 1)) << c.cols << "x" << c.rows;
    }
    // Blue for the low end, red for the high end, from the south row up.
    DTMGrid ramp = grid(2, 2, 1.0f, 0.0f);
    // Values run row by row with the south row first: zeros in the south, tens in the north. An
    // image counts its rows from the top, so the drawing has to turn the order round.
    ramp.values = {0.0f, 0.0f, 10.0f, 10.0f};
    const QImage image = tarvikRenderGridFigure(stageGridView(ramp), 0.0, 10.0, 1.0, 0.0, QStringLiteral("DTM"));
    // 2 x 2 gives 440 x 440 at (135, 35): the top half is the north row (red).
    EXPECT_EQ(image.pixel(200, 100), QColor::fromHsvF(0.0f, 1.0f, 1.0f).rgb());
    // The plot covers rows 35 to 474 with its middle near 255, so row 400 lies in the southern
    // half.
    EXPECT_EQ(image.pixel(200, 400), QColor::fromHsvF(0.66f, 1.0f, 1.0f).rgb());
}

TEST(StageSnapshot, GridNodesGetFactsDistributionAndFigure)
{
    DTMGrid dtm = grid(4, 1, 0.5f, 0.0f);
    dtm.values = {1.0f, 2.0f, 3.0f, NAN};
    // The fourth cell is flagged valid although its value is NAN, so the count of 3 below proves
    // that values are tested as well as flags.
    dtm.valid = {1, 1, 1, 1};
    WorkflowNode node = nodeOf(T::Dtm);
    captureStageCloud(node, {}, &dtm, nullptr, {}, {}, QStringLiteral("Synthetic grid"), 2.0, 100.0);
    const WorkflowStageSnapshot& s = node.snapshot;
    // A grid stage without points carries no point count of 0.
    EXPECT_EQ(fact(s, "Points in this stage snapshot"), nullptr);
    EXPECT_EQ(*fact(s, "Valid grid cells"), "3");
    EXPECT_EQ(*fact(s, "Grid resolution"), "0.500000");
    // The z factor and offset apply to the values: 1 * 2 + 100 = 102 and 3 * 2 + 100 = 106. The
    // cell size above is horizontal and stays 0.5.
    EXPECT_EQ(*fact(s, "Value range"), "102.000000 to 106.000000");
    EXPECT_EQ(*fact(s, "Mean value"), "104.000000");
    EXPECT_TRUE(s.has_distribution);
    EXPECT_EQ(s.distribution_caption, "Elevation (m) distribution");
    EXPECT_EQ(s.distribution_axis, "Elevation (m)");
    EXPECT_DOUBLE_EQ(s.mean, 104.0);
    // The world values 102, 104 and 106 differ from the mean by -2, 0 and 2. The squares add up to
    // 8 and are divided by the count 3, not by 2.
    EXPECT_NEAR(s.std_dev, std::sqrt(8.0 / 3.0), 1e-9);
    // Sixteen bins over 102 to 106 are 0.25 wide and are labelled by their lower edge. The value
    // 104 falls into bin (104 - 102) / 0.25 = 8. The maximum would land in bin 16 and is put into
    // the last one, whose edge 105.75 is printed with four digits as 105.8.
    ASSERT_EQ(s.histogram.size(), 16u);
    EXPECT_EQ(s.histogram[0], (std::pair<std::string, double>{"102", 1.0}));
    EXPECT_EQ(s.histogram[8], (std::pair<std::string, double>{"104", 1.0}));
    EXPECT_EQ(s.histogram[15], (std::pair<std::string, double>{"105.8", 1.0}));
    EXPECT_EQ(decoded(s.figure_png).size(), QSize(850, 520));
    EXPECT_EQ(s.figure_caption,
              "DTM plan view with the valid data range, colour scale, north arrow and map scale. Synthetic grid");

    // A CHM node reads the CHM with its own heights, never the z transform.
    HeightGrid chm;
    chm.cols = 2;
    chm.rows = 1;
    chm.values = {4.0f, 8.0f};
    // The second cell is finite but flagged invalid, so 8 must not widen the range.
    chm.valid = {1, 0};
    WorkflowNode canopy = nodeOf(T::Chm);
    captureStageCloud(canopy, {}, nullptr, &chm, {}, {}, QStringLiteral("n"), 2.0, 100.0);
    // With the factor 2 and offset 100 passed above, a transformed height would read 108.
    EXPECT_EQ(*fact(canopy.snapshot, "Value range"), "4.000000 to 4.000000");
    EXPECT_EQ(canopy.snapshot.distribution_caption, "Height (m) distribution");
}

TEST(StageSnapshot, RasterStagesNameTheirNodeAndCarryNoPointCount)
{
    const DTMGrid slope = grid(3, 3, 1.0f, 12.5f);
    WorkflowNode node = nodeOf(T::Slope);
    captureStageInputCloud(node, slope, QStringLiteral("Representative core tile 3; not the final mosaic"));
    const WorkflowStageSnapshot& s = node.snapshot;
    EXPECT_TRUE(s.captured);
    EXPECT_EQ(fact(s, "Points in this stage snapshot"), nullptr);
    // With no point count in the list, the grid facts come first.
    EXPECT_EQ(s.facts.front().first, "Valid grid cells");
    EXPECT_EQ(s.figure_caption, "Slope plan view with the valid data range, colour scale, north arrow and map scale. "
                                "Representative core tile 3; not the final mosaic");
    // Slope carries no unit in its title, unlike the elevation and height stages.
    EXPECT_EQ(s.distribution_caption, "Slope distribution");
    // The capture must leave the node's own type in place, since the title above depends on it.
    EXPECT_EQ(node.type, T::Slope);
}

TEST(StageSnapshot, TreeNodesCountLabelsAndDrawCrownsOnlyWithTrees)
{
    std::vector<Point> points{pointAt(0, 0, 1), pointAt(1, 0, 2), pointAt(2, 0, 3), pointAt(3, 0, 4)};
    // Id 0 means no tree and is not counted, and 7 occurs twice, so two trees remain.
    const std::vector<std::uint32_t> ids{0, 7, 7, 9};
    WorkflowNode empty = nodeOf(T::TreeDetection);
    captureStageCloud(empty, points, nullptr, nullptr, ids, {}, QStringLiteral("n"), 1.0, 0.0);
    EXPECT_EQ(*fact(empty.snapshot, "Labelled tree IDs in snapshot"), "2");
    // Labels alone have no positions or radii for a crown figure, so nothing is drawn and there is
    // no height distribution.
    EXPECT_TRUE(empty.snapshot.figure_png.empty());
    EXPECT_FALSE(empty.snapshot.has_distribution);

    // With a tree list, the list is what the step found: segment 11 was left
    // out (as a tile leaves the trees of its buffer), so the count is the
    // list's, the number the crown figure prints, not the labels'.
    const std::vector<std::uint32_t> segments{7, 9, 11, 9};
    std::vector<TarvikTreeAttribute> trees(2);
    trees[0].tree_id = 7;
    trees[0].HMAX = 20.0f;
    trees[1].tree_id = 9;
    trees[1].HMAX = 10.0f;
    // Moves the second tree away from the first, so that the crowns span an extent.
    trees[1].x = 30.0f;
    WorkflowNode node = nodeOf(T::TreeMetrics);
    captureStageCloud(node, points, nullptr, nullptr, segments, trees, QStringLiteral("n"), 1.0, 0.0);
    ASSERT_NE(fact(node.snapshot, "Trees in snapshot"), nullptr);
    // The labels name three trees, 7, 9 and 11, while the list holds two; the list decides.
    EXPECT_EQ(*fact(node.snapshot, "Trees in snapshot"), "2");
    EXPECT_EQ(fact(node.snapshot, "Labelled tree IDs in snapshot"), nullptr);
    trees.push_back(trees[0]);
    trees[2].tree_id = 12;
    trees[2].HMAX = 0.0f; // no height: left out of the distribution
    // A new node is needed because a captured one ignores further captures and would go on
    // reporting two trees.
    node = nodeOf(T::TreeMetrics);
    captureStageCloud(node, points, nullptr, nullptr, segments, trees, QStringLiteral("n"), 1.0, 0.0);
    EXPECT_EQ(*fact(node.snapshot, "Trees in snapshot"), "3");
    EXPECT_EQ(node.snapshot.distribution_caption, "Tree height (m) distribution");
    EXPECT_EQ(node.snapshot.distribution_axis, "Tree height (m)");
    // (20 + 10) / 2 = 15; counting the tree without a height would give 10. That tree still counts
    // in the number of trees.
    EXPECT_DOUBLE_EQ(node.snapshot.mean, 15.0);
    EXPECT_EQ(node.snapshot.figure_caption, "Detected tree-top locations and crown extents for this stage snapshot.");
    const QImage crowns = decoded(node.snapshot.figure_png);
    EXPECT_EQ(crowns.size(), QSize(850, 520));
    EXPECT_EQ(crowns.pixelColor(5, 5), QColor(31, 37, 41));
}

// The plan view prints the Z range in world values (the display frame is
// shifted to a vertical origin of its own): only that label changes with the
// offset, the drawing does not.
TEST(StageSnapshot, PlanViewPrintsWorldElevations)
{
    // The offset turns the range of -40 to 40 into 331.79 to 411.79 in the second image.
    const std::vector<Point> points{pointAt(0, 0, -40), pointAt(50, 30, 40)};
    const QImage local = tarvikRenderCloudPlanView(points);
    const QImage world = tarvikRenderCloudPlanView(points, 1.0, 371.79);
    ASSERT_EQ(local.size(), world.size());
    bool labelDiffers = false;
    for (int y = 0; y < local.height(); ++y)
        for (int x = 0; x < local.width(); ++x) {
            // The box around the printed Z range. A pixel that differs outside it means the offset
            // has moved or recoloured the drawing itself.
            const bool inLabel = x >= 705 && y >= 72 && y <= 95;
            if (local.pixel(x, y) != world.pixel(x, y)) {
                EXPECT_TRUE(inLabel) << x << "," << y;
                labelDiffers = true;
            }
        }
    // Without this check two identical images would pass, although the offset had no effect.
    EXPECT_TRUE(labelDiffers);
}

// The crown figure's panel takes the trees' aspect and is centred in its
// frame, as the grid figures are: a tall, narrow stand is not drawn into the
// left third of a wide panel with the rest left empty.
TEST(StageSnapshot, CrownFigurePanelFitsTheTreesAndIsCentred)
{
    const QColor panel(48, 57, 54), background(31, 37, 41);
    std::vector<TarvikTreeAttribute> tall(2);
    // The second tree is copied from the first after the radius is set, so both have a crown of 1
    // m; then only its position changes.
    tall[0].CRAD = 1.0f;
    tall[1] = tall[0];
    tall[1].x = 100.0f;
    tall[1].y = 400.0f;
    const QImage narrow = tarvikRenderTreeCrowns(tall);
    // 100 x 400 m: 105 pixels wide at 1.05 pixels a metre, 10 of margin each
    // side, centred on x = 355.
    int left = -1, right = -1;
    // Row 250 runs between the two trees, near the middle of the figure, so no crown covers the
    // panel there. The first and last pixel in the panel's colour are its left and right edges.
    for (int x = 0; x < narrow.width(); ++x) {
        if (narrow.pixelColor(x, 250) != panel)
            continue;
        // -1 stands for no panel pixel found yet; a row without one leaves both edges at -1 and
        // fails the checks below.
        if (left < 0)
            left = x;
        right = x;
    }
    EXPECT_NEAR(left, 292, 2);
    EXPECT_NEAR(right, 417, 2);
    EXPECT_NEAR(0.5 * (left + right), 355.0, 2.0);
    // Columns 40 and 670 lie within the frame but beside the narrow panel, so they show the
    // background and not an empty panel.
    EXPECT_EQ(narrow.pixelColor(40, 250), background);
    EXPECT_EQ(narrow.pixelColor(670, 250), background);
    // The tree tops sit at the panel's corners, inside its margin.
    EXPECT_EQ(narrow.pixelColor(302, 464), QColor(230, 70, 55));
    // The second tree is 105 pixels right of the first and 420 above it, which is 100 m and 400 m
    // at 1.05 pixels a metre. North is up, so the larger y has the smaller row.
    EXPECT_EQ(narrow.pixelColor(407, 44), QColor(230, 70, 55));

    // A wide stand fills the frame's width and is centred in its height.
    std::vector<TarvikTreeAttribute> wide = tall;
    // Now the width sets the scale: 650 less two margins of 10 leaves 630 pixels for 600 m, again
    // 1.05 a metre. The height is 60 * 1.05 + 20 = 83 rows around row 255, so rows 60 and 450 are
    // background.
    wide[1].x = 600.0f;
    wide[1].y = 60.0f;
    const QImage flat = tarvikRenderTreeCrowns(wide);
    EXPECT_EQ(flat.pixelColor(35, 255), panel);
    EXPECT_EQ(flat.pixelColor(675, 255), panel);
    EXPECT_EQ(flat.pixelColor(355, 60), background);
    EXPECT_EQ(flat.pixelColor(355, 450), background);
    // No trees: the whole frame is the empty panel.
    EXPECT_EQ(tarvikRenderTreeCrowns({}).pixelColor(40, 60), panel);
}

// A stage of a cloud in feet holds elevations and heights in feet, and its
// distributions and figure titles say so.
TEST(StageSnapshot, TitlesNameTheSourcesZUnit)
{
    DTMGrid dtm = grid(2, 2, 1.0f, 0.0f);
    dtm.values = {1.0f, 2.0f, 3.0f, 4.0f};
    dtm.valid = {1, 1, 1, 1};
    HeightGrid chm;
    chm.cols = 2;
    chm.rows = 1;
    chm.values = {4.0f, 8.0f};
    chm.valid = {1, 1};
    TarvikTreeAttribute tree;
    tree.tree_id = 1;
    tree.HMAX = 20.0f;
    // A stage type and the quantity its title should name, without the unit.
    struct Case {
        WorkflowTaskType type;
        const char* axis;
    };
    // The same DTM, CHM, point and tree go to each capture, so the node's type alone decides which
    // of them is measured and how the title reads.
    for (const Case& c : {Case{T::Dtm, "Elevation"}, Case{T::Chm, "Height"},
                          Case{T::HeightNormalizationAlias, "Height above ground"}, Case{T::TreeMetrics, "Tree height"}}) {
        for (const char* unit : {"ft", "US ft", "m"}) {
            SCOPED_TRACE(std::string(c.axis) + " " + unit);
            // Made anew for each unit, because a captured node would keep the title of the first
            // one.
            WorkflowNode node = nodeOf(c.type);
            captureStageCloud(node, {pointAt(0, 0, 5)}, &dtm, &chm, {1}, {tree}, QStringLiteral("n"), 1.0, 0.0,
                              QString::fromLatin1(unit));
            const std::string axis = std::string(c.axis) + " (" + unit + ")";
            EXPECT_EQ(node.snapshot.distribution_axis, axis);
            EXPECT_EQ(node.snapshot.distribution_caption, axis + " distribution");
        }
    }
}

// The scale bar is in metres whatever the cloud's unit: a stand 1000 ft wide
// gets the bar of the same stand held in metres (50 m, as many pixels), not a
// "200 m" bar 200 ft long.
TEST(StageSnapshot, PlanViewScaleBarIsInMetresOverACloudInFeet)
{
    const double foot = 0.3048;
    // Two opposite corners of a stand twice as wide as it is deep. The z values are the same for
    // any width, so the images differ in horizontal size alone.
    const auto stand = [](double width) {
        return std::vector<Point>{pointAt(0, 0, 5), pointAt(static_cast<float>(width), static_cast<float>(width / 2), 9)};
    };
    // The last argument is the length of one cloud unit in metres. 1000 units of 0.3048 m and
    // 304.8 units of 1 m are the same stand, so their bars must match pixel by pixel.
    const QImage feet = tarvikRenderCloudPlanView(stand(1000.0), 1.0, 0.0, foot);
    const QImage metres = tarvikRenderCloudPlanView(stand(1000.0 * foot), 1.0, 0.0, 1.0);
    const QImage feetAsMetres = tarvikRenderCloudPlanView(stand(1000.0), 1.0, 0.0, 1.0);
    // Below the plot: the bar, its label and the north arrow's foot.
    const QRect bar(0, 480, 700, 30);
    EXPECT_EQ(feet.copy(bar), metres.copy(bar));
    // The counter-check: with the feet read as metres the strip must change, which proves that it
    // really contains the bar.
    EXPECT_NE(feetAsMetres.copy(bar), metres.copy(bar));
}

TEST(StageSnapshot, HeightNormalizationKeepsPlausibleHeightsOnly)
{
    // One height far below ground, one on it, one ordinary and one too tall. The -20 and the 250
    // are dropped, which leaves a range of 0 to 10.
    const std::vector<Point> points{pointAt(0, 0, -20), pointAt(0, 0, 0), pointAt(0, 0, 10), pointAt(0, 0, 250)};
    WorkflowNode node = nodeOf(T::HeightNormalizationAlias);
    captureStageCloud(node, points, nullptr, nullptr, {}, {}, QStringLiteral("n"), 1.0, 0.0);
    EXPECT_EQ(node.snapshot.distribution_caption, "Height above ground (m) distribution");
    EXPECT_DOUBLE_EQ(node.snapshot.min_value, 0.0);
    EXPECT_DOUBLE_EQ(node.snapshot.max_value, 10.0);
    // A normalization stage gets its distribution but no figure, even though it has points.
    EXPECT_TRUE(node.snapshot.figure_png.empty());
}

TEST(StageSnapshot, ProductCaptureFindsTheLayerAndListsItsFactsOnce)
{
    QtSceneModel scene;
    // A layer whose name merely begins with the wanted one. It comes first in the scene, so a
    // plain prefix match would take it by mistake.
    RasterLayerRecord other;
    other.name = QStringLiteral("DTMX");
    other.image = QImage(10, 10, QImage::Format_RGB32);
    scene.rasters.push_back(other);
    RasterLayerRecord layer;
    // Lower case and with a resolution added, this name still has to match a DTM node.
    layer.name = QStringLiteral("dtm 1 m");
    layer.path = QStringLiteral("/p/DTM.tif");
    layer.image = QImage(40, 20, QImage::Format_RGB32);
    layer.image.fill(Qt::gray);
    // Of the four cells one is NAN and one is flagged invalid, which leaves 10 and 20 and the
    // count of 2 checked below.
    layer.gridValues = {10.0f, 20.0f, NAN, 40.0f};
    layer.gridValid = {1, 1, 1, 0};
    layer.displayFrame = true;
    layer.displayScale = 2.0;
    layer.displayShiftZ = 5.0;
    layer.scalar = true;
    // The display range differs on purpose from the cell values: the caption quotes 0 to 15, while
    // the facts quote 0 to 5 from the cells.
    layer.valueMin = 0.0;
    layer.valueMax = 15.0;
    layer.minX = 0.0;
    layer.maxX = 80.0;
    scene.rasters.push_back(layer);
    VectorLayerRecord voxels;
    voxels.name = QStringLiteral("Voxels");
    voxels.attributeArrays[QStringLiteral("count")] = {1, 2, 3};
    voxels.attributeArrays[QStringLiteral("z_max")] = {4, 5, 6};
    scene.vectors.push_back(voxels);

    WorkflowNode node = nodeOf(T::DtmAlias);
    captureStageProduct(node, scene, 0);
    // The second call must replace or skip what the first one added; the count of \"Product file\"
    // below shows any duplicate.
    captureStageProduct(node, scene, 0);
    const WorkflowStageSnapshot& s = node.snapshot;
    // value / scale - shift: 10 -> 0, 20 -> 5.
    EXPECT_EQ(*fact(s, "Value range"), "0.000000 to 5.000000");
    EXPECT_EQ(*fact(s, "Valid grid cells"), "2");
    EXPECT_EQ(factCount(s, "Product file"), 1);
    EXPECT_EQ(*fact(s, "Product file"), "/p/DTM.tif");
    EXPECT_EQ(s.figure_caption, "dtm 1 m — complete raster extent at its native aspect ratio, with current values, "
                                "display palette, scale bar and north arrow. Range: 0.000000 to 15.000000");
    EXPECT_EQ(decoded(s.figure_png).size(), QSize(850, 520));
    // The voxel layer is in the same scene, but its facts belong to voxel nodes.
    EXPECT_EQ(fact(s, "Voxel product"), nullptr);

    WorkflowNode voxel = nodeOf(T::VoxelMetrics);
    captureStageProduct(voxel, scene, 0);
    captureStageProduct(voxel, scene, 0);
    // One fact gives the number of attribute arrays, and each array gets its own fact with its
    // length, here 3 values.
    EXPECT_EQ(*fact(voxel.snapshot, "Voxel attribute fields"), "2");
    EXPECT_EQ(*fact(voxel.snapshot, "Metric: z_max"), "3 voxel values");
    EXPECT_EQ(factCount(voxel.snapshot, "Metric: count"), 1);
    // Layers before the node's first are not its own.
    WorkflowNode later = nodeOf(T::VoxelMetrics);
    // The last index is the first layer the node may claim. The scene holds one vector layer, at
    // index 0, so starting at 1 leaves nothing to list.
    captureStageProduct(later, scene, 1);
    EXPECT_TRUE(later.snapshot.facts.empty());

    // A Catalog run names its products folder: its mosaic is taken before an
    // earlier layer of the same name from the project's state, whose cells
    // are not the run's.
    RasterLayerRecord mosaic = layer;
    // Appended last, so a search in layer order would meet \"dtm 1 m\" first. Its path under the
    // products folder is what gives it precedence.
    mosaic.name = QStringLiteral("DTM Mosaic");
    mosaic.path = QStringLiteral("/runs/Run/Products/DTM/final_DTM.tif");
    mosaic.gridValues = {30.0f, 40.0f, 50.0f, 60.0f};
    mosaic.gridValid = {1, 1, 1, 1};
    scene.rasters.push_back(mosaic);
    WorkflowNode run = nodeOf(T::Dtm);
    captureStageProduct(run, scene, 0, "/runs/Run/Products");
    EXPECT_EQ(*fact(run.snapshot, "Product file"), "/runs/Run/Products/DTM/final_DTM.tif");
    // Four valid cells identify the mosaic's own grid; the earlier layer has two.
    EXPECT_EQ(*fact(run.snapshot, "Valid grid cells"), "4");
    // Without the folder the first layer of the name stays the one.
    WorkflowNode plain = nodeOf(T::Dtm);
    captureStageProduct(plain, scene, 0);
    EXPECT_EQ(*fact(plain.snapshot, "Product file"), "/p/DTM.tif");
}

TEST(StageSnapshot, TreeDetectionProductAddsOverviewAndTransects)
{
    QtSceneModel scene;
    for (int i = 0; i < 50; ++i) {
        Point p = pointAt(static_cast<float>(i), static_cast<float>(i % 10), static_cast<float>(i % 13));
        // Ids 0 to 3 in turn, so the cloud mixes points without a tree with points of three trees.
        p.tree_id = static_cast<std::uint32_t>(i % 4);
        scene.points.push_back(p);
    }
    WorkflowNode node = nodeOf(T::TreeDetection);
    captureStageProduct(node, scene, 0);
    // The overview comes first and the transects second; their differing sizes show which is
    // which.
    ASSERT_EQ(node.snapshot.extra_figures.size(), 2u);
    EXPECT_EQ(decoded(node.snapshot.extra_figures[0].first).size(), QSize(1200, 760));
    EXPECT_EQ(decoded(node.snapshot.extra_figures[1].first).size(), QSize(1100, 700));
    EXPECT_EQ(node.snapshot.extra_figures[1].second.rfind("Central north-south and east-west transects.", 0), 0u);
}

TEST(StageSnapshot, ReportCompletionCapturesOnlyNodesWithoutARunTimeSnapshot)
{
    QtSceneModel scene;
    scene.points = {pointAt(0, 0, 1, 2), pointAt(1, 1, 2, 2)};
    // Elevations go back to the world as z / scale - shift. With the scale taken as 1 the points
    // at 1 and 2 become 101 and 102; dividing by 0 would give no usable height.
    scene.scale = 0.0; // taken as 1
    scene.shiftZ = -100.0;
    WorkflowGraph graph;
    // Three nodes of one type that differ in state alone: one already captured, one untouched and
    // one disabled.
    const std::uint32_t ran = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t fresh = graph.add_node(T::GroundFiltering, 0, 0);
    const std::uint32_t off = graph.add_node(T::GroundFiltering, 0, 0);
    // Marked as captured by hand and without elevations, so a second capture would show itself by
    // filling the list.
    graph.find_node(ran)->snapshot.captured = true;
    graph.find_node(ran)->snapshot.source_note = "Selected workflow input; node-boundary snapshot";
    graph.find_node(off)->enabled = false;
    ensure_node_report_snapshots(graph, scene);
    EXPECT_EQ(graph.find_node(ran)->snapshot.source_note, "Selected workflow input; node-boundary snapshot");
    EXPECT_TRUE(graph.find_node(ran)->snapshot.ground_elevations.empty());
    const WorkflowStageSnapshot& s = graph.find_node(fresh)->snapshot;
    EXPECT_EQ(s.source_note, "Current saved project state (run-time snapshot was unavailable)");
    EXPECT_EQ(s.ground_elevations, (std::vector<float>{101.0f, 102.0f}));
    EXPECT_FALSE(graph.find_node(off)->snapshot.captured);
}


// ---------------------------------------------------------------- report pages

std::string readFile(const std::filesystem::path& path)
{
    // Binary mode keeps the bytes as written, without translating line ends. A file that cannot be
    // opened reads as empty text.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every PNG data URI of a page, as base64 text in page order.
std::vector<std::string> embeddedPngs(const std::string& html)
{
    static const std::string prefix = "<img src=\"data:image/png;base64,";
    std::vector<std::string> out;
    // Each search starts one character after the last hit, so it moves on and stops when no
    // further image is found.
    for (std::size_t at = html.find(prefix); at != std::string::npos; at = html.find(prefix, at + 1)) {
        const std::size_t begin = at + prefix.size();
        // Base64 text contains no quotation mark, so the next one closes the attribute and ends
        // the image.
        out.push_back(html.substr(begin, html.find('"', begin) - begin));
    }
    return out;
}

TEST(StageSnapshotReport, MainPageAndToolPagesDrawTheCapturedFigures)
{
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(T::InputLas, 0, 0);
    const std::uint32_t dtm = graph.add_node(T::Dtm, 200, 0);
    const std::uint32_t trees = graph.add_node(T::TreeDetection, 400, 0);
    // Stays without a snapshot to show what the pages do with a step that has nothing to draw.
    const std::uint32_t idle = graph.add_node(T::Chm, 600, 0);

    std::vector<Point> points;
    for (int i = 0; i < 60; ++i) {
        Point p = pointAt(static_cast<float>(i % 12), static_cast<float>(i / 12), static_cast<float>(i % 7), 2);
        p.tree_id = static_cast<std::uint32_t>(i % 3);
        points.push_back(p);
    }
    const QString note = QStringLiteral("Selected workflow input; node-boundary snapshot");
    captureStageCloud(*graph.find_node(input), points, nullptr, nullptr, {}, {}, QStringLiteral("Selected workflow input"),
                      1.0, 0.0);
    DTMGrid surface = grid(8, 4, 1.0f, 5.0f);
    // One raised cell gives the grid a range: 5 + 100 = 105 to 9 + 100 = 109 in the world. All 8 *
    // 4 = 32 cells stay valid.
    surface.values[3] = 9.0f;
    captureStageCloud(*graph.find_node(dtm), points, &surface, nullptr, {}, {}, note, 1.0, 100.0);
    std::vector<TarvikTreeAttribute> crowns(2);
    crowns[0].HMAX = 18.0f;
    crowns[0].CRAD = 2.0f;
    crowns[1].HMAX = 12.0f;
    crowns[1].x = 9.0f;
    crowns[1].y = 4.0f;
    std::vector<std::uint32_t> ids;
    for (const Point& p : points)
        ids.push_back(p.tree_id);
    WorkflowNode& treeNode = *graph.find_node(trees);
    captureStageCloud(treeNode, points, nullptr, nullptr, ids, crowns, note, 1.0, 0.0);
    QtSceneModel scene;
    scene.points = points;
    // Follows the cloud capture: that one drew the crowns from the tree list, this one adds the
    // overview and the transects from the scene's points.
    captureStageProduct(treeNode, scene, 0);
    ASSERT_EQ(treeNode.snapshot.extra_figures.size(), 2u);
    // A fact whose text would break the markup.
    setStageFact(treeNode.snapshot, "Method <a>", "x & y");

    ReportData data;
    // Has to come after the captures, since the report takes its figures from the nodes'
    // snapshots.
    collect_workflow_report_nodes(graph, data);
    // The idle node is listed too; it lacks a figure block, not an entry.
    ASSERT_EQ(data.workflow_nodes.size(), 4u);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path reports = std::filesystem::path(dir.path().toStdString()) / "Reports";
    std::string html, error;
    ASSERT_TRUE(render_processing_report(data, html, &error)) << error;
    // The folder has to exist before the stream opens, because an ofstream does not create
    // folders.
    std::filesystem::create_directories(reports);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // page can be read back below.
    std::ofstream(reports / "report.html", std::ios::binary) << html;
    ASSERT_TRUE(write_report_bundle(data, reports / "Tools", &error)) << error;

    // The main page: every figure the run captured, in workflow order, each
    // with its caption; the node that captured nothing has no block.
    const std::string page = readFile(reports / "report.html");
    const WorkflowStageSnapshot& in = graph.find_node(input)->snapshot;
    const WorkflowStageSnapshot& terrain = graph.find_node(dtm)->snapshot;
    const WorkflowStageSnapshot& tree = treeNode.snapshot;
    // Workflow order, with the tree node's own crown figure before its two extra ones.
    std::vector<std::string> expected{in.figure_png, terrain.figure_png, tree.figure_png,
                                      tree.extra_figures[0].first, tree.extra_figures[1].first};
    std::vector<std::string> onPage = embeddedPngs(page);
    // The cover logo is a PNG URI of its own when the program folder has one.
    std::erase_if(onPage, [&](const std::string& png) {
        // Drops images that are not in the expected list but keeps order and repeats, so a figure
        // drawn twice or out of place still fails the comparison.
        return std::find(expected.begin(), expected.end(), png) == expected.end();
    });
    EXPECT_EQ(onPage, expected);
    const QImage plan = decoded(onPage.front());
    EXPECT_EQ(plan.size(), QSize(850, 520));
    EXPECT_EQ(decoded(onPage[3]).size(), QSize(1200, 760));
    for (const std::string& caption : {in.figure_caption, terrain.figure_caption, tree.extra_figures[1].second})
        EXPECT_NE(page.find("<p>" + caption + "</p>"), std::string::npos) << caption;
    EXPECT_NE(page.find("id=\"stage-" + std::to_string(dtm) + "\""), std::string::npos);
    // Checks the idle node by its id, as a block without a figure would not show in the image
    // list.
    EXPECT_EQ(page.find("id=\"stage-" + std::to_string(idle) + "\""), std::string::npos);
    EXPECT_NE(page.find("<th>Method &lt;a&gt;</th><td class=\"mono\">x &amp; y</td>"), std::string::npos);
    EXPECT_NE(page.find("<th>Valid grid cells</th><td class=\"mono\">32</td>"), std::string::npos);
    // The snapshot keeps its numbers plain; the page writes them as the
    // report's other numbers, with the grid's unit.
    EXPECT_EQ(fact(terrain, "Grid resolution") ? *fact(terrain, "Grid resolution") : "", "1.000000");
    EXPECT_NE(page.find("<th>Grid resolution</th><td class=\"mono\">1.00 m</td>"), std::string::npos);
    EXPECT_NE(page.find("<th>Value range</th><td class=\"mono\">105.00 to 109.00 m</td>"), std::string::npos);
    EXPECT_NE(page.find("<th>Trees in snapshot</th><td class=\"mono\">2</td>"), std::string::npos);
    // Facts are stored with six decimals; none of them may reach the page in that form.
    EXPECT_EQ(page.find(".000000"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"note\">Selected workflow input</p>"), std::string::npos);
    EXPECT_NE(page.find("<h3>Elevation (m) distribution</h3>"), std::string::npos);
    // The template's placeholder must be gone once the sections are filled in.
    EXPECT_EQ(page.find("__TOOL_SECTIONS__"), std::string::npos);

    // Each tool page holds its own node's figures and no other's.
    const std::string treePage = readFile(reports / "Tools" / ("tool_" + std::to_string(trees) + ".html"));
    std::vector<std::string> treeFigures = embeddedPngs(treePage);
    std::erase_if(treeFigures, [&](const std::string& png) {
        return std::find(expected.begin(), expected.end(), png) == expected.end();
    });
    EXPECT_EQ(treeFigures, (std::vector<std::string>{tree.figure_png, tree.extra_figures[0].first,
                                                     tree.extra_figures[1].first}));
    EXPECT_NE(treePage.find("<p>" + tree.figure_caption + "</p>"), std::string::npos);
    const std::string dtmPage = readFile(reports / "Tools" / ("tool_" + std::to_string(dtm) + ".html"));
    EXPECT_NE(dtmPage.find(terrain.figure_png), std::string::npos);
    // The input figure differs from the terrain one, so finding it here would mean that pages
    // share figures between nodes.
    EXPECT_EQ(dtmPage.find(in.figure_png), std::string::npos);
    const std::string idlePage = readFile(reports / "Tools" / ("tool_" + std::to_string(idle) + ".html"));
    // The idle step still gets a page of its own, but without a snapshot block.
    EXPECT_EQ(idlePage.find("stage-snapshot"), std::string::npos);
    EXPECT_NE(readFile(reports / "Tools" / "index.html").find("tool_" + std::to_string(trees) + ".html"),
              std::string::npos);
}

// The numbers of a step's box and its product figure's caption, as a
// Catalog run's CHM step holds them, read as the report's other numbers.
TEST(StageSnapshotReport, FactsAndTheRangeCaptionReadAsTheReportsNumbers)
{
    ReportData data;
    ReportWorkflowNode node;
    node.id = 5;
    node.name = "CHM";
    WorkflowStageSnapshot& s = node.snapshot;
    s.captured = true;
    // Stored as plain text, as a capture leaves them. The page groups counts by thousands and
    // rounds measures to two decimals, so 32.118 becomes 32.12 and 7.821234 becomes 7.82.
    s.facts = {{"Points in this stage snapshot", "1303752"}, {"Valid grid cells", "366699"},
               {"Grid resolution", "0.500000"}, {"Value range", "0.000000 to 32.118000"},
               {"Mean value", "7.821234"}, {"Product file", "/runs/2024/final_CHM.tif"}};
    s.has_distribution = true;
    s.distribution_axis = "Height (m)";
    // The caption is shown together with its figure, so the figure text must be something the page
    // accepts.
    s.figure_png = "iVBORw0KGgo=";
    s.figure_caption = "CHM Mosaic — complete raster extent. Range: 0.000000 to 33.888634";
    data.workflow_nodes.push_back(node);
    std::string html, error;
    ASSERT_TRUE(render_processing_report(data, html, &error)) << error;
    // The file path contains digits as well and must come through unchanged, while the range
    // inside the caption is rounded from 33.888634 to 33.89.
    for (const char* cell : {"<th>Points in this stage snapshot</th><td class=\"mono\">1,303,752</td>",
                             "<th>Valid grid cells</th><td class=\"mono\">366,699</td>",
                             "<th>Grid resolution</th><td class=\"mono\">0.50 m</td>",
                             "<th>Value range</th><td class=\"mono\">0.00 to 32.12 m</td>",
                             "<th>Mean value</th><td class=\"mono\">7.82 m</td>",
                             "<th>Product file</th><td class=\"mono\">/runs/2024/final_CHM.tif</td>",
                             "<p>CHM Mosaic — complete raster extent. Range: 0.00 to 33.89 m</p>"})
        EXPECT_NE(html.find(cell), std::string::npos) << cell;
    // The new form could stand beside the old one, so the raw numbers are searched for as well.
    EXPECT_EQ(html.find("1303752"), std::string::npos);
    EXPECT_EQ(html.find("33.888634"), std::string::npos);
}

// A step that neither reads nor writes points holds no point count: the
// points at hand when it is pictured are the display's.
TEST(StageSnapshot, StepsWithoutPointsHoldNoPointCount)
{
    const std::vector<Point> points{pointAt(0, 0, 1), pointAt(1, 0, 2)};
    // The flag tells whether the step should hold a point count. A DTM step reads points and so
    // keeps its count even when no grid is passed.
    const std::vector<std::pair<T, bool>> cases = {
        {T::Hillshade, false}, {T::Contours, false}, {T::Slope, false},        {T::InputLas, true},
        {T::GroundFiltering, true}, {T::TreeDetection, true}, {T::Dtm, true},
    };
    for (const auto& [type, counted] : cases) {
        WorkflowNode node = nodeOf(type);
        captureStageCloud(node, points, nullptr, nullptr, {}, {}, QStringLiteral("n"), 1.0, 0.0);
        // Compares the presence of the fact with the flag, so one line covers both the steps that
        // must have it and those that must not.
        EXPECT_EQ(fact(node.snapshot, "Points in this stage snapshot") != nullptr, counted)
            << workflow_task_display_name(type);
    }
}

TEST(StageSnapshotReport, DamagedFigureTextIsLeftOutAndEmptySnapshotsAddNothing)
{
    ReportData data;
    ReportWorkflowNode node;
    node.id = 7;
    node.name = "Noise";
    data.workflow_nodes.push_back(node);
    std::string html, error;
    ASSERT_TRUE(render_processing_report(data, html, &error)) << error;
    // A node with an empty snapshot adds no section, not even its heading.
    EXPECT_EQ(html.find("Stage snapshots"), std::string::npos);

    // The quotation mark would end the image's attribute and let the rest become markup. The
    // figure must be left out together with its caption, while the report still succeeds.
    data.workflow_nodes[0].snapshot.figure_png = "iVBOR\"><script>";
    data.workflow_nodes[0].snapshot.figure_caption = "broken";
    // 3 of 4 counted points are class 7, which gives the 75.0% below. The capture flag is not set
    // here, and the counts are shown all the same.
    data.workflow_nodes[0].snapshot.histogram = {{"LAS class 7", 3.0}, {"LAS class 1", 1.0}};
    ASSERT_TRUE(render_processing_report(data, html, &error)) << error;
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<p>broken</p>"), std::string::npos);
    // The class counts still show, as shares of all counted points.
    EXPECT_NE(html.find("<span>LAS class 7</span><span class=\"mono\">3 (75.0%)</span>"), std::string::npos);
}

} // namespace
} // namespace tarvik
