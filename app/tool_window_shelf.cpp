#include "app/tool_window_shelf.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <QWindowStateChangeEvent>

namespace tarvik {

namespace {

// A geometry this small is the window system's own placeholder, not the
// user's window; it is never stored or applied.
bool usableGeometry(const QRect& rect)
{
    return rect.isValid() && rect.width() > 200 && rect.height() > 150;
}

} // namespace

QMap<QWidget*, QRect>& tarvikSavedToolWindowGeometry()
{
    static QMap<QWidget*, QRect> saved;
    return saved;
}

ToolWindowShelf::ToolWindowShelf(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ToolWindowShelf"));
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 4, 0);
    layout_->setSpacing(4);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

ToolWindowShelf::~ToolWindowShelf()
{
    onShelfChanged = nullptr;
    entries_.clear();
}

void ToolWindowShelf::registerToolWindow(QWidget* window, const QString& title)
{
    if (!window)
        return;
    window->setProperty("shelfTitle", title);
    window->installEventFilter(this);
    connect(window, &QObject::destroyed, this, [this, window] {
        removeWindow(window);
        // A window made later at the same address must not inherit this
        // one's remembered place.
        tarvikSavedToolWindowGeometry().remove(window);
    });
}

bool ToolWindowShelf::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Expose && awaitingExpose_.contains(watched)) {
        if (auto* native = qobject_cast<QWindow*>(watched); native && native->isExposed())
            awaitingExpose_.remove(watched);
        return QWidget::eventFilter(watched, event);
    }
    auto* window = qobject_cast<QWidget*>(watched);
    if (!window)
        return QWidget::eventFilter(watched, event);
    QPointer<QWidget> guarded(window);
    switch (event->type()) {
    case QEvent::WindowStateChange:
        if (window->isMinimized()) {
            // The window system reports states in the order of its events: a
            // report that arrives after the program has shown the window but
            // before the window is on screen describes the window before that
            // show. A window manager busy with other programs' windows carries
            // out a minimise the program asked for only after the program has
            // shelved and restored the window again, and its window-manager
            // state then still reads iconic. Such a report is taken back
            // (which maps the window again), never shelved.
            QWindow* native = window->windowHandle();
            if (event->spontaneous() && window->isVisible() && native && awaitingExpose_.contains(native)) {
                QTimer::singleShot(0, this, [guarded] {
                    if (guarded && guarded->isVisible() && guarded->isMinimized())
                        guarded->setWindowState(guarded->windowState() & ~Qt::WindowMinimized);
                });
                break;
            }
            auto& saved = tarvikSavedToolWindowGeometry();
            if (!saved.contains(window)) {
                const QRect normal =
                    window->normalGeometry().isValid() ? window->normalGeometry() : window->geometry();
                if (usableGeometry(normal))
                    saved.insert(window, normal);
            }
            // A window manager carries out a minimise when it gets to it: its
            // report may come after the program has restored and then hidden
            // the window. A hidden window off the shelf is withdrawn and
            // cannot be minimised, so such a late report is dropped with the
            // flag it set; shelving it would leave a button for a window
            // nobody minimised. A minimise the program asks of a hidden
            // window is kept for its show.
            const bool reported = event->spontaneous();
            QTimer::singleShot(0, this, [this, guarded, reported] {
                if (!guarded || !guarded->isMinimized())
                    return;
                if (reported && !guarded->isVisible() && !entries_.contains(guarded)) {
                    guarded->setWindowState(guarded->windowState() & ~Qt::WindowMinimized);
                    return;
                }
                addRestoreButton(guarded);
            });
        }
        break;
    case QEvent::Show:
        // The window system also sends a show to a hidden window (an expose
        // of the withdrawn native window); only a window that is shown
        // leaves the shelf.
        if (!window->isMinimized() && window->isVisible())
            removeWindow(window);
        if (!event->spontaneous() && window->isMinimized() && entries_.contains(window)) {
            // The show event comes before the native window is mapped: clearing
            // the minimised flag now keeps the window system from mapping it
            // iconic. An X server without a window manager never takes that
            // state back and reports the window minimised again after the
            // restore below, which would put it straight back on the shelf.
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
            QTimer::singleShot(0, this, [this, guarded] {
                if (guarded)
                    restoreWindow(guarded);
            });
        }
        // A window the program shows normal is on screen once exposed; a
        // window shown minimised stays off it.
        if (!event->spontaneous() && !window->isMinimized())
            awaitExpose(window);
        break;
    case QEvent::Hide:
        if (!window->isVisible())
            if (QWindow* native = window->windowHandle())
                awaitingExpose_.remove(native);
        break;
    case QEvent::Close:
        QTimer::singleShot(0, this, [this, guarded] {
            if (guarded && !guarded->isVisible())
                removeWindow(guarded);
        });
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void ToolWindowShelf::awaitExpose(QWidget* window)
{
    QWindow* native = window->windowHandle();
    if (!native || native->isExposed())
        return;
    if (!native->property("shelfWatched").toBool()) {
        native->setProperty("shelfWatched", true);
        native->installEventFilter(this);
        connect(native, &QObject::destroyed, this, [this, native] { awaitingExpose_.remove(native); });
    }
    awaitingExpose_.insert(native, window);
}

void ToolWindowShelf::addRestoreButton(QWidget* window)
{
    if (!window || entries_.contains(window))
        return;
    auto* container = new QWidget(this);
    container->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(container);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* button = new QToolButton(container);
    const QString title = window->property("shelfTitle").toString();
    button->setText(title);
    button->setToolTip(QStringLiteral("Restore ") + title);
    button->setObjectName(QStringLiteral("RestoreToolWindow"));
    button->setFixedHeight(26);
    button->setStyleSheet(QStringLiteral(
        "QToolButton { border:1px solid #56616b; border-radius:3px; padding:3px 10px; background:#222b31; } "
        "QToolButton:hover { background:#344951; }"));
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    row->addWidget(button);
    layout_->addWidget(container);
    entries_.insert(window, container);
    container->show();
    updateGeometry();

    QPointer<QWidget> guarded(window);
    connect(button, &QToolButton::clicked, this, [this, guarded] {
        if (guarded)
            restoreWindow(guarded);
    });
    connect(button, &QWidget::customContextMenuRequested, this,
            [this, guarded, button](const QPoint& pos) { showButtonMenu(guarded, button, pos); });
    window->hide();
    if (onShelfChanged)
        onShelfChanged();
}

void ToolWindowShelf::removeWindow(QWidget* window)
{
    const auto found = entries_.find(window);
    if (found == entries_.end())
        return;
    if (QWidget* container = found.value()) {
        layout_->removeWidget(container);
        container->hide();
        container->deleteLater();
    }
    entries_.erase(found);
}

void ToolWindowShelf::restoreWindow(QWidget* window)
{
    if (!window)
        return;
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    auto& saved = tarvikSavedToolWindowGeometry();
    const auto found = saved.find(window);
    if (found != saved.end() && usableGeometry(found.value())) {
        window->setGeometry(found.value());
        saved.erase(found);
    }
    window->raise();
    window->activateWindow();
    removeWindow(window);
}

void ToolWindowShelf::closeWindow(QWidget* window)
{
    if (!window)
        return;
    if (auto* dialog = qobject_cast<QDialog*>(window)) {
        dialog->reject();
        removeWindow(window);
        return;
    }
    if (window->close())
        removeWindow(window);
}

void ToolWindowShelf::showButtonMenu(QPointer<QWidget> window, QToolButton* button, const QPoint& pos)
{
    if (!window || !button)
        return;
    // On the heap: a button dropped while the menu is open (its window
    // restored or destroyed meanwhile) deletes the menu as its child, which a
    // menu on the stack would not survive.
    QPointer<QMenu> menu = new QMenu(button);
    QAction* restore = menu->addAction(QStringLiteral("Restore"));
    QAction* close = menu->addAction(QStringLiteral("Close"));
    QAction* chosen = menu->exec(button->mapToGlobal(pos));
    delete menu.data();
    if (!window)
        return;
    if (chosen == restore)
        restoreWindow(window);
    else if (chosen == close)
        closeWindow(window);
}

} // namespace tarvik
