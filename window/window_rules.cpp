/*
 * Holds small decisions and wordings of the main window as free functions: reading settings,
 * sizing the views, composing status and log texts, naming snapshots and judging camera requests.
 * Results depend on the arguments alone and no function changes shared state, so they can be
 * called in any order. Numbers in the texts use a decimal point whatever the system language.
 */
#include "window/window_rules.h"

#include <QStringList>

#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace tarvik {

bool tarvikOperationChangesRunData(const QString& operation)
{
    // The names are compared exactly, including case. An operation that is not listed counts as
    // leaving the run's data alone, so a new one that changes it must be added here.
    static const QStringList operations = {
        QStringLiteral("newProject"),        QStringLiteral("openProjectDialog"),
        QStringLiteral("openPointCloud"),    QStringLiteral("openPointCloudFolder"),
        QStringLiteral("openStreamingProject"), QStringLiteral("showImportDataDialog"),
        QStringLiteral("addPointCloud"),     QStringLiteral("removeSelectedSources")};
    return operations.contains(operation);
}

QString tarvikBusyRunRefusalText(const QString& entryText)
{
    // Turns a menu entry into plain words: "&Add Point Cloud..." becomes "Add Point Cloud",
    // without the shortcut mark and the dots.
    QString entry = entryText;
    entry.remove(QLatin1Char('&'));
    if (entry.endsWith(QStringLiteral("...")))
        entry.chop(3);
    return QStringLiteral("\"%1\" is not available while a workflow, Catalog or tool run or an import of point "
                          "clouds is working: it would change the data under it.\n\nWait until it ends, or stop or "
                          "cancel it, then try again.")
        .arg(entry.trimmed());
}


namespace {

QString fixed(double value, int decimals)
{
    return QLocale::c().toString(value, 'f', decimals);
}

} // namespace

// Returns 0 for no usable limit: a missing, unreadable, zero or negative setting all end there.
int tarvikCoresLimitFromSetting(const QVariant& value)
{
    bool ok = false;
    const int cores = value.toInt(&ok);
    return ok && cores >= 1 ? cores : 0;
}

// A missing or unreadable setting gives the default, while a readable but small one is raised to
// the floor: 0 becomes 1,000,000, not 15,000,000.
std::uint64_t tarvikFull3DThresholdFromSetting(const QVariant& value)
{
    constexpr std::uint64_t kDefault = 15'000'000;
    constexpr std::uint64_t kFloor = 1'000'000;
    if (!value.isValid())
        return kDefault;
    bool ok = false;
    const qulonglong points = value.toULongLong(&ok);
    if (!ok)
        return kDefault;
    return std::max<std::uint64_t>(points, kFloor);
}

// Heights of the 2D map and the 3D view, in that order. Any mode other than 0 and 1 means split: a
// window height of 900 gives 450 each, while 400 gives 260 each, together more than the window.
std::pair<int, int> tarvikViewModeSizes(int viewMode, int windowHeight)
{
    const int full = std::max(windowHeight, 400);
    if (viewMode == 0)
        return {full, 0};
    if (viewMode == 1)
        return {0, full};
    const int half = std::max(windowHeight / 2, 260);
    return {half, half};
}

QString tarvikViewModeLogText(int viewMode)
{
    if (viewMode == 0)
        return QStringLiteral("Switched to 2D map.");
    if (viewMode == 1)
        return QStringLiteral("Switched to 3D view.");
    return QStringLiteral("Switched to split 2D/3D view.");
}

// Goes by the wording of the message, so rephrasing one of these texts at its origin would keep it
// out of the status line.
bool tarvikMapMessageIsStatusWorthy(const QString& message)
{
    return message.contains(QLatin1String("failed"), Qt::CaseInsensitive) ||
           message.contains(QLatin1String("cannot transform"), Qt::CaseInsensitive) ||
           message.contains(QLatin1String("not a supported image"), Qt::CaseInsensitive);
}

// Scale comes before shift here; both are doubles, so swapped arguments would compile without
// complaint.
double tarvikSourceCoordinate(double local, double scale, double shift)
{
    return local / std::max(scale, 1e-15) - shift;
}

QString tarvikCoordinatesText(double sourceX, double sourceY)
{
    return QStringLiteral("X: %1   Y: %2").arg(fixed(sourceX, 2), fixed(sourceY, 2));
}

QString tarvikForesterHeightStatus(double heightAboveGround)
{
    if (heightAboveGround == 0.0)
        return QStringLiteral("The forester stands on the ground again - Page Up / Page Down (or E / Q) raise "
                              "and lower him, Home resets");
    return QStringLiteral("The forester is %1 m %2 the ground - Page Up / Page Down (or E / Q) raise and lower "
                          "him, Home resets")
        .arg(fixed(std::abs(heightAboveGround), 1),
             heightAboveGround > 0.0 ? QStringLiteral("above") : QStringLiteral("below"));
}

double tarvikNormalizedHeading(double degrees)
{
    // fmod keeps the sign of its input, hence the added turn: -90 becomes 270. The outer fmod
    // brings sums of 360 or more back, so 450 gives 90 and 360 gives 0.
    const double h = std::fmod(std::fmod(degrees, 360.0) + 360.0, 360.0);
    return h;
}

bool tarvikSpotInsideExtent(const std::array<double, 6>& extent, double x, double y)
{
    // Indices 0 and 1 hold the lower x and y, 3 and 4 the upper ones. Edges count as inside, and
    // the entries at 2 and 5 play no part.
    return x >= extent[0] && x <= extent[3] && y >= extent[1] && y <= extent[4];
}

QString tarvikForesterPlacedLog(double sourceX, double sourceY, double heading)
{
    return QStringLiteral("Forester placed at X %1, Y %2, facing %3 deg.")
        .arg(fixed(sourceX, 2), fixed(sourceY, 2), fixed(tarvikNormalizedHeading(heading), 0));
}

QString tarvikForesterWalkingStatus(double sourceX, double sourceY, double heading)
{
    return QStringLiteral("Walking at X %1, Y %2, facing %3 deg - W/A/S/D to walk, drag to look, Alt+click the "
                          "ground to go there, Page Up/Down to raise or lower, Esc to stop")
        .arg(fixed(sourceX, 1), fixed(sourceY, 1), fixed(tarvikNormalizedHeading(heading), 0));
}

// A point count in millions with one decimal; a count too small to show in
// one decimal gets the decimals for two significant digits (37,657 points are
// "0.038", not "0.0"), so a loaded cloud never reads as empty.
static QString millionsText(std::uint64_t points)
{
    const double millions = static_cast<double>(points) / 1e6;
    // Zero must leave here, since its logarithm is minus infinity and could not be converted to an
    // integer. From 0.05 on, one decimal already rounds to at least 0.1.
    if (points == 0 || millions >= 0.05) return fixed(millions, 1);
    // For 37,657 points the logarithm of 0.037657 is about -1.42, its floor -2, and 1 + 2 = 3
    // decimals show 0.038. A single point is held at 6 decimals and shows 0.000001.
    const int decimals = std::clamp(1 - static_cast<int>(std::floor(std::log10(millions))), 2, 6);
    return fixed(millions, decimals);
}

QString tarvikViewStatsText(double lastFrameMs, std::uint64_t residentPoints, std::uint64_t sourcePoints)
{
    // Frame times under 1 ms count as 1 ms, so a time of 0 shows 999 instead of dividing by zero;
    // 16.7 ms shows 59, cut off rather than rounded.
    const int fps = static_cast<int>(std::min(1000.0 / std::max(lastFrameMs, 1.0), 999.0));
    return QStringLiteral("3D | %1 FPS | %2 M points resident | %3 M source")
        .arg(QString::number(fps), millionsText(residentPoints), millionsText(sourcePoints));
}

QString tarvikSnapshotSuggestedName(const QDateTime& when)
{
    return QStringLiteral("Tarvik_snapshot_%1.png").arg(when.toString(QStringLiteral("yyyyMMdd_HHmmss")));
}

QString tarvikSnapshotPathWithSuffix(const QString& chosen)
{
    if (QFileInfo(chosen).suffix().isEmpty())
        return chosen + QStringLiteral(".png");
    return chosen;
}

SnapshotFormat tarvikSnapshotFormat(const QString& path)
{
    if (QFileInfo(path).suffix().compare(QLatin1String("png"), Qt::CaseInsensitive) == 0)
        return {"PNG", -1};
    return {"JPG", 95};
}

bool tarvikFootprintServedByRequest(const std::array<double, 4>& seen, const std::array<double, 4>& requested)
{
    // A request without positive width serves nothing, which covers an all-zero extent.
    if (!(requested[2] > requested[0]))
        return false;
    if (seen[0] < requested[0] || seen[1] < requested[1] || seen[2] > requested[2] || seen[3] > requested[3])
        return false;
    const double seenArea = (seen[2] - seen[0]) * (seen[3] - seen[1]);
    const double requestArea = (requested[2] - requested[0]) * (requested[3] - requested[1]);
    // The seen area must also exceed about 0.355 of the requested one, so zooming far in is not
    // served by the old request. For a request of 130 x 130 the limit is 6,000: a view of 100 x
    // 100 passes, one of 70 x 70 does not.
    return seenArea > 0.6 / 1.69 * requestArea;
}

bool tarvikCameraSettleWanted(const CameraSettleInputs& in)
{
    if (in.viewMode == 0 || !in.streaming || !in.hasCatalog || !in.pointCloudVisible)
        return false;
    // With more than one source the camera matters even when the streaming display is off; a
    // single source needs the display enabled and loaded.
    return (in.streamingDisplayEnabled && in.anySourceDisplayLoaded) || in.sourceCount > 1;
}

} // namespace tarvik
