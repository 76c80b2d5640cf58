/*
 * Turns points into GPU vertices and lays them out for drawing by prefix. fillPointVertices writes
 * one vertex per point in array order, blockSortVertexOrder prepares a progressive order, and
 * gatherPointVertices copies the vertices into it. Hidden points become NaN vertices instead of
 * being removed, so a point's index stays its vertex index and the same order remains usable when
 * visibility changes.
 */
#include "lod/point_vertex_fill.h"

#include "runtime/worker_pool.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvik {

namespace {

PointVertex hidden_vertex()
{
    PointVertex v;
    v.x = v.y = v.z = std::numeric_limits<float>::quiet_NaN();
    return v;
}

} // namespace

void fillPointVertices(const PointVertexFillInputs& in, std::span<PointVertex> vertices,
                       std::span<std::uint8_t> drawnMask)
{
    const std::uint64_t n = std::min<std::uint64_t>(in.points.size(), vertices.size());
    const bool use_elevations = in.heightAboveGround && !in.secondDisplaySwitch;
    const bool use_bits = in.heightAboveGround && in.secondDisplaySwitch;
    const double opacity = std::isfinite(in.opacity) ? std::clamp(in.opacity, 0.0, 1.0) : 1.0;
    // Rounded to the nearest integer, halves upwards: opacity 0.5 gives 127.5 and so 128.
    const auto alpha = static_cast<std::uint8_t>(std::lround(255.0 * opacity));
    const PointVertex hidden = hidden_vertex();
    // A mask too short for all n vertices is ignored entirely rather than filled in part.
    const bool want_mask = drawnMask.size() >= n && !drawnMask.empty();

    // Each index writes only its own vertex and mask byte, so the ranges need no lock.
    // isPointVisible and pointColor are called from inside the ranges and must bear concurrent
    // calls.
    parallel_for(n, worker_count(), [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t i = b; i < e; ++i) {
            const Point& p = in.points[i];
            const double z = use_elevations && i < in.displayElevations.size()
                ? static_cast<double>(in.displayElevations[i]) : static_cast<double>(p.z);
            bool visible = true;
            if (use_bits && !in.visibilityBits.empty()) {
                const std::uint64_t word = i / 64;
                // Point 130 is bit 2 of word 2. A point beyond the end of a non-empty bitset is
                // hidden.
                visible = word < in.visibilityBits.size() && ((in.visibilityBits[word] >> (i % 64)) & 1u) != 0;
            }
            if (visible && in.isPointVisible)
                visible = in.isPointVisible(p, i);
            if (!visible) {
                vertices[i] = hidden;
                if (want_mask)
                    drawnMask[i] = 0;
                continue;
            }
            PointDisplayColor c{255, 255, 255};
            if (in.pointColor)
                c = in.pointColor(p, in.colorLow, in.colorHigh);
            // The highlight replaces the point's colour wholly; points beyond a short byte array
            // keep theirs.
            if (in.highlight && i < in.highlightBytes.size() && in.highlightBytes[i] != 0)
                c = in.highlightColorChoice ? kHighlightColorOn : kHighlightColorOff;
            PointVertex& v = vertices[i];
            // The shift is subtracted in double, so the difference is rounded to float only once.
            v.x = static_cast<float>(static_cast<double>(p.x) - in.shiftX);
            v.y = static_cast<float>(static_cast<double>(p.y) - in.shiftY);
            v.z = static_cast<float>(z - in.shiftZ);
            v.red = c.red;
            v.green = c.green;
            v.blue = c.blue;
            v.alpha = alpha;
            if (want_mask)
                drawnMask[i] = 1;
        }
    }, 2048);
}

std::vector<LodPointIndex> blockSortVertexOrder(std::span<const LodPointIndex> order)
{
    std::vector<LodPointIndex> copy(order.begin(), order.end());
    // Rounds up so that a partial last block counts: 300,000 entries give 2 blocks, the second
    // with 37,856.
    const std::uint64_t blocks = (copy.size() + kVertexOrderBlock - 1) / kVertexOrderBlock;
    parallel_for(blocks, worker_count(), [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t k = b; k < e; ++k) {
            const auto first = copy.begin() + static_cast<std::ptrdiff_t>(k * kVertexOrderBlock);
            const auto last = copy.begin()
                + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>((k + 1) * kVertexOrderBlock, copy.size()));
            std::sort(first, last);
        }
    });
    return copy;
}

void gatherPointVertices(std::span<const PointVertex> vertices, std::span<const LodPointIndex> blockSorted,
                         std::span<PointVertex> ordered)
{
    const std::uint64_t n = std::min<std::uint64_t>(blockSorted.size(), ordered.size());
    const PointVertex hidden = hidden_vertex();
    parallel_for(n, worker_count(), [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t i = b; i < e; ++i) {
            const std::uint64_t src = blockSorted[i];
            ordered[i] = src < vertices.size() ? vertices[src] : hidden;
        }
    }, 4096);
}

} // namespace tarvik
