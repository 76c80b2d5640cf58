#pragma once
// The cartographic frame the 2D map can draw around the data. Display
// settings only: neither saved with the project nor in the settings store.

#include <QString>

#include <cstdint>

namespace tarvik {

struct MapFrameSettings {
    bool showFrame = false;
    bool showGrid = false;
    bool showTicks = true;
    bool showLabels = true;
    bool showAxisTitles = true;
    bool showTitle = false;
    bool showSubtitle = false;
    bool autoGridSpacing = true;
    double xGridSpacing = 0.0; // map units; 0 = not set
    double yGridSpacing = 0.0;
    // 0 automatic (by the CRS), 1 projected, 2 decimal degrees, 3 degrees/minutes/seconds.
    std::int32_t coordinateFormat = 0;
    std::int32_t decimals = 2;
    std::int32_t frameMargin = 88; // pixels
    QString xAxisTitle = QStringLiteral("X coordinate");
    QString yAxisTitle = QStringLiteral("Y coordinate");
    QString title;
    QString subtitle;

    bool operator==(const MapFrameSettings&) const = default;
};

} // namespace tarvik
