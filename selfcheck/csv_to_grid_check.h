#pragma once
// The "--csv-to-grid-check" self-check: a table of regularly spaced cell
// centres converted to GeoTIFFs in EPSG:26910 without any dialog, then the
// first raster read back: every value of the table in its own cell, and the
// CRS on the raster.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Converts the "zmean" and "canopy_cover_pct" columns of `tablePath` into
// `outputFolder` (created) and writes "csv_to_grid_check.txt" there, ending
// in "CSV TO GRID CHECK RESULT: PASS" or "... FAIL". True when every line
// passed and the result file was written.
bool tarvikRunCsvToGridCheck(TarvikMainWindow& window, const QString& tablePath, const QString& outputFolder);

} // namespace tarvik
