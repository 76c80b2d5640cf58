#pragma once
// The display-pyramid checks of a streamed collection: "--pyramid-3d-test"
// (the 3D overview filled from the pyramid, then zooms that must refresh)
// and "--pyramid-display-test" (the 2D map's first display while the pyramid
// is built, the finished pyramid and zooms that refresh within 5 s). Both
// write a report and PNG captures under an output path prefix.

#include <QString>

namespace tarvik {

class TarvikMainWindow;
class StreamingProjectCatalog;

bool tarvikRunPyramid3DCheck(TarvikMainWindow& window, const QString& project, const QString& prefix);
bool tarvikRunPyramidDisplayCheck(TarvikMainWindow& window, const QString& project, const QString& prefix);

// Why the pyramid lines of a check cannot be measured on this collection:
// empty when some source has a display pyramid or would get one.
QString tarvikCollectionWithoutPyramidReason(const StreamingProjectCatalog& catalog);

} // namespace tarvik
