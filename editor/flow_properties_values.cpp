// The tool properties page between a node and its rows: `load` shows a node
// (which rows, their labels, ranges and values) and `store` writes the rows
// back into the node, telling whether its parameter record changed.

#include "editor/flow_properties_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>

#include "workflow/parameter_text_terrain.h"

namespace tarvik {

namespace {

using T = WorkflowTaskType;

// Decides in `store` whether the smoothing, sun and hillshade rows are written to the node. A tool
// missing from this list would show edits to those rows but not keep them.
bool isTerrainDerivative(T type)
{
    return type == T::Slope || type == T::Aspect || type == T::Hillshade || type == T::TerrainRuggedness;
}

} // namespace

// Works in a fixed order: enable everything, show the groups of the tool, set labels and ranges,
// fill in the values, then grey the rows that depend on others. Rows of other tools are filled as
// well, because `store` writes some of them back whatever the tool.
void FlowPropertiesPage::load(const WorkflowNode& node, bool catalogRun, const WorkflowGraph* graph)
{
    shownType_ = node.type;
    // Undoes the greying left by the node shown before. It must come first, since the later steps
    // disable single widgets again and would otherwise be overruled.
    for (QWidget* w : window->findChildren<QWidget*>())
        w->setEnabled(true);
    const std::uint32_t groups = tarvikFlowRowGroups(node.type);
    // Bit g of the mask stands for groupRows_[g], so a mask of 5, binary 101, shows groups 0 and 2
    // and hides the rest. The mask has 32 bits, which limits the number of groups.
    for (int g = 0; g < kFlowRowGroupCount; ++g)
        for (QWidget* row : groupRows_[g])
            setRowShown(row, (groups & (1u << g)) != 0);

    // The generic rows: label, range and suffix by tool, before the value.
    const T type = node.type;
    // The four generic widgets are shared between tools, so their defaults are restored before the
    // tool's own settings; otherwise the labels of the last tool would remain. Ranges come before
    // values because a spin box clamps: a minimum gap area of 50000 would be cut to 10000 under
    // the default range.
    setLabel(resolution, QStringLiteral("Resolution"));
    setLabel(buffer, QStringLiteral("Buffer"));
    setLabel(threshold, QStringLiteral("Threshold"));
    setLabel(methodNumber, QStringLiteral("Method"));
    resolution->setSuffix(QStringLiteral(" m"));
    resolution->setRange(0.01, 10000);
    buffer->setSuffix(QStringLiteral(" m"));
    buffer->setRange(0, 1e12);
    threshold->setSuffix(QString());
    threshold->setRange(-100000, 100000);
    methodNumber->setRange(0, 999);
    // Canopy Gap reuses the generic fields with other meanings: resolution and buffer hold the
    // smallest and largest gap area, and threshold holds a height.
    if (type == T::CanopyGap) {
        setLabel(resolution, QStringLiteral("Minimum gap area (m\u00B2)"));
        resolution->setRange(0, 1e12);
        resolution->setSuffix(QStringLiteral(" m\u00B2"));
        setLabel(buffer, QStringLiteral("Maximum gap area (m\u00B2)"));
        buffer->setRange(0.01, 1e12);
        buffer->setSuffix(QStringLiteral(" m\u00B2"));
        setLabel(threshold, QStringLiteral("Gap height threshold (m)"));
        threshold->setRange(-100, 1000);
        threshold->setSuffix(QStringLiteral(" m"));
    } else if (type == T::Contours) {
        // Elevations of the DTM, in the z unit of its clouds: never converted.
        setLabel(resolution, QStringLiteral("Contour interval (%1)").arg(elevationUnit_));
        resolution->setRange(0.01, 10000);
        resolution->setSuffix(QLatin1Char(' ') + elevationUnit_);
        setLabel(threshold, QStringLiteral("Base elevation (%1)").arg(elevationUnit_));
        threshold->setRange(-100000, 100000);
        threshold->setSuffix(QLatin1Char(' ') + elevationUnit_);
        // For contours the method number is a count of smoothing passes, not a choice from a list.
        // `store` saves it through the default case of its switch.
        setLabel(methodNumber, QStringLiteral("Smoothing iterations (0 = off)"));
        methodNumber->setRange(0, 8);
    } else if (type == T::Dtm || type == T::DtmAlias) {
        setLabel(resolution, QStringLiteral("DTM resolution"));
        resolution->setRange(0.02, 100);
    } else if (type == T::Chm || type == T::ChmTerrain) {
        resolution->setRange(0.02, 20);
    }
    // Also decides further down which path is shown: an input tool shows input_file, the others
    // show polygon_file.
    const bool input = type == T::InputVector || type == T::InputRaster || type == T::InputFieldTable ||
                       type == T::InputProduct;
    setLabel(fileRow, input ? QStringLiteral("Input product") : QStringLiteral("Polygon/vector file"));

    title->setText(QString::fromStdString(node.name) + QStringLiteral(" Parameters"));
    window->setWindowTitle(title->text() + QStringLiteral(" \u2014 TarvikFlow"));
    title->setToolTip(type == T::TreeDetection
                          ? QStringLiteral("Tree detection uses the same unified ForestSeg algorithms as the "
                                           "standalone tool. The selected method is passed to the workflow "
                                           "execution backend.")
                          : QString());
    enabledCheck->setVisible(type != T::InputLas);

    // An input cloud cannot be switched off: its box is hidden and ticked here, and `store` writes
    // true for it without reading the box.
    enabledCheck->setChecked(type == T::InputLas || node.enabled);
    verticalDomain->setCurrentIndex(tarvikFlowClampIndex(node.vertical_domain, 2));
    resolution->setValue(node.resolution);
    buffer->setValue(node.buffer);
    threshold->setValue(node.threshold);
    methodNumber->setValue(node.method);

    // The node stores a method code rather than an item number, so it is translated here and
    // turned back through the code table in `store`.
    chmMethod->setCurrentIndex(tarvikFlowChmMethodIndex(node.chm_method));
    pitfreeThresholds->setText(QString::fromStdString(node.pitfree_thresholds));
    subcircleRadius->setValue(node.subcircle_radius);
    tinMaxEdge->setValue(node.tin_max_edge);
    pitfreeBaseEdge->setValue(node.pitfree_base_max_edge);
    pitfreeUpperEdge->setValue(node.pitfree_upper_max_edge);
    idwK->setValue(node.idw_k);
    idwPower->setValue(node.idw_power);
    idwMaxRadius->setValue(node.idw_max_radius);
    spikefreeFreeze->setValue(node.spikefree_freeze_distance);
    spikefreeBuffer->setValue(node.spikefree_height_buffer);
    retainHighest->setChecked(node.retain_highest_first_return);
    clipToSupport->setChecked(node.clip_to_lidar_support);
    supportBuffer->setValue(node.lidar_support_buffer);
    // Set directly, as are the similar rows below, because the tick box emits no signal when its
    // state does not change, and the row was enabled at the top.
    supportBuffer->setEnabled(node.clip_to_lidar_support);
    refreshViews->setChecked(node.refresh_views);
    updateChmRows();

    smoothInput->setChecked(node.smooth_input_dtm);
    smoothingAlgorithm->setCurrentIndex(tarvikFlowClampIndex(node.smoothing_algorithm, 4));
    smoothingWindow->setValue(node.smoothing_window);
    smoothingPasses->setValue(node.smoothing_passes);
    bilateralSigma->setValue(node.bilateral_elevation_sigma);
    neighborhoodRadius->setValue(node.neighborhood_radius);
    sunAzimuth->setValue(node.sun_azimuth);
    sunElevation->setValue(node.sun_elevation);
    zFactor->setValue(node.z_factor);
    ambientLight->setValue(node.ambient_light);
    contrastGamma->setValue(node.contrast_gamma);
    multidirectional->setChecked(node.multidirectional_hillshade);
    updateSmoothingRows();

    // All four method stacks hold the shown node's records, whatever its tool.
    groundMethod->setCurrentIndex(tarvikFlowClampIndex(node.method, 8));
    // The page follows the combo box and not node.method, so a number that was clamped selects the
    // same method in both.
    groundPages->setCurrentIndex(groundMethod->currentIndex());
    for (const NodeLoader& load : groundLoaders)
        load(node);
    dtmMethod->setCurrentIndex(tarvikFlowDtmMethodItem(node.method));
    dtmPages->setCurrentIndex(dtmMethod->currentIndex());
    dtmAlign->setChecked(node.dtm.align_grid);
    dtmClip->setChecked(node.dtm.clip_to_data_footprint);
    dtmSupport->setValue(node.dtm.footprint_support_radius);
    dtmSupport->setEnabled(node.dtm.clip_to_data_footprint);
    for (const NodeLoader& load : dtmLoaders)
        load(node);
    // The one node.method is read here by the method lists of several tools, each in its own
    // terms. Just the list of the node's own tool is meaningful, and `store` reads the method from
    // that one alone.
    normMethod->setCurrentIndex(tarvikFlowClampIndex(node.method, 4));
    normPages->setCurrentIndex(normMethod->currentIndex());
    for (const NodeLoader& load : normLoaders)
        load(node);
    const HeightNormalizationParams& norm = node.normalization;
    // Item 0 means the ground mask. The class list applies to the other source, so it is open just
    // when the mask is not used.
    terrainSource->setCurrentIndex(norm.use_ground_mask ? 0 : 1);
    terrainClasses->setText(tarvikFlowTerrainClassesText(norm.terrain_classes));
    terrainClasses->setEnabled(!norm.use_ground_mask);
    clampTiny->setChecked(norm.clamp_tiny_negative);
    tinyTolerance->setValue(norm.tiny_negative_tolerance);
    tinyTolerance->setEnabled(norm.clamp_tiny_negative);
    clampAll->setChecked(norm.clamp_all_negative);
    limitHeight->setChecked(norm.limit_maximum_height);
    maximumHeight->setValue(norm.maximum_height);
    maximumHeight->setEnabled(norm.limit_maximum_height);
    // Greyed again on each load, since the enabling at the top would open it.
    storeGroundElevation->setEnabled(false);
    treeMethod->setCurrentIndex(tarvikFlowClampIndex(node.method, treeMethod->count()));
    treePages->setCurrentIndex(treeMethod->currentIndex());
    crownFromSegments->setChecked(node.tree_detection.crown_from_segments);
    for (const NodeLoader& load : treeLoaders)
        load(node);
    updateDetectionWindowRows();

    loadToolRows(node);

    const bool byPolygons = type == T::Clip || type == T::InputVector;
    filePath->setText(QString::fromStdString(input ? node.input_file : node.polygon_file));
    if (byPolygons) {
        fillIdFields(filePath->text(), QString::fromStdString(node.polygon_name_attribute));
    } else {
        // Emptying the list would otherwise announce a change of selection, as if the user had
        // picked another field.
        const QSignalBlocker block(idField);
        idField->clear();
    }
    const QString folder = tarvikFlowAutomaticOutputFolder(node, catalogRun, graph);
    outputDirectory->setText(QString::fromStdString(node.output_directory));
    // The automatic folder appears just as a placeholder, so the field's text stays empty and
    // `store` keeps the node on the automatic folder instead of fixing today's path in it.
    outputDirectory->setPlaceholderText(QStringLiteral("(automatic: %1)").arg(folder));
    outputDirectory->setToolTip(QStringLiteral("Leave blank to use the project's automatic %1 folder. Choose a "
                                               "custom directory only when this tool should write somewhere else.")
                                    .arg(folder));
    showTileProducts->setChecked(node.show_tile_products);
    showFinalProduct->setChecked(node.show_final_product);
    replaceDisplay->setChecked(node.replace_tile_display);
}

// Expects the page to have loaded this node first: values of hidden rows are written too, and they
// are right just because `load` put them there. The method is set before the records, since the
// tree detection record copies it. The result tells whether the tool's parameters count as
// changed, not whether some field of the node differs.
bool FlowPropertiesPage::store(WorkflowNode& node) const
{
    const T type = node.type;
    node.enabled = type == T::InputLas || enabledCheck->isChecked();
    if (type == T::InputLas)
        node.vertical_domain = verticalDomain->currentIndex();
    if (type != T::HomogenizeDensity) {
        // Homogenisation keeps its cell size and target density in rows of
        // its own.
        node.resolution = resolution->value();
        node.buffer = buffer->value();
        node.threshold = threshold->value();
    }
    // The method number has a different source for each tool. Canopy Gap and density
    // homogenisation get theirs in storeToolRows, and Tree Metrics keeps the number it had.
    switch (type) {
    case T::GroundFiltering: node.method = groundMethod->currentIndex(); break;
    case T::Dtm:
    case T::DtmAlias: node.method = dtmMethod->currentIndex(); break;
    case T::HeightNormalization:
    case T::HeightNormalizationAlias: node.method = normMethod->currentIndex(); break;
    case T::TreeDetection: node.method = treeMethod->currentIndex(); break;
    // The connectivity of Canopy Gap and the tree-metrics settings have rows
    // of their own.
    case T::CanopyGap:
    case T::TreeMetrics:
    case T::HomogenizeDensity: break;
    default: node.method = methodNumber->value(); break;
    }

    bool recordChanged = false;
    if (type == T::GroundFiltering) {
        // The record is turned into text before the savers run and compared with the text
        // afterwards, so storing an untouched page does not report a change. Taking the text later
        // would compare the new record with itself.
        const std::string before = ground_params_to_text(node.ground);
        for (const NodeSaver& save : groundSavers)
            save(node);
        recordChanged = ground_params_to_text(node.ground) != before;
    } else if (type == T::Dtm || type == T::DtmAlias) {
        const std::string before = dtm_params_to_text(node.dtm);
        for (const NodeSaver& save : dtmSavers)
            save(node);
        node.dtm.align_grid = dtmAlign->isChecked();
        node.dtm.clip_to_data_footprint = dtmClip->isChecked();
        node.dtm.footprint_support_radius = static_cast<float>(dtmSupport->value());
        // Has no row on this page: each store of a DTM tool sets it, whatever the record held
        // before.
        node.dtm.remove_edge_artifacts = true;
        recordChanged = dtm_params_to_text(node.dtm) != before;
    } else if (type == T::HeightNormalization || type == T::HeightNormalizationAlias) {
        for (const NodeSaver& save : normSavers)
            save(node);
        HeightNormalizationParams& norm = node.normalization;
        norm.use_ground_mask = terrainSource->currentIndex() == 0;
        norm.terrain_classes = tarvikFlowParseTerrainClasses(terrainClasses->text());
        norm.clamp_tiny_negative = clampTiny->isChecked();
        norm.tiny_negative_tolerance = static_cast<float>(tinyTolerance->value());
        norm.clamp_all_negative = clampAll->isChecked();
        norm.limit_maximum_height = limitHeight->isChecked();
        norm.maximum_height = static_cast<float>(maximumHeight->value());
        // Height normalization is not compared with its former state, so each store reports a
        // change, even without an edit. Tree detection and the terrain derivatives below do the
        // same.
        recordChanged = true;
    } else if (type == T::TreeDetection) {
        for (const NodeSaver& save : treeSavers)
            save(node);
        // The method is kept in the node and in the record; copying it here, after the switch
        // above has set it, keeps the two equal.
        node.tree_detection.method = node.method;
        node.tree_detection.crown_from_segments = crownFromSegments->isChecked();
        recordChanged = true;
    } else if (isTerrainDerivative(type)) {
        node.smooth_input_dtm = smoothInput->isChecked();
        node.smoothing_algorithm = smoothingAlgorithm->currentIndex();
        node.smoothing_window = smoothingWindow->value();
        node.smoothing_passes = smoothingPasses->value();
        node.bilateral_elevation_sigma = bilateralSigma->value();
        node.neighborhood_radius = neighborhoodRadius->value();
        node.sun_azimuth = sunAzimuth->value();
        node.sun_elevation = sunElevation->value();
        node.z_factor = zFactor->value();
        node.ambient_light = ambientLight->value();
        node.contrast_gamma = contrastGamma->value();
        node.multidirectional_hillshade = multidirectional->isChecked();
        recordChanged = true;
    }
    storeToolRows(node);
    // This can raise the flag but never lower it. For a tool without a branch above, such as
    // Canopy Gap, it is the sole source of the result. The CHM values and the output folder are
    // written afterwards and do not affect it.
    recordChanged = recordChanged || tarvikFlowCommitAlwaysStale(type);

    // The CHM values for every tool: hidden rows give back what they showed.
    const int chm = chmMethod->currentIndex();
    // A combo box without a selection gives -1. The check keeps that, and an item beyond the
    // table, from indexing the codes, and the node then keeps its former method.
    if (chm >= 0 && chm < static_cast<int>(tarvikFlowChmMethodCodes().size()))
        node.chm_method = tarvikFlowChmMethodCodes()[static_cast<std::size_t>(chm)];
    node.pitfree_thresholds = pitfreeThresholds->text().trimmed().toStdString();
    node.subcircle_radius = subcircleRadius->value();
    node.tin_max_edge = tinMaxEdge->value();
    node.pitfree_base_max_edge = pitfreeBaseEdge->value();
    node.pitfree_upper_max_edge = pitfreeUpperEdge->value();
    node.idw_k = idwK->value();
    node.idw_power = idwPower->value();
    node.idw_max_radius = idwMaxRadius->value();
    node.spikefree_freeze_distance = spikefreeFreeze->value();
    node.spikefree_height_buffer = spikefreeBuffer->value();
    node.retain_highest_first_return = retainHighest->isChecked();
    node.clip_to_lidar_support = clipToSupport->isChecked();
    node.lidar_support_buffer = supportBuffer->value();
    node.refresh_views = refreshViews->isChecked();

    // An empty field is stored as empty text, which stands for the automatic folder.
    node.output_directory = outputDirectory->text().trimmed().toStdString();
    return recordChanged;
}

} // namespace tarvik
