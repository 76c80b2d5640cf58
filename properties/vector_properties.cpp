// The vector section of the Properties panel: visibility and style of a
// polygon or line layer, the colouring of canopy-gap polygons and the voxel
// styling entry. Display state only; the features and files do not change.

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTreeWidgetItem>

#include "properties/crown_colours.h"
#include "properties/properties_frame.h"
#include "properties/property_sections.h"
#include "properties/property_widgets.h"
#include "scene/display_colors.h"
#include "scene/scene_model.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Looks the layer up afresh by its index in the scene's vector list, so no handler holds a pointer
// into a list that may change between two events. The result can be null, and both callers test it
// before use.
VectorLayerRecord* vectorAt(TarvikMainWindow& window, int index)
{
    return tarvikLayerAt(window.sceneModel->vectors, index);
}

// Runs `edit` on the layer the section was built for, if it is still there.
template <class Edit>
void editVector(TarvikMainWindow& window, int index, Edit edit)
{
    // A failed lookup drops the edit without a message. The edit runs before this function
    // returns, which is why a caller may pass a lambda that captures its locals by reference.
    if (VectorLayerRecord* layer = vectorAt(window, index))
        edit(*layer);
}

} // namespace

// Fills the form from top to bottom out of one snapshot of the layer and connects each control
// after its starting value is set, so filling the panel triggers no handler and writes nothing
// back. The handlers copy the window pointer and the index, because the context is a reference
// that need not outlive this call.
void tarvikAddVectorSection(const PropertiesSectionContext& c)
{
    TarvikMainWindow* w = &c.window;
    QWidget* parent = c.content;
    QFormLayout* form = c.form;
    const int index = c.index;

    tarvikAddLayerCrsButton(c);
    const VectorLayerRecord* found = vectorAt(*w, index);
    if (!found)
        return;
    // The copy supplies starting values and decides which rows appear; later edits go to the live
    // record through editVector and do not show up here.
    const VectorLayerRecord layer = *found;

    if (!layer.attributeArrays.empty()) {
        auto* voxels = new QPushButton(QStringLiteral("Voxel attributes and colours..."), parent);
        voxels->setObjectName(QStringLiteral("VectorVoxelStyle"));
        form->addRow(voxels);
        // The command receives no index: it works on the current item of the layer tree, and does
        // nothing if that is not a vector layer with attribute arrays.
        QObject::connect(voxels, &QPushButton::clicked, voxels, [w] {
            w->runWindowCommand(QStringLiteral("showVoxelPropertiesDialog"),
                                QStringLiteral("Voxel attributes and colours..."));
        });
    }
    if (layer.hasGapIds) {
        auto* gapColours = new QComboBox(parent);
        gapColours->setObjectName(QStringLiteral("VectorGapColors"));
        gapColours->addItems({QStringLiteral("Single color"), QStringLiteral("Categorized by Gap ID")});
        gapColours->setCurrentIndex(layer.colorByGapId ? 1 : 0);
        gapColours->setToolTip(QStringLiteral(
            "Assigns a stable distinct color to every canopy-gap polygon using its gap_id attribute."));
        form->addRow(QStringLiteral("Gap polygon colors"), gapColours);
        // With the content widget as context object, Qt drops the connection when that widget is
        // destroyed, so a rebuilt panel is not served by old handlers.
        QObject::connect(gapColours, &QComboBox::currentIndexChanged, parent, [w, index](int i) {
            editVector(*w, index, [i](VectorLayerRecord& v) { v.colorByGapId = i == 1; });
            w->refreshViews(0);
            w->markProjectModified(QStringLiteral("Canopy gap vector symbology"));
        });
    }

    auto* visible = new QCheckBox(QStringLiteral("Visible"), parent);
    visible->setChecked(layer.visible);
    form->addRow(visible);
    QObject::connect(visible, &QCheckBox::toggled, parent, [w, index](bool on) {
        editVector(*w, index, [on](VectorLayerRecord& v) { v.visible = on; });
        w->refreshViews(0);
    });

    // Crown layers are changed through tarvikRecolorTreeCrowns and tarvikSetCrownOpacity, whereas
    // the other branch writes style fields directly. A layer gets one set of controls or the
    // other.
    if (tarvikIsCrownLayer(layer)) {
        auto* placement = new QLabel(QStringLiteral("Automatic: follows the point cloud in the 3D scene - height "
                                                    "above ground while the scene shows normalized heights, and the "
                                                    "original elevation while it shows the points in elevation."),
                                     parent);
        placement->setWordWrap(true);
        form->addRow(QStringLiteral("Vertical placement"), placement);
        auto* colourBy = new QComboBox(parent);
        colourBy->setObjectName(QStringLiteral("CrownColourBy"));
        colourBy->addItems({QStringLiteral("Tree ID (original per-tree colours)"),
                            QStringLiteral("Tree ID (coloured by the palette)")});
        // The attributes follow two fixed entries, so attribute k, counted from 0, sits at index k
        // + 2: with crownColorBy at 3, the second attribute is selected. Items placed ahead of
        // them would shift the meaning of stored indexes.
        colourBy->addItems(tarvikCrownColourAttributes(layer));
        // A stored index can lie past the end when the layer offers fewer attributes: with two
        // attributes the box has 4 entries, and a stored 7 becomes 3. The two fixed entries keep
        // the upper bound at 1 or more.
        colourBy->setCurrentIndex(std::clamp(layer.crownColorBy, 0, colourBy->count() - 1));
        form->addRow(QStringLiteral("Colour crowns by"), colourBy);
        auto* palette = new QComboBox(parent);
        palette->setObjectName(QStringLiteral("CrownPalette"));
        palette->setIconSize(QSize(92, 16));
        const std::vector<QString>& names = tarvikPaletteNames();
        for (int i = 0; i < static_cast<int>(names.size()); ++i)
            palette->addItem(QIcon(tarvikRampPixmap(i, QSize(92, 16))), names[static_cast<std::size_t>(i)]);
        palette->setCurrentIndex(std::clamp(layer.crownPalette, 0, static_cast<int>(names.size()) - 1));
        form->addRow(QStringLiteral("Colour palette"), palette);
        // Both boxes share this handler, and it reads both indexes at the time of the signal, so
        // changing one keeps the other's choice. It is connected after both boxes are filled;
        // otherwise adding the first item would already recolour the crowns.
        const auto recolour = [w, index, colourBy, palette] {
            editVector(*w, index, [&](VectorLayerRecord& v) {
                tarvikRecolorTreeCrowns(v, colourBy->currentIndex(), palette->currentIndex());
            });
            w->refreshViews(0);
        };
        QObject::connect(colourBy, &QComboBox::currentIndexChanged, parent, recolour);
        QObject::connect(palette, &QComboBox::currentIndexChanged, parent, recolour);
        auto* crownOpacity = new QSlider(Qt::Horizontal, parent);
        crownOpacity->setObjectName(QStringLiteral("CrownOpacity"));
        crownOpacity->setRange(5, 100);
        // The slider counts whole percent and starts at 5, the same floor as the clamp: 0.456
        // shows as 46, and 0.02 is raised to 5. The stored opacity stays as it is until the slider
        // moves.
        crownOpacity->setValue(static_cast<int>(std::lround(std::clamp(layer.crownOpacity, 0.05f, 1.0f) * 100.0f)));
        form->addRow(QStringLiteral("Crown surface opacity"), crownOpacity);
        QObject::connect(crownOpacity, &QSlider::valueChanged, parent, [w, index](int v) {
            editVector(*w, index, [v](VectorLayerRecord& layer) { tarvikSetCrownOpacity(layer, v / 100.0f); });
            w->refreshViews(0);
        });
        auto* about = new QLabel(QStringLiteral("This layer is the 3D alpha shape of each tree, drawn as surfaces, so "
                                                "it has no line or polygon fill of its own. Choose the vertical "
                                                "placement so the crowns match the points and the CHM, colour them by "
                                                "tree id or by a metric, and read every per-tree measure in the "
                                                "attribute table."),
                                 parent);
        about->setWordWrap(true);
        form->addRow(about);
    } else {
        auto* opacity = new QSlider(Qt::Horizontal, parent);
        opacity->setObjectName(QStringLiteral("VectorOpacity"));
        opacity->setRange(0, 100);
        // Rounding matters because a product can fall just short of a whole percent: 0.29 * 100
        // gives 28.999..., which a plain cast would show as 28 and lround shows as 29.
        opacity->setValue(static_cast<int>(std::lround(layer.opacity * 100.0)));
        form->addRow(QStringLiteral("Opacity"), opacity);
        QObject::connect(opacity, &QSlider::valueChanged, parent, [w, index](int v) {
            editVector(*w, index, [v](VectorLayerRecord& layer) { layer.opacity = v / 100.0; });
            w->refreshViews(0);
        });
        auto* width = new QDoubleSpinBox(parent);
        width->setObjectName(QStringLiteral("VectorLineWidth"));
        width->setRange(0.25, 16.0);
        width->setValue(layer.lineWidth);
        form->addRow(QStringLiteral("Line width"), width);
        QObject::connect(width, &QDoubleSpinBox::valueChanged, parent, [w, index](double v) {
            editVector(*w, index, [v](VectorLayerRecord& layer) { layer.lineWidth = v; });
            w->refreshViews(0);
        });
        form->addRow(QStringLiteral("Line color"),
                     tarvikMakeColorButton(*w, parent, QStringLiteral("Choose line color"), layer.lineColor,
                                           [w, index](const QColor& picked) {
                                               editVector(*w, index,
                                                          [picked](VectorLayerRecord& v) { v.lineColor = picked; });
                                           }));
        auto* fill = new QCheckBox(QStringLiteral("Fill polygons"), parent);
        fill->setObjectName(QStringLiteral("VectorFill"));
        fill->setChecked(layer.fill);
        form->addRow(fill);
        QObject::connect(fill, &QCheckBox::toggled, parent, [w, index](bool on) {
            editVector(*w, index, [on](VectorLayerRecord& v) { v.fill = on; });
            w->refreshViews(0);
        });
        form->addRow(QStringLiteral("Fill color"),
                     tarvikMakeColorButton(*w, parent, QStringLiteral("Choose fill color"), layer.fillColor,
                                           [w, index](const QColor& picked) {
                                               editVector(*w, index,
                                                          [picked](VectorLayerRecord& v) { v.fillColor = picked; });
                                           }));
        auto* drape = new QCheckBox(QStringLiteral("Drape on DTM in 3D"), parent);
        drape->setObjectName(QStringLiteral("VectorDrape"));
        drape->setChecked(layer.drape);
        form->addRow(drape);
        // Draping concerns the 3D view alone, so this handler and the one for the terrain offset
        // repaint that view and skip refreshViews.
        QObject::connect(drape, &QCheckBox::toggled, parent, [w, index](bool on) {
            editVector(*w, index, [on](VectorLayerRecord& v) { v.drape = on; });
            tarvikRepaint3DView(*w);
        });
        auto* offset = new QDoubleSpinBox(parent);
        offset->setObjectName(QStringLiteral("VectorTerrainOffset"));
        offset->setRange(0.0, 10.0);
        // The decimals are set ahead of the value because setValue rounds to the precision in
        // force; at the default two places an offset of 0.125 would lose its last digit.
        offset->setDecimals(3);
        offset->setValue(layer.terrainOffset);
        form->addRow(QStringLiteral("Terrain offset"), offset);
        QObject::connect(offset, &QDoubleSpinBox::valueChanged, parent, [w, index](double v) {
            editVector(*w, index, [v](VectorLayerRecord& layer) { layer.terrainOffset = v; });
            tarvikRepaint3DView(*w);
        });
    }
    // Shared by both branches. The path comes from the snapshot and can be selected for copying
    // but not edited.
    auto* source = new QLabel(layer.path, parent);
    source->setObjectName(QStringLiteral("VectorSource"));
    source->setWordWrap(true);
    source->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("Source"), source);
}

} // namespace tarvik
