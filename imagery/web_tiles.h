#pragma once
// Web map tiles (XYZ and TMS) and Earth imagery: the tile source record, the
// Web-Mercator tile arithmetic, the address rules every tile request obeys
// (HTTPS only, no local or private-network hosts), the program's user agent,
// the attribution text, the map-service token in the user's private secret
// file, a parallel tile fetcher and the imagery mosaic of a project extent.
// Every address comes from the caller (settings and the tile source); nothing
// here names a server of its own except the attribution link defaults, which
// are settings too.

#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QString>
#include <QUrl>

#include <functional>
#include <vector>

class QNetworkAccessManager;
class QNetworkRequest;

namespace tarvik {

// One web tile source.
struct EarthImagerySource {
    QString name;        // layer name, e.g. "Mapbox Satellite Streets"
    QString urlTemplate; // with "{z}", "{x}" and "{y}" or "{-y}"; any token already filled in
    QString crs;         // project CRS text; extents handed over are in it
    QString attribution; // plain text
    QString termsUrl;    // carried for the caller, not used here
    int maxZoom = 19;
    int tileSize = 256; // clamped to [256, 512] wherever tiles are laid out
    bool tms = false;   // rows counted from the south
    bool mapbox = false;
    bool authorized = false;
    bool reproductionAllowed = false;
    bool offlineStorageAllowed = false;
};

// One tile of a download.
struct TileJob {
    int x = 0; // column
    int y = 0; // row from the north
    QUrl url;  // replaced when a redirect is followed
    QByteArray data;
    bool ok = false; // finished with a usable answer (the body may be empty)
    bool finished = false;
    int attempts = 0;
    int redirects = 0;
    QString error;
};

struct EarthImageryResult {
    QImage image; // null on failure
    QString error;
    int zoom = 0;
    int tiles = 0; // tiles that answered usably
};

using ImageryProgress = std::function<bool(int percent, const QString& text)>;

// Tile arithmetic.
double tarvikClampMercatorLatitude(double lat);
double tarvikLonToTileX(double lon, int z);
double tarvikLatToTileRow(double lat, int z);
double tarvikTileXToLon(double x, int z);
double tarvikTileYToLat(double y, int z);
QPointF tarvikMercatorNormalized(double lon, double lat);
double tarvikNormalizedXToLon(double x);
double tarvikNormalizedYToLat(double y);
// Longitude and latitude (WGS 84) in place of (x, y) in the CRS; the CRS text
// is never read as a file name or fetched.
// Transforms one point in place between two coordinate systems given as user
// texts (EPSG codes, WKT, PROJ strings), easting/longitude first. The texts
// are never read as file names or URLs. False on any failure; x and y are then
// unchanged.
bool tarvikTransformPoint(const QString& fromCrs, const QString& toCrs, double& x, double& y);
bool tarvikTransformToWgs84(const QString& crs, double& x, double& y);

// Address rules.
bool tarvikIsPrivateHost(const QString& host);
bool tarvikIsSafeImageryUrl(const QUrl& url);
bool tarvikValidateTileUrl(const QString& urlTemplate, QString& error);
// The template with its placeholders filled for one tile.
QString tarvikTileUrl(const QString& urlTemplate, int z, int x, int y, bool tms);
// The text with the values of secret-bearing query parameters (access_token,
// token, key, apikey, api_key, signature; any case) replaced by "***", for
// every log line and error text that may hold a tile address.
QString tarvikRedactUrlSecrets(const QString& text);

// "Tarvik/<version> (+<maker address>)".
QByteArray tarvikImageryUserAgent();
// A GET request for a tile: user agent, 20 s transfer time-out.
QNetworkRequest tarvikTileRequest(const QUrl& url);

QString tarvikBasemapAttributionHtml(const EarthImagerySource& source, double lon, double lat, int zoom);

// The map service's public access token.
bool tarvikIsPlausibleMapboxToken(const QString& text);
QString tarvikReadMapboxToken();
bool tarvikSaveMapboxToken(const QString& token, QString& error);
bool tarvikRemoveMapboxToken(QString& error);

// Fetches every job, at most 8 at a time, in a local event loop; false only
// when the user cancelled through progress.
bool downloadTilesParallel(QNetworkAccessManager* manager, std::vector<TileJob>& jobs,
                           const ImageryProgress& progress, QString& error);

// The column and row count check of a download: false with the message when
// the range holds fewer than 1 or more than 400 tiles.
bool tarvikCheckImageryTileCount(long long columns, long long rows, QString& error);

// The imagery covering the extent (in the source's CRS) as one image in the
// Web-Mercator pixel grid of the tiles at the zoom used.
EarthImageryResult tarvikDownloadEarthImagery(QNetworkAccessManager* manager, const EarthImagerySource& source,
                                              double minX, double minY, double maxX, double maxY,
                                              const ImageryProgress& progress);

} // namespace tarvik
