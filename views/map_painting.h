#pragma once
// The pieces of the 2D map's painting that are plain arithmetic or work on an
// image without a widget: the key of the cached map picture, the point budget,
// the splat kernel and pixel blend, the parallel point pass that writes
// straight into the picture's pixel rows, the Catalog badge and legend texts
// and the scale bar length. The canvas gathers view and scene values, calls
// these and shows the result; the benchmark and the tests call them directly.

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <vector>

namespace tarvik {

class QtSceneModel;

// Everything the cached map picture depends on; any field that differs makes
// the picture stale.
struct MapImageKey {
    double centerX = 0.0;
    double centerY = 0.0;
    double unitsPerPixel = 0.0;
    double rotationDeg = 0.0;
    int width = 0;
    int height = 0;
    double devicePixelRatio = 1.0;
    const void* points = nullptr;
    std::uint64_t pointCount = 0;
    std::uint64_t displayRevision = 0;
    bool pointsShown = false;
    std::uint64_t rasterCount = 0;
    std::uint64_t displayStateHash = 0;
    bool interacting = false;

    bool operator==(const MapImageKey&) const = default;
};

// The scene's display revision as the picture sees it: every counter that
// changes when the streamed content, the enabled sources or the filters change.
std::uint64_t tarvikMapDisplayRevision(const QtSceneModel& scene);

inline constexpr std::uint64_t kMapPointBudgetBase = 180'000;
inline constexpr std::uint64_t kMapPointBudgetMin = 120'000;
inline constexpr std::uint64_t kMapPointBudgetMax = 2'200'000;
inline constexpr std::uint64_t kMapInteractionPointCap = 250'000;

struct MapPointBudget {
    std::uint64_t budget = 0;
    std::uint64_t cap = 0; // 0 = unlimited
    std::uint64_t stride = 1;
};

// Budget and stride of the point pass for n resident points of the given
// span (map units) in a widget `widgetWidth` pixels wide.
MapPointBudget tarvikMapPointBudget(std::uint64_t n, double pointSpan, int widgetWidth, double unitsPerPixel,
                                    bool interacting);

// Device-pixel offsets one point covers: a single pixel up to size 1.2, else
// a disc whose radius grows with the size and the device pixel ratio.
std::vector<QPoint> tarvikMapSplatKernel(double pointSize, double devicePixelRatio);

// The stored pixel after writing colour (r, g, b) with alpha a (0..255).
std::uint32_t tarvikMapBlendPixel(std::uint32_t old, int r, int g, int b, int a);

// Map-to-widget projection with the trigonometry computed once.
struct MapPointProjector {
    double centerX = 0.0, centerY = 0.0;
    double inverseUnitsPerPixel = 1.0;
    double cosR = 1.0, sinR = 0.0;
    double plotCenterX = 0.0, plotCenterY = 0.0;

    MapPointProjector() = default;
    MapPointProjector(double cx, double cy, double unitsPerPixel, double rotationDeg, const QRectF& plot);
    void operator()(double x, double y, double& sx, double& sy) const
    {
        const double dx = (x - centerX) * inverseUnitsPerPixel;
        const double dy = -(y - centerY) * inverseUnitsPerPixel;
        sx = dx * cosR - dy * sinR + plotCenterX;
        sy = dx * sinR + dy * cosR + plotCenterY;
    }
};

// Input of one point pass.
struct MapPointPassInput {
    MapPointProjector projector;
    int width = 0;  // widget pixels
    int height = 0;
    double devicePixelRatio = 1.0;
    QRect pixelClip; // device pixels
    double pointSpan = 1.0;
    double unitsPerPixel = 1.0;
    bool interacting = false;
};

struct MapPointPassStats {
    std::uint64_t stride = 1;
    std::uint64_t drawn = 0; // points splatted
    double low = 0.0, high = 1.0;
};

// The value range the point colours are stretched over: the scene's own range
// when it has one, else the range of the shown values, else [0, 1].
void tarvikMapColorStretch(const QtSceneModel& scene, double& low, double& high);

// max(x extent, y extent, 1) of the resident points.
double tarvikMapPointSpan(const QtSceneModel& scene);

// Draws the resident points into `image` (premultiplied ARGB32): a budgeted,
// parallel pass in normal mode, or the highest point of every 2 by 2 pixel
// cell with the plan-view canopy switch on. Reads the scene only.
MapPointPassStats tarvikPaintMapPoints(QImage& image, const QtSceneModel& scene, const MapPointPassInput& input);

// The pixel clip of the point pass: the whole image, or the plot rectangle in
// device pixels (aligned outwards) when a frame is shown.
QRect tarvikMapPixelClip(const QSize& imageSize, double devicePixelRatio, bool frameShown, const QRectF& plot);

// Catalog tile states as the map draws them.
QColor tarvikCatalogStateColor(int state);
QString tarvikCatalogStateName(int state); // empty for states without a legend entry
// The badge percent of a tile, or -1 for a failed tile.
int tarvikCatalogBadgePercent(int state, double progress, bool collecting, int runPhase, double phaseFraction);
// "!" for a negative percent, else "<n>%".
QString tarvikCatalogBadgeText(int percent);
// The badge the map draws on a tile of the scene's overlay list: its text and
// ring colour, from the tile's display code and progress and the scene's run
// display (collecting flag, run phase, phase fraction).
struct CatalogTileBadge {
    int percent = 0; // -1 for a failed tile
    QString text;
    QColor ring;
};
CatalogTileBadge tarvikCatalogTileBadge(int displayCode, double progress, const QtSceneModel& scene);
// The badge radius for a text this wide, and whether it fits a tile this wide on screen.
double tarvikCatalogBadgeRadius(double textAdvance);
bool tarvikCatalogBadgeFits(double radius, double tileScreenWidth);
// The status block of the Catalog legend.
QString tarvikCatalogLegendStatusText(const QString& text, int percent);

// Scale bar length in map units for the given units per pixel.
double tarvikScaleBarLength(double unitsPerPixel);

// The map's scale bar is labelled in metres: its length in metres (a round
// number) and the map units that length spans, given how many metres one map
// unit measures (0.3048 / load scale for a CRS in feet).
struct ScaleBarSpan {
    double metres = 0.0;
    double mapUnits = 0.0;
};
ScaleBarSpan tarvikScaleBarSpan(double unitsPerPixel, double metresPerMapUnit);

// How a vector feature is drawn.
enum class MapFeatureShape { Nothing, SmallRing, Polygon, Dot, Polyline };
MapFeatureShape tarvikMapFeatureShape(bool closed, std::size_t vertexCount, const QRectF& screenBounds);

} // namespace tarvik
