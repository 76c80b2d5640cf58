#pragma once
// ToolWindowShelf: minimised tool windows (workflow editor, Catalog,
// assistant, ...) leave the task bar and get a small restore button here, in
// the header of the Log / Console dock. Clicking the button brings the window
// back where it was; its context menu offers "Restore" and "Close".
// GUI thread only.

#include <QMap>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QToolButton;

namespace tarvik {

class ToolWindowShelf : public QWidget {
public:
    explicit ToolWindowShelf(QWidget* parent);
    ~ToolWindowShelf() override;

    // Called after a button was added; the main window shows its Log / Console
    // dock so the new button is visible.
    std::function<void()> onShelfChanged;

    void registerToolWindow(QWidget* window, const QString& title);
    int shelvedCount() const { return static_cast<int>(entries_.size()); }
    bool isShelved(QWidget* window) const { return window && entries_.contains(window); }
    void addRestoreButton(QWidget* window);
    void removeWindow(QWidget* window);
    void restoreWindow(QWidget* window);
    void closeWindow(QWidget* window);
    void showButtonMenu(QPointer<QWidget> window, QToolButton* button, const QPoint& pos);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Notes a window the program shows until its native window is exposed.
    void awaitExpose(QWidget* window);

    QHBoxLayout* layout_ = nullptr;
    QMap<QWidget*, QPointer<QWidget>> entries_;
    // Windows the program has shown whose native window the window system
    // has not yet put on screen (no expose since the show), by their native
    // window.
    QMap<QObject*, QPointer<QWidget>> awaitingExpose_;
};

// The normal geometry of each window saved when it was minimised, shared by
// every shelf of the process.
QMap<QWidget*, QRect>& tarvikSavedToolWindowGeometry();

} // namespace tarvik
