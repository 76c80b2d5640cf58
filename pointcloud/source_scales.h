#pragma once
// The coordinate scale factors of a cloud's source files: the finest step in
// which any of them records x and y, and z. Products that write coordinates
// as text round to these steps so that they keep every digit the sources hold
// and invent none.

#include <filesystem>
#include <vector>

namespace tarvik {

struct SourceCoordinateScales {
    double xy = 0.0; // 0 when no source header could be read
    double z = 0.0;
};

// The smallest positive scale of x and y, and of z, over the sources whose
// headers read (through the header cache); sources that do not read are left
// out.
SourceCoordinateScales source_coordinate_scales(const std::vector<std::filesystem::path>& sources);

// A coordinate made from a source's values (a point's height, a contour
// vertex) rounded to the decimals its scale factor carries, so that noise of
// single-precision arithmetic (330.2999983 for 330.3 at 0.01) never reaches a
// product; the value as it is when the scale is unknown (0) or unusable.
double round_to_scale_digits(double value, double scale);

} // namespace tarvik
