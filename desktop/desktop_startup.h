#pragma once
// The desktop program's process entry, split so that tests can drive its
// roads inside their own application object.

#include <QString>
#include <QStringList>

#include <memory>

namespace tarvik {

class TarvikMainWindow;

// The whole start-up: plug-in environment, OpenGL default, crash handler and
// data paths, then `--tool` / `--help` / `-h` through the shared console entry
// (before any application object exists), then the application object, its
// dialog filter, settings migration, look, the built-in checks and the normal
// road. Returns the process exit code; an escaping exception gives 100
// (standard) or 101 (other), logged as "FATAL".
int tarvikDesktopMain(int argc, char** argv);

// The normal road once the application object exists: a ".tarvk" first
// argument is opened directly (exit 3 with the "Open Tarvik Project" box when
// it cannot be resolved), otherwise the Home window runs (rejected: exit 0);
// then the start-up panel, the main window with its project commands, the
// project and the event loop. Returns the event loop's result after logging
// "Tarvik Qt closed with code N".
int tarvikRunNormalRoad(const QString& argumentPath);

// The main window as every road builds it: empty initial path, no parent,
// with the project, tool, import/export and layer commands installed.
std::unique_ptr<TarvikMainWindow> tarvikBuildMainWindow();

// With "TARVIK_MODELING_VISUAL_TEST" set and no special option: the main
// window opens the area-based modelling wizard, which runs its visual test.
// 0 when it ran; 1 with an "ERROR" line when the wizard is not available.
int tarvikRunModellingVisualTest();

} // namespace tarvik
