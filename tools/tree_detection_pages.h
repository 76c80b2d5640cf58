#pragma once
// The method pages of the tree detection dialog: one form per method in a
// stacked widget, each field filled from the run's TreeDetectionParams and
// read back into the same value after OK (every page, shown or not).

#include <functional>
#include <vector>

#include "canopy/tree_detection_params.h"
#include "tools/tool_dialog_behaviour.h"

class QDialog;
class QStackedWidget;
class QWidget;

namespace tarvik {

class TreeDetectionPages {
public:
    // Adds the eight pages, in method-code order, to `stack`. `pageArea` and
    // `dialog` are resized when the Silva page's detection-window mode changes.
    TreeDetectionPages(QStackedWidget* stack, const TreeDetectionParams& initial, QDialog* dialog,
                       QWidget* pageArea);
    TreeDetectionPages(const TreeDetectionPages&) = delete;
    TreeDetectionPages& operator=(const TreeDetectionPages&) = delete;

    // Writes every field back, with the Silva page's derived window flags;
    // values the pages do not show keep what `params` holds.
    void readBack(TreeDetectionParams& params) const;

    const DetectionWindowControls& detectionWindow() const { return window_; }

private:
    std::vector<std::function<void(TreeDetectionParams&)>> readers_;
    DetectionWindowControls window_;
};

} // namespace tarvik
