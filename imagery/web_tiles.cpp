/*
 * Fetches web-map tiles over HTTPS and joins them into one image cropped to a requested rectangle.
 * tarvikDownloadEarthImagery checks the source, brings the corners to WGS 84, lowers the zoom
 * until the image fits, lists one TileJob per tile, lets downloadTilesParallel fill them, then
 * paints and crops. The download blocks its caller in a local event loop, and its callbacks share
 * the counters declared there. Each request address, redirects included, passes the same host test
 * before it is contacted. The rest supplies Web Mercator conversions, attribution links and the
 * storage of the Mapbox token.
 */
#include "imagery/web_tiles.h"

#include "runtime/gdal_registration.h"
#include "runtime/secret_file.h"
#include "runtime/startup_environment.h"

#include <ogr_spatialref.h>

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <memory>

#ifndef TARVIK_MAKER_URL
#define TARVIK_MAKER_URL "https://www.morthane.com/tarvik"
#endif

namespace tarvik {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Limits the requests open at once; a tile that is retried or redirected keeps its place among
// them.
constexpr int kMaxInFlight = 8;
// Counts the first try too, so a failing tile is asked for at most three times.
constexpr int kMaxAttempts = 3;
constexpr int kMaxRedirects = 5;
const char* const kTokenSecretName = "mapbox-public-token";
const char* const kCancelledMessage = "Imagery download cancelled.";

// A setting that is missing, empty or made of blanks gives the fallback, so clearing a setting
// restores the built-in address.
QString settingOr(const char* key, const char* fallback)
{
    QSettings settings;
    const QString value = settings.value(QLatin1String(key)).toString().trimmed();
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

} // namespace

double tarvikClampMercatorLatitude(double lat)
{
    // At this latitude the Web Mercator map is as high as it is wide, since atan(sinh(pi)) is
    // about 85.0511 degrees. Nearer the poles the tangent grows without bound and the rows would
    // leave the map.
    return std::clamp(lat, -85.05112878, 85.05112878);
}

double tarvikLonToTileX(double lon, int z)
{
    // The whole part is the tile column and the fraction the place inside it: longitude 0 at zoom
    // 2 gives 2.0. Longitude 180 gives 2^z, one past the last column, so callers that need an
    // index must clamp.
    return std::ldexp(1.0, z) * (lon + 180.0) / 360.0;
}

double tarvikLatToTileRow(double lat, int z)
{
    const double phi = tarvikClampMercatorLatitude(lat) * kPi / 180.0;
    // Rows count southward from the north edge: the northern limit gives 0, the equator at zoom 1
    // gives 1.0 and the southern limit gives 2^z.
    return std::ldexp(1.0, z) * (1.0 - std::asinh(std::tan(phi)) / kPi) / 2.0;
}

double tarvikTileXToLon(double x, int z)
{
    return x / std::ldexp(1.0, z) * 360.0 - 180.0;
}

double tarvikTileYToLat(double y, int z)
{
    // Inverts tarvikLatToTileRow: row 0 gives back the northern limit and row 2^z the southern
    // one. Only latitudes within those limits survive the round trip.
    return std::atan(std::sinh(kPi - 2.0 * kPi * y / std::ldexp(1.0, z))) * 180.0 / kPi;
}

// The same projection as the tile functions at zoom 0: both axes run from 0 to 1 over the map,
// with y pointing south. Multiplying by 2^z gives the tile position.
QPointF tarvikMercatorNormalized(double lon, double lat)
{
    const double phi = tarvikClampMercatorLatitude(lat) * kPi / 180.0;
    return QPointF((lon + 180.0) / 360.0, (1.0 - std::asinh(std::tan(phi)) / kPi) / 2.0);
}

double tarvikNormalizedXToLon(double x)
{
    return 360.0 * x - 180.0;
}

double tarvikNormalizedYToLat(double y)
{
    return std::atan(std::sinh((1.0 - 2.0 * y) * kPi)) * 180.0 / kPi;
}

// Changes x and y only when the whole transformation succeeds; on false they still hold the
// caller's values.
bool tarvikTransformPoint(const QString& fromCrs, const QString& toCrs, double& x, double& y)
{
    QuietGdalErrors quiet; // a CRS text GDAL cannot read is reported by the caller
    // The limitations keep a CRS text from naming a local file to read or a
    // server to contact. The accessor, not the array: the console program
    // binds GDAL on first use, which covers GDAL's functions but not its data.
    const auto parse = [](const QString& text, OGRSpatialReference& srs) {
        const QByteArray bytes = text.trimmed().toUtf8();
        if (bytes.isEmpty() ||
            srs.SetFromUserInput(bytes.constData(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) !=
                OGRERR_NONE)
            return false;
        // Keeps x as longitude or easting and y as latitude or northing. Without it GDAL would
        // follow the authority's order, which for EPSG:4326 is latitude first, and the two would
        // be swapped.
        srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        return true;
    };
    OGRSpatialReference from, to;
    if (!parse(fromCrs, from) || !parse(toCrs, to))
        return false;
    std::unique_ptr<OGRCoordinateTransformation> transform(OGRCreateCoordinateTransformation(&from, &to));
    if (!transform)
        return false;
    double tx = x, ty = y;
    // A point outside the area of a projection can come back as infinity, so the result is tested
    // as well as the return value.
    if (!transform->Transform(1, &tx, &ty) || !std::isfinite(tx) || !std::isfinite(ty))
        return false;
    x = tx;
    y = ty;
    return true;
}

bool tarvikTransformToWgs84(const QString& crs, double& x, double& y)
{
    return tarvikTransformPoint(crs, QStringLiteral("EPSG:4326"), x, y);
}

namespace {

// True for an IPv4 address that is not globally routable: "this network" and
// the unspecified address, private ranges, shared (carrier-grade NAT) space,
// loopback, link-local, the protocol and documentation blocks, benchmarking,
// multicast, reserved space and broadcast.
bool is_non_global_ipv4(quint32 v4)
{
    const auto in = [v4](quint32 a, quint32 b, quint32 c, quint32 d, int bits) {
        const quint32 net = (a << 24) | (b << 16) | (c << 8) | d;
        const quint32 mask = bits == 0 ? 0u : ~0u << (32 - bits);
        return (v4 & mask) == net;
    };
    return in(0, 0, 0, 0, 8) || in(10, 0, 0, 0, 8) || in(100, 64, 0, 0, 10) || in(127, 0, 0, 0, 8) ||
           in(169, 254, 0, 0, 16) || in(172, 16, 0, 0, 12) || in(192, 0, 0, 0, 24) || in(192, 0, 2, 0, 24) ||
           in(192, 88, 99, 0, 24) || in(192, 168, 0, 0, 16) || in(198, 18, 0, 0, 15) || in(198, 51, 100, 0, 24) ||
           in(203, 0, 113, 0, 24) || in(224, 0, 0, 0, 4) || in(240, 0, 0, 0, 4);
}

// Reads four bytes in network order into the host-order number that the range test compares.
quint32 ipv4_from_bytes(const quint8* b)
{
    return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
}

// True for an IPv6 address outside global unicast (2000::/3): unspecified,
// loopback, unique-local, link-local, site-local, multicast, discard-only and
// the IPv4-compatible forms; inside it the documentation block and the IETF
// protocol block (Teredo included). Forms that carry an IPv4 address (mapped,
// NAT64, 6to4) are judged by that address.
bool is_non_global_ipv6(const Q_IPV6ADDR& a)
{
    const quint8* b = a.c;
    bool zero_head = true;
    // Ten leading zero bytes are not decisive alone: "::" and "::1" have them too, but lack the
    // two 0xff bytes and are refused by the global unicast test further down.
    for (int i = 0; i < 10; ++i)
        zero_head = zero_head && b[i] == 0;
    if (zero_head && b[10] == 0xff && b[11] == 0xff) // ::ffff:a.b.c.d
        return is_non_global_ipv4(ipv4_from_bytes(b + 12));
    bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b;
    for (int i = 4; i < 12; ++i)
        nat64 = nat64 && b[i] == 0;
    if (nat64) // 64:ff9b::a.b.c.d
        return is_non_global_ipv4(ipv4_from_bytes(b + 12));
    if (b[0] == 0x20 && b[1] == 0x02) // 6to4: 2002:aabb:ccdd::
        return is_non_global_ipv4(ipv4_from_bytes(b + 2));
    // The mask keeps the top three bits, and only the pattern 001 is global unicast. Mapped and
    // NAT64 addresses lie outside that range, so they must be handled before this line or they
    // would all count as non-global.
    if ((b[0] & 0xe0) != 0x20)
        return true;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) // 2001:db8::/32
        return true;
    // The /23 prefix leaves the lowest bit of the third byte free, so it covers 2001:0000 to
    // 2001:01ff.
    return b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02; // 2001::/23
}

} // namespace

// Judges the host text alone, without looking the name up. Local names are compared first, then
// numeric IPv4 forms, then whatever QHostAddress can read.
bool tarvikIsPrivateHost(const QString& hostText)
{
    QString host = hostText.trimmed();
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1); // "localhost." names the same host
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        host.endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive) ||
        host.endsWith(QLatin1String(".local"), Qt::CaseInsensitive))
        return true;
    // A URL puts an IPv6 address in brackets, while QHostAddress expects it bare.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    // The system's resolver reads the old numeric forms too ("127.1",
    // "0x7f000001", "2130706433", octal parts); they name addresses like any
    // dotted quad.
    const QByteArray latin = host.toLatin1();
    in_addr legacy{};
    // Text with a colon is left to QHostAddress. inet_aton stores the address in network byte
    // order, so ntohl is needed before the range test.
    if (!host.contains(QLatin1Char(':')) && ::inet_aton(latin.constData(), &legacy) != 0)
        return is_non_global_ipv4(ntohl(legacy.s_addr));
    QHostAddress address;
    // Text that is no numeric address is an ordinary host name and does not count as private.
    if (!address.setAddress(host))
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return is_non_global_ipv4(address.toIPv4Address());
    return is_non_global_ipv6(address.toIPv6Address());
}

// Gives only a verdict, for use before each request; tarvikValidateTileUrl applies the same rules
// to a typed template and says which one was broken.
bool tarvikIsSafeImageryUrl(const QUrl& url)
{
    if (!url.isValid())
        return false;
    // The decoded host is used so that percent-encoded letters are compared as the characters they
    // stand for.
    const QString host = url.host(QUrl::FullyDecoded);
    return !host.isEmpty() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
           !tarvikIsPrivateHost(host);
}

bool tarvikValidateTileUrl(const QString& urlTemplate, QString& error)
{
    // Tolerant mode is needed because the braces of {z}, {x} and {y} are not legal URL characters.
    // The checks run from the general to the specific, and the first that fails supplies the
    // message; on success `error` is not touched.
    const QUrl url(urlTemplate.trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || url.host(QUrl::FullyDecoded).isEmpty()) {
        error = QStringLiteral("Enter a valid tile-service URL.");
        return false;
    }
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        error = QStringLiteral("Earth imagery connections must use HTTPS.");
        return false;
    }
    if (tarvikIsPrivateHost(url.host(QUrl::FullyDecoded))) {
        error = QStringLiteral("Local and private-network imagery endpoints are blocked.");
        return false;
    }
    if (!urlTemplate.contains(QLatin1String("{z}")) || !urlTemplate.contains(QLatin1String("{x}")) ||
        (!urlTemplate.contains(QLatin1String("{y}")) && !urlTemplate.contains(QLatin1String("{-y}")))) {
        error = QStringLiteral("XYZ/TMS URLs must contain {z}, {x}, and {y} (or {-y}).");
        return false;
    }
    return true;
}

QString tarvikTileUrl(const QString& urlTemplate, int z, int x, int y, bool tms)
{
    // TMS counts rows from the south: at zoom 3, row 2 becomes 8 - 1 - 2 = 5. The clamp keeps the
    // shift defined for an odd zoom value.
    const long long flipped = (1LL << std::clamp(z, 0, 30)) - 1 - y;
    QString url = urlTemplate.trimmed();
    url.replace(QLatin1String("{z}"), QString::number(z));
    url.replace(QLatin1String("{x}"), QString::number(x));
    // {-y} receives the flipped row whatever `tms` says; the flag affects only {y}.
    url.replace(QLatin1String("{-y}"), QString::number(flipped));
    url.replace(QLatin1String("{y}"), tms ? QString::number(flipped) : QString::number(y));
    return url;
}

QString tarvikRedactUrlSecrets(const QString& text)
{
    // A parameter must follow "?", "&" or ";", so the "key" in "monkey=1" is not matched. The
    // value runs up to the next separator, blank, quote or angle bracket: "?token=abc&z=3" becomes
    // "?token=***&z=3".
    static const QRegularExpression secret(
        QStringLiteral("([?&;](?:access_token|token|key|apikey|api_key|signature)=)[^&#\\s\"'<>]*"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(secret, QStringLiteral("\\1***"));
    return out;
}

QByteArray tarvikImageryUserAgent()
{
    return QByteArray("Tarvik/") + kTarvikVersion + " (+" + TARVIK_MAKER_URL + ")";
}

QNetworkRequest tarvikTileRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", tarvikImageryUserAgent());
    // A transfer that stalls for 20 seconds is ended by Qt with an error, so the download loop can
    // try again instead of waiting without end.
    request.setTransferTimeout(20000);
    return request;
}

QString tarvikBasemapAttributionHtml(const EarthImagerySource& source, double lon, double lat, int zoom)
{
    // The result is shown as HTML, so plain attribution text is escaped first.
    if (!source.mapbox)
        return source.attribution.toHtmlEscaped();
    const QString style = source.name.contains(QLatin1String("streets"), Qt::CaseInsensitive)
                              ? QStringLiteral("satellite-streets-v12")
                              : QStringLiteral("satellite-v9");
    // setQuery replaces any query that a configured address already has. The fixed notation for
    // longitude and latitude avoids exponents such as 1e-05 in the fragment.
    QUrl feedback(settingOr("imagery/mapboxFeedbackUrl", "https://apps.mapbox.com/feedback/"));
    feedback.setQuery(QStringLiteral("owner=mapbox&id=%1").arg(style));
    feedback.setFragment(QStringLiteral("/%1/%2/%3")
                             .arg(QString::number(lon, 'f', 6), QString::number(lat, 'f', 6))
                             .arg(zoom));
    auto link = [](const QString& href, const QString& text) {
        // Escaping the address turns the "&" of its query into an entity, as an HTML attribute
        // needs. The link text goes in as it is, so callers must pass text that is valid HTML.
        return QStringLiteral("<a href=\"%1\">%2</a>").arg(href.toHtmlEscaped(), text);
    };
    return QStringList{
        link(settingOr("imagery/mapboxAttributionUrl", "https://www.mapbox.com/about/maps/"),
             QStringLiteral("© Mapbox")),
        link(settingOr("imagery/openStreetMapAttributionUrl", "https://www.openstreetmap.org/copyright"),
             QStringLiteral("© OpenStreetMap")),
        link(feedback.toString(QUrl::FullyEncoded), QStringLiteral("Improve this map")),
        link(settingOr("imagery/maxarUrl", "https://www.maxar.com/"), QStringLiteral("© Maxar")),
    }
        .join(QStringLiteral("&nbsp; "));
}

// Checks the form only, without asking the service: the public prefix, at least 20 characters and
// no white space inside. Blanks around the token are ignored.
bool tarvikIsPlausibleMapboxToken(const QString& text)
{
    const QString token = text.trimmed();
    static const QRegularExpression space(QStringLiteral("\\s"));
    return token.startsWith(QLatin1String("pk.")) && token.size() >= 20 && !token.contains(space);
}

QString tarvikReadMapboxToken()
{
    // No stored secret and a stored text that fails the form check both give an empty string, so
    // callers have one case for "no token".
    const std::optional<std::string> stored = read_secret(kTokenSecretName);
    if (!stored)
        return {};
    const QString token = QString::fromUtf8(stored->data(), static_cast<qsizetype>(stored->size()));
    return tarvikIsPlausibleMapboxToken(token) ? token.trimmed() : QString();
}

bool tarvikSaveMapboxToken(const QString& token, QString& error)
{
    const QString trimmed = token.trimmed();
    if (!tarvikIsPlausibleMapboxToken(trimmed)) {
        error = QStringLiteral("Enter a Mapbox public access token; public tokens begin with \"pk.\".");
        return false;
    }
    std::string reason;
    // The trimmed token is stored as UTF-8, the encoding that tarvikReadMapboxToken expects.
    if (!write_secret(kTokenSecretName, trimmed.toStdString(), &reason)) {
        error = QStringLiteral("The private token file could not save the token (%1).")
                    .arg(QString::fromStdString(reason));
        return false;
    }
    return true;
}

bool tarvikRemoveMapboxToken(QString& error)
{
    std::string reason;
    if (!remove_secret(kTokenSecretName, &reason)) {
        error = QStringLiteral("The private token file could not remove the token (%1).")
                    .arg(QString::fromStdString(reason));
        return false;
    }
    return true;
}

// Returns once each job has finished or the run is stopped. True does not mean that every tile
// arrived: the caller must look at each job's `ok` and `error`. False means a cancel or a host
// name that did not resolve, with the reason in `error`. `jobs` must not be resized meanwhile,
// because the callbacks find their job by index and hold references into it.
bool downloadTilesParallel(QNetworkAccessManager* manager, std::vector<TileJob>& jobs,
                           const ImageryProgress& progress, QString& error)
{
    if (jobs.empty())
        return true;
    const int total = static_cast<int>(jobs.size());
    // `next` is the first job not yet started. The callbacks all run in this thread's event loop,
    // so the counters need no lock.
    int next = 0;
    int finishedCount = 0;
    int inFlight = 0;
    bool cancelled = false;
    std::vector<QNetworkReply*> replies;
    // Also serves as the context object of the connections and single shots below: they end with
    // it, so no late signal can reach the local variables after the return.
    QEventLoop loop;
    QTimer timer;
    // Progress is reported, and a cancel noticed, about every 150 ms.
    timer.setInterval(150);

    // std::function lets the steps refer to each other: a finished job calls pump, pump calls
    // start, and a reply's handler calls start again or finishes its job.
    std::function<void()> pump;
    std::function<void(int)> start;
    auto finishJob = [&](TileJob& job) {
        job.finished = true;
        ++finishedCount;
        pump();
    };
    start = [&](int i) {
        TileJob& job = jobs[static_cast<std::size_t>(i)];
        if (!manager || !tarvikIsSafeImageryUrl(job.url)) {
            job.error = manager ? QStringLiteral("The imagery service redirected to an unsafe address.")
                                : QStringLiteral("No network access is available for imagery.");
            // This path does not call pump, because start is then running inside pump's own loop,
            // which goes on to the next job and checks the count afterwards.
            job.finished = true;
            ++finishedCount;
            return;
        }
        ++inFlight;
        ++job.attempts;
        QNetworkRequest request = tarvikTileRequest(job.url);
        // Qt must not follow redirects by itself; each target comes back here and passes the
        // address test before it is contacted.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply* reply = manager->get(request);
        replies.push_back(reply);
        // The reply and the index are captured by value, since the handler runs after start has
        // returned.
        const auto onFinished = [&, reply, i] {
            --inFlight;
            // Removed before anything else, so a later abort never touches a reply that is already
            // done. Deletion is deferred because the handler may be running inside the reply's own
            // signal.
            replies.erase(std::remove(replies.begin(), replies.end(), reply), replies.end());
            reply->deleteLater();
            if (cancelled)
                return; // aborted: nothing to read
            const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            const QNetworkReply::NetworkError code = reply->error();
            const QString text = reply->errorString();
            const QByteArray body = reply->readAll();
            TileJob& j = jobs[static_cast<std::size_t>(i)];
            if (target.isEmpty()) {
                // "Not found" means that the service has no imagery there. The tile counts as
                // answered with no data, is not retried and stays white in the mosaic.
                if (code == QNetworkReply::ContentNotFoundError) {
                    j.data.clear();
                    j.ok = true;
                    finishJob(j);
                } else if (code == QNetworkReply::HostNotFoundError) {
                    // A name that does not resolve fails every tile of the
                    // service alike: the run ends now with that reason
                    // instead of asking again for each remaining tile.
                    j.error = QStringLiteral("Tile request failed: ") + tarvikRedactUrlSecrets(text);
                    error = j.error;
                    // Must be set before the aborts: abort() emits finished at once and re-enters
                    // this handler, which then returns early. The loop runs over a copy because
                    // each of those calls erases an entry from `replies`.
                    cancelled = true;
                    const std::vector<QNetworkReply*> open = replies;
                    for (QNetworkReply* other : open)
                        other->abort();
                    loop.quit();
                } else if (code != QNetworkReply::NoError) {
                    // Qt's error texts hold the full address, tokens included.
                    j.error = QStringLiteral("Tile request failed: ") + tarvikRedactUrlSecrets(text);
                    // start has already counted this try, so the third failure ends the tile. A
                    // retry goes out at once and uses the address of the last redirect, if there
                    // was one.
                    if (j.attempts < kMaxAttempts)
                        start(i);
                    else
                        finishJob(j);
                } else {
                    j.data = body;
                    j.ok = true;
                    finishJob(j);
                }
                return;
            }
            // A relative target is resolved against the address just requested, not against the
            // template's.
            QUrl resolved = j.url.resolved(target);
            // A redirect to plain http on the same host is raised to https; otherwise the address
            // test below would refuse it.
            if (resolved.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 &&
                resolved.host().compare(j.url.host(), Qt::CaseInsensitive) == 0)
                resolved.setScheme(QStringLiteral("https"));
            // The redirect count belongs to the tile and is not reset by a retry, so a loop of
            // redirects ends after five.
            if (tarvikIsSafeImageryUrl(resolved) && j.redirects + 1 <= kMaxRedirects) {
                ++j.redirects;
                j.url = resolved;
                --j.attempts; // a redirect does not use up an attempt
                start(i);
                return;
            }
            j.error = QStringLiteral("The imagery service redirected to an unsafe address or too many times.");
            finishJob(j);
        };
        // A reply that is already complete (as some managers give for cached
        // or local answers) never signals again; handle it from the loop.
        if (reply->isFinished())
            QTimer::singleShot(0, &loop, onFinished);
        else
            QObject::connect(reply, &QNetworkReply::finished, &loop, onFinished);
    };
    pump = [&] {
        // Keeps starting jobs until eight requests are open or none are left. The test that
        // follows also covers jobs refused without a request, which send no signal of their own.
        while (!cancelled && inFlight < kMaxInFlight && next < total)
            start(next++);
        if (finishedCount >= total)
            loop.quit();
    };
    // Without a callback no timer runs, and the download cannot be cancelled.
    if (progress) {
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            // A tick queued behind the last tile must not report 100 % before
            // the image is put together; the caller ends with "ready".
            if (finishedCount >= total)
                return;
            const QString text = QStringLiteral("Downloading Earth imagery tile %1 of %2")
                                     .arg(std::min(finishedCount + 1, total))
                                     .arg(total);
            // Counts finished tiles, failed ones included, and rounds down: 7 of 40 gives 17. The
            // product is taken in 64 bits.
            const int percent = static_cast<int>(static_cast<long long>(finishedCount) * 100 / std::max(total, 1));
            if (!progress(percent, text)) {
                cancelled = true;
                error = QString::fromLatin1(kCancelledMessage);
                const std::vector<QNetworkReply*> open = replies;
                for (QNetworkReply* reply : open)
                    reply->abort();
                loop.quit();
            }
        });
        timer.start();
    }
    pump();
    // If every job was refused at once, quit() was called before the loop ran and has no effect on
    // a later exec(), which would then wait for good.
    if (finishedCount < total && !cancelled)
        loop.exec();
    timer.stop();
    return !cancelled;
}

// Tests both sides as well as the product, so two negative counts cannot pass. With the limit of
// 400, 20 x 20 tiles pass and 21 x 20 do not.
bool tarvikCheckImageryTileCount(long long columns, long long rows, QString& error)
{
    const long long tiles = columns * rows;
    if (columns < 1 || rows < 1 || tiles > 400) {
        error = QStringLiteral(
            "The requested extent requires too many tiles; reduce maximum zoom or use a smaller project extent.");
        return false;
    }
    return true;
}

// On failure the image is null and `error` holds the reason; on success `error` is empty. The
// checks that need no network come first, so a bad source or CRS costs no request.
EarthImageryResult tarvikDownloadEarthImagery(QNetworkAccessManager* manager, const EarthImagerySource& source,
                                              double minX, double minY, double maxX, double maxY,
                                              const ImageryProgress& progress)
{
    EarthImageryResult result;
    if (!source.authorized) {
        result.error = QStringLiteral("Authorization confirmation is required.");
        return result;
    }
    if (!tarvikValidateTileUrl(source.urlTemplate, result.error))
        return result;
    const QString crs = source.crs.trimmed();
    if (crs.isEmpty()) {
        result.error = QStringLiteral("The project CRS is required for online imagery.");
        return result;
    }
    double lon0 = minX, lat0 = minY, lon1 = maxX, lat1 = maxY;
    if (!tarvikTransformToWgs84(crs, lon0, lat0) || !tarvikTransformToWgs84(crs, lon1, lat1)) {
        result.error = QStringLiteral("Could not transform the project extent from ") + source.crs +
                       QStringLiteral(" to WGS 84.");
        return result;
    }
    // Sorted again after the transformation, so the corners may be given in either order.
    const double minLon = std::min(lon0, lon1), maxLon = std::max(lon0, lon1);
    const double minLat = std::min(lat0, lat1), maxLat = std::max(lat0, lat1);

    // The edge length in pixels at which each tile is placed; a tile that arrives in another size
    // is scaled to it.
    const int T = std::clamp(source.tileSize, 256, 512);
    int z = std::clamp(source.maxZoom, 0, 22);
    // Each step down halves the pixel span: 10000 pixels at zoom 15 become 5000 at 14 and 2500 at
    // 13, where the loop stops if the other side fits too. Zoom 0 is accepted as it is.
    while (z >= 1 && (T * std::abs(tarvikLonToTileX(maxLon, z) - tarvikLonToTileX(minLon, z)) > 4096.0 ||
                      T * std::abs(tarvikLatToTileRow(minLat, z) - tarvikLatToTileRow(maxLat, z)) > 4096.0))
        --z;
    result.zoom = z;
    const int last = (1 << z) - 1;
    // The clamp brings an edge at longitude 180, whose column would be 2^z, back to the last tile.
    auto tileIndex = [last](double v) { return static_cast<int>(std::clamp(std::floor(v), 0.0, double(last))); };
    const int x0 = tileIndex(tarvikLonToTileX(minLon, z));
    const int x1 = tileIndex(tarvikLonToTileX(maxLon, z));
    // Rows grow southward, so the northern latitude gives the first row.
    const int y0 = tileIndex(tarvikLatToTileRow(maxLat, z));
    const int y1 = tileIndex(tarvikLatToTileRow(minLat, z));
    const int columns = x1 - x0 + 1;
    const int rows = y1 - y0 + 1;
    // With 256-pixel tiles the zoom loop leaves a span of at most 16 tiles, which can touch 17
    // columns and 17 rows, or 289 tiles.
    if (!tarvikCheckImageryTileCount(columns, rows, result.error))
        return result;

    QImage mosaic(T * columns, T * rows, QImage::Format_RGB32);
    if (mosaic.isNull()) {
        result.error = QStringLiteral("Not enough memory for the imagery mosaic.");
        return result;
    }
    // A new QImage holds undefined pixels; white is what remains where a tile is missing or
    // failed.
    mosaic.fill(Qt::white);

    std::vector<TileJob> jobs;
    jobs.reserve(static_cast<std::size_t>(columns) * rows);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            TileJob job;
            job.x = x;
            job.y = y;
            job.url = QUrl(tarvikTileUrl(source.urlTemplate, z, x, y, source.tms));
            jobs.push_back(std::move(job));
        }
    QString fetchError;
    // Only a stopped run ends here; failures of single tiles are weighed after painting.
    if (!downloadTilesParallel(manager, jobs, progress, fetchError)) {
        result.error = fetchError;
        return result;
    }

    int failures = 0;
    int drawn = 0;
    QString firstError;
    {
        // The enclosing block ends the painter before the mosaic is copied below.
        QPainter painter(&mosaic);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        for (const TileJob& job : jobs) {
            if (!job.ok) {
                ++failures;
                if (firstError.isEmpty())
                    firstError = job.error;
                continue;
            }
            // Counts each tile the service answered, including those without data or in an
            // unreadable format; `drawn` counts only the painted ones.
            ++result.tiles;
            if (job.data.isEmpty())
                continue; // no imagery there
            QImage tile;
            if (!tile.loadFromData(job.data)) {
                ++failures;
                if (firstError.isEmpty())
                    firstError = QStringLiteral("The imagery service returned data that is not a supported image.");
                continue;
            }
            // The offset is relative to the first column and row: with x0 = 1203, 256-pixel tiles
            // and column 1205, the tile starts at pixel 512.
            painter.drawImage(QPoint(T * (job.x - x0), T * (job.y - y0)),
                              tile.scaled(T, T, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            ++drawn;
        }
    }
    // One painted tile is enough for a result. With none, the first tile error is reported, or, if
    // every answer was empty, that the provider has no imagery there.
    if (drawn == 0) {
        if (!firstError.isEmpty())
            result.error = firstError;
        else if (failures > 0)
            result.error = QStringLiteral("No imagery tiles could be downloaded.");
        else
            result.error = QStringLiteral("No imagery is available from this provider at the selected location and zoom.");
        return result;
    }
    result.error.clear();
    const int width = mosaic.width();
    const int height = mosaic.height();
    // Crops the mosaic from whole tiles to the rectangle, rounding outward so that its edges are
    // covered: columns 1203.25 to 1205.5 with x0 = 1203 and 256-pixel tiles give pixels 64 to 640.
    // The lower limit left + 1 keeps at least one pixel even for a single point.
    const int left = std::clamp(static_cast<int>(std::floor(T * (tarvikLonToTileX(minLon, z) - x0))), 0, width - 1);
    const int right =
        std::clamp(static_cast<int>(std::ceil(T * (tarvikLonToTileX(maxLon, z) - x0))), left + 1, width);
    const int top = std::clamp(static_cast<int>(std::floor(T * (tarvikLatToTileRow(maxLat, z) - y0))), 0, height - 1);
    const int bottom =
        std::clamp(static_cast<int>(std::ceil(T * (tarvikLatToTileRow(minLat, z) - y0))), top + 1, height);
    result.image = mosaic.copy(left, top, right - left, bottom - top);
    // The progress ticks are only polled while tiles are still out: a cancel
    // given after the last tick must still stop the run here, before the
    // image is handed on.
    if (progress && !progress(100, QStringLiteral("Earth imagery ready"))) {
        result.image = QImage();
        result.error = QString::fromLatin1(kCancelledMessage);
    }
    return result;
}

} // namespace tarvik
