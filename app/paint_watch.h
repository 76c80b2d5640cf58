#pragma once
// An event filter that calls a function each time a widget it watches
// paints: install it on the widget with installEventFilter.

#include <QEvent>
#include <QObject>

#include <functional>
#include <utility>

namespace tarvik {

class PaintWatch : public QObject {
public:
    explicit PaintWatch(std::function<void()> painted) : painted_(std::move(painted)) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> painted_;
};

} // namespace tarvik
