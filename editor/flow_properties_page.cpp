#include "editor/flow_properties_page.h"

#include <type_traits>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <gdal.h>
#include <ogr_api.h>

#include "canopy/tree_detection_params.h"
#include "editor/flow_metric_logic.h"
#include "gui/metric_list_text.h"
#include "gui/ground_method_table.h"
#include "workflow/parameter_text_terrain.h"

namespace tarvik {

namespace {

using T = WorkflowTaskType;

// The field a path of member pointers leads to, from the node down.
template <auto First, auto... Rest, class Object>
decltype(auto) fieldOf(Object& object)
{
    if constexpr (sizeof...(Rest) == 0)
        return (object.*First);
    else
        return fieldOf<Rest...>(object.*First);
}

QDoubleSpinBox* realBox(double low, double high, int decimals, const QString& suffix = {})
{
    auto* box = new QDoubleSpinBox;
    // Decimals and range before any value: the box rounds and limits to them.
    box->setDecimals(decimals);
    box->setRange(low, high);
    if (!suffix.isEmpty())
        box->setSuffix(suffix);
    return box;
}

QSpinBox* integerBox(int low, int high)
{
    auto* box = new QSpinBox;
    box->setRange(low, high);
    return box;
}

QComboBox* choiceBox(const QList<QString>& items)
{
    auto* combo = new QComboBox;
    for (const QString& item : items)
        combo->addItem(item);
    return combo;
}

// One method page: its form, and the loader and saver of every row.
struct PageRows {
    QFormLayout* form = nullptr;
    std::vector<FlowPropertiesPage::NodeLoader>& loaders;
    std::vector<FlowPropertiesPage::NodeSaver>& savers;
    int decimals = 3;

    // Rows added straight to `into`.
    PageRows(QFormLayout* into, std::vector<FlowPropertiesPage::NodeLoader>& load,
             std::vector<FlowPropertiesPage::NodeSaver>& save)
        : form(into), loaders(load), savers(save)
    {
    }

    PageRows(QStackedWidget* stack, std::vector<FlowPropertiesPage::NodeLoader>& load,
             std::vector<FlowPropertiesPage::NodeSaver>& save)
        : loaders(load), savers(save)
    {
        auto* page = new QWidget;
        form = new QFormLayout(page);
        stack->addWidget(page);
    }

    template <auto... Path>
    QDoubleSpinBox* real(const QString& label, double low, double high, int places = -1)
    {
        QDoubleSpinBox* box = realBox(low, high, places < 0 ? decimals : places);
        form->addRow(label, box);
        loaders.push_back([box](const WorkflowNode& n) { box->setValue(static_cast<double>(fieldOf<Path...>(n))); });
        savers.push_back([box](WorkflowNode& n) {
            auto& field = fieldOf<Path...>(n);
            field = static_cast<std::remove_reference_t<decltype(field)>>(box->value());
        });
        return box;
    }

    template <auto... Path>
    QSpinBox* integer(const QString& label, int low, int high)
    {
        QSpinBox* box = integerBox(low, high);
        form->addRow(label, box);
        loaders.push_back([box](const WorkflowNode& n) { box->setValue(static_cast<int>(fieldOf<Path...>(n))); });
        savers.push_back([box](WorkflowNode& n) {
            auto& field = fieldOf<Path...>(n);
            field = static_cast<std::remove_reference_t<decltype(field)>>(box->value());
        });
        return box;
    }

    template <auto... Path>
    QCheckBox* check(const QString& label)
    {
        auto* box = new QCheckBox(label);
        form->addRow(box);
        loaders.push_back([box](const WorkflowNode& n) { box->setChecked(fieldOf<Path...>(n)); });
        savers.push_back([box](WorkflowNode& n) { fieldOf<Path...>(n) = box->isChecked(); });
        return box;
    }

    // A list whose index is the stored value, limited to its entries.
    template <auto... Path>
    QComboBox* choice(const QString& label, const QList<QString>& items)
    {
        QComboBox* combo = choiceBox(items);
        form->addRow(label, combo);
        loaders.push_back([combo](const WorkflowNode& n) {
            combo->setCurrentIndex(tarvikFlowClampIndex(static_cast<std::int64_t>(fieldOf<Path...>(n)), combo->count()));
        });
        savers.push_back([combo](WorkflowNode& n) {
            auto& field = fieldOf<Path...>(n);
            field = static_cast<std::remove_reference_t<decltype(field)>>(combo->currentIndex());
        });
        return combo;
    }
};

// A stack as tall as its current page rather than its tallest one, so a
// short method page does not leave a gap above the rows below the stack.
void fitStackToCurrentPage(QStackedWidget* stack)
{
    auto fit = [stack](int current) {
        for (int i = 0; i < stack->count(); ++i)
            stack->widget(i)->setSizePolicy(QSizePolicy::Preferred,
                                            i == current ? QSizePolicy::Preferred : QSizePolicy::Ignored);
        stack->updateGeometry();
    };
    QObject::connect(stack, &QStackedWidget::currentChanged, stack, fit);
    fit(stack->currentIndex());
}

constexpr int groupIndex(FlowRowGroup group)
{
    int index = 0;
    for (auto bits = static_cast<std::uint32_t>(group); bits > 1; bits >>= 1)
        ++index;
    return index;
}

bool isTerrainDerivative(T type)
{
    return type == T::Slope || type == T::Aspect || type == T::Hillshade || type == T::TerrainRuggedness;
}

} // namespace

FlowPropertiesPage::FlowPropertiesPage(QWidget* owner)
{
    window = new QWidget(owner, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                    Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    window->setObjectName(QStringLiteral("TarvikFlowToolProperties"));
    window->setWindowTitle(QStringLiteral("TarvikFlow Tool Properties"));
    window->setAttribute(Qt::WA_QuitOnClose, false);
    window->setMinimumWidth(640);
    window->setMaximumWidth(16777215);
    window->resize(640, 680);
    window->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(12, 12, 12, 12);
    auto* titleRow = new QHBoxLayout;
    title = new QLabel(QStringLiteral("Tool properties"), window);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    titleRow->addWidget(title, 1);
    outer->addLayout(titleRow);
    enabledCheck = new QCheckBox(QStringLiteral("Enabled (include this tool when Run TarvikFlow executes)"), window);
    enabledCheck->setChecked(true);
    enabledCheck->setToolTip(QStringLiteral(
        "Uncheck to keep this tool in the workflow without running it again -- its last result, if any, is left "
        "untouched and downstream tools skip past it as if it were not there."));
    outer->addWidget(enabledCheck);
    auto* scroll = new QScrollArea(window);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    form = new QFormLayout(content);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, window);
    outer->addWidget(buttons);

    auto group = [this](FlowRowGroup g, QWidget* field) { groupRows_[groupIndex(g)].push_back(field); };

    // Input LAS/LAZ.
    sourcesPanel = new QWidget;
    auto* sourcesColumn = new QVBoxLayout(sourcesPanel);
    sourcesColumn->setContentsMargins(0, 0, 0, 0);
    sourcesLabel = new QLabel(QStringLiteral("No LAS/LAZ source loaded"));
    sourcesLabel->setWordWrap(true);
    sourcesList = new QListWidget;
    sourcesList->setSelectionMode(QAbstractItemView::NoSelection);
    sourcesList->setMinimumHeight(180);
    auto* sourceButtons = new QHBoxLayout;
    selectAllSources = new QPushButton(QStringLiteral("Select all"));
    selectNoSources = new QPushButton(QStringLiteral("Select none"));
    sourceButtons->addWidget(selectAllSources);
    sourceButtons->addWidget(selectNoSources);
    sourceButtons->addStretch(1);
    sourcesColumn->addWidget(sourcesLabel);
    sourcesColumn->addWidget(sourcesList);
    sourcesColumn->addLayout(sourceButtons);
    form->addRow(QStringLiteral("Input sources"), sourcesPanel);
    group(FlowRowGroup::InputSources, sourcesPanel);
    verticalDomain = choiceBox({QStringLiteral("Elevation Z (not normalized)"),
                                QStringLiteral("Height above ground \u2014 already normalized")});
    verticalDomain->setToolTip(QStringLiteral(
        "Define what the source Z coordinate represents. Choose height above ground only when the LAS/LAZ was "
        "normalized before import. Tarvik does not infer this from the Z range because that is scientifically "
        "ambiguous."));
    form->addRow(QStringLiteral("Vertical domain"), verticalDomain);
    group(FlowRowGroup::VerticalDomain, verticalDomain);

    // The generic rows; each fill gives them the label and range of the tool.
    resolution = realBox(0.01, 10000, 3, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Resolution"), resolution);
    group(FlowRowGroup::Resolution, resolution);
    buffer = realBox(0, 1e12, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Buffer"), buffer);
    group(FlowRowGroup::Buffer, buffer);
    threshold = realBox(-100000, 100000, 4);
    form->addRow(QStringLiteral("Threshold"), threshold);
    group(FlowRowGroup::Threshold, threshold);
    methodNumber = integerBox(0, 999);
    form->addRow(QStringLiteral("Method"), methodNumber);
    group(FlowRowGroup::MethodNumber, methodNumber);

    // CHM rows in form order; the method list selects those in between.
    spikefreeFreeze = realBox(0.01, 100, 3, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Spike-free freeze distance"), spikefreeFreeze);
    spikefreeBuffer = realBox(0, 20, 3, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Spike-free height buffer"), spikefreeBuffer);
    chmMethod = choiceBox(tarvikFlowChmMethodItems());
    form->addRow(QStringLiteral("Method"), chmMethod);
    pitfreeThresholds = new QLineEdit(QStringLiteral("0,2,5,10,15"));
    form->addRow(QStringLiteral("Pit-free thresholds (m)"), pitfreeThresholds);
    subcircleRadius = realBox(0, 10, 3, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Subcircle radius"), subcircleRadius);
    auto unlimited = [](QDoubleSpinBox* box) {
        box->setSpecialValueText(QStringLiteral("Unlimited"));
        return box;
    };
    tinMaxEdge = unlimited(realBox(0, 10000, 2, QStringLiteral(" m")));
    form->addRow(QStringLiteral("TIN maximum edge"), tinMaxEdge);
    pitfreeBaseEdge = unlimited(realBox(0, 10000, 2, QStringLiteral(" m")));
    form->addRow(QStringLiteral("Pit-free base max edge"), pitfreeBaseEdge);
    pitfreeUpperEdge = unlimited(realBox(0, 10000, 2, QStringLiteral(" m")));
    form->addRow(QStringLiteral("Pit-free upper max edge"), pitfreeUpperEdge);
    idwK = integerBox(1, 128);
    form->addRow(QStringLiteral("IDW neighbors (k)"), idwK);
    idwPower = realBox(0.1, 10, 2);
    form->addRow(QStringLiteral("IDW power (p)"), idwPower);
    idwMaxRadius = unlimited(realBox(0, 10000, 2, QStringLiteral(" m")));
    form->addRow(QStringLiteral("IDW maximum radius"), idwMaxRadius);
    retainHighest = new QCheckBox(QStringLiteral("Retain highest first return per output pixel"));
    form->addRow(retainHighest);
    clipToSupport = new QCheckBox(QStringLiteral("Clip output to LiDAR support"));
    form->addRow(clipToSupport);
    supportBuffer = realBox(0, 1000, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("LiDAR support buffer"), supportBuffer);
    refreshViews = new QCheckBox;
    refreshViews->setVisible(false);
    chmRows_ = {subcircleRadius, pitfreeThresholds, pitfreeBaseEdge, pitfreeUpperEdge, spikefreeFreeze,
                spikefreeBuffer, tinMaxEdge, idwK, idwPower, idwMaxRadius, retainHighest};
    chmAlways_ = {chmMethod, clipToSupport, supportBuffer};
    QObject::connect(clipToSupport, &QCheckBox::toggled, supportBuffer, &QWidget::setEnabled);

    // Ground filtering.
    groundMethod = new QComboBox;
    for (const char* entry : groundMethodTitles())
        groundMethod->addItem(QString::fromUtf8(entry));
    form->addRow(QStringLiteral("Method"), groundMethod);
    groundPages = new QStackedWidget;
    form->addRow(groundPages);
    group(FlowRowGroup::Ground, groundMethod);
    group(FlowRowGroup::Ground, groundPages);
    buildGroundPages();
    fitStackToCurrentPage(groundPages);
    QObject::connect(groundMethod, &QComboBox::currentIndexChanged, groundPages, &QStackedWidget::setCurrentIndex);

    // DTM.
    dtmMethod = choiceBox({QStringLiteral("TIN / Delaunay (recommended)"), QStringLiteral("KNN-IDW"),
                           QStringLiteral("Kriging")});
    form->addRow(QStringLiteral("Method"), dtmMethod);
    dtmAlign = new QCheckBox(QStringLiteral("Align raster grid across tiles"));
    form->addRow(dtmAlign);
    dtmClip = new QCheckBox(QStringLiteral("Clip output to LiDAR support"));
    form->addRow(dtmClip);
    dtmSupport = realBox(0, 1000, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("LiDAR support buffer"), dtmSupport);
    QObject::connect(dtmClip, &QCheckBox::toggled, dtmSupport, &QWidget::setEnabled);
    dtmPages = new QStackedWidget;
    form->addRow(dtmPages);
    for (QWidget* row : std::initializer_list<QWidget*>{dtmMethod, dtmAlign, dtmClip, dtmSupport, dtmPages})
        group(FlowRowGroup::Dtm, row);
    buildDtmPages();
    fitStackToCurrentPage(dtmPages);
    QObject::connect(dtmMethod, &QComboBox::currentIndexChanged, dtmPages, &QStackedWidget::setCurrentIndex);

    // Height normalisation.
    normMethod = choiceBox({QStringLiteral("Direct TIN"), QStringLiteral("Direct KNN-IDW"),
                            QStringLiteral("Existing DTM"), QStringLiteral("DTM + continuous TIN")});
    form->addRow(QStringLiteral("Method"), normMethod);
    terrainSource = choiceBox({QStringLiteral("Upstream ground classification"),
                               QStringLiteral("LAS classification classes")});
    terrainSource->setToolTip(QStringLiteral(
        "Matches the standalone terrain-source choice. An upstream Ground Filtering result is used when selected; "
        "otherwise the listed LAS classes define terrain points."));
    form->addRow(QStringLiteral("Terrain source"), terrainSource);
    terrainClasses = new QLineEdit(QStringLiteral("2,9"));
    terrainClasses->setPlaceholderText(QStringLiteral("2,9"));
    terrainClasses->setToolTip(
        QStringLiteral("Comma-separated LAS terrain classes used when 'LAS classification classes' is selected."));
    form->addRow(QStringLiteral("LAS terrain classes"), terrainClasses);
    QObject::connect(terrainSource, &QComboBox::currentIndexChanged, terrainClasses,
                     [this](int index) { terrainClasses->setEnabled(index == 1); });
    normPages = new QStackedWidget;
    form->addRow(normPages);
    buildNormPages();
    fitStackToCurrentPage(normPages);
    QObject::connect(normMethod, &QComboBox::currentIndexChanged, normPages, &QStackedWidget::setCurrentIndex);
    clampTiny = new QCheckBox(QStringLiteral("Clamp small negative heights"));
    form->addRow(clampTiny);
    tinyTolerance = realBox(0, 10, 3, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Negative-height tolerance"), tinyTolerance);
    clampAll = new QCheckBox(QStringLiteral("Clamp all negative heights"));
    form->addRow(clampAll);
    limitHeight = new QCheckBox(QStringLiteral("Limit maximum valid height above ground"));
    form->addRow(limitHeight);
    maximumHeight = realBox(0.01, 100000, 2, QStringLiteral(" m"));
    maximumHeight->setToolTip(QStringLiteral("Points above this calculated HAG remain preserved but are marked "
                                             "invalid for downstream normalized-height products."));
    maximumHeight->setEnabled(false);
    form->addRow(QStringLiteral("Maximum valid HAG"), maximumHeight);
    storeGroundElevation = new QCheckBox(QStringLiteral("Store ground elevation"));
    storeGroundElevation->setChecked(true);
    storeGroundElevation->setEnabled(false);
    storeGroundElevation->setToolTip(QStringLiteral("Ground elevation is always retained so downstream tools and "
                                                    "project reloads preserve the normalization provenance."));
    form->addRow(storeGroundElevation);
    QObject::connect(clampTiny, &QCheckBox::toggled, tinyTolerance, &QWidget::setEnabled);
    QObject::connect(limitHeight, &QCheckBox::toggled, maximumHeight, &QWidget::setEnabled);
    for (QWidget* row : std::initializer_list<QWidget*>{normMethod, terrainSource, terrainClasses, normPages,
                                                        clampTiny, tinyTolerance, clampAll, limitHeight,
                                                        maximumHeight, storeGroundElevation})
        group(FlowRowGroup::Normalization, row);

    // Tree detection.
    treeMethod = new QComboBox;
    treeMethod->setObjectName(QStringLiteral("tarvikFlowTreeMethod"));
    for (const TreeMethodInfo& method : tree_detection_methods())
        treeMethod->addItem(QString::fromUtf8(method.dialog_text));
    form->addRow(QStringLiteral("Method"), treeMethod);
    crownFromSegments = new QCheckBox(QStringLiteral("Create crown boundaries from segmented tree points"));
    form->addRow(crownFromSegments);
    treePages = new QStackedWidget;
    form->addRow(treePages);
    for (QWidget* row : std::initializer_list<QWidget*>{treeMethod, crownFromSegments, treePages})
        group(FlowRowGroup::Tree, row);
    buildTreePages();
    fitStackToCurrentPage(treePages);
    QObject::connect(treeMethod, &QComboBox::currentIndexChanged, treePages, &QStackedWidget::setCurrentIndex);

    // Terrain derivatives.
    smoothInput = new QCheckBox(QStringLiteral("Smooth input DTM for this product"));
    form->addRow(smoothInput);
    smoothingAlgorithm = choiceBox({QStringLiteral("Mean"), QStringLiteral("Gaussian"), QStringLiteral("Median"),
                                    QStringLiteral("Bilateral (edge preserving)")});
    form->addRow(QStringLiteral("Smoothing algorithm"), smoothingAlgorithm);
    smoothingWindow = integerBox(1, 31);
    smoothingWindow->setSingleStep(2);
    form->addRow(QStringLiteral("Smoothing window (cells)"), smoothingWindow);
    smoothingPasses = integerBox(1, 10);
    form->addRow(QStringLiteral("Smoothing passes"), smoothingPasses);
    bilateralSigma = realBox(0.001, 10000, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Bilateral elevation sigma"), bilateralSigma);
    for (QWidget* row : std::initializer_list<QWidget*>{smoothInput, smoothingAlgorithm, smoothingWindow,
                                                        smoothingPasses, bilateralSigma})
        group(FlowRowGroup::Smoothing, row);
    neighborhoodRadius = integerBox(1, 100);
    form->addRow(QStringLiteral("Neighborhood radius (cells)"), neighborhoodRadius);
    group(FlowRowGroup::TriRadius, neighborhoodRadius);
    sunAzimuth = realBox(0, 360, 2, QStringLiteral(" deg"));
    form->addRow(QStringLiteral("Sun azimuth"), sunAzimuth);
    sunElevation = realBox(0.1, 89.9, 2, QStringLiteral(" deg"));
    form->addRow(QStringLiteral("Sun elevation"), sunElevation);
    zFactor = realBox(0.01, 100, 2);
    form->addRow(QStringLiteral("Z-factor / vertical exaggeration"), zFactor);
    ambientLight = realBox(0, 0.95, 2);
    form->addRow(QStringLiteral("Ambient light"), ambientLight);
    contrastGamma = realBox(0.25, 3, 2);
    form->addRow(QStringLiteral("Contrast gamma"), contrastGamma);
    multidirectional = new QCheckBox(QStringLiteral("Multidirectional hillshade (visual enhancement)"));
    form->addRow(multidirectional);
    for (QWidget* row :
         std::initializer_list<QWidget*>{sunAzimuth, sunElevation, zFactor, ambientLight, contrastGamma, multidirectional})
        group(FlowRowGroup::Hillshade, row);
    QObject::connect(smoothInput, &QCheckBox::toggled, window, [this] { updateSmoothingRows(); });
    QObject::connect(smoothingAlgorithm, &QComboBox::currentIndexChanged, window, [this] { updateSmoothingRows(); });
    updateSmoothingRows();

    // The tools whose rows are not method-driven.
    buildNoiseRows();
    buildHomogenizeRows();
    buildCanopyGapRows();
    buildMetricRows<&WorkflowNode::cloud_metrics>(cloudRows, FlowRowGroup::CloudMetrics);
    buildMetricRows<&WorkflowNode::grid_metrics>(gridRows, FlowRowGroup::GridMetrics);
    buildCustomMetricRows();
    buildTreeMetricRows();

    // Files.
    fileRow = new QWidget;
    auto* fileLine = new QHBoxLayout(fileRow);
    fileLine->setContentsMargins(0, 0, 0, 0);
    filePath = new QLineEdit;
    filePath->setMaximumWidth(220);
    fileBrowse = new QPushButton(QStringLiteral("Browse..."));
    fileBrowse->setMaximumWidth(90);
    fileLine->addWidget(filePath, 1);
    fileLine->addWidget(fileBrowse);
    form->addRow(QStringLiteral("Polygon/vector input"), fileRow);
    group(FlowRowGroup::FilePath, fileRow);
    idField = new QComboBox;
    idField->setToolTip(QStringLiteral("Attribute used to name one output file per polygon feature"));
    form->addRow(QStringLiteral("Polygon ID field"), idField);
    group(FlowRowGroup::IdField, idField);

    outputRow = new QWidget;
    auto* outputLine = new QHBoxLayout(outputRow);
    outputLine->setContentsMargins(0, 0, 0, 0);
    outputDirectory = new QLineEdit;
    outputDirectory->setMaximumWidth(220);
    outputBrowse = new QPushButton(QStringLiteral("Browse..."));
    outputBrowse->setMaximumWidth(90);
    outputLine->addWidget(outputDirectory, 1);
    outputLine->addWidget(outputBrowse);
    form->addRow(QStringLiteral("Output directory"), outputRow);
    showTileProducts = new QCheckBox(QStringLiteral("Display tile products as each tile completes"));
    form->addRow(showTileProducts);
    showFinalProduct = new QCheckBox(QStringLiteral("Display final product"));
    form->addRow(showFinalProduct);
    replaceDisplay = new QCheckBox(QStringLiteral("Replace progressive tile display with final product"));
    form->addRow(replaceDisplay);
    for (QWidget* row : std::initializer_list<QWidget*>{outputRow, showTileProducts, showFinalProduct})
        group(FlowRowGroup::Output, row);
    group(FlowRowGroup::ReplaceDisplay, replaceDisplay);

    QObject::connect(sourcesList, &QListWidget::itemChanged, window, [this] { updateSourcesText(); });
    auto tickAll = [this](bool on) {
        for (int row = 0; row < sourcesList->count(); ++row)
            sourcesList->item(row)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    };
    QObject::connect(selectAllSources, &QPushButton::clicked, window, [tickAll] { tickAll(true); });
    QObject::connect(selectNoSources, &QPushButton::clicked, window, [tickAll] { tickAll(false); });

    // Rows whose changes reach the node at the next commit rather than at
    // once: the terrain-derivative rows and the normalisation terrain rows.
    // So do the class choices of both metric tools, the Cloud Metrics custom
    // classes, the density, canopy-gap and tree-metrics rows; "Returns used"
    // commits through a handler of its own.
    waitingRows_ = {terrainSource, terrainClasses, clampTiny, tinyTolerance, clampAll, smoothInput,
                    smoothingAlgorithm, smoothingWindow, smoothingPasses, bilateralSigma, neighborhoodRadius,
                    sunAzimuth, sunElevation, zFactor, ambientLight, contrastGamma, multidirectional,
                    cloudRows.classes, cloudRows.customClasses, gridRows.classes, cloudRows.returns,
                    gridRows.returns, targetDensity, cellSize};
    for (QWidget* row : groupRows_[groupIndex(FlowRowGroup::CanopyGap)])
        waitingRows_.push_back(row);
    for (QWidget* row : groupRows_[groupIndex(FlowRowGroup::TreeMetrics)])
        waitingRows_.push_back(row);
    waitingRows_.push_back(alphaMaxPoints);
    window->hide();
}

template <auto record>
void FlowPropertiesPage::buildMetricRows(MetricRows& rows, FlowRowGroup group)
{
    using Record = std::remove_cvref_t<decltype(std::declval<WorkflowNode&>().*record)>;
    constexpr bool grid = std::is_same_v<Record, GridMetricsParams>;
    PageRows add(form, rows.loaders, rows.savers);
    auto member = [this, group](QWidget* field) { groupRows_[groupIndex(group)].push_back(field); };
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
        for (QWidget* row : std::initializer_list<QWidget*>{rows.gridSize, rows.alignGrid, rows.writeRasters})
            member(row);
    }

    // Item 0 is height above ground.
    rows.heightMode = choiceBox({QStringLiteral("Height above ground"), QStringLiteral("Elevation")});
    form->addRow(QStringLiteral("Height mode"), rows.heightMode);
    QComboBox* heightMode = rows.heightMode;
    if constexpr (grid) {
        load([heightMode](const WorkflowNode& n) {
            heightMode->setCurrentIndex((n.*record).use_height_above_ground ? 0 : 1);
        });
        save([heightMode](WorkflowNode& n) {
            (n.*record).use_height_above_ground = heightMode->currentIndex() == 0;
        });
    } else {
        load([heightMode](const WorkflowNode& n) {
            heightMode->setCurrentIndex((n.*record).height_mode == 1 ? 0 : 1);
        });
        save([heightMode](WorkflowNode& n) { (n.*record).height_mode = heightMode->currentIndex() == 0 ? 1 : 0; });
    }

    rows.canopyThreshold = realBox(grid ? -100 : -1000, grid ? 500 : 10000, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Canopy threshold (m)"), rows.canopyThreshold);
    rows.minimumHeight = realBox(-100000, 100000, 2);
    form->addRow(QStringLiteral("Minimum height"), rows.minimumHeight);
    rows.maximumHeight = realBox(-100000, 100000, 2);
    form->addRow(QStringLiteral("Maximum height"), rows.maximumHeight);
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
        r.canopy_threshold = static_cast<decltype(r.canopy_threshold)>(canopy->value());
        r.minimum_height = low->value();
        r.maximum_height = high->value();
    });

    rows.returns = choiceBox({QStringLiteral("All returns"), QStringLiteral("First returns"),
                              QStringLiteral("Second returns"), QStringLiteral("Third returns"),
                              QStringLiteral("Last returns"), QStringLiteral("Single-return pulses")});
    form->addRow(QStringLiteral("Returns used"), rows.returns);
    QComboBox* returns = rows.returns;
    load([returns](const WorkflowNode& n) {
        returns->setCurrentIndex(tarvikFlowClampIndex((n.*record).return_filter, returns->count()));
    });
    save([returns](WorkflowNode& n) { (n.*record).return_filter = returns->currentIndex(); });

    rows.classes = choiceBox(tarvikFlowClassPresets());
    form->addRow(QStringLiteral("Classes used"), rows.classes);
    rows.customClasses = new QLineEdit;
    rows.customClasses->setPlaceholderText(QStringLiteral("Comma-separated class codes, e.g. 2,3,4,5"));
    form->addRow(QStringLiteral("Custom class codes"), rows.customClasses);
    QComboBox* classes = rows.classes;
    QLineEdit* custom = rows.customClasses;
    load([classes, custom](const WorkflowNode& n) {
        const int preset = tarvikFlowClassPresetIndex((n.*record).classes);
        classes->setCurrentIndex(preset);
        custom->setText(preset == kFlowCustomClassPreset ? tarvikFlowClassListText((n.*record).classes) : QString());
        custom->setEnabled(preset == kFlowCustomClassPreset);
    });
    save([classes, custom](WorkflowNode& n) {
        const int preset = classes->currentIndex();
        (n.*record).classes = preset == kFlowCustomClassPreset ? tarvikFlowParseClassList(custom->text())
                                                               : tarvikFlowClassPresetClasses(preset);
    });
    QObject::connect(classes, &QComboBox::currentIndexChanged, window,
                     [&rows] { updateCustomClassRow(rows); });

    rows.minimumPoints = add.integer<record, &Record::minimum_points>(QStringLiteral("Minimum points"), 1, 1000000);

    rows.percentiles = new QLineEdit;
    rows.percentiles->setPlaceholderText(QStringLiteral("1,5,10,20,25,30,40,50,60,70,75,80,90,95,98,99"));
    form->addRow(QStringLiteral("Percentiles"), rows.percentiles);
    QLineEdit* percentiles = rows.percentiles;
    load([percentiles](const WorkflowNode& n) {
        percentiles->setText(tarvikJoinIntegerList((n.*record).percentiles));
    });
    save([percentiles](WorkflowNode& n) {
        (n.*record).percentiles = tarvikFlowParsePercentiles(percentiles->text());
    });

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
    if constexpr (grid) {
        rows.exactPercentiles = new QCheckBox(QStringLiteral("Exact percentiles"));
        rows.exactPercentiles->setToolTip(QStringLiteral(
            "Grid percentiles are always computed from every point in the cell, so no sampling mode is needed."));
        form->addRow(rows.exactPercentiles);
    } else {
        rows.exactPercentiles = add.check<record, &Record::exact_percentiles>(QStringLiteral("Exact percentiles"));
    }
    for (QWidget* row : std::initializer_list<QWidget*>{
             rows.heightMode, rows.canopyThreshold, rows.minimumHeight, rows.maximumHeight, rows.returns, rows.classes,
             rows.customClasses, rows.minimumPoints, rows.percentiles, rows.metricGroups, rows.customMetrics,
             rows.intensity, rows.returnMetrics, rows.classMetrics, rows.strata, rows.strataButton, rows.leafArea,
             rows.exactPercentiles})
        member(row);
}

void FlowPropertiesPage::buildCustomMetricRows()
{
    customMetricText = new QPlainTextEdit;
    customMetricText->setObjectName(QStringLiteral("tarvikFlowCustomMetrics"));
    customMetricText->setMaximumHeight(100);
    customMetricText->setPlaceholderText(QStringLiteral(
        "One validated metric per line, for example:\nheight_spread=p95-p50\nweighted_cover=cover*zmean/100"));
    form->addRow(QStringLiteral("Custom metric equations"), customMetricText);
    auto* library = new QWidget;
    auto* line = new QHBoxLayout(library);
    line->setContentsMargins(0, 0, 0, 0);
    loadMetricLibraryButton = new QPushButton(QStringLiteral("Load / import..."));
    saveMetricLibraryButton = new QPushButton(QStringLiteral("Save / share..."));
    line->addWidget(loadMetricLibraryButton);
    line->addWidget(saveMetricLibraryButton);
    line->addStretch(1);
    form->addRow(QStringLiteral("Metric library"), library);
    groupRows_[groupIndex(FlowRowGroup::CustomMetrics)] = {customMetricText, library};
}

void FlowPropertiesPage::buildNoiseRows()
{
    constexpr auto N = &WorkflowNode::noise;
    using P = NoiseFilterParams;
    PageRows add(form, noiseLoaders, noiseSavers);
    std::vector<QWidget*>& rows = groupRows_[groupIndex(FlowRowGroup::Noise)];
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

void FlowPropertiesPage::buildHomogenizeRows()
{
    targetDensity = realBox(0.01, 1000, 3, QStringLiteral(" pts/m\u00B2"));
    targetDensity->setToolTip(QStringLiteral(
        "Must be at or below the data's actual point density. A cell already at or below this target is left "
        "unchanged. Homogenization only thins points; it never adds points or increases density above the source "
        "data."));
    form->addRow(QStringLiteral("Target density"), targetDensity);
    cellSize = realBox(0.1, 1000, 2, QStringLiteral(" m"));
    form->addRow(QStringLiteral("Cell size"), cellSize);
    groupRows_[groupIndex(FlowRowGroup::Homogenize)] = {targetDensity, cellSize};
}

void FlowPropertiesPage::buildCanopyGapRows()
{
    gapConnectivity = choiceBox({QStringLiteral("4-neighbor"), QStringLiteral("8-neighbor")});
    form->addRow(QStringLiteral("Connectivity"), gapConnectivity);
    gapExcludeBoundary = new QCheckBox(QStringLiteral("Exclude incomplete gaps touching the CHM / coverage boundary"));
    gapStatistics = new QCheckBox(QStringLiteral("Calculate per-gap statistics"));
    gapSizeDistribution = new QCheckBox(QStringLiteral("Estimate gap-size power-law exponent"));
    gapCreateRaster = new QCheckBox(QStringLiteral("Create labeled gap raster (GeoTIFF)"));
    gapCreatePolygons = new QCheckBox(QStringLiteral("Create gap polygons (GeoPackage)"));
    std::vector<QWidget*>& rows = groupRows_[groupIndex(FlowRowGroup::CanopyGap)];
    rows.push_back(gapConnectivity);
    for (QCheckBox* box :
         {gapExcludeBoundary, gapStatistics, gapSizeDistribution, gapCreateRaster, gapCreatePolygons}) {
        form->addRow(box);
        rows.push_back(box);
    }
}

void FlowPropertiesPage::buildTreeMetricRows()
{
    constexpr auto A = &WorkflowNode::tree_analysis;
    using P = TreeAnalysisParams;
    PageRows add(form, treeMetricLoaders, treeMetricSavers);
    treeMetricsPreset = add.choice<A, &P::mode>(
        QStringLiteral("Preset"), {QStringLiteral("Fast"), QStringLiteral("Balanced"), QStringLiteral("Detailed")});
    std::vector<QWidget*> rows{treeMetricsPreset};
    // A real row with its suffix and step, kept among the tool's rows.
    auto tuned = [&rows](QDoubleSpinBox* box, const QString& suffix, double step = 0) {
        box->setSuffix(suffix);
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
    tuned(add.real<A, &P::crown_base_height_percentile>(QStringLiteral("CBH height percentile"), 0.02, 0.45, 3), {},
          0.01);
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
    crownVolumeMethod = choiceBox({QStringLiteral("AlphaShape3D"), QStringLiteral("3D convex hull")});
    crownVolumeMethod->setToolTip(QStringLiteral(
        "AlphaShape3D follows the crown, with gaps and concave sides, at the alpha radius below. The 3D convex hull "
        "is the whole outer envelope of the crown points."));
    form->addRow(QStringLiteral("Crown volume method"), crownVolumeMethod);
    alphaRadius = add.real<A, &P::alpha_radius_v2>(QStringLiteral("Alpha radius"), 0, 10000, 3);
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
    for (QWidget* row : std::initializer_list<QWidget*>{computeAlphaVolume, crownVolumeMethod, alphaRadius,
                                                        alphaTimeLimit, generateAlphaSurface})
        rows.push_back(row);
    groupRows_[groupIndex(FlowRowGroup::TreeMetrics)] = rows;

    treeMetricLoaders.push_back([this](const WorkflowNode& n) {
        const TreeAnalysisParams& p = n.tree_analysis;
        computeAlphaVolume->setChecked(p.mode != 0 && p.compute_alpha_volume);
        generateAlphaSurface->setChecked(p.mode == 2 && p.compute_alpha_volume && p.generate_alpha_surface);
        crownVolumeMethod->setCurrentIndex(p.convex_hull_volume ? 1 : 0);
        updateCrownVolumeRows(p.mode);
    });
    treeMetricSavers.push_back([this](WorkflowNode& n) {
        TreeAnalysisParams& p = n.tree_analysis;
        const int preset = treeMetricsPreset->currentIndex();
        p.compute_alpha_volume = preset != 0 && computeAlphaVolume->isChecked();
        p.generate_alpha_surface = preset == 2 && p.compute_alpha_volume && generateAlphaSurface->isChecked();
        p.convex_hull_volume = crownVolumeMethod->currentIndex() == 1;
    });
    QObject::connect(treeMetricsPreset, &QComboBox::currentIndexChanged, window,
                     [this](int preset) { updateCrownVolumeRows(preset); });
    QObject::connect(computeAlphaVolume, &QCheckBox::toggled, window,
                     [this] { updateCrownVolumeRows(treeMetricsPreset->currentIndex()); });
    QObject::connect(crownVolumeMethod, &QComboBox::currentIndexChanged, window,
                     [this] { updateCrownVolumeRows(treeMetricsPreset->currentIndex()); });
}

void FlowPropertiesPage::updateCustomClassRow(const MetricRows& rows)
{
    rows.customClasses->setEnabled(rows.classes->currentIndex() == kFlowCustomClassPreset);
}

void FlowPropertiesPage::updateCrownVolumeRows(int preset)
{
    if (preset <= 0) {
        computeAlphaVolume->setChecked(false);
        generateAlphaSurface->setChecked(false);
    } else if (preset == 1) {
        generateAlphaSurface->setChecked(false);
    }
    const bool volume = preset > 0 && computeAlphaVolume->isChecked();
    computeAlphaVolume->setEnabled(preset > 0);
    crownVolumeMethod->setEnabled(volume);
    alphaRadius->setEnabled(volume && crownVolumeMethod->currentIndex() == 0);
    alphaMaxPoints->setEnabled(volume);
    alphaTimeLimit->setEnabled(volume);
    generateAlphaSurface->setEnabled(preset == 2 && computeAlphaVolume->isChecked());
}

void FlowPropertiesPage::loadToolRows(const WorkflowNode& node)
{
    for (MetricRows* rows : {&cloudRows, &gridRows}) {
        for (const NodeLoader& load : rows->loaders)
            load(node);
    }
    // Grid percentiles always use every point of a cell.
    gridRows.exactPercentiles->setChecked(true);
    gridRows.exactPercentiles->setEnabled(false);
    {
        const QSignalBlocker block(customMetricText);
        customMetricText->setPlainText(QString::fromStdString(node.node_settings));
    }
    for (const NodeLoader& load : noiseLoaders)
        load(node);
    targetDensity->setValue(node.threshold > 0 ? node.threshold : 4.0);
    cellSize->setValue(node.resolution > 0 ? node.resolution : 20.0);

    // A text that is not a JSON object counts as empty: every option takes
    // its default.
    const QJsonObject gap = QJsonDocument::fromJson(QByteArray::fromStdString(node.plugin_parameters)).object();
    gapConnectivity->setCurrentIndex(
        gap.value(QStringLiteral("gap_connectivity")).toInt(node.method == 4 ? 0 : 1) == 0 ? 0 : 1);
    gapExcludeBoundary->setChecked(gap.value(QStringLiteral("gap_exclude_boundary")).toBool(false));
    gapStatistics->setChecked(gap.value(QStringLiteral("gap_statistics")).toBool(true));
    gapSizeDistribution->setChecked(gap.value(QStringLiteral("gap_size_distribution")).toBool(true));
    gapCreateRaster->setChecked(gap.value(QStringLiteral("gap_create_raster")).toBool(true));
    gapCreatePolygons->setChecked(gap.value(QStringLiteral("gap_create_polygons")).toBool(true));

    for (const NodeLoader& load : treeMetricLoaders)
        load(node);
}

void FlowPropertiesPage::storeToolRows(WorkflowNode& node) const
{
    switch (node.type) {
    case T::CloudMetrics:
    case T::GridMetrics: {
        const MetricRows& rows = node.type == T::CloudMetrics ? cloudRows : gridRows;
        for (const NodeSaver& save : rows.savers)
            save(node);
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
        node.method = 1;
        break;
    case T::CanopyGap: {
        const int connectivity = gapConnectivity->currentIndex() == 0 ? 0 : 1;
        const QJsonObject gap{
            {QStringLiteral("gap_connectivity"), connectivity},
            {QStringLiteral("gap_exclude_boundary"), gapExcludeBoundary->isChecked()},
            {QStringLiteral("gap_statistics"), gapStatistics->isChecked()},
            {QStringLiteral("gap_size_distribution"), gapSizeDistribution->isChecked()},
            {QStringLiteral("gap_create_raster"), gapCreateRaster->isChecked()},
            {QStringLiteral("gap_create_polygons"), gapCreatePolygons->isChecked()},
        };
        node.plugin_parameters = QJsonDocument(gap).toJson(QJsonDocument::Compact).toStdString();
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

void FlowPropertiesPage::buildGroundPages()
{
    for (const GroundMethodPage& page : groundMethodPages()) {
        PageRows rows(groundPages, groundLoaders, groundSavers);
        for (const GroundPageField& f : page.fields) {
            const QString label = QString::fromUtf8(f.label);
            QWidget* made = nullptr;
            switch (f.kind) {
            case GroundFieldKind::Real: {
                QDoubleSpinBox* box = realBox(f.min, f.max, 3);
                rows.form->addRow(label, box);
                const auto member = f.real;
                groundLoaders.push_back([box, member](const WorkflowNode& n) { box->setValue(n.ground.*member); });
                groundSavers.push_back(
                    [box, member](WorkflowNode& n) { n.ground.*member = static_cast<float>(box->value()); });
                made = box;
                break;
            }
            case GroundFieldKind::Whole: {
                QSpinBox* box = integerBox(static_cast<int>(f.min), static_cast<int>(f.max));
                rows.form->addRow(label, box);
                const auto member = f.whole;
                groundLoaders.push_back([box, member](const WorkflowNode& n) { box->setValue(n.ground.*member); });
                groundSavers.push_back([box, member](WorkflowNode& n) { n.ground.*member = box->value(); });
                made = box;
                break;
            }
            case GroundFieldKind::Check: {
                auto* box = new QCheckBox(label);
                rows.form->addRow(box);
                const auto member = f.check;
                groundLoaders.push_back([box, member](const WorkflowNode& n) { box->setChecked(n.ground.*member); });
                groundSavers.push_back([box, member](WorkflowNode& n) { n.ground.*member = box->isChecked(); });
                made = box;
                break;
            }
            case GroundFieldKind::Choice: {
                QList<QString> items;
                for (const char* entry : f.choices)
                    items << QString::fromUtf8(entry);
                QComboBox* combo = choiceBox(items);
                rows.form->addRow(label, combo);
                const auto member = f.whole;
                groundLoaders.push_back([combo, member](const WorkflowNode& n) {
                    combo->setCurrentIndex(tarvikFlowClampIndex(n.ground.*member, combo->count()));
                });
                groundSavers.push_back([combo, member](WorkflowNode& n) { n.ground.*member = combo->currentIndex(); });
                made = combo;
                break;
            }
            }
            made->setObjectName(QString::fromLatin1(f.key));
        }
    }
}

void FlowPropertiesPage::buildDtmPages()
{
    constexpr auto D = &WorkflowNode::dtm;
    using P = DTMParams;
    {
        PageRows tin(dtmPages, dtmLoaders, dtmSavers);
        tin.real<D, &P::tin_max_edge>(QStringLiteral("Maximum triangle edge"), 0, 10000, 2)
            ->setSpecialValueText(QStringLiteral("Unlimited"));
        tin.check<D, &P::tin_extrapolate>(QStringLiteral("Extrapolate outside TIN hull with KNN-IDW"));
        tin.integer<D, &P::tin_extrapolate_k>(QStringLiteral("Extrapolation neighbors (k)"), 1, 64);
        tin.real<D, &P::tin_extrapolate_power>(QStringLiteral("Extrapolation IDW power"), 0.1, 10, 3);
        tin.real<D, &P::tin_extrapolate_rmax>(QStringLiteral("Extrapolation max radius"), 0.1, 10000, 3);
    }
    {
        PageRows idw(dtmPages, dtmLoaders, dtmSavers);
        idw.integer<D, &P::idw_k>(QStringLiteral("Neighbors (k)"), 1, 128);
        idw.real<D, &P::idw_power>(QStringLiteral("Power (p)"), 0.1, 10, 3);
        idw.real<D, &P::idw_rmax>(QStringLiteral("Maximum search radius"), 0.1, 10000, 3);
    }
    {
        PageRows kriging(dtmPages, dtmLoaders, dtmSavers);
        kriging.choice<D, &P::kriging_model>(QStringLiteral("Variogram"), {QStringLiteral("Spherical"),
                                                                           QStringLiteral("Exponential"),
                                                                           QStringLiteral("Gaussian")});
        kriging.integer<D, &P::kriging_k>(QStringLiteral("Neighbors (k)"), 3, 64);
        kriging.real<D, &P::kriging_rmax>(QStringLiteral("Maximum search radius"), 0, 100000, 6);
        kriging.real<D, &P::kriging_sill>(QStringLiteral("Sill"), 0, 100000, 6);
        kriging.real<D, &P::kriging_range>(QStringLiteral("Range"), 0, 100000, 6);
        kriging.real<D, &P::kriging_nugget>(QStringLiteral("Nugget"), 0, 100000, 6);
        kriging.real<D, &P::kriging_regularization>(QStringLiteral("Regularization"), 0, 100000, 6);
    }
}

void FlowPropertiesPage::buildNormPages()
{
    constexpr auto N = &WorkflowNode::normalization;
    using P = HeightNormalizationParams;
    {
        PageRows direct(normPages, normLoaders, normSavers);
        normTinEdgeDirect = direct.real<N, &P::tin_max_edge>(QStringLiteral("TIN maximum edge"), 0, 10000, 2);
        direct.choice<N, &P::edge_fallback>(QStringLiteral("Outside TIN"), {QStringLiteral("No extrapolation"),
                                                                           QStringLiteral("Nearest ground"),
                                                                           QStringLiteral("IDW edge fallback")});
        direct.integer<N, &P::fallback_k>(QStringLiteral("Fallback neighbors"), 1, 64);
        direct.real<N, &P::fallback_power>(QStringLiteral("Fallback power"), 0.1, 10, 3);
        direct.real<N, &P::fallback_radius>(QStringLiteral("Fallback radius"), 0.1, 1000, 3);
    }
    {
        PageRows idw(normPages, normLoaders, normSavers);
        idw.integer<N, &P::idw_k>(QStringLiteral("IDW neighbors (k)"), 1, 128);
        idw.real<N, &P::idw_power>(QStringLiteral("IDW power (p)"), 0.1, 10, 3);
        idw.real<N, &P::idw_radius>(QStringLiteral("IDW radius"), 0.1, 1000, 3);
    }
    {
        PageRows dtm(normPages, normLoaders, normSavers);
        dtm.choice<N, &P::raster_sampling>(QStringLiteral("DTM sampling"),
                                           {QStringLiteral("Bilinear"), QStringLiteral("Nearest")});
    }
    {
        PageRows continuous(normPages, normLoaders, normSavers);
        normTinEdgeContinuous =
            continuous.real<N, &P::tin_max_edge>(QStringLiteral("TIN maximum edge"), 0, 10000, 2);
    }
    // Two rows for one field: a value typed into either is the value both
    // hold, so whichever saver runs last stores what the user typed.
    QObject::connect(normTinEdgeDirect, &QDoubleSpinBox::valueChanged, normTinEdgeContinuous,
                     &QDoubleSpinBox::setValue);
    QObject::connect(normTinEdgeContinuous, &QDoubleSpinBox::valueChanged, normTinEdgeDirect,
                     &QDoubleSpinBox::setValue);
}

void FlowPropertiesPage::buildTreePages()
{
    constexpr auto R = &WorkflowNode::tree_detection;
    {
        constexpr auto G = &TreeDetectionParams::silva2016;
        using S = Silva2016Params;
        PageRows silva(treePages, treeLoaders, treeSavers);
        silvaForm = silva.form;
        silva.integer<R, G, &S::silva_smoothing_window>(QStringLiteral("CHM mean smoothing window (pixels)"), 1, 31);
        detectionWindowMode =
            choiceBox({QStringLiteral("Fixed TWS"), QStringLiteral("Canopy-cover adaptive (Silva 2016)"),
                       QStringLiteral("Height-variable TWS (Popescu-style)")});
        detectionWindowMode->setObjectName(QStringLiteral("tarvikFlowDetectionWindowMode"));
        silva.form->addRow(QStringLiteral("Detection-window mode"), detectionWindowMode);
        QComboBox* mode = detectionWindowMode;
        treeLoaders.push_back([mode](const WorkflowNode& n) {
            const Silva2016Params& s = n.tree_detection.silva2016;
            mode->setCurrentIndex(s.silva_height_variable_window ? 2 : (s.silva_adaptive_window ? 1 : 0));
        });
        treeSavers.push_back([mode](WorkflowNode& n) {
            n.tree_detection.silva2016.silva_adaptive_window = mode->currentIndex() == 1;
            n.tree_detection.silva2016.silva_height_variable_window = mode->currentIndex() == 2;
        });
        fixedWindowRows.push_back(
            silva.integer<R, G, &S::silva_treetop_window>(QStringLiteral("Fixed detection window / TWS (pixels)"), 1, 51));
        coverRows.push_back(silva.integer<R, G, &S::silva_treetop_window_low_cover>(
            QStringLiteral("Low-cover detection window (pixels)"), 1, 51));
        coverRows.push_back(silva.integer<R, G, &S::silva_treetop_window_high_cover>(
            QStringLiteral("High-cover detection window (pixels)"), 1, 51));
        QDoubleSpinBox* cover =
            silva.real<R, G, &S::silva_canopy_cover_threshold>(QStringLiteral("Canopy-cover switch threshold"), 0, 100);
        cover->setSuffix(QStringLiteral(" %"));
        coverRows.push_back(cover);
        QDoubleSpinBox* canopyHeight =
            silva.real<R, G, &S::silva_canopy_height_threshold>(QStringLiteral("Canopy height threshold"), 0, 100);
        canopyHeight->setSuffix(QStringLiteral(" m"));
        coverRows.push_back(canopyHeight);
        auto* coverSource = new QLabel(QStringLiteral("Auto from CHM (valid cells only)"));
        coverSource->setObjectName(QStringLiteral("tarvikFlowCanopyCoverSource"));
        coverSource->setToolTip(QStringLiteral("Canopy cover is always calculated from the current CHM; no manual "
                                               "area-wide percentage is applied."));
        silva.form->addRow(QStringLiteral("Canopy cover source"), coverSource);
        coverRows.push_back(coverSource);
        heightWindowModel = silva.choice<R, G, &S::silva_height_window_model>(
            QStringLiteral("Height-window model"),
            {QStringLiteral("Deciduous preset (Popescu & Wynne 2004)"), QStringLiteral("Pine preset (Popescu & Wynne 2004)"),
             QStringLiteral("Combined preset (Popescu & Wynne 2004)"), QStringLiteral("Custom height-crown model")});
        heightWindowModel->setObjectName(QStringLiteral("tarvikFlowHeightWindowModel"));
        heightRows.push_back(heightWindowModel);
        customRows.push_back(silva.real<R, G, &S::silva_vws_a>(QStringLiteral("Custom intercept a (m)"), -100, 100, 5));
        customRows.push_back(silva.real<R, G, &S::silva_vws_b>(QStringLiteral("Custom linear b"), -10, 10, 5));
        customRows.push_back(silva.real<R, G, &S::silva_vws_c>(QStringLiteral("Custom quadratic c"), -1, 1, 5));
        heightRows.push_back(
            silva.integer<R, G, &S::silva_vws_min_window>(QStringLiteral("Variable-window minimum (pixels)"), 1, 101));
        heightRows.push_back(
            silva.integer<R, G, &S::silva_vws_max_window>(QStringLiteral("Variable-window maximum (pixels)"), 1, 201));
        heightRows.push_back(silva.check<R, G, &S::silva_vws_circular>(QStringLiteral("Circular variable window")));
        silva.real<R, G, &S::silva_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 200);
        silva.real<R, G, &S::silva_max_cr_factor>(QStringLiteral("Crown-radius factor x HMAX"), 0.01, 5);
        silva.real<R, G, &S::silva_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0.1, 100);
        silva.real<R, G, &S::silva_exclusion>(QStringLiteral("Crown exclusion fraction x HMAX"), 0, 1);
        QObject::connect(detectionWindowMode, &QComboBox::currentIndexChanged, window,
                         [this] { updateDetectionWindowRows(); });
        QObject::connect(heightWindowModel, &QComboBox::currentIndexChanged, window,
                         [this] { updateDetectionWindowRows(); });
    }
    {
        constexpr auto G = &TreeDetectionParams::li2012;
        using L = Li2012Params;
        PageRows li(treePages, treeLoaders, treeSavers);
        li.real<R, G, &L::li_dt1>(QStringLiteral("dt1"), 0, 1000);
        li.real<R, G, &L::li_dt2>(QStringLiteral("dt2"), 0, 1000);
        li.real<R, G, &L::li_search_radius>(QStringLiteral("Search radius"), 0, 1000);
        li.real<R, G, &L::li_upper_height>(QStringLiteral("Upper height"), 0, 1000);
        li.real<R, G, &L::li_min_height>(QStringLiteral("Minimum seed height"), 0, 1000);
        li.real<R, G, &L::li_optimization_voxel>(QStringLiteral("Optimization voxel"), 0, 1000);
        li.check<R, G, &L::li_vegetation_only>(QStringLiteral("Vegetation classes only"));
        li.check<R, G, &L::li_include_lower_points>(QStringLiteral("Include lower points (attach to existing tree)"));
        li.real<R, G, &L::li_lower_attach_radius>(QStringLiteral("Lower-point attach radius"), 0, 1000);
        li.check<R, G, &L::li_include_class6_stems>(QStringLiteral("Include class 6 as possible stem"));
    }
    {
        constexpr auto G = &TreeDetectionParams::dalponte2016;
        using D = DalponteParams;
        PageRows d(treePages, treeLoaders, treeSavers);
        d.integer<R, G, &D::dalponte_smoothing_window>(QStringLiteral("Smoothing window"), 1, 31);
        d.integer<R, G, &D::dalponte_treetop_window>(QStringLiteral("Treetop window"), 1, 51);
        d.real<R, G, &D::dalponte_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
        d.real<R, G, &D::dalponte_th_seed>(QStringLiteral("Seed height fraction (th_seed)"), 0, 1000);
        d.real<R, G, &D::dalponte_th_cr>(QStringLiteral("Crown mean fraction (th_cr)"), 0, 1000);
        d.real<R, G, &D::dalponte_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0, 1000);
        d.integer<R, G, &D::dalponte_min_crown_cells>(QStringLiteral("Minimum crown cells"), 1, 10000);
    }
    {
        constexpr auto G = &TreeDetectionParams::watershed;
        using W = WatershedParams;
        PageRows w(treePages, treeLoaders, treeSavers);
        w.integer<R, G, &W::watershed_smoothing_window>(QStringLiteral("Smoothing window"), 1, 31);
        w.integer<R, G, &W::watershed_treetop_window>(QStringLiteral("Treetop window"), 1, 51);
        w.real<R, G, &W::watershed_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
        w.real<R, G, &W::watershed_min_prominence>(QStringLiteral("Minimum prominence"), 0, 1000);
        w.real<R, G, &W::watershed_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0, 1000);
        w.integer<R, G, &W::watershed_min_crown_cells>(QStringLiteral("Minimum crown cells"), 1, 10000);
    }
    {
        constexpr auto G = &TreeDetectionParams::regiongrow;
        using G2 = RegionGrowParams;
        PageRows g(treePages, treeLoaders, treeSavers);
        g.integer<R, G, &G2::regiongrow_smoothing_window>(QStringLiteral("Smoothing window"), 1, 31);
        g.integer<R, G, &G2::regiongrow_treetop_window>(QStringLiteral("Treetop window"), 1, 51);
        g.real<R, G, &G2::regiongrow_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
        g.real<R, G, &G2::regiongrow_min_seed_fraction>(QStringLiteral("Minimum seed fraction"), 0, 1000);
        g.real<R, G, &G2::regiongrow_max_local_drop>(QStringLiteral("Maximum local height drop"), 0, 1000);
        g.real<R, G, &G2::regiongrow_max_crown_radius>(QStringLiteral("Maximum crown radius"), 0, 1000);
    }
    {
        constexpr auto G = &TreeDetectionParams::falkowski2006;
        using F = FalkowskiParams;
        PageRows f(treePages, treeLoaders, treeSavers);
        f.integer<R, G, &F::falkowski_smoothing_window>(QStringLiteral("CHM smoothing window"), 1, 31);
        f.real<R, G, &F::falkowski_min_tree_height>(QStringLiteral("Minimum tree height"), -1000, 1000);
        f.real<R, G, &F::falkowski_min_crown_diameter>(QStringLiteral("Minimum crown diameter"), -1000, 1000);
        f.real<R, G, &F::falkowski_max_crown_diameter>(QStringLiteral("Maximum crown diameter"), -1000, 1000);
        f.real<R, G, &F::falkowski_crown_diameter_step>(QStringLiteral("Wavelet scale step"), -1000, 1000);
        f.real<R, G, &F::falkowski_response_threshold>(QStringLiteral("Response threshold"), -1000, 1000);
        f.real<R, G, &F::falkowski_nms_radius_factor>(QStringLiteral("Scale-aware NMS factor"), -1000, 1000);
        f.real<R, G, &F::falkowski_crown_height_fraction>(QStringLiteral("Crown height fraction"), -1000, 1000);
        f.integer<R, G, &F::falkowski_min_crown_cells>(QStringLiteral("Minimum crown cells"), 1, 10000);
    }
    {
        constexpr auto G = &TreeDetectionParams::ferraz2016;
        using A = FerrazParams;
        PageRows a(treePages, treeLoaders, treeSavers);
        a.real<R, G, &A::ferraz_min_tree_height>(QStringLiteral("Minimum tree height"), 0, 1000);
        a.real<R, G, &A::ferraz_crown_diameter_to_tree_height>(QStringLiteral("Crown diameter / tree height"), 0, 1000);
        a.real<R, G, &A::ferraz_crown_length_to_tree_height>(QStringLiteral("Crown length / tree height"), 0, 1000);
        a.real<R, G, &A::ferraz_crown_diameter_constant>(QStringLiteral("Crown diameter constant"), 0, 1000);
        a.real<R, G, &A::ferraz_crown_length_constant>(QStringLiteral("Crown length constant"), 0, 1000);
        a.real<R, G, &A::ferraz_min_horizontal_bandwidth>(QStringLiteral("Minimum horizontal bandwidth"), 0, 1000);
        a.real<R, G, &A::ferraz_max_horizontal_bandwidth>(QStringLiteral("Maximum horizontal bandwidth"), 0, 1000);
        a.real<R, G, &A::ferraz_min_vertical_bandwidth>(QStringLiteral("Minimum vertical bandwidth"), 0, 1000);
        a.real<R, G, &A::ferraz_max_vertical_bandwidth>(QStringLiteral("Maximum vertical bandwidth"), 0, 1000);
        a.real<R, G, &A::ferraz_voxel_size>(QStringLiteral("Voxel preprocessing"), 0, 1000);
        a.integer<R, G, &A::ferraz_max_iterations>(QStringLiteral("Maximum iterations"), 1, 500);
        a.real<R, G, &A::ferraz_convergence_tolerance>(QStringLiteral("Convergence tolerance"), 0, 1000);
        a.real<R, G, &A::ferraz_mode_merge_distance>(QStringLiteral("Mode merge XY distance"), 0, 1000);
        a.real<R, G, &A::ferraz_mode_merge_vertical>(QStringLiteral("Mode merge Z distance"), 0, 1000);
        a.integer<R, G, &A::ferraz_min_points_per_tree>(QStringLiteral("Minimum points/tree"), 1, 100000);
        a.check<R, G, &A::ferraz_gaussian_kernel>(QStringLiteral("Gaussian kernel weighting"));
    }
    {
        constexpr auto G = &TreeDetectionParams::forestseg;
        using Y = ForestSegParams;
        PageRows y(treePages, treeLoaders, treeSavers);
        y.integer<R, G, &Y::yang_gaussian_window>(QStringLiteral("Gaussian window"), 1, 31);
        y.real<R, G, &Y::yang_sigma>(QStringLiteral("Sigma"), 0.001, 1000);
        y.integer<R, G, &Y::yang_local_max_window>(QStringLiteral("Local-max window"), 1, 51);
        y.real<R, G, &Y::yang_min_tree_height>(QStringLiteral("Minimum tree height"), 0.001, 1000);
        y.real<R, G, &Y::yang_profile_angle_step_deg>(QStringLiteral("Profile angle step"), 0.001, 1000);
        y.real<R, G, &Y::yang_profile_half_width>(QStringLiteral("Profile half width"), 0.001, 1000);
        y.real<R, G, &Y::yang_profile_bin>(QStringLiteral("Profile bin"), 0.001, 1000);
        y.real<R, G, &Y::yang_apex_snap_radius>(QStringLiteral("Apex snap radius"), 0.001, 1000);
        y.real<R, G, &Y::yang_apex_merge_distance>(QStringLiteral("Apex merge distance"), 0.001, 1000);
        y.real<R, G, &Y::yang_apex_min_height_difference>(QStringLiteral("Apex height difference"), 0.001, 1000);
        y.real<R, G, &Y::yang_z_scale>(QStringLiteral("K-means Z scale"), 0.001, 1000);
        y.integer<R, G, &Y::yang_kmeans_max_iter>(QStringLiteral("K-means max iterations"), 1, 1000);
    }
    updateDetectionWindowRows();
}

void FlowPropertiesPage::setRowShown(QWidget* field, bool shown)
{
    form->setRowVisible(field, shown);
}

void FlowPropertiesPage::setLabel(QWidget* field, const QString& text)
{
    if (auto* label = qobject_cast<QLabel*>(form->labelForField(field)))
        label->setText(text);
}

void FlowPropertiesPage::updateChmRows()
{
    const bool chm = tarvikFlowShowsRows(tarvikFlowRowGroups(shownType_), FlowRowGroup::Chm);
    const int method = chmMethod->currentIndex();
    for (int row = 0; row < kFlowChmRowCount; ++row)
        setRowShown(chmRows_[row], chm && tarvikFlowChmRowShown(static_cast<FlowChmRow>(row), method));
    for (QWidget* row : chmAlways_)
        setRowShown(row, chm);
}

void FlowPropertiesPage::updateSmoothingRows()
{
    const bool smooth = smoothInput->isChecked();
    smoothingAlgorithm->setEnabled(smooth);
    smoothingWindow->setEnabled(smooth);
    smoothingPasses->setEnabled(smooth);
    bilateralSigma->setEnabled(smooth && smoothingAlgorithm->currentIndex() == 3);
}

void FlowPropertiesPage::updateDetectionWindowRows()
{
    const int mode = detectionWindowMode->currentIndex();
    const bool custom = heightWindowModel->currentIndex() == 3;
    for (QWidget* row : fixedWindowRows)
        silvaForm->setRowVisible(row, mode == 0);
    for (QWidget* row : coverRows)
        silvaForm->setRowVisible(row, mode == 1);
    for (QWidget* row : heightRows)
        silvaForm->setRowVisible(row, mode == 2);
    for (QWidget* row : customRows)
        silvaForm->setRowVisible(row, mode == 2 && custom);
}

void FlowPropertiesPage::setSources(const QList<QString>& paths, const QList<bool>& selection)
{
    const QSignalBlocker block(sourcesList);
    sourcesList->clear();
    const QList<bool> ticks = tarvikFlowSourceTicks(static_cast<int>(paths.size()), selection);
    for (int i = 0; i < paths.size(); ++i) {
        auto* item = new QListWidgetItem(QFileInfo(paths[i]).fileName(), sourcesList);
        item->setToolTip(QFileInfo(paths[i]).absoluteFilePath());
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(ticks[i] ? Qt::Checked : Qt::Unchecked);
    }
    updateSourcesText();
}

QList<bool> FlowPropertiesPage::sourceTicks() const
{
    QList<bool> ticks;
    for (int row = 0; row < sourcesList->count(); ++row)
        ticks.append(sourcesList->item(row)->checkState() == Qt::Checked);
    return ticks;
}

void FlowPropertiesPage::updateSourcesText()
{
    sourcesLabel->setText(tarvikFlowSourcesText(sourceTicks()));
}

void FlowPropertiesPage::fillIdFields(const QString& path, const QString& current)
{
    const QSignalBlocker block(idField);
    idField->clear();
    idField->setEnabled(true);
    const QString trimmed = path.trimmed();
    if (!trimmed.isEmpty()) {
        GDALDatasetH dataset = GDALOpenEx(trimmed.toUtf8().constData(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr,
                                          nullptr, nullptr);
        if (!dataset) {
            idField->addItem(QStringLiteral("Unable to read attributes"), QString());
            idField->setEnabled(false);
        } else {
            int remembered = -1;
            for (int l = 0; l < GDALDatasetGetLayerCount(dataset) && idField->count() == 0; ++l) {
                OGRFeatureDefnH definition = OGR_L_GetLayerDefn(GDALDatasetGetLayer(dataset, l));
                for (int f = 0; f < OGR_FD_GetFieldCount(definition); ++f) {
                    OGRFieldDefnH field = OGR_FD_GetFieldDefn(definition, f);
                    const QString name = QString::fromUtf8(OGR_Fld_GetNameRef(field));
                    const QString kind = QString::fromUtf8(OGR_GetFieldTypeName(OGR_Fld_GetType(field)));
                    if (remembered < 0 && name.compare(current, Qt::CaseInsensitive) == 0)
                        remembered = idField->count();
                    idField->addItem(QStringLiteral("%1 [%2]").arg(name, kind), name);
                }
            }
            GDALClose(dataset);
            if (remembered >= 0)
                idField->setCurrentIndex(remembered);
            else if (idField->count() > 0)
                idField->setCurrentIndex(0);
        }
    }
    idField->setToolTip(idField->count() > 0
                            ? QStringLiteral("Select the attribute used to name per-polygon LAS/LAZ outputs. %1 "
                                             "field(s) found.")
                                  .arg(idField->count())
                            : QStringLiteral("No attribute columns were found in the selected vector layer."));
}

std::vector<QWidget*> FlowPropertiesPage::autoCommitWidgets() const
{
    std::vector<QWidget*> widgets;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        const bool editable = qobject_cast<QDoubleSpinBox*>(w) || qobject_cast<QSpinBox*>(w) ||
                              qobject_cast<QCheckBox*>(w) || qobject_cast<QComboBox*>(w) ||
                              qobject_cast<QLineEdit*>(w);
        if (!editable || w == showFinalProduct || w == refreshViews || w == storeGroundElevation ||
            w == chmMethod || w == filePath)
            continue;
        // The line edit inside a spin box belongs to the box.
        if (qobject_cast<QLineEdit*>(w) && (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) ||
                                             qobject_cast<QComboBox*>(w->parentWidget())))
            continue;
        if (std::find(waitingRows_.begin(), waitingRows_.end(), w) != waitingRows_.end())
            continue;
        widgets.push_back(w);
    }
    return widgets;
}

void FlowPropertiesPage::clear()
{
    shownType_ = WorkflowTaskType::InputLas;
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w != buttons && !buttons->isAncestorOf(w))
            w->setEnabled(false);
    title->setText(QStringLiteral("Tool properties"));
    title->setToolTip(QString());
}

void FlowPropertiesPage::load(const WorkflowNode& node, bool catalogRun, const WorkflowGraph* graph)
{
    shownType_ = node.type;
    for (QWidget* w : window->findChildren<QWidget*>())
        w->setEnabled(true);
    const std::uint32_t groups = tarvikFlowRowGroups(node.type);
    for (int g = 0; g < kFlowRowGroupCount; ++g)
        for (QWidget* row : groupRows_[g])
            setRowShown(row, (groups & (1u << g)) != 0);

    // The generic rows: label, range and suffix by tool, before the value.
    const T type = node.type;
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
        setLabel(methodNumber, QStringLiteral("Smoothing iterations (0 = off)"));
        methodNumber->setRange(0, 8);
    } else if (type == T::Dtm || type == T::DtmAlias) {
        setLabel(resolution, QStringLiteral("DTM resolution"));
        resolution->setRange(0.02, 100);
    } else if (type == T::Chm || type == T::ChmTerrain) {
        resolution->setRange(0.02, 20);
    }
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

    enabledCheck->setChecked(type == T::InputLas || node.enabled);
    verticalDomain->setCurrentIndex(tarvikFlowClampIndex(node.vertical_domain, 2));
    resolution->setValue(node.resolution);
    buffer->setValue(node.buffer);
    threshold->setValue(node.threshold);
    methodNumber->setValue(node.method);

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
    normMethod->setCurrentIndex(tarvikFlowClampIndex(node.method, 4));
    normPages->setCurrentIndex(normMethod->currentIndex());
    for (const NodeLoader& load : normLoaders)
        load(node);
    const HeightNormalizationParams& norm = node.normalization;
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
        const QSignalBlocker block(idField);
        idField->clear();
    }
    const QString folder = tarvikFlowAutomaticOutputFolder(node, catalogRun, graph);
    outputDirectory->setText(QString::fromStdString(node.output_directory));
    outputDirectory->setPlaceholderText(QStringLiteral("(automatic: %1)").arg(folder));
    outputDirectory->setToolTip(QStringLiteral("Leave blank to use the project's automatic %1 folder. Choose a "
                                               "custom directory only when this tool should write somewhere else.")
                                    .arg(folder));
    showTileProducts->setChecked(node.show_tile_products);
    showFinalProduct->setChecked(node.show_final_product);
    replaceDisplay->setChecked(node.replace_tile_display);
}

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
        recordChanged = true;
    } else if (type == T::TreeDetection) {
        for (const NodeSaver& save : treeSavers)
            save(node);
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
    recordChanged = recordChanged || tarvikFlowCommitAlwaysStale(type);

    // The CHM values for every tool: hidden rows give back what they showed.
    const int chm = chmMethod->currentIndex();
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

    node.output_directory = outputDirectory->text().trimmed().toStdString();
    return recordChanged;
}

void FlowPropertiesPage::storeFiles(WorkflowNode& node, const WorkflowNode& backup) const
{
    const std::string path = filePath->text().trimmed().toStdString();
    const bool pathEdited = !(path == backup.polygon_file && path == backup.input_file);
    const T type = node.type;
    const bool input = type == T::InputVector || type == T::InputRaster || type == T::InputFieldTable ||
                       type == T::InputProduct;
    std::string& target = input ? node.input_file : node.polygon_file;
    if (pathEdited || target.empty())
        target = path;
    // While the list holds only the notice that the file could not be read,
    // it names no field: the stored attribute stays as it is.
    if (idField->isEnabled()) {
        const std::string data = idField->currentData().toString().toStdString();
        const bool attributeEdited = data != backup.polygon_name_attribute;
        if (attributeEdited || node.polygon_name_attribute.empty()) {
            std::string chosen = data;
            if (chosen.empty()) {
                const QString text = idField->currentText();
                const qsizetype cut = text.indexOf(QStringLiteral(" ["));
                chosen = (cut < 0 ? text : text.left(cut)).trimmed().toStdString();
            }
            node.polygon_name_attribute = chosen;
        }
    }
    node.show_tile_products = showTileProducts->isChecked();
    node.show_final_product = showFinalProduct->isChecked();
    node.replace_tile_display = replaceDisplay->isChecked();
}

} // namespace tarvik
