#pragma once
// The display-pyramid checks of a streamed collection: "--pyramid-3d-test"
// (the 3D overview filled from the pyramid, then zooms that must refresh)
// and "--pyramid-display-test" (the 2D map's first display while the pyramid
// is built, the finished pyramid and zooms that refresh within 5 s). Both
// write a report and PNG captures under an output path prefix.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

bool tarvikRunPyramid3DCheck(TarvikMainWindow& window, const QString& project, const QString& prefix);
bool tarvikRunPyramidDisplayCheck(TarvikMainWindow& window, const QString& project, const QString& prefix);

} // namespace tarvik
