/*
 * Finds the octree cells of an EPT dataset that cover an area, and supplies the CRS and ring
 * geometry around that. readEptMetadata yields the cube, span and CRS that the other steps take as
 * meta; eptCells walks the hierarchy pages down from the root and lists cells up to a depth, and
 * eptChooseDepth trims that list to the depth whose point density suits the wanted spacing. Areas
 * passed with meta must be in the dataset CRS, since they are compared directly with cell squares.
 * The walks share one page cache without a lock, so they must not run on two threads at once.
 */
#include "download/ept_index.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QUrl>

#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>

#include "download/usgs3dep_web.h"

namespace tarvik {

namespace {

constexpr int kMaxPagesInFlight = 8;
// Counts the first request too, unlike a retry limit.
constexpr int kMaxPageAttempts = 4;
constexpr int kPageCacheLimit = 6000;
constexpr double kPi = 3.14159265358979323846;
// Length of one degree of latitude; a degree of longitude is this times the cosine of the
// latitude.
constexpr double kMetresPerDegree = 111320.0;

// Lives until the process ends and is keyed by the full page URL, so pages of different datasets
// cannot be mixed up.
QHash<QString, QByteArray>& pageCache()
{
    static QHash<QString, QByteArray> cache;
    return cache;
}

// An octree position without its z part, since cells are chosen by their ground square. The
// doubles take the up to 18 digits of a key without overflow and are exact up to 2^53.
struct Key {
    int depth = 0;
    double x = 0, y = 0;
};

// Reads "4-3-7-0" as depth 4, x 3, y 7. The pattern check comes first and guarantees the four
// parts indexed below. Depths above 1000 are refused, which keeps the power of two in squareOf
// within the range of a double.
bool parseKey(const QString& text, Key& key)
{
    if (!eptIsOctreeKey(text))
        return false;
    const QStringList parts = text.split(QLatin1Char('-'));
    bool ok = false;
    const qlonglong d = parts[0].toLongLong(&ok);
    if (!ok || d > 1000)
        return false;
    key.depth = static_cast<int>(d);
    key.x = parts[1].toDouble();
    key.y = parts[2].toDouble();
    return true;
}

// The bounds are a cube that halves at each depth, so the x extent serves for y as well. With
// bounds from 0 to 1024, key 2-1-3-0 has side 256 and covers x 256 to 512 and y 768 to 1024.
std::array<double, 4> squareOf(const EptMeta& meta, const Key& key)
{
    const double side = (meta.bounds[3] - meta.bounds[0]) / std::ldexp(1.0, key.depth);
    return {meta.bounds[0] + key.x * side, meta.bounds[1] + key.y * side, meta.bounds[0] + (key.x + 1) * side,
            meta.bounds[1] + (key.y + 1) * side};
}

// Boxes that are apart or merely touch give 0, because negative widths are raised to zero before
// multiplying.
double overlapArea(const std::array<double, 4>& a, const std::array<double, 4>& b)
{
    const double w = std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const double h = std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    return w * h;
}

bool isMercator(const QString& srs)
{
    return srs.contains(QLatin1String("3857")) || srs.contains(QLatin1String("Pseudo-Mercator"));
}

// The traditional axis order makes x the longitude or easting whatever order the CRS defines, and
// the callers pass coordinates that way. The limitations option keeps the text from being opened
// as a file or URL.
bool setCrs(OGRSpatialReference& srs, const QString& text)
{
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const QByteArray bytes = text.trimmed().toUtf8();
    return !bytes.isEmpty() &&
           srs.SetFromUserInput(bytes.constData(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) ==
               OGRERR_NONE;
}

} // namespace

// eptBase must end with "/", as file names are appended directly. The fields of out are filled
// after the bounds and the cell encoding have passed their checks, so a refusal leaves it
// unchanged.
bool readEptMetadata(QNetworkAccessManager& manager, const QString& eptBase, EptMeta& out, QString* error)
{
    QByteArray body;
    if (!usgs3depHttpGet(manager, QUrl(eptBase + QStringLiteral("ept.json")), body, error, 90000, {}))
        return false;
    // A body that is not JSON turns into an empty object here and is then caught by the bounds
    // check.
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    const QJsonArray bounds = root.value(QLatin1String("bounds")).toArray();
    if (bounds.size() != 6) {
        if (error)
            *error = QStringLiteral("ept.json has no bounds: ") + eptBase;
        return false;
    }
    // Cells are read as LAZ; a dataset of another cell encoding ("binary",
    // "zstandard") would be fetched and misread, so it is refused here.
    const QString dataType = root.value(QLatin1String("dataType")).toString();
    if (dataType != QLatin1String("laszip")) {
        if (error)
            *error = (dataType.isEmpty() ? QStringLiteral("ept.json names no cell encoding (dataType): ")
                                         : QStringLiteral("The EPT cells are stored as \"") + dataType +
                                               QStringLiteral("\"; only LAZ (\"laszip\") cells can be read: ")) +
                     eptBase;
        return false;
    }
    for (int i = 0; i < 6; ++i)
        out.bounds[i] = bounds.at(i).toDouble();
    // A missing span counts as 128, and the lower limit of 1 protects the division in
    // depthForSpacing.
    out.span = std::max(1, root.value(QLatin1String("span")).toInt(128));
    const QJsonObject srs = root.value(QLatin1String("srs")).toObject();
    out.srs = srs.value(QLatin1String("wkt")).toString();
    // WKT wins when present. Otherwise the code may be a string or a number: authority "EPSG" with
    // "26913" or 26913 gives "EPSG:26913" either way.
    if (out.srs.isEmpty() && srs.contains(QLatin1String("horizontal"))) {
        const QJsonValue horizontal = srs.value(QLatin1String("horizontal"));
        const QString code = horizontal.isString() ? horizontal.toString()
                                                   : QString::number(horizontal.toVariant().toLongLong());
        out.srs = srs.value(QLatin1String("authority")).toString() + QLatin1Char(':') + code;
    }
    // Entwine writes Web Mercator when it is given no CRS; that is assumed,
    // and said, for a dataset that names none.
    out.srsAssumed = out.srs.isEmpty();
    if (out.srsAssumed)
        out.srs = QStringLiteral("EPSG:3857");
    return true;
}

// The digit limits let the depth fit an int and the other numbers a 64-bit integer.
bool eptIsOctreeKey(const QString& key)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,9}-[0-9]{1,18}-[0-9]{1,18}-[0-9]{1,18}$"));
    return pattern.match(key).hasMatch();
}

// A key that does not parse gives an all-zero box rather than an error, so callers that care must
// check the key first.
std::array<double, 4> eptKeyBounds(const EptMeta& meta, const QString& key)
{
    Key parsed;
    if (!parseKey(key, parsed))
        return {0, 0, 0, 0};
    return squareOf(meta, parsed);
}

// Points of a cell at depth d are about width / span / 2^d apart, and the result is the first
// depth at least as fine as asked. With a width of 12800 and span 128 the root has 100 units; for
// a spacing of 1, log2(100) is 6.64, so depth 7. No positive spacing means no limit, expressed as
// 64.
int EptMeta::depthForSpacing(double spacing, double latitude) const
{
    if (spacing <= 0.0)
        return 64;
    // Web Mercator stretches lengths by 1 / cos(latitude): at 60 degrees one ground metre is two
    // map units. The floor of 0.05 keeps the factor finite near the poles.
    const double f = isMercator(srs) ? 1.0 / std::max(std::cos(latitude * kPi / 180.0), 0.05) : 1.0;
    const double depth = std::ceil(std::log2((bounds[3] - bounds[0]) / span / (f * spacing)));
    // Negated so that NaN, as from an empty cube, also ends at depth 0 and never reaches the cast.
    if (!(depth > 0.0))
        return 0;
    return static_cast<int>(std::min(depth, 64.0));
}

void eptClearPageCache()
{
    pageCache().clear();
}

// Walks the hierarchy breadth first. A page maps keys to point counts, and a count of -1 says that
// the key has a page of its own, which is queued. The walk succeeds when the queue is empty and no
// request is open; a page that finally fails fails the whole walk, since its cells would be
// missing unnoticed. On failure the list is emptied. Events of the calling thread are handled
// during the wait.
bool eptCells(QNetworkAccessManager& manager, const QString& eptBase, const EptMeta& meta,
              const std::array<double, 4>& area, int depth, EptCellList& cells, double& estimate, QString* error,
              const std::function<bool()>& cancelled, const std::function<void(int pages, quint64 cells)>& progress)
{
    cells.clear();
    estimate = 0.0;
    const QString root = QStringLiteral("0-0-0-0");
    std::deque<QString> queue{root};
    // Keeps a page from being queued twice by its parents. Retries go straight into the queue and
    // bypass it.
    QSet<QString> seen{root};
    int pagesDone = 0;
    int inFlight = 0;
    bool stop = false;
    QHash<QString, int> retries;
    QSet<QNetworkReply*> replies;
    QString firstFailure;
    const auto isCancelled = [&] { return cancelled && cancelled(); };

    const auto parsePage = [&](const QString& pageKey, const QByteArray& body) {
        const QJsonObject page = QJsonDocument::fromJson(body).object();
        for (auto it = page.begin(); it != page.end(); ++it) {
            Key key;
            // Dropping a key below the wanted depth also drops its page, so deeper parts of the
            // tree are never requested.
            if (!parseKey(it.key(), key) || key.depth > depth)
                continue;
            const std::array<double, 4> square = squareOf(meta, key);
            // Squares that just touch the area stay in, because points can lie exactly on the
            // shared edge. They add nothing to the estimate.
            if (square[0] > area[2] || area[0] > square[2] || square[1] > area[3] || area[1] > square[3])
                continue;
            const double number = it.value().toDouble();
            // The number is clamped before the cast, since converting a double outside the 64-bit
            // range is undefined. A value that is not a number reads as 0 and is ignored.
            const qint64 value = std::isfinite(number) ? static_cast<qint64>(std::clamp(number, -1e18, 1e18)) : 0;
            if (value == -1) {
                // A page that lists its own key with -1 would otherwise point back to itself.
                if (it.key() != pageKey && !seen.contains(it.key())) {
                    seen.insert(it.key());
                    queue.push_back(it.key());
                }
            } else if (value > 0) {
                cells.emplace_back(it.key(), value);
                const double side = square[2] - square[0];
                // Assumes that points are spread evenly over the cell: 1000 points in a square
                // whose quarter lies in the area count as 250.
                if (side > 0.0)
                    estimate += overlapArea(square, area) * static_cast<double>(value) / (side * side);
            }
        }
        ++pagesDone;
        if (progress)
            progress(pagesDone, static_cast<quint64>(cells.size()));
    };

    QObject context; // ends the reply connections when the walk returns
    std::function<void()> pump;
    const auto finished = [&](QNetworkReply* reply, const QString& key, const QString& url) {
        --inFlight;
        // Removed before anything else, so that replies lists just the requests still open; the
        // abort loop relies on that.
        replies.remove(reply);
        const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
        const bool ok = reply->error() == QNetworkReply::NoError && !body.isEmpty();
        const QString reason = reply->errorString();
        reply->deleteLater();
        if (isCancelled()) {
            stop = true;
        } else if (ok) {
            auto& cache = pageCache();
            // The cache is emptied as a whole when too large. The running walk loses nothing, as
            // it parses each page once when it arrives.
            if (cache.size() > kPageCacheLimit)
                cache.clear();
            cache.insert(url, body);
            parsePage(key, body);
        } else {
            const int count = ++retries[key];
            if (count >= kMaxPageAttempts) {
                stop = true;
                if (firstFailure.isEmpty())
                    firstFailure = body.isEmpty() && reply->error() == QNetworkReply::NoError
                                       ? QStringLiteral("empty answer (%1)").arg(url)
                                       : reason;
            } else {
                // Goes to the back of the queue, so the remaining pages are asked for before this
                // one is tried again.
                queue.push_back(key);
            }
        }
    };
    // Sends requests until the slots are full. Cached pages are parsed on the spot without taking
    // a slot, and parsing may lengthen the queue that this loop is emptying, so a fully cached
    // dataset is walked in a single call.
    pump = [&] {
        while (!stop && inFlight < kMaxPagesInFlight && !queue.empty()) {
            const QString key = queue.front();
            queue.pop_front();
            const QString url = eptBase + QStringLiteral("ept-hierarchy/") + key + QStringLiteral(".json");
            const auto cached = pageCache().constFind(url);
            if (cached != pageCache().constEnd()) {
                parsePage(key, cached.value());
                continue;
            }
            QNetworkReply* reply = manager.get(usgs3depRequest(QUrl(url), 90000));
            ++inFlight;
            replies.insert(reply);
            QObject::connect(reply, &QNetworkReply::finished, &context,
                             [&finished, reply, key, url] { finished(reply, key, url); });
        }
    };

    pump();
    while (true) {
        // With no request open, stop means failure and an empty queue means the walk is complete.
        // If keys remain, as after a failed page, the loop goes on to pump.
        if (inFlight == 0) {
            if (stop)
                break;
            if (queue.empty())
                return true;
        }
        if (isCancelled() && !replies.isEmpty()) {
            stop = true;
            // Works on a copy because abort can run the finished handler at once, which changes
            // replies; the contains test skips a reply already handled.
            const QList<QNetworkReply*> open = replies.values();
            for (QNetworkReply* reply : open)
                if (replies.contains(reply))
                    reply->abort();
            continue;
        }
        if (isCancelled())
            stop = true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        // processEvents returns at once when nothing is pending; a short
        // sleep keeps the wait from spinning a core.
        QThread::msleep(2);
        if (!stop)
            pump();
    }
    if (error)
        *error = isCancelled() ? QStringLiteral("cancelled")
                               : QStringLiteral("the index of the dataset could not be read: %1").arg(firstFailure);
    cells.clear();
    return false;
}

// Picks a depth from the density really found rather than from the nominal cell spacing, then
// drops deeper cells and recomputes the estimate. The list stays as it is without a positive
// spacing, without cells, or when no cell overlaps the area.
void eptChooseDepth(const EptMeta& meta, const std::array<double, 4>& area, double spacing, double latitude,
                    EptCellList& cells, double& estimate)
{
    if (spacing <= 0.0 || cells.empty())
        return;
    std::map<int, double> perDepth;
    int deepest = -1;
    // Returns the part of the cell's square inside the area, from 0 to 1, and fills key on the
    // way, which the callers then use for its depth.
    const auto share = [&](const QString& text, Key& key) {
        if (!parseKey(text, key))
            return 0.0;
        const std::array<double, 4> square = squareOf(meta, key);
        const double squareArea = (square[2] - square[0]) * (square[3] - square[1]);
        return squareArea > 0.0 ? overlapArea(square, area) / squareArea : 0.0;
    };
    for (const auto& [text, count] : cells) {
        Key key;
        const double s = share(text, key);
        if (!eptIsOctreeKey(text))
            continue;
        perDepth[key.depth] += static_cast<double>(count) * s;
        deepest = std::max(deepest, key.depth);
    }
    if (deepest < 0)
        return;
    // Each depth's points lie on the ground its own cells cover: a depth that
    // only a few crowded spots reach (overlapping flight lines, a dense
    // patch) adds their density there, and does not make the whole dataset
    // look as dense as those spots.
    std::map<int, std::set<std::pair<double, double>>> columns;
    std::map<int, double> footprint;
    for (const auto& cell : cells) {
        Key key;
        // Cells stacked in z share one ground square, so each x, y pair is counted once per depth;
        // otherwise tall terrain would seem to cover more ground and look thinner.
        if (!parseKey(cell.first, key) || !eptIsOctreeKey(cell.first) ||
            !columns[key.depth].insert({key.x, key.y}).second)
            continue;
        footprint[key.depth] += overlapArea(squareOf(meta, key), area);
    }
    if (std::none_of(footprint.begin(), footprint.end(), [](const auto& f) { return f.second > 0.0; }))
        return;
    // Mercator areas are too large by 1 / cos²(latitude), so the footprint is multiplied by c
    // twice: at 60 degrees, 4 square map units are 1 square metre of ground.
    const double c = isMercator(meta.srs) ? std::cos(latitude * kPi / 180.0) : 1.0;
    const double wanted = 1.0 / (spacing * spacing);
    double density = 0.0;
    double best = 1e300;
    int chosen = deepest;
    // The map runs from shallow to deep, and depths add up in an octree, so density is the total
    // down to d.
    for (const auto& [d, points] : perDepth) {
        const double ground = footprint[d] * c * c;
        if (ground > 0.0)
            density += points / ground;
        // The logarithm compares ratios, so half and double the wanted density are equally far
        // off. For spacing 0.5 the target is 4; totals of 1, 3 and 9 give distances 1.39, 0.29 and
        // 0.81, and the second depth wins. On a tie the shallower depth stays.
        const double m = std::fabs(std::log(std::max(1e-9, density) / wanted));
        if (m < best) {
            best = m;
            chosen = d;
        }
    }
    EptCellList kept;
    estimate = 0.0;
    for (const auto& cell : cells) {
        Key key;
        const double s = share(cell.first, key);
        if (eptIsOctreeKey(cell.first) && key.depth > chosen)
            continue;
        kept.push_back(cell);
        estimate += static_cast<double>(cell.second) * s;
    }
    cells.swap(kept);
}

QString usgs3depOutputCrs(const QString& crs, const std::array<double, 4>& area)
{
    if (!crs.trimmed().isEmpty()) {
        OGRSpatialReference srs;
        if (setCrs(srs, crs) && srs.IsProjected())
            return crs;
    }
    const double lat = (area[1] + area[3]) / 2.0;
    const double lon = (area[0] + area[2]) / 2.0;
    // Longitude -105 gives floor(75 / 6) + 1 = 13, so EPSG:32613 in the north. Longitude 180 would
    // give 61, which the clamp brings back to 60.
    int zone = static_cast<int>(std::floor((lon + 180.0) / 6.0)) + 1;
    zone = std::clamp(zone, 1, 60);
    return QStringLiteral("EPSG:%1").arg((lat >= 0.0 ? 32600 : 32700) + zone);
}

// The object was created inside GDAL and has to be destroyed there too.
void CrsTransformDeleter::operator()(OGRCoordinateTransformation* transform) const
{
    OGRCoordinateTransformation::DestroyCT(transform);
}

// Returns null when either CRS text is not understood or no transformation exists between the two,
// so callers must test the result.
CrsTransformPtr makeCrsTransform(const QString& from, const QString& to)
{
    OGRSpatialReference source;
    OGRSpatialReference target;
    if (!setCrs(source, from) || !setCrs(target, to))
        return nullptr;
    return CrsTransformPtr(OGRCreateCoordinateTransformation(&source, &target));
}

// Straight edges of a box become curves in another CRS, so the corners alone can miss the
// extremes; a grid of 9 by 9 points over the box is transformed instead. One failing point fails
// the call, and out is then not usable.
bool transformBoundsSampled(const std::array<double, 4>& box, const QString& fromCrs, const QString& toCrs,
                            std::array<double, 4>& out)
{
    out = {1e300, 1e300, -1e300, -1e300};
    CrsTransformPtr transform = makeCrsTransform(fromCrs, toCrs);
    if (!transform)
        return false;
    for (int i = 0; i <= 8; ++i) {
        for (int j = 0; j <= 8; ++j) {
            double x = box[0] + (box[2] - box[0]) * i / 8.0;
            double y = box[1] + (box[3] - box[1]) * j / 8.0;
            if (!transform->Transform(1, &x, &y) || !std::isfinite(x) || !std::isfinite(y))
                return false;
            out[0] = std::min(out[0], x);
            out[1] = std::min(out[1], y);
            out[2] = std::max(out[2], x);
            out[3] = std::max(out[3], y);
        }
    }
    return true;
}

bool lonLatBoxToCrs(const std::array<double, 4>& area, const QString& crs, std::array<double, 4>& out)
{
    return transformBoundsSampled(area, QStringLiteral("EPSG:4326"), crs, out);
}

// Even-odd rule: counts the edges crossed by a ray going right from the point. In a square from 0
// to 10, the point (3, 5) meets just the edge at x = 10, so it is inside. The ring need not repeat
// its first corner, as j starts at the last one.
bool ringContains(const std::vector<QPointF>& ring, double x, double y)
{
    const std::size_t n = ring.size();
    if (n < 3)
        return false;
    bool inside = false;
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const double xi = ring[i].x(), yi = ring[i].y(), xj = ring[j].x(), yj = ring[j].y();
        // Comparing with < at both ends counts a corner shared by two edges once, and it rules out
        // horizontal edges, so the division never has a zero divisor.
        if (((y < yi) != (y < yj)) && x < (xj - xi) * (y - yi) / (yj - yi) + xi)
            inside = !inside;
    }
    return inside;
}

// Computes one bounding box per ring, stored at the same index; contains relies on that pairing. A
// ring without points keeps an inverted box that holds nothing.
RingSet::RingSet(std::vector<std::vector<QPointF>> from) : rings(std::move(from))
{
    boxes.reserve(rings.size());
    for (const auto& ring : rings) {
        std::array<double, 4> box{1e300, 1e300, -1e300, -1e300};
        for (const QPointF& p : ring) {
            box[0] = std::min(box[0], p.x());
            box[1] = std::min(box[1], p.y());
            box[2] = std::max(box[2], p.x());
            box[3] = std::max(box[3], p.y());
        }
        boxes.push_back(box);
    }
}

// Tests the box first, which avoids walking the corners of distant rings. Unlike polygonsContain,
// an empty set contains no point.
bool RingSet::contains(double x, double y) const
{
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (rings[i].size() < 3)
            continue;
        const auto& b = boxes[i];
        if (x < b[0] || x > b[2] || y < b[1] || y > b[3])
            continue;
        if (ringContains(rings[i], x, y))
            return true;
    }
    return false;
}

// Area in square metres by the shoelace formula in degrees, scaled at the mean latitude of the
// corners. A square of one degree at the equator gives about 12392 square kilometres. The absolute
// value makes the winding irrelevant; rings are summed separately, so overlaps count twice and an
// inner ring adds instead of cutting a hole.
double lonLatRingsArea(const LonLatRings& rings)
{
    double total = 0.0;
    for (const auto& ring : rings) {
        const std::size_t n = ring.size();
        if (n < 3)
            continue;
        double meanLat = 0.0;
        for (const QPointF& p : ring)
            meanLat += p.y();
        meanLat /= static_cast<double>(n);
        double sum = 0.0;
        for (std::size_t i = 0, j = n - 1; i < n; j = i++)
            sum += ring[j].x() * ring[i].y() - ring[i].x() * ring[j].y();
        total += std::fabs(sum) * 0.5 * kMetresPerDegree * kMetresPerDegree * std::cos(meanLat * kPi / 180.0);
    }
    return total;
}

// Scaled like lonLatRingsArea but at the middle latitude, so the two can be compared. A box with
// swapped edges has area 0.
double lonLatBoxArea(const std::array<double, 4>& area)
{
    return std::max(0.0, area[2] - area[0]) * std::max(0.0, area[3] - area[1]) * kMetresPerDegree *
           kMetresPerDegree * std::cos((area[1] + area[3]) / 2.0 * kPi / 180.0);
}

// Rasters the rings into nx by ny cells, row by row from y0 upwards: 0 is outside, 1 is touched by
// an edge, 2 has its centre inside. The first pass samples the edges and the second fills the
// interior, so even a ring thinner than a cell leaves a mark. Bad dimensions give an empty grid.
std::vector<unsigned char> eptGridCover(const LonLatRings& rings, double x0, double y0, double cell, int nx,
                                        int ny)
{
    if (nx <= 0 || ny <= 0 || !(cell > 0.0))
        return {};
    std::vector<unsigned char> grid(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), 0);
    const auto mark = [&](double x, double y) {
        // Column and row stay doubles until they are known to lie in the grid, as a far-off point
        // could overflow an integer.
        const double c = std::floor((x - x0) / cell);
        const double r = std::floor((y - y0) / cell);
        if (c >= 0 && c < nx && r >= 0 && r < ny)
            grid[static_cast<std::size_t>(r) * nx + static_cast<std::size_t>(c)] = 1;
    };
    for (const auto& ring : rings) {
        const std::size_t n = ring.size();
        if (n < 3)
            continue;
        for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
            const QPointF p = ring[j], q = ring[i];
            const double length = std::hypot(q.x() - p.x(), q.y() - p.y());
            // Samples lie at most a quarter cell apart below the cap: an edge of 100 with cell 10
            // gets 40 steps, so it cannot jump across a full cell width.
            const double steps = std::max(1.0, std::ceil(length / (cell / 4.0)));
            // A ring far larger than the grid would sample forever; a cover of
            // a few million samples per edge is already finer than any cell.
            const long long t = static_cast<long long>(std::min(steps, 4.0e6));
            for (long long k = 0; k <= t; ++k)
                mark(p.x() + (q.x() - p.x()) * k / t, p.y() + (q.y() - p.y()) * k / t);
        }
    }
    for (const auto& ring : rings) {
        const std::size_t n = ring.size();
        if (n < 3)
            continue;
        double minY = 1e300, maxY = -1e300;
        for (const QPointF& p : ring) {
            minY = std::min(minY, p.y());
            maxY = std::max(maxY, p.y());
        }
        const int rowFrom = static_cast<int>(std::max(0.0, std::floor((minY - y0) / cell)));
        const int rowTo = static_cast<int>(std::min<double>(ny - 1, std::ceil((maxY - y0) / cell)));
        std::vector<double> xs;
        for (int row = rowFrom; row <= rowTo; ++row) {
            // The scan line runs through the cell centres of the row.
            const double y = y0 + (row + 0.5) * cell;
            xs.clear();
            for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
                const QPointF start = ring[j], end = ring[i];
                // The same half-open test as in ringContains, so a closed ring yields an even
                // number of crossings and the pairs below enclose the inside.
                if ((y < end.y()) != (y < start.y()))
                    xs.push_back(start.x() + (y - start.y()) * (end.x() - start.x()) / (end.y() - start.y()));
            }
            std::sort(xs.begin(), xs.end());
            for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
                // Finds the columns whose centres lie between two crossings. With x0 = 0 and cell
                // 10, crossings at 12 and 38 give columns 1 to 3, with centres 15 to 35.
                const int from = static_cast<int>(std::max(0.0, std::ceil((xs[k] - x0) / cell - 0.5)));
                const int to = static_cast<int>(std::min<double>(nx - 1, std::floor((xs[k + 1] - x0) / cell - 0.5)));
                for (int col = from; col <= to; ++col) {
                    unsigned char& b = grid[static_cast<std::size_t>(row) * nx + col];
                    // Cells already marked by an edge keep their 1, so the two kinds stay
                    // distinguishable.
                    if (b == 0)
                        b = 2;
                }
            }
        }
    }
    return grid;
}

// Both nonzero marks of the grid count as covered, edge cells included. Points outside the grid,
// and masks without a positive cell size, cover nothing.
bool EptMask::covers(double x, double y) const
{
    if (!(cell > 0.0))
        return false;
    const double c = std::floor((x - x0) / cell);
    const double r = std::floor((y - y0) / cell);
    // The negated comparisons also turn away NaN, which would otherwise reach the index cast.
    if (!(c >= 0) || !(r >= 0) || c >= nx || r >= ny)
        return false;
    const std::size_t index = static_cast<std::size_t>(r) * nx + static_cast<std::size_t>(c);
    return index < bits.size() && bits[index] != 0;
}

} // namespace tarvik
