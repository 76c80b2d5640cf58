#pragma once
// The main window's operations on its flight path: setting it, refreshing
// the profile widget and the summary, making it from a vector layer or file
// (with the field dialog and the source menu) and saving it as waypoints.

#include <QPointF>
#include <QString>

#include <vector>

class QWidget;

namespace tarvik {

class TarvikMainWindow;

// The points become the path under `label` (logged when not empty); the
// profile, its widget, the summary and the 2D map follow.
void tarvikSetFlightPath(TarvikMainWindow& window, const std::vector<QPointF>& points, const QString& label);
void tarvikRebuildFlightPathProfile(TarvikMainWindow& window);
void tarvikUpdateFlightPathSummary(TarvikMainWindow& window);

// A path from scene layer `layerIndex`, or from the file at `path` when the
// index names no layer. True when installed, and when the user cancelled the
// field dialog (nothing changed then); false with the error otherwise.
bool tarvikFlightPathFromVector(TarvikMainWindow& window, const QString& path, int layerIndex, QString* error,
                                bool interactive, const QString& heightField, const QString& orderField);
// The menu of "Use line layer...", below `button`.
void tarvikShowFlightPathSourceMenu(TarvikMainWindow& window, QWidget* button);
void tarvikChooseFlightPathFile(TarvikMainWindow& window);
// Installs a path from a menu entry or the file dialog; a refusal is shown.
void tarvikUseFlightPathSource(TarvikMainWindow& window, const QString& path, int layerIndex);

// The path written as waypoints; the log names the file on success.
bool tarvikSaveFlightPathWaypoints(TarvikMainWindow& window, const QString& path, QString* error);
// "Save path...": asks for the file, then writes it.
void tarvikSaveFlightPathAs(TarvikMainWindow& window);
// The same after the file was chosen (the dialog-free path).
void tarvikSaveFlightPathTo(TarvikMainWindow& window, const QString& path);

// The parent of the flight windows' message boxes: the Flight Through
// dialog while it is open, else the main window.
QWidget* tarvikFlightMessageParent(TarvikMainWindow& window);

} // namespace tarvik
