#pragma once
// The desktop program's process entry, split so that tests can drive its
// roads inside their own application object.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tarvik {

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

// Built-in checks started by options: the early smoke test (scanned before
// the look is applied) and the later option table. A scanner returns the
// exit code when one of its options was on the command line (arguments
// without the program name). Empty until the built-in checks register.
using StartOptionScanner = std::function<std::optional<int>(const QStringList& arguments)>;
StartOptionScanner& tarvikEarlySmokeTestScanner();
StartOptionScanner& tarvikSpecialStartOptionScanner();

} // namespace tarvik
