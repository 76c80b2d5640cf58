/*
 * Drives the main window's spin and flight-path tools without a user, through synthetic mouse
 * events, button clicks and menu actions, and judges them by camera state, rendered pixels and the
 * files they write. Free helpers compare images and write fixture shapefiles, a frame watcher
 * measures speeds, and one run object carries the window, the result log and values passed from
 * step to step. The order of the steps matters: the cloud gives the extent and scale, the spin
 * window serves the forest steps, and the drawn path feeds the preview, the flight export and the
 * panel drags. Failed steps are logged and the run goes on, except where the rest would have
 * nothing to work on. Menus and dialogs that block inside a click are answered by timers started
 * beforehand.
 */
#include "selfcheck/animation_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPointingDevice>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "animation/flight_path_commands.h"
#include "animation/frame_export.h"
#include "canopy/tree_attributes.h"
#include "flight/flight_path_state.h"
#include "project/open_point_clouds.h"
#include "runtime/gdal_registration.h"
#include "runtime/log.h"
#include "scene/forest_model_import.h"
#include "scene/layer_records.h"
#include "scene/layer_sources.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "view3d/point_cloud_view.h"
#include "views/flight_profile_widget.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

// Takes a pixel near the top left corner as the background and samples every second pixel in both
// directions, so each hit stands for four pixels. For a 1000 x 800 image that is 200000 samples;
// 50000 hits give 50000 * 4 / 800000 = 0.25.
double tarvikAnimDrawnFraction(const QImage& source)
{
    // An empty image, which framebuffer() returns without a 3D view, counts as nothing drawn, so a
    // test for a minimum fraction fails instead of reading pixels that do not exist.
    if (source.isNull())
        return 0.0;
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    // The clamp keeps the reference pixel inside images narrower or lower than three pixels.
    const QRgb reference = image.pixel(std::min(2, image.width() - 1), std::min(2, image.height() - 1));
    long long drawn = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            const QRgb c = image.pixel(x, y);
            // The comparison result is added as 0 or 1. The three channel differences are summed
            // first: a shift of 10, 10, 10 gives 30 and still counts as background, 20, 15, 10
            // gives 45 and counts as drawn.
            drawn += std::abs(qRed(c) - qRed(reference)) + std::abs(qGreen(c) - qGreen(reference)) +
                         std::abs(qBlue(c) - qBlue(reference)) >
                     40;
        }
    return static_cast<double>(drawn) * 4.0 / (static_cast<double>(image.width()) * image.height());
}

// Returns the number of differing samples, not scaled up to pixels: with step 3 a 300 x 300 image
// can give at most 10000. Images of different size, an empty image or a step below 1 give 0, which
// callers asking for a minimum change read as a failure.
long long tarvikAnimChangedSamples(const QImage& first, const QImage& second, int step)
{
    if (first.size() != second.size() || first.isNull() || step <= 0)
        return 0;
    // One common format without transparency makes the pixel values directly comparable, whatever
    // format the two grabs came in.
    const QImage a = first.convertToFormat(QImage::Format_RGB32);
    const QImage b = second.convertToFormat(QImage::Format_RGB32);
    long long changed = 0;
    for (int y = 0; y < a.height(); y += step)
        for (int x = 0; x < a.width(); x += step)
            changed += a.pixel(x, y) != b.pixel(x, y);
    return changed;
}

// A folder that does not exist counts as 0 frames, so an export that made no frames folder needs
// no separate test. The list is left unsorted because just its size is used.
int tarvikAnimCountFrameFiles(const QString& folder)
{
    const QDir dir(folder);
    if (!dir.exists())
        return 0;
    return static_cast<int>(
        dir.entryList({QStringLiteral("frame_*.png")}, QDir::Files | QDir::Hidden, QDir::Unsorted).size());
}

// Looks along one vertical strip, from 14 above to 14 below (x, y), and is content with a single
// pixel of the line's blue. Positions are in widget units and `ratio` turns them into pixels of
// the grabbed picture: at ratio 2, x = 100, y = 50 and r = -14 read pixel (200, 72).
bool tarvikAnimHasCameraLine(const QImage& image, double ratio, double x, double y)
{
    for (int r = -14; r <= 14; ++r) {
        const int px = static_cast<int>(ratio * x);
        const int py = static_cast<int>(ratio * (y + r));
        // Near the picture's edge part of the strip lies outside; those positions are skipped and
        // the rest still decides.
        if (!image.valid(px, py))
            continue;
        const QColor c = image.pixelColor(px, py);
        if (c.blue() > 180 && c.red() < 90 && c.green() > 90 && c.green() < 160)
            return true;
    }
    return false;
}

// Maps fractions of the extent to a scene position, with the low x and y in e[0] and e[1] and the
// high ones in e[3] and e[4]. With e[0] = 10 and e[3] = 110, fx = 0.15 gives x = 25.
QPointF tarvikAnimExtentPoint(const std::array<double, 6>& e, double fx, double fy)
{
    return QPointF(e[0] + (e[3] - e[0]) * fx, e[1] + (e[4] - e[1]) * fy);
}

// Builds a small cone as OBJ text: the apex is vertex 1 at height 1, and vertices 2 to 11 form a
// ring of radius 0.35 at height 0.25. The base stays open.
QString tarvikAnimTreeModelText()
{
    QString text;
    QTextStream out(&text);
    out << "v 0 0 1\n";
    for (int k = 0; k < 10; ++k) {
        const double a = k * 6.28318530717958 / 10;
        out << "v " << 0.35 * std::cos(a) << " " << 0.35 * std::sin(a) << " 0.25\n";
    }
    // OBJ indices start at 1, hence the offset of 2 to the first ring vertex. The modulo closes
    // the ring: m = 0 writes "f 1 2 3" and m = 9 writes "f 1 11 2".
    for (int m = 0; m < 10; ++m)
        out << "f 1 " << (m + 2) << " " << ((m + 1) % 10 + 2) << "\n";
    out.flush();
    return text;
}

// Writes one feature per entry of `geometries`: the whole entry as a line, or its first point when
// `lines` is false. `attributes` is matched by index, and the table's columns come from its first
// entry alone, so a name that appears just in a later entry gets no column. True when all features
// were written; an empty or unreadable `crsText` gives a layer without a coordinate system, not a
// failure.
bool tarvikAnimWriteShapefile(const QString& path, bool lines, const std::vector<std::vector<QPointF>>& geometries,
                              const std::vector<std::vector<std::pair<QString, double>>>& attributes,
                              const QString& crsText)
{
    // The driver lookup by name below finds nothing until GDAL's drivers are registered.
    ensure_gdal_registered();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    if (!driver)
        return false;
    const QByteArray file = QFile::encodeName(path);
    // A shapefile is several files side by side; deleting through the driver removes the
    // companions with the .shp, so the new dataset does not meet leftovers of an earlier run.
    if (QFileInfo::exists(path))
        driver->Delete(file.constData());
    GDALDataset* dataset = driver->Create(file.constData(), 0, 0, 0, GDT_Unknown, nullptr);
    if (!dataset)
        return false;
    OGRSpatialReference crs;
    // Keeps x (easting or longitude) first even for coordinate systems whose definition puts
    // latitude first, matching the x, y order of the points written below.
    crs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // The limitations list keeps GDAL from taking the text for a file name or a web address to
    // read from; it has to be a definition in itself.
    const bool withCrs = !crsText.isEmpty() && crs.SetFromUserInput(crsText.toUtf8().constData(),
                                                                      OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) ==
                                                     OGRERR_NONE;
    OGRLayer* layer = dataset->CreateLayer(QFileInfo(path).completeBaseName().toUtf8().constData(),
                                           withCrs ? &crs : nullptr, lines ? wkbLineString : wkbPoint, nullptr);
    if (!layer) {
        GDALClose(dataset);
        return false;
    }
    // The columns must exist before the first feature is created from the layer's definition.
    // Names have to fit the 10 characters a .dbf column allows, as height_m, order and cam_h do.
    // Three decimals are kept, so a height of 45 is stored as 45.000.
    if (!attributes.empty())
        for (const auto& [name, value] : attributes.front()) {
            (void)value;
            OGRFieldDefn field(name.toUtf8().constData(), OFTReal);
            field.SetWidth(12);
            field.SetPrecision(3);
            layer->CreateField(&field);
        }
    bool written = true;
    for (std::size_t i = 0; i < geometries.size(); ++i) {
        OGRFeature* feature = OGRFeature::CreateFeature(layer->GetLayerDefn());
        if (lines) {
            OGRLineString line;
            for (const QPointF& p : geometries[i])
                line.addPoint(p.x(), p.y());
            // SetGeometry stores a copy, so the local line may go out of scope; the same holds for
            // the point below.
            feature->SetGeometry(&line);
        } else if (!geometries[i].empty()) {
            OGRPoint point(geometries[i].front().x(), geometries[i].front().y());
            feature->SetGeometry(&point);
        }
        if (i < attributes.size())
            for (const auto& [name, value] : attributes[i])
                feature->SetField(name.toUtf8().constData(), value);
        // CreateFeature stands on the left of && so that it still runs after an earlier failure,
        // while `written` stays false once a feature has failed.
        written = layer->CreateFeature(feature) == OGRERR_NONE && written;
        OGRFeature::DestroyFeature(feature);
    }
    // Closing writes out what GDAL still buffers and frees the dataset. It has to happen before
    // the caller loads the file.
    GDALClose(dataset);
    return written;
}

namespace {

// Plain decimals without an exponent, for the log texts: fixed(12.345, 1) gives "12.3".
QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

// A value the program sets at its own frames (a spin's yaw, the flight
// camera's place), seen as each frame sets it: an application-wide event
// filter reads it at every event, so a change is seen at the event that
// follows the frame's timer (the repaint it asks for comes after), not when
// a slow repaint under the machine's load lets a wait end. A speed is then
// judged between the first and the last change seen, over the time between
// them, not over the time a wait was asked to take.
class FrameWatch : public QObject {
public:
    // `gap` (ms): changes further apart than this do not count as one run of
    // frames (an angle read that seldom cannot tell a turn from its reverse).
    explicit FrameWatch(std::function<double()> read, double gap = 1e300)
        : read_(std::move(read)), last_(read_()), gap_(gap)
    {
        // The clock runs before the filter is installed, because the filter reads it as soon as
        // the first changed value is seen.
        clock_.start();
        qApp->installEventFilter(this);
    }
    // Takes the filter off before the members are destroyed; until then each event in the
    // application still calls read_ and may append to changes_.
    ~FrameWatch() override { qApp->removeEventFilter(this); }
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;

    // Pumps events until the latest run of changes spans `span` ms, or `most` ms passed.
    void watch(double span, double most)
    {
        // `this->` is needed because the parameter hides the method of the same name. `most`
        // counts from the construction of the watch, not from this call, so a second call on the
        // same object has less time left.
        while (this->span() < span && static_cast<double>(clock_.elapsed()) < most)
            tarvikCheckPumpEvents(10);
    }
    // The time from the first to the last change of the latest run (ms).
    double span() const { return changes_.empty() ? 0.0 : changes_.back().first - changes_[first()].first; }
    // The value's change over the latest run (each step wrapped by `period`
    // when it is an angle).
    double moved(double period = 0.0) const
    {
        double sum = 0.0;
        // The first change of the run is the starting value, so movement before it is not counted.
        // That matches span(), which starts its time at the same change; dividing the two gives a
        // true speed. With fewer than two changes the sum is 0.
        for (std::size_t i = first() + 1; i < changes_.size(); ++i) {
            const double d = changes_[i].second - changes_[i - 1].second;
            // The remainder takes the short way round: a yaw going from 170 to -170 differs by
            // -340, which becomes +20 with a period of 360. This holds as long as a single step
            // stays below half a period.
            sum += period > 0.0 ? std::remainder(d, period) : d;
        }
        return sum;
    }

    // Called for each event of the application's objects on this thread, so read_ has to be cheap
    // and must not pump events itself. An unchanged value adds no entry, and the event is passed
    // on, not swallowed.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const double x = read_();
        if (x != last_) {
            last_ = x;
            changes_.emplace_back(static_cast<double>(clock_.nsecsElapsed()) / 1e6, x);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // The first change of the latest run whose changes are at most `gap_` apart.
    std::size_t first() const
    {
        // Walks back from the newest change while the neighbours are close enough. With changes at
        // 0, 40, 5000 and 5040 ms and a gap of 3000 the run starts at index 2. An empty list gives
        // 0, and the callers check the size before they read an entry.
        std::size_t i = changes_.empty() ? 0 : changes_.size() - 1;
        while (i > 0 && changes_[i].first - changes_[i - 1].first <= gap_)
            --i;
        return i;
    }

    // Must stay declared before last_, since members are initialised in this order and last_ gets
    // its first value by calling read_.
    std::function<double()> read_;
    double last_;
    double gap_;
    QElapsedTimer clock_;
    // Holds the new value at each change; the value at construction is kept in last_ alone and is
    // no entry here.
    std::vector<std::pair<double, double>> changes_; // (ms, value)
};

// sendEvent delivers at once, so the widget's handler has finished when this returns and the event
// can live on the stack. `button` is the one that caused the event, `buttons` those held down
// after it. A null widget is ignored, which lets the steps run on without a map or view and fail
// at their own test.
void sendMouse(QWidget* widget, QEvent::Type kind, const QPointF& position, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    if (!widget)
        return;
    QMouseEvent event(kind, position, widget->mapToGlobal(position), button, buttons, Qt::NoModifier,
                      QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(widget, &event);
}

void press(QWidget* widget, const QPointF& p)
{
    sendMouse(widget, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
}
// Once the button is up it no longer belongs to the held buttons, hence NoButton as the last
// argument.
void release(QWidget* widget, const QPointF& p)
{
    sendMouse(widget, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
}
// No button caused the move, but the left one is held; this is what makes it a drag. A plain hover
// is sent through sendMouse with NoButton for both.
void moveHeld(QWidget* widget, const QPointF& p)
{
    sendMouse(widget, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton);
}

// Compares the whole text, dots included, and triggers the action without opening the menu. False
// when the button, its menu or the entry is not there, which the callers record as the verdict of
// the step.
bool triggerMenuItem(QToolButton* button, const QString& text)
{
    if (!button || !button->menu())
        return false;
    for (QAction* action : button->menu()->actions())
        if (action->text() == text) {
            action->trigger();
            return true;
        }
    return false;
}

// Null when the parent is null, or when no child has both this name and this type, so callers can
// test the result in one `if`.
template <typename T>
T* childNamed(QWidget* parent, const QString& name)
{
    return parent ? parent->findChild<T*>(name) : nullptr;
}

// A button that is not found is passed over without a log entry; the failure then shows in
// whatever the step measures next. Slots connected directly have run when click() returns,
// including a menu or dialog that blocks inside them.
void clickNamed(QWidget* parent, const QString& name)
{
    if (auto* button = childNamed<QAbstractButton>(parent, name))
        button->click();
}

// Copy of the scene settings that forestSteps() overwrites, taken before its first change and
// written back at its end. `mode` keeps forestRenderingFamily.
struct ForestState {
    std::vector<TarvikTreeAttribute> trees;
    bool visible = false;
    std::int32_t mode = 0;
};

// One pass over the window, which it borrows and which must outlive it. The steps share the log,
// the scale and the guarded widget pointers, so they are meant to be called from run(), which
// fills these first.
class AnimationRun {
public:
    AnimationRun(TarvikMainWindow& window, const QString& folder)
        : window_(window), folder_(folder), log_(folder, QStringLiteral("animation_check.txt"))
    {
    }

    bool run(const QString& cloud);

private:
    // Dereferences without a test: the window must have a scene model. The 3D view, in contrast,
    // may be null, and the methods here check it.
    QtSceneModel& scene() const { return *window_.sceneModel; }
    TarvikPointCloudView* view() const { return window_.cloudView; }
    QString file(const QString& name) const { return QDir(folder_).filePath(name); }

    void record(bool ok, const QString& text) { log_.record(ok, text); }
    // The verdict as written; a result file that cannot be written fails it.
    bool finish() { return log_.write() && log_.passed(); }

    // Pictures are for a person to look at. Whether saving worked is not recorded and does not
    // change the verdict.
    void widgetShot(QWidget* widget, const QString& name) const
    {
        if (widget)
            widget->grab().save(file(name));
    }
    // The whole window with the 3D view's own rendering painted in.
    void windowShot(const QString& name) const
    {
        QImage image = window_.grab().toImage();
        if (TarvikPointCloudView* v = view(); v && v->isVisible()) {
            const QImage frame = v->grabFramebuffer();
            // The painter lives just inside this block, so it has let go of the image before the
            // image is saved.
            QPainter painter(&image);
            painter.drawImage(v->mapTo(&window_, QPoint(0, 0)), frame);
        }
        image.save(file(name));
    }

    QImage framebuffer() const { return view() ? view()->grabFramebuffer() : QImage(); }
    double yaw() const { return view() ? view()->cameraState().yaw : 0.0; }
    bool flyCameraOn() const { return view() && view()->camera.flyCamera; }
    std::array<double, 6> extent() const { return scene().extent; }
    // Borrowed from the window's flight path and null while there is no profile. Fetch it again
    // after events were pumped or the path was edited, and do not keep the pointer across such a
    // step.
    const FlightPathProfile* profile() const { return window_.flightPath.profile.get(); }

    // The turn of about a second of spin between the first and the last
    // frame seen, and the time between them (s).
    struct SpinTurn {
        // Both stay 0 when no frame was seen; run() then takes the speed as 0, which fails the
        // speed test without a division by zero.
        double angle = 0.0, seconds = 0.0;
    };
    SpinTurn spinOnce(int direction);
    long long forestPixels(bool moving);
    std::pair<double, double> nearestPathSample(const Vec3& eye) const;
    bool writeTestVector(const QString& path, bool lines, const std::vector<std::vector<QPointF>>& geometries,
                         const std::vector<std::vector<std::pair<QString, double>>>& attributes);
    bool useLayerAsPath(const QString& path, const QString& shotName);
    void answerFieldsDialog(QTimer& timer, const QString& shotName);
    void shootMenu(QToolButton* button);
    bool compareProfile(const QString& label);
    void spinFrames(const CameraView& start, int i, int n);
    void flightFrames(int i, int n);
    void placeForestModels();
    bool forestSteps(const std::array<double, 6>& e);
    void drag(QWidget* panel, const QPointF& from, int steps, const std::function<QPointF(int)>& at, const QPointF& end,
              int settle);

    TarvikMainWindow& window_;
    QString folder_;
    CheckResultLog log_;
    // Scene units per metre. Sizes in metres are multiplied by it on the way into the scene, and
    // scene lengths are divided by it before they are logged or compared with limits in metres.
    double scale_ = 1.0;
    QPointer<QToolButton> animationButton_;
    QPointer<QTabWidget> flightTabs_;
    // The choices the field dialog proposed, such as "height=height_m", noted by
    // answerFieldsDialog() before it accepts them and read by run() after useLayerAsPath().
    QString fieldsText_;
};

// Runs the spin for about one second of seen frames, with `direction` as the index in the
// direction box, and stops it again. The sign of the angle tells the direction; its size divided
// by the seconds gives the speed.
AnimationRun::SpinTurn AnimationRun::spinOnce(int direction)
{
    QDialog* spin = window_.spinDialog;
    if (auto* box = childNamed<QComboBox>(spin, QStringLiteral("SpinDirection")))
        box->setCurrentIndex(direction);
    SpinTurn t;
    {
        // At 8 s a turn, frames 3 s apart still tell the turn's direction.
        FrameWatch frames([this] { return yaw(); }, 3000.0);
        // Started after the watch is in place, so that the first frames are already seen. The
        // second of frames has to be reached within 20 s; otherwise the turn is judged on what was
        // seen.
        clickNamed(spin, QStringLiteral("SpinStart"));
        frames.watch(1000.0, 20000.0);
        // Even a step of 3 s turns 3 * 45 = 135 degrees, below the 180 at which wrapping would
        // reverse its sign.
        t.angle = frames.moved(360.0);
        t.seconds = frames.span() / 1000.0;
    }
    clickNamed(window_.spinDialog, QStringLiteral("SpinStop"));
    return t;
}

// Counts the forest's pixels as the difference between a picture with it and one without it, under
// the same camera. No events are pumped between the two grabs, so a running spin cannot turn the
// view in between and add differences of its own. The forest is left visible whatever it was
// before; forestSteps() restores the saved setting.
long long AnimationRun::forestPixels(bool moving)
{
    TarvikPointCloudView* v = view();
    if (!v)
        return 0;
    const CameraView c = v->cameraState();
    scene().virtualForestVisible = true;
    v->setCameraState(c, moving);
    const QImage with = v->grabFramebuffer();
    scene().virtualForestVisible = false;
    v->setCameraState(c, moving);
    const QImage without = v->grabFramebuffer();
    scene().virtualForestVisible = true;
    v->setCameraState(c, moving);
    return tarvikAnimChangedSamples(with, without, 2);
}

std::pair<double, double> AnimationRun::nearestPathSample(const Vec3& eye) const
{
    double best = 1e300, along = 0.0;
    if (const FlightPathProfile* p = profile())
        for (std::size_t i = 0; i < p->sampleX.size() && i < p->sampleY.size(); ++i) {
            const double d = std::hypot(p->sampleX[i] - eye[0], p->sampleY[i] - eye[1]);
            if (d < best) {
                best = d;
                along = static_cast<double>(i) * p->sampleStep;
            }
        }
    return {along, best};
}

bool AnimationRun::writeTestVector(const QString& path, bool lines, const std::vector<std::vector<QPointF>>& geometries,
                                   const std::vector<std::vector<std::pair<QString, double>>>& attributes)
{
    // Project coordinates: the inverse of how imported vectors enter the local frame.
    std::vector<std::vector<QPointF>> projected = geometries;
    const QtSceneModel& s = scene();
    // Undoes scale and shift: with scale 2 and shiftX -500000, a scene x of 50 is written as 50 /
    // 2 + 500000 = 500025. Without a valid offset the scene coordinates are written as they are.
    // `geometries` itself stays unchanged for the caller's comparison.
    if (s.worldOffsetValid)
        for (auto& feature : projected)
            for (QPointF& p : feature)
                p = QPointF(p.x() / scale_ - s.shiftX, p.y() / scale_ - s.shiftY);
    return tarvikAnimWriteShapefile(path, lines, projected, attributes, window_.projectCrsText());
}

// Called again and again by a timer, which also fires inside the dialog's own event loop. It does
// nothing until the dialog is visible, then notes the proposed fields, takes a picture and presses
// OK with the proposals untouched.
void AnimationRun::answerFieldsDialog(QTimer& timer, const QString& shotName)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() != QLatin1String("FlightPathFieldsDialog") || !widget->isVisible())
            continue;
        // Stopped first, because the OK click can run a good deal of code, and a further tick
        // during it would answer the same dialog again.
        timer.stop();
        QStringList parts;
        if (auto* height = childNamed<QComboBox>(widget, QStringLiteral("FlightPathHeightField")))
            parts << QStringLiteral("height=") + height->currentText();
        if (auto* order = childNamed<QComboBox>(widget, QStringLiteral("FlightPathOrderField")))
            parts << QStringLiteral("order=") + order->currentText();
        fieldsText_ = parts.join(QStringLiteral(", "));
        widget->grab().save(file(shotName));
        if (auto* box = widget->findChild<QDialogButtonBox*>())
            if (QPushButton* ok = box->button(QDialogButtonBox::Ok))
                ok->click();
        return;
    }
}

// Adds the file as a layer and picks it from the flight window's menu. True means that the layer
// was listed and chosen; whether it became the path has to be tested by the caller afterwards.
bool AnimationRun::useLayerAsPath(const QString& path, const QString& shotName)
{
    if (!window_.addVectorLayer(path, false) || scene().vectors.empty())
        return false;
    // The menu entry is matched by the name the scene gave the layer just added, which is the last
    // in the list.
    const QString name = scene().vectors.back().name;
    if (flightTabs_)
        flightTabs_->setCurrentIndex(1);
    tarvikCheckPumpEvents(100);
    QTimer answer;
    answer.setInterval(100);
    // Must be running before the menu is opened: the dialog may come up while the click below has
    // not yet returned, and from then on just timers get a turn.
    QObject::connect(&answer, &QTimer::timeout, &window_, [this, &answer, shotName] { answerFieldsDialog(answer, shotName); });
    answer.start();
    // The menu runs its own event loop inside the click until an action is
    // chosen or it closes. The layer is chosen from it once it is shown and
    // holds its entries, however long the machine's load makes that take
    // (a fixed wait read the popup before it was there). A menu that closed
    // before anything was chosen is opened again, and the log says so.
    bool picked = false;
    // Kept apart from `picked`: a menu that was read but did not list the layer gives seen = true
    // and picked = false. It is then not opened again, and the result is false.
    bool seen = false;
    QTimer pick;
    pick.setInterval(20);
    QObject::connect(&pick, &QTimer::timeout, &window_, [&pick, &picked, &seen, name] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible() || menu->actions().isEmpty())
            return;
        // Stopped before the action is triggered, so that no second tick can choose from the menu
        // while the action's slot is still running.
        pick.stop();
        seen = true;
        for (QAction* action : menu->actions())
            if (action->text() == name) {
                picked = true;
                action->trigger();
                break;
            }
        // Closed even when no entry matched, since the click that opened the menu does not return
        // while it is open.
        menu->close();
    });
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
        if (attempt > 0)
            log_.detail(QStringLiteral("      the Use line layer... menu closed before it could be read; opened again"));
        pick.start();
        clickNamed(window_.flightDialog, QStringLiteral("FlightPathImport"));
        pick.stop();
    }
    tarvikCheckPumpEvents(300);
    answer.stop();
    return picked;
}

// Runs from a timer while showMenu() is blocked in the menu's event loop. Closing the menu at the
// end is what lets showMenu() return and the run go on.
void AnimationRun::shootMenu(QToolButton* button)
{
    windowShot(QStringLiteral("anim_0_menu.png"));
    if (button && button->menu()) {
        widgetShot(button->menu(), QStringLiteral("anim_0_menu_popup.png"));
        button->menu()->close();
    }
}

// For each waypoint, compares the height drawn in the panel and the height of the flight camera
// with one computed here from the profile. Logs a line per point and records one verdict for the
// worst of them. Without a panel or a profile it returns false and records nothing.
bool AnimationRun::compareProfile(const QString& label)
{
    FlightProfileWidget* panel = window_.flightProfileWidget;
    if (!panel || !profile())
        return false;
    tarvikCheckPumpEvents(150);
    // Read after the pumping above, since handled events may have replaced the profile tested
    // before.
    const FlightPathProfile* p = profile();
    const FlightPathState& path = window_.flightPath;
    const double unit = p->unitsPerMetre;
    double worstMetres = 0.0, worstPixels = 0.0;
    for (std::size_t i = 0; i < path.waypoints.size(); ++i) {
        const double d = i < p->waypointDistance.size() ? p->waypointDistance[i] : 0.0;
        const double h = i < path.heights.size() ? path.heights[i] : 0.0;
        const QPointF at = panel->waypointPoint(static_cast<int>(i));
        const double panelValue = panel->valueAtY(at.y());
        // Metres covered by one pixel of the panel's height axis, used to state an error in
        // pixels: at 0.2 m a pixel, an error of 0.25 m is 1.25 px.
        const double perPixel = std::abs(panel->valueAtY(at.y()) - panel->valueAtY(at.y() + 1.0));
        // The camera flies at the smoothed ground plus the point's height, but at least 1 m above
        // the unsmoothed ground. With one unit a metre, terrain 102 and smoothed terrain 100, a
        // height of 15 gives max(103, 115) = 115 and a height of 2 gives max(103, 102) = 103. The
        // elevation offset is added in metres, after the division.
        const double wanted = std::max(p->valueAt(p->terrain, d) + unit, p->valueAt(p->terrainSmooth, d) + h * unit) /
                                  unit +
                              panel->elevationOffset;
        double cameraValue = 0.0;
        FlightCamera camera;
        if (path.cameraAt(d, camera) && view()) {
            view()->setFlyCamera({camera.eye.x, camera.eye.y, camera.eye.z},
                                 {camera.target.x, camera.target.y, camera.target.z}, false);
            // Read back from the view, not from `camera`, so that the comparison covers what the
            // view really took over.
            cameraValue = view()->camera.flyEye[2] / unit + panel->elevationOffset;
        }
        worstMetres = std::max({worstMetres, std::abs(panelValue - wanted), std::abs(cameraValue - wanted)});
        worstPixels = std::max(worstPixels, std::abs(panelValue - wanted) / std::max(perPixel, 1e-9));
        log_.detail(QStringLiteral("      point %1: %2 m above the ground, panel %3 m, camera %4 m, wanted %5 m")
                        .arg(i + 1)
                        .arg(fixed(h, 1), fixed(panelValue, 1), fixed(cameraValue, 1), fixed(wanted, 1)));
    }
    // The loop left the view in the flight camera; later steps expect the orbit view.
    if (view())
        view()->endFlyCamera();
    // The panel must be within 1.5 px. In metres, panel and camera are allowed two pixels' worth
    // but at least 1 m: at 0.8 m a pixel the limit is 1.6 m, at 0.2 m a pixel it is 1 m.
    record(worstPixels <= 1.5 &&
               worstMetres < std::max(2.0 * std::abs(panel->valueAtY(0.0) - panel->valueAtY(1.0)), 1.0),
           QStringLiteral("%1: the panel and the flight camera put each point at the ground plus its height (largest "
                          "difference %2 m, %3 px)")
               .arg(label, fixed(worstMetres, 2), fixed(worstPixels, 1)));
    return true;
}

// Each frame is computed from the starting view, not from the frame before, so rounding does not
// add up. With n = 12 a frame turns 30 degrees and the last one, i = 11, ends one step short of
// the start, so a loop does not show the same view twice. A yaw of -170 less 30 wraps to 160.
void AnimationRun::spinFrames(const CameraView& start, int i, int n)
{
    if (!view())
        return;
    CameraView frame = start;
    frame.yaw = std::remainder(start.yaw - i * 360.0 / n, 360.0);
    view()->setCameraState(frame, false);
}

// Divides by n - 1 so that the first frame is at the start and the last at the very end of the
// path: with 10 frames over a length of 90, frame 1 is at 10 and frame 9 at 90. The lower limit of
// 1 covers an export of a single frame.
void AnimationRun::flightFrames(int i, int n)
{
    const FlightPathProfile* p = profile();
    if (!p || !view())
        return;
    FlightCamera camera;
    if (window_.flightPath.cameraAt(i * p->pathLength / std::max(n - 1, 1), camera))
        view()->setFlyCamera({camera.eye.x, camera.eye.y, camera.eye.z},
                             {camera.target.x, camera.target.y, camera.target.z}, false);
}

// A whole drag with the left button. `at` is called with 1 to `steps` and gives the pointer's
// place for each move; `end` should equal the last of them, or the release itself moves the
// pointer. `settle` is the time in ms for the panel's updates afterwards.
void AnimationRun::drag(QWidget* panel, const QPointF& from, int steps, const std::function<QPointF(int)>& at,
                        const QPointF& end, int settle)
{
    press(panel, from);
    for (int j = 1; j <= steps; ++j) {
        moveHeld(panel, at(j));
        tarvikCheckPumpEvents(15);
    }
    release(panel, end);
    tarvikCheckPumpEvents(settle);
}

// Puts the loaded tree models at the scene's trees. The ground callback returns whether a ground
// height was found together with the height, and holds a plain pointer to the scene model, which
// must stay alive while the options are in use.
void AnimationRun::placeForestModels()
{
    QtSceneModel* model = window_.sceneModel.get();
    ForestPlacementOptions options;
    options.groundElevation = [model](double x, double y) {
        double z = 0.0;
        const bool found = model->groundElevationAt(x, y, z);
        return std::make_pair(found, z);
    };
    model->forestScene.placeTrees(model->trees, model->dtm, model->heightAboveGroundCloud, options);
}

// The steps of the spinning forest, simple trees and then tree models; the
// tree list and the forest's display are restored afterwards.
bool AnimationRun::forestSteps(const std::array<double, 6>& e)
{
    QtSceneModel& s = scene();
    // Copied before the tree list is cleared. The lines from here to the restoring at the end must
    // not return early, or the test forest would stay in the scene.
    const ForestState saved{s.trees, s.virtualForestVisible, s.forestRenderingFamily};
    s.trees.clear();
    for (int k = 0; k < 30; ++k)
        for (int l = 0; l < 30; ++l) {
            TarvikTreeAttribute tree;
            // Ids run from 1 to 900 without a gap, so 0 is not used. The half step places each
            // tree in the middle of its grid cell: none stands on the edge of the extent.
            tree.tree_id = static_cast<std::uint32_t>(30 * k + l + 1);
            tree.x = static_cast<float>(e[0] + (k + 0.5) * (e[3] - e[0]) / 30.0);
            tree.y = static_cast<float>(e[1] + (l + 0.5) * (e[4] - e[1]) / 30.0);
            tree.HMAX = static_cast<float>(45.0 * scale_);
            tree.CRAD = static_cast<float>(12.0 * scale_);
            tree.CBH = static_cast<float>(10.0 * scale_);
            s.trees.push_back(tree);
        }
    s.forestRenderingFamily = 0;
    s.virtualForestVisible = true;
    window_.refreshViews(0);
    window_.refreshLayerTree();
    window_.show3DView(false);
    tarvikCheckPumpEvents(800);

    // Gives the forest's pixel count at rest, during the spin and after it. The middle count is
    // taken before Stop is pressed, and the wait after Stop lets the view settle before the last
    // one.
    const auto spinMeasure = [this](const QString& spinningShot, const QString& afterShot) {
        std::array<long long, 3> counts{};
        counts[0] = forestPixels(false);
        clickNamed(window_.spinDialog, QStringLiteral("SpinStart"));
        tarvikCheckPumpEvents(900);
        windowShot(spinningShot);
        counts[1] = forestPixels(true);
        clickNamed(window_.spinDialog, QStringLiteral("SpinStop"));
        tarvikCheckPumpEvents(600);
        counts[2] = forestPixels(false);
        windowShot(afterShot);
        return counts;
    };
    // The spin turns the camera, so the counts come from different views and cannot be equal. At
    // 1000 pixels at rest, both others must exceed 600; the floor of 200 keeps a forest that was
    // hardly drawn at all from passing.
    const auto stays = [](const std::array<long long, 3>& c) {
        return c[0] > 200 && c[1] > 0.6 * c[0] && c[2] > 0.6 * c[0];
    };
    if (auto* centre = childNamed<QComboBox>(window_.spinDialog, QStringLiteral("SpinCentre")))
        centre->setCurrentIndex(0);
    const auto simple = spinMeasure(QStringLiteral("spin_forest_spinning.png"), QStringLiteral("spin_forest_after.png"));
    record(stays(simple), QStringLiteral("the simple virtual forest stays in the scene while it spins: %1 of its pixels "
                                         "still, %2 spinning, %3 after")
                              .arg(simple[0])
                              .arg(simple[1])
                              .arg(simple[2]));

    const QString objPath = file(QStringLiteral("spin_tree.obj"));
    {
        // The inner block closes the file, and so writes it out, before the import reads it.
        QFile obj(objPath);
        if (obj.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            obj.write(tarvikAnimTreeModelText().toUtf8());
    }
    ForestModelAsset asset;
    QString error;
    // A model that does not load is recorded as a failure, but the method goes on to the restoring
    // below.
    if (!tarvikImportModelAsset(objPath, asset, error)) {
        record(false, QStringLiteral("the test tree model loads: ") + error);
    } else {
        s.forestScene.clear();
        s.forestScene.addModel(std::move(asset));
        placeForestModels();
        // Switches from the simple trees (0) to the placed models, after the placements exist and
        // before the views are refreshed.
        s.forestRenderingFamily = 2;
        window_.refreshViews(0);
        window_.refreshLayerTree();
        tarvikCheckPumpEvents(800);
        const auto models =
            spinMeasure(QStringLiteral("spin_models_spinning.png"), QStringLiteral("spin_models_after.png"));
        record(stays(models), QStringLiteral("the virtual forest of tree models stays in the scene while it spins: %1 "
                                             "of its pixels still, %2 spinning, %3 after (%4 models)")
                                  .arg(models[0])
                                  .arg(models[1])
                                  .arg(models[2])
                                  .arg(static_cast<qulonglong>(s.forestScene.placements.size())));
        s.forestScene.clearPlacements();
        s.forestScene.clear();
    }
    s.trees = saved.trees;
    s.virtualForestVisible = saved.visible;
    s.forestRenderingFamily = saved.mode;
    window_.refreshViews(0);
    window_.refreshLayerTree();
    tarvikCheckPumpEvents(200);
    // The Spin window is finished with after these steps; run() opens the flight window next.
    if (window_.spinDialog)
        window_.spinDialog->close();
    tarvikCheckPumpEvents(200);
    return true;
}

// Carries out the steps in order and returns the verdict of the log. It ends early, through
// finish() so that the result file is still written, when the cloud, the Spin window, the flight
// window or the path's profile is not there. Other failures are recorded and the run goes on.
bool AnimationRun::run(const QString& cloud)
{
    // Set-up.
    QDir().mkpath(folder_);
    window_.projectFolderPath = folder_;
    window_.resize(1500, 950);
    window_.show();
    tarvikCheckPumpEvents(200);
    if (!tarvikOpenPointCloudPaths(window_, {cloud}, QFileInfo(cloud).fileName(), true)) {
        record(false, QStringLiteral("the point cloud opens"));
        return finish();
    }
    tarvikCheckPumpEvents(1500);
    // The lower limit keeps the many divisions by the scale defined even when the scene reports 0.
    scale_ = std::max(1e-6, scene().scale);

    // The Animation button and its menu.
    animationButton_ = window_.findChild<QToolButton*>(QStringLiteral("animationDropdown"));
    QStringList texts;
    if (animationButton_ && animationButton_->menu())
        for (QAction* action : animationButton_->menu()->actions())
            if (!action->isSeparator())
                texts << action->text();
    record(texts.contains(QStringLiteral("Flight Through...")) && texts.contains(QStringLiteral("Spin...")),
           QStringLiteral("Quick Access has an Animation button with: ") + texts.join(QStringLiteral(", ")));
    if (animationButton_ && animationButton_->menu()) {
        QPointer<QToolButton> button = animationButton_;
        // Scheduled before showMenu(), which blocks until the menu is closed; shootMenu() does
        // that after the pictures. The guarded pointer becomes null if the button is deleted in
        // the meantime.
        QTimer::singleShot(400, &window_, [this, button] { shootMenu(button); });
        animationButton_->showMenu();
        tarvikCheckPumpEvents(200);
    }
    window_.show3DView(false);
    tarvikCheckPumpEvents(800);
    record(triggerMenuItem(animationButton_, QStringLiteral("Spin...")),
           QStringLiteral("Animation > Spin... is in the menu"));
    tarvikCheckPumpEvents(400);
    if (!window_.spinDialog || !window_.spinDialog->isVisible()) {
        record(false, QStringLiteral("the Spin window opens"));
        return finish();
    }

    // Spin.
    widgetShot(window_.spinDialog, QStringLiteral("anim_1_spin_window.png"));
    if (auto* seconds = childNamed<QDoubleSpinBox>(window_.spinDialog, QStringLiteral("SpinSecondsPerTurn")))
        seconds->setValue(8);
    const QImage before = framebuffer();
    const SpinTurn turn = spinOnce(0);
    const double a = turn.angle;
    const QImage after = framebuffer();
    windowShot(QStringLiteral("anim_2_spin_running.png"));
    const double b = spinOnce(1).angle;
    // 8 s a turn: 45 degrees a second, within 20 degrees.
    const double perSecond = turn.seconds > 0.0 ? a / turn.seconds : 0.0;
    record(std::abs(std::abs(perSecond) - 45.0) < 20.0,
           QStringLiteral("Spin turns the view at the set speed: %1 deg in %2 s at 8 s per turn (%3 deg a second)")
               .arg(fixed(a, 1), fixed(turn.seconds, 2), fixed(perSecond, 1)));
    // The product is negative just when the signs differ and both are non-zero, so a spin that did
    // not move fails here as well.
    record(a * b < 0.0, QStringLiteral("the two directions turn opposite ways (%1 and %2 deg)").arg(fixed(a, 1), fixed(b, 1)));
    const long long changed = tarvikAnimChangedSamples(before, after, 3);
    record(changed > 500, QStringLiteral("the spun view is drawn differently (%1 sampled pixels changed)").arg(changed));
    if (auto* centre = childNamed<QComboBox>(window_.spinDialog, QStringLiteral("SpinCentre")))
        centre->setCurrentIndex(1);
    const double yaw0 = yaw();
    clickNamed(window_.spinDialog, QStringLiteral("SpinStart"));
    tarvikCheckPumpEvents(500);
    clickNamed(window_.spinDialog, QStringLiteral("SpinStop"));
    // Half a second at 8 s a turn is about 22 degrees, so 5 leaves room for a slow machine. The
    // remainder keeps a step over the 180 degree seam from looking like a nearly full turn.
    record(std::abs(std::remainder(yaw() - yaw0, 360.0)) > 5.0,
           QStringLiteral("Spin around the centre of the data turns the view too"));

    // Spin export.
    {
        const QString video = file(QStringLiteral("spin_test.mp4"));
        // A video left by an earlier run would otherwise pass the size test below.
        QFile::remove(video);
        const CameraView start = view() ? view()->cameraState() : CameraView{};
        tarvikExportCameraAnimation(window_, window_.spinDialog, QStringLiteral("Spin Animation"), video, 12, 12,
                                    [this, start](int i, int n) { spinFrames(start, i, n); }, nullptr, false);
        const int frames = tarvikAnimCountFrameFiles(file(QStringLiteral("spin_test_frames")));
        const bool made = QFileInfo(video).exists();
        // Either result counts, so the step can also pass when no video is made but the 12 single
        // frames are there.
        record(QFileInfo(video).size() > 1000 || frames == 12,
               QStringLiteral("the spin export writes the video (%1) or its 12 frames (%2)")
                   .arg(made ? QStringLiteral("MP4 made") : QStringLiteral("no MP4"))
                   .arg(frames));
        // The export moved the view's camera frame by frame; this puts it back to where it was.
        if (view())
            view()->setCameraState(start, false);
    }

    // Needs the Spin window still open, since it presses that window's buttons, and closes it at
    // its end.
    forestSteps(extent());

    // The Flight Through window.
    record(triggerMenuItem(animationButton_, QStringLiteral("Flight Through...")),
           QStringLiteral("Animation > Flight Through... is in the menu"));
    tarvikCheckPumpEvents(400);
    QPointer<QDialog> flight = window_.flightDialog;
    if (!flight || !flight->isVisible()) {
        record(false, QStringLiteral("the Flight Through window opens"));
        return finish();
    }
    flightTabs_ = childNamed<QTabWidget>(flight, QStringLiteral("FlightTabs"));
    record(flightTabs_ && flightTabs_->count() == 2 && flightTabs_->tabText(1) == QLatin1String("Flight path"),
           QStringLiteral("the Flight Through window has the Captured views and Flight path tabs"));
    widgetShot(flight, QStringLiteral("anim_3_flight_window_views.png"));
    if (flightTabs_)
        flightTabs_->setCurrentIndex(1);
    tarvikCheckPumpEvents(100);
    widgetShot(flight, QStringLiteral("anim_4_flight_window_path_empty.png"));

    // Drawing the path on the 2D map.
    clickNamed(flight, QStringLiteral("FlightPathDraw"));
    tarvikCheckPumpEvents(800);
    std::array<double, 6> e = extent();
    const std::array<QPointF, 4> q = {tarvikAnimExtentPoint(e, 0.15, 0.3), tarvikAnimExtentPoint(e, 0.8, 0.35),
                                      tarvikAnimExtentPoint(e, 0.75, 0.75), tarvikAnimExtentPoint(e, 0.3, 0.7)};
    TarvikMapCanvas* map = window_.mapCanvas;
    // Computed anew at each use, because the place on the screen depends on the map's current
    // view. Without a map it gives an empty point, and sendMouse() ignores the event.
    const auto onMap = [map](const QPointF& p) { return map ? map->mapToScreen(p.x(), p.y()) : QPointF(); };
    for (std::size_t i = 0; i < q.size(); ++i) {
        press(map, onMap(q[i]));
        release(map, onMap(q[i]));
        tarvikCheckPumpEvents(80);
        if (i == 2) {
            // A hover without a button, so that the picture shows the drawing with the pointer at
            // the fourth place before it is clicked.
            sendMouse(map, QEvent::MouseMove, onMap(q[3]), Qt::NoButton, Qt::NoButton);
            tarvikCheckPumpEvents(80);
            windowShot(QStringLiteral("anim_5_drawing_on_map.png"));
        }
    }
    // Completes Qt's order for a double click: press and release came from the loop, now the
    // double click and its release. The test below asks for exactly 4 points, so the double click
    // must end the path without adding a fifth.
    sendMouse(map, QEvent::MouseButtonDblClick, onMap(q[3]), Qt::LeftButton, Qt::LeftButton);
    release(map, onMap(q[3]));
    tarvikCheckPumpEvents(400);
    FlightPathState& path = window_.flightPath;
    record(path.waypoints.size() == 4,
           QStringLiteral("the path drawn on the 2D map has its 4 points (%1)").arg(path.waypoints.size()));
    {
        const QImage image = map ? map->grab().toImage().convertToFormat(QImage::Format_RGB32) : QImage();
        image.save(file(QStringLiteral("anim_6_path_on_map.png")));
        long long pathPixels = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = image.pixel(x, y);
                // Counts pixels whose channels are each within 24 of (90, 200, 255), the colour
                // taken for the path. Every pixel is read, since a thin line could slip between
                // samples.
                pathPixels += std::abs(qRed(c) - 90) < 25 && std::abs(qGreen(c) - 200) < 25 && std::abs(qBlue(c) - 255) < 25;
            }
        record(pathPixels > 200, QStringLiteral("the finished path stays on the map (%1 px of the path colour)").arg(pathPixels));
    }
    if (!profile() || profile()->pathLength <= 0.0) {
        record(false, QStringLiteral("the path has a profile"));
        return finish();
    }

    // Profile.
    double drawnLength = 0.0;
    // The expected length is the sum of the straight legs between the clicked places. The limit of
    // 2 percent allows for clicks rounded to pixels: 500 may come out between 490 and 510.
    for (std::size_t i = 1; i < q.size(); ++i)
        drawnLength += std::hypot(q[i].x() - q[i - 1].x(), q[i].y() - q[i - 1].y());
    record(std::abs(profile()->pathLength - drawnLength) < 0.02 * drawnLength,
           QStringLiteral("the path length is %1 m (expected %2 m)")
               .arg(fixed(profile()->pathLength / scale_, 1), fixed(drawnLength / scale_, 1)));
    double tallest = 0.0;
    for (std::size_t i = 0; i < profile()->canopyTop.size() && i < profile()->terrain.size(); ++i)
        tallest = std::max(tallest, (profile()->canopyTop[i] - profile()->terrain[i]) / scale_);
    record(tallest > 8.0, QStringLiteral("the profile has the canopy above the ground (tallest %1 m)").arg(fixed(tallest, 1)));
    QPointer<FlightProfileWidget> panel = window_.flightProfileWidget;
    if (panel) {
        tarvikCheckPumpEvents(200);
        const double h2 = path.heights.size() > 1 ? path.heights[1] : 0.0;
        const double h3 = path.heights.size() > 2 ? path.heights[2] : 0.0;
        const QPointF p = panel->waypointPoint(1);
        sendMouse(panel, QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton);
        // Widget y grows downwards, so subtracting moves the point up: eight moves of 5 px, 40 px
        // in all. The neighbour's height is compared to 1e-9 because the drag must not touch it at
        // all.
        drag(panel, p, 8, [p](int j) { return p - QPointF(0, 5 * j); }, p - QPointF(0, 40), 100);
        const double raised = path.heights.size() > 1 ? path.heights[1] : 0.0;
        record(raised > h2 + 3.0 && path.heights.size() > 2 && std::abs(path.heights[2] - h3) < 1e-9,
               QStringLiteral("dragging the second camera point up raises its height from %1 m to %2 m, the others stay")
                   .arg(fixed(h2, 0), fixed(raised, 0)));
        widgetShot(flight, QStringLiteral("anim_7_flight_window_profile.png"));
    } else {
        record(false, QStringLiteral("the profile panel exists"));
    }

    // Preview.
    clickNamed(flight, QStringLiteral("FlightPreview"));
    tarvikCheckPumpEvents(1200);
    record(flyCameraOn(), QStringLiteral("the preview flies the camera (perspective flight camera on)"));
    // Where the camera is along the path, frame by frame for about a second.
    double d1 = 0.0, d2 = 0.0, c1 = 0.0, c2 = 0.0, flownSeconds = 0.0;
    Vec3 eye2{};
    {
        const auto eye = [this] { return view() ? view()->camera.flyEye : Vec3{}; };
        c1 = nearestPathSample(eye()).second;
        // Without a gap limit, all changes seen belong to one run. The value read is the nearest
        // path sample, so it changes when the camera reaches the next sample and not at each tiny
        // step.
        FrameWatch frames([this, eye] { return nearestPathSample(eye()).first; });
        frames.watch(1000.0, 10000.0);
        eye2 = eye();
        std::tie(d2, c2) = nearestPathSample(eye2);
        // Calculated back from the end so that d2 - d1 is just the distance between the first and
        // last change seen, the same stretch that flownSeconds times.
        d1 = d2 - frames.moved();
        flownSeconds = frames.span() / 1000.0;
    }
    const QImage flown = framebuffer();
    windowShot(QStringLiteral("anim_8_flight_preview.png"));
    widgetShot(flight, QStringLiteral("anim_9_flight_window_preview_marker.png"));
    clickNamed(flight, QStringLiteral("FlightStop"));
    record(c1 / scale_ < 1.5 && c2 / scale_ < 1.5,
           QStringLiteral("the camera stays on the path (%1 m and %2 m from it)").arg(fixed(c1 / scale_, 2), fixed(c2 / scale_, 2)));
    // The wanted height at the place where the camera was last seen. d2 is rounded to a path
    // sample, and the limit of 0.75 m has to cover the height difference this can cause on a
    // slope.
    const double z = profile()->cameraHeightAt(d2, path.heights, &profile()->waypointDistance);
    const double off = std::abs(eye2[2] - z) / scale_;
    record(off < 0.75, QStringLiteral("the camera is at the height of the profile (%1 m off)").arg(fixed(off, 2)));
    const double moved = (d2 - d1) / scale_;
    const double speed = path.settings.speed;
    const double metresPerSecond = flownSeconds > 0.0 ? moved / flownSeconds : 0.0;
    // A wide band, since frames come irregularly under load: a set speed of 10 m/s passes between
    // 5 and 16.
    record(metresPerSecond > 0.5 * speed && metresPerSecond < 1.6 * speed,
           QStringLiteral("the camera moves %1 m in %2 s at %3 m/s").arg(fixed(moved, 1), fixed(flownSeconds, 2), fixed(speed, 1)));
    const double f = tarvikAnimDrawnFraction(flown);
    record(f > 0.3, QStringLiteral("the flight view shows the stand (%1% of the image drawn)").arg(fixed(100.0 * f, 0)));
    if (view()) {
        const QPointF centre(view()->width() / 2, view()->height() / 2);
        press(view(), centre);
        release(view(), centre);
    }
    tarvikCheckPumpEvents(100);
    record(!flyCameraOn(), QStringLiteral("a click in the 3D view after the preview returns to the orbit view"));

    // Flight export.
    {
        const QString video = file(QStringLiteral("flight_test.mp4"));
        QFile::remove(video);
        tarvikExportCameraAnimation(window_, flight, QStringLiteral("Flight Through"), video, 10, 10,
                                    [this](int i, int n) { flightFrames(i, n); }, nullptr, false);
        const int frames = tarvikAnimCountFrameFiles(file(QStringLiteral("flight_test_frames")));
        record(QFileInfo(video).size() > 1000 || frames == 10,
               QStringLiteral("the flight export writes the video (%1) or its 10 frames (%2)")
                   .arg(QFileInfo(video).exists() ? QStringLiteral("MP4 made") : QStringLiteral("no MP4"))
                   .arg(frames));
    }

    // A line shapefile as the path.
    const QString linePath = file(QStringLiteral("flight_line.shp"));
    const std::vector<QPointF> line = {tarvikAnimExtentPoint(e, 0.2, 0.5), tarvikAnimExtentPoint(e, 0.5, 0.6),
                                       tarvikAnimExtentPoint(e, 0.8, 0.5)};
    writeTestVector(linePath, true, {line}, {{{QStringLiteral("height_m"), 45.0}}});
    record(useLayerAsPath(linePath, QStringLiteral("anim_11_fields_window_line.png")),
           QStringLiteral("the line layer is listed in the Use line layer... menu"));
    record(fieldsText_.contains(QStringLiteral("height=height_m")),
           QStringLiteral("the field window proposes the height_m field: ") + fieldsText_);
    {
        // The line rises and falls symmetrically, so its length is twice one leg of 0.3 of the
        // width and 0.1 of the depth. For an extent of 100 by 100 that is 2 * sqrt(900 + 100),
        // about 63.2.
        const double fixture = 2.0 * std::hypot(0.3 * (e[3] - e[0]), 0.1 * (e[4] - e[1]));
        const double length = profile() ? profile()->pathLength : 0.0;
        record(path.waypoints.size() == 3 && profile() && std::abs(length - fixture) < 0.02 * fixture,
               QStringLiteral("the line shapefile becomes the path: %1 points, %2 m (expected %3 m)")
                   .arg(path.waypoints.size())
                   .arg(fixed(length / scale_, 1), fixed(fixture / scale_, 1)));
        // Starts as false for an empty list, so a path without heights does not pass.
        bool all45 = !path.heights.empty();
        for (const double h : path.heights)
            all45 = all45 && std::abs(h - 45.0) < 1e-9;
        record(all45, QStringLiteral("every point takes the camera height of the attribute table (45 m)"));
        const QPointF first = path.waypoints.empty() ? QPointF() : path.waypoints.front();
        record(std::hypot(first.x() - line[0].x(), first.y() - line[0].y()) / scale_ < 0.5,
               QStringLiteral("the shapefile line lands on the point cloud (project coordinates)"));
    }
    compareProfile(QStringLiteral("line with height_m 45"));
    widgetShot(flight, QStringLiteral("anim_12_flight_window_line_45m.png"));

    // Panel drags, save and read back.
    if (panel) {
        const QPointF p = panel->waypointPoint(1);
        drag(panel, p, 6, [p](int j) { return p - QPointF(0, 5 * j); }, p - QPointF(0, 30), 100);
        const auto height = [&path](std::size_t i) { return i < path.heights.size() ? path.heights[i] : 0.0; };
        record(height(1) > 50.0 && std::abs(height(0) - 45.0) < 1e-9 && std::abs(height(2) - 45.0) < 1e-9,
               QStringLiteral("the middle point raised in the panel: %1 m, the ends stay at 45 m").arg(fixed(height(1), 1)));
        compareProfile(QStringLiteral("after the drag"));

        const QPointF p0 = panel->waypointPoint(1);
        // Done by hand and not with drag(), because the picture has to be taken while the button
        // is still down.
        press(panel, p0);
        for (int j = 1; j <= 8; ++j) {
            moveHeld(panel, QPointF(p0.x() + 8 * j, p0.y()));
            tarvikCheckPumpEvents(15);
        }
        const QPointF held = panel->waypointPoint(1);
        const QImage picture = panel->grab().toImage();
        const double ratio = picture.devicePixelRatio();
        // The line's colour is looked for 11 px to each side of the held point, beside the point
        // and not on it. The slide is 64 px long, and more than 20 of them are enough to show that
        // the point followed.
        const bool slid = held.x() > p0.x() + 20 && tarvikAnimHasCameraLine(picture, ratio, held.x() - 11, held.y()) &&
                          tarvikAnimHasCameraLine(picture, ratio, held.x() + 11, held.y());
        release(panel, QPointF(p0.x() + 64, p0.y()));
        tarvikCheckPumpEvents(150);
        record(slid, QStringLiteral("a point slid along the path carries the camera line with it while it moves (point "
                                    "at x %1 px, was %2 px)")
                         .arg(fixed(held.x(), 0), fixed(p0.x(), 0)));
        compareProfile(QStringLiteral("after sliding a point"));
        widgetShot(flight, QStringLiteral("anim_13_flight_window_point_raised.png"));

        // Copies, since the heights are overwritten further down and the path is then replaced by
        // the one read back.
        const std::vector<double> savedHeights = path.heights;
        const std::vector<QPointF> savedPoints = path.waypoints;
        const QString savedPath = file(QStringLiteral("flight_waypoints_saved.shp"));
        QString error;
        const bool saved = tarvikSaveFlightPathWaypoints(window_, savedPath, &error);
        record(saved, QStringLiteral("Save path writes the waypoints ") + error);

        VectorLayerRecord readBack;
        QString readError;
        bool ok = tarvikLoadVectorLayer(savedPath, readBack, readError) &&
                  readBack.features.size() == savedHeights.size();
        QStringList table;
        // Stops at the first row that does not fit, so the logged table ends there. The order
        // column counts from 1: row 0 must hold 1.
        for (std::size_t i = 0; ok && i < readBack.features.size(); ++i) {
            const QString order = readBack.features[i].attributes.value(QStringLiteral("order"));
            const QString heightText = readBack.features[i].attributes.value(QStringLiteral("height_m"));
            table << order + QLatin1Char(':') + heightText;
            bool orderOk = false, heightOk = false;
            const int position = order.toInt(&orderOk);
            const double value = heightText.toDouble(&heightOk);
            ok = orderOk && heightOk && position == static_cast<int>(i + 1) && std::abs(value - savedHeights[i]) < 0.01;
        }
        record(ok, QStringLiteral("the saved attribute table has order and height_m for each point: ") +
                       table.join(QLatin1Char(' ')));

        // Overwrites the heights in memory so that a match afterwards can come just from the file.
        std::fill(path.heights.begin(), path.heights.end(), 30.0);
        QString loadError;
        const bool loaded = tarvikFlightPathFromVector(window_, savedPath, -1, &loadError, false,
                                                       QStringLiteral("<auto>"), QStringLiteral("<auto>"));
        double c = 0.0, d = 0.0;
        if (loaded)
            for (std::size_t i = 0; i < savedPoints.size() && i < path.waypoints.size(); ++i) {
                c = std::max(c, std::hypot(path.waypoints[i].x() - savedPoints[i].x(),
                                           path.waypoints[i].y() - savedPoints[i].y()) /
                                    scale_);
                if (i < path.heights.size() && i < savedHeights.size())
                    d = std::max(d, std::abs(path.heights[i] - savedHeights[i]));
            }
        record(loaded && path.waypoints.size() == savedPoints.size() && c < 0.01 && d < 0.01,
               QStringLiteral("the saved waypoints read back as the same path (%1 m) and heights (%2 m)")
                   .arg(fixed(c, 3), fixed(d, 3)));
    }

    // Shuffled waypoints.
    {
        const std::array<QPointF, 4> route = {tarvikAnimExtentPoint(e, 0.15, 0.2), tarvikAnimExtentPoint(e, 0.45, 0.25),
                                              tarvikAnimExtentPoint(e, 0.7, 0.45), tarvikAnimExtentPoint(e, 0.55, 0.8)};
        const std::array<double, 4> heights = {20.0, 60.0, 35.0, 90.0};
        std::vector<std::vector<QPointF>> points;
        std::vector<std::vector<std::pair<QString, double>>> fields;
        // The file holds the route's points 2, 0, 3, 1 with the order values 3, 1, 4, 2. Read in
        // file order the heights would be 35, 20, 90, 60; sorted by the order field they are 20,
        // 60, 35, 90.
        for (const int k : {2, 0, 3, 1}) {
            points.push_back({route[static_cast<std::size_t>(k)]});
            fields.push_back({{QStringLiteral("order"), static_cast<double>(k + 1)},
                              {QStringLiteral("cam_h"), heights[static_cast<std::size_t>(k)]}});
        }
        const QString waypointPath = file(QStringLiteral("flight_waypoints_shuffled.shp"));
        writeTestVector(waypointPath, false, points, fields);
        record(useLayerAsPath(waypointPath, QStringLiteral("anim_14_fields_window_waypoints.png")),
               QStringLiteral("the waypoint layer is listed in the Use line layer... menu"));
        record(fieldsText_.contains(QStringLiteral("height=cam_h")) && fieldsText_.contains(QStringLiteral("order=order")),
               QStringLiteral("the field window proposes cam_h for the height and order for the order: ") + fieldsText_);
        // Both stay false unless there are exactly four waypoints, so the comparison by index
        // below cannot read past the end.
        bool placed = false, heightsOk = false;
        if (path.waypoints.size() == 4) {
            placed = heightsOk = true;
            for (std::size_t i = 0; i < 4; ++i) {
                const QPointF& w = path.waypoints[i];
                const bool near = std::hypot(w.x() - route[i].x(), w.y() - route[i].y()) / scale_ < 0.5;
                placed = placed && near;
                heightsOk = heightsOk && i < path.heights.size() && std::abs(path.heights[i] - heights[i]) < 1e-6;
                if (!near)
                    break;
            }
        }
        record(placed, QStringLiteral("the waypoints follow the order field, not the order of the file (%1 points)")
                           .arg(path.waypoints.size()));
        QStringList shown;
        for (const double h : path.heights)
            shown << fixed(h, 0);
        record(heightsOk, QStringLiteral("each waypoint takes its own camera height from cam_h: ") +
                              shown.join(QStringLiteral(", ")) + QStringLiteral(" m (expected 20, 60, 35, 90)"));
        compareProfile(QStringLiteral("waypoints with cam_h"));
        widgetShot(flight, QStringLiteral("anim_15_flight_window_waypoints.png"));
        window_.showMapView(false);
        tarvikCheckPumpEvents(400);
        if (map)
            map->grab().save(file(QStringLiteral("anim_16_waypoint_path_on_map.png")));
        window_.show3DView(false);
        tarvikCheckPumpEvents(300);
    }

    // The default height and the canopy note.
    auto* heightBox = childNamed<QDoubleSpinBox>(flight, QStringLiteral("FlightPathHeight"));
    auto* apply = childNamed<QPushButton>(flight, QStringLiteral("FlightPathApplyHeight"));
    auto* info = childNamed<QLabel>(flight, QStringLiteral("FlightPathInfo"));
    if (!heightBox || !apply || !info) {
        record(false, QStringLiteral("the default height, Apply to all points and the path note are in the window"));
    } else {
        const auto everywhere = [&path](double value) {
            bool all = true;
            for (const double h : path.heights)
                all = all && std::abs(h - value) < 1e-9;
            return all;
        };
        heightBox->setValue(120);
        apply->click();
        tarvikCheckPumpEvents(150);
        record(everywhere(120.0) && !info->text().contains(QStringLiteral("canopy")),
               QStringLiteral("Apply to all points sets 120 m everywhere, and no canopy note: ") + info->text());
        widgetShot(flight, QStringLiteral("anim_17_flight_window_120m.png"));
        heightBox->setValue(15);
        apply->click();
        tarvikCheckPumpEvents(150);
        record(info->text().contains(QStringLiteral("through the canopy")),
               QStringLiteral("at 15 m the window says the camera flies through the canopy: ") + info->text());
        widgetShot(flight, QStringLiteral("anim_18_flight_window_15m_note.png"));
    }

    // Closing.
    if (flight)
        flight->close();
    tarvikCheckPumpEvents(300);
    record(!flyCameraOn() && (!window_.flightDialog || !window_.flightDialog->isVisible()),
           QStringLiteral("closing the Flight Through window returns to the orbit view"));
    return finish();
}

} // namespace

// Builds the run on the stack and keeps a timer going beside it. The timer also fires inside the
// event loops of dialogs and menus, so a message box that blocks a step is answered within about
// 300 ms. Both end with this call; the window stays with the caller.
bool tarvikRunAnimationCheck(TarvikMainWindow& window, const QString& cloudPath, const QString& outputFolder)
{
    AnimationRun run(window, outputFolder);
    // A message box would hold the unattended run; each one is answered and logged.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", "Animation check answered: " + box.text().toStdString());
            tarvikCheckAnswerOk(box);
        });
    });
    watcher.start(300);
    return run.run(cloudPath);
}

} // namespace tarvik
