#pragma once
// Quick Clip: a reversible IN/OUT cut of the loaded data by a shape drawn on
// the 2D map or in the 3D view. The drop-down's eight modes start a drawing;
// a finished drawing previews the points kept (green) or removed (red); the
// floating toolbar applies, redraws or cancels. Apply writes the clipped
// points into the project's clip cache (from memory, or by rereading the
// streamed files at full resolution) and clips the chosen raster and vector
// layers of a 2D drawing into new products. Sources are never changed.
//
// The main window keeps the state (QuickClipState); these functions are its
// operations. tarvikInstallQuickClip registers them as window commands.

#include <QPointF>
#include <QString>

#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

class TarvikMainWindow;

// Registers the eight mode entries, the toolbar, the map's finished drawing,
// the 3D view's selection and the exit clean-up.
void tarvikInstallQuickClip(TarvikMainWindow& window);

void tarvikStartQuickClip(TarvikMainWindow& window, int shape, bool keepInside, bool in3D);
void tarvikShowQuickClipToolbar(TarvikMainWindow& window);
// Selects what a finished 2D drawing (the scene's drawing ring) keeps and previews it.
void tarvikPreviewQuickClipDrawing(TarvikMainWindow& window);
void tarvikPreviewQuickClip(TarvikMainWindow& window, std::vector<Point> selection, const QString& label);
void tarvikEndQuickClipPreview(TarvikMainWindow& window);
void tarvikRestartQuickClip(TarvikMainWindow& window, int shape);
void tarvikCancelQuickClip(TarvikMainWindow& window);
void tarvikApplyQuickClip(TarvikMainWindow& window);
// The targets dialog "Quick Clip Targets" (modal).
void tarvikChooseQuickClipTargets(TarvikMainWindow& window);

// True for a source that is a Quick Clip cache file (this project's or the
// application data folder's).
bool tarvikIsQuickClipSource(const TarvikMainWindow& window, const QString& path);
// One flag per source path: the source is a Quick Clip cache file.
std::vector<bool> tarvikQuickClipCacheSourceFlags(const TarvikMainWindow& window);

// Writes the selected resident points per source into a new clip folder and
// registers each file as a clip layer. True when a layer was registered.
bool tarvikAddClippedSelectionAsSource(TarvikMainWindow& window, std::vector<Point> selection, const QString& label,
                                       const std::vector<QPointF>& ring);
// Rereads the targeted streamed sources at full resolution, writes the points
// inside (IN) or outside (OUT) the ring per source and adds the files as
// streamed sources. True when a file was written; `message` says what happened.
bool tarvikClipStreamedSourcesFullResolution(TarvikMainWindow& window, const std::vector<QPointF>& ring,
                                             bool keepInside, const QString& label, QString& message);
// Clips the chosen raster and vector layers by the ring into new products.
// True when nothing was to be done or every target was clipped.
bool tarvikClipQuickClipRasterVectorTargets(TarvikMainWindow& window, const std::vector<QPointF>& ring);
// Deletes the clip folders of this session that lie in a project cache.
void tarvikRemoveQuickClipCacheOnExit(TarvikMainWindow& window);

} // namespace tarvik
