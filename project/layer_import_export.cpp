/*
 * Brings data files into the window's project and writes its content back out as LAS/LAZ, GeoTIFF,
 * GeoJSON or CSV. The dialog functions only gather choices and hand them to functions that take a
 * target path, which check their preconditions again and so can be called without the dialogs.
 * These read the scene through window.sceneModel, report by message box or status line, and return
 * true only once the output has been written. The main decision throughout is whether a layer has
 * a file on disk, which is then copied or converted, or must be rebuilt from data held in the
 * scene.
 */
#include "project/layer_import_export.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLayout>
#include <QMessageBox>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <filesystem>
#include <string>

#include "pointcloud/las_export.h"
#include "pointcloud/las_merge.h"
#include "project/add_point_clouds.h"
#include "project/open_point_clouds.h"
#include "runtime/atomic_file.h"
#include "scene/layer_file_io.h"
#include "scene/scene_model.h"
#include "terrain/geotiff_writer.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// Data roles under which a layer tree item stores its kind (text) and its index (int), both in
// column 0. Whatever fills the tree must use the same two roles, or the export of the selected
// layer reads an empty kind and index 0.
constexpr int kKindRole = Qt::UserRole;
constexpr int kIndexRole = Qt::UserRole + 1;

// For text shown to the user or logged; file operations keep the unconverted path.
QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString fromPath(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// Takes the part after the last dot in lower case, so "Plot.v2.LAZ" gives "laz" and a name without
// a dot gives an empty string. The comparisons in this file rely on that and test against
// lower-case literals.
QString suffixOf(const QString& path)
{
    return QFileInfo(path).suffix().toLower();
}

// Expects a suffix already in lower case, as suffixOf returns it.
bool isGeoTiffSuffix(const QString& suffix)
{
    return suffix == QLatin1String("tif") || suffix == QLatin1String("tiff");
}

// A collection read from disk: its files, not the resident display sample,
// hold the points.
bool streamedCollection(const QtSceneModel& scene)
{
    // All three conditions are needed. With 5 million resident points out of 80 million the files
    // must be read again; with all 80 million resident, or with no source path to read from, the
    // export has to come from memory.
    return scene.streaming && !scene.source_paths.empty() && scene.points.size() < scene.point_total;
}

// The first layer of that name in list order, or -1.
template <typename Layers>
int layerNamed(const Layers& layers, const QString& name)
{
    // The comparison is exact and case-sensitive. Callers must test for -1 before they turn the
    // result into an unsigned index.
    for (std::size_t i = 0; i < layers.size(); ++i)
        if (layers[i].name == name)
            return static_cast<int>(i);
    return -1;
}

// Whether the target reaches one of the cloud's source files.
bool isCloudSource(const QtSceneModel& scene, const QString& target)
{
    // Every source is compared, because an export of a streamed collection reads them all and not
    // just the first.
    for (const fs::path& source : scene.source_paths)
        if (tarvikSameFile(fromPath(source), target))
            return true;
    return false;
}

// Keeps the order of the layers. The export dialog offers this list, and the chosen text is later
// looked up again with layerNamed.
QStringList layerNames(const std::vector<RasterLayerRecord>& layers)
{
    QStringList names;
    for (const RasterLayerRecord& layer : layers)
        names.append(layer.name);
    return names;
}

QStringList layerNames(const std::vector<VectorLayerRecord>& layers)
{
    QStringList names;
    for (const VectorLayerRecord& layer : layers)
        names.append(layer.name);
    return names;
}

// Writes the scene's DTM or CHM as a GeoTIFF in the source frame and gives it
// the project CRS when one is known, all before the file reaches its name.
bool writeSurface(TarvikMainWindow& window, bool dtm, const QString& target, QString& error)
{
    // The caller has to make sure that the chosen grid exists; sizes and values are passed on here
    // without a check. The single flag picks every member from the same grid, so size, origin,
    // values and validity mask belong together.
    const QtSceneModel& scene = *window.sceneModel;
    const std::int32_t cols = dtm ? scene.dtm.cols : scene.chm.cols;
    const std::int32_t rows = dtm ? scene.dtm.rows : scene.chm.rows;
    const float ox = dtm ? scene.dtm.origin_x : scene.chm.origin_x;
    const float oy = dtm ? scene.dtm.origin_y : scene.chm.origin_y;
    const float cell = dtm ? scene.dtm.cell_size : scene.chm.cell_size;
    const std::vector<float>& values = dtm ? scene.dtm.values : scene.chm.values;
    const std::vector<std::uint8_t>& valid = dtm ? scene.dtm.valid : scene.chm.valid;
    // A file without its CRS lands nowhere in a GIS; a CRS that GDAL cannot
    // read leaves the file without one.
    const std::string crs = window.projectCrsText().trimmed().toStdString();
    // An exception from the writer is turned into a message with ok left false, so callers see one
    // kind of failure. The error parameter is touched only on failure.
    std::string message;
    bool ok = false;
    try {
        // Only the DTM gets the world z offset, because its values are elevations. A CHM value is
        // a height above the ground: with an offset of 300, a 25 m tree must stay 25 and not be
        // shifted like terrain.
        ok = tarvikWriteGeoTiff(fs::path(target.toStdString()), cols, rows, ox, oy, cell, values, valid,
                                scene.worldOffsetX, scene.worldOffsetY, message, dtm ? scene.worldOffsetZ : 0.0,
                                scene.scale, scene.scale, {}, crs);
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (!ok)
        error = QString::fromStdString(message);
    return ok;
}

} // namespace

// --- Import ------------------------------------------------------------------------------------

QString tarvikImportPointCloudLabel(const QStringList& pointCloudPaths)
{
    // One path gives its bare file name, such as "plot.laz"; three paths give "3 point-cloud
    // files".
    if (pointCloudPaths.size() == 1)
        return QFileInfo(pointCloudPaths.first()).fileName();
    return QStringLiteral("%1 point-cloud files").arg(pointCloudPaths.size());
}

void tarvikImportDataFiles(TarvikMainWindow& window, const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    QStringList clouds;
    for (const QString& path : paths) {
        const QString suffix = suffixOf(path);
        if (suffix == QLatin1String("las") || suffix == QLatin1String("laz"))
            clouds.append(path);
        else if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff") || suffix == QLatin1String("img") ||
                 suffix == QLatin1String("vrt"))
            window.addRasterLayer(path, false);
        else if (suffix == QLatin1String("shp") || suffix == QLatin1String("gpkg") ||
                 suffix == QLatin1String("geojson"))
            window.addVectorLayer(path, false);
    }
    // When clouds are present the rest is left to the point-cloud call; the refresh and zoom below
    // run only for imports made up of other files.
    if (!clouds.isEmpty()) {
        // Added to the open project in its own frame (an open when nothing is loaded).
        tarvikAddPointCloudPaths(window, clouds, tarvikImportPointCloudLabel(clouds), false);
        return;
    }
    window.refreshLayerTree();
    // The canvas pointer may be null, so the zoom is optional while the refreshes around it are
    // not.
    if (window.mapCanvas)
        window.mapCanvas->zoomToData();
    window.refreshViews(0);
}

void tarvikShowImportDataDialog(TarvikMainWindow& window)
{
    // A cancelled dialog returns an empty list, which the import ignores. The "All files" filter
    // lets other types through, and the suffix test there drops them.
    const QStringList files = QFileDialog::getOpenFileNames(
        &window, QStringLiteral("Import Data"), QString(),
        QStringLiteral("Supported data (*.las *.laz *.tif *.tiff *.img *.vrt *.shp *.gpkg *.geojson);;Point clouds "
                       "(*.las *.laz);;Rasters (*.tif *.tiff *.img *.vrt);;Vectors (*.shp *.gpkg *.geojson);;All "
                       "files (*.*)"));
    tarvikImportDataFiles(window, files);
}

// --- Point-cloud layers ------------------------------------------------------------------------

QString tarvikLasTargetWithSuffix(const QString& target)
{
    // Any existing suffix is kept: "plot" becomes "plot.laz", "plot.las" stays as it is, and so
    // does "plot.v2", whose "v2" counts as a suffix.
    return QFileInfo(target).suffix().isEmpty() ? target + QStringLiteral(".laz") : target;
}

// Asks for a target and passes it to tarvikSaveLayerAsLasTo. The index is checked before the
// dialog opens because the suggested file name is taken from that source path.
bool tarvikSaveLayerAsLas(TarvikMainWindow& window, int sourceIndex)
{
    const QtSceneModel& scene = *window.sceneModel;
    if (sourceIndex < 0 || static_cast<std::size_t>(sourceIndex) >= scene.source_paths.size()) {
        QMessageBox::information(&window, QStringLiteral("Save Layer"),
                                 QStringLiteral("This layer has no file on disk yet."));
        return false;
    }
    const QFileInfo source(fromPath(scene.source_paths[static_cast<std::size_t>(sourceIndex)]));
    // The complete base name keeps inner dots, so "plot.v2.laz" is suggested unchanged and not as
    // "plot.laz".
    const QString target =
        QFileDialog::getSaveFileName(&window, QStringLiteral("Save layer as LAS/LAZ"),
                                     source.completeBaseName() + QLatin1Char('.') + source.suffix(),
                                     QStringLiteral("LAS/LAZ (*.las *.laz)"));
    if (target.isEmpty())
        return false;
    return tarvikSaveLayerAsLasTo(window, sourceIndex, target);
}

// Writes one source file of the cloud to a new place, from disk and not from the points in memory.
// It repeats the index check for callers that come without the dialog. A false result covers a
// cancelled or refused save as well as a failed one.
bool tarvikSaveLayerAsLasTo(TarvikMainWindow& window, int sourceIndex, const QString& chosen)
{
    const QtSceneModel& scene = *window.sceneModel;
    if (sourceIndex < 0 || static_cast<std::size_t>(sourceIndex) >= scene.source_paths.size()) {
        QMessageBox::information(&window, QStringLiteral("Save Layer"),
                                 QStringLiteral("This layer has no file on disk yet."));
        return false;
    }
    if (chosen.isEmpty())
        return false;
    const QString source = QFileInfo(fromPath(scene.source_paths[static_cast<std::size_t>(sourceIndex)])).absoluteFilePath();
    // The suffix is added before the comparison below. With the source /d/plot.laz and the choice
    // /d/plot, the target becomes /d/plot.laz and is recognised as the source; compared earlier,
    // the two would look different.
    const QString target = QFileInfo(tarvikLasTargetWithSuffix(chosen)).absoluteFilePath();
    // The same file however it is spelled (links, "." segments), so the
    // source is never removed to make room for itself.
    if (tarvikSameFile(target, source)) {
        window.setStatus(QStringLiteral("The layer is already saved at that path."), 100);
        return false;
    }
    // LAS bytes under a ".laz" name (or the reverse) would be a wrong file:
    // the suffix decides the compression and the records stay unchanged.
    QString error;
    bool sourceCompressed = false;
    bool copied = false;
    const QString suffix = suffixOf(target);
    const bool wantsLaz = suffix == QLatin1String("laz");
    const bool wantsLas = suffix == QLatin1String("las");
    // Conversion happens only when the source's compression is known and disagrees with the
    // suffix. A compressed source saved as "out.las" is converted with wantsLaz false, while LAS
    // to "out.las" is a plain copy. The copy also serves every other suffix, and the case where
    // the compression test returns false.
    if (tarvikLasFileIsCompressed(source, sourceCompressed, error) &&
        ((wantsLaz && !sourceCompressed) || (wantsLas && sourceCompressed)))
        copied = tarvikConvertLasFile(source, target, wantsLaz, error);
    else
        copied = tarvikCopyFileSafely(source, target, error);
    if (!copied) {
        QMessageBox::warning(&window, QStringLiteral("Save Layer"),
                             QStringLiteral("The layer could not be copied to ") + native(target) + QLatin1Char('.'));
        return false;
    }
    window.setStatus(QStringLiteral("Layer saved: ") + native(target), 100);
    window.appendLog(QStringLiteral("Layer exported (copy): ") + native(target) + QStringLiteral(" | source=") +
                     native(source));
    return true;
}

void tarvikExportSelectedLayer(TarvikMainWindow& window)
{
    // The current item wins over the first selected one. With no tree at all, item stays null and
    // the user gets the same request to select a layer.
    QTreeWidgetItem* item = nullptr;
    if (window.layerTree) {
        item = window.layerTree->currentItem();
        if (!item && !window.layerTree->selectedItems().isEmpty())
            item = window.layerTree->selectedItems().first();
    }
    if (!item) {
        QMessageBox::information(&window, QStringLiteral("Export Selected Layer"),
                                 QStringLiteral("Select a layer in the Layers list first."));
        return;
    }
    // Both cloud kinds treat the index as a position in scene.source_paths, where toInt gives 0 if
    // the item stores none. For any other kind the general export dialog opens, and the selection
    // is not carried over: the user picks the layer again there.
    const QString kind = item->data(0, kKindRole).toString();
    const int index = item->data(0, kIndexRole).toInt();
    if (kind == QLatin1String("cloudsource") || kind == QLatin1String("cloud"))
        tarvikSaveLayerAsLas(window, index);
    else
        tarvikShowExportDataDialog(window);
}

// --- Export Data -----------------------------------------------------------------------------

void tarvikShowExportDataDialog(TarvikMainWindow& window)
{
    QInputDialog choice(&window);
    choice.setWindowTitle(QStringLiteral("Export Data"));
    choice.setLabelText(QStringLiteral("What do you want to export?"));
    choice.setComboBoxItems({QStringLiteral("Point Cloud (LAS/LAZ)"), QStringLiteral("Raster Layer"),
                             QStringLiteral("Vector Layer"), QStringLiteral("Tree Metrics Table (CSV)")});
    choice.setComboBoxEditable(false);
    // The dialog's own layout fixes its size to the contents; a minimum width
    // holds only once the layout exists and leaves the size to the dialog.
    choice.sizeHint();
    // QInputDialog builds its layout late, and the sizeHint call above is made for that effect
    // alone, its result being dropped. Without it layout() could still be null here and the
    // constraint would not be lifted.
    if (choice.layout())
        choice.layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
    choice.setMinimumWidth(520);
    // The height comes from the size hint, so only the width is widened beyond what the contents
    // ask for.
    choice.resize(560, choice.sizeHint().height());
    if (choice.exec() != QDialog::Accepted)
        return;
    const QString picked = choice.textValue();
    if (picked.isEmpty())
        return;
    QtSceneModel& scene = *window.sceneModel;

    // The branches below match the combo box texts, so the two must change together. Whatever
    // matches neither the clouds nor the layers ends at the tree metrics table: a reworded "Raster
    // Layer" entry would lead to the CSV dialog.
    if (picked.startsWith(QLatin1String("Point Cloud"))) {
        // Tested before the file dialog, so that nobody picks a name for an export that cannot
        // happen. The export function tests it again for direct callers.
        if (scene.points.empty() && !streamedCollection(scene)) {
            QMessageBox::information(&window, QStringLiteral("Export"), QStringLiteral("No point cloud is loaded."));
            return;
        }
        const QString target = QFileDialog::getSaveFileName(&window, QStringLiteral("Export LAS/LAZ"), QString(),
                                                            QStringLiteral("LAS/LAZ (*.las *.laz)"));
        if (!target.isEmpty())
            tarvikExportPointCloudTo(window, target);
        return;
    }
    if (picked == QLatin1String("Raster Layer") || picked == QLatin1String("Vector Layer")) {
        const bool raster = picked == QLatin1String("Raster Layer");
        const QString title = raster ? QStringLiteral("Export Raster") : QStringLiteral("Export Vector");
        const QStringList names = raster ? layerNames(scene.rasters) : layerNames(scene.vectors);
        if (names.isEmpty()) {
            QMessageBox::information(&window, title,
                                     raster ? QStringLiteral("No raster layer is available.")
                                            : QStringLiteral("No vector layer is available."));
            return;
        }
        bool ok = false;
        // The list is not editable, so the name is one of those offered. Cancelling is told by the
        // ok flag and not by the returned text.
        const QString name =
            QInputDialog::getItem(&window, title, QStringLiteral("Layer:"), names, 0, false, &ok);
        if (!ok)
            return;
        const QString target = QFileDialog::getSaveFileName(
            &window, title, QString(),
            raster ? QStringLiteral("GeoTIFF (*.tif);;All files (*.*)")
                   : QStringLiteral("GeoJSON (*.geojson);;All files (*.*)"));
        if (target.isEmpty())
            return;
        if (raster)
            tarvikExportRasterLayerTo(window, name, target);
        else
            tarvikExportVectorLayerTo(window, name, target);
        return;
    }
    const QString target = QFileDialog::getSaveFileName(&window, QStringLiteral("Export Tree Metrics"), QString(),
                                                        QStringLiteral("CSV (*.csv)"));
    if (!target.isEmpty())
        tarvikExportTreeMetricsTo(window, target);
}

// Takes one of two routes: a streamed collection is merged from its source files, any other cloud
// is written from the points in memory. The check against the source files comes before both,
// since either one may read a source while it writes.
bool tarvikExportPointCloudTo(TarvikMainWindow& window, const QString& target)
{
    const QtSceneModel& scene = *window.sceneModel;
    // An empty point list alone does not mean that there is no cloud. A streamed collection with
    // no resident sample yet still has its files, and those can be exported.
    if (scene.points.empty() && !streamedCollection(scene)) {
        QMessageBox::information(&window, QStringLiteral("Export"), QStringLiteral("No point cloud is loaded."));
        return false;
    }
    // The export reads the source's header while it writes; it must never
    // take that file's place.
    if (isCloudSource(scene, target)) {
        QMessageBox::warning(&window, QStringLiteral("Export"),
                             QStringLiteral("The target is a source file of the loaded point cloud. Choose another "
                                            "file name."));
        return false;
    }
    std::string error;
    // A collection read from disk holds only a display sample of its files:
    // the export is every record of every source, in source order, as the
    // files store them (the order the project keeps across reopening).
    if (streamedCollection(scene)) {
        // Only the paths are handed over, so the records come from the files and nothing from the
        // scene's resident points enters the result.
        if (!merge_las_files(scene.source_paths, fs::path(target.toStdString()), error)) {
            QMessageBox::warning(&window, QStringLiteral("Export"), QString::fromStdString(error));
            return false;
        }
        window.appendLog(QStringLiteral("Point cloud exported from its %1 source file(s): %2")
                             .arg(scene.source_paths.size())
                             .arg(native(target)));
        window.setStatus(QStringLiteral("Point cloud exported"), 100);
        return true;
    }
    // Heights above ground carry no z shift; taking it off would move them. A
    // workflow run marks a normalised cloud only by its vertical domain.
    const bool heights = scene.heightAboveGroundCloud || scene.vertical_domain_hag;
    // The heights flag tells the writer that z values are measured from the ground. Either scene
    // flag is enough to set it, so clouds normalised in different ways are written alike.
    if (!export_classification_las(scene, fs::path(target.toStdString()), error, heights, false)) {
        QMessageBox::warning(&window, QStringLiteral("Export"), QString::fromStdString(error));
        return false;
    }
    window.setStatus(QStringLiteral("Point cloud exported"), 100);
    return true;
}

// A layer with a path is exported from its file, by copy or by conversion. A layer without one has
// only its display form, so its numbers are taken from the scene's DTM or CHM, chosen by the
// layer's name.
bool tarvikExportRasterLayerTo(TarvikMainWindow& window, const QString& layerName, const QString& target)
{
    const QtSceneModel& scene = *window.sceneModel;
    if (scene.rasters.empty()) {
        QMessageBox::information(&window, QStringLiteral("Export Raster"),
                                 QStringLiteral("No raster layer is available."));
        return false;
    }
    const int index = layerNamed(scene.rasters, layerName);
    // An unknown name or an empty target ends the call without a message box; callers learn of it
    // only from the false result.
    if (index < 0 || target.isEmpty())
        return false;
    const RasterLayerRecord& layer = scene.rasters[static_cast<std::size_t>(index)];
    if (!layer.path.isEmpty()) {
        QString error;
        bool done = false;
        // May differ from the target after the suffix is settled. A layer dem.img copied to
        // out.img keeps its bytes and name; dem.vrt to out.vrt is converted and written as
        // out.vrt.tif; dem.tif to out becomes out.tif. Going from dem.tif to out.tiff also
        // converts, since the suffixes differ, but the name stays.
        QString written = target;
        const QString from = suffixOf(layer.path);
        const QString to = suffixOf(target);
        // A byte copy keeps everything of a self-contained raster; a VRT names
        // its sources relatively and any other format under another suffix
        // would be a wrong file, so those are converted to GeoTIFF instead.
        if (from == to && from != QLatin1String("vrt")) {
            done = tarvikCopyFileSafely(layer.path, target, error);
        } else {
            if (!isGeoTiffSuffix(to))
                written = target + QStringLiteral(".tif");
            done = tarvikCopyRasterToGeoTiff(layer.path, written, error);
        }
        if (!done) {
            QMessageBox::warning(&window, QStringLiteral("Export Raster"),
                                 QStringLiteral("Could not copy raster product."));
            return false;
        }
        window.setStatus(QStringLiteral("Raster exported"), 100);
        return true;
    }
    // A grid counts as present only with at least one column and one row and some values, which is
    // what writeSurface relies on.
    const bool hasDtm = scene.dtm.cols >= 1 && scene.dtm.rows >= 1 && !scene.dtm.values.empty();
    const bool hasChm = scene.chm.cols >= 1 && scene.chm.rows >= 1 && !scene.chm.values.empty();
    bool dtm = false;
    // The DTM is tried first, so a name containing both words gives the DTM when that grid exists.
    // A usable CHM passes the negated test with dtm still false, which is what selects the CHM
    // below. A name with neither word, or one whose grid is missing, ends in the message.
    if (layer.name.contains(QLatin1String("DTM"), Qt::CaseInsensitive) && hasDtm)
        dtm = true;
    else if (!(layer.name.contains(QLatin1String("CHM"), Qt::CaseInsensitive) && hasChm)) {
        QMessageBox::information(&window, QStringLiteral("Export Raster"),
                                 QStringLiteral("This visualization layer does not retain a numeric raster band. "
                                                "Export its source/product from Products instead."));
        return false;
    }
    QString error;
    if (!writeSurface(window, dtm, target, error)) {
        QMessageBox::warning(&window, QStringLiteral("Export Raster"), error);
        return false;
    }
    window.setStatus(QStringLiteral("Raster exported"), 100);
    return true;
}

// Copies the layer's file when the format stays the same and otherwise writes the layer as
// GeoJSON, whatever suffix the target had. The file may therefore end up under another name than
// the one passed in.
bool tarvikExportVectorLayerTo(TarvikMainWindow& window, const QString& layerName, const QString& target)
{
    const QtSceneModel& scene = *window.sceneModel;
    if (scene.vectors.empty()) {
        QMessageBox::information(&window, QStringLiteral("Export Vector"),
                                 QStringLiteral("No vector layer is available."));
        return false;
    }
    const int index = layerNamed(scene.vectors, layerName);
    if (index < 0 || target.isEmpty())
        return false;
    const VectorLayerRecord& layer = scene.vectors[static_cast<std::size_t>(index)];
    const QString targetSuffix = suffixOf(target);
    // A shapefile is a set of files (.shp with .shx and .dbf beside it), so copying the .shp alone
    // would leave it unusable; it goes through GeoJSON instead. A failed copy shows no message
    // here but falls through to the GeoJSON route.
    if (!layer.path.isEmpty() && suffixOf(layer.path) == targetSuffix && targetSuffix != QLatin1String("shp")) {
        QString error;
        if (tarvikCopyFileSafely(layer.path, target, error)) {
            window.setStatus(QStringLiteral("Vector exported"), 100);
            return true;
        }
    }
    // The last suffix is replaced and not extended, unlike in the raster export: /d/trees.v2.shp
    // becomes /d/trees.v2.geojson, and /d/roads becomes /d/roads.geojson.
    QString output = target;
    if (!output.endsWith(QLatin1String(".geojson"), Qt::CaseInsensitive)) {
        const QFileInfo info(target);
        output = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".geojson");
    }
    // The layer's own CRS comes first; the project's is used only for a layer that names none.
    const QString crs = layer.crs.isEmpty() ? window.projectCrsText() : layer.crs;
    // The bytes need a named variable that lives through the write, because the string_view passed
    // below only points into them.
    const QByteArray text = tarvikVectorLayerGeoJson(layer, scene, crs).toUtf8();
    // The layer's own file may be this very GeoJSON; it is replaced only by a
    // complete new one.
    std::string error;
    if (!write_file_atomically(fs::path(output.toStdString()), std::string_view(text.constData(), text.size()),
                               &error)) {
        QMessageBox::warning(&window, QStringLiteral("Export Vector"),
                             QStringLiteral("Could not create output vector file."));
        return false;
    }
    window.setStatus(QStringLiteral("Vector exported"), 100);
    return true;
}

// Builds the whole table in memory as UTF-8 and writes it in one step. The target is used exactly
// as given, with no suffix added, and the writer's reason is shown if it fails.
bool tarvikExportTreeMetricsTo(TarvikMainWindow& window, const QString& target)
{
    const QtSceneModel& scene = *window.sceneModel;
    const QByteArray text = tarvikTreeMetricsCsv(scene.trees, scene).toUtf8();
    std::string error;
    if (!write_file_atomically(fs::path(target.toStdString()), std::string_view(text.constData(), text.size()),
                               &error)) {
        QMessageBox::warning(&window, QStringLiteral("Export Tree Metrics"),
                             QStringLiteral("Could not write ") + native(target) + QStringLiteral(": ") +
                                 QString::fromStdString(error));
        return false;
    }
    window.setStatus(QStringLiteral("Table exported"), 100);
    return true;
}

void tarvikInstallLayerImportExport(TarvikMainWindow& window)
{
    // The commands run after this function has returned, so each keeps its own copy of the
    // pointer. The window must therefore outlive every use of them.
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("showImportDataDialog"), [w] { tarvikShowImportDataDialog(*w); });
    window.windowCommands.insert(QStringLiteral("showExportDataDialog"), [w] { tarvikShowExportDataDialog(*w); });
    window.windowCommands.insert(QStringLiteral("exportSelectedLayer"), [w] { tarvikExportSelectedLayer(*w); });
}

} // namespace tarvik
