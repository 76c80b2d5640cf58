#pragma once
// The parallel loops that turn resident points into 16-byte GPU vertices: the
// per-point fill, the block sort of the progressive order and the gather of
// vertices into that order. Visibility and colour come in as callables, so the
// loops need neither a scene nor a graphics context.

#include "lod/point_lod_index.h"
#include "pointcloud/point.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tarvik {

struct PointVertex {
    float x = 0.0f; // coordinate minus the display shift
    float y = 0.0f;
    float z = 0.0f;
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;
};
static_assert(sizeof(PointVertex) == 16, "a point vertex is 16 bytes");

struct PointDisplayColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// Highlight colours: the first when the highlight colour choice is on.
inline constexpr PointDisplayColor kHighlightColorOn{40, 220, 90};
inline constexpr PointDisplayColor kHighlightColorOff{245, 55, 55};

// Entries per block of the block-sorted progressive order (2^18).
inline constexpr std::uint64_t kVertexOrderBlock = std::uint64_t(1) << 18;

struct PointVertexFillInputs {
    std::span<const Point> points;
    // The scene's height-above-ground marker and its second display switch:
    // marker on and switch off draws the display elevations as z; both on
    // filters by the visibility bitset.
    bool heightAboveGround = false;
    bool secondDisplaySwitch = false;
    std::span<const float> displayElevations;        // one per point; shorter arrays cover a prefix
    std::span<const std::uint64_t> visibilityBits;   // bit i of word i / 64; empty = all visible
    bool highlight = false;
    bool highlightColorChoice = false;
    std::span<const std::uint8_t> highlightBytes;    // non-zero = highlighted
    double shiftX = 0.0;
    double shiftY = 0.0;
    double shiftZ = 0.0;
    double colorLow = 0.0;
    double colorHigh = 1.0;
    double opacity = 1.0; // clamped to [0, 1]
    // The scene's own point filter (hidden sources, display filter); empty
    // accepts every point.
    std::function<bool(const Point&, std::uint64_t)> isPointVisible;
    // The display colour of a point over the colour range; empty draws white.
    std::function<PointDisplayColor(const Point&, double low, double high)> pointColor;
};

// Fills vertices[i] for every point (vertices must hold one per point). A
// hidden point gets NaN coordinates and colour 0, which the GPU drops. When
// drawnMask is not empty (one byte per point) it receives 1 for every drawn
// point and 0 for every hidden one.
void fillPointVertices(const PointVertexFillInputs& inputs, std::span<PointVertex> vertices,
                       std::span<std::uint8_t> drawnMask = {});

// A copy of the progressive order with each block of kVertexOrderBlock entries
// sorted ascending on its own: a prefix of k whole blocks holds the same points
// as the order's, while reads inside a block run forward through memory.
std::vector<LodPointIndex> blockSortVertexOrder(std::span<const LodPointIndex> order);

// ordered[i] = vertices[blockSorted[i]]; an entry beyond the vertices gives a
// hidden vertex.
void gatherPointVertices(std::span<const PointVertex> vertices, std::span<const LodPointIndex> blockSorted,
                         std::span<PointVertex> ordered);

} // namespace tarvik
