// The processing plug-in registry: manifest rules, installs of folders,
// archives and single libraries, the scan and its clean-up, removal and runs.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListWidgetItem>

#include <sys/stat.h>

#include <filesystem>

#include "editor/flow_editor.h"
#include "editor/tool_list_widget.h"
#include "plugin_test_util.h"
#include "plugins/plugin_package.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::qs;

struct PluginsFixture : ::testing::Test {
    test::TempDir dir;
    PluginsFixture() { test::resetPluginState(); }
    ~PluginsFixture() override { test::resetPluginState(); }
    ProcessingPluginManager& manager() { return ProcessingPluginManager::instance(); }
    fs::path root() const { return test::fsPath(ProcessingPluginManager::pluginDirectory()); }
};

TEST(PluginPackage, SafeRelativePaths)
{
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"bin\\plug.so", true}, {"a/./b", true},     {"a/b/../c", true}, {" plugin.json ", true},
        {"a//b", true},         {"", false},         {"  ", false},      {"..", false},
        {"../x", false},        {"..\\x", false},    {"/abs", false},    {"C:/x", false},
        {"a:b", false},         {"a/../../x", false}, {"a/..", true},    {"\\abs", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvikIsSafeRelativePath(QString::fromUtf8(c.path)), c.safe) << c.path;
}

TEST(PluginPackage, VersionsAndStringLists)
{
    EXPECT_EQ(tarvikCompareVersions(QStringLiteral("0.1.8.11"), QStringLiteral("0.1.8")), 1);
    EXPECT_EQ(tarvikCompareVersions(QStringLiteral("0.1.8.11"), QStringLiteral("0.2")), -1);
    EXPECT_EQ(tarvikCompareVersions(QStringLiteral("0.1.10"), QStringLiteral("0.1.9")), 1);
    EXPECT_EQ(tarvikCompareVersions(QStringLiteral("1.0"), QStringLiteral("1.0")), 0);
    EXPECT_EQ(tarvikJsonStringList(QJsonArray{QStringLiteral("a"), 3, QStringLiteral("b")}),
              (QStringList{QStringLiteral("a"), QString(), QStringLiteral("b")}));
    EXPECT_TRUE(tarvikJsonStringList(QJsonValue(QStringLiteral("a"))).isEmpty());
}

TEST(PluginPackage, MetadataDefaults)
{
    const ProcessingPluginInfo bare = tarvikProcessingPluginInfoFromMetadata(
        QJsonObject{{QStringLiteral("id"), QStringLiteral("x")}, {QStringLiteral("category"), 5}}, QStringLiteral("/p.so"));
    EXPECT_EQ(bare.category, QStringLiteral("Plugin Tools"));
    EXPECT_EQ(bare.placement, QStringLiteral("new_tool"));
    EXPECT_EQ(bare.dllPath, QStringLiteral("/p.so"));
    EXPECT_FALSE(bare.standalone || bare.tarvikflow || bare.catalog || bare.packaged);
    EXPECT_EQ(bare.requiredBufferM, 0.0);

    const ProcessingPluginInfo full = tarvikProcessingPluginInfoFromMetadata(
        QJsonDocument::fromJson(R"({"id":"x","placement":"Extension","required_buffer_m":12.5,
            "inputs":["Point_Cloud",1],"modes":{"catalog":true,"standalone":"yes"}})")
            .object(),
        QString());
    EXPECT_EQ(full.placement, QStringLiteral("Extension"));
    EXPECT_EQ(full.inputs, (QStringList{QStringLiteral("Point_Cloud"), QString()}));
    EXPECT_TRUE(full.catalog);
    EXPECT_FALSE(full.standalone); // not a boolean
    EXPECT_EQ(full.requiredBufferM, 12.5);
}

TEST_F(PluginsFixture, PackageFolderInstallsAndLoads)
{
    const fs::path package = test::makePackage(dir / "pkg", [] {
        QJsonObject m = test::sampleManifest();
        m.insert(QStringLiteral("dependencies"), QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("lib\\libdep.so")}}});
        m.insert(QStringLiteral("runtime"), QJsonObject{{QStringLiteral("architecture"), QStringLiteral("AMD64")},
                                                        {QStringLiteral("minimum_app_version"), QStringLiteral("0.1.8")}});
        return m;
    }(), "bin/libsample.so", TARVIK_TEST_PLUGIN_SAMPLE, {{"lib/libdep.so", TARVIK_TEST_PLUGIN_DEPENDENCY}});
    QString error;
    ASSERT_TRUE(manager().install(qs(package), error)) << error.toStdString();
    const ProcessingPluginInfo* info = manager().find(QStringLiteral("com.example.sample"));
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->packaged);
    EXPECT_EQ(info->name, QStringLiteral("Sample"));
    EXPECT_EQ(info->architecture, QStringLiteral("amd64"));
    EXPECT_EQ(info->minimumAppVersion, QStringLiteral("0.1.8"));
    EXPECT_EQ(info->dependencies, QStringList{QStringLiteral("lib\\libdep.so")});
    EXPECT_EQ(info->packageFolder, qs(root() / "com.example.sample"));
    EXPECT_EQ(info->entryPath, qs(root() / "com.example.sample" / "bin" / "libsample.so"));
    EXPECT_EQ(info->dllPath, info->entryPath);
    EXPECT_TRUE(fs::exists(root() / "com.example.sample" / "lib" / "libdep.so"));
    // Staging folders never outlive the install.
    EXPECT_TRUE(QDir(qs(root())).entryList({QStringLiteral(".install-*")}, QDir::Dirs | QDir::Hidden).isEmpty());

    EXPECT_FALSE(manager().install(qs(package), error));
    EXPECT_EQ(error, QStringLiteral("Plugin package is already installed. Remove it before installing this version: "
                                    "com.example.sample"));
}

TEST_F(PluginsFixture, ManifestRefusalsRemoveTheDestination)
{
    struct Case {
        const char* what;
        QJsonObject manifest;
        const char* library;
        bool withDependency;
        QString error;
    };
    QJsonObject mismatch = test::sampleManifest();
    QJsonObject missingDependency = test::sampleManifest();
    missingDependency.insert(QStringLiteral("dependencies"), QJsonArray{QStringLiteral("lib/libdep.so")});
    QJsonObject unsafeDependency = test::sampleManifest();
    unsafeDependency.insert(QStringLiteral("dependencies"), QJsonArray{QStringLiteral("../libdep.so")});
    QJsonObject arm = test::sampleManifest();
    arm.insert(QStringLiteral("runtime"), QJsonObject{{QStringLiteral("architecture"), QStringLiteral("arm64")}});
    QJsonObject future = test::sampleManifest();
    future.insert(QStringLiteral("runtime"), QJsonObject{{QStringLiteral("minimum_app_version"), QStringLiteral("0.2")}});
    QJsonObject oldAbi = test::sampleManifest();
    oldAbi.insert(QStringLiteral("abi"), 1);
    QJsonObject climbing = test::sampleManifest();
    climbing.insert(QStringLiteral("entry"), QStringLiteral("bin/../../libsample.so"));
    const Case cases[] = {
        {"identity", mismatch, TARVIK_TEST_PLUGIN_MISMATCH, false,
         QStringLiteral("Package manifest identity does not match the entry DLL metadata (com.example.sample vs "
                        "com.example.other).")},
        {"version", test::sampleManifest(QStringLiteral("com.example.sample"), QStringLiteral("2.0")),
         TARVIK_TEST_PLUGIN_SAMPLE, false,
         QStringLiteral("Package manifest identity does not match the entry DLL metadata (com.example.sample vs "
                        "com.example.sample).")},
        {"dependency", missingDependency, TARVIK_TEST_PLUGIN_SAMPLE, false,
         QStringLiteral("Required dependency is missing: lib/libdep.so")},
        {"unsafe dependency", unsafeDependency, TARVIK_TEST_PLUGIN_SAMPLE, false,
         QStringLiteral("Unsafe dependency path in plugin.json: ../libdep.so")},
        {"architecture", arm, TARVIK_TEST_PLUGIN_SAMPLE, false,
         QStringLiteral("Unsupported plugin architecture: arm64 (this application requires x64).")},
        {"version needed", future, TARVIK_TEST_PLUGIN_SAMPLE, false,
         QStringLiteral("Plugin requires application version 0.2 or later.")},
        {"abi", oldAbi, TARVIK_TEST_PLUGIN_SAMPLE, false,
         QStringLiteral("Package requires unsupported Processing Plugin ABI (expected 2).")},
        {"entry", climbing, TARVIK_TEST_PLUGIN_SAMPLE, false,
         QStringLiteral("plugin.json requires id, version, and a safe relative entry path.")},
        {"not a processing plug-in", test::sampleManifest(), TARVIK_TEST_PLUGIN_TREE, false,
         QStringLiteral("Not a Tarvik Processing Plugin ABI v2 DLL.")},
        {"no run export", test::sampleManifest(), TARVIK_TEST_PLUGIN_NO_RUN, false,
         QStringLiteral("Not a Tarvik Processing Plugin ABI v2 DLL.")},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path package =
            test::makePackage(dir / ("pkg" + std::to_string(n++)), c.manifest, "bin/libsample.so", c.library);
        QString error;
        EXPECT_FALSE(manager().install(qs(package), error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_FALSE(fs::exists(root() / "com.example.sample")) << c.what;
        EXPECT_TRUE(manager().plugins().empty()) << c.what;
    }
}

TEST_F(PluginsFixture, ALibraryThatCannotLoadIsNamedWithTheLoadersText)
{
    QJsonObject manifest = test::sampleManifest(QStringLiteral("com.example.needsdep"));
    manifest.insert(QStringLiteral("entry"), QStringLiteral("libneeds.so"));
    QJsonObject declared = manifest;
    declared.insert(QStringLiteral("dependencies"), QJsonArray{QStringLiteral("lib/libdep.so")});
    // Shipped in lib/ beside it, the library is found through its own folder.
    const fs::path with = test::makePackage(dir / "with", declared, "libneeds.so", TARVIK_TEST_PLUGIN_NEEDS_DEP,
                                            {{"lib/libdep.so", TARVIK_TEST_PLUGIN_DEPENDENCY}});
    QString error;
    ASSERT_TRUE(manager().install(qs(with), error)) << error.toStdString();
    ASSERT_NE(manager().find(QStringLiteral("com.example.needsdep")), nullptr);
    ASSERT_TRUE(manager().uninstall(QStringLiteral("com.example.needsdep"), error));

    const fs::path without = test::makePackage(dir / "without", manifest, "libneeds.so", TARVIK_TEST_PLUGIN_NEEDS_DEP);
    EXPECT_FALSE(manager().install(qs(without), error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Could not load libneeds.so or one of its dependencies (")))
        << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("libdep.so"))) << error.toStdString(); // the loader's own words
    EXPECT_FALSE(fs::exists(root() / "com.example.needsdep"));
}

TEST_F(PluginsFixture, ArchivesInstallAndUnsafeMembersExtractNothing)
{
    const std::string library = test::fileBytes(TARVIK_TEST_PLUGIN_SAMPLE);
    const std::string manifest = QJsonDocument(test::sampleManifest()).toJson().toStdString();
    // A zip whose manifest sits in its only top folder.
    const fs::path zip = dir / "sample.zip";
    ASSERT_TRUE(test::writeArchive(zip, true, {{"sample/plugin.json", manifest, {}}, {"sample/bin/libsample.so", library, {}}}));
    QString error;
    ASSERT_TRUE(manager().install(qs(zip), error)) << error.toStdString();
    EXPECT_TRUE(fs::exists(root() / "com.example.sample" / "bin" / "libsample.so"));
    EXPECT_EQ(test::fileBytes(root() / "com.example.sample" / "bin" / "libsample.so"), library);
    ASSERT_TRUE(manager().uninstall(QStringLiteral("com.example.sample"), error)) << error.toStdString();

    const struct {
        const char* what;
        std::vector<test::ArchiveMember> members;
        QString error;
    } refusals[] = {
        {"climbing member",
         {{"plugin.json", manifest, {}}, {"bin/libsample.so", library, {}}, {"../evil.txt", "evil", {}}},
         QStringLiteral("Package contains an unsafe path: ../evil.txt")},
        {"absolute member", {{"plugin.json", manifest, {}}, {"/tmp/evil.txt", "evil", {}}},
         QStringLiteral("Package contains an unsafe path: /tmp/evil.txt")},
        {"link member", {{"plugin.json", manifest, {}}, {"bin/libsample.so", {}, "/etc/passwd"}},
         QStringLiteral("Package contains a link or special file: bin/libsample.so")},
        {"two top folders", {{"a/plugin.json", manifest, {}}, {"b/x.txt", "x", {}}},
         QStringLiteral("The package does not contain plugin.json at its root.")},
    };
    int n = 0;
    for (const auto& c : refusals) {
        const fs::path archive = dir / ("bad" + std::to_string(n++) + ".tkpkg");
        ASSERT_TRUE(test::writeArchive(archive, false, c.members)) << c.what;
        EXPECT_FALSE(manager().install(qs(archive), error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_FALSE(fs::exists(root() / "com.example.sample")) << c.what;
        EXPECT_FALSE(fs::exists(root().parent_path() / "evil.txt")) << c.what;
        EXPECT_FALSE(fs::exists(root() / "evil.txt")) << c.what;
        EXPECT_TRUE(QDir(qs(root())).entryList({QStringLiteral(".install-*")}, QDir::Dirs | QDir::Hidden).isEmpty());
    }
    test::write_text_file(dir / "junk.tkpkg", "not an archive");
    EXPECT_FALSE(manager().install(qs(dir / "junk.tkpkg"), error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Could not inspect the plugin package archive. "))) << error.toStdString();
}

TEST_F(PluginsFixture, LinksAndUnsafeFoldersAreRefused)
{
    // A package folder whose library is a link to a file outside it.
    const fs::path package = test::makePackage(dir / "linked", test::sampleManifest(), "", "");
    fs::create_directories(package / "bin");
    fs::create_symlink(TARVIK_TEST_PLUGIN_SAMPLE, package / "bin" / "libsample.so");
    QString error;
    EXPECT_FALSE(manager().install(qs(package), error));
    EXPECT_EQ(error, QStringLiteral("Package contains a link or special file: libsample.so"));
    EXPECT_FALSE(fs::exists(root() / "com.example.sample"));

    // A library in a folder every user may write to is never loaded.
    const fs::path open = dir / "open";
    fs::create_directories(open);
    fs::copy_file(TARVIK_TEST_PLUGIN_SAMPLE, open / "libsample.so");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    EXPECT_FALSE(manager().loadLibrary(qs(open / "libsample.so"), error));
    EXPECT_EQ(error, QStringLiteral("Refusing to load %1: its folder is writable by every user.").arg(qs(open / "libsample.so")));
    EXPECT_FALSE(manager().loadLibrary(QStringLiteral("libsample.so"), error));
    EXPECT_EQ(error, QStringLiteral("Plugin libraries are loaded by absolute path only: libsample.so"));
    EXPECT_TRUE(manager().plugins().empty());
}

TEST_F(PluginsFixture, SingleLibrariesInstallInTheRoot)
{
    fs::copy_file(TARVIK_TEST_PLUGIN_SAMPLE, dir / "libsample.so");
    QString error;
    ASSERT_TRUE(manager().install(qs(dir / "libsample.so"), error)) << error.toStdString();
    const ProcessingPluginInfo* info = manager().find(QStringLiteral("com.example.sample"));
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->packaged);
    EXPECT_EQ(info->dllPath, qs(root() / "libsample.so"));
    // Installing the installed file again loads it in place: a duplicate.
    EXPECT_FALSE(manager().install(qs(root() / "libsample.so"), error));
    EXPECT_EQ(error, QStringLiteral("Plugin ID already installed: com.example.sample"));

    // A tree plug-in is copied, refused, and stays for the next scan to try.
    fs::copy_file(TARVIK_TEST_PLUGIN_TREE, dir / "libtree.so");
    EXPECT_FALSE(manager().install(qs(dir / "libtree.so"), error));
    EXPECT_EQ(error, QStringLiteral("Not a Tarvik Processing Plugin ABI v2 DLL."));
    EXPECT_TRUE(fs::exists(root() / "libtree.so"));

    // A file that cannot be deleted is moved aside, and the next scan deletes it.
    manager().removeFile = [](const QString&) { return false; };
    ASSERT_TRUE(manager().uninstall(QStringLiteral("com.example.sample"), error)) << error.toStdString();
    EXPECT_EQ(manager().find(QStringLiteral("com.example.sample")), nullptr);
    EXPECT_FALSE(fs::exists(root() / "libsample.so"));
    EXPECT_EQ(QDir(qs(root())).entryList({QStringLiteral("libsample.so.removed-*")}, QDir::Files).size(), 1);
    manager().scan();
    EXPECT_TRUE(QDir(qs(root())).entryList({QStringLiteral("*.removed-*")}, QDir::Files).isEmpty());
    EXPECT_EQ(manager().find(QStringLiteral("com.example.sample")), nullptr);

    EXPECT_FALSE(manager().uninstall(QStringLiteral("com.example.sample"), error));
    EXPECT_EQ(error, QStringLiteral("Plugin not installed."));
}

TEST_F(PluginsFixture, ScanCleansUpMigratesOnceAndLoadsInNameOrder)
{
    // The earlier product's folder beside an empty root.
    const fs::path earlier = root().parent_path().parent_path() / "Brennic" / "processing_plugins";
    test::makePackage(earlier / "com.example.sample", test::sampleManifest(), "bin/libsample.so", TARVIK_TEST_PLUGIN_SAMPLE);
    manager().scan();
    ASSERT_NE(manager().find(QStringLiteral("com.example.sample")), nullptr);
    EXPECT_EQ(test::fileBytes(root() / ".legacy-migration-complete"), "Tarvik plugin migration completed\n");

    // Leftovers of removals and of an interrupted install.
    test::write_text_file(root() / "x.so.removed-1234", "x");
    test::makePackage(root() / ".removed-5678", test::sampleManifest(), "bin/libsample.so", TARVIK_TEST_PLUGIN_SAMPLE);
    test::makePackage(root() / ".install-abcdef", test::sampleManifest(QStringLiteral("com.example.other")),
                      "bin/libsample.so", TARVIK_TEST_PLUGIN_MISMATCH);
    fs::create_directories(root() / "com.example.gone");
    test::write_text_file(root() / "com.example.gone" / "plugin.json.removed", "{}");
    // A single library with the package's id is refused as a duplicate.
    fs::copy_file(TARVIK_TEST_PLUGIN_SAMPLE, root() / "libsample.so");
    fs::copy_file(TARVIK_TEST_PLUGIN_NO_MODES, root() / "libquiet.so");
    fs::remove_all(earlier / "com.example.sample");
    manager().scan();
    EXPECT_FALSE(fs::exists(root() / "x.so.removed-1234"));
    EXPECT_FALSE(fs::exists(root() / ".removed-5678"));
    EXPECT_FALSE(fs::exists(root() / ".install-abcdef"));
    EXPECT_FALSE(fs::exists(root() / "com.example.gone"));
    ASSERT_EQ(manager().plugins().size(), 2u);
    EXPECT_EQ(manager().plugins()[0].id, QStringLiteral("com.example.sample"));
    EXPECT_TRUE(manager().plugins()[0].packaged);
    EXPECT_EQ(manager().plugins()[1].id, QStringLiteral("com.example.quiet"));
    EXPECT_EQ(manager().find(QStringLiteral("com.example.other")), nullptr);

    // Migration happens once: an emptied root stays empty.
    QString error;
    ASSERT_TRUE(manager().uninstall(QStringLiteral("com.example.sample"), error));
    ASSERT_TRUE(manager().uninstall(QStringLiteral("com.example.quiet"), error));
    fs::remove(root() / "libsample.so");
    test::makePackage(earlier / "com.example.sample", test::sampleManifest(), "bin/libsample.so", TARVIK_TEST_PLUGIN_SAMPLE);
    manager().scan();
    EXPECT_TRUE(manager().plugins().empty());
    EXPECT_FALSE(fs::exists(root() / "com.example.sample"));
    fs::remove_all(earlier.parent_path());
}

TEST_F(PluginsFixture, ScanRemovesLinksNeverWhatTheyLeadTo)
{
    // Folders outside the plug-in folder that links in it lead to.
    const fs::path outside = dir / "user_data";
    for (const char* name : {"a", "b", "c"}) {
        fs::create_directories(outside / name / "sub");
        test::write_text_file(outside / name / "keep.txt", "data");
        test::write_text_file(outside / name / "sub" / "keep.txt", "data");
    }
    test::write_text_file(outside / "c" / "plugin.json.removed", "{}");
    fs::create_directories(root());
    fs::create_directory_symlink(outside / "a", root() / ".removed-x");
    fs::create_directory_symlink(outside / "b", root() / ".install-x");
    fs::create_directory_symlink(outside / "c", root() / "com.example.linked");
    // A real leftover folder holding a link: the folder goes, the link's target stays.
    fs::create_directories(root() / ".removed-y");
    fs::create_directory_symlink(outside / "a", root() / ".removed-y" / "inner");
    manager().scan();
    for (const char* name : {".removed-x", ".install-x", "com.example.linked", ".removed-y"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(root() / name))) << name;
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_TRUE(fs::is_regular_file(outside / name / "keep.txt")) << name;
        EXPECT_TRUE(fs::is_regular_file(outside / name / "sub" / "keep.txt")) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(outside / "c" / "plugin.json.removed"));
}

TEST_F(PluginsFixture, AManifestThatIsAFifoOrHugeIsRefusedWithoutBeingRead)
{
    // A FIFO in place of plugin.json would block every start; a manifest of
    // gigabytes would be read whole.
    fs::create_directories(root() / "com.example.fifo");
    ASSERT_EQ(::mkfifo((root() / "com.example.fifo" / "plugin.json").c_str(), 0600), 0);
    fs::create_directories(root() / "com.example.huge");
    test::write_text_file(root() / "com.example.huge" / "plugin.json", "{\"id\":\"x\"");
    fs::resize_file(root() / "com.example.huge" / "plugin.json", 2u << 20);
    fs::create_directories(root() / "com.example.text");
    test::write_text_file(root() / "com.example.text" / "plugin.json", std::string(3u << 20, 'x'));
    manager().scan();
    EXPECT_TRUE(manager().plugins().empty());
    const struct {
        const char* folder;
        QString error;
    } cases[] = {
        {"com.example.fifo", QStringLiteral("plugin.json refused: The input ") +
                                 qs(root() / "com.example.fifo" / "plugin.json") + QStringLiteral(" is a FIFO, not a regular file.")},
        {"com.example.huge", QStringLiteral("plugin.json refused: The file ") +
                                 qs(root() / "com.example.huge" / "plugin.json") +
                                 QStringLiteral(" holds 2097152 bytes, more than the 1048576 a file of this kind may hold.")},
        {"com.example.text", QStringLiteral("Invalid plugin.json: it is not a JSON object.")},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(manager().loadPackage(qs(root() / c.folder / "plugin.json"), error)) << c.folder;
        EXPECT_EQ(error, c.error) << c.folder;
    }
}

TEST_F(PluginsFixture, RunsReadTheBufferAndNameFailures)
{
    QString error;
    ASSERT_TRUE(manager().install(qs(test::makePackage(dir / "pkg", test::sampleManifest(), "bin/libsample.so",
                                                       TARVIK_TEST_PLUGIN_SAMPLE)),
                                  error));
    QString response;
    const auto request = [](const QJsonObject& parameters) {
        return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("abi"), 2},
                                                           {QStringLiteral("parameters"), parameters}})
                                     .toJson(QJsonDocument::Compact));
    };
    ASSERT_TRUE(manager().run(QStringLiteral("com.example.sample"), request({{QStringLiteral("fill"), true}}), response, error));
    EXPECT_EQ(response.size(), 1'048'576);
    EXPECT_FALSE(manager().run(QStringLiteral("com.example.sample"),
                               request({{QStringLiteral("fail"), QStringLiteral("No canopy here.")}}), response, error));
    EXPECT_EQ(error, QStringLiteral("No canopy here."));
    EXPECT_FALSE(manager().run(QStringLiteral("com.example.sample"), request({{QStringLiteral("fail"), QString()}}),
                               response, error));
    EXPECT_EQ(error, QStringLiteral("The plugin Sample (com.example.sample) failed without giving a reason."));
    // A plug-in that crashes is named; this program goes on.
    EXPECT_FALSE(manager().run(QStringLiteral("com.example.sample"), request({{QStringLiteral("crash"), true}}),
                               response, error));
    EXPECT_EQ(error, QStringLiteral("The plugin Sample (com.example.sample) stopped unexpectedly: it crashed. Tarvik "
                                    "kept running; files the plugin wrote before it stopped are left in its output "
                                    "folder."));
    ASSERT_TRUE(manager().run(QStringLiteral("com.example.sample"), request({{QStringLiteral("outputs"), QJsonArray{}}}),
                              response, error));
    EXPECT_EQ(response, QStringLiteral("{\"outputs\":[]}"));
    EXPECT_FALSE(manager().run(QStringLiteral("com.example.none"), request({}), response, error));
    EXPECT_EQ(error, QStringLiteral("Plugin not installed: com.example.none"));

    // The workflow editor's palette offers it after the 20 built-in tools.
    {
        TarvikFlowEditor editor;
        ASSERT_EQ(editor.palette()->count(), 21);
        const QListWidgetItem* entry = editor.palette()->item(20);
        EXPECT_EQ(entry->data(kFlowTaskRole).toInt(), static_cast<int>(WorkflowTaskType::PluginTool));
        EXPECT_EQ(entry->data(kFlowPluginIdRole).toString(), QStringLiteral("com.example.sample"));
    }

    // Removing the package removes its folder; the palette no longer offers it.
    ASSERT_EQ(tarvikWorkflowPalettePlugins().size(), 1u);
    ASSERT_TRUE(manager().uninstall(QStringLiteral("com.example.sample"), error));
    EXPECT_FALSE(fs::exists(root() / "com.example.sample"));
    EXPECT_TRUE(tarvikWorkflowPalettePlugins().empty());
}

} // namespace
} // namespace tarvik
