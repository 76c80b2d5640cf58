/*
 * Turns tile states and run times into short texts, resets the counters of a tiled run and makes
 * remote names fit for use in a path. The two path helpers work as a pair: usgs3depSafeName cleans
 * a single name, and usgs3depPathInside checks the path joined from it. The text functions depend
 * on their arguments alone.
 */
#include "download/usgs3dep_records.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>

namespace tarvik {

void TileRun::restart()
{
    queue.clear();
    next = 0;
    done = failed = empty = 0;
    stop = false;
    failures.clear();
    clock.start();
}

QString usgs3depStatusText(const Usgs3depPlanTile& tile)
{
    // Selection is tested first, so a finished tile that is no longer ticked reads as not
    // selected.
    if (!tile.selected)
        return QStringLiteral("not selected");
    switch (tile.status) {
    case 1:
        return QStringLiteral("downloading %1%").arg(static_cast<long long>(std::llround(tile.progress * 100.0)));
    case 2:
        if (tile.points >= 0)
            return QStringLiteral("done, %1 M points").arg(static_cast<double>(tile.points) / 1e6, 0, 'f', 2);
        return QStringLiteral("done");
    case 3:
        return QStringLiteral("failed");
    case 4:
        return QStringLiteral("no points");
    default:
        return QStringLiteral("pending");
    }
}

QString usgs3depDurationText(double seconds)
{
    // NaN and negatives read as nothing elapsed; the cap keeps the cast defined.
    const double rounded = std::round(seconds);
    const long long s = (rounded > 0.0) ? static_cast<long long>(std::min(rounded, 9.0e15)) : 0;
    // The seconds are already rounded here: 59.6 becomes 60 and reads 1 min 0 s, 3725 reads 1 h 2
    // min.
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60);
}

QString usgs3depElapsedText(double seconds, double share)
{
    QString text = usgs3depDurationText(seconds) + QStringLiteral(" so far");
    // Assumes a steady pace: 60 s at a share of 0.25 leaves 60 * 0.75 / 0.25 = 180 s.
    if (share > 0.02 && seconds > 20.0)
        text += QStringLiteral(", about ") + usgs3depDurationText(seconds * (1.0 - share) / share) +
                QStringLiteral(" left");
    return text;
}

QString usgs3depSafeName(const QString& name, const QString& fallback)
{
    static const QString forbidden = QStringLiteral("\\/:*?\"<>|");
    QString out = name.trimmed();
    for (QChar& c : out) {
        if (forbidden.contains(c) || c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    }
    // A name made of dots alone ends up empty here, so ".." takes the fallback.
    while (out.endsWith(QLatin1Char('.')) || out.endsWith(QLatin1Char(' ')))
        out.chop(1);
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
        return fallback;
    return out;
}

bool usgs3depPathInside(const QString& folder, const QString& path)
{
    const QString base = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QString full = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (base == QLatin1String("/"))
        return full.startsWith(base);
    // The added slash keeps /data/tiles2 from counting as inside /data/tiles.
    return full.startsWith(base + QLatin1Char('/'));
}

} // namespace tarvik
