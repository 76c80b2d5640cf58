// The Products page, the processing-history list and the Reports page
// offscreen: opening products as layers or with the desktop (a stub here),
// their context menus and the Reports list rebuilt from the report folders.

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QUrl>

#include <memory>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "runtime/gdal_registration.h"

#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"
#include "window/product_pages.h"

namespace tarvik {
namespace {

// Creates the missing parent folders and writes the text, replacing an older file. With no text
// the file is empty, which is enough where only its name and place matter. A failed open marks the
// test as failed but returns only from this helper.
void touch(const QString& path, const QByteArray& text = QByteArray())
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// Records what reaches the desktop instead of starting a program.
struct DesktopStub {
    // The opener is shared by the whole program, so it is set on construction and reset on
    // destruction. The function keeps a pointer to this stub, which therefore must not be copied.
    // The tests declare it before the window, so it outlives the window.
    QStringList opened;
    DesktopStub()
    {
        tarvikSetDesktopOpener([this](const QUrl& url) {
            opened << url.toLocalFile();
            return true;
        });
    }
    ~DesktopStub() { tarvikSetDesktopOpener({}); }
};

// Looks at the menu's own level only and compares the exact text. Callers trigger the result
// directly, so a missing entry must not be passed over.
QAction* entry(const QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

TEST(ProductPages, OpenProductByKind)
{
    QTemporaryDir dir;
    DesktopStub desktop;
    TarvikMainWindow window;
    const QString shp = dir.filePath("crowns.shp");
    {
        // Writes a real shapefile with one point. The drivers have to be registered before one is
        // looked up by name, and the dataset must be closed before the window opens the file,
        // since closing writes out what is still held back.
        ensure_gdal_registered();
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
        GDALDataset* ds = driver->Create(shp.toUtf8().constData(), 0, 0, 0, GDT_Unknown, nullptr);
        OGRLayer* layer = ds->CreateLayer("crowns", nullptr, wkbPoint, nullptr);
        OGRFeature* feature = OGRFeature::CreateFeature(layer->GetLayerDefn());
        OGRPoint point(1.0, 2.0);
        // SetGeometry copies the point, so a local one is fine. The layer does not take over the
        // feature either, which is why it is destroyed by hand.
        feature->SetGeometry(&point);
        ASSERT_EQ(layer->CreateFeature(feature), OGRERR_NONE);
        OGRFeature::DestroyFeature(feature);
        GDALClose(ds);
    }
    tarvikOpenProductFile(window, shp);
    ASSERT_EQ(window.sceneModel->vectors.size(), 1u);
    EXPECT_EQ(window.sceneModel->vectors[0].features.size(), 1u);

    const QString csv = dir.filePath("trees.csv");
    touch(csv, "a,b\n");
    tarvikOpenProductFile(window, csv);
    // The list holds the table alone, so the shapefile became a layer without going to the desktop
    // as well.
    EXPECT_EQ(desktop.opened, QStringList{csv});

    test::ModalAnswerer answer;
    // Queued before the call, because the message box for the missing file would otherwise wait
    // for an answer.
    answer.pressButton(QMessageBox::Ok);
    tarvikOpenProductFile(window, dir.filePath("gone.tif"));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Product"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("The selected product file does not exist."));
    EXPECT_TRUE(window.sceneModel->rasters.empty());
}

TEST(ProductPages, ContextMenusAndDoubleClickCommand)
{
    QTemporaryDir dir;
    DesktopStub desktop;
    TarvikMainWindow window;
    window.projectFolderPath = dir.path();
    ASSERT_NE(window.productsTree, nullptr);
    const QString csv = dir.filePath("Catalog/out/metrics.csv");
    touch(csv, "x\n");
    auto* product = new QTreeWidgetItem(window.productsTree, QStringList{"metrics.csv", "Table"});
    // The path sits in the user data of column 0. The menu, the command and the double-click all
    // find the file through it, and the row "Standalone" has none.
    product->setData(0, Qt::UserRole, csv);
    auto* group = new QTreeWidgetItem(window.productsTree, QStringList{"Standalone"});
    window.productsTree->expandAll();

    // A row without a path gets no menu at all, not an empty one.
    EXPECT_EQ(std::unique_ptr<QMenu>(tarvikBuildProductsContextMenu(
                  window, window.productsTree->visualItemRect(group).center())),
              nullptr);
    // The menu is built for a position in the tree, not for the current item, and is owned by the
    // caller.
    const std::unique_ptr<QMenu> menu(
        tarvikBuildProductsContextMenu(window, window.productsTree->visualItemRect(product).center()));
    ASSERT_NE(menu, nullptr);
    entry(*menu, QStringLiteral("Show in Folder"))->trigger();
    entry(*menu, QStringLiteral("Open / Display"))->trigger();
    EXPECT_EQ(desktop.opened, (QStringList{QFileInfo(csv).absolutePath(), csv}));

    window.productsTree->setCurrentItem(product);
    // The command has no position to go by, so it uses the current item, which has to be set
    // first.
    window.runWindowCommand(QStringLiteral("openProductFile"), QStringLiteral("Open product"));
    EXPECT_EQ(desktop.opened.size(), 3);
    // A double-click opens the item clicked, whichever was current; a group
    // row without a path opens nothing.
    window.productsTree->setCurrentItem(group);
    emit window.productsTree->itemDoubleClicked(group, 0);
    EXPECT_EQ(desktop.opened.size(), 3);
    emit window.productsTree->itemDoubleClicked(product, 0);
    // Four openings in order: the folder and the file from the menu, the file from the command,
    // and the file from the double-click. The group row added none.
    EXPECT_EQ(desktop.opened, (QStringList{QFileInfo(csv).absolutePath(), csv, csv, csv}));

    // History list: run folders when a run is prepared, else the project's Catalog.
    auto* stage = new QTreeWidgetItem(window.historyTree, QStringList{"Ground", "done"});
    const QPoint at = window.historyTree->visualItemRect(stage).center();
    desktop.opened.clear();
    {
        // No run folder is set yet, so both entries lead to the project's Catalog folder.
        const std::unique_ptr<QMenu> history(tarvikBuildReportsContextMenu(window, at));
        ASSERT_NE(history, nullptr);
        entry(*history, QStringLiteral("Open Reports Folder"))->trigger();
        entry(*history, QStringLiteral("Open Products Folder"))->trigger();
    }
    // With a run prepared the two entries part: reports come from the Reports folder inside the
    // run folder, products from the output folder.
    window.catalogRunFolder = dir.filePath("Catalog/run1");
    window.catalogOutputFolder = dir.filePath("Catalog/out");
    {
        const std::unique_ptr<QMenu> history(tarvikBuildReportsContextMenu(window, at));
        entry(*history, QStringLiteral("Open Reports Folder"))->trigger();
        entry(*history, QStringLiteral("Open Products Folder"))->trigger();
    }
    EXPECT_EQ(desktop.opened, (QStringList{dir.filePath("Catalog"), dir.filePath("Catalog"),
                                           dir.filePath("Catalog/run1/Reports"), dir.filePath("Catalog/out")}));
    // With neither a run folder nor a project folder the result is the bare relative name.
    EXPECT_EQ(tarvikReportsFolderToOpen(QString(), QString()), QStringLiteral("Catalog"));
}

TEST(ReportsPage, RefreshListsEachReportOnceAndADoubleClickOpensIt)
{
    QTemporaryDir dir;
    DesktopStub desktop;
    TarvikMainWindow window;
    window.projectFolderPath = dir.path();
    window.catalogRunFolder = dir.filePath("Catalog/run1");
    // Three files but two expected rows: r.html and flow.pdf lie in Reports folders, while x.html
    // lies directly in TarvikFlow and is not listed.
    touch(dir.filePath("Catalog/run1/Reports/r.html"));
    touch(dir.filePath("TarvikFlow/x.html"));
    touch(dir.filePath("TarvikFlow/Reports/flow.pdf"));
    // The page's own button.
    QPushButton* refresh = nullptr;
    // The button is found by its label and clicked, so its connection to the refresh is tested
    // along with the refresh.
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Refresh Reports"))
            refresh = button;
    ASSERT_NE(refresh, nullptr);
    refresh->click();
    ASSERT_EQ(window.reportsTree->topLevelItemCount(), 2);
    QStringList names;
    for (int i = 0; i < 2; ++i)
        names << window.reportsTree->topLevelItem(i)->text(0);
    // Sorted first, because the order of the rows is not part of what is tested.
    names.sort();
    EXPECT_EQ(names, (QStringList{"flow.pdf", "r.html"}));
    const QTreeWidgetItem* item = window.reportsTree->topLevelItem(0);
    // Column 0 shows the file name and column 1 its folder. Joined, they must give the stored path
    // that a double-click opens.
    EXPECT_EQ(item->data(0, Qt::UserRole).toString(), QDir(item->text(1)).filePath(item->text(0)));

    // A double-click hands the report to the desktop's default application;
    // a row without a path opens nothing.
    emit window.reportsTree->itemDoubleClicked(window.reportsTree->topLevelItem(1), 0);
    EXPECT_EQ(desktop.opened, QStringList{window.reportsTree->topLevelItem(1)->data(0, Qt::UserRole).toString()});
    auto* bare = new QTreeWidgetItem(window.reportsTree, QStringList{"note"});
    emit window.reportsTree->itemDoubleClicked(bare, 0);
    EXPECT_EQ(desktop.opened.size(), 1);
}

} // namespace
} // namespace tarvik
