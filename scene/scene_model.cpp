/*
 * Keeps the display model consistent when one change touches several of its fields: colour styles,
 * the local frame of layers and grids, and the per-point arrays and catalog when sources are
 * removed. For a removal, a catalog is opened into a pending slot and the arrays are cut down to
 * the surviving points. The finishing step belongs last, since it publishes or drops the pending
 * catalog and counts ground points in the compacted mask. The free functions turn contour segments
 * into a layer and derive display units from the source CRS, with the latest lookup cached for all
 * scenes together.
 */
#include "scene/scene_model.h"
#include "scene/scene_units.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "catalog/streaming_project_catalog.h"
#include "pointcloud/crs_units.h"
#include "pointcloud/global_shift.h"
#include "pointcloud/las/las_reader.h"
#include "terrain/contour_lines.h"

namespace tarvik {

// The list runs from the bottom up, so buffers are drawn over cores and cores over source
// footprints.
QtSceneModel::QtSceneModel()
    : catalogOverlayOrder{QStringLiteral("catalogsourcefootprints"), QStringLiteral("catalogcore"),
                          QStringLiteral("catalogbuffer")}
{
}

std::array<bool, 256> QtSceneModel::allClassesVisible()
{
    std::array<bool, 256> visible{};
    visible.fill(true);
    return visible;
}

QtSceneModel::SourceColorStyle QtSceneModel::colorStyleFor(std::int64_t sourceIndex) const
{
    // The sign is tested before the cast, because -1 as an unsigned number would be a huge index.
    if (sourceIndex >= 0 && static_cast<std::uint64_t>(sourceIndex) < sourceColorStyles.size()) {
        const SourceColorStyle& own = sourceColorStyles[static_cast<std::size_t>(sourceIndex)];
        if (own.valid && own.generation == colorStyleGeneration)
            return own;
    }
    SourceColorStyle global;
    global.mode = colorMode;
    global.palette = paletteIndex;
    global.reverse = reversePalette;
    global.colour = singleColor;
    return global;
}

// The edit works on a copy, so if it throws, neither the stored styles nor colorRevision have
// changed.
void QtSceneModel::updateColorStyle(std::int64_t sourceIndex, const std::function<void(SourceColorStyle&)>& edit)
{
    if (sourceIndex < 0) {
        SourceColorStyle global = colorStyleFor(-1);
        edit(global); // an empty edit throws std::bad_function_call
        colorMode = global.mode;
        paletteIndex = global.palette;
        reversePalette = global.reverse;
        singleColor = global.colour;
        ++colorStyleGeneration;
        sourceColorStyles.clear();
    } else {
        const std::size_t index = static_cast<std::size_t>(sourceIndex);
        // Starting from the effective style means an edit of one field keeps the rest; a first
        // override thereby freezes the current global values for this source.
        SourceColorStyle style = colorStyleFor(sourceIndex);
        edit(style);
        style.valid = true;
        style.generation = colorStyleGeneration;
        // Growing fills the gap with entries whose valid flag is false: index 4 on an empty list
        // makes five entries, and sources 0 to 3 still follow the global style.
        if (sourceColorStyles.size() < index + 1)
            sourceColorStyles.resize(index + 1);
        sourceColorStyles[index] = style;
    }
    ++colorRevision;
}

// Only the layers, grids and study area are converted here; the model's own shift and scale
// members are left for the caller to set. Calling it twice for one change would move everything
// twice.
void QtSceneModel::rebaseLayers(double oldShiftX, double oldShiftY, double oldShiftZ, double oldScale,
                                double newShiftX, double newShiftY, double newShiftZ, double newScale)
{
    if (oldShiftX == newShiftX && oldShiftY == newShiftY && oldShiftZ == newShiftZ && oldScale == newScale)
        return;
    // Keeps an old scale of zero from causing a division by zero below.
    const double oldDivisor = std::max(oldScale, 1e-15);
    // Goes back to source coordinates and out again. With old scale 2, old shift -100, new shift
    // -90 and new scale 1, a local 10 becomes 10 / 2 + 100 = 105 in the source, then (105 - 90) x
    // 1 = 15.
    const auto moveX = [&](double v) { return (v / oldDivisor - oldShiftX + newShiftX) * newScale; };
    const auto moveY = [&](double v) { return (v / oldDivisor - oldShiftY + newShiftY) * newScale; };
    const auto moveZ = [&](double v) { return (v / oldDivisor - oldShiftZ + newShiftZ) * newScale; };
    // Lengths and heights above ground carry no shift, only the scale ratio.
    const double ratio = newScale / oldDivisor;

    for (VectorLayerRecord& layer : vectors)
        for (QtVectorFeature& feature : layer.features)
            for (QPointF& v : feature.vertices)
                v = QPointF(moveX(v.x()), moveY(v.y()));

    for (RasterLayerRecord& raster : rasters) {
        raster.minX = moveX(raster.minX);
        raster.minY = moveY(raster.minY);
        raster.maxX = moveX(raster.maxX);
        raster.maxY = moveY(raster.maxY);
    }

    if (dtm.cols > 0 && dtm.rows > 0 && !dtm.values.empty()) {
        dtm.origin_x = static_cast<float>(moveX(dtm.origin_x));
        dtm.origin_y = static_cast<float>(moveY(dtm.origin_y));
        dtm.cell_size = static_cast<float>(dtm.cell_size * ratio);
        // Non-finite cells hold no height to move and stay as they are.
        for (float& v : dtm.values)
            if (std::isfinite(v))
                v = static_cast<float>(moveZ(v));
        dtm.min_value = static_cast<float>(moveZ(dtm.min_value));
        dtm.max_value = static_cast<float>(moveZ(dtm.max_value));
    }

    if (chm.cols > 0 && chm.rows > 0 && !chm.values.empty()) {
        chm.origin_x = static_cast<float>(moveX(chm.origin_x));
        chm.origin_y = static_cast<float>(moveY(chm.origin_y));
        chm.cell_size = static_cast<float>(chm.cell_size * ratio);
        // Canopy values are heights above ground, so a shift must not touch them: going from scale
        // 1 to 2 turns 12 into 24 whatever the shifts are.
        for (float& v : chm.values)
            if (std::isfinite(v))
                v = static_cast<float>(v * ratio);
        chm.min_value = static_cast<float>(chm.min_value * ratio);
        chm.max_value = static_cast<float>(chm.max_value * ratio);
    }

    for (QPointF& v : roiPolygon)
        v = QPointF(moveX(v.x()), moveY(v.y()));
}

bool QtSceneModel::has_source_catalog() const { return catalog != nullptr; }

bool QtSceneModel::open_source_catalog(const std::vector<std::filesystem::path>& paths,
                                       const PointCloudLoadTransform& load_transform, SourceCatalogSummary& summary,
                                       std::string& error)
{
    // Opening into a fresh object leaves the current catalog in use; on failure the summary and
    // the pending slot also keep their former contents.
    auto opened = std::make_shared<StreamingProjectCatalog>();
    if (!opened->open(paths, load_transform, error))
        return false;
    summary.point_count = opened->total_points;
    const CatalogBounds& b = opened->local_bounds;
    summary.bounds = {b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z};
    pendingCatalog_ = std::move(opened);
    return true;
}

namespace {

// Keeps the values at the indices in kept, in that order: five values with kept {0, 3, 4} shrink
// to three. The indices must be below old_count, as they are not checked here.
template <typename T>
void compact_array(std::vector<T>& values, std::size_t old_count, const std::vector<std::size_t>& kept)
{
    // An array of another length does not describe these points, so it is emptied rather than
    // indexed.
    if (values.size() != old_count) {
        values.clear();
        return;
    }
    std::vector<T> compacted;
    compacted.reserve(kept.size());
    for (std::size_t i : kept)
        compacted.push_back(values[i]);
    values = std::move(compacted);
}

} // namespace

// One index list serves all five arrays, which keeps entry i of each on the same point.
void QtSceneModel::compact_display_arrays(std::size_t old_point_count, const std::vector<std::size_t>& kept)
{
    compact_array(pointElevations, old_point_count, kept);
    compact_array(pointCompanionValues, old_point_count, kept);
    compact_array(groundMask, old_point_count, kept);
    compact_array(pointTreeIds, old_point_count, kept);
    compact_array(quickClipMask, old_point_count, kept);
    // The point-derived ground surface describes points that no longer exist.
    pointGroundSurface = GroundSurfaceGrid{};
    groundSurfaceValid = false;
}

void QtSceneModel::clear_loaded_data_flags()
{
    streaming = false;
    heightAboveGroundCloud = false;
    normalizedDisplay = false;
}

void QtSceneModel::finish_source_change(bool take_catalog)
{
    // Without take_catalog the scene ends up with no catalog, and the reset below also releases
    // one that was opened but not wanted.
    catalog = take_catalog ? std::move(pendingCatalog_) : nullptr;
    pendingCatalog_.reset();
    streaming = catalog != nullptr;
    ++streamingSelectionRevision;
    // The mask counts only if it matches the current points, so points must already be reduced
    // when this runs; otherwise the count falls to 0, meaning no ground result.
    groundPointCount = groundMask.size() == points.size()
                           ? static_cast<std::uint64_t>(std::count(groundMask.begin(), groundMask.end(), 1))
                           : 0;
}

void addContourLayer(QtSceneModel& scene, const std::vector<ContourSegment>& segments, const QString& name)
{
    VectorLayerRecord layer;
    layer.name = name;
    layer.drape = true;
    layer.fill = false;
    layer.terrainOffset = 0.08;

    for (const ContourPolyline& line : join_contour_segments(segments, 1e-4f)) {
        QtVectorFeature feature;
        feature.vertices.reserve(line.points.size());
        feature.zValues.reserve(line.points.size());
        for (const ContourPoint& p : line.points) {
            // Vertices and zValues grow together, so entry i of both belongs to the same contour
            // point.
            feature.vertices.emplace_back(p[0], p[1]);
            feature.zValues.push_back(p[2]);
        }
        layer.features.push_back(std::move(feature));
    }

    auto& vectors = scene.vectors;
    // Old layers of this name go before the new one is appended; in the reverse order the new
    // layer would be erased too.
    vectors.erase(std::remove_if(vectors.begin(), vectors.end(),
                                 [&](const VectorLayerRecord& existing) { return existing.name == name; }),
                  vectors.end());
    vectors.push_back(std::move(layer));
}

double tarvikSceneLoadScale(const QtSceneModel& scene) { return sanitized_load_scale(scene.scale); }

namespace {

// The units of the CRS the user assigned to the first source, else of the
// CRS its header declares. A scene without a point cloud takes those of the
// surface opened from a GeoTIFF; metres when nothing tells.
CoordinateUnits sceneSourceUnits(const QtSceneModel& scene)
{
    QString path;
    if (!scene.source_paths.empty())
        path = QString::fromStdString(scene.source_paths.front().string());
    else if (!scene.primary_path.empty())
        path = QString::fromStdString(scene.primary_path.string());
    // Assignments are looked up by the path text exactly as built above; surfaceCrs counts only
    // when the scene names no source file.
    const QString assigned = path.isEmpty() ? scene.surfaceCrs : scene.crsAssignments.value(path);
    // The views repaint often; the CRS of a file is read once per (file, assigned CRS).
    static std::mutex cacheMutex;
    // A single entry is shared by every scene, so switching between two scenes with different keys
    // replaces it each time. The lock is held through the header read and until the result has
    // been copied out.
    static QString cachedKey;
    static CoordinateUnits cachedUnits;
    const std::lock_guard<std::mutex> lock(cacheMutex);
    const QString key = path + QLatin1Char('\n') + assigned;
    // With neither a file nor a CRS text there is nothing to read, so the default units apply and
    // the key is cleared.
    if (path.isEmpty() && assigned.trimmed().isEmpty()) {
        cachedKey.clear();
        cachedUnits = CoordinateUnits{};
    } else if (key != cachedKey) {
        CoordinateUnits units;
        las::LasHeader header;
        if (!assigned.trimmed().isEmpty())
            units = crs_coordinate_units(assigned.toStdString());
        else if (las::read_las_header_block(scene.source_paths.empty() ? scene.primary_path : scene.source_paths.front(),
                                            header, nullptr, nullptr))
            units = las_coordinate_units(header);
        // The key is stored even when the header could not be read, so a failing file yields
        // default units without being opened again at each repaint.
        cachedKey = key;
        cachedUnits = units;
    }
    return cachedUnits;
}

} // namespace

// One source unit spans scale resident units, hence the division: a horizontal unit of 0.3048 m
// loaded at scale 2 gives 0.1524 m per resident unit.
double tarvikSceneMetresPerUnit(const QtSceneModel& scene)
{
    return sceneSourceUnits(scene).horizontal_m / tarvikSceneLoadScale(scene);
}

// The label names the vertical unit of the source; the load scale plays no part in it.
QString tarvikSceneElevationUnit(const QtSceneModel& scene)
{
    const CoordinateUnits units = sceneSourceUnits(scene);
    return QString::fromStdString(length_unit_label(units.vertical_m, units.vertical_name));
}

} // namespace tarvik
