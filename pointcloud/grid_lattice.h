#pragma once
// The one lattice every raster lies on. Cell edges sit on whole multiples of
// the cell size in world coordinates, so that the DTMs, CHMs, terrain
// derivatives, density and grid-metric rasters of one area overlay cell for
// cell, whichever frame, tile or program made them.
//
// Grids are laid out in a cloud's resident frame, where world zero lies at
// (shift x scale, shift y scale) and coordinates are held in single
// precision. A resident coordinate therefore stands for its world value only
// to within a few units in the last place of a float: a point the file puts
// exactly on a cell edge may arrive a hair below it. The functions below take
// a coordinate within that slack below an edge to lie on the edge, so that
// the frame a cloud was loaded in does not move its points between cells.
// Coordinates held in double precision (world coordinates read straight from
// a file) pass a slack of 0.

#include <cmath>
#include <cstdint>

#include "pointcloud/load_transform.h"

namespace tarvik {

// The resident position of a lattice point: world (0, 0).
struct GridAnchor {
    double x = 0.0;
    double y = 0.0;
};

GridAnchor world_grid_anchor(const PointCloudLoadTransform& transform);

// How far a single-precision coordinate of this magnitude may lie from the
// value it was narrowed from: half a unit in the last place at most; the
// slack is three quarters of one, so that the next float below an edge,
// a point truly below it, stays below.
inline double float_coordinate_slack(double magnitude)
{
    int exponent = 0;
    std::frexp(std::fabs(magnitude), &exponent); // |magnitude| = f x 2^exponent, f in [0.5, 1)
    return std::ldexp(0.75, exponent - 24);
}

// The lattice edge at or below `v` on the lattice of `cell` through `anchor`;
// `v` up to `slack` below an edge counts as on it.
inline double lattice_floor(double v, double cell, double anchor, double slack)
{
    return std::floor((v - anchor + slack) / cell) * cell + anchor;
}

// The lattice edge at or above `v`; `v` up to `slack` above an edge counts as on it.
inline double lattice_ceil(double v, double cell, double anchor, double slack)
{
    return std::ceil((v - anchor - slack) / cell) * cell + anchor;
}

// The lattice edge at or below a resident (single-precision) coordinate.
inline double resident_lattice_floor(double v, double cell, double anchor)
{
    return lattice_floor(v, cell, anchor, float_coordinate_slack(v));
}
inline double resident_lattice_ceil(double v, double cell, double anchor)
{
    return lattice_ceil(v, cell, anchor, float_coordinate_slack(v));
}

// The column (or row) of a resident coordinate on a grid whose first edge is
// `origin`: floor((v - origin) / cell), a coordinate within its slack below
// an edge taken to lie on it. Not clamped.
inline std::int64_t resident_lattice_cell(double v, double origin, double cell)
{
    return static_cast<std::int64_t>(std::floor((v - origin + float_coordinate_slack(v)) / cell));
}

// The cell size a single-precision value was typed as: the shortest decimal
// that reads back as that float (0.1f gives 0.1, not 0.100000001490116).
double float_as_typed(float value);

// The lattice step of a cell size a record holds in single precision. A size
// converted from the unit it was typed in (half a metre in feet) lies on no
// float, and the float's rounding, a few parts in a hundred million, moves
// the lattice by centimetres a million cells from world zero. Records that
// convert keep the step in double precision as well (`exact`); it is used
// while the float is still its rounding, else the float as typed.
double lattice_step(float cell, double exact);

// The world coordinate of a grid edge held in the resident frame: on the
// nearest whole multiple of `world_cell` when it lies within a few units in
// the last place of a float of the edge's magnitude (at most a sixty-fourth
// of a cell) from one, else the plain conversion.
// Grids laid on the lattice thus carry exact world origins into their files.
double world_grid_edge(double resident_edge, double world_cell, double shift, double scale);

} // namespace tarvik
