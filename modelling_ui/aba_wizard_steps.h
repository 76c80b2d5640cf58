#pragma once
// The decisions of the modelling window's step navigation, as plain functions
// the frame calls and the tests check without a window: which page a rail row
// shows, when the forward button may leave a step, and what the navigation
// bar says.

#include <QString>
#include <QtGlobal>

namespace tarvik {

constexpr int kAbaStepCount = 8;

// Rail rows 0 … 7 show pages 0, 2, 3, 4, 1, 5, 6, 7: the grid-metric page is
// built second. -1 for any other row.
int abaRailToPage(int row);
QString abaRailText(int row);
QString abaPageTitle(int page);
QString abaPageDescription(int page);
// Shown after the step number when the step's gate fails; empty for pages
// without a gate message.
QString abaStepMessage(int page);

// What the gates look at.
struct AbaGateInputs {
    int workingColumns = 0;   // columns of the working plots table
    QString responseText;     // the response column box's text
    bool predictorChecked = false;
    bool hasFit = false;
};

// Whether the forward button may leave the step of this rail row.
bool abaCanLeaveStep(int row, const AbaGateInputs& inputs);

struct AbaStepView {
    QString label;
    bool backEnabled = false;
    QString forwardText;
    bool forwardVisible = true;
    bool forwardEnabled = false;
    bool closeVisible = false;
};

// The navigation bar for the current rail row of `count` rows.
AbaStepView abaStepView(int row, int count, const AbaGateInputs& inputs, int gridMetricColumns);

// A close click counts only 600 ms after the last step refresh, so the click
// that arrived on the last step does not also close the window.
bool abaCloseAccepted(qint64 nowMs, qint64 lastRefreshMs);

// "<project>/Modeling/area-based-modeling[/<sub>]" in clean form.
QString abaModelingFolderPath(const QString& projectFolder, const QString& subFolder);

} // namespace tarvik
