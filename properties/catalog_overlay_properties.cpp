// The Catalog overlay section of the Properties panel: visibility and style of
// the source footprints, the tile cores and the tile buffers. Display styling
// only; the tile plan and the products do not change.

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include "properties/catalog_overlay_section.h"
#include "properties/properties_frame.h"
#include "properties/property_sections.h"
#include "properties/property_widgets.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Ties the kind text of a tree item to the scene members of one overlay, so the same functions
// serve the footprints, cores and buffers. A further overlay needs a row in the table below.
struct OverlayKind {
    const char* kind;
    // A pointer to member names a field without naming a scene. It is applied to the window's
    // scene at the time of use, so the table holds no reference to a scene.
    CatalogOverlayStyle QtSceneModel::*style;
    bool QtSceneModel::*visible;
    const char* toggleName; // the main window's overlay check box
    // A function, so each reset gets a newly made default style that earlier edits cannot have
    // changed.
    CatalogOverlayStyle (*defaults)();
};

// The kind texts must equal those stored in the layer tree's first user role. Lookup is by text,
// so the order of the rows has no meaning.
const OverlayKind kOverlayKinds[] = {
    {"catalogsourcefootprints", &QtSceneModel::sourceFootprintStyle, &QtSceneModel::showSourceFootprints,
     "CatalogShowSourceBoundaries", defaultSourceFootprintStyle},
    {"catalogcore", &QtSceneModel::coreTileStyle, &QtSceneModel::showCatalogCore, "CatalogShowTileBoundaries",
     defaultCoreTileStyle},
    {"catalogbuffer", &QtSceneModel::bufferStyle, &QtSceneModel::showCatalogBuffers, "CatalogShowBufferBoundaries",
     defaultBufferStyle},
};

// Gives null for a kind that is no catalog overlay, and the callers then return without effect.
// The pointer leads into the constant table, so it may be kept.
const OverlayKind* overlayOf(const QString& kind)
{
    for (const OverlayKind& entry : kOverlayKinds)
        if (kind == QLatin1String(entry.kind))
            return &entry;
    return nullptr;
}

// Style edits repaint and are worth saving with the project.
void styleChanged(TarvikMainWindow& window, const QString& reason, bool repaint)
{
    // The two colour buttons pass false here; the other edits ask for the repaint themselves.
    if (repaint)
        window.refreshViews(0);
    window.markProjectModified(reason);
}

} // namespace

// With an unknown kind the result is false and the caller's style keeps its value.
bool tarvikCatalogOverlayDefaults(const QString& kind, CatalogOverlayStyle& style)
{
    const OverlayKind* overlay = overlayOf(kind);
    if (!overlay)
        return false;
    style = overlay->defaults();
    return true;
}

// The scene flag is the value that counts; the main window's check box and the tree item are
// copies brought in line with it. The item may be null, and then the tree is left alone.
void tarvikSetCatalogOverlayVisible(TarvikMainWindow& window, const QString& kind, bool visible, QTreeWidgetItem* item)
{
    const OverlayKind* overlay = overlayOf(kind);
    if (!overlay)
        return;
    QtSceneModel& scene = *window.sceneModel;
    scene.*(overlay->visible) = visible;
    // The mirrors are set quietly so their own handlers do not run a second time.
    if (auto* toggle = window.findChild<QCheckBox*>(QString::fromLatin1(overlay->toggleName))) {
        const QSignalBlocker blocker(toggle);
        toggle->setChecked(visible);
    }
    // Derived from the two tile overlays, so it must follow the flag set above. Hiding the cores
    // while the buffers are shown leaves it true; hiding both makes it false. The source
    // footprints have no part in it.
    scene.showCatalogTiles = scene.showCatalogCore || scene.showCatalogBuffers;
    if (item) {
        // The tree, not the item, sends the signal for a changed item, so the tree is what has to
        // be blocked.
        const QSignalBlocker blocker(window.layerTree);
        item->setCheckState(0, visible ? Qt::Checked : Qt::Unchecked);
    }
    window.refreshViews(0);
    window.markProjectModified(QStringLiteral("Catalog overlay visibility"));
}

// Changes the style in the scene only. Controls already on screen keep their old values until the
// panel is built again, as the reset button below does.
void tarvikResetCatalogOverlayStyle(TarvikMainWindow& window, const QString& kind)
{
    const OverlayKind* overlay = overlayOf(kind);
    if (!overlay)
        return;
    window.sceneModel.get()->*(overlay->style) = overlay->defaults();
    styleChanged(window, QStringLiteral("Catalog overlay style reset"), true);
}

// Fills each control from the present style before connecting it, so building the panel neither
// writes to the style nor marks the project as modified. An item of another kind adds no rows.
void tarvikAddCatalogOverlaySection(const PropertiesSectionContext& c)
{
    const QString kind = c.item->data(0, Qt::UserRole).toString();
    const OverlayKind* overlay = overlayOf(kind);
    if (!overlay)
        return;
    // The handlers run long after this call, so they capture the window pointer and copies, not
    // the context reference.
    TarvikMainWindow* w = &c.window;
    QWidget* parent = c.content;
    QtSceneModel& scene = *w->sceneModel;
    // A copy for the starting values of the controls. Edits do not go through it, or they would be
    // lost when this function returns.
    const CatalogOverlayStyle style = scene.*(overlay->style);
    const auto member = overlay->style;
    // Looks up the live style at every edit, so a change to one field keeps what the other
    // controls have set since the panel was built.
    const auto edit = [w, member](const std::function<void(CatalogOverlayStyle&)>& change) {
        change(w->sceneModel.get()->*member);
    };

    auto* visible = new QCheckBox(QStringLiteral("Visible"), parent);
    visible->setObjectName(QStringLiteral("CatalogOverlayVisible"));
    visible->setChecked(scene.*(overlay->visible));
    c.form->addRow(visible);
    // The layer tree may rebuild its items; the item is looked up by kind then.
    QObject::connect(visible, &QCheckBox::toggled, parent, [w, kind](bool on) {
        QTreeWidgetItem* item = nullptr;
        // The walk covers nested items too. Without a tree or a match the item stays null, and the
        // visibility still changes in the scene.
        if (w->layerTree)
            for (QTreeWidgetItemIterator it(w->layerTree); *it; ++it)
                if ((*it)->data(0, Qt::UserRole).toString() == kind)
                    item = *it;
        tarvikSetCatalogOverlayVisible(*w, kind, on, item);
    });

    auto* lineType = new QComboBox(parent);
    lineType->setObjectName(QStringLiteral("CatalogOverlayLineType"));
    lineType->addItems({QStringLiteral("Solid"), QStringLiteral("Dashed"), QStringLiteral("Dotted"),
                        QStringLiteral("Dash-dot")});
    // The list position is the stored line style, so the order of the four entries must not
    // change. A stored value outside the list is held to its ends: 7 shows Dash-dot, -1 shows
    // Solid.
    lineType->setCurrentIndex(std::clamp(style.lineStyle, 0, 3));
    c.form->addRow(QStringLiteral("Line type"), lineType);
    QObject::connect(lineType, &QComboBox::currentIndexChanged, parent, [w, edit](int index) {
        edit([index](CatalogOverlayStyle& s) { s.lineStyle = index; });
        styleChanged(*w, QStringLiteral("Catalog overlay line style"), true);
    });

    auto* width = new QDoubleSpinBox(parent);
    width->setObjectName(QStringLiteral("CatalogOverlayLineWidth"));
    // The box holds its value to this range, so a stored width of 20 shows as 12. The style itself
    // keeps 20 until the user edits the width, as the handler is connected later.
    width->setRange(0.25, 12.0);
    width->setDecimals(2);
    width->setSingleStep(0.25);
    width->setSuffix(QStringLiteral(" px"));
    width->setValue(style.lineWidth);
    c.form->addRow(QStringLiteral("Line thickness"), width);
    QObject::connect(width, &QDoubleSpinBox::valueChanged, parent, [w, edit](double value) {
        edit([value](CatalogOverlayStyle& s) { s.lineWidth = value; });
        styleChanged(*w, QStringLiteral("Catalog overlay line width"), true);
    });

    c.form->addRow(QStringLiteral("Line color"),
                   tarvikMakeColorButton(*w, parent, QStringLiteral("Choose line color"), style.lineColor,
                                         [w, edit](const QColor& picked) {
                                             edit([picked](CatalogOverlayStyle& s) { s.lineColor = picked; });
                                             styleChanged(*w, QStringLiteral("Catalog overlay line color"), false);
                                         }));

    // For the tile cores the fill switch has its own label and the colour row is left out; the
    // remaining controls are the same for the three overlays.
    const bool core = kind == QLatin1String("catalogcore");
    auto* fill = new QCheckBox(core ? QStringLiteral("Fill polygons with processing status colors")
                                    : QStringLiteral("Fill polygons"),
                               parent);
    fill->setObjectName(QStringLiteral("CatalogOverlayFill"));
    fill->setChecked(style.fillEnabled);
    c.form->addRow(fill);
    QObject::connect(fill, &QCheckBox::toggled, parent, [w, edit](bool on) {
        edit([on](CatalogOverlayStyle& s) { s.fillEnabled = on; });
        styleChanged(*w, QStringLiteral("Catalog overlay fill"), true);
    });
    // The tile cores are filled by their processing status, not one colour.
    if (!core)
        c.form->addRow(QStringLiteral("Fill color"),
                       tarvikMakeColorButton(*w, parent, QStringLiteral("Choose fill color"), style.fillColor,
                                             [w, edit](const QColor& picked) {
                                                 edit([picked](CatalogOverlayStyle& s) { s.fillColor = picked; });
                                                 styleChanged(*w, QStringLiteral("Catalog overlay fill color"), false);
                                             }));

    auto* opacity = new QSlider(Qt::Horizontal, parent);
    opacity->setObjectName(QStringLiteral("CatalogOverlayOpacity"));
    opacity->setRange(0, 100);
    // Rounded, not cut off, because 0.29 times 100 is slightly below 29 in floating point and
    // would show as 28. The clamp comes first, so 1.4 shows as 100.
    opacity->setValue(static_cast<int>(std::lround(std::clamp(style.opacity, 0.0, 1.0) * 100.0)));
    c.form->addRow(QStringLiteral("Opacity"), opacity);
    QObject::connect(opacity, &QSlider::valueChanged, parent, [w, edit](int value) {
        // The divisor is a floating-point number: 35 gives 0.35, while whole-number division would
        // turn everything below 100 into 0.
        edit([value](CatalogOverlayStyle& s) { s.opacity = value / 100.0; });
        styleChanged(*w, QStringLiteral("Catalog overlay transparency"), true);
    });

    auto* reset = new QPushButton(QStringLiteral("Reset to default style"), parent);
    reset->setObjectName(QStringLiteral("CatalogOverlayReset"));
    c.form->addRow(reset);
    // Copied out of the context, so the click handler has its own callable.
    const auto rebuild = c.rebuild;
    // The reset must come before the rebuild, so that the rebuild finds the default style in the
    // scene.
    QObject::connect(reset, &QPushButton::clicked, parent, [w, kind, rebuild] {
        tarvikResetCatalogOverlayStyle(*w, kind);
        rebuild();
    });
    tarvikAddPropertiesNote(c.form, QStringLiteral("Display styling only. Processing extents, tile geometry, and "
                                                   "exported products are unchanged. The scene legend updates "
                                                   "immediately."));
}

} // namespace tarvik
