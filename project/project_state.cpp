/*
 * Saves an open project's scene and window values to an INI state file and reads them back as
 * plain values for the restore. Writing goes through a temporary file that replaces the target
 * only once it is complete; reading first checks the file, then gives a fallback for missing keys
 * and bounds some of the numbers. Writer and reader share nothing but the key names, so a key
 * renamed on one side alone silently falls back to its default. Beside them stand hashes that
 * summarise a grid or a tree list, the tree list's CSV text, the choice of a free vector file name
 * and two small mappings for opening a project.
 */
#include "project/project_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSettings>

#include "app/project_file.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/checked_text_file.h"
#include "runtime/log.h"
#include "runtime/number_text.h"
#include "runtime/platform.h"
#include "runtime/signature_hash.h"
#include "scene/scene_model.h"

namespace tarvik {
namespace {

// The positions are the scene's single-precision values: the shortest text
// that reads back as the same float, so a reopened project puts every tree
// where it stood (six significant digits put them on 10 m stripes).
QString number(float value)
{
    return QString::fromStdString(format_float(value));
}

// The prefix comes without a closing slash. The six sub-keys are part of the saved format:
// tarvikVectorStyleKeys works on a style under the same kind of prefix, so a name changed here has
// to change there too.
void writeOverlayStyle(QSettings& settings, const QString& prefix, const CatalogOverlayStyle& style)
{
    settings.setValue(prefix + QStringLiteral("/lineColor"), style.lineColor);
    settings.setValue(prefix + QStringLiteral("/fillColor"), style.fillColor);
    settings.setValue(prefix + QStringLiteral("/lineWidth"), style.lineWidth);
    settings.setValue(prefix + QStringLiteral("/lineStyle"), style.lineStyle);
    settings.setValue(prefix + QStringLiteral("/fillEnabled"), style.fillEnabled);
    settings.setValue(prefix + QStringLiteral("/opacity"), style.opacity);
}

// Styles and source paths are parallel lists matched by index, but the saved objects carry the
// path, so a style can find its cloud again even if the clouds load in another order.
QString sourceColorStylesJson(const QtSceneModel& scene)
{
    QJsonArray array;
    // The two lists can differ in length; stopping at the shorter one keeps both index accesses in
    // range.
    const std::size_t count = std::min(scene.sourceColorStyles.size(), scene.source_paths.size());
    for (std::size_t i = 0; i < count; ++i) {
        const QtSceneModel::SourceColorStyle& style = scene.sourceColorStyles[i];
        // A style counts only while its generation equals the scene's. Raising the scene's number
        // therefore drops all older styles from the save without clearing the list.
        if (!style.valid || style.generation != scene.colorStyleGeneration)
            continue;
        QJsonObject object;
        object.insert(QStringLiteral("path"), QString::fromStdString(scene.source_paths[i].string()));
        object.insert(QStringLiteral("mode"), style.mode);
        object.insert(QStringLiteral("palette"), style.palette);
        object.insert(QStringLiteral("reverse"), style.reverse);
        object.insert(QStringLiteral("colour"), style.colour.name(QColor::HexRgb));
        array.append(object);
    }
    // With no current style the result is an empty string rather than the text of an empty JSON
    // array.
    if (array.isEmpty())
        return {};
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// The index advances only for layers that are written, so the array has no gaps: of three rasters
// whose second has no path, the first and third take indices 0 and 1, and endArray records a size
// of 2. A raster without a path exists only in memory and could not be matched at the next
// opening. The path is made absolute because tarvikReadLayerStates keys its entries by absolute
// path.
void writeRasterState(QSettings& settings, const std::vector<RasterLayerRecord>& rasters)
{
    settings.beginWriteArray(QStringLiteral("raster_state"));
    int index = 0;
    for (const RasterLayerRecord& r : rasters) {
        if (r.path.isEmpty())
            continue;
        settings.setArrayIndex(index++);
        settings.setValue(QStringLiteral("path"), QFileInfo(r.path).absoluteFilePath());
        settings.setValue(QStringLiteral("name"), r.name);
        settings.setValue(QStringLiteral("role"), r.role);
        settings.setValue(QStringLiteral("isChm"), r.isChm);
        settings.setValue(QStringLiteral("terrain"), r.terrain);
        settings.setValue(QStringLiteral("drape"), r.drape);
        settings.setValue(QStringLiteral("chmBase"), r.chmBase);
        settings.setValue(QStringLiteral("offset"), r.offset);
        settings.setValue(QStringLiteral("palette"), r.palette);
        settings.setValue(QStringLiteral("reverse"), r.reverse);
        settings.setValue(QStringLiteral("stretchMode"), r.stretchMode);
        settings.setValue(QStringLiteral("lowPct"), r.lowPercent);
        settings.setValue(QStringLiteral("highPct"), r.highPercent);
        settings.setValue(QStringLiteral("stddev"), r.stdDevs);
        settings.setValue(QStringLiteral("userMin"), r.userMin);
        settings.setValue(QStringLiteral("userMax"), r.userMax);
        settings.setValue(QStringLiteral("contrast"), r.contrast);
        settings.setValue(QStringLiteral("resampling"), r.resampling);
        settings.setValue(QStringLiteral("opacity"), r.opacity);
        settings.setValue(QStringLiteral("visible"), r.visible);
        settings.setValue(QStringLiteral("visible2d"), r.visible2d);
        settings.setValue(QStringLiteral("visible3d"), r.visible3d);
        settings.setValue(QStringLiteral("earthImagery"), r.earthImagery);
        settings.setValue(QStringLiteral("imageryProvider"), r.imageryProvider);
        settings.setValue(QStringLiteral("imageryAttribution"), r.imageryAttribution);
        settings.setValue(QStringLiteral("imageryTerms"), r.imageryTerms);
        settings.setValue(QStringLiteral("imageryReportAllowed"), r.imageryReportAllowed);
        settings.setValue(QStringLiteral("imageryOfflineAllowed"), r.imageryOfflineAllowed);
        settings.setValue(QStringLiteral("smooth"), r.smooth);
        settings.setValue(QStringLiteral("bands"), r.bands);
        settings.setValue(QStringLiteral("imagery"), r.imagery);
        settings.setValue(QStringLiteral("redBand"), r.redBand);
        settings.setValue(QStringLiteral("greenBand"), r.greenBand);
        settings.setValue(QStringLiteral("blueBand"), r.blueBand);
        settings.setValue(QStringLiteral("nirBand"), r.nirBand);
    }
    settings.endArray();
}

// Follows writeRasterState: layers without a file are passed over and the indices stay contiguous.
// The crsAssigned key is written only when true, so its absence means false; that works because
// the state is written to a fresh file where no earlier true can linger.
void writeVectorState(QSettings& settings, const std::vector<VectorLayerRecord>& vectors)
{
    settings.beginWriteArray(QStringLiteral("vector_state"));
    int index = 0;
    for (const VectorLayerRecord& v : vectors) {
        if (v.path.isEmpty())
            continue;
        settings.setArrayIndex(index++);
        settings.setValue(QStringLiteral("path"), QFileInfo(v.path).absoluteFilePath());
        settings.setValue(QStringLiteral("name"), v.name);
        settings.setValue(QStringLiteral("visible"), v.visible);
        settings.setValue(QStringLiteral("visible2d"), v.visible2d);
        settings.setValue(QStringLiteral("visible3d"), v.visible3d);
        settings.setValue(QStringLiteral("opacity"), v.opacity);
        settings.setValue(QStringLiteral("fill"), v.fill);
        settings.setValue(QStringLiteral("lineWidth"), v.lineWidth);
        settings.setValue(QStringLiteral("drape"), v.drape);
        settings.setValue(QStringLiteral("terrainOffset"), v.terrainOffset);
        settings.setValue(QStringLiteral("fixedZEnabled"), v.fixedZEnabled);
        settings.setValue(QStringLiteral("fixedZ"), v.fixedZ);
        // The layer's entry under layers/crsAssignments is the user's own.
        if (v.crsAssigned)
            settings.setValue(QStringLiteral("crsAssigned"), true);
    }
    settings.endArray();
}

} // namespace

std::uint64_t tarvikFnv1a(double value)
{
    if (value == 0.0)
        value = 0.0; // negative zero hashes as zero
    return fnv1a64(&value, sizeof value);
}

// Hashes the four bytes of the float, not the value widened to double, so the argument's type is
// part of the result. Changing a field from float to double changes the signatures built on it.
std::uint64_t tarvikFnv1a(float value)
{
    if (value == 0.0f)
        value = 0.0f;
    return fnv1a64(&value, sizeof value);
}

// Callers cast counts and IDs to this exact type: a plain int converts equally well to double,
// float and this one, and the call would be ambiguous.
std::uint64_t tarvikFnv1a(std::uint64_t value)
{
    return fnv1a64(&value, sizeof value);
}

// Summarises a grid's cell size, origin, dimensions and a sample of its values. Multiplication
// binds tighter than the exclusive or, so the cell size hash is shifted by two bits, the origin's
// y by one and its x by none; equal x and y origins thus do not cancel out.
std::uint64_t tarvikGridSignature(std::int32_t columns, std::int32_t rows, double originX, double originY,
                                  double cellSize, const std::vector<float>& values)
{
    std::uint64_t s = ((tarvikFnv1a(cellSize) * 2) ^ tarvikFnv1a(originY)) * 2 ^ tarvikFnv1a(originX);
    // The dimensions get different multipliers so that a 200 by 100 grid and a 100 by 200 grid
    // with the same values differ, although their value counts are equal. The products may wrap,
    // which is well defined for unsigned integers.
    s = s ^ tarvikFnv1a(static_cast<std::uint64_t>(values.size())) ^
        (static_cast<std::uint64_t>(static_cast<std::int64_t>(columns)) * 73856093ULL) ^
        (static_cast<std::uint64_t>(static_cast<std::int64_t>(rows)) * 19349663ULL);
    // Bounds the work on large grids: up to 8,191 values all are hashed, while 1,000,000 values
    // give a step of 244 and 4,099 samples. The lower bound of 1 keeps the loop advancing when
    // there are fewer than 4,096 values.
    const std::size_t step = std::max<std::size_t>(1, values.size() / 4096);
    // The running value is multiplied before each sample is mixed in, so the order of the values
    // counts as well as their content.
    for (std::size_t i = 0; i < values.size(); i += step)
        s = tarvikFnv1a(values[i]) ^ (s * 1000003ULL);
    return s;
}

// Works like tarvikGridSignature, with the tree count as the start value. Lists of fewer than
// 4,096 trees are hashed whole; 5,000 trees give a step of 2 and 2,500 hashed trees. The order of
// the list matters.
std::uint64_t tarvikTreeListSignature(const std::vector<TarvikTreeAttribute>& trees)
{
    std::uint64_t s = tarvikFnv1a(static_cast<std::uint64_t>(trees.size()));
    const std::size_t step = std::max<std::size_t>(1, trees.size() / 2048);
    for (std::size_t i = 0; i < trees.size(); i += step) {
        const TarvikTreeAttribute& t = trees[i];
        // Each doubling moves the fields hashed so far up by one bit, so equal values in two
        // fields do not cancel and swapped x and y give another hash. After the next statement the
        // crown radius is shifted by five bits, the height by four, y by three, x by two, the
        // crown base height by one and the ID by none.
        std::uint64_t h = ((tarvikFnv1a(t.CRAD) * 2 ^ tarvikFnv1a(t.HMAX)) * 2 ^ tarvikFnv1a(t.y)) * 2 ^ tarvikFnv1a(t.x);
        // The ID and the crown base height are written too, so they count.
        h = (h * 2 ^ tarvikFnv1a(t.CBH)) * 2 ^ tarvikFnv1a(static_cast<std::uint64_t>(t.tree_id));
        s = h ^ (s * 1000003ULL);
    }
    return s;
}

QString tarvikProjectFileText(const QString& name, const QString& root, const QDateTime& modified)
{
    return tarvikProjectFileLines(name, root, QStringLiteral("modified"), modified);
}

// The header names are those tarvikReadTreeListCsv looks its columns up by. Coordinates are
// written as the scene holds them, without undoing the shift or scale. An empty list still gives
// the header line.
QString tarvikTreeListCsv(const std::vector<TarvikTreeAttribute>& trees)
{
    QString text = QStringLiteral("tree_id,x,y,height,crown_radius,crown_base_height\n");
    for (const TarvikTreeAttribute& t : trees) {
        text += QString::number(t.tree_id);
        // The order of this list must follow the header line, since nothing else ties a value to
        // its column.
        for (float v : {t.x, t.y, t.HMAX, t.CRAD, t.CBH})
            text += QLatin1Char(',') + number(v);
        text += QLatin1Char('\n');
    }
    return text;
}

// Picks a file path in the folder that is not yet in the taken list. Only that list is consulted,
// not the disk, and the comparison is by exact text, so its entries must be absolute paths in the
// same form as those built here. With a base of roads and roads.geojson and roads_2.geojson taken,
// the result is roads_3.geojson.
QString tarvikSessionVectorPath(const QString& folder, const QString& layerName, const QStringList& taken)
{
    QString base = tarvikSanitizeProjectName(layerName);
    if (base.isEmpty())
        base = QStringLiteral("layer");
    const QDir dir(folder);
    QString path = QFileInfo(dir.filePath(base + QStringLiteral(".geojson"))).absoluteFilePath();
    for (int n = 2; taken.contains(path); ++n)
        path = QFileInfo(dir.filePath(QStringLiteral("%1_%2.geojson").arg(base).arg(n))).absoluteFilePath();
    return path;
}

// Success is reported through ok; on failure error holds a message and the temporary file is
// removed. Since the target is not touched before the final commit, an error while writing leaves
// the previous state in place.
ProjectStateWriteResult tarvikWriteProjectState(const QString& statePath, const QtSceneModel& scene,
                                                const ProjectStateWindowValues& w)
{
    ProjectStateWriteResult result;
    const std::filesystem::path target = tarvikFsPath(statePath);
    const std::filesystem::path temporary = temporary_output_path(target);
    const QString tempPath = QFile::decodeName(QByteArray::fromStdString(temporary.string()));
    // QSettings merges into an existing file, so a leftover under this name would carry its old
    // keys into the new state.
    QFile::remove(tempPath);
    {
        // The block ends the life of the QSettings object before the commit, so it can no longer
        // write to the file, or hold it, while it is put in the target's place.
        QSettings s(tempPath, QSettings::IniFormat);
        s.setValue(QStringLiteral("project/name"), w.projectName);
        s.setValue(QStringLiteral("project/file"), w.projectFile);
        s.setValue(QStringLiteral("project/crs"), w.projectCrs);
        s.setValue(QStringLiteral("window/geometry"), w.geometry);
        s.setValue(QStringLiteral("window/state"), w.windowState);
        s.setValue(QStringLiteral("workspace/mode"), w.workspaceMode);
        s.setValue(QStringLiteral("catalog/autoLoadFinal"), w.autoLoadFinal);
        s.setValue(QStringLiteral("catalog/autoLoadTiles"), w.autoLoadTiles);
        s.setValue(QStringLiteral("streaming/enabled"), scene.streaming);
        s.setValue(QStringLiteral("streaming/budget"), static_cast<qulonglong>(scene.streamingBudget));
        s.setValue(QStringLiteral("transform/shiftX"), scene.shiftX);
        s.setValue(QStringLiteral("transform/shiftY"), scene.shiftY);
        s.setValue(QStringLiteral("transform/shiftZ"), scene.shiftZ);
        s.setValue(QStringLiteral("transform/scale"), scene.scale);
        s.setValue(QStringLiteral("display/colorMode"), scene.colorMode);
        s.setValue(QStringLiteral("display/sourceColorStyles"), sourceColorStylesJson(scene));
        s.setValue(QStringLiteral("display/paletteMode"), scene.paletteIndex);
        s.setValue(QStringLiteral("display/reversePalette"), scene.reversePalette);
        s.setValue(QStringLiteral("display/full3DThresholdAuto"), scene.full3DThresholdAuto);
        s.setValue(QStringLiteral("display/full3DThresholdPoints"), static_cast<qulonglong>(scene.full3DThresholdPoints));
        QStringList colours;
        // Only red, green and blue are kept; the alpha of a custom colour is not saved.
        for (const QColor& c : w.customPaletteColors)
            colours.append(c.name(QColor::HexRgb));
        QVariantList positions;
        for (double p : w.customPalettePositions)
            positions.append(p);
        // Colours and positions are two parallel lists that tarvikRestoredPaletteStops joins
        // again. With fewer than two valid stops it returns nothing and the palette stays as it
        // is, so writing empty lists here does no harm.
        s.setValue(QStringLiteral("display/customPaletteColors"), colours);
        s.setValue(QStringLiteral("display/customPalettePositions"), positions);
        s.setValue(QStringLiteral("display/catalogLegend"), scene.showCatalogLegend);
        s.setValue(QStringLiteral("display/catalogTiles"), scene.showCatalogTiles);
        s.setValue(QStringLiteral("display/catalogSourceFootprints"), scene.showSourceFootprints);
        s.setValue(QStringLiteral("display/catalogCore"), scene.showCatalogCore);
        s.setValue(QStringLiteral("display/catalogBuffers"), scene.showCatalogBuffers);
        s.setValue(QStringLiteral("display/backgroundImage"), scene.backgroundImage);
        s.setValue(QStringLiteral("display/pointCloudVisible"), scene.pointCloudVisible);
        s.setValue(QStringLiteral("display/normalizedDisplay"), scene.normalizedDisplay);
        // The files of heights (a Catalog clip's normalised product) that the
        // elevation colours leave out; without them a reopened project would
        // stretch the colours over elevations and heights together.
        s.setValue(QStringLiteral("display/rangeExcludedSources"), QStringList(scene.rangeExcludedSources));
        // The logical or binds tighter than the conditional, so either flag alone is enough for
        // HAG. The reader compares with that exact text to set heightsAboveGround.
        s.setValue(QStringLiteral("vertical/domain"),
                   scene.vertical_domain_hag || scene.heightAboveGroundCloud ? QStringLiteral("HAG")
                                                                              : QStringLiteral("Elevation"));
        // The points are reloaded from their files at the next opening; what
        // the session did to them is named, so the restore can say it is gone.
        s.setValue(QStringLiteral("processing/groundFilter"),
                   scene.groundPointCount > 0 ? scene.groundMethod : QString());
        s.setValue(QStringLiteral("profile/width"), w.profileWidth);
        s.setValue(QStringLiteral("catalog/tilesAtOnce"), w.tilesAtOnce);
        s.setValue(QStringLiteral("catalog/retryFailedTiles"), w.retryFailedTiles);
        s.setValue(QStringLiteral("catalog/runRoot"), w.catalogRunRoot);
        s.setValue(QStringLiteral("catalog/outputDir"), w.catalogOutputDir);
        // The temporary file starts empty, so leaving the key out also removes an autosave path
        // recorded by an earlier save.
        if (!w.workflowAutosave.isEmpty())
            s.setValue(QStringLiteral("workflow/autosave"), w.workflowAutosave);
        // Written even when the name is empty, because the reader takes the presence of this key
        // as the sign that the run settings were saved at all.
        s.setValue(QStringLiteral("catalog/runName"), w.catalogRunName);
        s.setValue(QStringLiteral("catalog/ownTiles"), w.ownTiles);
        s.setValue(QStringLiteral("workflow/runWithCatalog"), w.runWithCatalog);
        s.setValue(QStringLiteral("workflow/reportAfterRun"), w.reportAfterRun);
        s.setValue(QStringLiteral("view/mode"), w.viewMode);

        QStringList clouds;
        QStringList excluded;
        // The flags are matched to the sources by index, which means something only when the
        // counts agree. With three sources and two flags no source is recorded as excluded, rather
        // than perhaps the wrong one.
        const bool oneFlagPerSource = w.sourceIncluded.size() == scene.source_paths.size();
        for (std::size_t i = 0; i < scene.source_paths.size(); ++i) {
            const QString path = QString::fromStdString(scene.source_paths[i].string());
            if (oneFlagPerSource && !w.sourceIncluded[i])
                excluded.append(path);
            // Quick clip cache files are not listed for reopening; their number goes back to the
            // caller in the result. The exclusion test stands before this one, so such a path can
            // still appear among the excluded sources.
            if (tarvikIsQuickClipCachePath(path, w.projectFolder))
                ++result.quickClipSkipped;
            else
                clouds.append(path);
        }
        s.setValue(QStringLiteral("layers/pointcloud"), clouds);
        s.setValue(QStringLiteral("catalog/excludedSources"), excluded);

        QStringList rasters;
        for (const RasterLayerRecord& r : scene.rasters)
            if (!r.path.isEmpty())
                rasters.append(r.path);
        s.setValue(QStringLiteral("layers/rasters"), rasters);
        s.setValue(QStringLiteral("layers/voxelPreviews"), w.voxelPreviews);

        writeOverlayStyle(s, QStringLiteral("display/catalogSourceStyle2"), scene.sourceFootprintStyle);
        writeOverlayStyle(s, QStringLiteral("display/catalogCoreStyle2"), scene.coreTileStyle);
        writeOverlayStyle(s, QStringLiteral("display/catalogBufferStyle2"), scene.bufferStyle);
        s.setValue(QStringLiteral("display/catalogOverlayOrder"), QStringList(scene.catalogOverlayOrder));
        s.setValue(QStringLiteral("display/cloudSourceOrder"), QStringList(scene.cloudSourceOrder));

        writeRasterState(s, scene.rasters);

        // Each entry is kind, path and CRS text joined by tabs, the form tarvikParseCrsAssignment
        // takes apart. It joins the fields after the second again, so the CRS text may contain
        // tabs but the path may not. Layers without a file or without a CRS give no entry.
        QStringList crs;
        const QChar tab(QLatin1Char('\t'));
        for (const RasterLayerRecord& r : scene.rasters)
            if (!r.path.isEmpty() && !r.crs.isEmpty())
                crs.append(QStringLiteral("raster") + tab + QFileInfo(r.path).absoluteFilePath() + tab + r.crs);
        for (const VectorLayerRecord& v : scene.vectors)
            if (!v.path.isEmpty() && !v.crs.isEmpty())
                crs.append(QStringLiteral("vector") + tab + QFileInfo(v.path).absoluteFilePath() + tab + v.crs);
        // The map's keys are written as they stand, whereas raster and vector paths are made
        // absolute above.
        for (auto it = scene.crsAssignments.cbegin(); it != scene.crsAssignments.cend(); ++it)
            crs.append(QStringLiteral("pointcloud") + tab + it.key() + tab + it.value());
        s.setValue(QStringLiteral("layers/crsAssignments"), crs);

        const PointCloudLoadTransform& t = scene.transform;
        s.setValue(QStringLiteral("import/rgb"), t.import_rgb);
        s.setValue(QStringLiteral("import/classification"), t.import_classification);
        s.setValue(QStringLiteral("import/intensity"), t.import_intensity);
        s.setValue(QStringLiteral("import/force8bit"), t.force8bit);
        s.setValue(QStringLiteral("import/rgbChannels"), static_cast<uint>(t.rgb_channels));
        s.setValue(QStringLiteral("import/fields"), static_cast<uint>(t.fields));

        QStringList vectors;
        for (const VectorLayerRecord& v : scene.vectors)
            if (!v.path.isEmpty())
                vectors.append(v.path);
        s.setValue(QStringLiteral("layers/vectors"), vectors);
        writeVectorState(s, scene.vectors);

        // Setting a value does not report write errors. Forcing the write here brings a full disk
        // or a denied folder into status() while the old state can still be kept.
        s.sync();
        if (s.status() != QSettings::NoError) {
            QFile::remove(tempPath);
            result.error = QStringLiteral("Could not write the project state file: ") + QDir::toNativeSeparators(statePath);
            return result;
        }
    }
    std::string error;
    if (!commit_output_file(temporary, target, &error)) {
        QFile::remove(tempPath);
        result.error = QStringLiteral("Could not replace the project state file: ") + QString::fromStdString(error);
        return result;
    }
    result.ok = true;
    return result;
}

namespace {

// Far more than any state this program writes.
constexpr std::uint64_t kMaxProjectStateBytes = 64ull << 20;

// The files a state lists, each once in its first place (a cloud listed
// 20,000 times would open 20,000 clouds), without the entries that are
// FIFOs, sockets or devices: opening one would block the program for ever.
// Entries that are not files are kept (a layer may be a raster tile folder
// or a URL; its loader judges it).
QStringList listedFiles(const QStringList& entries)
{
    QStringList kept;
    QSet<QString> seen;
    for (const QString& entry : entries) {
        if (seen.contains(entry))
            continue;
        // Recorded before the kind is checked, so a rejected entry that is listed many times gives
        // a single warning. Duplicates are found by exact text; two spellings of one path both
        // stay.
        seen.insert(entry);
        const std::string kind = special_file_kind(tarvikFsPath(entry));
        if (!kind.empty() && kind != "folder") {
            write_log_line("WARNING", "Project state: " + entry.toStdString() + " is a " + kind +
                                          ", not a regular file; it is not opened.");
            continue;
        }
        kept.append(entry);
    }
    return kept;
}

} // namespace

// A missing file is no error: the values come back as constructed. A file that is there but cannot
// be read or parsed sets readable to false, which lets the caller tell a new project from a
// damaged one. The layer display arrays and the overlay styles are not among the returned values;
// tarvikReadLayerStates and tarvikVectorStyleKeys read those from the settings.
ProjectStateValues tarvikReadProjectState(const QString& statePath)
{
    ProjectStateValues v;
    if (!QFileInfo::exists(statePath))
        return v;
    // A FIFO or device in place of the state would block the open for ever;
    // a state of more than a manifest's size is no state this program wrote.
    {
        std::string text;
        // This read serves only as a check, with a callback that accepts any content and a limit
        // of 64 MiB; the text is dropped and QSettings opens the file again below. It has to come
        // first, since QSettings would open whatever stands at the path.
        const CheckedTextRead read = read_checked_text_file(
            tarvikFsPath(statePath), [](std::string_view) { return true; }, kMaxProjectStateBytes, text, nullptr);
        if (read != CheckedTextRead::Ok) {
            v.readable = false;
            return v;
        }
    }
    QSettings s(statePath, QSettings::IniFormat);
    if (s.status() != QSettings::NoError) {
        v.readable = false;
        return v;
    }
    v.projectCrs = s.value(QStringLiteral("project/crs")).toString().trimmed();
    // The has flags separate a saved value from a fallback: a stored mode 0 and a missing key both
    // read as 0.
    v.hasWorkspaceMode = s.contains(QStringLiteral("workspace/mode"));
    v.workspaceMode = s.value(QStringLiteral("workspace/mode"), 0).toInt();
    v.autoLoadFinal = s.value(QStringLiteral("catalog/autoLoadFinal"), true).toBool();
    v.autoLoadTiles = s.value(QStringLiteral("catalog/autoLoadTiles"), false).toBool();
    v.hasTilesAtOnce = s.contains(QStringLiteral("catalog/tilesAtOnce"));
    // Taken as stored, without a range check; tarvikOpeningTilesAtOnce bounds it once the number
    // of workers is known.
    v.tilesAtOnce = s.value(QStringLiteral("catalog/tilesAtOnce"), 1).toInt();
    v.retryFailedTiles = s.value(QStringLiteral("catalog/retryFailedTiles"), true).toBool();
    v.catalogRunRoot = s.value(QStringLiteral("catalog/runRoot")).toString();
    v.catalogOutputDir = s.value(QStringLiteral("catalog/outputDir")).toString();
    v.excludedSources = s.value(QStringLiteral("catalog/excludedSources")).toStringList();
    v.hasRunSettings = s.contains(QStringLiteral("catalog/runName"));
    v.catalogRunName = s.value(QStringLiteral("catalog/runName")).toString().trimmed();
    v.ownTiles = s.value(QStringLiteral("catalog/ownTiles"), false).toBool();
    v.runWithCatalog = s.value(QStringLiteral("workflow/runWithCatalog"), false).toBool();
    v.reportAfterRun = s.value(QStringLiteral("workflow/reportAfterRun"), false).toBool();
    v.hasViewMode = s.contains(QStringLiteral("view/mode"));
    // Modes 0 to 2 are kept and other numbers become 1, so a stored 7 opens as 1. Text that is not
    // a number converts to 0 and so gives mode 0, not the fallback.
    const int mode = s.value(QStringLiteral("view/mode"), 1).toInt();
    v.viewMode = mode >= 0 && mode <= 2 ? mode : 1;
    v.streamingEnabled = s.value(QStringLiteral("streaming/enabled"), true).toBool();
    bool ok = false;
    const qulonglong budget = s.value(QStringLiteral("streaming/budget"), 2000000ULL).toULongLong(&ok);
    // Unreadable text falls back to 2,000,000 and smaller budgets are raised to 250,000, so a
    // stored 100000 becomes 250,000. There is no upper bound.
    v.streamingBudget = std::max<std::uint64_t>(ok ? budget : 2000000ULL, 250000ULL);
    // The finite test is needed beside the conversion flag because Qt converts the texts nan and
    // inf successfully, and such a shift would spoil every coordinate computed with it.
    auto readDouble = [&s](const QString& key, double fallback) {
        bool good = false;
        const double value = s.value(key, fallback).toDouble(&good);
        return good && std::isfinite(value) ? value : fallback;
    };
    v.shiftX = readDouble(QStringLiteral("transform/shiftX"), 0.0);
    v.shiftY = readDouble(QStringLiteral("transform/shiftY"), 0.0);
    v.shiftZ = readDouble(QStringLiteral("transform/shiftZ"), 0.0);
    v.scale = readDouble(QStringLiteral("transform/scale"), 1.0);
    // Local coordinates are (value + shift) x scale, so a scale of zero would put all points on
    // one spot and a negative one would mirror them.
    if (!(v.scale > 0.0))
        v.scale = 1.0;
    v.colorMode = s.value(QStringLiteral("display/colorMode"), 1).toInt();
    v.paletteMode = s.value(QStringLiteral("display/paletteMode"), 14).toInt();
    v.reversePalette = s.value(QStringLiteral("display/reversePalette"), false).toBool();
    v.pointCloudVisible = s.value(QStringLiteral("display/pointCloudVisible"), true).toBool();
    v.normalizedDisplay = s.value(QStringLiteral("display/normalizedDisplay"), false).toBool();
    v.heightsAboveGround = s.value(QStringLiteral("vertical/domain")).toString() == QStringLiteral("HAG");
    v.groundFilter = s.value(QStringLiteral("processing/groundFilter")).toString().trimmed();
    v.backgroundImage = s.value(QStringLiteral("display/backgroundImage")).toString();
    v.profileWidth = readDouble(QStringLiteral("profile/width"), 4.0);
    // The three layer lists pass through listedFiles because their entries are going to be opened.
    // The other lists below are returned as stored, duplicates included.
    v.pointClouds = listedFiles(s.value(QStringLiteral("layers/pointcloud")).toStringList());
    v.rasters = listedFiles(s.value(QStringLiteral("layers/rasters")).toStringList());
    v.vectors = listedFiles(s.value(QStringLiteral("layers/vectors")).toStringList());
    v.voxelPreviews = s.value(QStringLiteral("layers/voxelPreviews")).toStringList();
    v.crsAssignments = s.value(QStringLiteral("layers/crsAssignments")).toStringList();
    v.cloudSourceOrder = s.value(QStringLiteral("display/cloudSourceOrder")).toStringList();
    v.workflowAutosave = s.value(QStringLiteral("workflow/autosave")).toString();
    return v;
}

// A saved value wins over the suggestion, and both are held between 1 and the worker count: a
// saved 12 with 8 workers gives 8. The inner maximum matters when the worker count is 0 or
// negative, because std::clamp is undefined when its upper bound lies below the lower one.
int tarvikOpeningTilesAtOnce(const ProjectStateValues& values, int suggestion, int workerCount)
{
    const int value = values.hasTilesAtOnce ? values.tilesAtOnce : suggestion;
    return std::clamp(value, 1, std::max(1, workerCount));
}

// Mode 3 maps to tab 1 and mode 4 to tab 2; any other number, including one out of range from the
// state file, falls to tab 0, so the result is a valid choice among three tabs.
int tarvikWorkspaceTabForMode(int mode)
{
    return mode == 3 ? 1 : mode == 4 ? 2 : 0;
}

} // namespace tarvik
