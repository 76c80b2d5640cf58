#pragma once
// What a Catalog tile leaves in the run's records when it settles: its row
// in the run's manifest and its entries in the run's product list, made in
// plan order while the tile loop goes on. A tile's rasters are written by the
// writer pool after the tile itself has ended; the tile is recorded once they
// are on disk, so that its row and its list entries name only files that
// exist, and a product it should have made and did not fails the run.

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace tarvik {

class CatalogTileRasterLedger;
struct CatalogPipelineTileResult;
struct CatalogTerrainPipelineOptions;
struct CatalogTileOutcome;

struct CatalogTileRecord {
    // The manifest row without its line feed; empty for a tile that has none
    // (stopped before it ended).
    QString manifestRow;
    // The tile's products on disk, in the order the tile makes them, then
    // what its processing plug-ins wrote.
    QStringList products;
    // The products the tile should have made and are not on disk, each a
    // failure of the run.
    QStringList missing;
};

// The record of the tile at `index` (plan order) with the id `tileId`, from
// its settled outcome and the engine's result, checked against the disk.
CatalogTileRecord tarvikCatalogTileRecord(const CatalogTerrainPipelineOptions& options,
                                          const std::filesystem::path& source, std::uint64_t index,
                                          std::uint64_t tileId, const CatalogPipelineTileResult& result,
                                          const CatalogTileOutcome& outcome);

// The log line of a missing product.
QString tarvikCatalogProductMissingLine(std::uint64_t tileId, const QString& path);

// Records the tiles in plan order as they settle; each row is appended to the
// manifest at once, so a run stopped or killed half-way keeps the rows of the
// tiles recorded so far.
class CatalogTileRecorder {
public:
    // `ledger` tells which of a tile's rasters the writers have ended; null:
    // none are written in the background.
    CatalogTileRecorder(std::filesystem::path manifest, std::shared_ptr<const CatalogTileRasterLedger> ledger);

    // Records each tile from the first not yet recorded on, as long as the
    // tile has settled (`settled`, one flag per tile in plan order) and,
    // while the loop runs, every raster queued for it has been written. A
    // tile whose raster could not be written waits for the end of the loop
    // (`loopEnded`), when its outcome has turned to failed; so do the tiles
    // after it. `record` makes the tile's record and takes its products and
    // failures into the run; its row goes to the manifest.
    void advance(const std::vector<bool>& settled, bool loopEnded,
                 const std::function<CatalogTileRecord(std::size_t)>& record);

    // The tiles recorded so far: the first `recorded()` in plan order.
    std::size_t recorded() const { return next_; }
    // Why the manifest misses rows (the first append that failed); empty
    // while every row is in it. A manifest that misses rows fails the run.
    const QString& manifestError() const { return error_; }

private:
    std::filesystem::path manifest_;
    std::shared_ptr<const CatalogTileRasterLedger> ledger_;
    std::size_t next_ = 0;
    QString error_;
};

} // namespace tarvik
