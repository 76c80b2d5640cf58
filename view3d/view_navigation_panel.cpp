// TarvikPointCloudView: the navigation panel over the view (compass rose,
// view cube, view toolbar and appearance panel), its placement and the
// state its buttons show.

#include "view3d/point_cloud_view.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "scene/scene_model.h"
#include "view3d/detail/view_settings.h"
#include "view3d/navigation_overlays.h"

namespace tarvik {

namespace {

// A slider row of the appearance panel: label, slider, value text. The text
// is updated before the row's action runs.
QSlider* addSliderRow(QWidget* panel, QVBoxLayout* layout, const QString& name, int lo, int hi, int value,
                      const std::function<void(int)>& action)
{
    auto* row = new QWidget(panel);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    auto* label = new QLabel(name, row);
    label->setMinimumWidth(82);
    auto* slider = new QSlider(Qt::Horizontal, row);
    slider->setRange(lo, hi);
    slider->setValue(value);
    auto* valueLabel = new QLabel(row);
    valueLabel->setMinimumWidth(38);
    valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The row's label selects the scale, so renaming it changes the text: 25 reads "2.5" for the
    // point size, while 150 reads "1.50" in the other rows.
    const bool tenths = name == QLatin1String("Point size");
    auto text = [tenths](int v) {
        return tenths ? QString::number(v / 10.0, 'f', 1) : QString::number(v / 100.0, 'f', 2);
    };
    // Read back from the slider because setValue clamps to the range. A starting value of 5 in a
    // row from 10 to 100 shows as 10, not 5.
    valueLabel->setText(text(slider->value()));
    h->addWidget(label);
    h->addWidget(slider, 1);
    h->addWidget(valueLabel);
    layout->addWidget(row);
    // Connected after the starting value is set, so building a row never runs its action or writes
    // to the model. The lambda holds its own copies of the action and the formatter, which outlive
    // this call.
    QObject::connect(slider, &QSlider::valueChanged, slider, [valueLabel, text, action](int v) {
        valueLabel->setText(text(v));
        action(v);
    });
    return slider;
}

} // namespace

// --- Navigation panel ------------------------------------------------------------------------------------

void TarvikPointCloudView::buildNavigationPanel()
{
    // The compass rose doubles as the mark that the panel has been built, so a second call adds no
    // second set of widgets.
    if (compassRose)
        return;

    compassRose = new CompassRoseWidget(this);
    compassRose->setAttribute(Qt::WA_TranslucentBackground);
    compassRose->setMouseTracking(true);
    compassRose->setCursor(Qt::PointingHandCursor);
    compassRose->setObjectName(QStringLiteral("tarvik3dCompass"));
    compassRose->setFixedSize(132, 132);
    compassRose->onHeadingChanged = [this](double heading) { setHeadingFromCompass(heading); };

    viewCube = new ViewCubeWidget(this);
    viewCube->setAttribute(Qt::WA_TranslucentBackground);
    viewCube->setMouseTracking(true);
    viewCube->setCursor(Qt::OpenHandCursor);
    viewCube->setFixedSize(128, 166);
    viewCube->setObjectName(QStringLiteral("tarvik3dViewCube"));
    // Starting angles only; the cube takes the camera's own when the view paints.
    viewCube->setCameraAngles(35.0f, -35.0f);
    viewCube->setToolTip(QStringLiteral(
        "View cube: click a face, an edge or a corner to look at it, or ISO for the isometric view.\nPress on the "
        "cube and move the mouse to orbit the scene."));
    viewCube->onLookAt = [this](float yaw, float pitch) { animateViewDirection(yaw, pitch); };
    // Movement on the cube is scaled by 0.4 before it reaches the orbit: a move of 50 turns the
    // view by 20 degrees.
    viewCube->onOrbit = [this](float dx, float dy) { orbitBy(dx * 0.4f, dy * 0.4f); };
    // The cube is shown unless the stored setting says otherwise. The same value later sets the
    // option's check mark, so the two agree from the start.
    const bool cubeShown = detail::tarvikSettings().value(QStringLiteral("view3d/showViewCube"), true).toBool();
    viewCube->setVisible(cubeShown);

    viewToolbar = new QFrame(this);
    viewToolbar->setObjectName(QStringLiteral("tarvik3dViewToolbar"));
    viewToolbar->setStyleSheet(QStringLiteral(
        "#tarvik3dViewToolbar{background:rgba(20,23,28,220);border:1px solid "
        "rgba(130,140,150,90);border-radius:6px;}QToolButton{color:#e6e9ed;background:transparent;border:0;"
        "border-radius:4px;padding:3px;font-weight:600;}QToolButton:hover{background:rgba(80,90,105,150);}"
        "QToolButton:checked{background:rgba(67,139,202,180);}"));
    auto* toolbarLayout = new QVBoxLayout(viewToolbar);
    toolbarLayout->setContentsMargins(4, 4, 4, 4);
    toolbarLayout->setSpacing(2);
    // Buttons stack from top to bottom in the order of these calls, so moving a call moves its
    // button. The toolbar owns them.
    auto addButton = [this, toolbarLayout](const QString& tip, const QString& icon) {
        auto* button = new QToolButton(viewToolbar);
        button->setFixedSize(34, 32);
        button->setIconSize(QSize(25, 25));
        button->setIcon(tarvikViewPresetIcon(icon));
        button->setToolTip(tip);
        toolbarLayout->addWidget(button);
        return button;
    };
    // Angles are in degrees. As the table below shows, pitch 0 looks straight down, -90 looks
    // level and 180 looks from below; yaw selects the side.
    struct Preset {
        const char* tip;
        const char* icon;
        float yaw;
        float pitch;
    };
    connect(addButton(QStringLiteral("Fit / full extent"), QStringLiteral("fit")), &QToolButton::clicked, this,
            [this] { resetCamera(); });
    const Preset presets[] = {{"Top view", "top", 0.0f, 0.0f},         {"Front view", "front", 0.0f, -90.0f},
                              {"Back view", "back", 180.0f, -90.0f},   {"Left view", "left", -90.0f, -90.0f},
                              {"Right view", "right", 90.0f, -90.0f},  {"Bottom view", "bottom", 0.0f, 180.0f}};
    for (const Preset& preset : presets) {
        // Copied because the click handlers outlive the local table; capturing the loop's
        // reference would leave it dangling.
        const float yaw = preset.yaw;
        const float pitch = preset.pitch;
        // These presets jump at once, whereas the isometric button and the cube go through the
        // animated turn.
        connect(addButton(QString::fromLatin1(preset.tip), QString::fromLatin1(preset.icon)), &QToolButton::clicked,
                this, [this, yaw, pitch] { setViewDirection(yaw, pitch); });
    }
    connect(addButton(QStringLiteral("Isometric view (from the south-east)"), QStringLiteral("iso")),
            &QToolButton::clicked, this, [this] {
                // The direction points from the scene towards the viewer: +x is east, -y is south
                // and +z is up, hence south-east and above.
                const auto [yaw, pitch] = viewAnglesForDirection(1.0f, -1.0f, 1.0f);
                animateViewDirection(yaw, pitch);
            });
    auto* separator = new QFrame(viewToolbar);
    separator->setFrameShape(QFrame::HLine);
    separator->setStyleSheet(QStringLiteral("color:rgba(150,155,165,70);"));
    toolbarLayout->addWidget(separator);
    connect(addButton(QStringLiteral("3D appearance / point display"), QStringLiteral("pts")), &QToolButton::clicked,
            this, [this] {
                // isHidden reports the panel's own state, so the button toggles it correctly even
                // while a parent is not on screen. The panel is placed again because its size and
                // the cube's visibility may have changed since it was last open.
                appearancePanel->setVisible(appearancePanel->isHidden());
                positionOverlays();
            });
    edlButton = addButton(QStringLiteral("Toggle Eye-Dome Lighting"), QStringLiteral("edl"));
    edlButton->setCheckable(true);
    // Set before the signal is connected, so the initial state isn't written back to the model.
    edlButton->setChecked(model && model->edlEnabled);
    connect(edlButton, &QToolButton::toggled, this, [this](bool on) {
        if (model)
            model->edlEnabled = on;
        // The check box is created further down, so this handler allows for it being absent. The
        // blocker keeps the check box from firing its own handler, which would set this button
        // again.
        if (edlCheckBox) {
            const QSignalBlocker block(edlCheckBox);
            edlCheckBox->setChecked(on);
        }
        update();
    });
    walkButton = addButton(QString::fromUtf8("Walk mode \u2014 WASD/arrows move; Shift runs; Space jumps; Page Up/Down "
                                             "raise or lower the walker; drag looks around"),
                           QStringLiteral("walk"));
    walkButton->setCheckable(true);
    walkButton->setChecked(walkMode);
    connect(walkButton, &QToolButton::toggled, this, [this](bool on) {
        // The mode changes before the callback runs, so the listener finds the view already
        // switched.
        setWalkMode(on);
        if (onWalkModeChanged)
            onWalkModeChanged(on);
    });

    appearancePanel = new QFrame(this);
    appearancePanel->setObjectName(QStringLiteral("tarvik3dQuickAppearance"));
    appearancePanel->setFixedWidth(242);
    appearancePanel->setStyleSheet(QStringLiteral(
        "#tarvik3dQuickAppearance{background:rgba(20,23,28,220);border:1px solid "
        "rgba(130,140,150,90);border-radius:7px;}QLabel,QCheckBox{color:#e4e7eb;}QSlider::groove:horizontal{height:"
        "4px;background:#555b63;border-radius:2px;}QSlider::sub-page:horizontal{background:#4aa3df;border-radius:2px;"
        "}QSlider::handle:horizontal{width:12px;margin:-4px 0;background:#d9dde2;border-radius:6px;}"));
    auto* panelLayout = new QVBoxLayout(appearancePanel);
    panelLayout->setContentsMargins(10, 8, 10, 8);
    panelLayout->setSpacing(5);
    auto* title = new QLabel(QStringLiteral("3D Appearance"), appearancePanel);
    title->setStyleSheet(QStringLiteral("font-weight:600;color:white;"));
    panelLayout->addWidget(title);
    const double pointSize = model ? model->pointSize : 2.0;
    // The slider counts in tenths: 10 to 100 stands for sizes 1.0 to 10.0, and the default of 2.0
    // starts it at 20. A model size outside that range is clamped on the slider but stays as it is
    // in the model until the user moves it.
    addSliderRow(appearancePanel, panelLayout, QStringLiteral("Point size"), 10, 100,
                 static_cast<int>(std::lround(pointSize * 10.0)), [this](int v) {
                     if (model)
                         model->pointSize = v / 10.0;
                     update();
                 });
    edlCheckBox = new QCheckBox(QStringLiteral("Eye-Dome Lighting (EDL)"), appearancePanel);
    edlCheckBox->setChecked(model && model->edlEnabled);
    // Mirror of the button's handler: whichever control is used writes to the model and sets the
    // other one silently. The button exists by now, so it needs no null test here.
    connect(edlCheckBox, &QCheckBox::toggled, this, [this](bool on) {
        if (model)
            model->edlEnabled = on;
        {
            const QSignalBlocker block(edlButton);
            edlButton->setChecked(on);
        }
        update();
    });
    panelLayout->addWidget(edlCheckBox);
    // The slider counts in hundredths, from 0.10 to 5.00. Rounding matters because a product can
    // fall just short of a whole number: 0.29 * 100 is slightly under 29 in double and would
    // truncate to 28.
    addSliderRow(appearancePanel, panelLayout, QStringLiteral("EDL strength"), 10, 500,
                 static_cast<int>(std::lround((model ? model->edlStrength : 1.0) * 100.0)), [this](int v) {
                     if (model)
                         model->edlStrength = v / 100.0;
                     update();
                 });
    // Also in hundredths, from 0.50 to 4.00; without a model the row starts at 150, shown as
    // "1.50".
    addSliderRow(appearancePanel, panelLayout, QStringLiteral("EDL radius"), 50, 400,
                 static_cast<int>(std::lround((model ? model->edlRadius : 1.5) * 100.0)), [this](int v) {
                     if (model)
                         model->edlRadius = v / 100.0;
                     update();
                 });
    viewCubeOption = new QCheckBox(QStringLiteral("View cube"), appearancePanel);
    viewCubeOption->setObjectName(QStringLiteral("tarvik3dViewCubeOption"));
    viewCubeOption->setToolTip(QStringLiteral("Show the view cube in the corner of the 3D view"));
    viewCubeOption->setChecked(cubeShown);
    // Connected after the check mark is set, so building the panel doesn't write the setting back.
    connect(viewCubeOption, &QCheckBox::toggled, this, [this](bool on) { setViewCubeVisible(on); });
    panelLayout->addWidget(viewCubeOption);
    // The panel starts closed, and the toolbar's appearance button opens it.
    appearancePanel->hide();

    positionOverlays();
}

// Places each overlay from the view's current size, so it has to run again whenever that size, the
// cube's visibility or the panel's state changes. Widgets not yet built are skipped. The
// appearance panel is raised last and so lies on top where overlays meet.
void TarvikPointCloudView::positionOverlays()
{
    const int w = width();
    const int h = height();
    if (compassRose) {
        // Anchored to the lower right, but never nearer than 8 to the left or top edge, so a small
        // view doesn't push the rose to negative coordinates.
        compassRose->move(std::max(8, w - compassRose->width() - 18), std::max(8, h - compassRose->height() - 18));
        compassRose->raise();
    }
    if (viewToolbar) {
        viewToolbar->adjustSize();
        viewToolbar->move(12, 18);
        viewToolbar->raise();
    }
    if (viewCube) {
        viewCube->move(std::max(8, w - viewCube->width() - 12), 12);
        viewCube->raise();
    }
    if (appearancePanel) {
        appearancePanel->adjustSize();
        // Leaves room for the cube when it is shown. In a view 1000 wide the shift is -128 - 10 =
        // -138 and the panel starts at 1000 - 138 - 242 - 18 = 602, ending at 844, short of the
        // cube at 860. With the cube hidden it starts at 740. The visibility test is false without
        // a cube, so the width is never read through a null pointer.
        const int c = isViewCubeVisible() ? -viewCube->width() - 10 : 0;
        appearancePanel->move(std::max(8, w + c - appearancePanel->width() - 18), 18);
        appearancePanel->raise();
    }
}

// Shows or hides the cube, stores the choice and brings the option into line. It also works before
// the panel is built: the setting is still written, and buildNavigationPanel reads it later.
void TarvikPointCloudView::setViewCubeVisible(bool visible)
{
    if (viewCube)
        viewCube->setVisible(visible);
    detail::tarvikSettings().setValue(QStringLiteral("view3d/showViewCube"), visible);
    if (viewCubeOption) {
        // Without the blocker, changing the check mark would call this method again through its
        // toggled signal.
        const QSignalBlocker block(viewCubeOption);
        viewCubeOption->setChecked(visible);
    }
    // The appearance panel moves sideways with the cube's visibility.
    positionOverlays();
}

// Asks whether the cube would show if the view did. Plain isVisible would be false while the view
// itself is hidden, which would upset the panel's placement.
bool TarvikPointCloudView::isViewCubeVisible() const { return viewCube && viewCube->isVisibleTo(this); }

// Carries the model's lighting flag to both controls after it was changed elsewhere. The signals
// are blocked so that their handlers don't write to the model in turn; with no model both show
// off. The sliders are not updated here.
void TarvikPointCloudView::syncOverlayToggles()
{
    const bool on = model && model->edlEnabled;
    if (edlButton) {
        const QSignalBlocker block(edlButton);
        edlButton->setChecked(on);
    }
    if (edlCheckBox) {
        const QSignalBlocker block(edlCheckBox);
        edlCheckBox->setChecked(on);
    }
    update();
}

double TarvikPointCloudView::compassHeading() const { return compassRose ? compassRose->headingDeg : 0.0; }

QString TarvikPointCloudView::viewCubeOrientationText() const
{
    // From the camera itself: the cube takes the camera's angles when the
    // view next paints, which on a slow renderer comes well after a click.
    return viewCube ? viewCubeViewName(camera.yawDeg, camera.pitchDeg) : QString();
}

// Gives a point in the view's coordinates for a numbered spot on the cube, or a null point when
// there is no cube.
QPointF TarvikPointCloudView::viewCubeFacePoint(int face) const
{
    if (!viewCube)
        return {};
    QPointF local;
    if (face == 6) {
        // Number 6 is the 48 by 20 box at the bottom middle of the widget, not a face. At 128 by
        // 166 its centre is (64, 152).
        local = QRectF(viewCube->width() / 2.0 - 24.0, viewCube->height() - 24.0, 48.0, 20.0).center();
    } else {
        // Out-of-range numbers go to the nearest face: -1 gives 0 and 9 gives 5. This relies on
        // the first six geometry entries being the faces, so their order matters.
        const int index = std::clamp(face, 0, 5);
        local = viewCube->elementScreenCentre(tarvikViewCubeGeometry()[static_cast<std::size_t>(index)]);
    }
    // Adding the cube's position turns its local coordinates into those of the view.
    return local + QPointF(viewCube->pos());
}

QPointF TarvikPointCloudView::viewCubeDirectionPoint(const std::array<float, 3>& direction) const
{
    if (!viewCube)
        return {};
    // The floats are compared exactly, so the caller must pass a direction just as the geometry
    // table holds it; a rescaled vector finds nothing and yields the same null point as a view
    // without a cube.
    for (const ViewCubeElement& e : tarvikViewCubeGeometry())
        if (e.direction == direction)
            return viewCube->elementScreenCentre(e) + QPointF(viewCube->pos());
    return {};
}

} // namespace tarvik
