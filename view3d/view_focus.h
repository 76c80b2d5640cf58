#pragma once
// The elevation range the 3D view frames when it focuses on a rectangle of the
// scene: the displayed elevations of the resident points inside it, else the
// DTM cells whose centres lie inside it.

namespace tarvik {

class QtSceneModel;

// Fills zmin and zmax (local frame) and returns true when points or DTM cells
// inside [x0, x1] x [y0, y1] give a range; otherwise leaves them unchanged.
// Points hidden by the height mask of a normalised display and values that
// are not finite are skipped; the DTM is visited on a lattice of at most
// about 64 x 64 cells.
bool tarvikFocusElevationRange(const QtSceneModel& model, double x0, double y0, double x1, double y1, double& zmin,
                               double& zmax);

} // namespace tarvik
