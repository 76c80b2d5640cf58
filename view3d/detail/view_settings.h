#pragma once
// The settings store the files of the 3D view read their remembered choices
// from (walk speed and figure, the view cube). Only those files include this
// header.

#include <QSettings>

namespace tarvik::detail {

inline QSettings tarvikSettings() { return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik")); }

} // namespace tarvik::detail
