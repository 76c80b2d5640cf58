/*
 * Turns ticked EPT dataset entries and a lon/lat area into a plan of square LAZ tiles with
 * estimated point counts. prepareUsgs3depPlan comes first: it picks the plan's CRS, orders the
 * datasets newest first and collects metadata, outlines and, where the index is read, octree
 * cells. usgs3depLayoutPlanTiles then cuts the area into a grid and fills the tile list of that
 * same plan; it can be repeated with another size or buffer, because it starts by clearing the
 * tiles. Folder names depend on the tile size and buffer stored in the plan, so the layout sets
 * those before it asks for a folder.
 */
#include "download/usgs3dep_plan.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "download/ept_download.h"
#include "download/usgs3dep_datasets.h"
#include "pointcloud/las_header_cache.h"

namespace tarvik {
namespace {

using Box = std::array<double, 4>;

// Rounds to the nearest integer and prints it without decimals or exponent, so grid corners can go
// into file names: 4512000.0 gives "4512000", where the default number format would give
// "4.512e+06".
QString wholeNumberText(double value)
{
    return QString::number(static_cast<long long>(std::llround(value)));
}

// Whether segments p1-p2 and q1-q2 meet (touching counts).
bool segmentsMeet(QPointF p1, QPointF p2, QPointF q1, QPointF q2)
{
    // Twice the signed area of triangle o, a, b: positive when b lies left of the line o to a,
    // negative on the right, zero when the three are in line. For (0,0), (1,0), (0,1) it is 1.
    const auto cross = [](QPointF o, QPointF a, QPointF b) {
        return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
    };
    // Tests only the bounding box of a-b, which proves that p is on the segment only once cross
    // has returned 0 for the three points.
    const auto within = [](QPointF a, QPointF b, QPointF p) {
        return std::min(a.x(), b.x()) <= p.x() && p.x() <= std::max(a.x(), b.x()) && std::min(a.y(), b.y()) <= p.y() &&
               p.y() <= std::max(a.y(), b.y());
    };
    const double d1 = cross(q1, q2, p1), d2 = cross(q1, q2, p2);
    const double d3 = cross(p1, p2, q1), d4 = cross(p1, p2, q2);
    // A true crossing needs the ends of each segment strictly on opposite sides of the other. A
    // zero fails these tests and is left to the touching case below.
    if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0)))
        return true;
    return (d1 == 0 && within(q1, q2, p1)) || (d2 == 0 && within(q1, q2, p2)) || (d3 == 0 && within(p1, p2, q1)) ||
           (d4 == 0 && within(p1, p2, q2));
}

// Whether a tile folder candidate may take this plan's tiles: it holds this
// area's marker, or it has no marker and no files yet.
bool tileFolderFits(const QString& path, const QString& signature)
{
    QFile marker(QDir(path).filePath(usgs3depAreaMarkerName));
    // The text is trimmed before comparing, so a trailing newline in the marker does no harm. A
    // marker that opens but holds another signature rules the folder out, even if it has no tiles.
    if (marker.open(QIODevice::ReadOnly))
        return QString::fromUtf8(marker.readAll()).trimmed() == signature;
    const QDir dir(path);
    if (!dir.exists())
        return true;
    // Hidden and system files count as content too, while subfolders do not. A marker that exists
    // but could not be opened above is itself listed here, so its folder is refused.
    return dir.entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty();
}

// Sums the cross products of neighbouring points, with the modulo closing the ring, and drops the
// sign so either winding works. The square (0,0), (10,0), (10,10), (0,10) sums to 200 and gives
// 100. A repeated closing point adds nothing, and an empty ring gives 0.
double shoelaceArea(const std::vector<QPointF>& ring)
{
    double sum = 0.0;
    for (std::size_t i = 0, n = ring.size(); i < n; ++i) {
        const QPointF& a = ring[i];
        const QPointF& b = ring[(i + 1) % n];
        sum += a.x() * b.y() - b.x() * a.y();
    }
    return std::abs(sum) / 2.0;
}

} // namespace

// Boxes are min x, min y, max x, max y. Each side is clamped to zero on its own: for boxes apart
// in both directions, such as 0 to 10 and 20 to 30 on each axis, the two negative sides of -10
// would otherwise multiply to an overlap of 100.
double boundsOverlapArea(const Box& a, const Box& b)
{
    return std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0])) *
           std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
}

// Tries the cheap cases first: a ring point in the box, then a box corner in the ring. Touching
// the border counts in the point and edge tests. Rings of fewer than three points never intersect.
bool ringIntersectsBox(const std::vector<QPointF>& ring, double minX, double minY, double maxX, double maxY)
{
    if (ring.size() < 3)
        return false;
    for (const QPointF& p : ring) {
        if (p.x() >= minX && p.x() <= maxX && p.y() >= minY && p.y() <= maxY)
            return true;
    }
    const QPointF corners[4] = {{minX, minY}, {maxX, minY}, {maxX, maxY}, {minX, maxY}};
    for (const QPointF& c : corners) {
        if (ringContains(ring, c.x(), c.y()))
            return true;
    }
    // Catches a ring that passes through the box with no point inside it and no corner covered,
    // such as a narrow strip running from one side to the other.
    for (std::size_t i = 0, n = ring.size(); i < n; ++i) {
        for (int k = 0; k < 4; ++k) {
            if (segmentsMeet(ring[i], ring[(i + 1) % n], corners[k], corners[(k + 1) % 4]))
                return true;
        }
    }
    return false;
}

// Samples the centres of a 6 by 6 grid, so the result moves in steps of 1/36. In a box 600 wide
// the samples sit at 50, 150 and so on to 550; rings over its left half hit 18 of 36 and give 0.5.
// A ring that slips between the samples gives 0, so a caller that knows the box is touched has to
// set its own minimum.
double polygonShareOfBox(const RingSet& rings, const Box& box)
{
    if (rings.empty())
        return 0.0;
    const double width = box[2] - box[0], height = box[3] - box[1];
    int inside = 0;
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            if (rings.contains(box[0] + (i + 0.5) * width / 6.0, box[1] + (j + 0.5) * height / 6.0))
                ++inside;
        }
    }
    return inside / 36.0;
}

QColor usgs3depStatusColor(int status, bool selected, int alpha)
{
    // Being unselected overrides the status: the tile is grey at a third of the opacity, in
    // integer division, so 200 becomes 66.
    if (!selected)
        return QColor(150, 150, 150, alpha / 3);
    switch (status) {
    case 1:
        return QColor(245, 150, 30, alpha);
    case 2:
        return QColor(40, 170, 70, alpha);
    case 3:
        return QColor(215, 45, 45, alpha);
    case 4:
        return QColor(130, 130, 130, alpha);
    default:
        return QColor(70, 120, 210, alpha);
    }
}

// Solves side * side * density = 25 million points for the side and rounds it to a multiple of
// 250. At 8 points per square unit the side is about 1768, which becomes 1750. It needs areaSize
// and estimatedPoints, so the plan must have been prepared.
double usgs3depSuggestedTileSize(const Usgs3depPlan& plan)
{
    const double density = plan.areaSize > 0.0 ? plan.estimatedPoints / plan.areaSize : 0.0;
    // Written as a negated comparison so that NaN, which fails every comparison, also ends up with
    // the default.
    if (!(density > 0.0) || !std::isfinite(density))
        return 1000.0;
    const double side = std::sqrt(25000000.0 / density);
    const double stepped = std::round(side / 250.0) * 250.0;
    // Very dense data can round to 0, for example a side of 112, and the lower limit turns that
    // into 250.
    return std::clamp(stepped, 250.0, 20000.0);
}

// Identifies what a tile folder was made for, so that tiles of another area or setting are not
// mixed in. The tile size is not hashed, as the folder name carries it. Changing the order, the
// precision or the separators of the hashed text changes the signatures, and existing folders
// would no longer match.
QString usgs3depAreaSignature(const Usgs3depPlan& plan, const Usgs3depPlanSource& source)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // All values go into one arg() call, which replaces the markers in a single pass, so a percent
    // sign in the title is not taken for a marker.
    const QString head = QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
                             .arg(source.tile.title, QString::number(plan.area[0], 'f', 6),
                                  QString::number(plan.area[1], 'f', 6), QString::number(plan.area[2], 'f', 6),
                                  QString::number(plan.area[3], 'f', 6), QString::number(plan.spacing, 'g'),
                                  QString::number(plan.buffer, 'g'), plan.crs);
    hash.addData(head.toUtf8());
    for (const auto& ring : plan.planPolygons) {
        for (const QPointF& p : ring)
            hash.addData(QStringLiteral("%1,%2;")
                             .arg(QString::number(p.x(), 'f', 2), QString::number(p.y(), 'f', 2))
                             .toUtf8());
    }
    // Nothing is added when no newer outline applies, so such a source keeps the same signature
    // whether or not only the most recent data was asked for.
    if (!source.newerOutline.empty())
        hash.addData(QStringLiteral("newer:%1").arg(source.newerOutline.size()).toUtf8());
    return QString::fromLatin1(hash.result().toHex().left(16));
}

// Only works out a path and creates nothing. plan.tileSize and plan.buffer must already be set:
// 1000 and 25 give "<project>/tiles_1000m_buffer25m".
QString usgs3depTileFolderName(const Usgs3depPlan& plan, const Usgs3depPlanSource& source, const QString& folder)
{
    // The project name comes from a downloaded list: it names one folder
    // inside the download folder and nothing else.
    const QString project = usgs3depSafeName(source.tile.project, QStringLiteral("dataset"));
    QString leaf = QStringLiteral("tiles_%1m").arg(QString::number(plan.tileSize, 'f', 0));
    if (plan.buffer > 0.0)
        leaf += QStringLiteral("_buffer%1m").arg(QString::number(plan.buffer, 'f', 0));
    const QString base = QDir(QDir(folder).filePath(project)).filePath(leaf);
    const QString signature = usgs3depAreaSignature(plan, source);
    // The first attempt is the plain name, later ones add "_2" to "_99". A folder carrying this
    // signature is taken again, which lets the layout find tiles already on disk.
    for (int attempt = 1; attempt <= 99; ++attempt) {
        const QString candidate = attempt == 1 ? base : QStringLiteral("%1_%2").arg(base).arg(attempt);
        if (tileFolderFits(candidate, signature))
            return candidate;
    }
    return base;
}

// Works on a local plan and hands it over only at the end, so `out` is untouched on failure. The
// tile list stays empty until the layout runs.
bool prepareUsgs3depPlan(QNetworkAccessManager& manager, const std::vector<Usgs3depTile>& ticked,
                         const Box& area, double spacing, bool mostRecentOnly, const LonLatRings& areaPolygons,
                         const QString& areaName, const QString& projectCrs, Usgs3depPlan& out, QString* error,
                         const std::function<void(const QString&)>& progress)
{
    // Returns false so that a failing step can set the message and leave in one statement. The
    // metadata and index readers are given `error` directly instead.
    const auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    const auto report = [&](const QString& text) {
        if (progress)
            progress(text);
    };
    if (ticked.empty())
        return fail(QStringLiteral("No dataset is ticked."));

    Usgs3depPlan plan;
    plan.area = area;
    plan.spacing = spacing;
    plan.mostRecentOnly = mostRecentOnly;
    plan.areaPolygons = areaPolygons;
    plan.areaName = areaPolygons.empty() ? QString() : areaName;
    // Chosen before anything is converted, because the area box, the polygons, the outlines and
    // later the grid all have to share this CRS.
    plan.crs = usgs3depOutputCrs(projectCrs, area);
    if (!lonLatBoxToCrs(area, plan.crs, plan.areaBox))
        return fail(QStringLiteral("The area cannot be expressed in ") + plan.crs + QLatin1Char('.'));
    if (!polygonsToCrs(plan.areaPolygons, plan.crs, plan.planPolygons))
        return fail(QStringLiteral("The area polygons cannot be expressed in ") + plan.crs + QLatin1Char('.'));
    const Box& ab = plan.areaBox;
    const double boxArea = (ab[2] - ab[0]) * (ab[3] - ab[1]);
    plan.areaSize = boxArea;
    if (!plan.planPolygons.empty()) {
        double rings = 0.0;
        for (const auto& ring : plan.planPolygons)
            rings += shoelaceArea(ring);
        // Ring areas are simply added, so overlapping polygons or ones reaching past the box can
        // sum to more than the box; the box area is the upper limit.
        plan.areaSize = std::min(boxArea, rings);
    }

    QString listError;
    // The list only supplies outlines. With a null list the run goes on, and a source without an
    // outline is later laid out without that restriction.
    const std::shared_ptr<std::vector<UsgsEptDataset>> datasets = usgs3depDatasets(&listError);
    std::vector<Usgs3depTile> sorted = ticked;
    // The whole trimmed text must be a number: "2019" gives 2019, while "2019-05" fails to parse
    // and gives 0, which sorts after the dated entries.
    const auto yearOf = [](const Usgs3depTile& entry) {
        bool ok = false;
        const int year = entry.publicationDate.trimmed().toInt(&ok);
        return ok ? year : 0;
    };
    // Newest first is a requirement, not a nicety: the search for newer sources below looks only
    // at those already added. The stable sort keeps the ticked order within a year.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const Usgs3depTile& a, const Usgs3depTile& b) { return yearOf(a) > yearOf(b); });
    const CrsTransformPtr toPlan = makeCrsTransform(QStringLiteral("EPSG:4326"), plan.crs);
    const double latitude = (area[1] + area[3]) / 2.0;

    int skipped = 0;
    for (const Usgs3depTile& entry : sorted) {
        // Kept and skipped entries together give the position: with one of each behind it, the
        // current entry is number 3.
        const int k = 1 + skipped + static_cast<int>(plan.sources.size());
        report(QStringLiteral("Reading %1 (%2 of %3)...")
                   .arg(entry.title, QString::number(k), QString::number(sorted.size())));
        Usgs3depPlanSource source;
        source.tile = entry;
        // Cuts the address after its last slash and keeps the slash, leaving the dataset's root
        // for the metadata and index reads.
        const QString base = entry.url.left(entry.url.lastIndexOf(QLatin1Char('/')) + 1);
        if (!readEptMetadata(manager, base, source.meta, error))
            return false;
        if (datasets && toPlan) {
            for (const UsgsEptDataset& dataset : *datasets) {
                if (dataset.url != entry.url)
                    continue;
                for (const auto& ring : dataset.outline) {
                    std::vector<QPointF> moved;
                    moved.reserve(ring.size());
                    bool ok = true;
                    for (const QPointF& p : ring) {
                        double x = p.x(), y = p.y();
                        // Transform overwrites x and y in place. One failed point drops the whole
                        // ring, since a ring with a missing point would enclose a different area.
                        if (!toPlan->Transform(1, &x, &y) || !std::isfinite(x) || !std::isfinite(y)) {
                            ok = false;
                            break;
                        }
                        moved.emplace_back(x, y);
                    }
                    if (ok)
                        source.outline.push_back(std::move(moved));
                }
                break;
            }
        }
        if (mostRecentOnly) {
            for (std::size_t i = 0; i < plan.sources.size(); ++i) {
                // Only strictly newer years hide older data, so datasets of the same year are both
                // kept in full. A dataset skipped for having no points was never added to the
                // sources and therefore hides nothing.
                if (yearOf(plan.sources[i].tile) <= yearOf(entry))
                    continue;
                const auto& rings = plan.sources[i].outline;
                source.newerOutline.insert(source.newerOutline.end(), rings.begin(), rings.end());
                source.newer.push_back(static_cast<int>(i));
            }
        }
        // Here the index is not read and the entry's own figure is used. The cells stay empty,
        // which tells the layout to spread that figure by area instead. One such source marks the
        // whole plan as a rough estimate.
        if (entry.roughEstimate || entry.pointsInArea <= 0 || entry.pointsInArea > 300000000) {
            source.estimatedPoints = static_cast<double>(entry.pointsInArea);
            plan.roughEstimate = true;
        } else {
            // The octree is laid out in the dataset's own CRS, so the area is converted to that
            // one and not to the plan's.
            Box datasetBox;
            if (!lonLatBoxToCrs(area, source.meta.srs, datasetBox))
                return fail(QStringLiteral("The area cannot be expressed in the CRS of ") + entry.title +
                            QLatin1Char('.'));
            const int depth = source.meta.depthForSpacing(spacing, latitude);
            double estimate = 0.0;
            if (!eptCells(manager, base, source.meta, datasetBox, depth, source.cells, estimate, error, {},
                          [&](int pages, quint64 cells) {
                              report(QStringLiteral("Reading the index of %1 over the area - %2 page(s), %3 "
                                                    "cell(s) of points")
                                         .arg(entry.title, QString::number(pages), QString::number(cells)));
                          }))
                return false;
            if (source.cells.empty()) {
                ++skipped;
                continue;
            }
            eptChooseDepth(source.meta, datasetBox, spacing, latitude, source.cells, estimate);
            // The estimate is for the whole box and is scaled to the polygons as if points were
            // spread evenly: 8 million points with polygons over a quarter of the box become 2
            // million.
            source.estimatedPoints = estimate * (boxArea > 0.0 ? plan.areaSize / boxArea : 1.0);
        }
        plan.sources.push_back(std::move(source));
    }
    if (plan.sources.empty())
        return fail(skipped == 1 ? QStringLiteral("The dataset has no points in this area.")
                                 : QStringLiteral("The datasets have no points in this area."));
    for (const Usgs3depPlanSource& source : plan.sources)
        plan.estimatedPoints += source.estimatedPoints;
    out = std::move(plan);
    return true;
}

// Returns the number of tiles, 0 when there is nothing to lay out, or -1 when the grid or the tile
// list passes its limit; in the last two cases the list is empty. The tile size and buffer are in
// units of the plan's CRS, and a negative buffer counts as none.
int usgs3depLayoutPlanTiles(Usgs3depPlan& plan, double tileSize, double buffer, const QString& folder)
{
    plan.tiles.clear();
    plan.tileSize = tileSize;
    plan.buffer = std::max(buffer, 0.0);
    plan.folder = folder;
    const double s = tileSize, b = plan.buffer;
    if (plan.sources.empty() || !(s > 0.0))
        return 0;

    const Box& area = plan.areaBox;
    // The grid starts at a multiple of the tile size, not at the area's corner, so overlapping
    // areas share the same squares and tile names. With size 1000, an area from 431250 to 433100
    // starts at 431000 and needs ceil(2.1) = 3 columns.
    const double x0 = std::floor(area[0] / s) * s;
    const double y0 = std::floor(area[1] / s) * s;
    const double columns = std::ceil((area[2] - x0) / s);
    const double rows = std::ceil((area[3] - y0) / s);
    if (!(columns > 0.0) || !(rows > 0.0))
        return 0;
    // Compared while still in double, because a huge grid would not fit the int conversion that
    // follows.
    if (columns * rows > usgs3depMaxGridCells)
        return -1;
    const int C = static_cast<int>(columns), R = static_cast<int>(rows);

    const CrsTransformPtr toLonLat = makeCrsTransform(plan.crs, QStringLiteral("EPSG:4326"));
    const bool polygons = !plan.planPolygons.empty();
    // In the cover masks a 0 is handled below as outside, 1 as partly covered and 2 as fully
    // covered. An empty mask means that no such restriction applies.
    std::vector<unsigned char> areaMask;
    if (polygons)
        areaMask = eptGridCover(plan.planPolygons, x0, y0, s, C, R);

    for (std::size_t j = 0; j < plan.sources.size(); ++j) {
        Usgs3depPlanSource& source = plan.sources[j];
        source.tileFolder = usgs3depTileFolderName(plan, source, folder);
        const QString project = usgs3depSafeName(source.tile.project, QStringLiteral("dataset"));

        std::vector<unsigned char> outlineMask, newerMask;
        if (!source.outline.empty())
            outlineMask = eptGridCover(source.outline, x0, y0, s, C, R);
        if (!source.newerOutline.empty())
            newerMask = eptGridCover(source.newerOutline, x0, y0, s, C, R);
        const RingSet outlineSet(source.outline);
        const RingSet newerSet(source.newerOutline);
        // Computed once per source because every tile may go through all cells. The order matches
        // source.cells, so one index serves both.
        std::vector<Box> cellBoxes;
        cellBoxes.reserve(source.cells.size());
        for (const auto& cell : source.cells)
            cellBoxes.push_back(eptKeyBounds(source.meta, cell.first));

        // Marks where this source's tiles begin. Each tile added pushes exactly one weight, so
        // tile t belongs to weights[t - firstTile]; a `continue` between the two pushes would
        // break that.
        const std::size_t firstTile = plan.tiles.size();
        std::vector<double> weights;
        double weightSum = 0.0;
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) {
                const std::size_t index = static_cast<std::size_t>(r) * C + c;
                if ((!outlineMask.empty() && outlineMask[index] == 0) || (polygons && areaMask[index] == 0))
                    continue;
                // The square is the full grid cell and gives the tile its name and bounds. The
                // core is the part of it inside the area and decides whether the tile is needed.
                const Box square{x0 + c * s, y0 + r * s, x0 + (c + 1) * s, y0 + (r + 1) * s};
                const Box core{std::max(square[0], area[0]), std::max(square[1], area[1]),
                               std::min(square[2], area[2]), std::min(square[3], area[3])};
                if (!(core[0] < core[2]) || !(core[1] < core[3]))
                    continue;
                // The mask speaks for the full square, but the polygon may touch only the part
                // that the area box cuts off, so partly covered squares are checked again with the
                // core.
                if (polygons && areaMask[index] == 1) {
                    const bool meets = std::any_of(plan.planPolygons.begin(), plan.planPolygons.end(),
                                                   [&](const std::vector<QPointF>& ring) {
                                                       return ringIntersectsBox(ring, core[0], core[1], core[2],
                                                                                core[3]);
                                                   });
                    if (!meets)
                        continue;
                }

                Usgs3depPlanTile tile;
                // The share of the core that newer datasets cover, and by which the estimate
                // shrinks: 9 of 36 samples give 0.25. A fully covered tile stays in the list with
                // an estimate of 0.
                if (!newerMask.empty()) {
                    if (newerMask[index] == 2)
                        tile.newerShare = 1.0;
                    else if (newerMask[index] == 1)
                        tile.newerShare = polygonShareOfBox(newerSet, core);
                }
                // The buffer widens what a tile takes, never beyond the area.
                const Box grown{std::max(area[0], square[0] - b), std::max(area[1], square[1] - b),
                                std::min(area[2], square[2] + b), std::min(area[3], square[3] + b)};
                if (polygons && areaMask[index] != 2) {
                    const double width = grown[2] - grown[0], height = grown[3] - grown[1];
                    int inside = 0;
                    for (int i = 0; i < 16; ++i) {
                        for (int k = 0; k < 16; ++k) {
                            if (polygonsContain(plan.planPolygons, grown[0] + (i + 0.5) * width / 16.0,
                                                grown[1] + (k + 0.5) * height / 16.0))
                                ++inside;
                        }
                    }
                    // The square is known to meet a polygon, so a sliver missed by all 256 samples
                    // still counts as one of them and the estimate does not drop to zero.
                    tile.areaShare = std::max(inside, 1) / 256.0;
                }

                double weight = 0.0;
                if (source.cells.empty()) {
                    double share = 1.0;
                    if (!outlineMask.empty() && outlineMask[index] != 2)
                        share = std::max(polygonShareOfBox(outlineSet, core), 1.0 / 36.0);
                    // The weight is the tile's area reduced by each share. It only matters
                    // relative to the other tiles of this source and is scaled to points after the
                    // loop.
                    weight = (grown[2] - grown[0]) * (grown[3] - grown[1]) * tile.areaShare * share *
                             (1.0 - tile.newerShare);
                    tile.estimatedPoints = weight;
                    weightSum += weight;
                } else {
                    Box datasetBox;
                    double sum = 0.0;
                    if (transformBoundsSampled(grown, plan.crs, source.meta.srs, datasetBox)) {
                        // Assumes that a cell's points are spread evenly over its footprint. A 100
                        // by 100 cell with 5000 points that overlaps the tile by 50 by 50 adds
                        // 2500 * 5000 / 10000 = 1250.
                        for (std::size_t k = 0; k < cellBoxes.size(); ++k) {
                            const Box& cell = cellBoxes[k];
                            const double cellArea = (cell[2] - cell[0]) * (cell[3] - cell[1]);
                            if (cellArea > 0.0)
                                sum += boundsOverlapArea(cell, datasetBox) *
                                       static_cast<double>(source.cells[k].second) / cellArea;
                        }
                    }
                    tile.estimatedPoints = sum * tile.areaShare * (1.0 - tile.newerShare);
                }
                weights.push_back(weight);

                // Built from the project and the square's lower left corner, without the buffer,
                // which appears only in the folder name.
                tile.name = QStringLiteral("%1_%2_%3").arg(project, wholeNumberText(square[0]),
                                                           wholeNumberText(square[1]));
                tile.file = QDir(source.tileFolder).filePath(tile.name + QStringLiteral(".laz"));
                tile.minX = square[0];
                tile.minY = square[1];
                tile.maxX = square[2];
                tile.maxY = square[3];
                if (toLonLat) {
                    const QPointF corners[4] = {
                        {square[0], square[1]}, {square[2], square[1]}, {square[2], square[3]}, {square[0], square[3]}};
                    // A corner that cannot be converted is left out, so the outline may have fewer
                    // than four points.
                    for (const QPointF& corner : corners) {
                        double x = corner.x(), y = corner.y();
                        if (toLonLat->Transform(1, &x, &y) && std::isfinite(x) && std::isfinite(y))
                            tile.outline.emplace_back(x, y);
                    }
                }
                tile.source = static_cast<int>(j);

                const QFileInfo file(tile.file);
                // Tiles from an earlier run show as done straight away. A file of zero bytes does
                // not count and falls through to the check for an ".empty" marker.
                if (file.isFile() && file.size() >= 1) {
                    tile.status = 2;
                    tile.progress = 1.0;
                    LasHeaderInfo header;
                    std::string headerError;
                    if (read_las_header_cached(std::filesystem::path(tile.file.toStdString()), header, headerError))
                        tile.points = static_cast<qint64>(header.point_count);
                } else if (QFileInfo::exists(tile.file + QStringLiteral(".empty"))) {
                    tile.status = 4;
                    tile.progress = 1.0;
                }

                plan.tiles.push_back(std::move(tile));
                // The limit covers the tiles of all sources together. The list is cleared so that
                // -1 never leaves a partial layout behind.
                if (plan.tiles.size() > static_cast<std::size_t>(usgs3depMaxTiles)) {
                    plan.tiles.clear();
                    return -1;
                }
            }
        }
        // Without octree cells the dataset's figure is spread over its tiles
        // in proportion to their weighted area.
        if (source.cells.empty() && weightSum > 0.0) {
            // Replaces the raw weights with points that add up to the source's figure: 900 points
            // over weights 1 and 2 become 300 and 600.
            for (std::size_t t = firstTile; t < plan.tiles.size(); ++t)
                plan.tiles[t].estimatedPoints = source.estimatedPoints / weightSum * weights[t - firstTile];
        }
    }
    return static_cast<int>(plan.tiles.size());
}

} // namespace tarvik
