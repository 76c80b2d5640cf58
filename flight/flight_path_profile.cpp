/*
 * Turns a waypoint polyline into evenly spaced samples and reads camera positions back from them.
 * The scene overload only gathers inputs; the other one measures the path, places the samples,
 * bins the points into a grid, picks a ground and a canopy height for each sample and then smooths
 * the ground. Each step uses the results of the one before, so their order matters. Readings go
 * through one linear interpolation over the shared sample step, and the camera height combines the
 * raw and the smoothed ground with waypoint heights supplied by the caller.
 */
#include "flight/flight_path_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "scene/scene_model.h"

namespace tarvik {

namespace {

// Sample positions are cheap; the longest path still gets no more samples
// than a height profile can show, and the shortest at least two intervals.
constexpr double kMinIntervals = 2.0;
constexpr double kMaxIntervals = 4000.0;
// Half-width of the smoothing window, so the mean spans about twice this length.
constexpr double kSmoothingMetres = 10.0;
// Wider than the two smallest cells (3 m) that a 3 x 3 lookup can reach from a sample, so points
// beside the outermost samples are still binned.
constexpr double kGridMarginMetres = 4.0;
constexpr double kMinCellMetres = 1.5;
constexpr double kMaxCellsPerSide = 1200.0;
constexpr double kDefaultHeightMetres = 30.0;
constexpr double kGroundClearanceMetres = 1.0;

} // namespace

// The distance becomes a fractional index: with a step of 2, distance 5 gives 2.5, halfway between
// series[2] and series[3].
double FlightPathProfile::valueAt(const std::vector<double>& series, double distance) const
{
    if (series.empty())
        return 0.0;
    if (series.size() == 1)
        return series.front();
    const double last = static_cast<double>(series.size() - 1);
    const double s = std::clamp(distance / std::max(sampleStep, 1e-12), 0.0, last);
    // At the path's end s equals the last index; stepping back one keeps i + 1 in range, and the
    // fraction of 1 then yields the last value. The early returns above keep size() - 2 from
    // wrapping.
    const std::size_t i = std::min(static_cast<std::size_t>(s), series.size() - 2);
    return series[i] + (s - static_cast<double>(i)) * (series[i + 1] - series[i]);
}

// Heights are in metres and the result is in local units. Waypoints at 0 and 100 with heights 30
// and 50 give 35 at distance 25; without heights or distances the default height applies.
double FlightPathProfile::cameraHeightAt(double distance, const std::vector<double>& heights,
                                         const std::vector<double>* distances) const
{
    const std::vector<double>& d = distances != nullptr ? *distances : waypointDistance;
    double h = kDefaultHeightMetres;
    if (!heights.empty() && !d.empty()) {
        if (distance <= d.front()) {
            h = heights.front();
        } else {
            // Holds past the last waypoint, and also when there are fewer heights than distances
            // and the loop runs out.
            h = heights.back();
            for (std::size_t j = 1; j < d.size() && j < heights.size(); ++j) {
                if (d[j] >= distance) {
                    const double gap = d[j] - d[j - 1];
                    const double t = gap > 0.0 ? (distance - d[j - 1]) / gap : 1.0;
                    h = heights[j - 1] + t * (heights[j] - heights[j - 1]);
                    break;
                }
            }
        }
    }
    // Smoothing flattens sharp rises, so the raw ground sets a floor. At one unit per metre,
    // smoothed ground 100, raw ground 108 and height 5 give 109, not 105.
    return std::max(valueAt(terrain, distance) + kGroundClearanceMetres * unitsPerMetre,
                    valueAt(terrainSmooth, distance) + h * unitsPerMetre);
}

FlightPathProfile::Eye FlightPathProfile::sampleAt(double distance, const std::vector<double>& heights) const
{
    const double d = std::clamp(distance, 0.0, std::max(pathLength, 0.0));
    return {valueAt(sampleX, d), valueAt(sampleY, d), cameraHeightAt(d, heights)};
}

// The result points into the scene and its ground callback captures the scene by reference, so the
// scene must outlive the inputs.
FlightProfileInputs tarvikFlightProfileInputs(QtSceneModel& scene)
{
    FlightProfileInputs inputs;
    inputs.points = &scene.points;
    inputs.scale = scene.worldOffsetValid ? scene.scale : 1.0;
    inputs.heightAboveGround = scene.vertical_domain_hag || scene.heightAboveGroundCloud;
    if (inputs.heightAboveGround) {
        inputs.fallbackGround = 0.0;
    } else {
        // Extent6 holds min x, y, z then max x, y, z.
        const Extent6& extent = scene.has_header_extent ? scene.header_extent : scene.extent;
        inputs.fallbackGround = extent[2];
    }
    inputs.groundAt = [&scene](double x, double y, double& z) { return scene.groundElevationAt(x, y, z); };
    return inputs;
}

// The inputs live only for this call; the finished profile holds its own values and no reference
// to the scene.
std::shared_ptr<const FlightPathProfile> tarvikBuildFlightPathProfile(QtSceneModel& scene,
                                                                     const std::vector<QPointF>& waypoints)
{
    return tarvikBuildFlightPathProfile(tarvikFlightProfileInputs(scene), waypoints);
}

std::shared_ptr<const FlightPathProfile> tarvikBuildFlightPathProfile(const FlightProfileInputs& inputs,
                                                                     const std::vector<QPointF>& waypoints)
{
    auto profile = std::make_shared<FlightPathProfile>();
    // Keeps the scale positive, as lengths are divided by it below.
    const double upm = inputs.scale > 1e-6 ? inputs.scale : 1e-6;
    profile->unitsPerMetre = upm;
    if (waypoints.size() < 2)
        return profile;

    profile->waypointDistance.reserve(waypoints.size());
    double length = 0.0;
    profile->waypointDistance.push_back(0.0);
    for (std::size_t i = 1; i < waypoints.size(); ++i) {
        length += std::hypot(waypoints[i].x() - waypoints[i - 1].x(), waypoints[i].y() - waypoints[i - 1].y());
        profile->waypointDistance.push_back(length);
    }
    profile->pathLength = length;
    // Written as a negation so that a NaN length stops here too.
    if (!(length > 0.0))
        return profile;

    // Every count and distance below is taken in metres and converted with
    // the frame's scale, so a cloud loaded at another scale gets the same
    // samples per metre, the same grid cells and the same smoothing span.
    const double metres = length / upm;
    // A 250.7 m path gets 250 intervals of just over 1 m; a 10 km path is capped at 4000 intervals
    // of 2.5 m.
    const auto intervals = static_cast<std::size_t>(std::clamp(metres, kMinIntervals, kMaxIntervals));
    const std::size_t count = intervals + 1;
    profile->sampleStep = length / static_cast<double>(intervals);

    const std::vector<double>& wd = profile->waypointDistance;
    profile->sampleX.resize(count);
    profile->sampleY.resize(count);
    // c is the waypoint that ends the current segment. Sample distances only grow, so it moves
    // forward and one pass serves the whole path.
    std::size_t c = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const double s = static_cast<double>(i) * profile->sampleStep;
        while (c + 1 < wd.size() && wd[c] < s)
            ++c;
        const double gap = wd[c] - wd[c - 1];
        // Repeated waypoints make a zero gap, which must not be divided by. With waypoints at 0,
        // 10 and 30, s = 15 falls in the second segment at t = 0.25.
        const double t = gap == 0.0 ? 1.0 : std::clamp((s - wd[c - 1]) / gap, 0.0, 1.0);
        profile->sampleX[i] = waypoints[c - 1].x() + t * (waypoints[c].x() - waypoints[c - 1].x());
        profile->sampleY[i] = waypoints[c - 1].y() + t * (waypoints[c].y() - waypoints[c - 1].y());
    }

    // Highest and lowest point per cell of a coarse grid over the path, so
    // each sample looks at 3 x 3 cells instead of searching the points.
    const auto [minX, maxX] = std::minmax_element(profile->sampleX.begin(), profile->sampleX.end());
    const auto [minY, maxY] = std::minmax_element(profile->sampleY.begin(), profile->sampleY.end());
    const double margin = kGridMarginMetres * upm;
    const double left = *minX - margin;
    const double right = *maxX + margin;
    const double bottom = *minY - margin;
    const double top = *maxY + margin;
    const double width = right - left;
    const double height = top - bottom;
    // Cells grow with the box to bound memory: at one unit per metre a 3600 m box gets 3 m cells,
    // and anything up to 1800 m gets 1.5 m cells.
    const double cell = std::max(std::max(width, height) / kMaxCellsPerSide, kMinCellMetres * upm);
    // The extra column and row hold points lying exactly on the far edge: width 12 with cell 1.5
    // gives 9 columns, and x = right lands in index 8.
    const int cols = std::max(1, static_cast<int>(width / cell) + 1);
    const int rows = std::max(1, static_cast<int>(height / cell) + 1);
    const std::size_t cells = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    // The infinities mark cells without points and lose to the first real height.
    std::vector<float> high(cells, -std::numeric_limits<float>::infinity());
    std::vector<float> low(cells, std::numeric_limits<float>::infinity());
    if (inputs.points != nullptr) {
        for (const Point& p : *inputs.points) {
            const double x = p.x;
            const double y = p.y;
            // The negated range test also drops NaN coordinates, which must not reach the integer
            // casts below.
            if (!(x >= left && x <= right && y >= bottom && y <= top) || !std::isfinite(p.z))
                continue;
            const int col = std::min(cols - 1, static_cast<int>((x - left) / cell));
            const int row = std::min(rows - 1, static_cast<int>((y - bottom) / cell));
            const std::size_t k = static_cast<std::size_t>(row) * cols + col;
            high[k] = std::max(high[k], p.z);
            low[k] = std::min(low[k], p.z);
        }
    }

    profile->terrain.resize(count);
    profile->canopyTop.resize(count);
    // The last ground found is carried over gaps: 12, none, none, 14 becomes 12, 12, 12, 14.
    double previous = inputs.fallbackGround;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = profile->sampleX[i];
        const double y = profile->sampleY[i];
        const int col = static_cast<int>((x - left) / cell);
        const int row = static_cast<int>((y - bottom) / cell);
        double hi = -std::numeric_limits<double>::infinity();
        double lo = std::numeric_limits<double>::infinity();
        for (int r = row - 1; r <= row + 1; ++r) {
            for (int q = col - 1; q <= col + 1; ++q) {
                // Once cells are wider than the margin, a sample can sit in the first column or
                // row and have neighbours outside the grid.
                if (r < 0 || r >= rows || q < 0 || q >= cols)
                    continue;
                const std::size_t k = static_cast<std::size_t>(r) * cols + q;
                hi = std::max(hi, static_cast<double>(high[k]));
                lo = std::min(lo, static_cast<double>(low[k]));
            }
        }
        double ground = std::numeric_limits<double>::quiet_NaN();
        double z = 0.0;
        // The ground model comes first. Without a finite answer from it, a sample with no points
        // nearby repeats the previous ground; otherwise the ground is 0 for height-above-ground
        // data or else the lowest nearby point.
        if (inputs.groundAt && inputs.groundAt(x, y, z) && std::isfinite(z))
            ground = z;
        else if (!std::isfinite(lo))
            ground = previous;
        else
            ground = inputs.heightAboveGround ? 0.0 : lo;
        profile->terrain[i] = ground;
        // With no points nearby the canopy equals the ground, so a gap in the cloud is not taken
        // for an obstacle.
        profile->canopyTop[i] = std::isfinite(hi) ? std::max(ground, hi) : ground;
        previous = ground;
    }

    // Window half-width in samples: a 2.5 m step gives 4, and steps longer than 10 m still give 1.
    const auto half = static_cast<std::size_t>(
        std::max(1.0, std::trunc(kSmoothingMetres * upm / profile->sampleStep)));
    // running[i] is the sum of the first i ground values, so each window's sum is one subtraction
    // whatever its width.
    std::vector<double> running(count + 1, 0.0);
    for (std::size_t i = 0; i < count; ++i)
        running[i + 1] = running[i] + profile->terrain[i];
    profile->terrainSmooth.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Compared before subtracting because the indices are unsigned. The window shrinks at the
        // ends: with half = 4, sample 0 averages samples 0 to 4 and divides by 5.
        const std::size_t a = i > half ? i - half : 0;
        const std::size_t b = std::min(count - 1, i + half);
        profile->terrainSmooth[i] = (running[b + 1] - running[a]) / static_cast<double>(b - a + 1);
    }
    return profile;
}

} // namespace tarvik
