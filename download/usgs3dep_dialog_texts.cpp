/*
 * Turns the found entries and the tile plan into the sentences and figures that the download
 * dialog shows. The functions keep no state between calls, so a text has to be built again after a
 * tick, the area or the plan changes. Sizes use decimal units (1 GB is 1e9 bytes), and an unknown
 * amount of free space is passed as a negative number. Whether an area needs tiles is decided here
 * too, against the same limit that the search result text quotes.
 */
#include "download/usgs3dep_dialog_texts.h"

#include <QDir>
#include <QLocale>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <map>

#include "download/usgs3dep_file_download.h"

namespace tarvik {
namespace {

// Shared by usgs3depNeedsTiles and usgs3depCloudFoundText, so the limit named in the text is the
// one applied.
constexpr double kTilePointLimit = 50000000.0;

QString fixed(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

} // namespace

// A spacing of s metres means about 1 / s² points per square metre: 0.35 gives 1 / 0.1225, about
// 8.2, and 0.7 gives 1 / 0.49, about 2. Index -1 is read as 0 and index 7 as 2.
double usgs3depSpacingForDensity(int index)
{
    static const double kSpacing[3] = {0.0, 0.35, 0.7};
    return kSpacing[std::clamp(index, 0, 2)];
}

std::vector<std::pair<QString, QString>> usgs3depProjectChoiceItems(const std::vector<Usgs3depTile>& entries)
{
    std::vector<std::pair<QString, QString>> items;
    items.emplace_back(QStringLiteral("All projects (%1 tiles)").arg(entries.size()), QString());
    // QString's operator< orders by UTF-16 code units, as the list must.
    std::map<QString, std::pair<int, QString>> groups;
    // The first entry of a project creates its group with count 0 and an empty date. Dates are
    // compared as text, so the greatest is the newest only for a year-first form such as
    // "2021-03-05"; an empty date never replaces another.
    for (const Usgs3depTile& entry : entries) {
        auto& group = groups[entry.project];
        ++group.first;
        if (group.second < entry.publicationDate)
            group.second = entry.publicationDate;
    }
    for (const auto& [project, group] : groups)
        items.emplace_back(QStringLiteral("%1 - %2 tile(s), published %3").arg(project).arg(group.first).arg(group.second),
                           project);
    return items;
}

int usgs3depProjectCount(const std::vector<Usgs3depTile>& entries)
{
    QSet<QString> projects;
    for (const Usgs3depTile& entry : entries)
        projects.insert(entry.project);
    return static_cast<int>(projects.size());
}

QString usgs3depSelectionSummary(const std::vector<Usgs3depTile>& entries, double freeBytes)
{
    if (entries.empty())
        return QStringLiteral("No tiles listed yet: set the area and click Find data.");
    int ticked = 0;
    double bytes = 0.0;
    for (const Usgs3depTile& entry : entries)
        if (entry.selected) {
            ++ticked;
            bytes += static_cast<double>(entry.sizeBytes);
        }
    // The fallback words are chosen to read on into "GB free on the disk".
    const QString free = freeBytes >= 0.0 ? fixed(freeBytes / 1e9, 1) : QStringLiteral("an unknown number of");
    return QStringLiteral("%1 of %2 tile(s) selected, %3 GB to download; %4 GB free on the disk.")
        .arg(ticked)
        .arg(entries.size())
        .arg(fixed(bytes / 1e9, 2), free);
}

// The early returns follow the steps of the user: tiles switched off, no dataset ticked yet, then
// a layout without any tile. Past them there is at least one source and one tile, which
// sources.front() below relies on.
QString usgs3depPlanSummary(const Usgs3depPlan& plan, bool tiled)
{
    if (!tiled)
        return QString();
    if (plan.sources.empty())
        return QStringLiteral("Tick the dataset(s) to download: their tiles are then laid out over the area and shown "
                              "on the maps.");
    if (plan.tiles.empty())
        return QStringLiteral("No tile holds data in the area: make the tiles smaller or check the area.");
    // Points are summed over ticked tiles only, but `done` counts finished tiles whether ticked or
    // not, so it can be the larger number.
    int ticked = 0, done = 0;
    double sum = 0.0, largest = 0.0;
    for (const Usgs3depPlanTile& tile : plan.tiles) {
        if (tile.selected) {
            ++ticked;
            sum += tile.estimatedPoints;
            largest = std::max(largest, tile.estimatedPoints);
        }
        if (tile.status == 2)
            ++done;
    }
    double share = 0.0;
    // Extra points caused by the buffer, assuming even density: a tile of side s grows to s + 2b.
    // For 1000 m tiles and a 25 m buffer, 1050 / 1000 is 1.05, squared 1.1025, so the text says
    // about 10%. The test on tileSize also prevents a division by zero.
    if (plan.buffer > 0.0 && plan.tileSize > 0.0) {
        const double grown = (2.0 * plan.buffer + plan.tileSize) / plan.tileSize;
        share = (grown * grown - 1.0) * 100.0;
    }
    const QString folder = plan.sources.size() == 1
                               ? QDir::toNativeSeparators(plan.sources.front().tileFolder)
                               : QStringLiteral("one folder per dataset in %1").arg(QDir::toNativeSeparators(plan.folder));
    // With a single source nothing can overlap, so the remark about keeping the newest appears
    // only from two sources on.
    const QString datasets =
        plan.sources.size() >= 2
            ? QStringLiteral(" from %1 datasets%2")
                  .arg(plan.sources.size())
                  .arg(plan.mostRecentOnly ? QStringLiteral(", the newest kept where they overlap") : QString())
            : QString();
    // Filled one after the other, so a text holding "%1" cannot be read as a placeholder.
    return QStringLiteral("%1 tile(s) of %2 m in %3 hold data in the area%4; %5 selected, about %6 million points (%7 "
                          "million in the largest)%8%9. %10 already downloaded. Folder: %11. Click a tile on the 3DEP "
                          "map, or untick it in the list, to leave it out.")
        .arg(QString::number(plan.tiles.size()))
        .arg(fixed(plan.tileSize, 0))
        .arg(plan.crs)
        .arg(datasets)
        .arg(QString::number(ticked))
        .arg(fixed(sum / 1e6, 1))
        .arg(fixed(largest / 1e6, 1))
        .arg(plan.roughEstimate ? QStringLiteral(", estimated from the datasets' totals") : QString())
        .arg(share > 0.0 ? QStringLiteral("; the %1 m buffer adds about %2% points").arg(fixed(plan.buffer, 0), fixed(share, 0))
                         : QString())
        .arg(QString::number(done))
        .arg(folder);
}

// The largest single entry decides, not the sum: two datasets of 30 million points each do not
// need tiles, one of 51 million does. Exactly 50 million still passes as one file.
bool usgs3depNeedsTiles(const std::vector<Usgs3depTile>& entries)
{
    qint64 largest = 0;
    for (const Usgs3depTile& entry : entries)
        largest = std::max(largest, entry.pointsInArea);
    return static_cast<double>(largest) > kTilePointLimit;
}

QString usgs3depCloudFoundText(const std::vector<Usgs3depTile>& entries, bool tiles)
{
    double sum = 0.0;
    for (const Usgs3depTile& entry : entries)
        if (entry.cloud)
            sum += static_cast<double>(entry.pointsInArea);
    return QStringLiteral("%1 3DEP dataset(s) on AWS cover the area, about %2 million points at this density. They are "
                          "all ticked in the list, ready to download; untick the ones you do not want.%3")
        .arg(entries.size())
        .arg(fixed(sum / 1e6, 2))
        .arg(tiles ? QStringLiteral(" The area holds more than %1 million points, so it is downloaded as tiles.")
                         .arg(fixed(kTilePointLimit / 1e6, 0))
                   : QStringLiteral(" This area is small enough for one file, and it can still be exported as tiles: "
                                    "tick Download as tiles, choose the tile size, and the squares appear on the map."));
}

// `error` has two roles: after a failure it is the whole text, and after a search that found tiles
// it is added at the end as a remark.
QString usgs3depFilesFoundText(const std::vector<Usgs3depTile>& entries, bool ok, const QString& error)
{
    if (!ok)
        return error;
    if (entries.empty())
        return QStringLiteral("The USGS lists no 3DEP point-cloud tiles for this area.");
    return QStringLiteral("%1 tile(s) found in %2 project(s); they are all ticked, ready to download. Their outlines are "
                          "on the 2D map; untick the ones you do not want.%3")
        .arg(entries.size())
        .arg(usgs3depProjectCount(entries))
        .arg(error.isEmpty() ? QString() : QStringLiteral(" ") + error);
}

// Five decimals of a degree are about 1 m in latitude, fine enough to repeat the search from the
// log.
QString usgs3depSearchLogLine(const std::vector<Usgs3depTile>& entries, const std::array<double, 4>& box,
                              const QString& error)
{
    return QStringLiteral("USGS 3DEP: %1 tile(s) for the box W %2 S %3 E %4 N %5%6")
        .arg(entries.size())
        .arg(fixed(box[0], 5), fixed(box[1], 5), fixed(box[2], 5), fixed(box[3], 5),
             error.isEmpty() ? QString() : QStringLiteral(" | ") + error);
}

// Takes a degree of latitude as 110.57 km and a degree of longitude as 111.32 km times the cosine
// of the middle latitude. A box of 1 by 1 degree centred on 40 N is about 85.3 km by 110.6 km,
// some 9430 km2, and so counts as large.
QString usgs3depLargeAreaText(const std::array<double, 4>& box, double points, double freeBytes)
{
    const double pi = 3.14159265358979323846;
    const double width = std::cos((box[1] + box[3]) / 2.0 * pi / 180.0) * (box[2] - box[0]) * 111.32;
    const double height = (box[3] - box[1]) * 110.57;
    // Either limit alone brings the warning. The comparisons are negated so that a NaN area or
    // point count is treated as not large.
    if (!(width * height > 2500.0) && !(points > 2.0e9))
        return QString();
    // The download is estimated at 7.5 bytes per point: 3 billion points give "22.5 GB".
    return QStringLiteral("Large area: about %1 x %2 km (%3 km2) and %4 billion points at this density, about %5 to "
                          "download (%6 free on the disk). It is downloaded tile by tile, and tiles can be left out; a "
                          "smaller area, or a polygon of the study area, takes much less.")
        .arg(fixed(width, 0), fixed(height, 0), QLocale().toString(std::round(width * height), 'f', 0),
             fixed(points / 1e9, 1), usgs3depSizeText(points * 7.5),
             freeBytes >= 0.0 ? usgs3depSizeText(freeBytes) : QStringLiteral("an unknown amount"));
}

} // namespace tarvik
