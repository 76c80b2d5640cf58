/*
 * Downloads the tiles of a 3DEP plan one after another, driven by the event loop. start() queues
 * the unfinished tiles, writes the files that go beside them and takes the first step. step()
 * handles one tile, records its outcome in the plan and posts itself again; once the queue is used
 * up or the run is cancelled, endRun() reports the result and removes cell caches. The tile states
 * in the plan are shared by these methods: the queue and the closing counts are both worked out
 * from them. The window's part, including the download itself, goes through the hooks.
 */
#include "download/usgs3dep_tile_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "download/ept_download.h"
#include "download/usgs3dep_plan.h"
#include "download/usgs3dep_tile_download.h"
#include "pointcloud/las_header_cache.h"
#include "runtime/atomic_file.h"

namespace tarvik {
namespace {

bool sourceHasTiles(const Usgs3depPlan& plan, std::size_t source)
{
    return std::any_of(plan.tiles.begin(), plan.tiles.end(),
                       [&](const Usgs3depPlanTile& t) { return t.source == static_cast<int>(source); });
}

// The states set below are 0 waiting, 1 downloading, 2 downloaded, 3 failed and 4 without points.
// A failed or interrupted tile therefore counts as unfinished and is queued again by the next run,
// while 2 and 4 are final.
bool unfinished(const Usgs3depPlanTile& tile)
{
    return tile.selected && tile.status != 2 && tile.status != 4;
}

} // namespace

QString usgs3depTileRunSummary(const Usgs3depPlan& plan, const Usgs3depPlanSource& source)
{
    const auto fixed = [](double v, int decimals) { return QString::number(v, 'f', decimals); };
    // The index comes from pointer arithmetic, so `source` must be a reference to an element of
    // plan.sources. A copy of one would give a meaningless index and a wrong tile count.
    const std::size_t index = static_cast<std::size_t>(&source - plan.sources.data());
    const auto tiles = std::count_if(plan.tiles.begin(), plan.tiles.end(),
                                     [&](const Usgs3depPlanTile& t) { return t.source == static_cast<int>(index); });
    QStringList lines;
    lines << QStringLiteral("Dataset: ") + source.tile.title;
    lines << QStringLiteral("Source: ") + source.tile.url;
    if (!plan.areaName.isEmpty())
        lines << QStringLiteral("Area: the polygons of ") + plan.areaName;
    lines << QStringLiteral("Area extent (WGS84): W %1 S %2 E %3 N %4")
                 .arg(fixed(plan.area[0], 6), fixed(plan.area[1], 6), fixed(plan.area[2], 6), fixed(plan.area[3], 6));
    lines << QStringLiteral("Output CRS: ") + plan.crs;
    lines << QStringLiteral("Density: ") + (plan.spacing > 0.0
                                                ? QStringLiteral("reduced, point spacing about %1 m").arg(fixed(plan.spacing, 2))
                                                : QStringLiteral("all points"));
    lines << QStringLiteral("Tiles: %1 squares of %2 m, aligned to multiples of the size; buffer %3 m")
                 .arg(tiles)
                 .arg(fixed(plan.tileSize, 0), fixed(plan.buffer, 0));
    lines << QStringLiteral("Each tile holds the points of its square") +
                 (plan.buffer > 0.0 ? QStringLiteral(" plus the buffer") : QString()) +
                 (plan.planPolygons.empty() ? QString() : QStringLiteral(" inside the polygons")) +
                 QStringLiteral("; a point on the edge between two tiles is in one of them only.");
    lines << QStringLiteral("Tile names: <dataset>_<west>_<south>, the lower-left corner of the square in ") + plan.crs +
                 QStringLiteral(".");
    if (!source.newer.empty())
        lines << QStringLiteral(
            "Where a newer dataset covers part of a tile, its points are kept there and this dataset's are left out.");
    lines << usgs3depDataOriginLine(source.tile.url);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString usgs3depEmptyMarkerText(const QString& outcome)
{
    // The outcome must equal the newer-cover text exactly; anything else gets the second sentence.
    return outcome == usgs3depNewerCoverReason
               ? QStringLiteral("Newer data cover this tile, so this dataset's points are not needed here.\n")
               : QStringLiteral("No point of the dataset falls inside this tile.\n");
}

void usgs3depWriteTileRunFiles(const Usgs3depPlan& plan)
{
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
        const Usgs3depPlanSource& source = plan.sources[i];
        // Datasets without a folder or without tiles are passed over before mkpath, so no empty
        // folders are made for them.
        if (source.tileFolder.isEmpty() || !sourceHasTiles(plan, i))
            continue;
        QDir().mkpath(source.tileFolder);
        const QDir folder(source.tileFolder);
        const QByteArray signature = usgs3depAreaSignature(plan, source).toUtf8();
        // No error text is asked for and the result is dropped: the marker and the summary are
        // extras, and failing to write them must not hold up the run.
        write_file_atomically(folder.filePath(usgs3depAreaMarkerName).toStdString(),
                              std::string_view(signature.constData(), static_cast<std::size_t>(signature.size())),
                              nullptr);
        const QString summaryName =
            usgs3depSafeName(source.tile.project, QStringLiteral("dataset")) + QStringLiteral("_tiles_3DEP_summary.txt");
        QFile summary(folder.filePath(summaryName));
        if (summary.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            summary.write(usgs3depTileRunSummary(plan, source).toUtf8());
    }
}

// One axis with a wide enough gap is sufficient, and the gap must exceed 200. With loaded maxX at
// 1000, an added minX of 1200 is still near and 1201 is far apart. Both boxes must be in the same
// coordinates.
bool usgs3depBoxesFarApart(const std::array<double, 4>& loaded, const std::array<double, 4>& added)
{
    return added[0] > loaded[2] + 200.0 || loaded[0] - 200.0 > added[2] || added[1] > loaded[3] + 200.0 ||
           loaded[1] - 200.0 > added[3];
}

bool usgs3depFilesExtent(const QStringList& paths, std::array<double, 4>& box)
{
    // The box starts inside out so that the first header read replaces all four values. When
    // nothing reads it stays that way, so callers must check the result before using it.
    box = {1e300, 1e300, -1e300, -1e300};
    bool any = false;
    for (const QString& path : paths) {
        LasHeaderInfo info;
        std::string error;
        // An unreadable file is left out of the box and does not end the loop.
        if (!read_las_header_cached(std::filesystem::path(path.toStdString()), info, error))
            continue;
        box = {std::min(box[0], info.min_x), std::min(box[1], info.min_y), std::max(box[2], info.max_x),
               std::max(box[3], info.max_y)};
        any = true;
    }
    return any;
}

bool Usgs3depTileRunner::start(Usgs3depPlan* plan, bool tickedInPlan, Usgs3depTileRunHooks hooks)
{
    // The hooks are stored before the checks so that a refusal can still be shown through the
    // status hook.
    hooks_ = std::move(hooks);
    if (!plan || plan->tiles.empty() || !tickedInPlan) {
        if (hooks_.status)
            hooks_.status(QStringLiteral("No tiles to download: tick the dataset(s), and check the tile size."));
        return false;
    }
    plan_ = plan;
    run.restart();
    runEstimate = 0.0;
    for (std::size_t i = 0; i < plan_->tiles.size(); ++i) {
        Usgs3depPlanTile& tile = plan_->tiles[i];
        if (!unfinished(tile))
            continue;
        // Clears the failed state an earlier run may have left, so the table shows the tile as
        // waiting again. The queue holds indices into plan_->tiles, which means the tiles must not
        // be reordered during the run.
        tile.status = 0;
        tile.progress = 0.0;
        run.queue.push_back(i);
        runEstimate += tile.estimatedPoints;
    }
    usgs3depWriteTileRunFiles(*plan_);
    running_ = true;
    busyBar_ = false;
    if (!context_)
        context_ = std::make_unique<QObject>();
    if (hooks_.running)
        hooks_.running(true);
    if (hooks_.progressBar)
        hooks_.progressBar(0);
    QStringList names;
    for (const Usgs3depPlanSource& source : plan_->sources)
        names << source.tile.title;
    if (hooks_.log)
        hooks_.log(QStringLiteral("USGS 3DEP tiles: %1 tile(s) of %2 m to download from %3, about %4 million points, "
                                  "into %5")
                       .arg(run.queue.size())
                       .arg(QString::number(plan_->tileSize, 'f', 0), names.join(QStringLiteral(", ")),
                            QString::number(runEstimate / 1e6, 'f', 1), QDir::toNativeSeparators(plan_->folder)));
    // The first tile is handled inside this call, so hooks fire before start() returns. If nothing
    // was unfinished, the queue is empty and this step goes straight to endRun(), yet the result
    // is still true.
    step();
    return true;
}

void Usgs3depTileRunner::tileProgress(std::size_t index, std::size_t position, double fraction, const QString& text)
{
    // At least 1, so the divisions below are defined for an empty queue.
    const double n = static_cast<double>(std::max<std::size_t>(run.queue.size(), 1));
    double c = 0.0;
    // A negative fraction means the amount is unknown. The busy bar is requested once, not on each
    // call, until a real fraction clears the flag.
    if (fraction < 0.0) {
        if (!busyBar_ && hooks_.progressBar)
            hooks_.progressBar(-1);
        busyBar_ = true;
    } else {
        busyBar_ = false;
        c = std::clamp(fraction, 0.0, 1.0);
        if (index < plan_->tiles.size())
            plan_->tiles[index].progress = c;
        // The bar covers the whole run, with each tile given an equal share. Halfway through the
        // third of four tiles, position is 2 and c is 0.5, so the value is 2.5 * 1000 / 4 = 625.
        if (hooks_.progressBar)
            hooks_.progressBar(static_cast<int>((static_cast<double>(position) + c) * 1000.0 / n));
    }
    if (hooks_.status)
        hooks_.status(QStringLiteral("Tile %1 of %2 - %3 | %4")
                          .arg(position + 1)
                          .arg(run.queue.size())
                          .arg(text, usgs3depElapsedText(run.clock.elapsed() / 1000.0,
                                                         (static_cast<double>(position) + c) / n)));
    // Row updates are held to about one per 300 ms, as the progress callback may come far more
    // often than the table needs redrawing.
    if (tileTimer_.elapsed() > 300) {
        tileTimer_.restart();
        if (hooks_.tileChanged)
            hooks_.tileChanged(index);
    }
}

void Usgs3depTileRunner::step()
{
    if (!running_)
        return;
    // A busy bar left by the last tile's listing becomes a bar again, at the
    // run's position rather than back at zero.
    if (busyBar_ && hooks_.progressBar) {
        const double n = static_cast<double>(std::max<std::size_t>(run.queue.size(), 1));
        hooks_.progressBar(static_cast<int>(static_cast<double>(std::min<std::size_t>(run.next, run.queue.size())) *
                                            1000.0 / n));
        busyBar_ = false;
    }
    // Tiles unticked since they were queued are passed over here. They still count in the queue
    // size, so the bar and "Tile x of y" jump ahead.
    while (!run.stop && run.next < run.queue.size()) {
        const quint64 t = run.queue[run.next];
        if (t < plan_->tiles.size() && plan_->tiles[static_cast<std::size_t>(t)].selected)
            break;
        ++run.next;
    }
    if (run.stop || run.next >= run.queue.size()) {
        endRun();
        return;
    }
    const std::size_t t = static_cast<std::size_t>(run.queue[run.next]);
    const std::size_t position = static_cast<std::size_t>(run.next);
    plan_->tiles[t].status = 1;
    plan_->tiles[t].progress = 0.0;
    if (hooks_.tileChanged)
        hooks_.tileChanged(t);
    tileTimer_.start();
    QString error;
    // The call lasts until the tile is finished. cancel() only sets run.stop, which the download
    // sees when it asks through the callback. Without a download hook the tile ends as failed.
    const bool ok = hooks_.downloadTile &&
                    hooks_.downloadTile(
                        t, &error, [this] { return run.stop; },
                        [this, t, position](double fraction, const QString& text) {
                            tileProgress(t, position, fraction, text);
                        });
    // The bound is checked again and the reference taken only now, because the hook runs outside
    // code that could change the tile list; a reference from before the call might dangle.
    if (t < plan_->tiles.size()) {
        Usgs3depPlanTile& tile = plan_->tiles[t];
        // Success is tested before run.stop, so a tile that was completed just as the run was
        // cancelled still counts as downloaded.
        if (ok) {
            tile.status = 2;
            tile.progress = 1.0;
            ++run.done;
            // Comes after the state is set to 2, so the pruning no longer sees this tile as one
            // that needs its cells.
            if (hooks_.pruneCells)
                hooks_.pruneCells();
        } else if (run.stop) {
            // A cancelled tile goes back to waiting and is not counted as a failure. The next run
            // queues it again.
            tile.status = 0;
            tile.progress = 0.0;
        } else if (usgs3depIsNoPointsOutcome(error)) {
            // Having no points is a final result, not an error. State 4 keeps the tile out of
            // later queues, and the marker beside the tile's path explains why there is no tile
            // file.
            tile.status = 4;
            tile.progress = 1.0;
            ++run.empty;
            const QByteArray text = usgs3depEmptyMarkerText(error).toUtf8();
            write_file_atomically((tile.file + QStringLiteral(".empty")).toStdString(),
                                  std::string_view(text.constData(), static_cast<std::size_t>(text.size())), nullptr);
        } else {
            // One failed tile does not end the run; its name and reason are kept for the closing
            // log line.
            tile.status = 3;
            tile.progress = 0.0;
            ++run.failed;
            run.failures.append(tile.name + QStringLiteral(" (") + error + QLatin1Char(')'));
        }
        if (hooks_.tileChanged)
            hooks_.tileChanged(t);
    }
    if (hooks_.planChanged)
        hooks_.planChanged();
    ++run.next;
    // The posted step holds a shared pointer, so the runner outlives its owner's pointer until
    // that step has run. This needs an object owned by a shared_ptr, which create() provides.
    auto self = shared_from_this();
    // Going back to the event loop between tiles lets the window handle input and keeps step()
    // from calling itself ever deeper.
    QTimer::singleShot(0, context_.get(), [self] { self->step(); });
}

void Usgs3depTileRunner::endRun()
{
    running_ = false;
    if (hooks_.running)
        hooks_.running(false);
    QStringList files;
    qint64 points = 0;
    int missing = 0;
    // Counts over the whole plan, not just this run. After a rerun that fetched 3 tiles, the file
    // list also holds those finished earlier, while run.done stays 3.
    for (const Usgs3depPlanTile& tile : plan_->tiles) {
        if (tile.status == 2) {
            files << tile.file;
            if (tile.points >= 1)
                points += tile.points;
        }
        if (unfinished(tile))
            ++missing;
    }
    QString indexPath, indexError;
    if (hooks_.writeTileIndex)
        hooks_.writeTileIndex(&indexPath, &indexError);
    // A dataset whose selected tiles are all finished needs its cells no more.
    for (std::size_t i = 0; i < plan_->sources.size(); ++i) {
        // A dataset with no ticked tile has nothing open either, so its cells are removed as well.
        const bool open = std::any_of(plan_->tiles.begin(), plan_->tiles.end(), [&](const Usgs3depPlanTile& tile) {
            return tile.source == static_cast<int>(i) && unfinished(tile);
        });
        if (open)
            continue;
        const QString datasetFolder = QDir(plan_->folder).filePath(
            usgs3depSafeName(plan_->sources[i].tile.project, QStringLiteral("dataset")));
        const QString cells = QDir(datasetFolder).filePath(QStringLiteral(".ept_cells"));
        // The checks guard a recursive delete. With an empty plan folder the path would be
        // relative to the working directory, and the cell folder must lie inside the plan's
        // folder.
        if (!plan_->folder.isEmpty() && usgs3depPathInside(plan_->folder, cells) && QFileInfo(cells).isDir())
            QDir(cells).removeRecursively();
    }
    QString text = QStringLiteral("%1 tile(s) downloaded").arg(run.done);
    if (run.empty > 0)
        text += QStringLiteral(", %1 without points").arg(run.empty);
    if (run.failed > 0)
        text += QStringLiteral(", %1 failed").arg(run.failed);
    if (run.stop)
        text += QStringLiteral(" - cancelled; the finished tiles are kept, and Download selected fetches only the %1 "
                               "missing tile(s)")
                    .arg(missing);
    text += QStringLiteral("; the folder(s) hold %1 tile file(s), %2 million points, and the tile index %3.")
                .arg(files.size())
                .arg(QString::number(static_cast<double>(points) / 1e6, 'f', 2), QFileInfo(indexPath).fileName());
    // Offered only when no ticked tile is left over; failed tiles count as missing too.
    if (missing == 0)
        text += QStringLiteral(" Open them in Catalog with \"Use the source files as tiles\".");
    if (hooks_.status)
        hooks_.status(text);
    if (hooks_.log)
        hooks_.log(QStringLiteral("USGS 3DEP tiles: ") + text +
                   (run.failures.isEmpty() ? QString() : QStringLiteral(" | ") + run.failures.join(QStringLiteral("; "))));
    if (missing == 0 && hooks_.progressBar)
        hooks_.progressBar(1000);
    const QString name = plan_->sources.size() == 1
                             ? QStringLiteral("USGS 3DEP ") + plan_->sources.front().tile.title + QStringLiteral(" tiles")
                             : QStringLiteral("USGS 3DEP tiles");
    // Called after a cancelled or partly failed run as well, so the list may be short or empty.
    if (hooks_.finished)
        hooks_.finished(files, name);
    if (hooks_.planChanged)
        hooks_.planChanged();
}

} // namespace tarvik
