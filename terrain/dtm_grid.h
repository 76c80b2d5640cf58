#pragma once
// The raster that holds a digital terrain model: one float per square cell in
// the cloud's resident frame, with a validity byte per cell. Row 0 is the
// southern row; (origin_x, origin_y) is the south-west corner of the grid.

#include <cstdint>
#include <vector>

namespace tarvik {

struct DTMGrid {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    float origin_x = 0.0f;
    float origin_y = 0.0f;
    float cell_size = 1.0f;
    float min_value = 0.0f;
    float max_value = 0.0f;
    std::vector<float> values;        // cols x rows, row-major from the south; NaN = no data
    std::vector<std::uint8_t> valid;  // 1 = the cell holds a terrain value

    // True when the grid has cells and values to read.
    bool usable() const { return cols > 0 && rows > 0 && !values.empty(); }

    // The terrain height at (x, y): bilinear over the valid corner cells with
    // their weights renormalised, else the nearest valid cell of the 3 x 3 block.
    // When no valid cell serves, answers 0 with *ok false; 0 is then no height.
    float sample_bilinear(float x, float y, bool* ok = nullptr) const;

    // Restores the invariants after an engine wrote cells: invalid cells become
    // NaN, min/max cover the valid cells, and a grid without one valid cell
    // becomes the empty grid.
    void update_range();

    // Puts the grid into the empty state (what engines answer when they have
    // no terrain to give).
    void reset();
};

// The cells of `source` that cover the window, on the same lattice. A window
// edge exactly on a cell border does not take the next cell; the window is
// clamped to the grid, so a window beside the grid still gets the border cells.
DTMGrid crop_dtm_grid(const DTMGrid& source, double min_x, double min_y, double max_x, double max_y);

// How far a terrain model lies from a reference model on the same lattice,
// over the cells valid in both, in the grids' height units.
struct DtmDifference {
    std::uint64_t cells = 0;   // cells valid in both grids
    double rmse = 0.0;         // root mean square of the differences
    double p95 = 0.0;          // 95th percentile of the absolute differences
    double share_over = 0.0;   // share of the cells whose absolute difference exceeds the limit
};

// Cells are paired by position, so both grids need the same cell size and a
// common lattice (origins a whole number of cells apart); otherwise, or when no
// cell is valid in both, the answer has `cells` 0.
DtmDifference compare_dtm_grids(const DTMGrid& dtm, const DTMGrid& reference, double limit);

} // namespace tarvik
