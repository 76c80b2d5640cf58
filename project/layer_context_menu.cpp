/*
 * Builds and runs the context menu of the layer tree. A tree row carries a kind string and an
 * index into the matching scene list; the menu is put together from these two and from the current
 * selection, and its handlers capture them by value. Handlers change the scene first, then refresh
 * the tree and the views, and mark the project as modified where its layers changed. Work that
 * belongs to other areas goes through named window commands, and the installer registers one
 * itself, for placing the forest's trees. Indices are positions, so they hold only until a list is
 * reordered or shortened.
 */
#include "project/layer_context_menu.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "catalog/streaming_project_catalog.h"
#include "project/layer_import_export.h"
#include "project/source_removal.h"
#include "scene/layer_file_io.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"
#include "window/menu_rules.h"
#include "window/named_icons.h"

namespace tarvik {

namespace {

// The two roles are the contract with the code that fills the tree: the kind is a string, and the
// index counts within the list that belongs to that kind. Both sides must use the same role
// numbers.
constexpr int kKindRole = Qt::UserRole;
constexpr int kIndexRole = Qt::UserRole + 1;

// Starts inside out, with the minimum at +infinity and the maximum at -infinity, so the first
// point sets both. With no points valid() is false; a single point gives a valid extent of zero
// size.
struct Extent {
    double minX = std::numeric_limits<double>::infinity();
    double minY = std::numeric_limits<double>::infinity();
    double maxX = -std::numeric_limits<double>::infinity();
    double maxY = -std::numeric_limits<double>::infinity();
    void add(double x, double y)
    {
        // The argument order matters for NaN: std::min and std::max return their first argument
        // when the comparison fails, so a NaN coordinate leaves the extent as it was.
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        maxX = std::max(maxX, x);
        maxY = std::max(maxY, y);
    }
    bool valid() const { return minX <= maxX && minY <= maxY; }
};

bool isKind(const QString& kind, std::initializer_list<const char*> kinds)
{
    for (const char* k : kinds)
        if (kind == QLatin1String(k))
            return true;
    return false;
}

// The menu owns the returned action; an empty icon name gives an entry without an icon.
QAction* addAction(QMenu* menu, const QString& icon, const QString& text)
{
    return icon.isEmpty() ? menu->addAction(text) : menu->addAction(tarvikIcon(icon), text);
}

// The menu is the context object, so the connection ends when the menu is deleted.
template <typename F>
void onTriggered(QAction* action, QMenu* menu, F handler)
{
    QObject::connect(action, &QAction::triggered, menu, handler);
}

// The layer's extent in the local frame; invalid when it has none.
Extent layerExtent(const TarvikMainWindow& window, const QString& kind, int index)
{
    // Each branch checks its index or catalogue first, so a stale row gives an invalid extent, not
    // a read outside the list.
    const QtSceneModel& scene = *window.sceneModel;
    Extent e;
    if (kind == QLatin1String("cloudcollection")) {
        if (scene.catalog) {
            const CatalogBounds& b = scene.catalog->local_bounds;
            e.add(b.min_x, b.min_y);
            e.add(b.max_x, b.max_y);
        }
    } else if (kind == QLatin1String("cloudsource")) {
        if (scene.catalog && index >= 0 && static_cast<std::size_t>(index) < scene.catalog->sources.size()) {
            const LasHeaderInfo& h = scene.catalog->sources[static_cast<std::size_t>(index)].header;
            // Headers hold source coordinates, while the other branches read values that are
            // already local. The shift is added first and the scale applied after: 500100 with
            // shift -500000 and scale 0.5 gives 50.
            e.add((h.min_x + scene.shiftX) * scene.scale, (h.min_y + scene.shiftY) * scene.scale);
            e.add((h.max_x + scene.shiftX) * scene.scale, (h.max_y + scene.shiftY) * scene.scale);
        }
    } else if (kind == QLatin1String("raster")) {
        if (index >= 0 && static_cast<std::size_t>(index) < scene.rasters.size()) {
            const RasterLayerRecord& r = scene.rasters[static_cast<std::size_t>(index)];
            e.add(r.minX, r.minY);
            e.add(r.maxX, r.maxY);
        }
    } else if (kind == QLatin1String("vector")) {
        if (index >= 0 && static_cast<std::size_t>(index) < scene.vectors.size())
            for (const QtVectorFeature& f : scene.vectors[static_cast<std::size_t>(index)].features)
                for (const QPointF& v : f.vertices)
                    e.add(v.x(), v.y());
    } else if (kind == QLatin1String("virtualforest")) {
        // Trees and placements both count, so a forest whose trees have not been placed yet can
        // still be zoomed to.
        for (const TarvikTreeAttribute& tree : scene.trees)
            e.add(tree.x, tree.y);
        for (const ForestPlacement& p : scene.forestScene.placements)
            e.add(p.x, p.y);
    } else if (kind == QLatin1String("roi")) {
        for (const QPointF& v : scene.roiPolygon)
            e.add(v.x(), v.y());
    }
    return e;
}

// Stays in the kind of view that is in use, 3D or map, and brings it to the front before moving
// its camera or extent.
void zoomToLayer(TarvikMainWindow& window, const QString& kind, int index)
{
    // Read once before the view is shown, so the later branches all act on the same view.
    const bool in3D = window.viewMode == 1;
    if (in3D)
        window.show3DView(false);
    else
        window.showMapView(false);
    // These two kinds have no branch in layerExtent(), so they zoom to everything. A basemap in
    // the 3D view leaves the camera alone.
    const bool whole = kind == QLatin1String("cloud") || kind == QLatin1String("basemap");
    if (whole) {
        if (in3D && window.cloudView && kind == QLatin1String("cloud"))
            window.cloudView->resetCamera();
        else if (!in3D && window.mapCanvas)
            window.mapCanvas->zoomToData();
        return;
    }
    const Extent e = layerExtent(window, kind, index);
    // An empty layer leaves the view where it is; passing on the infinite limits would give it no
    // usable extent.
    if (!e.valid())
        return;
    if (in3D) {
        if (window.cloudView)
            window.cloudView->focusOnExtent(e.minX, e.minY, e.maxX, e.maxY);
    } else if (window.mapCanvas) {
        window.mapCanvas->zoomToExtent(e.minX, e.minY, e.maxX, e.maxY);
    }
}

// Runs a registered operation of another area, or says it is not available.
void runOperation(TarvikMainWindow& window, QTreeWidgetItem* item, const char* operation, const QString& entry)
{
    // The command receives only its name and the menu text, not the row, so the row is made
    // current beforehand.
    if (window.layerTree && item)
        window.layerTree->setCurrentItem(item);
    window.runWindowCommand(QString::fromLatin1(operation), entry);
}

void showProperties(TarvikMainWindow& window, QTreeWidgetItem* item, const QString& kind, int index)
{
    const QtSceneModel& scene = *window.sceneModel;
    // A vector layer with attribute arrays opens the voxel styling dialog; other rows go to the
    // properties hook.
    if (kind == QLatin1String("vector") && index >= 0 && static_cast<std::size_t>(index) < scene.vectors.size() &&
        !scene.vectors[static_cast<std::size_t>(index)].attributeArrays.empty()) {
        // The voxel styling dialog reports a change by marking the project.
        runOperation(window, item, "showVoxelPropertiesDialog", QStringLiteral("Properties"));
        return;
    }
    if (window.layerTree)
        window.layerTree->setCurrentItem(item);
    if (window.updatePropertiesHook)
        window.updatePropertiesHook(item);
    else
        window.setStatus(tarvikNotAvailableText(QStringLiteral("Properties")), -1);
}

// Places the trees again through the registered command, then refreshes and reports the ground
// used. Placement is skipped when there are no models or no trees.
void rebuildVirtualForest(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    if (!scene.forestScene.models.empty() && !scene.trees.empty()) {
        // value() returns an empty command for an unknown name, and calling that would fail, so it
        // is tested before use.
        const auto place = window.windowCommands.value(QStringLiteral("placeVirtualForestTrees"));
        if (!place) {
            window.setStatus(tarvikNotAvailableText(QStringLiteral("Rebuild the virtual forest scene")), -1);
            return;
        }
        place();
    }
    window.refreshLayerTree();
    window.refreshViews(0);
    const QString description = scene.groundSurfaceDescription();
    window.appendLog(QStringLiteral("Virtual Forest scene rebuilt: ") + description);
    window.setStatus(QStringLiteral("Virtual Forest rebuilt on %1").arg(description), 0);
}

// Sets the display flag of every file, on for the chosen one and off for the others; no file
// leaves the project.
void showOnlySource(TarvikMainWindow& window, int index)
{
    QtSceneModel& scene = *window.sceneModel;
    const int count = static_cast<int>(scene.source_paths.size());
    if (index < 0 || index >= count)
        return;
    for (int i = 0; i < count; ++i)
        window.setSourceDisplayed(i, i == index);
    window.refreshLayerTree();
    window.refreshViews(4);
    const QString name =
        QFileInfo(QString::fromStdString(scene.source_paths[static_cast<std::size_t>(index)].string())).fileName();
    window.setStatus(QStringLiteral("Showing only %1. Tick the other files again to see them.").arg(name), 0);
    window.appendLog(QStringLiteral("Display switched to a single layer: %1. The camera was not moved; the other "
                                    "files are still in the project and still contain their data.")
                         .arg(name));
}

void renameLayer(TarvikMainWindow& window, const QString& kind, int index)
{
    QtSceneModel& scene = *window.sceneModel;
    // Points at the name inside the scene's list, so that list must not be resized before the new
    // text is assigned below.
    QString* name = nullptr;
    if (kind == QLatin1String("raster") && index >= 0 && static_cast<std::size_t>(index) < scene.rasters.size())
        name = &scene.rasters[static_cast<std::size_t>(index)].name;
    else if (kind == QLatin1String("vector") && index >= 0 && static_cast<std::size_t>(index) < scene.vectors.size())
        name = &scene.vectors[static_cast<std::size_t>(index)].name;
    if (!name)
        return;
    bool ok = false;
    const QString text = QInputDialog::getText(&window, QStringLiteral("Rename Layer"), QStringLiteral("Layer name:"),
                                               QLineEdit::Normal, *name, &ok)
                             .trimmed();
    // Trimming comes before this test, so a name of blanks only is treated like a cancelled dialog
    // and the old name stays.
    if (!ok || text.isEmpty())
        return;
    *name = text;
    window.refreshLayerTree();
    window.refreshViews(0);
    window.markProjectModified(QStringLiteral("Layer renamed"));
}

void saveRasterAs(TarvikMainWindow& window, int index)
{
    const QtSceneModel& scene = *window.sceneModel;
    if (index < 0 || static_cast<std::size_t>(index) >= scene.rasters.size())
        return;
    const RasterLayerRecord& raster = scene.rasters[static_cast<std::size_t>(index)];
    // Saving copies the raster's file, so a raster that has no file yet has nothing to copy.
    if (raster.path.isEmpty()) {
        QMessageBox::information(&window, QStringLiteral("Save Raster As"),
                                 QStringLiteral("This generated raster has not yet been persisted as a GeoTIFF. Use "
                                                "the producing tool's Save output option to write the scientific "
                                                "raster first."));
        return;
    }
    // Only the file name is suggested, without the source folder. An empty result means the user
    // cancelled.
    const QString target =
        QFileDialog::getSaveFileName(&window, QStringLiteral("Save Raster As"), QFileInfo(raster.path).fileName(),
                                     QStringLiteral("GeoTIFF (*.tif *.tiff);;All files (*.*)"));
    if (!target.isEmpty())
        tarvikSaveRasterLayerAs(window, index, target);
}

// Swaps two layers of a list when both indices exist.
template <typename Layers>
bool swapLayers(Layers& layers, int a, int b)
{
    // Negative values are ruled out before the casts, as -1 would turn into a huge unsigned
    // number. This is also what stops a layer at either end of its list.
    if (a < 0 || b < 0 || static_cast<std::size_t>(a) >= layers.size() || static_cast<std::size_t>(b) >= layers.size())
        return false;
    std::swap(layers[static_cast<std::size_t>(a)], layers[static_cast<std::size_t>(b)]);
    return true;
}

// Up means towards the end of the list. With three rasters, moving index 1 up swaps it with 2,
// while moving index 2 up asks for 3, fails the range check and changes nothing, so the project is
// not marked as modified.
void moveLayer(TarvikMainWindow& window, const QString& kind, int index, bool up)
{
    QtSceneModel& scene = *window.sceneModel;
    const int other = up ? index + 1 : index - 1;
    // Every kind but raster is treated as vector, so callers must pass one of these two.
    const bool moved = kind == QLatin1String("raster") ? swapLayers(scene.rasters, index, other)
                                                       : swapLayers(scene.vectors, index, other);
    if (!moved)
        return;
    window.refreshLayerTree();
    window.refreshViews(0);
    window.markProjectModified(kind + QStringLiteral(" layer order"));
}

// Decides whether the collection entry checks or unchecks: one hidden file is enough to offer
// checking all.
bool anySourceHidden(const TarvikMainWindow& window)
{
    const std::size_t count = window.sceneModel->source_paths.size();
    // Flags that do not match the file list say nothing reliable about it, so they count as
    // hidden. The menu then offers to check all files, which rebuilds the flags at the right size.
    if (window.sourceDisplayFlags.size() != count)
        return true;
    return std::find(window.sourceDisplayFlags.begin(), window.sourceDisplayFlags.end(), false) !=
           window.sourceDisplayFlags.end();
}

// Switches the display of the whole collection without touching the list of files or the
// catalogue.
void setCollectionChecked(TarvikMainWindow& window, bool checked)
{
    QtSceneModel& scene = *window.sceneModel;
    const std::size_t count = scene.source_paths.size();
    // assign() also sets the length, so there is one flag per source afterwards even if the old
    // count was out of step.
    window.sourceDisplayFlags.assign(count, checked);
    scene.streamingDisplayEnabled = count > 0 && checked;
    scene.pointCloudVisible = count > 0 && checked;
    // The flags and the revision are updated before a refresh is requested below, so the request
    // starts from the new selection.
    ++scene.streamingSelectionRevision;
    window.streamedDisplayRequested = false;
    scene.allStreamedSourcesShown = checked;
    window.refreshLayerTree();
    if (checked) {
        window.requestStreamingRefresh();
        window.setStatus(QStringLiteral("All %1 file(s) checked; displaying their points.").arg(count), 0);
    } else {
        // Unchecking needs no streaming request: an empty set of points replaces the displayed
        // ones at once and the views are refreshed.
        scene.adopt_points({});
        window.refreshViews(1);
        window.setStatus(
            QStringLiteral("All %1 file(s) unchecked; the collection stays registered for processing.").arg(count), 0);
    }
}

void setItemsChecked(TarvikMainWindow& window, const std::vector<QTreeWidgetItem*>& items, bool checked)
{
    // Only ticks are set here, and each change makes the tree emit itemChanged. The pointers must
    // stay valid for the whole loop, so nothing reacting to that signal may rebuild the tree
    // before the loop ends.
    for (QTreeWidgetItem* item : items)
        item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    window.setStatus(QStringLiteral("%1 file(s) %2.")
                         .arg(items.size())
                         .arg(checked ? QStringLiteral("checked and displayed") : QStringLiteral("unchecked and hidden")),
                     0);
}

// Clears the points together with what was derived from them: ground classification, tree ids and
// trees, terrain and canopy grids. Leaving any of these would describe a cloud that is gone.
// Refreshing and marking the project is left to the caller.
void removeCloud(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    // The qualified name calls the base class's clear() itself, even if the scene model declares
    // one of its own.
    scene.PointCloud::clear();
    scene.catalog.reset();
    scene.streaming = false;
    window.sourceDisplayFlags.clear();
    scene.pointCloudVisible = false;
    scene.groundMask.clear();
    scene.groundMethod.clear();
    scene.pointTreeIds.clear();
    scene.trees.clear();
    scene.treeIdArea = TreeIdArea{};
    scene.groundPointCount = 0;
    scene.dtm = DTMGrid{};
    // The emptied grids get a cell size of 1, so it is never left at whatever a default grid
    // holds.
    scene.dtm.cell_size = 1.0f;
    scene.chm = HeightGrid{};
    scene.chm.cell_size = 1.0f;
    scene.surfaceCrs.clear();
}

// Removes the one clicked layer. An unknown kind returns early, without a refresh or a modified
// mark.
void removeOne(TarvikMainWindow& window, const QString& kind, int index)
{
    QtSceneModel& scene = *window.sceneModel;
    bool geometry = false;
    if (kind == QLatin1String("raster")) {
        if (index >= 0 && static_cast<std::size_t>(index) < scene.rasters.size())
            scene.rasters.erase(scene.rasters.begin() + index);
    } else if (kind == QLatin1String("vector")) {
        if (index >= 0 && static_cast<std::size_t>(index) < scene.vectors.size())
            scene.vectors.erase(scene.vectors.begin() + index);
    } else if (kind == QLatin1String("basemap")) {
        if (window.mapCanvas)
            window.mapCanvas->disableLiveBasemap();
    } else if (kind == QLatin1String("roi")) {
        // The 3D filter is switched off along with the polygon, so it does not stay on with no
        // area to filter by.
        scene.roiPolygon.clear();
        scene.filter3DToRoi = false;
        scene.roiVisible = false;
        if (window.mapCanvas)
            window.mapCanvas->cancelTools();
    } else if (kind == QLatin1String("virtualforest")) {
        scene.virtualForestVisible = false; // the placed scene stays for the next rebuild
    } else if (kind == QLatin1String("cloud") || kind == QLatin1String("cloudcollection")) {
        removeCloud(window);
        geometry = true;
    } else {
        return;
    }
    window.refreshLayerTree();
    // The views build buffers from the points; a repaint alone would keep
    // drawing the removed cloud.
    window.refreshViews(geometry ? 4 : 0);
    window.markProjectModified(QStringLiteral("Removed layer"));
}

// Collects the rows first and erases afterwards, because erasing while reading would shift the
// indices still stored in the tree.
void removeSeveral(TarvikMainWindow& window, const QList<QTreeWidgetItem*>& selected)
{
    QtSceneModel& scene = *window.sceneModel;
    std::set<int> rasters;
    std::set<int> vectors;
    bool basemap = false;
    for (const QTreeWidgetItem* item : selected) {
        const QString kind = item->data(0, kKindRole).toString();
        const int index = item->data(0, kIndexRole).toInt();
        // The range check protects the erase calls below, where an index past the end would be
        // undefined behaviour. The sets also sort the indices and drop duplicates.
        if (kind == QLatin1String("raster") && index >= 0 && static_cast<std::size_t>(index) < scene.rasters.size())
            rasters.insert(index);
        else if (kind == QLatin1String("vector") && index >= 0 &&
                 static_cast<std::size_t>(index) < scene.vectors.size())
            vectors.insert(index);
        else if (kind == QLatin1String("basemap"))
            basemap = true;
    }
    // From the highest index down, so earlier erasures move nothing still to go.
    for (auto it = rasters.rbegin(); it != rasters.rend(); ++it)
        scene.rasters.erase(scene.rasters.begin() + *it);
    // For selected indices 1 and 3, 3 goes first and 1 still names the same layer; the other way
    // round, the layer meant by 3 would already be at 2.
    for (auto it = vectors.rbegin(); it != vectors.rend(); ++it)
        scene.vectors.erase(scene.vectors.begin() + *it);
    if (basemap && window.mapCanvas)
        window.mapCanvas->disableLiveBasemap();
    window.refreshLayerTree();
    window.refreshViews(0);
    window.markProjectModified(QStringLiteral("Removed selected layers"));
}

void removeLayers(TarvikMainWindow& window, QTreeWidgetItem* item, const QString& kind, int index)
{
    // Source files have a removal routine of their own, which takes all indices belonging to the
    // row, so the question below is not asked for them.
    if (kind == QLatin1String("cloudsource")) {
        tarvikRemoveSources(window, tarvikSourceIndicesOfItem(window, item), true);
        return;
    }
    const QList<QTreeWidgetItem*> selected =
        window.layerTree ? window.layerTree->selectedItems() : QList<QTreeWidgetItem*>{item};
    // An empty selection still counts as one, and removeOne() then works on the clicked row's kind
    // and index.
    const int count = std::max<int>(1, static_cast<int>(selected.size()));
    const QString question = count == 1
                                 ? QStringLiteral("Remove the selected layer from the current project?")
                                 : QStringLiteral("Remove %1 selected layers from the current project?").arg(count);
    // No is the default button, so pressing Enter by accident removes nothing.
    if (QMessageBox::question(&window, QStringLiteral("Remove Layer"), question, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes)
        return;
    if (count == 1)
        removeOne(window, kind, index);
    else
        removeSeveral(window, selected);
}

} // namespace

// A click on an unselected row makes it the only selected one; a click inside a selection keeps
// it, so the menu acts on all its rows. Returns null when there is no row at that position.
QTreeWidgetItem* tarvikLayerContextItem(TarvikMainWindow& window, const QPoint& position)
{
    if (!window.layerTree)
        return nullptr;
    QTreeWidgetItem* item = window.layerTree->itemAt(position);
    if (!item)
        return nullptr;
    if (!item->isSelected()) {
        window.layerTree->clearSelection();
        item->setSelected(true);
    }
    return item;
}

// Returns null for a missing row or one without a kind. Otherwise the caller should delete the
// menu after use; its parent, the window, would do so only at its own end. The handlers hold the
// raw item pointer, so the menu must not outlive the tree's current rows.
QMenu* tarvikBuildLayerContextMenu(TarvikMainWindow& window, QTreeWidgetItem* item)
{
    if (!item)
        return nullptr;
    const QString kind = item->data(0, kKindRole).toString();
    if (kind.isEmpty())
        return nullptr;
    const int index = item->data(0, kIndexRole).toInt();
    QtSceneModel& scene = *window.sceneModel;
    // The lambdas run after this function has returned, so they copy this pointer, the kind and
    // the index instead of referring to locals.
    TarvikMainWindow* w = &window;

    auto* menu = new QMenu(&window);
    menu->setObjectName(QStringLiteral("LayerContextMenu"));

    onTriggered(addAction(menu, QStringLiteral("zoom_in"), QStringLiteral("Zoom to Layer")), menu,
                [w, kind, index] { zoomToLayer(*w, kind, index); });
    onTriggered(addAction(menu, QString(), QStringLiteral("Properties")), menu,
                [w, item, kind, index] { showProperties(*w, item, kind, index); });
    if (kind == QLatin1String("virtualforest"))
        onTriggered(addAction(menu, QString(), QStringLiteral("Rebuild the virtual forest scene")), menu,
                    [w] { rebuildVirtualForest(*w); });
    if (isKind(kind, {"raster", "vector", "cloud", "cloudsource", "cloudcollection"})) {
        // The number of files only shapes the label. For a source row it covers the files
        // tarvikSourceIndicesOfItem reports, for the collection all of them; 0 and 1 share the
        // singular text.
        std::size_t count = 1;
        if (kind == QLatin1String("cloudsource"))
            count = tarvikSourceIndicesOfItem(window, item).size();
        else if (kind == QLatin1String("cloudcollection"))
            count = scene.source_paths.size();
        QString label;
        if (count < 2)
            label = QStringLiteral("Projection / CRS...");
        else if (kind == QLatin1String("cloudcollection"))
            label = QStringLiteral("Projection / CRS for all %1 files...").arg(count);
        else
            label = QStringLiteral("Projection / CRS for the %1 selected files...").arg(count);
        // The visible label is also handed over as the entry text, so what the command receives
        // matches what was clicked.
        onTriggered(addAction(menu, QString(), label), menu,
                    [w, item, label] { runOperation(*w, item, "showLayerCrsPanel", label); });
    }
    if (isKind(kind, {"cloudsource", "cloud"}))
        onTriggered(addAction(menu, QString(), QStringLiteral("Save this layer as LAS/LAZ...")), menu,
                    [w, index] { tarvikSaveLayerAsLas(*w, index); });
    if (kind == QLatin1String("cloudsource") && index >= 0)
        onTriggered(addAction(menu, QStringLiteral("select"), QStringLiteral("Show only this layer")), menu,
                    [w, index] { showOnlySource(*w, index); });
    if (kind == QLatin1String("vector"))
        onTriggered(addAction(menu, QStringLiteral("metrics"), QStringLiteral("Attribute Table...")), menu,
                    [w, item] { runOperation(*w, item, "showAttributeTableEditor", QStringLiteral("Attribute Table...")); });
    if (isKind(kind, {"raster", "vector"}))
        onTriggered(addAction(menu, QString(), QStringLiteral("Rename...")), menu,
                    [w, kind, index] { renameLayer(*w, kind, index); });
    if (kind == QLatin1String("raster"))
        onTriggered(addAction(menu, QString(), QStringLiteral("Save As...")), menu,
                    [w, index] { saveRasterAs(*w, index); });
    if (isKind(kind, {"raster", "vector"})) {
        menu->addSeparator();
        onTriggered(addAction(menu, QString(), QStringLiteral("Move Up")), menu,
                    [w, kind, index] { moveLayer(*w, kind, index, true); });
        onTriggered(addAction(menu, QString(), QStringLiteral("Move Down")), menu,
                    [w, kind, index] { moveLayer(*w, kind, index, false); });
    }

    // Check entry.
    const bool collectionMode =
        kind == QLatin1String("cloudcollection") || (kind == QLatin1String("cloud") && scene.streaming);
    if (collectionMode) {
        menu->addSeparator();
        // Captured with the handler, so the action does what its label said when the menu was
        // built.
        const bool check = anySourceHidden(window);
        onTriggered(addAction(menu, QString(),
                              check ? QStringLiteral("Check all files (display them)")
                                    : QStringLiteral("Uncheck all files (hide them)")),
                    menu, [w, check] { setCollectionChecked(*w, check); });
    } else {
        // Takes the selected rows that have both a check box and a kind; without any, the
        // separator and the entry are left out.
        std::vector<QTreeWidgetItem*> checkable;
        if (window.layerTree)
            for (QTreeWidgetItem* selected : window.layerTree->selectedItems())
                if ((selected->flags() & Qt::ItemIsUserCheckable) &&
                    !selected->data(0, kKindRole).toString().isEmpty())
                    checkable.push_back(selected);
        if (!checkable.empty()) {
            menu->addSeparator();
            // One row that is not fully checked is enough to offer checking, and a partly checked
            // row counts as not checked. With two of three rows ticked the entry reads "Check the
            // 3 selected files (display them)", and a second use then offers to uncheck them.
            const bool check = std::any_of(checkable.begin(), checkable.end(), [](const QTreeWidgetItem* i) {
                return i->checkState(0) != Qt::Checked;
            });
            QString label;
            if (checkable.size() == 1) {
                const QString noun = checkable.front()->data(0, kKindRole).toString() == QLatin1String("cloudsource")
                                         ? QStringLiteral("file")
                                         : QStringLiteral("layer");
                label = check ? QStringLiteral("Check this %1 (display it)").arg(noun)
                              : QStringLiteral("Uncheck this %1 (hide it)").arg(noun);
            } else {
                label = check ? QStringLiteral("Check the %1 selected files (display them)").arg(checkable.size())
                              : QStringLiteral("Uncheck the %1 selected files (hide them)").arg(checkable.size());
            }
            onTriggered(addAction(menu, QString(), label), menu,
                        [w, checkable, check] { setItemsChecked(*w, checkable, check); });
        }
    }

    menu->addSeparator();
    QString removal = QStringLiteral("Delete / Remove Layer");
    if (kind == QLatin1String("cloud"))
        removal = QStringLiteral("Remove Point Cloud");
    else if (kind == QLatin1String("cloudsource"))
        removal = QStringLiteral("Delete / Remove Source from Project");
    else if (kind == QLatin1String("cloudcollection"))
        removal = QStringLiteral("Remove Point Cloud Collection");
    else if (kind == QLatin1String("virtualforest"))
        removal = QStringLiteral("Delete / Remove Virtual Forest");
    QAction* remove = addAction(menu, QStringLiteral("clear"), removal);
    // A fixed object name lets the action be found whatever its text, which varies with the kind.
    remove->setObjectName(QStringLiteral("RemoveLayerAction"));
    onTriggered(remove, menu, [w, item, kind, index] { removeLayers(*w, item, kind, index); });
    return menu;
}

void tarvikShowLayerContextMenu(TarvikMainWindow& window, const QPoint& position)
{
    QTreeWidgetItem* item = tarvikLayerContextItem(window, position);
    // The unique_ptr deletes the menu when the function ends, which also detaches it from its
    // parent window. A null item passes through and gives a null menu.
    std::unique_ptr<QMenu> menu(tarvikBuildLayerContextMenu(window, item));
    if (!menu)
        return;
    // The position is in viewport coordinates, as used by itemAt(), so it is mapped from the
    // viewport and not from the tree, whose frame and header would offset it. exec() blocks until
    // the menu closes, and a chosen handler runs before it returns.
    menu->exec(window.layerTree->viewport()->mapToGlobal(position));
}

// Copies the raster's file to the target and returns whether that worked. A bad index or empty
// target returns false without a message; a failed copy shows the error text. The layer keeps its
// old path.
bool tarvikSaveRasterLayerAs(TarvikMainWindow& window, int rasterIndex, const QString& target)
{
    const QtSceneModel& scene = *window.sceneModel;
    if (rasterIndex < 0 || static_cast<std::size_t>(rasterIndex) >= scene.rasters.size() || target.isEmpty())
        return false;
    const QString source = scene.rasters[static_cast<std::size_t>(rasterIndex)].path;
    QString error;
    if (!tarvikCopyRasterToGeoTiff(source, target, error)) {
        QMessageBox::warning(&window, QStringLiteral("Save Raster As"), error);
        return false;
    }
    window.appendLog(QStringLiteral("Raster saved as: ") + QDir::toNativeSeparators(target));
    return true;
}

// Call once per window: a second call would replace the command but connect the tree's signal
// again, and each click would open the menu twice.
void tarvikInstallLayerContextMenu(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    // The rebuild entry and the forest's properties place the trees again
    // through this command: on the scene's ground when the forest follows it.
    window.windowCommands.insert(QStringLiteral("placeVirtualForestTrees"), [w] {
        QtSceneModel& scene = *w->sceneModel;
        scene.forestPlacement.placeOnGround = scene.forestFollowsGround;
        QtSceneModel* model = &scene;
        // The callback stays stored in the scene's placement options, so it holds a pointer to the
        // scene and not a reference to a local. It returns whether ground was found and the
        // elevation; the elevation counts only if the first value is true.
        scene.forestPlacement.groundElevation = [model](double x, double y) {
            double z = 0.0;
            const bool found = model->groundElevationAt(x, y, z);
            return std::make_pair(found, z);
        };
        // The offset is kept in metres as typed; the bases are local-frame
        // elevations.
        ForestPlacementOptions placing = scene.forestPlacement;
        // The conversion is made on the copy: 2 m at scale 0.5 becomes 1 local unit. Written back
        // to the stored options, it would shrink again at each rebuild, to 0.5 and then 0.25. A
        // zero or non-finite scale leaves the offset as typed.
        if (scene.worldOffsetValid && std::isfinite(scene.scale) && std::abs(scene.scale) > 1e-15)
            placing.verticalOffset = static_cast<float>(placing.verticalOffset * scene.scale);
        scene.forestScene.placeTrees(scene.trees, scene.dtm, scene.heightAboveGroundCloud, placing);
    });
    // Checked only after the command is registered, so the forest can be rebuilt even in a window
    // without a layer tree.
    if (!window.layerTree)
        return;
    // Qt emits this signal only for widgets whose context menu policy is Qt::CustomContextMenu, so
    // the tree must have that policy for the menu to appear.
    QObject::connect(window.layerTree, &QWidget::customContextMenuRequested, &window,
                     [w](const QPoint& position) { tarvikShowLayerContextMenu(*w, position); });
}

} // namespace tarvik
