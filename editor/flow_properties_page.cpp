#include "editor/flow_properties_page.h"

#include <type_traits>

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
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <gdal.h>
#include <ogr_api.h>

#include "canopy/tree_detection_params.h"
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
    waitingRows_ = {terrainSource, terrainClasses, clampTiny, tinyTolerance, clampAll, smoothInput,
                    smoothingAlgorithm, smoothingWindow, smoothingPasses, bilateralSigma, neighborhoodRadius,
                    sunAzimuth, sunElevation, zFactor, ambientLight, contrastGamma, multidirectional};
    window->hide();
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

void FlowPropertiesPage::load(const WorkflowNode& node, bool catalogRun)
{
    shownType_ = node.type;
    for (QWidget* w : window->findChildren<QWidget*>())
        w->setEnabled(true);
    const std::uint32_t groups = tarvikFlowRowGroups(node.type);
    for (int g = 0; g < 18; ++g)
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
        setLabel(resolution, QStringLiteral("Contour interval (m)"));
        resolution->setRange(0.01, 10000);
        setLabel(threshold, QStringLiteral("Base elevation (m)"));
        threshold->setRange(-100000, 100000);
        threshold->setSuffix(QStringLiteral(" m"));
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
    refreshViews->setChecked(node.chm_page_flag);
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

    const bool byPolygons = type == T::Clip || type == T::InputVector;
    filePath->setText(QString::fromStdString(input ? node.input_file : node.polygon_file));
    if (byPolygons) {
        fillIdFields(filePath->text(), QString::fromStdString(node.polygon_name_attribute));
    } else {
        const QSignalBlocker block(idField);
        idField->clear();
    }
    const QString folder = tarvikFlowAutomaticOutputFolder(node, catalogRun);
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
    if (type == T::HomogenizeDensity) {
        // Its cell size and target density have rows of their own.
        node.method = 1;
    } else {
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
    node.chm_page_flag = refreshViews->isChecked();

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
