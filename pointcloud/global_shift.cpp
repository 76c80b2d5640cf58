#include "pointcloud/global_shift.h"

#include <charconv>
#include <cmath>

#include "pointcloud/point_cloud_collection.h"
#include "runtime/number_text.h"

namespace tarvik {

std::array<double, 3> collection_center(const PointCloudCollectionSummary& s) {
    return {(s.min_x + s.max_x) / 2.0, (s.min_y + s.max_y) / 2.0, (s.min_z + s.max_z) / 2.0};
}

GlobalShiftChoice suggested_center_shift(const std::array<double, 3>& center) {
    GlobalShiftChoice c;
    // 0.0 - x rather than -x, so that a zero centre gives +0 and prints as such.
    c.shift_x = 0.0 - center[0];
    c.shift_y = 0.0 - center[1];
    c.shift_z = 0.0 - center[2];
    c.scale = 1.0;
    return c;
}

std::array<double, 3> local_preview(const std::array<double, 3>& center, const GlobalShiftChoice& c) {
    return {c.scale * (c.shift_x + center[0]), c.scale * (c.shift_y + center[1]), c.scale * (c.shift_z + center[2])};
}

void apply_shift_preset(GlobalShiftPreset preset, const std::array<double, 3>& center, const GlobalShiftChoice* remembered,
                        GlobalShiftChoice& values) {
    switch (preset) {
    case GlobalShiftPreset::SuggestedCenter: {
        const GlobalShiftChoice s = suggested_center_shift(center);
        values.shift_x = s.shift_x, values.shift_y = s.shift_y, values.shift_z = s.shift_z, values.scale = 1.0;
        break;
    }
    case GlobalShiftPreset::Input:
        break;
    case GlobalShiftPreset::PreviousSession:
        if (remembered) {
            values.shift_x = remembered->shift_x, values.shift_y = remembered->shift_y;
            values.shift_z = remembered->shift_z, values.scale = remembered->scale;
        }
        break;
    case GlobalShiftPreset::NoShift:
        values.shift_x = 0.0, values.shift_y = 0.0, values.shift_z = 0.0, values.scale = 1.0;
        break;
    }
}

GlobalShiftChoice effective_shift(const GlobalShiftChoice& choice) {
    GlobalShiftChoice c = choice;
    if (c.no_shift) {
        c.shift_x = 0.0, c.shift_y = 0.0, c.shift_z = 0.0, c.scale = 1.0;
    }
    return c;
}

double sanitized_load_scale(double scale) {
    return (!std::isfinite(scale) || std::fabs(scale) < 1e-15) ? 1.0 : scale;
}

std::string format_general(double value, int digits) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, digits);
    return std::string(buffer, r.ptr);
}

std::string global_transform_log_text(const GlobalShiftChoice& c) {
    return "Global transform: local=(source + [" + format_fixed(c.shift_x, 6) + "," + format_fixed(c.shift_y, 6) + "," +
           format_fixed(c.shift_z, 6) + "]) * " + format_general(c.scale, 10);
}

} // namespace tarvik
