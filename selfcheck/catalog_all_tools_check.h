#pragma once
// The "--catalog-all-tools-check" self-check: one workflow of 26 tools run
// through the Catalog on one cloud, once one tile at a time and once several
// at a time, in two fresh projects. Both runs must reach their end, keep the
// cloud's display colours, write the same products with identical contents,
// and write the tree metrics table with the columns of a single-file run.

#include <QString>
#include <QStringList>

#include <map>

namespace tarvik {

class TarvikMainWindow;

// The times a run's log gives per tool: the parallel stages (step 1) and the
// tile loop (step 2), summed over the tiles, with how many entries counted.
struct AllToolsTimes {
    std::map<QString, double> parallelSeconds;
    std::map<QString, double> tileLoopSeconds;
    std::map<QString, int> parallelTiles;
    std::map<QString, int> tileLoopTiles;
    QStringList phaseLines;
};
// Reads the lines a Catalog run wrote to the application log.
void tarvikAllToolsReadLogLines(const QString& text, AllToolsTimes& times);

// The feature rows of a vector file: every field value followed by "|", then
// the geometry as WKT, one row per feature of every layer, sorted. None for a
// file that does not open.
QStringList tarvikAllToolsVectorFeatureRows(const QString& path);

// Whether two products of the runs are the same, with a note on a
// difference: tables byte for byte, rasters cell by cell, point clouds by
// count and bytes, vector files by their sorted feature rows
// ("<n> vs <m> feature(s)").
bool tarvikAllToolsSameProduct(const QString& first, const QString& second, QString& note);

// Runs the check, writing "catalog_all_tools_check.txt" into `outputFolder`
// (created). `tilesAtOnce` is the second run's value (1 to 256).
bool tarvikRunCatalogAllToolsCheck(TarvikMainWindow& window, const QString& cloud, const QString& polygonFile,
                                   const QString& idField, double tileSize, int tilesAtOnce,
                                   const QString& outputFolder);

} // namespace tarvik
