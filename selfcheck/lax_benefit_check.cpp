/*
 * Weighs the cost of building spatial indexes against the time they save on tiled reading. Eight
 * sources are indexed twice from scratch, serially and in parallel, then the remaining sources are
 * indexed so that the indexed pass finds an index beside every source that could get one. The
 * header extents span a 500 m grid, which is read three times: once to warm the disk cache, once
 * without and once with the indexes. Timings flow into the log as information, while the speed-up
 * of parallel building and equal point counts are what can fail the run.
 */
#include "selfcheck/lax_benefit_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "pointcloud/las_header_cache.h"
#include "pointcloud/lax_index.h"
#include "pointcloud/source_index_place.h"
#include "pointcloud/spatial_las_reader.h"
#include "project/project_paths.h"
#include "selfcheck/support/check_inputs.h"
#include "selfcheck/support/check_result_log.h"
#include "window/parallel_lax_indexes.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// Lengths are in the units of the source coordinates. With the buffer on both sides a tile reads
// 550 x 550.
constexpr double kTileSize = 500.0;
constexpr double kTileBuffer = 25.0;

// The extent comes from the file header, so sources can be matched to tiles without opening them.
struct SourceRectangle {
    fs::path path;
    double minX, minY, maxX, maxY;
};

struct ReadPass {
    double seconds = 0.0;
    std::uint64_t points = 0;
    int partialReads = 0;
};

QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

void removeSidecars(const std::vector<fs::path>& sources)
{
    // A sidecar that does not exist is no error here, and a failed removal is passed over as well.
    for (const fs::path& source : sources) {
        std::error_code ignored;
        fs::remove(lax_path(source), ignored);
    }
}

// Every buffered tile of the grid read from the sources it meets, with or
// without their .lax; one tile's points are held at a time.
ReadPass readEveryTile(const std::vector<SourceRectangle>& sources, double x0, double y0, double maxX, double maxY,
                       bool useIndex)
{
    ReadPass pass;
    QElapsedTimer timer;
    timer.start();
    std::vector<Point> tile;
    // The loops start on a grid line and run while the tile's lower edge lies below the maximum.
    // With x0 = 1000 and maxX = 2300 the columns start at 1000, 1500 and 2000.
    for (double y = y0; y < maxY; y += kTileSize)
        for (double x = x0; x < maxX; x += kTileSize) {
            const double tMinX = x - kTileBuffer, tMinY = y - kTileBuffer;
            const double tMaxX = x + kTileSize + kTileBuffer, tMaxY = y + kTileSize + kTileBuffer;
            for (const SourceRectangle& source : sources) {
                // Rectangles that merely touch are kept, so a point on a shared edge is not lost.
                if (tMinX > source.maxX || source.minX > tMaxX || tMinY > source.maxY || source.minY > tMaxY)
                    continue;
                // A source wholly inside the buffered tile has to be read completely anyway, so it
                // is not counted among the reads an index can shorten.
                const bool inside = source.minX >= tMinX && source.maxX <= tMaxX && source.minY >= tMinY &&
                                    source.maxY <= tMaxY;
                if (!inside)
                    ++pass.partialReads;
                SpatialLasReader reader;
                std::string error;
                // No index of the program's own: without the .lax the read
                // scans the whole file.
                if (!reader.open(source.path, nullptr, error))
                    continue;
                // Both measured passes use the same options except use_index; changing another one
                // for a single pass would make the comparison worthless.
                LaxRectangleReadOptions options;
                options.min_x = tMinX;
                options.min_y = tMinY;
                options.max_x = tMaxX;
                options.max_y = tMaxY;
                options.attribute_bits = 23;
                options.point_budget = 0;
                options.use_index = useIndex;
                options.clip = true;
                options.transform = false;
                reader.read_rect(options, tile, false, error);
            }
            // Points in the buffers are counted again in the neighbouring tiles, so the sum
            // exceeds the number of points in the files. That does not matter, since both passes
            // count alike.
            pass.points += tile.size();
            QCoreApplication::processEvents();
            tile.clear();
        }
    pass.seconds = static_cast<double>(timer.elapsed()) / 1000.0;
    return pass;
}

} // namespace

bool tarvikRunLaxBenefitCheck(TarvikMainWindow& window, const QString& sourceFolder, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("lax_benefit_check.txt"));
    // What this check measures is the .lax index beside each source, where
    // the format keeps it: the redirect of a check's indexes is lifted here.
    const SourceIndexRedirect indexesBeside({}, {});

    std::vector<fs::path> sources;
    for (const QString& file : tarvikCheckCloudFiles(sourceFolder))
        sources.push_back(tarvikFsPath(file));
    // The timing below takes a fixed slice of eight files, so a smaller folder must end the run
    // here.
    log.record(sources.size() >= 8, QStringLiteral("%1 source files").arg(sources.size()));
    if (sources.size() < 8)
        return log.passed();

    const std::vector<fs::path> timing(sources.begin(), sources.begin() + 8);
    QString error;
    int built = 0;
    // The sidecars are removed before each of the two timed builds; otherwise the second one would
    // find the work already done and look faster than it is.
    removeSidecars(timing);
    QElapsedTimer timer;
    timer.start();
    const bool builtOne = tarvikEnsureLaxIndexesParallel(window, timing, nullptr, &error, &built, 1);
    const double serial = static_cast<double>(timer.elapsed()) / 1000.0;
    removeSidecars(timing);
    timer.restart();
    const bool builtParallel = tarvikEnsureLaxIndexesParallel(window, timing, nullptr, &error, &built, 0);
    const double parallel = static_cast<double>(timer.elapsed()) / 1000.0;
    // One thread is left over and eight is the upper limit: 4 threads give 3 jobs, 16 give 8, and
    // 1 or 2 give 1. The number is used in the log texts alone.
    int jobs = std::min(QThread::idealThreadCount() - 1, 8);
    if (jobs < 2)
        jobs = 1;
    log.record(builtOne && builtParallel && serial > parallel,
               QStringLiteral("building 8 .lax indexes takes %1 s one at a time and %2 s %3 at a time (%4x faster)")
                   .arg(fixed(serial, 1), fixed(parallel, 1))
                   .arg(jobs)
                   .arg(fixed(serial / std::max(parallel, 0.001), 1)));

    // Besides the files after the first eight, this picks up any whose index did not come out
    // valid.
    std::vector<fs::path> missing;
    for (const fs::path& source : sources)
        if (!check_lax_sidecar(source))
            missing.push_back(source);
    timer.restart();
    tarvikEnsureLaxIndexesParallel(window, missing, nullptr, &error, &built, 0);
    log.info(QStringLiteral("the other %1 indexes built in %2 s; one index costs about %3 s of one core")
                 .arg(missing.size())
                 .arg(fixed(static_cast<double>(timer.elapsed()) / 1000.0, 1), fixed(serial / 8.0, 1)));

    std::vector<SourceRectangle> rectangles;
    // The limits start inverted so that the first header replaces them. If no header can be read
    // they stay inverted, the tile loops do not run, and the later demand for more than 0 points
    // fails the check.
    double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
    for (const fs::path& source : sources) {
        LasHeaderInfo header;
        std::string headerError;
        if (!read_las_header_cached(source, header, headerError))
            continue;
        rectangles.push_back({source, header.min_x, header.min_y, header.max_x, header.max_y});
        minX = std::min(minX, header.min_x);
        minY = std::min(minY, header.min_y);
        maxX = std::max(maxX, header.max_x);
        maxY = std::max(maxY, header.max_y);
    }
    // Rounding down puts the grid on multiples of 500, also for negative values: 500130 becomes
    // 500000 and -130 becomes -500.
    const double x0 = std::floor(minX / kTileSize) * kTileSize;
    const double y0 = std::floor(minY / kTileSize) * kTileSize;

    // The first pass only brings the files into the disk cache, so that the
    // two measured passes differ by the index alone.
    readEveryTile(rectangles, x0, y0, maxX, maxY, false);
    const ReadPass without = readEveryTile(rectangles, x0, y0, maxX, maxY, false);
    const ReadPass with = readEveryTile(rectangles, x0, y0, maxX, maxY, true);
    log.info(QStringLiteral("%1 tile reads touch a source file only in part (the index can only help those)")
                 .arg(with.partialReads));
    log.record(with.points == without.points && with.points > 0,
               QStringLiteral("the tiles get the same %1 points with and without the indexes")
                   .arg(static_cast<qulonglong>(with.points)));
    log.info(QStringLiteral("reading every Catalog tile: %1 s without the indexes, %2 s with them (files in the disk "
                            "cache for both)")
                 .arg(fixed(without.seconds, 1), fixed(with.seconds, 1)));
    // The cost is scaled up from the eight timed files. With 40 files and 16 s serial it is 80 s;
    // if the parallel build took 4 s, the second figure is 80 x 4 / 16 = 20 s.
    const double cost = static_cast<double>(sources.size()) * serial / 8.0;
    log.info(QStringLiteral("the indexes cost %1 s of CPU once (%2 s with %3 at a time) and save %4 s on every Catalog "
                            "run over these files")
                 .arg(fixed(cost, 0), fixed(cost * parallel / std::max(serial, 0.001), 0))
                 .arg(jobs)
                 .arg(fixed(without.seconds - with.seconds, 0)));
    return log.passed();
}

} // namespace tarvik
