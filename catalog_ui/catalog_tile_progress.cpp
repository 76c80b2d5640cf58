/*
 * Turns the tile loop's counters into a status text and percentages, and decides when a refresh is
 * due. The text and share functions keep no state; the gate keeps its times in the caller's
 * struct, where a successful try is to be followed by done.
 */
#include "catalog_ui/catalog_tile_progress.h"

#include <algorithm>
#include <cmath>

#include "catalog_ui/catalog_plan_rules.h"

namespace tarvik {

CatalogProgressReport catalog_progress_text(const CatalogProgressContext& context, double tilePoints,
                                            bool collected, double percent, const QString& label,
                                            double elapsedSeconds)
{
    // A percent that isn't finite counts as 0. With 400 of 1000 points done and a 200-point tile
    // at 50, d is 0.5: 47 percent while processing (47.5 cut off), 90 while collecting.
    const double p = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
    double d = 0.0;
    if (context.estimatedTotal > 0.0)
        d = std::clamp((p * tilePoints / 100.0 + context.donePoints) / context.estimatedTotal, 0.0, 1.0);
    CatalogProgressReport report;
    if (context.collecting) {
        report.text = QStringLiteral("Collecting the products of each tile - tile %1 of %2%3")
                          .arg(context.visited)
                          .arg(context.total)
                          .arg(collected ? QString() : QStringLiteral(" | ") + label);
        report.percent = static_cast<int>(85.0 + 10.0 * d);
    } else {
        report.text =
            QStringLiteral("Processing tiles - tile %1 of %2 - %3").arg(context.visited).arg(context.total).arg(label);
        report.percent = static_cast<int>(95.0 * d);
    }
    const QString left = catalogTimeLeftText(elapsedSeconds, d);
    if (!left.isEmpty())
        report.text += QStringLiteral(" | ") + left;
    return report;
}

// The last of 5 steps, from base 80 and half done, gives 80 + 10 = 90. Fewer than one step counts
// as one.
int catalog_tile_share(int baseShare, int steps, double percent)
{
    const double step = 100.0 / static_cast<double>(std::max(steps, 1));
    const double p = std::isfinite(percent) ? percent : 0.0;
    return baseShare + static_cast<int>(step * (p / 100.0));
}

bool catalog_tile_refresh_due(int share, int lastShare, std::chrono::steady_clock::duration sinceLast)
{
    return share >= 100 || share - lastShare >= 3 || sinceLast >= std::chrono::milliseconds(150);
}

bool refresh_gate_try(RefreshGate& gate, std::chrono::steady_clock::time_point now)
{
    if (gate.refreshed) {
        // A refresh that took 100 ms keeps the gate shut for 400 ms, one of 20 ms for the minimum
        // of 150 ms.
        const auto wait = std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(150), 4 * gate.lastDuration);
        if (now - gate.lastEnd < wait)
            return false;
    }
    gate.started = now;
    gate.inRefresh = true;
    return true;
}

void refresh_gate_done(RefreshGate& gate, std::chrono::steady_clock::time_point now)
{
    // Without a recorded start the last duration stays as it was, but the wait still begins anew
    // from now.
    if (gate.inRefresh) {
        gate.lastDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(now - gate.started);
        gate.inRefresh = false;
    }
    gate.lastEnd = now;
    gate.refreshed = true;
}

} // namespace tarvik
