/*
 * Checks the steps that prepare the GUI start: taking over settings from an earlier store,
 * choosing the theme, recognising a project argument, describing the OpenGL surface and pointing
 * Qt at its plug-ins. The settings and plug-in tests work on files in a temporary folder. Nested
 * scopes close the settings stores, so what a later block reads has gone through the file.
 * Environment variables belong to the whole process, so ScopedEnv puts them back after the test
 * that changes them.
 */
#include <gtest/gtest.h>

#include <QSettings>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/gui_startup.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    // A null value clears the variable.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old text is copied before the change, because setenv and unsetenv may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // A pointer and not a copy, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    // Empty means that the variable did not exist, in which case the destructor removes it instead
    // of setting an empty text.
    std::optional<std::string> old_;
};

// The placeholder tells an unset variable from one set to empty text, and keeps a null pointer out
// of std::string.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
}

TEST(SettingsMigration, CopiesTheEarlierStoreOnceAndNeverWritesIt)
{
    test::TempDir dir;
    const QString oldPath = q(dir / "Brennic.conf");
    const QString newPath = q(dir / "Tarvik.conf");
    {
        // QSettings writes its changes at the latest when it is destroyed, so the end of this
        // scope puts them in the file.
        QSettings earlier(oldPath, QSettings::IniFormat);
        earlier.setValue(QStringLiteral("gui/theme"), QStringLiteral("Light"));
        earlier.setValue(QStringLiteral("x/y"), 1);
    }
    {
        QSettings current(newPath, QSettings::IniFormat);
        QSettings earlier(oldPath, QSettings::IniFormat);
        // The result is the number of keys copied, here gui/theme and x/y.
        EXPECT_EQ(tarvikCopySettingsWhenEmpty(current, earlier), 2);
    }
    {
        QSettings current(newPath, QSettings::IniFormat);
        EXPECT_EQ(current.value(QStringLiteral("gui/theme")).toString(), QStringLiteral("Light"));
        EXPECT_EQ(current.value(QStringLiteral("x/y")).toInt(), 1);
    }
    const std::string oldText = test::read_text_file(dir / "Brennic.conf");

    // Once the new store holds anything, later changes of the old one stay there.
    {
        QSettings earlier(oldPath, QSettings::IniFormat);
        earlier.setValue(QStringLiteral("x/y"), 2);
        earlier.setValue(QStringLiteral("later/key"), true);
    }
    {
        QSettings current(newPath, QSettings::IniFormat);
        QSettings earlier(oldPath, QSettings::IniFormat);
        // The new store already holds two keys, so nothing is copied: x/y stays 1 although the old
        // store now says 2.
        EXPECT_EQ(tarvikCopySettingsWhenEmpty(current, earlier), 0);
        EXPECT_EQ(current.value(QStringLiteral("x/y")).toInt(), 1);
        EXPECT_FALSE(current.contains(QStringLiteral("later/key")));
    }
    EXPECT_NE(test::read_text_file(dir / "Brennic.conf"), oldText); // our own edit above, not the migration's
    {
        // Both empty: nothing is copied, and nothing is made.
        QSettings current(q(dir / "empty_new.conf"), QSettings::IniFormat);
        QSettings earlier(q(dir / "empty_old.conf"), QSettings::IniFormat);
        EXPECT_EQ(tarvikCopySettingsWhenEmpty(current, earlier), 0);
    }
    EXPECT_FALSE(fs::exists(dir / "empty_old.conf"));
}

TEST(StartupTheme, OverrideOnlyWhenItNamesAThemeExactly)
{
    struct Case {
        const char* overrideName;
        const char* saved;
        const char* expected;
    };
    const Case cases[] = {
        {"Studio Dark", "Light", "Studio Dark"},
        {"studio dark", "Light", "Light"}, // names are compared exactly
        {"", "Forest Dark", "Forest Dark"},
        {"Purple", "Tarvik Dark", "Tarvik Dark"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikStartupThemeName(QString::fromLatin1(c.overrideName), QString::fromLatin1(c.saved)),
                  QString::fromLatin1(c.expected))
            << c.overrideName;
}

TEST(StartupArguments, ProjectFilesAreRecognisedByTheirSuffixInAnyCase)
{
    EXPECT_TRUE(tarvikIsProjectArgument(QStringLiteral("/data/Stand 12/Stand 12.tarvk")));
    // No such file is made here, so the answer comes from the text of the argument alone.
    EXPECT_TRUE(tarvikIsProjectArgument(QStringLiteral("missing.TARVK")));
    EXPECT_TRUE(tarvikIsProjectArgument(QStringLiteral("a.TarVK")));
    EXPECT_FALSE(tarvikIsProjectArgument(QStringLiteral("cloud.laz")));
    // The last suffix decides, and here that is .bak.
    EXPECT_FALSE(tarvikIsProjectArgument(QStringLiteral("project.tarvk.bak")));
    EXPECT_FALSE(tarvikIsProjectArgument(QString()));
}

TEST(StartupEnvironment, DefaultSurfaceIsCompatibility21WithDepthAndSamples)
{
    // These are requested values. No context is opened, so the result does not depend on the
    // graphics driver.
    const QSurfaceFormat format = tarvikDefaultSurfaceFormat();
    EXPECT_EQ(format.renderableType(), QSurfaceFormat::OpenGL);
    EXPECT_EQ(format.profile(), QSurfaceFormat::CompatibilityProfile);
    EXPECT_EQ(format.majorVersion(), 2);
    EXPECT_EQ(format.minorVersion(), 1);
    EXPECT_EQ(format.depthBufferSize(), 24);
    EXPECT_EQ(format.samples(), 4);
}

TEST(StartupEnvironment, PluginPathsOnlyForAQtBesideTheProgram)
{
    // Cleared first, because a platform already set for the test run, such as offscreen, would be
    // kept and the xcb expected below would not appear.
    ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    ScopedEnv pluginPath("QT_QPA_PLATFORM_PLUGIN_PATH", nullptr);
    ScopedEnv plugins("QT_PLUGIN_PATH", nullptr);
    test::TempDir dir;

    // Nothing beside the program: the environment is left alone.
    EXPECT_FALSE(tarvikSetQtPluginEnvironment(dir.path()));
    EXPECT_EQ(env("QT_QPA_PLATFORM"), "<unset>");
    EXPECT_EQ(env("QT_PLUGIN_PATH"), "<unset>");

    fs::create_directories(dir / "platforms");
    // The content is no real library, so the presence of the file is what counts.
    test::write_text_file(dir / "platforms" / "libqxcb.so", "plug-in");
    EXPECT_TRUE(tarvikSetQtPluginEnvironment(dir.path()));
    EXPECT_EQ(env("QT_QPA_PLATFORM"), "xcb");
    // This variable names the platforms folder itself, while QT_PLUGIN_PATH names its parent,
    // under which Qt looks for one subfolder per kind of plug-in.
    EXPECT_EQ(env("QT_QPA_PLATFORM_PLUGIN_PATH"), (dir / "platforms").string());
    EXPECT_EQ(env("QT_PLUGIN_PATH"), dir.path().string());

    // A platform the caller chose (offscreen tests, Xvfb) is kept.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The result is still true: it tells that plug-ins were found beside the program, not that the
    // platform was changed.
    EXPECT_TRUE(tarvikSetQtPluginEnvironment(dir.path()));
    EXPECT_EQ(env("QT_QPA_PLATFORM"), "offscreen");
}

} // namespace
} // namespace tarvik
