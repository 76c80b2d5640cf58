/*
 * Runs a modal dialog whose controls take effect as soon as they are used, and holds the helpers
 * behind them. A theme pick goes through one function that applies the theme, optionally changes
 * the scene's 3D look and repaints both views. The box colour lives in one process-wide value
 * reached by reference, where an invalid colour stands for automatic. The panel colour goes
 * straight into the application style sheet and is not written to the settings.
 */
#include "properties/gui_properties.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include "app/theme.h"
#include "gui/flow_box_colour.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {

bool tarvikApplyTheme3DLook(QtSceneModel& scene, const QString& themeName)
{
    if (themeName == QLatin1String("Studio Dark")) {
        scene.backgroundTheme = 3;
        scene.backgroundColor = QColor(43, 45, 49);
        scene.edlEnabled = true;
    } else if (themeName == QLatin1String("Studio Light")) {
        scene.backgroundTheme = 2;
        scene.backgroundColor = QColor(225, 230, 235);
        scene.edlEnabled = true;
    } else if (themeName == QLatin1String("Tarvik Dark")) {
        // Eye-dome lighting is left as it was, so switching here from a Studio theme keeps it on.
        scene.backgroundTheme = 0;
        scene.backgroundColor = QColor(14, 17, 19);
    } else {
        return false;
    }
    return true;
}

void tarvikSetFlowBoxColor(const QColor& colour)
{
    tarvikFlowBoxColor() = colour;
    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    // An invalid QColor still reports the name "#000000", so automatic is stored as an empty text
    // to stay distinct from a chosen black.
    settings.setValue(QStringLiteral("tarvikflow/boxColor"), colour.isValid() ? colour.name() : QString());
    for (QWidget* widget : QApplication::allWidgets())
        widget->update();
}

QString tarvikPanelColorStyleSheet(const QColor& panel)
{
    // Lightness runs from 0 to 255. The chooser's starting colour (32, 36, 40) has (40 + 32) / 2 =
    // 36, so it counts as dark and gets the light text.
    const bool dark = panel.lightness() < 135;
    const QString text = dark ? QStringLiteral("#f0f2f3") : QStringLiteral("#202020");
    const QString base = dark ? QStringLiteral("Tarvik Dark") : QStringLiteral("Light");
    // The colour rules come after the base sheet because a later rule of equal specificity wins.
    return tarvikStyleSheet(base) +
           QStringLiteral("QMainWindow,QDialog,QDockWidget,QWidget{background:%1;color:%2;} "
                          "QMenuBar,QMenu,QToolBar{background:%1;color:%2;}")
               .arg(panel.name(), text);
}

void tarvikStyleFlowBoxSwatch(QLabel* swatch, const QColor& colour)
{
    swatch->setAlignment(Qt::AlignCenter);
    if (colour.isValid()) {
        swatch->setText(QString());
        swatch->setStyleSheet(QStringLiteral("background:%1;border:1px solid #888;").arg(colour.name()));
    } else {
        swatch->setText(QStringLiteral("auto"));
        swatch->setStyleSheet(QStringLiteral("border:1px dashed #888;"));
    }
}

void tarvikChooseTheme(TarvikMainWindow& window, const QString& themeName, bool matching3DLook)
{
    tarvikApplyTheme(themeName);
    tarvikCurrentThemeName(themeName);
    if (matching3DLook) {
        // The result is not needed: a theme without a look leaves the scene as it was, and syncing
        // the toggles afterwards is then harmless.
        tarvikApplyTheme3DLook(*window.sceneModel, themeName);
        if (window.cloudView)
            window.cloudView->syncOverlayToggles();
    }
    if (window.cloudView)
        window.cloudView->update();
    if (window.mapCanvas)
        window.mapCanvas->update();
}

void tarvikShowGuiProperties(TarvikMainWindow& window)
{
    // Lives on the stack and owns its child widgets. exec() blocks until it closes, so the
    // handlers below can hold plain pointers to them.
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("GuiPropertiesDialog"));
    dialog.setWindowTitle(QStringLiteral("GUI Properties"));
    dialog.setMinimumWidth(360);
    auto* form = new QFormLayout(&dialog);

    // Filled before its handler is connected, so opening applies nothing.
    auto* theme = new QComboBox(&dialog);
    theme->setObjectName(QStringLiteral("GuiTheme"));
    theme->addItems(tarvikThemeNames());
    theme->setCurrentText(tarvikSavedThemeName());
    form->addRow(QStringLiteral("Application theme"), theme);

    auto* look3d = new QCheckBox(QStringLiteral("Use the matching 3D look (background and eye-dome lighting)"), &dialog);
    look3d->setObjectName(QStringLiteral("GuiTheme3D"));
    // Read at the moment a theme is picked; ticking or clearing it alone changes nothing.
    look3d->setChecked(true);
    look3d->setToolTip(QStringLiteral("Studio Dark: a flat studio-grey 3D background; Studio Light: a light background; "
                                      "both with eye-dome lighting, which shades the points by depth. Tarvik Dark: the "
                                      "dark background."));
    form->addRow(look3d);
    auto* iconNote = new QLabel(QStringLiteral("The toolbar icons read on light and dark themes alike."), &dialog);
    iconNote->setWordWrap(true);
    form->addRow(iconNote);

    auto* boxRow = new QWidget(&dialog);
    auto* boxLayout = new QHBoxLayout(boxRow);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    auto* swatch = new QLabel(boxRow);
    swatch->setObjectName(QStringLiteral("TarvikFlowBoxSwatch"));
    swatch->setFixedSize(44, 20);
    auto* choose = new QPushButton(QStringLiteral("Choose..."), boxRow);
    choose->setObjectName(QStringLiteral("TarvikFlowBoxChoose"));
    auto* automatic = new QPushButton(QStringLiteral("Automatic"), boxRow);
    automatic->setObjectName(QStringLiteral("TarvikFlowBoxAutomatic"));
    boxLayout->addWidget(swatch);
    boxLayout->addWidget(choose);
    boxLayout->addWidget(automatic);
    boxLayout->addStretch();
    form->addRow(QStringLiteral("TarvikFlow boxes"), boxRow);
    tarvikStyleFlowBoxSwatch(swatch, tarvikFlowBoxColor());

    auto* panelColour = new QPushButton(QStringLiteral("Choose application panel color..."), &dialog);
    panelColour->setObjectName(QStringLiteral("GuiPanelColor"));
    form->addRow(panelColour);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    form->addRow(buttons);

    TarvikMainWindow* w = &window;
    // The dialog is the context object of these connections, so they end with it.
    QObject::connect(theme, &QComboBox::currentTextChanged, &dialog,
                     [w, look3d](const QString& name) { tarvikChooseTheme(*w, name, look3d->isChecked()); });
    QObject::connect(choose, &QPushButton::clicked, &dialog, [&dialog, swatch] {
        // The chooser needs a real colour to start from, so automatic opens on a light grey.
        const QColor current = tarvikFlowBoxColor();
        const QColor picked = QColorDialog::getColor(current.isValid() ? current : QColor(222, 227, 233), &dialog,
                                                     QStringLiteral("TarvikFlow box colour"));
        // A cancelled chooser returns an invalid colour. Passing it on would switch the boxes to
        // automatic instead of leaving them unchanged.
        if (!picked.isValid())
            return;
        tarvikSetFlowBoxColor(picked);
        tarvikStyleFlowBoxSwatch(swatch, tarvikFlowBoxColor());
    });
    QObject::connect(automatic, &QPushButton::clicked, &dialog, [swatch] {
        tarvikSetFlowBoxColor(QColor());
        tarvikStyleFlowBoxSwatch(swatch, tarvikFlowBoxColor());
    });
    QObject::connect(panelColour, &QPushButton::clicked, &dialog, [&dialog] {
        // Starts from the same fixed colour each time, since the last pick is not kept.
        const QColor picked =
            QColorDialog::getColor(QColor(32, 36, 40), &dialog, QStringLiteral("Application panel color"));
        if (!picked.isValid())
            return;
        // Replaces the whole application sheet, which is why the generated text includes a
        // complete base theme. The cast gives null for an application object that is not a
        // QApplication.
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            app->setStyleSheet(tarvikPanelColorStyleSheet(picked));
    });
    dialog.exec();
}

} // namespace tarvik
