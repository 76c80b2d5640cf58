#pragma once
// What the main window remembers between opens of point clouds, in memory
// only: the .lax, Catalog and index choices of the open options dialog and
// the shift of "Yes to All" / "Apply all" that the "Previous session shift"
// preset brings back.

namespace tarvik {

struct PointCloudOpenValues {
    bool createOrReuseLax = true;
    bool catalogEnabled = false;
    double indexCellSize = 25.0; // metres
};

struct RememberedGlobalShift {
    bool remembered = false;
    double shiftX = 0.0;
    double shiftY = 0.0;
    double shiftZ = 0.0;
    double scale = 1.0;
};

} // namespace tarvik
