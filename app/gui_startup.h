#pragma once
// The pieces of the desktop program's start-up that need no window: where Qt
// finds its platform plug-in, the default OpenGL surface, the one-time copy of
// the earlier product's settings, the start-up theme and the test for a
// project file named on the command line.

#include <QString>
#include <QSurfaceFormat>

#include <filesystem>

class QSettings;

namespace tarvik {

inline constexpr const char* kTarvikApplicationName = "Tarvik";
inline constexpr const char* kTarvikBenchmarkApplicationName = "Tarvik Isolated Benchmark";
inline constexpr const char* kTarvikOrganizationName = "Morthane";
// The earlier product whose settings a first start takes over.
inline constexpr const char* kTarvikEarlierApplicationName = "Brennic";

// A Qt shipped beside the program (platforms/libqxcb.so in its folder) is used
// instead of the system's: the plug-in paths point there. QT_QPA_PLATFORM is
// set to "xcb" only when the caller has not chosen a platform, so offscreen
// and Xvfb runs keep theirs. True when the folder holds the plug-in.
bool tarvikSetQtPluginEnvironment(const std::filesystem::path& programFolder);
// The same for the running program's folder.
void tarvikSetQtPluginEnvironment();

// The message for a start without any window system: no platform chosen
// (QT_QPA_PLATFORM empty) and neither DISPLAY nor WAYLAND_DISPLAY set. Empty
// when a window may be possible. Qt would otherwise abort, leaving a crash
// report for what is only a missing display.
QString tarvikNoDisplayMessage(const QString& qpaPlatform, const QString& display, const QString& waylandDisplay);

// OpenGL compatibility profile 2.1, 24-bit depth, 4 samples.
QSurfaceFormat tarvikDefaultSurfaceFormat();

// Copies every key of `source` into `target` when `target` holds no key at
// all, then flushes `target`; `source` is only read. Returns the number of
// keys copied (0 when `target` already had settings).
int tarvikCopySettingsWhenEmpty(QSettings& target, QSettings& source);
// The start-up migration between the native stores "<organisation>/Tarvik"
// and "<organisation>/Brennic".
int tarvikMigrateEarlierProductSettings(const QString& organisation = QString::fromLatin1(kTarvikOrganizationName));

// The theme to apply at start-up: the override when it names a theme exactly,
// else the saved one. The override is never saved.
QString tarvikStartupThemeName(const QString& overrideName, const QString& savedName);

// True when the argument names a project file: it ends with ".tarvk" in any
// case.
bool tarvikIsProjectArgument(const QString& argument);

} // namespace tarvik
