#pragma once
// What the layer and tree stages of the 3D view draw, as plain values: the
// terrain colour (earth tone, draped rasters, hill shading), the terrain and
// canopy surfaces as vertex lists, the signatures that decide when the terrain
// buffer is rebuilt, the solid block's base, the elevations of vector lines and
// the measures, colours and shading of the simple trees. scene_layers_gl.cpp
// turns them into OpenGL calls; keeping them here lets the tests check every
// rule without a context.

#include <QColor>

#include <array>
#include <cstdint>
#include <vector>

#include "view3d/box_renderer.h"
#include "view3d/frame_composition.h"

namespace tarvik {

class QtSceneModel;
struct DTMGrid;
struct HeightGrid;
struct RasterLayerRecord;
struct TarvikTreeAttribute;
struct QtVectorFeature;
struct VectorLayerRecord;

// --- Terrain colour -----------------------------------------------------------------------------

// Smooth value noise in [0, 1): a sine hash at the lattice points blended
// with smoothstep weights. The same (a, b) always gives the same value.
double tarvikValueNoise(double a, double b);

// The bare-earth colour of a terrain without draped rasters at (x, y).
QColor terrainEarthTone(double x, double y);

// The preview pixel of a raster layer over (x, y), tinted; false outside the
// layer, without an image or where the pixel is fully transparent.
bool rasterLayerColourAt(const RasterLayerRecord& layer, double x, double y, QColor& colour);

// Whether the raster layer colours or forms the terrain in 3D.
bool rasterOnTerrain(const RasterLayerRecord& layer);

// z stretched upwards from the DTM minimum by `e`; unchanged for an empty DTM.
double exaggeratedHeight(const DTMGrid& dtm, double z, double e);

// Whether DTM cell (i, j) lies inside the grid, is marked valid and finite.
bool dtmCellValid(const DTMGrid& dtm, int i, int j);

// The hill-shading factor at (x, y) from the exaggerated DTM; 1 when a sample
// is missing or the DTM is empty.
double terrainShadingFactor(const QtSceneModel& model, double x, double y, double e);

// The terrain colour at (x, y): the base (or earth) tone, the draped and
// terrain rasters blended in list order, the shading and the terrain opacity.
QColor terrainColourAt(const QtSceneModel& model, double x, double y, double e);

// --- Terrain surface ----------------------------------------------------------------------------

// The shape signature of the terrain mesh: storage, size, frame, stride and 25
// exaggerated heights.
std::vector<double> terrainShapeKey(const DTMGrid& dtm, const FrameContext& frame, int stride);
// The colour signature: stride and the colours of up to 49 sample cells.
std::vector<double> terrainColourKey(const QtSceneModel& model, double e, int stride);

// Rebuild decision: no buffer yet, a new shape, or new colours while the
// camera rests.
bool terrainRebuildNeeded(unsigned int buffer, const std::vector<double>& shapeKey,
                          const std::vector<double>& storedShapeKey, const std::vector<double>& colourKey,
                          const std::vector<double>& storedColourKey, bool cameraMoving);

// The terrain triangles, 7 floats per vertex: normalised position and RGBA.
std::vector<float> buildTerrainVertices(const QtSceneModel& model, const FrameContext& frame, int stride);

// Base of the solid block under the terrain (not exaggerated): the user's
// base, kept at least 1 m and at most 1..5 m (10 % of the relief) below the
// lowest DTM value.
double solidBaseElevation(double dtmMin, double dtmMax, double userBase);

// Vertical side quads of the solid block (4 vertices of 3 normalised floats
// each), then the bottom quad.
std::vector<float> buildSolidSideQuads(const DTMGrid& dtm, const FrameContext& frame, double userBase);

// Terrain grid segments (pairs of normalised vertices).
std::vector<float> buildTerrainGridSegments(const DTMGrid& dtm, const FrameContext& frame, int stride);

// --- Canopy surface -----------------------------------------------------------------------------

// The first raster layer that draws the CHM surface in the given branch, or -1.
int chmSurfaceLayerIndex(const QtSceneModel& model, bool terrainBranch);

// Stride of the CHM surface: at most about 600 cells along the longer side on
// the terrain, 234..648 by zoom otherwise.
int chmSurfaceStride(const HeightGrid& chm, bool terrainBranch, double zoom);

// The CHM triangles (7 floats per vertex, as the terrain) and, in the other
// branch, one strip of normalised vertices per drawn row for the frame lines.
struct ChmSurface {
    std::vector<float> triangles;
    std::vector<std::vector<float>> rowStrips;
};
ChmSurface buildChmSurface(const QtSceneModel& model, const RasterLayerRecord& layer, const FrameContext& frame,
                           bool terrainBranch, int stride);

// --- Vector lines -------------------------------------------------------------------------------

// Elevation of vertex k of a feature: fixed, or just under the scene's lowest
// point, replaced by the feature's own elevation or by the draped terrain.
double vectorVertexElevation(const QtSceneModel& model, const VectorLayerRecord& layer,
                             const QtVectorFeature& feature, std::size_t k, const FrameContext& frame);

// Whether the 3D view shows absolute elevations (not heights above ground).
bool sceneShowsElevations(const QtSceneModel& model);

// Turns a vector surface's z between heights above ground and elevations so
// that it holds elevations when `absolute`: every vertex with a ground entry
// gains or loses it. True when the surface changed form.
bool syncSurfaceElevations(VectorLayerRecord& layer, bool absolute);

// Voxel boxes of a layer as instances (nine floats per box).
std::vector<BoxInstance> layerBoxInstances(const VectorLayerRecord& layer);

// The client-array fallback of the box program: 36 vertices of 7 floats per
// box in `order`, face-shaded, with alpha `opacity`.
std::vector<float> boxFallbackVertices(const std::vector<BoxInstance>& boxes,
                                       const std::vector<std::uint32_t>& order, double opacity);

// --- Simple trees -------------------------------------------------------------------------------

// The mix of a 32-bit value into [0, 1) that varies the crown colours.
double tarvikTreeHash(std::uint32_t v);

struct SimpleTreeMeasures {
    double height = 0.0;     // H
    double radius = 0.0;     // R
    double crownBase = 0.0;  // b, above the ground
    double crownLength = 0.0; // L
};
// False for a tree that is not drawn (missing or non-positive HMAX or CRAD).
bool simpleTreeMeasures(const TarvikTreeAttribute& tree, SimpleTreeMeasures& measures);

// Ranges over the tree list for colouring.
struct TreeListStatistics {
    double hMin = 1e30, hMax = -1e30;
    double rMin = 1e30, rMax = -1e30;
    double areaMin = 1e30, areaMax = -1e30;
    double cbhMin = 1e30, cbhMax = -1e30;
    std::size_t count = 0;
};
TreeListStatistics treeListStatistics(const std::vector<TarvikTreeAttribute>& trees);

// The colour position t of a tree by `treeColorBy` (0 = the tint hash or 0.5).
double treeColourPosition(const QtSceneModel& model, const TarvikTreeAttribute& tree,
                          const SimpleTreeMeasures& measures, const TreeListStatistics& stats);
// The crown colour (RGB 0..1) of a tree at position t; `value` is what its
// colour-by attribute holds, for class breaks.
std::array<double, 3> treeCrownColour(const QtSceneModel& model, double t, double value);
// The value of the colour-by attribute of a tree.
double treeColourValue(const QtSceneModel& model, const TarvikTreeAttribute& tree, const SimpleTreeMeasures& measures);

// Crown radius profile over the crown length u in [0, 1].
double crownProfile(int shape, double u);

// Light factor of the crown side facing angle `a` (radians); sun azimuth and
// altitude in radians, strength 0..1.
double treeLightFactor(bool shading, double a, double azimuth, double altitude, double strength);

} // namespace tarvik
