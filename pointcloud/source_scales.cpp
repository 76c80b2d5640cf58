#include "pointcloud/source_scales.h"

#include <cmath>
#include <optional>
#include <string>

#include "pointcloud/las_header_cache.h"
#include "runtime/number_text.h"

namespace tarvik {

namespace {

void take_finer(double& kept, double scale)
{
    if (scale > 0.0 && std::isfinite(scale) && (kept <= 0.0 || scale < kept))
        kept = scale;
}

} // namespace

SourceCoordinateScales source_coordinate_scales(const std::vector<std::filesystem::path>& sources)
{
    SourceCoordinateScales scales;
    for (const std::filesystem::path& source : sources) {
        LasHeaderInfo info;
        std::string error;
        if (!read_las_header_cached(source, info, error))
            continue;
        take_finer(scales.xy, info.scale_x);
        take_finer(scales.xy, info.scale_y);
        take_finer(scales.z, info.scale_z);
    }
    return scales;
}

double round_to_scale_digits(double value, double scale)
{
    const int decimals = scale_decimals(scale);
    if (decimals < 0 || !std::isfinite(value))
        return value;
    // A whole number of steps divided by an exact power of ten is the double
    // nearest to the decimal number, as reading its text would give.
    const double power = std::pow(10.0, decimals);
    const double steps = std::round(value * power);
    if (std::fabs(steps) < 4503599627370496.0) // 2^52: every whole number is exact
        return steps / power;
    const std::optional<double> rounded = parse_double(format_fixed(value, decimals));
    return rounded ? *rounded : value;
}

} // namespace tarvik
