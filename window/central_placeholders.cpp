/*
 * Paints a gradient with a centred label and keeps a small walking state that is checked against
 * the points of the shared scene model. Starting and stopping a walk update that state first and
 * then call onWalkMode if it is set, so a callback that reads walkState() sees the new state.
 */
#include "window/central_placeholders.h"

#include <QPainter>

#include "scene/scene_model.h"

namespace tarvik {

namespace {

void paintSurface(QWidget& widget, const QColor& top, const QColor& bottom, const QString& label)
{
    QPainter p(&widget);
    QLinearGradient gradient(0, 0, 0, widget.height());
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    p.fillRect(widget.rect(), gradient);
    p.setPen(QColor(200, 210, 220));
    p.drawText(widget.rect(), Qt::AlignCenter, label);
}

} // namespace

PointCloudViewPlaceholder::PointCloudViewPlaceholder(std::shared_ptr<QtSceneModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model))
{
    setObjectName(QStringLiteral("PointCloudViewPlaceholder"));
    setMinimumSize(1, 1);
}

// Without a model no walk can start. A call during a walk moves it to the new spot and reports
// true again.
bool PointCloudViewPlaceholder::startWalkAt(double x, double y, double headingDegrees)
{
    if (!model_)
        return false;
    bool ground = false;
    for (const Point& point : model_->points) {
        const double dx = point.x - x;
        const double dy = point.y - y;
        // Compares squared distances, so 4.0 means a radius of 2 units: offsets of 1.2 and 1.6
        // give exactly 4.0 and count. Height and point class are not looked at.
        if (dx * dx + dy * dy <= 4.0) {
            ground = true;
            break;
        }
    }
    if (!ground)
        return false;
    walk_ = {true, x, y, headingDegrees};
    if (onWalkMode)
        onWalkMode(true);
    return true;
}

void PointCloudViewPlaceholder::stopWalk()
{
    // A repeated stop sends no second callback.
    if (!walk_.walking)
        return;
    walk_.walking = false;
    if (onWalkMode)
        onWalkMode(false);
}

void PointCloudViewPlaceholder::paintEvent(QPaintEvent*)
{
    QElapsedTimer timer;
    timer.start();
    paintSurface(*this, QColor(12, 16, 24), QColor(40, 52, 70), QStringLiteral("3D view placeholder"));
    lastFrameMs_ = static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

} // namespace tarvik
