#pragma once
// The attribute choices of the open options dialog's "Loading" tab as plain
// state: which boxes a collection offers, the select-all rules and the load
// transform built from the ticked boxes and the chosen global shift.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pointcloud/global_shift.h"
#include "pointcloud/las_conversion.h"
#include "pointcloud/load_transform.h"

namespace tarvik {

struct PointCloudCollectionSummary;

// The standard-field boxes in the order the tab lists them: not the bit order,
// the LAS 1.4 overlap flag follows "GPS Time".
inline constexpr std::array<std::uint32_t, kLoadFieldCount> kLoadFieldDisplayOrder = {
    kLoadFieldReturnNumber, kLoadFieldNumberOfReturns, kLoadFieldScanDirection, kLoadFieldEdgeOfFlightLine,
    kLoadFieldSynthetic,    kLoadFieldKeypoint,        kLoadFieldWithheld,      kLoadFieldScanAngle,
    kLoadFieldUserData,     kLoadFieldPointSourceId,   kLoadFieldGpsTime,       kLoadFieldOverlap,
    kLoadFieldScannerChannel,
};

// The label of a field bit ("Return number" ...).
const char* load_field_label(std::uint32_t bit);

struct LoadingCheck {
    bool checked = false;
    bool enabled = true;
};

struct LoadingExtraColumn {
    std::string name;
    std::string description;
    bool checked = true;
};

struct LoadingTabState {
    LoadingCheck red, green, blue;
    LoadingCheck intensity{true, true};
    LoadingCheck classification{true, true};
    // By display position (kLoadFieldDisplayOrder).
    std::array<LoadingCheck, kLoadFieldCount> fields{};
    std::vector<LoadingExtraColumn> extra_columns;
    LoadingCheck force8bit;
};

// Whether the collection carries a standard field: GPS time needs a format
// with GPS time, the overlap flag and the scanner channel an extended format.
bool load_field_available(std::uint32_t bit, const PointCloudCollectionSummary& summary);

// Initial states from the headers: what a collection lacks is cleared and disabled.
LoadingTabState initial_loading_tab(const PointCloudCollectionSummary& summary);

// "Select all" / "Unselect all" of the first row: every enabled box of the
// colour, intensity/classification and standard-field rows, and every column.
void set_all_loading_choices(LoadingTabState& state, bool on);
// The same pair of the Extra Bytes group: the columns only.
void set_all_extra_columns(LoadingTabState& state, bool on);

// The transform of an open: the tab's boxes and the chosen global shift
// ("No" gives a zero shift and scale 1, and clears globalShiftEnabled). Only
// the ticked columns are listed, in list order, and import_all_extra_bytes is off.
PointCloudLoadTransform build_load_transform(const LoadingTabState& state, const GlobalShiftChoice& shift);

// "LAS Extra Bytes selection: %1 of %2 scalar column(s) selected".
std::string extra_bytes_selection_log_text(const LoadingTabState& state);

} // namespace tarvik
