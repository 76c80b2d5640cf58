/*
 * Builds the page of 3D scene settings and shows it in the Properties dock. Controls are filled
 * from the scene model first and connected afterwards; from then on a change is written to the
 * model at once and the 3D view repainted, so there is nothing to apply and OK merely hides the
 * dock. Combo positions are stored in the model as numbers, which ties the name lists to the
 * numbers used in the handlers. Building the page can itself change the model: a solid base of 0
 * may be replaced by a proposed one.
 */
#include "properties/scene_settings_page.h"

#include <algorithm>

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>

#include "properties/properties_frame.h"
#include "properties/property_widgets.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// A check box that writes one scene member.
QCheckBox* addMemberBox(TarvikMainWindow& window, QWidget* page, QFormLayout* form, const QString& text,
                        bool QtSceneModel::*member)
{
    // The member pointer lets one handler serve any bool of the scene. The box is set before it is
    // connected, so building the page causes no repaint, and the handler ends with the page. The
    // box is returned so that a caller can attach a further handler.
    auto* box = new QCheckBox(text, page);
    box->setChecked(window.sceneModel.get()->*member);
    form->addRow(box);
    TarvikMainWindow* w = &window;
    QObject::connect(box, &QCheckBox::toggled, page, [w, member](bool on) {
        w->sceneModel.get()->*member = on;
        tarvikRepaint3DView(*w);
    });
    return box;
}

} // namespace

// The position is the stored backgroundTheme. The handlers below use 0, 2, 3 and 7 directly and
// the combo is clamped to 0 to 8, so a new theme belongs at the end, with the clamp raised.
QStringList tarvikBackgroundThemeNames()
{
    return {QStringLiteral("Dark solid"),      QStringLiteral("Sky image"),      QStringLiteral("Light solid"),
            QStringLiteral("Custom solid"),    QStringLiteral("Blue gradient"),  QStringLiteral("Gray gradient"),
            QStringLiteral("Sunset gradient"), QStringLiteral("Custom image..."), QStringLiteral("Sunset sky image")};
}

// The position is the stored dtmDisplayMode. The raster section has a combo with the same entries
// for the same setting, so both need the same order.
QStringList tarvikDtmDisplayModeNames()
{
    return {QStringLiteral("Surface"), QStringLiteral("Surface + grid/frame"), QStringLiteral("Grid/frame only")};
}

// Fills in a solid base where none is set, 0 counting as not set. With a base of 50 it returns
// false without asking for a proposal; with a base of 0, a proposal of 95 and a DTM minimum of 100
// it stores 95 and returns true. A DTM minimum of exactly 0 gets no proposal.
bool tarvikProposeSolidBaseOnOpen(QtSceneModel& scene)
{
    double proposal = 0.0;
    if (scene.solidBaseElevation != 0.0 || !tarvikProposeSolidBase(scene.dtm, proposal) ||
        scene.dtm.min_value == 0.0f)
        return false;
    scene.solidBaseElevation = proposal;
    return true;
}

// The page belongs to the parent it is given. Handlers go through the window pointer to the model
// at the time they run, and have the page as context.
QWidget* tarvikBuildSceneSettingsPage(TarvikMainWindow& window, QWidget* parent)
{
    QtSceneModel& scene = *window.sceneModel;
    TarvikMainWindow* w = &window;
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("SceneSettingsPage"));
    auto* form = new QFormLayout(page);
    form->addRow(new QLabel(QStringLiteral("<b>3D Scene / Coordinate Frame</b>"), page));

    auto* theme = new QComboBox(page);
    theme->setObjectName(QStringLiteral("SceneBackgroundTheme"));
    theme->addItems(tarvikBackgroundThemeNames());
    theme->setCurrentIndex(std::clamp(scene.backgroundTheme, 0, 8));
    form->addRow(QStringLiteral("Background theme"), theme);
    auto* customColour = new QPushButton(QStringLiteral("Choose custom solid color..."), page);
    customColour->setObjectName(QStringLiteral("SceneCustomColor"));
    form->addRow(customColour);
    auto* image = new QPushButton(QStringLiteral("Import background image..."), page);
    image->setObjectName(QStringLiteral("SceneBackgroundImage"));
    form->addRow(QStringLiteral("Custom image"), image);

    addMemberBox(window, page, form, QStringLiteral("Show scale bar"), &QtSceneModel::showScaleBar);
    addMemberBox(window, page, form, QStringLiteral("Show color bar"), &QtSceneModel::showColorBar);
    addMemberBox(window, page, form, QStringLiteral("Show overlay text"), &QtSceneModel::showOverlayText);
    addMemberBox(window, page, form, QStringLiteral("Show coordinate frame"), &QtSceneModel::showCoordinateFrame);
    addMemberBox(window, page, form, QStringLiteral("Show X / Y / Z coordinate labels"), &QtSceneModel::showAxisLabels);
    addMemberBox(window, page, form, QStringLiteral("Show dataset dimensions"), &QtSceneModel::showDatasetDimensions);
    QCheckBox* frameGrid =
        addMemberBox(window, page, form, QStringLiteral("Show frame grid"), &QtSceneModel::showFrameGrid);
    // The grid is drawn on the frame, so asking for it shows the frame too.
    QObject::connect(frameGrid, &QCheckBox::toggled, page, [w](bool on) {
        // Switching the grid off leaves the frame as it is.
        if (on)
            w->sceneModel->showCoordinateFrame = true;
    });

    auto* spacing = new QDoubleSpinBox(page);
    spacing->setObjectName(QStringLiteral("SceneGridSpacing"));
    spacing->setRange(0.0, 1'000'000.0);
    spacing->setDecimals(2);
    spacing->setSingleStep(1.0);
    spacing->setSpecialValueText(QStringLiteral("Auto"));
    // 0 is the lowest value of the box and is shown as "Auto". A negative spacing in the model
    // therefore shows as "Auto" too, while 2.5 is shown as it is.
    spacing->setValue(scene.gridSpacing > 0.0 ? scene.gridSpacing : 0.0);
    form->addRow(QStringLiteral("Grid spacing (m)"), spacing);
    addMemberBox(window, page, form, QStringLiteral("XY floor grid"), &QtSceneModel::showFloorGridXY);
    addMemberBox(window, page, form, QStringLiteral("XZ side grid"), &QtSceneModel::showSideGridXZ);
    addMemberBox(window, page, form, QStringLiteral("YZ side grid"), &QtSceneModel::showSideGridYZ);

    auto* dtmMode = new QComboBox(page);
    dtmMode->setObjectName(QStringLiteral("SceneDtmDisplayMode"));
    dtmMode->addItems(tarvikDtmDisplayModeNames());
    dtmMode->setCurrentIndex(std::clamp(scene.dtmDisplayMode, 0, 2));
    form->addRow(QStringLiteral("DTM display mode"), dtmMode);
    auto* solid = new QCheckBox(QStringLiteral("Solid volume below DTM"), page);
    solid->setChecked(scene.solidVolumeBelowDtm);
    form->addRow(solid);
    // Has to come before the base box is filled, so that the box opens with the proposal. The
    // result is not needed, since the box reads the model.
    tarvikProposeSolidBaseOnOpen(scene);
    auto* base = new QDoubleSpinBox(page);
    base->setObjectName(QStringLiteral("SceneSolidBase"));
    base->setRange(-100'000.0, 100'000.0);
    base->setDecimals(2);
    base->setValue(scene.solidBaseElevation);
    form->addRow(QStringLiteral("Solid base elevation (m)"), base);
    auto* sideColour = new QPushButton(QStringLiteral("Choose terrain side color..."), page);
    sideColour->setObjectName(QStringLiteral("SceneTerrainSideColor"));
    form->addRow(sideColour);
    addMemberBox(window, page, form, QStringLiteral("Show XYZ orientation axis"), &QtSceneModel::showOrientationAxis);
    auto* note = new QLabel(QStringLiteral("Grid spacing is in source-coordinate metres. Set it to Auto to choose a "
                                           "visually useful interval from the scene dimensions."),
                            page);
    note->setWordWrap(true);
    form->addRow(note);
    auto* ok = new QPushButton(QStringLiteral("OK"), page);
    ok->setObjectName(QStringLiteral("PropertiesOk"));
    form->addRow(ok);

    QObject::connect(theme, &QComboBox::currentIndexChanged, page, [w](int index) {
        QtSceneModel& model = *w->sceneModel;
        model.backgroundTheme = index;
        // Just the dark and the light theme bring a colour with them. The others leave
        // backgroundColor alone, so "Custom solid" starts with the colour used last.
        if (index == 0)
            model.backgroundColor = QColor(14, 17, 19);
        else if (index == 2)
            model.backgroundColor = QColor(225, 230, 235);
        tarvikRepaint3DView(*w);
    });
    QObject::connect(customColour, &QPushButton::clicked, page, [w, theme] {
        const QColor picked =
            QColorDialog::getColor(w->sceneModel->backgroundColor, w, QStringLiteral("3D background color"));
        // A cancelled dialog returns an invalid colour, and colour and theme stay as they were.
        if (!picked.isValid())
            return;
        // The combo's handler would reset the colour for some themes, so the
        // theme is set here and the combo moved without it.
        w->sceneModel->backgroundColor = picked;
        w->sceneModel->backgroundTheme = 3;
        const QSignalBlocker blocker(theme);
        theme->setCurrentIndex(3);
        tarvikRepaint3DView(*w);
    });
    QObject::connect(image, &QPushButton::clicked, page, [w, theme] {
        const QString path = QFileDialog::getOpenFileName(
            w, QStringLiteral("Select 3D background image"), w->sceneModel->backgroundImage,
            QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.webp);;All files (*.*)"));
        // The path is empty when the dialog is cancelled.
        if (path.isEmpty())
            return;
        w->sceneModel->backgroundImage = path;
        // The theme number of "Custom image...". As above, the combo is moved with its signal
        // blocked, since the model is already set and one repaint is enough.
        w->sceneModel->backgroundTheme = 7;
        const QSignalBlocker blocker(theme);
        theme->setCurrentIndex(7);
        tarvikRepaint3DView(*w);
    });
    QObject::connect(spacing, &QDoubleSpinBox::valueChanged, page, [w](double value) {
        w->sceneModel->gridSpacing = value;
        tarvikRepaint3DView(*w);
    });
    QObject::connect(dtmMode, &QComboBox::currentIndexChanged, page, [w](int index) {
        w->sceneModel->dtmDisplayMode = index;
        // Kept in step with the mode: off for the plain surface, on for the two modes with a grid.
        w->sceneModel->dtmFrameShown = index != 0;
        tarvikRepaint3DView(*w);
    });
    QObject::connect(solid, &QCheckBox::toggled, page, [w, base](bool on) {
        w->sceneModel->setSolidVolumeBelowDtm(on);
        // A proposed base is shown, so the box never claims a base the view does not use.
        const QSignalBlocker blocker(base);
        // The box holds two decimals. Unblocked, a base of 95.126 would come back from its handler
        // as 95.13 and replace the exact value in the model.
        base->setValue(w->sceneModel->solidBaseElevation);
        tarvikRepaint3DView(*w);
    });
    QObject::connect(base, &QDoubleSpinBox::valueChanged, page, [w](double value) {
        w->sceneModel->solidBaseElevation = value;
        tarvikRepaint3DView(*w);
    });
    QObject::connect(sideColour, &QPushButton::clicked, page, [w] {
        const QColor picked =
            QColorDialog::getColor(w->sceneModel->terrainSideColor, w, QStringLiteral("Terrain solid color"));
        if (!picked.isValid())
            return;
        w->sceneModel->terrainSideColor = picked;
        tarvikRepaint3DView(*w);
    });
    QDockWidget* dock = window.propertiesDock;
    // The settings are already in the model, so closing has nothing to save.
    QObject::connect(ok, &QPushButton::clicked, page, [dock] { dock->hide(); });
    return page;
}

// A new page is built for each call, so it shows the current values and the solid base can be
// proposed again. It is built and handed to the dock before the dock is shown.
void tarvikShow3dSceneSettings(TarvikMainWindow& window)
{
    QWidget* page = tarvikBuildSceneSettingsPage(window, window.propertiesDock);
    tarvikMakePropertiesExpandable(window.propertiesDock, page);
    tarvikShowPropertiesDock(window);
}

} // namespace tarvik
