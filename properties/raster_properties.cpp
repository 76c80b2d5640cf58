// The raster section of the Properties panel: information, role and 3D
// placement, visibility, histogram, palette, the display stretch and the
// GeoTIFF overviews. Raster values and files are never changed.

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTreeWidgetItem>

#include "properties/palette_editor.h"
#include "properties/point_cloud_section.h"
#include "properties/properties_frame.h"
#include "properties/property_sections.h"
#include "properties/property_widgets.h"
#include "properties/raster_display.h"
#include "scene/display_colors.h"
#include "scene/layer_sources.h"
#include "scene/raster_recolor.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// The position of an entry is its role number. The role combo in tarvikAddRasterSection lists its
// texts in this same order, and roleIndex and tarvikApplyRasterStyle index into this array, so a
// role added or moved here must be added or moved there too, along with the bound of 8.
const char* const kRoles[] = {"Generic", "Terrain", "CHM", "Metric", "Hillshade", "Slope", "Aspect", "Imagery"};

// The handlers in this file keep the layer's index and come back here for the record each time. A
// pointer from here must not be used after a call that can grow the raster list, such as
// addGeoTiffLayer, because the records may have moved. Callers take null to mean that there is no
// such layer.
RasterLayerRecord* rasterAt(TarvikMainWindow& window, int index)
{
    return tarvikLayerAt(window.sceneModel->rasters, index);
}

// The flags win over the stored role text: a layer with isChm set and the text "Slope" gives 2,
// not 5. The text is compared just for entries 3 to 7, so a text of "Terrain" without the terrain
// flag falls through to 0.
int roleIndex(const RasterLayerRecord& r)
{
    if (r.isChm)
        return 2;
    if (r.terrain)
        return 1;
    for (int i = 3; i < 8; ++i)
        if (r.role == QLatin1String(kRoles[i]))
            return i;
    return 0;
}

// The inverse of applyPlacement: each entry written there is read back here as the same number.
// The order of the tests matters. Entry 2 sets both isChm and drape, so isChm has to be tested
// before drape, or a CHM would come back as 0, draped on the terrain.
int placementIndex(const RasterLayerRecord& r)
{
    if (!r.visible3d)
        return 4;
    if (r.isChm)
        return 2;
    if (r.terrain)
        return 1;
    return r.drape ? 0 : 3;
}

// Writes the five placement flags together, so nothing of the former placement is left over. Entry
// 2 gives drape, isChm and chmBase at once; entry 3, the flat plane, gives none of them but stays
// visible. Entry 4 clears them all, so the former placement cannot be read back from a hidden
// layer. The role text is left alone.
void applyPlacement(RasterLayerRecord& r, int i)
{
    r.terrain = i == 1;
    r.drape = i == 0 || i == 2;
    r.isChm = i == 2;
    r.chmBase = i == 2;
    r.visible3d = i != 4;
}

// A palette over the grey preview; a raster without one shows its own colours.
void recolor(RasterLayerRecord& r)
{
    // The first recolouring keeps the drawn image as the source. Later ones start again from that
    // copy, so palettes replace each other instead of being laid one over another.
    if (r.sourceImage.isNull())
        r.sourceImage = r.image;
    r.image = tarvikRecolorPreview(r.sourceImage, r.palette, r.reverse);
}

// The bands of an image as red, green and blue; a failed preview leaves the
// views as they were.
void applyDisplayBands(TarvikMainWindow& window, int index, int red, int green, int blue)
{
    RasterLayerRecord* layer = rasterAt(window, index);
    if (!layer)
        return;
    // The bands are stored before the rebuild because the preview is made from the record. They
    // stay stored when the rebuild fails; just the refresh is left out.
    layer->redBand = red;
    layer->greenBand = green;
    layer->blueBand = blue;
    // -1 is the "Original" entry of the palette combo, so the new composite appears in its own
    // colours.
    layer->palette = -1;
    QString error;
    if (tarvikRebuildRasterPreview(*layer, error))
        window.refreshViews(0);
}

// Adds the composite combo and the three band boxes. The boxes hold the choice: the combo merely
// fills them, and both ways end in apply, which reads the boxes and hands their numbers to
// applyDisplayBands. It is called for imagery with more than two bands.
void addBandComposite(const PropertiesSectionContext& c, const RasterLayerRecord& r)
{
    TarvikMainWindow* w = &c.window;
    const int index = c.index;
    const int nir = tarvikCompositeNirBand(r.nirBand, r.bands);
    auto* composite = new QComboBox(c.content);
    composite->setObjectName(QStringLiteral("RasterComposite"));
    // Each entry carries its choice as item data because the NIR entry may be missing. Without it
    // "Custom bands" sits at index 1 but still carries 2, so the handler has to read the data and
    // not the index.
    composite->addItem(QStringLiteral("Natural colour (red, green, blue)"), 0);
    if (nir > 0)
        composite->addItem(
            QStringLiteral("NIR false colour (band %1 as red, red as green, green as blue)").arg(nir), 1);
    composite->addItem(QStringLiteral("Custom bands"), 2);
    composite->setToolTip(
        QStringLiteral("This file has %1 band(s)%2.\n\nChoose which band drives red, green and blue. NIR false colour "
                       "needs a near-infrared band, which the online NAIP tile service does not provide; import the "
                       "4-band NAIP GeoTIFF for that.")
            .arg(r.bands)
            .arg(nir > 0 ? QStringLiteral("; band %1 is near-infrared").arg(nir)
                         : QStringLiteral("; no near-infrared band was declared")));
    c.form->addRow(QStringLiteral("Image composite"), composite);

    auto* row = new QWidget(c.content);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    std::array<QSpinBox*, 3> boxes{};
    const std::array<const char*, 3> labels{"Red =", "Green =", "Blue =", };
    const std::array<int, 3> values{r.redBand, r.greenBand, r.blueBand};
    for (std::size_t i = 0; i < 3; ++i) {
        layout->addWidget(new QLabel(QString::fromLatin1(labels[i]), row));
        auto* box = new QSpinBox(row);
        box->setObjectName(QStringLiteral("RasterBand%1").arg(i));
        // The range is set before the value, so a band number of 0 in the record shows as band 1
        // and one past the last band shows as the last.
        box->setRange(1, r.bands);
        box->setValue(values[i]);
        box->setToolTip(nir > 0 ? QStringLiteral("Band %1 of %2 (band %3 is near-infrared)").arg(values[i]).arg(r.bands).arg(nir)
                                : QStringLiteral("Band %1 of %2").arg(values[i]).arg(r.bands));
        layout->addWidget(box);
        boxes[i] = box;
    }
    c.form->addRow(QStringLiteral("Display bands"), row);
    // The box pointers are copied into the handler. They are children of row, and row is also the
    // context of the connections, so the handlers are dropped together with the boxes.
    const auto apply = [w, index, boxes] {
        applyDisplayBands(*w, index, boxes[0]->value(), boxes[1]->value(), boxes[2]->value());
    };
    // Connected after the boxes have their first values, so building the rows does not rebuild the
    // preview.
    for (QSpinBox* box : boxes)
        QObject::connect(box, &QSpinBox::valueChanged, row, apply);
    // Red and green for the NIR composite come from the record as it was when the rows were built,
    // not from the boxes, so choosing NIR after editing a box still uses the former bands. With
    // red 1, green 2 and NIR 4 the composite is 4, 1, 2. An unset red counts as band 1 and an
    // unset green as band 2.
    const int red = std::max(1, r.redBand);
    const int green = r.greenBand >= 1 ? r.greenBand : (r.bands >= 2 ? 2 : 1);
    const int bands = r.bands;
    QObject::connect(composite, &QComboBox::currentIndexChanged, row, [composite, boxes, apply, nir, red, green, bands] {
        const int choice = composite->currentData().toInt();
        // "Custom bands" keeps these numbers, so picking it draws the bands already in the boxes.
        std::array<int, 3> chosen{boxes[0]->value(), boxes[1]->value(), boxes[2]->value()};
        if (choice == 0)
            chosen = tarvikNaturalColourBands(bands);
        else if (choice == 1 && nir > 0)
            chosen = {nir, red, green};
        // One preview for the three boxes, not one per box.
        for (std::size_t i = 0; i < 3; ++i) {
            const QSignalBlocker blocker(boxes[i]);
            boxes[i]->setValue(chosen[i]);
        }
        apply();
    });
}

} // namespace

// Picks the near-infrared band, 0 meaning none. A declared band counts if the file has it;
// otherwise band 4 is taken when there are at least four bands. So (0, 4) and (5, 4) both give 4,
// (2, 4) gives 2 and (0, 3) gives 0. Callers test for a result above 0 before they offer NIR.
int tarvikCompositeNirBand(int declaredNir, int bands)
{
    if (declaredNir >= 1 && declaredNir <= bands)
        return declaredNir;
    return bands >= 4 ? 4 : 0;
}

// The first three bands, with the last one repeated when there are fewer: 4 bands give 1, 2, 3; 2
// bands give 1, 2, 2; 1 band gives 1, 1, 1. The inner max keeps the result at band 1 or higher
// even for a count of 0.
std::array<int, 3> tarvikNaturalColourBands(int bands)
{
    return {1, std::min(2, std::max(bands, 1)), std::min(3, std::max(bands, 1))};
}

// Puts the display settings back and remakes the images from them. The role, the placement flags,
// the display bands and the user-defined range are kept, while the vertical offset goes back to 0.
// Nothing is refreshed here; the caller does that.
void tarvikResetRasterDisplay(RasterLayerRecord& r)
{
    r.opacity = 1.0;
    r.reverse = false;
    r.resampling = -1;
    // The numbers are the entries of the stretch combo: a CHM starts with the percent clip, 2 to
    // 98, and other rasters with minimum to maximum.
    r.stretchMode = r.isChm ? 1 : 0;
    r.stdDevs = 2.0;
    r.lowPercent = 2.0;
    r.highPercent = 98.0;
    r.contrast = 0;
    r.offset = 0.0;
    r.palette = r.imagery ? -1 : kTarvikDefaultPalette;
    // A failed rebuild keeps the previous images; the settings are reset all the same.
    if (r.path.isEmpty()) {
        // Without a file the images can be made just from the values in memory, and this one call
        // makes both the grey and the palette image.
        tarvikRasterDisplayImage(r);
        return;
    }
    QString error;
    // The rebuilt preview still needs its palette. A layer with no grey image is left with the
    // picture the rebuild drew.
    if (tarvikRebuildRasterPreview(r, error) && !r.sourceImage.isNull())
        r.image = tarvikRecolorPreview(r.sourceImage, r.palette, r.reverse);
}

// Gives a layer its role and the defaults that go with it: first the flags and, for a CHM, the
// stretch, then the surface load, then the placement, the camera and the views. False means that
// there is no such layer, either at the start or after the load. The role combo relies on true
// meaning that the record can be looked up again.
bool tarvikApplyRasterStyle(TarvikMainWindow& window, int index, int role)
{
    RasterLayerRecord* r = rasterAt(window, index);
    if (!r)
        return false;
    // A number outside 0 to 7 is stored as "Generic".
    r->role = QString::fromLatin1(kRoles[role >= 0 && role < 8 ? role : 0]);
    r->terrain = role == 1;
    r->isChm = role == 2;
    if (!r->isChm) {
        r->chmBase = false;
        if (role == 1)
            r->drape = false;
    }
    // The CHM settings are stored before the image is made, since tarvikRasterDisplayImage
    // stretches by what the record holds. A raster in memory is redrawn on the spot, one with a
    // file goes through addGeoTiffLayer.
    if (r->isChm) {
        r->visible3d = true;
        r->palette = kTarvikDefaultPalette;
        r->stretchMode = 1;
        r->lowPercent = 2.0;
        r->highPercent = 98.0;
        r->contrast = 0;
        if (r->path.isEmpty())
            tarvikRasterDisplayImage(*r);
        else
            window.addGeoTiffLayer(r->path, QStringLiteral("CHM"));
    } else if (role == 1 && !r->path.isEmpty()) {
        window.addGeoTiffLayer(r->path, QStringLiteral("DTM"));
    }
    r = rasterAt(window, index); // the surface loads may have grown the list
    if (!r)
        return false;
    // Terrain and CHM get their own placement, the other roles are draped on the terrain. Role 5,
    // "Slope", becomes placement 0, which also makes a layer visible in 3D again if it was hidden
    // before.
    applyPlacement(*r, role == 2 ? 2 : role == 1 ? 1 : 0);
    // The role alone does not turn a raster into imagery: the palette gives way just where the
    // imagery flag is already set, and another raster given this role keeps its palette.
    if (role == 7) {
        if (r->imagery)
            r->palette = -1;
        r->reverse = false;
    }
    // The 3D view may not exist, so it is tested before use.
    if (window.cloudView)
        window.cloudView->resetCamera();
    window.refreshViews(0);
    return true;
}

// Builds the rows of the raster section from top to bottom. Widgets get their first value before
// their signal is connected, so filling the panel changes nothing. Handlers capture the window
// pointer and the layer index, look the record up when they run, and have a widget of the panel as
// context, so they end with it. Most write straight to the record; the stretch, resampling and
// contrast rows wait for the Apply button.
void tarvikAddRasterSection(const PropertiesSectionContext& c)
{
    const int index = c.index;
    RasterLayerRecord* record = rasterAt(c.window, index);
    if (!record)
        return;
    // A copy for the first values of the widgets. It goes stale as soon as a handler writes to the
    // record, so handlers must not read it.
    const RasterLayerRecord r = *record;
    TarvikMainWindow* w = &c.window;
    QWidget* parent = c.content;
    QFormLayout* form = c.form;
    // Copied because the handlers run after this call has returned, when the context behind c may
    // be gone.
    const auto rebuild = c.rebuild;

    tarvikAddLayerCrsButton(c);

    const QtSceneModel& scene = *c.window.sceneModel;
    auto* info = new QLabel(tarvikRasterInformationText(r, scene.scale, scene.shiftX, scene.shiftY), parent);
    info->setObjectName(QStringLiteral("RasterInformation"));
    info->setWordWrap(true);
    info->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(info);

    auto* role = new QComboBox(parent);
    role->setObjectName(QStringLiteral("RasterRole"));
    role->addItems({QStringLiteral("Generic Raster"), QStringLiteral("Terrain / Elevation"),
                    QStringLiteral("CHM / Height Above Ground"), QStringLiteral("Metric Raster"),
                    QStringLiteral("Hillshade"), QStringLiteral("Slope"), QStringLiteral("Aspect"),
                    QStringLiteral("Imagery / RGB photo")});
    role->setCurrentIndex(roleIndex(r));
    role->setToolTip(QStringLiteral("What this raster is. The role sets the sensible defaults for its 3D placement and "
                                    "its colour handling; an RGB photo keeps its own colours, a metric raster gets a "
                                    "palette."));
    form->addRow(QStringLiteral("Raster role"), role);

    auto* placement = new QComboBox(parent);
    placement->setObjectName(QStringLiteral("RasterPlacement"));
    placement->addItems({QStringLiteral("Draped on the terrain"), QStringLiteral("As the terrain surface (DTM)"),
                         QStringLiteral("On top of the CHM"), QStringLiteral("Flat plane at ground level"),
                         QStringLiteral("Not shown in 3D")});
    placement->setCurrentIndex(placementIndex(r));
    placement->setToolTip(QStringLiteral("Where this layer goes in the 3D scene. An imported aerial photo belongs on "
                                         "the terrain; the CHM entry is only for a canopy height layer."));
    form->addRow(QStringLiteral("3D placement"), placement);
    // tarvikApplyRasterStyle has already stored the placement, so the combo is just moved to
    // match. Unblocked, it would run its own handler, which would write the flags again, refresh
    // the views a second time and mark the project as modified for a placement the user did not
    // pick.
    QObject::connect(role, &QComboBox::currentIndexChanged, parent, [w, index, placement](int i) {
        if (!tarvikApplyRasterStyle(*w, index, i))
            return;
        const QSignalBlocker blocker(placement);
        placement->setCurrentIndex(placementIndex(*rasterAt(*w, index)));
    });
    // Shared by both views: the flags go into the record, then the 2D views and the 3D view are
    // brought up to date.
    QObject::connect(placement, &QComboBox::currentIndexChanged, parent, [w, index](int i) {
        if (RasterLayerRecord* layer = rasterAt(*w, index))
            applyPlacement(*layer, i);
        w->refreshViews(0);
        tarvikRepaint3DView(*w);
        w->markProjectModified(QStringLiteral("Raster 3D placement"));
    });

    // The gap rows appear by the band description, in any letter case, and not by the gapIds flag.
    // So they stay on the panel when the flag is switched off, and the user can switch back.
    if (r.bandDescription.contains(QStringLiteral("gap ID"), Qt::CaseInsensitive)) {
        auto* gapMode = new QComboBox(parent);
        gapMode->setObjectName(QStringLiteral("RasterGapMode"));
        gapMode->addItems({QStringLiteral("Distinct color per gap ID"), QStringLiteral("Continuous numeric palette")});
        gapMode->setCurrentIndex(r.gapIds ? 0 : 1);
        gapMode->setToolTip(QStringLiteral("Categorical mode assigns a stable, distinct color to every positive gap ID; "
                                           "value 0 remains transparent."));
        form->addRow(QStringLiteral("Gap color mode"), gapMode);
        QObject::connect(gapMode, &QComboBox::currentIndexChanged, parent, [w, index, parent, rebuild](int i) {
            RasterLayerRecord* layer = rasterAt(*w, index);
            if (!layer)
                return;
            // Set before the rebuild, which is given the record and has to see the new mode.
            layer->gapIds = i == 0;
            QString error;
            if (!tarvikRebuildRasterPreview(*layer, error)) {
                QMessageBox::warning(parent, QStringLiteral("Gap display"), error);
                return;
            }
            // The palette is laid on in the numeric mode alone. In the categorical mode it would
            // replace the colours that tell the gap IDs apart.
            if (!layer->gapIds && !layer->sourceImage.isNull())
                layer->image = tarvikRecolorPreview(layer->sourceImage, layer->palette, layer->reverse);
            w->refreshViews(0);
            w->markProjectModified(QStringLiteral("Gap ID color mode"));
            // The palette, reverse and Apply controls are enabled or disabled when the panel is
            // built, so a change of mode needs a new panel.
            rebuild();
        });
        form->addRow(QStringLiteral("Categories"),
                     new QLabel(QStringLiteral("%1 gap ID%2 in the raster preview")
                                    .arg(r.gapIdCount)
                                    .arg(r.gapIdCount == 1 ? QString() : QStringLiteral("s")),
                                parent));
    }
    auto* exaggeration = new QDoubleSpinBox(parent);
    exaggeration->setObjectName(QStringLiteral("RasterExaggeration"));
    exaggeration->setRange(0.1, 20.0);
    exaggeration->setSingleStep(0.5);
    exaggeration->setDecimals(1);
    exaggeration->setSuffix(QStringLiteral(" x"));
    // This belongs to the scene, not to the layer: a change here affects the whole 3D view. A
    // stored value outside 0.1 to 20 is shown at the nearest limit, and the scene keeps its own
    // value until the box is edited.
    exaggeration->setValue(w->sceneModel->verticalExaggeration);
    exaggeration->setToolTip(QStringLiteral("Display only. The raster values and exported GeoTIFF are never changed."));
    form->addRow(QStringLiteral("3D vertical exaggeration"), exaggeration);
    QObject::connect(exaggeration, &QDoubleSpinBox::valueChanged, parent, [w](double v) {
        w->sceneModel->verticalExaggeration = v;
        tarvikRepaint3DView(*w);
    });

    auto* visible = new QCheckBox(QStringLiteral("Visible"), parent);
    visible->setChecked(r.visible);
    form->addRow(visible);
    QObject::connect(visible, &QCheckBox::toggled, parent, [w, index](bool on) {
        if (RasterLayerRecord* layer = rasterAt(*w, index))
            layer->visible = on;
        w->refreshViews(0);
    });
    auto* opacity = new QSlider(Qt::Horizontal, parent);
    opacity->setObjectName(QStringLiteral("RasterOpacity"));
    opacity->setRange(0, 100);
    // Rounded, not cut off: 0.29 x 100 comes out just under 29 in floating point, and a plain cast
    // would put the slider at 28.
    opacity->setValue(static_cast<int>(std::lround(r.opacity * 100.0)));
    form->addRow(QStringLiteral("Opacity"), opacity);
    QObject::connect(opacity, &QSlider::valueChanged, parent, [w, index](int v) {
        if (RasterLayerRecord* layer = rasterAt(*w, index))
            layer->opacity = v / 100.0;
        w->refreshViews(0);
    });

    // Shown for a layer that is the terrain or has that role. The setting itself is the scene's,
    // the same one the 3D scene settings page edits. The frame flag follows the mode: off for 0,
    // on for 1 and 2.
    if (r.terrain || r.role == QLatin1String("Terrain")) {
        auto* frameMode = new QComboBox(parent);
        frameMode->setObjectName(QStringLiteral("RasterDtmFrame"));
        frameMode->addItems({QStringLiteral("Surface"), QStringLiteral("Surface + grid/frame"),
                             QStringLiteral("Grid/frame only")});
        frameMode->setCurrentIndex(std::clamp(w->sceneModel->dtmDisplayMode, 0, 2));
        form->addRow(QStringLiteral("DTM surface frame"), frameMode);
        QObject::connect(frameMode, &QComboBox::currentIndexChanged, parent, [w](int i) {
            w->sceneModel->dtmDisplayMode = i;
            w->sceneModel->dtmFrameShown = i != 0;
            tarvikRepaint3DView(*w);
            w->markProjectModified(QStringLiteral("DTM frame display"));
        });
    }

    auto* histogram = new QLabel(parent);
    histogram->setObjectName(QStringLiteral("RasterHistogram"));
    histogram->setMinimumHeight(72);
    histogram->setMaximumHeight(90);
    histogram->setToolTip(
        QStringLiteral("Approximate histogram of the current raster preview, excluding transparent/NoData pixels."));
    // Drawn once, from the copy of the record. A new stretch changes the grey levels, which is one
    // reason why Apply and Reset build the panel again.
    tarvikDrawRasterHistogram(r, histogram);
    form->addRow(QStringLiteral("Histogram"), histogram);

    if (r.imagery && r.bands > 2)
        addBandComposite(c, r);

    // "Original" first, then the ramps and "Customize..." one entry further on.
    auto* palette = tarvikMakePaletteCombo(0, parent);
    palette->setObjectName(QStringLiteral("RasterPalette"));
    palette->insertItem(0, QStringLiteral("Original"));
    // An entry is the palette number plus one: -1 gives entry 0, "Original", palette 4 gives entry
    // 5, and the custom palette is entry 31. The limits 30 and 31 rest on the 30 ramps of the
    // palette combo and must move with them, here and in the handler below.
    palette->setCurrentIndex(r.palette >= kTarvikCustomPalette ? 31 : std::clamp(r.palette + 1, 0, 30));
    // Gap IDs have colours of their own, so the palette, reverse and Apply controls are off while
    // they are shown.
    palette->setEnabled(!r.gapIds);
    form->addRow(QStringLiteral("Color palette"), palette);
    // The last entry accepted. It is shared because the handler has to change it between calls,
    // and a plain captured copy would be read-only there.
    auto previous = std::make_shared<int>(palette->currentIndex());
    QObject::connect(palette, &QComboBox::currentIndexChanged, parent, [w, index, palette, previous](int entry) {
        RasterLayerRecord* layer = rasterAt(*w, index);
        if (!layer)
            return;
        // Back from entry to palette number: entry 0 becomes -1, entry 5 becomes 4. Entry 31 is
        // replaced by the custom number below once the dialog is accepted.
        int chosen = entry - 1;
        if (entry == 31) {
            if (!tarvikCustomizePaletteDialog(w)) {
                // A cancelled dialog puts the combo back where it was. The signal is blocked so
                // that this does not recolour the layer, or open the dialog again when the former
                // entry was the custom one.
                const QSignalBlocker blocker(palette);
                palette->setCurrentIndex(*previous);
                return;
            }
            chosen = kTarvikCustomPalette;
        }
        *previous = entry;
        layer = rasterAt(*w, index);
        layer->palette = chosen;
        recolor(*layer);
        w->refreshViews(0);
    });
    auto* reverse = new QCheckBox(QStringLiteral("Reverse palette"), parent);
    reverse->setChecked(r.reverse);
    reverse->setEnabled(!r.gapIds);
    form->addRow(reverse);
    QObject::connect(reverse, &QCheckBox::toggled, parent, [w, index](bool on) {
        if (RasterLayerRecord* layer = rasterAt(*w, index)) {
            layer->reverse = on;
            // Recolouring starts from the kept source image, so switching this on and off brings
            // back the same picture.
            recolor(*layer);
        }
        w->refreshViews(0);
    });

    auto* stretch = new QComboBox(parent);
    stretch->setObjectName(QStringLiteral("RasterStretch"));
    stretch->addItems({QStringLiteral("Minimum / Maximum"), QStringLiteral("Percent clip"),
                       QStringLiteral("Mean +/- standard deviation"), QStringLiteral("User-defined range")});
    // The entry number is the stretchMode stored in the record, and it also decides which of the
    // rows below are shown.
    stretch->setCurrentIndex(std::clamp(r.stretchMode, 0, 3));
    form->addRow(QStringLiteral("Stretch type"), stretch);
    StretchRowsSpec spec;
    spec.namePrefix = QStringLiteral("RasterStretch");
    spec.stdDevsLabel = QStringLiteral("Standard deviations");
    spec.stdDevsDecimals = 1;
    spec.rangeDecimals = 4;
    spec.lowPercent = r.lowPercent;
    spec.highPercent = r.highPercent;
    spec.stdDevs = r.stdDevs;
    spec.userMin = r.userMin;
    spec.userMax = r.userMax;
    const StretchRows rows = tarvikAddStretchRows(form, parent, spec);
    tarvikShowStretchRows(form, rows, stretch->currentIndex());
    // Changing the type swaps the visible rows and nothing else; the record gets the new mode when
    // Apply is pressed.
    QObject::connect(stretch, &QComboBox::currentIndexChanged, parent,
                     [form, rows](int m) { tarvikShowStretchRows(form, rows, m); });

    auto* resample = new QCheckBox(QStringLiteral("Enable display resampling"), parent);
    resample->setChecked(r.resampling >= 0);
    form->addRow(resample);
    auto* method = new QComboBox(parent);
    method->addItems({QStringLiteral("Nearest neighbor"), QStringLiteral("Bilinear"), QStringLiteral("Cubic"),
                      QStringLiteral("Cubic spline"), QStringLiteral("Lanczos")});
    // -1 in the record means that resampling is off. It shows as an unchecked box and a disabled
    // "Nearest neighbor"; a 2 shows as a checked box and "Cubic".
    method->setCurrentIndex(std::clamp(r.resampling, 0, 4));
    method->setEnabled(resample->isChecked());
    form->addRow(QStringLiteral("Resampling method"), method);
    QObject::connect(resample, &QCheckBox::toggled, method, &QWidget::setEnabled);
    auto* contrast = new QComboBox(parent);
    contrast->setObjectName(QStringLiteral("RasterContrast"));
    contrast->addItems({QStringLiteral("Linear"), QStringLiteral("Square-root (enhance canopy structure)"),
                        QStringLiteral("Logarithmic"), QStringLiteral("Histogram equalization")});
    contrast->setCurrentIndex(std::clamp(r.contrast, 0, 3));
    form->addRow(QStringLiteral("Contrast enhancement"), contrast);

    auto* apply = new QPushButton(QStringLiteral("Apply raster display settings"), parent);
    apply->setObjectName(QStringLiteral("RasterApply"));
    apply->setEnabled(!r.gapIds);
    form->addRow(apply);
    QObject::connect(apply, &QPushButton::clicked, parent,
                     [w, index, parent, stretch, rows, resample, method, contrast, rebuild] {
                         const int mode = stretch->currentIndex();
                         // All values are checked before the first one is written, so a refused
                         // range leaves the record as it was. An empty text means that the values
                         // are accepted.
                         const QString refusal =
                             tarvikStretchError(mode, rows.lowPercent->value(), rows.highPercent->value(),
                                                rows.userMin->value(), rows.userMax->value());
                         if (!refusal.isEmpty()) {
                             QMessageBox::warning(parent, QStringLiteral("Raster display"), refusal);
                             return;
                         }
                         RasterLayerRecord* layer = rasterAt(*w, index);
                         if (!layer)
                             return;
                         layer->stretchMode = mode;
                         layer->lowPercent = rows.lowPercent->value();
                         layer->highPercent = rows.highPercent->value();
                         layer->stdDevs = rows.stdDevs->value();
                         layer->userMin = rows.userMin->value();
                         layer->userMax = rows.userMax->value();
                         layer->resampling = resample->isChecked() ? method->currentIndex() : -1;
                         layer->contrast = contrast->currentIndex();
                         // A raster in memory is stretched again from its values. When it has none
                         // that are valid, its images are untouched and the existing picture is
                         // just recoloured.
                         if (layer->path.isEmpty()) {
                             if (!tarvikRasterDisplayImage(*layer))
                                 recolor(*layer);
                         } else {
                             QString error;
                             // By now the new settings are in the record. When the rebuild fails
                             // they stay there, but the views and the panel are not redrawn.
                             if (!tarvikRebuildRasterPreview(*layer, error)) {
                                 QMessageBox::warning(parent, QStringLiteral("Raster display"), error);
                                 return;
                             }
                             if (!layer->sourceImage.isNull())
                                 layer->image = tarvikRecolorPreview(layer->sourceImage, layer->palette, layer->reverse);
                         }
                         w->refreshViews(0);
                         rebuild();
                     });

    auto* pyramids = new QPushButton(QStringLiteral("Build GeoTIFF pyramids / overviews"), parent);
    pyramids->setObjectName(QStringLiteral("RasterPyramids"));
    // Overviews are written beside a file, so a raster that lives in memory cannot have them.
    pyramids->setEnabled(!r.path.isEmpty());
    form->addRow(pyramids);
    // The handler needs just the path, so it keeps a copy and does not depend on the layer still
    // being in the list.
    const QString path = r.path;
    QObject::connect(pyramids, &QPushButton::clicked, parent, [parent, path] {
        QString error;
        if (!tarvikBuildRasterPyramids(path, error)) {
            QMessageBox::warning(parent, QStringLiteral("Raster pyramids"), error);
            return;
        }
        QMessageBox::information(parent, QStringLiteral("Raster pyramids"),
                                 QStringLiteral("Pyramids were built successfully. They improve display speed at small "
                                                "map scales, but do not change the original raster values."));
    });

    // These boxes change single flags of the same record that the placement combo sets as a group.
    // Two rules hold between them: a terrain surface is not draped, and the DTM base needs a CHM.
    // Boxes that do not apply are disabled.
    auto* terrain = new QCheckBox(QStringLiteral("Use as terrain / elevation surface in 3D"), parent);
    terrain->setObjectName(QStringLiteral("RasterTerrain"));
    terrain->setChecked(r.terrain);
    form->addRow(terrain);
    auto* drape = new QCheckBox(QStringLiteral("Drape raster on DTM in 3D"), parent);
    drape->setObjectName(QStringLiteral("RasterDrape"));
    drape->setChecked(r.drape);
    drape->setEnabled(!r.terrain);
    form->addRow(drape);
    auto* chm = new QCheckBox(QStringLiteral("This raster is a CHM (height above ground)"), parent);
    chm->setObjectName(QStringLiteral("RasterChm"));
    chm->setChecked(r.isChm);
    form->addRow(chm);
    auto* chmBase = new QCheckBox(QStringLiteral("Add DTM base elevation in 3D (DTM + CHM)"), parent);
    chmBase->setObjectName(QStringLiteral("RasterChmBase"));
    chmBase->setChecked(r.chmBase);
    chmBase->setEnabled(r.isChm);
    form->addRow(chmBase);
    auto* offset = new QDoubleSpinBox(parent);
    offset->setObjectName(QStringLiteral("RasterOffset"));
    offset->setRange(-1000.0, 1000.0);
    offset->setDecimals(2);
    offset->setValue(r.offset);
    offset->setEnabled(r.isChm);
    form->addRow(QStringLiteral("Vertical offset (m)"), offset);
    QObject::connect(terrain, &QCheckBox::toggled, parent, [w, index, drape](bool on) {
        RasterLayerRecord* layer = rasterAt(*w, index);
        if (!layer)
            return;
        layer->terrain = on;
        if (on) {
            layer->drape = false;
            if (!layer->path.isEmpty())
                w->addGeoTiffLayer(layer->path, QStringLiteral("DTM"));
        }
        // Looked up again because the load above may have grown the list. The drape box then
        // follows the record with its signal blocked, since its handler would write the flag back
        // and repaint once more.
        if ((layer = rasterAt(*w, index))) {
            const QSignalBlocker blocker(drape);
            drape->setChecked(layer->drape);
            drape->setEnabled(!layer->terrain);
        }
        tarvikRepaint3DView(*w);
    });
    QObject::connect(drape, &QCheckBox::toggled, parent, [w, index](bool on) {
        if (RasterLayerRecord* layer = rasterAt(*w, index))
            layer->drape = on;
        tarvikRepaint3DView(*w);
    });
    QObject::connect(chm, &QCheckBox::toggled, parent, [w, index, chmBase, offset](bool on) {
        RasterLayerRecord* layer = rasterAt(*w, index);
        if (!layer)
            return;
        layer->isChm = on;
        chmBase->setEnabled(on);
        offset->setEnabled(on);
        if (on) {
            // The same defaults that tarvikApplyRasterStyle gives a CHM; keep the two in step.
            // They are stored before the image is made or the surface loaded, and the record is
            // not touched after the load.
            layer->visible3d = true;
            layer->lowPercent = 2.0;
            layer->highPercent = 98.0;
            layer->stretchMode = 1;
            layer->contrast = 0;
            if (layer->path.isEmpty())
                tarvikRasterDisplayImage(*layer);
            else
                w->addGeoTiffLayer(layer->path, QStringLiteral("CHM"));
        } else {
            layer->chmBase = false;
        }
        if (w->cloudView)
            w->cloudView->resetCamera();
        tarvikRepaint3DView(*w);
    });
    QObject::connect(chmBase, &QCheckBox::toggled, parent, [w, index](bool on) {
        if (RasterLayerRecord* layer = rasterAt(*w, index)) {
            // The base counts for a CHM alone. It also turns drape on, which gives the same three
            // flags as placement 2.
            layer->chmBase = on && layer->isChm;
            if (layer->chmBase)
                layer->drape = true;
        }
        tarvikRepaint3DView(*w);
    });
    // Moves the surface in 3D and has no part in the images, so just the 3D view is repainted.
    QObject::connect(offset, &QDoubleSpinBox::valueChanged, parent, [w, index](double v) {
        if (RasterLayerRecord* layer = rasterAt(*w, index))
            layer->offset = v;
        tarvikRepaint3DView(*w);
    });

    auto* reset = new QPushButton(QStringLiteral("Reset raster display defaults"), parent);
    reset->setObjectName(QStringLiteral("RasterReset"));
    form->addRow(reset);
    QObject::connect(reset, &QPushButton::clicked, parent, [w, index, rebuild] {
        // The widgets still show the old settings after this, which is why the panel is rebuilt at
        // the end.
        if (RasterLayerRecord* layer = rasterAt(*w, index))
            tarvikResetRasterDisplay(*layer);
        w->refreshViews(0);
        rebuild();
    });

    auto* source = new QLabel(r.path.isEmpty() ? QStringLiteral("In-memory / generated product") : r.path, parent);
    source->setObjectName(QStringLiteral("RasterSource"));
    source->setWordWrap(true);
    source->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("Source"), source);
}

} // namespace tarvik
