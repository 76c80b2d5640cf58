#pragma once
// The small frameless panel shown in the middle of the screen while the main
// window is built and the project opened: product name, a progress bar and one
// line saying what is being done.

#include <QPixmap>
#include <QString>

class QWidget;

namespace tarvik {

struct TarvikStartupPanel {
    // Builds, shows and paints the panel with the first step's text; the caller
    // owns the returned widget (dismiss deletes it). The logo is
    // "home_app_logo.png" from the resource lookup.
    static QWidget* create(const QString& firstText);
    // The same with the logo given; a null logo leaves out the logo row.
    static QWidget* create(const QString& firstText, const QPixmap& logo);

    // Shows a new step: the note text and the bar at `percent` clamped to
    // 0..100. Does nothing for a null panel.
    static void setStep(QWidget* panel, const QString& text, int percent);

    // Hides the panel and deletes it once control is back in the event loop.
    // Does nothing for a null panel.
    static void dismiss(QWidget* panel);
};

} // namespace tarvik
