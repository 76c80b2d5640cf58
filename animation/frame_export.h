#pragma once
// Every camera-animation video is made here: the frames are placed by the
// caller's callback, grabbed from the 3D view, saved as PNG files in a frame
// folder beside the video while the next frame renders, and encoded by
// FFmpeg into an MP4 that replaces the chosen file only once it is complete.
// Whenever no video is made the frames stay and the report names their folder.

#include <QImage>
#include <QString>

#include <filesystem>
#include <functional>

class QWidget;

namespace tarvik {

class TarvikMainWindow;

struct CameraAnimationExport {
    QWidget* parent = nullptr;
    QString title;      // "Spin Animation", "Flight Through"
    QString outputFile; // the MP4
    int frames = 0;
    int fps = 30;
    // Places the camera for frame i of n; frames in increasing order from 0.
    std::function<void(int frame, int frames)> placeCamera;
    // The picture of the frame just placed.
    std::function<QImage()> grabFrame;
    // Receives the output file's folder, or the frame folder when frames stay.
    QString* outputFolder = nullptr;
    // Reports in message boxes (and asks about FFmpeg first); otherwise in log lines.
    bool interactive = false;
    std::function<void(const QString&)> log;
    std::function<void(const QString&)> status;
    // Where FFmpeg is found; find_ffmpeg when empty.
    std::function<std::filesystem::path()> locateFfmpeg;
};

// Renders, saves and encodes; true when the MP4 was written.
bool tarvikRenderCameraAnimation(const CameraAnimationExport& request);

// The same through the main window's 3D view, log and status bar.
bool tarvikExportCameraAnimation(TarvikMainWindow& window, QWidget* parent, const QString& title,
                                 const QString& outputFile, int frames, int fps,
                                 const std::function<void(int, int)>& placeCamera, QString* outputFolder,
                                 bool interactive);

// The frame pattern FFmpeg reads: the folder with every '%' doubled, since
// the image reader takes '%' as the start of the frame number.
QString tarvikFfmpegFramePattern(const QString& frameFolder);

} // namespace tarvik
