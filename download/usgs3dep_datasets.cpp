/*
 * Supplies the list of EPT datasets: GeoJSON text is taken from a cache file or a web mirror,
 * parsed into records, and the resulting vector is kept behind one process-wide pointer that later
 * callers share. Cached and downloaded text must pass the same shape check before it reaches the
 * parser. A good download also rewrites the cache file, so that a later process can start without
 * the network. The area test on a record works on the box and the outline rings that the parser
 * stored in it.
 */
#include "download/usgs3dep_datasets.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#include <cmath>
#include <cstdio>

#include "download/ept_index.h"
#include "download/usgs3dep_web.h"

namespace tarvik {

namespace {

constexpr const char* kCacheName = "usgs_lidar_public_resources.geojson";
// Shorter content is turned down before it is parsed, so a brief error answer is not taken for the
// list.
constexpr qint64 kMinimumListBytes = 1000;

const char* const kDefaultMirrors[3] = {
    "https://raw.githubusercontent.com/hobuinc/usgs-lidar/master/boundaries/resources.geojson",
    "https://cdn.jsdelivr.net/gh/hobuinc/usgs-lidar@master/boundaries/resources.geojson",
    "https://github.com/hobuinc/usgs-lidar/raw/master/boundaries/resources.geojson",
};

// The static is built on first use and returned by reference, so that loading and resetting change
// the same pointer. No lock guards it, so calls must not overlap between threads.
std::shared_ptr<std::vector<UsgsEptDataset>>& sharedList()
{
    static std::shared_ptr<std::vector<UsgsEptDataset>> list;
    return list;
}

// An object with a non-empty "features" array.
bool isDatasetList(const QByteArray& data, QJsonParseError& parseError)
{
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return false;
    // toArray() gives an empty array for a missing or differently typed value, so this one test
    // also covers a list without "features".
    if (!document.isObject() || document.object().value(QLatin1String("features")).toArray().isEmpty()) {
        // The text is valid JSON of the wrong shape, so an error is filled in by hand; otherwise
        // the message built from parseError would describe a success.
        parseError.error = QJsonParseError::MissingObject;
        parseError.offset = std::max<int>(1, static_cast<int>(data.size()));
        return false;
    }
    return true;
}

// Grows the box just enough to take in one vertex, in whatever order they come. The result also
// depends on the values the record starts with.
void widen(UsgsEptDataset& d, double x, double y)
{
    d.west = std::min(d.west, x);
    d.east = std::max(d.east, x);
    d.south = std::min(d.south, y);
    d.north = std::max(d.north, y);
}

} // namespace

QString usgs3depDatasetCachePath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return QDir(base).filePath(QStringLiteral("3DEP/") + QLatin1String(kCacheName));
}

QStringList usgs3depDatasetMirrors()
{
    QSettings settings;
    QStringList mirrors;
    for (int i = 0; i < 3; ++i) {
        // A setting that is missing or blank falls back to the default of the same slot, so the
        // result has three entries. Slot 0 reads "coverageMirror1".
        const QString value =
            settings.value(QStringLiteral("usgs3dep/coverageMirror%1").arg(i + 1)).toString().trimmed();
        mirrors << (value.isEmpty() ? QString::fromLatin1(kDefaultMirrors[i]) : value);
    }
    return mirrors;
}

// Writes `data` only once the whole content has passed, so a caller can start with an empty array
// and test isEmpty() afterwards. A file that cannot be opened or is too short leaves parseError as
// it was.
bool readCachedDatasetList(const QString& cachePath, QByteArray& data, QJsonParseError& parseError)
{
    QFile file(cachePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = file.readAll();
    if (content.size() < kMinimumListBytes || !isDatasetList(content, parseError))
        return false;
    data = content;
    return true;
}

// Each match overwrites the one before, which leaves the last: "A_2015_B_2019" gives 2019. The
// pattern asks for no word boundary, so the 2018 inside "120180" counts too.
int usgs3depYearFromName(const QString& name)
{
    static const QRegularExpression yearPattern(QStringLiteral("(19|20)\\d\\d"));
    int year = 0;
    auto it = yearPattern.globalMatch(name);
    while (it.hasNext())
        year = it.next().captured(0).toInt();
    return year;
}

void usgs3depParseDatasetList(const QByteArray& data, std::vector<UsgsEptDataset>& out)
{
    out.clear();
    const QJsonArray features = QJsonDocument::fromJson(data).object().value(QLatin1String("features")).toArray();
    for (const QJsonValue& value : features) {
        const QJsonObject feature = value.toObject();
        const QJsonObject properties = feature.value(QLatin1String("properties")).toObject();
        UsgsEptDataset d;
        d.name = properties.value(QLatin1String("name")).toString();
        d.url = properties.value(QLatin1String("url")).toString();
        const double count = properties.value(QLatin1String("count")).toDouble();
        // JSON numbers arrive as doubles, and casting one outside the range of qint64 is
        // undefined. The clamp at 9.0e18 stays below the limit of about 9.22e18; a count that is
        // not finite becomes 0.
        d.points = std::isfinite(count) ? static_cast<qint64>(std::clamp(std::trunc(count), -9.0e18, 9.0e18)) : 0;
        d.year = usgs3depYearFromName(d.name);
        const QJsonObject geometry = feature.value(QLatin1String("geometry")).toObject();
        const QJsonArray coordinates = geometry.value(QLatin1String("coordinates")).toArray();
        QJsonArray polygons;
        // The coordinates of a single polygon are wrapped in an array of one, so the loop below
        // sees a list of polygons in both cases.
        if (geometry.value(QLatin1String("type")).toString() == QLatin1String("MultiPolygon"))
            polygons = coordinates;
        else
            polygons.append(coordinates);
        for (const QJsonValue& polygon : polygons) {
            // Ring 0 is the outer boundary in GeoJSON; holes are not kept, so they count as
            // covered. An empty polygon yields an empty ring here, which the size test below
            // drops.
            const QJsonArray ring = polygon.toArray().at(0).toArray();
            std::vector<QPointF> points;
            points.reserve(static_cast<std::size_t>(ring.size()));
            for (const QJsonValue& position : ring) {
                const QJsonArray p = position.toArray();
                const QPointF point(p.at(0).toDouble(), p.at(1).toDouble());
                points.push_back(point);
                widen(d, point.x(), point.y());
            }
            if (points.size() >= 3)
                d.outline.push_back(std::move(points));
        }
        // A list could name a local file or resource as a dataset; only web
        // addresses are ever fetched.
        if (d.url.isEmpty() || !usgs3depIsWebUrl(QUrl(d.url)) || d.outline.empty())
            continue;
        out.push_back(std::move(d));
    }
}

bool loadUsgsEptDatasetList(std::vector<UsgsEptDataset>& out, QString* error)
{
    const QString cachePath = usgs3depDatasetCachePath();
    // QFile does not create folders, so this one must exist before the cache can be written.
    QDir().mkpath(QFileInfo(cachePath).absolutePath());
    QByteArray data;
    QJsonParseError parseError{};
    const QFileInfo cacheInfo(cachePath);
    // The result needs no check: on failure `data` stays empty, and that sends the code on to the
    // mirrors.
    if (cacheInfo.exists() && cacheInfo.lastModified().daysTo(QDateTime::currentDateTime()) <= 7)
        readCachedDatasetList(cachePath, data, parseError);

    QString reason;
    if (data.isEmpty()) {
        QNetworkAccessManager manager;
        for (const QString& mirror : usgs3depDatasetMirrors()) {
            QByteArray body;
            QString getError;
            const bool got = usgs3depHttpGet(manager, QUrl(mirror), body, &getError, 20000, {});
            QJsonParseError mirrorParse{};
            if (got && body.size() > kMinimumListBytes && isDatasetList(body, mirrorParse)) {
                // The downloaded copy is used even when the cache cannot be opened for writing.
                data = body;
                QFile cache(cachePath);
                if (cache.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    cache.write(data);
                break;
            }
            // Each failing mirror can overwrite `reason`, so the final message carries the latest
            // one recorded, while stderr gets a line for each.
            if (got && body.size() > kMinimumListBytes)
                reason = QStringLiteral("the downloaded list is not a valid GeoJSON dataset list (") +
                         usgs3depJsonErrorText(mirrorParse) + QLatin1Char(')');
            else if (!got)
                reason = getError;
            std::fprintf(stderr, "3DEP coverage list: %s failed: %s\n", mirror.toUtf8().constData(),
                         reason.toUtf8().constData());
        }
    }
    // No mirror delivered, so the age of the cache no longer matters, only its content.
    if (data.isEmpty())
        readCachedDatasetList(cachePath, data, parseError);
    if (data.isEmpty()) {
        if (error) {
            const QString first = reason.isEmpty()
                                      ? QStringLiteral("no copy of the list of 3DEP datasets is available")
                                      : QStringLiteral("the list of 3DEP datasets on AWS could not be downloaded (") +
                                            reason + QLatin1Char(')');
            *error = usgs3depFriendlyError(first + QStringLiteral(
                                                       "; check the internet connection or the proxy settings of "
                                                       "this computer, then reopen this window. The rest of the "
                                                       "tools work without it."));
        }
        return false;
    }
    usgs3depParseDatasetList(data, out);
    return !out.empty();
}

// The vector is filled before it is stored, so a failed load leaves the shared pointer null. A
// caller's copy of the pointer keeps its vector alive after usgs3depResetDatasets().
std::shared_ptr<std::vector<UsgsEptDataset>> usgs3depDatasets(QString* error)
{
    auto& list = sharedList();
    if (list)
        return list;
    auto fresh = std::make_shared<std::vector<UsgsEptDataset>>();
    if (!loadUsgsEptDatasetList(*fresh, error))
        return nullptr;
    list = fresh;
    return list;
}

void usgs3depResetDatasets()
{
    sharedList().reset();
}

// Compares the boxes first, which is cheap, and looks at the rings only when they meet; boxes that
// merely touch pass. `area` is in the order W, S, E, N.
bool UsgsEptDataset::meetsArea(const std::array<double, 4>& area) const
{
    const double aw = area[0], as = area[1], ae = area[2], an = area[3];
    if (aw > east || ae < west || as > north || an < south)
        return false;
    const QPointF probes[5] = {QPointF((aw + ae) / 2.0, (as + an) / 2.0), QPointF(aw, as), QPointF(ae, as),
                               QPointF(ae, an), QPointF(aw, an)};
    // The probes find an area lying inside a ring. The vertex test finds a small ring lying inside
    // the area, where the centre and corners of the area can all be outside that ring.
    for (const auto& ring : outline) {
        for (const QPointF& p : probes)
            if (ringContains(ring, p.x(), p.y()))
                return true;
        for (const QPointF& v : ring)
            if (v.x() >= aw && v.x() <= ae && v.y() >= as && v.y() <= an)
                return true;
    }
    return false;
}

} // namespace tarvik
