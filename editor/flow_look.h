#pragma once
// How the workflow canvas and palette look: the colour, icon category and
// icon of every tool, and the colours and texts of a node box by its state.
// Free functions, so the choices are tested without a window.

#include <cstdint>

#include <QColor>
#include <QIcon>
#include <QString>

namespace tarvik {

struct WorkflowNode;

// Header and link colour of a task type (the workflow's task number); types
// the graph does not define get the colour of the "other" group.
QColor tarvikFlowTaskColor(std::int32_t taskType);

// Icon category of a task type: "pointcloud", "ground", "dtm", "chm",
// "hillshade", "slope", "aspect", "normalize", "crown", "tree", "metrics",
// "output", "raster", "vector", "tarvikflow" or "pixel_modeling".
QString tarvikFlowToolCategory(std::int32_t taskType);

// The icon of a category: "icons/<category>.png" through the resource lookup
// (an editable asset beside the program wins), except "pixel_modeling", which
// is painted.
QIcon tarvikFlowToolIcon(const QString& category);

// The short form of a port label where the box has no room for the full one.
QString tarvikFlowPortLabel(const QString& label);

// Run-order badge: the number from 1, else a dash (disabled node, cycle).
QString tarvikFlowBadgeText(std::int32_t runOrder);

// Whether boxes use the light colour set: by the user's box colour when it is
// valid (HSL lightness above 140), else by the application theme.
bool tarvikFlowLightLook(const QColor& boxColour, bool lightTheme);

// Background and text colour of a tool palette entry. On a dark theme: the
// task's colour made darker by 215 (a plug-in entry a fixed violet) under
// near-white text. On a light theme the list is light like the rest of the
// window: a pale tint of the same hue under the theme's dark text.
struct TarvikFlowPaletteColours {
    QColor background;
    QColor text;
};
TarvikFlowPaletteColours tarvikFlowPaletteColours(std::int32_t taskType, bool light);

struct TarvikFlowBoxState {
    bool hovered = false;
    bool selected = false;
};

// Body fill of a box; `boxColour` is the user's colour (invalid = automatic).
QColor tarvikFlowBoxFill(const QColor& boxColour, bool light, TarvikFlowBoxState state);

struct TarvikFlowBorder {
    QColor colour;
    double width = 1.0;
};

// Outline of a box: by hover and selection, replaced by the run state, and by
// a configuration error over everything.
TarvikFlowBorder tarvikFlowBoxBorder(const WorkflowNode& node, bool light, TarvikFlowBoxState state);

struct TarvikFlowStatusLine {
    QString text;
    QColor colour;
};

// The status line under the category: configuration error, disabled, run
// state, edit marks, then ready or queued, first match wins.
TarvikFlowStatusLine tarvikFlowStatusLine(const WorkflowNode& node, bool light);

// The box title: the node's name, or its task's display name when unnamed.
QString tarvikFlowNodeTitle(const WorkflowNode& node);

// The box tooltip: title, category and the full port labels, or the
// configuration error when the node has one with a text.
QString tarvikFlowNodeTooltip(const WorkflowNode& node);

} // namespace tarvik
