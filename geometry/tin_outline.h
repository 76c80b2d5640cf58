#pragma once
// The outline of a triangulated point set. A Delaunay triangulation covers the
// convex hull, so along a concave stretch of the data's edge it bridges the
// empty outside with long, thin triangles whose corners may lie hundreds of
// metres apart; whatever is interpolated there comes from far-off points, and
// a piece of the same area (a buffered tile) bridges it differently. Peeling
// those triangles leaves an outline that follows the points and depends only
// on the points near it.

#include <cstddef>
#include <span>
#include <vector>

#include "geometry/sweep_hull.h"

namespace tarvik {

// The straight cuts through a larger point set along which a piece of it was
// read: the sides of the piece's window (same frame as the points) beyond
// which the set goes on. The piece's hull runs along such a side where the
// whole set's does not, so an edge along it bridges no outside.
struct OutlineCuts {
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
    bool west = false, south = false, east = false, north = false; // the sides that are cuts
    // An edge whose two ends both lie within this distance of one cut lies
    // along it.
    double band = 0.0;

    bool any() const { return west || south || east || north; }
};

// Removes, from the convex hull inwards, every triangle whose outer edge (an
// edge no other remaining triangle shares) is longer than `max_outer_edge`;
// each removal makes the triangle's other edges outer edges. Stops when every
// outer edge is at most that long, so a hole inside the data is never opened
// and a triangulation whose hull edges are all short is left as it is. With
// `cuts`, an outer edge along a cut is never peeled from: a gap that the cut
// opens to the hull is a hole inside the whole set, not a bay of its outline.
// Keeps the order of the remaining triangles; returns how many were removed.
std::size_t remove_outer_triangles(std::vector<TriangleIndices>& triangles, std::span<const double> xs,
                                   std::span<const double> ys, double max_outer_edge,
                                   const OutlineCuts* cuts = nullptr);

} // namespace tarvik
