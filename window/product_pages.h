#pragma once
// The Products page, the processing-history list and the Reports page of the
// workspace dock: opening a product as a layer or with the desktop, their
// context menus and the rebuilding of the Reports list. The menus are built
// by functions of their own so that tests trigger entries without exec.

#include <QPoint>
#include <QString>

#include <functional>

class QMenu;
class QUrl;

namespace tarvik {

class TarvikMainWindow;

// Opens a product: GeoTIFFs as raster layers, vector files as vector layers,
// anything else with the desktop's default program.
void tarvikOpenProductFile(TarvikMainWindow& window, const QString& path);

// The Products page menu ("Open / Display", "Show in Folder") for the item at
// the position; null when there is no item or it carries no path.
QMenu* tarvikBuildProductsContextMenu(TarvikMainWindow& window, const QPoint& position);
void tarvikProductsContextMenu(TarvikMainWindow& window, const QPoint& position);

// The history list's menu ("Open Reports Folder", "Open Products Folder");
// null when no item is under the position.
QMenu* tarvikBuildReportsContextMenu(TarvikMainWindow& window, const QPoint& position);
void tarvikReportsContextMenu(TarvikMainWindow& window, const QPoint& position);

// The folders those entries open: the run's "Reports" folder, else the
// project's "Catalog"; the Catalog output folder, else the project's "Catalog".
QString tarvikReportsFolderToOpen(const QString& projectFolder, const QString& catalogRunFolder);
QString tarvikProductsFolderToOpen(const QString& projectFolder, const QString& catalogOutputFolder);

// Rebuilds the Reports page from the report folders of the project and of the
// current Catalog run.
void tarvikRefreshReportsTree(TarvikMainWindow& window);

// Hands files and folders to the desktop. Tests replace it (an empty function
// restores QDesktopServices::openUrl); returns the one it replaced.
using DesktopOpener = std::function<bool(const QUrl&)>;
DesktopOpener tarvikSetDesktopOpener(DesktopOpener opener);
// Opens a file or folder with the desktop's default program.
void tarvikOpenWithDesktop(const QString& path);
// Opens an address (a web page) the same way.
void tarvikOpenUrlWithDesktop(const QUrl& url);

// Connects the context menus of the Products page and the history list and
// registers "openProductFile" (the Products page's current item) and
// "refreshReportsTree" in the window's commands.
void tarvikInstallProductPages(TarvikMainWindow& window);

} // namespace tarvik
