// The one answer to "how high is the ground here" for the 3D view, walking,
// the virtual forest and the birds: the project's DTM completed from the
// resident points, the points alone, or the zero plane of a normalised cloud.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "scene/scene_model.h"

namespace tarvik {

namespace {

// Fills cells that hold no height. Comparisons with it are false, so the valid flag is tested
// before a value is used.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The address serves as an identity to compare and is never followed.
std::uint64_t addressKey(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Every invalid cell with a valid neighbour takes their mean, at once, so that
// later cells of the same sweep see it; sweeps repeat while they make progress
// and something is left, at most 64 times.
void fillHoles(GroundSurfaceGrid& g)
{
    const int cols = g.cols;
    const int rows = g.rows;
    // Cells are visited row by row, so one sweep can carry a height far to the right and towards
    // higher rows, but only one row towards lower ones. Cells more than 64 rows before the first
    // row with data therefore stay empty.
    for (int sweep = 0; sweep < 64; ++sweep) {
        std::size_t filled = 0;
        std::size_t unfilled = 0;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const std::size_t i = static_cast<std::size_t>(r) * cols + c;
                if (g.valid[i])
                    continue;
                double sum = 0.0;
                int count = 0;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) {
                        const int nr = r + dr, nc = c + dc;
                        if ((dr == 0 && dc == 0) || nr < 0 || nc < 0 || nr >= rows || nc >= cols)
                            continue;
                        const std::size_t j = static_cast<std::size_t>(nr) * cols + nc;
                        if (g.valid[j]) {
                            sum += g.values[j];
                            ++count;
                        }
                    }
                if (count > 0) {
                    g.values[i] = static_cast<float>(sum / count);
                    g.valid[i] = 1;
                    ++filled;
                } else {
                    ++unfilled;
                }
            }
        }
        // No cell filled means that there is nothing to grow from, as in a grid without a single
        // valid cell; none left unfilled means that the grid is complete.
        if (filled == 0 || unfilled == 0)
            break;
    }
}

// Removes low outliers (pits) and cells standing above their surroundings
// (vegetation, buildings) from a lowest-point surface.
void cleanLowestPoints(GroundSurfaceGrid& g, double tolerance)
{
    const int cols = g.cols;
    const int rows = g.rows;
    const double cell = g.cellSize;
    const std::vector<float> lowest = g.values;
    const auto at = [cols](int c, int r) { return static_cast<std::size_t>(r) * cols + c; };

    // First pass, against pits. It reads g.valid and writes survivor, so the outcome does not
    // depend on the order in which cells are visited.
    std::vector<std::uint8_t> survivor = g.valid;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const std::size_t i = at(c, r);
            if (!g.valid[i])
                continue;
            int neighbours = 0;
            bool allHigher = true;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    const int nr = r + dr, nc = c + dc;
                    if ((dr == 0 && dc == 0) || nr < 0 || nc < 0 || nr >= rows || nc >= cols)
                        continue;
                    const std::size_t j = at(nc, nr);
                    if (!g.valid[j])
                        continue;
                    ++neighbours;
                    // The allowed step grows with distance, so that slopes survive. With 2 m cells
                    // and a tolerance of 2 m, a side neighbour must lie more than 4 m higher and a
                    // diagonal one more than about 4.83 m.
                    const double limit = std::hypot(dc, dr) * cell + tolerance;
                    if (!(lowest[j] - lowest[i] > limit))
                        allHigher = false;
                }
            // Fewer than three valid neighbours are too little evidence to call a cell a pit, so
            // isolated cells and those at thin edges are kept.
            if (neighbours >= 3 && allHigher)
                survivor[i] = 0;
        }
    }

    // Second pass, against raised cells. It compares with survivors only, because a pit left in
    // would make the ground around it look raised. Removals go into keep, so a cell dropped here
    // still counts for the cells after it.
    std::vector<std::uint8_t> keep = survivor;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const std::size_t i = at(c, r);
            if (!survivor[i])
                continue;
            bool raised = false;
            for (int dr = -2; dr <= 2 && !raised; ++dr)
                for (int dc = -2; dc <= 2; ++dc) {
                    const int nr = r + dr, nc = c + dc;
                    if ((dr == 0 && dc == 0) || nr < 0 || nc < 0 || nr >= rows || nc >= cols)
                        continue;
                    const std::size_t j = at(nc, nr);
                    if (!survivor[j])
                        continue;
                    // One clearly lower cell within two cells is enough. With the same 2 m cells
                    // and tolerance, a cell 5 m above its side neighbour goes, while the same 5 m
                    // over two cells is within the limit of 6 m and stays.
                    if (lowest[i] - lowest[j] > std::hypot(dc, dr) * cell + tolerance) {
                        raised = true;
                        break;
                    }
                }
            if (raised)
                keep[i] = 0;
        }
    }

    // The grid is changed only now that both passes are done. Removed cells become holes for
    // fillHoles to close.
    for (std::size_t i = 0; i < keep.size(); ++i) {
        g.valid[i] = keep[i];
        if (!keep[i])
            g.values[i] = kNaN;
    }
}

} // namespace

// Blends the four cells around a position, using only the valid ones and dividing by their summed
// weight, so that holes do not pull the height down. It answers up to one and a half cells beyond
// the grid edge by reusing border cells. On false z is not to be used.
bool GroundSurfaceGrid::sampleBilinear(double x, double y, double& z) const
{
    if (empty() || !(cellSize > 0.0))
        return false;
    // The origin is the corner of the grid and values sit at cell centres, hence the half cell.
    // With origin 0 and cell size 2, x = 4 gives fx = 1.5, so columns 1 and 2 count half each.
    const double fx = (x - originX) / cellSize - 0.5;
    const double fy = (y - originY) / cellSize - 0.5;
    if (!std::isfinite(fx) || !std::isfinite(fy))
        return false;
    const double fi = std::floor(fx);
    const double fj = std::floor(fy);
    const double tx = fx - fi;
    const double ty = fy - fj;
    // Far outside the grid no corner can count; stop before the integer casts.
    if (fi < -2.0 || fj < -2.0 || fi > cols + 1.0 || fj > rows + 1.0)
        return false;
    const int i = static_cast<int>(fi);
    const int j = static_cast<int>(fj);

    double sum = 0.0;
    double weights = 0.0;
    for (int dj = 0; dj <= 1; ++dj) {
        for (int di = 0; di <= 1; ++di) {
            const int wantC = i + di;
            const int wantR = j + dj;
            const int c = std::clamp(wantC, 0, cols - 1);
            const int r = std::clamp(wantR, 0, rows - 1);
            // A corner one cell outside borrows the border cell; one further out is ignored.
            if (std::abs(c - wantC) > 1 || std::abs(r - wantR) > 1)
                continue;
            const std::size_t k = static_cast<std::size_t>(r) * cols + c;
            if (k >= values.size() || k >= valid.size() || !valid[k] || !std::isfinite(values[k]))
                continue;
            // The tiny addend keeps each weight above 0. Exactly on the centre of an invalid cell
            // the other three corners would weigh nothing, and the sample would fail although they
            // hold heights; with it they give their mean.
            const double w = (di ? tx : 1.0 - tx) * (dj ? ty : 1.0 - ty) + 1e-9;
            sum += w * values[k];
            weights += w;
        }
    }
    if (weights <= 0.0)
        return false;
    z = sum / weights;
    return std::isfinite(z);
}

// Returns the ground grid made from the resident points, rebuilding it when the buffer, the point
// count or the meaning of z has changed. The reference is to a member that a later rebuild
// overwrites. An empty grid means that no ground could be derived.
const GroundSurfaceGrid& QtSceneModel::buildGroundSurfaceGrid()
{
    GroundSurfaceGrid& g = pointGroundSurface;
    const void* data = points.empty() ? nullptr : static_cast<const void*>(points.data());
    const std::uint64_t count = points.size();
    const bool heights = vertical_domain_hag || heightAboveGroundCloud;
    // An empty result is not reused while there are points, so a grid that failed for want of
    // pointElevations is tried again on the next call.
    if (g.sourcePoints == data && g.sourcePointCount == count && g.sourceHeights == heights &&
        (!g.empty() || points.empty()))
        return g;

    // Without points the grid empties too, rather than describing points that are gone.
    g = GroundSurfaceGrid{};
    g.sourcePoints = data;
    g.sourcePointCount = count;
    g.sourceHeights = heights;
    if (points.empty())
        return g;
    // Ground heights are elevations, like the DTM they complete: while z holds
    // heights above ground the kept elevations stand in, and without them there
    // is no elevation to give (heights would put the ground near 0, a wall away
    // from the DTM).
    if (heights && pointElevations.size() != points.size())
        return g;
    const auto elevation = [&](std::size_t i) { return heights ? pointElevations[i] : points[i].z; };

    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    for (const Point& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            continue;
        minX = std::min<double>(minX, p.x);
        maxX = std::max<double>(maxX, p.x);
        minY = std::min<double>(minY, p.y);
        maxY = std::max<double>(maxY, p.y);
    }
    // The bounds still hold their starting infinities when no point has a finite x and y, and the
    // grid stays empty.
    if (!(minX <= maxX) || !(minY <= maxY))
        return g;
    const double spanX = std::max(maxX - minX, 1e-6);
    const double spanY = std::max(maxY - minY, 1e-6);
    const double unit = std::max(transform.scale, 1e-6); // local units per metre
    // Cells are 2 m wide unless that would put more than about 512 along the longer side. At scale
    // 1, an extent of 3000 x 1000 gives cells of 5.86 and a grid of 512 x 171.
    const double cell = std::max({1e-6, 2.0 * unit, std::max(spanX, spanY) / 512.0});
    g.cellSize = cell;
    g.cols = std::max(1, static_cast<int>(std::ceil(spanX / cell)));
    g.rows = std::max(1, static_cast<int>(std::ceil(spanY / cell)));
    g.originX = minX;
    g.originY = minY;
    const std::size_t cells = static_cast<std::size_t>(g.cols) * static_cast<std::size_t>(g.rows);
    g.values.assign(cells, kNaN);
    g.valid.assign(cells, 0);

    std::vector<double> groundSum(cells, 0.0);
    std::vector<std::uint32_t> groundCount(cells, 0);
    bool sawGround = false;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const Point& p = points[k];
        const float z = elevation(k);
        // In the LAS numbering classes 7 and 18 are low and high noise. One such low point would
        // otherwise become the lowest height of its cell.
        if (!std::isfinite(z) || !std::isfinite(p.x) || !std::isfinite(p.y) || p.classification == 7 ||
            p.classification == 18)
            continue;
        // The clamp takes in points on the far edge: with an extent of 10 and cells of 2 there are
        // 5 columns, and x = 10 would land in column 5.
        const int c = std::clamp(static_cast<int>((p.x - g.originX) / cell), 0, g.cols - 1);
        const int r = std::clamp(static_cast<int>((p.y - g.originY) / cell), 0, g.rows - 1);
        const std::size_t i = static_cast<std::size_t>(r) * g.cols + c;
        if (!g.valid[i] || z < g.values[i]) {
            g.values[i] = z;
            g.valid[i] = 1;
        }
        if (p.classification == 2) {
            groundSum[i] += z;
            ++groundCount[i];
            sawGround = true;
        }
    }

    // A single ground point (class 2) anywhere switches the whole grid to the mean of the ground
    // points per cell. Cells without one lose their lowest height, which may be a tree crown, and
    // are left to fillHoles. Only without any ground class are the lowest points used, after
    // cleaning.
    if (sawGround) {
        for (std::size_t i = 0; i < cells; ++i) {
            g.valid[i] = groundCount[i] > 0 ? 1 : 0;
            g.values[i] = groundCount[i] > 0 ? static_cast<float>(groundSum[i] / groundCount[i]) : kNaN;
        }
    } else {
        cleanLowestPoints(g, 2.0 * unit);
    }
    fillHoles(g);
    return g;
}

// Keeps dtmGroundSurface, a copy of the DTM whose holes are filled from the points, up to date.
// False means that the DTM is too small or its arrays do not match, and callers here then fall
// back to dtm itself.
bool QtSceneModel::ensureGroundSurface()
{
    // While this flag is set the callers in this file read dtm directly, so nothing is rebuilt.
    if (groundSurfaceSwapped)
        return true;
    if (dtm.cols < 2 || dtm.rows < 2 || dtm.values.empty() || dtm.valid.size() != dtm.values.size()) {
        groundSurfaceValid = false;
        return false;
    }
    // Whatever decides the completed surface goes in here by address, size or bits. An input added
    // to the filling below needs an entry too, or a stale surface would be kept.
    const std::array<std::uint64_t, 6> key{addressKey(dtm.values.data()),
                                           dtm.values.size(),
                                           addressKey(points.empty() ? nullptr : points.data()),
                                           points.size(),
                                           std::bit_cast<std::uint64_t>(transform.scale),
                                           vertical_domain_hag || heightAboveGroundCloud ? 1u : 0u};
    if (!groundSurfaceValid || key != groundSurfaceKey) {
        DTMGrid surface;
        surface.cols = dtm.cols;
        surface.rows = dtm.rows;
        surface.origin_x = dtm.origin_x;
        surface.origin_y = dtm.origin_y;
        surface.cell_size = dtm.cell_size;
        // The range stays that of the DTM even where filled cells lie outside it.
        // groundElevationAt stretches heights from min_value, so the same base applies to both
        // grids.
        surface.min_value = dtm.min_value;
        surface.max_value = dtm.max_value;
        const std::size_t cells = static_cast<std::size_t>(dtm.cols) * static_cast<std::size_t>(dtm.rows);
        surface.values.assign(cells, 0.0f);
        surface.valid.assign(cells, 0);
        const GroundSurfaceGrid& fromPoints = buildGroundSurfaceGrid();
        const double cell = dtm.cell_size;
        for (int r = 0; r < dtm.rows; ++r) {
            for (int c = 0; c < dtm.cols; ++c) {
                const std::size_t i = static_cast<std::size_t>(r) * dtm.cols + c;
                // A valid DTM cell always wins and is copied unchanged; the points are asked only
                // for holes, at the centre of the cell. Where they have no answer either, the cell
                // stays invalid.
                if (i < dtm.values.size() && dtm.valid[i] && std::isfinite(dtm.values[i])) {
                    surface.values[i] = dtm.values[i];
                    surface.valid[i] = 1;
                    continue;
                }
                double z = 0.0;
                if (!fromPoints.empty() &&
                    fromPoints.sampleBilinear(dtm.origin_x + (c + 0.5) * cell, dtm.origin_y + (r + 0.5) * cell, z) &&
                    std::isfinite(z)) {
                    surface.values[i] = static_cast<float>(z);
                    surface.valid[i] = 1;
                }
            }
        }
        dtmGroundSurface = std::move(surface);
        groundSurfaceKey = key;
        groundSurfaceValid = true;
    }
    return dtmGroundSurface.cols >= 1 && dtmGroundSurface.rows >= 1 && !dtmGroundSurface.values.empty();
}

// Tries the sources in order: the coarse drawn mesh, the DTM grid, the point grid; without a
// usable DTM, the zero plane for heights above ground, else the point grid. Not const, because it
// may rebuild the cached surfaces on the way.
bool QtSceneModel::groundElevationAt(double x, double y, double& z)
{
    const DTMGrid& grid = groundSurfaceSwapped ? dtm : (ensureGroundSurface() ? dtmGroundSurface : dtm);
    const double offset = elevationOffset;
    if (grid.usable()) {
        const double gmin = grid.min_value;
        const double e = verticalExaggeration;
        double h = std::numeric_limits<double>::quiet_NaN();

        // Follow the coarse mesh the 3D view draws, so that trees stand on it.
        const int stride = terrainDrawStride();
        bool onMesh = false;
        if (stride > 1 && grid.cols >= 2 && grid.rows >= 2 && grid.cell_size > 0.0f) {
            const double cell = grid.cell_size;
            const double u = (x - grid.origin_x) / cell - 0.5;
            const double w = (y - grid.origin_y) / cell - 0.5;
            if (std::isfinite(u) && std::isfinite(w)) {
                // The last column at which a mesh block can start. With 12 columns and a stride of
                // 3 blocks start at 0, 3, 6 and 9, and the last one ends at column 11, two cells
                // wide instead of three.
                const int colTop = (grid.cols - 2) - (grid.cols - 2) % stride;
                const int rowTop = (grid.rows - 2) - (grid.rows - 2) % stride;
                const double fu = std::clamp(std::floor(u / stride) * stride, 0.0, static_cast<double>(colTop));
                const double fw = std::clamp(std::floor(w / stride) * stride, 0.0, static_cast<double>(rowTop));
                const int c0 = static_cast<int>(fu);
                const int r0 = static_cast<int>(fw);
                const int c1 = std::min(grid.cols - 1, c0 + stride);
                const int r1 = std::min(grid.rows - 1, r0 + stride);
                const auto corner = [&](int c, int r, double& v) {
                    const std::size_t i = static_cast<std::size_t>(r) * grid.cols + c;
                    if (i >= grid.values.size() || i >= grid.valid.size() || !grid.valid[i] ||
                        !std::isfinite(grid.values[i]))
                        return false;
                    v = grid.values[i];
                    return true;
                };
                double h00, h10, h01, h11;
                // All four corners have to hold a height; with one missing, the finer grid is
                // sampled below instead.
                if (corner(c0, r0, h00) && corner(c1, r0, h10) && corner(c0, r1, h01) && corner(c1, r1, h11)) {
                    const double s = std::max(c1 - c0, 1);
                    const double t = std::max(r1 - r0, 1);
                    // Positions outside the outer cell centres are held at the edge of the mesh.
                    const double a = std::clamp((u - c0) / s, 0.0, 1.0);
                    const double b = std::clamp((w - r0) / t, 0.0, 1.0);
                    // The block is two flat triangles meeting along the diagonal from h00 to h11,
                    // and a >= b picks the one that holds h10. With h00 = 0, h10 = 4, h01 = 2, h11
                    // = 10, a = 0.75 and b = 0.25 the height is 3 + 1.5 = 4.5, where a bilinear
                    // blend would give 4.25.
                    h = a >= b ? h00 + (h10 - h00) * a + (h11 - h10) * b : h00 + (h01 - h00) * b + (h11 - h01) * a;
                    onMesh = true;
                }
            }
        }
        if (!onMesh) {
            bool sampled = false;
            const float v = grid.sample_bilinear(static_cast<float>(x), static_cast<float>(y), &sampled);
            if (sampled)
                h = v;
        }
        if (std::isfinite(h)) {
            // Exaggeration stretches heights away from the DTM minimum, which itself stays put.
            // With gmin = 100, e = 2 and offset = 5, a height of 110 becomes 125.
            z = (h - gmin) * e + gmin + offset;
            return true;
        }
        double v = 0.0;
        if (buildGroundSurfaceGrid().sampleBilinear(x, y, v) && std::isfinite(v)) {
            z = (v - gmin) * e + gmin + offset;
            return true;
        }
        return false;
    }

    if (vertical_domain_hag || heightAboveGroundCloud) {
        z = offset; // heights above ground stand on the zero plane
        return true;
    }
    double v = 0.0;
    if (!buildGroundSurfaceGrid().sampleBilinear(x, y, v))
        return false;
    z = v + offset;
    return std::isfinite(z);
}

// Tells whether the ground grid holds a valid cell around a position. groundElevationAt cannot
// show this by succeeding, as it may hold a distant position at the mesh edge.
bool QtSceneModel::hasGroundNear(double x, double y)
{
    const DTMGrid& grid = groundSurfaceSwapped ? dtm : (ensureGroundSurface() ? dtmGroundSurface : dtm);
    if (!grid.usable())
        return false;
    const double cell = std::max<double>(grid.cell_size, 1e-9);
    const double ox = grid.origin_x;
    const double oy = grid.origin_y;
    // Written as negated comparisons so that a NaN position is refused as well, before the casts
    // to int below.
    if (!(x >= ox - cell) || !(y >= oy - cell) || !(x <= ox + (grid.cols + 1) * cell) ||
        !(y <= oy + (grid.rows + 1) * cell))
        return false;
    const int ci = static_cast<int>(std::floor((x - ox) / cell - 0.5));
    const int ri = static_cast<int>(std::floor((y - oy) / cell - 0.5));
    for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
            // At the border the clamp makes the search look at edge cells more than once, which
            // does no harm.
            const int c = std::clamp(ci + dc, 0, grid.cols - 1);
            const int r = std::clamp(ri + dr, 0, grid.rows - 1);
            const std::size_t i = static_cast<std::size_t>(r) * grid.cols + c;
            if (i < grid.values.size() && i < grid.valid.size() && grid.valid[i] && std::isfinite(grid.values[i]))
                return true;
        }
    return false;
}

// Gives the step, in cells, between the grid corners of the drawn terrain. 0 means that the forest
// is hidden or does not follow the ground, or that there is no DTM; groundElevationAt then samples
// the grid itself, as it does for 1.
int QtSceneModel::terrainDrawStride() const
{
    if (!virtualForestVisible || !forestFollowsGround || dtm.cols < 2 || dtm.rows < 2 || dtm.values.empty())
        return 0;
    double cols = dtm.cols;
    double rows = dtm.rows;
    if (groundSurfaceValid && !groundSurfaceSwapped && dtmGroundSurface.cols >= 2 && dtmGroundSurface.rows >= 2) {
        cols = dtmGroundSurface.cols;
        rows = dtmGroundSurface.rows;
    }
    // Aims at no more than about 150,000 blocks: 2000 x 1200 cells are 16 times that, so the
    // stride is 4. Grids up to that size get 1.
    return std::max(1, static_cast<int>(std::ceil(std::sqrt(cols * rows / 150000.0))));
}

// Names the source in the same order of preference as groundElevationAt: DTM, zero plane, points.
// It may build the point grid to report its size.
QString QtSceneModel::groundSurfaceDescription()
{
    if (dtm.usable())
        return QStringLiteral("DTM surface (%1 x %2 cells, %3 m)")
            .arg(dtm.cols)
            .arg(dtm.rows)
            .arg(QString::number(static_cast<double>(dtm.cell_size), 'f', 2));
    if (vertical_domain_hag || heightAboveGroundCloud)
        return QStringLiteral("height-above-ground cloud: ground plane at 0 m");
    const GroundSurfaceGrid& g = buildGroundSurfaceGrid();
    if (g.empty())
        return QStringLiteral("no elevation model available");
    return QStringLiteral("point-cloud ground surface (%1 x %2 cells, %3 m)")
        .arg(g.cols)
        .arg(g.rows)
        .arg(QString::number(g.cellSize, 'f', 2));
}

} // namespace tarvik
