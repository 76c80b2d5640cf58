/*
 * Produces the texts and the camera placement for a flight path from its sampled profile, waypoint
 * heights and settings. The free functions do the work on whatever they are given; the state
 * object stores the path and passes its own members to them. Setting a path replaces waypoints,
 * heights and profile together, while a direct change to the waypoints needs a profile rebuild
 * before the next reading. Changed heights or settings need no rebuild, because they are read
 * afresh on each call.
 */
#include "flight/flight_path_state.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "scene/scene_model.h"

namespace tarvik {

namespace {

constexpr double kMinSpeed = 0.1;      // m/s the time is computed at when the speed is lower
constexpr double kMaxLookDown = 80.0;  // degrees; straight down would lose the heading
// Shorter stretches under the canopy are left out of the summary.
constexpr double kCanopyWarningMetres = 1.0;

double metres(const FlightPathProfile& profile, double localUnits)
{
    return localUnits / profile.unitsPerMetre;
}

} // namespace

// Compares the camera with the canopy top at each sample and turns the number of samples below it
// into a length.
QString tarvikFlightPathSummary(const FlightPathProfile* profile, const std::vector<double>& heights,
                                std::size_t waypointCount, double speed)
{
    if (profile == nullptr || !(profile->pathLength > 0.0))
        return QStringLiteral("No flight path yet: draw one on the 2D map, or use a line layer or shapefile.");
    const double length = metres(*profile, profile->pathLength);
    const std::size_t samples = profile->canopyTop.size();
    std::size_t under = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        const double camera = profile->cameraHeightAt(static_cast<double>(i) * profile->sampleStep, heights);
        if (camera < profile->canopyTop[i])
            ++under;
    }
    // Each sample counts as one interval: 7 samples under the canopy out of 101 on a 100 m path
    // make 7 m. The size test avoids dividing by zero.
    const double underMetres =
        samples > 1 ? static_cast<double>(under) * length / static_cast<double>(samples - 1) : 0.0;
    // Fractions of a second are cut off: 1000 m at 8 m/s is 125 s, shown as 2 min 05 s. The text
    // prints the speed as given, even when the time uses the minimum.
    const auto seconds = static_cast<long long>(length / std::max(speed, kMinSpeed));
    QString text = QStringLiteral("Path: %1 m, %2 points - %3 min %4 s at %5 m/s.")
                       .arg(QString::number(length, 'f', 0))
                       .arg(waypointCount)
                       .arg(seconds / 60)
                       .arg(seconds % 60, 2, 10, QLatin1Char('0'))
                       .arg(QString::number(speed, 'f', 1));
    if (underMetres >= kCanopyWarningMetres)
        text += QStringLiteral(" The camera flies through the canopy over %1 m of the path (the blue line under "
                               "the green band); raise those points to fly over it.")
                    .arg(QString::number(underMetres, 'f', 0));
    return text;
}

QString tarvikFlightPathLogLine(const QString& label, std::size_t waypointCount, const FlightPathProfile& profile)
{
    return QStringLiteral("Flight path from %1: %2 points, %3 m.")
        .arg(label)
        .arg(waypointCount)
        .arg(QString::number(metres(profile, profile.pathLength), 'f', 0));
}

// Places the eye on the path and the target further along it, then lowers the target for the
// downward look. When it returns false, the camera is left unchanged.
bool tarvikFlightCameraAt(const FlightPathProfile* profile, const std::vector<double>& heights,
                          const FlightSettings& settings, double distance, FlightCamera& camera)
{
    if (profile == nullptr || !(profile->pathLength > 0.0))
        return false;
    const double length = profile->pathLength;
    const double d = std::clamp(distance, 0.0, length);
    camera.eye = profile->sampleAt(d, heights);
    // At least 1 m, so a zero or negative setting cannot put the target on or behind the eye's
    // place on the path.
    const double ahead = std::max(1.0, settings.lookAhead) * profile->unitsPerMetre;
    if (d + ahead <= length) {
        camera.target = profile->sampleAt(d + ahead, heights);
    } else {
        // Beyond the end the camera looks on along the last part of the path.
        const double back = std::max(0.0, length - std::max(0.25 * ahead, profile->sampleStep));
        const FlightPathProfile::Eye from = profile->sampleAt(back, heights);
        const FlightPathProfile::Eye end = profile->sampleAt(length, heights);
        double dx = end.x - from.x;
        double dy = end.y - from.y;
        const double norm = std::hypot(dx, dy);
        // The two positions can coincide where a path doubles back; a fixed direction then avoids
        // dividing by zero.
        if (norm > 0.0) {
            dx /= norm;
            dy /= norm;
        } else {
            dx = 1.0;
            dy = 0.0;
        }
        const double beyond = d + ahead - length;
        camera.target = {end.x + beyond * dx, end.y + beyond * dy, end.z};
    }
    const double horizontal = std::hypot(camera.target.x - camera.eye.x, camera.target.y - camera.eye.y);
    // The tangent grows without bound towards 90 degrees, hence the upper limit; negative angles
    // count as 0.
    const double angle = std::clamp(settings.lookDown, 0.0, kMaxLookDown) * std::numbers::pi / 180.0;
    const double drop = std::tan(angle) * horizontal;
    // Taking the lower of the two keeps the view at least this steep even when the path climbs.
    // With 40 m between eye and target and 15 degrees, the drop is about 10.7: eye 50 and target
    // 60 give 39.3.
    camera.target.z = std::min(camera.eye.z - drop, camera.target.z - drop);
    return true;
}

std::vector<QPointF> tarvikFlightWaypointsWithoutRepeats(const std::vector<QPointF>& points)
{
    std::vector<QPointF> kept;
    kept.reserve(points.size());
    for (const QPointF& p : points) {
        // Compares with the last kept point, so only neighbours merge; a closed path keeps its
        // final return to the start.
        if (!kept.empty() && std::hypot(p.x() - kept.back().x(), p.y() - kept.back().y()) < 1e-9)
            continue;
        kept.push_back(p);
    }
    return kept;
}

// Heights are sized after the repeats are dropped, which keeps one per waypoint. An empty label
// only suppresses the log text; the path is installed all the same.
QString FlightPathState::setPath(QtSceneModel& scene, const std::vector<QPointF>& points, const QString& label)
{
    waypoints = tarvikFlightWaypointsWithoutRepeats(points);
    heights.assign(waypoints.size(), settings.defaultHeight);
    rebuildProfile(scene);
    if (label.isEmpty())
        return {};
    return tarvikFlightPathLogLine(label, waypoints.size(), *profile);
}

// Puts a new profile in place of the old one, so a holder of the earlier shared pointer keeps an
// unchanged copy to read.
void FlightPathState::rebuildProfile(QtSceneModel& scene)
{
    profile = tarvikBuildFlightPathProfile(scene, waypoints);
}

QStringList FlightPathState::installPlan(QtSceneModel& scene, const FlightWaypointPlan& plan,
                                         const QString& sourceName)
{
    QStringList log;
    // Has to run before the plan's heights are stored, since it resets every height to the
    // default.
    const QString line = setPath(scene, plan.waypoints, sourceName);
    if (!line.isEmpty())
        log.append(line);
    // setPath built the profile; it follows the waypoints, not the heights.
    heights = tarvikInstalledFlightHeights(plan.heights, waypoints.size());
    log.append(tarvikFlightPathFromVectorLog(plan, sourceName, settings.defaultHeight));
    return log;
}

QString FlightPathState::summary() const
{
    return tarvikFlightPathSummary(profile.get(), heights, waypoints.size(), settings.speed);
}

// Before the first path is set the profile is null, which gives false here.
bool FlightPathState::cameraAt(double distance, FlightCamera& camera) const
{
    return tarvikFlightCameraAt(profile.get(), heights, settings, distance, camera);
}

} // namespace tarvik
