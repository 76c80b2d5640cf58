#pragma once
// The CPU side of the 3D view's point buffer: what a buffer was built from
// (its signature), the display shift, and the vertex fill of the scene's
// resident points through the level-of-detail library's parallel fill. No
// graphics context is needed; the view uploads what this fills.

#include <QColor>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "lod/point_vertex_fill.h"

namespace tarvik {

class QtSceneModel;

// What a point buffer was built from. The buffer is current while every
// field equals the model's (the opacity within 1e-9).
struct PointUploadSignature {
    const void* firstPoint = nullptr;
    std::uint64_t pointCount = 0;
    int colorMode = 0;
    std::uint64_t colorStyleGeneration = 0;
    int palette = 0;
    bool paletteReversed = false;
    bool normalizedDisplay = false;
    double opacity = 0.0;
    QColor solidColor;
    std::uint64_t displayRevision = 0;
};

PointUploadSignature pointUploadSignature(const QtSceneModel& model);
bool sameUploadSignature(const PointUploadSignature& a, const PointUploadSignature& b);

// The centre of the cloud's extent (the described extent when the model has
// one), subtracted from every vertex so that float coordinates stay precise.
std::array<double, 3> pointDisplayShift(const QtSceneModel& model);

// The elevations the orders are built on instead of z: the kept elevations
// while heights above ground are loaded but not displayed, one per point;
// otherwise empty (own z).
std::span<const float> pointOrderElevations(const QtSceneModel& model);

// True when some ticked-off source hides points.
bool someSourcesHidden(const QtSceneModel& model);

// Fills one vertex per resident point (vertices.size() must equal the point
// count) coloured over [low, high]. With drawnMask (one byte per point) the
// visible points are marked 1.
void fillScenePointVertices(const QtSceneModel& model, double low, double high,
                            const std::array<double, 3>& shift, std::span<PointVertex> vertices,
                            std::span<std::uint8_t> drawnMask = {});

// The ascending indices of the marked points.
std::vector<std::uint32_t> markedPointIndices(std::span<const std::uint8_t> drawnMask);

} // namespace tarvik
