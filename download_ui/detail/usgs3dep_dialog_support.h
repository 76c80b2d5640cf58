#pragma once
// What the files of the 3DEP download dialog share: the number text of its
// lists and summaries, the one pass of events that lets a long step show its
// status, and the name of the tile layer older versions left in the scene.
// Only the dialog's files include this header.

#include <QCoreApplication>
#include <QString>

namespace tarvik::detail {

inline const QString kOldTileLayerName = QStringLiteral("3DEP tiles (USGS)");

inline QString fixed(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

inline void processOnce()
{
    QCoreApplication::processEvents();
}

} // namespace tarvik::detail
