#include "pointcloud/load_field_selection.h"

#include <bit>

#include "pointcloud/point_cloud_collection.h"

namespace tarvik {

const char* load_field_label(std::uint32_t bit) {
    const int index = std::countr_zero(bit);
    return index < static_cast<int>(kLoadFieldCount) ? kLoadFieldLabels[index] : "";
}

bool load_field_available(std::uint32_t bit, const PointCloudCollectionSummary& summary) {
    if (bit == kLoadFieldGpsTime)
        return summary.any_gps_time;
    if (bit == kLoadFieldOverlap || bit == kLoadFieldScannerChannel)
        return summary.any_extended;
    return true;
}

LoadingTabState initial_loading_tab(const PointCloudCollectionSummary& summary) {
    LoadingTabState s;
    const LoadingCheck colour{summary.any_rgb, summary.any_rgb};
    s.red = s.green = s.blue = colour;
    for (std::size_t i = 0; i < kLoadFieldCount; ++i) {
        const bool available = load_field_available(kLoadFieldDisplayOrder[i], summary);
        s.fields[i] = LoadingCheck{available, available};
    }
    for (const ExtraBytesColumnInfo& c : summary.extra_bytes)
        s.extra_columns.push_back({c.name, c.description, true});
    s.force8bit = LoadingCheck{false, summary.any_rgb};
    return s;
}

void set_all_extra_columns(LoadingTabState& state, bool on) {
    for (LoadingExtraColumn& c : state.extra_columns)
        c.checked = on;
}

void set_all_loading_choices(LoadingTabState& state, bool on) {
    const auto set = [on](LoadingCheck& c) {
        if (c.enabled)
            c.checked = on;
    };
    set(state.red), set(state.green), set(state.blue);
    set(state.intensity), set(state.classification);
    for (LoadingCheck& f : state.fields)
        set(f);
    set_all_extra_columns(state, on);
}

PointCloudLoadTransform build_load_transform(const LoadingTabState& state, const GlobalShiftChoice& shift) {
    PointCloudLoadTransform t;
    const GlobalShiftChoice s = effective_shift(shift);
    t.enabled = !shift.no_shift;
    t.shift_x = s.shift_x;
    t.shift_y = s.shift_y;
    t.shift_z = s.shift_z;
    t.scale = s.scale;
    // A disabled box is cleared already; the test keeps a stray tick of a
    // disabled box from importing what the files do not have.
    const auto on = [](const LoadingCheck& c) { return c.checked && c.enabled; };
    t.rgb_channels = static_cast<std::uint8_t>((on(state.red) ? 1 : 0) | (on(state.green) ? 2 : 0) |
                                               (on(state.blue) ? 4 : 0));
    t.import_rgb = t.rgb_channels != 0;
    t.import_classification = on(state.classification);
    t.import_intensity = on(state.intensity);
    t.force8bit = on(state.force8bit);
    t.fields = 0;
    for (std::size_t i = 0; i < kLoadFieldCount; ++i)
        if (on(state.fields[i]))
            t.fields |= kLoadFieldDisplayOrder[i];
    t.import_all_extra_bytes = false;
    t.extra_byte_names.clear();
    for (const LoadingExtraColumn& c : state.extra_columns)
        if (c.checked)
            t.extra_byte_names.push_back(c.name);
    return t;
}

std::string extra_bytes_selection_log_text(const LoadingTabState& state) {
    std::size_t selected = 0;
    for (const LoadingExtraColumn& c : state.extra_columns)
        selected += c.checked ? 1 : 0;
    return "LAS Extra Bytes selection: " + std::to_string(selected) + " of " + std::to_string(state.extra_columns.size()) +
           " scalar column(s) selected";
}

} // namespace tarvik
