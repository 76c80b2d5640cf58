#pragma once
// Which imported plots the modelling wizard uses: a value filter on one
// column, a 1-based row range and ticks set by hand. Plain functions over the
// plot tables; the plot-data page reads its widgets into the settings and
// shows the summary.

#include <QString>

#include <vector>

#include "modelling/table.h"

namespace tarvik {

struct AbaSampleSelectionSettings {
    QString filterColumn;
    // "(no value filter)", "=", "≠", "<", "≤", ">", "≥", "contains" or "in list".
    QString op;
    QString value; // trimmed by the caller or not: it is trimmed here
    // 0 means no bound.
    int firstRow = 0;
    int lastRow = 0;
};

// Whether a cell passes the value test of `op` against `value` (and its
// comma-separated list for "in list"). Comparisons read both sides as whole
// C-locale numbers and fail when either is not one.
bool abaValueFilterMatches(const QString& cell, const QString& op, const QString& value);

struct AbaSampleSelectionResult {
    tarvik_aba::Table working;
    QString summary;
};

// The working plots and the summary line; rows beyond the end of `ticks`
// count as ticked.
AbaSampleSelectionResult abaSelectPlots(const tarvik_aba::Table& imported, const std::vector<bool>& ticks,
                                        const AbaSampleSelectionSettings& settings);

// "first"/"last" texts: an empty or non-numeric text means no bound (0).
int abaRowBound(const QString& text);

} // namespace tarvik
