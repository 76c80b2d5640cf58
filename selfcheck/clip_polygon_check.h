#pragma once
// The "--clip-polygon-check" self-check: a workflow Clip node edited through
// the shared Clip dialog keeps the polygon layer chosen there, the dialog
// shows its node layout and a coloured overlap status, the node validates
// with a missing or stale output-name field, and running it clips real points
// that join the loaded data as ticked sources.
// Verdict: "clip_polygon_results.txt" (no RESULT line).

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// The overlap-status verdict: the text must start with "Overlap validated";
// a text with a warning word ("coordinate reference system", "Heads-up") must
// be styled orange (#e39b2d), one without may be green (#45a565) or orange.
// `colour` receives "green" or "orange (a pass with a warning)".
bool tarvikClipOverlapStatusPasses(const QString& text, const QString& styleSheet, QString* colour = nullptr);

bool tarvikRunClipPolygonCheck(TarvikMainWindow& window, const QString& outputFolder, const QString& polygonFile,
                               const QString& inputFile);

} // namespace tarvik
