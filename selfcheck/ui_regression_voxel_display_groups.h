#pragma once
// The voxel layer groups of the UI regression run: cube colours and palettes
// with the layer file and the properties dialog, the layer through a project
// save and reopen, and the cubes drawn by instancing in the 3D view. They run
// in this order; the second reopens the layer the first styled.

#include <QString>

namespace tarvik {

struct UiRegressionRecord;
class TarvikMainWindow;

// Writes "voxel_preview.bin" and "voxel_class_style.png" into `folder`.
void tarvikUiRegressionCubeColourGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);
// Saves a project into "voxel_project_roundtrip" of `folder`; the window's
// scene and project paths are restored afterwards.
void tarvikUiRegressionProjectReopenGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);
// Writes "voxel_cubes.png" and "voxel_transparent.png" into `folder`.
void tarvikUiRegressionCubeRenderingGroup(TarvikMainWindow& window, UiRegressionRecord& record, const QString& folder);

} // namespace tarvik
