#pragma once
// The decisions of opening point clouds that do not need a widget: the
// large-input rule, the initial states of the open options dialog, what its
// acceptance stores, the full-resolution 3D threshold items, the resident
// load limit and the progress texts of a load. The dialogs show these states
// and hand them back; tests check them without a window.

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

#include "pointcloud/load_field_selection.h"
#include "pointcloud/point_cloud_collection.h"
#include "window/point_cloud_open_memory.h"

namespace tarvik {

// What tarvikCanHoldFullCloud said of the total point count.
struct FullCloudMemoryEstimate {
    bool fits = true;
    std::uint64_t neededBytes = 0;
    std::uint64_t availableBytes = 0;
};
FullCloudMemoryEstimate tarvikEstimateFullCloud(std::uint64_t totalPoints);

// The Catalog panel's values the "Tiling" tab copies, when the panel exists.
struct CatalogPanelValues {
    double tileSize = 500.0;
    bool autoBuffer = false;
    double manualBuffer = 25.0;
    bool adaptive = false;
};

// The large-input dialog: interactive opens of one file of 20,000,000 points or more.
bool tarvikShowsLargeInputDialog(bool interactive, std::uint64_t fileCount, std::uint64_t totalPoints);

// --- Full-resolution 3D threshold ------------------------------------------------
struct Full3DThresholdItem {
    const char* label;
    std::uint64_t value;
};
inline constexpr int kFull3DThresholdCustomIndex = 6;
inline constexpr std::array<Full3DThresholdItem, 7> kFull3DThresholdItems = {{
    {"Auto (recommended, 15M fallback)", 0},
    {"5 million points", 5'000'000},
    {"10 million points", 10'000'000},
    {"15 million points", 15'000'000},
    {"25 million points", 25'000'000},
    {"50 million points", 50'000'000},
    {"Custom", UINT64_MAX},
}};

struct Full3DThresholdChoice {
    int index = 0;
    int customMillions = 15; // 1 to 100
};
// From the stored automatic flag and count (the count raised to 1,000,000).
Full3DThresholdChoice tarvikInitialThresholdChoice(bool storedAutomatic, std::uint64_t storedPoints);

struct Full3DThreshold {
    bool automatic = true;
    std::uint64_t points = 15'000'000; // at least 1,000,000
};
Full3DThreshold tarvikThresholdFromChoice(const Full3DThresholdChoice& choice);
// "3D full-resolution threshold: Auto (15M fallback)" or "...: %1 million points".
QString tarvikThresholdLogText(const Full3DThreshold& threshold);

// --- The open options dialog's controls ---------------------------------------------
struct OpenOptionsState {
    LoadingTabState loading;

    // "Extended fields"
    int displayBudget = 3'000'000;
    Full3DThresholdChoice threshold;
    int classFilter = 0; // "All classes", "Ground only (class 2)", ... "Custom class"
    int customClass = 2;
    bool filterByElevation = false;
    double minimumZ = 0.0;
    double maximumZ = 0.0;

    // "Tiling"
    bool streamed = false;
    bool streamedEnabled = true;
    bool displayAfterLoad = true;
    bool showFootprints = true;
    bool createLax = false;
    bool createLaxEnabled = true;
    double indexCellSize = 25.0;
    bool catalogEnabled = false;
    double catalogTileSize = 500.0;
    bool autoBuffer = false;
    double manualBuffer = 25.0;
    bool adaptiveTiles = false;

    // Fixed when the dialog is built.
    std::uint64_t fileCount = 0;
    bool streamingRecommended = false;
};

OpenOptionsState tarvikInitialOpenOptions(const PointCloudCollectionSummary& summary,
                                          const FullCloudMemoryEstimate& memory, const PointCloudOpenValues& window,
                                          const std::optional<CatalogPanelValues>& catalogPanel,
                                          bool storedThresholdAutomatic, std::uint64_t storedThresholdPoints);

// Box 1 toggled: the display box follows it; with one file the .lax box is
// cleared and disabled while streaming and enabled (not ticked) otherwise.
void tarvikSetStreamedChoice(OpenOptionsState& state, bool streamed);

// What accepting the dialog decides, in its order of steps.
struct OpenOptionsOutcome {
    bool streamed = false;
    // Box 1 was cleared for a cloud that does not fit: the "Large Point-Cloud
    // Collection" information box is due, and the open is streamed anyway.
    bool forcedStreaming = false;
    PointCloudOpenValues window;
    Full3DThreshold threshold;
};
OpenOptionsOutcome tarvikAcceptOpenOptions(OpenOptionsState& state, const FullCloudMemoryEstimate& memory);

// --- Loading -------------------------------------------------------------------------
// The resident limit: every point (plus the file count and 16 as slack) when
// the full cloud fits, else the display cache budget, which the loader samples to.
std::uint64_t tarvikResidentLoadLimit(bool fullCloudFits, std::uint64_t headerPoints, std::uint64_t fileCount,
                                      std::uint64_t displayBudget);

// Loader progress in per mille: 0 without a total, capped at 1000.
int tarvikLoadPerMille(std::uint64_t done, std::uint64_t total);
// "Loading point cloud\n<message>\n<done> / <total> points (<percent>%)".
QString tarvikLoadProgressText(const QString& message, std::uint64_t done, std::uint64_t total);

// Byte counts as "%1" GiB with 2 decimals, locale-free.
QString tarvikGibText(std::uint64_t bytes);

} // namespace tarvik
