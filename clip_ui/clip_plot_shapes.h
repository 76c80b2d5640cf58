#pragma once
// The plot shape chosen for a point vector file (circle or square of a size in
// metres), kept in the process-wide registry of the metrics engine and in the
// setting "clip/pointPlotShapes" so that it survives a restart.

#include <QString>

#include "metrics/plot_polygons.h"

namespace tarvik {

// Registers every shape of the setting; a value that is not a JSON object
// registers nothing.
void loadPointPlotShapes();
// Registers the shape of one file and stores it in the setting, replacing an
// earlier shape of the same file.
void savePointPlotShape(const QString& path, const PointPlotShape& shape);

} // namespace tarvik
