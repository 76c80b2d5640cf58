/*
 * Downloads one plan tile to its own LAZ file. downloadUsgsEptTile turns the tile into an
 * EptDownloadJob: its box in the plan CRS, the same box in the dataset's CRS for picking octree
 * cells, the cell list and the folders. Where the plan expects newer data over the tile,
 * usgs3depNewerCover first fetches coarse points of those datasets and marks them in a grid, which
 * either skips the tile or joins the job as a mask. Outcomes travel as text in the error string,
 * and usgs3depIsNoPointsOutcome sorts empty tiles from failures by that text.
 */
#include "download/usgs3dep_tile_download.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "download/ept_download.h"
#include "download/ept_index.h"
#include "download/usgs3dep_plan.h"
#include "pointcloud/las/las_reader.h"

namespace tarvik {
namespace {

using Box = std::array<double, 4>;

const QString cancelledText = QStringLiteral("cancelled; the cells already downloaded are kept to continue later");

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

QString eptBase(const Usgs3depPlanSource& source)
{
    // Keeps the trailing slash, so ".../X/ept.json" gives ".../X/" and file names can be appended
    // directly.
    return source.tile.url.left(source.tile.url.lastIndexOf(QLatin1Char('/')) + 1);
}

// A box in the dataset's CRS with a margin of 1 % plus one unit per side.
bool datasetBoxOf(const Box& box, const QString& fromCrs, const QString& toCrs, Box& out)
{
    if (!transformBoundsSampled(box, fromCrs, toCrs, out))
        return false;
    // A box 500 units wide gains 500 * 0.01 + 1 = 6 units on its left and on its right.
    // usgs3depPruneCellCache repeats this sum, so the two must change together.
    const double dx = (out[2] - out[0]) * 0.01 + 1.0, dy = (out[3] - out[1]) * 0.01 + 1.0;
    out = {out[0] - dx, out[1] - dy, out[2] + dx, out[3] + dy};
    return true;
}

double tileLatitude(const Usgs3depPlan& plan, const Usgs3depPlanTile& tile)
{
    // The tile outline is in degrees, so the mean of its corner y values serves as the latitude
    // for depthForSpacing. Without an outline the middle of the plan area stands in.
    if (tile.outline.empty())
        return (plan.area[1] + plan.area[3]) / 2.0;
    double sum = 0.0;
    for (const QPointF& corner : tile.outline)
        sum += corner.y();
    return sum / static_cast<double>(tile.outline.size());
}

// The folder `name` of a dataset inside the plan's download folder; empty
// when the remote project name would lead outside it.
QString datasetSubfolder(const Usgs3depPlan& plan, const Usgs3depPlanSource& source, const QString& name)
{
    const QString project = usgs3depSafeName(source.tile.project, QStringLiteral("dataset"));
    const QString path = QDir(QDir(plan.folder).filePath(project)).filePath(name);
    // A second check behind the cleaned name. Both callers treat the empty result as an error and
    // stop before anything is written.
    return usgs3depPathInside(plan.folder, path) ? path : QString();
}

} // namespace

bool usgs3depIsNoPointsOutcome(const QString& text)
{
    // The two reasons are compared whole, the third by its beginning. Rewording one of these texts
    // on one side alone would turn an empty tile into a failed one.
    return text == usgs3depNoPointsReason || text == usgs3depNewerCoverReason ||
           text.startsWith(QStringLiteral("The dataset has no points"));
}

// Works through the datasets listed in source.newer one at a time: finds their cells over the box,
// downloads them at a coarse depth into a temporary LAZ file, and marks the 4 m cell of each
// point. All of them share one grid, so the mask is the union of the newer data. A dataset without
// points here is skipped, while a read error ends the call with false.
bool usgs3depNewerCover(QNetworkAccessManager& manager, const Usgs3depPlan& plan, const Usgs3depPlanTile& tile,
                        const Usgs3depPlanSource& source, const Box& box, std::shared_ptr<EptMask>& mask,
                        QString* error, const std::function<bool()>& cancelled,
                        const std::function<void(double, const QString&)>& progress)
{
    mask.reset();
    const auto report = [&](const QString& text) {
        if (progress)
            progress(-1.0, text);
    };
    auto grid = std::make_shared<EptMask>();
    // The grid reaches 8 units, two cells, beyond the box, so a newer point just outside it can
    // still grow into the box below. The same 8 units are used for job.outputBox and must stay
    // equal.
    grid->x0 = box[0] - 8.0;
    grid->y0 = box[1] - 8.0;
    grid->cell = 4.0;
    // The extra cell takes points lying exactly on the upper edge. For a box 1000 wide the grid
    // spans 1016, giving 254 + 1 = 255 columns, and the edge point falls in column 254.
    grid->nx = static_cast<int>(std::ceil((box[2] + 8.0 - grid->x0) * 0.25)) + 1;
    grid->ny = static_cast<int>(std::ceil((box[3] + 8.0 - grid->y0) / 4.0)) + 1;
    grid->bits.assign(static_cast<std::size_t>(grid->nx) * static_cast<std::size_t>(grid->ny), 0);
    const double latitude = tileLatitude(plan, tile);
    bool found = false;

    for (int index : source.newer) {
        if (index < 0 || index >= static_cast<int>(plan.sources.size()))
            continue;
        const Usgs3depPlanSource& newer = plan.sources[static_cast<std::size_t>(index)];
        const QString& title = newer.tile.title;
        report(QStringLiteral("%1: reading where the newer %2 has points...").arg(tile.name, title));

        EptDownloadJob job;
        job.baseUrl = eptBase(newer);
        job.name = tile.name + QStringLiteral(" (") + title + QLatin1Char(')');
        job.outputCrs = plan.crs;
        job.outputBox = {box[0] - 8.0, box[1] - 8.0, box[2] + 8.0, box[3] + 8.0};
        job.meta = newer.meta;
        if (!datasetBoxOf(job.outputBox, plan.crs, newer.meta.srs, job.datasetBox))
            continue;
        // A spacing of 2 m is enough to fill 4 m cells, with about four points in each, and it
        // needs far fewer octree cells than full density.
        const int depth = newer.meta.depthForSpacing(2.0, latitude);
        double estimate = 0.0;
        QString cellsError;
        const bool listed = eptCells(manager, job.baseUrl, job.meta, job.datasetBox, depth, job.cells, estimate,
                                     &cellsError, cancelled, [&](int pages, quint64 cells) {
                                         report(QStringLiteral("%1: reading where the newer %2 has points - %3 "
                                                               "index page(s), %4 cell(s)")
                                                    .arg(tile.name, title, QString::number(pages),
                                                         QString::number(cells)));
                                     });
        // The callback may be empty, so it is tested before it is called. A cancelled run gets its
        // own text instead of being reported as a read error.
        if (!listed)
            return fail(error, cancelled && cancelled()
                                   ? cancelledText
                                   : QStringLiteral("the newer data over the tile could not be read: ") + cellsError);
        if (job.cells.empty())
            continue;
        eptChooseDepth(job.meta, job.datasetBox, 2.0, latitude, job.cells, estimate);
        // Kept apart from .ept_cells, because this folder is removed after use while the tile's
        // own cells are kept for later runs.
        job.cellsFolder = datasetSubfolder(plan, newer, QStringLiteral(".ept_cover"));
        if (job.cellsFolder.isEmpty())
            return fail(error, QStringLiteral("the newer data over the tile could not be read: the dataset name "
                                              "\"%1\" cannot be used as a folder name")
                                   .arg(newer.tile.project));
        job.outputFile = QDir(job.cellsFolder).filePath(tile.name + QStringLiteral("_cover.laz"));

        quint64 written = 0, already = 0;
        QString downloadError;
        // The fraction of this side download is dropped and 0 is passed on, so that the tile's own
        // progress does not advance yet.
        const bool downloaded = downloadEptCellsToLaz(job, written, already, &downloadError, cancelled,
                                                      [&](double, const QString& text) {
                                                          if (progress)
                                                              progress(0.0, text);
                                                      });
        if (!downloaded) {
            // No points from this dataset says nothing about the others, so the loop goes on to
            // the next one.
            if (usgs3depIsNoPointsOutcome(downloadError))
                continue;
            return fail(error, cancelled && cancelled()
                                   ? downloadError
                                   : QStringLiteral("the newer data over the tile could not be read: ") +
                                         downloadError);
        }

        las::LasReader reader;
        if (reader.open_reader(std::filesystem::path(job.outputFile.toStdString()))) {
            const las::LasHeader& header = reader.header();
            const std::uint64_t count = reader.point_count();
            for (std::uint64_t i = 0; i < count && reader.read_point(); ++i) {
                const las::LasPoint& p = reader.point();
                // LAS stores coordinates as scaled integers: 50000 with scale 0.01 and offset
                // 600000 is 600500.
                const double x = p.x * header.scale_x + header.offset_x;
                const double y = p.y * header.scale_y + header.offset_y;
                // Rounding down rather than cutting off sends a point just left of the grid to -1,
                // not to 0. The range test runs on the doubles, before the casts to an unsigned
                // type.
                const double cx = std::floor((x - grid->x0) / 4.0), cy = std::floor((y - grid->y0) / 4.0);
                if (cx < 0 || cy < 0 || cx >= grid->nx || cy >= grid->ny)
                    continue;
                // Rows follow each other from y0 upward: with 255 columns, column 3 of row 2 is
                // entry 2 * 255 + 3 = 513.
                grid->bits[static_cast<std::size_t>(cy) * grid->nx + static_cast<std::size_t>(cx)] = 1;
                found = true;
            }
            reader.close_reader();
        }
        // The points now live in the grid, so the cover cells and file can go. The reader is
        // closed first, since some systems refuse to delete an open file.
        QDir(job.cellsFolder).removeRecursively();
    }

    // Leaves mask null, which tells the caller to download the tile unmasked.
    if (!found)
        return true;
    // One cell more on every side, so that points at the rim of the newer
    // data are not doubled by the older ones.
    std::vector<unsigned char> grown(grid->bits.size(), 0);
    // The result goes into a second array. Growing in place would let cells marked a moment ago
    // grow again and spread the mask across the grid.
    for (int y = 0; y < grid->ny; ++y) {
        for (int x = 0; x < grid->nx; ++x) {
            if (!grid->bits[static_cast<std::size_t>(y) * grid->nx + x])
                continue;
            for (int v = std::max(0, y - 1); v <= std::min(grid->ny - 1, y + 1); ++v)
                for (int u = std::max(0, x - 1); u <= std::min(grid->nx - 1, x + 1); ++u)
                    grown[static_cast<std::size_t>(v) * grid->nx + u] = 1;
        }
    }
    grid->bits = std::move(grown);
    mask = std::move(grid);
    return true;
}

bool downloadUsgsEptTile(QNetworkAccessManager& manager, Usgs3depPlan& plan, std::size_t index,
                         const std::function<void(const QString&)>& appendLog, QString* error,
                         const std::function<bool()>& cancelled,
                         const std::function<void(double, const QString&)>& progress)
{
    if (index >= plan.tiles.size())
        return fail(error, QStringLiteral("no such tile"));
    // Tile and source are copied, because the plan can change while callbacks run during the
    // download. For the same reason the index and name are checked again before the point count is
    // stored.
    const Usgs3depPlanTile tile = plan.tiles[index];
    if (tile.source < 0 || tile.source >= static_cast<int>(plan.sources.size()))
        return fail(error, QStringLiteral("no such dataset"));
    const Usgs3depPlanSource source = plan.sources[static_cast<std::size_t>(tile.source)];
    const auto report = [&](const QString& text) {
        if (progress)
            progress(-1.0, text);
    };

    EptDownloadJob job;
    job.baseUrl = eptBase(source);
    job.name = tile.name;
    job.outputCrs = plan.crs;
    job.halfOpen = true;
    job.polygons = plan.planPolygons;
    job.meta = source.meta;
    const double b = plan.buffer;
    // The buffer widens the tile but stops at the area's box. A tile from 0 to 1000 with a buffer
    // of 50, in an area starting at 0, covers 0 to 1050.
    job.outputBox = {std::max(plan.areaBox[0], tile.minX - b), std::max(plan.areaBox[1], tile.minY - b),
                     std::min(plan.areaBox[2], tile.maxX + b), std::min(plan.areaBox[3], tile.maxY + b)};
    if (!datasetBoxOf(job.outputBox, plan.crs, source.meta.srs, job.datasetBox))
        return fail(error, QStringLiteral("The tile cannot be expressed in the dataset's CRS."));

    // When the source already carries a cell list, the tile picks its cells from it without
    // reading the index again. Cells that merely touch the box share no area and are left out.
    if (!source.cells.empty()) {
        for (const auto& cell : source.cells) {
            if (boundsOverlapArea(eptKeyBounds(source.meta, cell.first), job.datasetBox) > 0.0)
                job.cells.push_back(cell);
        }
    } else {
        const QString& title = source.tile.title;
        report(QStringLiteral("%1: reading the index of %2...").arg(tile.name, title));
        const double latitude = tileLatitude(plan, tile);
        const int depth = source.meta.depthForSpacing(plan.spacing, latitude);
        double estimate = 0.0;
        QString cellsError;
        const bool listed = eptCells(
            manager, job.baseUrl, job.meta, job.datasetBox, depth, job.cells, estimate, &cellsError, cancelled,
            [&](int pages, quint64 cells) {
                report(QStringLiteral("%1: reading the index of %2 - %3 page(s) read, %4 cell(s) of points found")
                           .arg(tile.name, title, QString::number(pages), QString::number(cells)));
            });
        if (!listed)
            return fail(error, cancelled && cancelled() ? cancelledText : cellsError);
        if (!job.cells.empty())
            eptChooseDepth(job.meta, job.datasetBox, plan.spacing, latitude, job.cells, estimate);
    }

    // A planned share of 0 spares the tile the whole reading of newer data.
    if (tile.newerShare > 0.0 && !source.newer.empty()) {
        std::shared_ptr<EptMask> mask;
        QString coverError;
        if (!usgs3depNewerCover(manager, plan, tile, source, job.outputBox, mask, &coverError, cancelled, progress))
            return fail(error, coverError);
        if (mask) {
            const Box& o = job.outputBox;
            long long inside = 0, covered = 0;
            // Samples the centres of 4 m squares: a box of 1000 by 1000 gives 250 * 250 = 62,500
            // samples. Those outside the area's polygons do not count, so the share refers to the
            // part that would be downloaded.
            for (double y = o[1] + 2.0; y < o[3]; y += 4.0) {
                for (double x = o[0] + 2.0; x < o[2]; x += 4.0) {
                    if (!polygonsContain(plan.planPolygons, x, y))
                        continue;
                    ++inside;
                    if (mask->covers(x, y))
                        ++covered;
                }
            }
            // With 62,500 samples inside, 60,625 covered ones are enough to skip the tile. The
            // test for inside also prevents a division by zero in the log text.
            if (inside > 0 && static_cast<double>(covered) >= 0.97 * static_cast<double>(inside)) {
                if (appendLog)
                    appendLog(QStringLiteral("USGS 3DEP (AWS) tile: %1 | %2% of it has newer data, so it is not "
                                             "downloaded")
                                  .arg(tile.name, QString::number(100.0 * covered / inside, 'f', 1)));
                // Returned as an error although nothing went wrong; usgs3depIsNoPointsOutcome
                // recognises this exact text.
                return fail(error, usgs3depNewerCoverReason);
            }
            // Newer data cover just part of the tile, so the mask goes with the job and the older
            // points under it give way.
            job.mask = mask;
        }
    }

    job.cellsFolder = datasetSubfolder(plan, source, QStringLiteral(".ept_cells"));
    // The tile's file comes from the plan, not from datasetSubfolder, so it needs its own check
    // against the download folder.
    if (job.cellsFolder.isEmpty() || !usgs3depPathInside(plan.folder, tile.file))
        return fail(error, QStringLiteral("The dataset name \"%1\" cannot be used as a folder name.")
                               .arg(source.tile.project));
    job.outputFile = tile.file;

    quint64 written = 0, already = 0;
    // The callee fills error itself, possibly with a no-points text, so it is passed on unchanged.
    if (!downloadEptCellsToLaz(job, written, already, error, cancelled, progress))
        return false;
    if (index < plan.tiles.size() && plan.tiles[index].name == tile.name)
        plan.tiles[index].points = static_cast<qint64>(written);
    if (appendLog) {
        // The percentage is the plan's estimate, not the share counted above: 0.256 reads as 26%.
        const QString newer = job.mask ? QStringLiteral(" | %1% given way to newer data")
                                             .arg(static_cast<long long>(std::llround(100.0 * tile.newerShare)))
                                       : QString();
        appendLog(QStringLiteral("USGS 3DEP (AWS) tile: %1 | %2 points | %3 cells (%4 already downloaded)%5 | %6")
                      .arg(tile.name, QString::number(written), QString::number(job.cells.size()),
                           QString::number(already), newer, QDir::toNativeSeparators(tile.file)));
    }
    return true;
}

} // namespace tarvik
