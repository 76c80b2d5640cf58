#pragma once
// The user-facing side of plug-in management: the Plugin Manager dialog, the
// two plug-in submenus of the Plugins menu and the reload that rescans both
// registries. tarvikInstallPluginCommands registers them with the main window
// ("showPluginManager", "reloadPlugins", "rebuildPluginMenus") and scans the
// installed plug-ins once.

#include <QString>

class QDialog;
class QListWidget;

namespace tarvik {

class TarvikMainWindow;

void tarvikInstallPluginCommands(TarvikMainWindow& window);

// The reload's message: "Plugins reloaded: N universal, M legacy tree extension(s)."
QString tarvikPluginsReloadedMessage(int universal, int legacyTree);
// The second line of a list text: the summary of a processing plug-in.
QString tarvikProcessingPluginSummary(bool packaged, int dependencies, const QString& architecture);

void tarvikShowPluginManager(TarvikMainWindow& window);
void tarvikFillPluginList(QListWidget* list);
// The "Install Package..." action; `chosenPath` set skips the file chooser.
void tarvikInstallPluginFromDialog(QDialog* dialog, TarvikMainWindow& window, QListWidget* list,
                                   const QString& chosenPath = QString());
// The "Install Folder..." action; `chosenFolder` set skips the folder chooser.
void tarvikInstallPluginFolderFromDialog(QDialog* dialog, TarvikMainWindow& window, QListWidget* list,
                                         const QString& chosenFolder = QString());
void tarvikRemoveSelectedPlugin(QListWidget* list, QDialog* dialog, TarvikMainWindow& window);
void tarvikRebuildPluginMenus(TarvikMainWindow& window);
void tarvikReloadPlugins(TarvikMainWindow& window, bool announce);

} // namespace tarvik
