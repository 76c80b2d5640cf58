#pragma once
// The tree benchmark mode of the UI regression run: when TARVIK_TREE_BENCHMARK
// names a mode, the run loads one real LAS/LAZ file (TARVIK_TREE_SOURCE), times
// the real tree-processing paths (standalone tools, a workflow or a Catalog
// run) phase by phase and writes one JSON object per line to "timings.jsonl"
// in the output folder. A "prepare" run leaves the ground, DTM, heights and
// CHM in the shared-inputs folder (TARVIK_TREE_SHARED) so that "standalone"
// and "tarvikflow" runs time tree detection alone on identical inputs.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Runs the mode named by TARVIK_TREE_BENCHMARK on `window`, whose project
// folder is already `folder`. False when the timings log cannot be opened,
// the load or a preparation phase fails, the mode is unknown or an error is
// raised; a failed timed tree phase is logged and still returns true.
bool tarvikRunTreeBenchmarkMode(TarvikMainWindow& window, const QString& folder);

} // namespace tarvik
