#pragma once
// The "--freeze-check" self-check: how long the main window stops answering
// while a point cloud is opened, both views are orbited, panned and zoomed
// with synthetic mouse input, and every toolbar button is pressed twice.

#include <QString>

#include <cstdint>
#include <vector>

class QWidget;

namespace tarvik {

class TarvikMainWindow;

// Ten wheel notches at the widget's centre; nothing without a widget.
void tarvikCheckWheelWidget(QWidget* widget);
// A drag from the widget's centre, 6 px right and 2 px down per move; nothing
// without a widget.
void tarvikCheckDragWidget(QWidget* widget, int button, int moves);

struct FreezeStep {
    QString name;
    std::int64_t longestPause = 0;
};
// True for the steps whose pauses are frames of the 3D view (orbit, pan and
// zoom of the 3D view, the switch back to it).
bool tarvikFreezeStepDraws3D(const QString& name);
// The step whose pause counts most: the opening step and the first press of
// a toolbar button are not counted; of equal pauses the earlier one wins.
FreezeStep tarvikLongestCountedPause(const std::vector<FreezeStep>& steps);
// The frames an orbit describes: the first four and the last four (with
// fewer than eight frames some twice).
std::vector<std::size_t> tarvikOrbitFrameChoice(std::size_t frames);

bool tarvikRunFreezeCheck(TarvikMainWindow& window, const QString& cloud, const QString& outputFolder);

} // namespace tarvik
