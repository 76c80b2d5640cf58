/*
 * Rebuilds the scene and window of a saved project from values the caller has already read plus
 * further keys in the project's INI state file. tarvikRestoreProjectData drives the sequence:
 * coordinate frame and display settings first, then point clouds, rasters, vectors, drawn
 * polygons, DTM and CHM grids and the tree list, and finally colours, views and lists. The order
 * matters because file coordinates are converted with the scene's shift and scale, and because
 * saved layer state is matched by absolute path to layers that must already be loaded. The smaller
 * functions each parse or decide one thing and report through return values or output arguments.
 * An item that cannot be restored is logged or skipped, and the restore carries on with the next
 * one.
 */
#include "project/project_restore.h"

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QTextStream>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "catalog/streaming_project_catalog.h"
#include "pointcloud/global_shift.h"
#include "pointcloud/las_loading.h"
#include "project/open_point_clouds.h"
#include "project/point_cloud_loading.h"
#include "project/project_frame.h"
#include "project/project_paths.h"
#include "project/project_state.h"
#include "runtime/memory_rule.h"
#include "scene/layer_file_io.h"
#include "scene/layer_sources.h"
#include "scene/raster_recolor.h"
#include "scene/scene_model.h"
#include "scene/voxel_layer_file.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/tree_id_painting.h"
#include "window/catalog_window.h"
#include "window/main_window.h"
#include "window/profile_dock_panel.h"
#include "window/project_cache_folders.h"

namespace tarvik {
namespace {

// Gives saved paths and layer paths one form so they can be compared or used as hash keys.
// Relative paths resolve against the working directory; symbolic links are not followed, so a link
// and its target stay different keys.
QString absolute(const QString& path) {
    return QFileInfo(path).absoluteFilePath();
}

// "PROJECT RESTORE TIMING | label | ms since the previous mark".
class PhaseClock {
public:
    // Timing starts at construction, so the first mark covers everything done since the object was
    // created.
    explicit PhaseClock(TarvikMainWindow& window) : window_(window) { clock_.start(); }
    // restart() returns the elapsed milliseconds and resets the clock in one call. Each label
    // therefore names the work that came before the call, and a mark belongs after its phase.
    void mark(const QString& label) {
        window_.appendLog(QStringLiteral("PROJECT RESTORE TIMING | %1 | %2 ms").arg(label).arg(clock_.restart()));
    }

private:
    TarvikMainWindow& window_;
    QElapsedTimer clock_;
};

// The fallback covers a missing key. A key that is present but cannot be converted gives a
// default-constructed T instead, for example 0 for an int saved as "abc". INI values arrive as
// text, which value<T>() converts.
template <typename T>
T entryValue(const QVariantMap& entry, const char* key, T fallback) {
    const auto it = entry.constFind(QString::fromLatin1(key));
    if (it == entry.constEnd())
        return fallback;
    return it->value<T>();
}

// Every call with false needs a matching call that turns updates on again on all paths, because a
// widget with updates disabled does not repaint. Either view may be null.
void setViewUpdates(TarvikMainWindow& window, bool on) {
    for (QWidget* view : {static_cast<QWidget*>(window.mapCanvas), static_cast<QWidget*>(window.cloudView)})
        if (view)
            view->setUpdatesEnabled(on);
}

// The saved preview settings applied: rebuild the preview, then colour it.
void restyleRaster(TarvikMainWindow& window, RasterLayerRecord& layer) {
    // The colouring reads sourceImage, so the rebuild has to come first. If the rebuild fails or
    // yields no source image, the colouring is skipped and the error text is dropped; the rest of
    // the restore is unaffected.
    QString error;
    if (!tarvikRebuildRasterPreview(layer, error) || layer.sourceImage.isNull())
        return;
    layer.image = tarvikRecolorPreview(layer.sourceImage, layer.palette, layer.reverse);
}

// Loads the saved point clouds; the number of sources that opened.
qsizetype restorePointClouds(TarvikMainWindow& window, const QStringList& existing, QSettings& s,
                             const ProjectStateValues& values) {
    // The caller must have put the final shift and scale into the scene before this runs, because
    // they are copied into the load transform. One load covers the whole list, so the result is
    // either the full number of files or 0.
    QtSceneModel& scene = *window.sceneModel;
    // Quick Clip products were temporary; they are no project source.
    QStringList load;
    for (const QString& path : existing) {
        if (tarvikIsQuickClipCachePath(path, window.projectFolderPath)) {
            window.appendLog(QStringLiteral("Quick Clip cache: dropped the temporary clip layer \"") +
                             QFileInfo(path).fileName() +
                             QStringLiteral("\" while restoring the project; it was never saved as a layer, so it is "
                                            "not a project source."));
            continue;
        }
        load.append(path);
    }
    qsizetype opened = 0;
    // With nothing but temporary clips in the list no load is attempted, yet the world offset at
    // the end is still set.
    if (!load.isEmpty()) {
        PointCloudLoadTransform transform;
        transform.enabled = true;
        transform.shift_x = scene.shiftX;
        transform.shift_y = scene.shiftY;
        transform.shift_z = scene.shiftZ;
        transform.scale = scene.scale;
        // These import options are read straight from the state file. A key that is absent leaves
        // RGB, classification and intensity switched on and the 8-bit conversion off.
        transform.import_rgb = s.value(QStringLiteral("import/rgb"), true).toBool();
        transform.import_classification = s.value(QStringLiteral("import/classification"), true).toBool();
        transform.import_intensity = s.value(QStringLiteral("import/intensity"), true).toBool();
        transform.force8bit = s.value(QStringLiteral("import/force8bit"), false).toBool();
        // The mask keeps the low byte before the value is narrowed, so a saved 263 becomes 7.
        transform.rgb_channels = static_cast<std::uint8_t>(s.value(QStringLiteral("import/rgbChannels"), 7u).toUInt() & 0xFFu);
        transform.fields = s.value(QStringLiteral("import/fields"), 8191u).toUInt();
        const bool preference = values.streamingEnabled;
        scene.streamingBudget = values.streamingBudget;
        std::uint64_t count = 0;
        // Several files are streamed whatever their size, so the header is read just for a single
        // file. A count of 0 means unknown: either several files or a header that could not be
        // read.
        if (load.size() == 1) {
            LasFileInfo info;
            std::string error;
            if (inspect_las_file(tarvikFsPath(load.front()), info, error))
                count = info.point_count;
        }
        // An unknown count is treated as not fitting, which steers a single unreadable file
        // towards streaming when the preference allows it.
        const bool fits = count != 0 && tarvikCanHoldFullCloud(count);
        const bool streamed = tarvikRestoreStreamed(load.size(), preference, count, fits);
        scene.streaming = streamed;
        // Reached with the preference on only for one file whose count is known and fits in
        // memory, so the logged number is the header's real count.
        if (!streamed && preference)
            window.appendLog(QStringLiteral("Project display upgraded to FULL_RESIDENT: loading all %1 source points "
                                            "once; camera navigation will not replace them.")
                                 .arg(static_cast<qulonglong>(count)));
        std::vector<std::filesystem::path> files;
        for (const QString& p : load)
            files.push_back(tarvikFsPath(p));
        if (streamed) {
            // The catalog is installed only once it opened, so a failure
            // leaves no half-registered collection behind.
            auto catalog = std::make_shared<StreamingProjectCatalog>();
            catalog->index_folder = tarvikTileIndexFolder(window);
            std::string error;
            if (catalog->open(files, transform, error)) {
                // The scene learns file names, total count and bounds from the catalog, because no
                // points have been read into it at this stage.
                const CatalogBounds& b = catalog->local_bounds;
                scene.describe_sources(files, catalog->total_points,
                                       Extent6{b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z}, transform);
                scene.catalog = catalog;
                // One flag per source in the order of the file list, all switched on.
                window.sourceDisplayFlags.assign(files.size(), true);
                scene.streamingDisplayEnabled = true;
                // Replaces the visibility copied from the saved values earlier: a cloud opened
                // through the catalog starts out shown.
                scene.pointCloudVisible = true;
                // Hands over an empty point set, so points the scene held before are not mistaken
                // for part of the streamed collection.
                scene.adopt_points({});
                opened = load.size();
                window.appendLog(QStringLiteral("DISPLAY DATASET | restored_mode=SPATIAL_STREAMING | source_points=%1 | "
                                                "resident_view_cache=%2 | source_files=%3 | display_requested=%4")
                                     .arg(static_cast<qulonglong>(catalog->total_points))
                                     .arg(static_cast<qulonglong>(scene.points.size()))
                                     .arg(load.size())
                                     .arg(scene.pointCloudVisible ? 1 : 0));
            } else {
                // Drops a catalog the scene may still hold, so a failed open does not leave the
                // previous collection in use.
                scene.catalog.reset();
                window.appendLog(QStringLiteral("Project point-cloud restore warning: ") + QString::fromStdString(error));
            }
        } else {
            // The worker fills a cloud of its own; the GUI thread waits
            // without handling user input, so no command reads or changes the
            // scene's cloud while the files are read.
            scene.catalog.reset();
            // The limit depends on whether the whole cloud is known to fit;
            // tarvikRestoreResidentLimit holds the rule.
            const std::uint64_t limit = tarvikRestoreResidentLimit(count, load.size(), fits, scene.streamingBudget);
            // Both views stay frozen while the scene's cloud is replaced. They are switched on
            // again below before the result is examined, so a failed load does not leave them
            // blank.
            setViewUpdates(window, false);
            // Loading into a separate object means a failed or partial read leaves the scene's own
            // cloud as it was.
            auto loaded = std::make_shared<PointCloud>();
            std::string taskError;
            const bool ok = tarvikRunPointCloudLoadTaskHoldingInput(files, *loaded, limit, transform, taskError);
            // The cast assigns just the PointCloud part of the scene, so settings that
            // QtSceneModel adds itself survive. Moving avoids a second copy of the points.
            if (ok)
                static_cast<PointCloud&>(scene) = std::move(*loaded);
            // The view's buffer was built from the earlier points, so it is invalidated before the
            // next paint.
            if (window.cloudView) {
                window.cloudView->setUpdatesEnabled(true);
                window.cloudView->invalidatePointBuffer();
            }
            if (window.mapCanvas)
                window.mapCanvas->setUpdatesEnabled(true);
            if (ok) {
                opened = load.size();
                // Comparing the total with the points in memory shows whether the limit cut the
                // cloud. A total of 80,000,000 with 5,000,000 in memory is logged as
                // BOUNDED_RESIDENT; equal numbers are FULL_RESIDENT.
                const std::uint64_t header = scene.point_total;
                const std::uint64_t resident = scene.points.size();
                window.appendLog(QStringLiteral("DISPLAY DATASET | restored_mode=%1 | source_points=%2 | "
                                                "resident_points=%3 | display_sampling=%4")
                                     .arg(resident == header ? QStringLiteral("FULL_RESIDENT")
                                                             : QStringLiteral("BOUNDED_RESIDENT"))
                                     .arg(static_cast<qulonglong>(header))
                                     .arg(static_cast<qulonglong>(resident))
                                     .arg(resident == header ? QStringLiteral("none") : QStringLiteral("active")));
            } else {
                window.appendLog(QStringLiteral("Project point-cloud restore warning: ") +
                                 QString::fromStdString(taskError));
            }
        }
    }
    // The shift is added to source coordinates to get local ones, so the world offset is its
    // negative: a shiftX of -500000 gives a worldOffsetX of 500000. It does not depend on whether
    // the load succeeded.
    scene.worldOffsetValid = true;
    scene.worldOffsetX = -scene.shiftX;
    scene.worldOffsetY = -scene.shiftY;
    scene.worldOffsetZ = -scene.shiftZ;
    return opened;
}

// Tries the flag for the whole cloud first and then asks source by source; one coloured source is
// enough. The result picks the display mode when Tree ID colours have to be given up.
bool cloudHasColour(const QtSceneModel& scene) {
    if (scene.has_rgb)
        return true;
    const std::vector<bool> coloured = tarvikColouredSources(scene);
    return std::find(coloured.begin(), coloured.end(), true) != coloured.end();
}

// Different lengths mean the ids do not line up with the points, so they count as absent. Id 0
// stands for no tree, and a cloud without points in memory gives false.
bool anyResidentTreeId(const QtSceneModel& scene) {
    if (scene.pointTreeIds.size() != scene.points.size())
        return false;
    return std::any_of(scene.pointTreeIds.begin(), scene.pointTreeIds.end(), [](std::uint32_t id) { return id != 0; });
}

} // namespace

// Keeps the order clouds, rasters, vectors and skips empty entries. Native separators are used
// because the result is shown to the user; these strings are not meant as keys for comparing
// paths.
QStringList tarvikMissingLayerFiles(const QStringList& pointClouds, const QStringList& rasters,
                                    const QStringList& vectors) {
    QStringList missing;
    for (const QStringList* list : {&pointClouds, &rasters, &vectors})
        for (const QString& path : *list)
            if (!path.isEmpty() && !QFileInfo::exists(path))
                missing.append(QDir::toNativeSeparators(path));
    return missing;
}

// At most five paths are named. With seven missing files the line says 7, lists the first five and
// ends in "; ..."; with exactly five there are no dots. An empty result tells the caller to log
// nothing.
QString tarvikMissingLayerFilesLine(const QStringList& missing) {
    if (missing.isEmpty())
        return {};
    // The last two values go through a single two-argument arg() call, which substitutes both in
    // one pass. Chained calls would let a path containing "%3" be taken for a placeholder.
    return QStringLiteral("Project restore: %1 saved layer file(s) were not found and were left out: %2%3")
        .arg(missing.size())
        .arg(missing.mid(0, 5).join(QStringLiteral("; ")),
             missing.size() >= 6 ? QStringLiteral("; ...") : QString());
}

// Both lists grow together, so testing one of them is enough to know that nothing was lost. A
// filter named "A" with heights on gives "ground classification (A) and height normalisation" and
// "Ground Filtering and Height Normalization".
QString tarvikCloudStateNotRestoredLine(const QString& groundFilter, bool heightsAboveGround) {
    QStringList lost;
    QStringList tools;
    if (!groundFilter.isEmpty()) {
        lost.append(QStringLiteral("ground classification (%1)").arg(groundFilter));
        tools.append(QStringLiteral("Ground Filtering"));
    }
    if (heightsAboveGround) {
        lost.append(QStringLiteral("height normalisation"));
        tools.append(QStringLiteral("Height Normalization"));
    }
    if (lost.isEmpty())
        return {};
    return QStringLiteral("Project restore: the point clouds were reloaded from their files, which do not hold the "
                          "%1 of the last session; run %2 again before tools that need it. The DTM, CHM, tree list "
                          "and layers saved with the project are restored as saved.")
        .arg(lost.join(QStringLiteral(" and ")), tools.join(QStringLiteral(" and ")));
}

// More than one file is streamed even with the preference off. For a single file the preference
// must be on and the count unknown or too large; one file with the preference off is loaded into
// memory even if it does not fit, and the resident limit then bounds it.
bool tarvikRestoreStreamed(qsizetype paths, bool streamingPreference, std::uint64_t count, bool fits) {
    if (paths > 1)
        return true;
    return streamingPreference && (count == 0 || !fits);
}

// A cloud that fits gets a limit slightly above its header count so that none of it is cut:
// 1,000,000 points in one file give 1,000,017. Otherwise the budget applies with a floor of five
// million, so a budget of 2,000,000 becomes 5,000,000. The inner max keeps a negative path count
// from wrapping to a huge unsigned value.
std::uint64_t tarvikRestoreResidentLimit(std::uint64_t count, qsizetype paths, bool fits, std::uint64_t budget) {
    if (count != 0 && fits)
        return count + static_cast<std::uint64_t>(std::max<qsizetype>(paths, 0)) + 16;
    return std::max<std::uint64_t>(budget, 5'000'000);
}

// The two lists are parallel, so different lengths make the pairing meaningless and give an empty
// result. An unreadable colour is dropped together with its position: three entries with one bad
// colour still give two stops, while two entries with one bad colour give none. Positions keep
// their saved order and are not range-checked.
std::vector<TarvikPaletteStop> tarvikRestoredPaletteStops(const QStringList& colours, const QVariantList& positions) {
    std::vector<TarvikPaletteStop> stops;
    if (colours.size() < 2 || colours.size() != positions.size())
        return stops;
    for (qsizetype i = 0; i < colours.size(); ++i) {
        const QColor colour = QColor::fromString(colours.at(i));
        if (colour.isValid())
            stops.emplace_back(positions.at(i).toDouble(), colour);
    }
    if (stops.size() < 2)
        stops.clear();
    return stops;
}

// Saving and loading share these key names, so a key changed here changes in both directions. With
// write false the style passed in also supplies the defaults, and it must therefore hold sensible
// values before the call.
void tarvikVectorStyleKeys(QSettings& s, const QString& prefix, CatalogOverlayStyle& style, bool write) {
    const QString lineColor = prefix + QStringLiteral("/lineColor");
    const QString fillColor = prefix + QStringLiteral("/fillColor");
    const QString lineWidth = prefix + QStringLiteral("/lineWidth");
    const QString lineStyle = prefix + QStringLiteral("/lineStyle");
    const QString fillEnabled = prefix + QStringLiteral("/fillEnabled");
    const QString opacity = prefix + QStringLiteral("/opacity");
    if (write) {
        s.setValue(lineColor, style.lineColor);
        s.setValue(fillColor, style.fillColor);
        s.setValue(lineWidth, style.lineWidth);
        s.setValue(lineStyle, style.lineStyle);
        s.setValue(fillEnabled, style.fillEnabled);
        s.setValue(opacity, style.opacity);
        return;
    }
    const QColor line = s.value(lineColor, style.lineColor).value<QColor>();
    // A saved colour that does not convert leaves the current one in place, so a damaged entry
    // does not turn the overlay into an invalid colour.
    if (line.isValid())
        style.lineColor = line;
    const QColor fill = s.value(fillColor, style.fillColor).value<QColor>();
    if (fill.isValid())
        style.fillColor = fill;
    style.lineWidth = s.value(lineWidth, style.lineWidth).toDouble();
    style.lineStyle = s.value(lineStyle, style.lineStyle).toInt();
    style.fillEnabled = s.value(fillEnabled, style.fillEnabled).toBool();
    style.opacity = s.value(opacity, style.opacity).toDouble();
}

// Collects each array entry with all its keys, so the apply functions can tell a missing key from
// a saved one. Entries without a path are dropped, and if two share a path the later one wins. A
// missing array has size 0 and gives an empty table.
QHash<QString, QVariantMap> tarvikReadLayerStates(QSettings& s, const QString& array) {
    QHash<QString, QVariantMap> table;
    const int size = s.beginReadArray(array);
    for (int i = 0; i < size; ++i) {
        s.setArrayIndex(i);
        QVariantMap entry;
        for (const QString& key : s.childKeys())
            entry.insert(key, s.value(key));
        const QString path = entry.value(QStringLiteral("path")).toString();
        if (!path.isEmpty())
            table.insert(absolute(path), entry);
    }
    // Needed before the settings object is used again: until the array is closed, later lookups
    // would be resolved inside it.
    s.endArray();
    return table;
}

// Two kinds of fallback are mixed here. Name, band count, imagery flag and band choices fall back
// to what loading the file set, while the other fields fall back to fixed defaults and so lose
// their loaded value when the key is missing. The function assigns fields and nothing more, so the
// preview has to be restyled afterwards.
void tarvikApplyRasterState(RasterLayerRecord& r, const QVariantMap& e) {
    r.name = entryValue<QString>(e, "name", r.name);
    r.role = entryValue<QString>(e, "role", QStringLiteral("Generic"));
    r.isChm = entryValue<bool>(e, "isChm", false);
    r.terrain = entryValue<bool>(e, "terrain", false);
    r.drape = entryValue<bool>(e, "drape", false);
    r.chmBase = entryValue<bool>(e, "chmBase", false);
    r.offset = entryValue<double>(e, "offset", 0.0);
    r.palette = entryValue<int>(e, "palette", 14);
    r.reverse = entryValue<bool>(e, "reverse", false);
    r.stretchMode = entryValue<int>(e, "stretchMode", 0);
    r.lowPercent = entryValue<double>(e, "lowPct", 2.0);
    r.highPercent = entryValue<double>(e, "highPct", 98.0);
    r.stdDevs = entryValue<double>(e, "stddev", 2.0);
    r.userMin = entryValue<double>(e, "userMin", 0.0);
    r.userMax = entryValue<double>(e, "userMax", 1.0);
    r.contrast = entryValue<int>(e, "contrast", 0);
    r.resampling = entryValue<int>(e, "resampling", -1);
    r.opacity = entryValue<double>(e, "opacity", 1.0);
    r.visible = entryValue<bool>(e, "visible", true);
    r.visible2d = entryValue<bool>(e, "visible2d", true);
    r.visible3d = entryValue<bool>(e, "visible3d", true);
    r.smooth = entryValue<bool>(e, "smooth", false);
    // The fallback is the layer's own value, so a project without these keys keeps the bands found
    // when the raster was opened.
    r.bands = entryValue<int>(e, "bands", r.bands);
    r.imagery = entryValue<bool>(e, "imagery", r.imagery);
    r.redBand = entryValue<int>(e, "redBand", r.redBand);
    r.greenBand = entryValue<int>(e, "greenBand", r.greenBand);
    r.blueBand = entryValue<int>(e, "blueBand", r.blueBand);
    r.nirBand = entryValue<int>(e, "nirBand", r.nirBand);
    r.earthImagery = entryValue<bool>(e, "earthImagery", false);
    r.imageryProvider = entryValue<QString>(e, "imageryProvider", QString());
    r.imageryAttribution = entryValue<QString>(e, "imageryAttribution", QString());
    r.imageryTerms = entryValue<QString>(e, "imageryTerms", QString());
    // A permission missing from the saved state counts as not granted.
    r.imageryReportAllowed = entryValue<bool>(e, "imageryReportAllowed", false);
    r.imageryOfflineAllowed = entryValue<bool>(e, "imageryOfflineAllowed", false);
}

// Needs no restyling step, unlike the raster version. Apart from the name, a missing key resets
// the field to the default given here.
void tarvikApplyVectorState(VectorLayerRecord& v, const QVariantMap& e) {
    v.name = entryValue<QString>(e, "name", v.name);
    v.visible = entryValue<bool>(e, "visible", true);
    v.visible2d = entryValue<bool>(e, "visible2d", true);
    v.visible3d = entryValue<bool>(e, "visible3d", true);
    v.opacity = entryValue<double>(e, "opacity", 1.0);
    v.fill = entryValue<bool>(e, "fill", true);
    v.lineWidth = entryValue<double>(e, "lineWidth", 1.5);
    v.drape = entryValue<bool>(e, "drape", false);
    v.terrainOffset = entryValue<double>(e, "terrainOffset", 0.06);
    v.fixedZEnabled = entryValue<bool>(e, "fixedZEnabled", false);
    v.fixedZ = entryValue<double>(e, "fixedZ", 0.0);
    // The later pass over CRS assignments tests this flag, so layer state has to be applied before
    // that pass.
    v.crsAssigned = entryValue<bool>(e, "crsAssigned", false);
}

// The entry is kind, path and CRS separated by tabs. The CRS is last and may itself contain tabs,
// so everything from the third field on is joined again. An entry with fewer than three fields
// returns false with the outputs untouched; one that ends right after the second tab is accepted
// with an empty CRS.
bool tarvikParseCrsAssignment(const QString& entry, QString& kind, QString& path, QString& crs) {
    const QStringList fields = entry.split(QLatin1Char('\t'));
    if (fields.size() < 3)
        return false;
    kind = fields.at(0);
    path = fields.at(1);
    crs = fields.mid(2).join(QLatin1Char('\t'));
    return true;
}

// Directory iteration has no guaranteed order, so all matches are collected and sorted to make the
// choice repeatable. The whole path is compared: "A/project_individual_trees.csv" comes before
// "B/final_individual_trees.csv", while within one folder the "final" name comes first. No match
// gives an empty string.
QString tarvikFindTreeListFile(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return {};
    QStringList found;
    QDirIterator it(folder, {QStringLiteral("final_individual_trees.csv"), QStringLiteral("project_individual_trees.csv")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    std::sort(found.begin(), found.end());
    return found.value(0);
}

// The Catalog output folder has priority. If it is unset, no longer exists or holds no tree list,
// the search falls back to the project's State folder.
QString tarvikRestoreTreeListFile(const QString& projectFolder, const QString& catalogOutputFolder) {
    if (!catalogOutputFolder.isEmpty() && QFileInfo(catalogOutputFolder).isDir()) {
        const QString found = tarvikFindTreeListFile(catalogOutputFolder);
        if (!found.isEmpty())
            return found;
    }
    // A Catalog run without trees must not hide the list the project saved:
    // left unread, the next save would set it aside as stale.
    return tarvikFindTreeListFile(QDir(projectFolder).filePath(QStringLiteral("State")));
}

// Returns false just when the file cannot be opened, and trees is then unchanged. An empty file or
// one with a header alone returns true with an empty list. With sourceCoordinates set, x and y are
// converted to the local frame; otherwise they are taken as already local.
bool tarvikReadTreeListCsv(const QString& path, bool sourceCoordinates, double shiftX, double shiftY, double scale,
                           std::vector<TarvikTreeAttribute>& trees) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream in(&file);
    const QStringList header = in.readLine().trimmed().split(QLatin1Char(','));
    // Columns are found by name regardless of case, with a fixed position as fallback. A header of
    // "X,Y,tree_id" puts x at 0, y at 1 and the id at 2, while height and crown radius fall back
    // to 3 and 4.
    auto column = [&header](const char* name, int fallback) {
        for (qsizetype i = 0; i < header.size(); ++i)
            if (header.at(i).trimmed().compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return static_cast<int>(i);
        return fallback;
    };
    const int id = column("tree_id", 0);
    const int x = column("x", 1);
    const int y = column("y", 2);
    const int height = column("height", 3);
    const int radius = column("crown_radius", 4);
    const int base = column("crown_base_height", -1);
    // The crown base height is left out because it is optional. With the default positions the
    // highest required index is 4, so a row of four fields is skipped and one of five is read.
    const int needed = std::max({id, x, y, height, radius});
    // The file uses a decimal point whatever the user's regional settings are, so numbers are
    // parsed in the C locale.
    const QLocale c = QLocale::c();
    // Text that is not a number gives 0.0, so one bad cell does not discard the tree. The index
    // must lie within the row; the callers check that first.
    auto number = [&c](const QStringList& fields, int index) {
        bool ok = false;
        const double v = c.toDouble(fields.at(index).trimmed(), &ok);
        return ok ? v : 0.0;
    };
    trees.clear();
    while (!in.atEnd()) {
        const QStringList fields = in.readLine().split(QLatin1Char(','));
        if (fields.size() <= needed)
            continue;
        TarvikTreeAttribute t;
        bool ok = false;
        // An id that is not a whole number becomes 0, the value that stands for no tree elsewhere
        // in this code.
        const qulonglong value = fields.at(id).trimmed().toULongLong(&ok);
        t.tree_id = ok ? static_cast<std::uint32_t>(value) : 0u;
        // The shift is applied in double before narrowing to float. Near 5,400,000 a float moves
        // in steps of 0.5, so narrowing first would lose the decimals. An x of 500123.25 with
        // shift -500000 and scale 1 becomes 123.25, which a float holds exactly.
        double vx = number(fields, x);
        double vy = number(fields, y);
        if (sourceCoordinates) {
            vx = (vx + shiftX) * scale;
            vy = (vy + shiftY) * scale;
        }
        t.x = static_cast<float>(vx);
        t.y = static_cast<float>(vy);
        t.HMAX = static_cast<float>(number(fields, height));
        t.CRAD = static_cast<float>(number(fields, radius));
        // This index was not part of the row length check, so it is tested here; rows or files
        // without the column get 0.
        t.CBH = base >= 0 && base < fields.size() ? static_cast<float>(number(fields, base)) : 0.0f;
        trees.push_back(t);
    }
    return true;
}

void tarvikRestoreProjectData(TarvikMainWindow& window, const ProjectStateValues& values) {
    // Without a project folder there is no state file to read, and the window is left untouched.
    if (window.projectFolderPath.isEmpty())
        return;
    // The saved clouds are loaded with events pumped (timers, finished reads,
    // queued commands): they count as an open.
    const TarvikToolRunRecord restoreRun(window);
    // Suspends change tracking so the restore's own edits do not count as user changes. The
    // earlier value is put back at the end, which lets a caller that had already suspended
    // tracking keep it so. There is no early return from here on; one added later would have to
    // put the flag back too.
    const bool wasSuspended = window.modificationSuspended;
    window.modificationSuspended = true;
    PhaseClock phase(window);
    const QString statePath = QDir(window.projectFolderPath).filePath(QLatin1String(kProjectStateFileName));
    // Supplies the keys that ProjectStateValues does not carry, such as import options, overlay
    // styles and the per-layer arrays.
    QSettings s(statePath, QSettings::IniFormat);
    QtSceneModel& scene = *window.sceneModel;

    window.projectCrs = values.projectCrs;
    // Shift and scale have to be in place before anything is read from files; the reframing step
    // below may still replace the shifts.
    scene.shiftX = values.shiftX;
    scene.shiftY = values.shiftY;
    scene.shiftZ = values.shiftZ;
    scene.scale = values.scale;
    scene.colorMode = values.colorMode;
    // Writing the colour fields directly is paired with a step of this counter, here and in the
    // Tree ID fallback, so a comparison of generations notices the change.
    ++scene.colorStyleGeneration;
    scene.paletteIndex = values.paletteMode;
    scene.reversePalette = values.reversePalette;

    const std::vector<TarvikPaletteStop> stops =
        tarvikRestoredPaletteStops(s.value(QStringLiteral("display/customPaletteColors")).toStringList(),
                                   s.value(QStringLiteral("display/customPalettePositions")).toList());
    // No usable saved stops means the current custom palette is left alone.
    if (!stops.empty())
        tarvikSetCustomPaletteStops(stops);

    scene.full3DThresholdAuto = s.value(QStringLiteral("display/full3DThresholdAuto"), scene.full3DThresholdAuto).toBool();
    // The saved threshold has a floor of one million points: 200,000 is raised to 1,000,000.
    scene.full3DThresholdPoints = std::max<qulonglong>(
        s.value(QStringLiteral("display/full3DThresholdPoints"), static_cast<qulonglong>(scene.full3DThresholdPoints))
            .toULongLong(),
        1'000'000ULL);
    scene.showCatalogLegend = s.value(QStringLiteral("display/catalogLegend"), true).toBool();
    scene.showCatalogTiles = s.value(QStringLiteral("display/catalogTiles"), true).toBool();
    scene.showSourceFootprints = s.value(QStringLiteral("display/catalogSourceFootprints"), true).toBool();
    scene.showCatalogCore = s.value(QStringLiteral("display/catalogCore"), true).toBool();
    scene.showCatalogBuffers = s.value(QStringLiteral("display/catalogBuffers"), true).toBool();
    scene.backgroundImage = values.backgroundImage;
    scene.pointCloudVisible = values.pointCloudVisible;
    scene.normalizedDisplay = values.normalizedDisplay;

    if (CatalogWindow* panel = window.catalogPanel) {
        const std::pair<QCheckBox*, bool> boxes[] = {{panel->showSourceCheck, scene.showSourceFootprints},
                                                     {panel->showTilesCheck, scene.showCatalogCore},
                                                     {panel->showBuffersCheck, scene.showCatalogBuffers}};
        // The check boxes have to show what was just restored. A box that does not exist is passed
        // over.
        for (const auto& [box, on] : boxes) {
            if (!box)
                continue;
            // Without the blocker setChecked would emit its signals, and connected handlers would
            // run on a half-restored project.
            const QSignalBlocker blocker(box);
            box->setChecked(on);
        }
    }

    if (window.profilePanel && window.profilePanel->widthBox) {
        window.profilePanel->widthBox->setValue(values.profileWidth);
        // The width is read back from the box because a spin box limits and rounds what it is
        // given; the corridor then matches the number the user sees. The floor of 0.01 keeps it
        // positive.
        if (window.mapCanvas)
            window.mapCanvas->profileCorridorWidth = std::max(0.01, window.profilePanel->widthBox->value());
    }

    // The false argument selects reading. Styles without saved keys keep the scene's present
    // values.
    tarvikVectorStyleKeys(s, QStringLiteral("display/catalogSourceStyle2"), scene.sourceFootprintStyle, false);
    tarvikVectorStyleKeys(s, QStringLiteral("display/catalogCoreStyle2"), scene.coreTileStyle, false);
    tarvikVectorStyleKeys(s, QStringLiteral("display/catalogBufferStyle2"), scene.bufferStyle, false);
    scene.catalogOverlayOrder =
        s.value(QStringLiteral("display/catalogOverlayOrder"), QStringList(scene.catalogOverlayOrder)).toStringList();
    scene.cloudSourceOrder = values.cloudSourceOrder;

    // Both folders are set ahead of the tree list step, which looks in the Catalog output folder
    // first.
    window.catalogRunFolder = values.catalogRunRoot;
    window.catalogOutputFolder = values.catalogOutputDir;

    // A project without a recorded workflow file falls back to the autosave path in its own
    // folder. The file is loaded only if it exists and the window has supplied the hook.
    const QString autosave = values.workflowAutosave.isEmpty()
                                 ? QDir(window.projectFolderPath)
                                       .filePath(QStringLiteral("TarvikFlow/Workflows/project_autosave.tfw"))
                                 : values.workflowAutosave;
    if (window.loadWorkflowFileHook && QFileInfo::exists(autosave))
        window.loadWorkflowFileHook(autosave);

    QStringList existingClouds;
    for (const QString& path : values.pointClouds)
        if (!path.isEmpty() && QFileInfo::exists(path))
            existingClouds.append(path);
    // Missing clouds, rasters and vectors are reported together here, so the loading loops below
    // can skip them silently.
    const QString missingLine =
        tarvikMissingLayerFilesLine(tarvikMissingLayerFiles(values.pointClouds, values.rasters, values.vectors));
    if (!missingLine.isEmpty())
        window.appendLog(missingLine);

    // A frame saved while a far cloud could still join it would keep the
    // clouds' coordinates coarser than their files; they reopen centred on
    // themselves, and what is read from files follows the frame.
    const ProjectFrame savedFrame{values.shiftX, values.shiftY, values.shiftZ, values.scale};
    // savedFrame is kept alongside the new one because the project's own tree list must later be
    // moved from the first to the second.
    const ProjectFrame frame = tarvikReopeningFrame(savedFrame, tarvikFrameFiles(scene, existingClouds));
    const bool reframed = frame.shiftX != savedFrame.shiftX || frame.shiftY != savedFrame.shiftY ||
                          frame.shiftZ != savedFrame.shiftZ;
    // This has to precede restorePointClouds, which takes its transform from the scene.
    if (reframed) {
        scene.shiftX = frame.shiftX;
        scene.shiftY = frame.shiftY;
        scene.shiftZ = frame.shiftZ;
        window.appendLog(QStringLiteral("Project restore: the saved coordinate frame would keep the point clouds' "
                                        "coordinates coarser than their files hold them; they were opened in a frame "
                                        "centred on them, and the saved layers follow it."));
    }

    // Stays 0 when no saved cloud exists or the load fails; the notice about lost cloud state and
    // the closing summary both depend on it.
    qsizetype openedSources = 0;
    if (!existingClouds.isEmpty())
        openedSources = restorePointClouds(window, existingClouds, s, values);
    // The clouds come back as their files hold them: elevations and the
    // files' own classes. A display switch for heights above ground would
    // then describe points that are not there.
    if (!scene.heightAboveGroundCloud && !scene.vertical_domain_hag)
        scene.normalizedDisplay = false;
    // Lost classification or heights matter only if there are clouds on screen that lack them, so
    // a failed load does not bring up this notice.
    if (openedSources > 0) {
        const QString notRestored = tarvikCloudStateNotRestoredLine(values.groundFilter, values.heightsAboveGround);
        if (!notRestored.isEmpty())
            window.appendLog(notRestored);
    }
    phase.mark(QStringLiteral("point clouds"));

    // Existence is not tested beforehand, so a missing file shows up as a failed load in the log.
    // These layers go into scene.vectors ahead of the saved vectors, and the vector state pass
    // further down reaches them as well if their path has an entry.
    for (const QString& path : values.voxelPreviews) {
        VectorLayerRecord layer;
        if (loadVoxelLayer(path, layer))
            scene.vectors.push_back(std::move(layer));
        else
            window.appendLog(QStringLiteral("Could not restore voxel preview: ") + path);
    }
    phase.mark(QStringLiteral("voxel previews"));

    // Cleared first, so exclusions from a project opened earlier do not carry over.
    scene.rangeExcludedSources.clear();
    for (const QString& path : s.value(QStringLiteral("display/rangeExcludedSources")).toStringList())
        if (!path.isEmpty())
            scene.excludeFromElevationRange(path);

    // One flag per source that the scene now lists, so this has to follow the cloud load. All
    // start as inputs, and those named in the saved exclusion list are then switched off by
    // absolute path.
    window.workflowInputSources.assign(scene.source_paths.size(), true);
    const QStringList excluded = s.value(QStringLiteral("catalog/excludedSources")).toStringList();
    for (std::size_t i = 0; i < scene.source_paths.size(); ++i) {
        const QString path = absolute(tarvikQtPath(scene.source_paths[i]));
        for (const QString& entry : excluded)
            if (absolute(entry) == path)
                window.workflowInputSources[i] = false;
    }

    for (const QString& path : values.rasters)
        if (!path.isEmpty() && QFileInfo::exists(path))
            window.addRasterLayer(path, false);
    phase.mark(QStringLiteral("rasters"));

    // Older projects listed gap-ID rasters that are continuous values.
    const QStringList continuous = s.value(QStringLiteral("layers/continuousGapIdRasters")).toStringList();
    QStringList continuousAbsolute;
    for (const QString& path : continuous)
        continuousAbsolute.append(absolute(path));
    // The flag is cleared before restyling, so that the rebuilt preview treats the layer as
    // continuous values.
    for (RasterLayerRecord& layer : scene.rasters) {
        if (layer.path.isEmpty() || !continuousAbsolute.contains(absolute(layer.path)))
            continue;
        layer.gapIds = false;
        restyleRaster(window, layer);
    }

    const QHash<QString, QVariantMap> rasterStates = tarvikReadLayerStates(s, QStringLiteral("raster_state"));
    // A raster without a saved entry keeps what loading gave it. State goes in before the restyle
    // because the preview takes palette and direction from the layer's fields.
    for (std::size_t i = 0; i < scene.rasters.size(); ++i) {
        if (scene.rasters[i].path.isEmpty())
            continue;
        const auto it = rasterStates.constFind(absolute(scene.rasters[i].path));
        if (it == rasterStates.constEnd())
            continue;
        tarvikApplyRasterState(scene.rasters[i], *it);
        restyleRaster(window, scene.rasters[i]);
        // Loading a surface may not add layers, but the index stays safe if it does.
        const QString path = scene.rasters[i].path;
        const bool terrain = scene.rasters[i].terrain;
        const bool chm = scene.rasters[i].isChm;
        // The raster is loaded again as a surface grid, since the map layer and the DTM or CHM
        // grid are held separately in the scene. Grids saved under State are loaded further down
        // and therefore come last.
        if (terrain)
            window.addGeoTiffLayer(path, QStringLiteral("DTM"));
        if (chm)
            window.addGeoTiffLayer(path, QStringLiteral("CHM"));
    }

    // Comes after the saved state so the previews reflect the final settings. Unlike restyleRaster
    // it stops after the rebuild and does not apply a palette.
    for (RasterLayerRecord& layer : scene.rasters)
        if (layer.gapIds) {
            QString error;
            tarvikRebuildRasterPreview(layer, error);
        }
    phase.mark(QStringLiteral("categorical rasters"));

    for (const QString& path : values.vectors)
        if (!path.isEmpty() && QFileInfo::exists(path))
            window.addVectorLayer(path, false);
    phase.mark(QStringLiteral("vectors"));

    const QHash<QString, QVariantMap> vectorStates = tarvikReadLayerStates(s, QStringLiteral("vector_state"));
    for (VectorLayerRecord& layer : scene.vectors) {
        if (layer.path.isEmpty())
            continue;
        const auto it = vectorStates.constFind(absolute(layer.path));
        if (it != vectorStates.constEnd())
            tarvikApplyVectorState(layer, *it);
    }

    // Clouds keep their CRS in a table by path, whereas rasters and vectors carry it on the layer,
    // so for those an entry without a matching layer has no effect. Entries that do not parse or
    // name another kind are ignored.
    for (const QString& entry : values.crsAssignments) {
        QString kind;
        QString path;
        QString crs;
        if (!tarvikParseCrsAssignment(entry, kind, path, crs))
            continue;
        const QString key = absolute(path);
        if (kind == QStringLiteral("pointcloud")) {
            scene.crsAssignments.insert(key, crs);
        } else if (kind == QStringLiteral("raster")) {
            for (RasterLayerRecord& r : scene.rasters)
                if (!r.path.isEmpty() && absolute(r.path) == key)
                    r.crs = crs;
        } else if (kind == QStringLiteral("vector")) {
            // A layer reprojected as it was added is in the map's CRS by
            // construction; a saved CRS (older projects kept the file's own)
            // would only mislabel its vertices, unless the user assigned it.
            for (VectorLayerRecord& v : scene.vectors)
                if (!v.path.isEmpty() && absolute(v.path) == key && (v.fileCrs.isEmpty() || v.crsAssigned))
                    v.crs = crs;
        }
    }

    // The polygons drawn on the map come back as the drawing, bound to no
    // file, so Clear Drawings removes them as before the save.
    const QString drawn = tarvikDrawnPolygonsPath(window.projectFolderPath);
    if (QFileInfo::exists(drawn)) {
        VectorLayerRecord layer;
        QString error;
        if (tarvikLoadDrawnPolygons(drawn, scene, layer, error)) {
            scene.vectors.push_back(std::move(layer));
            // Taken after the push, so it points at the layer just added: with three vectors
            // before, the size is 4 and the index 3.
            window.editableLayerIndex = static_cast<int>(scene.vectors.size()) - 1;
        } else {
            window.appendLog(QStringLiteral("Could not restore the drawn polygons: ") + error);
        }
    }

    struct Surface {
        const char* file;
        const char* kind;
        const char* message;
    };
    // Paths are relative to the project folder. The kind doubles as the argument for the surface
    // load and as the layer's name.
    const Surface surfaces[] = {
        {"State/DTM/merged_DTM.tif", "DTM", "Project: the DTM saved with this project was added back to the layer list."},
        {"State/CHM/merged_CHM.tif", "CHM", "Project: the CHM saved with this project was added back to the layer list."}};
    for (const Surface& surface : surfaces) {
        const QString path = QDir(window.projectFolderPath).filePath(QString::fromLatin1(surface.file));
        if (!QFileInfo::exists(path))
            continue;
        const QString kind = QString::fromLatin1(surface.kind);
        const bool isDtm = kind == QStringLiteral("DTM");
        // The grid is loaded first because the test for usable cells below looks at the result.
        window.addGeoTiffLayer(path, kind);
        const QString key = absolute(path);
        // A surface counts as listed if its file is among the saved rasters or if a layer already
        // plays that role. A project whose run DTM came back with the terrain flag thus gets the
        // grid from State without a second map layer.
        bool listed = false;
        for (const QString& r : values.rasters)
            listed = listed || absolute(r) == key;
        // A product layer restored as this surface (the run's DTM or CHM file)
        // already shows it; the saved copy then only reloads the grid.
        for (const RasterLayerRecord& r : scene.rasters)
            listed = listed || (!r.path.isEmpty() && (isDtm ? r.terrain : r.isChm));
        const bool hasCells = isDtm ? scene.dtm.usable() : (scene.chm.cols > 0 && scene.chm.rows > 0 && !scene.chm.values.empty());
        // The message is logged only if the layer was really added; an empty grid adds nothing.
        if (!listed && hasCells && window.addRasterLayer(path, false))
            window.appendLog(QString::fromLatin1(surface.message));
        // Marks the layer just added and equally one restored earlier from the same path. For that
        // file the fixed name, role and visibility given here replace the saved ones.
        for (RasterLayerRecord& r : scene.rasters) {
            if (r.path.isEmpty() || absolute(r.path) != key)
                continue;
            r.name = kind;
            r.visible = true;
            r.visible3d = true;
            if (isDtm) {
                r.role = QStringLiteral("Terrain");
                r.terrain = true;
            } else {
                r.role = QStringLiteral("CHM");
                r.isChm = true;
                r.chmBase = true;
                r.drape = true;
            }
        }
    }
    phase.mark(QStringLiteral("DTM and CHM surfaces"));

    const QString outputDir = window.catalogOutputFolder;
    const QString treeFile = tarvikRestoreTreeListFile(window.projectFolderPath, outputDir);
    if (!treeFile.isEmpty()) {
        phase.mark(QStringLiteral("tree list"));
        // The file name decides the frame: the Catalog's "final" list holds source coordinates,
        // while the project's own list is already local.
        const bool sourceCoordinates =
            QFileInfo(treeFile).fileName().compare(QStringLiteral("final_individual_trees.csv"), Qt::CaseInsensitive) == 0;
        std::vector<TarvikTreeAttribute> trees;
        if (tarvikReadTreeListCsv(treeFile, sourceCoordinates, scene.shiftX, scene.shiftY, scene.scale, trees)) {
            // The project's own list is in the frame it was saved in.
            if (reframed && !sourceCoordinates)
                for (TarvikTreeAttribute& t : trees) {
                    // Goes back to source coordinates through the saved frame and then into the
                    // new one. With scale 1, a saved shift of -500000 and a new one of -499000, a
                    // local 1500 is source 501500 and becomes 2500. Heights and radii are not
                    // touched.
                    t.x = static_cast<float>(
                        (source_from_local(t.x, savedFrame.scale, savedFrame.shiftX) + frame.shiftX) * frame.scale);
                    t.y = static_cast<float>(
                        (source_from_local(t.y, savedFrame.scale, savedFrame.shiftY) + frame.shiftY) * frame.scale);
                }
            scene.trees = std::move(trees);
            // Reset together with the list, so an area belonging to earlier trees is not applied
            // to these.
            scene.treeIdArea = TreeIdArea{};
        }
    }
    phase.mark(QStringLiteral("tree list read"));

    // Tree ID colouring needs ids on the points, which are painted from the tree list just read.
    // It therefore has to follow both the cloud load and the tree list.
    if (scene.colorMode == 4 && !scene.trees.empty())
        tarvikPaintTreeIdFromTreeList(window);
    phase.mark(QStringLiteral("tree colours"));
    // If no point in memory has an id even after painting, the Tree ID display would have nothing
    // to show. Mode 0 is chosen when some source has colour, otherwise mode 1.
    if (scene.colorMode == 4 && !anyResidentTreeId(scene)) {
        scene.colorMode = cloudHasColour(scene) ? 0 : 1;
        ++scene.colorStyleGeneration;
        window.appendLog(QStringLiteral(
            "Saved Tree ID colors are unavailable in reloaded source files; restored RGB/elevation display."));
    }

    // Applied after the scene-wide mode is settled. A missing or malformed value parses to an
    // empty array, so the loop does nothing.
    const QJsonArray overrides =
        QJsonDocument::fromJson(s.value(QStringLiteral("display/sourceColorStyles")).toString().toUtf8()).array();
    for (const QJsonValue& value : overrides) {
        const QJsonObject object = value.toObject();
        const QString path = object.value(QStringLiteral("path")).toString();
        for (std::size_t i = 0; i < scene.source_paths.size(); ++i) {
            // Compares the saved text with the source path as it stands, without making either
            // absolute. The first match takes the style and ends the search.
            if (tarvikQtPath(scene.source_paths[i]) != path)
                continue;
            const int mode = object.value(QStringLiteral("mode")).toInt(1);
            const int palette = object.value(QStringLiteral("palette")).toInt(14);
            const bool reverse = object.value(QStringLiteral("reverse")).toBool(false);
            QColor colour = QColor::fromString(object.value(QStringLiteral("colour")).toString(QStringLiteral("#50beff")));
            // Unreadable colour text gets the same colour as a missing entry, #50beff.
            if (!colour.isValid())
                colour = QColor(0x50, 0xbe, 0xff);
            // The values are captured by copy, so the function does not depend on the loop's local
            // variables.
            scene.updateColorStyle(static_cast<std::int64_t>(i), [=](QtSceneModel::SourceColorStyle& style) {
                style.mode = mode;
                style.palette = palette;
                style.reverse = reverse;
                style.colour = colour;
            });
            break;
        }
    }

    // The button needs a folder that exists now, while the label below shows the recorded path
    // even if the folder has since gone.
    if (window.openProductsFolderButton)
        window.openProductsFolderButton->setEnabled(!outputDir.isEmpty() && QFileInfo(outputDir).isDir());
    if (!outputDir.isEmpty() && window.catalogPanel && window.catalogPanel->productsLabel)
        window.catalogPanel->productsLabel->setText(QStringLiteral("Products restored from: ") + outputDir);
    phase.mark(QStringLiteral("point colours"));

    // Both tests are needed: after a failed open the streaming flag is still set but there is no
    // catalog. An unregistered command comes back as an empty function and is not called.
    if (scene.streaming && scene.catalog)
        if (const auto build = window.windowCommands.value(QStringLiteral("buildCatalogPlan")))
            build();
    phase.mark(QStringLiteral("Catalog plan"));

    // The views are fitted once all layers are loaded, so their extents can be taken into account.
    if (window.mapCanvas)
        window.mapCanvas->zoomToData();
    if (window.cloudView)
        window.cloudView->resetCamera();
    phase.mark(QStringLiteral("views reset"));

    if (window.refreshProductsTreeHook)
        window.refreshProductsTreeHook();
    phase.mark(QStringLiteral("Catalog products and history"));

    // Runs after the clip layers were dropped from the cloud list, so the restored project does
    // not refer to those files. Without the hook the count is 0 and nothing is logged.
    const int purged = window.purgeQuickClipCacheFilesHook ? window.purgeQuickClipCacheFilesHook() : 0;
    phase.mark(QStringLiteral("Quick Clip cache"));
    if (purged > 0)
        window.appendLog(QStringLiteral("Quick Clip cache: removed %1 unused temporary product(s) left in the project "
                                        "cache by an earlier session. Use Save this layer as LAS/LAZ... to keep a clip "
                                        "you want to retain.")
                             .arg(purged));

    // Lists and views are refreshed near the end, once every layer, name and colour has its final
    // value.
    window.refreshLayerTree();
    phase.mark(QStringLiteral("layer list"));
    window.refreshPointCloudInfo();
    tarvikShowProjectCrs(window);
    window.refreshViews(4);
    phase.mark(QStringLiteral("dataset info and views"));

    // Only the sources that opened count, so a failed open is not
    // reported as restored.
    window.appendLog(QStringLiteral("Project restored: %1 point-cloud source(s), %2 saved raster(s), %3 vector(s), %4 "
                                    "tree record(s).")
                         .arg(openedSources)
                         .arg(values.rasters.size())
                         .arg(values.vectors.size())
                         .arg(static_cast<qulonglong>(scene.trees.size())));

    // Cleared after all the loading calls, since one of them may have set it. Stopping the timer
    // keeps an autosave started along the way from writing out a project that has just been
    // opened.
    window.projectModified = false;
    window.modificationSuspended = wasSuspended;
    window.modificationReason.clear();
    if (window.autosaveTimer)
        window.autosaveTimer->stop();
    phase.mark(QStringLiteral("colours and the rest"));
}

} // namespace tarvik
