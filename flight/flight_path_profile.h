#pragma once
// The flight path sampled along its length: where each sample lies, the
// ground and the canopy top under it and a smoothed ground that the camera
// follows. Built once per path and then only read; camera heights are not
// part of it and are passed to each reading.

#include <QPointF>

#include <functional>
#include <memory>
#include <vector>

#include "pointcloud/point.h"

namespace tarvik {

class QtSceneModel;

// The range of a waypoint's camera height above the ground, metres.
inline constexpr double kFlightMinHeight = 1.0;
inline constexpr double kFlightMaxHeight = 2000.0;

struct FlightPathProfile {
    std::vector<double> sampleX;       // local frame
    std::vector<double> sampleY;
    std::vector<double> terrain;       // local z
    std::vector<double> terrainSmooth; // moving mean of terrain over about 10 m either side
    std::vector<double> canopyTop;     // never below terrain
    std::vector<double> waypointDistance; // along the path; the first is 0
    double pathLength = 0.0;           // local units
    double sampleStep = 1.0;           // local units
    double unitsPerMetre = 1.0;

    // The series linearly interpolated at a distance along the path; the end
    // values beyond either end, 0 for an empty series.
    double valueAt(const std::vector<double>& series, double distance) const;

    // Camera elevation (local z) at a distance: the interpolated waypoint
    // height above the smoothed ground, but never within 1 m of the ground.
    // `distances` replaces waypointDistance when given (a waypoint being
    // dragged along the path).
    double cameraHeightAt(double distance, const std::vector<double>& heights,
                          const std::vector<double>* distances = nullptr) const;

    struct Eye {
        double x = 0.0;
        double y = 0.0;
        double z = 0.0;
    };
    // The eye position at a distance clamped to the path.
    Eye sampleAt(double distance, const std::vector<double>& heights) const;
};

// What the profile reads of the scene, so that it can be built from any
// points and ground model.
struct FlightProfileInputs {
    const std::vector<Point>* points = nullptr; // resident points, local frame
    double scale = 1.0;                         // local units per metre
    bool heightAboveGround = false;             // resident z are heights above ground
    double fallbackGround = 0.0;                // ground before any sample found one
    // Ground elevation under a local position; false when none is known.
    std::function<bool(double x, double y, double& z)> groundAt;
};

// The inputs of a scene: its points, the scale of its coordinate transform,
// its height-above-ground state and ground model.
FlightProfileInputs tarvikFlightProfileInputs(QtSceneModel& scene);

// Never null. Fewer than two waypoints give an empty profile; a path of
// zero length gives waypoint distances only.
std::shared_ptr<const FlightPathProfile> tarvikBuildFlightPathProfile(const FlightProfileInputs& inputs,
                                                                     const std::vector<QPointF>& waypoints);
std::shared_ptr<const FlightPathProfile> tarvikBuildFlightPathProfile(QtSceneModel& scene,
                                                                     const std::vector<QPointF>& waypoints);

} // namespace tarvik
