#pragma once
// The "--colorize-gui-test" self-check: the "Colorize LAS/LAZ from Imagery"
// dialog of the running window filled and started the way a user would, by a
// driver on a timer that also answers every message box, while the check
// waits for the colorized copy to appear in the output folder.

#include <QString>
#include <QStringList>

namespace tarvik {

class TarvikMainWindow;

// How long the driver lets the dialog stay open after pressing its start
// button (a refusal the dialog answered with a message) before it closes it.
inline constexpr int kColorizeGuiDialogBoundMs = 15000;

// Removes the copy `expected` left by an earlier run, and nothing else: the
// folder around it stays as it is. Refuses (false, nothing removed) when
// `expected` is one of `inputs` or not a regular file; true when it is gone.
bool tarvikClearColorizeGuiOutput(const QString& expected, const QStringList& inputs);

// Creates `outputFolder` when missing, clears only the copy this check
// writes there (see above), runs the dialog on `cloud` and
// `imagery` (the text `editText` in the remaining editable drop-down lists)
// and writes the plain lines of the run to `resultFile`. True when the copy
// "<cloud's complete base name>_colorized.laz" was written with more than
// 1000 bytes, no message box appeared and the result file was written.
bool tarvikRunColorizeGuiTest(TarvikMainWindow& window, const QString& cloud, const QString& imagery,
                              const QString& outputFolder, const QString& editText, const QString& resultFile);

} // namespace tarvik
