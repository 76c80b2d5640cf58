#pragma once
// What the main window decides from its inputs, as free functions: settings
// values, view-mode layout, status texts, forester placement and snapshot
// names. The window gathers the inputs and shows the results.

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tarvik {

// Operations that replace or add the data a run works on (new or other
// project, point clouds opened, added or imported); refused while a run works.
bool tarvikOperationChangesRunData(const QString& operation);
// The box of such an operation refused while a workflow, Catalog or tool run
// or an import of point clouds works.
QString tarvikBusyRunRefusalText(const QString& entryText);

// "processing/cores": 1 or more caps the worker count; anything else is no cap.
int tarvikCoresLimitFromSetting(const QVariant& value);
// "display/full3DThresholdPoints": default 15,000,000, raised to 1,000,000.
std::uint64_t tarvikFull3DThresholdFromSetting(const QVariant& value);

// Splitter sizes (2D panel, 3D panel) of a view mode for a window height.
std::pair<int, int> tarvikViewModeSizes(int viewMode, int windowHeight);
// The log line of a view-mode switch.
QString tarvikViewModeLogText(int viewMode);
// A 2D map message that also reaches the status bar.
bool tarvikMapMessageIsStatusWorthy(const QString& message);

// Local frame -> source coordinates: local / max(scale, 1e-15) - shift.
double tarvikSourceCoordinate(double local, double scale, double shift);
// The coordinates label: "X: %1   Y: %2" with 2 decimals.
QString tarvikCoordinatesText(double sourceX, double sourceY);
inline constexpr const char* kNoCoordinatesText = "X: --   Y: --";

// The status of the forester-height callback.
QString tarvikForesterHeightStatus(double heightAboveGround);

// Heading brought into [0, 360).
double tarvikNormalizedHeading(double degrees);
// Whether (x, y) lies inside an extent (min x, min y, min z, max x, max y,
// max z), edges included.
bool tarvikSpotInsideExtent(const std::array<double, 6>& extent, double x, double y);
QString tarvikForesterPlacedLog(double sourceX, double sourceY, double heading);
QString tarvikForesterWalkingStatus(double sourceX, double sourceY, double heading);

// The 3D statistics label; empty when the view shows no resident points.
QString tarvikViewStatsText(double lastFrameMs, std::uint64_t residentPoints, std::uint64_t sourcePoints);

// Whether the ground a settled 3D camera shows still lies in the region last
// streamed for it (rectangles as min x, min y, max x, max y): inside it and
// covering more than 0.6 / 1.69 of its area, so that panning or zooming in a
// little reloads nothing. False while no request was made.
bool tarvikFootprintServedByRequest(const std::array<double, 4>& seen, const std::array<double, 4>& requested);

// Whether a moved 3D camera should start the settle timer of the streamed
// reload: a 3D or split view of a shown streamed collection whose display
// reads from per-source display data (streamed display on and at least one
// source's display data loaded) or that holds more than one source.
struct CameraSettleInputs {
    int viewMode = 0;
    bool streaming = false;
    bool hasCatalog = false;
    bool pointCloudVisible = false;
    bool streamingDisplayEnabled = false;
    bool anySourceDisplayLoaded = false;
    std::size_t sourceCount = 0;
};
bool tarvikCameraSettleWanted(const CameraSettleInputs& in);

// Snapshot: the suggested file name, the name with ".png" added when it has
// no suffix, and the writer format ("PNG" or "JPG") and quality for a name.
QString tarvikSnapshotSuggestedName(const QDateTime& when);
QString tarvikSnapshotPathWithSuffix(const QString& chosen);
struct SnapshotFormat {
    const char* format;
    int quality; // -1 = the writer's default
};
SnapshotFormat tarvikSnapshotFormat(const QString& path);

} // namespace tarvik
