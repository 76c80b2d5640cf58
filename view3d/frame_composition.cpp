/*
 * Decides what one 3D frame shows and how it is framed, without drawing anything.
 * composeSceneBounds starts from the catalog or cloud extent, joins the box of the displayed
 * points, turns to terrain, rasters and vectors when no extent decided, and then adds the trees.
 * makeFrameContext derives the centre, scale and ground level from such a box. The point box lives
 * in a cache that the caller keeps between frames, so the points are scanned again only after
 * their key changes. planBackground and FrameStageClock work independently of the bounds.
 */
#include "view3d/frame_composition.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include <QDir>
#include <QFileInfo>

#include "catalog/streaming_project_catalog.h"
#include "scene/scene_model.h"
#include "view3d/scene_layers.h"

namespace tarvik {

namespace {

// The steady clock ignores changes of the system time, so a later reading is never smaller. Only
// differences between readings mean anything.
std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sources the enabled bits and the keys speak of: the registered paths, or
// more when the bit set is longer.
std::size_t sourceCount(const QtSceneModel& model)
{
    return std::max(model.source_paths.size(), model.source_enabled.size());
}

// A model without sources counts as fully enabled, so the extent of a cloud that registers no
// paths is still used.
bool allSourcesEnabled(const QtSceneModel& model)
{
    const std::size_t n = sourceCount(model);
    for (std::size_t i = 0; i < n; ++i)
        if (!model.is_source_enabled(i))
            return false;
    return true;
}

// The elevations kept beside heights above ground count only with one value
// per resident point.
bool showsElevations(const QtSceneModel& model)
{
    return model.heightAboveGroundCloud && !model.normalizedDisplay &&
           model.pointElevations.size() == model.points.size();
}

// The extent holds three minima, then three maxima. Being larger than zero along one axis is
// enough, so a flat cloud counts; an all-zero extent leaves the box and `fromExtent` as they were.
void addExtent(SceneBounds& box, const Extent6& e, bool& fromExtent)
{
    if (e[3] > e[0] || e[4] > e[1] || e[5] > e[2]) {
        box.add(e[0], e[1], e[2]);
        box.add(e[3], e[4], e[5]);
        fromExtent = true;
    }
}

// Height for layers that carry no z of their own: the bottom of whatever the box holds so far, so
// the result depends on what was added before the call.
double floorZ(const SceneBounds& box) { return box.valid ? box.min[2] : 0.0; }

} // namespace

BackgroundPlan planBackground(int theme, unsigned int skyTexture, unsigned int sunsetSkyTexture,
                              unsigned int customTexture)
{
    BackgroundPlan plan;
    // These themes keep the default plan, ClearOnly. Negative values have to leave here, or the
    // default case of the switch would give them the sunset gradient.
    if (theme < 0 || theme == 0 || theme == 2 || theme == 3)
        return plan;
    auto gradient = [&plan](QColor top, QColor bottom) {
        plan.kind = BackgroundPlan::Kind::Gradient;
        plan.top = top;
        plan.bottom = bottom;
        return plan;
    };
    auto picture = [&plan, &gradient](unsigned int texture) {
        if (texture == 0)
            return gradient(QColor(68, 58, 92), QColor(235, 166, 116));
        plan.kind = BackgroundPlan::Kind::Texture;
        plan.texture = texture;
        return plan;
    };
    switch (theme) {
    case 1:
        return picture(skyTexture);
    case 4:
        return gradient(QColor(30, 78, 130), QColor(185, 218, 238));
    case 5:
        return gradient(QColor(38, 42, 48), QColor(165, 172, 180));
    case kCustomImageTheme:
        return picture(customTexture);
    case 8:
        return picture(sunsetSkyTexture);
    default: // 6, and any unknown theme above it
        return gradient(QColor(68, 58, 92), QColor(235, 166, 116));
    }
}

std::uint64_t displayedBoundsKey(const QtSceneModel& model)
{
    // The addresses stand in for the contents, so a replaced array is noticed without reading a
    // point. A write into the same storage changes neither address nor size; displayRevision has
    // to change for such an edit to be seen.
    const std::uint64_t pointsAddress = std::hash<const void*>{}(static_cast<const void*>(model.points.data()));
    const std::uint64_t elevationsAddress =
        std::hash<const void*>{}(static_cast<const void*>(model.pointElevations.data()));
    std::uint64_t key = pointsAddress ^ (static_cast<std::uint64_t>(model.points.size()) * 1000003ull) ^
                        (static_cast<std::uint64_t>(model.normalizedDisplay) * 2ull) ^
                        (static_cast<std::uint64_t>(model.heightAboveGroundCloud) * 4ull) ^ (elevationsAddress * 7ull) ^
                        (model.displayRevision * 2654435761ull);
    const std::size_t n = sourceCount(model);
    // Multiplying before each step makes the position of a source count: on and off add 1 * 31 + 2
    // = 33, while off and on add 2 * 31 + 1 = 63.
    for (std::size_t i = 0; i < n; ++i)
        key = key * 31ull + (model.is_source_enabled(i) ? 1ull : 2ull);
    return key;
}

bool refreshDisplayedBounds(const QtSceneModel& model, DisplayedBoundsCache& cache)
{
    const std::uint64_t key = displayedBoundsKey(model);
    if (cache.keyValid && cache.key == key)
        return false;
    // The key is stored even if the scan finds nothing, so an empty display is not scanned again
    // every frame. `min` and `max` then keep old numbers, and readers must check `valid` first.
    cache.keyValid = true;
    cache.valid = false;
    cache.key = key;
    // Shown heights above ground use the stored z and also obey the visibility mask here.
    // Otherwise such a cloud takes z from its companion elevations where it has them, and any
    // other cloud uses the stored z.
    const bool hagShown = model.normalizedDisplay && model.heightAboveGroundCloud;
    const bool elevationsKept = model.heightAboveGroundCloud && !model.normalizedDisplay;
    const bool maskSet = !model.visibility_mask.empty();
    const std::size_t n = model.points.size();
    for (std::size_t j = 0; j < n; ++j) {
        if (!model.is_point_displayed(j))
            continue;
        const Point& p = model.points[j];
        double z = p.z;
        if (hagShown) {
            if (maskSet && !point_visible(model, j))
                continue;
        } else if (elevationsKept && j < model.pointElevations.size()) {
            z = model.pointElevations[j];
        }
        // A missing elevation (NaN) must not poison the box.
        if (!std::isfinite(z) || !std::isfinite(p.x) || !std::isfinite(p.y))
            continue;
        const Vec3 v{p.x, p.y, z};
        // The first accepted point sets both corners. Growing from the zero defaults would pull
        // the origin into the box of a distant cloud.
        if (!cache.valid) {
            cache.min = v;
            cache.max = v;
            cache.valid = true;
            continue;
        }
        for (int a = 0; a < 3; ++a) {
            cache.min[a] = std::min(cache.min[a], v[a]);
            cache.max[a] = std::max(cache.max[a], v[a]);
        }
    }
    return true;
}

bool terrainShownIn3D(const QtSceneModel& model)
{
    return std::any_of(model.rasters.begin(), model.rasters.end(), rasterOnTerrain);
}

namespace {

// The z range of a streamed collection without its files of heights (a
// Catalog clip's normalised product, which the elevation colours leave out
// too): their heights lie far below the terrain the collection shows, so
// with them the box would reach down to ground zero. False when no source is
// left out or none is left.
bool elevationSourcesZRange(const QtSceneModel& model, const StreamingProjectCatalog& catalog, double& lo,
                            double& hi)
{
    if (model.rangeExcludedSources.empty() || model.normalizedDisplay)
        return false;
    const auto excluded = [&model](const std::filesystem::path& path) {
        // Both paths are made absolute and cleaned first, so "a/../b.las" and "B.las" under the
        // same working directory match.
        const QString absolute = QDir::cleanPath(QFileInfo(QString::fromStdString(path.string())).absoluteFilePath());
        for (const QString& entry : model.rangeExcludedSources)
            if (QString::compare(QDir::cleanPath(QFileInfo(entry).absoluteFilePath()), absolute,
                                 Qt::CaseInsensitive) == 0)
                return true;
        return false;
    };
    const PointCloudLoadTransform& t = catalog.transform;
    bool left = false;
    // The inverted start lets the first source kept set both ends. If every source is excluded,
    // `lo` stays above `hi` and the final test returns false.
    lo = std::numeric_limits<double>::infinity();
    hi = -std::numeric_limits<double>::infinity();
    for (const CatalogSource& source : catalog.sources) {
        if (excluded(source.path)) {
            left = true;
            continue;
        }
        // Shift comes before scale: header heights of 350 to 400 with a shift of -300 and a scale
        // of 0.5 give 25 to 50. Both ends enter min and max, so a negative scale still yields an
        // ordered range.
        const double a = (source.header.min_z + t.shift_z) * t.scale;
        const double b = (source.header.max_z + t.shift_z) * t.scale;
        lo = std::min({lo, a, b});
        hi = std::max({hi, a, b});
    }
    return left && lo <= hi;
}

} // namespace

SceneBounds composeSceneBounds(const QtSceneModel& model, DisplayedBoundsCache& cache)
{
    SceneBounds box;
    const bool elevations = showsElevations(model);
    const bool allShown = model.streaming ? model.allStreamedSourcesShown : allSourcesEnabled(model);
    // Once set, the layers further down are left out, provided the box holds something.
    bool fromExtent = false;

    if (model.streaming && model.catalog) {
        const CatalogBounds& b = model.catalog->local_bounds;
        double minZ = b.min_z;
        double maxZ = b.max_z;
        double elevationLow = 0.0;
        double elevationHigh = 0.0;
        // Only z is narrowed; x and y keep the bounds of the whole collection.
        if (elevationSourcesZRange(model, *model.catalog, elevationLow, elevationHigh)) {
            minZ = elevationLow;
            maxZ = elevationHigh;
        }
        box.add(b.min_x, b.min_y, minZ);
        box.add(b.max_x, b.max_y, maxZ);
        fromExtent = true;
    } else {
        const Extent6& extent = model.has_header_extent ? model.header_extent : model.extent;
        if (sourceCount(model) > 1 && model.point_total != 0 && !elevations) {
            // A multi-source cloud keeps its whole extent framed while some of
            // its sources are switched off, so the camera does not jump.
            addExtent(box, extent, fromExtent);
        } else if (!allShown) {
            // The extent would include hidden sources, so it is not added. The flag is still set
            // so that the remaining points frame the view alone; with none displayed the box stays
            // invalid and the layers decide.
            fromExtent = true;
        } else if (model.point_total == 0 || elevations) {
            // The displayed points alone decide.
        } else {
            addExtent(box, extent, fromExtent);
        }
    }

    refreshDisplayedBounds(model, cache);
    if (cache.valid) {
        box.add(cache.min[0], cache.min[1], cache.min[2]);
        box.add(cache.max[0], cache.max[1], cache.max[2]);
    }

    // Terrain goes in first because layers without heights are laid at the floor of the box. With
    // no points and a DTM from 120 to 180, a flat raster listed first lies at 120; with an empty
    // box it lies at 0.
    if (!(fromExtent && box.valid)) {
        const DTMGrid& dtm = model.dtm;
        const bool dtmPresent = dtm.cols > 0 && dtm.rows > 0 && !dtm.values.empty();
        if (terrainShownIn3D(model) && dtmPresent && !model.normalizedDisplay) {
            const float x1 = dtm.origin_x + static_cast<float>(dtm.cols) * dtm.cell_size;
            const float y1 = dtm.origin_y + static_cast<float>(dtm.rows) * dtm.cell_size;
            box.add(dtm.origin_x, dtm.origin_y, dtm.min_value);
            box.add(x1, y1, dtm.max_value);
        }
        const double e = std::max(0.01, model.verticalExaggeration);
        const bool chmPresent = !model.chm.empty() && std::isfinite(model.chm.min_value) &&
                                std::isfinite(model.chm.max_value);
        for (const RasterLayerRecord& r : model.rasters) {
            if (!r.visible || !r.visible3d || !r.hasExtent)
                continue;
            if (r.isChm && chmPresent) {
                // Exaggeration stretches the canopy heights but not their base. Heights of 0 to 30
                // with an exaggeration of 2, a base of 100 and an offset of 5 give 105 to 165.
                const double base = r.chmBase && dtmPresent && !model.normalizedDisplay ? dtm.min_value : 0.0;
                box.add(r.minX, r.minY, model.chm.min_value * e + base + r.offset);
                box.add(r.maxX, r.maxY, model.chm.max_value * e + base + r.offset);
            } else if (!r.isChm) {
                const double z = floorZ(box);
                box.add(r.minX, r.minY, z);
                box.add(r.maxX, r.maxY, z);
            }
        }
        auto shownVector = [](const VectorLayerRecord& v) { return v.visible && v.visible3d; };
        // Flat features go in before meshes and voxel boxes. If the box is still empty they
        // therefore lie at 0, and not at the lowest vertex of some mesh.
        for (const VectorLayerRecord& v : model.vectors) {
            if (!shownVector(v))
                continue;
            for (const QtVectorFeature& f : v.features)
                for (const QPointF& p : f.vertices) {
                    const double z = floorZ(box);
                    box.add(p.x(), p.y(), z);
                }
        }
        // Coloured meshes: six floats per vertex, the position first.
        for (const VectorLayerRecord& v : model.vectors) {
            if (!shownVector(v))
                continue;
            for (std::size_t i = 0; i + 6 <= v.meshVertices.size(); i += 6)
                box.add(v.meshVertices[i], v.meshVertices[i + 1], v.meshVertices[i + 2]);
        }
        // Voxel boxes: nine floats each, the minimum and maximum corners first.
        for (const VectorLayerRecord& v : model.vectors) {
            if (!shownVector(v))
                continue;
            for (std::size_t i = 0; i + 9 <= v.voxelBoxes.size(); i += 9) {
                box.add(v.voxelBoxes[i], v.voxelBoxes[i + 1], v.voxelBoxes[i + 2]);
                box.add(v.voxelBoxes[i + 3], v.voxelBoxes[i + 4], v.voxelBoxes[i + 5]);
            }
        }
    }

    if (model.virtualForestVisible) {
        // Trees stand from 0 to their own height here, not on their ground:
        // the camera frames them before any terrain is known.
        for (const TarvikTreeAttribute& t : model.trees) {
            // The lower limits give even a tree with CRAD and HMAX of 0 a box 0.5 wide and 0.1
            // high, so a lone tree can be framed.
            const double r = std::max(0.25, static_cast<double>(t.CRAD));
            box.add(t.x - r, t.y - r, 0.0);
            box.add(t.x + r, t.y + r, std::max(0.1, static_cast<double>(t.HMAX)));
        }
        const auto& forest = model.forestScene;
        for (const ForestPlacement& p : forest.placements) {
            if (!p.visible || p.modelIndex >= forest.models.size())
                continue;
            const ForestModelAsset& asset = forest.models[p.modelIndex];
            // The farthest reach from the model's origin along x or y. Bounds of -1 to 3 and -2 to
            // 1 give 3; with horizontal scales of 0.5 and 2, `r` becomes 6. Absolute scales keep
            // mirrored models from turning the box inside out.
            const double q = std::max({std::abs(static_cast<double>(asset.boundsMin[0])),
                                       std::abs(static_cast<double>(asset.boundsMax[0])),
                                       std::abs(static_cast<double>(asset.boundsMin[1])),
                                       std::abs(static_cast<double>(asset.boundsMax[1])), 0.25});
            const double modelHeight = asset.height;
            const double r = q * std::max(std::abs(p.scaleX), std::abs(p.scaleY));
            const double h = std::max(0.1, std::abs(p.scaleZ) * modelHeight);
            box.add(p.x - r, p.y - r, p.z);
            box.add(p.x + r, p.y + r, p.z + h);
        }
    }
    return box;
}

FrameContext makeFrameContext(const SceneBounds& bounds, double verticalExaggeration)
{
    FrameContext frame;
    frame.bounds = bounds;
    const FrameNormalisation n = normaliseFrame(bounds);
    frame.centre = n.centre;
    frame.scale = n.scale;
    // With a lowest z of 100, a centre of 110 and a scale of 20 this gives -0.5 - 0.004 = -0.504.
    // The small drop is in normalised units, so it looks the same for scenes of any size.
    frame.groundLevel = (bounds.min[2] - n.centre[2]) / n.scale - 0.004;
    frame.exaggeration = std::max(0.01, verticalExaggeration);
    return frame;
}

bool frameProfilingEnabled()
{
    static const bool enabled = std::getenv("TARVIK_FRAME_PROFILE") != nullptr;
    return enabled;
}

// Timing starts here, so the first mark covers everything since construction. `stageMs` is held by
// reference and must outlive the clock.
FrameStageClock::FrameStageClock(bool profiling, std::array<double, kFrameStageCount>& stageMs,
                                 std::function<void()> finish)
    : profiling_(profiling), stageMs_(stageMs), finish_(std::move(finish)), lastNs_(profiling ? steadyNs() : 0)
{
}

void FrameStageClock::mark(int stage)
{
    // An ignored stage does not move `lastNs_`, so its time goes to the next valid mark.
    if (!profiling_ || stage < 0 || stage >= kFrameStageCount)
        return;
    if (finish_)
        finish_();
    // Read after `finish`, so the wait counts towards this stage. The same reading starts the next
    // stage, leaving no gap; 2,500,000 ns are stored as 2.5.
    const std::int64_t now = steadyNs();
    stageMs_[static_cast<std::size_t>(stage)] = static_cast<double>(now - lastNs_) / 1e6;
    lastNs_ = now;
}

} // namespace tarvik
