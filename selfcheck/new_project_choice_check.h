#pragma once
// The "--new-project-choice-check" self-check: File > New on an open project
// through every branch (clear the project, create a new one, the same name
// opened, the same name overwritten while open), every dialog answered by
// timers that find it by its object name.

#include <QString>

class QTimer;

namespace tarvik {

class TarvikMainWindow;

// Appends the local time ("HH:mm:ss.zzz"), a blank and `text` as one line to
// "new_project_choice_steps.txt" in `outputFolder`; earlier lines are kept.
void tarvikNewProjectCheckStep(const QString& outputFolder, const QString& text);

// Arms a one-shot clicker, a child of `window` ticking every 100 ms: the
// first visible top-level widget named `dialogName` that holds a push button
// named `buttonName` gets a queued click on it, and the clicker goes.
QTimer* tarvikCheckClickNamedButton(TarvikMainWindow& window, const QString& dialogName, const QString& buttonName);

// Runs the check, with its projects made in `outputFolder` (created), and
// writes "new_project_choice_check.txt" there, closed by "NEW PROJECT CHOICE
// CHECK RESULT: PASS" or "... FAIL". True when every step passed and the file
// was written.
bool tarvikRunNewProjectChoiceCheck(TarvikMainWindow& window, const QString& cloudFile, const QString& workflowFile,
                                    const QString& outputFolder);

} // namespace tarvik
