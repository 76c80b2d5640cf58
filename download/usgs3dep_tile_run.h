#pragma once
// A tiled 3DEP download run: the ticked, unfinished tiles of the plan one per
// step from the event loop, each downloaded by the caller's tile function;
// the area marker and a summary written into each dataset's tile folder at
// the start; ".empty" markers for tiles without points; at the end the tile
// index, the cell caches of finished datasets removed and a summary line.
// The plan's tile states are the run's memory: a rerun queues only what is
// neither done nor empty.

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>

#include "download/usgs3dep_records.h"

class QObject;

namespace tarvik {

struct Usgs3depTileRunHooks {
    // Downloads plan tile `index` (the main window's downloadUsgsEptTile).
    std::function<bool(std::size_t index, QString* error, const std::function<bool()>& cancelled,
                       const std::function<void(double, const QString&)>& progress)>
        downloadTile;
    std::function<void()> pruneCells;
    std::function<bool(QString* firstPath, QString* error)> writeTileIndex;
    std::function<void(const QString&)> status;
    // 0 ... 1000, or -1 for a busy bar.
    std::function<void(int)> progressBar;
    std::function<void(const QString&)> log;
    // A tile's row changed (state, progress), and the plan's counts.
    std::function<void(std::size_t)> tileChanged;
    std::function<void()> planChanged;
    // Locks and unlocks the window while the run is on.
    std::function<void(bool)> running;
    // The run ended with these tile files (plan order) under this name.
    std::function<void(const QStringList& files, const QString& name)> finished;
};

// The lines of the summary file written beside a dataset's tiles.
QString usgs3depTileRunSummary(const Usgs3depPlan& plan, const Usgs3depPlanSource& source);
// What a tile's ".empty" marker says for the outcome text of its download.
QString usgs3depEmptyMarkerText(const QString& outcome);
// Writes the area marker and the summary into the tile folder of every
// dataset that has tiles; a file that cannot be written is skipped.
void usgs3depWriteTileRunFiles(const Usgs3depPlan& plan);

// Whether two boxes (minX, minY, maxX, maxY) lie more than 200 units apart
// in x or y.
bool usgs3depBoxesFarApart(const std::array<double, 4>& loaded, const std::array<double, 4>& added);
// The box around the headers of the LAS/LAZ files; false when none reads.
bool usgs3depFilesExtent(const QStringList& paths, std::array<double, 4>& box);

class Usgs3depTileRunner : public std::enable_shared_from_this<Usgs3depTileRunner> {
public:
    static std::shared_ptr<Usgs3depTileRunner> create()
    {
        return std::shared_ptr<Usgs3depTileRunner>(new Usgs3depTileRunner);
    }

    // Starts a run over `plan` (which must outlive it). `tickedInPlan` says
    // whether a ticked EPT entry is one of the plan's datasets. False with
    // the status text when there is nothing to start.
    bool start(Usgs3depPlan* plan, bool tickedInPlan, Usgs3depTileRunHooks hooks);
    void cancel() { run.stop = true; }
    bool isRunning() const { return running_; }

    TileRun run;
    double runEstimate = 0.0;

private:
    Usgs3depTileRunner() = default;
    void step();
    void endRun();
    void tileProgress(std::size_t index, std::size_t position, double fraction, const QString& text);

    Usgs3depPlan* plan_ = nullptr;
    Usgs3depTileRunHooks hooks_;
    QElapsedTimer tileTimer_;
    bool busyBar_ = false;
    bool running_ = false;
    // Keeps the zero-delay steps alive while no window owns a context.
    std::unique_ptr<QObject> context_;
};

} // namespace tarvik
