#pragma once
// A separate window that browses a web tile service over the whole world in
// plain Web-Mercator, with the project's extent outlined in orange. Tiles are
// fetched for what is visible and kept in memory only.

#include "views/web_tiles.h"

#include <QCache>
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QWidget>

class QLabel;
class QNetworkAccessManager;
class QPushButton;

namespace tarvik {

class DynamicBasemapView : public QWidget {
public:
    // The extent is in the source's CRS.
    DynamicBasemapView(const EarthImagerySource& source, double minX, double minY, double maxX, double maxY,
                       QWidget* parent = nullptr);
    ~DynamicBasemapView() override;

    void showWorld();
    void showProject();
    QPointF mercatorToScreen(double u, double v) const;
    void requestTile(int zoom, int x, int y);

    // Replaces the manager that issues the tile requests (the view owns it).
    void setNetworkManager(QNetworkAccessManager* manager);

    EarthImagerySource source;
    QNetworkAccessManager* networkManager = nullptr;
    QLabel* attributionLabel = nullptr;
    QCache<QString, QImage> tileCache;
    QSet<QString> pendingTiles;
    double centerX = 0.5;
    double centerY = 0.5;
    int zoom = 2;
    QRectF projectRect;
    bool dragging = false;
    QPoint lastMousePos;
    // Empty unless the tile template broke the address rules; then no tile
    // is requested and the text is shown in the window.
    QString sourceError;
    QPushButton* worldButton = nullptr;
    QPushButton* projectButton = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fetchTile(const QString& key, const QUrl& url, int redirects);
};

} // namespace tarvik
