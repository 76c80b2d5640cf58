/*
 * Takes the live main window through a fixed run of coordinate-system steps and turns each outcome
 * into a PASS or FAIL line. CrsCheck gathers the lines and the overall flag, arms timers that fill
 * in modal dialogs, and reads assignments back from the scene model. The steps share one project,
 * so their order matters: the collection-wide assignment feeds the lookup steps, and it is cleared
 * before the fall-back to the project CRS is tested. A second timer closes message boxes
 * meanwhile; both timers fire only while an event loop runs, inside a modal dialog or a pump call.
 */
#include "selfcheck/crs_tools_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTime>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <string>

#include "app/project_file.h"
#include "pointcloud/las_header_cache.h"
#include "pointcloud/las_tiles.h"
#include "project/crs_dialogs.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_waits.h"
#include "window/crs_search_box.h"
#include "window/main_window.h"
#include "window/streamed_display.h"
#include "window/streamed_view_state.h"

namespace tarvik {

namespace {

// Keeps a reference to the window, so it must not outlive it. `lines` and `passed` are public
// because the message box watcher adds lines directly and the verdict is built from both at the
// end.
class CrsCheck {
public:
    CrsCheck(TarvikMainWindow& window, const QString& outputFolder)
        : window_(window), folder_(outputFolder)
    {
    }

    // A step: its line in the result and, at once, in the steps file.
    void record(bool ok, const QString& text)
    {
        const QString line = (ok ? QStringLiteral("PASS ") : QStringLiteral("FAIL ")) + text;
        lines << line;
        // Once false it stays false, so a later PASS cannot hide an earlier failure.
        passed = passed && ok;
        QFile steps(QDir(folder_).filePath(QStringLiteral("crs_tools_steps.txt")));
        // Opened and closed for each step, so the steps reached so far are on disk even if a later
        // one hangs or crashes. Append mode also keeps the lines of earlier runs in the same
        // folder.
        if (steps.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            steps.write((line + QLatin1Char('\n')).toUtf8());
    }

    // Fills and confirms the next dialog whose title begins with `prefix`:
    // the first combo box gets `crs`, the button `button` is clicked, and a
    // dialog still open 400 ms later is rejected. Armed before the call that
    // opens the (modal) dialog.
    void driveDialog(const QString& prefix, const QString& crs, const QString& button)
    {
        // Repeats until a matching dialog turns up, since the dialog opens only after this method
        // has returned. The window is the parent, so a timer that never finds its dialog is freed
        // with the window.
        auto* timer = new QTimer(&window_);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, prefix, crs, button] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QDialog*>(widget);
                // Matching is by prefix, and the two prefixes in use do not overlap: "Project CRS"
                // has a space as its eighth character where "Projection / CRS" has an "i".
                if (!dialog || !dialog->isVisible() || !dialog->windowTitle().startsWith(prefix))
                    continue;
                timer->stop();
                // The lambda is running inside this timer's own signal, so the timer may only be
                // deleted later; a direct delete would destroy the lambda and its captured strings
                // while they are in use.
                timer->deleteLater();
                if (auto* combo = dialog->findChild<QComboBox*>())
                    combo->setEditText(crs);
                // The caption must match exactly; a mnemonic ampersand in it would count as a
                // difference.
                for (QPushButton* push : dialog->findChildren<QPushButton*>())
                    if (push->text() == button) {
                        // Queued, so the click runs after this handler has returned and the 400 ms
                        // limit below is already armed, even if the click opens another modal
                        // dialog.
                        QMetaObject::invokeMethod(push, &QAbstractButton::click, Qt::QueuedConnection);
                        break;
                    }
                QPointer<QDialog> guarded(dialog);
                // Rejecting ends the dialog's own event loop. If the click did not close it, the
                // blocked caller still continues and the step fails on its result instead of
                // hanging. The dialog may be gone by then, hence the guarded pointer.
                QTimer::singleShot(400, dialog, [guarded] {
                    if (guarded && guarded->isVisible())
                        guarded->reject();
                });
                return;
            }
        });
        timer->start(150);
    }

    // Assignments are keyed by absolute file path, so the scene's path is brought to that form
    // first. An index out of range and a file without an assignment both give an empty string.
    QString assignedCrs(std::size_t source) const
    {
        const QtSceneModel& scene = *window_.sceneModel;
        if (source >= scene.source_paths.size())
            return QString();
        const QString path = QFileInfo(QString::fromStdString(scene.source_paths[source].string())).absoluteFilePath();
        return scene.crsAssignments.value(path);
    }

    // Compares the whole text, so an assignment stored with anything after the code would not be
    // counted.
    int countAssigned(const QString& crs) const
    {
        int count = 0;
        for (std::size_t i = 0; i < window_.sceneModel->source_paths.size(); ++i)
            count += assignedCrs(i) == crs ? 1 : 0;
        return count;
    }

    // Gives the path as the scene holds it, not made absolute, or an empty string when there are
    // no sources. Callers test for empty before they pass it on.
    QString firstSource() const
    {
        const QtSceneModel& scene = *window_.sceneModel;
        return scene.source_paths.empty() ? QString() : QString::fromStdString(scene.source_paths.front().string());
    }

    QStringList lines;
    bool passed = true;

private:
    TarvikMainWindow& window_;
    QString folder_;
};

} // namespace

bool tarvikRunCrsToolsCheck(TarvikMainWindow& window, const QString& dataFolder, const QString& outputFolder)
{
    // 1-2: the folder, and every message box logged and closed so no step
    // waits for a click.
    QDir().mkpath(outputFolder);
    // Needs the folder to exist already, because opening the steps file for writing does not
    // create directories.
    CrsCheck check(window, outputFolder);
    // Declared after `check`, so it is destroyed first and its lambda cannot run with a dangling
    // reference.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, &window, [&check] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            // The property marks a box whose rejection is still queued; without it, another tick
            // could log the same box twice.
            if (!box || !box->isVisible() || box->property("tarvikCheckClosing").toBool())
                continue;
            box->setProperty("tarvikCheckClosing", true);
            // Goes straight into `lines`, so a message box shows up in the result file but not in
            // the steps file, and does not by itself fail the check.
            check.lines << QStringLiteral("INFO message box: ") + box->windowTitle() + QStringLiteral(" | ") +
                               box->text().left(200);
            QMetaObject::invokeMethod(box, &QDialog::reject, Qt::QueuedConnection);
        }
    });
    watcher.start(300);

    // 3: the first six clouds by name.
    QStringList paths;
    // Sorted by name, so an unchanged folder gives the same files in the same order on each run.
    for (const QFileInfo& entry : QDir(dataFolder).entryInfoList({QStringLiteral("*.las"), QStringLiteral("*.laz")},
                                                                 QDir::Files, QDir::Name))
        if (paths.size() < 6)
            paths << entry.absoluteFilePath();
    // Four is the least that lets three files be selected while one stays out of the selection.
    check.record(paths.size() >= 4, QStringLiteral("%1 LAS/LAZ files for the check").arg(paths.size()));

    // 4-5: a project that streams the clouds.
    const QString name = QStringLiteral("Crs_Project_%1").arg(QTime::currentTime().toString(QStringLiteral("HHmmss")));
    QString projectFile, projectFolder, error;
    const bool created = tarvikCreateProject(outputFolder, name, projectFile, projectFolder, error);
    check.record(created, QStringLiteral("a project is created ") + error);
    {
        // The clouds reach the project through this INI file: openProject is given only the
        // folder, the project file and the name. The values must therefore be on disk before it is
        // called.
        QSettings state(QDir(projectFolder).filePath(QStringLiteral("project_state.ini")), QSettings::IniFormat);
        state.setValue(QStringLiteral("layers/pointcloud"), paths);
        state.setValue(QStringLiteral("streaming/enabled"), true);
        state.setValue(QStringLiteral("display/pointCloudVisible"), true);
        state.sync();
    }

    // 6-7: opened; the layer panel lists every file.
    window.show();
    window.openProject(projectFolder, projectFile, name);
    tarvikCheckPumpEvents(500);
    window.refreshLayerTree();
    // The tree owns these items, so the pointers hold only until it is next rebuilt. Column 0
    // carries the kind in UserRole and the source index in UserRole + 1.
    QList<QTreeWidgetItem*> sources;
    if (window.layerTree)
        for (QTreeWidgetItemIterator it(window.layerTree); *it; ++it)
            if ((*it)->data(0, Qt::UserRole).toString() == QLatin1String("cloudsource"))
                sources << *it;
    check.record(sources.size() == paths.size(), QStringLiteral("the layer panel lists the %1 files").arg(sources.size()));

    // 8: three selected files at once.
    if (sources.size() >= 4) {
        // Whatever was selected before would otherwise be added to the three files and change the
        // count.
        window.layerTree->clearSelection();
        for (int i = 0; i < 3; ++i)
            sources[i]->setSelected(true);
        check.driveDialog(QStringLiteral("Projection / CRS"), QStringLiteral("EPSG:26910"), QStringLiteral("Assign CRS"));
        // Only the first file's index is passed; the other two are known from the tree selection.
        // The call returns once the dialog has closed, so the count after it sees the finished
        // assignment.
        tarvikShowLayerCrsPanel(window, QStringLiteral("cloudsource"), sources[0]->data(0, Qt::UserRole + 1).toInt());
        const int assigned = check.countAssigned(QStringLiteral("EPSG:26910"));
        // Exactly three is required: 1 would mean that only the file passed in was assigned, and
        // with six files a count of 6 would mean that the selection was ignored.
        check.record(assigned == 3,
                     QStringLiteral("Projection / CRS on 3 selected files assigns all 3 at once (%1 assigned)").arg(assigned));
    }

    // 9: every file of the collection.
    check.driveDialog(QStringLiteral("Projection / CRS"), QStringLiteral("EPSG:32610"), QStringLiteral("Assign CRS"));
    // The code differs from the one in the previous step, so the three files assigned there must
    // be overwritten too. With six files, leaving them alone would give 3 of 6.
    tarvikShowLayerCrsPanel(window, QStringLiteral("cloudcollection"), -1);
    const int total = static_cast<int>(window.sceneModel->source_paths.size());
    const int collection = check.countAssigned(QStringLiteral("EPSG:32610"));
    check.record(collection == total, QStringLiteral("Projection / CRS on the collection assigns every file (%1 of %2)")
                                          .arg(collection)
                                          .arg(total));

    // 10-12: the assignment wins in the lookups.
    const QString first = check.firstSource();
    const QString lookedUp = first.isEmpty() ? QString() : window.crsOfFile(first);
    check.record(lookedUp == QLatin1String("EPSG:32610"),
                 QStringLiteral("Auto from each LAS/LAZ uses the CRS assigned in the project (") + lookedUp +
                     QLatin1Char(')'));
    {
        // This box is never shown. The current text must be the bare code, while the first entry
        // need only contain it, as a list entry may carry more text.
        QComboBox box;
        tarvikCrsSearchBox(&box, window.sceneModel->rasters);
        window.fillCrsChoices(&box, true);
        const QString item0 = box.count() > 0 ? box.itemText(0) : QString();
        check.record(box.currentText() == QLatin1String("EPSG:32610") && item0.contains(QLatin1String("EPSG:32610")),
                     QStringLiteral("a CRS field (e.g. the imagery CRS) suggests the assigned CRS first (") + item0 +
                         QLatin1Char(')'));
    }
    // The extent is fetched only because the call returns it along with the CRS; the numbers are
    // not checked.
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    QString imageryCrs;
    window.dataExtentWithCrs(minX, minY, maxX, maxY, imageryCrs);
    check.record(imageryCrs == QLatin1String("EPSG:32610"),
                 QStringLiteral("the imagery download uses the assigned CRS (") + imageryCrs + QLatin1Char(')'));

    // 13-16: the project CRS, and the fall-back to it.
    window.sceneModel->crsAssignments.clear();
    check.driveDialog(QStringLiteral("Project CRS"), QStringLiteral("EPSG:26910"), QStringLiteral("Set project CRS"));
    tarvikShowProjectCrsDialog(window);
    check.record(window.projectCrs == QLatin1String("EPSG:26910"), QStringLiteral("File > Project CRS... sets the project CRS"));
    LasHeaderInfo header;
    std::string headerError;
    const bool headerRead = !first.isEmpty() && read_las_header_cached(tarvikFsPath(first), header, headerError);
    // A first file with its own CRS never reaches the fall-back, so both lines below then pass
    // without testing it. If the header cannot be read this is false and the fall-back is
    // required.
    const bool ownCrs = headerRead && !header.crs.empty();
    const QString projectCrsText = window.projectCrsText();
    check.record(ownCrs || projectCrsText == QLatin1String("EPSG:26910"),
                 QStringLiteral("a file without a CRS of its own uses the project CRS (%1)").arg(projectCrsText));
    check.record(ownCrs || (!first.isEmpty() && window.crsOfFile(first) == QLatin1String("EPSG:26910")),
                 QStringLiteral("Auto from each LAS/LAZ falls back to the project CRS for a file without one"));

    // 17-18: cleared by a new project, restored by the reopen.
    window.saveProject();
    // Empties the value in memory after saving, so the reopen below can find it only in the saved
    // project.
    window.resetToNewProject();
    check.record(window.projectCrs.isEmpty(), QStringLiteral("New/clear empties the project CRS"));
    window.openProject(projectFolder, projectFile, name);
    tarvikCheckPumpEvents(300);
    check.record(window.projectCrs == QLatin1String("EPSG:26910"),
                 QStringLiteral("the project CRS is saved with the project and restored on reopen"));

    // 19: a tile keeps its source's CRS.
    const QString source = check.firstSource();
    // The source path was taken again from the reopened scene, because the reset came between.
    LasHeaderInfo sourceHeader;
    const bool sourceRead = !source.isEmpty() && read_las_header_cached(tarvikFsPath(source), sourceHeader, headerError);
    const QString tilePath = QDir(outputFolder).filePath(QStringLiteral("crs_tile.laz"));
    std::string tileError;
    // The rectangle runs from the minimum corner to the middle on both axes, a quarter of the
    // extent: x from 0 to 100 gives a tile from 0 to 50. The last argument is the CRS expected on
    // the tile when the source has none.
    const bool written =
        sourceRead && write_las_tile(tarvikFsPath(source), nullptr, sourceHeader.min_x, sourceHeader.min_y,
                                     (sourceHeader.min_x + sourceHeader.max_x) * 0.5,
                                     (sourceHeader.min_y + sourceHeader.max_y) * 0.5, tarvikFsPath(tilePath),
                                     tileError, {}, "EPSG:26910");
    LasHeaderInfo tileHeader;
    // Read with the plain reader rather than the cached one used for the sources, as the tile has
    // the same file name on each run in this folder.
    const bool tileRead = written && read_las_header(tarvikFsPath(tilePath), tileHeader, tileError);
    const QString sourceCrs = QString::fromStdString(sourceHeader.crs);
    // Only the first word counts and the tile's text need only begin with it: a source "EPSG:2949
    // + EPSG:6647" expects "EPSG:2949".
    const QString expected = sourceCrs.isEmpty() ? QStringLiteral("EPSG:26910") : sourceCrs.section(QLatin1Char(' '), 0, 0);
    const QString tileCrs = tileRead ? QString::fromStdString(tileHeader.crs) : QString();
    check.record(tileRead && tileCrs.startsWith(expected),
                 QStringLiteral("a tile keeps its source CRS (source: %1, tile: %2)")
                     .arg(sourceCrs.isEmpty() ? QStringLiteral("none in the file, EPSG:26910 assigned") : sourceCrs,
                          tileCrs));

    // 20: the display pyramid the project started is stopped and awaited.
    if (const auto& tasks = window.streamedView.tasks) {
        // The flag must be set before the wait, or the wait would last as long as the whole build.
        // Events are still handled meanwhile, and after 60 seconds the check goes on regardless.
        tasks->shared->stopPyramidBuild = true;
        tarvikCheckPumpUntil([&tasks] { return !tasks->shared->pyramidBuildRunning.load(); }, 60000);
    }
    // Stopped before the lines are joined, so no late message box can add to them.
    watcher.stop();

    // 21: the verdict; one that cannot be written fails the check.
    const QString text = check.lines.join(QLatin1Char('\n')) +
                         (check.passed ? QStringLiteral("\nRESULT PASS\n") : QStringLiteral("\nRESULT FAIL\n"));
    std::string writeError;
    const QString resultPath = QDir(outputFolder).filePath(QStringLiteral("crs_tools_check.txt"));
    const bool saved = write_file_atomically(tarvikFsPath(resultPath), text.toStdString(), &writeError);
    if (!saved)
        write_log_line("ERROR", "The CRS tools check could not write " + resultPath.toStdString() + ": " + writeError);
    return check.passed && saved;
}

} // namespace tarvik
