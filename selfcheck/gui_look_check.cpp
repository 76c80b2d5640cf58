/*
 * Checks the view cube and the colour themes on the real window by clicking, then comparing camera
 * angles, names, style sheets and pixels with fixed expectations. GuiLookRun opens the cloud,
 * works through the cube and then chooses three themes through the dialog, taking pictures on the
 * way. The order matters, because a click on the cube starts from the view the previous one left.
 * The theme and cube setting found at the start are put back at the end, while a timer outside the
 * run answers message boxes.
 */
#include "selfcheck/gui_look_check.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QVariantAnimation>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGraphicsView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPointingDevice>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <array>
#include <cmath>

#include "app/theme.h"
#include "editor/flow_editor.h"
#include "project/open_point_clouds.h"
#include "runtime/log.h"
#include "scene/scene_model.h"
#include "selfcheck/support/check_message_boxes.h"
#include "selfcheck/support/check_result_log.h"
#include "selfcheck/support/check_waits.h"
#include "view3d/navigation_overlays.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {

// Gives a share from 0 to 1; a null image gives 0. The image is forced to 120 by 80 whatever its
// shape, which is why the count is divided by 9600.
double tarvikLightPixelShare(const QImage& source)
{
    if (source.isNull())
        return 0.0;
    const QImage image =
        source.scaled(120, 80, Qt::IgnoreAspectRatio, Qt::FastTransformation).convertToFormat(QImage::Format_RGB32);
    int light = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            // The weights add up to 32, so the result stays within 0 to 255 and must exceed 200:
            // the colour 244, 245, 247 gives 7839 / 32 = 244 and counts, while 43, 45, 49 gives 44
            // and does not.
            light += (11 * qRed(c) + 16 * qGreen(c) + 5 * qBlue(c)) / 32 > 200;
        }
    return light / 9600.0;
}

bool tarvikLookAngleMatches(double angle, double expected)
{
    // The remainder folds the difference into -180 to 180, so full turns do not matter: 315
    // against -45 differs by 360 and folds to 0. A difference of exactly 1 degree fails.
    return std::abs(std::remainder(angle - expected, 360.0)) < 1.0;
}

namespace {

// `at` is in the widget's own coordinates. The event is handled before the call returns, but a
// camera turn it starts needs events pumped afterwards.
void sendMouse(QWidget* widget, QEvent::Type kind, const QPointF& at, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(kind, at, widget->mapToGlobal(at), button, buttons, Qt::NoModifier,
                      QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(widget, &event);
}

QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

// Reads the settings and not the view, so it shows what was stored; a setting that was never
// written counts as shown.
bool storedCubeShown()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"))
        .value(QStringLiteral("view3d/showViewCube"), true)
        .toBool();
}

// One run over one window, which must outlive it. view() may be null and cube() is null without a
// view, yet yaw(), pitch() and the click helpers use them unchecked, so run() calls cubeSteps()
// after it has found a cube.
class GuiLookRun {
public:
    GuiLookRun(TarvikMainWindow& window, const QString& folder)
        : window_(window), folder_(folder), log_(folder, QStringLiteral("gui_look_check.txt"))
    {
    }

    bool run(const QString& cloud);

private:
    TarvikPointCloudView* view() const { return window_.cloudView; }
    QWidget* cube() const { return view() ? view()->viewCube : nullptr; }
    void shot(QWidget* widget, const QString& name) const
    {
        if (widget)
            widget->grab().save(QDir(folder_).filePath(name));
    }
    // The write stands first so that a failed run gets its file too; a failed write fails the run.
    bool finish() { return log_.write() && log_.passed(); }
    // Folded into -180 to 180 for the printed text: a camera yaw of 315 reads -45.
    double yaw() const { return std::remainder(view()->cameraState().yaw, 360.0); }
    double pitch() const { return std::remainder(view()->cameraState().pitch, 360.0); }

    // `inView` is a point of the 3D view, mapped here to the cube. Press and release share it,
    // which makes this a click, and `moveFirst` lets the cube see the pointer arrive before the
    // press.
    void pressRelease(const QPointF& inView, bool moveFirst)
    {
        QWidget* c = cube();
        const QPointF at = c->mapFrom(view(), inView);
        if (moveFirst)
            sendMouse(c, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
        sendMouse(c, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        sendMouse(c, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
        tarvikCheckPumpEvents(800);
        // A click on the cube turns the camera in eased steps; the next
        // click's point on the cube is read once the turn has ended, however
        // long the machine's load makes it take.
        tarvikCheckPumpUntil([this] { return !view()->runningTurn; }, 20000);
    }
    // The point is asked for at the moment of the click, as it moves with the camera. By the table
    // in cubeSteps(), 0 is TOP, 2 is S, 4 is E and 6 is ISO.
    void clickFace(int face) { pressRelease(view()->viewCubeFacePoint(face), true); }
    // x points east, y north and z up: {1, -1, 0} is the edge between S and E.
    void clickDirection(float x, float y, float z) { pressRelease(view()->viewCubeDirectionPoint({x, y, z}), false); }
    void chooseTheme(const QString& theme, const QString& shotName);
    void cubeSteps();

    TarvikMainWindow& window_;
    QString folder_;
    CheckResultLog log_;
};

// Chooses a theme through the dialog itself. The timer is queued before the command opens the
// dialog, because a modal dialog holds that call until it closes; the lambda then runs in the
// dialog's own event loop.
void GuiLookRun::chooseTheme(const QString& theme, const QString& shotName)
{
    const QString folder = folder_;
    QTimer::singleShot(500, &window_, [theme, shotName, folder] {
        QDialog* dialog = nullptr;
        QComboBox* box = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* candidate = qobject_cast<QDialog*>(widget);
            if (!candidate || !candidate->isVisible())
                continue;
            if (auto* combo = candidate->findChild<QComboBox*>(QStringLiteral("GuiTheme"))) {
                dialog = candidate;
                box = combo;
            }
        }
        if (!dialog)
            return;
        // Pumping events can close and delete the dialog, so it is held by a guarded pointer and
        // tested again before the picture and the click on OK.
        QPointer<QDialog> guarded = dialog;
        QPointer<QComboBox> combo = box;
        combo->setCurrentText(theme);
        tarvikCheckPumpEvents(700);
        if (!guarded)
            return;
        guarded->grab().save(QDir(folder).filePath(QStringLiteral("look_dialog_") + shotName));
        if (auto* buttons = guarded->findChild<QDialogButtonBox*>())
            if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok))
                ok->click();
    });
    // A dialog the timer could not close would hold the unattended run: it
    // is rejected after a generous wait. The guard ends with this call, so it
    // never reaches the dialog of a later theme.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(widget);
                dialog && dialog->isVisible() && dialog->findChild<QComboBox*>(QStringLiteral("GuiTheme")))
                dialog->reject();
    });
    guard.start(30000);
    if (const auto command = window_.windowCommands.value(QStringLiteral("showGuiProperties")))
        command();
    // These 600 ms outlast the 500 ms timer, so if no dialog opened, the lambda still runs within
    // this call, finds none and leaves the theme alone.
    tarvikCheckPumpEvents(600);
}

void GuiLookRun::cubeSteps()
{
    struct Row {
        std::vector<int> faces;
        std::array<float, 3> direction; // used when `edge` is set
        bool edge;
        double yaw, pitch;
        const char* name; // null: none expected
        const char* line;
        const char* shotName;
        int shotOf; // 0 none, 1 the 3D view, 2 the main window, 3 the cube
    };
    // The rows run in order and build on each other: E is reached through ISO because it is
    // edge-on from the south. Yaw 0 looks north and -90 west; pitch 0 looks straight down and -90
    // level. The isometric tilt of 54.74 degrees is the angle between a cube's diagonal and the
    // vertical.
    const Row rows[] = {
        {{0}, {}, false, 0, 0, nullptr,
         "a click on TOP turns the camera to look straight down, north up (yaw %1, pitch %2)", "look_2_cube_top.png", 1},
        {{6}, {}, false, -45, -54.74, nullptr, "ISO gives the isometric view from the south-east (yaw %1, pitch %2)",
         "look_4_cube_iso.png", 2},
        {{2}, {}, false, 0, -90, nullptr, "a click on S looks at the data from the south (yaw %1, pitch %2)",
         "look_3_cube_south.png", 1},
        {{6, 4}, {}, false, -90, -90, nullptr, "a click on E looks at the data from the east (yaw %1, pitch %2)", "", 0},
        {{}, {1, -1, 0}, true, -45, -90, "SOUTH-EAST",
         "a click on the edge between S and E looks from the south-east, level (yaw %1, pitch %2, named %3)",
         "look_cube_2_edge_south_east.png", 3},
        {{6}, {0, -1, 1}, true, 0, -45, "TOP SOUTH",
         "a click on the edge between TOP and S looks down from the south at 45 degrees (yaw %1, pitch %2, named %3)",
         "look_cube_3_edge_top_south.png", 3},
        {{6}, {1, 1, 1}, true, -135, -54.74, "TOP NORTH-EAST",
         "a click on the top north-east corner gives the isometric view from the north-east (yaw %1, pitch %2, named "
         "%3)",
         "look_cube_4_corner_north_east.png", 2},
    };
    const auto shootRow = [this](const Row& row) {
        QWidget* target = row.shotOf == 1 ? static_cast<QWidget*>(view())
                          : row.shotOf == 2 ? static_cast<QWidget*>(&window_)
                          : row.shotOf == 3 ? cube()
                                            : nullptr;
        shot(target, QString::fromLatin1(row.shotName));
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        for (const int face : row.faces)
            clickFace(face);
        if (row.edge)
            clickDirection(row.direction[0], row.direction[1], row.direction[2]);
        const double y = yaw(), p = pitch();
        const bool angles = tarvikLookAngleMatches(y, row.yaw) && tarvikLookAngleMatches(p, row.pitch);
        // Fills %1 and %2 in one call and leaves %3 for the name, which is filled below for the
        // rows that expect one.
        QString text = QString::fromLatin1(row.line).arg(oneDecimal(y), oneDecimal(p));
        bool ok = angles;
        if (row.name) {
            const QString name = view()->viewCubeOrientationText();
            text = text.arg(name);
            ok = angles && name == QLatin1String(row.name);
        }
        log_.record(ok, text);
        shootRow(row);
        // This extra click also leaves the camera in the ISO view, from which the next row, with
        // no face of its own, clicks its edge.
        if (i == 3) {
            // Row 11: the name after ISO, no angles read.
            clickFace(6);
            const QString name = view()->viewCubeOrientationText();
            log_.record(name == QLatin1String("TOP SOUTH-EAST"),
                        QStringLiteral("after ISO the name under the cube reads TOP SOUTH-EAST, the corner it looks "
                                       "along: ") +
                            name);
            shot(cube(), QStringLiteral("look_cube_1_iso_closeup.png"));
        }
    }

    tarvikCheckPumpEvents(300);
    const double heading = view()->compassHeading();
    // The last row left the yaw at -135, which is a heading of 225.
    log_.record(tarvikLookAngleMatches(heading, 225.0),
                QStringLiteral("the compass rose of the 3D view agrees: the camera looks south-west, heading %1 degrees")
                    .arg(oneDecimal(heading)));

    clickFace(6);
    const double yawBefore = yaw(), pitchBefore = pitch();
    QWidget* c = cube();
    // Read once before the press, because the face moves away under the pointer as the camera
    // turns.
    const QPointF start = c->mapFrom(view(), view()->viewCubeFacePoint(0));
    sendMouse(c, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    for (int i = 1; i <= 10; ++i) {
        sendMouse(c, QEvent::MouseMove, start + QPointF(5 * i, 1.5 * i), Qt::LeftButton, Qt::LeftButton);
        tarvikCheckPumpEvents(20);
    }
    sendMouse(c, QEvent::MouseButtonRelease, start + QPointF(50, 15), Qt::LeftButton, Qt::NoButton);
    tarvikCheckPumpEvents(500);
    const double yawAfter = yaw(), pitchAfter = pitch();
    // The expected turn is 0.4 degrees per pixel: 50 px right give 20 in yaw and 15 px down give 6
    // in pitch. Comparing the differences as angles copes with a yaw that passes 180. An empty
    // name means the camera rests on no named view.
    log_.record(tarvikLookAngleMatches(yawAfter - yawBefore, 20.0) &&
                    tarvikLookAngleMatches(pitchAfter - pitchBefore, 6.0) &&
                    view()->viewCubeOrientationText().isEmpty(),
                QStringLiteral("dragging on the cube orbits the scene like dragging in it (yaw %1 to %2, pitch %3 to "
                               "%4) and does not snap to a view")
                    .arg(oneDecimal(yawBefore), oneDecimal(yawAfter), oneDecimal(pitchBefore), oneDecimal(pitchAfter)));
    shot(&window_, QStringLiteral("look_cube_5_after_drag.png"));

    clickFace(6);
    auto* option = view()->findChild<QCheckBox*>(QStringLiteral("tarvik3dViewCubeOption"));
    // Without the option this FAIL stands in for the two lines below.
    if (!option) {
        log_.record(false, QStringLiteral("3D Appearance has the View cube option"));
        return;
    }
    option->setChecked(false);
    tarvikCheckPumpEvents(200);
    log_.record(!view()->isViewCubeVisible() && !storedCubeShown(),
                QStringLiteral("the View cube option in 3D Appearance hides it, and the choice is kept"));
    option->setChecked(true);
    tarvikCheckPumpEvents(200);
    log_.record(view()->isViewCubeVisible(), QStringLiteral("the option shows it again"));
}

bool GuiLookRun::run(const QString& cloud)
{
    QDir().mkpath(folder_);
    // Both are read before a step can change them, since the cube option and the theme dialog
    // store new values.
    const QString savedTheme = tarvikSavedThemeName();
    const bool savedCube = storedCubeShown();
    window_.resize(1500, 950);
    window_.show();
    tarvikCheckPumpEvents(300);
    // A failure here ends the run before a setting was changed, so nothing has to be put back.
    if (!tarvikOpenPointCloudPaths(window_, {cloud}, QFileInfo(cloud).fileName(), true)) {
        log_.record(false, QStringLiteral("the point cloud opens"));
        return finish();
    }
    tarvikCheckPumpEvents(1500);
    window_.show3DView(true);
    tarvikCheckPumpEvents(1500);
    const bool hasCube = view() && view()->viewCube;
    log_.record(hasCube && view()->isViewCubeVisible(), QStringLiteral("the 3D view shows the view cube in its corner"));
    shot(&window_, QStringLiteral("look_1_view_cube.png"));
    if (hasCube)
        cubeSteps();

    QtSceneModel& scene = *window_.sceneModel;
    // The waits give both views time to draw in the new colours. The map stays in front, so the
    // next theme is chosen over it.
    const auto views = [this](const QString& first, const QString& second) {
        window_.show3DView(false);
        tarvikCheckPumpEvents(1200);
        shot(&window_, first);
        window_.showMapView(false);
        tarvikCheckPumpEvents(800);
        shot(&window_, second);
    };
    chooseTheme(QStringLiteral("Studio Dark"), QStringLiteral("studio_dark.png"));
    // The accent is looked for as plain text, so the style sheet must spell it the same way, lower
    // case included.
    log_.record(tarvikSavedThemeName() == QLatin1String("Studio Dark") &&
                    qApp->styleSheet().contains(QStringLiteral("#e8892b")) && scene.edlEnabled &&
                    scene.backgroundColor == QColor(43, 45, 49, 255),
                QStringLiteral("Studio Dark: neutral greys with the orange accent, the studio-grey 3D background and "
                               "eye-dome lighting; the choice is kept"));
    views(QStringLiteral("look_5_studio_dark_3d.png"), QStringLiteral("look_6_studio_dark_2d.png"));
    chooseTheme(QStringLiteral("Studio Light"), QStringLiteral("studio_light.png"));
    log_.record(tarvikSavedThemeName() == QLatin1String("Studio Light") &&
                    qApp->styleSheet().contains(QStringLiteral("#f4f5f7")) &&
                    scene.backgroundColor == QColor(225, 230, 235, 255),
                QStringLiteral("Studio Light: light panels, dark text, the orange accent and a light 3D background"));
    views(QStringLiteral("look_7_studio_light_3d.png"), QStringLiteral("look_8_studio_light_2d.png"));
    if (window_.workflowEditor) {
        window_.showWorkflowEditor();
        tarvikCheckPumpEvents(800);
        QWidget* editor = window_.workflowEditor;
        shot(editor->window(), QStringLiteral("look_9_studio_light_tarvikflow.png"));
        auto* canvas = editor->findChild<QGraphicsView*>();
        // The viewport leaves out the frame and scroll bars. A missing canvas or list gives 0 and
        // fails; passing takes more than 4800 of the 9600 sampled pixels in both.
        const double canvasShare = canvas ? tarvikLightPixelShare(canvas->viewport()->grab().toImage()) : 0.0;
        auto* list = editor->findChild<QWidget*>(QStringLiteral("TarvikFlowToolList"));
        const double listShare = list ? tarvikLightPixelShare(list->grab().toImage()) : 0.0;
        log_.record(canvasShare > 0.5 && listShare > 0.5,
                    QStringLiteral("Studio Light: the TarvikFlow canvas (%1% light pixels) and its tools list (%2%) are "
                                   "light too")
                        .arg(QString::number(canvasShare * 100.0, 'f', 0), QString::number(listShare * 100.0, 'f', 0)));
    }
    chooseTheme(QStringLiteral("Tarvik Dark"), QStringLiteral("tarvik_dark.png"));
    // The whole sheet is compared here, so a remnant of the Studio themes would fail the line.
    log_.record(tarvikSavedThemeName() == QLatin1String("Tarvik Dark") &&
                    qApp->styleSheet() == tarvikStyleSheet(QStringLiteral("Tarvik Dark")),
                QStringLiteral("Tarvik Dark gives back the original style sheet"));

    tarvikCurrentThemeName(savedTheme);
    tarvikApplyTheme(savedTheme);
    // cubeSteps() switches the cube on again at its end, so a setting that had it hidden is
    // restored here.
    if (view())
        view()->setViewCubeVisible(savedCube);
    return finish();
}

} // namespace

bool tarvikRunGuiLookCheck(TarvikMainWindow& window, const QString& cloudPath, const QString& outputFolder)
{
    GuiLookRun run(window, outputFolder);
    // A message box would hold the unattended run; each one is answered and
    // goes to the log (the result file has only PASS and FAIL lines).
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [] {
        tarvikCheckEachMessageBox([](QMessageBox& box) {
            write_log_line("INFO", "GUI look check answered: " + box.text().toStdString());
            tarvikCheckAnswerOk(box);
        });
    });
    // The timer also fires inside a box's own event loop, so a box that blocks the run is still
    // answered.
    boxes.start(300);
    return run.run(cloudPath);
}

} // namespace tarvik
