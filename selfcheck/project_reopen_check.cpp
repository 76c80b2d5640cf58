#include "selfcheck/project_reopen_check.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QTime>
#include <QTimer>

#include <cstdint>
#include <string>

#include "app/pause_meter.h"
#include "app/project_file.h"
#include "pointcloud/las_loading.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_renderer.h"
#include "selfcheck/support/check_result_log.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"
#include "window/streamed_display.h"

namespace tarvik {

namespace {

QString seconds(qint64 ms, int decimals)
{
    return QString::number(static_cast<double>(ms) / 1000.0, 'f', decimals);
}

// Lets the event loop run for up to `ms`, sleeping while nothing happens.
void runEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

bool tarvikRunProjectReopenCheck(TarvikMainWindow& window, const QString& dataFolder, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("project_reopen_check.txt"));
    const auto record = [&log](bool ok, const QString& text) { log.record(ok, text); };

    QStringList files;
    for (const QFileInfo& entry :
         QDir(dataFolder).entryInfoList({QStringLiteral("*.las"), QStringLiteral("*.laz")}, QDir::Files, QDir::Name))
        files << entry.absoluteFilePath();
    record(files.size() >= 2, QStringLiteral("the data folder holds a tile collection (%1 files)").arg(files.size()));

    std::uint64_t headerTotal = 0;
    for (const QString& file : files) {
        LasFileInfo info;
        std::string error;
        // An unreadable header adds nothing; the point-count line then tells.
        if (inspect_las_file(tarvikFsPath(file), info, error))
            headerTotal += info.point_count;
    }

    const QString name = QStringLiteral("Reopen_Project_") + QTime::currentTime().toString(QStringLiteral("HHmmss"));
    QString projectFile;
    QString projectFolder;
    QString error;
    const bool created = tarvikCreateProject(outputFolder, name, projectFile, projectFolder, error);
    record(created, QStringLiteral("a project is created for the check ") + error);
    if (created) {
        QSettings state(QDir(projectFolder).filePath(QLatin1String(kProjectStateFileName)), QSettings::IniFormat);
        state.setValue(QStringLiteral("layers/pointcloud"), files);
        state.setValue(QStringLiteral("streaming/enabled"), true);
        state.setValue(QStringLiteral("display/pointCloudVisible"), true);
        state.sync();
    }

    window.show();
    QApplication::processEvents();
    // The heartbeat ticks only while the GUI thread serves its events: the
    // longest gap between two ticks is how long the window was blocked.
    GuiPauseMeter heartbeat;
    heartbeat.start(20);
    QElapsedTimer opening;
    opening.start();
    if (created)
        window.openProject(projectFolder, projectFile, name);
    const qint64 openingMs = opening.elapsed();
    QApplication::processEvents();
    heartbeat.stop();
    const qint64 blockedMs = heartbeat.longestPauseMs();
    record(openingMs < 15000, QStringLiteral("the project opens in %1 s (from the file headers)").arg(seconds(openingMs, 1)));
    record(blockedMs < 15000,
           QStringLiteral("the window is blocked for at most %1 s while the project opens").arg(seconds(blockedMs, 1)));
    const QtSceneModel& scene = *window.sceneModel;
    record(static_cast<qsizetype>(scene.source_paths.size()) == files.size(),
           QStringLiteral("all %1 files are back as layers").arg(scene.source_paths.size()));
    record(scene.point_total == headerTotal, QStringLiteral("the collection reports the header point count (%1 of %2)")
                                                 .arg(static_cast<qulonglong>(scene.point_total))
                                                 .arg(static_cast<qulonglong>(headerTotal)));

    heartbeat.start(20);
    QElapsedTimer shown;
    shown.start();
    while ((scene.points.empty() || window.streamingRefreshRunning) && shown.elapsed() < 180000)
        runEventsFor(50);
    const qint64 shownMs = shown.elapsed();
    record(!scene.points.empty(), QStringLiteral("points are displayed %1 s after the project opened (%2 points in view)")
                                      .arg(seconds(shownMs, 1))
                                      .arg(static_cast<qulonglong>(scene.points.size())));
    heartbeat.stop();
    // The longest pause while the points arrive is the 3D view drawing them
    // (and the window composed through its renderer): on a software renderer
    // a measurement of the processor, not a verdict.
    FrameRateSteps(log, tarvikCheckRendererName(window.cloudView))
        .record(heartbeat.longestPauseMs() < 2000,
                QStringLiteral("while the points load the window never freezes for more than 2.00 s (longest %1 s)")
                    .arg(seconds(heartbeat.longestPauseMs(), 2)));
    log.info(QStringLiteral("%1 files, %2 points, streamed=%3")
                 .arg(files.size())
                 .arg(static_cast<qulonglong>(headerTotal))
                 .arg(scene.streaming ? 1 : 0));
    // Without the result file nobody can see what passed: the check fails.
    const bool written = log.write();

    // The display pyramids are built in the background; the window must not
    // be destroyed under a running build.
    if (const auto& tasks = window.streamedView.tasks) {
        tasks->shared->stopPyramidBuild = true;
        QElapsedTimer waited;
        waited.start();
        while (tasks->shared->pyramidBuildRunning && waited.elapsed() < 60000)
            runEventsFor(50);
    }
    return log.passed() && written;
}

} // namespace tarvik
