/*
 * Turns the scene model into flat float arrays for the 3D view (terrain mesh, side walls, grid
 * lines, canopy surface, boxes) and works out heights, colours and light factors for them. Terrain
 * and canopy positions are shifted and scaled by the FrameContext, and a coloured vertex takes
 * seven floats: x, y, z, r, g, b, a. Terrain colour starts from noise or a flat green, is overlaid
 * with raster layers and then lit. The two key functions sample that result cheaply so that
 * terrainRebuildNeeded can decide whether the mesh must be built again. For trees,
 * simpleTreeMeasures comes first, its measures give a colour position, and that position gives the
 * crown colour. Nothing is kept between calls, and only syncSurfaceElevations edits scene data in
 * place.
 */
#include "view3d/scene_layers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "scene/display_colors.h"
#include "scene/layer_records.h"
#include "scene/scene_model.h"

namespace tarvik {

namespace {

double frac(double v) { return v - std::floor(v); }

// Depends on the lattice corner alone, so neighbouring noise cells get the same value for a corner
// they share and join without a seam.
double latticeHash(double p, double q) { return frac(std::sin(12.9898 * p + 78.233 * q) * 43758.5453); }

int toChannel(double v) { return std::clamp(static_cast<int>(v), 0, 255); }

// Channels are truncated, not rounded, and the result is opaque whatever alpha the inputs carry.
QColor lerpColour(const QColor& a, const QColor& b, double t)
{
    return QColor(static_cast<int>(a.red() + (b.red() - a.red()) * t),
                  static_cast<int>(a.green() + (b.green() - a.green()) * t),
                  static_cast<int>(a.blue() + (b.blue() - a.blue()) * t), 255);
}

// Row-major lookup without a bounds check. Callers test dtmCellValid for the same i and j first.
double cellValue(const DTMGrid& dtm, int i, int j)
{
    return dtm.values[static_cast<std::size_t>(j) * static_cast<std::size_t>(dtm.cols) + static_cast<std::size_t>(i)];
}

bool chmCellValid(const HeightGrid& chm, int i, int j)
{
    if (i < 0 || j < 0 || i >= chm.cols || j >= chm.rows)
        return false;
    const std::size_t k = static_cast<std::size_t>(j) * static_cast<std::size_t>(chm.cols) + static_cast<std::size_t>(i);
    if (k >= chm.values.size() || !std::isfinite(chm.values[k]))
        return false;
    // An empty mask means that every finite cell counts. A mask that is present but shorter than
    // the grid makes the cells past its end invalid.
    return k >= chm.valid.size() ? chm.valid.empty() : chm.valid[k] != 0;
}

// Exaggerated bilinear DTM height; false where the DTM gives none.
bool sampleExaggerated(const DTMGrid& dtm, double x, double y, double e, double& z)
{
    if (!dtm.usable())
        return false;
    bool ok = false;
    const float v = dtm.sample_bilinear(static_cast<float>(x), static_cast<float>(y), &ok);
    if (!ok || !std::isfinite(v))
        return false;
    z = exaggeratedHeight(dtm, v, e);
    return true;
}

// Moves a world position into the frame's centred, scaled space. The scale must not be zero, and
// x, y and z share it so that proportions hold.
void pushNormalised(std::vector<float>& out, const FrameContext& f, double x, double y, double z)
{
    out.push_back(static_cast<float>((x - f.centre[0]) / f.scale));
    out.push_back(static_cast<float>((y - f.centre[1]) / f.scale));
    out.push_back(static_cast<float>((z - f.centre[2]) / f.scale));
}

void pushColour(std::vector<float>& out, const QColor& c)
{
    out.push_back(static_cast<float>(c.redF()));
    out.push_back(static_cast<float>(c.greenF()));
    out.push_back(static_cast<float>(c.blueF()));
    out.push_back(static_cast<float>(c.alphaF()));
}

} // namespace

// --- Terrain colour -----------------------------------------------------------------------------

double tarvikValueNoise(double a, double b)
{
    const double i = std::floor(a);
    const double j = std::floor(b);
    const double fx = a - i;
    const double fy = b - j;
    // Smoothstep weights have zero slope at 0 and 1, which hides creases along lattice lines. An
    // offset of 0.25 gives 0.0625 * 2.5 = 0.15625.
    const double u = fx * fx * (3.0 - 2.0 * fx);
    const double w = fy * fy * (3.0 - 2.0 * fy);
    const double h00 = latticeHash(i, j);
    const double h10 = latticeHash(i + 1.0, j);
    const double h01 = latticeHash(i, j + 1.0);
    const double h11 = latticeHash(i + 1.0, j + 1.0);
    // Bilinear blend written out as a polynomial; with u = w = 1 the terms cancel down to h11.
    return h00 + (h10 - h00) * u + (h01 - h00) * w + (h11 + h00 - h10 - h01) * u * w;
}

// The same position gives the same tone on every rebuild, so the ground does not flicker. The
// weights 0.65 and 0.35 add up to 1, which keeps v within 0 to 1. For v = 0.25 the blend is
// halfway from dark to mid, about (90, 72, 46).
QColor terrainEarthTone(double x, double y)
{
    const double v =
        std::clamp(0.65 * tarvikValueNoise(0.35 * x, 0.35 * y) + 0.35 * tarvikValueNoise(1.7 * x, 1.7 * y), 0.0, 1.0);
    const QColor dark(78, 60, 38);
    const QColor mid(103, 85, 55);
    const QColor green(94, 111, 68);
    return v < 0.5 ? lerpColour(dark, mid, v / 0.5) : lerpColour(mid, green, (v - 0.5) / 0.5);
}

// Leaves colour untouched whenever it returns false, so a caller can skip the layer or use its own
// fallback colour.
bool rasterLayerColourAt(const RasterLayerRecord& layer, double x, double y, QColor& colour)
{
    // The extent tests are written as negated comparisons so that NaN limits are rejected along
    // with empty or reversed ones, before they are used as divisors.
    if (layer.image.isNull() || !layer.hasExtent || !(layer.maxX > layer.minX) || !(layer.maxY > layer.minY))
        return false;
    const double u = (x - layer.minX) / (layer.maxX - layer.minX);
    // Image rows run downwards from the top edge while y grows upwards, hence the distance from
    // maxY.
    const double v = (layer.maxY - y) / (layer.maxY - layer.minY);
    if (!(u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0))
        return false;
    // Picks one pixel without blending. Scaling by width - 1 keeps u = 1 on the last column: a
    // width of 101 with u = 0.5 gives column 50.
    const int px = std::clamp(static_cast<int>((layer.image.width() - 1) * u), 0, layer.image.width() - 1);
    const int py = std::clamp(static_cast<int>((layer.image.height() - 1) * v), 0, layer.image.height() - 1);
    QColor c = layer.image.pixelColor(px, py);
    if (c.alpha() == 0)
        return false;
    // A white tint multiplies by one: the record keeps no separate flag.
    const QColor& t = layer.tint;
    // Integer multiply per channel, for example 200 * 128 / 255 = 100. The pixel keeps its own
    // alpha.
    if (t.isValid() && t != QColor(255, 255, 255))
        c = QColor(c.red() * t.red() / 255, c.green() * t.green() / 255, c.blue() * t.blue() / 255, c.alpha());
    colour = c;
    return true;
}

// Looks only at flags and extent, not at whether the image holds pixels; rasterLayerColourAt tests
// that for each point.
bool rasterOnTerrain(const RasterLayerRecord& layer)
{
    return layer.visible && layer.visible3d && layer.hasExtent && (layer.terrain || layer.drape);
}

// Stretches about the grid minimum, so the lowest ground stays put at any factor. With a minimum
// of 100 and e = 2, a height of 110 becomes 120.
double exaggeratedHeight(const DTMGrid& dtm, double z, double e)
{
    if (!dtm.usable())
        return z;
    return (z - dtm.min_value) * e + dtm.min_value;
}

// Indices outside the grid are allowed and give false. buildSolidSideQuads relies on this when it
// asks about the neighbours of border cells.
bool dtmCellValid(const DTMGrid& dtm, int i, int j)
{
    if (i < 0 || j < 0 || i >= dtm.cols || j >= dtm.rows)
        return false;
    const std::size_t k = static_cast<std::size_t>(j) * static_cast<std::size_t>(dtm.cols) + static_cast<std::size_t>(i);
    if (k >= dtm.values.size() || !std::isfinite(dtm.values[k]))
        return false;
    return k >= dtm.valid.size() ? dtm.valid.empty() : dtm.valid[k] != 0;
}

// Lambert lighting from the slope of the exaggerated surface, so a larger e also deepens the
// shading. Where a neighbouring sample is missing, as near edges and holes, the factor is a
// neutral 1.0.
double terrainShadingFactor(const QtSceneModel& model, double x, double y, double e)
{
    const DTMGrid& dtm = model.dtm;
    if (!model.terrainLighting || !dtm.usable())
        return 1.0;
    // The lower limit keeps the divisions by 2 * d away from zero when the cell size is zero or
    // tiny.
    const double d = std::max(static_cast<double>(dtm.cell_size), 0.01);
    double zW = 0, zE = 0, zS = 0, zN = 0;
    if (!sampleExaggerated(dtm, x - d, y, e, zW) || !sampleExaggerated(dtm, x + d, y, e, zE) ||
        !sampleExaggerated(dtm, x, y - d, e, zS) || !sampleExaggerated(dtm, x, y + d, e, zN))
        return 1.0;
    // A is the +y part of the unnormalised surface normal and B the +x part; the z part is 1, so D
    // is the length and at least 1.
    const double A = -(zN - zS) / (2.0 * d);
    const double B = -(zE - zW) / (2.0 * d);
    const double D = std::sqrt(A * A + B * B + 1.0);
    const double az = model.lightAzimuth * std::numbers::pi / 180.0;
    const double al = model.lightAltitude * std::numbers::pi / 180.0;
    // Azimuth is measured from +y towards +x, in degrees. On flat ground A and B are 0 and the dot
    // product is just sin(al): altitude 30, diffuse 0.8 and ambient 0.3 give 0.5 * 0.8 + 0.3 =
    // 0.7.
    const double dot = (std::cos(az) * std::cos(al) * A + std::sin(az) * std::cos(al) * B + std::sin(al)) / D;
    return std::clamp(std::max(dot, 0.0) * model.diffuse + model.ambient, 0.0, 1.5);
}

QColor terrainColourAt(const QtSceneModel& model, double x, double y, double e)
{
    // This flat green stays as the base once a layer lies on the terrain, and shows wherever such
    // layers give no pixel. Without one, the earth tone replaces it.
    QColor colour(110, 145, 95);
    const bool anyOnTerrain = std::any_of(model.rasters.begin(), model.rasters.end(), rasterOnTerrain);
    if (!anyOnTerrain)
        colour = terrainEarthTone(x, y);
    double r = colour.red(), g = colour.green(), b = colour.blue();
    // Later layers are blended over earlier ones, so the order of model.rasters is the stacking
    // order.
    for (const RasterLayerRecord& layer : model.rasters) {
        if (!rasterOnTerrain(layer))
            continue;
        QColor sample;
        if (!rasterLayerColourAt(layer, x, y, sample))
            continue;
        // Pixel alpha and layer opacity multiply: a half-transparent pixel in a layer at 0.5
        // covers about a quarter.
        const double a = std::clamp(sample.alphaF() * layer.opacity, 0.0, 1.0);
        r = r * (1.0 - a) + sample.red() * a;
        g = g * (1.0 - a) + sample.green() * a;
        b = b * (1.0 - a) + sample.blue() * a;
    }
    const double factor = terrainShadingFactor(model, x, y, e);
    const double alpha = std::clamp(model.terrainOpacity, 0.0, 1.0);
    // Light scales the colour but not the opacity. Factors above 1 may push a channel past 255,
    // which toChannel cuts off.
    return QColor(toChannel(r * factor), toChannel(g * factor), toChannel(b * factor), toChannel(alpha * 255.0 + 0.5));
}

// --- Terrain surface ----------------------------------------------------------------------------

std::vector<double> terrainShapeKey(const DTMGrid& dtm, const FrameContext& frame, int stride)
{
    // The data address and size reveal a replaced grid, and the frame values are here because they
    // are baked into each vertex position.
    std::vector<double> key{static_cast<double>(reinterpret_cast<std::uintptr_t>(dtm.values.data())),
                            static_cast<double>(dtm.values.size()),
                            static_cast<double>(dtm.cols),
                            static_cast<double>(dtm.rows),
                            dtm.origin_x,
                            dtm.origin_y,
                            dtm.cell_size,
                            frame.centre[0],
                            frame.centre[1],
                            frame.centre[2],
                            frame.scale,
                            static_cast<double>(stride)};
    // Samples a 5 by 5 pattern from edge to edge; 101 columns give 0, 25, 50, 75 and 100.
    // Exaggeration has no entry of its own and enters through these heights.
    const int c = dtm.cols;
    const int columns[5] = {0, (c - 1) / 4, (2 * c - 2) / 4, (3 * c - 3) / 4, c - 1};
    for (int r = 0; r <= 4; ++r) {
        // Invalid cells store a fixed number, not NaN, because NaN never equals itself and the key
        // would then differ on every comparison.
        const int j = r * (dtm.rows - 1) / 4;
        for (int i : columns)
            key.push_back(dtmCellValid(dtm, i, j) ? exaggeratedHeight(dtm, cellValue(dtm, i, j), frame.exaggeration)
                                                  : -1e300);
    }
    return key;
}

// Evaluates the finished colour at up to 49 cells, so a change in light, opacity, tint or layers
// shows up without each setting being listed here.
std::vector<double> terrainColourKey(const QtSceneModel& model, double e, int stride)
{
    const DTMGrid& dtm = model.dtm;
    std::vector<double> key{static_cast<double>(stride)};
    for (int l = 1; l <= 13; l += 2) {
        // Odd fourteenths keep the samples inside the border: 141 rows give 10, 30, 50 and so on
        // up to 130.
        const int j = l * (dtm.rows - 1) / 14;
        for (int m = 1; m <= 13; m += 2) {
            const int i = m * (dtm.cols - 1) / 14;
            if (!dtmCellValid(dtm, i, j))
                continue;
            const QColor c = terrainColourAt(model, dtm.origin_x + (i + 0.5) * dtm.cell_size,
                                             dtm.origin_y + (j + 0.5) * dtm.cell_size, e);
            key.insert(key.end(), {c.redF(), c.greenF(), c.blueF(), c.alphaF()});
        }
    }
    return key;
}

// A missing buffer or a changed shape rebuilds at once. A mere colour change waits until the
// camera rests, so the costly rebuild does not interrupt movement.
bool terrainRebuildNeeded(unsigned int buffer, const std::vector<double>& shapeKey,
                          const std::vector<double>& storedShapeKey, const std::vector<double>& colourKey,
                          const std::vector<double>& storedColourKey, bool cameraMoving)
{
    if (buffer == 0 || shapeKey != storedShapeKey)
        return true;
    return colourKey != storedColourKey && !cameraMoving;
}

std::vector<float> buildTerrainVertices(const QtSceneModel& model, const FrameContext& frame, int stride)
{
    const DTMGrid& dtm = model.dtm;
    // A stride below 1 would keep the loops from advancing.
    const int k = std::max(1, stride);
    std::vector<float> out;
    if (dtm.cols < 2 || dtm.rows < 2)
        return out;
    // 42 is two triangles of three vertices with seven floats each.
    out.reserve(static_cast<std::size_t>(dtm.cols / k + 1) * static_cast<std::size_t>(dtm.rows / k + 1) * 42);
    const double e = frame.exaggeration;
    auto vertex = [&](int i, int j) {
        // Vertices sit on cell centres, so the mesh ends half a cell inside the grid's outer edge.
        const double x = dtm.origin_x + (i + 0.5) * dtm.cell_size;
        const double y = dtm.origin_y + (j + 0.5) * dtm.cell_size;
        pushNormalised(out, frame, x, y, exaggeratedHeight(dtm, cellValue(dtm, i, j), e));
        pushColour(out, terrainColourAt(model, x, y, e));
    };
    for (int j = 0; j < dtm.rows - 1; j += k) {
        for (int i = 0; i < dtm.cols - 1; i += k) {
            // The last step is shortened to end on the final cell. Ten columns with k = 4 give the
            // spans 0-4, 4-8 and 8-9.
            const int i1 = std::min(i + k, dtm.cols - 1);
            const int j1 = std::min(j + k, dtm.rows - 1);
            const bool a = dtmCellValid(dtm, i, j), b = dtmCellValid(dtm, i1, j);
            const bool c = dtmCellValid(dtm, i1, j1), d = dtmCellValid(dtm, i, j1);
            // The two triangles share the diagonal from a to c and are tested separately, so a
            // missing b or d costs only half of the square, while a missing a or c costs both
            // halves.
            if (a && b && c) {
                vertex(i, j);
                vertex(i1, j);
                vertex(i1, j1);
            }
            if (a && c && d) {
                vertex(i, j);
                vertex(i1, j1);
                vertex(i, j1);
            }
        }
    }
    return out;
}

// Keeps the base at least 1 below the lowest ground and at most depth below it. For ground from
// 100 to 130 the depth is 3, so a user base of 50 gives 97, 98 stays 98 and 200 gives 99.
double solidBaseElevation(double dtmMin, double dtmMax, double userBase)
{
    const double depth = std::clamp(0.1 * std::max(1.0, dtmMax - dtmMin), 1.0, 5.0);
    return std::max(dtmMin - depth, std::min(userBase, dtmMin - 1.0));
}

std::vector<float> buildSolidSideQuads(const DTMGrid& dtm, const FrameContext& frame, double userBase)
{
    std::vector<float> out;
    if (!dtm.usable())
        return out;
    const double base = solidBaseElevation(dtm.min_value, dtm.max_value, userBase);
    const double cell = dtm.cell_size;
    // Emits the two top corners, then the two base corners in reverse, so the four points run
    // round the outline. These vertices carry positions only, three floats each.
    auto quad = [&](double xa, double ya, double xb, double yb, double top) {
        pushNormalised(out, frame, xa, ya, top);
        pushNormalised(out, frame, xb, yb, top);
        pushNormalised(out, frame, xb, yb, base);
        pushNormalised(out, frame, xa, ya, base);
    };
    for (int j = 0; j < dtm.rows; ++j) {
        for (int i = 0; i < dtm.cols; ++i) {
            if (!dtmCellValid(dtm, i, j))
                continue;
            // Each cell has one flat top and its walls stand on the cell edges, not the centres,
            // so neighbouring walls may differ in height.
            const double top = exaggeratedHeight(dtm, cellValue(dtm, i, j), frame.exaggeration);
            const double x0 = dtm.origin_x + i * cell, x1 = dtm.origin_x + (i + 1) * cell;
            const double y0 = dtm.origin_y + j * cell, y1 = dtm.origin_y + (j + 1) * cell;
            // A wall is needed only where the neighbour is invalid, which covers the outer border
            // as well as holes within the grid.
            if (!dtmCellValid(dtm, i, j - 1))
                quad(x0, y0, x1, y0, top);
            if (!dtmCellValid(dtm, i + 1, j))
                quad(x1, y0, x1, y1, top);
            if (!dtmCellValid(dtm, i, j + 1))
                quad(x1, y1, x0, y1, top);
            if (!dtmCellValid(dtm, i - 1, j))
                quad(x0, y1, x0, y0, top);
        }
    }
    // The floor is a single quad over the whole grid rectangle, holes included, and is the last
    // one in the array.
    const double xe = dtm.origin_x + dtm.cols * cell, ye = dtm.origin_y + dtm.rows * cell;
    pushNormalised(out, frame, dtm.origin_x, dtm.origin_y, base);
    pushNormalised(out, frame, xe, dtm.origin_y, base);
    pushNormalised(out, frame, xe, ye, base);
    pushNormalised(out, frame, dtm.origin_x, ye, base);
    return out;
}

std::vector<float> buildTerrainGridSegments(const DTMGrid& dtm, const FrameContext& frame, int stride)
{
    std::vector<float> out;
    const int k = std::max(1, stride);
    auto point = [&](int i, int j) {
        pushNormalised(out, frame, dtm.origin_x + (i + 0.5) * dtm.cell_size, dtm.origin_y + (j + 0.5) * dtm.cell_size,
                       exaggeratedHeight(dtm, cellValue(dtm, i, j), frame.exaggeration));
    };
    // Writes both ends or neither, so the array stays a list of point pairs. Only the end cells
    // are tested, not the ones a larger stride skips.
    auto segment = [&](int i0, int j0, int i1, int j1) {
        if (dtmCellValid(dtm, i0, j0) && dtmCellValid(dtm, i1, j1)) {
            point(i0, j0);
            point(i1, j1);
        }
    };
    for (int j = 0; j < dtm.rows; j += k)
        for (int i = 0; i < dtm.cols - 1; i += k)
            segment(i, j, std::min(i + k, dtm.cols - 1), j);
    for (int i = 0; i < dtm.cols; i += k)
        for (int j = 0; j < dtm.rows - 1; j += k)
            segment(i, j, i, std::min(j + k, dtm.rows - 1));
    return out;
}

// --- Canopy surface -----------------------------------------------------------------------------

int chmSurfaceLayerIndex(const QtSceneModel& model, bool terrainBranch)
{
    // The first match wins. The terrain branch asks for chmBase, the other one for visible3d.
    for (std::size_t i = 0; i < model.rasters.size(); ++i) {
        const RasterLayerRecord& r = model.rasters[i];
        if (r.visible && r.hasExtent && r.isChm && (terrainBranch ? r.chmBase : r.visible3d))
            return static_cast<int>(i);
    }
    return -1;
}

// Returns how many cells to step so that the longer side stays near a target count. The terrain
// branch aims at about 600: 2400 cells give 4.
int chmSurfaceStride(const HeightGrid& chm, bool terrainBranch, double zoom)
{
    const int longer = std::max(chm.cols, chm.rows);
    if (terrainBranch)
        return std::max(1, longer / 600);
    // The target runs from about 234 to 648 cells and shrinks as the zoom value grows. At zoom 2
    // it is 360, so 1440 cells give a stride of 4; the 0.45 limit prevents division by zero.
    const int t = static_cast<int>(360.0 * std::clamp(2.0 / std::max(0.45, zoom), 0.65, 1.8));
    return std::max(1, longer / std::max(45, t));
}

ChmSurface buildChmSurface(const QtSceneModel& model, const RasterLayerRecord& layer, const FrameContext& frame,
                           bool terrainBranch, int stride)
{
    ChmSurface out;
    const HeightGrid& chm = model.chm;
    const DTMGrid& dtm = model.dtm;
    if (chm.empty() || chm.cols < 2 || chm.rows < 2)
        return out;
    const int k = std::max(1, stride);
    const double e = frame.exaggeration;
    const double alpha = std::clamp(layer.opacity, 0.0, 1.0);
    const QColor fallback = terrainBranch ? QColor(75, 150, 70) : QColor(70, 180, 80);
    // The same condition as in sceneShowsElevations, negated: the scene then shows heights above
    // ground and the terrain must not be added.
    const bool heightsOnly = model.heightAboveGroundCloud && model.normalizedDisplay;
    // Position of CHM vertex (i, j); false when it is dropped.
    auto place = [&](int i, int j, double& x, double& y, double& z) {
        if (!chmCellValid(chm, i, j))
            return false;
        // The terrain branch places vertices on cell centres, the other one on the cells' lower
        // corners.
        const double shift = terrainBranch ? 0.5 : 0.0;
        x = chm.origin_x + (i + shift) * chm.cell_size;
        y = chm.origin_y + (j + shift) * chm.cell_size;
        // Negative canopy heights count as zero. The height scales by e from zero while the ground
        // stretches about the DTM minimum: 10 on ground at 105, with a minimum of 100 and e = 2,
        // gives 20 + 110 = 130 before the offset.
        const double h =
            std::max(static_cast<double>(chm.values[static_cast<std::size_t>(j) * chm.cols + i]), 0.0) * e;
        double ground = 0.0;
        // Without ground below, the terrain branch drops the vertex; the other branch keeps it and
        // measures from zero. The heights-only case leaves out the layer offset too.
        if (terrainBranch) {
            if (!sampleExaggerated(dtm, x, y, e, ground))
                return false;
            z = h + ground + layer.offset;
        } else if (heightsOnly) {
            z = h;
        } else if (sampleExaggerated(dtm, x, y, e, ground)) {
            z = h + ground + layer.offset;
        } else {
            z = h + layer.offset;
        }
        return true;
    };
    auto emitVertex = [&](double x, double y, double z) {
        pushNormalised(out.triangles, frame, x, y, z);
        QColor c;
        if (!rasterLayerColourAt(layer, x, y, c))
            c = fallback;
        // The layer opacity replaces the alpha of the sampled pixel, so the surface is evenly
        // transparent.
        c.setAlphaF(static_cast<float>(alpha));
        pushColour(out.triangles, c);
    };
    struct V {
        bool ok;
        double x, y, z;
    };
    for (int j = 0; j < chm.rows - 1; j += k) {
        for (int i = 0; i < chm.cols - 1; i += k) {
            // The far corners may fall beyond the grid: that partial strip is left out.
            const int i1 = std::min(i + k, chm.cols);
            const int j1 = std::min(j + k, chm.rows);
            V a{}, b{}, c{}, d{};
            // place() rejects an index equal to the grid size. With ten columns and a stride of 4,
            // i = 8 gives i1 = 10, so b and c fail and neither triangle is emitted.
            a.ok = place(i, j, a.x, a.y, a.z);
            b.ok = place(i1, j, b.x, b.y, b.z);
            c.ok = place(i1, j1, c.x, c.y, c.z);
            d.ok = place(i, j1, d.x, d.y, d.z);
            if (a.ok && b.ok && c.ok) {
                emitVertex(a.x, a.y, a.z);
                emitVertex(b.x, b.y, b.z);
                emitVertex(c.x, c.y, c.z);
            }
            if (a.ok && c.ok && d.ok) {
                emitVertex(a.x, a.y, a.z);
                emitVertex(c.x, c.y, c.z);
                emitVertex(d.x, d.y, d.z);
            }
        }
    }
    // Adds one run of positions per sampled row. Rejected cells are left out without splitting the
    // run, and a row with no accepted cell adds nothing.
    if (!terrainBranch && model.dtmFrameShown) {
        for (int j = 0; j < chm.rows; j += k) {
            std::vector<float> strip;
            for (int i = 0; i < chm.cols; i += k) {
                double x, y, z;
                if (place(i, j, x, y, z))
                    pushNormalised(strip, frame, x, y, z);
            }
            if (!strip.empty())
                out.rowStrips.push_back(std::move(strip));
        }
    }
    return out;
}

// --- Vector lines -------------------------------------------------------------------------------

double vectorVertexElevation(const QtSceneModel& model, const VectorLayerRecord& layer,
                             const QtVectorFeature& feature, std::size_t k, const FrameContext& frame)
{
    // The default lies slightly under the scene's lower bound, by 0.004 of the frame scale, unless
    // the layer fixes a height.
    double z = layer.fixedZEnabled ? layer.fixedZ : frame.bounds.min[2] - 0.004 * frame.scale;
    // A finite height stored with the vertex wins over both draping and the fixed height, and is
    // not exaggerated.
    if (k < feature.zValues.size() && std::isfinite(feature.zValues[k]))
        return layer.terrainOffset + feature.zValues[k];
    if (layer.drape && model.dtm.usable() && k < feature.vertices.size()) {
        bool ok = false;
        const float v = model.dtm.sample_bilinear(static_cast<float>(feature.vertices[k].x()),
                                                  static_cast<float>(feature.vertices[k].y()), &ok);
        // The same stretch about the minimum as in exaggeratedHeight. If the DTM gives no height
        // here, the default from above remains.
        if (ok && std::isfinite(v))
            z = (v - model.dtm.min_value) * model.verticalExaggeration + model.dtm.min_value + layer.terrainOffset;
    }
    return z;
}

bool sceneShowsElevations(const QtSceneModel& model)
{
    return !(model.heightAboveGroundCloud && model.normalizedDisplay);
}

// Switches the stored z values between heights above ground and elevations. The flag records the
// current state, so a repeated call does not add the ground twice; the result tells whether a
// switch took place.
bool syncSurfaceElevations(VectorLayerRecord& layer, bool absolute)
{
    if (absolute == layer.surfaceShowsElevations)
        return false;
    const std::size_t vertices = layer.surfaceTriangles.size() / 7;
    // The smaller count guards both arrays; vertices without a ground value keep their z.
    const std::size_t n = std::min(vertices, layer.surfaceGroundZ.size());
    for (std::size_t k = 0; k < n; ++k)
        layer.surfaceTriangles[k * 7 + 2] += absolute ? layer.surfaceGroundZ[k] : -layer.surfaceGroundZ[k];
    layer.surfaceShowsElevations = absolute;
    return true;
}

std::vector<BoxInstance> layerBoxInstances(const VectorLayerRecord& layer)
{
    // Nine floats per box: minimum corner, maximum corner, colour. An incomplete record at the end
    // is ignored, so 20 floats give two boxes.
    std::vector<BoxInstance> boxes(layer.voxelBoxes.size() / 9);
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const float* v = layer.voxelBoxes.data() + b * 9;
        std::copy(v, v + 3, boxes[b].boxMin);
        std::copy(v + 3, v + 6, boxes[b].boxMax);
        std::copy(v + 6, v + 9, boxes[b].color);
    }
    return boxes;
}

// The order list sets both the sequence and the selection: boxes not listed are not drawn, and an
// index past the end is skipped.
std::vector<float> boxFallbackVertices(const std::vector<BoxInstance>& boxes,
                                       const std::vector<std::uint32_t>& order, double opacity)
{
    // The unit cube's triangles, shared with the instanced program's table.
    static const int triangles[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                         {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    std::vector<float> out;
    out.reserve(order.size() * 36 * 7);
    const float alpha = static_cast<float>(std::clamp(opacity, 0.0, 1.0));
    for (std::uint32_t index : order) {
        if (index >= boxes.size())
            continue;
        const BoxInstance& b = boxes[index];
        for (int t = 0; t < 12; ++t) {
            // Relies on the table's grouping: triangles 0 to 3 are the two z faces, 4 to 7 the y
            // faces and 8 to 11 the x faces. Reordering the table would move the shades to other
            // faces.
            const float shade = t < 4 ? 1.0f : t < 8 ? 0.82f : 0.65f;
            for (int c : triangles[t]) {
                // The bits of the corner number choose the maximum for x, y and z in turn: corner
                // 5 takes the maximum x, minimum y and maximum z.
                out.push_back((c & 1) ? b.boxMax[0] : b.boxMin[0]);
                out.push_back((c & 2) ? b.boxMax[1] : b.boxMin[1]);
                out.push_back((c & 4) ? b.boxMax[2] : b.boxMin[2]);
                out.push_back(b.color[0] * shade);
                out.push_back(b.color[1] * shade);
                out.push_back(b.color[2] * shade);
                out.push_back(alpha);
            }
        }
    }
    return out;
}

// --- Simple trees -------------------------------------------------------------------------------

double tarvikTreeHash(std::uint32_t v)
{
    // Unsigned multiplication wraps at 32 bits, which the mixing depends on. Equal input gives
    // equal output, and 0 stays 0.
    v ^= v >> 16;
    v *= 2146121005u;
    v ^= v >> 15;
    v *= 2221713035u;
    v ^= v >> 16;
    // Keeps the low 24 bits, so the result is at least 0 and below 1.
    return static_cast<double>(v % (1u << 24)) / static_cast<double>(1u << 24);
}

// A tree needs a finite position and a positive height and crown radius; otherwise m is left as it
// was and the result is false.
bool simpleTreeMeasures(const TarvikTreeAttribute& tree, SimpleTreeMeasures& m)
{
    if (!std::isfinite(tree.x) || !std::isfinite(tree.y) || !std::isfinite(tree.HMAX) || !std::isfinite(tree.CRAD) ||
        !(tree.HMAX > 0.0f) || !(tree.CRAD > 0.0f))
        return false;
    // Small trees are raised to a minimum size. A height of at least 1 also keeps the upper limit
    // of the clamp below above its lower limit.
    m.height = std::max(1.0, static_cast<double>(tree.HMAX));
    m.radius = std::max(0.25, static_cast<double>(tree.CRAD));
    const double base = std::isfinite(tree.CBH) ? static_cast<double>(tree.CBH) : 0.45 * m.height;
    // Leaves a crown at least 0.1 long even if CBH exceeds the height. Without a finite CBH, a
    // height of 20 gives a base of 9 and a crown length of 11.
    m.crownBase = std::clamp(base, 0.0, m.height - 0.1);
    m.crownLength = m.height - m.crownBase;
    return true;
}

TreeListStatistics treeListStatistics(const std::vector<TarvikTreeAttribute>& trees)
{
    TreeListStatistics s;
    s.count = trees.size();
    for (const TarvikTreeAttribute& t : trees) {
        // Each measure is checked separately, so a tree with a bad radius still counts towards the
        // height range. The values are raw, without the minimum sizes from simpleTreeMeasures.
        if (std::isfinite(t.HMAX) && t.HMAX > 0.0f) {
            s.hMin = std::min(s.hMin, static_cast<double>(t.HMAX));
            s.hMax = std::max(s.hMax, static_cast<double>(t.HMAX));
        }
        if (std::isfinite(t.CRAD) && t.CRAD > 0.0f) {
            const double area = std::numbers::pi * t.CRAD * t.CRAD;
            s.rMin = std::min(s.rMin, static_cast<double>(t.CRAD));
            s.rMax = std::max(s.rMax, static_cast<double>(t.CRAD));
            s.areaMin = std::min(s.areaMin, area);
            s.areaMax = std::max(s.areaMax, area);
        }
        if (std::isfinite(t.CBH)) {
            s.cbhMin = std::min(s.cbhMin, static_cast<double>(t.CBH));
            s.cbhMax = std::max(s.cbhMax, static_cast<double>(t.CBH));
        }
    }
    return s;
}

// The case numbers and quantities must match the ranges chosen in treeColourPosition, such as
// diameter, not radius, for case 2.
double treeColourValue(const QtSceneModel& model, const TarvikTreeAttribute& tree, const SimpleTreeMeasures& m)
{
    switch (model.treeColorBy) {
    case 1: return m.height;
    case 2: return 2.0 * m.radius;
    case 3: return std::numbers::pi * m.radius * m.radius;
    case 4: return m.crownBase;
    case 5: return static_cast<double>(tree.tree_id);
    default: return 0.0;
    }
}

double treeColourPosition(const QtSceneModel& model, const TarvikTreeAttribute& tree, const SimpleTreeMeasures& m,
                          const TreeListStatistics& s)
{
    // Natural colours hash the tree id, so a tree keeps its shade wherever it stands in the list.
    if (model.treeColorBy <= 0)
        return model.naturalTreeColours ? tarvikTreeHash(tree.tree_id) : 0.5;
    double low = 0.0, high = 0.0;
    switch (model.treeColorBy) {
    case 1: low = s.hMin; high = s.hMax; break;
    case 2: low = 2.0 * s.rMin; high = 2.0 * s.rMax; break;
    case 3: low = s.areaMin; high = s.areaMax; break;
    case 4: low = s.cbhMin; high = s.cbhMax; break;
    case 5: low = 0.0; high = std::max<double>(1.0, static_cast<double>(s.count)); break;
    default: break;
    }
    if (!model.treeColorAutoRange) {
        low = model.treeColorMin;
        high = model.treeColorMax;
    }
    // An empty, reversed or NaN range gives the middle position and avoids dividing by zero.
    if (!(high > low))
        return 0.5;
    // The clamp is needed because a manual range may exclude the value, and raised tree sizes may
    // lie outside the raw statistics. A value of 20 in a range from 5 to 25 gives 0.75.
    return std::clamp((treeColourValue(model, tree, m) - low) / (high - low), 0.0, 1.0);
}

std::array<double, 3> treeCrownColour(const QtSceneModel& model, double t, double value)
{
    // Plain greens that brighten with t; 0.5 gives about (0.21, 0.60, 0.185).
    if (model.treeColorBy <= 0)
        return {0.16 + 0.1 * t, 0.48 + 0.24 * t, 0.14 + 0.09 * t};
    QColor c;
    const std::vector<QColor>& classes = model.treeClassColors;
    if (classes.empty()) {
        c = tarvikRampColor(t, model.treeColorPalette, false);
    } else {
        const int k = static_cast<int>(classes.size());
        // Equal-width classes: four classes and t = 0.6 give index 2, and t = 1 is pulled back
        // from 4 to 3.
        int index = std::clamp(static_cast<int>(std::floor(k * t)), 0, k - 1);
        // Breaks apply only when there is exactly one fewer than classes, and they compare the raw
        // value, not t. A value equal to a break goes into the higher class: breaks 10 and 20 put
        // 20 in the third.
        if (static_cast<int>(model.treeClassBreaks.size()) == k - 1) {
            const auto notAbove = std::count_if(model.treeClassBreaks.begin(), model.treeClassBreaks.end(),
                                                [value](double b) { return b <= value; });
            index = std::clamp(static_cast<int>(notAbove), 0, k - 1);
        }
        c = classes[static_cast<std::size_t>(index)];
    }
    return {c.redF(), c.greenF(), c.blueF()};
}

double crownProfile(int shape, double u)
{
    switch (shape) {
    case 0: return 1.0 - u;
    case 2: return std::sqrt(std::max(0.0, 1.0 - u));
    default: return std::sin(std::numbers::pi * u);
    }
}

// Angles are in radians here, unlike the degrees of the terrain light. Strength fades between no
// shading at 0 and full shading at 1: a side turned away gets 0.18 at strength 1 and 0.59 at 0.5.
double treeLightFactor(bool shading, double a, double azimuth, double altitude, double strength)
{
    if (!shading)
        return 1.0;
    const double f = (std::max(0.0, std::sin(a + azimuth) * std::cos(altitude)) * 0.82 + 0.18) * strength +
                     (1.0 - strength);
    return std::clamp(f, 0.12, 1.0);
}

} // namespace tarvik
