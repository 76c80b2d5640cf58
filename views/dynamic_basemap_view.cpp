/*
 * Shows a web tile map in its own window and lets the user pan, zoom and jump between the world
 * and the project's extent. The view is a centre in normalised Mercator coordinates (0 to 1 across
 * the world) and an integer zoom; the handlers change them and ask for a repaint. Painting draws
 * cached tiles and requests missing ones, and a tile's arrival fills the cache and triggers the
 * next paint. A key stays in pendingTiles until its last reply, which keeps repaints from asking
 * twice.
 */
#include "views/dynamic_basemap_view.h"

#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPushButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace tarvik {

namespace {

constexpr int kMaxRedirects = 5;

// Painting, the window mapping, dragging and the project view all use the
// clamped edge, so tiles and the outline stay in register for any tileSize.
int tileEdge(const EarthImagerySource& source)
{
    // A source that states 128 is drawn at 256 and one that states 1024 at 512.
    return std::clamp(source.tileSize, 256, 512);
}

} // namespace

DynamicBasemapView::DynamicBasemapView(const EarthImagerySource& sourceIn, double minX, double minY, double maxX,
                                       double maxY, QWidget* parent)
    : QWidget(parent), source(sourceIn)
{
    setWindowFlag(Qt::Window, true);
    // Closing destroys the view, so it must live on the heap and pointers to it end with the
    // window.
    setAttribute(Qt::WA_DeleteOnClose, true);
    setWindowTitle(QStringLiteral("Dynamic Global Basemap — ") + source.name);
    resize(1200, 760);
    // Each tile is inserted at cost 1, so the cache holds at most 512 of them and drops the least
    // recently used first.
    tileCache.setMaxCost(512);

    // The template comes from the user or a project; a plain-http or local
    // address would leak the token or reach inside the network.
    QString error;
    if (!tarvikValidateTileUrl(source.urlTemplate, error))
        sourceError = error;

    networkManager = new QNetworkAccessManager(this);
    attributionLabel = new QLabel(this);
    attributionLabel->setTextFormat(Qt::RichText);
    attributionLabel->setOpenExternalLinks(true);
    attributionLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    attributionLabel->setStyleSheet(QStringLiteral(
        "QLabel{background:rgba(18,22,26,220);color:white;padding:5px 8px;} QLabel a{color:#9bd4ff;}"));

    double lon0 = minX, lat0 = minY, lon1 = maxX, lat1 = maxY;
    // If either corner fails to transform, the rectangle stays empty, which sends showProject to
    // the world view and leaves the outline out.
    if (tarvikTransformToWgs84(source.crs, lon0, lat0) && tarvikTransformToWgs84(source.crs, lon1, lat1))
        projectRect = QRectF(tarvikMercatorNormalized(lon1, lat0), tarvikMercatorNormalized(lon0, lat1)).normalized();

    worldButton = new QPushButton(QStringLiteral("World"), this);
    worldButton->move(14, 14);
    connect(worldButton, &QPushButton::clicked, this, [this] { showWorld(); });
    projectButton = new QPushButton(QStringLiteral("Project"), this);
    projectButton->move(92, 14);
    connect(projectButton, &QPushButton::clicked, this, [this] { showProject(); });
    worldButton->raise();
    projectButton->raise();
    attributionLabel->raise();
    showProject();
}

DynamicBasemapView::~DynamicBasemapView() = default;

void DynamicBasemapView::setNetworkManager(QNetworkAccessManager* manager)
{
    if (!manager || manager == networkManager)
        return;
    manager->setParent(this);
    delete networkManager;
    networkManager = manager;
    // Requests made through the deleted manager no longer report back, so their keys must go or
    // requestTile would keep skipping those tiles.
    pendingTiles.clear();
}

void DynamicBasemapView::showWorld()
{
    zoom = 1;
    centerX = 0.5;
    centerY = 0.5;
    update();
}

void DynamicBasemapView::showProject()
{
    if (!(projectRect.width() > 0.0) || !(projectRect.height() > 0.0)) {
        showWorld();
        return;
    }
    const QPointF c = projectRect.center();
    centerX = c.x();
    centerY = c.y();
    const double T = tileEdge(source);
    // The scale is the world's edge in tiles at which the extent fills 70 % of the tighter window
    // side; rounding its logarithm down keeps the extent inside. With a 1200 x 760 window,
    // 256-pixel tiles and an extent of 0.01 x 0.005, the height gives 415.6 and the width 328.1,
    // so log2 is 8.36 and the zoom 8, where the extent is 655 pixels wide.
    const double scale = std::min(height() * 0.7 / (std::max(projectRect.height(), 1e-12) * T),
                                  width() * 0.7 / (std::max(projectRect.width(), 1e-12) * T));
    zoom = std::clamp(static_cast<int>(std::floor(std::log2(std::max(scale, 1.0)))), 0, std::max(source.maxZoom, 0));
    update();
}

QPointF DynamicBasemapView::mercatorToScreen(double u, double v) const
{
    // The whole world is s pixels wide. At zoom 1 with 256-pixel tiles s is 512, so in a
    // 1200-pixel window centred on 0.5 the edge u = 1 lands at 256 + 600 = 856.
    const double s = std::ldexp(1.0, zoom) * tileEdge(source);
    return QPointF((u - centerX) * s + width() / 2, (v - centerY) * s + height() / 2);
}

void DynamicBasemapView::requestTile(int z, int x, int y)
{
    const QString key = QStringLiteral("%1/%2/%3").arg(z).arg(x).arg(y);
    if (!sourceError.isEmpty() || !networkManager || pendingTiles.contains(key) || tileCache.contains(key))
        return;
    const QUrl url(tarvikTileUrl(source.urlTemplate, z, x, y, source.tms));
    if (!tarvikIsSafeImageryUrl(url))
        return;
    pendingTiles.insert(key);
    fetchTile(key, url, 0);
}

void DynamicBasemapView::fetchTile(const QString& key, const QUrl& url, int redirects)
{
    // Redirects are followed here rather than inside Qt, so every target
    // passes the same address rules as the template: HTTPS only, no local or
    // private-network host, at most five in a row.
    QNetworkRequest request = tarvikTileRequest(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = networkManager->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, key, url, redirects] {
        reply->deleteLater();
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (!target.isEmpty()) {
            // A redirect may name a relative address, so it is resolved against the URL just
            // fetched, not against the first one.
            const QUrl next = url.resolved(target);
            if (tarvikIsSafeImageryUrl(next) && redirects < kMaxRedirects && networkManager) {
                fetchTile(key, next, redirects + 1);
                return;
            }
        } else if (reply->error() == QNetworkReply::NoError) {
            QImage image;
            if (image.loadFromData(reply->readAll()))
                tileCache.insert(key, new QImage(image), 1);
        }
        // Failed, refused and undecodable tiles are dropped; the next paint
        // asks for them again.
        pendingTiles.remove(key);
        update();
    });
}

void DynamicBasemapView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        dragging = true;
        lastMousePos = event->position().toPoint();
    }
}

void DynamicBasemapView::mouseReleaseEvent(QMouseEvent*)
{
    dragging = false;
}

void DynamicBasemapView::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging)
        return;
    const QPoint position = event->position().toPoint();
    const QPoint d = position - lastMousePos;
    lastMousePos = position;
    const double s = std::ldexp(1.0, zoom) * tileEdge(source);
    // Pixels become a fraction of the world: at zoom 1 with s = 512, dragging 64 pixels right from
    // 0.05 gives -0.075, which wraps to 0.925.
    centerX -= d.x() / s;
    centerX -= std::floor(centerX); // wraps around the antimeridian
    centerY = std::clamp(centerY - d.y() / s, 0.0, 1.0);
    update();
}

void DynamicBasemapView::wheelEvent(QWheelEvent* event)
{
    const int step = event->angleDelta().y() > 0 ? 1 : -1;
    // The centre is untouched, so zooming is about the window's middle, not the pointer.
    zoom = std::clamp(zoom + step, 0, std::max(source.maxZoom, 0));
    update();
}

void DynamicBasemapView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(28, 32, 36));
    const int n = 1 << std::clamp(zoom, 0, 30);
    const int T = tileEdge(source);
    const double m = static_cast<double>(T) * n;
    const int halfW = width() / 2;
    const int halfH = height() / 2;
    // Columns are not limited to one world, so the map repeats sideways, while rows are cut at its
    // top and bottom. With 1200 x 760 pixels, 256-pixel tiles, zoom 1 and centre 0.5, m is 512 and
    // columns run from floor(-1.34) = -2 to 3, while rows -1 to 2 are cut to 0 and 1.
    const int i0 = static_cast<int>(std::floor(n * (centerX - halfW / m)));
    const int i1 = static_cast<int>(std::floor(n * (halfW / m + centerX)));
    const int j0 = std::max(0, static_cast<int>(std::floor(n * (centerY - halfH / m))));
    const int j1 = std::min(n - 1, static_cast<int>(std::floor(n * (halfH / m + centerY))));
    for (int j = j0; j <= j1; ++j) {
        for (int i = i0; i <= i1; ++i) {
            // The remainder keeps the sign of i, so n is added before the second one: column -1 of
            // 2 becomes 1.
            const int x = ((i % n) + n) % n;
            const QString key = QStringLiteral("%1/%2/%3").arg(zoom).arg(x).arg(j);
            // Placed by i, not x, so each sideways copy of a tile gets its own position.
            const QRectF tileRect(mercatorToScreen(static_cast<double>(i) / n, static_cast<double>(j) / n),
                                  QSizeF(T, T));
            if (const QImage* tile = tileCache.object(key)) {
                painter.drawImage(tileRect, *tile);
            } else {
                painter.fillRect(tileRect, QColor(42, 47, 52));
                requestTile(zoom, x, j);
            }
        }
    }
    if (projectRect.width() > 0.0 && projectRect.height() > 0.0) {
        painter.setPen(QPen(QColor(255, 190, 35), 3));
        painter.setBrush(QColor(255, 190, 35, 28));
        painter.drawRect(QRectF(mercatorToScreen(projectRect.left(), projectRect.top()),
                                mercatorToScreen(projectRect.right(), projectRect.bottom()))
                             .normalized());
    }
    painter.setPen(Qt::white);
    painter.drawText(QPointF(14, height() - 15), QStringLiteral("Zoom %1 — live visible tiles only").arg(zoom));
    if (!sourceError.isEmpty())
        painter.drawText(QPointF(14, 70), sourceError);

    attributionLabel->setText(tarvikBasemapAttributionHtml(source, tarvikNormalizedXToLon(centerX),
                                                           tarvikNormalizedYToLat(centerY), zoom));
    // The text changes with the centre and zoom, so the label is resized before its size is used
    // to pin it to the bottom right corner.
    attributionLabel->adjustSize();
    attributionLabel->move(std::max(width() - attributionLabel->width() - 8, 8),
                           std::max(height() - attributionLabel->height() - 8, 8));
    attributionLabel->raise();
}

} // namespace tarvik
