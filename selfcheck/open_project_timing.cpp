/*
 * Opens a saved project through the main window, times that call and then looks at what came back
 * in the scene model. The findings are gathered in one list of lines: the opening time, the
 * restore lines of the application log, the tree and ground counts and the colour mode. The list
 * is written last, after the views have settled and the 3D view has been photographed, so that the
 * file ends with the verdict. The verdict rests on two things: the window holds the requested
 * project file, and the result file was written.
 */
#include "selfcheck/open_project_timing.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <string>

#include "app/widget_shot.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// The colour mode that paints points by their tree.
constexpr std::int32_t kTreeIdColourMode = 4;

} // namespace

bool tarvikRunOpenProjectTiming(TarvikMainWindow& window, const QString& projectFolder, const QString& outputFolder)
{
    QDir().mkpath(outputFolder);
    QStringList lines;

    // The last project file the folder lists, as the file system orders them.
    QString projectFile;
    const QFileInfoList files =
        QDir(projectFolder).entryInfoList({QStringLiteral("*.tarvk")}, QDir::Files, QDir::Unsorted);
    // The path is kept absolute because it is both handed to the window and compared with the
    // window's own path afterwards.
    if (!files.isEmpty())
        projectFile = files.last().absoluteFilePath();

    const QString resultPath = QDir(outputFolder).filePath(QStringLiteral("open_project_timing.txt"));
    if (projectFile.isEmpty()) {
        // Nothing to open: no timing can be taken, and opening an empty
        // project path would only wait on the window's own refusal.
        const std::string text = QStringLiteral("no project file (*.tarvk) in %1\nRESULT FAIL\n")
                                     .arg(QDir::toNativeSeparators(projectFolder))
                                     .toStdString();
        std::string error;
        if (!write_file_atomically(tarvikFsPath(resultPath), text, &error))
            write_log_line("ERROR", "The project opening timing could not write open_project_timing.txt: " + error);
        return false;
    }

    // The window is shown and its pending events are handled before the clock starts, so the first
    // painting does not count as opening time.
    window.show();
    QApplication::processEvents();
    QElapsedTimer opening;
    opening.start();
    window.openProject(QFileInfo(projectFolder).absoluteFilePath(), projectFile,
                       QFileInfo(projectFile).completeBaseName());
    // The clock is read as soon as openProject returns, so work the window leaves for its event
    // loop is not in the figure. An elapsed 12340 ms is written as "12.3".
    lines << QStringLiteral("opened %1 in %2 s")
                 .arg(QFileInfo(projectFile).fileName(),
                      QString::number(static_cast<double>(opening.elapsed()) / 1000.0, 'f', 1));
    // The timings mean something only when a project was opened: a folder
    // without a project file, or one that did not open, is reported as such.
    const bool opened =
        !window.projectFilePath.isEmpty() && QFileInfo(window.projectFilePath) == QFileInfo(projectFile);
    // A failed opening does not end the run: the log lines, counts and picture are still gathered
    // for the report. The scene model must therefore exist in either case, as it is dereferenced
    // below.
    if (!opened)
        lines << QStringLiteral("the project %1 did not open").arg(QDir::toNativeSeparators(projectFile));

    // Read after the opening, so that the lines it logged are there. A log that cannot be read
    // adds no lines and leaves the verdict alone.
    QFile log(window.appLogPath);
    if (log.open(QIODevice::ReadOnly | QIODevice::Text))
        for (const QString& line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n')))
            if (line.contains(QLatin1String("RESTORE TIMING")) || line.contains(QLatin1String("restore timing")))
                lines << line.trimmed();

    std::uint64_t treePoints = 0, groundPoints = 0, groundTreePoints = 0;
    const QtSceneModel& scene = *window.sceneModel;
    for (const Point& point : scene.points) {
        // Tree id 0 means no tree, and class 2 is ground. The flags add as 0 or 1: a class 2 point
        // with tree id 7 raises all three counts.
        const bool tree = point.tree_id != 0;
        const bool ground = point.classification == 2;
        treePoints += tree;
        groundPoints += ground;
        groundTreePoints += tree && ground;
    }
    lines << QStringLiteral("points with a tree id: %1 of %2; ground points with a tree id: %3 of %4; tree colours "
                            "shown %5")
                 .arg(static_cast<qulonglong>(treePoints))
                 .arg(static_cast<qulonglong>(scene.points.size()))
                 .arg(static_cast<qulonglong>(groundTreePoints))
                 .arg(static_cast<qulonglong>(groundPoints))
                 .arg(scene.colorMode == kTreeIdColourMode ? QStringLiteral("yes") : QStringLiteral("no"));

    // The views settle before the picture.
    QEventLoop settle;
    // The local event loop keeps timers and painting going for these 3 seconds; a plain sleep
    // would freeze the views as they are.
    QTimer::singleShot(3000, &settle, &QEventLoop::quit);
    settle.exec();

    // The picture is an extra: without a 3D view, or when saving fails, the verdict stays as it
    // is.
    if (window.cloudView) {
        QString error;
        if (!tarvikSaveWidgetShot(outputFolder, window.cloudView, QStringLiteral("reopened_3d.png"), &error))
            write_log_line("ERROR", "The project opening timing could not save reopened_3d.png: " + error.toStdString());
    }

    const std::string text =
        (lines.join(QLatin1Char('\n')) + (opened ? QStringLiteral("\nRESULT PASS\n") : QStringLiteral("\nRESULT FAIL\n")))
            .toStdString();
    std::string error;
    const bool written =
        write_file_atomically(tarvikFsPath(resultPath), text, &error);
    if (!written)
        write_log_line("ERROR", "The project opening timing could not write open_project_timing.txt: " + error);
    return opened && written;
}

} // namespace tarvik
