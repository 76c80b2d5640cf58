#pragma once
// The EPT download engine: fetches the octree cells of a job (8 requests in
// flight, retries after 1, 2 and 3 s, each cell kept as a file so that a
// later run resumes), then a worker thread reads the cells, reprojects x and
// y, crops to the job's box, polygons and newer-data mask, and writes one
// LAS 1.4 LAZ file whose header carries the output CRS as OGC WKT.

#include <QPointF>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "download/ept_index.h"
#include "download/usgs3dep_records.h"

namespace tarvik {

struct EptDownloadJob {
    QString baseUrl; // folder of the dataset's ept.json, ending with "/"
    QString name;    // shown in progress and error texts
    QString cellsFolder;
    QString outputFile;
    QString outputCrs;
    EptMeta meta;
    std::array<double, 4> datasetBox{0, 0, 0, 0}; // W, S, E, N in the dataset CRS
    std::array<double, 4> outputBox{0, 0, 0, 0};  // W, S, E, N in the output CRS
    bool halfOpen = false; // leave out points on the east and north edges
    LonLatRings polygons;  // in the output CRS; empty for the box alone
    std::shared_ptr<EptMask> mask;
    EptCellList cells;
};

// What the download hands to the crop worker and reads back after the join.
struct Usgs3depCropJob {
    std::string sourceCrs;
    std::string outputCrs;
    std::vector<std::string> cellPaths;
    std::array<double, 4> outputBox{0, 0, 0, 0};
    std::array<double, 4> datasetBox{0, 0, 0, 0};
    std::string partPath;
    bool halfOpen = false;
    LonLatRings polygons;
    std::shared_ptr<EptMask> mask;

    std::atomic<bool> stop{false};
    std::atomic<int> processed{0};
    // Set after `error` was written, so the waiting thread may end its wait
    // early; the text itself is read only after the join.
    std::atomic<bool> errorRecorded{false};
    std::string error;
    std::uint64_t pointsWritten = 0;
    bool success = false;
    // Cells that could not be opened or read to their end.
    std::vector<std::size_t> unreadable;
};

// The crop worker's body (runs on its own thread).
void writeUsgs3depLaz(Usgs3depCropJob& job);

// The summary's line on where the data came from: the public 3DEP bucket on
// AWS when the dataset's address lies in it, else the address it was read from.
QString usgs3depDataOriginLine(const QString& url);

// The data of the "LASF_Projection"/2112 record: the WKT with its closing
// zero byte, cut at 65535 bytes, the most a VLR holds.
std::vector<std::uint8_t> usgs3depWktRecordData(const std::string& wkt);

// True when the set is empty or some ring (3 or more corners) holds the point.
bool polygonsContain(const LonLatRings& polygons, double x, double y);
// Lon/lat rings into `crs`; rings that cannot be transformed are left out.
bool polygonsToCrs(const LonLatRings& polygons, const QString& crs, LonLatRings& out);

bool downloadEptCellsToLaz(const EptDownloadJob& job, quint64& pointsWritten, quint64& cellsAlready, QString* error,
                           const std::function<bool()>& cancelled,
                           const std::function<void(double fraction, const QString& text)>& progress);

// The unit of the retry waits (1000 ms; tests make it shorter).
void usgs3depSetRetryDelayUnitMs(int milliseconds);

} // namespace tarvik
