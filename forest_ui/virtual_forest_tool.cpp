#include "forest_ui/virtual_forest_tool.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "canopy/crown_base_estimate.h"
#include "canopy/tree_attributes.h"
#include "forest/tree_form.h"
#include "forest/tree_form_drawing.h"
#include "scene/scene_model.h"
#include "tools/dialog_fields.h"
#include "forest_ui/forest_colour_rules.h"
#include "forest_ui/forest_model_library.h"
#include "forest_ui/forest_tree_table.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_dialog.h"
#include "forest_ui/virtual_forest_wiring.h"
#include "window/dialog_helpers.h"
#include "window/main_window.h"

namespace tarvik {

namespace {

const QString kTool = QStringLiteral("Virtual Forest");

QString decimalText(double value, int decimals) { return QString::number(value, 'f', decimals); }

// A cell as trimmed text; empty for a missing cell.
QString objectCellText(const QTableWidget* table, int row, int column)
{
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text().trimmed() : QString();
}

// Plain decimal numbers with a point, whatever the user's locale.
bool cellNumber(const QTableWidget* table, int row, int column, double& value)
{
    const QString text = objectCellText(table, row, column);
    if (text.isEmpty())
        return false;
    bool ok = false;
    const double parsed = QLocale::c().toDouble(text, &ok);
    if (!ok || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

// The object table's "Z" is a source elevation (a height above ground in a
// height-normalised cloud, whose resident z carry no shift) and its "Height
// above ground" a length in metres; placements hold local-frame values.
double objectZToLocal(const QtSceneModel& scene, double z)
{
    if (!scene.worldOffsetValid)
        return z;
    return (scene.heightAboveGroundCloud ? z : z + scene.shiftZ) * tarvikSceneLoadScale(scene);
}

double objectZToSource(const QtSceneModel& scene, double z)
{
    if (!scene.worldOffsetValid)
        return z;
    const double unscaled = z / tarvikSceneLoadScale(scene);
    return scene.heightAboveGroundCloud ? unscaled : unscaled - scene.shiftZ;
}

double metresToLocal(const QtSceneModel& scene, double metres)
{
    return scene.worldOffsetValid ? metres * tarvikSceneLoadScale(scene) : metres;
}

QPushButton* button(QBoxLayout* layout, const QString& text, const QString& toolTip = {})
{
    auto* b = new QPushButton(text);
    if (!toolTip.isEmpty())
        b->setToolTip(toolTip);
    layout->addWidget(b);
    return b;
}

// The widgets of the settings form whose values OK reads; the rest of the
// dialog is reached through the wiring's controls record.
struct SettingsForm {
    QSpinBox* crownSides = nullptr;
    QSpinBox* crownBands = nullptr;
    QCheckBox* shading = nullptr;
    QDoubleSpinBox* sunAzimuth = nullptr;
    QDoubleSpinBox* sunElevation = nullptr;
    QDoubleSpinBox* shadeStrength = nullptr;
    QCheckBox* castShadows = nullptr;
    QComboBox* colourBy = nullptr;
    QCheckBox* birds = nullptr;
    QSpinBox* birdCount = nullptr;
    QComboBox* crownBase = nullptr;
    QDoubleSpinBox* percentile = nullptr;
    QDoubleSpinBox* fraction = nullptr;
    QComboBox* crownShape = nullptr;
    QComboBox* simpleRendering = nullptr;
    QCheckBox* onTerrain = nullptr;
    QCheckBox* hybrid = nullptr;
    QDoubleSpinBox* lodDistance = nullptr;
    QCheckBox* wireframe = nullptr;
    QDoubleSpinBox* opacity = nullptr;
    QCheckBox* scaleToHeight = nullptr;
    QCheckBox* fitWidth = nullptr;
    QDoubleSpinBox* scaleMultiplier = nullptr;
    QDoubleSpinBox* verticalOffset = nullptr;
    QComboBox* treeFormSet = nullptr;
    QCheckBox* treeFormPerTree = nullptr;
    QSpinBox* treeFormIndex = nullptr;
    QCheckBox* treeFormOutline = nullptr;
};

void buildSettingsForm(QFormLayout* form, const QtSceneModel& scene, SettingsForm& s, VirtualForestDialogControls& c)
{
    auto* family = new QComboBox;
    family->setObjectName(QLatin1String(kForestFamilyName));
    family->addItem(QStringLiteral("Simple geometric trees"), 0);
    family->addItem(QStringLiteral("Realistic 3D models"), 2);
    family->addItem(QStringLiteral("Tree forms (built-in regional sets)"), 1);
    family->setCurrentIndex(std::max(0, family->findData(scene.forestRenderingFamily)));
    form->addRow(QStringLiteral("Rendering family"), family);

    // The tree-form family: which built-in set, and whether each tree gets
    // the form its id picks or every tree the same fixed form.
    s.treeFormSet = new QComboBox;
    s.treeFormSet->setObjectName(QLatin1String(kForestTreeFormSetName));
    const auto& setNames = tarvikTreeFormSetNames();
    for (std::size_t i = 0; i < setNames.size(); ++i) {
        const std::string_view name = setNames[i];
        s.treeFormSet->addItem(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())),
                               static_cast<int>(i));
    }
    s.treeFormSet->setCurrentIndex(tarvikTreeFormSetIndexForView(scene.treeFormSetIndex));
    form->addRow(QStringLiteral("Tree-form set"), s.treeFormSet);
    s.treeFormPerTree = toolCheckBox(QStringLiteral("Vary the form by tree ID"), scene.treeFormPerTree,
                                     kForestTreeFormPerTreeName);
    s.treeFormPerTree->setToolTip(
        QStringLiteral("Each tree gets the form at its tree ID modulo the set size; off: every tree gets the fixed "
                       "form below."));
    form->addRow(s.treeFormPerTree);
    const int setSize =
        static_cast<int>(tarvikTreeFormSet(tarvikTreeFormSetIndexForView(scene.treeFormSetIndex)).size());
    s.treeFormIndex = toolIntegerBox(0, std::max(0, setSize - 1), std::clamp(scene.treeFormIndex, 0,
                                                                             std::max(0, setSize - 1)),
                                     kForestTreeFormIndexName);
    form->addRow(QStringLiteral("Fixed tree form"), s.treeFormIndex);
    s.treeFormOutline =
        toolCheckBox(QStringLiteral("Draw the crown outline"), scene.treeFormOutline, kForestTreeFormOutlineName);
    form->addRow(s.treeFormOutline);

    s.crownSides = toolIntegerBox(6, 64, scene.crownSides, kForestCrownSidesName);
    form->addRow(QStringLiteral("Vertical crown lines / surface sides"), s.crownSides);
    s.crownBands = toolIntegerBox(2, 32, scene.crownRings, kForestCrownBandsName);
    form->addRow(QStringLiteral("Horizontal crown rings / surface bands"), s.crownBands);
    s.shading = toolCheckBox(QStringLiteral("Directional tree shading"), scene.treeShading, kForestShadingName);
    s.shading->setToolTip(QStringLiteral("Light solid tree crowns and trunks from a configurable sun direction."));
    form->addRow(s.shading);
    s.sunAzimuth = toolDecimalBox(0.0, 360.0, scene.treeSunAzimuth, 2, QStringLiteral("°"), kForestSunAzimuthName);
    s.sunAzimuth->setToolTip(
        QStringLiteral("Direction clockwise from north: 0° north, 90° east, 180° south, 270° west."));
    form->addRow(QStringLiteral("Sun azimuth"), s.sunAzimuth);
    s.sunElevation = toolDecimalBox(1.0, 89.0, scene.treeSunAltitude, 2, QStringLiteral("°"), kForestSunElevationName);
    s.sunElevation->setToolTip(QStringLiteral(
        "Sun angle above the horizon: 0° is at the horizon and 90° is directly overhead (zenith)."));
    form->addRow(QStringLiteral("Sun angle above horizon"), s.sunElevation);
    s.shadeStrength =
        toolDecimalBox(0.0, 100.0, 100.0 * scene.treeShadeStrength, 2, QStringLiteral(" %"), kForestShadeStrengthName);
    form->addRow(QStringLiteral("Shade strength"), s.shadeStrength);
    s.castShadows =
        toolCheckBox(QStringLiteral("Cast crown shadows on the DTM"), scene.crownShadows, kForestCastShadowsName);
    form->addRow(s.castShadows);

    s.colourBy = new QComboBox;
    s.colourBy->setObjectName(QLatin1String(kForestColourByName));
    s.colourBy->addItems({QStringLiteral("Natural green variation"), QStringLiteral("Tree height"),
                          QStringLiteral("Crown diameter"), QStringLiteral("Crown area"),
                          QStringLiteral("Crown-base height"), QStringLiteral("Tree ID")});
    s.colourBy->setCurrentIndex(std::clamp(scene.treeColorBy, 0, 5));
    form->addRow(QStringLiteral("Colour trees by"), s.colourBy);
    auto* colourRules = new QPushButton(QStringLiteral("Edit colour palette, ranges and classes…"));
    colourRules->setObjectName(QLatin1String(kForestColourRulesName));
    colourRules->setToolTip(QStringLiteral("Choose a palette, set automatic or manual metric limits, define the number "
                                           "of classes, edit class ranges, and select each class colour."));
    form->addRow(QStringLiteral("Colour rules"), colourRules);

    s.birds =
        toolCheckBox(QStringLiteral("Include automatically placed moving birds"), scene.showBirds, kForestBirdsName);
    form->addRow(s.birds);
    s.birdCount = toolIntegerBox(1, 100, scene.birdCount, kForestBirdCountName);
    form->addRow(QStringLiteral("Moving bird count"), s.birdCount);

    s.crownBase = new QComboBox;
    s.crownBase->setObjectName(QLatin1String(kForestCrownBaseModeName));
    s.crownBase->addItems({QStringLiteral("Use crown base from tree list"),
                           QStringLiteral("Estimate from segmented-point heights"),
                           QStringLiteral("Set crown base as percentage of tree height")});
    s.crownBase->setCurrentIndex(std::clamp(scene.crownBaseMethod, 0, 2));
    form->addRow(QStringLiteral("Crown base height"), s.crownBase);
    s.percentile =
        toolDecimalBox(1.0, 50.0, scene.crownBasePercentile, 2, QStringLiteral(" %"), kForestCrownBasePercentileName);
    form->addRow(QStringLiteral("Height percentile"), s.percentile);
    s.fraction = toolDecimalBox(0.0, 95.0, 100.0 * scene.crownBaseFraction, 2,
                                QStringLiteral(" % of total tree height"), kForestCrownBaseFractionName);
    form->addRow(QStringLiteral("Crown-base fraction / sparse-data fallback"), s.fraction);

    s.crownShape = new QComboBox;
    s.crownShape->setObjectName(QLatin1String(kForestCrownShapeName));
    s.crownShape->addItems({QStringLiteral("Cone"), QStringLiteral("Ellipsoid"), QStringLiteral("Paraboloid"),
                            QStringLiteral("Stem + Ellipsoid")});
    s.crownShape->setCurrentIndex(std::clamp(scene.simpleCrownShape, 0, 3));
    form->addRow(QStringLiteral("Simple crown shape"), s.crownShape);
    s.simpleRendering = new QComboBox;
    s.simpleRendering->setObjectName(QLatin1String(kForestSimpleRenderingName));
    s.simpleRendering->addItem(QStringLiteral("Mesh cage"), 1);
    s.simpleRendering->addItem(QStringLiteral("Solid surfaces"), 2);
    s.simpleRendering->addItem(QStringLiteral("Solid + mesh overlay"), 3);
    const int style = scene.simpleRendering == 0 ? 1 : scene.simpleRendering;
    s.simpleRendering->setCurrentIndex(std::max(0, s.simpleRendering->findData(style)));
    form->addRow(QStringLiteral("Simple rendering"), s.simpleRendering);

    s.onTerrain = toolCheckBox(QStringLiteral("Place tree bases on DTM terrain"), scene.forestFollowsGround,
                               kForestOnTerrainName);
    form->addRow(s.onTerrain);
    s.hybrid = toolCheckBox(QStringLiteral("Hybrid LOD: realistic models near + procedural trees far (optional)"),
                            scene.hybridLod, kForestHybridName);
    form->addRow(s.hybrid);
    s.lodDistance = toolDecimalBox(0.03, 1.0, scene.lodDistance, 2, {}, kForestLodDistanceName);
    s.lodDistance->setSingleStep(0.05);
    form->addRow(QStringLiteral("Realistic-model LOD distance (scene fraction)"), s.lodDistance);
    s.wireframe =
        toolCheckBox(QStringLiteral("Wireframe realistic models"), scene.forestWireframe, kForestWireframeName);
    form->addRow(s.wireframe);
    s.opacity = toolDecimalBox(0.05, 1.0, scene.realisticModelOpacity, 2, {}, kForestOpacityName);
    s.opacity->setSingleStep(0.05);
    form->addRow(QStringLiteral("Realistic-model opacity"), s.opacity);
    const ForestPlacementOptions& options = scene.forestPlacement;
    s.scaleToHeight = toolCheckBox(QStringLiteral("Scale each realistic model to Tree List height"),
                                   options.scaleToTreeHeight, kForestScaleToHeightName);
    form->addRow(s.scaleToHeight);
    s.fitWidth = toolCheckBox(QStringLiteral("Also fit model width to detected crown radius"), options.fitCrownWidth,
                              kForestFitWidthName);
    form->addRow(s.fitWidth);
    s.scaleMultiplier = toolDecimalBox(0.05, 10.0, options.scaleMultiplier, 2, {}, kForestScaleMultiplierName);
    s.scaleMultiplier->setSingleStep(0.05);
    form->addRow(QStringLiteral("Realistic model scale multiplier"), s.scaleMultiplier);
    s.verticalOffset =
        toolDecimalBox(-20.0, 20.0, options.verticalOffset, 2, QStringLiteral(" m"), kForestVerticalOffsetName);
    s.verticalOffset->setSingleStep(0.05);
    form->addRow(QStringLiteral("Realistic model vertical offset"), s.verticalOffset);

    ForestOptionRows& o = c.options;
    o.family = family;
    o.crownShape = s.crownShape;
    o.simpleRendering = s.simpleRendering;
    o.shading = s.shading;
    o.colourBy = s.colourBy;
    o.crownSides = s.crownSides;
    o.crownBands = s.crownBands;
    o.sunAzimuth = s.sunAzimuth;
    o.sunElevation = s.sunElevation;
    o.shadeStrength = s.shadeStrength;
    o.castShadows = s.castShadows;
    o.colourRules = colourRules;
    o.wireframe = s.wireframe;
    o.scaleToHeight = s.scaleToHeight;
    o.fitWidth = s.fitWidth;
    o.hybrid = s.hybrid;
    o.opacity = s.opacity;
    o.scaleMultiplier = s.scaleMultiplier;
    o.verticalOffset = s.verticalOffset;
    o.lodDistance = s.lodDistance;
    o.treeFormSet = s.treeFormSet;
    o.treeFormPerTree = s.treeFormPerTree;
    o.treeFormIndex = s.treeFormIndex;
    o.treeFormOutline = s.treeFormOutline;
    c.crownBase = {s.crownBase, s.percentile, s.fraction};
    c.colourRules = colourRules;
    c.birds = s.birds;
    c.birdCount = s.birdCount;
}

QGroupBox* buildLibraryGroup(QDialog& dialog, VirtualForestDialogControls& c)
{
    auto* library = new QGroupBox(QStringLiteral("Realistic 3D Model and Fauna Library"));
    library->setObjectName(QLatin1String(kForestLibraryName));
    auto* layout = new QVBoxLayout(library);
    c.library = library;
    c.models = new QListWidget;
    c.models->setObjectName(QLatin1String(kForestModelListName));
    layout->addWidget(c.models);
    auto* libraryButtons = new QHBoxLayout;
    layout->addLayout(libraryButtons);
    c.importModels = button(libraryButtons, QStringLiteral("Import 3D model files…"),
                            QStringLiteral("Load one or more OBJ, GLB, glTF, FBX, PLY, STL, DAE or 3DS files."));
    c.importModels->setObjectName(QLatin1String(kForestImportModelsName));
    c.importCatalog = button(libraryButtons, QStringLiteral("Import model catalog CSV…"),
                             QStringLiteral("Load many 3D models from a CSV containing model and asset_path columns."));
    c.clearModels = button(libraryButtons, QStringLiteral("Clear models"));
    libraryButtons->addStretch(1);

    // Additional objects, independent of the tree list.
    c.includeObjects = new QGroupBox(QStringLiteral("Include additional 3D objects"));
    c.includeObjects->setObjectName(QLatin1String(kForestIncludeObjectsName));
    c.includeObjects->setCheckable(true);
    layout->addWidget(c.includeObjects);
    auto* groupLayout = new QVBoxLayout(c.includeObjects);
    c.objectsPage = new QWidget;
    groupLayout->addWidget(c.objectsPage);
    auto* page = new QVBoxLayout(c.objectsPage);
    page->setContentsMargins(0, 0, 0, 0);
    c.objectsNote = toolWrappedLabel(QStringLiteral(
        "Use this for understory, animals, signs, rocks, equipment, or other objects independent of the Tree List. "
        "Required CSV fields: asset, X and Y. X and Y use the same project source coordinates as the Tree List."));
    page->addWidget(c.objectsNote);
    c.objects = new QTableWidget(0, ForestObjectColumnCount);
    c.objects->setObjectName(QLatin1String(kForestObjectTableName));
    c.objects->setHorizontalHeaderLabels(tarvikForestObjectTableHeaders());
    c.objects->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    c.objects->horizontalHeader()->setStretchLastSection(true);
    c.objects->setSelectionBehavior(QAbstractItemView::SelectRows);
    c.objects->setSelectionMode(QAbstractItemView::ExtendedSelection);
    c.objects->setAlternatingRowColors(false);
    c.objects->setMinimumHeight(180);
    page->addWidget(c.objects);
    auto* objectButtons = new QHBoxLayout;
    page->addLayout(objectButtons);
    c.importPlacements = button(
        objectButtons, QStringLiteral("Import object placements CSV…"),
        QStringLiteral("Import additional objects from a CSV containing asset, X and Y in the project's source "
                       "coordinate system."));
    c.addObject = button(objectButtons, QStringLiteral("Add object"));
    c.deleteObjects = button(objectButtons, QStringLiteral("Delete selected"));
    c.clearObjects = button(objectButtons, QStringLiteral("Clear table"));
    objectButtons->addStretch(1);
    c.exportPlacements = button(objectButtons, QStringLiteral("Export object CSV"));

    // Orientation preview of the selected model.
    auto* preview = new QGroupBox(QStringLiteral("Selected Model Preview / Orientation"));
    layout->addWidget(preview);
    auto* previewLayout = new QHBoxLayout(preview);
    c.previewScene = new QGraphicsScene(&dialog);
    c.previewView = new QGraphicsView(c.previewScene);
    c.previewView->setMinimumSize(300, 210);
    c.previewView->setBackgroundBrush(QColor(18, 22, 26));
    previewLayout->addWidget(c.previewView, 1);
    auto* angles = new QFormLayout;
    previewLayout->addLayout(angles);
    const auto angle = [angles](const QString& label) {
        auto* box = new QDoubleSpinBox;
        box->setRange(-360.0, 360.0);
        box->setSingleStep(5.0);
        box->setSuffix(QStringLiteral("°"));
        box->setValue(0.0);
        angles->addRow(label, box);
        return box;
    };
    c.rotateX = angle(QStringLiteral("Preview rotate X"));
    c.rotateY = angle(QStringLiteral("Preview rotate Y"));
    c.rotateZ = angle(QStringLiteral("Preview rotate Z"));
    auto* plusXY = new QHBoxLayout;
    angles->addRow(plusXY);
    c.plusX = button(plusXY, QStringLiteral("X +90°"));
    c.plusY = button(plusXY, QStringLiteral("Y +90°"));
    auto* plusZ = new QHBoxLayout;
    angles->addRow(plusZ);
    c.plusZ = button(plusZ, QStringLiteral("Z +90°"));
    c.resetRotation = button(plusZ, QStringLiteral("Reset preview rotation"));
    c.applyRotation = new QPushButton(QStringLiteral("Apply rotation to model"));
    angles->addRow(c.applyRotation);
    c.previewNote = new QLabel;
    c.previewNote->setWordWrap(true);
    angles->addRow(c.previewNote);
    return library;
}

QGroupBox* buildTreeGroup(VirtualForestDialogControls& c, std::vector<std::string>& modelNames)
{
    c.treeGroup = new QGroupBox(QStringLiteral("Tree List / Per-tree 3D Model Assignment"));
    c.treeGroup->setObjectName(QLatin1String(kForestTreeGroupName));
    auto* layout = new QVBoxLayout(c.treeGroup);
    c.trees = new QTableWidget(0, ForestTreeColumnCount);
    c.trees->setObjectName(QLatin1String(kForestTreeTableName));
    c.trees->setHorizontalHeaderLabels(tarvikForestTreeTableHeaders());
    // Columns as wide as their headers and values (coordinates keep every
    // digit); the last one takes what is left, and a scroll bar shows the
    // rest on a narrow dialog.
    c.trees->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    c.trees->horizontalHeader()->setStretchLastSection(true);
    c.trees->setSelectionBehavior(QAbstractItemView::SelectRows);
    c.trees->setSelectionMode(QAbstractItemView::ExtendedSelection);
    c.trees->setAlternatingRowColors(false);
    c.trees->setMinimumHeight(220);
    c.trees->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                             QAbstractItemView::EditKeyPressed);
    c.trees->setItemDelegateForColumn(ForestTreeColumnModel, new ForestModelComboDelegate(&modelNames, c.trees));
    layout->addWidget(c.trees, 1);
    // Two rows rather than one: the eight buttons side by side would make the
    // page wider than the dialog and hide the table's right-hand columns.
    auto* buttons = new QHBoxLayout;
    layout->addLayout(buttons);
    c.addTree = button(buttons, QStringLiteral("Add tree"));
    c.deleteTrees = button(buttons, QStringLiteral("Delete selected"));
    c.clearTrees = button(buttons, QStringLiteral("Clear table"), QStringLiteral("Remove all rows from this tree table."));
    buttons->addStretch(1);
    c.importTrees = button(buttons, QStringLiteral("Import CSV file(s)"));
    c.exportTrees = button(buttons, QStringLiteral("Export CSV"));
    auto* assignment = new QHBoxLayout;
    layout->addLayout(assignment);
    c.assignByRule = button(assignment, QStringLiteral("Assign models by rule…"));
    c.assignSelected = button(assignment, QStringLiteral("Assign selected model to selected tree(s)"));
    c.resetToAuto = button(assignment, QStringLiteral("Set selected tree(s) to Auto"));
    assignment->addStretch(1);
    return c.treeGroup;
}

// The area the dialog is fitted into: the main window's screen, else the
// primary screen, else a common desktop size.
QRect availableArea(const QWidget& window)
{
    if (const QScreen* screen = window.screen())
        return screen->availableGeometry();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry();
    return QRect(0, 0, 1400, 900);
}

} // namespace

QStringList tarvikForestObjectTableHeaders()
{
    return {QStringLiteral("Name"),  QStringLiteral("Model / Asset"), QStringLiteral("X"),
            QStringLiteral("Y"),     QStringLiteral("Z"),             QStringLiteral("Height above ground"),
            QStringLiteral("Scale"), QStringLiteral("Yaw"),           QStringLiteral("Pitch"),
            QStringLiteral("Roll"),  QStringLiteral("Category")};
}

void tarvikForestFillObjectTable(QTableWidget* objects, const QtSceneModel& scene)
{
    if (!objects)
        return;
    objects->setRowCount(0);
    if (objects->columnCount() < ForestObjectColumnCount)
        objects->setColumnCount(ForestObjectColumnCount);
    const std::vector<ForestModelAsset>& models = scene.forestScene.models;
    for (const ForestPlacement& p : scene.forestScene.placements) {
        if (p.treeId != 0 || p.modelIndex >= models.size())
            continue;
        double x = 0.0, y = 0.0;
        tarvikForestLocalToSource(scene, p.x, p.y, x, y);
        const double z = objectZToSource(scene, p.z);
        const double size = p.scaleX / metresToLocal(scene, 1.0);
        const QStringList cells{p.name,                 models[static_cast<std::size_t>(p.modelIndex)].name,
                                decimalText(x, 3),      decimalText(y, 3),
                                decimalText(z, 3),      QStringLiteral("0"),
                                decimalText(size, 3),   decimalText(p.yaw, 2),
                                decimalText(p.pitch, 2), decimalText(p.roll, 2),
                                p.category};
        const int row = objects->rowCount();
        objects->insertRow(row);
        for (int column = 0; column < cells.size(); ++column)
            objects->setItem(row, column, new QTableWidgetItem(cells[column]));
    }
}

QStringList tarvikForestPlaceObjectRows(QTableWidget* objects, QtSceneModel& scene, bool onTerrain)
{
    QStringList messages;
    if (!objects)
        return messages;
    VirtualForestScene& forest = scene.forestScene;
    for (int row = 0; row < objects->rowCount(); ++row) {
        const int shown = row + 1;
        double sourceX = 0.0, sourceY = 0.0;
        if (!cellNumber(objects, row, ForestObjectColumnX, sourceX) ||
            !cellNumber(objects, row, ForestObjectColumnY, sourceY)) {
            messages << QStringLiteral("Row %1: invalid X or Y.").arg(shown);
            continue;
        }
        double x = 0.0, y = 0.0;
        tarvikForestSourceToLocal(scene, sourceX, sourceY, x, y);
        const QString modelName = objectCellText(objects, row, ForestObjectColumnModel);
        std::size_t model = forest.models.size();
        for (std::size_t m = 0; m < forest.models.size(); ++m) {
            if (forest.models[m].name.compare(modelName, Qt::CaseInsensitive) == 0) {
                model = m;
                break;
            }
        }
        if (model == forest.models.size()) {
            messages << QStringLiteral("Row %1: model '%2' is not loaded.").arg(shown).arg(modelName);
            continue;
        }

        ForestPlacement p;
        p.modelIndex = model;
        p.name = objectCellText(objects, row, ForestObjectColumnName);
        p.category = objectCellText(objects, row, ForestObjectColumnCategory);
        p.x = static_cast<float>(x);
        p.y = static_cast<float>(y);

        double z = 0.0, aboveGround = 0.0;
        const bool hasZ = cellNumber(objects, row, ForestObjectColumnZ, z);
        const bool hasAboveGround = cellNumber(objects, row, ForestObjectColumnHeightAboveGround, aboveGround);
        z = hasZ ? objectZToLocal(scene, z) : 0.0;
        aboveGround = metresToLocal(scene, aboveGround);
        if (onTerrain && !scene.heightAboveGroundCloud) {
            bool ok = false;
            const float groundZ = scene.dtm.sample_bilinear(p.x, p.y, &ok);
            if (ok)
                z = groundZ + (hasAboveGround ? aboveGround : 0.0);
        } else if (!hasZ && hasAboveGround) {
            z = aboveGround;
        }
        p.z = static_cast<float>(z);

        double size = 1.0;
        if (cellNumber(objects, row, ForestObjectColumnScale, size))
            size = std::max(0.001, size);
        else
            size = 1.0;
        // Models are built in metres; the scene draws them in local units.
        p.scaleX = p.scaleY = p.scaleZ = static_cast<float>(metresToLocal(scene, size));

        double angle = 0.0;
        if (cellNumber(objects, row, ForestObjectColumnYaw, angle))
            p.yaw = static_cast<float>(angle);
        if (cellNumber(objects, row, ForestObjectColumnPitch, angle))
            p.pitch = static_cast<float>(angle);
        if (cellNumber(objects, row, ForestObjectColumnRoll, angle))
            p.roll = static_cast<float>(angle);
        forest.addPlacement(p);
    }
    return messages;
}

bool tarvikRunVirtualForestBody(ToolRunContext& run)
{
    TarvikMainWindow& window = run.window;
    QtSceneModel& scene = *window.sceneModel;

    // Step 1: a run from a workflow or another tool measures the trees first;
    // an interactive one lets the user import a tree list in the dialog.
    if (scene.trees.empty() && !run.interactive) {
        if (!tarvikRunPrerequisiteTool(window, QStringLiteral("Individual Tree Metrics")))
            return false;
    }

    // Outlive the dialog: the colour rules dialog edits the working copy, the
    // model column's editor lists the names.
    ForestColourRuleValues rules;
    rules.palette = std::clamp(scene.treeColorPalette, 0, 29);
    rules.classCount = std::clamp(scene.treeColorClassCount, 2, 20);
    rules.useTreeListRange = scene.treeColorAutoRange;
    rules.minimum = scene.treeColorMin;
    rules.maximum = scene.treeColorMax;
    rules.classBreaks = scene.treeClassBreaks;
    rules.classColours = scene.treeClassColors;
    std::vector<std::string> modelNames;

    // Step 2: the dialog, built off the screen.
    QDialog dialog(&window);
    dialog.setObjectName(QLatin1String(kVirtualForestDialogName));
    dialog.setAttribute(Qt::WA_DontShowOnScreen, true);
    dialog.setWindowTitle(QStringLiteral("Virtual Forest Visualization"));
    dialog.resize(940, 700);
    const QScreen* primary = QGuiApplication::primaryScreen();
    dialog.setMaximumHeight(primary ? std::max(560, primary->availableGeometry().height() - 90) : 700);

    auto* outer = new QVBoxLayout(&dialog);
    auto* scroll = new QScrollArea(&dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll, 1);
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);

    VirtualForestDialogControls c;
    c.dialog = &dialog;
    SettingsForm s;
    auto* form = new QFormLayout;
    pageLayout->addLayout(form);
    buildSettingsForm(form, scene, s, c);
    pageLayout->addWidget(buildLibraryGroup(dialog, c));
    pageLayout->addWidget(buildTreeGroup(c, modelNames));
    auto* note = toolWrappedLabel(QStringLiteral(
        "All rendering families use the same editable tree list. Simple geometric trees use stable full-detail "
        "shaded crowns and trunks. Tree forms draw each tree as a line tree (stem, branches, twigs and crown "
        "outline) shaped and coloured by a form of the chosen regional set. Realistic mode preserves imported model materials and textures. Automatic fauna "
        "is simulated for visualization and is not inferred from ALS data."));
    pageLayout->addWidget(note);
    pageLayout->addStretch(1);
    scroll->setWidget(page);

    toolOkCancelButtons(dialog, outer);

    // The model column offers the models loaded now and any imported later.
    const auto refreshNames = [&modelNames, &scene] {
        modelNames.clear();
        for (const ForestModelAsset& model : scene.forestScene.models)
            modelNames.push_back(model.name.toStdString());
    };
    refreshNames();
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        QObject::connect(c.models->model(), signal, &dialog, refreshNames);
    QObject::connect(c.models->model(), &QAbstractItemModel::modelReset, &dialog, refreshNames);

    tarvikForestRefreshModelList(c.models, window);
    tarvikForestPreviewModel(c.previewScene, c.previewView, c.models, window, c.previewNote, c.rotateX, c.rotateY,
                             c.rotateZ);
    tarvikForestFillObjectTable(c.objects, scene);
    c.includeObjects->setChecked(c.objects->rowCount() > 0);
    tarvikForestFillTreeTable(c.trees, window);
    wireVirtualForestDialog(window, c, rules);

    // Step 3: fit, centre, prepare and run.
    const QRect area = availableArea(window);
    const int width = std::min(std::max(940, dialog.width()), std::max(560, area.width() - 60));
    const int height = std::min(std::max(700, dialog.height()), std::max(420, area.height() - 80));
    dialog.setAttribute(Qt::WA_DontShowOnScreen, false);
    // The shared sizing is asked for the width fitted above, so that it keeps
    // the panel that wide instead of a narrower default of its own, and for
    // the height its long pages need, which it fits to the screen.
    prepareToolDialog(run, dialog, width, std::max(height, 820));
    if (dialog.width() < width || dialog.height() < height)
        dialog.resize(std::max(dialog.width(), width), std::max(dialog.height(), height));
    dialog.move(area.center() - QPoint(dialog.width() / 2, dialog.height() / 2));
    if (!execToolDialog(run, dialog))
        return false;

    // Step 4: OK. The colour rules and the sun stay stored even when a check
    // below refuses the run.
    scene.treeColorPalette = rules.palette;
    scene.treeColorClassCount = rules.classCount;
    scene.treeColorAutoRange = rules.useTreeListRange;
    scene.treeColorMin = rules.minimum;
    scene.treeColorMax = rules.maximum;
    scene.treeClassBreaks = rules.classBreaks;
    scene.treeClassColors = rules.classColours;
    scene.treeSunAzimuth = s.sunAzimuth->value();
    scene.treeSunAltitude = s.sunElevation->value();
    scene.treeShadeStrength = s.shadeStrength->value() / 100.0;
    scene.crownShadows = s.castShadows->isChecked();

    tarvikForestReadTreeTable(c.trees, window);

    const bool includeObjects = c.includeObjects->isChecked();
    if (scene.trees.empty() && !(includeObjects && c.objects->rowCount() > 0)) {
        QMessageBox::warning(&window, kTool,
                             QStringLiteral("Import one or more tree-list or object-placement CSV files before creating "
                                            "the Virtual Forest."));
        return false;
    }
    const int chosen = c.options.family->currentData().toInt();
    const int family = chosen == 1 || chosen == 2 ? chosen : 0;
    if (family == 2 && scene.forestScene.models.empty()) {
        QMessageBox::warning(&window, kTool,
                             QStringLiteral("Realistic 3D Models is selected, but no model is loaded. Import an OBJ "
                                            "with its MTL/textures or a self-contained GLB/glTF model."));
        return false;
    }

    scene.crownSides = s.crownSides->value();
    scene.crownRings = s.crownBands->value();
    scene.treeShading = s.shading->isChecked();
    scene.treeColorBy = s.colourBy->currentIndex();
    scene.naturalTreeColours = scene.treeColorBy == 0;
    scene.showBirds = s.birds->isChecked();
    scene.birdCount = s.birdCount->value();
    scene.crownBaseMethod = s.crownBase->currentIndex();
    scene.crownBasePercentile = s.percentile->value();
    scene.crownBaseFraction = s.fraction->value() / 100.0;

    CrownBaseGround ground;
    ground.terrain = &scene.dtm;
    ground.heightsNormalised = scene.heightAboveGroundCloud;
    ground.heightValid = &scene.visibility_mask;
    ground.lowestCrownHeight = 2.0 * tarvikSceneLoadScale(scene);
    const std::size_t fallbacks =
        tarvikEstimateCrownBases(scene.trees, scene.points, scene.pointTreeIds, ground, scene.crownBaseMethod,
                                 scene.crownBasePercentile, scene.crownBaseFraction);
    if (scene.crownBaseMethod == static_cast<int>(CrownBaseMode::FromPointHeights))
        window.appendLog(QStringLiteral("Virtual crown-base approximation: %1 trees used the explicit height-fraction "
                                        "fallback; not a field-validated live crown-base estimate.")
                             .arg(fallbacks));

    scene.forestRenderingFamily = family;
    scene.treeFormSetIndex = s.treeFormSet->currentData().toInt();
    scene.treeFormPerTree = s.treeFormPerTree->isChecked();
    scene.treeFormIndex = s.treeFormIndex->value();
    scene.treeFormOutline = s.treeFormOutline->isChecked();
    scene.simpleCrownShape = s.crownShape->currentIndex();
    scene.simpleRendering = s.simpleRendering->currentData().toInt();
    scene.forestFollowsGround = s.onTerrain->isChecked();
    scene.hybridLod = s.hybrid->isChecked();
    scene.lodDistance = s.lodDistance->value();
    scene.forestWireframe = s.wireframe->isChecked();
    scene.realisticModelOpacity = s.opacity->value();
    ForestPlacementOptions& options = scene.forestPlacement;
    options.placeOnGround = scene.forestFollowsGround;
    options.scaleToTreeHeight = s.scaleToHeight->isChecked();
    options.fitCrownWidth = s.fitWidth->isChecked();
    options.scaleMultiplier = static_cast<float>(s.scaleMultiplier->value());
    options.verticalOffset = static_cast<float>(s.verticalOffset->value());

    QtSceneModel* model = &scene;
    options.groundElevation = [model](double x, double y) {
        double z = 0.0;
        const bool found = model->groundElevationAt(x, y, z);
        return std::make_pair(found, z);
    };
    // The offset is typed in metres; the bases are local-frame elevations.
    ForestPlacementOptions placing = options;
    placing.verticalOffset = static_cast<float>(metresToLocal(scene, options.verticalOffset));
    scene.forestScene.placeTrees(scene.trees, scene.dtm, scene.heightAboveGroundCloud, placing);

    if (includeObjects) {
        const QStringList messages = tarvikForestPlaceObjectRows(c.objects, scene, scene.forestFollowsGround);
        if (!messages.isEmpty())
            QMessageBox::warning(&window, QStringLiteral("Scene Object Placements"),
                                 messages.join(QLatin1Char('\n')));
    }

    scene.virtualForestVisible = true;
    window.show3DView(false);
    window.refreshViews(0);
    window.refreshLayerTree();
    window.finishToolRun(QStringLiteral("Virtual Forest finished"), true);
    window.setStatus(QStringLiteral("Virtual Forest finished: %1 trees, %2 total objects")
                         .arg(scene.trees.size())
                         .arg(scene.forestScene.placements.size()),
                     100);
    return true;
}

void tarvikRegisterVirtualForestToolBodies()
{
    tarvikRegisterToolBody(ToolKind::VirtualForest,
                           [](ToolRunContext& run, bool, bool) { return tarvikRunVirtualForestBody(run); });
}

} // namespace tarvik
