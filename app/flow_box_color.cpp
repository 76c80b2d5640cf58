/*
 * Keeps one colour both in memory and in the settings store. The getter hands out a reference to
 * the value in memory, while the setter updates both copies and repaints, so a change made through
 * the reference alone is neither saved nor shown at once.
 */
#include "app/flow_box_color.h"

#include <QApplication>
#include <QSettings>
#include <QWidget>

namespace tarvik {

QColor& tarvikFlowBoxColor()
{
    // A function-local static is initialised once, even when several threads
    // ask first at the same time.
    static QColor colour = [] {
        const QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
        const QString text = settings.value(QLatin1String(kTarvikFlowBoxColorKey)).toString().trimmed();
        return text.isEmpty() ? QColor() : QColor(text);
    }();
    return colour;
}

void tarvikSetFlowBoxColor(const QColor& colour)
{
    tarvikFlowBoxColor() = colour;
    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    // An invalid QColor still has a name, "#000000", which would load as black next time, so
    // automatic is stored as an empty text.
    settings.setValue(QLatin1String(kTarvikFlowBoxColorKey), colour.isValid() ? colour.name() : QString());
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        for (QWidget* widget : QApplication::allWidgets())
            widget->update();
}

} // namespace tarvik
