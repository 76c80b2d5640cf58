// The Data page offscreen: the layer tree built from the scene model, its
// check boxes and drag and drop, the Point Cloud Information table on real
// files, the processing input checklist and the CRS search box.

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QDockWidget>
#include <QImage>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QApplication>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <ostream>
#include <string>

#include "catalog/streaming_project_catalog.h"
#include "pointcloud/las_header_cache.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/test_support.h"
#include "views/map_canvas.h"
#include "window/crs_search_box.h"
#include "window/layer_tree.h"
#include "window/layer_tree_widget.h"
#include "window/main_window.h"
#include "window/named_icons.h"
#include "window/processing_files.h"

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace tarvik {
namespace {

// Each row carries its kind as a string in column 0 under Qt::UserRole, such as "raster" or
// "cloudcollection". The tests read it here because the visible text is free to change. The item
// must not be null.
QString kindOf(const QTreeWidgetItem* item)
{
    return item->data(0, Qt::UserRole).toString();
}

// Position of the row's record in the scene model, not its row in the tree: rasters are listed
// last to first, so row 0 of three rasters carries 2. A row without this role also reads as 0,
// because toInt() of an empty variant is 0.
int indexOf(const QTreeWidgetItem* item)
{
    return item->data(0, Qt::UserRole + 1).toInt();
}

// Exact, case-sensitive match on column 0. Returns nullptr when the group is absent, so a test
// unsure of a group asserts on the result before using it. The tree owns the row; after
// refreshLayerTree() the tests look rows up again instead of keeping old pointers.
QTreeWidgetItem* topLevel(QTreeWidget* tree, const QString& text)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == text)
            return tree->topLevelItem(i);
    return nullptr;
}

// A null group gives an empty list, so this can be called straight on the result of topLevel(). An
// absent group and a group without rows therefore look the same to the caller.
QStringList childTexts(const QTreeWidgetItem* group)
{
    QStringList texts;
    for (int i = 0; group && i < group->childCount(); ++i)
        texts << group->child(i)->text(0);
    return texts;
}

// QIcon has no equality operator, so both icons are rendered at 16 by 16 and compared pixel by
// pixel. Two icons that draw nothing would also count as equal, so a test using this should show
// somewhere that two different icons do differ.
bool sameIcon(const QIcon& a, const QIcon& b)
{
    return a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage();
}

// Value column of the first row with this label. The marker text for a missing row keeps it apart
// from a row whose value is empty, and shows up readably in a failed comparison.
QString tableValue(const QTableWidget* table, const QString& label)
{
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 0)->text() == label)
            return table->item(row, 1)->text();
    return QStringLiteral("<absent>");
}

// A window with its Data page widgets, as the docks make them; the tree is a
// shown top-level widget so rows have rectangles for drops.
struct DataPage {
    // Declared first, so it exists before the constructor body hands it to the two factory
    // functions, and is destroyed only after the destructor body has deleted the widgets.
    TarvikMainWindow window;
    LayerTreeWidget* tree = nullptr;
    QTableWidget* table = nullptr;

    // The widgets are created without a parent, so this struct owns them. The modification reason
    // and flag are reset last, so whatever a test finds there later was caused by the test and not
    // by the setup.
    DataPage()
    {
        tree = tarvikCreateLayerTree(window, nullptr);
        table = tarvikCreateDatasetTable(window, nullptr);
        tree->resize(360, 520);
        tree->show();
        window.modificationReason.clear();
        window.projectModified = false;
    }
    // Both window pointers are cleared before the widgets are deleted: the window outlives this
    // body, and its own teardown must not reach a deleted widget through them.
    ~DataPage()
    {
        window.layerTree = nullptr;
        window.datasetTable = nullptr;
        delete tree;
        delete table;
    }
    QtSceneModel& scene() { return *window.sceneModel; }

    // Drops the data of `dragged` on `target`, below or above its centre.
    bool drop(QTreeWidgetItem* dragged, QTreeWidgetItem* target, bool below)
    {
        // The mime data comes from the same function a real drag uses, but dropData() is called
        // directly, so no mouse events or drag loop are needed offscreen. The return value is the
        // tree's own answer on whether it took the drop.
        tree->setCurrentItem(dragged);
        std::unique_ptr<QMimeData> data(LayerTreeWidget::dragDataFor(dragged));
        // Three pixels off the centre are enough to land in the upper or lower half of the row.
        // For a row at y 40 with height 20, QRect gives centre 49, so "below" drops at 52 and
        // "above" at 46. The rectangle is in viewport coordinates.
        const QRect rect = tree->visualItemRect(target);
        const QPoint pos(rect.center().x(), rect.center().y() + (below ? 3 : -3));
        return tree->dropData(data.get(), pos);
    }
};

// Leaving out the path makes a layer without a file, which the tree describes as "Generated in
// memory" and which the raster input selector does not offer.
RasterLayerRecord raster(const QString& name, const QString& path = QString())
{
    RasterLayerRecord r;
    r.name = name;
    r.path = path;
    return r;
}

// Everything but the name keeps the record's defaults. The name matters beyond the label: "trees"
// and "crowns" get different icons in the tree.
VectorLayerRecord vector(const QString& name)
{
    VectorLayerRecord v;
    v.name = name;
    return v;
}

// Fills the model by hand, refreshes once and checks the rows, then works the other way: a changed
// check box must write back to the model. A final grab shows that rows are really painted.
TEST(LayerTree, BuiltFromTheModel)
{
    DataPage page;
    QtSceneModel& scene = page.scene();
    scene.describe_sources({"/data/a.laz", "/data/b.laz"}, 2000, Extent6{0, 0, 0, 10, 10, 5},
                           PointCloudLoadTransform{});
    // Set before the refresh, because the check state of the second file's row is taken from this
    // flag when the tree is built.
    scene.set_source_enabled(1, false);
    scene.rasters = {raster("dtm"), raster("site_slope.tif", "/data/site_slope.tif"), raster("chm")};
    // The CHM flag only adds the "[CHM]" suffix to the label. It does not set the role, so the
    // tooltip of this layer still says "Role: Generic".
    scene.rasters[2].isChm = true;
    scene.vectors = {vector("crowns"), vector("trees")};
    page.window.refreshLayerTree();

    QStringList groups;
    for (int i = 0; i < page.tree->topLevelItemCount(); ++i)
        groups << page.tree->topLevelItem(i)->text(0);
    EXPECT_EQ(groups, (QStringList{"Point Clouds", "Rasters", "Vectors / Trees"}));
    EXPECT_TRUE(page.tree->topLevelItem(0)->font(0).bold());

    // Two sources are grouped under one collection row that counts them, with a checkable child
    // for each file. A single source has no such level, as OptionalGroupsAndItems shows.
    QTreeWidgetItem* clouds = topLevel(page.tree, "Point Clouds");
    ASSERT_EQ(clouds->childCount(), 1);
    QTreeWidgetItem* collection = clouds->child(0);
    EXPECT_EQ(collection->text(0), QStringLiteral("Input Collection (2 files)"));
    EXPECT_EQ(kindOf(collection), QStringLiteral("cloudcollection"));
    ASSERT_EQ(collection->childCount(), 2);
    EXPECT_EQ(collection->child(0)->text(0), QStringLiteral("a.laz"));
    EXPECT_TRUE(collection->child(0)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_EQ(collection->child(0)->checkState(0), Qt::Checked);
    EXPECT_EQ(collection->child(1)->checkState(0), Qt::Unchecked);
    EXPECT_EQ(indexOf(collection->child(1)), 1);

    QTreeWidgetItem* rasters = topLevel(page.tree, "Rasters");
    ASSERT_EQ(rasters->childCount(), 3);
    // The last stored raster is listed first. Stored order dtm, site_slope.tif, chm gives rows
    // chm, site_slope.tif, dtm, so with three rasters row r belongs to index 2 - r.
    EXPECT_EQ(childTexts(rasters), (QStringList{"chm  [CHM]", "site_slope.tif", "dtm"}));
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(kindOf(rasters->child(row)), QStringLiteral("raster"));
        EXPECT_EQ(indexOf(rasters->child(row)), 2 - row);
    }
    // The slope raster got its role from its file name.
    EXPECT_EQ(scene.rasters[1].role, QStringLiteral("Slope"));
    EXPECT_EQ(rasters->child(1)->toolTip(0), QStringLiteral("Raster layer\nRole: Slope\n/data/site_slope.tif"));
    EXPECT_EQ(rasters->child(0)->toolTip(0), QStringLiteral("Raster layer\nRole: Generic\nGenerated in memory"));

    QTreeWidgetItem* vectors = topLevel(page.tree, "Vectors / Trees");
    // Vectors are reversed in the same way: crowns was stored first and is listed last.
    EXPECT_EQ(childTexts(vectors), (QStringList{"trees", "crowns"}));
    EXPECT_TRUE(sameIcon(vectors->child(0)->icon(0), tarvikIcon("tree")));
    EXPECT_TRUE(sameIcon(vectors->child(1)->icon(0), tarvikIcon("crown")));
    // Gives the two checks above their meaning: if both names produced the same picture, or none,
    // sameIcon() would accept any mix-up between them.
    EXPECT_FALSE(sameIcon(tarvikIcon("tree"), tarvikIcon("crown")));

    // Unchecking raster 1 writes the flag back and marks the project.
    rasters->child(1)->setCheckState(0, Qt::Unchecked);
    // The write-back happens inside setCheckState(), through the tree's change signal, so no event
    // processing is needed before reading the model. The neighbouring raster is checked too, to
    // catch a write to the wrong index.
    EXPECT_FALSE(scene.rasters[1].visible);
    EXPECT_TRUE(scene.rasters[0].visible);
    EXPECT_TRUE(page.window.projectModified);
    EXPECT_EQ(page.window.modificationReason, QStringLiteral("layer visibility/state changed"));

    // Checking source 1 enables it in the resident cloud.
    topLevel(page.tree, "Point Clouds")->child(0)->child(1)->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(scene.is_source_enabled(1));

    // The rows are drawn: text and check boxes differ from the background.
    const QImage shot = page.tree->grab().toImage();
    // Saved before the pixel checks, so the picture is there to look at when one of them fails.
    test::saveArtefact(shot, QStringLiteral("layer_tree"));
    const QRect firstRow = page.tree->visualItemRect(topLevel(page.tree, "Rasters")->child(0));
    // Sampled just inside the bottom right corner, where this short tree has no rows. More rows or
    // a smaller widget could put content there and spoil the reference colour.
    const QRgb background = shot.pixel(shot.width() - 2, shot.height() - 2);
    int drawn = 0;
    // Scans one pixel line through the middle of the row. The row rectangle is relative to the
    // viewport while the grab covers the whole widget, so the viewport's y offset is added to hit
    // the right line.
    for (int x = firstRow.left(); x < firstRow.right(); ++x)
        drawn += shot.pixel(x, page.tree->viewport()->y() + firstRow.center().y()) != background ? 1 : 0;
    EXPECT_GT(drawn, 10);
}

// Covers rows that appear only when the scene has something for them: catalog overlays, the study
// area, the virtual forest and the single-file form of a point cloud.
TEST(LayerTree, OptionalGroupsAndItems)
{
    DataPage page;
    QtSceneModel& scene = page.scene();
    scene.catalogTiles.resize(4);
    // Buffers and study area start hidden so that their rows must come up unchecked; with
    // everything visible, a row that ignored its flag would go unnoticed.
    scene.showCatalogBuffers = false;
    scene.roiPolygon = {QPointF(0, 0), QPointF(1, 0), QPointF(1, 1)};
    scene.roiVisible = false;
    // Trees alone do not create a row. The virtual forest is listed only once virtualForestVisible
    // is set, which happens further down.
    scene.trees.resize(3);
    page.window.refreshLayerTree();

    // Tiles without a streamed catalog: core and buffers only, no virtual forest while hidden.
    QTreeWidgetItem* overlays = topLevel(page.tree, "Catalog Overlays");
    ASSERT_NE(overlays, nullptr);
    EXPECT_FALSE(overlays->font(0).bold());
    EXPECT_EQ(childTexts(overlays), (QStringList{"Computed Tile Boundaries", "Processing Buffers"}));
    EXPECT_EQ(overlays->child(1)->checkState(0), Qt::Unchecked);
    EXPECT_EQ(childTexts(topLevel(page.tree, "Vectors / Trees")), QStringList{});
    QTreeWidgetItem* roi = topLevel(page.tree, "Study Area / ROI");
    ASSERT_NE(roi, nullptr);
    // The study area is the last top-level row, whatever other groups are present here.
    EXPECT_EQ(page.tree->indexOfTopLevelItem(roi), page.tree->topLevelItemCount() - 1);
    EXPECT_EQ(roi->checkState(0), Qt::Unchecked);

    // showCatalogTiles stays true as long as the core or the buffers are shown. The buffers are
    // already hidden here, so hiding the core turns it off as well.
    overlays->child(0)->setCheckState(0, Qt::Unchecked);
    EXPECT_FALSE(scene.showCatalogCore);
    EXPECT_FALSE(scene.showCatalogTiles);
    roi->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(scene.roiVisible);

    // Overlays reorder among themselves.
    page.window.refreshLayerTree();
    // The refresh came after the earlier lookup, so the group is fetched again before its children
    // are used for the drop.
    overlays = topLevel(page.tree, "Catalog Overlays");
    EXPECT_TRUE(page.drop(overlays->child(1), overlays->child(0), false));
    // The stored order has three keys although only two rows are listed. Buffers start below the
    // core; dropped above it, footprints, core, buffers becomes footprints, buffers, core, and the
    // key without a row keeps its place.
    EXPECT_EQ(scene.catalogOverlayOrder,
              (QList<QString>{"catalogsourcefootprints", "catalogbuffer", "catalogcore"}));
    EXPECT_EQ(page.window.modificationReason, QStringLiteral("Catalog overlay order"));
    // Overlays are listed in stored order, first key on top, unlike rasters and vectors, which are
    // listed in reverse.
    EXPECT_EQ(childTexts(topLevel(page.tree, "Catalog Overlays")),
              (QStringList{"Processing Buffers", "Computed Tile Boundaries"}));

    scene.virtualForestVisible = true;
    page.window.refreshLayerTree();
    EXPECT_EQ(childTexts(topLevel(page.tree, "Vectors / Trees")),
              QStringList{"Virtual Forest (3 trees, 0 objects)"});

    // A single-file cloud is one checkable item without children.
    scene.describe_sources({"/data/one.laz"}, 10, Extent6{0, 0, 0, 1, 1, 1}, PointCloudLoadTransform{});
    page.window.refreshLayerTree();
    QTreeWidgetItem* cloud = topLevel(page.tree, "Point Clouds")->child(0);
    EXPECT_EQ(kindOf(cloud), QStringLiteral("cloud"));
    EXPECT_EQ(cloud->text(0), QStringLiteral("one.laz"));
    EXPECT_EQ(cloud->childCount(), 0);
    // With a single file, the row's check box drives the visibility of the whole cloud and not a
    // flag for one source.
    cloud->setCheckState(0, Qt::Unchecked);
    EXPECT_FALSE(scene.pointCloudVisible);
}

// Hiding a streamed cloud throws its points away and showing it asks for them again, while a
// resident cloud must keep them. The second half checks how Quick Clip sources are labelled from
// their record and folder name.
TEST(LayerTree, StreamedDisplayAndQuickClipRows)
{
    DataPage page;
    QtSceneModel& scene = page.scene();
    scene.describe_sources({"/d/tile.laz"}, 800, Extent6{0, 0, 0, 1, 1, 1}, PointCloudLoadTransform{});
    // The cloud is treated as streamed here with both a catalog and the streaming flag set; the
    // resident case below undoes both.
    scene.catalog = std::make_shared<StreamingProjectCatalog>();
    scene.streaming = true;
    Point point;
    // Two points are put in so that hiding the layer has something to discard; with an empty cloud
    // the check on scene.points would prove nothing.
    scene.adopt_points({point, point});
    QStringList logged;
    page.window.logListener = [&logged](const QString& line) { logged << line; };
    page.window.refreshLayerTree();

    QTreeWidgetItem* cloud = topLevel(page.tree, "Point Clouds")->child(0);
    ASSERT_EQ(kindOf(cloud), QStringLiteral("cloud"));
    // Taken before the first toggle. Hiding and showing each raise the revision by one, so it must
    // end exactly two higher; a larger step would mean that one click was handled twice.
    const std::uint64_t revision = scene.streamingSelectionRevision;
    cloud->setCheckState(0, Qt::Unchecked);
    EXPECT_TRUE(scene.points.empty());
    EXPECT_FALSE(scene.streamingDisplayEnabled);
    // One flag for each source file. This cloud has a single source, so the list has one entry
    // that follows the parent row.
    EXPECT_EQ(page.window.sourceDisplayFlags, std::vector<bool>{false});
    EXPECT_EQ(page.window.statusLabel->text(),
              QStringLiteral("Point-cloud display hidden. Source collection remains registered for processing."));
    cloud->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(scene.streamingDisplayEnabled);
    EXPECT_EQ(page.window.sourceDisplayFlags, std::vector<bool>{true});
    EXPECT_EQ(scene.streamingSelectionRevision, revision + 2);
    // Showing the layer only records a request for streamed points. The test checks the request
    // and the log line, not that points have arrived.
    EXPECT_TRUE(page.window.streamedDisplayRequested);
    EXPECT_TRUE(logged.contains(
        QStringLiteral("Streaming display requested from parent layer | selected source files=1")));

    // A resident cloud keeps its points when hidden: only a stream can bring them back.
    scene.catalog.reset();
    scene.streaming = false;
    scene.adopt_points({point});
    page.window.refreshLayerTree();
    topLevel(page.tree, "Point Clouds")->child(0)->setCheckState(0, Qt::Unchecked);
    EXPECT_FALSE(scene.pointCloudVisible);
    EXPECT_EQ(scene.points.size(), 1u);

    // A Quick Clip source names its mode, its point count and its time.
    scene.describe_sources({"/d/a.laz"}, 10, Extent6{0, 0, 0, 1, 1, 1}, PointCloudLoadTransform{});
    // keep_inside = false becomes "Clip OUT" in the label and the three indices become "3 pts".
    // The time is read from the folder name: clip_143015123 gives 14:30:15, and the trailing
    // milliseconds are left out.
    ClipLayer clip;
    clip.path = "/p/Cache/QuickClip/clip_143015123/a_clip.laz";
    clip.parent_path = "/d/a.laz";
    clip.keep_inside = false;
    clip.indices = {1, 2, 3};
    std::string error;
    ASSERT_TRUE(scene.register_clip_layer(clip, error)) << error;
    page.window.refreshLayerTree();
    // Registering the clip adds a second source, so the former single row is now a collection with
    // the original file first and the clip second.
    QTreeWidgetItem* collection = topLevel(page.tree, "Point Clouds")->child(0);
    ASSERT_EQ(collection->childCount(), 2);
    EXPECT_EQ(collection->child(1)->text(0), QStringLiteral("a_clip.laz  (Clip OUT, 3 pts, 14:30:15)"));
    EXPECT_TRUE(collection->child(1)->toolTip(0).startsWith(
        QStringLiteral("Quick Clip layer \u2014 Clip OUT (removes the drawing)\n3 points selected from a_clip.laz")));
    EXPECT_EQ(collection->child(0)->toolTip(0),
              QStringLiteral("Source LAS/LAZ file\n/d/a.laz\nCheck or drag this file to display it. Select "
                             "processing inputs separately in TarvikFlow/Catalog."));

    // The folders the clips make carry date, time and milliseconds (and a
    // counter for a second clip of the same millisecond).
    for (const char* folder : {"clip_2026-03-04_091522_089", "clip_2026-03-04_091522_089_2", "clip_2026-03-04_091522"}) {
        // Only the path differs from the first clip, so a changed label can come only from the
        // folder name. Clips pile up in the scene from one round to the next, which is why the
        // check below looks at the last child.
        ClipLayer next = clip;
        next.path = std::filesystem::path("/p/Cache/QuickClip") / folder / "a_clip.laz";
        ASSERT_TRUE(scene.register_clip_layer(next, error)) << error;
        page.window.refreshLayerTree();
        QTreeWidgetItem* rows = topLevel(page.tree, "Point Clouds")->child(0);
        // For these folders the time is the six digits after the date, so 091522 reads 09:15:22.
        // The date's own digits, the milliseconds and the counter must not be mistaken for it.
        EXPECT_EQ(rows->child(rows->childCount() - 1)->text(0), QStringLiteral("a_clip.laz  (Clip OUT, 3 pts, 09:15:22)"))
            << folder;
    }
}

// Checks two links between the tree and the rest of the window: the export action follows the
// current row, and the catalog window's check boxes mirror the overlay rows in both directions.
TEST(LayerTree, SelectionAndCatalogPanelBoxes)
{
    DataPage page;
    QtSceneModel& scene = page.scene();
    // The overlay group exists only when there are catalog tiles, so two empty ones are enough to
    // get its rows.
    scene.catalogTiles.resize(2);
    scene.rasters = {raster("r0")};
    page.window.refreshLayerTree();

    // "Export Selected Layer..." follows whether a source, raster or vector is selected.
    ASSERT_NE(page.window.exportSelectedLayerAction, nullptr);
    // A group row is no layer, so the action must be off here. Starting from the group also makes
    // the next step a real change of selection.
    page.tree->setCurrentItem(topLevel(page.tree, "Rasters"));
    EXPECT_FALSE(page.window.exportSelectedLayerAction->isEnabled());
    page.tree->setCurrentItem(topLevel(page.tree, "Rasters")->child(0));
    EXPECT_TRUE(page.window.exportSelectedLayerAction->isEnabled());

    // The Catalog window's "2D display" boxes and the overlay rows stay in step.
    ASSERT_NE(page.window.catalogWindow, nullptr);
    auto* core = page.window.catalogWindow->findChild<QCheckBox*>(QStringLiteral("CatalogShowTileBoundaries"));
    auto* buffers = page.window.catalogWindow->findChild<QCheckBox*>(QStringLiteral("CatalogShowBufferBoundaries"));
    // Found by object name, so renaming either box ends the test here instead of in a null pointer
    // below.
    ASSERT_TRUE(core && buffers);
    ASSERT_TRUE(core->isChecked() && buffers->isChecked());

    core->setChecked(false);
    EXPECT_FALSE(scene.showCatalogCore);
    // Still true because the buffers remain on; the shared flag falls only when both parts are
    // hidden, as the last step of this test shows.
    EXPECT_TRUE(scene.showCatalogTiles);
    EXPECT_EQ(page.window.modificationReason, QStringLiteral("Catalog overlay visibility"));
    // Looked up after the box was changed, with no explicit refresh in between: the box itself has
    // to bring the tree up to date.
    QTreeWidgetItem* overlays = topLevel(page.tree, "Catalog Overlays");
    ASSERT_NE(overlays, nullptr);
    EXPECT_EQ(overlays->child(0)->checkState(0), Qt::Unchecked);

    overlays->child(1)->setCheckState(0, Qt::Unchecked);
    EXPECT_FALSE(scene.showCatalogBuffers);
    EXPECT_FALSE(scene.showCatalogTiles);
    EXPECT_FALSE(buffers->isChecked());
    // The box was changed from the tree, and the reason still names the layer change. Had the
    // box's own handler run last, it would read "Catalog overlay visibility" as above.
    EXPECT_EQ(page.window.modificationReason, QStringLiteral("layer visibility/state changed"));
}

// Uses the window as it builds itself, without DataPage, to show that the docks contain the real
// tree and table and that these are connected to the model.
TEST(LayerTree, TheDocksHoldTheWiredTreeAndTable)
{
    TarvikMainWindow window;
    // The window keeps the tree through a base class pointer. The cast fails if the dock was given
    // a plain tree without the drag and drop handling.
    auto* tree = dynamic_cast<LayerTreeWidget*>(window.layerTree);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->objectName(), QStringLiteral("LayerTreeWidget"));
    EXPECT_TRUE(tree->dragEnabled() && tree->acceptDrops());
    EXPECT_EQ(tree->dragDropMode(), QAbstractItemView::DragDrop);
    EXPECT_EQ(tree->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(window.workspaceDock->isAncestorOf(tree));
    ASSERT_NE(window.datasetTable, nullptr);
    EXPECT_TRUE(window.datasetDock->isAncestorOf(window.datasetTable));
    // Built once at start: the empty scene's groups and four information rows.
    EXPECT_EQ(tree->topLevelItemCount(), 3);
    EXPECT_EQ(window.datasetTable->rowCount(), 4);
    EXPECT_EQ(window.datasetTable->horizontalHeaderItem(0)->text(), QStringLiteral("Property"));

    window.sceneModel->vectors = {vector("stands")};
    window.refreshLayerTree();
    QTreeWidgetItem* stands = topLevel(tree, "Vectors / Trees")->child(0);
    stands->setCheckState(0, Qt::Unchecked);
    EXPECT_FALSE(window.sceneModel->vectors[0].visible);
    // refreshLayerTree() also refilled the information table; nothing here refreshed the table
    // separately.
    EXPECT_EQ(tableValue(window.datasetTable, "Vector Layers"), QStringLiteral("1"));

    // The overlay drop of the tree reorders even an order the project never stored.
    window.sceneModel->catalogOverlayOrder.clear();
    // Calls the drop handler directly, with false meaning above the target. The stored order was
    // just cleared, so all three keys must be put back first: footprints, core, buffers. Moving
    // buffers above footprints then gives buffers, footprints, core.
    window.onCatalogOverlayDropped(QStringLiteral("catalogbuffer"), QStringLiteral("catalogsourcefootprints"), false);
    EXPECT_EQ(window.sceneModel->catalogOverlayOrder,
              (QList<QString>{"catalogbuffer", "catalogsourcefootprints", "catalogcore"}));
}

// A live basemap starts in its own CRS and must move once, on the first refresh that finds data
// with a CRS. Before that, its row and the attribution label are checked.
TEST(LayerTree, LiveBasemapRowAndMoveToTheData)
{
    DataPage page;
    TarvikMainWindow& window = page.window;
    // A source nothing fetches from: the window is never shown, and the
    // reserved ".invalid" name never resolves.
    EarthImagerySource source;
    source.name = QStringLiteral("Test tiles");
    source.urlTemplate = QStringLiteral("https://tiles.invalid/{z}/{x}/{y}.png");
    source.crs = QStringLiteral("EPSG:3857");
    window.mapCanvas->enableLiveBasemap(source);
    // A tile planted by hand, so that the cache has something to lose: its size stays 1 while
    // there is no data and drops to 0 when the CRS changes.
    window.mapCanvas->tileCache.insert(QStringLiteral("1/0/0"), QImage(4, 4, QImage::Format_RGB32));
    // Marks the basemap as waiting for a project CRS. Refreshes leave the flag set until data
    // supplies one, and then clear it.
    window.basemapPendingProjectCrs = true;
    QStringList logged;
    window.logListener = [&logged](const QString& line) { logged << line; };
    window.refreshLayerTree();

    // With a basemap present its group takes the second place, directly below the point clouds, so
    // the groups after it move down by one.
    ASSERT_EQ(page.tree->topLevelItem(1)->text(0), QStringLiteral("Basemaps"));
    QTreeWidgetItem* basemap = page.tree->topLevelItem(1)->child(0);
    EXPECT_EQ(basemap->text(0), QStringLiteral("Earth Imagery  [Live]"));
    EXPECT_EQ(kindOf(basemap), QStringLiteral("basemap"));
    ASSERT_NE(window.mapCanvas->attributionLabel, nullptr);
    EXPECT_FALSE(window.mapCanvas->attributionLabel->isHidden());
    basemap->setCheckState(0, Qt::Unchecked);
    EXPECT_FALSE(window.mapCanvas->liveBasemapVisible);
    // Hidden through the layer: its attribution goes with it.
    EXPECT_TRUE(window.mapCanvas->attributionLabel->isHidden());
    basemap->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(window.mapCanvas->liveBasemapVisible);

    // No data yet: the basemap stays where it is and the flag stays set.
    EXPECT_EQ(window.mapCanvas->liveSource.crs, QStringLiteral("EPSG:3857"));
    EXPECT_EQ(window.mapCanvas->tileCache.size(), 1);
    EXPECT_TRUE(window.basemapPendingProjectCrs);

    RasterLayerRecord dem = raster("dem");
    // The move needs a place as well as a CRS, so the raster gets an extent, one kilometre square
    // in UTM metres, together with the CRS read from its file.
    dem.hasExtent = true;
    dem.minX = 500000, dem.minY = 4100000, dem.maxX = 501000, dem.maxY = 4101000;
    dem.fileCrs = QStringLiteral("EPSG:26910");
    page.scene().rasters.push_back(dem);
    window.refreshLayerTree();
    // The same tile source, now in the data's CRS, with the tiles placed for
    // the old CRS dropped.
    EXPECT_EQ(window.mapCanvas->liveSource.crs, QStringLiteral("EPSG:26910"));
    EXPECT_EQ(window.mapCanvas->liveSource.name, QStringLiteral("Test tiles"));
    EXPECT_TRUE(window.mapCanvas->liveBasemapEnabled);
    EXPECT_TRUE(window.mapCanvas->tileCache.isEmpty());
    EXPECT_FALSE(window.basemapPendingProjectCrs);
    // The count must be exactly one. The second refresh below finds the waiting flag cleared, so
    // it neither moves the basemap again nor repeats the log line.
    EXPECT_EQ(logged.count(
                  QStringLiteral("Live basemap switched to the project CRS (EPSG:26910) and moved to the loaded data.")),
              1);
    window.refreshLayerTree();
    EXPECT_EQ(logged.count(
                  QStringLiteral("Live basemap switched to the project CRS (EPSG:26910) and moved to the loaded data.")),
              1);
}

// Follows a drag from its mime data to the stored order. Listed and stored order run in opposite
// directions for rasters but in the same direction for cloud sources, so both are checked.
TEST(LayerTree, DragAndDropChangesTheModelOrder)
{
    DataPage page;
    QtSceneModel& scene = page.scene();
    scene.rasters = {raster("r0"), raster("r1"), raster("r2")};
    scene.vectors = {vector("v0")};
    page.window.refreshLayerTree();

    QTreeWidgetItem* rasters = topLevel(page.tree, "Rasters");
    // The bottom row is the first stored raster, because the list is reversed.
    QTreeWidgetItem* r0 = rasters->child(2);
    std::unique_ptr<QMimeData> data(LayerTreeWidget::dragDataFor(r0));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->formats(), QStringList{"application/x-tarvik-layer"});
    // The payload is the kind and the model index joined by a bar, so a drop can find its record
    // without a pointer to the dragged row.
    EXPECT_EQ(data->data("application/x-tarvik-layer"), QByteArray("raster|0"));

    // Refused: on itself, on a vector, on a group.
    EXPECT_FALSE(page.drop(r0, r0, true));
    EXPECT_FALSE(page.drop(r0, topLevel(page.tree, "Vectors / Trees")->child(0), true));
    EXPECT_FALSE(page.drop(r0, rasters, true));
    // Refused drops must leave the project unmarked, or a slip of the mouse would count as a
    // change.
    EXPECT_FALSE(page.window.projectModified);

    // Raster 0 below raster 2: listed 2, 0, 1 and stored 1, 0, 2.
    EXPECT_TRUE(page.drop(r0, rasters->child(0), true));
    // The listed order r2, r1, r0 loses r0 and gets it back below r2, giving r2, r0, r1. Reversed
    // for storage this is r1, r0, r2, which the next checks compare by name.
    EXPECT_EQ(childTexts(topLevel(page.tree, "Rasters")), (QStringList{"r2", "r0", "r1"}));
    ASSERT_EQ(scene.rasters.size(), 3u);
    EXPECT_EQ(scene.rasters[0].name, QStringLiteral("r1"));
    EXPECT_EQ(scene.rasters[1].name, QStringLiteral("r0"));
    EXPECT_EQ(scene.rasters[2].name, QStringLiteral("r2"));
    EXPECT_EQ(page.window.modificationReason, QStringLiteral("raster layer order"));

    // Sources: an order with a duplicate path is reset before the move.
    scene.describe_sources({"/d/a.laz", "/d/b.laz", "/d/c.laz"}, 30, Extent6{0, 0, 0, 1, 1, 1},
                           PointCloudLoadTransform{});
    // This order repeats c.laz and lacks b.laz. For display the repeat is skipped and the missing
    // file is added at the end, giving c, a, b.
    scene.cloudSourceOrder = {"/d/c.laz", "/d/c.laz", "/d/a.laz"};
    page.window.refreshLayerTree();
    QTreeWidgetItem* collection = topLevel(page.tree, "Point Clouds")->child(0);
    EXPECT_EQ(childTexts(collection), (QStringList{"c.laz", "a.laz", "b.laz"}));
    // c.laz (index 2) dropped above a.laz (index 0).
    EXPECT_TRUE(page.drop(collection->child(0), collection->child(1), false));
    // The faulty order is first replaced by the load order a, b, c; moving c above a then gives c,
    // a, b. Each path occurs once again, and sources are listed in this same order.
    EXPECT_EQ(scene.cloudSourceOrder, (QList<QString>{"/d/c.laz", "/d/a.laz", "/d/b.laz"}));
    EXPECT_EQ(childTexts(topLevel(page.tree, "Point Clouds")->child(0)), (QStringList{"c.laz", "a.laz", "b.laz"}));
    EXPECT_EQ(page.window.modificationReason, QStringLiteral("cloudsource layer order"));
}

// Compares the information table with the header of each real file, read separately from the
// scene. It starts with the rows of an empty scene and ends with a streamed collection.
TEST(PointCloudInformation, EmptySceneAndRealFiles)
{
    DataPage page;
    page.window.refreshLayerTree();
    ASSERT_EQ(page.table->rowCount(), 4);
    EXPECT_EQ(page.table->item(0, 0)->text(), QStringLiteral("CRS"));
    EXPECT_EQ(page.table->item(0, 1)->text(), QStringLiteral("Not assigned (File > Project CRS...)"));
    EXPECT_EQ(page.table->item(3, 0)->text(), QStringLiteral("Vector Layers"));
    EXPECT_EQ(page.table->item(3, 1)->text(), QStringLiteral("0"));

    for (const char* name : {"MixedConifer.laz", "Topography.laz", "las14_pdrf6.laz"}) {
        TARVIK_REQUIRE_SHARED_FILE(file, name);
        LasHeaderInfo header;
        std::string error;
        // The header is the reference for the table: count, elevations and CRS are expected from
        // it, so one set of checks serves all three files.
        ASSERT_TRUE(read_las_header_cached(file, header, error)) << error;
        // The same scene is used for every file, so each load must replace the one before; "Input
        // Files" would otherwise grow beyond 1.
        QtSceneModel& scene = page.scene();
        ASSERT_TRUE(scene.load(file, 100'000'000, PointCloudLoadTransform{}, error)) << error;
        page.window.refreshLayerTree();

        const QString count = QString::number(header.point_count);
        EXPECT_EQ(tableValue(page.table, "Input Files"), QStringLiteral("1")) << name;
        EXPECT_EQ(tableValue(page.table, "Input Mode"), QStringLiteral("Single file")) << name;
        EXPECT_EQ(tableValue(page.table, "Point Count"), count) << name;
        // The displayed number must equal the header's count, so each file has to be loaded whole,
        // without thinning.
        EXPECT_EQ(tableValue(page.table, "Displayed"), count) << name;
        EXPECT_EQ(tableValue(page.table, "Min Elevation"), QString::number(header.min_z, 'f', 2) + " m") << name;
        EXPECT_EQ(tableValue(page.table, "Max Elevation"), QString::number(header.max_z, 'f', 2) + " m") << name;
        // The CRS las-info prints, reduced to its code; a CRS without a code
        // (las14_pdrf6.laz: the horizontal part of its compound WKT) is its WKT.
        const QString label = QString::fromStdString(header.crs);
        // Three cases: an empty label means no CRS; a label with a colon is cut at its first
        // space, so "EPSG:26912 name" becomes "EPSG:26912"; anything else falls back to the full
        // CRS text of the header.
        const QString expected = label.isEmpty()         ? QStringLiteral("Not assigned (File > Project CRS...)")
                                 : label.contains(':') ? label.section(' ', 0, 0)
                                                       : QString::fromStdString(las_header_crs_text(header));
        EXPECT_EQ(tableValue(page.table, "CRS"), expected) << name;
        EXPECT_EQ(topLevel(page.tree, "Point Clouds")->child(0)->text(0), QString::fromLatin1(name));
        // Fixed values for one file back up the comparison with the header: a mistake in reading
        // the header would otherwise appear on both sides and go unnoticed.
        if (std::string(name) == "MixedConifer.laz") {
            EXPECT_EQ(tableValue(page.table, "CRS"), QStringLiteral("EPSG:26912"));
            EXPECT_EQ(count, QStringLiteral("37657"));
            EXPECT_EQ(tableValue(page.table, "Max Elevation"), QStringLiteral("32.07 m"));
        }
        if (std::string(name) == "Topography.laz")
            EXPECT_EQ(tableValue(page.table, "CRS"), QStringLiteral("EPSG:2949"));
    }

    // A streamed collection with its display off.
    QtSceneModel& scene = page.scene();
    scene.describe_sources({"/d/a.laz", "/d/b.laz"}, 500, Extent6{0, 0, 0, 1, 1, 1}, PointCloudLoadTransform{});
    scene.streaming = true;
    scene.pointCloudVisible = false;
    // Only the table is refreshed, since only the table is checked. Streaming with the display
    // switched off is what yields "Boundaries only".
    page.window.refreshPointCloudInfo();
    EXPECT_EQ(tableValue(page.table, "Initial Display"), QStringLiteral("Boundaries only"));
    EXPECT_EQ(tableValue(page.table, "Input Mode"), QStringLiteral("Spatially streamed collection"));
}

// The checklist must hold one item per file on disk, however the path is spelled, and its summary
// must follow every change of a check box.
TEST(ProcessingFiles, OneItemPerFileAndSelection)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The directory has to exist: the path "x/../a.las" used below goes through it, and the file
    // system cannot resolve a path through a missing directory.
    QDir(dir.path()).mkdir("x");
    // Empty files are enough, as only their existence counts. The two names differ in letter case
    // alone, so the test expects a file system that tells them apart.
    for (const char* name : {"a.las", "A.las"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString a = dir.filePath("a.las");

    ProcessingFiles files(nullptr, {dir.path() + "/x/../a.las"});
    EXPECT_EQ(files.objectName(), QStringLiteral("ProcessingFiles"));
    EXPECT_EQ(files.title(), QStringLiteral("Processing input files"));
    EXPECT_EQ(files.fileList()->objectName(), QStringLiteral("ProcessingFileChecklist"));
    // Unchecked first so that adding the file again shows two effects: no second item appears,
    // although the path is spelled differently, and the existing item is checked again.
    files.fileList()->item(0)->setCheckState(Qt::Unchecked);
    files.addFiles({a});
    ASSERT_EQ(files.fileList()->count(), 1);
    EXPECT_EQ(files.fileList()->item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(files.fileList()->item(0)->text(), QStringLiteral("a.las"));
    EXPECT_EQ(files.summaryLabel()->text(), QStringLiteral("1 of 1 files checked. Only checked files will be processed."));

    // Letter case names another file here; a missing file is keyed by its
    // absolute path; a path twice in one call is one item.
    const QString missing = dir.filePath("missing.laz");
    files.addFiles({dir.filePath("A.las"), missing, missing});
    ASSERT_EQ(files.fileList()->count(), 3);
    // A missing file has no resolved path to use as its key, so its absolute path is kept in the
    // item data, and in the tooltip as well.
    EXPECT_EQ(files.fileList()->item(2)->data(Qt::UserRole).toString(), missing);
    EXPECT_EQ(files.fileList()->item(2)->toolTip(), missing);

    files.selectNoneButton()->click();
    EXPECT_TRUE(files.checkedFiles().isEmpty());
    EXPECT_EQ(files.summaryLabel()->text(), QStringLiteral("0 of 3 files checked. Only checked files will be processed."));
    // Item 1 is A.las, the second file added; items keep the order in which they were added.
    files.fileList()->item(1)->setCheckState(Qt::Checked);
    EXPECT_EQ(files.checkedFiles(), QList<QString>{dir.filePath("A.las")});
    EXPECT_EQ(files.summaryLabel()->text(), QStringLiteral("1 of 3 files checked. Only checked files will be processed."));
    files.selectAllButton()->click();
    EXPECT_EQ(files.checkedFiles().size(), 3);

    // The key function behind the checklist, on its own: two spellings of one file share a key,
    // while names differing in letter case do not.
    EXPECT_EQ(tarvikPathKey(dir.path() + "/x/../a.las"), tarvikPathKey(a));
    EXPECT_NE(tarvikPathKey(dir.filePath("A.las")), tarvikPathKey(a));
}

// Starts with turning text into WKT, then fills the search box from layers and the CRS database,
// and finally reads back a picked item, typed text and a pasted label.
TEST(CrsSearchBox, TextsToWktAndTheSearchBox)
{
    QString wkt = QStringLiteral("unchanged");
    // A failed conversion must leave the output untouched, which the marker text in wkt makes
    // visible.
    EXPECT_FALSE(tarvikCrsToWkt(QStringLiteral("not a crs"), wkt));
    EXPECT_EQ(wkt, QStringLiteral("unchanged"));
    ASSERT_TRUE(tarvikCrsToWkt(QStringLiteral("EPSG:4326"), wkt));
    EXPECT_TRUE(wkt.contains(QStringLiteral("WGS 84")));
    ASSERT_TRUE(tarvikCrsToWkt(QStringLiteral("+proj=utm +zone=10 +datum=NAD83 +units=m +no_defs"), wkt));
    EXPECT_TRUE(wkt.startsWith(QStringLiteral("PROJCS[")));

    const auto& known = tarvikKnownCrsList();
    // A short list would mean that the CRS database was not found, and every later step depends on
    // it.
    ASSERT_GT(known.size(), 1000);
    // The same address on a second call shows that the list is built once and then shared, not put
    // together again for each box.
    EXPECT_EQ(&known, &tarvikKnownCrsList());

    // Two layers share EPSG:2056, one through fileCrs and one through crs, and the third has no
    // name. This covers both sources of a CRS, the removal of repeats and the fallback label
    // "Raster".
    std::vector<RasterLayerRecord> rasters = {raster("dtm"), raster("chm"), raster("")};
    rasters[0].fileCrs = QStringLiteral("EPSG:2056");
    rasters[1].crs = QStringLiteral("EPSG:2056");
    rasters[2].crs = QStringLiteral("EPSG:32617");
    QComboBox box;
    tarvikCrsSearchBox(&box, rasters);
    EXPECT_TRUE(box.isEditable());
    EXPECT_EQ(box.insertPolicy(), QComboBox::NoInsert);
    EXPECT_EQ(box.maxVisibleItems(), 18);
    EXPECT_EQ(box.itemText(0), QStringLiteral("dtm \u2014 EPSG:2056"));
    EXPECT_EQ(box.itemText(1), QStringLiteral("Raster \u2014 EPSG:32617"));
    // Each CRS once: the layers' CRSs are not repeated from the database.
    EXPECT_EQ(box.findData(QStringLiteral("EPSG:2056")), 0);
    // The database list may hold a code more than once, so distinct codes are counted. The layers'
    // two codes are in the database as well, so they replace entries there and the total stays the
    // same.
    QSet<QString> distinct;
    for (const auto& entry : known)
        distinct.insert(entry.first);
    EXPECT_EQ(box.count(), distinct.size());

    // Picking a database item.
    const int utm10 = static_cast<int>(std::find_if(known.begin(), known.end(), [](const auto& e) {
                                           return e.first == QStringLiteral("EPSG:26910");
                                       }) -
                                       known.begin());
    // find_if returns the end when nothing matches, which would make this index equal to the size;
    // the assertion stops the test before the list is read there.
    ASSERT_LT(utm10, known.size());
    EXPECT_TRUE(known[utm10].second.startsWith(QStringLiteral("EPSG:26910 \u2014 NAD83 / UTM zone 10N")));
    box.setCurrentIndex(box.findText(known[utm10].second));
    EXPECT_EQ(tarvikCrsFromSearchBox(&box), QStringLiteral("EPSG:26910"));

    // Typed in lower case: the completer finds it, the text comes back as typed.
    box.completer()->setCompletionPrefix(QStringLiteral("epsg:26910"));
    // The completer reports a current completion only for a current row, so the first match is
    // selected by hand.
    box.completer()->setCurrentRow(0);
    ASSERT_GE(box.completer()->completionCount(), 1);
    EXPECT_TRUE(box.completer()->currentCompletion().contains(QStringLiteral("EPSG:26910")));
    box.setEditText(QStringLiteral("epsg:26910"));
    EXPECT_EQ(tarvikCrsFromSearchBox(&box), QStringLiteral("epsg:26910"));
    // Outer blanks are removed and the text is cut at the dash, so a complete label, pasted or
    // picked, is reduced to its code EPSG:32617.
    box.setEditText(QStringLiteral(" EPSG:32617 \u2014 WGS 84 / UTM zone 17N "));
    EXPECT_EQ(tarvikCrsFromSearchBox(&box), QStringLiteral("EPSG:32617"));
    EXPECT_EQ(tarvikCrsFromSearchBox(nullptr), QString());
}

// The CRSs of the project and its layers go above the common ones, and a code that moves up must
// not stay in the lower part too.
TEST(CrsSearchBox, ProjectChoicesGoOnTop)
{
    TarvikMainWindow window;
    window.projectCrs = QStringLiteral("EPSG:2056");
    RasterLayerRecord ortho = raster("ortho");
    ortho.crs = QStringLiteral("EPSG:25832");
    window.sceneModel->rasters.push_back(ortho);

    QComboBox box;
    // An editable box can show text that differs from its item's label, which is needed for the
    // plain code checked below.
    box.setEditable(true);
    box.addItem(QStringLiteral("EPSG:4326 \u2014 WGS 84"), QStringLiteral("EPSG:4326"));
    box.addItem(QStringLiteral("EPSG:2056 \u2014 CH1903+ / LV95"), QStringLiteral("EPSG:2056"));
    window.fillCrsChoices(&box, true);
    // The box starts with two entries. EPSG:2056 leaves the lower part because the project choice
    // covers it, which gives 2 + 1 + 1 = 4. The separator counts as item 2, so EPSG:4326 is at 3.
    ASSERT_EQ(box.count(), 4); // two choices, a separator, the common CRS
    EXPECT_EQ(box.itemText(0), QStringLiteral("Project CRS \u2014 EPSG:2056"));
    EXPECT_EQ(box.itemText(1), QStringLiteral("Raster ortho \u2014 EPSG:25832"));
    EXPECT_EQ(box.itemData(3).toString(), QStringLiteral("EPSG:4326"));
    EXPECT_EQ(box.currentIndex(), 0);
    // The item is labelled "Project CRS" with a dash and the code, but the edit field shows the
    // code alone.
    EXPECT_EQ(box.currentText(), QStringLiteral("EPSG:2056"));
    // The raster carries EPSG:25832, so this also shows that a project CRS comes before the CRS of
    // a layer.
    EXPECT_EQ(window.firstDataCrs(), QStringLiteral("EPSG:2056"));
    // A null box has to be accepted. There is nothing to compare; the call only has to return.
    window.fillCrsChoices(nullptr, true);
}

// Writes a small raster and a small vector file, reads their CRS back, then checks which page the
// raster input selector opens on and which path it returns.
TEST(CrsSearchBox, RasterSelectorAndFileCrs)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Drivers must be registered before GetDriverByName(), which finds nothing otherwise.
    GDALAllRegister();
    const QString tif = dir.filePath("dem.tif");
    {
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
        ASSERT_NE(driver, nullptr);
        GDALDataset* ds = driver->Create(tif.toUtf8().constData(), 4, 4, 1, GDT_Float32, nullptr);
        ASSERT_NE(ds, nullptr);
        OGRSpatialReference srs;
        srs.importFromEPSG(26910);
        ds->SetSpatialRef(&srs);
        // Upper left corner at 500000, 4100000 with square pixels of one metre. The last value is
        // negative because rows run from north to south, so four rows reach down to 4099996.
        double transform[6] = {500000, 1, 0, 4100000, 0, -1};
        ds->SetGeoTransform(transform);
        // Closing the dataset writes it to disk. It has to happen before the file is opened again
        // by path below.
        GDALClose(ds);
    }
    EXPECT_EQ(tarvikRasterCrsText(tif), QStringLiteral("EPSG:26910"));
    // A missing file and an empty path both give an empty text, the same result as for a file
    // without a CRS.
    EXPECT_EQ(tarvikRasterCrsText(dir.filePath("none.tif")), QString());
    EXPECT_EQ(tarvikRasterCrsText(QString()), QString());

    const QString geojson = dir.filePath("plots.geojson");
    {
        QFile file(geojson);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The text names no CRS, yet EPSG:4326 is expected below, since GeoJSON coordinates are
        // WGS 84 by definition. The file is closed at the end of this block, so its content is on
        // disk before it is read.
        file.write(R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
                   R"("geometry":{"type":"Point","coordinates":[7.1,46.2]}}]})");
    }
    EXPECT_EQ(tarvikVectorCrsText(geojson), QStringLiteral("EPSG:4326"));
    // The GeoTIFF exists but has no vector layers, so the vector reader returns an empty text and
    // not the raster's CRS.
    EXPECT_EQ(tarvikVectorCrsText(tif), QString());

    // Without file-backed layers the selector starts on the file page.
    QWidget dialog;
    auto* layout = new QVBoxLayout(&dialog);
    // Neither layer can be offered: one has no path and the other names a file that does not
    // exist. The layer list is then disabled and holds only a notice.
    RasterInputSelector none =
        tarvikBuildRasterInputSelector(layout, &dialog, {raster("memory"), raster("gone", dir.filePath("gone.tif"))});
    EXPECT_EQ(none.source->currentIndex(), 1);
    EXPECT_EQ(none.pages->currentIndex(), 1);
    EXPECT_FALSE(none.layer->isEnabled());
    EXPECT_EQ(none.layer->itemText(0), QStringLiteral("No file-backed raster layers are available"));
    none.file->setText(QStringLiteral("  /tmp/x.tif "));
    // Blanks around a typed path are removed. The path is returned as typed otherwise, without a
    // check that the file exists.
    EXPECT_EQ(none.selectedPath(), QStringLiteral("/tmp/x.tif"));

    // A layer with an existing file makes the selector start on the layer page. Its name is empty,
    // so the list shows the file name instead.
    RasterInputSelector one = tarvikBuildRasterInputSelector(layout, &dialog, {raster("", tif)});
    EXPECT_EQ(one.source->currentIndex(), 0);
    EXPECT_EQ(one.layer->itemText(0), QStringLiteral("dem.tif"));
    EXPECT_EQ(one.selectedPath(), tif);
    // Changing the source also turns the page, and selectedPath() then reads the file field. That
    // field is still empty, so the layer's path must not come through.
    one.source->setCurrentIndex(1);
    EXPECT_EQ(one.pages->currentIndex(), 1);
    EXPECT_EQ(one.selectedPath(), QString());
}

} // namespace
} // namespace tarvik
