// The virtual forest section of the Properties panel: how the tree models
// stand on the ground, and the rebuild of their placement.

#include "properties/property_sections.h"

#include <memory>

#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidgetItem>

#include "properties/properties_frame.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {

// The button is its own connection context, so the handler disappears when a rebuild discards the
// panel. Only the window pointer is captured, because a captured reference to the context could
// outlive the context itself.
void tarvikAddLayerCrsButton(const PropertiesSectionContext& c)
{
    // The layer CRS panel works on the layer tree's current item, which is
    // the item this panel was opened for.
    TarvikMainWindow* w = &c.window;
    auto* crs = new QPushButton(QStringLiteral("Projection / CRS..."), c.content);
    crs->setObjectName(QStringLiteral("PropertiesLayerCrs"));
    c.form->addRow(crs);
    QObject::connect(crs, &QPushButton::clicked, crs,
                     [w] { w->runWindowCommand(QStringLiteral("showLayerCrsPanel"), QStringLiteral("Projection / CRS...")); });
}

QString tarvikVirtualForestSummary(QtSceneModel& scene)
{
    const QString ground = scene.groundSurfaceDescription();
    // The whole description is compared, so this literal has to equal the text the scene reports
    // for missing ground. With that text the trees count as planted flat even while
    // forestFollowsGround is true.
    const bool follows = scene.forestFollowsGround && ground != QLatin1String("no elevation model available");
    // Both texts go in through one arg call, so a percent sequence inside the ground description
    // is not taken for a place marker. Escaping keeps its characters from being read as markup in
    // the rich-text label.
    return QStringLiteral("<b>%1 tree(s)</b>, %2 placed object(s), %3 loaded 3D model(s).<br>Ground: %4%5")
        .arg(scene.trees.size())
        .arg(scene.forestScene.placements.size())
        .arg(scene.forestScene.models.size())
        .arg(ground.toHtmlEscaped(),
             follows ? QStringLiteral(" &mdash; trees follow it") : QStringLiteral(" &mdash; trees are planted flat"));
}

void tarvikRebuildVirtualForestPlacement(TarvikMainWindow& window)
{
    QtSceneModel& scene = *window.sceneModel;
    // The command places the trees on the scene's ground when they follow it.
    if (!scene.forestScene.models.empty() && !scene.trees.empty())
        window.callCommandIfRegistered(QStringLiteral("placeVirtualForestTrees"));
    // Runs whether or not the command was called, so an edit that only changes the opacity is
    // repainted too.
    window.refreshViews(0);
}

void tarvikAddVirtualForestSection(const PropertiesSectionContext& c)
{
    TarvikMainWindow* w = &c.window;
    QtSceneModel& scene = *w->sceneModel;
    QWidget* parent = c.content;
    QFormLayout* form = c.form;

    auto* summary = new QLabel(tarvikVirtualForestSummary(scene), parent);
    summary->setObjectName(QStringLiteral("VirtualForestSummary"));
    summary->setWordWrap(true);
    form->addRow(summary);
    auto* placement = new QComboBox(parent);
    placement->setObjectName(QStringLiteral("VirtualForestPlacement"));
    placement->addItems({QStringLiteral("Follow the elevation model (DTM or point-cloud ground)"),
                         QStringLiteral("Flat plane (planted at 0 m + offset)")});
    // Index 0 stands for following the ground and index 1 for flat; apply below reads the choice
    // back by index, so the order of the two items is part of the logic.
    placement->setCurrentIndex(scene.forestFollowsGround ? 0 : 1);
    placement->setToolTip(QStringLiteral("Follow: every tree base is placed on the ground under it, so a stand on a "
                                         "slope reads as a slope. Flat: all trees share one elevation, which is what "
                                         "a scene with no elevation model looks like."));
    form->addRow(QStringLiteral("Tree placement"), placement);
    auto* offset = new QDoubleSpinBox(parent);
    offset->setObjectName(QStringLiteral("VirtualForestOffset"));
    offset->setRange(-500.0, 500.0);
    // Decimals are set before the value because the spin box rounds to its current precision: with
    // the default two decimals, an offset of 0.125 would lose its last digit.
    offset->setDecimals(3);
    offset->setSingleStep(0.25);
    offset->setSuffix(QStringLiteral(" m"));
    offset->setValue(scene.forestVerticalOffset);
    offset->setToolTip(QStringLiteral("Lifts or sinks the whole stand without changing the tree list: positive values "
                                      "raise every tree, negative values sink them."));
    form->addRow(QStringLiteral("Vertical offset"), offset);
    auto* opacity = new QDoubleSpinBox(parent);
    opacity->setObjectName(QStringLiteral("VirtualForestOpacity"));
    // The spin box clamps what it is given. A stored opacity of 0.02 shows as 0.05, and the next
    // edit of any of the three editors writes 0.05 to the model, since apply stores all of them
    // together.
    opacity->setRange(0.05, 1.0);
    opacity->setDecimals(2);
    opacity->setSingleStep(0.05);
    opacity->setValue(scene.realisticModelOpacity);
    form->addRow(QStringLiteral("Realistic model opacity"), opacity);

    // Several edits in one pass of the event loop place the trees once.
    auto pending = std::make_shared<bool>(false);
    // This lambda is copied into three editor connections and the rebuild button. The flag sits
    // behind a shared pointer so that all copies see the same one; a plain bool would be separate
    // in each copy.
    const auto apply = [w, placement, offset, opacity, pending] {
        QtSceneModel& model = *w->sceneModel;
        model.forestFollowsGround = placement->currentIndex() == 0;
        model.forestVerticalOffset = offset->value();
        model.realisticModelOpacity = opacity->value();
        // The model is already updated at this point, so an edit that returns here is still picked
        // up by the queued run. Stepping the offset from 0 to 0.25 and 0.5 in one pass queues one
        // placement, which uses 0.5.
        if (*pending)
            return;
        *pending = true;
        // The timer belongs to the window, not to the panel, so a queued placement still runs when
        // the panel has been rebuilt meanwhile. The flag is cleared before the work, which lets an
        // edit made during the placement queue another run.
        QTimer::singleShot(0, w, [w, pending] {
            *pending = false;
            tarvikRebuildVirtualForestPlacement(*w);
        });
    };
    // Connected only after the editors have their starting values, so building the panel neither
    // writes to the model nor places trees.
    QObject::connect(placement, &QComboBox::currentIndexChanged, parent, apply);
    QObject::connect(offset, &QDoubleSpinBox::valueChanged, parent, apply);
    QObject::connect(opacity, &QDoubleSpinBox::valueChanged, parent, apply);

    auto* buttons = new QWidget(parent);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    auto* settings = new QPushButton(QStringLiteral("Virtual Forest settings..."), buttons);
    settings->setToolTip(QStringLiteral("Open the full Create Virtual Forest dialog for imported models, crown shape, "
                                        "colour rules and the tree/object tables."));
    auto* rebuild = new QPushButton(QStringLiteral("Rebuild scene"), buttons);
    rebuild->setObjectName(QStringLiteral("VirtualForestRebuild"));
    rebuild->setToolTip(QStringLiteral("Re-place the trees with the settings above; the tree list and the imported "
                                       "models are not changed."));
    row->addWidget(settings);
    row->addWidget(rebuild);
    row->addStretch();
    form->addRow(buttons);
    QObject::connect(settings, &QPushButton::clicked, settings,
                     [w] { w->runProcessingTool(QStringLiteral("Create Virtual Forest")); });
    // Uses the same apply as the editors, so a click joins a placement that is already queued
    // instead of adding a second one.
    QObject::connect(rebuild, &QPushButton::clicked, rebuild, [w, apply] {
        apply();
        w->appendLog(QStringLiteral("Virtual Forest scene rebuilt from the layer properties panel: ") +
                     w->sceneModel->groundSurfaceDescription());
    });

    auto* ok = new QPushButton(QStringLiteral("OK"), parent);
    ok->setObjectName(QStringLiteral("PropertiesOk"));
    QDockWidget* dock = w->propertiesDock;
    // The dock is only hidden, so it and its content remain for the next time it is shown. As the
    // dock is the receiver, the connection ends with either the button or the dock.
    QObject::connect(ok, &QPushButton::clicked, dock, [dock] { dock->hide(); });
    form->addRow(ok);
}

} // namespace tarvik
