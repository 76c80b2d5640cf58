#pragma once
// The "--dialog-sweep-check" self-check: every panel the menus, the workflow
// editor and the layer tree lead to is opened, photographed and inspected for
// two layout faults (a visible widget its parent's layout does not hold, an
// input squeezed under 20 pixels of width), then closed again.

#include <QString>
#include <QStringList>

class QWidget;

namespace tarvik {

class TarvikMainWindow;

// The layout faults below `root`: "outside layout: <class> '<label>' at
// <x>,<y>" and "squeezed: <class> '<label>' is <w> px wide", each once, in
// the toolkit's child order.
QStringList tarvikCheckPanelProblems(QWidget* root);

// Whether a menu action of this text is passed over by the sweep (it would
// save, run, remove, leave the program or reach outside it).
bool tarvikDialogSweepSkips(const QString& actionText);

// "<n>_<label>.png": n with at least three digits, the label in lower case
// with every run of other characters than a-z and 0-9 made one "_", cut to
// 70 characters.
QString tarvikDialogSweepPictureName(int number, const QString& label);

// Runs the sweep with `cloud` loaded (and the vector and raster layers when
// not empty), writing "dialog_sweep_check.txt", "dialog_sweep_progress.txt"
// and one picture per panel into `outputFolder` (created). True when no panel
// had a problem and the result file was written.
bool tarvikRunDialogSweepCheck(TarvikMainWindow& window, const QString& cloud, const QString& vectorFile,
                               const QString& rasterFile, const QString& outputFolder);

} // namespace tarvik
