#pragma once
// The frame of the Properties panel: the floating Properties dock shows the
// editors of one layer-tree item (a bold title, the section of the item's
// kind, an "OK" button) inside a scroll wrapper whose "Expand" button makes
// the window large and "Restore" brings it back. The 3D scene page uses the
// same wrapper. Sizes are computed by the free functions below so they can be
// checked without a screen.

#include <QRect>
#include <QSize>
#include <QString>

class QDockWidget;
class QFormLayout;
class QLabel;
class QTreeWidgetItem;
class QWidget;

namespace tarvik {

class TarvikMainWindow;

// Which section a layer-tree kind gets.
enum class PropertiesSection { VirtualForest, CatalogOverlay, PointCloud, Raster, Vector, None };
PropertiesSection tarvikPropertiesSectionFor(const QString& kind);

// The fallback text of a kind without a section.
inline constexpr const char* kPropertiesFallbackText = "Select a point cloud, raster, or vector layer.";

// The dock's normal size on an available screen area: width = content hint +
// scroll-bar hint + 28, kept between 460 and the larger of 460 and 60 % of the
// area's width; height = the area's height - 80, at most 720.
QSize tarvikPropertiesNormalSize(int contentHintWidth, int scrollBarHintWidth, const QRect& available);

// The expanded geometry: at least 75 % of the area's width, centred, 30 pixels
// below its top and 60 pixels shorter than it.
QRect tarvikPropertiesExpandedGeometry(const QRect& available, int normalWidth);

// Resizes the dock to the normal size (position kept), or gives it the
// expanded geometry.
void tarvikApplyPropertiesGeometry(QDockWidget* dock, const QRect& available, int normalWidth, int normalHeight,
                                   bool expanded);

// Wraps `content` in the scroll area "LayerPropertiesScroll" under a header
// with the "PropertiesExpand" button, installs the wrapper as the dock's
// widget (the previous one is deleted later), makes the dock floating and
// sizes it by its "tarvikExpanded" property, which outlives rebuilds.
void tarvikMakePropertiesExpandable(QDockWidget* dock, QWidget* content);

// A grey, word-wrapped note spanning the form's width.
QLabel* tarvikAddPropertiesNote(QFormLayout* form, const QString& text);

// Moves a hidden dock next to the main window's frame corner (55 right, 90
// down), then shows, raises and activates it.
void tarvikShowPropertiesDock(TarvikMainWindow& window);

// Rebuilds the whole panel for one layer-tree item and shows it.
void tarvikUpdateProperties(TarvikMainWindow& window, QTreeWidgetItem* item);

// Fills the window's Properties hook and the "showGuiProperties" and
// "show3dSceneSettings" commands of the View menu.
void tarvikInstallPropertiesPanel(TarvikMainWindow& window);

} // namespace tarvik
