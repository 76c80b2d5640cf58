#pragma once
// The "--catalog-parallel-check" self-check: the same Catalog workflow over a
// folder of tiles, once one tile at a time and once several at a time, in two
// fresh projects; the products must be identical, the status bar's progress
// must never go back and the panel must suggest how many tiles to run.

#include <QString>

namespace tarvik {

class TarvikMainWindow;

// One product of the two runs compared: tables byte for byte, rasters cell
// by cell without tolerance ("largest difference <d>"), point clouds by
// their point count and then byte for byte ("same point count, different
// bytes").
struct ProductComparison {
    bool identical = false;
    QString detail; // empty when there is none
};
ProductComparison tarvikCompareCatalogProducts(const QString& first, const QString& second);

// Writes "catalog_parallel_check.txt", the pictures and both projects into
// `outputFolder` (created). `tilesAtOnce` is the second run's value.
bool tarvikRunCatalogParallelCheck(TarvikMainWindow& window, const QString& inputFolder, const QString& polygonFile,
                                   const QString& nameField, const QString& outputFolder, int tilesAtOnce);

} // namespace tarvik
