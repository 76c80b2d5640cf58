/*
 * Prepares what must be settled before the first window opens. Most functions only compute a value
 * and leave its use to the caller. The plug-in functions change the process environment, which Qt
 * reads while the application object is constructed, so they must run before that. The settings
 * functions fill the current product's store, and only when they find it empty.
 */
#include "app/gui_startup.h"

#include <QSettings>
#include <QStringList>

#include <cstdlib>
#include <system_error>

#include "app/theme.h"
#include "runtime/log.h"

namespace tarvik {

bool tarvikSetQtPluginEnvironment(const std::filesystem::path& programFolder)
{
    const std::filesystem::path platforms = programFolder / "platforms";
    std::error_code error;
    // A test that itself fails counts as "not there".
    if (!std::filesystem::is_regular_file(platforms / "libqxcb.so", error) || error)
        return false;
    // getenv gives null only for an unset variable, so a platform the caller has set is kept, even
    // an empty one. The two path variables below are overwritten in any case.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_QPA_PLATFORM_PLUGIN_PATH", platforms.string().c_str(), 1);
    ::setenv("QT_PLUGIN_PATH", programFolder.string().c_str(), 1);
    return true;
}

void tarvikSetQtPluginEnvironment()
{
    tarvikSetQtPluginEnvironment(executable_directory());
}

QString tarvikNoDisplayMessage(const QString& qpaPlatform, const QString& display, const QString& waylandDisplay)
{
    if (!qpaPlatform.trimmed().isEmpty() || !display.trimmed().isEmpty() || !waylandDisplay.trimmed().isEmpty())
        return QString();
    return QStringLiteral("Tarvik needs a display to open its window, and none is set (DISPLAY or WAYLAND_DISPLAY). "
                          "Start it in a desktop session, or run a tool without a window with --tool <name>.");
}

QSurfaceFormat tarvikDefaultSurfaceFormat()
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setVersion(2, 1);
    format.setDepthBufferSize(24);
    format.setSamples(4);
    return format;
}

int tarvikCopySettingsWhenEmpty(QSettings& target, QSettings& source)
{
    // A single key in the target blocks the whole copy, so a later start cannot bring back values
    // the user has changed since.
    if (!target.allKeys().isEmpty())
        return 0;
    const QStringList keys = source.allKeys();
    for (const QString& key : keys)
        target.setValue(key, source.value(key));
    target.sync();
    return static_cast<int>(keys.size());
}

int tarvikMigrateEarlierProductSettings(const QString& organisation)
{
    QSettings current(organisation, QString::fromLatin1(kTarvikApplicationName));
    // Tested here first so that the earlier store is not even opened on an ordinary start; the
    // copy function makes the same test itself.
    if (!current.allKeys().isEmpty())
        return 0;
    QSettings earlier(organisation, QString::fromLatin1(kTarvikEarlierApplicationName));
    return tarvikCopySettingsWhenEmpty(current, earlier);
}

QString tarvikStartupThemeName(const QString& overrideName, const QString& savedName)
{
    // An empty override, or one that differs in letter case, falls through to the saved name,
    // which is returned as it is.
    if (tarvikThemeNames().contains(overrideName, Qt::CaseSensitive))
        return overrideName;
    return savedName;
}

bool tarvikIsProjectArgument(const QString& argument)
{
    return argument.endsWith(QStringLiteral(".tarvk"), Qt::CaseInsensitive);
}

} // namespace tarvik
