/*
 * Runs one clip from file load to verdict in a real window, measuring what is drawn and how long
 * the steps take. The selected box is added to the scene as a further source, which the helpers
 * then take to be the last entry of the source list. Sources are switched on and off afterwards:
 * the scene frame is compared between all of them and the product alone, and framebuffer grabs are
 * compared with an empty background. Waits and repaints stand between the steps because the views
 * draw from the event loop. Times are only reported; the verdict rests on the clip call, the frame
 * and the pixel counts.
 */
#include "selfcheck/quick_clip_show_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <cmath>
#include <vector>

#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/quick_clip_checks.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_waits.h"
#include "clip_ui/quick_clip.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

long long tarvikClipShowChangedPixels(const QImage& first, const QImage& second)
{
    // Zero also stands for "no difference", so a grab that failed counts as nothing drawn and
    // makes the check fail instead of pass.
    if (first.isNull() || second.isNull() || first.size() != second.size())
        return 0;
    // Both images get the same 32-bit layout first, so alpha or a different storage format can't
    // show up as a colour difference.
    const QImage a = first.convertToFormat(QImage::Format_RGB32);
    const QImage b = second.convertToFormat(QImage::Format_RGB32);
    long long changed = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            // The comparison yields 0 or 1, which is added to the count. Differences of 10, 10 and
            // 10 sum to 30 and are not counted; 11, 10 and 10 are.
            changed += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 30;
        }
    return changed;
}

namespace {

QString yesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

// The horizontal centre and the scale of the 3D view's data, copied so that two moments can be
// compared. It stays all zero when there is no 3D view.
struct SceneFrame {
    double centreX = 0.0, centreY = 0.0, span = 0.0;
};

SceneFrame sceneFrame(const TarvikMainWindow& window)
{
    if (!window.cloudView)
        return {};
    return {window.cloudView->dataCentre[0], window.cloudView->dataCentre[1], window.cloudView->dataScale};
}

void repaintView(TarvikMainWindow& window)
{
    // repaint() paints within the call, while update() would only queue a paint event and leave
    // the drawing outside the measured time.
    if (window.cloudView)
        window.cloudView->repaint();
}

// Every source shown, or the last one (the product) alone.
void showSources(TarvikMainWindow& window, bool productOnly)
{
    const int count = static_cast<int>(window.sceneModel->source_paths.size());
    // Relies on the clip having been appended last. With two sources, productOnly hides index 0
    // and shows index 1; without it the first operand is true for both.
    for (int i = 0; i < count; ++i)
        window.setSourceDisplayed(i, !productOnly || i == count - 1);
}

// Ticks or unticks the first source's row of the layer tree and times how
// long the view takes to show it; -1 without that row or the widget.
qint64 toggleFirstSource(TarvikMainWindow& window, QWidget* widget, bool ticked)
{
    // Source rows carry the kind "cloudsource" in the first user role and their source index in
    // the next one, so the row is found by its data and not by its label or position.
    QTreeWidgetItem* row = nullptr;
    if (window.layerTree)
        for (QTreeWidgetItemIterator it(window.layerTree); *it; ++it)
            if ((*it)->data(0, Qt::UserRole).toString() == QLatin1String("cloudsource") &&
                (*it)->data(0, Qt::UserRole + 1).toInt() == 0) {
                row = *it;
                break;
            }
    if (!row || !widget)
        return -1;
    QElapsedTimer clock;
    clock.start();
    bool swapped = false;
    QMetaObject::Connection connection;
    const bool in3D = widget == window.cloudView;
    // Connected before the tick changes, so that a frame swapped early in the reaction is not
    // missed.
    if (in3D)
        connection = QObject::connect(window.cloudView, &QOpenGLWidget::frameSwapped, [&swapped] { swapped = true; });
    row->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
    if (in3D) {
        // The limit is 10 seconds counted from the tick: if setting the check state took 40 ms,
        // 9960 ms are left. The outcome of the wait is not looked at, so the elapsed time is
        // returned either way.
        tarvikCheckPumpUntil([&swapped] { return swapped; }, static_cast<int>(10000 - clock.elapsed()));
    } else {
        widget->repaint();
    }
    const qint64 elapsed = clock.elapsed();
    // The lambda writes to a local variable by reference, so it has to be disconnected before this
    // function returns; a later frame would write to a dead stack slot. In the 2D case the
    // connection is empty and disconnecting does nothing.
    QObject::disconnect(connection);
    // Lets the view settle before the next toggle; the time was read beforehand, so this pause is
    // not part of it.
    tarvikQuickClipCheckWait(300);
    return elapsed;
}

QImage viewGrab(TarvikMainWindow& window, const QString& folder, const QString& name)
{
    const QImage image = window.cloudView ? window.cloudView->grabFramebuffer() : QImage();
    if (!image.isNull())
        image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
    return image;
}

} // namespace

bool tarvikRunQuickClipShowCheck(TarvikMainWindow& window, const QString& sourceFile, const QString& outputFolder)
{
    // A message box would hold the unattended run; each one is answered.
    QTimer boxes;
    // The timer also fires inside the nested event loop of a modal box, which is what lets a box
    // be answered while the call that opened it is still waiting.
    QObject::connect(&boxes, &QTimer::timeout, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", "Quick Clip show check answered: " + box.text().toStdString());
            tarvikCheckAnswerOk(box);
        });
    });
    boxes.start(300);
    window.resize(1600, 900);
    window.show();
    QCoreApplication::processEvents();
    const QString heading = QStringLiteral("CLIP SHOW CHECK");
    window.projectFolderPath = outputFolder;
    if (!tarvikOpenPointCloudPaths(window, {sourceFile}, QStringLiteral("ClipShowCheck"), true)) {
        window.appendLog(heading + QStringLiteral(": loading the source file failed"));
        return false;
    }
    QtSceneModel& scene = *window.sceneModel;
    // A streamed collection ends the check as failed, before a clip is made or a verdict file is
    // written.
    if (scene.streaming) {
        window.appendLog(heading + QStringLiteral(": this file opened as a streamed collection, so the resident path "
                                                  "was not exercised"));
        return false;
    }
    scene.pointCloudVisible = true;
    window.show3DView(false);
    if (window.cloudView)
        window.cloudView->resetCamera();
    tarvikQuickClipCheckWait(500);
    repaintView(window);
    QCoreApplication::processEvents();
    tarvikQuickClipCheckWait(300);
    if (scene.points.size() < 1000) {
        window.appendLog(QStringLiteral("CLIP SHOW CHECK: too few resident points to clip"));
        return false;
    }

    const Extent6 e = scene.has_header_extent ? scene.header_extent : scene.extent;
    // The middle half of each axis gives a quarter of the area. For an extent from 0 to 200 the
    // box runs from 50 to 150.
    const double x0 = e[0] + 0.25 * (e[3] - e[0]), x1 = e[0] + 0.75 * (e[3] - e[0]);
    const double y0 = e[1] + 0.25 * (e[4] - e[1]), y1 = e[1] + 0.75 * (e[4] - e[1]);
    // The same box as a ring, needed by the clip layer and by the view's own selection further
    // down.
    const std::vector<QPointF> ring = tarvikQuickClipCheckBox(e[0], e[1], e[3], e[4], 0.25, 0.25, 0.75, 0.75);

    QElapsedTimer timer;
    timer.start();
    std::vector<Point> selection;
    for (const Point& p : scene.points)
        if (p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1)
            selection.push_back(p);
    const qint64 selectMs = timer.restart();
    // Taken before the product is added, since the growth of the resident points is reported as
    // the product's size.
    const std::size_t residentBefore = scene.points.size();
    window.quickClip.keepInside = true;
    const bool clipOk = tarvikAddClippedSelectionAsSource(window, selection, QStringLiteral("ClipShowCheck"), ring);
    const qint64 writeMs = timer.restart();
    // The rebuild time runs from here until the repainted frame and its events are done, so it
    // covers the layer tree and the views as well as the drawing.
    window.refreshLayerTree();
    window.refreshViews(1);
    repaintView(window);
    QCoreApplication::processEvents();
    const qint64 rebuildMs = timer.elapsed();

    timer.restart();
    // Selects by the same ring through the 3D view, as closing a lasso does. This selection only
    // feeds the review that is timed next; the product was made from the box selection above.
    const std::vector<Point> ringSelection =
        window.cloudView ? window.cloudView->quickClipSelect(ring, true) : std::vector<Point>{};
    const qint64 ringMs = timer.restart();
    tarvikPreviewQuickClip(window, ringSelection, QStringLiteral("ClipShowCheck review"));
    const qint64 reviewMs = timer.elapsed();
    // The review is dropped once it is timed, before the frame and the images are compared.
    tarvikCancelQuickClip(window);
    tarvikQuickClipCheckWait(200);
    tarvikQuickClipCheckWait(400);

    const SceneFrame all = sceneFrame(window);
    showSources(window, true);
    tarvikQuickClipCheckWait(300);
    repaintView(window);
    QCoreApplication::processEvents();
    tarvikQuickClipCheckWait(300);
    const SceneFrame alone = sceneFrame(window);
    // The tolerance is one millionth of the span, but never below one millionth of a unit: a span
    // of 2500 allows 0.0025, a span of 0.4 allows 0.000001. Without a 3D view both frames are zero
    // and count as stable; such a run fails by its pixel counts.
    const double tolerance = std::max(std::abs(all.span), 1.0) * 1e-6;
    const bool stable = std::abs(alone.span - all.span) <= tolerance && std::abs(alone.centreX - all.centreX) <= tolerance &&
                        std::abs(alone.centreY - all.centreY) <= tolerance;
    // Saving an image does not create folders, so the output folder must exist before the first
    // grab.
    QDir().mkpath(outputFolder);

    // Everything is shown again, so that unticking the first source is a real change. Each untick
    // is followed by a tick, which hands the next measurement the same starting state.
    showSources(window, false);
    tarvikQuickClipCheckWait(400);
    repaintView(window);
    QCoreApplication::processEvents();
    tarvikQuickClipCheckWait(200);
    const qint64 untick3D = toggleFirstSource(window, window.cloudView, false);
    const qint64 tick3D = toggleFirstSource(window, window.cloudView, true);
    window.showMapView(false);
    tarvikQuickClipCheckWait(800);
    const qint64 untick2D = toggleFirstSource(window, window.mapCanvas, false);
    const qint64 tick2D = toggleFirstSource(window, window.mapCanvas, true);
    // The grabs below come from the 3D view, so it is brought back to the front before them.
    window.show3DView(false);
    tarvikQuickClipCheckWait(800);
    window.appendLog(QStringLiteral("CLIP SHOW CHECK | untick original in the layer tree -> drawn: 3D %1 ms (tick again "
                                    "%2 ms), 2D %3 ms (tick again %4 ms)")
                         .arg(untick3D)
                         .arg(tick3D)
                         .arg(untick2D)
                         .arg(tick2D));
    const QString untickPart = QStringLiteral(" | untick original -> drawn: 3D %1 ms, 2D %2 ms").arg(untick3D).arg(untick2D);

    // Applies a display state, waits, draws and only then grabs. Grabbing right after the state
    // change could catch a picture of the previous state.
    const auto shoot = [&](const std::function<void()>& state, const QString& name) {
        state();
        tarvikQuickClipCheckWait(400);
        repaintView(window);
        QCoreApplication::processEvents();
        return viewGrab(window, outputFolder, name);
    };
    // With no source displayed only the background is left, and the two following images are
    // measured against it.
    const QImage none = shoot(
        [&] {
            for (int i = 0; i < static_cast<int>(scene.source_paths.size()); ++i)
                window.setSourceDisplayed(i, false);
        },
        QStringLiteral("clip_show_none"));
    const QImage product = shoot([&] { showSources(window, true); }, QStringLiteral("clip_show_product"));
    const QImage everything = shoot([&] { showSources(window, false); }, QStringLiteral("clip_show_all"));
    const long long productPixels = tarvikClipShowChangedPixels(product, none);
    const long long allPixels = tarvikClipShowChangedPixels(everything, none);
    // If 30,000 pixels change for the product and 120,000 for everything, the share is 25 percent.
    // When nothing was drawn at all the share is 0, which avoids a division by zero.
    const double share = allPixels > 0 ? static_cast<double>(productPixels) * 100.0 / static_cast<double>(allPixels) : 0.0;
    // Both limits must be exceeded: the pixel count rules out a few stray dots, the share rules
    // out a product that hardly shows next to the whole scene.
    const bool productAlone = productPixels > 1000 && share > 1.0;

    const std::size_t residentNow = scene.points.size();
    QString line =
        QStringLiteral("CLIP SHOW CHECK | source=%1 | resident=%2 | selected=%3 | product=%4 | select=%5 ms | write=%6 ms "
                       "| rebuild frame=%7 ms | total after Apply=%8 ms | frame span all=%9 product-only=%10 stable=%11")
            .arg(QFileInfo(sourceFile).fileName())
            .arg(static_cast<qulonglong>(residentNow))
            .arg(static_cast<qulonglong>(selection.size()))
            .arg(static_cast<qulonglong>(residentNow > residentBefore ? residentNow - residentBefore : 0))
            .arg(selectMs)
            .arg(writeMs)
            .arg(rebuildMs)
            .arg(selectMs + writeMs + rebuildMs)
            .arg(QString::number(all.span, 'f', 3))
            .arg(QString::number(alone.span, 'f', 3))
            .arg(yesNo(stable));
    line += QStringLiteral(" | pixels drawn: background->product=%1, background->all=%2, product share=%3% | product "
                           "drawn when alone=%4")
                .arg(productPixels)
                .arg(allPixels)
                .arg(QString::number(share, 'f', 2), yesNo(productAlone));
    line += QStringLiteral(" | rebuild detail: LOD indexes=%1 ms | buffer fill and upload=%2 ms (of %3 ms)")
                .arg(QString::number(window.cloudView ? window.cloudView->lastOrderBuildMs : 0.0, 'f', 0),
                     QString::number(window.cloudView ? window.cloudView->lastUploadMs : 0.0, 'f', 0))
                .arg(rebuildMs);
    line += QStringLiteral(" | after the double-click that closes a lasso: ring selection=%1 ms | review highlight=%2 ms")
                .arg(ringMs)
                .arg(reviewMs);
    line += untickPart;
    window.appendLog(line);
    qInfo().noquote() << line;

    // The clip's own success is part of the result but has no field in the verdict text, so a FAIL
    // with "yes" in both fields means that adding the clip failed.
    const bool result = clipOk && stable && productAlone;
    const QString verdict = QStringLiteral("CLIP SHOW CHECK RESULT: %1 | frame stable=%2 | clip visible on its own=%3")
                                .arg(result ? QStringLiteral("PASS") : QStringLiteral("FAIL"), yesNo(stable),
                                     yesNo(productAlone));
    window.appendLog(verdict + QStringLiteral(" | images written next to %1").arg(QDir::toNativeSeparators(outputFolder)));
    qInfo().noquote() << verdict;
    // The verdict counts only when it reached the file.
    const QString path = QDir(outputFolder).filePath(QStringLiteral("clip_show_check.txt"));
    std::string error;
    if (!write_file_atomically(tarvikFsPath(path), (line + QLatin1Char('\n') + verdict + QLatin1Char('\n')).toStdString(),
                               &error)) {
        write_log_line("ERROR", "The Quick Clip show check could not write " + path.toStdString() + ": " + error);
        return false;
    }
    return result;
}

} // namespace tarvik
