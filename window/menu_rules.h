#pragma once
// Rules of the menu bar and the Quick Access toolbar that need no window:
// tool icons, workspace page codes, the first placement of the Catalog window
// and the texts the entries show.

#include <QIcon>
#include <QRect>
#include <QSize>
#include <QString>

namespace tarvik {

// Icon name of a processing tool's menu entry, chosen by keyword.
QString tarvikToolIconKey(const QString& displayName);
// The icon of a processing tool's menu entry.
QIcon tarvikToolIconName(const QString& displayName);

// Menu label of a display name: "&" doubled so it is shown, not a mnemonic.
QString tarvikMenuLabel(const QString& displayName);

// Stack and tab index of a workspace page code: 3 Products (1), 4 Reports (2),
// every other code the Data page (0). Code 1 (the Catalog window) is handled
// before this is asked.
int tarvikWorkspacePageIndex(int pageCode);

// Geometry of the Catalog window when it is first shown: its current size,
// replaced by 460 x 650 when implausible, bounded to the available area less
// 40 x 40 and centred in that area.
QRect tarvikCatalogWindowFirstGeometry(QSize current, QRect available);

// "Tarvik v<version>\nAirborne LiDAR Processing & Forest Analytics."
QString tarvikVersionInformationText(const QString& version);

// Status text of a menu or toolbar entry whose feature is not in this build.
QString tarvikNotAvailableText(const QString& entry);

// Log line after Clear removed drawn vector layers that were never saved.
QString tarvikClearDrawingsLogLine(int removed);

} // namespace tarvik
