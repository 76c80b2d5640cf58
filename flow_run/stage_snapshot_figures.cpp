/*
 * Fills the report snapshots of workflow nodes with facts, a distribution and PNG figures, and
 * draws those figures into memory images. captureStageCloud takes the first snapshot of a node
 * from points, grids and trees and does nothing once the node is marked captured.
 * captureStageProduct may run repeatedly afterwards: it overwrites the figure and the grid numbers
 * with those of the raster layer shown for the node. ensure_node_report_snapshots calls both in
 * that order for the enabled nodes. Stored elevations become source elevations through a scale and
 * an offset that the callers pass along.
 */
#include "flow_run/stage_snapshot_figures.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "canopy/tree_attributes.h"
#include "pointcloud/point.h"
#include "report/report_text.h"
#include "report/workflow_stage_snapshot.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "scene/scene_units.h"
#include "terrain/dtm_grid.h"
#include "terrain/height_grid.h"
#include "workflow/workflow_graph.h"
#include "workflow/workflow_node.h"

namespace tarvik {
namespace {

using T = WorkflowTaskType;

// The drawing code places things at absolute pixels for this canvas: the plot area starts at (30,
// 35) and is 650 wide, the colour bar stands at x 720 and the scale bar at y 498. A new size means
// moving all of them.
constexpr int kFigureWidth = 850;
constexpr int kFigureHeight = 520;
const QColor kInk(25, 31, 35);

std::string fixed6(double v) { return report_format_fixed(v, 6); }

bool isFinite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// A new QImage holds undefined pixels, so the fill is needed before anything is drawn.
QImage whiteFigure(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    return image;
}

// Scale bar over a ground width given in the figure's own units (a cloud in
// feet draws in feet), labelled in metres as the map's bar is: a round number
// of metres about a fifth of the width, so the bar reads at a glance.
void drawScaleBar(QPainter& p, double groundWidth, double x0, double pixelsPerUnit, double metresPerUnit)
{
    // Zero, negative or non-finite factors fall back to one metre per unit.
    const double mpu = metresPerUnit > 0.0 && std::isfinite(metresPerUnit) ? metresPerUnit : 1.0;
    // At least one metre, which keeps the logarithm below defined for an empty or tiny extent.
    const double u = std::max(groundWidth * mpu, 1.0);
    const double r = 0.2 * u;
    const double m = std::pow(10.0, std::floor(std::log10(r)));
    // Rounds a fifth of the width down to 1, 2 or 5 times a power of ten. A cloud 1000 ft wide at
    // 0.3048 gives u = 304.8, r = 60.96, m = 10 and r / m = 6.1, so the bar is 50 m long. From one
    // metre of width up, it covers 8 to 20 percent of the width.
    const double length = r / m >= 5.0 ? 5.0 * m : (r / m >= 2.0 ? 2.0 * m : m);
    // The length is in metres, so it goes back to figure units before the pixel scale applies: 50
    // m is about 164 ft.
    const double x1 = x0 + length / mpu * pixelsPerUnit;
    p.setPen(QPen(kInk, 2));
    p.drawLine(QPointF(x0, 498), QPointF(x1, 498));
    p.drawLine(QPointF(x0, 492), QPointF(x0, 504));
    p.drawLine(QPointF(x1, 492), QPointF(x1, 504));
    p.setPen(QPen(kInk, 1));
    p.drawText(QPointF(x0, 488), QString::number(length, 'g', 4) + QStringLiteral(" m"));
}

// The letter at (letterX, letterY), a shaft from the tip down to shaftEnd and
// two head strokes from the tip to (tip x -/+ 7, headY).
void drawNorthArrow(QPainter& p, int letterX, int letterY, int tipX, int tipY, int shaftEnd, int headY,
                    const QColor& colour)
{
    p.setPen(QPen(colour, 1));
    p.drawText(QPoint(letterX, letterY), QStringLiteral("N"));
    p.drawLine(tipX, tipY, tipX, shaftEnd);
    p.drawLine(tipX, tipY, tipX - 7, headY);
    p.drawLine(tipX, tipY, tipX + 7, headY);
}

void drawPlanNorthArrow(QPainter& p, const QColor& colour = kInk)
{
    drawNorthArrow(p, 790, 455, 798, 462, 485, 474, colour);
}

// Colour bar at x 720 (300 rows, high at the top) with five labelled ticks.
template <class RowColour>
void drawColourBar(QPainter& p, double low, double high, RowColour rowColour)
{
    // The callback gets the row index, not a value; row 0 is the high end, and each caller has to
    // map the index to a colour accordingly.
    for (int i = 0; i < 300; ++i) {
        p.setPen(rowColour(i));
        p.drawLine(720, 75 + i, 743, 75 + i);
    }
    p.setPen(QPen(kInk, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(720, 75, 24, 300);
    for (int k = 0; k < 5; ++k) {
        const int y = 75 + 75 * k;
        p.drawLine(744, y, 750, y);
        // Ticks are quarters of the range counted down from the top: for 10 to 20 they read 20.0,
        // 17.5, 15.0, 12.5 and 10.0.
        p.drawText(QPoint(754, y + 5), QString::number(high - k * (high - low) * 0.25, 'f', 1));
    }
}

// Starts inside out, with infinite minima and negative infinite maxima, so the first added point
// sets both ends and no separate flag is needed.
struct Extent {
    double minX = std::numeric_limits<double>::infinity();
    double minY = std::numeric_limits<double>::infinity();
    double minZ = std::numeric_limits<double>::infinity();
    double maxX = -std::numeric_limits<double>::infinity();
    double maxY = -std::numeric_limits<double>::infinity();
    double maxZ = -std::numeric_limits<double>::infinity();
    void add(double x, double y, double z)
    {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
        minZ = std::min(minZ, z);
        maxZ = std::max(maxZ, z);
    }
    // Written as a negation so that bounds that were never set count as empty.
    bool empty() const { return !(minX <= maxX); }
};

// Leaves out points with a NaN or infinite coordinate, since one infinite value would squeeze all
// the others into a single pixel.
Extent finiteExtent(const std::vector<Point>& points)
{
    Extent e;
    for (const Point& p : points)
        if (isFinite(p))
            e.add(p.x, p.y, p.z);
    return e;
}

// The colour of a tree id: ids close to each other get hues far apart.
QColor treeColour(std::uint32_t id, int saturation, int value)
{
    // Ids 1, 2 and 3 get hues 137, 274 and 51. As 137 and 360 share no factor, hues repeat only
    // after 360 ids; for huge ids the unsigned product wraps, but the hue stays within 0 to 359.
    return QColor::fromHsv(static_cast<int>((id * 137u) % 360u), saturation, value);
}

bool isCloudCountKind(T t)
{
    // These steps get a histogram of point classes and a plan view of the cloud in
    // captureStageCloud.
    return t == T::InputLas || t == T::NoiseRemoval || t == T::GroundFiltering || t == T::Classification;
}

// Whether a step reads or writes a point cloud.
bool touchesPoints(T t)
{
    for (const auto& ports : {workflow_input_ports(t), workflow_output_ports(t)})
        for (const WorkflowPort& port : ports)
            if (port.kind == WorkflowDataKind::PointCloud)
                return true;
    return false;
}

bool isTreeKind(T t) { return t == T::TreeDetection || t == T::TreeMetrics || t == T::LegacyVisualization; }

// The node's text that holds custom metric equations: Classification and
// Voxel Metrics nodes keep a settings object in the same field.
bool holdsMetricDefinitions(T t) { return t != T::Classification && t != T::VoxelMetrics; }

double treeCrownDiameter(const TarvikTreeAttribute& tree)
{
    // A tree without a positive crown_diameter falls back to twice its CRAD.
    return tree.crown_diameter > 0.0f ? tree.crown_diameter : 2.0 * tree.CRAD;
}

} // namespace

// The view only points at the grid's vectors, so the grid must outlive it and must not be resized
// meanwhile.
StageGridView stageGridView(const DTMGrid& grid)
{
    return StageGridView{grid.cols, grid.rows, grid.cell_size, &grid.values, &grid.valid};
}

StageGridView stageGridView(const HeightGrid& grid)
{
    return StageGridView{grid.cols, grid.rows, grid.cell_size, &grid.values, &grid.valid};
}

// Replaces the value of the first fact with this label and keeps its place in the list, so
// repeated captures do not pile up entries.
void setStageFact(WorkflowStageSnapshot& snapshot, const std::string& label, const std::string& value)
{
    for (auto& fact : snapshot.facts) {
        if (fact.first == label) {
            fact.second = value;
            return;
        }
    }
    snapshot.facts.emplace_back(label, value);
}

// Computes the moments in one pass and fills 16 equal bins in a second. An empty list leaves the
// snapshot as it was. Callers filter their values first, because a single NaN would turn the mean
// into NaN.
void addStageDistribution(WorkflowStageSnapshot& snapshot, const std::vector<double>& values,
                          const std::string& caption, const std::string& axis)
{
    if (values.empty())
        return;
    double lo = values.front(), hi = values.front(), sum = 0.0, squares = 0.0;
    for (double v : values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
        squares += v * v;
    }
    const double n = static_cast<double>(values.size());
    const double mean = sum / n;
    snapshot.mean = mean;
    // Rounding can push the variance of nearly equal values slightly below zero, which the square
    // root must not see.
    snapshot.std_dev = std::sqrt(std::max(squares / n - mean * mean, 0.0));
    snapshot.min_value = lo;
    snapshot.max_value = hi;
    snapshot.has_distribution = true;
    snapshot.distribution_caption = caption;
    snapshot.distribution_axis = axis;

    std::vector<double> counts(16, 0.0);
    // Keeps the division defined when all values are equal; they then all land in bin 0.
    const double span = std::max(hi - lo, 1e-12);
    for (double v : values) {
        const double position = (v - lo) / span * 16.0;
        // With values from 0 to 32, the value 10 gives position 5 and bin 5. The maximum gives
        // position 16, which is held at 15 so that it falls into the last bin instead of past the
        // end.
        const int bin = position < 0.0 ? 0 : static_cast<int>(std::min(position, 15.0));
        counts[static_cast<std::size_t>(bin)] += 1.0;
    }
    // Replaces what an earlier distribution left behind, so bins of two captures never mix.
    snapshot.histogram.clear();
    // Each label is the lower edge of its bin: for 0 to 32 they run 0, 2, 4 and so on up to 30.
    for (int i = 0; i < 16; ++i)
        snapshot.histogram.emplace_back(QString::number(lo + i * (hi - lo) * 0.0625, 'g', 4).toStdString(),
                                        counts[static_cast<std::size_t>(i)]);
}

void addStageNamedDistribution(WorkflowStageSnapshot& snapshot, const std::vector<double>& values,
                               const std::string& caption)
{
    // One caption is rewritten and gets an axis in metres; other captions are kept and get the
    // neutral axis "Value".
    if (caption == "Tree-height distribution")
        addStageDistribution(snapshot, values, "Tree height (m) distribution", "Tree height (m)");
    else
        addStageDistribution(snapshot, values, caption, "Value");
}

// Draws the raw grid values but colours them after applying scale and offset, so low and high must
// be given in the converted unit.
QImage tarvikRenderGridFigure(const StageGridView& grid, double low, double high, double scale, double offset,
                              const QString& title, const QString& zUnit, double metresPerUnit)
{
    QImage image = whiteFigure(kFigureWidth, kFigureHeight);
    const int cols = std::max(grid.cols, 0), rows = std::max(grid.rows, 0);
    const double aspect = static_cast<double>(std::max(cols, 1)) / std::max(rows, 1);
    int w = 0, h = 0;
    // Fits the grid into 650 x 440 pixels without distortion. A grid of 200 x 100 cells has aspect
    // 2, so the plot is 650 x 325 and starts at (30, 92).
    if (aspect >= 650.0 / 440.0) {
        w = 650;
        h = std::max(1, static_cast<int>(650.0 / aspect));
    } else {
        h = 440;
        w = std::max(1, static_cast<int>(aspect * 440.0));
    }
    const int x0 = (650 - w) / 2 + 30;
    const int y0 = (440 - h) / 2 + 35;

    // Starts white, so cells skipped below show up as white gaps.
    QImage plot = whiteFigure(w, h);
    const std::vector<float>* values = grid.values;
    const std::vector<std::uint8_t>* valid = grid.valid;
    const double span = std::max(high - low, 1e-12);
    if (values && cols > 0 && rows > 0) {
        for (int i = 0; i < h; ++i) {
            // Grid row 0 is the southern edge while image row 0 is the top, hence the flip: with
            // 100 grid rows and a height of 440, image row 0 reads grid row 99 and image row 439
            // reads row 0. The 64-bit product cannot overflow for large grids.
            const int row = std::min(static_cast<int>(static_cast<std::int64_t>(h - 1 - i) * rows / h), rows - 1);
            auto* line = reinterpret_cast<QRgb*>(plot.scanLine(i));
            for (int j = 0; j < w; ++j) {
                const int col = std::min(static_cast<int>(static_cast<std::int64_t>(j) * cols / w), cols - 1);
                const std::size_t cell = static_cast<std::size_t>(row) * static_cast<std::size_t>(cols) +
                                         static_cast<std::size_t>(col);
                // Without a mask no cell counts as valid, and vectors shorter than cols * rows are
                // never read past their end.
                if (cell >= values->size() || !valid || cell >= valid->size() || (*valid)[cell] == 0)
                    continue;
                const double v = (*values)[cell];
                if (!std::isfinite(v))
                    continue;
                // Values outside low to high take the end colours: hue 0.66, blue, for the low end
                // and hue 0, red, for the high end. The bar drawn below uses the same hues and has
                // to change along with this line.
                const double t = std::clamp((v * scale + offset - low) / span, 0.0, 1.0);
                line[j] = QColor::fromHsvF(static_cast<float>((1.0 - t) * 0.66), 1.0f, 1.0f).rgb();
            }
        }
    }

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.drawImage(QPoint(x0, y0), plot);
    p.setPen(QPen(kInk, 1));
    p.drawText(QPoint(30, 24), title);
    drawColourBar(p, low, high, [](int i) { return QColor::fromHsvF(static_cast<float>(i / 299.0 * 0.66), 1.0f, 1.0f); });
    p.setPen(QPen(kInk, 1));
    // The quantity is picked from the title, so a title containing "CHM" gets the height label and
    // anything else the elevation label.
    p.drawText(QPoint(712, 59), (title.contains(QStringLiteral("CHM")) ? QStringLiteral("Height (%1)")
                                                                       : QStringLiteral("Elevation (%1)"))
                                    .arg(zUnit));
    // Width in the grid's own unit, at least 1 so that the pixel scale below never divides by
    // zero.
    const double ground = std::max(grid.cell_size * cols, 1.0);
    drawScaleBar(p, ground, x0, w / ground, metresPerUnit);
    drawNorthArrow(p, 788, 478, 795, 486, 508, 498, kInk);
    p.end();
    return image;
}

// Points are written straight into the image between two painters: the first draws the frame
// beneath them, the second the labels on top.
QImage tarvikRenderCloudPlanView(const std::vector<Point>& points, double zScale, double zOffset, double metresPerUnit,
                                 const QString& zUnit)
{
    QImage image = whiteFigure(kFigureWidth, kFigureHeight);
    const Extent e = finiteExtent(points);
    {
        // Scoped so that this painter has ended before setPixel changes the image.
        QPainter frame(&image);
        frame.setPen(QPen(QColor(205, 210, 214), 1));
        frame.setBrush(Qt::white);
        frame.drawRect(30, 35, 650, 440);
    }
    const double xExtent = e.empty() ? 0.0 : e.maxX - e.minX;
    const double yExtent = e.empty() ? 0.0 : e.maxY - e.minY;
    const double zExtent = e.empty() ? 0.0 : e.maxZ - e.minZ;
    // One scale for both axes keeps the shape true. 420 and 630 leave 10 pixels of margin on each
    // side of the 650 x 440 frame; a cloud of 100 x 100 units gets 4.2 pixels per unit.
    const double s = std::min(420.0 / std::max(yExtent, 1e-9), 630.0 / std::max(xExtent, 1e-9));
    if (!e.empty()) {
        // A fixed stride bounds the drawing; the counts above use every point.
        const std::size_t stride = std::max<std::size_t>(1, points.size() / 300000);
        // The integer division gives stride 3 for 900,000 points and stride 1 up to 599,999, so
        // fewer than 600,000 points are ever visited.
        for (std::size_t i = 0; i < points.size(); i += stride) {
            const Point& pt = points[i];
            if (!isFinite(pt))
                continue;
            const int x = static_cast<int>((pt.x - e.minX) * s) + 40;
            // Image rows grow downwards, so northing is subtracted from the bottom edge, 475 less
            // the margin of 10.
            const int y = 465 - static_cast<int>((pt.y - e.minY) * s);
            if (x < 0 || y < 0 || x >= kFigureWidth || y >= kFigureHeight)
                continue;
            if (pt.has_rgb) {
                image.setPixel(x, y, qRgb(pt.red, pt.green, pt.blue));
            } else {
                // Points without RGB are coloured by height from blue to red; a flat cloud divides
                // by the tiny floor and comes out blue.
                const double t = std::clamp((pt.z - e.minZ) / std::max(zExtent, 1e-9), 0.0, 1.0);
                image.setPixel(x, y, QColor::fromHsvF(static_cast<float>((1.0 - t) * 0.66), 1.0f, 0.72f).rgb());
            }
        }
    }
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(kInk, 1));
    p.drawText(QPoint(30, 24), QStringLiteral("Input point cloud - plan view"));
    p.drawText(QPoint(710, 68),
               QStringLiteral("Points: %1").arg(QString::fromStdString(report_format_count(points.size()))));
    // Elevations as the source has them, not the display's shifted frame.
    const double lowZ = e.empty() ? 0.0 : std::min(e.minZ * zScale, e.maxZ * zScale) + zOffset;
    // The smaller and larger product are picked after scaling, so the text reads low to high even
    // if the scale is negative.
    const double highZ = e.empty() ? 0.0 : std::max(e.minZ * zScale, e.maxZ * zScale) + zOffset;
    p.drawText(QPoint(710, 88), QStringLiteral("Z: %1 to %2 %3")
                                    .arg(QString::fromStdString(report_format_fixed(lowZ, 1)))
                                    .arg(QString::fromStdString(report_format_fixed(highZ, 1)))
                                    .arg(zUnit));
    drawScaleBar(p, std::max(xExtent, 1.0), 35, s, metresPerUnit);
    drawPlanNorthArrow(p);
    p.end();
    return image;
}

QImage tarvikRenderTreeCrowns(const std::vector<TarvikTreeAttribute>& trees)
{
    QImage image(kFigureWidth, kFigureHeight, QImage::Format_RGB32);
    image.fill(QColor(31, 37, 41));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    Extent e;
    // Only the plan position matters here, so z is passed as 0.
    for (const TarvikTreeAttribute& tree : trees)
        e.add(tree.x, tree.y, 0.0);
    const QColor panelFill(48, 57, 54);
    if (e.empty()) {
        p.fillRect(30, 35, 650, 440, panelFill);
    } else {
        // The panel takes the trees' own aspect, as large as the 650 x 440
        // frame allows and centred in it, as the grid figures do: a narrow
        // tile is not drawn into one corner of a wide panel. 10 pixels of
        // margin keep the outer tree tops off the edge.
        const double dx = std::max(e.maxX - e.minX, 1.0), dy = std::max(e.maxY - e.minY, 1.0);
        // Trees spread over 40 x 210 units give a scale of 2, so the panel is 100 x 440 pixels and
        // its left edge lies at 305.
        const double s = std::min(420.0 / dy, 630.0 / dx);
        const double w = dx * s + 20.0, h = dy * s + 20.0;
        const QRectF panel(30.0 + 0.5 * (650.0 - w), 35.0 + 0.5 * (440.0 - h), w, h);
        p.fillRect(panel, panelFill);
        QColor crownFill(46, 160, 80);
        crownFill.setAlpha(145);
        for (const TarvikTreeAttribute& tree : trees) {
            const QPointF centre(panel.left() + 10.0 + (tree.x - e.minX) * s,
                                 panel.bottom() - 10.0 - (tree.y - e.minY) * s);
            // The diameter is taken in the same unit as x and y. At scale 2 a 6 unit crown gets a
            // radius of 6 pixels; the limits keep tiny crowns visible and stop huge ones from
            // covering their neighbours.
            const double radius = std::clamp(treeCrownDiameter(tree) * 0.5 * s, 2.0, 24.0);
            p.setPen(QPen(QColor(220, 245, 220), 1));
            p.setBrush(crownFill);
            p.drawEllipse(centre, radius, radius);
            // The small red dot marks the tree position on top of its crown.
            p.setBrush(QColor(230, 70, 55));
            p.drawEllipse(centre, 2.0, 2.0);
        }
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 1));
    p.drawText(QPoint(30, 24), QStringLiteral("Detected trees and crown extents"));
    p.drawText(QPoint(715, 65),
               QStringLiteral("Trees: %1").arg(QString::fromStdString(report_format_count(trees.size()))));
    drawPlanNorthArrow(p, Qt::white);
    p.end();
    return image;
}

// Draws a plan and two side views from the same thinned points. Without a finite point it returns
// a blank white image, not a null one.
QImage tarvikRenderStageTransects(const std::vector<Point>& points)
{
    QImage image = whiteFigure(1100, 700);
    if (points.empty())
        return image;
    const Extent e = finiteExtent(points);
    if (e.empty())
        return image;
    // Centre of the bounding box, not the mean, so an uneven point density does not move the
    // transects.
    const double cx = 0.5 * (e.minX + e.maxX), cy = 0.5 * (e.minY + e.maxY);
    const double dx = std::max(e.maxX - e.minX, 1.0), dy = std::max(e.maxY - e.minY, 1.0);
    const double dz = std::max(e.maxZ - e.minZ, 1e-9);
    // Half the width of a transect strip: a hundredth of the longer side, but at least one unit.
    // An extent of 500 x 300 gives 5, hence a strip 10 wide.
    const double band = std::max(0.01 * std::max(dx, dy), 1.0);
    const std::size_t stride = std::max<std::size_t>(1, points.size() / 220000);
    const QColor panel(247, 248, 249);
    auto colourOf = [](const Point& pt) {
        return pt.tree_id > 0 ? treeColour(pt.tree_id, 190, 210) : QColor(110, 120, 125);
    };

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(kInk, 1));
    p.drawText(QPoint(30, 24), QStringLiteral("Orthogonal transects through the dataset centre"));

    const QRectF plan(30, 45, 450, 280);
    p.fillRect(plan, panel);
    for (std::size_t i = 0; i < points.size(); i += stride) {
        const Point& pt = points[i];
        if (!isFinite(pt))
            continue;
        p.setPen(colourOf(pt));
        // Each axis is stretched to fill the panel on its own, so this plan is not true to scale.
        p.drawPoint(QPointF(30 + (pt.x - e.minX) / dx * 450, 325 - (pt.y - e.minY) / dy * 280));
    }
    // The two lines use the same cx and cy as the strip test below, so they mark where the
    // profiles are cut.
    const double rowY = 325 - (cy - e.minY) / dy * 280;
    const double columnX = 30 + (cx - e.minX) / dx * 450;
    p.setPen(QPen(QColor(210, 50, 50), 2));
    p.drawLine(QPointF(plan.left(), rowY), QPointF(plan.right(), rowY));
    p.setPen(QPen(QColor(30, 100, 210), 2));
    p.drawLine(QPointF(columnX, plan.top()), QPointF(columnX, plan.bottom()));
    p.setPen(QPen(kInk, 1));
    p.drawText(QPoint(45, 65), QStringLiteral("Plan: E-W (red), N-S (blue)"));

    // eastWest decides both which coordinate is tested against the strip and which one runs along
    // the panel.
    struct Profile {
        QRectF rect;
        bool eastWest;
        QString label;
    };
    const Profile profiles[] = {{QRectF(520, 45, 550, 280), true, QStringLiteral("East-West transect")},
                                {QRectF(275, 380, 550, 280), false, QStringLiteral("North-South transect")}};
    for (const Profile& profile : profiles) {
        const QRectF& r = profile.rect;
        p.fillRect(r, panel);
        p.setPen(QPen(kInk, 1));
        p.drawRect(r);
        for (std::size_t i = 0; i < points.size(); i += stride) {
            const Point& pt = points[i];
            if (!isFinite(pt))
                continue;
            // The east-west profile keeps points close to the centre in y, the north-south one
            // those close in x.
            if (profile.eastWest ? std::fabs(pt.y - cy) > band : std::fabs(pt.x - cx) > band)
                continue;
            const double along = profile.eastWest ? (pt.x - e.minX) / dx : (pt.y - e.minY) / dy;
            p.setPen(colourOf(pt));
            // Height fills the panel from the lowest to the highest point of the whole cloud, so
            // both profiles share one vertical scale.
            p.drawPoint(QPointF(r.x() + along * r.width(), r.y() + r.height() - (pt.z - e.minZ) / dz * r.height()));
        }
        p.setPen(QPen(kInk, 1));
        p.drawText(QPointF(r.x() + 8, r.y() + 18), profile.label);
    }
    p.end();
    return image;
}

// Goes through the points once and places each in up to three panels: the full plan, the central
// zoom and the side profile.
QImage tarvikRenderTreeOverview(const std::vector<Point>& points)
{
    QImage image = whiteFigure(1200, 760);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(kInk, 1));
    p.drawText(QPoint(25, 22), QStringLiteral("Individual-tree detection and 3D segmentation overview"));
    const Extent e = finiteExtent(points);
    const QRectF a(25, 40, 555, 270), b(620, 40, 555, 270), c(25, 345, 1150, 390);
    for (const QRectF& r : {a, b, c})
        p.fillRect(r, QColor(247, 248, 249));
    if (!e.empty()) {
        const double dx = std::max(e.maxX - e.minX, 1.0), dy = std::max(e.maxY - e.minY, 1.0);
        const double dz = std::max(e.maxZ - e.minZ, 1e-9);
        const double cx = 0.5 * (e.minX + e.maxX), cy = 0.5 * (e.minY + e.maxY);
        const std::size_t stride = std::max<std::size_t>(1, points.size() / 300000);
        for (std::size_t i = 0; i < points.size(); i += stride) {
            const Point& pt = points[i];
            if (!isFinite(pt))
                continue;
            p.setPen(pt.tree_id > 0 ? treeColour(pt.tree_id, 205, 225) : QColor(155, 160, 165));
            p.drawPoint(QPointF(25 + (pt.x - e.minX) / dx * 555, 310 - (pt.y - e.minY) / dy * 270));
            // The zoom covers the middle 36 percent of each axis, from 0.32 to 0.68. For x from 0
            // to 100 it shows 32 to 68, and x = 50 lands in the middle of the panel at 897.5.
            if (std::fabs(pt.x - cx) < 0.18 * dx && std::fabs(pt.y - cy) < 0.18 * dy)
                p.drawPoint(QPointF(620 + (pt.x - e.minX - 0.32 * dx) / (0.36 * dx) * 555,
                                    310 - (pt.y - e.minY - 0.32 * dy) / (0.36 * dy) * 270));
            // Seen from the side over the full depth: y is ignored, so trees standing behind one
            // another overlap.
            p.drawPoint(QPointF(25 + (pt.x - e.minX) / dx * 1150, 735 - (pt.z - e.minZ) / dz * 390));
        }
    }
    // Labels come after the points so that they stay readable on top of them.
    p.setPen(QPen(kInk, 1));
    p.drawText(QPointF(a.x() + 8, a.y() + 18), QStringLiteral("Tree crowns over canopy — full extent"));
    p.drawText(QPointF(b.x() + 8, b.y() + 18), QStringLiteral("Crown detail — central zoom"));
    p.drawText(QPointF(c.x() + 8, c.y() + 18),
               QStringLiteral("3D segmentation profile — colour by Individual Tree ID"));
    p.end();
    return image;
}

// Returns an empty string for a null image or a failed encoding, which callers store as a missing
// figure.
std::string tarvikImagePngBase64(const QImage& image)
{
    if (image.isNull())
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return {};
    return base64_encode(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// Adds facts, a distribution and a figure for the valid cells. The facts are appended without a
// check for duplicates, so it should run once per snapshot, as the captured flag in
// captureStageCloud ensures.
void addStageGridSnapshot(WorkflowStageSnapshot& snapshot, const StageGridView& grid, double scale, double offset,
                          const std::string& kind, const QString& zUnit, double metresPerUnit)
{
    if (grid.cols <= 0 || grid.rows <= 0 || !grid.values || grid.values->empty())
        return;
    const std::vector<float>& values = *grid.values;
    std::vector<double> world;
    world.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // As in the figure, cells without a mask entry count as invalid, so the statistics and the
        // picture cover the same cells.
        if (!grid.valid || i >= grid.valid->size() || (*grid.valid)[i] == 0 || !std::isfinite(values[i]))
            continue;
        world.push_back(values[i] * scale + offset);
    }
    // A grid without a valid cell adds nothing at all, not even an empty figure.
    if (world.empty())
        return;
    const auto [lo, hi] = std::minmax_element(world.begin(), world.end());
    double sum = 0.0;
    for (double v : world)
        sum += v;
    const double low = *lo, high = *hi;
    snapshot.facts.emplace_back("Valid grid cells", std::to_string(world.size()));
    snapshot.facts.emplace_back("Grid resolution", fixed6(grid.cell_size));
    snapshot.facts.emplace_back("Value range", fixed6(low) + " to " + fixed6(high));
    snapshot.facts.emplace_back("Mean value", fixed6(sum / static_cast<double>(world.size())));
    const bool dtm = kind == "DTM";
    const std::string axis = std::string(dtm ? "Elevation (" : "Height (") + zUnit.toStdString() + ")";
    addStageDistribution(snapshot, world, axis + " distribution", axis);
    // The figure gets the raw grid with the same scale and offset, together with limits that are
    // already converted.
    snapshot.figure_png = tarvikImagePngBase64(
        tarvikRenderGridFigure(grid, low, high, scale, offset, QString::fromStdString(kind), zUnit, metresPerUnit));
    // The text must start with the kind, because captureStageInputCloud swaps the first "DTM" in
    // it for the tool's name.
    snapshot.figure_caption =
        kind + " plan view with the valid data range, colour scale, north arrow and map scale. " + snapshot.source_note;
}

void captureStageCloud(WorkflowNode& node, const std::vector<Point>& points, const DTMGrid* dtm,
                       const HeightGrid* chm, const std::vector<std::uint32_t>& treeIds,
                       const std::vector<TarvikTreeAttribute>& trees, const QString& note, double zScale,
                       double zOffset, const QString& zUnit, double metresPerUnit)
{
    WorkflowStageSnapshot& s = node.snapshot;
    // The first capture wins, so a snapshot taken during the run is not replaced by a later state
    // of the scene.
    if (s.captured)
        return;
    s.captured = true;
    s.source_note = note.toStdString();
    // A raster stage pictured without points holds no point count: 0 would
    // read as an empty stage. A step that neither reads nor writes points (a
    // hillshade, contours of the DTM) holds none either: the points at hand
    // are the display's, not anything the step made.
    const bool raster_stage =
        node.type == T::Dtm || node.type == T::DtmAlias || node.type == T::Chm || node.type == T::ChmTerrain;
    if (touchesPoints(node.type) && (!points.empty() || !raster_stage))
        s.facts.emplace_back("Points in this stage snapshot", std::to_string(points.size()));
    if (!node.output_directory.empty())
        s.facts.emplace_back("Configured output directory", node.output_directory);
    if (!node.node_settings.empty() && holdsMetricDefinitions(node.type))
        s.facts.emplace_back("Custom metric definitions", node.node_settings);

    const T type = node.type;
    bool planView = false;
    if (isCloudCountKind(type)) {
        std::map<int, std::uint64_t> classes;
        // The ordered map lists the classes by ascending code.
        for (const Point& p : points)
            ++classes[p.classification];
        s.distribution_caption = "Point classification counts at this stage";
        for (const auto& [code, count] : classes)
            s.histogram.emplace_back("LAS class " + std::to_string(code), static_cast<double>(count));
        planView = true;
    }
    if (type == T::GroundFiltering) {
        std::uint64_t ground = 0;
        for (const Point& p : points)
            ground += p.classification == 2 ? 1 : 0;
        // A bounded, evenly spread sample keeps the report's histogram cheap.
        const std::uint64_t k = std::max<std::uint64_t>(1, ground / 100000);
        s.ground_elevations.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(ground, 100000)));
        std::uint64_t seen = 0;
        for (const Point& p : points) {
            if (p.classification != 2)
                continue;
            // Counting comes before the finite test, so the spacing depends on ground points
            // alone. 250,000 of them give k = 2 and up to 125,000 samples; the reservation above
            // is a starting size, not a limit.
            if (seen++ % k != 0 || !std::isfinite(p.z))
                continue;
            s.ground_elevations.push_back(static_cast<float>(p.z * zScale + zOffset));
        }
    }
    // The DTM gets the conversion to source elevations, while the CHM below is passed with scale 1
    // and offset 0 and is reported as stored.
    if (is_dtm_task(type) && dtm)
        addStageGridSnapshot(s, stageGridView(*dtm), zScale, zOffset, "DTM", zUnit, metresPerUnit);
    if (is_chm_task(type) && chm)
        addStageGridSnapshot(s, stageGridView(*chm), 1.0, 0.0, "CHM", zUnit, metresPerUnit);
    if (planView && !points.empty()) {
        s.figure_png = tarvikImagePngBase64(tarvikRenderCloudPlanView(points, zScale, zOffset, metresPerUnit, zUnit));
        s.figure_caption = std::string(type == T::InputLas ? "Input point cloud" : "Point-cloud result at this stage") +
                           " in plan view, using RGB where available, with extent, elevation range, scale bar and "
                           "north arrow.";
    }
    if (is_height_normalization_task(type)) {
        std::vector<double> heights;
        heights.reserve(points.size());
        // Leaves out stray values beyond -10 and 200, which would otherwise stretch the 16 bins
        // until the real heights share one or two of them.
        for (const Point& p : points)
            if (std::isfinite(p.z) && p.z > -10.0f && p.z < 200.0f)
                heights.push_back(p.z);
        const std::string axis = "Height above ground (" + zUnit.toStdString() + ")";
        addStageDistribution(s, heights, axis + " distribution", axis);
    }
    if (isTreeKind(type)) {
        if (!trees.empty()) {
            // The tree list is what the step made of its labels: the trees
            // its product holds. Labels of segments it left out (too small
            // to measure, or standing in a tile's buffer) are no trees of its
            // own, so the count reads the list the figure draws.
            s.facts.emplace_back("Trees in snapshot", std::to_string(trees.size()));
        } else {
            std::set<std::uint32_t> labelled;
            // The separate id list is used only when it has one entry per point; otherwise the ids
            // stored in the points count. Id 0 means no tree.
            if (treeIds.size() == points.size()) {
                for (std::uint32_t id : treeIds)
                    if (id != 0)
                        labelled.insert(id);
            } else {
                for (const Point& p : points)
                    if (p.tree_id != 0)
                        labelled.insert(p.tree_id);
            }
            s.facts.emplace_back("Labelled tree IDs in snapshot", std::to_string(labelled.size()));
        }
        if (!trees.empty()) {
            std::vector<double> heights;
            for (const TarvikTreeAttribute& tree : trees) {
                // A height is a difference, so it takes the scale but not the offset.
                const double h = tree.HMAX * zScale;
                if (std::isfinite(h) && h > 0.0)
                    heights.push_back(h);
            }
            const std::string axis = "Tree height (" + zUnit.toStdString() + ")";
            addStageDistribution(s, heights, axis + " distribution", axis);
            s.figure_png = tarvikImagePngBase64(tarvikRenderTreeCrowns(trees));
            s.figure_caption = "Detected tree-top locations and crown extents for this stage snapshot.";
        }
    }
}

void captureStageInputCloud(WorkflowNode& node, const DTMGrid& grid, const QString& note)
{
    if (node.snapshot.captured)
        return;
    WorkflowNode copy = node;
    // The copy poses as a DTM step so that captureStageCloud takes its grid branch; the real node
    // keeps its type and only receives the finished snapshot.
    copy.type = T::DtmAlias;
    captureStageCloud(copy, {}, &grid, nullptr, {}, {}, note, 1.0, 0.0);
    node.snapshot = std::move(copy.snapshot);
    WorkflowStageSnapshot& s = node.snapshot;
    // No cloud was passed, so a point count could only be a misleading 0.
    s.facts.erase(std::remove_if(s.facts.begin(), s.facts.end(),
                                 [](const auto& fact) { return fact.first == "Points in this stage snapshot"; }),
                  s.facts.end());
    const std::string name = workflow_task_display_name(node.type);
    // Replaces the first match only: for a node displayed as "Slope", the caption begins "Slope
    // plan view". A grid without valid cells leaves no caption, and then nothing is replaced.
    if (const std::size_t at = s.figure_caption.find("DTM"); at != std::string::npos)
        s.figure_caption.replace(at, 3, name);
    s.distribution_caption = name + " distribution";
    // The grid holds the tool's values, not elevations.
    s.distribution_axis = name;
}

namespace {

// The layer a node's product is shown as: named like the tool, or the tool's
// name and a qualifier ("DTM", "DTM 2 m").
const RasterLayerRecord* productLayer(const QtSceneModel& scene, const QString& name,
                                      const std::filesystem::path& productsFolder)
{
    // Fallback for when no matching layer lies in the products folder: the first one with a
    // fitting name.
    const RasterLayerRecord* first = nullptr;
    // The closing slash keeps a folder such as out/run1 from also matching files in out/run10.
    const std::string folder = productsFolder.empty() ? std::string()
                                                      : productsFolder.lexically_normal().generic_string() + "/";
    for (const RasterLayerRecord& layer : scene.rasters) {
        if (layer.image.isNull())
            continue;
        // The space after the name is part of the test, so "DTM 2 m" belongs to "DTM" but "DTMx"
        // does not.
        if (layer.name.compare(name, Qt::CaseInsensitive) != 0 &&
            !layer.name.startsWith(name + QLatin1Char(' '), Qt::CaseInsensitive))
            continue;
        if (folder.empty())
            return &layer;
        const std::string path =
            std::filesystem::path(layer.path.toStdString()).lexically_normal().generic_string();
        // Finding the folder at position 0 means the layer's file lies somewhere beneath it.
        if (path.rfind(folder, 0) == 0)
            return &layer;
        if (!first)
            first = &layer;
    }
    return first;
}

// The product capture runs after the node and again before the report: a fact
// it already holds is not listed twice.
void addFactOnce(WorkflowStageSnapshot& snapshot, const std::string& label, const std::string& value)
{
    // Unlike setStageFact, the value is compared too, so several voxel layers can each list their
    // own entry under one label.
    for (const auto& fact : snapshot.facts)
        if (fact.first == label && fact.second == value)
            return;
    snapshot.facts.emplace_back(label, value);
}

QImage productFigure(const RasterLayerRecord& layer, double metresPerUnit)
{
    QImage image = whiteFigure(kFigureWidth, kFigureHeight);
    QPainter p(&image);
    // Reuses the layer's finished image instead of colouring the grid again, so the report shows
    // what the scene shows.
    const QImage preview = layer.image.scaled(650, 420, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const int left = (650 - preview.width()) / 2 + 30;
    p.drawImage(QPoint(left, (420 - preview.height()) / 2 + 35), preview);
    p.setPen(QPen(kInk, 1));
    p.drawText(QPoint(30, 24), layer.name);
    const double low = layer.valueMin, high = layer.valueMax;
    // Row 0 maps to the high value and row 299 to the low one, with the layer's own palette and
    // direction, so the bar fits the picture beside it.
    drawColourBar(p, low, high, [&layer, low, high](int i) {
        return tarvikRampColorInRange(high - i / 299.0 * (high - low), layer.palette, layer.reverse, low, high);
    });
    p.setPen(QPen(kInk, 1));
    p.drawText(QPoint(712, 55), layer.bandDescription.isEmpty() ? QStringLiteral("Value") : layer.bandDescription);
    // The image spans the layer's whole extent, so preview pixels divided by this width give the
    // scale.
    const double ground = std::max(layer.maxX - layer.minX, 1.0);
    drawScaleBar(p, ground, left, preview.width() / ground, metresPerUnit);
    drawPlanNorthArrow(p);
    p.end();
    return image;
}

} // namespace

void captureStageProduct(WorkflowNode& node, const QtSceneModel& scene, std::size_t firstVoxelLayer,
                         const std::filesystem::path& productsFolder)
{
    WorkflowStageSnapshot& s = node.snapshot;
    const QString name = QString::fromUtf8(workflow_task_display_name(node.type));
    // Without a matching layer the figure and numbers from captureStageCloud stay as they are.
    if (const RasterLayerRecord* layer = productLayer(scene, name, productsFolder)) {
        if (is_dtm_task(node.type)) {
            const std::vector<float>& values = layer->gridValues;
            const std::vector<std::uint8_t>& mask = layer->gridValid;
            // A mask shorter than the values is ignored as a whole, and only the finite test
            // decides then.
            const bool maskShort = mask.size() < values.size();
            // A scale of practically zero is read as 1, since the values are divided by it below.
            const double scale = std::fabs(layer->displayScale) <= 1e-15 ? 1.0 : layer->displayScale;
            std::vector<double> world;
            world.reserve(values.size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                if ((!maskShort && mask[i] == 0) || !std::isfinite(values[i]))
                    continue;
                // Undoes the display frame: with scale 0.5 and shift -400, a stored 10 becomes 10
                // / 0.5 + 400 = 420. Layers outside that frame already hold source values.
                world.push_back(layer->displayFrame ? values[i] / scale - layer->displayShiftZ : values[i]);
            }
            if (!world.empty()) {
                const auto [lo, hi] = std::minmax_element(world.begin(), world.end());
                double sum = 0.0;
                for (double v : world)
                    sum += v;
                // These labels match the ones addStageGridSnapshot uses, so the earlier numbers
                // are replaced, not listed twice.
                setStageFact(s, "Valid grid cells", std::to_string(world.size()));
                setStageFact(s, "Value range", fixed6(*lo) + " to " + fixed6(*hi));
                setStageFact(s, "Mean value", fixed6(sum / static_cast<double>(world.size())));
                // The DTM keeps its source cloud's z unit.
                const std::string axis = "Elevation (" + tarvikSceneElevationUnit(scene).toStdString() + ")";
                addStageDistribution(s, world, axis + " distribution", axis);
            }
        }
        s.figure_png = tarvikImagePngBase64(productFigure(*layer, tarvikSceneMetresPerUnit(scene)));
        s.figure_caption = layer->name.toStdString() +
                           " — complete raster extent at its native aspect ratio, with current values, display "
                           "palette, scale bar and north arrow.";
        if (layer->scalar || layer->legendValid)
            s.figure_caption += " Range: " + fixed6(layer->valueMin) + " to " + fixed6(layer->valueMax);
        if (!layer->path.isEmpty())
            addFactOnce(s, "Product file", layer->path.toStdString());
    }
    if (node.type == T::VoxelMetrics) {
        // Layers before firstVoxelLayer are left out, so a caller can limit this to layers added
        // since a certain moment; 0 takes them all.
        for (std::size_t i = firstVoxelLayer; i < scene.vectors.size(); ++i) {
            const VectorLayerRecord& layer = scene.vectors[i];
            if (layer.attributeArrays.empty())
                continue;
            addFactOnce(s, "Voxel product", layer.name.toStdString());
            addFactOnce(s, "Voxel attribute fields", std::to_string(layer.attributeArrays.size()));
            for (const auto& [field, values] : layer.attributeArrays)
                addFactOnce(s, "Metric: " + field.toStdString(), std::to_string(values.size()) + " voxel values");
            if (!layer.path.isEmpty())
                addFactOnce(s, "Voxel product file", layer.path.toStdString());
        }
    }
    if (node.type == T::TreeDetection && !scene.points.empty()) {
        // Assigned as a whole, so a repeated capture replaces the two figures instead of adding
        // two more.
        s.extra_figures = {
            {tarvikImagePngBase64(tarvikRenderTreeOverview(scene.points)),
             "Tree crowns over the canopy at full extent, a central crown-detail zoom, and a 3D segmentation profile "
             "coloured by Individual Tree ID."},
            {tarvikImagePngBase64(tarvikRenderStageTransects(scene.points)),
             "Central north-south and east-west transects. The plan view shows both transect locations; the two "
             "profiles retain Individual Tree ID colours."}};
    }
}

void ensure_node_report_snapshots(WorkflowGraph& graph, const QtSceneModel& scene,
                                  const std::filesystem::path& productsFolder)
{
    // Guards the division 1.0 / scale below. That factor and -shiftZ turn scene elevations back
    // into source elevations.
    const double scale = std::fabs(scene.scale) <= 1e-15 ? 1.0 : scene.scale;
    for (WorkflowNode& node : graph.nodes) {
        if (!node.enabled)
            continue;
        // Only nodes without a snapshot are filled from the present scene, and the note passed
        // along says so in the report.
        if (!node.snapshot.captured)
            captureStageCloud(node, scene.points, &scene.dtm, &scene.chm, scene.pointTreeIds, scene.trees,
                              QStringLiteral("Current saved project state (run-time snapshot was unavailable)"),
                              1.0 / scale, -scene.shiftZ, tarvikSceneElevationUnit(scene), tarvikSceneMetresPerUnit(scene));
        // Runs for captured nodes as well, and must come second: captureStageCloud would otherwise
        // overwrite the product's figure.
        captureStageProduct(node, scene, 0, productsFolder);
    }
}

} // namespace tarvik
