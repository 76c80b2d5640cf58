#pragma once
// The wall-to-wall metrics a fitted model is applied to: several tables of
// grid cells merged into one, or single-band metric rasters on one common
// grid turned into one row per valid cell with its centre coordinates.

#include <QString>
#include <QStringList>

#include <cstdint>

#include "modelling/table.h"

namespace tarvik {

// Grids above this many cells are refused before any band is read: the
// mapping step could not predict them anyway.
constexpr std::uint64_t kAbaMaxGridCells = 200000000;

// Merges the files (all tables or all rasters) into `table`. `crs` receives
// the rasters' coordinate system (empty for tables). False with a message
// naming the offending file.
bool abaImportMetricFiles(const QStringList& paths, tarvik_aba::Table& table, QString& error, QString& crs);

// The first column name that looks like the cell-centre X (or Y) column:
// "x", "*center_x*" or "cx" in any case; -1 when none does.
int abaGuessCentreColumn(const QStringList& columns, bool yAxis);

} // namespace tarvik
