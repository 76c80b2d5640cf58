#pragma once
// The editors of scene vector layers that the Vector menus open: polygons
// drawn on the 2D map into the "Editable polygons" layer, Edit Vertices and
// Export Vector. The Attribute Table editor is in attribute_table_editor.h.

#include <QString>

#include "scene/layer_records.h"

namespace tarvik {

class QtSceneModel;
class TarvikMainWindow;

// Starts drawing a rectangle (two corners) or a polygon (clicked vertices,
// double-click to finish) on the 2D map into the Editable polygons layer,
// which is made on first use.
void tarvikStartEditablePolygon(TarvikMainWindow& window, bool rectangle);
// The map's drawing callback while an editable drawing is in progress: the
// drawn shape becomes the layer's next feature and the Attribute Table opens.
void tarvikFinishEditablePolygon(TarvikMainWindow& window);

// Edit Vertices: the user picks the layer, then edits one feature's vertices.
void tarvikShowEditVerticesTool(TarvikMainWindow& window);

// Export Vector on layer `layerIndex` (outside the list: the user picks);
// true when the layer was written and bound to the file.
bool tarvikShowExportVectorTool(TarvikMainWindow& window, int layerIndex);
// The dialog-free part of the export: writes the layer in source
// coordinates to `output` with `crsText` (empty: none) and binds the layer
// to the file. A failure is shown in a warning box; the layer is unchanged.
bool tarvikExportVectorLayer(TarvikMainWindow& window, int layerIndex, const QString& output, const QString& crsText);

// The CRS a vector layer is written with: the layer's own, else the CRS
// assigned to its file in the project; empty when neither is known.
QString tarvikVectorLayerCrsText(const QtSceneModel& scene, const VectorLayerRecord& layer);

// Registers the editors' window commands.
void tarvikInstallVectorEditors(TarvikMainWindow& window);

} // namespace tarvik
