/*
 * Turns plain values (a display name, a page code, sizes, a version, a count) into what the menus
 * show. The functions keep no state and can be called in any order; the only link between them is
 * that the icon lookup passes its name through the keyword rules first.
 */
#include "window/menu_rules.h"

#include <algorithm>

#include "window/named_icons.h"

namespace tarvik {

QString tarvikToolIconKey(const QString& displayName)
{
    // Matching is on the lower-cased name and the first hit wins, so the order of the tests is
    // part of the rule: "Clip Point Cloud" gives scissors, not pointcloud, and "Noise" is tested
    // before "point cloud" for the same reason.
    const QString name = displayName.toLower();
    const auto has = [&](const char* word) { return name.contains(QLatin1String(word)); };
    if (has("clip"))
        return QStringLiteral("scissors");
    if (has("boundary") || has("contour"))
        return QStringLiteral("polygon");
    if (has("noise"))
        return QStringLiteral("clear");
    if (has("merge") || has("point cloud"))
        return QStringLiteral("pointcloud");
    if (has("ground"))
        return QStringLiteral("ground");
    // A whole-name match, unlike the keyword tests: "DTM" stops here, while "DTM Slope" goes on
    // and gets the slope icon.
    if (name == QLatin1String("dtm"))
        return QStringLiteral("dtm");
    if (has("normal"))
        return QStringLiteral("normalize");
    if (has("slope"))
        return QStringLiteral("slope");
    if (has("aspect"))
        return QStringLiteral("aspect");
    if (has("hillshade"))
        return QStringLiteral("hillshade");
    if (name == QLatin1String("chm"))
        return QStringLiteral("chm");
    if (has("tree"))
        return QStringLiteral("tree");
    if (has("metric"))
        return QStringLiteral("metrics");
    return QStringLiteral("raster");
}

QIcon tarvikToolIconName(const QString& displayName)
{
    return tarvikIcon(tarvikToolIconKey(displayName));
}

QString tarvikMenuLabel(const QString& displayName)
{
    QString label = displayName;
    label.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return label;
}

int tarvikWorkspacePageIndex(int pageCode)
{
    if (pageCode == 3)
        return 1;
    if (pageCode == 4)
        return 2;
    return 0;
}

QRect tarvikCatalogWindowFirstGeometry(QSize current, QRect available)
{
    const QSize cap = available.size() - QSize(40, 40);
    QSize size = current;
    // For an available area of 1920 x 1040 at the origin the limits are 1190 x 894. A current size
    // of 1300 x 700 is too wide, so it becomes 460 x 650, placed at (730, 195).
    const int widest = std::max(720, static_cast<int>(0.62 * available.width()));
    const int highest = std::max(780, static_cast<int>(0.86 * available.height()));
    if (size.width() < 380 || size.height() < 420 || size.width() > widest || size.height() > highest)
        size = QSize(460, 650);
    // The fallback size needs this bound too: an area of 800 x 600 leaves 760 x 560, so 460 x 650
    // shrinks to 460 x 560.
    size = size.boundedTo(cap);
    // QRect::center rounds down over an inclusive right edge; use the exact
    // half extent so the window sits in the middle of the area.
    const QPoint middle(available.x() + available.width() / 2, available.y() + available.height() / 2);
    return QRect(middle - QPoint(size.width() / 2, size.height() / 2), size);
}

QString tarvikVersionInformationText(const QString& version)
{
    return QStringLiteral("Tarvik v%1\nAirborne LiDAR Processing & Forest Analytics.").arg(version);
}

QString tarvikNotAvailableText(const QString& entry)
{
    return entry + QStringLiteral(": not available in this build yet.");
}

QString tarvikClearDrawingsLogLine(int removed)
{
    return QStringLiteral("Clear: %1 drawn vector layer(s) that were not saved were removed from the 2D view; saved or "
                          "loaded vector files stay (untick them to hide them).")
        .arg(removed);
}

} // namespace tarvik
