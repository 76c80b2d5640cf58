/*
 * Routes products and report folders either into the window as layers or out to the desktop. Tree
 * rows carry their file path in the UserRole data of column 0, and the menus and the
 * "openProductFile" command read it back from there. Whatever leaves for the desktop passes
 * through one replaceable function, whose holder is shared by the whole process. Installing the
 * pages connects each tree's menu request to a wrapper that builds a menu, runs it and deletes it.
 */
#include "window/product_pages.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QUrl>

#include <memory>

#include "scene/layer_file_io.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// The local static is built at first use, so it is ready whichever code asks first. It is returned
// by reference because the setter replaces it in place.
DesktopOpener& desktopOpener()
{
    static DesktopOpener opener;
    return opener;
}

QString itemPath(const QTreeWidgetItem* item)
{
    // A null item yields an empty path, which the callers take as nothing to open.
    return item ? item->data(0, Qt::UserRole).toString() : QString();
}

QString catalogFolder(const QString& projectFolder)
{
    // With no project folder the result is the relative path "Catalog", which resolves against the
    // process's current directory.
    return projectFolder.isEmpty() ? QStringLiteral("Catalog") : QDir(projectFolder).filePath(QStringLiteral("Catalog"));
}

} // namespace

// The desktop's failure to open something is not reported.
void tarvikOpenWithDesktop(const QString& path)
{
    // fromLocalFile is needed because a plain QUrl would read the drive letter of "C:/data" as a
    // scheme.
    tarvikOpenUrlWithDesktop(QUrl::fromLocalFile(path));
}

void tarvikOpenUrlWithDesktop(const QUrl& url)
{
    // An empty std::function tests false, and calling it would throw, hence the fallback.
    if (desktopOpener())
        desktopOpener()(url);
    else
        QDesktopServices::openUrl(url);
}

DesktopOpener tarvikSetDesktopOpener(DesktopOpener opener)
{
    // A moved-from function has an unspecified state, so the new opener is assigned straight after
    // the move.
    DesktopOpener previous = std::move(desktopOpener());
    desktopOpener() = std::move(opener);
    return previous;
}

void tarvikOpenProductFile(TarvikMainWindow& window, const QString& path)
{
    // An empty path arrives here when the command runs with no current row; a stored path may also
    // name a file deleted since.
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        QMessageBox::warning(&window, QStringLiteral("Product"), QStringLiteral("The selected product file does not exist."));
        return;
    }
    // Only the last suffix decides, regardless of case: "dem.TIF" gives "tif", while "a.tif.zip"
    // gives "zip" and goes to the desktop.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff"))
        window.addRasterLayer(path, true);
    else if (suffix == QLatin1String("geojson") || suffix == QLatin1String("json") || suffix == QLatin1String("shp") ||
             suffix == QLatin1String("gpkg"))
        window.addVectorLayer(path, true);
    else
        tarvikOpenWithDesktop(path);
}

QMenu* tarvikBuildProductsContextMenu(TarvikMainWindow& window, const QPoint& position)
{
    if (!window.productsTree)
        return nullptr;
    const QString path = itemPath(window.productsTree->itemAt(position));
    if (path.isEmpty())
        return nullptr;
    // The window is the parent, but the caller may delete the menu earlier, as the wrapper below
    // does.
    auto* menu = new QMenu(&window);
    TarvikMainWindow* w = &window;
    // The path is captured by value, so the entry still works if the tree is rebuilt while the
    // menu is open. With the menu as context, the connection ends with it.
    QObject::connect(menu->addAction(QStringLiteral("Open / Display")), &QAction::triggered, menu,
                     [w, path] { tarvikOpenProductFile(*w, path); });
    QObject::connect(menu->addAction(QStringLiteral("Show in Folder")), &QAction::triggered, menu,
                     [path] { tarvikOpenWithDesktop(QFileInfo(path).absolutePath()); });
    return menu;
}

void tarvikProductsContextMenu(TarvikMainWindow& window, const QPoint& position)
{
    // exec returns once the menu closes, and the unique_ptr then deletes it; otherwise menus would
    // pile up under the window until it closes.
    std::unique_ptr<QMenu> menu(tarvikBuildProductsContextMenu(window, position));
    if (menu)
        menu->exec(window.productsTree->viewport()->mapToGlobal(position));
}

QString tarvikReportsFolderToOpen(const QString& projectFolder, const QString& catalogRunFolder)
{
    // A run folder "/p/run1" gives "/p/run1/Reports".
    return catalogRunFolder.isEmpty() ? catalogFolder(projectFolder)
                                      : QDir(catalogRunFolder).filePath(QStringLiteral("Reports"));
}

QString tarvikProductsFolderToOpen(const QString& projectFolder, const QString& catalogOutputFolder)
{
    return catalogOutputFolder.isEmpty() ? catalogFolder(projectFolder) : catalogOutputFolder;
}

QMenu* tarvikBuildReportsContextMenu(TarvikMainWindow& window, const QPoint& position)
{
    // The row only decides whether a menu appears; the entries open the same folders for whichever
    // row was hit.
    if (!window.historyTree || !window.historyTree->itemAt(position))
        return nullptr;
    auto* menu = new QMenu(&window);
    TarvikMainWindow* w = &window;
    // The folders are read when the entry is triggered, not when the menu is built.
    QObject::connect(menu->addAction(QStringLiteral("Open Reports Folder")), &QAction::triggered, menu, [w] {
        tarvikOpenWithDesktop(tarvikReportsFolderToOpen(w->projectFolderPath, w->catalogRunFolder));
    });
    QObject::connect(menu->addAction(QStringLiteral("Open Products Folder")), &QAction::triggered, menu, [w] {
        tarvikOpenWithDesktop(tarvikProductsFolderToOpen(w->projectFolderPath, w->catalogOutputFolder));
    });
    return menu;
}

void tarvikReportsContextMenu(TarvikMainWindow& window, const QPoint& position)
{
    std::unique_ptr<QMenu> menu(tarvikBuildReportsContextMenu(window, position));
    if (menu)
        menu->exec(window.historyTree->viewport()->mapToGlobal(position));
}

void tarvikRefreshReportsTree(TarvikMainWindow& window)
{
    QTreeWidget* tree = window.reportsTree;
    if (!tree)
        return;
    tree->clear();
    // With no project open the base stays empty instead of taking the folder projectFolder() would
    // return.
    const QString base = window.projectFolderPath.isEmpty() ? QString() : window.projectFolder();
    for (const QString& file : tarvikReportFiles(window.projectFolderPath, base, window.catalogRunFolder)) {
        const QFileInfo info(file);
        auto* item = new QTreeWidgetItem(tree, QStringList{info.fileName(), info.absolutePath()});
        // Stored as an absolute path, so it stays valid if the current directory changes.
        item->setData(0, Qt::UserRole, info.absoluteFilePath());
    }
}

void tarvikInstallProductPages(TarvikMainWindow& window)
{
    // Call this once per window: a second call would connect the menus again and show each twice.
    // The trees emit the signal only under the Qt::CustomContextMenu policy, which is not set
    // here.
    TarvikMainWindow* w = &window;
    if (window.productsTree)
        QObject::connect(window.productsTree, &QWidget::customContextMenuRequested, &window,
                         [w](const QPoint& position) { tarvikProductsContextMenu(*w, position); });
    if (window.historyTree)
        QObject::connect(window.historyTree, &QWidget::customContextMenuRequested, &window,
                         [w](const QPoint& position) { tarvikReportsContextMenu(*w, position); });
    window.windowCommands.insert(QStringLiteral("openProductFile"), [w] {
        if (w->productsTree)
            tarvikOpenProductFile(*w, itemPath(w->productsTree->currentItem()));
    });
    window.windowCommands.insert(QStringLiteral("refreshReportsTree"), [w] { tarvikRefreshReportsTree(*w); });
}

} // namespace tarvik
