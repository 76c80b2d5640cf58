/*
 * Renders a camera animation to numbered PNG files and has FFmpeg turn them into a video. The
 * calling thread places the camera and grabs each picture, while pool threads write the files
 * through a bounded queue. Encoding starts only after every write has finished and succeeded. On
 * success the frames are deleted; on cancel, a failed write, a missing FFmpeg or a failed encode
 * they stay, and the caller's outputFolder is pointed at them. The rendering works through
 * callbacks, which tarvikExportCameraAnimation fills from the main window.
 */
#include "animation/frame_export.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "animation/animation_math.h"
#include "animation/ffmpeg_setup.h"
#include "runtime/atomic_file.h"
#include "runtime/ffmpeg_locator.h"
#include "runtime/process.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// Applies to each attempt, so a video that fails both ways can take up to two hours.
constexpr int kEncodeTimeoutMs = 3'600'000; // an hour; a longer run counts as a failed attempt

// Ends an export with one message: a log line when not interactive, otherwise a box that can also
// open the given folder. The box blocks until it is closed, so callers close the progress dialog
// first.
void report(const CameraAnimationExport& request, QMessageBox::Icon icon, const QString& text,
            const QString& folderToOpen)
{
    if (!request.interactive) {
        if (request.log)
            request.log(request.title + QStringLiteral(": ") + text);
        return;
    }
    QMessageBox box(icon, request.title, text, QMessageBox::Ok, request.parent);
    QPushButton* open = box.addButton(QStringLiteral("Open Output Folder"), QMessageBox::ActionRole);
    box.exec();
    // clickedButton tells the added button from OK; closing the box any other way opens nothing.
    if (box.clickedButton() == open && !folderToOpen.isEmpty())
        open_path_in_shell(std::filesystem::path(folderToOpen.toStdString()), nullptr);
}

void setStatus(const CameraAnimationExport& request, const QString& text)
{
    if (request.status)
        request.status(text);
}

// Removes the frames an earlier export left in the folder; nothing else is
// ever in a folder tarvikChooseFrameFolder returns.
void removeFrameFiles(const QString& folder)
{
    // Subfolders are not listed, and a folder that does not exist yet gives an empty list, so this
    // can run before the folder is made.
    QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (tarvikIsFrameFileName(name))
            dir.remove(name);
}

std::vector<std::string> toArguments(const QStringList& list)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

// Encodes into a temporary sibling of the output and moves it into place;
// the H.264 attempt first, MPEG-4 when that fails.
bool encode(const std::filesystem::path& ffmpeg, const QString& pattern, int fps, const QString& output,
            QString& errorText)
{
    // Each attempt has its own error text, so that when both fail the user sees why H.264 failed
    // and not just the fallback.
    std::string firstError;
    std::string secondError;
    const auto attempt = [&](bool fallback, std::string& error) {
        return write_output_atomically(
            std::filesystem::path(output.toStdString()),
            [&](const std::filesystem::path& temporary, std::string* message) {
                // FFmpeg is given the temporary name, so an attempt that breaks off does not write
                // into the chosen file.
                const QStringList args =
                    tarvikFfmpegEncodeArguments(pattern, fps, QString::fromStdString(temporary.string()), fallback);
                return run_external_process(ffmpeg, toArguments(args), kEncodeTimeoutMs, message);
            },
            &error);
    };
    if (attempt(false, firstError))
        return true;
    if (attempt(true, secondError))
        return true;
    errorText = QStringLiteral("H.264/libx264 attempt:\n") + QString::fromStdString(firstError) +
                QStringLiteral("\n\nMPEG-4 fallback attempt:\n") + QString::fromStdString(secondError);
    return false;
}

} // namespace

QString tarvikFfmpegFramePattern(const QString& frameFolder)
{
    // An absolute path keeps the pattern independent of FFmpeg's working directory. The '%' signs
    // are doubled before the file name is added, or the frame number field would be doubled too:
    // "/data/50% run" becomes "/data/50%% run/frame_%06d.png".
    QString folder = QDir(frameFolder).absolutePath();
    folder.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return folder + QStringLiteral("/frame_%06d.png");
}

bool tarvikRenderCameraAnimation(const CameraAnimationExport& request)
{
    // Asked before rendering, so that the question does not come at the end of a long wait. The
    // outcome is not used here, as FFmpeg is looked up again after the frames are done.
    if (request.interactive)
        tarvikEnsureFfmpeg(request.parent, request.locateFfmpeg);
    const QFileInfo outputInfo(request.outputFile);
    const QString outputFolder = outputInfo.absolutePath();
    // Set early so that it holds the video's folder on success; the later failures replace it with
    // the frame folder.
    if (request.outputFolder)
        *request.outputFolder = outputFolder;

    const QString frameFolder = tarvikChooseFrameFolder(request.outputFile);
    // Old frames must go first. If an earlier export left 100 frames and this one writes 60,
    // FFmpeg would read on through the numbered files and append the 40 old ones.
    removeFrameFiles(frameFolder);
    if (!QDir().mkpath(frameFolder)) {
        report(request, QMessageBox::Critical,
               QStringLiteral("Could not create the frame folder ") + QDir::toNativeSeparators(frameFolder) +
                   QStringLiteral("."),
               outputFolder);
        return false;
    }

    QProgressDialog progress(QStringLiteral("Rendering animation frames..."), QStringLiteral("Cancel"), 0,
                             request.frames, request.parent);
    progress.setWindowTitle(request.title);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    // Reaching the last frame would otherwise reset and hide the dialog, which is still needed for
    // the encoding step.
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    progress.show();

    bool ok = true;
    std::deque<QFuture<bool>> pending;
    // Limits how many pictures wait in memory for their file to be written. With 8 threads the
    // limit is 7; with 1 or 2 threads it is 2.
    const std::size_t maxPending =
        static_cast<std::size_t>(std::max(QThread::idealThreadCount() - 1, 2));
    // Waits for the oldest write. A failure sets `ok` to false and nothing sets it back, so one
    // lost frame ends the export.
    const auto collectOldest = [&] {
        if (!pending.front().result())
            ok = false;
        pending.pop_front();
    };
    const QDir frames(frameFolder);
    for (int i = 0; i < request.frames && ok; ++i) {
        if (progress.wasCanceled()) {
            ok = false;
            break;
        }
        // The order matters: the camera is placed, pending events are handled, and only then is
        // the picture taken.
        if (request.placeCamera)
            request.placeCamera(i, request.frames);
        QApplication::processEvents();
        const QImage image = request.grabFrame ? request.grabFrame() : QImage();
        const QString file = frames.filePath(tarvikFrameFileName(i));
        // The picture and file name are captured by value, so the writer does not depend on this
        // pass of the loop. A null picture counts as a failed write.
        pending.push_back(QtConcurrent::run(QThreadPool::globalInstance(), [image, file] {
            return !image.isNull() && image.save(file, "PNG", 85);
        }));
        // Grabbing pauses here when the writers fall behind.
        while (pending.size() > maxPending)
            collectOldest();
        progress.setValue(i + 1);
        QApplication::processEvents();
    }
    // Drained after a cancel as well, so no thread is still writing when the folder is reported or
    // read by FFmpeg. A late failure is also found here.
    while (!pending.empty())
        collectOldest();

    if (!ok) {
        progress.close();
        setStatus(request, request.title + QStringLiteral(": export canceled or frame rendering failed"));
        if (request.outputFolder)
            *request.outputFolder = frameFolder;
        report(request, QMessageBox::Warning,
               QStringLiteral("The video export was not completed. Rendered frames, if any, are kept in:\n%1")
                   .arg(QDir::toNativeSeparators(frameFolder)),
               frameFolder);
        return false;
    }

    // Looked up after rendering, so an FFmpeg set up during the opening question is found.
    const std::filesystem::path ffmpeg = request.locateFfmpeg ? request.locateFfmpeg() : find_ffmpeg();
    if (ffmpeg.empty()) {
        progress.close();
        if (request.outputFolder)
            *request.outputFolder = frameFolder;
        report(request, QMessageBox::Warning,
               QStringLiteral("FFmpeg was not found, so no MP4 was made. The %1 rendered PNG frames are kept in:\n%2")
                   .arg(request.frames)
                   .arg(QDir::toNativeSeparators(frameFolder)),
               frameFolder);
        return false;
    }

    progress.setLabelText(QStringLiteral("Encoding MP4 with FFmpeg..."));
    // An empty range makes the bar show activity without a percentage. Events are processed once
    // more because encoding blocks this thread and the new label would otherwise not be painted.
    progress.setRange(0, 0);
    QApplication::processEvents();
    QString errorText;
    const bool encoded = encode(ffmpeg, tarvikFfmpegFramePattern(frameFolder), request.fps,
                                outputInfo.absoluteFilePath(), errorText);
    progress.close();

    if (encoded) {
        // Only what this export wrote goes; the folder goes when that leaves it empty.
        QDir dir(frameFolder);
        for (int i = 0; i < request.frames; ++i)
            dir.remove(tarvikFrameFileName(i));
        QDir().rmdir(frameFolder);
        setStatus(request, request.title + QStringLiteral(": video exported - ") + request.outputFile);
        report(request, QMessageBox::Information,
               QStringLiteral("Video exported successfully:\n") + request.outputFile, outputFolder);
        return true;
    }
    if (request.outputFolder)
        *request.outputFolder = frameFolder;
    setStatus(request, request.title + QStringLiteral(": video encoding failed"));
    report(request, QMessageBox::Warning,
           QStringLiteral("FFmpeg could not encode the MP4. The rendered frames are kept in:\n%1\n\n%2")
               .arg(QDir::toNativeSeparators(frameFolder), errorText),
           frameFolder);
    return false;
}

bool tarvikExportCameraAnimation(TarvikMainWindow& window, QWidget* parent, const QString& title,
                                 const QString& outputFile, int frames, int fps,
                                 const std::function<void(int, int)>& placeCamera, QString* outputFolder,
                                 bool interactive)
{
    CameraAnimationExport request;
    request.parent = parent;
    request.title = title;
    request.outputFile = outputFile;
    request.frames = frames;
    request.fps = fps;
    request.placeCamera = placeCamera;
    TarvikPointCloudView* view = window.cloudView;
    request.grabFrame = [view] {
        // Without a view the picture is null, its write fails and the export ends as incomplete.
        if (!view)
            return QImage();
        return view->grabFramebuffer();
    };
    request.outputFolder = outputFolder;
    request.interactive = interactive;
    TarvikMainWindow* w = &window;
    // The callbacks hold a plain pointer to the window, which is enough because the request is
    // used up within this call.
    request.log = [w](const QString& line) { w->appendLog(line); };
    request.status = [w](const QString& text) { w->setStatus(text, -1); };
    return tarvikRenderCameraAnimation(request);
}

} // namespace tarvik
