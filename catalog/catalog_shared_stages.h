#pragma once
// The stages a Catalog run carries out once for all its tiles before the
// first tile starts: the sources' .lax indexes, the cut of the sources into
// tile files and the spatial indexes of those files. A run can spend a good
// part of its time there while no tile moves; this record tells how far it
// is, for whoever follows the run (the plan's legend, the status bar, an MCP
// client's progress).

#include <string>

namespace tarvik {

enum class CatalogSharedStage { SourceIndexes = 0, TileCut = 1, TileIndexes = 2 };
inline constexpr int kCatalogSharedStageCount = 3;

struct CatalogSharedStages {
    bool active = false;   // the run is in these stages; no tile has started
    int stage = 0;         // the stage at work, 0 .. kCatalogSharedStageCount - 1
    double fraction = 0.0; // the share of that stage done, 0..1
};

// Starts a run's shared stages: active, at the first stage, nothing done.
void catalog_shared_stages_begin(CatalogSharedStages& stages);

// Enters `stage` with nothing of it done; the stages before it count as done.
// A stage before the current one leaves the record as it is: it never goes
// back.
void catalog_shared_stages_enter(CatalogSharedStages& stages, CatalogSharedStage stage);

// The share done of the current stage, 0..1; a smaller share than the one
// recorded, or a share that is not a number, leaves it.
void catalog_shared_stages_move(CatalogSharedStages& stages, double fraction);

// The shared stages are over: the tiles follow.
void catalog_shared_stages_end(CatalogSharedStages& stages);

// The share of all shared stages done, 0..1, each stage weighing the same;
// 0 when the record is not active.
double catalog_shared_stages_share(const CatalogSharedStages& stages);

// What the run is doing, for a status line: kCatalogSharedStagesLead, then
// for example "cutting the sources into tiles (stage 2 of 3, 40 %)"; empty
// when the record is not active.
inline constexpr const char* kCatalogSharedStagesLead = "Preparing the tiles: ";
std::string catalog_shared_stages_text(const CatalogSharedStages& stages);

} // namespace tarvik
