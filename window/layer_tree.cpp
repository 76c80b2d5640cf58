// The Data page: the layer tree built from the scene model, the visibility
// its check boxes write back, reordering by drag and drop, the Point Cloud
// Information table and the project CRS functions of the window.

#include "window/layer_tree.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QTableWidget>

#include <algorithm>

#include "catalog/streaming_project_catalog.h"
#include "scene/layer_file_io.h"
#include "scene/layer_order.h"
#include "scene/point_cloud_info.h"
#include "scene/project_crs.h"
#include "scene/raster_product_kind.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/layer_tree_widget.h"
#include "window/main_window.h"
#include "window/named_icons.h"

namespace tarvik {

namespace {

// Each layer row carries its kind as text in the first role. The second holds a position in the
// matching scene list and is set on raster, vector and cloudsource rows only. On other rows it
// reads back as 0, so the index means nothing until the kind has been checked.
constexpr int kKindRole = Qt::UserRole;
constexpr int kIndexRole = Qt::UserRole + 1;

// Object names by which catalogBox finds the check boxes of the Catalog window. They must equal
// the names set there, or the lookup returns null and the tree and the box stop following each
// other.
const char* const kSourceBoxName = "CatalogShowSourceBoundaries";
const char* const kCoreBoxName = "CatalogShowTileBoundaries";
const char* const kBufferBoxName = "CatalogShowBufferBoundaries";

QString fileNameOf(const std::filesystem::path& path)
{
    return QFileInfo(QString::fromStdString(path.string())).fileName();
}

Qt::CheckState checkState(bool on)
{
    return on ? Qt::Checked : Qt::Unchecked;
}

// A group gets no kind, so onLayerItemChanged reads an empty text from it and returns without
// touching the scene.
QTreeWidgetItem* addGroup(QTreeWidget* tree, const QString& text, const QString& icon, bool bold, bool layerGroup)
{
    auto* group = new QTreeWidgetItem(tree, QStringList{text});
    group->setIcon(0, tarvikIcon(icon));
    if (bold) {
        QFont font = group->font(0);
        font.setBold(true);
        group->setFont(0, font);
    }
    // Layer groups take drops but stay in place themselves. Other groups keep the default flags of
    // a tree item.
    if (layerGroup)
        group->setFlags((group->flags() & ~Qt::ItemIsDragEnabled) | Qt::ItemIsDropEnabled);
    group->setExpanded(true);
    return group;
}

// The constructor already puts the item in the tree, so this setData and the flag, check state and
// icon calls of the callers count as item changes. They stay silent only because refreshLayerTree
// blocks the signals of the tree while it builds.
QTreeWidgetItem* addLayerItem(QTreeWidgetItem* parent, const QString& kind, const QString& text)
{
    auto* item = new QTreeWidgetItem(parent, QStringList{text});
    item->setData(0, kKindRole, kind);
    return item;
}

// Draggable, checkable, never a drop target: raster, vector, overlay and source rows.
constexpr Qt::ItemFlags kMovableLayerFlags =
    Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled | Qt::ItemIsUserCheckable;

// The time a Quick Clip folder carries in its name, shown as "HH:mm:ss":
// "clip_yyyy-MM-dd_HHmmss_zzz" (with "_2", "_3", ... for a second clip of the
// same millisecond) or "clip_yyyy-MM-dd_HHmmss" as the clips name their
// folders, or a last "_"-separated part "HHmmsszzz".
QString quickClipTime(const std::filesystem::path& source)
{
    const QString folder = fileNameOf(source.parent_path());
    // Must be tried before the fallback below: a folder ending in "_143205_118" has the last part
    // "118", which alone would say nothing about the time. Captures 1 to 3 are hours, minutes and
    // seconds; the milliseconds and the counter are matched but not shown. Being static, the
    // expression is built once.
    static const QRegularExpression stamped(
        QStringLiteral("^clip_\\d{4}-\\d{2}-\\d{2}_(\\d{2})(\\d{2})(\\d{2})(_\\d{3})?(_\\d+)?$"));
    if (const QRegularExpressionMatch m = stamped.match(folder); m.hasMatch())
        return QStringLiteral("%1:%2:%3").arg(m.captured(1), m.captured(2), m.captured(3));
    // The text after the last underscore, or the whole name when there is none. Nine characters
    // such as "143205118" become "14:32:05", the last three being dropped. Only the length is
    // tested, not that they are digits, and a part of another length is shown as it stands.
    const QString part = folder.section(QLatin1Char('_'), -1);
    if (part.size() == 9)
        return QStringLiteral("%1:%2:%3").arg(part.mid(0, 2), part.mid(2, 2), part.mid(4, 2));
    return part;
}

// Null while there is no Catalog window, and also when the window has no box of that name, so
// callers have to test the result.
QCheckBox* catalogBox(const TarvikMainWindow& window, const char* name)
{
    return window.catalogWindow ? window.catalogWindow->findChild<QCheckBox*>(QLatin1String(name)) : nullptr;
}

void setBoxQuietly(QCheckBox* box, bool on)
{
    if (!box)
        return;
    // Keeps the toggle signals of the box from reaching their listeners, so a change that began in
    // the tree is not reported a second time as a click in the Catalog window.
    const QSignalBlocker blocker(box);
    box->setChecked(on);
}

} // namespace

// --- Widgets made with the docks --------------------------------------------------------------

LayerTreeWidget* tarvikCreateLayerTree(TarvikMainWindow& window, QWidget* parent)
{
    auto* tree = new LayerTreeWidget(parent);
    tree->setObjectName(QStringLiteral("LayerTreeWidget"));
    tree->setHeaderHidden(true);
    tree->setAlternatingRowColors(false);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setDragEnabled(true);
    tree->setAcceptDrops(true);
    tree->setDropIndicatorShown(true);
    tree->setDragDropMode(QAbstractItemView::DragDrop);
    tree->setContextMenuPolicy(Qt::CustomContextMenu);

    // itemChanged reports changes of text, icon and other item data as well as check boxes. Code
    // that edits rows must block the signals of the tree unless the edit is meant to be written
    // back to the scene.
    QObject::connect(tree, &QTreeWidget::itemChanged, &window,
                     [&window](QTreeWidgetItem* item, int) { window.onLayerItemChanged(item); });
    QObject::connect(tree, &QTreeWidget::itemSelectionChanged, &window,
                     [&window] { window.onLayerSelectionChanged(); });
    // Unlike the two connections above, these callbacks are not removed when the window is
    // destroyed, and they hold it by reference. The window therefore has to outlive the last drop
    // on the tree.
    tree->onLayerDropped = [&window](const QString& kind, std::int32_t from, std::int32_t to, bool after) {
        window.applyLayerTreeOrder(kind, from, to, after);
    };
    tree->onOverlayDropped = [&window](const QString& moved, const QString& target, bool after) {
        window.onCatalogOverlayDropped(moved, target, after);
    };
    // Until this pointer is set, refreshLayerTree builds no rows and refreshes only the
    // information table.
    window.layerTree = tree;
    return tree;
}

QTableWidget* tarvikCreateDatasetTable(TarvikMainWindow& window, QWidget* parent)
{
    auto* table = new QTableWidget(0, 2, parent);
    table->setObjectName(QStringLiteral("PointCloudInfoTable"));
    table->setHorizontalHeaderLabels({QStringLiteral("Property"), QStringLiteral("Value")});
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    // tarvikAddInfoRow and refreshPointCloudInfo both find the table through this pointer and do
    // nothing while it is null.
    window.datasetTable = table;
    return table;
}

void tarvikAddInfoRow(TarvikMainWindow& window, const QString& label, const QString& value)
{
    QTableWidget* table = window.datasetTable;
    if (!table)
        return;
    const int row = table->rowCount();
    // The row has to exist before its cells are set, because the table does not store an item
    // placed outside its rows. Once stored, the items belong to the table and are deleted with
    // their row.
    table->insertRow(row);
    table->setItem(row, 0, new QTableWidgetItem(label));
    table->setItem(row, 1, new QTableWidgetItem(value));
}

// --- Layer tree -------------------------------------------------------------------------------

void TarvikMainWindow::refreshLayerTree()
{
    // Stands ahead of the test for the tree, so a waiting basemap is moved even when there is no
    // tree to build. On other refreshes it returns at once.
    moveBasemapToProjectCrs();
    // Vector layers follow the CRS of the point clouds when it is first known
    // or changes; setting the project CRS alone moves nothing.
    for (const QString& line : tarvikBringVectorLayersToMapCrs(*sceneModel, tarvikProjectCrsText(*sceneModel, QString())))
        appendLog(line);

    QtSceneModel& scene = *sceneModel;
    // Only rasters with an empty, "Generic" or "Analysis" role are classified by name; any other
    // role is kept. This runs before the rows are built so that their text and tooltip show the
    // role just applied.
    for (RasterLayerRecord& raster : scene.rasters) {
        if (!raster.role.isEmpty() && raster.role != QLatin1String("Generic") &&
            raster.role != QLatin1String("Analysis"))
            continue;
        const QString kind = tarvikProductKindFromFileName(raster.name.isEmpty() ? raster.path : raster.name);
        // Just these four kinds are applied. With any other result the raster keeps the role it
        // had and is looked at again on the next refresh.
        if (kind == QLatin1String("Slope") || kind == QLatin1String("Aspect") ||
            kind == QLatin1String("Hillshade") || kind == QLatin1String("Metric"))
            tarvikApplyRasterKind(raster, kind, raster.name);
    }

    if (!layerTree) {
        refreshPointCloudInfo();
        return;
    }
    {
        // Without this, building the rows would call onLayerItemChanged, which writes to the scene
        // and marks the project modified. A raster row that has its kind but not yet its check
        // state reads as unchecked, so the half-built row would hide its own layer. The block ends
        // with this scope, before the information table is refreshed.
        const QSignalBlocker blocker(layerTree);
        // Deletes every row along with the selection, so no item pointer may be kept across a call
        // of refreshLayerTree.
        layerTree->clear();

        // Point clouds.
        QTreeWidgetItem* clouds =
            addGroup(layerTree, QStringLiteral("Point Clouds"), QStringLiteral("pointcloud"), true, false);
        if (!scene.primary_path.empty()) {
            const std::size_t sourceCount = scene.source_paths.size();
            // One file gives a single row whose box drives pointCloudVisible. From two files on, a
            // collection row holds one row per file, and each box drives that file alone through
            // setSourceDisplayed.
            if (sourceCount <= 1) {
                QTreeWidgetItem* cloud = addLayerItem(clouds, QStringLiteral("cloud"), fileNameOf(scene.primary_path));
                cloud->setFlags(cloud->flags() | Qt::ItemIsUserCheckable);
                cloud->setCheckState(0, checkState(scene.pointCloudVisible));
                cloud->setIcon(0, tarvikIcon(QStringLiteral("pointcloud")));
            } else {
                const QString text =
                    scene.streaming
                        ? QStringLiteral("Streamed Collection (%1 files, %2 points)").arg(sourceCount).arg(scene.point_total)
                        : QStringLiteral("Input Collection (%1 files)").arg(sourceCount);
                QTreeWidgetItem* collection = addLayerItem(clouds, QStringLiteral("cloudcollection"), text);
                // The collection takes drops but cannot be dragged. It is given no check state, so
                // it shows no box, and onLayerItemChanged has no branch for its kind.
                collection->setFlags((collection->flags() & ~Qt::ItemIsDragEnabled) | Qt::ItemIsDropEnabled);
                collection->setIcon(0, tarvikIcon(QStringLiteral("pointcloud")));
                collection->setToolTip(
                    0, QStringLiteral("Point-cloud collection. Open Properties for collection metadata and shared "
                                      "display settings. Select child LAS/LAZ files to control visualization."));
                // The loop below reads sourceDisplayFlags by source index, so the list must first
                // be as long as source_paths. Flags already held for the remaining positions keep
                // their values.
                sourceDisplayFlags.resize(sourceCount, true);
                // This order decides only where a row appears. The index stored in the row is the
                // position in source_paths, so a file in the first row may well carry index 3, and
                // flags and enabled states stay attached to their file when rows are dragged.
                for (std::size_t index : tarvikCloudSourceDisplayOrder(scene.cloudSourceOrder, scene.source_paths)) {
                    const std::filesystem::path& path = scene.source_paths[index];
                    const QString name = fileNameOf(path);
                    QTreeWidgetItem* source = addLayerItem(collection, QStringLiteral("cloudsource"), name);
                    source->setData(0, kIndexRole, static_cast<int>(index));
                    source->setFlags(kMovableLayerFlags);
                    source->setIcon(0, tarvikIcon(QStringLiteral("pointcloud")));
                    // A source that is a clip gets its side, point count and time in the row text,
                    // for example "name  (Clip IN, 1200 pts, 14:32:05)". The count is the number
                    // of point indices held by the clip, and the time is read from its folder
                    // name.
                    if (const ClipLayer* clip = scene.find_clip_layer(path)) {
                        source->setText(0, QStringLiteral("%1  (%2, %3 pts, %4)")
                                               .arg(name, clip->keep_inside ? QStringLiteral("Clip IN")
                                                                            : QStringLiteral("Clip OUT"))
                                               .arg(clip->indices.size())
                                               .arg(quickClipTime(path)));
                        source->setToolTip(
                            0, QStringLiteral("Quick Clip layer \u2014 %1\n%2 points selected from %3\nThis is a "
                                              "display selection of the points already loaded: the source data was "
                                              "not copied. Right-click for Save this layer as LAS/LAZ..., Show only "
                                              "this layer, or Delete.")
                                   .arg(clip->keep_inside ? QStringLiteral("Clip IN (keeps the drawing)")
                                                          : QStringLiteral("Clip OUT (removes the drawing)"))
                                   .arg(clip->indices.size())
                                   .arg(fileNameOf(clip->path)));
                    } else {
                        source->setToolTip(0, QStringLiteral("Source LAS/LAZ file\n%1\nCheck or drag this file to "
                                                             "display it. Select processing inputs separately in "
                                                             "TarvikFlow/Catalog.")
                                                  .arg(QString::fromStdString(path.string())));
                    }
                    // The shown state lives in two places: the window's flags for a streamed
                    // collection, the scene's enabled state for resident files. setSourceDisplayed
                    // writes to the same place, chosen by the same test, and both must stay in
                    // step.
                    const bool shown = scene.streaming ? static_cast<bool>(sourceDisplayFlags[index])
                                                       : scene.is_source_enabled(index);
                    source->setCheckState(0, checkState(shown));
                }
                collection->setExpanded(true);
            }
        }

        // Live basemap.
        if (mapCanvas && mapCanvas->liveBasemapEnabled) {
            QTreeWidgetItem* basemaps =
                addGroup(layerTree, QStringLiteral("Basemaps"), QStringLiteral("raster"), true, false);
            QTreeWidgetItem* basemap =
                addLayerItem(basemaps, QStringLiteral("basemap"), QStringLiteral("Earth Imagery  [Live]"));
            basemap->setFlags(basemap->flags() | Qt::ItemIsUserCheckable);
            // The row depends on the basemap being enabled and the box on it being visible, so a
            // hidden basemap keeps its row and can be ticked again.
            basemap->setCheckState(0, checkState(mapCanvas->liveBasemapVisible));
            basemap->setIcon(0, tarvikIcon(QStringLiteral("raster")));
            basemap->setToolTip(0, QStringLiteral("Dynamic online basemap. It is always rendered below project "
                                                  "layers; uncheck to hide or remove it from the layer menu."));
        }

        // Rasters, top-drawn first.
        QTreeWidgetItem* rasters = addGroup(layerTree, QStringLiteral("Rasters"), QStringLiteral("raster"), true, true);
        // The list runs from bottom to top of the drawing, so it is walked backwards: three
        // rasters give rows with the indices 2, 1, 0. The signed counter can reach -1 and end the
        // loop, and an empty list starts there.
        for (int i = static_cast<int>(scene.rasters.size()) - 1; i >= 0; --i) {
            const RasterLayerRecord& raster = scene.rasters[static_cast<std::size_t>(i)];
            QString text = raster.name;
            // At most one tag is added, CHM before Terrain before Metric. It goes into the row
            // text only; the name of the layer stays as it is.
            if (raster.isChm)
                text += QStringLiteral("  [CHM]");
            else if (raster.terrain)
                text += QStringLiteral("  [Terrain]");
            else if (raster.role == QLatin1String("Metric"))
                text += QStringLiteral("  [Metric]");
            QTreeWidgetItem* item = addLayerItem(rasters, QStringLiteral("raster"), text);
            item->setData(0, kIndexRole, i);
            item->setFlags(kMovableLayerFlags);
            item->setCheckState(0, checkState(raster.visible));
            item->setIcon(0, tarvikIcon(QStringLiteral("raster")));
            item->setToolTip(0, QStringLiteral("Raster layer\nRole: %1\n%2")
                                    .arg(raster.role, raster.path.isEmpty() ? QStringLiteral("Generated in memory")
                                                                            : raster.path));
        }

        // Catalog overlays.
        catalogOverlayGroup_ = nullptr;
        // Computed tiles are needed for two of the overlays, a streaming catalog for the third, so
        // either one opens the group. addCatalogOverlayItems then tests the condition of each kind
        // by itself.
        if (!scene.catalogTiles.empty() || (scene.streaming && scene.catalog)) {
            // Held in a member so that addCatalogOverlayItems can reach the group. It is valid
            // only during the loop below and is reset after it, because the next rebuild deletes
            // the item it points to.
            catalogOverlayGroup_ =
                addGroup(layerTree, QStringLiteral("Catalog Overlays"), QStringLiteral("tile"), false, true);
            for (const QString& kind : tarvikCatalogOverlayOrder(scene.catalogOverlayOrder))
                addCatalogOverlayItems(kind);
            catalogOverlayGroup_->setExpanded(true);
            catalogOverlayGroup_ = nullptr;
        }

        // Vectors and trees, top-drawn first.
        QTreeWidgetItem* vectors =
            addGroup(layerTree, QStringLiteral("Vectors / Trees"), QStringLiteral("vector"), true, true);
        for (int i = static_cast<int>(scene.vectors.size()) - 1; i >= 0; --i) {
            const VectorLayerRecord& layer = scene.vectors[static_cast<std::size_t>(i)];
            QTreeWidgetItem* item = addLayerItem(vectors, QStringLiteral("vector"), layer.name);
            item->setData(0, kIndexRole, i);
            item->setFlags(kMovableLayerFlags);
            item->setCheckState(0, checkState(layer.visible));
            // The icon follows the name alone, and "crown" is tested first, so a layer called
            // "Tree crowns" gets the crown icon.
            const QString lower = layer.name.toLower();
            item->setIcon(0, tarvikIcon(lower.contains(QLatin1String("crown"))  ? QStringLiteral("crown")
                                        : lower.contains(QLatin1String("tree")) ? QStringLiteral("tree")
                                                                                : QStringLiteral("vector")));
        }
        const std::size_t placed = scene.forestScene.placements.size();
        // The row is built only while the forest is visible, which is why its box can be set to
        // checked without a test. After it is unticked, the next rebuild leaves the row out.
        // Placed objects without trees are enough: 0 trees and 12 placements read "Virtual Scene
        // (12 objects)".
        if (scene.virtualForestVisible && (!scene.trees.empty() || placed > 0)) {
            const QString text = scene.trees.empty()
                                     ? QStringLiteral("Virtual Scene (%1 objects)").arg(placed)
                                     : QStringLiteral("Virtual Forest (%1 trees, %2 objects)")
                                           .arg(scene.trees.size())
                                           .arg(placed);
            QTreeWidgetItem* forest = addLayerItem(vectors, QStringLiteral("virtualforest"), text);
            forest->setFlags(forest->flags() | Qt::ItemIsUserCheckable);
            forest->setCheckState(0, Qt::Checked);
            forest->setIcon(0, tarvikIcon(QStringLiteral("tree")));
        }

        // Study area.
        if (!scene.roiPolygon.empty()) {
            // A top-level row outside any group, so the kind is set by hand here;
            // onLayerItemChanged needs it to find the roi branch.
            auto* roi = new QTreeWidgetItem(layerTree, QStringList{QStringLiteral("Study Area / ROI")});
            roi->setData(0, kKindRole, QStringLiteral("roi"));
            roi->setFlags(roi->flags() | Qt::ItemIsUserCheckable);
            roi->setCheckState(0, checkState(scene.roiVisible));
            roi->setIcon(0, tarvikIcon(QStringLiteral("polygon")));
        }
    }
    // Comes last because the rebuild may have resized sourceDisplayFlags, from which the table
    // rows are made.
    refreshPointCloudInfo();
}

void TarvikMainWindow::addCatalogOverlayItems(const QString& kind)
{
    // The group exists only while refreshLayerTree runs its overlay loop; a call at another time
    // adds nothing.
    if (!catalogOverlayGroup_)
        return;
    const QtSceneModel& scene = *sceneModel;
    QString text;
    QString tip;
    bool shown = false;
    bool checked = false;
    if (kind == QLatin1String("catalogsourcefootprints")) {
        text = QStringLiteral("Source File Boundaries");
        tip = QStringLiteral("Original LAS/LAZ file footprints. Drag to change map and legend order.");
        shown = scene.streaming && scene.catalog;
        checked = scene.showSourceFootprints;
    } else if (kind == QLatin1String("catalogcore")) {
        text = QStringLiteral("Computed Tile Boundaries");
        tip = QStringLiteral("Catalog-computed tile cores. Drag to change map and legend order.");
        shown = !scene.catalogTiles.empty();
        checked = scene.showCatalogCore;
    } else if (kind == QLatin1String("catalogbuffer")) {
        text = QStringLiteral("Processing Buffers");
        tip = QStringLiteral("Processing buffer extents. Drag to change map and legend order.");
        shown = !scene.catalogTiles.empty();
        checked = scene.showCatalogBuffers;
    }
    // Covers both an overlay whose data is not there and a kind that matched no branch, since
    // shown starts as false.
    if (!shown)
        return;
    QTreeWidgetItem* item = addLayerItem(catalogOverlayGroup_, kind, text);
    item->setFlags(kMovableLayerFlags);
    item->setCheckState(0, checkState(checked));
    item->setToolTip(0, tip);
}

// Writes the box of one row to the place refreshLayerTree reads it from, so the next rebuild shows
// the same state. Branches that handle a kind fall through to the common repaint and the modified
// mark at the end.
void TarvikMainWindow::onLayerItemChanged(QTreeWidgetItem* item)
{
    if (!item)
        return;
    QtSceneModel& scene = *sceneModel;
    const QString kind = item->data(0, kKindRole).toString();
    const int index = item->data(0, kIndexRole).toInt();
    const bool checked = item->checkState(0) == Qt::Checked;

    if (kind == QLatin1String("cloudsource")) {
        // The index goes on unchecked because setSourceDisplayed tests its range before using it.
        setSourceDisplayed(index, checked);
    } else if (kind == QLatin1String("cloud")) {
        scene.pointCloudVisible = checked;
        // Only a streamed collection can bring its points back, so only it
        // gives them up when hidden; a resident cloud is merely not drawn.
        if (scene.streaming && scene.catalog) {
            // Sets length and values together, so the flags match source_paths whatever they held
            // before.
            sourceDisplayFlags.assign(scene.source_paths.size(), checked);
            scene.streamingDisplayEnabled = checked;
            ++scene.streamingSelectionRevision;
            if (checked) {
                streamedDisplayRequested = true;
                requestStreamingRefresh();
                setStatus(QStringLiteral("Point-cloud display requested. Streaming the selected source on demand..."),
                          0);
                appendLog(QStringLiteral("Streaming display requested from parent layer | selected source files=%1")
                              .arg(scene.source_paths.size()));
            } else {
                // Replaces the loaded points with none. The source paths and the catalog are left
                // alone, which is what lets a later tick request the points again.
                scene.adopt_points({});
                refreshViews(2); // the views drop what they built from the points
                setStatus(QStringLiteral("Point-cloud display hidden. Source collection remains registered for "
                                         "processing."),
                          0);
            }
        }
    } else if (kind == QLatin1String("raster")) {
        // The index comes from the row, so it is compared with the present list before it is used.
        if (index >= 0 && index < static_cast<int>(scene.rasters.size()))
            scene.rasters[static_cast<std::size_t>(index)].visible = checked;
    } else if (kind == QLatin1String("basemap")) {
        // Through the layer, so the attribution label goes and comes with it.
        if (mapCanvas)
            mapCanvas->setLiveBasemapVisible(checked);
    } else if (kind == QLatin1String("vector")) {
        if (index >= 0 && index < static_cast<int>(scene.vectors.size()))
            scene.vectors[static_cast<std::size_t>(index)].visible = checked;
    } else if (kind == QLatin1String("roi")) {
        scene.roiVisible = checked;
    } else if (kind == QLatin1String("virtualforest")) {
        scene.virtualForestVisible = checked;
    } else if (kind == QLatin1String("catalogsourcefootprints")) {
        scene.showSourceFootprints = checked;
        // Carries the change from the tree to the Catalog window; onCatalogOverlayToggled carries
        // it the other way.
        setBoxQuietly(catalogBox(*this, kSourceBoxName), checked);
    } else if (kind == QLatin1String("catalogcore") || kind == QLatin1String("catalogbuffer")) {
        const bool core = kind == QLatin1String("catalogcore");
        (core ? scene.showCatalogCore : scene.showCatalogBuffers) = checked;
        // A derived value: true while cores or buffers are shown. It has to be worked out again
        // wherever either flag changes, as onCatalogOverlayToggled also does.
        scene.showCatalogTiles = scene.showCatalogCore || scene.showCatalogBuffers;
        setBoxQuietly(catalogBox(*this, core ? kCoreBoxName : kBufferBoxName), checked);
    } else {
        // Group rows and the collection row end here, so a change on them neither repaints the
        // views nor marks the project modified.
        return;
    }
    refreshViews(0);
    markProjectModified(QStringLiteral("layer visibility/state changed"));
}

void TarvikMainWindow::onLayerSelectionChanged()
{
    if (!layerTree)
        return;
    const QList<QTreeWidgetItem*> selected = layerTree->selectedItems();
    if (exportSelectedLayerAction) {
        // One exportable row in a mixed selection is enough to enable the action. The collection
        // row and a single "cloud" row do not count.
        const bool exportable = std::any_of(selected.begin(), selected.end(), [](const QTreeWidgetItem* item) {
            const QString kind = item->data(0, kKindRole).toString();
            return kind == QLatin1String("cloudsource") || kind == QLatin1String("raster") ||
                   kind == QLatin1String("vector");
        });
        exportSelectedLayerAction->setEnabled(exportable);
    }
    const auto* properties = findChild<QDockWidget*>(QStringLiteral("PropertiesDock"));
    // The properties are refreshed only while their dock is visible and the hook is set. With
    // several rows selected the first one is passed, and an empty selection leaves the dock
    // showing what it had.
    if (properties && properties->isVisible() && !selected.isEmpty() && updatePropertiesHook)
        updatePropertiesHook(selected.first());
}

void TarvikMainWindow::onCatalogOverlayToggled()
{
    QtSceneModel& scene = *sceneModel;
    // A box that cannot be found leaves its flag as it was. Without a Catalog window, all three
    // flags therefore keep their values.
    if (const QCheckBox* box = catalogBox(*this, kSourceBoxName))
        scene.showSourceFootprints = box->isChecked();
    if (const QCheckBox* box = catalogBox(*this, kCoreBoxName))
        scene.showCatalogCore = box->isChecked();
    if (const QCheckBox* box = catalogBox(*this, kBufferBoxName))
        scene.showCatalogBuffers = box->isChecked();
    scene.showCatalogTiles = scene.showCatalogCore || scene.showCatalogBuffers;
    if (mapCanvas)
        mapCanvas->update();
    // Brings the boxes in the tree up to date. The rebuild blocks the signals of the tree, so the
    // change does not come back through onLayerItemChanged.
    refreshLayerTree();
    markProjectModified(QStringLiteral("Catalog overlay visibility"));
}

void TarvikMainWindow::applyLayerTreeOrder(const QString& kind, int fromIndex, int toIndex, bool after)
{
    QtSceneModel& scene = *sceneModel;
    const LayerReorderRequest request{fromIndex, toIndex, after};
    if (kind == QLatin1String("raster")) {
        // Rasters and vectors are reordered in their own lists, while sources move through
        // cloudSourceOrder. The indices stored in the rows can be out of date from here until
        // refreshLayerTree rebuilds them.
        tarvikReorderRasterLayers(request, scene.rasters);
    } else if (kind == QLatin1String("vector")) {
        tarvikReorderVectorLayers(request, scene.vectors);
    } else if (kind == QLatin1String("cloudsource")) {
        // A move that was not carried out ends here, with no rebuild and no modified mark.
        if (!tarvikMoveCloudSource(scene.cloudSourceOrder, scene.source_paths, fromIndex, toIndex, after))
            return;
    } else {
        return;
    }
    refreshLayerTree();
    refreshViews(0);
    markProjectModified(kind + QStringLiteral(" layer order"));
}

// Shows or hides one source file, with separate paths for streamed and resident collections and a
// common end that updates revisions, clip index and views. It does not mark the project modified
// itself; onLayerItemChanged does so after the call.
void TarvikMainWindow::setSourceDisplayed(int index, bool shown)
{
    QtSceneModel& scene = *sceneModel;
    const std::size_t count = scene.source_paths.size();
    if (index < 0 || static_cast<std::size_t>(index) >= count)
        return;
    const auto source = static_cast<std::size_t>(index);
    if (scene.streaming) {
        // A source the flags do not know yet is hidden until it is ticked.
        if (sourceDisplayFlags.size() != count)
            sourceDisplayFlags.resize(count, false);
        sourceDisplayFlags[source] = shown;
        // Decides between asking for points and letting them go. With the flags true, false, true,
        // unticking the last source leaves one shown: some is true, the streamed display stays on,
        // and allStreamedSourcesShown is false.
        const bool some = std::find(sourceDisplayFlags.begin(), sourceDisplayFlags.end(), true) !=
                          sourceDisplayFlags.end();
        scene.streamingDisplayEnabled = some;
        scene.allStreamedSourcesShown =
            std::find(sourceDisplayFlags.begin(), sourceDisplayFlags.end(), false) == sourceDisplayFlags.end();
        ++scene.streamingSelectionRevision;
        // The camera stays where it is when the new display arrives.
        streamedView.fitCameraOnResult = false;
        if (some) {
            // With every source unticked the streamed display let its points
            // go and hid the cloud, and a hidden cloud asks for no points: a
            // source shown again must show the cloud, or it would never
            // stream back.
            if (shown)
                scene.pointCloudVisible = true;
            // Set ahead of the request so that it already holds the present view mode when the
            // request runs.
            refreshFor3D = viewMode != 0;
            requestStreamingRefresh();
        } else {
            // Nothing is displayed: nothing is asked of the sources either.
            scene.adopt_points({});
        }
    } else {
        scene.set_source_enabled(source, shown);
        // The loop stops at the first enabled source. It must follow set_source_enabled, so that
        // hiding the last shown file gives false.
        bool some = false;
        for (std::size_t i = 0; i < count && !some; ++i)
            some = scene.is_source_enabled(i);
        scene.streamingDisplayEnabled = some;
        // The 3D view is repainted by the view refresh below.
        ++scene.filterRevision;
    }
    ++scene.displayRevision;
    scene.rebuild_clip_index();
    // The 3D orbit follows the resident files that stay shown.
    if (!scene.streaming && scene.streamingDisplayEnabled && cloudView)
        cloudView->centrePivotOnDisplayedPoints();
    refreshViews(1);
}

// --- Point Cloud Information -------------------------------------------------------------------

void TarvikMainWindow::refreshPointCloudInfo()
{
    if (!datasetTable)
        return;
    // Rows are only ever appended by tarvikAddInfoRow, so the old ones have to go first. The
    // column headers stay.
    datasetTable->setRowCount(0);
    for (const PointCloudInfoRow& row : tarvikPointCloudInfoRows(*sceneModel, projectCrsText(), sourceDisplayFlags))
        tarvikAddInfoRow(*this, row.label, row.value);
}

// --- Project CRS ------------------------------------------------------------------------------

QString TarvikMainWindow::crsOfFile(const QString& path) const
{
    return tarvikCrsOfFile(*sceneModel, path, projectCrs);
}

QString TarvikMainWindow::projectCrsText() const
{
    // Takes the project's own CRS setting into account. refreshLayerTree calls the same function
    // with an empty text instead, so that the setting has no part in moving vector layers.
    return tarvikProjectCrsText(*sceneModel, projectCrs);
}

QList<CrsChoice> TarvikMainWindow::listDataCrs() const
{
    return tarvikListDataCrs(*sceneModel, projectCrs);
}

QString TarvikMainWindow::firstDataCrs() const
{
    const QList<CrsChoice> choices = listDataCrs();
    // An empty text means that the data offers no CRS, which callers must expect.
    return choices.isEmpty() ? QString() : choices.first().crs;
}

// Puts the CRS choices of the loaded data at the top of a box that may already have entries, with
// a separator below them. A box holding X, Y, Z and the data choices Z, X ends as Z, X, separator,
// Y.
void TarvikMainWindow::fillCrsChoices(QComboBox* combo, bool selectFirst) const
{
    if (!combo)
        return;
    const QList<CrsChoice> choices = listDataCrs();
    int position = 0;
    for (const CrsChoice& choice : choices) {
        // Walks backwards because removing an entry shifts those after it. An entry already
        // present for this CRS is taken out, so that it appears once, at the top.
        for (int i = combo->count() - 1; i >= 0; --i) {
            const QVariant data = combo->itemData(i, Qt::UserRole);
            // Entries without data, such as separators, are kept. Without the validity test they
            // would read as an empty text and could match a choice with an empty CRS.
            if (data.isValid() && data.toString() == choice.crs)
                combo->removeItem(i);
        }
        combo->insertItem(position++, choice.label, choice.crs);
    }
    if (position > 0)
        combo->insertSeparator(position);
    if (selectFirst && !choices.isEmpty()) {
        combo->setCurrentIndex(0);
        // Selecting the entry puts its label in the edit field. The CRS replaces it there, so that
        // code reading the text gets the CRS and not the label.
        if (combo->isEditable())
            combo->setEditText(choices.first().crs);
    }
}

bool TarvikMainWindow::dataExtentWithCrs(double& minX, double& minY, double& maxX, double& maxY, QString& crs) const
{
    return tarvikDataExtentWithCrs(*sceneModel, projectCrs, minX, minY, maxX, maxY, crs);
}

void TarvikMainWindow::moveBasemapToProjectCrs()
{
    // The pending flag makes this a single move. It stays set when the data has no extent or CRS
    // yet, so each later refreshLayerTree tries again until both are known.
    if (!basemapPendingProjectCrs || !mapCanvas || !mapCanvas->liveBasemapEnabled)
        return;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    QString crs;
    if (!dataExtentWithCrs(minX, minY, maxX, maxY, crs) || crs.isEmpty())
        return;
    // Enabling again with the same source in the data's CRS starts a fresh
    // tile cache: the tiles drawn so far were placed for the old CRS.
    EarthImagerySource source = mapCanvas->liveSource;
    source.crs = crs;
    // Cleared before the calls below, so a layer refresh that starts from them returns at the
    // first test and does not enable the basemap twice.
    basemapPendingProjectCrs = false;
    mapCanvas->enableLiveBasemap(source);
    mapCanvas->zoomToData();
    appendLog(QStringLiteral("Live basemap switched to the project CRS (") + crs +
              QStringLiteral(") and moved to the loaded data."));
}

} // namespace tarvik
