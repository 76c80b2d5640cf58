/*
 * Gives points the ids of nearby trees, using only tree positions and crown radii. The scene-level
 * entry chooses a ground source and an eligibility test, both passed as callables, and hands them
 * to the painter, which sorts the trees into a hashed grid and then decides point by point in
 * parallel. An empty ground callable means there is no height test, and an empty eligibility test
 * admits every point. Both are called from several threads at once, so they may only read what
 * they captured. The last terrain raster read is kept between calls and belongs to the GUI thread.
 */
#include "window/tree_id_painting.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "runtime/worker_pool.h"
#include "scene/layer_file_io.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Different cells can share a key. For the painter this only lengthens a candidate list: each
// candidate's distance is tested again, and a tree listed twice cannot beat itself.
std::int64_t cellKey(std::int64_t i, std::int64_t j) {
    // Wrapping multiplication: the key formula is fixed, its overflow harmless.
    const auto a = static_cast<std::uint64_t>(i) * 73856093ull;
    const auto b = static_cast<std::uint64_t>(j) * 19349663ull;
    return static_cast<std::int64_t>(a ^ b);
}

bool keepsNoTree(std::uint8_t classification) {
    return classification == 2 || classification == 7 || classification == 9 || classification == 18;
}

} // namespace

void tarvikPaintTreeIds(std::vector<Point>& points, std::vector<std::uint32_t>& ids,
                        const std::vector<TarvikTreeAttribute>& trees, const TreeIdGround& ground,
                        double heightThreshold, const std::function<bool(const Point&)>& eligible) {
    if (trees.empty() || points.empty())
        return;
    const std::size_t n = trees.size();
    std::vector<double> radius(n);
    for (std::size_t t = 0; t < n; ++t)
        radius[t] = trees[t].CRAD > 0.25f ? static_cast<double>(trees[t].CRAD) : 0.25; // NaN fails the test
    // A copy, because nth_element reorders its input while radius must stay parallel to trees.
    std::vector<double> sorted = radius;
    // Index of the 90th percentile radius: 20 trees give 18, the second largest, and a single tree
    // gives 0.
    const std::size_t rank = static_cast<std::size_t>(std::floor(0.9 * static_cast<double>(n)));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(std::min(rank, n - 1)), sorted.end());
    // Sizing by the 90th percentile keeps a few huge crowns from coarsening the grid. A crown no
    // wider than a cell touches at most two cells per axis, so four in all, which is what the
    // reserve below counts on.
    const double cell = std::max(2.0 * sorted[std::min(rank, n - 1)], 1.0);

    std::unordered_map<std::int64_t, std::vector<std::uint32_t>> grid;
    grid.reserve(4 * n);
    for (std::size_t t = 0; t < n; ++t) {
        const double x = trees[t].x, y = trees[t].y, r = radius[t];
        // Converting a non-finite value to an integer is undefined, so such a tree is left out of
        // the grid and claims nothing.
        if (!std::isfinite(x) || !std::isfinite(y))
            continue;
        // The tree is entered in each cell its bounding square touches, so a point later needs to
        // look only in its own cell. With cell 6, x 5 and radius 3 the columns run from floor(2 /
        // 6) = 0 to floor(8 / 6) = 1.
        const auto i0 = static_cast<std::int64_t>(std::floor((x - r) / cell));
        const auto i1 = static_cast<std::int64_t>(std::floor((x + r) / cell));
        const auto j0 = static_cast<std::int64_t>(std::floor((y - r) / cell));
        const auto j1 = static_cast<std::int64_t>(std::floor((y + r) / cell));
        for (std::int64_t i = i0; i <= i1; ++i)
            for (std::int64_t j = j0; j <= j1; ++j)
                grid[cellKey(i, j)].push_back(static_cast<std::uint32_t>(t));
    }

    ids.assign(points.size(), 0);
    const auto count = static_cast<std::int64_t>(points.size());
#pragma omp parallel for schedule(dynamic, 65536) num_threads(worker_count())
    // Each pass writes only its own point and its own slot of ids. The grid is read with find,
    // since operator[] could insert and change it under the other threads.
    for (std::int64_t k = 0; k < count; ++k) {
        Point& p = points[static_cast<std::size_t>(k)];
        // Cleared first, so every early exit below leaves the point without a tree instead of with
        // an id from an earlier painting.
        p.tree_id = 0;
        if (keepsNoTree(p.classification) || (eligible && !eligible(p)))
            continue;
        float g = 0.0f;
        // Where the ground has no value the height test is skipped and the point may still take an
        // id.
        if (ground && ground(p.x, p.y, g) && static_cast<double>(p.z) - g < heightThreshold)
            continue;
        const auto it = grid.find(cellKey(static_cast<std::int64_t>(std::floor(p.x / cell)),
                                          static_cast<std::int64_t>(std::floor(p.y / cell))));
        if (it == grid.end())
            continue;
        double best = 0.0;
        std::uint32_t id = 0;
        // Needed beside best, because a distance of 0 is a real result for a point exactly at the
        // tree's position.
        bool found = false;
        for (std::uint32_t t : it->second) {
            const double dx = static_cast<double>(p.x) - trees[t].x;
            const double dy = static_cast<double>(p.y) - trees[t].y;
            const double d2 = dx * dx + dy * dy;
            // Candidates are listed in tree order, so a tie keeps the earlier tree.
            if (d2 <= radius[t] * radius[t] && (!found || d2 < best)) {
                found = true;
                best = d2;
                id = trees[t].tree_id;
            }
        }
        p.tree_id = id;
        ids[static_cast<std::size_t>(k)] = id;
    }
}

// The map is shared with the returned callable, which keeps it alive after this function ends and
// only looks things up in it.
TreeIdGround tarvikLocalMinimumGround(const std::vector<Point>& points) {
    auto minima = std::make_shared<std::unordered_map<std::int64_t, float>>();
    const auto key = [](float x, float y) {
        // floor, not truncation, so cells stay equally wide across zero: x = -0.5 falls in cell
        // -1, not in cell 0.
        return cellKey(static_cast<std::int64_t>(std::floor(x / 3.0)), static_cast<std::int64_t>(std::floor(y / 3.0)));
    };
    for (const Point& p : points) {
        if (keepsNoTree(p.classification))
            continue;
        // The first point of a cell sets its minimum and later ones can only lower it: z values 4,
        // 1.5 and 3 leave 1.5.
        const auto [it, inserted] = minima->try_emplace(key(p.x, p.y), p.z);
        if (!inserted)
            it->second = std::min(it->second, p.z);
    }
    return [minima, key](float x, float y, float& g) {
        const auto it = minima->find(key(x, y));
        if (it == minima->end())
            return false;
        g = it->second;
        return true;
    };
}

namespace {

// The last DTM file read for painting: in Tree-ID colour mode every streamed
// view result repaints, and the file only needs reading again when it or the
// scene's frame changed. Painting runs on the GUI thread only.
struct DtmFileRead {
    QString path;
    QDateTime modified;
    qint64 size = -1;
    bool moved = false;
    double shiftX = 0, shiftY = 0, shiftZ = 0, scale = 0;
    // Null until a read has succeeded, so it also tells whether the other fields can be compared.
    std::shared_ptr<const SurfaceGrid> grid;
};

std::shared_ptr<const SurfaceGrid> readDtmFileOnce(const QString& path, const QtSceneModel& scene) {
    static DtmFileRead last;
    const QFileInfo info(path);
    if (!info.isFile())
        return {};
    // The frame is compared as well as the file, because the raster is read into the scene's local
    // frame and a changed shift or scale makes the kept grid wrong.
    if (last.grid && last.path == path && last.modified == info.lastModified() && last.size == info.size() &&
        last.moved == scene.worldOffsetValid && last.shiftX == scene.shiftX && last.shiftY == scene.shiftY &&
        last.shiftZ == scene.shiftZ && last.scale == scene.scale)
        return last.grid;
    auto grid = std::make_shared<SurfaceGrid>();
    // A failed read returns before the stored entry is replaced, so the previous raster stays
    // available for its own path.
    if (!tarvikReadGeoTiffSurface(path, true, scene, *grid))
        return {};
    // Ground callables made from the previous raster hold their own reference and stay usable
    // after this replacement.
    last = {path, info.lastModified(), info.size(), scene.worldOffsetValid, scene.shiftX, scene.shiftY,
            scene.shiftZ, scene.scale, grid};
    return grid;
}

} // namespace

TreeIdGround tarvikDtmFileGround(const QString& path, const QtSceneModel& scene) {
    const std::shared_ptr<const SurfaceGrid> grid = readDtmFileOnce(path, scene);
    if (!grid)
        return {};
    return [grid](float x, float y, float& g) {
        const double col = std::floor((static_cast<double>(x) - grid->originX) / grid->cellSize);
        const double row = std::floor((static_cast<double>(y) - grid->originY) / grid->cellSize);
        // Written as a negated "inside" test so that NaN is refused too; the casts to an index
        // below need finite, non-negative values.
        if (!(col >= 0 && row >= 0 && col < grid->cols && row < grid->rows))
            return false;
        // Rows follow each other in memory, and row 0 starts at originY with rows rising with y.
        // With originX 100 and cell size 2, x = 105 falls in column 2.
        const std::size_t cell = static_cast<std::size_t>(row) * static_cast<std::size_t>(grid->cols) +
                                 static_cast<std::size_t>(col);
        if (!grid->valid[cell])
            return false;
        g = grid->values[cell];
        return true;
    };
}

std::function<bool(const Point&)> tarvikTreeIdEligibility(const QtSceneModel& scene) {
    const TreeIdArea& area = scene.treeIdArea;
    const bool bySource = !area.sources.empty();
    // Tiles count only when the processed list holds exactly cols x rows entries, which keeps the
    // lookup in the returned test within bounds.
    const bool byTile = area.cols > 0 && area.rows > 0 && area.tile_size > 0.0 &&
                        area.processed.size() == static_cast<std::size_t>(area.cols) * static_cast<std::size_t>(area.rows);
    if (!bySource && !byTile)
        return {};
    // One flag per scene source: all 1 when the area names no sources, otherwise 0 until a
    // normalised path matches.
    auto sources = std::make_shared<std::vector<std::uint8_t>>(scene.source_paths.size(), bySource ? 0 : 1);
    if (bySource)
        for (std::size_t i = 0; i < scene.source_paths.size(); ++i)
            for (const std::filesystem::path& source : area.sources)
                if (scene.source_paths[i].lexically_normal() == source.lexically_normal())
                    (*sources)[i] = 1;
    // A copy, so the returned test does not depend on the scene's area staying unchanged.
    auto tiles = std::make_shared<const TreeIdArea>(area);
    // The points are floats in the local frame, the grid's corner a double
    // from the collection's bounds: a point on the collection's edge may
    // round to just outside the grid, and belongs to the edge tile.
    const auto cellOf = [](float at, double origin, double size, int count) {
        const double value = static_cast<double>(at);
        double cell = std::floor((value - origin) / size);
        // The tolerance grows with the coordinate as float rounding does: about 0.0005 at 1,000
        // and about 0.48 at 1,000,000. Points farther out keep their outside cell and are refused
        // by the caller.
        const double slack = 4.0 * std::numeric_limits<float>::epsilon() * std::max(std::fabs(value), 1.0);
        if (cell < 0 && origin - value <= slack)
            cell = 0;
        else if (cell >= count && value - (origin + count * size) <= slack)
            cell = count - 1;
        return cell;
    };
    return [sources, tiles, byTile, cellOf](const Point& p) {
        // A point whose source index lies beyond the scene's list is refused even when only tiles
        // limit the area.
        if (p.source_index >= sources->size() || !(*sources)[p.source_index])
            return false;
        if (!byTile)
            return true;
        const double col = cellOf(p.x, tiles->origin_x, tiles->tile_size, tiles->cols);
        const double row = cellOf(p.y, tiles->origin_y, tiles->tile_size, tiles->rows);
        if (!(col >= 0 && row >= 0 && col < tiles->cols && row < tiles->rows))
            return false;
        return tiles->processed[static_cast<std::size_t>(row) * static_cast<std::size_t>(tiles->cols) +
                                static_cast<std::size_t>(col)] != 0;
    };
}

std::size_t tarvikPaintTreeIdFromTreeList(TarvikMainWindow& window) {
    QtSceneModel& scene = *window.sceneModel;
    if (scene.trees.empty() || scene.points.empty())
        return 0;
    TreeIdGround ground;
    // Heights are already relative to the ground here, so the ground is 0 everywhere and z itself
    // is tested.
    if (scene.heightAboveGroundCloud || scene.vertical_domain_hag || scene.normalizedDisplay) {
        ground = [](float, float, float& g) {
            g = 0.0f;
            return true;
        };
    } else if (scene.dtm.usable()) {
        const DTMGrid* dtm = &scene.dtm;
        ground = [dtm](float x, float y, float& g) {
            bool ok = false;
            g = dtm->sample_bilinear(x, y, &ok);
            return ok;
        };
    } else {
        QStringList candidates;
        if (!window.currentRunProductsFolder.isEmpty())
            candidates << window.currentRunProductsFolder + QStringLiteral("/DTM/final_DTM.tif");
        if (!window.projectFolderPath.isEmpty())
            candidates << window.projectFolderPath + QStringLiteral("/State/DTM/merged_DTM.tif");
        // The first file that can be read wins, so the current run's terrain goes before the
        // project's merged one.
        for (const QString& path : candidates) {
            ground = tarvikDtmFileGround(path, scene);
            if (ground)
                break;
        }
        if (!ground)
            ground = tarvikLocalMinimumGround(scene.points);
    }
    // Points are in scaled local units, so the height limit of 0.5 is scaled with them: a scale of
    // 0.1 makes it 0.05.
    const double scale = scene.scale > 1e-15 ? scene.scale : 1e-15;
    const std::function<bool(const Point&)> eligible = tarvikTreeIdEligibility(scene);
    tarvikPaintTreeIds(scene.points, scene.pointTreeIds, scene.trees, ground, 0.5 * scale, eligible);
    if (!eligible)
        return scene.points.size();
    // Counts the points admitted by the area, including those left at 0 by their class, their
    // height or the lack of a crown.
    return static_cast<std::size_t>(
        std::count_if(scene.points.begin(), scene.points.end(), [&eligible](const Point& p) { return eligible(p); }));
}

} // namespace tarvik
