#pragma once
// The tree benchmark mode of the UI regression run, selected by a non-empty
// "TARVIK_TREE_BENCHMARK" (its mode name): "TARVIK_TREE_SOURCE" names the
// LAS/LAZ file, "TARVIK_TREE_METHOD" the tree-detection method index and
// "TARVIK_TREE_SHARED" the folder of shared inputs that "prepare" writes and
// "standalone" and "tarvikflow" read.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// Writes one JSON object per line into "timings.jsonl" of `folder`. False when
// that file cannot be opened, the load or a preparation phase fails, or an
// error (an unknown mode among them) ends the mode; true otherwise.
bool tarvikRunTreeBenchmark(TarvikMainWindow& window, const QString& folder);

} // namespace tarvik
