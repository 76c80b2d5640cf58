/*
 * Turns a task number, a node's state and the light or dark look into colours, icons and short
 * texts, keeping nothing between calls. For the palette, tarvikFlowToolCategory picks the word
 * from which tarvikFlowToolIcon makes an icon, and tarvikFlowPaletteColours derives its shades
 * from tarvikFlowTaskColor. For a node box, tarvikFlowLightLook answers the light-or-dark question
 * that the fill, border and status functions take as a flag. Precedence lies in the order of the
 * tests: the border colour is overwritten by later tests, while the category, fill and status
 * functions return at the first match.
 */
#include "editor/flow_look.h"

#include <array>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QStringList>

#include "app/resource_lookup.h"
#include "workflow/workflow_node.h"
#include "workflow/workflow_task_types.h"

namespace tarvik {

namespace {

// Compared with run_state by the border and the status line, so they must agree with the numbers a
// run stores there. Other values count as not run and leave the idle colours and texts.
constexpr std::int32_t kRunning = 2;
constexpr std::int32_t kComplete = 3;
constexpr std::int32_t kFailed = 4;

QColor pick(bool light, QColor lightColour, QColor darkColour)
{
    return light ? lightColour : darkColour;
}

// Lower case, so the keyword tests need only one spelling.
QString lowerDisplayName(std::int32_t taskType)
{
    return QString::fromUtf8(workflow_task_display_name(static_cast<WorkflowTaskType>(taskType))).toLower();
}

// The painted icon of the modelling tasks: a small predicted-map mosaic with a
// rising fit line over it.
QIcon pixelModelingIcon()
{
    // Stored row by row: row 2, column 1 is entry 2 * 4 + 1 = 9.
    static const std::array<const char*, 16> kCells = {
        "#1c8c82", "#34a36f", "#75bd55", "#b4cf4c", "#248f98", "#36a78b", "#6fba70", "#d2b84b",
        "#2d769a", "#328f99", "#55a77f", "#bd9445", "#315f86", "#39758f", "#4c8b86", "#8f7549"};
    // QPixmap needs a running GUI application, so this icon cannot be made before there is one.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QColor(25, 31, 36), 0.8));
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            painter.setBrush(QColor(QString::fromLatin1(kCells[static_cast<std::size_t>(r * 4 + c)])));
            // Four cells of 6.5 starting at 3 end at 29, which leaves the same margin of 3 on each
            // side of the 32 pixels.
            painter.drawRect(QRectF(3.0 + 6.5 * c, 3.0 + 6.5 * r, 6.5, 6.5));
        }
    }
    // Drawn after the cells so that the line lies on top, with round joins for its bends.
    QPen line(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(line);
    painter.setBrush(Qt::NoBrush);
    const QPolygonF trend{QPointF(4, 24), QPointF(10, 20), QPointF(16, 21), QPointF(22, 12), QPointF(28, 8)};
    painter.drawPolyline(trend);
    // Painting is finished before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

} // namespace

// Groups are listed by number, so a new task type takes the last colour until it is added to a
// case. Type 70 falls in the 63 to 73 range and shares the violet of type 3; type 12 is in no
// group and gets the fallback.
QColor tarvikFlowTaskColor(std::int32_t taskType)
{
    switch (taskType) {
    case 0: case 97: case 98: case 99: case 100:
        return QColor(0, 109, 119);
    case 1: case 2: case 4: case 14: case 5: case 92: case 94:
        return QColor(182, 79, 0);
    case 3: case 13: case 8: case 15: case 93: case 102:
        return QColor(99, 59, 145);
    case 6: case 7: case 10: case 95:
        return QColor(116, 115, 38);
    case 9:
        return QColor(69, 182, 73);
    default:
        break;
    }
    if (taskType >= 63 && taskType <= 73)
        return QColor(99, 59, 145);
    return QColor(147, 75, 88);
}

// The order of the tests is the rule: task number, then words in the name, then the category. A
// task named "Export LAS" becomes "pointcloud", because "las" is tried before "export".
QString tarvikFlowToolCategory(std::int32_t taskType)
{
    if (taskType == 96 || taskType == 101)
        return QStringLiteral("pixel_modeling");
    const QString name = lowerDisplayName(taskType);
    const QString category =
        QString::fromUtf8(workflow_task_category(static_cast<WorkflowTaskType>(taskType))).toLower();
    // Substring tests on purpose: "classification" holds "las" and takes the
    // point-cloud icon.
    for (const char* word : {"point cloud", "las", "laz"})
        if (name.contains(QLatin1String(word)))
            return QStringLiteral("pointcloud");
    // The matched word is itself the category and so the icon's file name; a new word needs a png
    // of that name. Earlier words win: a name with both "ground" and "dtm" gives "ground".
    for (const char* word : {"ground", "dtm", "chm", "hillshade", "slope", "aspect", "normalize", "crown", "tree"})
        if (name.contains(QLatin1String(word)))
            return QString::fromLatin1(word);
    // Reached only without a word from the lists above, so "Tree Metrics" stays "tree".
    if (name.contains(QLatin1String("metric")))
        return QStringLiteral("metrics");
    if (category.contains(QLatin1String("output")) || name.contains(QLatin1String("export")))
        return QStringLiteral("output");
    if (category.contains(QLatin1String("raster")))
        return QStringLiteral("raster");
    if (category.contains(QLatin1String("vector")))
        return QStringLiteral("vector");
    return QStringLiteral("tarvikflow");
}

// The category goes into the file name unchanged, so it should be a word from
// tarvikFlowToolCategory.
QIcon tarvikFlowToolIcon(const QString& category)
{
    if (category == QLatin1String("pixel_modeling"))
        return pixelModelingIcon();
    return QIcon(tarvikResourcePath(QStringLiteral("icons/") + category + QStringLiteral(".png")));
}

QString tarvikFlowPortLabel(const QString& label)
{
    // An exact match: a label that differs in one character stays long.
    if (label == QLatin1String("CHM (method-dependent)"))
        return QStringLiteral("CHM (method-dep.)");
    return label;
}

QString tarvikFlowBadgeText(std::int32_t runOrder)
{
    return runOrder >= 1 ? QString::number(runOrder) : QStringLiteral("\u2014");
}

bool tarvikFlowLightLook(const QColor& boxColour, bool lightTheme)
{
    // The user's colour decides alone when set: a white box takes the light set even on a dark
    // theme. A lightness of exactly 140 still counts as dark.
    if (boxColour.isValid())
        return boxColour.lightness() > 140;
    return lightTheme;
}

TarvikFlowPaletteColours tarvikFlowPaletteColours(std::int32_t taskType, bool light)
{
    const bool plugin = taskType == static_cast<std::int32_t>(WorkflowTaskType::PluginTool);
    if (!light) {
        // darker(215) divides the HSV value by 2.15, so a value of 119 falls to about 55, dark
        // enough for the near-white text.
        QColor background = plugin ? QColor(52, 43, 72) : tarvikFlowTaskColor(taskType).darker(215);
        background.setAlpha(255);
        return {background, QColor(235, 240, 245)};
    }
    // A fifth of the hue over white keeps the groups apart and every entry
    // well above the grey level of a light panel.
    const QColor hue = plugin ? QColor(104, 86, 144) : tarvikFlowTaskColor(taskType);
    // 20 percent of the channel plus 80 percent white; the 50 rounds to nearest. Channel 0 gives
    // 204, 109 gives 226 and 255 stays 255, so no channel falls below 204. The task colour (0,
    // 109, 119) becomes (204, 226, 228).
    const auto tint = [](int channel) { return (channel * 20 + 255 * 80 + 50) / 100; };
    return {QColor(tint(hue.red()), tint(hue.green()), tint(hue.blue())), QColor(0x1f, 0x23, 0x28)};
}

QColor tarvikFlowBoxFill(const QColor& boxColour, bool light, TarvikFlowBoxState state)
{
    const bool custom = boxColour.isValid();
    // Selection is tested before hover, so a selected box does not change under the mouse.
    if (state.selected) {
        // The user's colour moves away from its own look, darker when light and lighter when dark,
        // and further for selection than for hover. On a light box an HSV value of 224 drops to
        // 200 when selected and to about 211 when hovered.
        if (custom)
            return light ? boxColour.darker(112) : boxColour.lighter(130);
        return pick(light, QColor(203, 220, 238), QColor(49, 63, 77));
    }
    if (state.hovered) {
        if (custom)
            return light ? boxColour.darker(106) : boxColour.lighter(115);
        return pick(light, QColor(212, 219, 227), QColor(44, 51, 59));
    }
    if (custom)
        return boxColour;
    return pick(light, QColor(222, 227, 233), QColor(39, 44, 51));
}

// Each later test overwrites the colour, so the order runs from weakest to strongest: hover or
// selection, run state, configuration error.
TarvikFlowBorder tarvikFlowBoxBorder(const WorkflowNode& node, bool light, TarvikFlowBoxState state)
{
    TarvikFlowBorder border;
    if (state.selected)
        border.colour = QColor(100, 175, 235);
    else if (state.hovered)
        border.colour = pick(light, QColor(110, 130, 150), QColor(105, 125, 145));
    else
        border.colour = pick(light, QColor(165, 174, 184), QColor(79, 89, 100));
    if (node.run_state == kRunning)
        border.colour = QColor(226, 179, 54);
    else if (node.run_state == kComplete)
        border.colour = QColor(70, 200, 105);
    else if (node.run_state == kFailed)
        border.colour = QColor(235, 75, 75);
    if (node.config_error)
        border.colour = QColor(255, 60, 60);
    // The width ignores the run state. A selected running box is thus amber but 2.2 wide, and
    // still shows that it is selected.
    border.width = node.config_error ? 3.0 : state.selected ? 2.2 : state.hovered ? 1.6 : 1.0;
    return border;
}

TarvikFlowStatusLine tarvikFlowStatusLine(const WorkflowNode& node, bool light)
{
    const QColor marked(226, 179, 54);
    if (node.config_error)
        return {QStringLiteral("! Configuration error - hover for details"), QColor(255, 92, 92)};
    // Tested before the run state, so a disabled node shows no result of an earlier run.
    if (!node.enabled)
        return {QStringLiteral("Disabled / bypassed"), QColor(120, 120, 120)};
    // The run's own text comes first. Without one, tile 3 of 8 at 100 percent reads "Tile done -
    // 3/8", and at 60 percent the node's caption is used.
    if (node.run_state == kRunning) {
        QString detail;
        if (!node.progress_text.empty())
            detail = QString::fromStdString(node.progress_text);
        else if (node.current_tile > 0 && node.progress >= 100.0f)
            detail = QStringLiteral("Tile done - %1/%2").arg(node.current_tile).arg(node.tile_count);
        else
            detail = QString::fromStdString(workflow_node_caption(node));
        return {QStringLiteral("\u25B6 ") + detail, marked};
    }
    if (node.run_state == kComplete)
        return {QStringLiteral("\u2713 Complete"), QColor(80, 190, 110)};
    if (node.run_state == kFailed)
        return {QStringLiteral("! Failed"), QColor(220, 83, 83)};
    // The edit marks show only when the run state is none of the three above; with both marks set,
    // "Modified" hides "Needs update".
    if (node.modified)
        return {QStringLiteral("Modified"), marked};
    if (node.needs_update)
        return {QStringLiteral("Needs update"), marked};
    // Tile numbers count from 1, so 0 means that no tile is waiting.
    const QString text = node.current_tile >= 1
                             ? QStringLiteral("Queued - tile %1/%2").arg(node.current_tile).arg(node.tile_count)
                             : QStringLiteral("Ready");
    return {text, pick(light, QColor(95, 105, 115), QColor(145, 155, 165))};
}

QString tarvikFlowNodeTitle(const WorkflowNode& node)
{
    if (!node.name.empty())
        return QString::fromStdString(node.name);
    return QString::fromUtf8(workflow_task_display_name(node.type));
}

QString tarvikFlowNodeTooltip(const WorkflowNode& node)
{
    // An error without a text falls through to the normal tooltip.
    if (node.config_error && !node.config_error_text.empty())
        return QStringLiteral("Configuration error: %1").arg(QString::fromStdString(node.config_error_text));
    auto labels = [](const std::vector<WorkflowPort>& ports) {
        QStringList out;
        for (const WorkflowPort& port : ports)
            out << QString::fromStdString(port.label);
        return out.join(QStringLiteral(", "));
    };
    QString ports;
    const auto inputs = workflow_input_ports(node.type);
    const auto outputs = workflow_output_ports(node.type);
    if (!inputs.empty())
        ports += QStringLiteral("\nInputs: ") + labels(inputs);
    if (!outputs.empty())
        ports += QStringLiteral("\nOutputs: ") + labels(outputs);
    // One arg call with three texts replaces all places in a single pass, so a node name that
    // holds "%2" is shown as typed. The ports text brings its own line breaks, which leaves no
    // blank line when there are none.
    return QStringLiteral("%1\n%2%3")
        .arg(tarvikFlowNodeTitle(node), QString::fromUtf8(workflow_task_category(node.type)), ports);
}

} // namespace tarvik
