#pragma once
// The height raster shared by canopy height models, canopy gaps and raster
// layers: one float per square cell in the cloud's resident frame with a
// validity byte per cell. Row 0 is the southern row; (origin_x, origin_y) is
// the south-west corner of cell (0, 0). cols = rows = 0 is the empty grid,
// which tells every caller that there is no CHM.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarvik {

struct HeightGrid {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    float origin_x = 0.0f;
    float origin_y = 0.0f;
    float cell_size = 1.0f;
    // The cell size in double precision where the float is only its rounding
    // (a metre cell in feet, see lattice_step); 0 = none.
    double cell_exact = 0.0;
    float min_value = 0.0f;
    float max_value = 0.0f;
    std::vector<float> values;       // cols x rows, row-major from the south; NaN = no data
    std::vector<std::uint8_t> valid; // 1 = the cell holds a height
    std::string method;              // algorithm id, or a source label such as "Imported GeoTIFF"
    std::string backend;
    std::string description;

    bool empty() const { return cols <= 0 || rows <= 0; }

    // Recomputes the range over the valid cells. A cell whose mask is 0 or whose
    // value is not finite becomes invalid with value NaN; a value beyond the
    // mask's length becomes NaN. Without a valid cell the minimum stays +infinity
    // and the maximum -infinity.
    void update_range()
    {
        min_value = std::numeric_limits<float>::infinity();
        max_value = -std::numeric_limits<float>::infinity();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (std::size_t i = 0; i < values.size(); ++i) {
            const float v = values[i];
            if (i < valid.size() && valid[i] == 1 && std::isfinite(v)) {
                if (v < min_value) min_value = v;
                if (v > max_value) max_value = v;
            } else {
                if (i < valid.size()) valid[i] = 0;
                values[i] = nan;
            }
        }
    }
};

} // namespace tarvik
