/*
 * Turns a collection's header summary, a memory estimate and stored settings into the starting
 * values of the open dialog, then turns the edited values back into what the open must do. Data
 * runs from tarvikInitialOpenOptions through the dialog to tarvikAcceptOpenOptions; the threshold
 * changes from a point count to a list row on the way in and back again on the way out. Nothing is
 * kept between calls, but two functions edit the OpenOptionsState passed to them. The load limit
 * and the progress texts work from plain counts alone.
 */
#include "project/open_options.h"

#include <QLocale>

#include <algorithm>

#include "runtime/memory_rule.h"

namespace tarvik {

FullCloudMemoryEstimate tarvikEstimateFullCloud(std::uint64_t totalPoints) {
    FullCloudMemoryEstimate e;
    e.fits = tarvikCanHoldFullCloud(totalPoints, &e.neededBytes, &e.availableBytes);
    return e;
}

bool tarvikShowsLargeInputDialog(bool interactive, std::uint64_t fileCount, std::uint64_t totalPoints) {
    return interactive && fileCount == 1 && totalPoints >= 20'000'000ull;
}

// A stored 25,000,000 selects row 4. 12,400,000 matches no row, so Custom is selected with 12 in
// the box, and accepting that unchanged stores 12,000,000. A stored 0 is raised to 1,000,000 and
// appears as Custom with 1.
Full3DThresholdChoice tarvikInitialThresholdChoice(bool storedAutomatic, std::uint64_t storedPoints) {
    const std::uint64_t threshold = std::max<std::uint64_t>(1'000'000, storedPoints);
    Full3DThresholdChoice c;
    // Rounded to whole millions; a stored count beyond the box's range is clamped.
    const std::uint64_t millions = threshold > UINT64_MAX - 500'000 ? UINT64_MAX / 1'000'000
                                                                    : (threshold + 500'000) / 1'000'000;
    c.customMillions = static_cast<int>(std::clamp<std::uint64_t>(millions, 1, 100));
    // The custom count is already filled in at this point, so a user who switches from Auto to
    // Custom starts from the stored number.
    if (storedAutomatic) {
        c.index = 0;
        return c;
    }
    c.index = kFull3DThresholdCustomIndex;
    // Rows 1 to 5 carry real counts. Row 0 (value 0) and row 6 (UINT64_MAX) are markers and stay
    // out of the comparison.
    for (int i = 1; i <= 5; ++i)
        if (kFull3DThresholdItems[static_cast<std::size_t>(i)].value == threshold) {
            c.index = i;
            break;
        }
    return c;
}

// Index 0, and an index outside the list such as -1, keep the 15,000,000 start value, so accepting
// Auto replaces an earlier custom count. Custom values are clamped to the same 1 to 100 as the
// dialog's box.
Full3DThreshold tarvikThresholdFromChoice(const Full3DThresholdChoice& choice) {
    std::uint64_t points = 15'000'000;
    if (choice.index == kFull3DThresholdCustomIndex)
        points = static_cast<std::uint64_t>(std::clamp(choice.customMillions, 1, 100)) * 1'000'000ull;
    else if (choice.index > 0 && choice.index < kFull3DThresholdCustomIndex)
        points = kFull3DThresholdItems[static_cast<std::size_t>(choice.index)].value;
    Full3DThreshold t;
    t.automatic = choice.index == 0;
    t.points = std::max<std::uint64_t>(1'000'000, points);
    return t;
}

QString tarvikThresholdLogText(const Full3DThreshold& threshold) {
    const QString value = threshold.automatic
                              ? QStringLiteral("Auto (15M fallback)")
                              : QStringLiteral("%1 million points").arg(threshold.points / 1'000'000ull);
    return QStringLiteral("3D full-resolution threshold: %1").arg(value);
}

OpenOptionsState tarvikInitialOpenOptions(const PointCloudCollectionSummary& summary,
                                          const FullCloudMemoryEstimate& memory, const PointCloudOpenValues& window,
                                          const std::optional<CatalogPanelValues>& catalogPanel,
                                          bool storedThresholdAutomatic, std::uint64_t storedThresholdPoints) {
    OpenOptionsState s;
    s.loading = initial_loading_tab(summary);
    s.threshold = tarvikInitialThresholdChoice(storedThresholdAutomatic, storedThresholdPoints);
    s.minimumZ = summary.min_z;
    s.maximumZ = summary.max_z;

    s.fileCount = summary.file_count;
    s.streamingRecommended = streaming_recommended(summary, memory.fits);
    // Several files are streamed without a choice, hence the disabled box; a single file merely
    // starts with the recommendation and can be switched.
    const bool several = summary.file_count > 1;
    s.streamed = several || s.streamingRecommended;
    s.streamedEnabled = !several;
    s.displayAfterLoad = true;
    s.showFootprints = true;
    s.createLax = summary.file_count == 1 && window.createOrReuseLax;
    s.createLaxEnabled = true;
    // This must follow the assignments above: it overrides the remembered .lax wish whenever the
    // open starts out streamed.
    if (several || s.streamed) {
        s.createLax = false;
        s.createLaxEnabled = false;
    }
    s.indexCellSize = window.indexCellSize;
    s.catalogEnabled = window.catalogEnabled;
    const CatalogPanelValues panel = catalogPanel.value_or(CatalogPanelValues{});
    s.catalogTileSize = panel.tileSize;
    s.autoBuffer = catalogPanel ? panel.autoBuffer : false;
    s.manualBuffer = panel.manualBuffer;
    s.adaptiveTiles = panel.adaptive;
    return s;
}

void tarvikSetStreamedChoice(OpenOptionsState& state, bool streamed) {
    state.streamed = streamed;
    if (state.fileCount == 1) {
        if (streamed)
            state.createLax = false;
        state.createLaxEnabled = !streamed;
    }
}

OpenOptionsOutcome tarvikAcceptOpenOptions(OpenOptionsState& state, const FullCloudMemoryEstimate& memory) {
    OpenOptionsOutcome o;
    // Several files are switched to streaming first, so forcedStreaming is reported just for a
    // single file that does not fit. The caller's state is changed too and agrees with the outcome
    // afterwards.
    if (state.fileCount > 1)
        state.streamed = true;
    if (!state.streamed && !memory.fits) {
        o.forcedStreaming = true;
        state.streamed = true;
    }
    o.streamed = state.streamed;
    o.window.createOrReuseLax = state.createLax;
    o.window.catalogEnabled = state.catalogEnabled;
    o.window.indexCellSize = state.indexCellSize;
    o.threshold = tarvikThresholdFromChoice(state.threshold);
    return o;
}

std::uint64_t tarvikResidentLoadLimit(bool fullCloudFits, std::uint64_t headerPoints, std::uint64_t fileCount,
                                      std::uint64_t displayBudget) {
    if (fullCloudFits)
        return headerPoints + fileCount + 16;
    return displayBudget;
}

// The division truncates: 2,500,000 of 20,000,000 points gives 125, which the progress text shows
// as 12.5%. A done count above the total stays at 1000.
int tarvikLoadPerMille(std::uint64_t done, std::uint64_t total) {
    if (total == 0)
        return 0;
    // done x 1000 in 128 bits: counts near the 64-bit limit must not wrap.
    const unsigned __int128 value = static_cast<unsigned __int128>(done) * 1000u / total;
    return value >= 1000 ? 1000 : static_cast<int>(value);
}

QString tarvikLoadProgressText(const QString& message, std::uint64_t done, std::uint64_t total) {
    const int perMille = tarvikLoadPerMille(done, total);
    return QStringLiteral("Loading point cloud\n%1\n%2 / %3 points (%4%)")
        .arg(message)
        .arg(static_cast<qulonglong>(done))
        .arg(static_cast<qulonglong>(total))
        .arg(QLocale::c().toString(perMille / 10.0, 'f', 1));
}

QString tarvikGibText(std::uint64_t bytes) {
    return QLocale::c().toString(static_cast<double>(bytes) / static_cast<double>(1ull << 30), 'f', 2);
}

} // namespace tarvik
