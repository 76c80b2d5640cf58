// The downloads of the 3DEP dialog: whole files, whole-area extracts or a
// tiled run as the plan says, their status and progress while the dialog is
// open, and the offer to open what was downloaded.

#include "download_ui/usgs3dep_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>

#include "download/usgs3dep_file_download.h"
#include "download/usgs3dep_tile_run.h"
#include "download_ui/detail/usgs3dep_dialog_support.h"
#include "project/open_point_clouds.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

// What a run reports reaches the dialog only while it is open.
std::function<void(const QString&)> statusSink(const QPointer<Usgs3depDialog>& self)
{
    // The lambda holds its own copy of the QPointer, which turns null when the dialog is
    // destroyed. A report that comes later is then dropped instead of reaching a deleted object.
    return [self](const QString& text) {
        if (self)
            self->status->setText(text);
    };
}

// 0 ... 1000 on the bar, or -1 for a busy bar.
std::function<void(int)> progressSink(const QPointer<Usgs3depDialog>& self)
{
    return [self](int value) {
        if (!self)
            return;
        if (value < 0) {
            // A maximum of 0 doubles as the mark of the busy state. Testing it avoids setting the
            // range again on repeated -1 reports, and lets the first real value bring back the 0
            // to 1000 scale before it is set: 250 then stands at a quarter.
            if (self->progress->maximum() != 0)
                self->progress->setRange(0, 0);
            return;
        }
        if (self->progress->maximum() == 0)
            self->progress->setRange(0, 1000);
        self->progress->setValue(value);
    };
}

} // namespace

// Locks the inputs that could change the results or the plan under a tiled run, and swaps Download
// for Cancel. The three tile fields come back only if tiling is ticked.
void Usgs3depDialog::setRunning(bool running)
{
    search->setEnabled(!running);
    coverage->setEnabled(!running);
    source->setEnabled(!running);
    density->setEnabled(!running);
    tiled->setEnabled(!running);
    tileSize->setEnabled(!running && tiled->isChecked());
    suggest->setEnabled(!running && tiled->isChecked());
    buffer->setEnabled(!running && tiled->isChecked());
    download->setEnabled(!running);
    cancel->setEnabled(running);
}

// Chooses between two runs. With tiling ticked and the first source chosen, the plan goes to
// tileRunner; otherwise the ticked entries go to fileRun, as whole files or whole-area extracts.
// Both report through hooks, so the work does not depend on the dialog staying open.
void Usgs3depDialog::startDownload()
{
    QPointer<Usgs3depDialog> self(this);
    // Hooks that do the work capture the main window, hooks that update the display capture the
    // guarded dialog pointer. Capturing this instead would leave a dangling pointer once the
    // dialog is destroyed. The window pointer is not guarded, so the window has to outlive the
    // run.
    TarvikMainWindow* w = &window;
    if (tiled->isChecked() && source->currentIndex() == 0) {
        const QList<QString> names = window.usgs3depTileNames();
        // True if at least one ticked cloud dataset is among those the plan was made from. The
        // runner is given the answer along with the plan.
        const bool tickedInPlan =
            std::any_of(window.usgs3depEntries.begin(), window.usgs3depEntries.end(), [&](const Usgs3depTile& e) {
                return e.selected && e.cloud && names.contains(e.title);
            });
        Usgs3depTileRunHooks hooks;
        hooks.downloadTile = [w](std::size_t index, QString* error, const std::function<bool()>& cancelled,
                                 const std::function<void(double, const QString&)>& report) {
            return w->downloadUsgsEptTile(index, error, cancelled, report);
        };
        hooks.pruneCells = [w] { w->pruneUsgs3depCellCache(); };
        hooks.writeTileIndex = [w](QString* path, QString* error) { return w->writeUsgs3depTileIndex(path, error); };
        hooks.log = [w](const QString& line) { w->appendLog(line); };
        hooks.status = statusSink(self);
        hooks.progressBar = progressSink(self);
        hooks.tileChanged = [self](std::size_t index) {
            if (self)
                self->updateTileRow(index);
        };
        hooks.planChanged = [self] {
            if (self)
                self->updatePlanSummary();
        };
        hooks.running = [self](bool running) {
            if (!self)
                return;
            // Besides locking the fields, a run raises layoutBusy, so refreshPlan and relayTiles
            // return early. The runner reports tiles by index into the plan, and a new layout in
            // the middle would make those indexes mean other tiles.
            self->layoutBusy = running;
            self->setRunning(running);
        };
        hooks.finished = [self](const QStringList& files, const QString& name) {
            // The offer is made only if the dialog still exists, something was downloaded and the
            // user asked for the files to be added.
            if (self && !files.isEmpty() && self->addLayers->isChecked())
                self->offerDownloadedFiles(files, name);
        };
        // The runner gets a pointer to the window's own plan, not a copy, so updateTileRow and
        // updatePlanSummary can read the tile states from the same place.
        tileRunner->start(&window.usgs3depPlan, tickedInPlan, hooks);
        return;
    }
    // The queue holds positions in usgs3depEntries, not the entries. With entries 0 and 2 ticked
    // it is 0, 2.
    std::vector<quint64> queue;
    double listed = 0.0;
    for (std::size_t i = 0; i < window.usgs3depEntries.size(); ++i)
        if (window.usgs3depEntries[i].selected) {
            queue.push_back(i);
            listed += static_cast<double>(window.usgs3depEntries[i].sizeBytes);
        }
    if (queue.empty()) {
        status->setText(QStringLiteral("Tick at least one tile to download."));
        return;
    }
    // These four buttons are switched by hand here, and the finished hook below switches the same
    // four back. A button added to one place has to be added to the other.
    download->setEnabled(false);
    cancel->setEnabled(true);
    progress->setValue(0);
    search->setEnabled(false);
    coverage->setEnabled(false);
    window.appendLog(
        QStringLiteral("USGS 3DEP: downloading %1 tile(s), %2 GB.").arg(queue.size()).arg(detail::fixed(listed / 1e9, 2)));
    Usgs3depFileRunHooks hooks;
    hooks.status = statusSink(self);
    hooks.progressBar = progressSink(self);
    // Goes through a hook of the window that is looked up at each report, so progress is passed on
    // only while something is registered there.
    hooks.entryProgress = [w](quint64 index, int state, double fraction) {
        if (w->usgs3depProgressHook)
            w->usgs3depProgressHook(index, state, fraction);
    };
    hooks.log = [w](const QString& line) { w->appendLog(line); };
    // Copies, taken at the start and captured by value: all datasets of this run use the same area
    // and spacing, even if the values in the window change in the meantime.
    const std::array<double, 4> area = window.usgs3depAreaBox;
    const double spacing = window.usgs3depSpacing;
    hooks.downloadEpt = [w, area, spacing](const Usgs3depTile& entry, const QString& into, QString& outFile,
                                           QString* error, const std::function<bool()>& cancelled,
                                           const std::function<void(double, const QString&)>& report) {
        return w->downloadUsgsEpt(entry, area, spacing, into, outFile, error, cancelled, report);
    };
    hooks.finished = [self](const QStringList& files, bool) {
        if (!self)
            return;
        self->download->setEnabled(true);
        self->cancel->setEnabled(false);
        self->search->setEnabled(true);
        self->coverage->setEnabled(true);
        if (!files.isEmpty() && self->addLayers->isChecked())
            self->offerDownloadedFiles(files, QStringLiteral("USGS 3DEP"));
    };
    // The run works on the live entry list by position, so the list must not be replaced before
    // the run has finished. That is why Find data was disabled above.
    fileRun->start(&window.usgs3depEntries, queue, folder->text(), hooks);
}

// Asks whether the new files should replace the loaded clouds, be added to them or be left on
// disk. Nothing is moved or deleted by any answer; it concerns the display.
void Usgs3depDialog::offerDownloadedFiles(const QStringList& files, const QString& name)
{
    if (files.isEmpty())
        return;
    QStringList loadedFiles;
    for (const auto& path : window.sceneModel->source_paths)
        loadedFiles << QString::fromStdString(path.string());
    const bool loaded = !loadedFiles.isEmpty();
    std::array<double, 4> oldBox{}, newBox{};
    // The tests run in order and stop at the first that fails. With nothing loaded, or if either
    // extent cannot be determined, far stays false and the question is put without the advice to
    // replace.
    const bool far = loaded && usgs3depFilesExtent(loadedFiles, oldBox) && usgs3depFilesExtent(files, newBox) &&
                     usgs3depBoxesFarApart(oldBox, newBox);
    const QString where = QDir::toNativeSeparators(QFileInfo(files.first()).absolutePath());
    QMessageBox box(QMessageBox::Question, QStringLiteral("USGS 3DEP LiDAR"),
                    QStringLiteral("%1 file(s) were downloaded. Show them in the project?").arg(files.size()),
                    QMessageBox::NoButton, &window);
    QString info = QStringLiteral("They are saved in ") + where + QStringLiteral(" either way.");
    if (far)
        info += QStringLiteral("\n\nThe project already shows point clouds of another area. With both loaded, the view "
                               "spans the two areas and each is hard to see: replacing the loaded data with the new "
                               "files is recommended (the loaded files stay on disk and in their folders).");
    else if (loaded)
        info += QStringLiteral("\n\nIf the loaded data belong to another project or study area, replacing them makes "
                               "the new files easier to see.");
    box.setInformativeText(info);
    // Stays null when nothing is loaded, as there is nothing to replace. The test of the clicked
    // button therefore checks the pointer first: clickedButton() can be null as well, and two
    // nulls would count as a match.
    QPushButton* replace = nullptr;
    if (loaded)
        replace = box.addButton(far ? QStringLiteral("Replace the loaded data (recommended)")
                                    : QStringLiteral("Replace the loaded data"),
                                QMessageBox::AcceptRole);
    QPushButton* show = box.addButton(loaded ? QStringLiteral("Add to the loaded data") : QStringLiteral("Show them"),
                                      far ? QMessageBox::ActionRole : QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Not now"), QMessageBox::RejectRole);
    // far implies loaded, so the replace button exists whenever it is made the default here.
    box.setDefaultButton(far ? replace : show);
    box.exec();
    if (replace && box.clickedButton() == replace) {
        window.appendLog(QStringLiteral("3DEP: the downloaded files replace the loaded point clouds in the display."));
        tarvikOpenPointCloudPaths(window, files, name, true);
    } else if (box.clickedButton() == show) {
        // Adding goes through a hook that may be unset, in which case the files simply stay in
        // their folder.
        if (window.addPointCloudPathsHook)
            window.addPointCloudPathsHook(files, name, true);
    } else {
        window.appendLog(QStringLiteral("3DEP: the downloaded files were not added to the display; they are in ") +
                         where + QStringLiteral("."));
    }
}

} // namespace tarvik
