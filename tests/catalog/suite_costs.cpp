// The CPU seconds of this program's costliest suites (each run alone, its
// shared fixture and the strips it cuts included), so that its shards come
// out about even; every other suite counts one second. Measure again with
// /usr/bin/time and --gtest_filter='Suite.*' when a suite grows or shrinks.

#include "support/test_shards.h"

TARVIK_SUITE_COST("BctsCatalog", 136);
TARVIK_SUITE_COST("BctsCatalogPtd", 50);
TARVIK_SUITE_COST("CatalogPipelineRun", 56);
TARVIK_SUITE_COST("BctsOwnGroundRun", 52);
TARVIK_SUITE_COST("CatalogStagePhase", 24);
TARVIK_SUITE_COST("CatalogPlotPoints", 22);
TARVIK_SUITE_COST("CatalogStepStop", 22);
TARVIK_SUITE_COST("CatalogStagePhaseSteps", 16);
TARVIK_SUITE_COST("CatalogChmOutline", 11);
TARVIK_SUITE_COST("CatalogGridTiles", 10);
TARVIK_SUITE_COST("CatalogDisplayPyramids", 9);
TARVIK_SUITE_COST("CatalogStageKeys", 8);
TARVIK_SUITE_COST("CatalogClassProductsBcts", 8);
TARVIK_SUITE_COST("CatalogStageReuseBcts", 7);
TARVIK_SUITE_COST("VoxelMergeBcts", 7);
TARVIK_SUITE_COST("CatalogPlanRealData", 6);
TARVIK_SUITE_COST("CatalogPipelineSamples", 6);
TARVIK_SUITE_COST("CatalogHeightsInput", 6);
TARVIK_SUITE_COST("CatalogStageReuseTells", 4);
TARVIK_SUITE_COST("CatalogTileSteps", 3);
TARVIK_SUITE_COST("RegionStreamingRealData", 3);
TARVIK_SUITE_COST("CatalogParallelChmFailure", 3);
TARVIK_SUITE_COST("CatalogGroundStop", 3);
TARVIK_SUITE_COST("VoxelMerge", 2);
