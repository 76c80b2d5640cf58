#pragma once
// The plain records that the 3DEP download passes between its steps (found
// entries, EPT datasets, ept.json facts, tile plans, newer-data masks, tiled
// runs), the shared reason texts, the short status and time texts, and the
// rule that turns remote names into safe folder and file names.

#include <QElapsedTimer>
#include <QList>
#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tarvik {

// One entry of the list of found data: a whole file of the products service
// (cloud false) or an EPT dataset (cloud true).
struct Usgs3depTile {
    QString title;
    QString project;
    QString publicationDate;
    QString format;
    QString url;
    qint64 sizeBytes = 0;
    double west = 0.0, south = 0.0, east = 0.0, north = 0.0;
    bool selected = false;
    bool cloud = false;
    qint64 pointsInArea = 0;
    bool roughEstimate = false;
    int downloadState = 0; // 0 waiting, 1 downloading, 2 done, 3 failed
    double progress = 0.0;
};

// One dataset of the EPT coverage list.
struct UsgsEptDataset {
    QString name;
    QString url; // its ept.json
    qint64 points = 0;
    int year = 0;
    double west = 1e300, south = 1e300, east = -1e300, north = -1e300;
    std::vector<std::vector<QPointF>> outline; // outer rings, x = longitude

    // Whether the dataset meets an area (west, south, east, north in degrees).
    bool meetsArea(const std::array<double, 4>& area) const;
};

// What a dataset's ept.json says.
struct EptMeta {
    double bounds[6] = {0, 0, 0, 0, 0, 0}; // minX, minY, minZ, maxX, maxY, maxZ of the root cube
    int span = 128;
    QString srs;
    // The ept.json names no CRS: srs is EPSG:3857 by assumption.
    bool srsAssumed = false;

    // The octree depth whose cells hold about the wanted point spacing
    // (metres); 64 (every depth) for a spacing of 0 or less.
    int depthForSpacing(double spacing, double latitude) const;
};

// Where newer data have points over one plan tile, as a grid of 4 m cells.
struct EptMask {
    double x0 = 0.0, y0 = 0.0;
    double cell = 4.0;
    int nx = 0, ny = 0;
    std::vector<unsigned char> bits; // row by row from y0 upward

    bool covers(double x, double y) const;
};

struct Usgs3depPlanSource {
    Usgs3depTile tile;
    EptMeta meta;
    QString tileFolder;
    std::vector<std::vector<QPointF>> outline;
    std::vector<std::vector<QPointF>> newerOutline;
    std::vector<int> newer;
    std::vector<std::pair<QString, qint64>> cells;
    double estimatedPoints = 0.0;
};

struct Usgs3depPlanTile {
    QString name;
    QString file;
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    std::vector<QPointF> outline;
    double estimatedPoints = 0.0;
    double areaShare = 1.0;
    double progress = 0.0;
    bool selected = true;
    int status = 0; // 0 pending, 1 downloading, 2 done, 3 failed, 4 no points
    qint64 points = -1;
    int source = 0;
    double newerShare = 0.0;
};

// A tiled download plan: the ticked EPT datasets over the area, newest
// first, in one projected CRS, and the square tiles laid over the area.
struct Usgs3depPlan {
    std::vector<Usgs3depPlanSource> sources;
    std::array<double, 4> area{0.0, 0.0, 0.0, 0.0};    // W, S, E, N in degrees
    std::array<double, 4> areaBox{0.0, 0.0, 0.0, 0.0}; // minX, minY, maxX, maxY in `crs`
    std::vector<std::vector<QPointF>> areaPolygons;     // lon/lat; empty for the box
    std::vector<std::vector<QPointF>> planPolygons;     // the same rings in `crs`
    QString areaName;
    QString crs;
    QString folder;
    double spacing = 0.0;
    double areaSize = 0.0;
    double estimatedPoints = 0.0;
    double tileSize = 0.0;
    double buffer = 0.0;
    bool mostRecentOnly = true;
    bool roughEstimate = false;
    std::vector<Usgs3depPlanTile> tiles;
};

// The state of one tiled download run.
struct TileRun {
    std::vector<quint64> queue;
    quint64 next = 0;
    int done = 0, failed = 0, empty = 0;
    bool stop = false;
    QList<QString> failures;
    QElapsedTimer clock;

    void restart();
};

// Compared for equality by the callers, so the wording is fixed.
inline const QString usgs3depNoPointsReason = QStringLiteral("no point of the dataset falls inside the area");
inline const QString usgs3depNewerCoverReason =
    QStringLiteral("newer data cover the whole tile, so this dataset's points are not needed there");

QString usgs3depStatusText(const Usgs3depPlanTile& tile);
QString usgs3depDurationText(double seconds);
QString usgs3depElapsedText(double seconds, double share);

// A remote text (a dataset or project name, a file name from a URL) made fit
// to be one folder or file name: no separators, control characters or
// characters other systems refuse, no trailing dots or blanks; "", "." and
// ".." become `fallback`. Names from a public list or a URL must never climb
// out of the download folder.
QString usgs3depSafeName(const QString& name, const QString& fallback);
// Whether `path` lies inside `folder` (both made absolute and clean).
bool usgs3depPathInside(const QString& folder, const QString& path);

} // namespace tarvik
