// The live web basemap under the data of the 2D map: tiles of the visible
// extent at the zoom that matches the widget's width, reprojected into the
// map, fetched asynchronously and kept in a bounded cache.

#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "views/map_canvas.h"
#include "views/map_helpers.h"

namespace tarvik {

namespace {

constexpr int kMaxCachedTiles = 1024;
// At most 32 by 32 tiles are painted at once, which is exactly the cache limit of 1024. Raising
// this alone would let the tiles of one view push each other out.
constexpr int kMaxTilesPerAxis = 32;
constexpr int kMaxRedirects = 5;

// Zoom comes first because keyZoom reads it back for eviction. The source is not part of the key,
// so the cache must be emptied when the source changes.
QString tileKey(int zoom, int x, int y)
{
    return QStringLiteral("%1/%2/%3").arg(zoom).arg(x).arg(y);
}

int keyZoom(const QString& key)
{
    return key.section(QLatin1Char('/'), 0, 0).toInt();
}

// Redirects are followed here rather than inside Qt, so every target passes
// the address rules of the template: HTTPS only, no local or private host,
// at most five in a row.
void issueTileRequest(TarvikMapCanvas* canvas, const QString& key, const QUrl& url, const QString& urlText,
                      int redirects)
{
    QNetworkRequest request = tarvikTileRequest(url);
    request.setTransferTimeout(0); // no time-out of its own
    // With the manual policy a redirect ends as a finished reply that carries its target, which
    // the handler below can check before following.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = canvas->networkManager->get(request);
    // The canvas is the context object, so the handler is dropped if the canvas is destroyed
    // before the reply finishes.
    QObject::connect(reply, &QNetworkReply::finished, canvas, [canvas, reply, key, url, urlText, redirects] {
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (!target.isEmpty() && reply->error() == QNetworkReply::NoError) {
            // The target may be relative, so it is resolved against the address of this hop, not
            // the first one.
            const QUrl next = url.resolved(target);
            // Counting starts at 0, so five redirects are followed and a sixth goes to
            // handleLiveBasemapReply, which reports it as a failure. The key stays pending along
            // the whole chain, and urlText keeps the first address for messages.
            if (canvas->liveBasemapEnabled && tarvikIsSafeImageryUrl(next) && redirects < kMaxRedirects) {
                reply->deleteLater();
                issueTileRequest(canvas, key, next, urlText, redirects + 1);
                return;
            }
        }
        canvas->handleLiveBasemapReply(reply, key, urlText);
    });
}

} // namespace

// A refused template returns before any member changes, so a basemap already running carries on.
// Nothing is fetched here: the update at the end leads to a paint, and painting requests the tiles
// it lacks.
void TarvikMapCanvas::enableLiveBasemap(const EarthImagerySource& source)
{
    QString error;
    if (!tarvikValidateTileUrl(source.urlTemplate, error)) {
        // A template naming plain HTTP or a local host would carry the
        // service's token where it must not go: refuse it.
        if (onStatusMessage)
            onStatusMessage(QStringLiteral("Live basemap refused: %1").arg(tarvikRedactUrlSecrets(error)));
        return;
    }
    liveSource = source;
    liveSource.crs = tarvikParseEpsgText(source.crs);
    liveBasemapEnabled = true;
    liveBasemapVisible = true;
    // Tiles of the previous source have the same keys and would otherwise be drawn as tiles of the
    // new one.
    tileCache.clear();
    pendingTiles.clear();
    lastBasemapMessage.clear();
    firstTileLogged = false;
    if (!networkManager)
        networkManager = new QNetworkAccessManager(this);
    if (!attributionLabel) {
        attributionLabel = new QLabel(this);
        attributionLabel->setObjectName(QStringLiteral("MapBasemapAttribution"));
        attributionLabel->setTextFormat(Qt::RichText);
        attributionLabel->setOpenExternalLinks(true);
        attributionLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        attributionLabel->setStyleSheet(
            QStringLiteral("QLabel{background:rgba(18,22,26,220);color:white;padding:4px 7px;} "
                           "QLabel a{color:#9bd4ff;}"));
    }
    attributionLabel->show();
    update();
}

void TarvikMapCanvas::setLiveBasemapVisible(bool visible)
{
    // Hiding keeps the source and the cached tiles, so showing the basemap again can draw them at
    // once.
    liveBasemapVisible = visible;
    if (attributionLabel)
        attributionLabel->setVisible(visible && liveBasemapEnabled);
    update();
}

void TarvikMapCanvas::disableLiveBasemap()
{
    // Replies still under way are not cancelled; handleLiveBasemapReply sees this flag and
    // discards their images.
    liveBasemapEnabled = false;
    tileCache.clear();
    pendingTiles.clear();
    if (attributionLabel)
        attributionLabel->hide();
    update();
}

void TarvikMapCanvas::paintLiveBasemap(QPainter& painter)
{
    const auto hideLabel = [this] {
        if (attributionLabel)
            attributionLabel->hide();
    };
    if (!liveBasemapEnabled || !liveBasemapVisible || liveSource.crs.isEmpty()) {
        hideLabel();
        return;
    }
    const std::array<double, 4> e = visibleMapExtent();
    // Transforms work on display coordinates, so map values pass through toDisplayX and toDisplayY
    // first, and results go back through fromDisplayX and fromDisplayY before mapToScreen.
    double ax = toDisplayX(e[0]), ay = toDisplayY(e[1]);
    double bx = toDisplayX(e[2]), by = toDisplayY(e[3]);
    const QString wgs84 = QStringLiteral("EPSG:4326");
    if (!tarvikTransformPoint(liveSource.crs, wgs84, ax, ay) || !tarvikTransformPoint(liveSource.crs, wgs84, bx, by)) {
        const QString message = QStringLiteral("Live basemap cannot transform the visible extent from ") +
                                liveSource.crs + QStringLiteral(" to EPSG:4326.");
        // Painting repeats often, so an unchanged message is reported once. The reply handler
        // shares this memory.
        if (message != lastBasemapMessage) {
            lastBasemapMessage = message;
            if (onStatusMessage)
                onStatusMessage(message);
        }
        hideLabel();
        return;
    }
    const double minLon = std::min(ax, bx), maxLon = std::max(ax, bx);
    const double minLat = std::min(ay, by), maxLat = std::max(ay, by);

    const int T = std::clamp(liveSource.tileSize, 256, 512);
    // At zoom z the full 360 degrees span 2^z tiles of T pixels. A 1024-pixel widget showing 90
    // degrees with 256-pixel tiles gives log2(16), so zoom 4. Rounding down stretches tiles rather
    // than fetching more; the lower bounds avoid a zero width or a division by zero.
    const double raw = std::log2(std::max(width(), 1) * 360.0 / (std::max(maxLon - minLon, 1e-10) * T));
    // The limit of 30 keeps the shift below within an int, and the inner maximum keeps the clamp
    // range valid for a negative maxZoom.
    const int zoom = std::clamp(std::isfinite(raw) ? static_cast<int>(std::floor(raw)) : 0, 0,
                                std::max(0, std::min(liveSource.maxZoom, 30)));
    const int n = 1 << zoom;
    // The far edge of the world can yield index n, one past the last tile, so it is clamped to n -
    // 1. Non-finite values become 0, since converting them to int is undefined.
    const auto tileIndex = [n](double v) {
        return std::isfinite(v) ? std::clamp(static_cast<int>(std::floor(v)), 0, n - 1) : 0;
    };
    const int x0 = tileIndex(tarvikLonToTileX(minLon, zoom));
    const int x1 = tileIndex(tarvikLonToTileX(maxLon, zoom));
    // Rows are counted from north to south, so the highest latitude gives the first row.
    const int y0 = tileIndex(tarvikLatToTileRow(maxLat, zoom));
    const int y1 = tileIndex(tarvikLatToTileRow(minLat, zoom));

    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    for (int y = y0; y <= y1 && y < y0 + kMaxTilesPerAxis; ++y) {
        for (int x = x0; x <= x1 && x < x0 + kMaxTilesPerAxis; ++x) {
            double nwX = tarvikTileXToLon(x, zoom), nwY = tarvikTileYToLat(y, zoom);
            double seX = tarvikTileXToLon(x + 1, zoom), seY = tarvikTileYToLat(y + 1, zoom);
            // A tile with a corner that cannot be transformed is skipped alone; the rest are still
            // drawn.
            if (!tarvikTransformPoint(wgs84, liveSource.crs, nwX, nwY) ||
                !tarvikTransformPoint(wgs84, liveSource.crs, seX, seY))
                continue;
            const QPointF a = mapToScreen(fromDisplayX(nwX), fromDisplayY(nwY));
            const QPointF b = mapToScreen(fromDisplayX(seX), fromDisplayY(seY));
            // The image is stretched between its two transformed corners, not warped. Normalizing
            // keeps width and height positive whichever way the axes run.
            const QRectF target = QRectF(a, b).normalized();
            const auto cached = tileCache.constFind(tileKey(zoom, x, y));
            if (cached != tileCache.constEnd()) {
                painter.drawImage(target, *cached);
            } else {
                // A grey placeholder stands in until the reply arrives and triggers another paint.
                painter.fillRect(target, QColor(45, 49, 53));
                requestLiveBasemapTile(zoom, x, y);
            }
        }
    }
    painter.restore();

    if (attributionLabel) {
        attributionLabel->setText(
            tarvikBasemapAttributionHtml(liveSource, (minLon + maxLon) / 2.0, (minLat + maxLat) / 2.0, zoom));
        // The size must follow the new text before the move, which uses it to keep 8 pixels from
        // the lower right corner.
        attributionLabel->adjustSize();
        attributionLabel->move(std::max(width() - attributionLabel->width() - 8, 8),
                               std::max(height() - attributionLabel->height() - 8, 8));
        attributionLabel->show();
        attributionLabel->raise();
    }
}

void TarvikMapCanvas::requestLiveBasemapTile(int zoom, int x, int y)
{
    const QString key = tileKey(zoom, x, y);
    // Each repaint asks again for tiles it lacks, so the pending set is what prevents duplicate
    // downloads.
    if (!liveBasemapEnabled || !networkManager || tileCache.contains(key) || pendingTiles.contains(key))
        return;
    const QString urlText = tarvikTileUrl(liveSource.urlTemplate, zoom, x, y, liveSource.tms);
    const QUrl url(urlText);
    if (!tarvikIsSafeImageryUrl(url))
        return;
    pendingTiles.insert(key);
    issueTileRequest(this, key, url, urlText, 0);
}

void TarvikMapCanvas::handleLiveBasemapReply(QNetworkReply* reply, const QString& key, const QString& url)
{
    // The key is released on success and failure alike; left behind, it would block later requests
    // for this tile.
    pendingTiles.remove(key);
    QString message;
    // A redirect that was not followed has no network error, so it is tested separately and its
    // body is never decoded as a tile.
    if (reply->error() != QNetworkReply::NoError ||
        !reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().isEmpty()) {
        // The status is 0 when no HTTP response came, as with a failed connection.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        message = QStringLiteral("Live basemap request failed (%1): %2")
                      .arg(status)
                      .arg(tarvikRedactUrlSecrets(reply->errorString()));
    } else if (liveBasemapEnabled) {
        const QByteArray body = reply->readAll();
        QImage image;
        if (image.loadFromData(body)) {
            if (tileCache.size() >= kMaxCachedTiles) {
                // Tiles of another zoom leave first: they are not in the view.
                const int zoom = keyZoom(key);
                // If every cached tile has the new tile's zoom, the first entry is removed
                // instead. One removal per insertion holds the cache at its limit.
                auto victim = tileCache.begin();
                for (auto it = tileCache.begin(); it != tileCache.end(); ++it)
                    if (keyZoom(it.key()) != zoom) {
                        victim = it;
                        break;
                    }
                tileCache.erase(victim);
            }
            tileCache.insert(key, image);
            ++liveTilesReceived;
            if (!firstTileLogged) {
                firstTileLogged = true;
                if (onStatusMessage)
                    onStatusMessage(QStringLiteral("Live basemap tile loaded | %1 | %2")
                                        .arg(liveSource.name, tarvikRedactUrlSecrets(url)));
            }
        } else {
            message = QStringLiteral("Live basemap returned data that is not a supported image (%1 bytes, content "
                                     "type %2).")
                          .arg(body.size())
                          .arg(reply->header(QNetworkRequest::ContentTypeHeader).toString());
        }
    }
    // The comparison leaves out the URL, so many tiles failing in the same way produce one
    // message.
    if (!message.isEmpty() && message != lastBasemapMessage) {
        lastBasemapMessage = message;
        if (onStatusMessage)
            onStatusMessage(message + QStringLiteral(" URL=") + tarvikRedactUrlSecrets(url));
    }
    // The reply is still emitting its finished signal here, so deletion waits for the event loop.
    reply->deleteLater();
    update();
}

} // namespace tarvik
