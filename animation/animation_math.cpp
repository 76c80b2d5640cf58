/*
 * Computes the camera, yaw or path point of a given moment or frame, plans the boxes of ground to
 * read along a flight, and prepares the FFmpeg arguments and frame folder of an export. The
 * functions keep no state between calls. A caller first asks for a frame count, which is at least
 * 2, and then passes that count back with each frame number. The corridor functions work on one
 * FlightCorridor, whose boxes are addressed by their position along the path.
 */
#include "animation/animation_math.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace tarvik {

namespace {

constexpr double kCorridorPieceMetres = 200.0;
constexpr double kCorridorMinHalfWidth = 60.0;
constexpr double kCorridorMaxHalfWidth = 300.0;
// A double because it is multiplied by a fraction of the area before the cast to a whole number of
// points.
constexpr double kCorridorTotalBudget = 8'000'000.0;
constexpr std::uint64_t kCorridorMinBudget = 200'000;

} // namespace

CameraView tarvikInterpolateCameraViews(const std::vector<CameraView>& keyframes, double t)
{
    if (keyframes.empty())
        return {};
    if (keyframes.size() == 1)
        return keyframes.front();
    const int n = static_cast<int>(keyframes.size());
    t = std::clamp(t, 0.0, 1.0);
    const double f = (n - 1) * t;
    // The cap at n - 2 keeps i + 1 a valid index when t is 1. With 4 keyframes, t = 1 gives f = 3,
    // i = 2 and u = 1, which is the last keyframe exactly.
    const int i = std::min(static_cast<int>(std::floor(f)), n - 2);
    const double u = f - i;
    // Smoothstep: the slope is zero at u = 0 and u = 1, which brings the camera to rest there. A
    // quarter of the way in time, u = 0.25, gives s = 0.15625.
    const double s = u * u * (3.0 - 2.0 * u);
    const CameraView& a = keyframes[static_cast<std::size_t>(i)];
    const CameraView& b = keyframes[static_cast<std::size_t>(i) + 1];
    // From yaw 350 to 10 the difference is -340, which becomes +20, so halfway the result is 360
    // and not 180.
    double dYaw = b.yaw - a.yaw;
    while (dYaw > 180.0)
        dYaw -= 360.0;
    while (dYaw < -180.0)
        dYaw += 360.0;
    const auto mix = [s](double x, double y) { return x + s * (y - x); };
    CameraView v;
    v.yaw = a.yaw + s * dYaw;
    v.pitch = mix(a.pitch, b.pitch);
    v.zoom = mix(a.zoom, b.zoom);
    v.panX = mix(a.panX, b.panX);
    v.panY = mix(a.panY, b.panY);
    v.pivotX = mix(a.pivotX, b.pivotX);
    v.pivotY = mix(a.pivotY, b.pivotY);
    v.pivotZ = mix(a.pivotZ, b.pivotZ);
    return v;
}

int tarvikKeyframeFlightFrames(double durationSeconds, int fps)
{
    return std::max(2, static_cast<int>(durationSeconds * fps));
}

int tarvikPathFlightFrames(double pathMetres, double speed, int fps)
{
    // For example 1001 m at 20 m/s and 30 fps needs 1501.5 frames, so 1502. The lower limit on the
    // speed also prevents a division by zero.
    const double frames = std::ceil(pathMetres / std::max(0.1, speed) * fps);
    return std::max(2, static_cast<int>(frames));
}

double tarvikPathFlightFrameDistance(int frame, int frames, double pathLength)
{
    // Dividing by frames - 1 puts frame 0 at the start and the last frame exactly at the end: 5
    // frames over 100 units are 25 apart.
    return frame * pathLength / std::max(1, frames - 1);
}

int tarvikSpinFrames(double secondsPerTurn, int turns, int fps)
{
    return std::max(2, static_cast<int>(std::lround(secondsPerTurn * turns * fps)));
}

double tarvikSpinFrameYaw(double startYaw, int sign, int turns, int frame, int frames)
{
    // Dividing by frames, not frames - 1, keeps the first view from being shown twice when the
    // video loops. One turn in 4 frames from yaw 0 gives 0, 90, 180 and -90, as the remainder lies
    // within -180 to 180.
    const double turned = 360.0 * sign * turns * static_cast<double>(frame) / std::max(1, frames);
    return std::remainder(startYaw + turned, 360.0);
}

double tarvikSpinYawAt(double startYaw, int sign, double secondsPerTurn, double elapsedMs)
{
    // Worked out from the total elapsed time, so late ticks add no error. At 10 s per turn, 2500
    // ms turn the view by 90 degrees. secondsPerTurn must not be zero.
    return std::remainder(startYaw + 360.0 * sign * elapsedMs / 1000.0 / secondsPerTurn, 360.0);
}

QPointF tarvikPointAlongPath(const std::vector<QPointF>& path, double distance)
{
    if (path.empty())
        return {};
    if (path.size() == 1)
        return path.front();
    double before = 0.0;
    for (std::size_t k = 1; k < path.size(); ++k) {
        const QPointF a = path[k - 1];
        const QPointF b = path[k];
        const double length = std::hypot(b.x() - a.x(), b.y() - a.y());
        // On (0,0), (10,0), (10,10), distance 15 passes the first segment and lies halfway along
        // the second, at (10,5). The last segment takes whatever is left, and the clamp then holds
        // the point at its end.
        if (before + length >= distance || k + 1 == path.size()) {
            // Repeated waypoints make a segment of length zero; t is then 0 instead of 0 / 0.
            const double t = length > 0.0 ? std::clamp((distance - before) / length, 0.0, 1.0) : 0.0;
            return a + (b - a) * t;
        }
        before += length;
    }
    return path.back();
}

FlightCorridor tarvikFlightCorridor(const std::vector<QPointF>& waypoints, double lookAheadMetres,
                                    double unitsPerMetre)
{
    FlightCorridor corridor;
    const double s = std::max(unitsPerMetre, 1e-9);
    // A look-ahead of 50 m gives 150 m on each side, 10 m is raised to 60 and 200 m is cut to 300.
    corridor.halfWidthMetres = std::clamp(3.0 * lookAheadMetres, kCorridorMinHalfWidth, kCorridorMaxHalfWidth);
    const double r = corridor.halfWidthMetres * s;
    corridor.halfWidth = r;
    for (std::size_t k = 1; k < waypoints.size(); ++k) {
        const QPointF p = waypoints[k - 1];
        const QPointF q = waypoints[k];
        const double length = std::hypot(q.x() - p.x(), q.y() - p.y());
        // A 450 m segment becomes 3 pieces of 150 m. A segment of length zero still gives one
        // piece, a square around the point.
        const int pieces = std::max(1, static_cast<int>(std::ceil(length / (kCorridorPieceMetres * s))));
        for (int i = 0; i < pieces; ++i) {
            const QPointF a = p + (q - p) * (static_cast<double>(i) / pieces);
            const QPointF b = p + (q - p) * (static_cast<double>(i + 1) / pieces);
            const std::array<double, 4> box{std::min(a.x(), b.x()) - r, std::min(a.y(), b.y()) - r,
                                            std::max(a.x(), b.x()) + r, std::max(a.y(), b.y()) + r};
            corridor.rectangles.push_back(box);
            // Overlaps between neighbouring boxes count more than once, so the shares in
            // tarvikCorridorBudget add up to no more than the total before its minimum is applied.
            corridor.areaSum += (box[2] - box[0]) * (box[3] - box[1]);
        }
    }
    if (!corridor.rectangles.empty()) {
        std::array<double, 4> all = corridor.rectangles.front();
        for (const auto& box : corridor.rectangles) {
            all[0] = std::min(all[0], box[0]);
            all[1] = std::min(all[1], box[1]);
            all[2] = std::max(all[2], box[2]);
            all[3] = std::max(all[3], box[3]);
        }
        corridor.context = {all[0] - 4 * r, all[1] - 4 * r, all[2] + 4 * r, all[3] + 4 * r};
    }
    return corridor;
}

std::uint64_t tarvikCorridorBudget(const FlightCorridor& corridor, std::size_t rectangle)
{
    const auto& box = corridor.rectangles.at(rectangle);
    const double area = (box[2] - box[0]) * (box[3] - box[1]);
    // A box with a tenth of the area gets 800,000 points; one with a hundredth would get 80,000
    // and is raised to 200,000. Many small boxes can therefore take the sum past the total.
    const auto share = static_cast<std::uint64_t>(kCorridorTotalBudget * area / std::max(corridor.areaSum, 1e-9));
    return std::max(share, kCorridorMinBudget);
}

bool tarvikInCorridorRectangles(const FlightCorridor& corridor, std::size_t count, double x, double y)
{
    // A count of 0 gives false. The corridor reader passes the index of the current box to leave
    // out points that an earlier box already holds.
    count = std::min(count, corridor.rectangles.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& box = corridor.rectangles[i];
        if (x >= box[0] && x <= box[2] && y >= box[1] && y <= box[3])
            return true;
    }
    return false;
}

QStringList tarvikFfmpegEncodeArguments(const QString& framePattern, int fps, const QString& output, bool fallback)
{
    QStringList args{QStringLiteral("-y"),          QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                     QStringLiteral("error"),       QStringLiteral("-framerate"),   QString::number(fps),
                     QStringLiteral("-i"),          framePattern,                   QStringLiteral("-vf"),
                     QStringLiteral("pad=ceil(iw/2)*2:ceil(ih/2)*2")};
    // The yuv420p format halves the colour planes, hence the padding to even sizes above: 1281 x
    // 721 becomes 1282 x 722. The fallback does without libx264, and its quality is set by -q:v
    // because -crf belongs to x264.
    if (fallback)
        args << QStringLiteral("-c:v") << QStringLiteral("mpeg4") << QStringLiteral("-q:v") << QStringLiteral("2")
             << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p");
    else
        args << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-pix_fmt")
             << QStringLiteral("yuv420p") << QStringLiteral("-crf") << QStringLiteral("18");
    args << QStringLiteral("-movflags") << QStringLiteral("+faststart") << QStringLiteral("-f") << QStringLiteral("mp4")
         << output;
    return args;
}

QString tarvikFrameFileName(int frame)
{
    return QStringLiteral("frame_%1.png").arg(frame, 6, 10, QLatin1Char('0'));
}

bool tarvikIsFrameFileName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^frame_\\d{6}\\.png$"));
    return pattern.match(name).hasMatch();
}

QString tarvikChooseFrameFolder(const QString& outputFile)
{
    const QFileInfo info(outputFile);
    const QString base = info.absoluteDir().filePath(info.completeBaseName() + QStringLiteral("_frames"));
    // A missing folder, an empty one or one with nothing but frames will do. Links are refused,
    // and hidden and system entries are listed too, so that a dot file also marks the folder as
    // the user's.
    const auto usable = [](const QString& folder) {
        const QFileInfo f(folder);
        if (!f.exists())
            return true;
        if (!f.isDir() || f.isSymLink())
            return false;
        const QStringList entries =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        return std::all_of(entries.begin(), entries.end(), [](const QString& e) { return tarvikIsFrameFileName(e); });
    };
    if (usable(base))
        return base;
    // Ends at the latest at the first number whose folder does not exist. Nothing is created here.
    for (int n = 2;; ++n) {
        const QString candidate = base + QStringLiteral("_%1").arg(n);
        if (usable(candidate))
            return candidate;
    }
}

} // namespace tarvik
