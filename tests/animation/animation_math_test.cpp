// The arithmetic of camera animations: keyframe interpolation, frame counts,
// spin yaw, the flight corridor, the FFmpeg command lines and the frame folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cmath>

#include "animation/animation_math.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

// Feeds the animation arithmetic hand-picked inputs and compares the results with values that can
// be worked out on paper, without a window or a run of FFmpeg. The helper below builds camera
// views for the interpolation test; the other tests pass plain numbers, waypoints and strings. The
// tests share no state, and the frame folder test alone touches the disk, inside a temporary
// folder.
CameraView view(double yaw, double pitch = 0.0, double zoom = 1.0, double pivotX = 0.0)
{
    CameraView v;
    v.yaw = yaw;
    v.pitch = pitch;
    v.zoom = zoom;
    v.pivotX = pivotX;
    return v;
}

TEST(KeyframeInterpolation, TurnsTheShortWayAndRestsOnEveryKeyframe)
{
    // 350 -> 10 turns 20 degrees through 0 and is not wrapped.
    EXPECT_DOUBLE_EQ(tarvikInterpolateCameraViews({view(350), view(10)}, 0.5).yaw, 360.0);
    // The same turn the other way: 10 -> 350 is -20 degrees, so halfway is 0, not the 180 that
    // plain averaging would give.
    EXPECT_DOUBLE_EQ(tarvikInterpolateCameraViews({view(10), view(350)}, 0.5).yaw, 0.0);
    // Pitch is interpolated directly.
    EXPECT_DOUBLE_EQ(tarvikInterpolateCameraViews({view(0, -80), view(0, 80)}, 0.5).pitch, 0.0);
    // Three views make two intervals, so 0.5 falls exactly on the second view and its values must
    // come back unchanged.
    const std::vector<CameraView> three{view(0, -10, 1, 5), view(90, -20, 2, 6), view(180, -30, 4, 7)};
    const CameraView first = tarvikInterpolateCameraViews(three, 0.0);
    const CameraView middle = tarvikInterpolateCameraViews(three, 0.5);
    const CameraView last = tarvikInterpolateCameraViews(three, 1.0);
    EXPECT_DOUBLE_EQ(first.yaw, 0.0);
    EXPECT_DOUBLE_EQ(first.pivotX, 5.0);
    EXPECT_DOUBLE_EQ(middle.yaw, 90.0);
    EXPECT_DOUBLE_EQ(middle.zoom, 2.0);
    EXPECT_DOUBLE_EQ(middle.pivotX, 6.0);
    EXPECT_DOUBLE_EQ(last.yaw, 180.0);
    EXPECT_DOUBLE_EQ(last.pitch, -30.0);
    EXPECT_DOUBLE_EQ(tarvikInterpolateCameraViews(three, 7.0).zoom, 4.0); // clamped
    // Eased: a quarter of one interval is smoothstep(0.25) = 0.15625 of the way.
    EXPECT_DOUBLE_EQ(tarvikInterpolateCameraViews({view(0), view(100)}, 0.25).yaw, 15.625);
}

TEST(AnimationFrames, CountsOfEveryKindOfVideo)
{
    struct Case {
        const char* what;
        int frames;
        int expected;
    };
    // Seconds times rate gives the count, with at least two frames for a flight: 100 m at 8 m/s is
    // 12.5 s, times 30 is 375, while 0.01 s at 10 fps would be 0.1 frame and becomes 2. The 2.5 s
    // spin gives 37.5, so 38.
    const Case cases[] = {
        {"2 views, 6 s, 30 fps", tarvikKeyframeFlightFrames(6.0, 30), 180},
        {"1 s at 10 fps", tarvikKeyframeFlightFrames(1.0, 10), 10},
        {"0.01 s at 10 fps", tarvikKeyframeFlightFrames(0.01, 10), 2},
        {"100 m at 8 m/s, 30 fps", tarvikPathFlightFrames(100.0, 8.0, 30), 375},
        {"0.1 m path", tarvikPathFlightFrames(0.1, 8.0, 30), 2},
        {"speed 0 counts as 0.1 m/s", tarvikPathFlightFrames(1.0, 0.0, 10), 100},
        {"spin defaults", tarvikSpinFrames(24.0, 1, 30), 720},
        {"3 turns of 3 s at 10 fps", tarvikSpinFrames(3.0, 3, 10), 90},
        {"spin rounds halves away from zero", tarvikSpinFrames(2.5, 1, 15), 38},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.frames, c.expected) << c.what;
    EXPECT_DOUBLE_EQ(tarvikPathFlightFrameDistance(0, 375, 100.0), 0.0);
    EXPECT_DOUBLE_EQ(tarvikPathFlightFrameDistance(374, 375, 100.0), 100.0);
}

TEST(SpinYaw, StopsOneStepShortOfTheFullTurn)
{
    // Clockwise (sign -1) from yaw 20: frame 719 of 720 is half a degree short.
    EXPECT_DOUBLE_EQ(tarvikSpinFrameYaw(20.0, -1, 1, 0, 720), 20.0);
    // A step is 360 / 720 = 0.5 degrees; 719 steps clockwise give 20 - 359.5 = -339.5, which wraps
    // to 20.5. A frame at the full turn would only repeat frame 0.
    EXPECT_NEAR(tarvikSpinFrameYaw(20.0, -1, 1, 719, 720), 20.5, 1e-9);
    EXPECT_NEAR(tarvikSpinFrameYaw(20.0, 1, 1, 360, 720), -160.0, 1e-9);
    // The interactive spin: half a turn after half the time, within -180..180.
    EXPECT_NEAR(tarvikSpinYawAt(0.0, 1, 24.0, 12000.0), 180.0, 1e-9);
    // Time is in milliseconds: 1000 of a 24 s turn is 15 degrees, and 170 + 15 = 185 wraps to
    // -175.
    EXPECT_NEAR(tarvikSpinYawAt(170.0, 1, 24.0, 1000.0), -175.0, 1e-9);
}

TEST(FlightCorridor, RectanglesFollowThePathWithTheLookAheadHalfWidth)
{
    // A straight 450 m path: three pieces of 150 m, each 2h wider and longer.
    const FlightCorridor c = tarvikFlightCorridor({QPointF(0, 0), QPointF(450, 0)}, 40.0, 1.0);
    ASSERT_EQ(c.rectangles.size(), 3u);
    // Three times the look ahead of 40 m. The result is held between 60 and 300 m, as the look
    // aheads of 10 and 200 further down show: they would give 30 and 600.
    EXPECT_DOUBLE_EQ(c.halfWidthMetres, 120.0);
    for (const auto& r : c.rectangles) {
        EXPECT_NEAR(r[2] - r[0], 150.0 + 240.0, 1e-9);
        EXPECT_NEAR(r[3] - r[1], 240.0, 1e-9);
    }
    EXPECT_NEAR(c.rectangles[1][0], 150.0 - 120.0, 1e-9);
    // The context box goes another 480 m, four half widths, past the corridor: x from -600 to
    // 1050.
    EXPECT_NEAR(c.context[0], -120.0 - 480.0, 1e-9);
    EXPECT_NEAR(c.context[2], 450.0 + 120.0 + 480.0, 1e-9);
    EXPECT_DOUBLE_EQ(tarvikFlightCorridor({QPointF(0, 0), QPointF(1, 0)}, 10.0, 1.0).halfWidthMetres, 60.0);
    EXPECT_DOUBLE_EQ(tarvikFlightCorridor({QPointF(0, 0), QPointF(1, 0)}, 200.0, 1.0).halfWidthMetres, 300.0);
    // A 1 m path: one rectangle of (1 + 2h) x 2h.
    const FlightCorridor one = tarvikFlightCorridor({QPointF(0, 0), QPointF(1, 0)}, 40.0, 1.0);
    ASSERT_EQ(one.rectangles.size(), 1u);
    EXPECT_NEAR(one.rectangles[0][2] - one.rectangles[0][0], 241.0, 1e-9);
    // Local units of 100 per metre: the same corridor in those units.
    const FlightCorridor scaled = tarvikFlightCorridor({QPointF(0, 0), QPointF(45000, 0)}, 40.0, 100.0);
    ASSERT_EQ(scaled.rectangles.size(), 3u);
    EXPECT_NEAR(scaled.rectangles[0][3] - scaled.rectangles[0][1], 24000.0, 1e-6);
    // Budgets share 8 M points by area with a floor of 200,000.
    EXPECT_EQ(tarvikCorridorBudget(c, 0), 8'000'000u / 3);
    // The second argument limits the test to the first rectangles of the list: x = 300 lies in the
    // second one (30 to 420) but not in the first (-120 to 270), and with a count of 0 nothing is
    // inside.
    EXPECT_TRUE(tarvikInCorridorRectangles(c, 1, 100.0, 0.0));
    EXPECT_FALSE(tarvikInCorridorRectangles(c, 1, 300.0, 0.0));
    EXPECT_FALSE(tarvikInCorridorRectangles(c, 0, 100.0, 0.0));
    EXPECT_TRUE(tarvikFlightCorridor({QPointF(0, 0)}, 40.0, 1.0).rectangles.empty());
}

TEST(PointAlongPath, PositionsOnTheSegmentsAndClampsAtTheEnds)
{
    // Two legs of 10 units with a corner: distance 15 uses up the first leg and goes 5 along the
    // second.
    const std::vector<QPointF> path{QPointF(0, 0), QPointF(10, 0), QPointF(10, 10)};
    EXPECT_EQ(tarvikPointAlongPath(path, 5.0), QPointF(5, 0));
    EXPECT_EQ(tarvikPointAlongPath(path, 15.0), QPointF(10, 5));
    EXPECT_EQ(tarvikPointAlongPath(path, 99.0), QPointF(10, 10));
    EXPECT_EQ(tarvikPointAlongPath(path, -3.0), QPointF(0, 0));
}

TEST(FfmpegArguments, EveryPathIsOneArgumentAndTheContainerIsNamed)
{
    // Spaces and shell characters in the output path must arrive unchanged in one list element,
    // since an argument list needs no quoting.
    const QString evil = QStringLiteral("/tmp/a b/$(rm -rf ~)`x`.mp4.part");
    const QStringList h264 = tarvikFfmpegEncodeArguments(QStringLiteral("/f/frame_%06d.png"), 30, evil, false);
    // Joining the list pins the order of the options as well; `-f mp4` is named because the
    // `.part` ending does not tell FFmpeg the container.
    EXPECT_EQ(h264.join(QLatin1Char(' ')),
              QStringLiteral("-y -hide_banner -loglevel error -framerate 30 -i /f/frame_%06d.png -vf "
                             "pad=ceil(iw/2)*2:ceil(ih/2)*2 -c:v libx264 -pix_fmt yuv420p -crf 18 -movflags "
                             "+faststart -f mp4 ") +
                  evil);
    EXPECT_EQ(h264.last(), evil);
    const QStringList mpeg4 = tarvikFfmpegEncodeArguments(QStringLiteral("p"), 12, QStringLiteral("o"), true);
    EXPECT_TRUE(mpeg4.contains(QStringLiteral("mpeg4")));
    EXPECT_FALSE(mpeg4.contains(QStringLiteral("libx264")));
    EXPECT_EQ(mpeg4.at(mpeg4.indexOf(QStringLiteral("-q:v")) + 1), QStringLiteral("2"));
}

TEST(FrameFolder, AFolderOfTheUsersOwnIsNeverTaken)
{
    test::TempDir dir;
    const QString root = QString::fromStdString(dir.path().string());
    const QString video = root + QStringLiteral("/survey.mp4");
    EXPECT_EQ(tarvikChooseFrameFolder(video), root + QStringLiteral("/survey_frames"));
    // Earlier frames only: the same folder.
    QDir(root).mkdir(QStringLiteral("survey_frames"));
    // The temporary QFile creates an empty file and closes it at the end of the statement, so the
    // folder is judged by the names in it, not by readable images.
    QFile(root + QStringLiteral("/survey_frames/frame_000003.png")).open(QIODevice::WriteOnly);
    EXPECT_EQ(tarvikChooseFrameFolder(video), root + QStringLiteral("/survey_frames"));
    // Anything else in it: the next free name.
    QFile(root + QStringLiteral("/survey_frames/notes.txt")).open(QIODevice::WriteOnly);
    EXPECT_EQ(tarvikChooseFrameFolder(video), root + QStringLiteral("/survey_frames_2"));
    EXPECT_EQ(tarvikFrameFileName(42), QStringLiteral("frame_000042.png"));
    EXPECT_TRUE(tarvikIsFrameFileName(QStringLiteral("frame_000000.png")));
    // The number needs its leading zeros, and the whole name must match, so a longer ending is
    // refused too.
    EXPECT_FALSE(tarvikIsFrameFileName(QStringLiteral("frame_0.png")));
    EXPECT_FALSE(tarvikIsFrameFileName(QStringLiteral("frame_000000.png.txt")));
}

} // namespace
} // namespace tarvik
