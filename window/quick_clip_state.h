#pragma once
// What the main window keeps of a Quick Clip between the drawing, the preview
// and the apply: the mode, the pending selection, the chosen targets, the
// floating toolbar and the clip folders made since the program started. The
// clip_ui area (clip_ui/quick_clip.*) drives it.

#include <QPointF>
#include <QSet>
#include <QStringList>

#include <vector>

#include "pointcloud/point.h"

class QAction;
class QLabel;
class QToolBar;

namespace tarvik {

struct QuickClipState {
    int shape = 0;              // 0 polygon, 1 box
    bool keepInside = false;    // IN keeps what lies inside the drawing
    bool in3D = false;          // drawn in the 3D view
    bool fullResolution = false; // streamed data: apply rereads the files
    std::vector<Point> selection;     // subsequence of the resident cloud, in cloud order
    std::vector<QPointF> groundRing;  // a 3D drawing on the ground, local frame
    bool previewActive = false;
    bool savedNormalizedDisplay = false;
    QSet<int> pointTargets;  // source indices
    QSet<int> rasterTargets; // raster layer indices
    QSet<int> vectorTargets; // vector layer indices
    bool targetsChosen = false; // set by the targets dialog; new drawings keep the choice
    QToolBar* toolbar = nullptr; // "QuickClipFloatingToolbar", made on first use
    QLabel* label = nullptr;
    QAction* polygonAction = nullptr;
    QAction* rectangleAction = nullptr;
    QAction* targetsAction = nullptr;
    QAction* redrawAction = nullptr;
    QAction* applyAction = nullptr;
    QAction* cancelAction = nullptr;
    // Clip folders made since the program started: never purged at restore,
    // deleted on exit.
    QStringList temporaryFolders;
};

} // namespace tarvik
