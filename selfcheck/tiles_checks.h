#pragma once
// The self-checks of the tiling path. "--tiles-dialog-test" runs the Create
// Tiles LAS/LAZ dialog on one input with its defaults, clicking it and its
// message boxes from a timer; "--tiles-register-test" registers a folder of
// tiles as a streamed collection. Either may first open a streamed
// collection project, show it in 2D and 3D and reset to a new project.
// Neither writes a result file: the outcome is the exit code.

#include <QString>

class QWidget;

namespace tarvik {

class TarvikMainWindow;

// One tick of the dialog driver over the visible top-level widgets: a
// message box gets its "Skip existing" or "OK" button clicked (one without
// either is closed as by Escape, so the run never waits for a person); else
// the Create Tiles dialog gets its "Create tiles" button clicked. True when
// something was clicked or closed.
bool tarvikTilesDialogDriverTick();

// The dialog's default output folder lies below `projectFolder`. Writes
// "TILE DIALOG TEST returned 1" (or 0) to the application log. True when the
// tiles were made (and, when the dialog registers them, registered).
bool tarvikRunTilesDialogTest(TarvikMainWindow& window, const QString& input, const QString& projectFolder,
                              const QString& streamedProject);

// Registers the LAS/LAZ files directly inside `tileFolder` as
// "Tiled collection (<n> files)". True when the registration succeeded.
bool tarvikRunTilesRegisterTest(TarvikMainWindow& window, const QString& tileFolder, const QString& streamedProject);

} // namespace tarvik
