#pragma once

// What the window shows of the tile loop while tiles run and their products
// are collected: the status text and overall percent, the share of a tile's
// node chain done, and the gate that keeps a slow view from being refreshed
// more often than it can afford.

#include <QString>

#include <chrono>
#include <cstdint>

namespace tarvik {

// The loop's progress: the estimated points of all planned tiles, the
// estimated points of the tiles done, the collecting mode (the parallel
// stages ran and the loop collects each tile's products), the tiles reached
// so far and the planned tiles with points.
struct CatalogProgressContext {
    double estimatedTotal = 0.0;
    double donePoints = 0.0;
    bool collecting = false;
    std::uint64_t visited = 0;
    std::uint64_t total = 0;
};

struct CatalogProgressReport {
    QString text;     // the status text after "Catalog: "
    int percent = 0;  // the plan's overall percent
};

// The status text and overall percent while a tile with `tilePoints`
// estimated points is `percent` done: "Collecting the products of each tile -
// tile <visited> of <total>" (with " | " and the label for a tile that is not
// collected) at 85 + 10 d in collecting mode, else "Processing tiles - tile
// <visited> of <total> - <label>" at 95 d, where d is the share of the
// estimated points done; " | " and the time left follow when there is an
// estimate.
CatalogProgressReport catalog_progress_text(const CatalogProgressContext& context, double tilePoints,
                                            bool collected, double percent, const QString& label,
                                            double elapsedSeconds);

// The share of its node chain (integer percent) a tile has done when a step
// that began at `baseShare`, one of `steps`, is `percent` done.
int catalog_tile_share(int baseShare, int steps, double percent);

// Whether a computed tile's progress is worth a refresh: the chain is done,
// the share grew by 3 or more, or 150 ms or more passed since the last one.
bool catalog_tile_refresh_due(int share, int lastShare, std::chrono::steady_clock::duration sinceLast);

// The view's refresh gate: it opens when the time since the last refresh
// ended is at least max(150 ms, 4 times that refresh's duration). It starts
// open.
struct RefreshGate {
    std::chrono::steady_clock::time_point lastEnd{};
    std::chrono::nanoseconds lastDuration{0};
    std::chrono::steady_clock::time_point started{};
    bool refreshed = false;  // a refresh has ended
    bool inRefresh = false;  // a refresh's start is recorded
};

// True, with the refresh's start recorded, when the gate is open at `now`.
bool refresh_gate_try(RefreshGate& gate, std::chrono::steady_clock::time_point now);

// Notes the end of a refresh at `now`.
void refresh_gate_done(RefreshGate& gate, std::chrono::steady_clock::time_point now);

} // namespace tarvik
