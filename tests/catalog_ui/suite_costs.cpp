// The CPU seconds of this program's costliest suites, so that its shards
// come out about even; every other suite counts one second. Measured in one
// run of the whole program (user and system time around each suite, so a
// strip cut once counts to the first suite that reads it). Measure again when
// a suite grows or shrinks: /usr/bin/time with --gtest_filter='Suite.*'
// gives a suite alone, its strips included.

#include "support/test_shards.h"

TARVIK_SUITE_COST("Kinds/CatalogTwoNodesOfAKind", 65);
TARVIK_SUITE_COST("CatalogRun", 38);
TARVIK_SUITE_COST("CatalogClassTerrain", 31);
TARVIK_SUITE_COST("CatalogGroundChain", 25);
TARVIK_SUITE_COST("CatalogFinalPhase", 23);
TARVIK_SUITE_COST("CatalogStageNodesRun", 19);
TARVIK_SUITE_COST("CatalogTileRecord", 19);
TARVIK_SUITE_COST("CatalogGridRun", 15);
TARVIK_SUITE_COST("CatalogStageSamples", 12);
TARVIK_SUITE_COST("CatalogRunFolderTiling", 9);
TARVIK_SUITE_COST("CatalogClassProductsRun", 11);
TARVIK_SUITE_COST("CatalogStageReuseRun", 11);
TARVIK_SUITE_COST("CatalogClipStep", 9);
TARVIK_SUITE_COST("Workflows/CatalogParallelStepsRun", 9);
TARVIK_SUITE_COST("CatalogReportSamples", 7);
TARVIK_SUITE_COST("CatalogParallelProgress", 6);
TARVIK_SUITE_COST("CatalogPanel", 5);
TARVIK_SUITE_COST("CatalogProgressiveLayers", 4);
TARVIK_SUITE_COST("CatalogTileStepProgress", 4);
TARVIK_SUITE_COST("CatalogParallelRun", 3);
TARVIK_SUITE_COST("CatalogTileDataRun", 2);
