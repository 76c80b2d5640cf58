#pragma once
// The global shift and scale of the local float frame, local = (source +
// shift) x scale: the shift proposed for a collection, the presets of the
// shift dialog, the local-point preview and the log line of the chosen frame.

#include <array>
#include <cstdint>
#include <string>

namespace tarvik {

struct PointCloudCollectionSummary;

struct GlobalShiftChoice {
    double shift_x = 0.0;
    double shift_y = 0.0;
    double shift_z = 0.0;
    double scale = 1.0;
    bool no_shift = false;          // the user declined a shift ("No")
    bool preserve_on_export = true; // "Preserve global shift on save / export"
};

// Presets of the shift dialog, in its order.
enum class GlobalShiftPreset : int { SuggestedCenter = 0, Input = 1, PreviousSession = 2, NoShift = 3 };
inline constexpr const char* kGlobalShiftPresetLabels[4] = {"Suggested center shift", "Input",
                                                             "Previous session shift", "No shift"};

// Midpoint of the combined header extent, in source coordinates.
std::array<double, 3> collection_center(const PointCloudCollectionSummary& summary);

// Minus the centre, scale 1.
GlobalShiftChoice suggested_center_shift(const std::array<double, 3>& center);

// scale x (shift + centre) per axis: where the centre lands in the local frame.
std::array<double, 3> local_preview(const std::array<double, 3>& center, const GlobalShiftChoice& choice);

// What a preset does to the four values; Input changes nothing, and
// PreviousSession changes nothing while no shift is remembered.
void apply_shift_preset(GlobalShiftPreset preset, const std::array<double, 3>& center, const GlobalShiftChoice* remembered,
                        GlobalShiftChoice& values);

// The values that enter the load transform: "No" means no shift and scale 1.
GlobalShiftChoice effective_shift(const GlobalShiftChoice& choice);

// "Global transform: local=(source + [x,y,z]) * scale" (shifts with 6
// decimals, the scale with 10 significant digits), independent of the locale.
std::string global_transform_log_text(const GlobalShiftChoice& choice);

// A load scale that is not finite or below 1e-15 in size counts as 1.
double sanitized_load_scale(double scale);

// Local frame -> source frame: local / max(scale, 1e-15) - shift.
inline double source_from_local(double local, double scale, double shift) {
    return local / (scale > 1e-15 ? scale : 1e-15) - shift;
}

// General notation with `digits` significant digits, locale-free.
std::string format_general(double value, int digits);

} // namespace tarvik
