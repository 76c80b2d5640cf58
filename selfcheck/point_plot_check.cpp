/*
 * Takes a point cloud and a plot layer through the map, the layer placement, the Clip panel and
 * the shift window, and records a verdict for each claim. The plot file is read directly through
 * GDAL, and the positions found there are the yardstick for the drawn layers and the clipped
 * files. The clip phase fills in the real dialog from a queued call and then measures the headers
 * of the files it produced. The order matters: the tiles are counted before clipped files join the
 * collection, and the second cloud comes last because it moves the scene's shift. Timers answer
 * modal windows while the steps wait.
 */
#include "selfcheck/point_plot_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "catalog/streaming_project_catalog.h"
#include "pointcloud/las_loading.h"
#include "project/open_point_clouds.h"
#include "project/project_paths.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_inputs.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "flow_run/clip_dialog.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

QString fixed(double v, int decimals) { return QString::number(v, 'f', decimals); }
QString seconds(const QElapsedTimer& clock) { return fixed(static_cast<double>(clock.elapsed()) / 1000.0, 1); }

// The largest distance from the centre of a feature of the file's layer to
// its nearest plot, in file coordinates; -1 without a layer from that file.
double largestPlotOffset(const QtSceneModel& scene, const std::vector<PlotRecord>& plots, const QString& file)
{
    const QString wanted = QFileInfo(file).absoluteFilePath();
    // A scale of practically zero counts as 1, which avoids a division by zero below.
    const double scale = std::abs(scene.scale) < 1e-15 ? 1.0 : scene.scale;
    double result = -1.0;
    for (const VectorLayerRecord& layer : scene.vectors) {
        if (QFileInfo(layer.path).absoluteFilePath().compare(wanted, Qt::CaseInsensitive) != 0)
            continue;
        // Finding the layer lifts the result from -1 to 0, so callers test d >= 0 to learn that
        // the layer exists.
        result = 0.0;
        for (const QtVectorFeature& feature : layer.features) {
            if (feature.vertices.empty())
                continue;
            double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
            for (const QPointF& v : feature.vertices) {
                // Undoes the display transform (file + shift) * scale. With shift -500000 and
                // scale 1, a vertex drawn at 120 lies at 500120 in the file.
                const double x = v.x() / scale - scene.shiftX, y = v.y() / scale - scene.shiftY;
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
            // The middle of the bounding box serves points and outlines alike: for a point it is
            // the point itself.
            const double cx = 0.5 * (x0 + x1), cy = 0.5 * (y0 + y1);
            double nearest = std::numeric_limits<double>::infinity();
            for (const PlotRecord& plot : plots)
                nearest = std::min(nearest, std::hypot(cx - plot.centreX, cy - plot.centreY));
            // Without plots the nearest distance stays infinite and is left out, so the result
            // remains a finite number.
            if (nearest > result && std::isfinite(nearest))
                result = nearest;
        }
    }
    return result;
}

// Presses the default button, the one the Enter key would choose, and accepts the box when it has
// none. The text is logged before that, cut to 160 characters.
void closeMessageBoxes(CheckResultLog& log)
{
    tarvikCheckEachMessageBox([&log](QMessageBox& box) {
        // One line per note: the box's line feeds become blanks.
        log.info(QStringLiteral("message closed: ") + box.text().left(160).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        if (QPushButton* button = box.defaultButton())
            button->click();
        else
            box.accept();
    });
}

// What the shift window showed before it was answered. The preset stays -1 until its list is
// found, and the seen flag keeps later timer ticks from answering the window again.
struct ShiftWindowState {
    bool seen = false;
    int preset = -1;
    double shownShiftX = 0.0;
};

// Runs on each tick of a timer while the second cloud opens. It records and confirms the shift
// window, and accepts other modal windows so that they cannot hold up the run.
void answerShiftWindow(ShiftWindowState& state, CheckResultLog& log)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        // Message boxes are dialogs too, but they are left to closeMessageBoxes, which has its own
        // timer.
        if (!dialog || !dialog->isVisible() || qobject_cast<QMessageBox*>(dialog))
            continue;
        if (dialog->windowTitle() == QLatin1String("Global shift/scale")) {
            if (state.seen)
                continue;
            state.seen = true;
            // The list is recognised by its four entries and the text of the first, so a change to
            // either in the window has to be repeated here.
            for (QComboBox* combo : dialog->findChildren<QComboBox*>())
                if (combo->count() == 4 && combo->itemText(0) == QLatin1String("Suggested center shift")) {
                    // Preset and shift are read before the selection changes, since choosing
                    // another preset can replace the numbers on show.
                    state.preset = combo->currentIndex();
                    if (auto* shiftX = dialog->findChild<QDoubleSpinBox*>())
                        state.shownShiftX = shiftX->value();
                    // Moves away from the project's shift on purpose: the last checks need the
                    // scene's shift to change.
                    combo->setCurrentIndex(0);
                }
            for (QPushButton* button : dialog->findChildren<QPushButton*>())
                if (button->text() == QLatin1String("Yes")) {
                    button->click();
                    break;
                }
            continue;
        }
        // Windows that are not modal block nothing, and the Clip panel is filled in by ClipPhase.
        if (dialog->windowModality() == Qt::NonModal || dialog->objectName() == QLatin1String("SharedClipDialog"))
            continue;
        log.info(QStringLiteral("window accepted: ") + dialog->windowTitle());
        if (auto* buttons = dialog->findChild<QDialogButtonBox*>()) {
            // Ok is preferred; a button box without one gets its first button pressed, so the
            // window does not stay open.
            if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok))
                ok->click();
            else if (!buttons->buttons().isEmpty())
                buttons->buttons().front()->click();
        }
    }
}

// --- The clip phase ---------------------------------------------------------------------

struct ClipProduct {
    // Extent and point count as read from the header of one clipped file. They are compared with
    // plot positions directly, without the scene's shift or scale.
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    std::uint64_t points = 0;
    double centreX() const { return 0.5 * (minX + maxX); }
    double centreY() const { return 0.5 * (minY + maxY); }
    // Points cut by a circle cannot span more than its diameter. With radius 10, a width of 19.8
    // gives -0.2 beyond the diameter and passes, while 20.1 gives 0.1 and breaks the 0.05 limit.
    double larger() const { return std::max(maxX - minX, maxY - minY); }
};

// Settings of one pass through the Clip panel. The size is the radius for a circle and the side
// length for a square, and the name is also the output subfolder.
struct ClipRun {
    QString name;
    bool square = false;
    double size = 0.0;
    bool display = false;
};

// Drives the Clip panel once per run and keeps what the panel showed. The window and log are held
// by reference and have to outlive it.
struct ClipPhase {
    TarvikMainWindow& window;
    CheckResultLog& log;
    QString outputFolder;
    QString plotFile;
    // Both flags are set by fill and read by the caller after run returns. The asked flag is
    // cleared at the start of each run; refused keeps its last value until fill finds the status
    // label again.
    bool refused = false;
    bool asked = false;

    // Also serves run as the test for whether the clip has produced anything yet.
    QStringList cloudFiles(const QString& folder) const
    {
        QStringList files;
        for (const QFileInfo& file : QDir(folder).entryInfoList({QStringLiteral("*.laz"), QStringLiteral("*.las")},
                                                                QDir::Files, QDir::Name))
            files << file.absoluteFilePath();
        return files;
    }

    // Called from the event loop once the panel is up. The took flag turns true only when the Ok
    // button is reached, so a missing panel, field or button ends as a failed verdict in run.
    void fill(const ClipRun& run, const QString& folder, bool& took)
    {
        QDialog* dialog = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("SharedClipDialog"))
                dialog = qobject_cast<QDialog*>(widget);
        if (!dialog)
            return;
        auto* geometry = dialog->findChild<QComboBox*>(QStringLiteral("ClipGeometry"));
        auto* vectorPath = dialog->findChild<QLineEdit*>(QStringLiteral("ClipVectorPath"));
        auto* output = dialog->findChild<QLineEdit*>(QStringLiteral("ClipOutputDirectory"));
        if (!geometry || !vectorPath || !output) {
            // Nothing to fill: the dialog is closed instead of left waiting.
            dialog->reject();
            return;
        }
        geometry->setCurrentIndex(1);
        vectorPath->setText(plotFile);
        // setText does not send editingFinished, which otherwise comes from Enter or from leaving
        // the field. It is sent by hand so that whatever listens to it learns of the new file.
        emit vectorPath->editingFinished();
        // Lets queued reactions to the new path finish before the plot controls are examined.
        QCoreApplication::processEvents();
        output->setText(folder);
        if (auto* separate = dialog->findChild<QCheckBox*>(QStringLiteral("ClipSeparateFiles")))
            separate->setChecked(true);
        if (auto* display = dialog->findChild<QCheckBox*>(QStringLiteral("ClipDisplayOutputs")))
            display->setChecked(run.display);
        // isVisibleTo asks whether the controls would show along with the dialog, so the answer
        // does not depend on the dialog itself being on screen.
        if (auto* plots = dialog->findChild<QWidget*>(QStringLiteral("ClipPointPlots")))
            asked = plots->isVisibleTo(dialog);
        auto* size = dialog->findChild<QDoubleSpinBox*>(QStringLiteral("ClipPointPlotSize"));
        if (size) {
            // Size 0 is tried first, only to see the refusal in the status text; the real size
            // follows below.
            size->setValue(0.0);
            QCoreApplication::processEvents();
            if (auto* status = dialog->findChild<QLabel*>(QStringLiteral("ClipOverlapStatus")))
                refused = status->text().contains(QLatin1String("holds points"));
        }
        if (auto* shape = dialog->findChild<QCheckBox*>(run.square ? QStringLiteral("ClipPointPlotSquare")
                                                                   : QStringLiteral("ClipPointPlotCircle")))
            shape->setChecked(true);
        // Replaces the trial 0. The polygon run passes 0 as its size, so there the value stays as
        // it is.
        if (size) {
            size->setValue(run.size);
            QCoreApplication::processEvents();
        }
        if (auto* buttons = dialog->findChild<QDialogButtonBox*>())
            if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok)) {
                // click() runs the connected handlers before it returns, so the flag is set first.
                took = true;
                ok->click();
            }
    }

    std::vector<ClipProduct> run(const ClipRun& run)
    {
        const QString folder = QDir(outputFolder).filePath(run.name);
        // Emptied first, because every cloud file found here later is taken as a product of this
        // run.
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        bool took = false;
        asked = false;
        // Queued before the panel opens, so it fires at the next turn of an event loop, be it the
        // panel's own or the pumping below. The took flag is captured by reference, so the call
        // has to happen before this function returns; the settings and folder are copied.
        QTimer::singleShot(0, &window, [this, run, folder, &took] { fill(run, folder, took); });
        QElapsedTimer clock;
        clock.start();
        tarvikShowClipTool(window, ClipToolCall{});
        // The first file is no sign of the end when several plots are cut, so the wait also asks
        // that no tool is running. A clip that yields nothing waits until the limit and gives an
        // empty list.
        tarvikCheckPumpUntil([&] { return !cloudFiles(folder).isEmpty() && window.runningToolName.isEmpty(); },
                             600000);
        tarvikCheckPumpEvents(1500);
        std::vector<ClipProduct> products;
        for (const QString& file : cloudFiles(folder)) {
            LasFileInfo info;
            std::string error;
            // Unreadable and empty files are left out, so that an extent without points does not
            // enter the offsets and widths.
            if (inspect_las_file(tarvikFsPath(file), info, error) && info.point_count > 0)
                products.push_back({info.min_x, info.min_y, info.max_x, info.max_y, info.point_count});
        }
        log.info(QStringLiteral("%1 clip: %2 file(s) in %3 s").arg(run.name).arg(products.size()).arg(seconds(clock)));
        log.record(took, run.name + QStringLiteral(": the Clip panel took the plot file"));
        return products;
    }
};

// The plot nearest a point (the first on ties) and its distance.
std::pair<std::size_t, double> nearestPlot(const std::vector<PlotRecord>& plots, double x, double y)
{
    // Without plots this gives index 0 and an infinite distance, so callers that index the list
    // need at least one plot. The run stops early when the plot file has none.
    std::size_t best = 0;
    double distance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < plots.size(); ++i) {
        const double d = std::hypot(x - plots[i].centreX, y - plots[i].centreY);
        if (d < distance) {
            distance = d;
            best = i;
        }
    }
    return {best, distance};
}

void redrawMap(TarvikMainWindow& window)
{
    // repaint() draws at once, whereas update() would only queue the drawing for the event loop.
    if (window.mapCanvas)
        window.mapCanvas->repaint();
}

// The picture is both saved for the reader of the report and returned for measuring. Without a map
// it is a null image, which the coverage functions count as 0.
QImage grabMap(TarvikMainWindow& window, const QString& folder, const QString& name)
{
    if (!window.mapCanvas)
        return QImage();
    redrawMap(window);
    const QImage image = window.mapCanvas->grab().toImage();
    image.save(QDir(folder).filePath(name));
    return image;
}

// Cuts the plots three times: as circles, as squares that enclose those circles, and as circles
// added to the collection. The second is judged against the first by point counts, and the third
// is used to see clipped files on the map.
void pointPlotClips(ClipPhase& phase, const std::vector<PlotRecord>& plots)
{
    TarvikMainWindow& window = phase.window;
    QtSceneModel& scene = *window.sceneModel;
    CheckResultLog& log = phase.log;
    phase.asked = false;
    // One size is typed for all plots: the radius of the first one, or 10 when the file gives
    // none.
    const double r = plots.front().radius > 0.0 ? plots.front().radius : 10.0;
    // Taken before any clipped file is displayed. From here on a source number of at least this
    // value means a clipped file.
    const std::size_t tiles = scene.source_paths.size();

    const std::vector<ClipProduct> circles = phase.run({QStringLiteral("circle"), false, r, false});
    log.record(phase.asked, QStringLiteral("for a point layer the Clip panel asks: circular or square plot, and its "
                                           "radius or side length"));
    log.record(phase.refused,
               QStringLiteral("with no size typed the Clip panel refuses the point layer (no radius is assumed)"));
    std::map<std::size_t, std::uint64_t> circleCounts;
    // Starts far below any real width, so the first product sets it even when its points fall
    // short of the diameter.
    double offset = 0.0, beyond = -1e9;
    for (const ClipProduct& product : circles) {
        const auto [plot, distance] = nearestPlot(plots, product.centreX(), product.centreY());
        offset = std::max(offset, distance);
        beyond = std::max(beyond, product.larger() - 2.0 * r);
        // Kept by plot number, because the squares are matched to the circles by plot and not by
        // their order in the folder.
        circleCounts[plot] = product.points;
    }
    // The centre comes from the extent of the points, which may not reach every edge of the plot,
    // so it is given 1 m. The width cannot exceed the diameter and gets only 0.05 m.
    log.record(!circles.empty() && offset < 1.0 && beyond < 0.05,
               QStringLiteral("circles of the typed radius are cut at the plots (%1 plot(s); largest centre offset %2 "
                              "m; widest beyond 2 x radius %3 m)")
                   .arg(circles.size())
                   .arg(fixed(offset, 2), fixed(beyond, 3)));

    const std::vector<ClipProduct> squares = phase.run({QStringLiteral("square"), true, 2.0 * r, false});
    std::vector<double> ratios;
    offset = 0.0;
    beyond = -1e9;
    for (const ClipProduct& product : squares) {
        const auto [plot, distance] = nearestPlot(plots, product.centreX(), product.centreY());
        offset = std::max(offset, distance);
        beyond = std::max(beyond, product.larger() - 2.0 * r);
        // A square whose circle is missing gives no ratio, and the test for more than zero points
        // rules out a division by zero.
        if (const auto found = circleCounts.find(plot); found != circleCounts.end() && found->second > 0)
            ratios.push_back(static_cast<double>(product.points) / static_cast<double>(found->second));
    }
    log.record(squares.size() == circles.size() && offset < 1.0 && beyond < 0.05,
               QStringLiteral("squares of %1 m are cut at the plots (%2 plot(s); largest centre offset %3 m; widest "
                              "beyond the side %4 m)")
                   .arg(fixed(2.0 * r, 2))
                   .arg(squares.size())
                   .arg(fixed(offset, 2), fixed(beyond, 3)));
    const double median = tarvikPlotRatioMedian(ratios);
    // With radius 10 the square covers 400 and the circle 314.16, a ratio of 1.273. The band
    // leaves room for uneven point density, and the median keeps a few odd plots from deciding.
    // Without any ratio the median is 0 and the check fails.
    log.record(median > 1.12 && median < 1.45,
               QStringLiteral("a square holds about 4/pi = 1.27 times the points of the circle it encloses (median %1 "
                              "over %2 plot(s))")
                   .arg(fixed(median, 3))
                   .arg(ratios.size()));

    const std::vector<ClipProduct> shown = phase.run({QStringLiteral("circle_displayed"), false, r, true});
    const std::size_t sources = scene.source_paths.size();
    // Starts false when no source was added; otherwise the loop would run over nothing and leave
    // it true.
    bool ticked = sources > tiles;
    for (std::size_t i = tiles; i < sources; ++i)
        ticked = ticked && scene.is_source_enabled(i);
    // With 4 tiles and 12 clipped files the collection has to hold 16 sources, since 16 - 12 = 4.
    log.record(sources - shown.size() == tiles && ticked,
               QStringLiteral("the clipped files are added to the collection and ticked (%1 tile(s) + %2 clipped = %3 "
                              "layer(s))")
                   .arg(tiles)
                   .arg(shown.size())
                   .arg(sources));
    if (shown.empty())
        return;
    // The reverse of the step in largestPlotOffset: the map is steered in scene coordinates, so
    // the shift is added before scaling.
    const double cx = (shown.front().centreX() + scene.shiftX) * scene.scale;
    const double cy = (shown.front().centreY() + scene.shiftY) * scene.scale;
    const auto noRefresh = [&window] { return !window.streamingRefreshRunning; };
    // Sorts the points now held by the scene into clipped and tile points by source number. Both
    // counts start again from zero at each call.
    const auto countBySource = [&scene, tiles](std::uint64_t& clipped, std::uint64_t& tilePoints) {
        clipped = tilePoints = 0;
        for (const Point& p : scene.points)
            (p.source_index >= tiles ? clipped : tilePoints) += 1;
    };
    for (std::size_t i = 0; i < tiles; ++i)
        window.setSourceDisplayed(static_cast<int>(i), false);
    // Gives a refresh the chance to start. Without this pause noRefresh could be true already, and
    // the wait below would end before any new points arrive.
    tarvikCheckPumpEvents(500);
    if (window.mapCanvas)
        window.mapCanvas->zoomToExtent(cx - 30.0, cy - 30.0, cx + 30.0, cy + 30.0);
    tarvikCheckPumpEvents(400);
    tarvikCheckPumpUntil(noRefresh, 30000);
    tarvikCheckPumpEvents(800);
    std::uint64_t clipped = 0, tilePoints = 0;
    countBySource(clipped, tilePoints);
    grabMap(window, phase.outputFolder, QStringLiteral("clipped_plot_alone.png"));
    log.record(clipped >= 1, QStringLiteral("with the tiles unticked, the clipped plot is drawn on its own on the 2D map "
                                            "(%1 clipped point(s) on screen)")
                                 .arg(static_cast<qulonglong>(clipped)));
    // The view stays where it was, so the second count differs from the first only through the
    // tiles coming back.
    for (std::size_t i = 0; i < tiles; ++i)
        window.setSourceDisplayed(static_cast<int>(i), true);
    tarvikCheckPumpEvents(400);
    tarvikCheckPumpUntil(noRefresh, 30000);
    tarvikCheckPumpEvents(800);
    countBySource(clipped, tilePoints);
    grabMap(window, phase.outputFolder, QStringLiteral("clipped_plot_with_tiles.png"));
    log.record(clipped >= 1 && tilePoints >= 1,
               QStringLiteral("with the tiles ticked again, the clipped plot is drawn together with the tiles (%1 "
                              "clipped, %2 tile point(s) on screen)")
                   .arg(static_cast<qulonglong>(clipped))
                   .arg(static_cast<qulonglong>(tilePoints)));
}

// The polygons bring their own outline, so the run passes size 0 and the panel must not ask for a
// shape.
void polygonClips(ClipPhase& phase, const std::vector<PlotRecord>& plots)
{
    const std::vector<ClipProduct> cuts = phase.run({QStringLiteral("polygons"), false, 0.0, false});
    phase.log.record(!phase.asked, QStringLiteral("for a polygon layer the Clip panel does not ask for a plot shape"));
    double overshoot = -1e9;
    for (const ClipProduct& product : cuts) {
        // Needs a non-empty plot list, because the index returned is used without a further test.
        const PlotRecord& plot = plots[nearestPlot(plots, product.centreX(), product.centreY()).first];
        // The largest amount by which a product's extent leaves its plot's extent on any of the
        // four sides. It is negative inside: a plot starting at 100 and points starting at 100.4
        // give -0.4 on that side.
        overshoot = std::max({overshoot, plot.minX - product.minX, product.maxX - plot.maxX, plot.minY - product.minY,
                              product.maxY - plot.maxY});
    }
    phase.log.record(!cuts.empty() && overshoot < 0.05,
                     QStringLiteral("the polygons are cut inside their own outlines (%1 file(s); largest overshoot %2 m)")
                         .arg(cuts.size())
                         .arg(fixed(overshoot, 3)));
}

} // namespace

// Upper and lower case are ignored and the last match wins: of RADIUS and radius_2, the second is
// taken. The name is returned in its own spelling for the later field lookup, and is empty when
// nothing matches.
QString tarvikPlotRadiusField(const QStringList& fieldNames)
{
    QString found;
    for (const QString& name : fieldNames) {
        const QString lower = name.toLower();
        if (lower.contains(QLatin1String("radi")) || lower.contains(QLatin1String("radu")))
            found = name;
    }
    return found;
}

// Reads the first layer only and reduces each feature to its bounding box, centre and radius. A
// file that cannot be opened gives an empty plot list, which the caller has to test.
PlotFile tarvikReadPlotFile(const QString& path)
{
    static std::once_flag registered;
    // GDAL opens nothing until its drivers are registered; call_once does this at the first call,
    // even with several threads.
    std::call_once(registered, [] { GDALAllRegister(); });
    PlotFile file;
    std::unique_ptr<GDALDataset> dataset(
        GDALDataset::Open(QFile::encodeName(path).constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    if (!dataset || dataset->GetLayerCount() < 1)
        return file;
    OGRLayer* layer = dataset->GetLayer(0);
    // Flattening drops the Z and M variants, so a layer of 3D points still counts as points.
    const OGRwkbGeometryType type = wkbFlatten(layer->GetGeomType());
    file.points = type == wkbPoint || type == wkbMultiPoint;
    OGRFeatureDefn* definition = layer->GetLayerDefn();
    QStringList names;
    for (int i = 0; i < definition->GetFieldCount(); ++i)
        names << QString::fromUtf8(definition->GetFieldDefn(i)->GetNameRef());
    file.radiusField = tarvikPlotRadiusField(names);
    const QByteArray radiusName = file.radiusField.toUtf8();
    layer->ResetReading();
    // GetNextFeature hands the feature over to the caller, and the pointer frees it after each
    // turn. The geometry belongs to the feature, so only numbers are carried out of the loop.
    while (std::unique_ptr<OGRFeature> feature{layer->GetNextFeature()}) {
        const OGRGeometry* geometry = feature->GetGeometryRef();
        if (!geometry)
            continue;
        OGREnvelope envelope;
        geometry->getEnvelope(&envelope);
        PlotRecord plot;
        plot.minX = envelope.MinX, plot.minY = envelope.MinY, plot.maxX = envelope.MaxX, plot.maxY = envelope.MaxY;
        plot.centreX = 0.5 * (envelope.MinX + envelope.MaxX);
        plot.centreY = 0.5 * (envelope.MinY + envelope.MaxY);
        if (!file.radiusField.isEmpty()) {
            const int index = feature->GetFieldIndex(radiusName.constData());
            // A radius of 0 means none is known; pointPlotClips then uses 10 if this is the first
            // plot.
            plot.radius = index >= 0 ? feature->GetFieldAsDouble(index) : 0.0;
        }
        file.plots.push_back(plot);
    }
    return file;
}

// Percentage of the map that differs from its background, with the background taken from the
// picture itself. This suits the whole-collection view, where the corner is expected to be free of
// points.
double tarvikMapCoverage(const QImage& image)
{
    if (image.isNull())
        return 0.0;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    // The pixel is set in slightly from the corner. Pictures too small to have it are compared
    // with black.
    const QRgb reference = rgb.width() > 2 && rgb.height() > 2 ? rgb.pixel(2, 2) : qRgb(0, 0, 0);
    long long covered = 0;
    // Every second pixel in both directions is enough: a map of 100 by 100 is judged on 2500
    // samples.
    for (int y = 0; y < rgb.height(); y += 2)
        for (int x = 0; x < rgb.width(); x += 2) {
            const QRgb p = rgb.pixel(x, y);
            covered += std::abs(qRed(p) - qRed(reference)) + std::abs(qGreen(p) - qGreen(reference)) +
                               std::abs(qBlue(p) - qBlue(reference)) >
                           60
                       ? 1
                       : 0;
        }
    const long long cells = std::max<long long>(1, static_cast<long long>(rgb.width() / 2) * (rgb.height() / 2));
    return static_cast<double>(covered) * 100.0 / static_cast<double>(cells);
}

// Looks only at the middle half in each direction, a quarter of the area. The comparison is with a
// fixed colour, because in a close view points may fill the corners too and no pixel can be relied
// on as background.
double tarvikMapCentreCoverage(const QImage& image)
{
    if (image.isNull())
        return 0.0;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const int w = rgb.width(), h = rgb.height();
    long long covered = 0, visited = 0;
    for (int y = h / 4; y < 3 * h / 4; y += 2)
        for (int x = w / 4; x < 3 * w / 4; x += 2) {
            const QRgb p = rgb.pixel(x, y);
            ++visited;
            // The channel differences are summed: 36, 40, 42 gives 4 and is not covered, while 36,
            // 40, 43 gives 5 and is.
            covered += std::abs(qRed(p) - 34) + std::abs(qGreen(p) - 38) + std::abs(qBlue(p) - 42) >= 5 ? 1 : 0;
        }
    return static_cast<double>(covered) * 100.0 / static_cast<double>(std::max<long long>(1, visited));
}

// For an even count the upper of the two middle values is taken: 1.2 and 1.3 give 1.3. The list is
// passed by value, so the caller's order is left alone.
double tarvikPlotRatioMedian(std::vector<double> ratios)
{
    if (ratios.empty())
        return 0.0;
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

// The cloud may be a single file or a folder of tiles, and "-" as the buffer means there is none.
// The steps leave layers, clipped files and a new shift behind in the window, so their order
// cannot be changed freely.
bool tarvikRunPointPlotCheck(TarvikMainWindow& window, const QString& cloud, const QString& plotsPath,
                             const QString& buffer, const QString& outputFolder)
{
    CheckResultLog log(outputFolder, QStringLiteral("point_plot_check.txt"));
    const PlotFile plotFile = tarvikReadPlotFile(plotsPath);
    const std::vector<PlotRecord>& plots = plotFile.plots;
    log.record(!plots.empty(), QStringLiteral("the plot file holds %1 %2 (radius field: %3)")
                                   .arg(plots.size())
                                   .arg(plotFile.points ? QStringLiteral("points") : QStringLiteral("polygons"))
                                   .arg(plotFile.radiusField.isEmpty() ? QStringLiteral("none") : plotFile.radiusField));
    // The log is written even here; the second operand makes the result false whether or not that
    // works.
    if (plots.empty())
        return log.write() && false;

    QTimer boxes;
    boxes.setInterval(500);
    // The handler uses the local log. The timer is declared after it and therefore destroyed
    // first, also on the early return below.
    QObject::connect(&boxes, &QTimer::timeout, &window, [&log] { closeMessageBoxes(log); });
    boxes.start();
    window.resize(1500, 950);
    window.show();
    tarvikCheckPumpEvents(300);
    window.projectFolderPath = outputFolder;
    QtSceneModel& scene = *window.sceneModel;

    const QStringList inputs = QFileInfo(cloud).isDir() ? tarvikCheckCloudFiles(cloud)
                                                        : QStringList{QFileInfo(cloud).absoluteFilePath()};
    QElapsedTimer openClock;
    openClock.start();
    if (inputs.isEmpty() ||
        !tarvikOpenPointCloudPaths(window, inputs, QStringLiteral("PointPlotCheck"), true)) {
        log.record(false, QStringLiteral("the point cloud opens"));
        return log.write() && false;
    }
    const auto displayReady = [&] { return !scene.points.empty() && !window.streamingRefreshRunning; };
    const auto noRefresh = [&window] { return !window.streamingRefreshRunning; };
    window.streamedDisplayRequested = true;
    window.showMapView(true);
    tarvikCheckPumpUntil(displayReady, 120000);
    tarvikCheckPumpEvents(800);
    if (window.mapCanvas)
        window.mapCanvas->zoomToData();
    tarvikCheckPumpEvents(300);
    tarvikCheckPumpUntil(noRefresh, 60000);
    tarvikCheckPumpEvents(500);
    const double coverage = tarvikMapCoverage(grabMap(window, outputFolder, QStringLiteral("plots_full_collection.png")));
    log.record(coverage > 5.0, QStringLiteral("%1 file(s) open in %2 s; at the whole-collection view the points are "
                                              "drawn without zooming (%3% of the map, %4 points on screen)")
                                   .arg(inputs.size())
                                   .arg(seconds(openClock), fixed(coverage, 1))
                                   .arg(scene.points.size()));
    // Kept from before the second cloud, which is expected to offer this shift and then to change
    // it.
    const double rememberedShiftX = scene.shiftX;

    log.record(window.addVectorLayer(plotsPath, false), QStringLiteral("the plot file loads as a layer"));
    tarvikCheckPumpEvents(300);
    double d = largestPlotOffset(scene, plots, plotsPath);
    // The lower bound catches the -1 of a layer that was not found, which would otherwise pass as
    // a small offset.
    log.record(d >= 0.0 && d < 0.01,
               QStringLiteral("the plot layer is drawn on the plot positions of the file (largest offset %1 m)")
                   .arg(fixed(d, 4)));
    const bool withBuffer = buffer != QLatin1String("-");
    if (withBuffer) {
        log.record(window.addVectorLayer(buffer, false), QStringLiteral("the buffer loads as a layer"));
        tarvikCheckPumpEvents(300);
        d = largestPlotOffset(scene, plots, buffer);
        log.record(d >= 0.0 && d < 0.05,
                   QStringLiteral("the buffer is centred on the plots (largest offset %1 m)").arg(fixed(d, 4)));
    }
    // The middle entry in file order serves as the centre of all the close views.
    const PlotRecord& reference = plots[plots.size() / 2];
    const double cx = (reference.centreX + scene.shiftX) * scene.scale;
    const double cy = (reference.centreY + scene.shiftY) * scene.scale;

    QElapsedTimer monitorClock;
    monitorClock.start();
    qint64 lastTick = 0, longestPause = 0;
    {
        // The timer ticks on the window's own thread, so a blocked thread shows up as a gap
        // between ticks. Ticks at 100, 105 and 425 ms give a longest pause of 320 ms, which is
        // still under the limit of 400.
        QTimer monitor;
        monitor.setInterval(5);
        monitor.setTimerType(Qt::PreciseTimer);
        QObject::connect(&monitor, &QTimer::timeout, &window, [&] {
            const qint64 now = monitorClock.elapsed();
            longestPause = std::max(longestPause, now - lastTick);
            lastTick = now;
        });
        if (scene.streaming) {
            QElapsedTimer clock;
            clock.start();
            // The views below are to be judged with the display index complete, so its background
            // work is waited for first.
            const bool top = tarvikCheckPumpUntil(
                [&scene] { return scene.catalog && !scene.catalog->needs_display_index(); }, 240000);
            tarvikCheckPumpEvents(500);
            log.record(top, QStringLiteral("the top surface of every tile is read in the background (%1 s after the "
                                           "check asked)")
                                .arg(seconds(clock)));
        }
        // These are half widths, so the views are 80, 300, 800 and 8000 m across.
        for (const int half : {40, 150, 400, 4000}) {
            const int label = 2 * half;
            QElapsedTimer widthClock;
            widthClock.start();
            if (window.mapCanvas)
                window.mapCanvas->zoomToExtent(cx - half, cy - half, cx + half, cy + half);
            // Restarted for each width; otherwise the time since the last tick of the previous
            // view would count as a pause.
            lastTick = monitorClock.elapsed();
            longestPause = 0;
            monitor.start();
            tarvikCheckPumpEvents(1200);
            tarvikCheckPumpUntil(noRefresh, 60000);
            const double ready = static_cast<double>(widthClock.elapsed()) / 1000.0;
            tarvikCheckPumpEvents(600);
            // Stopped before the map is grabbed, so that drawing and saving the picture do not
            // count as a pause.
            monitor.stop();
            const double centre =
                tarvikMapCentreCoverage(grabMap(window, outputFolder, QStringLiteral("plot_closeup_%1m.png").arg(half)));
            // Coverage is a verdict only for the 300 and 800 m views of a streamed collection;
            // elsewhere it is just noted. The pause limit below applies to every width.
            if (scene.streaming && (half == 150 || half == 400))
                log.record(centre > 60.0,
                           QStringLiteral("2D map %1 m wide around a plot: the centre of the map is covered by points, "
                                          "open water having no returns (%2% covered, %3 points, ready in %4 s, longest "
                                          "pause of the window %5 ms)")
                               .arg(label)
                               .arg(fixed(centre, 1))
                               .arg(scene.points.size())
                               .arg(fixed(ready, 1))
                               .arg(longestPause));
            else
                log.info(QStringLiteral("2D map %1 m wide: %2% of the centre covered, %3 points, ready in %4 s, longest "
                                        "pause %5 ms")
                             .arg(label)
                             .arg(fixed(centre, 1))
                             .arg(scene.points.size())
                             .arg(fixed(ready, 1))
                             .arg(longestPause));
            log.record(longestPause < 400, QStringLiteral("2D map %1 m wide: the window keeps responding while the view "
                                                          "refreshes (longest pause %2 ms)")
                                               .arg(label)
                                               .arg(longestPause));
        }
    }

    ClipPhase phase{window, log, outputFolder, plotsPath};
    if (plotFile.points)
        pointPlotClips(phase, plots);
    else
        polygonClips(phase, plots);

    ShiftWindowState shift;
    QTimer shiftTimer;
    shiftTimer.setInterval(300);
    QObject::connect(&shiftTimer, &QTimer::timeout, &window, [&shift, &log] { answerShiftWindow(shift, log); });
    // Runs only while the second cloud opens, so that windows of the earlier phases are not
    // accepted by it.
    shiftTimer.start();
    // A folder opens its last file a second time. A single file takes the first clip_*.laz beside
    // it instead, if there is one.
    QString second = inputs.last();
    if (inputs.size() == 1) {
        const QFileInfoList clips = QFileInfo(QFileInfo(cloud).absoluteFilePath())
                                        .dir()
                                        .entryInfoList({QStringLiteral("clip_*.laz")}, QDir::Files, QDir::Name);
        if (!clips.isEmpty())
            second = clips.first().absoluteFilePath();
    }
    const bool opened = tarvikOpenPointCloudPaths(window, {second}, QStringLiteral("PointPlotCheckSecond"), false);
    shiftTimer.stop();
    tarvikCheckPumpEvents(800);
    log.record(opened && shift.seen, QStringLiteral("a second point cloud opens through the shift window (") +
                                         QFileInfo(second).fileName() + QLatin1Char(')'));
    // Both values were read before the window was answered, so they show what it proposed and not
    // what was chosen.
    log.record(shift.preset == 1 && std::abs(shift.shownShiftX - rememberedShiftX) < 1e-6,
               QStringLiteral("with layers in the project the shift window starts on the project's shift (preset %1, "
                              "shift X %2 vs %3)")
                   .arg(shift.preset)
                   .arg(fixed(shift.shownShiftX, 3), fixed(rememberedShiftX, 3)));
    log.info(QStringLiteral("shift X now %1 (was %2)").arg(fixed(scene.shiftX, 3), fixed(rememberedShiftX, 3)));
    d = largestPlotOffset(scene, plots, plotsPath);
    // The shift must really have moved, or the test would prove nothing. The offset is computed
    // with the new shift: going from -500000 to -500200 with vertices left as they were would show
    // 200 m.
    log.record(std::abs(scene.shiftX - rememberedShiftX) > 0.5 && d >= 0.0 && d < 0.01,
               QStringLiteral("after the new shift the plot layer is still on the plots (largest offset %1 m)")
                   .arg(fixed(d, 4)));
    if (withBuffer) {
        d = largestPlotOffset(scene, plots, buffer);
        log.record(d >= 0.0 && d < 0.05,
                   QStringLiteral("after the new shift the buffer is still on the plots (largest offset %1 m)")
                       .arg(fixed(d, 4)));
    }
    boxes.stop();
    // A verdict that cannot be written fails the check.
    return log.write() && log.passed();
}

} // namespace tarvik
