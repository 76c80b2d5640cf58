// The 3DEP download dialog: opening, defaults and hooks, the area controls,
// the lists and summaries, the files window, Find data and a tiled download
// end to end against the EPT fixture on a fake server on 127.0.0.1.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <memory>

#include <gdal.h>
#include <ogr_spatialref.h>

#include "app/tarvik_application.h"
#include "catalog/catalog_pipeline.h"
#include "cli/catalog_pipeline_tool.h"
#include "download/ept_fixture_test.h"
#include "download/usgs3dep_dialog_texts.h"
#include "download/usgs3dep_plan.h"
#include "download_ui/usgs3dep_dialog.h"
#include "download_ui/usgs3dep_map_view.h"
#include "pointcloud/las/las_reader.h"
#include "scene/scene_model.h"
#include "views/map_canvas.h"
#include "support/fake_http_server.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Nothing of a dialog test reaches beyond this computer: the basemap goes to a
// closed port and the coverage list to the test's server (or a closed port).
void keepRequestsLocal(const QString& coverage = QStringLiteral("http://127.0.0.1:9/none.geojson"))
{
    QSettings settings;
    settings.setValue(QStringLiteral("usgs3dep/basemapUrl"), QStringLiteral("http://127.0.0.1:9/"));
    settings.setValue(QStringLiteral("usgs3dep/placeSearchUrl"), QStringLiteral("http://127.0.0.1:9/"));
    // Addresses written earlier are kept, so a fixture with a coverage list of its own has to set
    // them before calling this function. Otherwise all three mirrors get the same address, and
    // falling back from one to the next cannot leave the computer.
    if (!settings.contains(QStringLiteral("usgs3dep/coverageMirror1")))
        for (int i = 1; i <= 3; ++i)
            settings.setValue(QStringLiteral("usgs3dep/coverageMirror%1").arg(i), coverage);
}

// Goes through the call that the program uses. When a dialog is already open the same one comes
// back, and the window's pointer becomes null once that dialog is deleted.
Usgs3depDialog* openDialog(TarvikMainWindow& window)
{
    tarvikShowUsgs3depDialog(window);
    return static_cast<Usgs3depDialog*>(window.usgs3depDialogPointer.data());
}

// Entries of one project differ by their date, which is also part of the title and the URL. The
// box is the same for all of them.
Usgs3depTile entry(const QString& project, const QString& date, qint64 size)
{
    Usgs3depTile e;
    e.project = project;
    e.title = QStringLiteral("USGS Lidar Point Cloud ") + project + QLatin1Char(' ') + date;
    e.publicationDate = date;
    e.url = QStringLiteral("https://files.example.test/%1/LAZ/%2.laz").arg(project, date);
    e.sizeBytes = size;
    e.west = -100.0;
    e.south = 40.0;
    e.east = -99.9;
    e.north = 40.1;
    return e;
}

// Each test starts without datasets in memory or on disk, so a list loaded by an earlier test
// cannot appear in the dialog.
class Usgs3depDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        usgs3depResetDatasets();
        QFile::remove(usgs3depDatasetCachePath());
        keepRequestsLocal();
    }
    void TearDown() override
    {
        // A test may have closed the dialog already, hence the check. Otherwise it is deleted
        // here, while the window it works with still exists.
        if (window.usgs3depDialogPointer)
            delete window.usgs3depDialogPointer.data();
        // Clears the whole group, mirror addresses included; left in place, they would make
        // keepRequestsLocal skip its own in the next test.
        QSettings().remove(QStringLiteral("usgs3dep"));
        usgs3depResetDatasets();
    }
    TarvikMainWindow window;
};

TEST_F(Usgs3depDialogTest, OpensOnceWithItsDefaultsAndHooks)
{
    // The toolbar's "3DEP LiDAR" runs the window command.
    tarvikInstallUsgs3depDialog(window);
    window.runWindowCommand(QStringLiteral("show3depDialog"), QStringLiteral("3DEP LiDAR"));
    auto* dialog = static_cast<Usgs3depDialog*>(window.usgs3depDialogPointer.data());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(openDialog(window), dialog);
    int dialogs = 0;
    // Comparing the pointers does not show whether a second dialog was made and left behind, so
    // the window's children are counted too.
    for (QDialog* child : window.findChildren<QDialog*>())
        dialogs += child->objectName() == QStringLiteral("Usgs3depDialog") ? 1 : 0;
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(dialog->objectName(), QStringLiteral("Usgs3depDialog"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Download USGS 3DEP LiDAR"));
    EXPECT_EQ(dialog->size(), QSize(1000, 960));
    // Widgets are looked up by object name, so renaming one breaks this list and any other lookup
    // by that name.
    for (const char* name :
         {"Usgs3depMap", "Usgs3depWest", "Usgs3depSouth", "Usgs3depEast", "Usgs3depNorth", "Usgs3depFromData",
          "Usgs3depFromView", "Usgs3depFromDraw", "Usgs3depFromLayer", "Usgs3depCoverage", "Usgs3depSearch",
          "Usgs3depAreaNote", "Usgs3depLargeArea", "Usgs3depSource", "Usgs3depDensity", "Usgs3depRecent",
          "Usgs3depTiled", "Usgs3depTileSize", "Usgs3depTileSuggest", "Usgs3depTileBuffer", "Usgs3depTileAlpha",
          "Usgs3depTilePlan", "Usgs3depProject", "Usgs3depExpandTables", "Usgs3depTable", "Usgs3depTileTable",
          "Usgs3depFolder", "Usgs3depAddLayers", "Usgs3depSummary", "Usgs3depProgress", "Usgs3depStatus",
          "Usgs3depDownload", "Usgs3depCancel"})
        EXPECT_NE(dialog->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_EQ(dialog->source->currentIndex(), 0);
    EXPECT_EQ(dialog->density->currentIndex(), 0);
    EXPECT_TRUE(dialog->recent->isChecked());
    EXPECT_FALSE(dialog->tiled->isChecked());
    EXPECT_EQ(dialog->tileSize->value(), 1000);
    EXPECT_EQ(dialog->tileSize->minimum(), 10);
    EXPECT_EQ(dialog->tileSize->maximum(), 20000);
    EXPECT_EQ(dialog->buffer->value(), 0);
    EXPECT_EQ(dialog->tileFill->value(), 60);
    EXPECT_EQ(dialog->folder->text(), QDir(window.projectFolder()).filePath(QStringLiteral("Data/3DEP")));
    EXPECT_FALSE(dialog->cancel->isEnabled());
    EXPECT_EQ(dialog->areaNote->text(), QStringLiteral("The project has no CRS: type the longitude/latitude box, or set "
                                                       "File > Project CRS... to fill it from the map."));
    // The window reaches the dialog through these hooks. They are checked again after closing,
    // because a hook left set would call into a deleted dialog.
    EXPECT_TRUE(window.usgs3depRefreshHook && window.usgs3depCancelHook && window.usgs3depStatusHook &&
                window.usgs3depProgressHook && window.usgs3depAreaHook);
    // The coverage list cannot be had here: the map and the status say so.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return dialog->status->text().startsWith(QStringLiteral("The 3DEP coverage could not be loaded: ")); },
        20000))
        << dialog->status->text().toStdString();
    EXPECT_TRUE(dialog->map->statusText.startsWith(
        QStringLiteral("The 3DEP coverage list could not be loaded from this computer.\n\n")));
    test::saveArtefact(dialog->grab().toImage(), QStringLiteral("usgs3dep_dialog"));

    // The dialog is deleted through the event loop and not inside close(), so the pointer becomes
    // null only once events have been processed.
    dialog->close();
    ASSERT_TRUE(test::processEventsUntil([&] { return window.usgs3depDialogPointer.isNull(); }));
    EXPECT_FALSE(window.usgs3depRefreshHook || window.usgs3depCancelHook || window.usgs3depStatusHook ||
                 window.usgs3depProgressHook || window.usgs3depAreaHook);
}

TEST_F(Usgs3depDialogTest, SourceAndAreaControls)
{
    Usgs3depDialog* dialog = openDialog(window);
    // Tiles, density and "most recent" do not apply to the second source, so they are switched
    // off. Going back makes them available again, but tiling stays unticked.
    dialog->source->setCurrentIndex(1);
    EXPECT_FALSE(dialog->tiled->isEnabled());
    EXPECT_FALSE(dialog->tiled->isChecked());
    EXPECT_FALSE(dialog->density->isEnabled());
    EXPECT_FALSE(dialog->recent->isEnabled());
    dialog->source->setCurrentIndex(0);
    EXPECT_TRUE(dialog->tiled->isEnabled() && dialog->density->isEnabled() && dialog->recent->isEnabled());
    EXPECT_FALSE(dialog->tiled->isChecked());

    // A typed value after an area from a layer drops its polygons.
    window.usgs3depAreaPolygons = {{{-82.0, 29.0}, {-81.9, 29.0}, {-81.9, 29.1}}};
    // setValue sends the same change signal as typing, so this stands for a user's edit.
    dialog->west->setValue(-82.5);
    EXPECT_TRUE(window.usgs3depAreaPolygons.empty());
    EXPECT_EQ(dialog->areaNote->text(), QStringLiteral("Area: the box as typed."));
    // A box written by the program keeps them.
    window.usgs3depAreaPolygons = {{{-82.0, 29.0}, {-81.9, 29.0}, {-81.9, 29.1}}};
    // Writing a box changes the same fields that a user edits. The dialog has to tell the two
    // apart, or its own writing would throw away the polygons that the box came from.
    window.usgs3depAreaHook(-82.6, 29.4, -82.2, 29.8, QStringLiteral("the 1 polygon(s) of stands"));
    EXPECT_EQ(window.usgs3depAreaPolygons.size(), 1u);
    EXPECT_EQ(dialog->areaNote->text(), QStringLiteral("Area: the 1 polygon(s) of stands."));
    EXPECT_TRUE(dialog->map->hasArea);
    EXPECT_FALSE(dialog->search->styleSheet().isEmpty());

    // The window has no project CRS at this point, so the button can only explain itself; the box
    // set before stays as it was.
    dialog->fromView->click();
    EXPECT_EQ(dialog->areaNote->text(),
              QStringLiteral("The project has no coordinate reference system, so the area cannot be converted to "
                             "longitude/latitude. Set File > Project CRS..., or type the longitude/latitude box."));
    EXPECT_DOUBLE_EQ(dialog->west->value(), -82.6);

    // A map box in UTM 17N becomes longitude/latitude.
    window.projectCrs = QStringLiteral("EPSG:26917");
    // A square of 500 m in the project's CRS. The tolerance of 3e-5 degrees on its west side is
    // about 3 m at this latitude.
    dialog->showArea(370000.0, 3270000.0, 370500.0, 3270500.0, QStringLiteral("the test box"));
    EXPECT_NEAR(dialog->west->value(), -82.3419033, 3e-5);
    EXPECT_EQ(dialog->areaNote->text(), QStringLiteral("Area: the test box."));
    // Filled with known values so that the failed conversion can be seen to leave the output
    // alone.
    std::array<double, 4> untouched{1, 2, 3, 4};
    QString error;
    // A box far outside the zone's domain: no sample converts.
    EXPECT_FALSE(window.usgs3depAreaToLonLat(5.0e7, 3270000.0, 9.0e7, 3270500.0, untouched, &error));
    EXPECT_EQ(error, QStringLiteral("The area could not be converted to longitude/latitude with EPSG:26917."));
    EXPECT_EQ(untouched, (std::array<double, 4>{1, 2, 3, 4}));

    // Clearing the map drawing clears the area.
    dialog->map->clearButton->click();
    EXPECT_EQ(dialog->west->value(), 0.0);
    EXPECT_FALSE(dialog->map->hasArea);
    EXPECT_TRUE(dialog->areaNote->text().startsWith(QStringLiteral("Everything drawn on the map was cleared")));

    // A polygon drawn on the 3DEP map becomes the area.
    dialog->map->onAreaPolygon({{-82.5, 29.5}, {-82.4, 29.5}, {-82.45, 29.6}});
    EXPECT_EQ(window.usgs3depAreaName, QStringLiteral("the polygon drawn on the 3DEP map"));
    // The form shows the box around the polygon, and its north side is the highest corner, 29.6.
    EXPECT_DOUBLE_EQ(dialog->north->value(), 29.6);
    EXPECT_TRUE(dialog->areaNote->text().startsWith(QStringLiteral("Area: the polygon drawn on the 3DEP map (3 corners)")));
}

TEST_F(Usgs3depDialogTest, DrawingOnThe2dMapTakesTheNextShapeAndGivesTheMapItsCallbackBack)
{
    ASSERT_NE(window.mapCanvas, nullptr);
    window.projectCrs = QStringLiteral("EPSG:26917");
    int ownCalls = 0;
    // Stands for the map's own handling. The counter shows both that the dialog still passes the
    // call on while it waits for a shape and that this handler is back afterwards.
    window.mapCanvas->onClipGeometryAdded = [&ownCalls] { ++ownCalls; };
    Usgs3depDialog* dialog = openDialog(window);
    dialog->fromDraw->click();
    EXPECT_EQ(dialog->areaNote->text(), QStringLiteral("Click two opposite corners of the area on the 2D map."));
    // The canvas would store the corners and then call its callback. The test does both by hand in
    // that order, since the dialog reads the corners during the call.
    window.mapCanvas->clipPolygonPoints = {{370000.0, 3270000.0}, {370500.0, 3270000.0}, {370500.0, 3270500.0},
                                           {370000.0, 3270500.0}};
    window.mapCanvas->onClipGeometryAdded();
    EXPECT_EQ(ownCalls, 1);
    EXPECT_EQ(dialog->areaNote->text(), QStringLiteral("Area: the rectangle drawn on the 2D map."));
    EXPECT_NEAR(dialog->west->value(), -82.3419033, 3e-5);
    // The map's own handling is back: the next shape is no longer the area.
    window.mapCanvas->clipPolygonPoints = {{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}};
    // The triangle around the origin would move the west side far away if the dialog were still
    // listening.
    window.mapCanvas->onClipGeometryAdded();
    EXPECT_EQ(ownCalls, 2);
    EXPECT_NEAR(dialog->west->value(), -82.3419033, 3e-5);
}

TEST_F(Usgs3depDialogTest, TheMapWindowTakesTheMapAndGivesItBack)
{
    Usgs3depDialog* dialog = openDialog(window);
    StandardDialogButtonsFilter filter;
    // The filter covers the whole application, so it is in place only around the click that
    // creates the window. The map window must come through it without a minimise button.
    qApp->installEventFilter(&filter);
    dialog->map->expandButton->click();
    qApp->removeEventFilter(&filter);
    ASSERT_FALSE(dialog->mapWindow.isNull());
    EXPECT_EQ(dialog->mapWindow->objectName(), QStringLiteral("Usgs3depMapWindow"));
    // The map widget itself moves and is not copied; window() tells which top-level window holds
    // it now.
    EXPECT_EQ(dialog->map->window(), dialog->mapWindow.data());
    EXPECT_EQ(dialog->map->expandButton->text(), QStringLiteral("Back to the form"));
    EXPECT_FALSE(dialog->mapWindow->windowFlags() & Qt::WindowMinimizeButtonHint);
    dialog->map->expandButton->click();
    // The map window goes away through the event loop. The map has to be back in the dialog before
    // that, or it would be deleted together with its parent.
    ASSERT_TRUE(test::processEventsUntil([&] { return dialog->mapWindow.isNull(); }));
    EXPECT_EQ(dialog->map->window(), dialog);
    EXPECT_EQ(dialog->map->expandButton->text(), QStringLiteral("Expand map"));
}

TEST_F(Usgs3depDialogTest, ReturnInThePlaceFieldOrTheTileSizeDoesNotStartASearch)
{
    Usgs3depDialog* dialog = openDialog(window);
    // The failed coverage load writes to the status line at a time of its own, so it has to be
    // over before the marker text is set below.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return dialog->status->text().startsWith(QStringLiteral("The 3DEP coverage could not be loaded")); },
        20000));
    dialog->status->setText(QStringLiteral("untouched"));
    dialog->map->searchEdit->setText(QStringLiteral("Gainesville, Florida"));
    // In a dialog, Return in a line edit also presses the default button unless the key is taken
    // before it gets there.
    QTest::keyClick(dialog->map->searchEdit, Qt::Key_Return);
    EXPECT_TRUE(dialog->map->statusLine.startsWith(QStringLiteral("The place could not be looked up (")))
        << dialog->map->statusLine.toStdString();
    // Find data, the dialog's default button, did not run as well.
    EXPECT_EQ(dialog->status->text(), QStringLiteral("untouched"));
    // Return in the tile size commits the size only.
    dialog->tileSize->setEnabled(true);
    // A disabled widget takes neither focus nor keys, so the size box has to be enabled first.
    dialog->tileSize->setFocus();
    // With the old text selected, the typed 500 replaces it instead of being inserted into 1000.
    dialog->tileSize->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(dialog->tileSize, QStringLiteral("500"));
    QTest::keyClick(dialog->tileSize, Qt::Key_Return);
    EXPECT_EQ(dialog->tileSize->value(), 500);
    EXPECT_TRUE(dialog->tileSizeChosen);
    EXPECT_EQ(dialog->status->text(), QStringLiteral("untouched"));
    // Return elsewhere in the dialog is Find data.
    QTest::keyClick(dialog, Qt::Key_Return);
    // The box is still all zeros, so the search stops at its first check; the message proves that
    // it ran without any request being needed.
    EXPECT_EQ(dialog->status->text(),
              QStringLiteral("The box is empty: West must be less than East and South less than North."));
}

TEST_F(Usgs3depDialogTest, ListsSummariesAndTicks)
{
    // Set before the dialog opens, which fills its lists from the window. The latest date of
    // project A is neither its first nor its last, so the label must look for the maximum. The
    // first two sizes add up to exactly 2,000,000,000 bytes.
    window.usgs3depEntries = {entry(QStringLiteral("A"), QStringLiteral("2019-05-01"), 1234567890),
                              entry(QStringLiteral("A"), QStringLiteral("2021-02-03"), 765432110),
                              entry(QStringLiteral("A"), QStringLiteral("2020-07-08"), 100),
                              entry(QStringLiteral("B"), QStringLiteral("2018-01-01"), 100)};
    Usgs3depDialog* dialog = openDialog(window);
    ASSERT_EQ(dialog->project->count(), 3);
    EXPECT_EQ(dialog->project->itemText(0), QStringLiteral("All projects (4 tiles)"));
    EXPECT_EQ(dialog->project->itemText(1), QStringLiteral("A - 3 tile(s), published 2021-02-03"));
    EXPECT_EQ(dialog->project->itemText(2), QStringLiteral("B - 1 tile(s), published 2018-01-01"));
    EXPECT_EQ(dialog->datasetTable->rowCount(), 4);
    EXPECT_EQ(dialog->map->fileTileCount(), 4);

    // Project B: its row ticks the fourth entry.
    dialog->project->setCurrentIndex(2);
    // With a project chosen the table has rows for that project alone, so row 0 stands for entry
    // 3. A tick has to go by the entry behind the row and not by the row number.
    ASSERT_EQ(dialog->datasetTable->rowCount(), 1);
    dialog->datasetTable->item(0, 0)->setCheckState(Qt::Checked);
    EXPECT_TRUE(window.usgs3depEntries[3].selected);
    EXPECT_FALSE(window.usgs3depEntries[0].selected);

    // Ticking one of the selected rows ticks them all.
    dialog->project->setCurrentIndex(0);
    dialog->datasetTable->selectAll();
    dialog->datasetTable->item(1, 0)->setCheckState(Qt::Checked);
    for (const Usgs3depTile& e : window.usgs3depEntries)
        EXPECT_TRUE(e.selected);
    // With the rows still selected, unticking one would untick all of them, as ticking did above.
    dialog->datasetTable->clearSelection();
    dialog->datasetTable->item(2, 0)->setCheckState(Qt::Unchecked);
    dialog->datasetTable->item(3, 0)->setCheckState(Qt::Unchecked);
    // The free space depends on the computer, so only the end of that part is compared. The first
    // part is exact: entries 0 and 1 are left, 2.00 GB counted in units of 10^9 bytes.
    const QString free = dialog->summary->text().section(QStringLiteral("; "), 1);
    EXPECT_TRUE(dialog->summary->text().startsWith(QStringLiteral("2 of 4 tile(s) selected, 2.00 GB to download; ")))
        << dialog->summary->text().toStdString();
    EXPECT_TRUE(free.endsWith(QStringLiteral(" GB free on the disk.")));

    // The map's file boxes click their entries.
    dialog->map->onFileTileClicked(0);
    // The click turns the tick round, and this entry was still ticked from the steps above.
    EXPECT_FALSE(window.usgs3depEntries[0].selected);
    dialog->map->onFileTileClicked(99); // ignored

    // A plan of 10 tiles with 3 ticked shows 3 rows after a refill.
    Usgs3depPlan& plan = window.usgs3depPlan;
    plan.sources.resize(1);
    plan.tiles.resize(10);
    for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
        plan.tiles[i].name = QStringLiteral("t%1").arg(i);
        plan.tiles[i].selected = i < 3;
        plan.tiles[i].estimatedPoints = 1e6;
    }
    // Signals are blocked so that ticking the box cannot set off the dialog's own planning and
    // replace the plan made here; the table is then filled by a direct call.
    dialog->tiled->blockSignals(true);
    dialog->tiled->setChecked(true);
    dialog->tiled->blockSignals(false);
    dialog->fillTileTable();
    int shown = 0;
    // Counts the rows that can be seen and not rowCount(), because tiles left out may stay in the
    // table as hidden rows.
    for (int r = 0; r < dialog->tileTable->rowCount(); ++r)
        shown += dialog->tileTable->isRowHidden(r) ? 0 : 1;
    EXPECT_EQ(shown, 3);
    EXPECT_EQ(dialog->tileTable->item(0, 1)->toolTip(), QStringLiteral("Estimate from the octree"));
    // The tick has to reach two places, the plan in the window and the tile list that the map
    // draws from; both are checked.
    dialog->tileTable->item(1, 0)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(plan.tiles[1].selected);
    EXPECT_EQ(dialog->map->planTiles.size(), 10u);
    EXPECT_FALSE(dialog->map->planTiles[1].selected);
    // Three tiles were ticked and one was taken away, so 2 x 1e6 points are left. The plan has no
    // tile size or CRS set, hence "0 m in" followed by two spaces.
    EXPECT_TRUE(dialog->planLabel->text().startsWith(QStringLiteral("10 tile(s) of 0 m in  hold data in the area; 2 "
                                                                    "selected, about 2.0 million points")))
        << dialog->planLabel->text().toStdString();

    // "Expand tables..." moves both lists into their own window and back.
    // The program's dialog filter, which gives dialogs a minimise button,
    // leaves that window without one.
    StandardDialogButtonsFilter filter;
    qApp->installEventFilter(&filter);
    dialog->expandTables->click();
    qApp->removeEventFilter(&filter);
    auto* files = dialog->findChild<QDialog*>(QStringLiteral("Usgs3depTablesWindow"));
    ASSERT_NE(files, nullptr);
    EXPECT_TRUE(files->isVisible());
    EXPECT_FALSE(files->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(files->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(files->windowTitle(), QStringLiteral("3DEP LiDAR - files"));
    EXPECT_TRUE(files->isAncestorOf(dialog->datasetTable));
    EXPECT_TRUE(files->isAncestorOf(dialog->tileTable));
    // Closes the window the way Esc does. The tables must be moved out before it is deleted,
    // because a widget is deleted together with its parent.
    files->reject();
    ASSERT_TRUE(test::processEventsUntil([&] { return dialog->tablesWindow.isNull(); }));
    EXPECT_EQ(dialog->datasetTable->window(), dialog);
    EXPECT_EQ(dialog->tileTable->window(), dialog);
}

TEST(Usgs3depDialogTexts, SummariesAndOutcomes)
{
    // The buffer figure follows from the areas: a 500 m tile with 50 m on each side is 600 m wide,
    // and 600 x 600 / (500 x 500) = 1.44, so 44% more points. The tile already downloaded still
    // counts as selected and in the total of 4.0 million.
    Usgs3depPlan plan;
    plan.crs = QStringLiteral("EPSG:32612");
    plan.tileSize = 500.0;
    plan.buffer = 50.0;
    plan.sources.resize(1);
    plan.sources[0].tileFolder = QStringLiteral("/data/3DEP/A/tiles_500m_buffer50m");
    plan.tiles.resize(2);
    plan.tiles[0].estimatedPoints = 3e6;
    plan.tiles[1].estimatedPoints = 1e6;
    plan.tiles[1].status = 2;
    EXPECT_EQ(usgs3depPlanSummary(plan, true),
              QStringLiteral("2 tile(s) of 500 m in EPSG:32612 hold data in the area; 2 selected, about 4.0 million "
                             "points (3.0 million in the largest); the 50 m buffer adds about 44% points. 1 already "
                             "downloaded. Folder: /data/3DEP/A/tiles_500m_buffer50m. Click a tile on the 3DEP map, or "
                             "untick it in the list, to leave it out."));
    // With tiling switched off there is nothing to sum up, so the text is empty whatever the plan
    // holds.
    EXPECT_TRUE(usgs3depPlanSummary(plan, false).isEmpty());
    plan.tiles.clear();
    EXPECT_EQ(usgs3depPlanSummary(plan, true),
              QStringLiteral("No tile holds data in the area: make the tiles smaller or check the area."));

    std::vector<Usgs3depTile> found(2);
    found[0].cloud = found[1].cloud = true;
    // The limit is inclusive: exactly 50 million points may still go without tiles, and one more
    // needs them. The second dataset adds 0 to the total.
    found[0].pointsInArea = 50000000;
    EXPECT_FALSE(usgs3depNeedsTiles(found));
    found[0].pointsInArea = 50000001;
    EXPECT_TRUE(usgs3depNeedsTiles(found));
    EXPECT_TRUE(usgs3depCloudFoundText(found, true)
                    .startsWith(QStringLiteral("2 3DEP dataset(s) on AWS cover the area, about 50.00 million points")));
    EXPECT_EQ(usgs3depSearchLogLine(found, {-104.5, 39.75, -104.25, 40.0}, QString()),
              QStringLiteral("USGS 3DEP: 2 tile(s) for the box W -104.50000 S 39.75000 E -104.25000 N 40.00000"));
    EXPECT_EQ(usgs3depSelectionSummary({}, 1e9), QStringLiteral("No tiles listed yet: set the area and click Find data."));
    EXPECT_DOUBLE_EQ(usgs3depSpacingForDensity(2), 0.7);
    EXPECT_DOUBLE_EQ(usgs3depSpacingForDensity(7), 0.7);
    // 50 x 50 km at the equator is exactly... not more than 2500 km2 only below it.
    EXPECT_TRUE(usgs3depLargeAreaText({0.0, 0.0, 0.1, 0.1}, 1e6, 1e12).isEmpty());
    // One degree at the equator is about 111 km, so this box has over 12,000 km2 and passes the
    // limit of 2500, while 0.1 degree gives about 11 x 11 km. The last case keeps the small box
    // and brings out the note through the second argument alone.
    EXPECT_TRUE(usgs3depLargeAreaText({0.0, 0.0, 1.0, 1.0}, 1e6, 1e12).startsWith(QStringLiteral("Large area: about 111 x 111 km")));
    EXPECT_FALSE(usgs3depLargeAreaText({0.0, 0.0, 0.1, 0.1}, 2.1e9, 1e12).isEmpty());
}

// Find data and a tiled download, from the dialog's own buttons.
class Usgs3depDialogEndToEnd : public EptFixtureTest {
protected:
    void SetUp() override
    {
        EptFixtureTest::SetUp();
        if (IsSkipped())
            return;
        // Comes before keepRequestsLocal, which leaves mirror addresses alone when they are
        // already set.
        useCoverage({featureA()});
        keepRequestsLocal();
    }
    void TearDown() override
    {
        // The dialog goes first, while the window and the base fixture it works against are still
        // in place.
        if (window.usgs3depDialogPointer)
            delete window.usgs3depDialogPointer.data();
        EptFixtureTest::TearDown();
    }
    TarvikMainWindow window;
    test::TempDir out;
};

TEST_F(Usgs3depDialogEndToEnd, FindDataThenATiledDownload)
{
    Usgs3depDialog* dialog = openDialog(window);
    // The coverage outlines load in the background, so the test waits until the map has them
    // before it searches.
    ASSERT_TRUE(test::processEventsUntil([&] { return dialog->map->tileCount() > 0; }, 20000))
        << dialog->status->text().toStdString();
    dialog->folder->setText(QString::fromStdString(out.path().string()));
    QStringList log;
    window.logListener = [&log](const QString& line) { log << line; };

    // An empty box is refused before any request.
    const int before = static_cast<int>(server_.paths.size());
    dialog->search->click();
    EXPECT_EQ(dialog->status->text(),
              QStringLiteral("The box is empty: West must be less than East and South less than North."));
    // Compares the number of requests before and after the click, as the message alone would not
    // show that nothing was sent.
    EXPECT_EQ(static_cast<int>(server_.paths.size()), before);

    const std::array<double, 4> area = outlineBox();
    dialog->setBox(area);
    // Marks the 60 m as the user's own choice, so that a suggested size does not take its place.
    // The signals are blocked because the flag is set here directly and the plan comes from the
    // search below.
    dialog->tileSizeChosen = true;
    dialog->tileSize->blockSignals(true);
    dialog->tileSize->setValue(60);
    dialog->tileSize->blockSignals(false);
    // Ticked before the search, so that finding the dataset also lays out the tiles that are
    // checked further down.
    dialog->tiled->setChecked(true);
    // The search is finished when click() returns, so its results can be checked without waiting.
    dialog->search->click();
    ASSERT_EQ(window.usgs3depEntries.size(), 1u);
    EXPECT_TRUE(window.usgs3depEntries[0].selected);
    EXPECT_TRUE(dialog->status->text().startsWith(QStringLiteral("1 3DEP dataset(s) on AWS cover the area, about ")))
        << dialog->status->text().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("USGS 3DEP: 1 tile(s) for the box W %1 S %2 E %3 N %4")
                                 .arg(area[0], 0, 'f', 5)
                                 .arg(area[1], 0, 'f', 5)
                                 .arg(area[2], 0, 'f', 5)
                                 .arg(area[3], 0, 'f', 5)));
    ASSERT_FALSE(window.usgs3depPlan.tiles.empty()) << dialog->planLabel->text().toStdString();
    EXPECT_EQ(dialog->tileTable->rowCount(), static_cast<int>(window.usgs3depPlan.tiles.size()));
    EXPECT_TRUE(dialog->tileTable->isVisibleTo(dialog));

    // The answerer has to exist before the download starts, because the offer at the end is a
    // modal box and would otherwise wait for a person. The reject role is its "not now" button.
    test::ModalAnswerer answers(30000);
    answers.pressRole(QDialogButtonBox::RejectRole);
    dialog->download->click();
    // Nothing is pending only after the box has been shown and answered, so this waits for the
    // whole download and its closing offer.
    ASSERT_TRUE(test::processEventsUntil([&] { return answers.pending() == 0; }, 60000))
        << dialog->status->text().toStdString();
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, QStringLiteral("USGS 3DEP LiDAR"));
    // No data are loaded in this window, so the box offers to show the files and has nothing to
    // replace.
    EXPECT_TRUE(answers.seen()[0].buttons.contains(QStringLiteral("Show them")));
    EXPECT_FALSE(answers.seen()[0].buttons.contains(QStringLiteral("Replace")));
    EXPECT_TRUE(dialog->status->text().contains(QStringLiteral("and the tile index DatasetA_2020_tile_index.shp. Open "
                                                               "them in Catalog with \"Use the source files as tiles\".")))
        << dialog->status->text().toStdString();
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("3DEP: the downloaded files were not added to the display; they "
                                                     "are in ")));
    qint64 written = 0;
    int done = 0;
    for (const Usgs3depPlanTile& tile : window.usgs3depPlan.tiles) {
        // A finished run leaves no tile pending or failed: each one is either done or without
        // points.
        EXPECT_TRUE(tile.status == 2 || tile.status == 4) << tile.name.toStdString();
        if (tile.status != 2)
            continue;
        ++done;
        las::LasReader reader;
        ASSERT_TRUE(reader.open_reader(tile.file.toStdString())) << reader.get_error();
        EXPECT_EQ(static_cast<qint64>(reader.point_count()), tile.points);
        written += tile.points;
    }
    EXPECT_GE(done, 2);
    // The area is the data's own box: at most a point on its far edges is left to no tile.
    EXPECT_LE(written, static_cast<qint64>(fixture_->points.size()));
    EXPECT_GE(written, static_cast<qint64>(fixture_->points.size()) - 5);
    const QString tileFolder = window.usgs3depPlan.sources[0].tileFolder;
    EXPECT_TRUE(QFileInfo::exists(tileFolder + QStringLiteral("/DatasetA_2020_tiles_3DEP_summary.txt")));
    EXPECT_TRUE(QFileInfo::exists(tileFolder + QStringLiteral("/.tarvik_3dep_area")));
    EXPECT_TRUE(dialog->download->isEnabled());
    EXPECT_FALSE(dialog->cancel->isEnabled());

    // The tiles are Catalog's source tiles as they stand: a DTM run over the
    // folder merges them in the tiles' CRS.
    CatalogTerrainPipelineOptions catalog;
    // The defaults come first, since set later they could overwrite the values chosen below.
    catalog.apply_command_line_defaults();
    catalog.input_dir = tileFolder.toStdString();
    catalog.output_dir = out.path() / "catalog";
    catalog.products = "dtm";
    catalog.buffer = 10.0;
    catalog.workers = 1;
    catalog.threads = 2;
    // Runs in this process and blocks until the merged terrain model has been written.
    ASSERT_EQ(run_catalog_terrain_pipeline_cli(catalog), 0);
    const std::filesystem::path dtm = catalog_merged_dtm_path(catalog);
    ASSERT_TRUE(std::filesystem::exists(dtm)) << dtm;
    GDALDatasetH raster = GDALOpen(dtm.string().c_str(), GA_ReadOnly);
    ASSERT_NE(raster, nullptr);
    OGRSpatialReference dtmCrs;
    // The returned text belongs to the dataset, so it has to be read into dtmCrs before GDALClose.
    dtmCrs.importFromWkt(GDALGetProjectionRef(raster));
    GDALClose(raster);
    EXPECT_STREQ(dtmCrs.GetAuthorityCode(nullptr), "32612");
}

TEST_F(Usgs3depDialogEndToEnd, ShowCoverageLooksAroundTheBox)
{
    Usgs3depDialog* dialog = openDialog(window);
    // The 2D map needs a project CRS to place outlines given in longitude and latitude.
    window.projectCrs = QStringLiteral("EPSG:26912");
    // A box one box-width east of the data: only the grown box meets it.
    const std::array<double, 4> data = outlineBox();
    const double w = data[2] - data[0];
    // The box is as wide as the data and begins 0.2 of that width east of them. The second box
    // begins 1.2 widths away, which the growth of the box must no longer reach.
    dialog->setBox({data[2] + 0.2 * w, data[1], data[2] + 1.2 * w, data[3]});
    dialog->coverage->click();
    EXPECT_EQ(dialog->status->text(),
              QStringLiteral("1 3DEP dataset(s) around the area are shown on the 2D map, coloured by year; their "
                             "names, years and sizes are in the layer's attribute table."));
    dialog->setBox({data[2] + 1.2 * w, data[1], data[2] + 2.2 * w, data[3]});
    dialog->coverage->click();
    EXPECT_EQ(dialog->status->text(), QStringLiteral("No 3DEP dataset on AWS covers this region."));
}

TEST_F(Usgs3depDialogTest, TheOfferRecommendsReplacingDataOfAnotherArea)
{
    const std::filesystem::path a = test::shared_data_file("MixedConifer.laz");
    const std::filesystem::path b = test::shared_data_file("Megaplot.laz");
    if (a.empty() || b.empty())
        GTEST_SKIP() << "sample data files not found (../shared/data is absent)";
    // The copies put both files into one folder that belongs to the test, the folder named in the
    // last log line.
    test::TempDir copies;
    std::filesystem::copy_file(a, copies.path() / "MixedConifer.laz");
    std::filesystem::copy_file(b, copies.path() / "Megaplot.laz");
    const QString loadedFile = QString::fromStdString((copies.path() / "MixedConifer.laz").string());
    const QString farFile = QString::fromStdString((copies.path() / "Megaplot.laz").string());
    Usgs3depDialog* dialog = openDialog(window);
    // The path alone is enough to make the file count as loaded here; its points are not read into
    // the scene.
    window.sceneModel->source_paths = {copies.path() / "MixedConifer.laz"};
    QStringList defaults;
    // Notes the default button before pressing the rejecting one, because the click closes the
    // box. A box without a default button is recorded as an empty string instead of failing on a
    // null pointer.
    const auto answerNotNow = [&defaults](QWidget& widget) {
        auto& box = static_cast<QMessageBox&>(widget);
        defaults << (box.defaultButton() ? box.defaultButton()->text() : QString());
        for (QAbstractButton* button : box.buttons())
            if (box.buttonRole(button) == QMessageBox::RejectRole)
                button->click();
    };
    QStringList log;
    window.logListener = [&log](const QString& line) { log << line; };
    {
        // Each offer gets an answerer in its own scope, so the first is gone before the second box
        // opens.
        test::ModalAnswerer answers;
        answers.then(answerNotNow);
        dialog->offerDownloadedFiles({farFile}, QStringLiteral("USGS 3DEP"));
    }
    {
        test::ModalAnswerer answers;
        answers.then(answerNotNow);
        dialog->offerDownloadedFiles({loadedFile}, QStringLiteral("USGS 3DEP"));
    }
    // The far file makes replacing the default, since two distant areas do not belong in one view.
    // The second offer is the loaded file itself, so the areas agree and adding becomes the
    // default.
    EXPECT_EQ(defaults, (QStringList{QStringLiteral("Replace the loaded data (recommended)"),
                                     QStringLiteral("Add to the loaded data")}));
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last(), QStringLiteral("3DEP: the downloaded files were not added to the display; they are in ") +
                              QDir::toNativeSeparators(QString::fromStdString(copies.path().string())) +
                              QStringLiteral("."));
}

TEST_F(Usgs3depDialogTest, WholeFilesFromTheProductsListAreDownloadedFromTheDialog)
{
    const std::filesystem::path data = test::shared_data_file("MixedConifer.laz");
    if (data.empty())
        GTEST_SKIP() << "sample data file 'MixedConifer.laz' not found (../shared/data is absent)";
    QFile sourceFile(QString::fromStdString(data.string()));
    ASSERT_TRUE(sourceFile.open(QIODevice::ReadOnly));
    const QByteArray laz = sourceFile.readAll();
    test::FakeHttpServer server;
    const QString base = server.base();
    // Builds one entry of the products answer as JSON. arg() fills every place with the lowest
    // number left, so the name goes into both %1, the title and the end of the URL.
    const auto item = [&](const QString& name, qint64 size) {
        return QStringLiteral(R"({"title":"USGS Lidar Point Cloud %1","publicationDate":"2021-03-04","format":"LAZ",)"
                              R"("sizeInBytes":%2,"downloadLazURL":"%3/Projects/AZ_Test/LAZ/%1",)"
                              R"("boundingBox":{"minX":-111.1,"maxX":-111.0,"minY":35.0,"maxY":35.1}})")
            .arg(name)
            .arg(size)
            .arg(base);
    };
    // Missing.laz is listed with a size, but the server has no such file, so one of the two
    // downloads fails at a point that the search cannot foresee.
    const QByteArray products = (QStringLiteral(R"({"total":2,"items":[)") + item(QStringLiteral("MixedConifer.laz"), laz.size()) +
                                 QLatin1Char(',') + item(QStringLiteral("Missing.laz"), 1000) + QStringLiteral("]}"))
                                    .toUtf8();
    server.respond = [&](const QByteArray& path, int) {
        if (path.startsWith("/api/v1/products"))
            return test::FakeResponse(200, products);
        if (path.endsWith("/MixedConifer.laz"))
            return test::FakeResponse(200, laz);
        return test::FakeResponse(404, "<html>Not Found</html>");
    };
    // Sends the product search to the test's server. The variable holds for the whole process and
    // is removed again right after the search.
    qputenv("TARVIK_3DEP_API", (base + QStringLiteral("/api/v1/products")).toUtf8());
    test::TempDir out;
    Usgs3depDialog* dialog = openDialog(window);
    // The coverage map loads first (it cannot be had here).
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return dialog->status->text().startsWith(QStringLiteral("The 3DEP coverage could not be loaded")); },
        20000));
    dialog->folder->setText(QString::fromStdString(out.path().string()));
    QStringList log;
    window.logListener = [&log](const QString& line) { log << line; };
    dialog->source->setCurrentIndex(1);
    // Encloses the bounding box that both entries have, -111.1 to -111.0 and 35.0 to 35.1, with
    // room on each side.
    dialog->setBox({-111.2, 34.9, -110.9, 35.2});
    dialog->search->click();
    // Removed before the next assertion, which could end the test early and leave the address
    // behind for later tests.
    qunsetenv("TARVIK_3DEP_API");
    ASSERT_EQ(window.usgs3depEntries.size(), 2u) << dialog->status->text().toStdString();
    EXPECT_TRUE(dialog->status->text().startsWith(QStringLiteral("2 tile(s) found in 1 project(s); they are all ticked")))
        << dialog->status->text().toStdString();
    EXPECT_EQ(dialog->map->fileTileCount(), 2);

    test::ModalAnswerer answers(30000);
    answers.pressRole(QDialogButtonBox::RejectRole);
    dialog->download->click();
    // The buttons change over as soon as the download starts, before any event is processed, so a
    // second click cannot start another one.
    EXPECT_FALSE(dialog->download->isEnabled());
    EXPECT_TRUE(dialog->cancel->isEnabled());
    ASSERT_TRUE(test::processEventsUntil([&] { return answers.pending() == 0; }, 60000))
        << dialog->status->text().toStdString();
    // One failure does not stop the run: the other file is still fetched, and both results are
    // counted.
    EXPECT_EQ(dialog->status->text(), QStringLiteral("1 tile(s) downloaded, 1 failed."));
    EXPECT_TRUE(dialog->download->isEnabled());
    EXPECT_FALSE(dialog->cancel->isEnabled());
    // The folder AZ_Test under the chosen one is the project's part of the download URL.
    const QString final = QString::fromStdString((out.path() / "AZ_Test" / "MixedConifer.laz").string());
    QFile written(final);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Compared byte by byte with the source, so a cut or altered file would be noticed.
    EXPECT_EQ(written.readAll(), laz);
    // The states are 2 for a file that arrived and 3 for one that failed, set for each entry on
    // its own.
    for (const Usgs3depTile& e : window.usgs3depEntries)
        EXPECT_EQ(e.downloadState, e.url.endsWith(QStringLiteral("MixedConifer.laz")) ? 2 : 3) << e.url.toStdString();
    // Searches the whole log, because other lines may come before or after. The line gives a point
    // count and a CRS, so the file was read after the download and not merely saved.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& line) {
        return line.startsWith(QStringLiteral("USGS 3DEP: MixedConifer.laz | ")) && line.contains(QStringLiteral(" points | CRS "));
    })) << log.join('\n').toStdString();
    // The 404 came with an HTML page as its body, which must not be left on the disk under the
    // name of a point file.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString((out.path() / "AZ_Test" / "Missing.laz").string())));
}

} // namespace
} // namespace tarvik
