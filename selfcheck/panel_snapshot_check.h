#pragma once
// The "--panel-snapshot-check" self-check: the parameter dialogs of sixteen
// standalone tools and the workflow editor's Height Normalization panel are
// photographed and searched for visible widgets that sit outside the layout
// of their parent; "panel_snapshot_check.txt".

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace tarvik {

class TarvikMainWindow;

// One entry "<class> '<label>' at <x>,<y>" per visible descendant of `root`
// that its parent's layout does not hold (scroll areas, scroll bars and the
// toolkit's own "qt_" widgets aside).
QStringList tarvikCheckWidgetsOutsideLayout(QWidget* root);
// The screenshot name of a tool: lower case, runs of other characters than
// a-z and 0-9 made one "_", then "_dialog.png".
QString tarvikPanelSnapshotFileName(const QString& tool);

bool tarvikRunPanelSnapshotCheck(TarvikMainWindow& window, const QString& cloudPath, const QString& outputFolder);

} // namespace tarvik
