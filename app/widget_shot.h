#pragma once
// Pictures of widgets that the built-in checks leave for a person to look
// at.

#include <QString>

class QWidget;

namespace tarvik {

// Grabs the whole widget and saves it as PNG at `folder`/`fileName`,
// replacing an earlier file only once the new one is complete. Nothing is
// saved for a null widget (false, `error` says so).
bool tarvikSaveWidgetShot(const QString& folder, QWidget* widget, const QString& fileName, QString* error = nullptr);

} // namespace tarvik
