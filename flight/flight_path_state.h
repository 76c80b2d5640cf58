#pragma once
// The flight path the main window owns: waypoints in the point-cloud frame,
// one camera height per waypoint, the flight settings and the sampled
// profile, with the texts and the camera placement made from them. Kept
// apart from the window so it can be tested without one.

#include <QPointF>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "flight/flight_path_profile.h"
#include "flight/flight_path_vectors.h"

namespace tarvik {

class QtSceneModel;

struct FlightSettings {
    double speed = 8.0;          // m/s
    double lookAhead = 40.0;     // metres ahead of the camera that it looks at
    double lookDown = 15.0;      // extra downward look, degrees
    double defaultHeight = 30.0; // height of every waypoint of a new path, metres
};

// The summary line under the height profile; the no-path text without a
// profile or with a path of length 0.
QString tarvikFlightPathSummary(const FlightPathProfile* profile, const std::vector<double>& heights,
                                std::size_t waypointCount, double speed);

// "Flight path from <label>: <n> points, <m> m."
QString tarvikFlightPathLogLine(const QString& label, std::size_t waypointCount, const FlightPathProfile& profile);

struct FlightCamera {
    FlightPathProfile::Eye eye;
    FlightPathProfile::Eye target;
};

// Eye and look target at a distance along the path (local units); false
// without a profile or with a path of length 0.
bool tarvikFlightCameraAt(const FlightPathProfile* profile, const std::vector<double>& heights,
                          const FlightSettings& settings, double distance, FlightCamera& camera);

// The given points in order without consecutive repeats (closer than 1e-9).
std::vector<QPointF> tarvikFlightWaypointsWithoutRepeats(const std::vector<QPointF>& points);

class FlightPathState {
public:
    std::vector<QPointF> waypoints;  // point-cloud frame
    std::vector<double> heights;     // metres, one per waypoint
    std::vector<QPointF> dragSnapshot;
    std::shared_ptr<const FlightPathProfile> profile;
    FlightSettings settings;

    // Takes the points as the new path (consecutive repeats dropped), gives
    // every waypoint the default height and rebuilds the profile. Returns the
    // log line for a non-empty label, else an empty text.
    QString setPath(QtSceneModel& scene, const std::vector<QPointF>& points, const QString& label);
    void rebuildProfile(QtSceneModel& scene);

    // Installs the waypoints of a plan made from vector data under the
    // source's name, then its heights limited to 1..2000 m. Returns the log
    // lines.
    QStringList installPlan(QtSceneModel& scene, const FlightWaypointPlan& plan, const QString& sourceName);

    QString summary() const;
    bool cameraAt(double distance, FlightCamera& camera) const;
};

} // namespace tarvik
