#pragma once
// The "--forest-fps-check" self-check: a point cloud (and optionally a DTM
// with its hillshade) with a synthetic stand of about 7,700 copies of one
// imported tree model, driven through the real 3D view. It checks that every
// planted model stands on the drawn terrain, measures frame times and the
// frame rates of orbiting, zooming, panning, walking and flying through,
// checks the walking forester and tree picking, renders pictures along a
// flight and exports a 60-frame video. Verdict in "forest_fps_check.txt" of
// the output folder, pictures beside it.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// True when every expectation held and the verdict file was written.
bool tarvikRunForestFpsCheck(TarvikMainWindow& window, const QString& cloud, const QString& treeModel,
                             const QString& folder, const QString& dtm);

} // namespace tarvik
