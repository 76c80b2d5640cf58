// Tree-segmentation plug-ins loaded from the "plugins" folder: load order and
// duplicates, the description, installs, removal and runs.

#include <gtest/gtest.h>

#include <QDir>

#include <filesystem>

#include "plugin_test_util.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::qs;

struct TreePlugins : ::testing::Test {
    test::TempDir dir;
    TreePlugins() { test::resetPluginState(); }
    ~TreePlugins() override { test::resetPluginState(); }
    TreePluginManager& manager() { return TreePluginManager::instance(); }
    fs::path folder() const { return test::fsPath(TreePluginManager::pluginDirectory()); }
};

TEST_F(TreePlugins, ScanLoadsInNameOrderAndRefusesDuplicates)
{
    fs::create_directories(folder());
    // "B" sorts before "c" without regard to case: its plug-in wins the id.
    fs::copy_file(TARVIK_TEST_PLUGIN_TREE_SAME_ID, folder() / "B_second.so");
    fs::copy_file(TARVIK_TEST_PLUGIN_TREE, folder() / "c_first.so");
    fs::copy_file(TARVIK_TEST_PLUGIN_TREE_NO_VERSION, folder() / "d_bare.so");
    fs::copy_file(TARVIK_TEST_PLUGIN_SAMPLE, folder() / "e_processing.so");
    test::write_text_file(folder() / "old.so.removed-42", "x");
    manager().scan();
    EXPECT_FALSE(fs::exists(folder() / "old.so.removed-42"));
    EXPECT_EQ(manager().describePlugins(),
              (QStringList{QStringLiteral("Second trees  v3.0\norg.example.tree\n") + qs(folder() / "B_second.so"),
                           QStringLiteral("Bare trees  v\norg.example.bare\n") + qs(folder() / "d_bare.so")}));

    QString error;
    EXPECT_FALSE(manager().loadPlugin(qs(folder() / "c_first.so"), error));
    EXPECT_EQ(error, QStringLiteral("A plugin with ID org.example.tree is already loaded."));
    EXPECT_FALSE(manager().loadPlugin(qs(folder() / "e_processing.so"), error));
    EXPECT_EQ(error, QStringLiteral("Not a Tarvik tree plugin (ABI v1 exports are missing)."));
    EXPECT_FALSE(manager().loadPlugin(qs(folder() / "missing.so"), error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(manager().count(), 2u);
}

TEST_F(TreePlugins, RunsPassTheRecordsAndReadTheWholeErrorBuffer)
{
    fs::create_directories(folder());
    fs::copy_file(TARVIK_TEST_PLUGIN_TREE, folder() / "tree.so");
    manager().scan();
    const std::vector<Point> points(5);
    TreeDetectionOutput output;
    QString error;
    ASSERT_TRUE(manager().run(QStringLiteral("org.example.tree"), points, DTMGrid{}, true, nullptr, output, error));
    EXPECT_EQ(output.labels, std::vector<std::int32_t>(5, 7));

    // A message that fills the 2,048 bytes without a terminator is read whole.
    EXPECT_FALSE(manager().run(QStringLiteral("org.example.tree"), points, DTMGrid{}, false, nullptr, output, error));
    EXPECT_EQ(error, QString(2048, QLatin1Char('e')));

    TreeDetectionOutput untouched;
    untouched.labels = {3};
    EXPECT_FALSE(manager().run(QStringLiteral("org.example.none"), points, DTMGrid{}, true, nullptr, untouched, error));
    EXPECT_EQ(error, QStringLiteral("Required plugin is not installed: org.example.none. Open Plugins > Manage Plugins "
                                    "and install its plug-in library (.so)."));
    EXPECT_EQ(untouched.labels, std::vector<std::int32_t>{3});
}

TEST_F(TreePlugins, InstallReplacesByCopyAndUninstallMovesALockedFileAside)
{
    fs::copy_file(TARVIK_TEST_PLUGIN_TREE, dir / "tree.so");
    QString error;
    ASSERT_TRUE(manager().install(qs(dir / "tree.so"), error)) << error.toStdString();
    EXPECT_TRUE(manager().isInstalled(QStringLiteral("org.example.tree")));
    EXPECT_TRUE(fs::exists(folder() / "tree.so"));
    // The same file again: loaded in place, a duplicate.
    EXPECT_FALSE(manager().install(qs(folder() / "tree.so"), error));
    EXPECT_EQ(error, QStringLiteral("A plugin with ID org.example.tree is already loaded."));

    // A source that cannot be read leaves the installed library as it was.
    const std::string before = test::fileBytes(folder() / "tree.so");
    fs::create_directories(dir / "unreadable");
    fs::create_directories(dir / "unreadable" / "tree.so"); // a folder: the copy fails
    EXPECT_FALSE(manager().install(qs(dir / "unreadable" / "tree.so"), error));
    EXPECT_EQ(error, QStringLiteral("Could not copy the plugin into ") + qs(folder()));
    EXPECT_EQ(test::fileBytes(folder() / "tree.so"), before);
    EXPECT_EQ(QDir(qs(folder())).entryList(QDir::Files | QDir::Hidden).size(), 1);

    manager().removeFile = [](const QString&) { return false; };
    ASSERT_TRUE(manager().uninstall(QStringLiteral("org.example.tree"), error));
    EXPECT_FALSE(manager().isInstalled(QStringLiteral("org.example.tree")));
    EXPECT_EQ(QDir(qs(folder())).entryList({QStringLiteral("tree.so.removed-*")}, QDir::Files).size(), 1);
    manager().scan();
    EXPECT_TRUE(QDir(qs(folder())).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_FALSE(manager().uninstall(QStringLiteral("org.example.tree"), error));
    EXPECT_EQ(error, QStringLiteral("Plugin is not installed."));
}

} // namespace
} // namespace tarvik
