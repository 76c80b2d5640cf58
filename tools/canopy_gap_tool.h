#pragma once
// The "Canopy Gap" tool of the desktop program: canopy gaps of one canopy
// height model, or of an ordered series of CHMs of the same area, written per
// date as a labelled gap raster, per-gap statistics and gap polygons, and for
// a series one change raster per consecutive pair of dates.

#include <QString>

namespace tarvik {

struct HeightGrid;
struct ToolRunContext;

// A date's label as it goes into file and folder names: every run of
// characters outside A-Z, a-z, 0-9, "_", "." and "-" becomes one "_"; an empty
// result becomes "chm_<date>".
QString canopyGapFileLabel(const QString& label, int date);
// The folder of date `date` (1-based) in a series: "time_01_<file label>".
QString canopyGapDateFolderName(int date, const QString& fileLabel);
// Whether a later date lies on the pixel grid of date 1: equal columns and
// rows, origin and cell size within max(1, cell size of date 1) x 1e-7.
bool canopyGapGridsAligned(const HeightGrid& first, const HeightGrid& later);

// The tool body the run frame dispatches "Canopy Gap" to (before the common
// preparation); always shows its dialog. True after a complete run.
bool tarvikRunCanopyGapTool(ToolRunContext& run);

} // namespace tarvik
