#pragma once
// The virtual forest renderer's decisions as plain values: the level-of-detail
// thresholds, the projected height of an object, the cross-fade between a
// model and its picture, the instance matrix of a placement and the choice of
// level for each candidate. TarvikPointCloudView::drawForest (forest_renderer.cpp)
// runs them every frame and hands the lists to the GPU objects of
// forest_gpu.h; keeping them here lets the tests check the rules without a
// context.

#include <QString>

#include <array>
#include <cstdint>
#include <vector>

#include "view3d/forest_gpu.h"

namespace tarvik {

struct ForestPlacement;
struct ForestModelAsset;

// Thresholds in pixels of projected height and the cap on full models.
struct ForestLodThresholds {
    double full = 180.0;
    double picture = 90.0; // negative: no picture level
    std::size_t maxFull = 400;
};
ForestLodThresholds forestLodThresholds(bool legacy, bool moving, bool hybrid);

// The on-screen height in pixels of the segment from `base` to `top`
// (normalised frame coordinates) through the column-major `viewProjection`,
// for a viewport `viewportHeight` pixels tall; 0 when either end lies at or
// behind the eye.
double forestProjectedHeight(const std::array<float, 16>& viewProjection, double viewportHeight,
                             const std::array<double, 3>& base, const std::array<double, 3>& top);

// The model's share of a cross-fade at projected height `P` with picture
// threshold `T`: (P - T) / (0.6 T) within [0, 1] below 1.6 T; 2 (none) above
// it or without a picture threshold.
double forestCrossFade(double P, double pictureThreshold);

// translation (x, y, z) x yaw about Z x pitch about X x roll about Y x
// scaling, column-major, world units.
std::array<float, 16> forestInstanceMatrix(const ForestPlacement& placement, double baseZ);

// One placement's cached base elevation with the inputs it was computed from.
struct ForestBaseCacheEntry {
    float x = 0.0f, y = 0.0f, scaleX = 0.0f, scaleY = 0.0f, treeHeight = 0.0f, trunkRadius = 0.0f;
    double base = 0.0;
    bool valid = false;
};

// The 64-sample fingerprint of a DTM's values: the sum of (k + 1) x value at
// index floor(k (n - 1) / 63) over the finite samples.
double forestDtmFingerprint(const std::vector<float>& values);

struct ForestCandidate {
    double key = 0.0; // projected height, + 1e12 when near
    std::size_t model = 0;
    bool useFull = false;
    ForestInstance instance;
    double crossFade = 2.0;
};

struct ForestLevelLists {
    std::vector<ForestInstance> full;
    std::vector<ForestInstance> reduced;
    std::vector<ForestInstance> picture;
};

// Sorts the candidates (largest key first, stable) and puts each into its
// model's lists: full while the cap allows and it asks for full, else its
// fallback level (reduced when the model has one, else the picture, or full
// in legacy mode); cross-fading objects add a complementary picture copy.
void forestChooseLevels(std::vector<ForestCandidate>& candidates, const std::vector<bool>& modelHasReduced,
                        bool legacy, std::size_t maxFull, std::vector<ForestLevelLists>& lists);

// Why a model's reduced mesh is no use for a model of `fullTriangles`
// triangles (missing, empty, not lighter by at least half, batches lost or
// not covering the indices, an index past the vertices); empty when usable.
QString reducedMeshProblem(const ForestModelAsset& model, std::size_t fullTriangles);

} // namespace tarvik
