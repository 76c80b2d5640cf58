#pragma once
// Widgets used only by the Home window (and its tests).

#include <functional>

#include <QFrame>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

namespace tarvik::detail {

// Paints one picture over the whole widget, scaled to cover it and centred; a
// plain #01070B fill when the picture is missing.
class BackgroundWidget : public QWidget {
public:
    BackgroundWidget(const QPixmap& image, QWidget* parent = nullptr);
    ~BackgroundWidget() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap image_;
};

// A flat close button that draws its own cross.
class HomeCloseButton : public QPushButton {
public:
    explicit HomeCloseButton(QWidget* parent = nullptr);
    ~HomeCloseButton() override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A framed card that runs its callback when pressed with the left button.
class ProjectCard : public QFrame {
public:
    ProjectCard(QWidget* parent, const QString& iconName, const QString& title, const QString& subtitle,
                std::function<void()> callback);
    ~ProjectCard() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::function<void()> callback_;
};

} // namespace tarvik::detail
