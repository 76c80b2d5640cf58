/*
 * Builds a settled tile's record from its result and the files on disk, and appends the manifest
 * rows in plan order. The recorder keeps the index of the next tile; each advance call goes on
 * from there and stops at the first tile that isn't ready, so later tiles wait behind it.
 */
#include "catalog_ui/catalog_tile_record.h"

#include <fstream>
#include <system_error>
#include <utility>

#include "catalog/catalog_pipeline.h"
#include "catalog/catalog_pipeline_options.h"
#include "catalog/catalog_raster_writer.h"
#include "catalog_ui/catalog_run_rules.h"
#include "project/project_paths.h"

namespace tarvik {

namespace fs = std::filesystem;

namespace {

bool onDisk(const fs::path& path)
{
    // The error code overload doesn't throw on a file system error; such a path counts as not on
    // disk.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

} // namespace

QString tarvikCatalogProductMissingLine(std::uint64_t tileId, const QString& path)
{
    return QStringLiteral("Catalog tile %1: product missing: %2").arg(tileId).arg(path);
}

CatalogTileRecord tarvikCatalogTileRecord(const CatalogTerrainPipelineOptions& options, const fs::path& source,
                                          std::uint64_t index, std::uint64_t tileId,
                                          const CatalogPipelineTileResult& result, const CatalogTileOutcome& outcome)
{
    CatalogTileRecord record;
    // A tile that failed lists neither products nor missing files, so its absent outputs aren't
    // reported one by one.
    if (result.ok) {
        for (const fs::path& output : catalog_tile_outputs(options, source, index)) {
            if (onDisk(output))
                record.products << tarvikQtPath(output);
            else
                record.missing << tarvikQtPath(output);
        }
        // Plug-in outputs are listed as reported, without the disk check.
        for (const fs::path& output : result.steps.plugin_outputs)
            record.products << tarvikQtPath(output);
    }
    if (!outcome.manifestRow)
        return record;
    // A tile raster or tree table is named only when it is on disk.
    const auto named = [](bool asked, const fs::path& file) {
        return asked && onDisk(file) ? QString::fromStdString(file.filename().string()) : QString();
    };
    record.manifestRow =
        tarvikCatalogOutcomeRow(tileId, outcome, named(options.keep_dtm_tiles, catalog_dtm_tile_path(options, source)),
                                named(options.chm, catalog_chm_tile_path(options, source)),
                                named(options.trees, catalog_tree_table_tile_path(options, source)));
    return record;
}

CatalogTileRecorder::CatalogTileRecorder(fs::path manifest, std::shared_ptr<const CatalogTileRasterLedger> ledger)
    : manifest_(std::move(manifest)), ledger_(std::move(ledger))
{
}

void CatalogTileRecorder::advance(const std::vector<bool>& settled, bool loopEnded,
                                  const std::function<CatalogTileRecord(std::size_t)>& record)
{
    // Settled flags of true, false, true record the first tile only; the third waits until the
    // second has settled.
    while (next_ < settled.size() && settled[next_]) {
        if (!loopEnded && ledger_) {
            const CatalogTileRasters rasters = ledger_->tile(next_);
            // Returning leaves next_ in place, so a later call tries the same tile again.
            if (!rasters.done() || !rasters.failed.empty())
                return;
        }
        const CatalogTileRecord made = record(next_);
        // After the first failed append no further rows are written and the first error is kept,
        // but tiles are still recorded and next_ still moves on.
        if (!made.manifestRow.isEmpty() && error_.isEmpty()) {
            std::ofstream manifest(manifest_, std::ios::binary | std::ios::app);
            manifest << made.manifestRow.toStdString() << "\n";
            // Flushed before the check, so that a failed write shows in the stream's state here
            // and not unseen when it closes.
            manifest.flush();
            if (!manifest)
                error_ = QStringLiteral("the row of tile %1 could not be appended to %2")
                             .arg(next_ + 1)
                             .arg(QString::fromStdString(manifest_.string()));
        }
        ++next_;
    }
}

} // namespace tarvik
