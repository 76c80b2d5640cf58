/*
 * Parses the stored box colour text and keeps the result in one shared variable, which callers can
 * change through the returned reference.
 */
#include "gui/flow_box_colour.h"

#include <QSettings>

namespace tarvik {

QColor tarvikFlowBoxColorFromText(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    // Text that names no colour gives an invalid colour too.
    return QColor::fromString(trimmed);
}

QColor& tarvikFlowBoxColor()
{
    // A function-local static: initialised once, thread-safely, on first use.
    static QColor colour = tarvikFlowBoxColorFromText(
        QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"))
            .value(QStringLiteral("tarvikflow/boxColor"))
            .toString());
    return colour;
}

} // namespace tarvik
