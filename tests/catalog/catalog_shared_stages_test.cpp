// The record of the stages a Catalog run carries out for all its tiles
// before the first tile starts: its share only grows while the run goes
// through them, and its text names the stage at work.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "catalog/catalog_shared_stages.h"

namespace tarvik {
namespace {

TEST(CatalogSharedStages, TheShareGrowsThroughTheStagesAndNeverGoesBack)
{
    CatalogSharedStages stages;
    EXPECT_EQ(catalog_shared_stages_share(stages), 0.0);
    EXPECT_EQ(catalog_shared_stages_text(stages), "");

    struct Step {
        const char* what;
        int stage;      // -1: a move within the current stage
        double fraction;
        double share;   // of all stages afterwards
        const char* text;
    };
    const std::vector<Step> steps = {
        {"start", -2, 0.0, 0.0, "Preparing the tiles: preparing the sources' spatial indexes (stage 1 of 3, 0 %)"},
        {"indexes half done", -1, 0.5, 0.5 / 3.0,
         "Preparing the tiles: preparing the sources' spatial indexes (stage 1 of 3, 50 %)"},
        {"a smaller share is no news", -1, 0.25, 0.5 / 3.0,
         "Preparing the tiles: preparing the sources' spatial indexes (stage 1 of 3, 50 %)"},
        {"not a number", -1, std::numeric_limits<double>::quiet_NaN(), 0.5 / 3.0,
         "Preparing the tiles: preparing the sources' spatial indexes (stage 1 of 3, 50 %)"},
        {"the cut", 1, 0.0, 1.0 / 3.0, "Preparing the tiles: cutting the sources into tiles (stage 2 of 3, 0 %)"},
        {"the cut at 40 %", -1, 0.4, 1.4 / 3.0,
         "Preparing the tiles: cutting the sources into tiles (stage 2 of 3, 40 %)"},
        {"an earlier stage again", 0, 0.0, 1.4 / 3.0,
         "Preparing the tiles: cutting the sources into tiles (stage 2 of 3, 40 %)"},
        {"the tile indexes", 2, 0.0, 2.0 / 3.0, "Preparing the tiles: indexing the tile files (stage 3 of 3, 0 %)"},
        {"beyond the whole", -1, 7.0, 1.0, "Preparing the tiles: indexing the tile files (stage 3 of 3, 100 %)"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.stage == -2)
            catalog_shared_stages_begin(stages);
        else if (step.stage == -1)
            catalog_shared_stages_move(stages, step.fraction);
        else
            catalog_shared_stages_enter(stages, static_cast<CatalogSharedStage>(step.stage));
        EXPECT_TRUE(stages.active);
        EXPECT_NEAR(catalog_shared_stages_share(stages), step.share, 1e-12);
        EXPECT_EQ(catalog_shared_stages_text(stages), step.text);
    }

    // Over: the tiles tell the rest, and nothing moves it any more.
    catalog_shared_stages_end(stages);
    EXPECT_FALSE(stages.active);
    EXPECT_EQ(catalog_shared_stages_share(stages), 0.0);
    EXPECT_EQ(catalog_shared_stages_text(stages), "");
    catalog_shared_stages_move(stages, 0.5);
    catalog_shared_stages_enter(stages, CatalogSharedStage::TileCut);
    EXPECT_FALSE(stages.active);

    // A new run starts from nothing.
    catalog_shared_stages_begin(stages);
    EXPECT_EQ(catalog_shared_stages_share(stages), 0.0);
}

} // namespace
} // namespace tarvik
