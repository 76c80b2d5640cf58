#pragma once
// The layer and tree stages of the 3D view's frame. Both run inside a frame of
// TarvikPointCloudView::paintGL with the camera applied, blending and the
// depth test on, and draw in the frame's normalised coordinates.

#include "view3d/frame_composition.h"

class QOpenGLFunctions_2_1;

namespace tarvik {

class TarvikPointCloudView;

// The fixed-function (OpenGL 2.1) functions of the current context; null
// without a context or on OpenGL ES.
QOpenGLFunctions_2_1* tarvikFixedFunctions();

// Tree drawing settings the scene model does not hold yet: the cage line
// width, whether tree bases follow the terrain and the base used where no
// ground is known.
inline constexpr double kTreeLineWidth = 1.5;
inline constexpr bool kPlaceTreesOnTerrain = true;
inline constexpr double kTreeBaseFallback = 0.0;

// Terrain (surface, solid block, canopy surface, grid) or, without a terrain,
// the ground plate, canopy surface and flat rasters; then the vector layers'
// voxel boxes and lines.
void drawSceneLayers(TarvikPointCloudView& view, const FrameContext& frame);

// The realistic family's placed models: the instanced forest renderer, or,
// when it cannot draw, each visible placement from its model's display list.
void drawRealisticForest(TarvikPointCloudView& view, const FrameContext& frame);

// The simple geometric trees of the tree list (shadow, stem, crown per tree);
// `cameraMoving` leaves out the crown shadows.
void drawSimpleTrees(TarvikPointCloudView& view, const FrameContext& frame, bool cameraMoving);

// The tree-form family: every tree of the tree list as the line figure of
// its form from the scene's tree-form set; `cameraMoving` draws the reduced
// figure. The set is asked for on every frame that draws trees.
void drawTreeForms(TarvikPointCloudView& view, const FrameContext& frame, bool cameraMoving);

// Deletes the terrain buffer (when the view's context is current) and forgets
// its keys.
void releaseSceneLayerResources(TarvikPointCloudView& view, bool contextCurrent);

} // namespace tarvik
