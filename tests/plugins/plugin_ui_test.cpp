// The Plugin Manager, the plug-in submenus, the reload and the standalone
// Plugin Tool run, on a main window with the plug-in commands installed.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>

#include <filesystem>

#include "editor/flow_editor.h"
#include "editor/flow_view.h"
#include "editor/tool_list_widget.h"
#include "plugin_test_util.h"
#include "plugins_ui/plugin_manager_dialog.h"
#include "plugins_ui/plugin_tool.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::qs;

// Drives the plug-in commands of a real main window and checks what the user would see: menus,
// message boxes, manager rows, parameter forms, the workflow palette and the products of a run.
// The fixture gives each test a temporary folder holding its project, and collects the window's
// log lines. The plug-in registries and their folders are shared by the whole process, so they are
// reset before and after each test. Tests put plug-ins in place, refresh the menus or the
// registry, and queue answers for modal dialogs before triggering the command that opens them.
struct PluginWindow : ::testing::Test {
    test::TempDir dir;
    TarvikMainWindow window;
    QStringList log;
    PluginWindow()
    {
        // The reset comes before the commands are installed, so the menus are first built from
        // empty registries.
        test::resetPluginState();
        window.logListener = [this](const QString& m) { log.append(m); };
        window.projectFolderPath = qs(dir / "project");
        tarvikInstallPluginCommands(window);
    }
    // The registries are singletons and their folders lie outside this fixture, so whatever a test
    // installed would otherwise reach the next one.
    ~PluginWindow() override { test::resetPluginState(); }

    // Returns the entries in menu order. With enabledOnly the greyed placeholder of an empty menu
    // drops out, which is how a test tells it from a real plug-in. The menu must exist, as the
    // lookup is dereferenced unchecked.
    QStringList menuTexts(const char* objectName, bool enabledOnly = false) const
    {
        QStringList texts;
        for (QAction* action : window.findChild<QMenu*>(QString::fromLatin1(objectName))->actions())
            if (!enabledOnly || action->isEnabled())
                texts << action->text();
        return texts;
    }
    // Gives the first entry with exactly this text, or null when there is none, so a plug-in has
    // to be on the menu before its action is triggered.
    QAction* menuAction(const char* objectName, const QString& text) const
    {
        for (QAction* action : window.findChild<QMenu*>(QString::fromLatin1(objectName))->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }
    void installSamplePackage()
    {
        QJsonObject manifest = test::sampleManifest();
        // The dependency is declared under the same relative path at which makePackage places the
        // file, so the manifest and the package contents agree.
        manifest.insert(QStringLiteral("dependencies"), QJsonArray{QStringLiteral("lib/libdep.so")});
        const fs::path package = test::makePackage(dir / "pkg", manifest, "bin/libsample.so", TARVIK_TEST_PLUGIN_SAMPLE,
                                                   {{"lib/libdep.so", TARVIK_TEST_PLUGIN_DEPENDENCY}});
        QString error;
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // and fails later at its own checks.
        ASSERT_TRUE(ProcessingPluginManager::instance().install(qs(package), error)) << error.toStdString();
    }
    // The sample (stand-alone and workflow), a stand-alone extension and one
    // without modes.
    void installThreePlugins()
    {
        installSamplePackage();
        // The two bare libraries are copied straight into the plug-in folder, which is there
        // because the package was installed first. Copying tells the registry nothing: they become
        // known at the next scan or reload.
        const fs::path root = test::fsPath(ProcessingPluginManager::pluginDirectory());
        fs::copy_file(TARVIK_TEST_PLUGIN_EXTENSION, root / "libextension.so");
        fs::copy_file(TARVIK_TEST_PLUGIN_NO_MODES, root / "libquiet.so");
    }
    // Compares whole log lines, so a text that is merely part of a line does not count.
    bool logged(const QString& text) const { return log.contains(text); }
};

// Looks at both menus twice, first with nothing installed and then after a reload, so the
// placeholders are seen both to appear and to give way to real entries.
TEST_F(PluginWindow, MenusOfferStandalonePluginsByPlacement)
{
    EXPECT_EQ(menuTexts("newProcessingToolsMenu"), QStringList{QStringLiteral("No installed new processing tools")});
    EXPECT_EQ(menuTexts("builtInToolExtensionsMenu"), QStringList{QStringLiteral("No installed built-in tool extensions")});
    // The placeholder is shown but disabled, so the list of enabled entries is empty.
    EXPECT_TRUE(menuTexts("newProcessingToolsMenu", true).isEmpty());
    EXPECT_TRUE(menuTexts("builtInToolExtensionsMenu", true).isEmpty());

    installThreePlugins();
    test::ModalAnswerer answer;
    // Queued before the command runs, because the modal box holds up the test until something
    // answers it.
    answer.pressButton(QMessageBox::Ok);
    window.runWindowCommand(QStringLiteral("reloadPlugins"), QStringLiteral("Reload Plugins"));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Reload Plugins"));
    // The count covers every universal plug-in found, so it is 3 although the menus offer only two
    // of them.
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Plugins reloaded: 3 universal, 0 legacy tree extension(s).\n\nNew "
                                                    "tools are available immediately; no application restart is required."));
    EXPECT_TRUE(logged(QStringLiteral("Plugins reloaded: 3 universal, 0 legacy tree extension(s).")));
    // The quiet plug-in declares no modes: listed by the manager, offered nowhere.
    EXPECT_EQ(menuTexts("newProcessingToolsMenu"), QStringList{QStringLiteral("Sample")});
    EXPECT_EQ(menuTexts("builtInToolExtensionsMenu"), QStringList{QStringLiteral("Extension")});
    EXPECT_EQ(menuAction("newProcessingToolsMenu", QStringLiteral("Sample"))->toolTip(),
              QStringLiteral("Writes a small test raster."));
}

// Follows the manager's list through one session: a package, a tree library added beside it, two
// installs that fail, and a removal.
TEST_F(PluginWindow, ManagerListsBothKindsAndInstallsLegacyTreeLibraries)
{
    installSamplePackage();
    QDialog dialog;
    QListWidget list;
    tarvikFillPluginList(&list);
    ASSERT_EQ(list.count(), 1);
    const QString folder = qs(test::fsPath(ProcessingPluginManager::pluginDirectory()) / "com.example.sample");
    // A row's text has four lines: name with version, id, a summary, and the folder. The id is
    // also kept as item data, so code can identify the row without parsing its text.
    EXPECT_EQ(list.item(0)->text(),
              QStringLiteral("Sample  v1.0\ncom.example.sample\nPackage | 1 dependency | x64\n") + folder);
    EXPECT_EQ(list.item(0)->data(Qt::UserRole).toString(), QStringLiteral("com.example.sample"));
    // The second data role tells the kinds apart: v2 marks a processing plug-in, v1 a legacy tree
    // plug-in.
    EXPECT_EQ(list.item(0)->data(Qt::UserRole + 1).toString(), QStringLiteral("v2"));
    EXPECT_EQ(list.item(0)->toolTip(), QStringLiteral("Dependencies:\nlib/libdep.so"));
    // Called directly to cover the plural, which a package with a single dependency cannot show.
    EXPECT_EQ(tarvikProcessingPluginSummary(true, 2, QStringLiteral("any")), QStringLiteral("Package | 2 dependencies | any"));

    // A tree library fails as a processing plug-in first, then installs as a tree plug-in.
    fs::copy_file(TARVIK_TEST_PLUGIN_TREE, dir / "libtree.so");
    test::ModalAnswerer answer;
    // One answer for each of the three installs below, as each of them ends in exactly one message
    // box.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    tarvikInstallPluginFromDialog(&dialog, window, &list, qs(dir / "libtree.so"));
    ASSERT_EQ(answer.seen().size(), 1u);
    // Only the final outcome is reported: the failed attempt as a processing plug-in brings up no
    // box of its own once the tree install succeeds.
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Plugin installed"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Legacy tree plugin installed and loaded."));
    // It also stays in the processing folder, refused there and not listed.
    ASSERT_EQ(list.count(), 2);
    // Tree plug-ins follow the processing ones in the list. Their rows have no summary line and
    // give the path of the library file instead of a package folder.
    EXPECT_EQ(list.item(1)->text(), QStringLiteral("Test trees  v2.0\norg.example.tree\n") +
                                        qs(test::fsPath(TreePluginManager::pluginDirectory()) / "libtree.so"));
    EXPECT_EQ(list.item(1)->data(Qt::UserRole).toString(), QStringLiteral("org.example.tree"));
    EXPECT_EQ(list.item(1)->data(Qt::UserRole + 1).toString(), QStringLiteral("v1"));

    // A package that fails shows only the processing error; a library both.
    test::write_text_file(dir / "junk.tkpkg", "junk");
    tarvikInstallPluginFromDialog(&dialog, window, &list, qs(dir / "junk.tkpkg"));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Plugin installation"));
    EXPECT_TRUE(answer.seen()[1].text.startsWith(QStringLiteral("Could not inspect the plugin package archive. ")));
    EXPECT_FALSE(answer.seen()[1].text.contains(QStringLiteral("Legacy ABI v1")));
    test::write_text_file(dir / "junk.so", "junk");
    tarvikInstallPluginFromDialog(&dialog, window, &list, qs(dir / "junk.so"));
    ASSERT_EQ(answer.seen().size(), 3u);
    EXPECT_TRUE(answer.seen()[2].text.startsWith(QStringLiteral("Could not load junk.so or one of its dependencies (")));
    // The second reason is appended after a blank line, so the user sees why the library was
    // refused in either role.
    EXPECT_TRUE(answer.seen()[2].text.contains(QStringLiteral("\n\nLegacy ABI v1: ")));

    // Removing the selected tree plug-in rescans and refills the list.
    list.setCurrentRow(list.count() - 1);
    const QString last = list.currentItem()->data(Qt::UserRole).toString();
    tarvikRemoveSelectedPlugin(&list, &dialog, window);
    for (int i = 0; i < list.count(); ++i)
        EXPECT_NE(list.item(i)->data(Qt::UserRole).toString(), last);
}

// Opens the manager through its window command, inspects it from inside while it is open, and
// checks that closing it leaves the registry as it was.
TEST_F(PluginWindow, ManagerDialogShowsTheListAndClosesWithoutChanges)
{
    installSamplePackage();
    test::ModalAnswerer answer;
    // Runs while the dialog is open. The click on its close button at the end is what lets the
    // window command below return.
    answer.then([](QWidget& widget) {
        EXPECT_EQ(widget.windowTitle(), QStringLiteral("Tarvik Plugin Manager"));
        EXPECT_EQ(widget.size(), QSize(760, 470));
        const auto* list = widget.findChild<QListWidget*>(QStringLiteral("pluginList"));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count(), 1);
        widget.findChild<QPushButton*>(QStringLiteral("close"))->click();
    });
    window.runWindowCommand(QStringLiteral("showPluginManager"), QStringLiteral("Manage Plugins..."));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(ProcessingPluginManager::instance().plugins().size(), 1u);
}

// Feeds the planner five outputs and expects four products and one missing path. Only the declared
// type and the existence of the file count.
TEST_F(PluginWindow, ProductsArePlannedByTypeAndExistence)
{
    // One letter is enough as content: a.tif is still planned as a raster, so the planner goes by
    // the type and does not open the file.
    test::write_text_file(dir / "a.tif", "x");
    test::write_text_file(dir / "b.tif", "x");
    test::write_text_file(dir / "c.gpkg", "x");
    test::write_text_file(dir / "d.csv", "x");
    const QJsonArray outputs{
        QJsonObject{{QStringLiteral("path"), qs(dir / "a.tif")}, {QStringLiteral("type"), QStringLiteral(" GeoTIFF ")}},
        QJsonObject{{QStringLiteral("path"), qs(dir / "b.tif")}, {QStringLiteral("type"), QStringLiteral("geo-tiff")}},
        QJsonObject{{QStringLiteral("path"), qs(dir / "c.gpkg")},
                    {QStringLiteral("type"), QStringLiteral("GeoPackage")},
                    {QStringLiteral("display"), false}},
        QJsonObject{{QStringLiteral("path"), qs(dir / "gone.tif")}, {QStringLiteral("type"), QStringLiteral("raster")}},
        QJsonObject{{QStringLiteral("path"), qs(dir / "d.csv")}, {QStringLiteral("type"), QStringLiteral("table")}},
    };
    const QString response =
        QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("outputs"), outputs}}).toJson());
    const PluginProductPlan plan = tarvikPlanPluginProducts(response, true);
    // The absent gone.tif takes no place among the products, so index 3 is d.csv, the fifth
    // output.
    ASSERT_EQ(plan.products.size(), 4);
    // The declared type was " GeoTIFF ", so surrounding spaces and letter case do not matter.
    EXPECT_EQ(plan.products[0].kind, PluginProductPlan::Kind::Raster);
    EXPECT_TRUE(plan.products[0].display);
    // A hyphen becomes an underscore, and "geo_tiff" is not among the raster types. The file is
    // therefore only listed, in spite of its .tif extension.
    EXPECT_EQ(plan.products[1].kind, PluginProductPlan::Kind::Listed);
    EXPECT_EQ(tarvikNormalisedProductType(QStringLiteral("geo-tiff")), QStringLiteral("geo_tiff"));
    EXPECT_EQ(plan.products[2].kind, PluginProductPlan::Kind::Vector);
    // The output's own "display": false wins over the true passed for the whole plan.
    EXPECT_FALSE(plan.products[2].display);
    EXPECT_EQ(plan.products[3].kind, PluginProductPlan::Kind::Listed);
    EXPECT_EQ(plan.missingPaths, QStringList{qs(dir / "gone.tif")});
    // An output that does not mention display follows the argument, so a.tif changes from shown to
    // hidden.
    EXPECT_FALSE(tarvikPlanPluginProducts(response, false).products[0].display);
    // An unreadable response yields an empty plan instead of an error.
    EXPECT_TRUE(tarvikPlanPluginProducts(QStringLiteral("not json"), true).products.isEmpty());
}

// Builds the form from a schema with a wrongly cased type and a repeated name, then reads the
// values back as JSON.
TEST_F(PluginWindow, ParameterRowsFollowTheSchemaTypesExactly)
{
    const QJsonArray schema = QJsonDocument::fromJson(R"([
        {"name":"r","type":"double","default":1.5},
        {"name":"n","label":"Count","type":"integer","default":7},
        {"name":"b","type":"boolean","default":true},
        {"name":"D","type":"Double","default":2},
        {"name":"n","type":"integer","default":9}])")
                                  .array();
    QWidget owner;
    auto* form = new QFormLayout(&owner);
    // The map is keyed by name, so the second "n" replaces the first: five rows are shown, but
    // only four values can be read.
    const QMap<QString, QWidget*> widgets = tarvikBuildPluginParameterRows(form, schema);
    EXPECT_EQ(form->rowCount(), 5); // both rows named "n" are shown
    const QJsonObject values = tarvikPluginParameterValues(widgets);
    // "Double" is not "double", so D gets a text row and comes back as the string "2", while r
    // stays the number 1.5. Of the two "n" rows the later default, 9, is reported. The keys appear
    // in the sorted order QJsonObject keeps, capitals first.
    EXPECT_EQ(QJsonDocument(values).toJson(QJsonDocument::Compact),
              QByteArray(R"({"D":"2","b":true,"n":9,"r":1.5})"));
}

// A window being built scans the plug-in folders itself: what lies there
// (installed by an earlier session) is on its menus without a reload.
TEST_F(PluginWindow, ANewWindowOffersThePluginsAlreadyInstalled)
{
    installThreePlugins();
    // Forget them in memory; the files stay where an earlier session left them.
    const fs::path root = test::fsPath(ProcessingPluginManager::pluginDirectory());
    const fs::path aside = dir / "aside";
    // With the folder moved away, the scan finds nothing and the registry forgets the sample. A
    // rename works only within one file system, so the plug-in folder and the temporary folder
    // have to share one.
    fs::rename(root, aside);
    ProcessingPluginManager::instance().scan();
    // Clears whatever may stand at the old place again, since a folder with content there would
    // make the rename back fail.
    fs::remove_all(root);
    fs::rename(aside, root);

    // No scan is asked for after the files return, so the new window can know the sample only by
    // looking for itself.
    TarvikMainWindow fresh;
    tarvikInstallPluginCommands(fresh);
    QStringList texts;
    for (QAction* action : fresh.findChild<QMenu*>(QStringLiteral("newProcessingToolsMenu"))->actions())
        texts << action->text();
    EXPECT_EQ(texts, QStringList{QStringLiteral("Sample")});
}

// Takes one run from the menu entry to the loaded raster, then reads the request the plug-in
// echoed to check what was sent to it.
TEST_F(PluginWindow, StandaloneRunLoadsTheRasterAndSummarises)
{
    installSamplePackage();
    // The package went into the registry directly, so the menus are rebuilt before the entry is
    // looked up and triggered.
    tarvikRebuildPluginMenus(window);
    window.projectCrs = QStringLiteral("EPSG:3067");
    QtSceneModel& scene = *window.sceneModel;
    scene.source_paths = {dir / "clouds" / "plot.one.laz"};
    RasterLayerRecord raster;
    raster.name = QStringLiteral("dtm");
    raster.path = qs(dir / "dtm.tif");
    raster.role = QStringLiteral("DTM");
    scene.rasters.push_back(raster);
    // A layer without a path has no file a plug-in could open. It is there to show that such a
    // layer is left out of the inputs.
    RasterLayerRecord memory;
    memory.name = QStringLiteral("in memory");
    scene.rasters.push_back(memory);
    VectorLayerRecord vector;
    vector.name = QStringLiteral("stands");
    vector.path = qs(dir / "stands.gpkg");
    scene.vectors.push_back(vector);

    test::ModalAnswerer answer;
    // Two dialogs follow each other: the parameter form, then the completion message. The answers
    // are consumed in that order.
    answer
        .then([](QWidget& widget) {
            EXPECT_EQ(widget.windowTitle(), QStringLiteral("Sample"));
            widget.findChild<QDoubleSpinBox*>(QStringLiteral("origin_x"))->setValue(500000.0);
            widget.findChild<QDoubleSpinBox*>(QStringLiteral("origin_y"))->setValue(6900000.0);
            // Cell and note are left at the defaults the plug-in declares, and both must turn up
            // in the request below.
            EXPECT_EQ(widget.findChild<QDoubleSpinBox*>(QStringLiteral("cell"))->value(), 2.0);
            EXPECT_EQ(widget.findChild<QLineEdit*>(QStringLiteral("note"))->text(), QStringLiteral("hello"));
            EXPECT_TRUE(widget.findChild<QCheckBox*>(QStringLiteral("displayOutputs"))->isChecked());
            test::ModalAnswerer::press(widget, QDialogButtonBox::Ok);
        })
        .pressButton(QMessageBox::Ok);
    menuAction("newProcessingToolsMenu", QStringLiteral("Sample"))->trigger();
    ASSERT_EQ(answer.seen().size(), 2u);
    const QString products = qs(dir / "project" / "Standalone" / "Products" / "Plugins" / "Sample");
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Sample"));
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Plugin completed.\n\n1 product(s) registered; 1 spatial product(s) "
                                                    "loaded into the display.\nProducts: ") +
                                         products);
    // The two rasters set up above, plus the one the plug-in produced.
    ASSERT_EQ(scene.rasters.size(), 3u);
    EXPECT_EQ(scene.rasters.back().path, products + QStringLiteral("/sample.tif"));
    EXPECT_EQ(window.modificationReason, QStringLiteral("plugin products generated"));
    EXPECT_TRUE(logged(QStringLiteral("Raster imported: sample.tif")));

    QFile echo(products + QStringLiteral("/request.json"));
    ASSERT_TRUE(echo.open(QIODevice::ReadOnly));
    const QJsonObject request = QJsonDocument::fromJson(echo.readAll()).object();
    // QJsonObject returns its keys sorted, so this list has to be alphabetical, whatever order the
    // request was built in.
    EXPECT_EQ(request.keys(), (QStringList{QStringLiteral("abi"), QStringLiteral("display_outputs"),
                                           QStringLiteral("inputs"), QStringLiteral("mode"),
                                           QStringLiteral("output_directory"), QStringLiteral("parameters"),
                                           QStringLiteral("project_crs")}));
    EXPECT_EQ(request.value(QStringLiteral("abi")).toInt(), 2);
    EXPECT_EQ(request.value(QStringLiteral("mode")).toString(), QStringLiteral("standalone"));
    EXPECT_EQ(request.value(QStringLiteral("project_crs")).toString(), QStringLiteral("EPSG:3067"));
    EXPECT_EQ(request.value(QStringLiteral("output_directory")).toString(), products);
    EXPECT_TRUE(request.value(QStringLiteral("display_outputs")).toBool());
    const QJsonArray inputs = request.value(QStringLiteral("inputs")).toArray();
    // Point cloud, raster and vector, in that order; the layer without a path is missing.
    ASSERT_EQ(inputs.size(), 3);
    // Only the last extension is cut from the file name, so plot.one.laz is named "plot.one".
    EXPECT_EQ(inputs[0].toObject(), (QJsonObject{{QStringLiteral("type"), QStringLiteral("point_cloud")},
                                                 {QStringLiteral("path"), qs(dir / "clouds" / "plot.one.laz")},
                                                 {QStringLiteral("name"), QStringLiteral("plot.one")}}));
    EXPECT_EQ(inputs[1].toObject(), (QJsonObject{{QStringLiteral("type"), QStringLiteral("raster")},
                                                 {QStringLiteral("role"), QStringLiteral("DTM")},
                                                 {QStringLiteral("path"), qs(dir / "dtm.tif")},
                                                 {QStringLiteral("name"), QStringLiteral("dtm")}}));
    EXPECT_EQ(inputs[2].toObject(), (QJsonObject{{QStringLiteral("type"), QStringLiteral("vector")},
                                                 {QStringLiteral("path"), qs(dir / "stands.gpkg")},
                                                 {QStringLiteral("name"), QStringLiteral("stands")}}));
    EXPECT_EQ(request.value(QStringLiteral("parameters")).toObject(),
              (QJsonObject{{QStringLiteral("cell"), 2.0}, {QStringLiteral("note"), QStringLiteral("hello")},
                           {QStringLiteral("origin_x"), 500000.0}, {QStringLiteral("origin_y"), 6900000.0}}));
}

// A plug-in names itself; that name never takes its products out of the
// project's plug-in products folder.
TEST_F(PluginWindow, StandaloneRunOfAClimbingNameStaysInTheProductsFolder)
{
    ASSERT_EQ(test::installClimbingPlugin(dir.path()), QString());
    tarvikRebuildPluginMenus(window);
    test::ModalAnswerer answer;
    answer.then([](QWidget& widget) { test::ModalAnswerer::press(widget, QDialogButtonBox::Ok); })
        .pressButton(QMessageBox::Ok);
    // The menu shows the declared name unchanged; only the folder name is altered.
    QAction* action = menuAction("newProcessingToolsMenu", QStringLiteral("../../evil"));
    ASSERT_NE(action, nullptr);
    action->trigger();
    ASSERT_EQ(answer.seen().size(), 2u);
    // Each slash becomes an underscore, which leaves a single harmless folder name. Taken
    // literally, "../../evil" would climb from Plugins through Products and end up as
    // Standalone/evil.
    const fs::path products = dir / "project" / "Standalone" / "Products" / "Plugins" / ".._.._evil";
    EXPECT_TRUE(fs::exists(products / "request.json"));
    // Walks the whole temporary folder, project included, so a stray "evil" is found wherever it
    // landed in there.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename(), "evil") << entry.path();
}

// Starts two runs that must be refused, each with one message: an id nobody has installed, and a
// plug-in that needs a point cloud while the scene has none.
TEST_F(PluginWindow, RunsThatCannotStartSayWhy)
{
    const fs::path root = test::fsPath(ProcessingPluginManager::pluginDirectory());
    // The fixture's reset removed this folder, and copy_file does not create missing parents.
    fs::create_directories(root);
    fs::copy_file(TARVIK_TEST_PLUGIN_EXTENSION, root / "libextension.so");
    ProcessingPluginManager::instance().scan();
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    tarvikRunProcessingPluginTool(window, QStringLiteral("com.example.none"), QStringLiteral("standalone"), QString());
    tarvikRunProcessingPluginTool(window, QStringLiteral("com.example.extension"), QStringLiteral("standalone"), QString());
    ASSERT_EQ(answer.seen().size(), 2u);
    // Without a plug-in there is no name to show, so the box has a general title; the second
    // refusal carries the plug-in's own name.
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Plugin Tool"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("The selected plugin is not installed."));
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Extension"));
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("This plugin requires an ALS point cloud. Open one before running it."));
}

// Counts the built-in tools first and measures everything against that number, so the test does
// not depend on how many there are.
TEST_F(PluginWindow, WorkflowPaletteOffersThePluginsWithTheWorkflowMode)
{
    TarvikFlowEditor& editor = *window.workflowEditor;
    ToolListWidget& palette = *editor.palette();
    const int builtIn = palette.count();
    ASSERT_EQ(palette.item(builtIn - 1)->text(), QStringLiteral("Canopy Gap"));

    installThreePlugins();
    // The reload refreshes the palette through the window command.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    window.runWindowCommand(QStringLiteral("reloadPlugins"), QStringLiteral("Reload Plugins"));

    // Only the sample declares the workflow mode; it follows the built-in tools.
    ASSERT_EQ(palette.count(), builtIn + 1);
    // Items count from zero, so index builtIn is the first row after the built-in tools.
    const QListWidgetItem* entry = palette.item(builtIn);
    EXPECT_EQ(entry->text(), QStringLiteral("Sample"));
    EXPECT_EQ(entry->toolTip(), QStringLiteral("Plugin Tools / Plugin Tools\nWrites a small test raster."));
    // The row carries the task type and the plug-in id as data. All plug-ins share one task type,
    // so it takes the id to tell which one a row stands for.
    EXPECT_EQ(entry->data(kFlowTaskRole).toInt(), static_cast<int>(WorkflowTaskType::PluginTool));
    EXPECT_EQ(entry->data(kFlowPluginIdRole).toString(), QStringLiteral("com.example.sample"));
    EXPECT_EQ(entry->background().color(), QColor(52, 43, 72));

    // What a dropped plug-in node takes from the registry.
    TarvikFlowView& canvas = *editor.canvas();
    // Checks that the lookup has been set before calling it; an unknown id then gives an empty
    // result.
    ASSERT_TRUE(canvas.findPlugin);
    EXPECT_FALSE(canvas.findPlugin(QStringLiteral("com.example.none")).has_value());
    const auto info = canvas.findPlugin(QStringLiteral("com.example.sample"));
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->catalog);
    // The four are origin_x, origin_y, cell and note, the same ones the standalone run sends.
    EXPECT_EQ(info->parameters.size(), 4);
    // Removing the plug-in takes it off the palette at the next refresh.
    QString error;
    ASSERT_TRUE(ProcessingPluginManager::instance().uninstall(QStringLiteral("com.example.sample"), error));
    window.callCommandIfRegistered(QStringLiteral("refreshWorkflowToolLists"));
    EXPECT_EQ(palette.count(), builtIn);
}

} // namespace
} // namespace tarvik
