/*
 * Lets the user list, install and remove plug-ins, and keeps the menus and the workflow palette in
 * line with the result. Two registries stand behind it: ProcessingPluginManager for ABI v2
 * plug-ins and TreePluginManager for legacy v1 ones. The install and remove handlers change one of
 * them and then go through afterChange, which rescans both, rebuilds the menus and refills the
 * list. tarvikInstallPluginCommands ties this to the main window by registering named commands and
 * making the first scan.
 */
#include "plugins_ui/plugin_manager_dialog.h"

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "editor/flow_editor.h"
#include "plugins/processing_plugin_manager.h"
#include "plugins_ui/plugin_tool.h"
#include "runtime/startup_environment.h"
#include "tools/tree_plugin_manager.h"
#include "window/main_window.h"
#include "window/named_icons.h"
#include "window/product_pages.h"

namespace tarvik {

namespace {

const QString kInstallTitle = QStringLiteral("Plugin installation");
const QString kInstalledTitle = QStringLiteral("Plugin installed");

// After an install or a removal: registries, menus and the list show the
// state on disk.
void afterChange(TarvikMainWindow& window, QListWidget* list)
{
    // The reload comes first because the list is filled from the registries it rebuilds. Passing
    // false leaves out its message box, as the install handlers show their own.
    tarvikReloadPlugins(window, false);
    tarvikFillPluginList(list);
}

// The text is rich text with one placeholder for the application version. Another percent sign
// followed by a digit would be taken for a placeholder too.
QString developerInformation()
{
    return QStringLiteral(
               "A plugin can implement any ALS or derived-product operation: terrain and canopy methods, "
               "infrastructure extraction, road or firebreak optimization, raster/vector analysis, tables, or a "
               "completely new tool. Create a 64-bit C++ shared library (.so) and export "
               "<code>tarvik_processing_plugin_metadata_v2</code> and <code>tarvik_processing_plugin_run_v2</code>. "
               "The metadata JSON declares typed input/output ports, a parameter schema, placement as a new Plugin "
               "Tool or an extension of an existing tool, and standalone/TarvikFlow/Catalog capabilities. The run "
               "request and response use UTF-8 JSON plus ordinary files, keeping the ABI independent of Tarvik's "
               "private C++ classes. Catalog-compatible plugins must declare their required buffer and "
               "deterministic tile/merge behavior. Legacy tree-only ABI v1 libraries remain supported. Four "
               "complete ABI-v2 examples are supplied with v%1.")
        .arg(QString::fromLatin1(kTarvikVersion));
}

} // namespace

QString tarvikPluginsReloadedMessage(int universal, int legacyTree)
{
    return QStringLiteral("Plugins reloaded: %1 universal, %2 legacy tree extension(s).").arg(universal).arg(legacyTree);
}

// One dependency gives "Package | 1 dependency | x64", while 0 and 2 give "0 dependencies" and "2
// dependencies". A single library returns early because loadPackage alone fills in the
// dependencies and the architecture.
QString tarvikProcessingPluginSummary(bool packaged, int dependencies, const QString& architecture)
{
    if (!packaged)
        return QStringLiteral("Legacy single library");
    return QStringLiteral("Package | %1 dependenc%2 | %3")
        .arg(dependencies)
        .arg(dependencies == 1 ? QStringLiteral("y") : QStringLiteral("ies"))
        .arg(architecture);
}

// Reads both registries as they stand, without a scan. Clearing deletes the old items, so the
// selection and pointers to items are lost.
void tarvikFillPluginList(QListWidget* list)
{
    list->clear();
    for (const ProcessingPluginInfo& info : ProcessingPluginManager::instance().plugins()) {
        const QString summary =
            tarvikProcessingPluginSummary(info.packaged, static_cast<int>(info.dependencies.size()), info.architecture);
        // Passing the five texts in one arg call replaces the markers in a single pass, so a "%1"
        // inside a plug-in's name is shown as it is.
        auto* item = new QListWidgetItem(QStringLiteral("%1  v%2\n%3\n%4\n%5")
                                             .arg(info.name, info.version, info.id, summary,
                                                  info.packaged ? info.packageFolder : info.dllPath),
                                         list);
        // tarvikRemoveSelectedPlugin reads this role and the next: the id says what to remove, the
        // tag v2 or v1 which manager to ask.
        item->setData(Qt::UserRole, info.id);
        item->setData(Qt::UserRole + 1, QStringLiteral("v2"));
        item->setToolTip(info.dependencies.isEmpty()
                             ? QStringLiteral("No packaged dependencies declared.")
                             : QStringLiteral("Dependencies:\n") + info.dependencies.join(QLatin1Char('\n')));
    }
    for (const QString& text : TreePluginManager::instance().describePlugins()) {
        auto* item = new QListWidgetItem(text, list);
        // The second line of the description is taken as the id: a text with the lines A, b and c
        // stores b. With fewer than two lines the role stays unset and reads back as an empty
        // string.
        const QStringList lines = text.split(QLatin1Char('\n'));
        if (lines.size() >= 2)
            item->setData(Qt::UserRole, lines.at(1));
        item->setData(Qt::UserRole + 1, QStringLiteral("v1"));
    }
}

void tarvikInstallPluginFromDialog(QDialog* dialog, TarvikMainWindow& window, QListWidget* list,
                                   const QString& chosenPath)
{
    // A path given by the caller skips the file dialog. A cancelled dialog yields an empty path,
    // and the function returns without a message.
    const QString path = !chosenPath.isEmpty()
                             ? chosenPath
                             : QFileDialog::getOpenFileName(
                                   dialog, QStringLiteral("Install Tarvik Plugin"), QString(),
                                   QStringLiteral("Tarvik packages and plugins (*.tkpkg *.zip *.so);;Plugin packages "
                                                  "(*.tkpkg *.zip);;Legacy plugin libraries (*.so)"));
    if (path.isEmpty())
        return;
    QString error;
    if (ProcessingPluginManager::instance().install(path, error)) {
        // Runs before the message box, so the list behind it already shows the new plug-in.
        afterChange(window, list);
        QMessageBox::information(dialog, kInstalledTitle,
                                 QStringLiteral("Processing plugin installed with manifest and dependency validation. "
                                                "It is available immediately without restarting Tarvik."));
        return;
    }
    QString treeError;
    // A .so refused as a v2 plug-in is offered to the tree manager, so the user need not know
    // which ABI it was built for. Packages get no second try; their treeError stays empty, and the
    // warning below then shows the first error alone.
    if (QFileInfo(path).suffix().compare(QLatin1String("so"), Qt::CaseInsensitive) == 0) {
        if (TreePluginManager::instance().install(path, treeError)) {
            afterChange(window, list);
            QMessageBox::information(dialog, kInstalledTitle, QStringLiteral("Legacy tree plugin installed and loaded."));
            return;
        }
    }
    QMessageBox::warning(dialog, kInstallTitle,
                         treeError.isEmpty() ? error : error + QStringLiteral("\n\nLegacy ABI v1: ") + treeError);
}

void tarvikInstallPluginFolderFromDialog(QDialog* dialog, TarvikMainWindow& window, QListWidget* list,
                                         const QString& chosenFolder)
{
    const QString folder = !chosenFolder.isEmpty()
                               ? chosenFolder
                               : QFileDialog::getExistingDirectory(dialog, QStringLiteral("Install unpacked plugin package"));
    if (folder.isEmpty())
        return;
    QString error;
    // Unlike the file variant, this has no second try with the tree manager: the processing
    // manager's refusal is final.
    if (!ProcessingPluginManager::instance().install(folder, error)) {
        QMessageBox::warning(dialog, kInstallTitle, error);
        return;
    }
    afterChange(window, list);
    QMessageBox::information(dialog, kInstalledTitle,
                             QStringLiteral("The package folder and all declared dependencies were installed and validated."));
}

void tarvikRemoveSelectedPlugin(QListWidget* list, QDialog* dialog, TarvikMainWindow& window)
{
    const QListWidgetItem* item = list->currentItem();
    if (item == nullptr)
        return;
    // Copied out now, because afterChange clears the list and deletes the item.
    const QString id = item->data(Qt::UserRole).toString();
    QString error;
    const bool removed = item->data(Qt::UserRole + 1).toString() == QLatin1String("v2")
                             ? ProcessingPluginManager::instance().uninstall(id, error)
                             : TreePluginManager::instance().uninstall(id, error);
    // A failure without a text shows no box; the refilled list then tells whether the plug-in is
    // still there.
    if (!removed && !error.isEmpty())
        QMessageBox::warning(dialog, QStringLiteral("Remove plugin"), error);
    // A failed removal rescans too, so that the list shows the true state.
    afterChange(window, list);
}

// The dialog lives on the stack and runs modally, so this function returns when it is closed. The
// widgets made with new pass to the dialog through its layouts and are deleted with it.
void tarvikShowPluginManager(TarvikMainWindow& window)
{
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("PluginManagerDialog"));
    dialog.setWindowTitle(QStringLiteral("Tarvik Plugin Manager"));
    dialog.resize(760, 470);
    auto* layout = new QVBoxLayout(&dialog);

    auto* header = new QHBoxLayout;
    header->addWidget(new QLabel(QStringLiteral("<b>Installed processing plugins</b>")));
    header->addStretch(1);
    auto* info = new QToolButton;
    info->setObjectName(QStringLiteral("pluginDeveloperInformation"));
    info->setText(QStringLiteral("i"));
    info->setAutoRaise(true);
    info->setToolTip(QStringLiteral("Plugin developer information"));
    header->addWidget(info);
    layout->addLayout(header);

    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("pluginList"));
    // Each entry spans several lines; the alternating rows and the spacing
    // keep one plug-in's lines apart from the next one's.
    list->setAlternatingRowColors(true);
    list->setSpacing(3);
    // The factor 1 gives the list the spare height when the dialog grows.
    layout->addWidget(list, 1);
    tarvikFillPluginList(list);

    auto* note = new QLabel(QStringLiteral(
        "Install a dependency-aware plugin package (.tkpkg or .zip), a package folder, or a legacy single library "
        "(.so). Each package is isolated in its own directory. Processing plugins run in a helper process, so a "
        "plugin that crashes cannot take Tarvik down; legacy tree plugins still run inside the application "
        "process. Plugins are native code: install only plugins you trust."));
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* buttons = new QHBoxLayout;
    // Creates a button, appends it to the row and returns it for the connections below; the order
    // of calls is the order on screen.
    const auto button = [&](const QString& text, const QString& name) {
        auto* b = new QPushButton(text);
        b->setObjectName(name);
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then
        // press one, such as Install Package.
        b->setAutoDefault(false);
        buttons->addWidget(b);
        return b;
    };
    QPushButton* installPackage = button(QStringLiteral("Install Package..."), QStringLiteral("installPackage"));
    QPushButton* installFolder = button(QStringLiteral("Install Folder..."), QStringLiteral("installFolder"));
    QPushButton* remove = button(QStringLiteral("Remove Selected"), QStringLiteral("removeSelected"));
    QPushButton* openFolder = button(QStringLiteral("Open Plugin Folder"), QStringLiteral("openPluginFolder"));
    // Placed between the calls so that the spare width sets Close apart at the right.
    buttons->addStretch(1);
    QPushButton* close = button(QStringLiteral("Close"), QStringLiteral("close"));
    layout->addLayout(buttons);

    // The handlers below capture this pointer, the list and the window. That holds because exec
    // keeps the dialog alive while its buttons can be clicked, and d as context object ends the
    // connections with the dialog.
    QDialog* d = &dialog;
    QObject::connect(info, &QToolButton::clicked, d, [d] {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Creating Tarvik Plugins"),
                        QStringLiteral("<b>Universal Processing Plugin SDK — ABI v2</b>"), QMessageBox::Ok, d);
        box.setInformativeText(developerInformation());
        box.exec();
    });
    QObject::connect(installPackage, &QPushButton::clicked, d,
                     [d, &window, list] { tarvikInstallPluginFromDialog(d, window, list); });
    QObject::connect(installFolder, &QPushButton::clicked, d,
                     [d, &window, list] { tarvikInstallPluginFolderFromDialog(d, window, list); });
    QObject::connect(remove, &QPushButton::clicked, d, [d, &window, list] { tarvikRemoveSelectedPlugin(list, d, window); });
    QObject::connect(openFolder, &QPushButton::clicked, d,
                     [] { tarvikOpenWithDesktop(TreePluginManager::pluginDirectory()); });
    QObject::connect(close, &QPushButton::clicked, d, &QDialog::accept);
    dialog.exec();
}

// Fills both menus from the processing registry. They are found by object name, so renaming one
// elsewhere breaks the link; if either is missing, neither is touched.
void tarvikRebuildPluginMenus(TarvikMainWindow& window)
{
    QMenu* tools = window.findChild<QMenu*>(QStringLiteral("newProcessingToolsMenu"));
    QMenu* extensions = window.findChild<QMenu*>(QStringLiteral("builtInToolExtensionsMenu"));
    if (tools == nullptr || extensions == nullptr)
        return;
    // Clearing deletes the actions that the menus own together with their connections, so repeated
    // calls leave no duplicates.
    tools->clear();
    extensions->clear();
    for (const ProcessingPluginInfo& info : ProcessingPluginManager::instance().plugins()) {
        if (!info.standalone)
            continue;
        // The exact word extension selects the extensions menu. Other values, including the
        // default new_tool, go to the new tools.
        const bool extension = info.placement == QLatin1String("extension");
        QAction* action = (extension ? extensions : tools)
                              ->addAction(tarvikIcon(extension ? QStringLiteral("toolbox") : QStringLiteral("plugin")),
                                          info.name);
        action->setToolTip(info.description);
        // The action keeps the id, not the description: a plug-in removed in
        // the meantime is reported as not installed.
        const QString id = info.id;
        QObject::connect(action, &QAction::triggered, &window,
                         [&window, id] { tarvikRunProcessingPluginTool(window, id, QStringLiteral("standalone"), QString()); });
    }
    // An empty menu gets one disabled entry as an explanation; the next rebuild clears it again.
    if (tools->isEmpty())
        tools->addAction(tarvikIcon(QStringLiteral("tarvikflow")), QStringLiteral("No installed new processing tools"))
            ->setEnabled(false);
    if (extensions->isEmpty())
        extensions->addAction(tarvikIcon(QStringLiteral("toolbox")), QStringLiteral("No installed built-in tool extensions"))
            ->setEnabled(false);
}

// The order counts: both scans come first, because the menus and the numbers in the message are
// taken from the registries they rebuild.
void tarvikReloadPlugins(TarvikMainWindow& window, bool announce)
{
    ProcessingPluginManager::instance().scan();
    TreePluginManager::instance().scan();
    tarvikRebuildPluginMenus(window);
    // The workflow editor refreshes its palette when it has registered how.
    window.callCommandIfRegistered(QStringLiteral("refreshWorkflowToolLists"));
    const QString message =
        tarvikPluginsReloadedMessage(static_cast<int>(ProcessingPluginManager::instance().plugins().size()),
                                     static_cast<int>(TreePluginManager::instance().count()));
    window.appendLog(message);
    window.setStatus(message, 100);
    // The log and the status line get the message either way; afterChange passes false and the
    // reloadPlugins command true.
    if (announce)
        QMessageBox::information(&window, QStringLiteral("Reload Plugins"),
                                 message + QStringLiteral("\n\nNew tools are available immediately; no application "
                                                          "restart is required."));
}

// The commands are registered before the last line calls one of them by name. Unlike
// tarvikReloadPlugins, this start-up path puts no summary into the log or the status line.
void tarvikInstallPluginCommands(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("showPluginManager"), [w] { tarvikShowPluginManager(*w); });
    window.windowCommands.insert(QStringLiteral("reloadPlugins"), [w] { tarvikReloadPlugins(*w, true); });
    window.windowCommands.insert(QStringLiteral("rebuildPluginMenus"), [w] { tarvikRebuildPluginMenus(*w); });
    // The editor is tested when the command runs, not when it is registered, so it may be created
    // later.
    window.windowCommands.insert(QStringLiteral("refreshWorkflowToolLists"), [w] {
        if (w->workflowEditor)
            w->workflowEditor->refreshToolLists();
    });
    // Tree plug-ins first: the processing scan comes after, as at every reload's end.
    TreePluginManager::instance().scan();
    ProcessingPluginManager::instance().scan();
    tarvikRebuildPluginMenus(window);
    window.callCommandIfRegistered(QStringLiteral("refreshWorkflowToolLists"));
}

} // namespace tarvik
