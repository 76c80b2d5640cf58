#pragma once
// Stand-in for the 3D view until that view exists. It holds the shared scene
// model, offers the calls and callbacks the main window uses, and paints a
// plain labelled surface so the window can be laid out, switched and
// captured. Nothing here draws data.

#include <QElapsedTimer>
#include <QPointF>
#include <QWidget>

#include <functional>
#include <memory>

namespace tarvik {

class QtSceneModel;

class PointCloudViewPlaceholder : public QWidget {
public:
    PointCloudViewPlaceholder(std::shared_ptr<QtSceneModel> model, QWidget* parent);

    std::function<void(const QString&)> onStatusText;
    std::function<void(double)> onForesterHeight;
    std::function<void(bool)> onWalkMode;
    std::function<void()> onCameraChanged;

    // Starts walking at the spot when ground is known there: a resident point
    // within two units of it. False (and nothing started) otherwise.
    bool startWalkAt(double x, double y, double headingDegrees);
    void stopWalk();
    struct WalkState {
        bool walking = false;
        double x = 0.0, y = 0.0, heading = 0.0;
    };
    WalkState walkState() const { return walk_; }

    // Milliseconds the last paint took; 0 before the first.
    double lastFrameMs() const { return lastFrameMs_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<QtSceneModel> model_;
    WalkState walk_;
    double lastFrameMs_ = 0.0;
};

} // namespace tarvik
