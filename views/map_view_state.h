#pragma once
// The 2D map's view: which map point sits at the centre of the drawing area,
// how many map units one pixel covers and how far the map is turned. The
// transforms, fits and zoom limits are plain functions of this state and the
// drawing area so they can be checked without a widget. Map coordinates are
// the scene's local frame; map y grows upwards, widget y downwards.

#include <QPointF>
#include <QRectF>

#include <array>
#include <cstdint>

#include "views/map_frame_settings.h"

namespace tarvik {

class QtSceneModel;

struct MapViewState {
    double centerX = 0.0;
    double centerY = 0.0;
    double unitsPerPixel = 1.0; // never below kMinUnitsPerPixel
    double rotationDeg = 0.0;   // [0, 360); positive turns the map clockwise on screen
    bool viewInitialized = false;
};

inline constexpr double kMinUnitsPerPixel = 1e-9;
inline constexpr double kFitMargin = 1.12;       // room around the data after a fit
inline constexpr double kExtentFitMargin = 1.04; // room around a rectangle after a fit
inline constexpr double kZoomInFactor = 0.78;
inline constexpr double kZoomOutFactor = 1.28;
inline constexpr double kWheelZoomInFactor = 0.82;
inline constexpr double kWheelZoomOutFactor = 1.22;
// Beyond the data the live basemap lets the user zoom out to the whole region.
inline constexpr double kBasemapZoomOutFactor = 1'000'000.0;

struct MapExtent {
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
};

// The drawing area in widget pixels: the whole widget without the frame,
// else the widget less the frame's margins (and a legend column when one is shown).
QRectF tarvikMapPlotRect(int width, int height, const MapFrameSettings& frame, bool legendColumn);

// Whether the map draws a legend column: a visible raster with its colour bar,
// or shown points coloured by elevation or intensity.
bool tarvikMapHasLegendColumn(const QtSceneModel& scene);

QPointF tarvikMapToScreen(const MapViewState& view, const QRectF& plot, double x, double y);
QPointF tarvikScreenToMap(const MapViewState& view, const QRectF& plot, const QPointF& p);
// Bounding box of the map images of the drawing area's corners.
MapExtent tarvikVisibleMapExtent(const MapViewState& view, const QRectF& plot);

// The extent the map fits to: visible georeferenced rasters and the Catalog
// tiles with their buffers when any exist, else the stored or measured extent
// of the points plus the vertices of the visible vector layers.
bool tarvikMapDataExtent(const QtSceneModel& scene, MapExtent& extent);

// The x and y range of the points (a tight loop over the float coordinates);
// false when there are none or the range is empty on an axis.
bool tarvikPointXYRange(const QtSceneModel& scene, MapExtent& extent);

// Units per pixel at which `extent` fills a plot of the given size, times `margin`.
double tarvikFitUnitsPerPixel(const MapExtent& extent, double plotWidth, double plotHeight, double margin);

// Fits the view to the data (or to (0, 0) at 1 unit per pixel without data),
// marks it initialised, then applies the zoom-out limit. Rotation is kept.
void tarvikFitViewToData(MapViewState& view, const QRectF& plot, bool hasData, const MapExtent& data,
                         bool liveBasemap);
// Fits to a rectangle; false (view untouched) unless min < max on both axes.
bool tarvikFitViewToExtent(MapViewState& view, const QRectF& plot, const MapExtent& rect, bool hasData,
                           const MapExtent& data, bool liveBasemap);
// Holds units per pixel within [1e-9, the zoom-out limit] and repairs a
// non-finite centre from the data; nothing without data or with a plot below 2 pixels.
void tarvikClampViewToData(MapViewState& view, const QRectF& plot, bool hasData, const MapExtent& data,
                           bool liveBasemap);
// Scales units per pixel about the map point under `anchor` (it stays put).
void tarvikZoomViewAt(MapViewState& view, const QRectF& plot, const QPointF& anchor, double factor);
// The angle in [0, 360).
double tarvikWrapDegrees(double degrees);

// A 64-bit digest of every display setting the cached map picture depends on;
// equal states give equal values, a change of any of them changes it.
struct MapCanvasDisplayFlags {
    bool showFrame = false;
    bool liveBasemapEnabled = false;
    bool liveBasemapVisible = true;
    std::uint64_t liveTilesReceived = 0;
};
std::uint64_t tarvikMapDisplayStateHash(const QtSceneModel& scene, const MapCanvasDisplayFlags& canvas);

} // namespace tarvik
