#pragma once
// The arithmetic of camera animations, kept apart from the windows that use
// it: keyframe interpolation, frame counts, the spin's yaw per frame, the
// corridor read along a flight path, the FFmpeg command lines and the folder
// the frames of one export are rendered into.

#include <QPointF>
#include <QString>
#include <QStringList>

#include <array>
#include <vector>

#include "view3d/camera_math.h"

namespace tarvik {

// The camera at fraction t (clamped to 0..1) of a flight through keyframes
// (at least two), every interval taking the same share of the time and
// eased so the camera comes to rest at each keyframe. Yaw turns the short
// way round and is not wrapped.
CameraView tarvikInterpolateCameraViews(const std::vector<CameraView>& keyframes, double t);

// Frames of a keyframe flight: truncated duration x fps, at least 2.
int tarvikKeyframeFlightFrames(double durationSeconds, int fps);
// Frames of a path flight flown at `speed` m/s: ceiling(length / speed x
// fps) with the speed at least 0.1, at least 2.
int tarvikPathFlightFrames(double pathMetres, double speed, int fps);
// Distance along the path (local units) of frame i of n.
double tarvikPathFlightFrameDistance(int frame, int frames, double pathLength);

// Frames of a spin video: seconds per turn x turns x fps rounded half away
// from zero, at least 2.
int tarvikSpinFrames(double secondsPerTurn, int turns, int fps);
// Yaw of frame i of n: the remainder of start + 360 x sign x turns x i / n
// by 360; the last frame stops one step short of the full turns.
double tarvikSpinFrameYaw(double startYaw, int sign, int turns, int frame, int frames);
// Yaw of the interactive spin after `elapsedMs`.
double tarvikSpinYawAt(double startYaw, int sign, double secondsPerTurn, double elapsedMs);

// The point at `distance` (plane distance) along a polyline of at least two
// points: on the first segment whose end reaches that distance, else on the
// last; the ends beyond either end.
QPointF tarvikPointAlongPath(const std::vector<QPointF>& path, double distance);

// The corridor read around a flight path, in the cloud's local frame.
struct FlightCorridor {
    std::vector<std::array<double, 4>> rectangles; // min x, min y, max x, max y, in path order
    double areaSum = 0.0;
    double halfWidthMetres = 0.0;
    double halfWidth = 0.0;                        // local units
    std::array<double, 4> context{0.0, 0.0, 0.0, 0.0}; // all rectangles, 4 half-widths wider
};
// Half-width clamp(3 x look-ahead, 60, 300) m; each segment cut into pieces
// of at most 200 m, each piece's box widened by the half-width.
FlightCorridor tarvikFlightCorridor(const std::vector<QPointF>& waypoints, double lookAheadMetres,
                                    double unitsPerMetre);
// Points budget of rectangle i: its share of 8,000,000 by area, at least 200,000.
std::uint64_t tarvikCorridorBudget(const FlightCorridor& corridor, std::size_t rectangle);
// Whether (x, y) lies in one of the first `count` rectangles (closed).
bool tarvikInCorridorRectangles(const FlightCorridor& corridor, std::size_t count, double x, double y);

// The FFmpeg arguments of the H.264 attempt (false) or the MPEG-4 fallback
// (true) encoding `framePattern` at `fps` into `output`. Every path is one
// argument of its own, so no name can be read as an option or a command; the
// container is named outright because the output may carry a temporary name.
QStringList tarvikFfmpegEncodeArguments(const QString& framePattern, int fps, const QString& output, bool fallback);

// "frame_000042.png"
QString tarvikFrameFileName(int frame);
// Whether a file name is one this program writes as a frame.
bool tarvikIsFrameFileName(const QString& name);

// The frame folder of an export to `outputFile`: "<stem>_frames" beside it.
// A folder of that name that holds anything but earlier frames belongs to
// the user, so the next free "<stem>_frames_<n>" (n from 2) is used instead.
QString tarvikChooseFrameFolder(const QString& outputFile);

} // namespace tarvik
