// The rows of the tools that have no method pages: Cloud and Grid Metrics,
// custom metric equations, noise removal, density homogenisation, canopy
// gaps and tree metrics, with their loading and storing.

#include "editor/flow_properties_page.h"

#include <type_traits>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "editor/detail/flow_property_rows.h"
#include "editor/flow_metric_logic.h"
#include "gui/metric_list_text.h"

namespace tarvik {

namespace {

using T = WorkflowTaskType;

} // namespace

// One body builds the rows of both metric tools, with `record` naming the node member they edit.
// Each row gets a loader that copies the record into its widget and a saver that copies it back;
// loadToolRows and storeToolRows run those two lists later. The widget pointers are kept in
// `rows`, which must outlive the window's connections, since the class preset handler below holds
// a reference to it.
template <auto record>
void FlowPropertiesPage::buildMetricRows(MetricRows& rows, FlowRowGroup group)
{
    using Record = std::remove_cvref_t<decltype(std::declval<WorkflowNode&>().*record)>;
    // Settled at compile time, so the branches under `if constexpr` may name fields that just one
    // of the two record types has: the branch not taken is never instantiated for the other
    // record.
    constexpr bool grid = std::is_same_v<Record, GridMetricsParams>;
    // Rows made through `add` bind a record field and are given the two lists here, so just the
    // widgets created by hand below need explicit load and save calls.
    detail::PageRows add(form, rows.loaders, rows.savers);
    // Listing a widget under its group is what lets the page's `load` show or hide it by tool. A
    // row left out of the list would stay visible for other tools too.
    auto member = [this, group](QWidget* field) { groupRows_[detail::groupIndex(group)].push_back(field); };
    auto load = [&rows](NodeLoader loader) { rows.loaders.push_back(std::move(loader)); };
    auto save = [&rows](NodeSaver saver) { rows.savers.push_back(std::move(saver)); };

    if constexpr (grid) {
        rows.gridSize = add.real<&WorkflowNode::grid_metrics, &GridMetricsParams::grid_size>(
            QStringLiteral("Grid size / raster resolution"), 0.1, 10000, 2);
        rows.gridSize->setSuffix(QStringLiteral(" m"));
        rows.alignGrid = add.check<&WorkflowNode::grid_metrics, &GridMetricsParams::align_grid>(
            QStringLiteral("Align grid to a stable source-coordinate origin"));
        rows.writeRasters = add.check<&WorkflowNode::grid_metrics, &GridMetricsParams::export_rasters_v2>(
            QStringLiteral("Write GeoTIFF rasters (one per metric)"));
        rows.writeRasters->setObjectName(QStringLiteral("GridMetricsWriteRasters"));
        rows.writeRasters->setToolTip(QStringLiteral(
            "The grid_metrics.csv table is always written. Tick to also write one GeoTIFF per metric at the grid "
            "size; untick to write the table only (faster, far fewer files). CSV to Grid (Raster menu) can turn "
            "chosen columns into rasters later."));
        // The element type is spelled out because the pointers have different widget types, from
        // which a braced list could not deduce a common one.
        for (QWidget* row : std::initializer_list<QWidget*>{rows.gridSize, rows.alignGrid, rows.writeRasters})
            member(row);
    }

    // Item 0 is height above ground.
    rows.heightMode = detail::choiceBox({QStringLiteral("Height above ground"), QStringLiteral("Elevation")});
    form->addRow(QStringLiteral("Height mode"), rows.heightMode);
    QComboBox* heightMode = rows.heightMode;
    // The two records store the same choice differently: the grid one as a bool, the cloud one as
    // a number. Each branch translates to and from the shared item order, so changing that order
    // means changing both pairs of closures.
    if constexpr (grid) {
        load([heightMode](const WorkflowNode& n) {
            heightMode->setCurrentIndex((n.*record).use_height_above_ground ? 0 : 1);
        });
        save([heightMode](WorkflowNode& n) {
            (n.*record).use_height_above_ground = heightMode->currentIndex() == 0;
        });
    } else {
        load([heightMode](const WorkflowNode& n) {
            // The number runs opposite to the item order: height_mode 1 shows item 0 and is saved
            // as 1 again, while 0 shows item 1. A different number, such as 2, also shows as
            // Elevation and is saved back as 0.
            heightMode->setCurrentIndex((n.*record).height_mode == 1 ? 0 : 1);
        });
        save([heightMode](WorkflowNode& n) { (n.*record).height_mode = heightMode->currentIndex() == 0 ? 1 : 0; });
    }

    // The limits depend on the tool: -100 to 500 for the grid, -1000 to 10000 for the cloud. A
    // spin box clamps what it is given, so a grid record holding 600 would show 500, and the next
    // save would write 500.
    rows.canopyThreshold = detail::realBox(grid ? -100 : -1000, grid ? 500 : 10000, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Canopy threshold (m)"), rows.canopyThreshold);
    rows.minimumHeight = detail::realBox(-100000, 100000, 2);
    form->addRow(QStringLiteral("Minimum height"), rows.minimumHeight);
    rows.maximumHeight = detail::realBox(-100000, 100000, 2);
    form->addRow(QStringLiteral("Maximum height"), rows.maximumHeight);
    // Local copies of the pointers let the closures capture the widgets by value, so they do not
    // depend on `rows` itself.
    QDoubleSpinBox* canopy = rows.canopyThreshold;
    QDoubleSpinBox* low = rows.minimumHeight;
    QDoubleSpinBox* high = rows.maximumHeight;
    load([canopy, low, high](const WorkflowNode& n) {
        canopy->setValue((n.*record).canopy_threshold);
        low->setValue((n.*record).minimum_height);
        high->setValue((n.*record).maximum_height);
    });
    save([canopy, low, high](WorkflowNode& n) {
        Record& r = n.*record;
        // The spin box yields a double; the cast follows whatever type the record at hand declares
        // for this field, so the same line serves both records.
        r.canopy_threshold = static_cast<decltype(r.canopy_threshold)>(canopy->value());
        r.minimum_height = low->value();
        r.maximum_height = high->value();
    });

    // The item number itself is what the record stores, so the order of these texts is part of the
    // saved format. Putting a new item anywhere but at the end would change the meaning of nodes
    // already saved.
    rows.returns = detail::choiceBox({QStringLiteral("All returns"), QStringLiteral("First returns"),
                              QStringLiteral("Second returns"), QStringLiteral("Third returns"),
                              QStringLiteral("Last returns"), QStringLiteral("Single-return pulses")});
    form->addRow(QStringLiteral("Returns used"), rows.returns);
    QComboBox* returns = rows.returns;
    load([returns](const WorkflowNode& n) {
        // A stored number may lie outside the list, so it goes through the clamp with the current
        // item count before it selects an item.
        returns->setCurrentIndex(tarvikFlowClampIndex((n.*record).return_filter, returns->count()));
    });
    save([returns](WorkflowNode& n) { (n.*record).return_filter = returns->currentIndex(); });

    rows.classes = detail::choiceBox(tarvikFlowClassPresets());
    form->addRow(QStringLiteral("Classes used"), rows.classes);
    rows.customClasses = new QLineEdit;
    rows.customClasses->setPlaceholderText(QStringLiteral("Comma-separated class codes, e.g. 2,3,4,5"));
    form->addRow(QStringLiteral("Custom class codes"), rows.customClasses);
    QComboBox* classes = rows.classes;
    QLineEdit* custom = rows.customClasses;
    // The record holds just the class codes, not which preset was picked, so the preset is worked
    // out from the codes on each load. The codes are written out as text for the custom preset
    // alone; for another preset the field is emptied.
    load([classes, custom](const WorkflowNode& n) {
        const int preset = tarvikFlowClassPresetIndex((n.*record).classes);
        classes->setCurrentIndex(preset);
        custom->setText(preset == kFlowCustomClassPreset ? tarvikFlowClassListText((n.*record).classes) : QString());
        // Set directly rather than left to the change handler: the combo box emits nothing when
        // the index stays the same, and the page's `load` has just enabled every widget in the
        // window.
        custom->setEnabled(preset == kFlowCustomClassPreset);
    });
    // The typed codes count just while the custom preset is selected. Under another preset the
    // text is ignored and the codes come from the preset's own list.
    save([classes, custom](WorkflowNode& n) {
        const int preset = classes->currentIndex();
        (n.*record).classes = preset == kFlowCustomClassPreset ? tarvikFlowParseClassList(custom->text())
                                                               : tarvikFlowClassPresetClasses(preset);
    });
    // `window` is the context object, so the connection ends when the window is destroyed. The
    // closure refers to `rows` itself, which is why a temporary must never be passed to this
    // method.
    QObject::connect(classes, &QComboBox::currentIndexChanged, window,
                     [&rows] { updateCustomClassRow(rows); });

    rows.minimumPoints = add.integer<record, &Record::minimum_points>(QStringLiteral("Minimum points"), 1, 1000000);

    rows.percentiles = new QLineEdit;
    rows.percentiles->setPlaceholderText(QStringLiteral("1,5,10,20,25,30,40,50,60,70,75,80,90,95,98,99"));
    form->addRow(QStringLiteral("Percentiles"), rows.percentiles);
    QLineEdit* percentiles = rows.percentiles;
    // The percentiles travel as text in both directions. The grey placeholder is not part of the
    // field's text, so an empty field reaches the parser as empty text and not as the list shown
    // in grey.
    load([percentiles](const WorkflowNode& n) {
        percentiles->setText(tarvikJoinIntegerList((n.*record).percentiles));
    });
    save([percentiles](WorkflowNode& n) {
        (n.*record).percentiles = tarvikFlowParsePercentiles(percentiles->text());
    });

    // The three buttons in this block are shown and hidden with their group, but they get no
    // loader or saver here, as they hold no value of their own.
    rows.metricGroups = new QPushButton(QStringLiteral("Metric groups..."));
    form->addRow(QStringLiteral("Predefined metric sets"), rows.metricGroups);
    rows.customMetrics = new QPushButton(QStringLiteral("Custom Metric Designer / Library..."));
    form->addRow(QStringLiteral("Custom equations"), rows.customMetrics);
    rows.intensity = add.check<record, &Record::compute_intensity>(QStringLiteral("Intensity metrics"));
    rows.returnMetrics = add.check<record, &Record::compute_return_metrics>(QStringLiteral("Return metrics"));
    rows.classMetrics = add.check<record, &Record::compute_class_metrics>(QStringLiteral("Classification metrics"));
    rows.strata = add.check<record, &Record::compute_strata>(QStringLiteral("Strata metrics"));
    rows.strataButton = new QPushButton(QStringLiteral("Configure strata..."));
    form->addRow(QStringLiteral("Strata definitions"), rows.strataButton);
    rows.leafArea = add.check<record, &Record::compute_lai>(QStringLiteral("Compute leaf area and light profiles"));
    // The grid box is bound to no field: it merely tells the user that the percentiles are exact,
    // and loadToolRows keeps it ticked and greyed. In the cloud tool the same row edits a real
    // option of the record.
    if constexpr (grid) {
        rows.exactPercentiles = new QCheckBox(QStringLiteral("Exact percentiles"));
        rows.exactPercentiles->setToolTip(QStringLiteral(
            "Grid percentiles are always computed from every point in the cell, so no sampling mode is needed."));
        form->addRow(rows.exactPercentiles);
    } else {
        rows.exactPercentiles = add.check<record, &Record::exact_percentiles>(QStringLiteral("Exact percentiles"));
    }
    // These rows are common to both tools. The three that just the grid has were added to the
    // group in the first grid branch.
    for (QWidget* row : std::initializer_list<QWidget*>{
             rows.heightMode, rows.canopyThreshold, rows.minimumHeight, rows.maximumHeight, rows.returns, rows.classes,
             rows.customClasses, rows.minimumPoints, rows.percentiles, rows.metricGroups, rows.customMetrics,
             rows.intensity, rows.returnMetrics, rows.classMetrics, rows.strata, rows.strataButton, rows.leafArea,
             rows.exactPercentiles})
        member(row);
}

// The constructor builds the rows of both metric tools.
template void FlowPropertiesPage::buildMetricRows<&WorkflowNode::cloud_metrics>(MetricRows&, FlowRowGroup);
// The template's body is in this .cpp file, so other source files can link just to the
// instantiations listed here. A further record type would need a line of its own.
template void FlowPropertiesPage::buildMetricRows<&WorkflowNode::grid_metrics>(MetricRows&, FlowRowGroup);

// One text box serves both metric tools, so it belongs to neither MetricRows and has no loader or
// saver. loadToolRows fills it from node_settings, and storeToolRows writes it back for Cloud
// Metrics and Grid Metrics alone.
void FlowPropertiesPage::buildCustomMetricRows()
{
    customMetricText = new QPlainTextEdit;
    customMetricText->setObjectName(QStringLiteral("tarvikFlowCustomMetrics"));
    customMetricText->setMaximumHeight(100);
    customMetricText->setPlaceholderText(QStringLiteral(
        "One validated metric per line, for example:\nheight_spread=p95-p50\nweighted_cover=cover*zmean/100"));
    form->addRow(QStringLiteral("Custom metric equations"), customMetricText);
    // Both buttons sit in one container, which makes them a single form row. The group lists the
    // container, so showing or hiding it takes the two buttons along.
    auto* library = new QWidget;
    auto* line = new QHBoxLayout(library);
    line->setContentsMargins(0, 0, 0, 0);
    loadMetricLibraryButton = new QPushButton(QStringLiteral("Load / import..."));
    saveMetricLibraryButton = new QPushButton(QStringLiteral("Save / share..."));
    line->addWidget(loadMetricLibraryButton);
    line->addWidget(saveMetricLibraryButton);
    line->addStretch(1);
    form->addRow(QStringLiteral("Metric library"), library);
    groupRows_[detail::groupIndex(FlowRowGroup::CustomMetrics)] = {customMetricText, library};
}

// Each row here is bound straight to a field of the noise record, so loading and storing need no
// code beyond running the two lists. The tick boxes are not linked to the numbers they govern: a
// threshold is saved whether or not its box is ticked.
void FlowPropertiesPage::buildNoiseRows()
{
    constexpr auto N = &WorkflowNode::noise;
    using P = NoiseFilterParams;
    detail::PageRows add(form, noiseLoaders, noiseSavers);
    std::vector<QWidget*>& rows = groupRows_[detail::groupIndex(FlowRowGroup::Noise)];
    // Adds the unit and files the row under the group in one step. It is meant for lengths; the
    // two whole-number rows are pushed directly because they carry no unit.
    auto metres = [&rows](QDoubleSpinBox* box) {
        box->setSuffix(QStringLiteral(" m"));
        rows.push_back(box);
    };
    rows.push_back(add.check<N, &P::use_spatial>(QStringLiteral("Classify isolated points using 3D neighborhood")));
    metres(add.real<N, &P::radius>(QStringLiteral("Search radius"), 0.05, 1000, 2));
    rows.push_back(add.integer<N, &P::min_neighbors>(QStringLiteral("Minimum neighbors"), 1, 1000));
    rows.push_back(add.check<N, &P::use_min_z>(QStringLiteral("Classify points below a minimum vertical threshold")));
    metres(add.real<N, &P::min_z>(QStringLiteral("Minimum threshold"), -1000000, 1000000, 2));
    rows.push_back(add.check<N, &P::use_max_z>(QStringLiteral("Classify points above a maximum vertical threshold")));
    metres(add.real<N, &P::max_z>(QStringLiteral("Maximum threshold"), -1000000, 1000000, 2));
    rows.push_back(add.integer<N, &P::noise_class>(QStringLiteral("Noise class"), 1, 255));
}

// These two rows have no loaders or savers because their values live in the node's general
// `threshold` and `resolution` fields, which other tools use for other things. loadToolRows and
// storeToolRows copy them, and `store` skips the generic rows for this tool so that they cannot
// overwrite the values.
void FlowPropertiesPage::buildHomogenizeRows()
{
    // The lower limits of both boxes stay above zero because loadToolRows reads zero or less as
    // "not set". Even the smallest entry, 0.01, therefore comes back as 0.01 and not as the
    // default of 4.
    targetDensity = detail::realBox(0.01, 1000, 3, QStringLiteral(" pts/m\u00B2"));
    targetDensity->setToolTip(QStringLiteral(
        "Must be at or below the data's actual point density. A cell already at or below this target is left "
        "unchanged. Homogenization only thins points; it never adds points or increases density above the source "
        "data."));
    form->addRow(QStringLiteral("Target density"), targetDensity);
    cellSize = detail::realBox(0.1, 1000, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Cell size"), cellSize);
    groupRows_[detail::groupIndex(FlowRowGroup::Homogenize)] = {targetDensity, cellSize};
}

// The choices of this tool are kept as a JSON object in the node's plugin_parameters, so there are
// no bound rows. loadToolRows reads the keys and storeToolRows writes them; a new option needs a
// line in both, as well as a widget here.
void FlowPropertiesPage::buildCanopyGapRows()
{
    // The item order is used as a number: item 0 is 4-neighbor and item 1 is 8-neighbor, in the
    // JSON object and in the conversion to node.method.
    gapConnectivity = detail::choiceBox({QStringLiteral("4-neighbor"), QStringLiteral("8-neighbor")});
    form->addRow(QStringLiteral("Connectivity"), gapConnectivity);
    gapExcludeBoundary = new QCheckBox(QStringLiteral("Exclude incomplete gaps touching the CHM / coverage boundary"));
    gapStatistics = new QCheckBox(QStringLiteral("Calculate per-gap statistics"));
    gapSizeDistribution = new QCheckBox(QStringLiteral("Estimate gap-size power-law exponent"));
    gapCreateRaster = new QCheckBox(QStringLiteral("Create labeled gap raster (GeoTIFF)"));
    gapCreatePolygons = new QCheckBox(QStringLiteral("Create gap polygons (GeoPackage)"));
    std::vector<QWidget*>& rows = groupRows_[detail::groupIndex(FlowRowGroup::CanopyGap)];
    rows.push_back(gapConnectivity);
    for (QCheckBox* box :
         {gapExcludeBoundary, gapStatistics, gapSizeDistribution, gapCreateRaster, gapCreatePolygons}) {
        form->addRow(box);
        rows.push_back(box);
    }
}

// Most rows are bound straight to a field of the tree analysis record. The crown volume tick boxes
// and the method choice are not, since what they may hold depends on the preset; a loader and a
// saver added at the end handle them together. The three connections at the bottom keep those rows
// in step while the user edits.
void FlowPropertiesPage::buildTreeMetricRows()
{
    constexpr auto A = &WorkflowNode::tree_analysis;
    using P = TreeAnalysisParams;
    detail::PageRows add(form, treeMetricLoaders, treeMetricSavers);
    treeMetricsPreset = add.choice<A, &P::mode>(
        QStringLiteral("Preset"), {QStringLiteral("Fast"), QStringLiteral("Balanced"), QStringLiteral("Detailed")});
    std::vector<QWidget*> rows{treeMetricsPreset};
    // A real row with its suffix and step, kept among the tool's rows.
    auto tuned = [&rows](QDoubleSpinBox* box, const QString& suffix, double step = 0) {
        box->setSuffix(suffix);
        // A step of 0 leaves the spin box with its own default step of 1.
        if (step > 0)
            box->setSingleStep(step);
        rows.push_back(box);
    };
    rows.push_back(add.check<A, &P::compute_height_distribution>(QStringLiteral("Height distribution metrics")));
    rows.push_back(add.check<A, &P::compute_crown_geometry>(QStringLiteral("Robust crown geometry")));
    rows.push_back(add.check<A, &P::compute_crown_morphology>(QStringLiteral("Crown morphology and ratios")));
    rows.push_back(add.check<A, &P::compute_structural_condition>(QStringLiteral("Structural condition metrics")));
    rows.push_back(add.choice<A, &P::crown_base_method>(
        QStringLiteral("Crown-base-height method"),
        {QStringLiteral("Radial expansion"), QStringLiteral("Vertical profile inflection (recommended)"),
         QStringLiteral("Height percentile")}));
    rows.push_back(add.choice<A, &P::crown_geometry_method>(
        QStringLiteral("Crown geometry method"),
        {QStringLiteral("Robust radial percentile (recommended)"), QStringLiteral("Principal-axis percentiles"),
         QStringLiteral("Filtered convex hull")}));
    rows.push_back(add.integer<A, &P::vertical_bins>(QStringLiteral("Vertical bins"), 8, 256));
    rows.push_back(add.integer<A, &P::min_points>(QStringLiteral("Minimum points/tree"), 1, 100000));
    tuned(add.real<A, &P::stem_search_fraction>(QStringLiteral("Stem search fraction"), 0, 10000, 3), {});
    tuned(add.real<A, &P::minimum_stem_height>(QStringLiteral("Minimum stem height"), 0, 10000, 3),
          QStringLiteral(" m"));
    tuned(add.real<A, &P::crown_expansion_factor>(QStringLiteral("Crown expansion factor"), 0, 10000, 3), {});
    // The range is just 0.43 wide, so the default step of 1 would jump from one end to the other;
    // 0.01 makes the arrows usable.
    tuned(add.real<A, &P::crown_base_height_percentile>(QStringLiteral("CBH height percentile"), 0.02, 0.45, 3), {},
          0.01);
    // Three decimals are needed here, as the upper limit of 0.995 cannot be shown with two.
    tuned(add.real<A, &P::crown_radius_percentile>(QStringLiteral("Crown envelope percentile"), 0.7, 0.995, 3), {},
          0.01);
    tuned(add.real<A, &P::crown_outlier_mad_multiplier>(QStringLiteral("Outlier fence (MAD multiplier)"), 1, 12, 2),
          {}, 0.25);
    tuned(add.real<A, &P::leaning_threshold_deg>(QStringLiteral("Leaning threshold (deg)"), 0, 10000, 3),
          QStringLiteral(" deg"));
    tuned(add.real<A, &P::fallen_threshold_deg>(QStringLiteral("Fallen threshold (deg)"), 0, 10000, 3),
          QStringLiteral(" deg"));

    // The AlphaShape3D rows: what they show and store depends on the preset.
    computeAlphaVolume = new QCheckBox(QStringLiteral("Compute AlphaShape3D crown volume"));
    form->addRow(computeAlphaVolume);
    crownVolumeMethod = detail::choiceBox({QStringLiteral("AlphaShape3D"), QStringLiteral("3D convex hull")});
    crownVolumeMethod->setToolTip(QStringLiteral(
        "AlphaShape3D follows the crown, with gaps and concave sides, at the alpha radius below. The 3D convex hull "
        "is the whole outer envelope of the crown points."));
    form->addRow(QStringLiteral("Crown volume method"), crownVolumeMethod);
    alphaRadius = add.real<A, &P::alpha_radius_v2>(QStringLiteral("Alpha radius"), 0, 10000, 3);
    // Qt shows the special text when the value equals the minimum, so the minimum has to stay 0. A
    // stored 0 reads as "Automatic" and is saved as 0 again.
    alphaRadius->setSpecialValueText(QStringLiteral("Automatic (10 x point spacing)"));
    alphaRadius->setToolTip(QStringLiteral(
        "0 = automatic: ten times the median distance between neighbouring crown points (about 3 m at airborne "
        "densities). A radius in metres follows the crown more closely as it gets smaller; a very small one keeps "
        "only a shell of returns."));
    alphaMaxPoints = add.integer<A, &P::alpha_max_points>(QStringLiteral("Alpha maximum points"), 100, 100000);
    alphaTimeLimit =
        add.real<A, &P::alpha_soft_time_limit_seconds>(QStringLiteral("Alpha advisory time (s)"), 0, 10000, 3);
    alphaTimeLimit->setSuffix(QStringLiteral(" s"));
    generateAlphaSurface = new QCheckBox(QStringLiteral("Generate AlphaShape3D surface"));
    form->addRow(generateAlphaSurface);
    // The alpha point cap is kept as the record holds it; its row never shows.
    form->setRowVisible(alphaMaxPoints, false);
    // alphaMaxPoints is left out on purpose: the page's `load` shows the rows listed in a group,
    // so listing it would bring the hidden row back.
    for (QWidget* row : std::initializer_list<QWidget*>{computeAlphaVolume, crownVolumeMethod, alphaRadius,
                                                        alphaTimeLimit, generateAlphaSurface})
        rows.push_back(row);
    groupRows_[detail::groupIndex(FlowRowGroup::TreeMetrics)] = rows;

    // Runs after the preset's own loader, which was added first, and needs that order. Were the
    // page still on Fast from the previous node, ticking the volume box would fire its handler,
    // which would untick it at once.
    treeMetricLoaders.push_back([this](const WorkflowNode& n) {
        const TreeAnalysisParams& p = n.tree_analysis;
        // The record may hold flags that its preset does not allow. With mode 1 and both flags
        // set, the volume box is ticked and the surface box is not; with mode 0 both stay clear.
        computeAlphaVolume->setChecked(p.mode != 0 && p.compute_alpha_volume);
        generateAlphaSurface->setChecked(p.mode == 2 && p.compute_alpha_volume && p.generate_alpha_surface);
        crownVolumeMethod->setCurrentIndex(p.convex_hull_volume ? 1 : 0);
        // Called directly because the handlers stay silent when a value does not change, while the
        // page's `load` has already enabled these widgets.
        updateCrownVolumeRows(p.mode);
    });
    // Applies the same preset limits as the loader, so a flag that the preset rules out is stored
    // as false. compute_alpha_volume has to be set first, because the surface flag is worked out
    // from it.
    treeMetricSavers.push_back([this](WorkflowNode& n) {
        TreeAnalysisParams& p = n.tree_analysis;
        const int preset = treeMetricsPreset->currentIndex();
        p.compute_alpha_volume = preset != 0 && computeAlphaVolume->isChecked();
        p.generate_alpha_surface = preset == 2 && p.compute_alpha_volume && generateAlphaSurface->isChecked();
        p.convex_hull_volume = crownVolumeMethod->currentIndex() == 1;
    });
    // The state of the crown volume rows depends on the preset, the volume box and the method, so
    // a change in any of the three recomputes the whole set.
    QObject::connect(treeMetricsPreset, &QComboBox::currentIndexChanged, window,
                     [this](int preset) { updateCrownVolumeRows(preset); });
    QObject::connect(computeAlphaVolume, &QCheckBox::toggled, window,
                     [this] { updateCrownVolumeRows(treeMetricsPreset->currentIndex()); });
    QObject::connect(crownVolumeMethod, &QComboBox::currentIndexChanged, window,
                     [this] { updateCrownVolumeRows(treeMetricsPreset->currentIndex()); });
}

// Greys the custom field without touching its text, so switching to a preset and back gives the
// typed codes back as long as no node is loaded in between.
void FlowPropertiesPage::updateCustomClassRow(const MetricRows& rows)
{
    rows.customClasses->setEnabled(rows.classes->currentIndex() == kFlowCustomClassPreset);
}

// First clears the ticks that the preset does not allow, then greys the rows from what is left.
// Cleared ticks are not remembered: going from Detailed to Fast and back leaves both boxes empty.
// Unticking the volume box fires `toggled`, which calls this method again; that ends by itself, as
// a box already clear emits nothing.
void FlowPropertiesPage::updateCrownVolumeRows(int preset)
{
    if (preset <= 0) {
        computeAlphaVolume->setChecked(false);
        generateAlphaSurface->setChecked(false);
    } else if (preset == 1) {
        generateAlphaSurface->setChecked(false);
    }
    // Read after the unticking above, so it reflects the state that is really left.
    const bool volume = preset > 0 && computeAlphaVolume->isChecked();
    computeAlphaVolume->setEnabled(preset > 0);
    crownVolumeMethod->setEnabled(volume);
    // The radius belongs to the alpha shape, item 0, so the convex hull greys it.
    alphaRadius->setEnabled(volume && crownVolumeMethod->currentIndex() == 0);
    alphaMaxPoints->setEnabled(volume);
    alphaTimeLimit->setEnabled(volume);
    generateAlphaSurface->setEnabled(preset == 2 && computeAlphaVolume->isChecked());
}

// Fills the rows of all these tools, whatever the type of the node, so hidden rows hold values of
// this node and not of the one shown before. Values without a bound row are translated here by
// hand.
void FlowPropertiesPage::loadToolRows(const WorkflowNode& node)
{
    for (MetricRows* rows : {&cloudRows, &gridRows}) {
        for (const NodeLoader& load : rows->loaders)
            load(node);
    }
    // Grid percentiles always use every point of a cell.
    gridRows.exactPercentiles->setChecked(true);
    // Has to be repeated on each load, because the page's `load` enables every widget before it
    // calls this method.
    gridRows.exactPercentiles->setEnabled(false);
    {
        // Keeps the text box from announcing the change, so filling it from a node does not look
        // like typing.
        const QSignalBlocker block(customMetricText);
        customMetricText->setPlainText(QString::fromStdString(node.node_settings));
    }
    for (const NodeLoader& load : noiseLoaders)
        load(node);
    // Both fields are shared with other tools, so zero or less counts as not set: a node with
    // threshold 0 and resolution 0 shows 4 pts/m² and 20 m, while a threshold of 2.5 is shown as
    // it is.
    targetDensity->setValue(node.threshold > 0 ? node.threshold : 4.0);
    cellSize->setValue(node.resolution > 0 ? node.resolution : 20.0);

    // A text that is not a JSON object counts as empty: every option takes
    // its default.
    const QJsonObject gap = QJsonDocument::fromJson(QByteArray::fromStdString(node.plugin_parameters)).object();
    // The JSON key wins, and node.method is consulted when the key is missing or not a whole
    // number. Without the key, method 4 gives item 0 and a different number gives item 1; with key
    // 1, method 4 still gives item 1. A key that is neither 0 nor 1 also selects item 1.
    gapConnectivity->setCurrentIndex(
        gap.value(QStringLiteral("gap_connectivity")).toInt(node.method == 4 ? 0 : 1) == 0 ? 0 : 1);
    // A missing key, or one that is not a JSON boolean, takes the default in brackets. The
    // boundary option starts off and the four after it start on.
    gapExcludeBoundary->setChecked(gap.value(QStringLiteral("gap_exclude_boundary")).toBool(false));
    gapStatistics->setChecked(gap.value(QStringLiteral("gap_statistics")).toBool(true));
    gapSizeDistribution->setChecked(gap.value(QStringLiteral("gap_size_distribution")).toBool(true));
    gapCreateRaster->setChecked(gap.value(QStringLiteral("gap_create_raster")).toBool(true));
    gapCreatePolygons->setChecked(gap.value(QStringLiteral("gap_create_polygons")).toBool(true));

    for (const NodeLoader& load : treeMetricLoaders)
        load(node);
}

// Writes just the values of the node's own tool. The hidden rows of the others are not stored, so
// their records in the node stay as they were.
void FlowPropertiesPage::storeToolRows(WorkflowNode& node) const
{
    switch (node.type) {
    case T::CloudMetrics:
    case T::GridMetrics: {
        const MetricRows& rows = node.type == T::CloudMetrics ? cloudRows : gridRows;
        for (const NodeSaver& save : rows.savers)
            save(node);
        // The equations are outside the savers because the two tools share one text box. Blank
        // lines and spaces at either end are dropped; line breaks between equations stay.
        node.node_settings = customMetricText->toPlainText().trimmed().toStdString();
        break;
    }
    case T::NoiseRemoval:
        for (const NodeSaver& save : noiseSavers)
            save(node);
        break;
    case T::HomogenizeDensity:
        node.threshold = targetDensity->value();
        node.resolution = cellSize->value();
        // `store` leaves the method of this tool alone, so its fixed value is set here.
        node.method = 1;
        break;
    case T::CanopyGap: {
        const int connectivity = gapConnectivity->currentIndex() == 0 ? 0 : 1;
        // The object is built afresh from the six widgets, so keys other than these are not
        // carried over from the old text.
        const QJsonObject gap{
            {QStringLiteral("gap_connectivity"), connectivity},
            {QStringLiteral("gap_exclude_boundary"), gapExcludeBoundary->isChecked()},
            {QStringLiteral("gap_statistics"), gapStatistics->isChecked()},
            {QStringLiteral("gap_size_distribution"), gapSizeDistribution->isChecked()},
            {QStringLiteral("gap_create_raster"), gapCreateRaster->isChecked()},
            {QStringLiteral("gap_create_polygons"), gapCreatePolygons->isChecked()},
        };
        node.plugin_parameters = QJsonDocument(gap).toJson(QJsonDocument::Compact).toStdString();
        // Keeps the method in agreement with the JSON key: 1 becomes 8 and 0 becomes 4, the value
        // that loadToolRows looks for when the key is missing.
        node.method = connectivity == 1 ? 8 : 4;
        break;
    }
    case T::TreeMetrics:
        for (const NodeSaver& save : treeMetricSavers)
            save(node);
        break;
    default:
        break;
    }
}

} // namespace tarvik
