// The seconds of this program's costliest suites (each run alone, the strips
// it cuts included), so that its shards come out about even; every other
// suite counts one second. Measure again with /usr/bin/time and
// --gtest_filter='Suite.*' when a suite grows or shrinks.

#include "support/test_shards.h"

TARVIK_SUITE_COST("Kinds/CatalogTwoNodesOfAKind", 185);
TARVIK_SUITE_COST("CatalogRun", 67);
TARVIK_SUITE_COST("CatalogGroundChain", 56);
TARVIK_SUITE_COST("CatalogTileRecord", 49);
TARVIK_SUITE_COST("CatalogFinalPhase", 37);
TARVIK_SUITE_COST("CatalogClassProductsRun", 35);
TARVIK_SUITE_COST("CatalogGridRun", 34);
TARVIK_SUITE_COST("CatalogStageNodesRun", 34);
TARVIK_SUITE_COST("CatalogStageSamples", 29);
TARVIK_SUITE_COST("CatalogStageReuseRun", 29);
TARVIK_SUITE_COST("CatalogPanel", 24);
TARVIK_SUITE_COST("Workflows/CatalogParallelStepsRun", 24);
TARVIK_SUITE_COST("CatalogReportSamples", 21);
TARVIK_SUITE_COST("CatalogClipStep", 19);
TARVIK_SUITE_COST("CatalogParallelProgress", 16);
TARVIK_SUITE_COST("CatalogParallelRun", 16);
TARVIK_SUITE_COST("CatalogProgressiveLayers", 10);
TARVIK_SUITE_COST("CatalogTileStepProgress", 7);
TARVIK_SUITE_COST("CatalogTileDataRun", 3);
