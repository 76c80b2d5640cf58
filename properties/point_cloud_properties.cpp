// The point-cloud section of the Properties panel: colouring (mode, stretch,
// palette, single colour), the display filter, point appearance and eye-dome
// lighting. Display state only: no point value, file or processing input
// changes here.

#include <algorithm>
#include <cmath>
#include <limits>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include "catalog/streaming_project_catalog.h"
#include "properties/palette_editor.h"
#include "properties/point_cloud_section.h"
#include "properties/properties_frame.h"
#include "properties/property_sections.h"
#include "properties/property_widgets.h"
#include "properties/scene_settings_page.h"
#include "scene/scene_model.h"
#include "view3d/point_cloud_view.h"
#include "window/main_window.h"
#include "window/tree_id_painting.h"

namespace tarvik {
namespace {

// Visibility caches of both views key on these counters.
void filterChanged(TarvikMainWindow& window)
{
    // Called after a filter field has been written directly. Both counters rise before the
    // refresh, so the views find their cached visibility out of date when they redraw.
    ++window.sceneModel->filterRevision;
    ++window.sceneModel->displayRevision;
    window.refreshViews(1);
}

// Adds the mode selector for one colour target. A change rebuilds the panel, because the stretch
// and palette rows exist only for elevation and intensity.
void addColorBy(const PropertiesSectionContext& c, std::int64_t target, int mode)
{
    auto* colorBy = new QComboBox(c.content);
    colorBy->setObjectName(QStringLiteral("PointColorBy"));
    colorBy->addItems({QStringLiteral("RGB"), QStringLiteral("Elevation"), QStringLiteral("Intensity"),
                       QStringLiteral("Classification"), QStringLiteral("Individual Tree ID"),
                       QStringLiteral("Single Color")});
    // Clamped so that a stored mode outside the list still selects an entry. It is set before the
    // handler is connected, so building the panel changes nothing.
    colorBy->setCurrentIndex(std::clamp(mode, 0, 5));
    c.form->addRow(QStringLiteral("Color by"), colorBy);
    // The handler outlives this call, so it keeps the window pointer and its own copy of the
    // rebuild function instead of a reference to the context.
    TarvikMainWindow* w = &c.window;
    const auto rebuild = c.rebuild;
    QObject::connect(colorBy, &QComboBox::currentIndexChanged, colorBy, [w, target, rebuild](int m) {
        QtSceneModel& scene = *w->sceneModel;
        scene.updateColorStyle(target, [m](QtSceneModel::SourceColorStyle& style) { style.mode = m; });
        if (m == 4) {
            // Tree colouring reads the ID held in each point. Stored IDs are copied in only when
            // there is exactly one per point, since they are matched by index; otherwise the IDs
            // are painted from the tree list, if there is one. With neither, the points keep the
            // IDs they have.
            if (scene.pointTreeIds.size() == scene.points.size() && !scene.points.empty()) {
                for (std::size_t i = 0; i < scene.points.size(); ++i)
                    scene.points[i].tree_id = scene.pointTreeIds[i];
            } else if (!scene.trees.empty()) {
                tarvikPaintTreeIdFromTreeList(*w);
            }
        }
        w->refreshViews(2);
        // Comes last, so nothing in this handler runs after the controls may have been replaced.
        rebuild();
    });
}

// Adds the stretch controls. Unlike the other display settings, these wait for the Apply button:
// changing the mode only swaps the visible rows, and the scene keeps its old stretch until all
// values are taken over together.
void addStretchBlock(const PropertiesSectionContext& c)
{
    QtSceneModel& scene = *c.window.sceneModel;
    QWidget* parent = c.content;
    auto* mode = new QComboBox(parent);
    mode->setObjectName(QStringLiteral("PointColorStretch"));
    mode->addItems({QStringLiteral("Minimum / Maximum"), QStringLiteral("Robust percentile clip"),
                    QStringLiteral("Mean +/- standard deviation"), QStringLiteral("User-defined range")});
    mode->setCurrentIndex(std::clamp(scene.colorStretchMode, 0, 3));
    c.form->addRow(QStringLiteral("Color stretch"), mode);

    StretchRowsSpec spec;
    spec.namePrefix = QStringLiteral("PointStretch");
    spec.stdDevsLabel = QStringLiteral("Std. deviation multiplier");
    spec.rangeDecimals = scene.colorMode == 2 ? 0 : 3;
    spec.lowPercent = scene.stretchLowPercent;
    spec.highPercent = scene.stretchHighPercent;
    spec.stdDevs = scene.stretchStdDevFactor;
    spec.userMin = scene.stretchUserMin;
    spec.userMax = scene.stretchUserMax;
    const StretchRows rows = tarvikAddStretchRows(c.form, parent, spec);
    QFormLayout* form = c.form;
    // The signal is not connected yet, so the rows of the stored mode have to be shown by hand the
    // first time.
    tarvikShowStretchRows(form, rows, mode->currentIndex());
    QObject::connect(mode, &QComboBox::currentIndexChanged, parent,
                     [form, rows](int m) { tarvikShowStretchRows(form, rows, m); });

    auto* apply = new QPushButton(QStringLiteral("Apply point-cloud color stretch"), parent);
    apply->setObjectName(QStringLiteral("PointStretchApply"));
    c.form->addRow(apply);
    TarvikMainWindow* w = &c.window;
    QObject::connect(apply, &QPushButton::clicked, parent, [w, parent, mode, rows] {
        // Checked before anything is written, so a rejected input leaves the scene's previous
        // stretch whole.
        const QString error = tarvikStretchError(mode->currentIndex(), rows.lowPercent->value(),
                                                 rows.highPercent->value(), rows.userMin->value(),
                                                 rows.userMax->value());
        if (!error.isEmpty()) {
            QMessageBox::warning(parent, QStringLiteral("Point-cloud display"), error);
            return;
        }
        QtSceneModel& scene = *w->sceneModel;
        // The values of the hidden rows are stored too, so a limit typed under one mode is still
        // there when the user returns to it.
        scene.colorStretchMode = mode->currentIndex();
        scene.stretchLowPercent = rows.lowPercent->value();
        scene.stretchHighPercent = rows.highPercent->value();
        scene.stretchStdDevFactor = rows.stdDevs->value();
        scene.stretchUserMin = rows.userMin->value();
        scene.stretchUserMax = rows.userMax->value();
        // The colours of both views are cached per revision.
        ++scene.colorRevision;
        w->refreshViews(0);
    });
    tarvikAddPropertiesNote(c.form, QStringLiteral("Robust percentile clip is recommended for display when isolated "
                                                   "high/low outliers compress the palette. It changes only the color "
                                                   "mapping, never the point values or processing input."));
}

// Adds preset buttons and one check box per class. A button may change many classes at once and so
// rebuilds the panel; a check box changes one entry of classVisible and already shows its new
// state.
void addClassFilter(const PropertiesSectionContext& c)
{
    QtSceneModel& scene = *c.window.sceneModel;
    TarvikMainWindow* w = &c.window;
    const auto rebuild = c.rebuild;
    // Captures by reference because it runs only within this function; the click handler inside it
    // captures by value because it runs later.
    const auto buttonRow = [&](const QStringList& names) {
        auto* row = new QWidget(c.content);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(3);
        for (const QString& name : names) {
            auto* button = new QPushButton(name, row);
            // "Non-ground" becomes "ClassFilterNonground". remove() edits in place, hence the
            // temporary copy of the constant name.
            button->setObjectName(QStringLiteral("ClassFilter") + QString(name).remove(QLatin1Char('-')));
            button->setMaximumHeight(26);
            // The themes pad buttons for a taller row; less padding keeps the
            // text whole within the compact height.
            button->setStyleSheet(QStringLiteral("QPushButton{padding:2px 8px;}"));
            layout->addWidget(button);
            QObject::connect(button, &QPushButton::clicked, row, [w, name, rebuild] {
                // The caption doubles as the command given to the helper, so rewording a button
                // also changes what is asked for.
                tarvikApplyClassSelection(w->sceneModel->classVisible, name);
                filterChanged(*w);
                rebuild();
            });
        }
        return row;
    };
    c.form->addRow(QStringLiteral("Quick"), buttonRow({QStringLiteral("All"), QStringLiteral("Ground"),
                                                       QStringLiteral("Vegetation"), QStringLiteral("Non-ground"),
                                                       QStringLiteral("Buildings")}));
    c.form->addRow(QStringLiteral("Selection"),
                   buttonRow({QStringLiteral("Noise"), QStringLiteral("Invert"), QStringLiteral("Clear")}));
    auto* classes = new QWidget(c.content);
    classes->setObjectName(QStringLiteral("PointClassList"));
    auto* column = new QVBoxLayout(classes);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    // Boxes are made for the classes found in the points now in the scene. The class code is also
    // the index into classVisible, so it must stay within that container's size.
    for (int code : tarvikPresentClasses(scene.points)) {
        auto* box = new QCheckBox(tarvikClassLabel(code), classes);
        box->setChecked(scene.classVisible[static_cast<std::size_t>(code)]);
        column->addWidget(box);
        QObject::connect(box, &QCheckBox::toggled, classes, [w, code](bool on) {
            w->sceneModel->classVisible[static_cast<std::size_t>(code)] = on;
            filterChanged(*w);
        });
    }
    c.form->addRow(QStringLiteral("Classes"), classes);
}

// Adds minimum and maximum boxes for the tree ID, both limited to the largest ID among the loaded
// points.
void addTreeIdFilter(const PropertiesSectionContext& c)
{
    QtSceneModel& scene = *c.window.sceneModel;
    std::uint32_t largest = 0;
    for (const Point& point : scene.points)
        largest = std::max(largest, point.tree_id);
    // QSpinBox holds a signed int, so larger IDs are capped at the biggest value it can show.
    // Without points the range is 0 to 0.
    const int top = static_cast<int>(std::min<std::uint32_t>(largest, 2147483647u));
    TarvikMainWindow* w = &c.window;
    // Taking a pointer to the scene field lets one helper build and connect both boxes.
    const auto idBox = [&](std::uint32_t value, std::int32_t QtSceneModel::*member, const QString& label) {
        auto* box = new QSpinBox(c.content);
        box->setRange(0, top);
        // A stored -1 arrives here as 4294967295 and is shown as the largest ID, for example 250.
        // The handler is connected afterwards, so showing it does not overwrite the -1 in the
        // scene.
        box->setValue(static_cast<int>(std::min<std::uint32_t>(value, static_cast<std::uint32_t>(top))));
        c.form->addRow(label, box);
        QObject::connect(box, &QSpinBox::valueChanged, box, [w, member](int v) {
            // The member-pointer operator needs the raw pointer, hence get().
            w->sceneModel.get()->*member = v;
            filterChanged(*w);
        });
    };
    // The maximum is compared unsigned, so -1 means every id.
    idBox(static_cast<std::uint32_t>(scene.treeIdMin), &QtSceneModel::treeIdMin, QStringLiteral("Tree ID minimum"));
    idBox(static_cast<std::uint32_t>(scene.treeIdMax), &QtSceneModel::treeIdMax, QStringLiteral("Tree ID maximum"));
}

// Adds minimum and maximum boxes for elevation or intensity, limited to the range of the loaded
// points. That range is found by a full pass over the points each time the section is built.
void addRangeFilter(const PropertiesSectionContext& c, bool intensity)
{
    QtSceneModel& scene = *c.window.sceneModel;
    // Range used when there are no points; starting from the infinities below would leave the
    // boxes without usable limits.
    double lo = 0.0;
    double hi = 1.0;
    if (!scene.points.empty()) {
        lo = std::numeric_limits<double>::infinity();
        hi = -std::numeric_limits<double>::infinity();
        for (const Point& point : scene.points) {
            const double v = intensity ? point.intensity : point.z;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // A bound that is not finite means no limit has been set yet. It is replaced in the scene
    // itself, not just in the box: with elevations from 102.5 to 131.0, an unset minimum becomes
    // 102.5. A finite bound from an earlier edit is kept.
    if (!std::isfinite(scene.rangeMin))
        scene.rangeMin = lo;
    if (!std::isfinite(scene.rangeMax))
        scene.rangeMax = hi;
    TarvikMainWindow* w = &c.window;
    const auto rangeBox = [&](double QtSceneModel::*member, const QString& label, const char* name) {
        auto* box = new QDoubleSpinBox(c.content);
        box->setObjectName(QString::fromLatin1(name));
        box->setRange(lo, hi);
        box->setDecimals(intensity ? 0 : 2);
        // Only the shown value is clamped. The handler is connected after this, so a stored bound
        // outside the current data stays in the scene until the user edits the box.
        box->setValue(std::clamp(scene.*member, lo, hi));
        c.form->addRow(label, box);
        QObject::connect(box, &QDoubleSpinBox::valueChanged, box, [w, member](double v) {
            w->sceneModel.get()->*member = v;
            filterChanged(*w);
        });
    };
    rangeBox(&QtSceneModel::rangeMin, QStringLiteral("Minimum"), "PointFilterMinimum");
    rangeBox(&QtSceneModel::rangeMax, QStringLiteral("Maximum"), "PointFilterMaximum");
}

// Adds the filter selector, then the rows that belong to the current filter and, when one is
// active, the count of points that pass it.
void addFilter(const PropertiesSectionContext& c)
{
    QtSceneModel& scene = *c.window.sceneModel;
    auto* filterBy = new QComboBox(c.content);
    filterBy->setObjectName(QStringLiteral("PointFilterBy"));
    filterBy->addItems({QStringLiteral("None (show all)"), QStringLiteral("Classification"), QStringLiteral("Tree ID"),
                        QStringLiteral("Elevation"), QStringLiteral("Intensity")});
    // The clamped mode drives both the selector and the choice of rows below, so the two agree
    // even if the stored mode is out of range.
    const int mode = std::clamp(scene.filterMode, 0, 4);
    filterBy->setCurrentIndex(mode);
    c.form->addRow(QStringLiteral("Filter by"), filterBy);
    TarvikMainWindow* w = &c.window;
    const auto rebuild = c.rebuild;
    QObject::connect(filterBy, &QComboBox::currentIndexChanged, filterBy, [w, rebuild](int index) {
        // Elevation and intensity start unbounded; the rebuild fills in the data range.
        w->sceneModel->setFilterMode(index);
        ++w->sceneModel->displayRevision;
        w->refreshViews(1);
        // The rows and the count are chosen once per build, so a new filter needs a new panel to
        // show its own controls.
        rebuild();
    });
    if (mode == 1)
        addClassFilter(c);
    else if (mode == 2)
        addTreeIdFilter(c);
    else if (mode == 3 || mode == 4)
        addRangeFilter(c, mode == 4);
    // Counted after the filter rows, because the range rows may first store bounds in the scene.
    // This is another pass over the points, skipped when no filter is active.
    if (mode != 0) {
        std::uint64_t visible = 0;
        for (std::size_t i = 0; i < scene.points.size(); ++i)
            if (scene.isPointVisible(scene.points[i], i))
                ++visible;
        auto* display = new QLabel(tarvikVisiblePointsText(visible, scene.points.size()), c.content);
        display->setObjectName(QStringLiteral("PointFilterDisplay"));
        c.form->addRow(QStringLiteral("Display"), display);
    }
}

// Adds the palette selector and the reverse switch for one colour target. Both handlers change the
// stored style through the target instead of keeping the style passed in, which is only a snapshot
// for the initial values.
void addPalette(const PropertiesSectionContext& c, std::int64_t target, const QtSceneModel::SourceColorStyle& style)
{
    auto* palette = tarvikMakePaletteCombo(style.palette, c.content);
    palette->setObjectName(QStringLiteral("PointPalette"));
    c.form->addRow(QStringLiteral("Numeric palette"), palette);
    TarvikMainWindow* w = &c.window;
    QObject::connect(palette, &QComboBox::currentIndexChanged, palette, [w, target, palette](int index) {
        // The dialog opens only for the custom entry, as the second test is skipped for the
        // others. When it is cancelled the selector returns to the stored palette: with palette 2
        // in use, picking custom and cancelling shows 2 again. The blocker keeps that correction
        // from entering this handler a second time.
        if (index == kTarvikCustomPalette && !tarvikCustomizePaletteDialog(w)) {
            const QSignalBlocker blocker(palette);
            palette->setCurrentIndex(std::clamp(w->sceneModel->colorStyleFor(target).palette, 0, kTarvikCustomPalette));
            return;
        }
        // Reached for the custom entry only after OK, when the palette already holds the edited
        // stops.
        w->sceneModel->updateColorStyle(target, [index](QtSceneModel::SourceColorStyle& s) { s.palette = index; });
        w->refreshViews(0);
    });
    auto* reverse = new QCheckBox(QStringLiteral("Reverse palette"), c.content);
    reverse->setChecked(style.reverse);
    c.form->addRow(reverse);
    QObject::connect(reverse, &QCheckBox::toggled, reverse, [w, target](bool on) {
        w->sceneModel->updateColorStyle(target, [on](QtSceneModel::SourceColorStyle& s) { s.reverse = on; });
        w->refreshViews(0);
    });
}

// Adds the appearance settings, which belong to the scene and not to a single source. Starting
// values are set before the handlers are connected, so opening the panel writes nothing back.
// Settings that matter only in 3D repaint just that view; the others refresh the views together.
void addAppearance(const PropertiesSectionContext& c)
{
    QtSceneModel& scene = *c.window.sceneModel;
    TarvikMainWindow* w = &c.window;
    QWidget* parent = c.content;

    auto* opacity = new QSlider(Qt::Horizontal, parent);
    opacity->setRange(5, 100);
    // The slider works in whole percent. Rounding matters because 0.29 times 100 falls just below
    // 29 in floating point and would be cut to 28. The lower limit of 5 keeps the points from
    // being made fully invisible here.
    opacity->setValue(static_cast<int>(std::lround(scene.pointOpacity * 100.0)));
    c.form->addRow(QStringLiteral("Opacity"), opacity);
    QObject::connect(opacity, &QSlider::valueChanged, parent, [w](int v) {
        w->sceneModel->pointOpacity = v / 100.0;
        w->refreshViews(0);
    });
    auto* size = new QDoubleSpinBox(parent);
    size->setRange(0.5, 14.0);
    size->setSingleStep(0.5);
    // A stored size outside 0.5 to 14 is shown at the nearest limit, while the scene keeps its own
    // value until the box is edited.
    size->setValue(scene.pointSize);
    c.form->addRow(QStringLiteral("Point size"), size);
    QObject::connect(size, &QDoubleSpinBox::valueChanged, parent, [w](double v) {
        w->sceneModel->pointSize = v;
        w->refreshViews(0);
    });
    auto* shape = new QComboBox(parent);
    shape->addItems({QStringLiteral("Square"), QStringLiteral("Circular (antialiased)"), QStringLiteral("Soft circular")});
    shape->setCurrentIndex(std::clamp(scene.pointShape, 0, 2));
    c.form->addRow(QStringLiteral("Point shape"), shape);
    QObject::connect(shape, &QComboBox::currentIndexChanged, parent, [w](int i) {
        w->sceneModel->pointShape = i;
        tarvikRepaint3DView(*w);
    });
    auto* adaptive = new QCheckBox(QStringLiteral("Adaptive point size while zooming"), parent);
    adaptive->setToolTip(QStringLiteral("Display only. Makes nearby points slightly larger and distant points slightly "
                                        "smaller without changing data or processing."));
    adaptive->setChecked(scene.adaptivePointSize);
    c.form->addRow(adaptive);
    QObject::connect(adaptive, &QCheckBox::toggled, parent, [w](bool on) {
        w->sceneModel->adaptivePointSize = on;
        tarvikRepaint3DView(*w);
    });
    auto* canopy = new QCheckBox(QStringLiteral("2D map: show the canopy top (highest return of each pixel)"), parent);
    canopy->setToolTip(QStringLiteral(
        "Display only, for looking straight down. In the 2D view the same screen cell can hold a ground return and a "
        "canopy return; only the highest one is drawn, so the crowns are what you see instead of a mixed carpet. Turn "
        "it off to see every sampled return again."));
    canopy->setChecked(scene.planViewCanopy);
    c.form->addRow(canopy);
    QObject::connect(canopy, &QCheckBox::toggled, parent, [w](bool on) {
        w->sceneModel->planViewCanopy = on;
        // Among the switches built here, this one is also written to the settings, at each toggle.
        QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik")).setValue(QStringLiteral("display/planViewCanopy"), on);
        // The View menu holds the same switch.
        if (auto* action = w->findChild<QAction*>(QStringLiteral("planViewCanopyAction"))) {
            // The scene is already up to date, so the menu action takes the new state silently;
            // otherwise its own toggle handlers would run for the same change.
            const QSignalBlocker blocker(action);
            action->setChecked(on);
        }
        w->refreshViews(0);
    });

    auto* edl = new QCheckBox(QStringLiteral("GPU Eye-Dome Lighting (EDL)"), parent);
    edl->setChecked(scene.edlEnabled);
    c.form->addRow(edl);
    QObject::connect(edl, &QCheckBox::toggled, parent, [w](bool on) {
        w->sceneModel->edlEnabled = on;
        tarvikRepaint3DView(*w);
    });
    // Builds a lighting box for the scene field it is given. The outer function is used only while
    // the section is being built; the inner handler copies what it needs because it runs later.
    const auto edlBox = [&](double low, double high, double step, double QtSceneModel::*member, const QString& label) {
        auto* box = new QDoubleSpinBox(parent);
        box->setRange(low, high);
        box->setSingleStep(step);
        box->setValue(scene.*member);
        c.form->addRow(label, box);
        QObject::connect(box, &QDoubleSpinBox::valueChanged, parent, [w, member](double v) {
            w->sceneModel.get()->*member = v;
            tarvikRepaint3DView(*w);
        });
    };
    edlBox(0.1, 5.0, 0.1, &QtSceneModel::edlStrength, QStringLiteral("EDL strength"));
    edlBox(0.5, 4.0, 0.25, &QtSceneModel::edlRadius, QStringLiteral("EDL radius (px)"));

    // Only height-normalised points that kept their elevations can switch.
    if (scene.heightAboveGroundCloud && !scene.pointElevations.empty() &&
        scene.pointElevations.size() == scene.points.size()) {
        // Here each point has its own stored elevation, matched by index. In other cases the row
        // is left out altogether.
        auto* vertical = new QComboBox(parent);
        vertical->setObjectName(QStringLiteral("PointVerticalDisplay"));
        vertical->addItems({QStringLiteral("Original elevation (Z)"), QStringLiteral("Normalized height (HAG)")});
        vertical->setCurrentIndex(scene.normalizedDisplay ? 1 : 0);
        c.form->addRow(QStringLiteral("Vertical display"), vertical);
        QObject::connect(vertical, &QComboBox::currentIndexChanged, parent, [w](int i) {
            w->sceneModel->normalizedDisplay = i == 1;
            w->refreshViews(0);
            // Switching moves the points vertically, so the camera is reset. The reset waits for
            // the next pass of the event loop, after the refresh request. With the view as context
            // object the call is dropped if the view is destroyed first, and the inner test covers
            // a pointer cleared in the meantime.
            if (w->cloudView)
                QTimer::singleShot(0, w->cloudView, [w] {
                    if (w->cloudView)
                        w->cloudView->resetCamera();
                });
        });
    }
    auto* roi = new QCheckBox(QStringLiteral("Filter 3D to ROI"), parent);
    roi->setChecked(scene.filter3DToRoi);
    c.form->addRow(roi);
    QObject::connect(roi, &QCheckBox::toggled, parent, [w](bool on) {
        w->sceneModel->filter3DToRoi = on;
        tarvikRepaint3DView(*w);
    });
    auto* sceneButton = new QPushButton(QStringLiteral("3D Scene / Coordinate Frame Properties..."), parent);
    c.form->addRow(sceneButton);
    QObject::connect(sceneButton, &QPushButton::clicked, parent, [w] { tarvikShow3dSceneSettings(*w); });
}

// Whether a source is shown: the display selection of a streamed collection,
// else the source's own switch.
bool sourceShown(const TarvikMainWindow& window, int index)
{
    const QtSceneModel& scene = *window.sceneModel;
    // An index below zero or past the source list counts as not shown, which also protects the
    // lookups below.
    if (index < 0 || static_cast<std::size_t>(index) >= scene.source_paths.size())
        return false;
    const auto at = static_cast<std::size_t>(index);
    if (scene.streaming)
        return at >= window.sourceDisplayFlags.size() || window.sourceDisplayFlags[at];
    return scene.is_source_enabled(at);
}

// Adds the display switch of one source and, when the catalog knows it, a text describing it.
void addSourceRows(const PropertiesSectionContext& c)
{
    TarvikMainWindow* w = &c.window;
    const int index = c.index;
    auto* display = new QCheckBox(QStringLiteral("Display this LAS/LAZ source"), c.content);
    display->setObjectName(QStringLiteral("PointSourceDisplayed"));
    display->setChecked(sourceShown(*w, index));
    c.form->addRow(display);
    QObject::connect(display, &QCheckBox::toggled, display, [w, index](bool on) {
        QtSceneModel& scene = *w->sceneModel;
        // Checked again when the box is toggled, since the source list can have changed after the
        // panel was built.
        if (index < 0 || static_cast<std::size_t>(index) >= scene.source_paths.size())
            return;
        w->setSourceDisplayed(index, on);
        // The flag is set first, because this loop reads the result back. The cloud as a whole
        // stays visible while at least one source is shown, so hiding the last one hides the cloud
        // and showing one brings it back.
        bool any = false;
        for (std::size_t i = 0; i < scene.source_paths.size(); ++i)
            any = any || sourceShown(*w, static_cast<int>(i));
        scene.pointCloudVisible = any;
        // A streamed collection can stream its points back, so with no source
        // shown it lets the resident points go; once one is shown again it
        // asks for them (the request above ran while the cloud was hidden).
        if (scene.streaming && scene.catalog) {
            if (any)
                w->requestStreamingRefresh();
            else
                scene.adopt_points({});
        }
        // Done after the visibility and the resident points are settled, so the tree and the views
        // reflect the final state.
        w->refreshLayerTree();
        w->refreshViews(0);
        w->markProjectModified(QStringLiteral("streamed source visibility changed"));
    });
    const QtSceneModel& scene = *w->sceneModel;
    // The index is tested against the catalog's own list, as its length is separate from that of
    // source_paths.
    if (scene.catalog && index >= 0 && static_cast<std::size_t>(index) < scene.catalog->sources.size()) {
        auto* info = new QLabel(tarvikSourceInformationText(scene.catalog->sources[static_cast<std::size_t>(index)]),
                                c.content);
        info->setObjectName(QStringLiteral("PointSourceInformation"));
        info->setWordWrap(true);
        info->setTextInteractionFlags(Qt::TextSelectableByMouse);
        c.form->addRow(info);
    }
}

// Adds a summary of the whole collection: number of sources, total points, how many sources are
// displayed and, with a catalog, the bounds.
void addCollectionInformation(const PropertiesSectionContext& c)
{
    const TarvikMainWindow& window = c.window;
    const QtSceneModel& scene = *window.sceneModel;
    // Uses the same test as the source switches, so the count agrees with their check boxes for
    // streamed and ordinary collections alike.
    std::size_t displayed = 0;
    for (std::size_t i = 0; i < scene.source_paths.size(); ++i)
        if (sourceShown(window, static_cast<int>(i)))
            ++displayed;
    // May be null. The number of sources then comes from source_paths, and both bounds are passed
    // on as null.
    const StreamingProjectCatalog* catalog = scene.catalog.get();
    auto* info = new QLabel(tarvikCollectionInformationText(
                                catalog ? catalog->sources.size() : scene.source_paths.size(), scene.point_total,
                                displayed, catalog ? &catalog->local_bounds : nullptr,
                                catalog ? &catalog->source_bounds : nullptr),
                            c.content);
    info->setObjectName(QStringLiteral("PointCollectionInformation"));
    info->setWordWrap(true);
    info->setTextInteractionFlags(Qt::TextSelectableByMouse);
    c.form->addRow(info);
}

} // namespace

// Builds the section for a whole cloud, a single source or a collection. The order of the calls is
// the order of the rows. The item's kind and index select the colour target, which the colouring
// handlers use to change either one source's style or the shared one.
void tarvikAddPointCloudSection(const PropertiesSectionContext& c)
{
    QtSceneModel& scene = *c.window.sceneModel;
    TarvikMainWindow* w = &c.window;
    const QString kind = c.item->data(0, Qt::UserRole).toString();
    const std::int64_t target = tarvikColorTargetFor(kind, c.index);
    // A copy that only supplies starting values and decides which rows appear. A mode change
    // rebuilds the panel, so it is read afresh then.
    const QtSceneModel::SourceColorStyle style = scene.colorStyleFor(target);

    tarvikAddLayerCrsButton(c);

    if (kind == QLatin1String("cloudsource"))
        addSourceRows(c);
    else if (kind == QLatin1String("cloudcollection"))
        addCollectionInformation(c);
    if (kind == QLatin1String("cloud")) {
        auto* visible = new QCheckBox(QStringLiteral("Visible"), c.content);
        visible->setChecked(scene.pointCloudVisible);
        c.form->addRow(visible);
        QObject::connect(visible, &QCheckBox::toggled, visible, [w](bool on) {
            w->sceneModel->pointCloudVisible = on;
            w->refreshViews(0);
        });
    } else if (kind == QLatin1String("cloudsource")) {
        tarvikAddPropertiesNote(c.form, QStringLiteral("Colour settings below apply to this file only. Point size, "
                                                       "opacity, colour stretch and filtering are shared by all "
                                                       "point-cloud files."));
    } else {
        tarvikAddPropertiesNote(c.form, QStringLiteral("Colour settings below apply to every point-cloud file. Point "
                                                       "size, opacity, colour stretch and filtering are shared by all "
                                                       "files."));
    }
    addColorBy(c, target, style.mode);
    // Modes 1 and 2 are elevation and intensity, the entries that map a number onto a ramp. The
    // others have no use for a stretch or a palette, so those rows are left out.
    const bool numeric = style.mode == 1 || style.mode == 2;
    if (numeric)
        addStretchBlock(c);
    addFilter(c);
    // Offered in every mode. Its handler writes just the colour, so picking one does not switch
    // the colouring to Single Color.
    c.form->addRow(QStringLiteral("Single color"),
                   tarvikMakeColorButton(c.window, c.content, QStringLiteral("Choose point color"), style.colour,
                                         [w, target](const QColor& picked) {
                                             w->sceneModel->updateColorStyle(
                                                 target, [picked](QtSceneModel::SourceColorStyle& s) { s.colour = picked; });
                                         }));
    // Tested separately from the stretch so that the palette rows come after the filter and the
    // single colour.
    if (numeric)
        addPalette(c, target, style);
    addAppearance(c);
}

} // namespace tarvik
