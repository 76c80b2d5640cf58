/*
 * Keeps a forward-only progress record for the work done ahead of the tiles. Begin resets and
 * activates it, enter and move raise the stage and its fraction, and end fills and deactivates it.
 * The two readers change nothing and report zero or empty text while the record is inactive.
 */
#include "catalog/catalog_shared_stages.h"

#include <algorithm>
#include <cmath>

namespace tarvik {

namespace {

const char* stage_name(int stage)
{
    switch (stage) {
    case 0:
        return "preparing the sources' spatial indexes";
    case 1:
        return "cutting the sources into tiles";
    default:
        return "indexing the tile files";
    }
}

} // namespace

void catalog_shared_stages_begin(CatalogSharedStages& stages)
{
    stages = CatalogSharedStages{};
    stages.active = true;
}

void catalog_shared_stages_enter(CatalogSharedStages& stages, CatalogSharedStage stage)
{
    const int index = std::clamp(static_cast<int>(stage), 0, kCatalogSharedStageCount - 1);
    // Entering the current stage again is ignored too, so its fraction is not reset.
    if (!stages.active || index <= stages.stage)
        return;
    stages.stage = index;
    stages.fraction = 0.0;
}

void catalog_shared_stages_move(CatalogSharedStages& stages, double fraction)
{
    if (!stages.active || !std::isfinite(fraction))
        return;
    // For example, a report of 0.3 after 0.5 leaves 0.5.
    stages.fraction = std::max(stages.fraction, std::clamp(fraction, 0.0, 1.0));
}

void catalog_shared_stages_end(CatalogSharedStages& stages)
{
    stages.active = false;
    stages.stage = kCatalogSharedStageCount - 1;
    stages.fraction = 1.0;
}

double catalog_shared_stages_share(const CatalogSharedStages& stages)
{
    if (!stages.active)
        return 0.0;
    const int stage = std::clamp(stages.stage, 0, kCatalogSharedStageCount - 1);
    // Stage index 1 with fraction 0.4 gives 1.4 / 3, about 0.47.
    return (stage + std::clamp(stages.fraction, 0.0, 1.0)) / kCatalogSharedStageCount;
}

std::string catalog_shared_stages_text(const CatalogSharedStages& stages)
{
    if (!stages.active)
        return {};
    const int stage = std::clamp(stages.stage, 0, kCatalogSharedStageCount - 1);
    // Rounded down, so 0.999 shows as 99 and 100 appears only for a full stage.
    const int percent = static_cast<int>(std::floor(std::clamp(stages.fraction, 0.0, 1.0) * 100.0));
    return std::string(kCatalogSharedStagesLead) + stage_name(stage) + " (stage " + std::to_string(stage + 1) +
           " of " + std::to_string(kCatalogSharedStageCount) + ", " + std::to_string(percent) + " %)";
}

} // namespace tarvik
