// The frame export and MP4 encoding with pictures made by the test, checked
// with ffprobe: the codec and its fallback, odd sizes, names no shell would
// survive, a missing or failing FFmpeg, Cancel, and the user's own folders.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProgressDialog>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>

#include "animation/frame_export.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "video_probe.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Drives the animation export with pictures made in memory and with real or scripted ffmpeg
// programs, then probes the video and lists the folders. The request carries callbacks: for each
// frame the export places the camera and grabs a picture, saves it as a PNG in a frames folder,
// and afterwards runs the located encoder on the whole set. Success removes those frames, while a
// missing encoder, a failed encode or a cancel keeps them. The fixture's tests are skipped unless
// both ffmpeg and ffprobe are installed; the pattern test at the end needs neither.
QString realFfmpeg()
{
    return QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
}

// A request over `frames` pictures of `width` x 240 pixels, each a different grey.
CameraAnimationExport request(const QString& output, int frames, int width, QStringList& log)
{
    CameraAnimationExport r;
    r.title = QStringLiteral("Spin Animation");
    r.outputFile = output;
    r.frames = frames;
    r.fps = 10;
    // The two callbacks share this index: placeCamera stores the frame number and grabFrame turns
    // it into a colour. It is held by shared_ptr because the lambdas, and copies of them, outlive
    // this function.
    auto current = std::make_shared<int>(0);
    r.placeCamera = [current](int i, int) { *current = i; };
    r.grabFrame = [current, width] {
        QImage image(width, 240, QImage::Format_RGB32);
        // Red rises by 20 a frame, from 0 to 220 at frame 11, and frame 12 would start at 0 again.
        // Up to 12 frames therefore have no two pictures alike.
        image.fill(QColor(20 * (*current % 12), 90, 160));
        return image;
    };
    // Holds a reference to the caller's list, so that list has to outlive the request.
    r.log = [&log](const QString& line) { log.append(line); };
    const QString ffmpeg = realFfmpeg();
    r.locateFfmpeg = [ffmpeg] { return fs::path(ffmpeg.toStdString()); };
    return r;
}

QByteArray head(const QString& file, int bytes)
{
    QFile f(file);
    // A file that cannot be opened gives an empty array, so a comparison with expected bytes fails
    // in the ordinary way.
    return f.open(QIODevice::ReadOnly) ? f.read(bytes) : QByteArray();
}

class FrameExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp returns at once and keeps the test body from running, so no test sees
        // the empty root.
        if (realFfmpeg().isEmpty() || test::ffprobeProgram().isEmpty())
            GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
        root = QString::fromStdString(dir.path().string());
    }
    test::ScopedHome home;
    test::TempDir dir;
    QString root;
    QStringList log;
};

TEST_F(FrameExport, TwelveFramesBecomeAnH264VideoAndTheFramesGo)
{
    const QString output = root + QStringLiteral("/spin_test.mp4");
    QString folder;
    CameraAnimationExport r = request(output, 12, 641, log);
    r.outputFolder = &folder;
    ASSERT_TRUE(tarvikRenderCameraAnimation(r)) << log.join(QLatin1Char('\n')).toStdString();
    const test::VideoProbe probe = test::probeVideo(output);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.codec, QStringLiteral("h264"));
    EXPECT_EQ(probe.frames, 12);
    EXPECT_EQ(probe.width, 642); // an odd width is padded to the next even one
    EXPECT_EQ(probe.height, 240);
    EXPECT_EQ(probe.frameRate, QStringLiteral("10/1"));
    // 12 frames at 10 a second last 1.2 s, and the tolerance is half a frame.
    EXPECT_NEAR(probe.duration, 1.2, 0.05);
    // An MP4 starts with a box whose first four bytes are its size and the next four its type,
    // hence the slice from byte 4.
    EXPECT_EQ(head(output, 8).mid(4, 4), QByteArray("ftyp"));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/spin_test_frames")));
    // With the frames removed, the folder reported is the one that holds the video. After a
    // failure it is the frames folder instead.
    EXPECT_EQ(folder, root);
    EXPECT_EQ(log, QStringList{QStringLiteral("Spin Animation: Video exported successfully:\n") + output});
    // Nothing but the video is left in the folder (no temporary file).
    EXPECT_EQ(QDir(root).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("spin_test.mp4")});
}

TEST_F(FrameExport, NamesAShellWouldReadAreFilesLikeAnyOther)
{
    QDir(root).mkpath(QStringLiteral("50% done"));
    // The percent sign would disturb ffmpeg's numbered file pattern, and the file name holds two
    // command substitutions and a semicolon. A shell reading this name would run touch and leave a
    // file called pwned.
    const QString output = root + QStringLiteral("/50% done/a$(touch pwned)`touch pwned2`;x.mp4");
    ASSERT_TRUE(tarvikRenderCameraAnimation(request(output, 3, 64, log))) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(test::probeVideo(output).frames, 3);
    // touch with a relative name writes to the working directory of its process, so both this
    // process's directory and the output root are searched.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("pwned")));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/pwned")));
}

TEST_F(FrameExport, WithoutH264TheMpeg4AttemptMakesTheVideo)
{
    const fs::path wrapper = dir.path() / "ffmpeg_without_x264";
    // The script exits with 1 when its arguments mention libx264 and otherwise hands over to the
    // real ffmpeg, with "$@" keeping each argument whole. The H.264 attempt thus fails and the
    // next one, with another codec, goes through.
    test::write_script(wrapper, "case \"$*\" in *libx264*) exit 1;; esac\nexec '" + realFfmpeg().toStdString() +
                                    "' \"$@\"");
    const QString output = root + QStringLiteral("/fallback.mp4");
    CameraAnimationExport r = request(output, 12, 320, log);
    r.locateFfmpeg = [wrapper] { return wrapper; };
    ASSERT_TRUE(tarvikRenderCameraAnimation(r)) << log.join(QLatin1Char('\n')).toStdString();
    const test::VideoProbe probe = test::probeVideo(output);
    EXPECT_EQ(probe.codec, QStringLiteral("mpeg4"));
    EXPECT_EQ(probe.frames, 12);
}

TEST_F(FrameExport, WithoutFfmpegTheFramesStayAndTheLogSaysWhere)
{
    const QString output = root + QStringLiteral("/spin_test.mp4");
    QString folder;
    CameraAnimationExport r = request(output, 12, 200, log);
    // An empty path is the locator's way of saying that there is no FFmpeg.
    r.locateFfmpeg = [] { return fs::path(); };
    r.outputFolder = &folder;
    EXPECT_FALSE(tarvikRenderCameraAnimation(r));
    const QString frames = root + QStringLiteral("/spin_test_frames");
    EXPECT_EQ(folder, frames);
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log.first(), QStringLiteral("Spin Animation: FFmpeg was not found, so no MP4 was made. The 12 rendered "
                                          "PNG frames are kept in:\n") +
                               QDir::toNativeSeparators(frames));
    // The number is padded with zeros to six digits, so i = 7 gives frame_000007.png. The eight
    // bytes compared are the PNG signature.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(head(frames + QStringLiteral("/frame_%1.png").arg(i, 6, 10, QLatin1Char('0')), 8),
                  QByteArray("\x89PNG\r\n\x1a\n", 8))
            << i;
    EXPECT_FALSE(QFileInfo::exists(output));
}

TEST_F(FrameExport, AFailedEncodeKeepsTheOldVideoAndNamesTheFrames)
{
    // The script gets a folder of its own, so the final listing of root shows only what the export
    // left there.
    test::TempDir programs;
    const fs::path failing = programs.path() / "ffmpeg_failing";
    // Fails on every call, so both encoding attempts run and both headings appear in the log.
    test::write_script(failing, "echo broken encoder >&2\nexit 1");
    const QString output = root + QStringLiteral("/kept.mp4");
    {
        // The inner block closes the file before the export starts, which also flushes the text to
        // disk.
        QFile old(output);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("the earlier video");
    }
    CameraAnimationExport r = request(output, 4, 100, log);
    r.locateFfmpeg = [failing] { return failing; };
    EXPECT_FALSE(tarvikRenderCameraAnimation(r));
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.first().startsWith(QStringLiteral("Spin Animation: FFmpeg could not encode the MP4. The rendered "
                                                      "frames are kept in:\n")))
        << log.first().toStdString();
    EXPECT_TRUE(log.first().contains(QStringLiteral("H.264/libx264 attempt:\n")));
    EXPECT_TRUE(log.first().contains(QStringLiteral("MPEG-4 fallback attempt:\n")));
    // The text is 17 bytes long, so asking for up to 100 would also reveal anything added after
    // it.
    EXPECT_EQ(head(output, 100), QByteArray("the earlier video"));
    EXPECT_EQ(QDir(root + QStringLiteral("/kept_frames")).entryList(QDir::Files).size(), 4);
    // No temporary video is left beside the old one.
    EXPECT_EQ(QDir(root).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("kept.mp4")});
}

TEST_F(FrameExport, CancelKeepsExactlyTheFramesSavedSoFar)
{
    const QString output = root + QStringLiteral("/cancelled.mp4");
    QString folder;
    CameraAnimationExport r = request(output, 12, 100, log);
    r.outputFolder = &folder;
    // Copied before the member is replaced, so the new callback can still call the old one, which
    // sets the frame index.
    const auto place = r.placeCamera;
    r.placeCamera = [place](int i, int n) {
        place(i, n);
        // The cancel comes while frame 2 is being placed, before its picture is grabbed. That
        // frame is still saved, so frames 0, 1 and 2 remain. The progress dialog is looked up
        // among the top-level widgets because the request gives no access to it.
        if (i == 2)
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* progress = qobject_cast<QProgressDialog*>(w))
                    progress->cancel();
    };
    EXPECT_FALSE(tarvikRenderCameraAnimation(r));
    const QString frames = root + QStringLiteral("/cancelled_frames");
    EXPECT_EQ(folder, frames);
    EXPECT_EQ(QDir(frames).entryList(QDir::Files),
              (QStringList{QStringLiteral("frame_000000.png"), QStringLiteral("frame_000001.png"),
                           QStringLiteral("frame_000002.png")}));
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log.first().startsWith(QStringLiteral("Spin Animation: The video export was not completed.")));
    EXPECT_FALSE(QFileInfo::exists(output));
}

TEST_F(FrameExport, TheUsersOwnFramesFolderIsLeftAlone)
{
    // For survey.mp4 the frames folder would be survey_frames, which here already exists and holds
    // a file of the user's. The export may neither empty it nor remove it at the end.
    QDir(root).mkpath(QStringLiteral("survey_frames"));
    const QString mine = root + QStringLiteral("/survey_frames/notes.txt");
    {
        QFile f(mine);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("field notes");
    }
    const QString output = root + QStringLiteral("/survey.mp4");
    ASSERT_TRUE(tarvikRenderCameraAnimation(request(output, 3, 80, log)));
    EXPECT_EQ(head(mine, 100), QByteArray("field notes"));
    EXPECT_EQ(QDir(root + QStringLiteral("/survey_frames")).entryList(QDir::Files),
              QStringList{QStringLiteral("notes.txt")});
    // No numbered sibling folder stays behind either.
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/survey_frames_2")));
    EXPECT_EQ(test::probeVideo(output).frames, 3);
}

TEST(FfmpegFramePattern, PercentSignsOfTheFolderAreLiteral)
{
    // FFmpeg reads the pattern in printf style, where %% means one plain percent sign. The
    // folder's percent is doubled, while the one in %06d stays single because it has to number the
    // frames.
    EXPECT_EQ(tarvikFfmpegFramePattern(QStringLiteral("/v/50%_frames")), QStringLiteral("/v/50%%_frames/frame_%06d.png"));
}

} // namespace
} // namespace tarvik
