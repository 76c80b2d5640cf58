#pragma once
// The "Virtual Forest" tool ("Create Virtual Forest" is the same tool): its
// dialog "Virtual Forest Visualization" chooses how the 3D view draws the
// forest, edits the tree list with its per-tree models, the model library and
// the table of additional objects; OK stores the choices in the scene model,
// completes the crown bases, places the trees and objects of the forest
// scene and shows the 3D view. Everything runs on the GUI thread; the tool
// writes no product file.

#include <QString>
#include <QStringList>

class QTableWidget;

namespace tarvik {

class QtSceneModel;
struct ToolRunContext;

// Object names of the dialog and of the widgets tests and checks look up.
inline const char* const kVirtualForestDialogName = "VirtualForestDialog";
inline const char* const kForestFamilyName = "ForestRenderingFamily";
inline const char* const kForestCrownSidesName = "ForestCrownSides";
inline const char* const kForestCrownBandsName = "ForestCrownBands";
inline const char* const kForestShadingName = "ForestShading";
inline const char* const kForestSunAzimuthName = "ForestSunAzimuth";
inline const char* const kForestSunElevationName = "ForestSunElevation";
inline const char* const kForestShadeStrengthName = "ForestShadeStrength";
inline const char* const kForestCastShadowsName = "ForestCastShadows";
inline const char* const kForestColourByName = "ForestColourBy";
inline const char* const kForestColourRulesName = "ForestColourRules";
inline const char* const kForestBirdsName = "ForestBirds";
inline const char* const kForestBirdCountName = "ForestBirdCount";
inline const char* const kForestCrownBaseModeName = "ForestCrownBaseMode";
inline const char* const kForestCrownBasePercentileName = "ForestCrownBasePercentile";
inline const char* const kForestCrownBaseFractionName = "ForestCrownBaseFraction";
inline const char* const kForestCrownShapeName = "ForestCrownShape";
inline const char* const kForestSimpleRenderingName = "ForestSimpleRendering";
inline const char* const kForestOnTerrainName = "ForestOnTerrain";
inline const char* const kForestHybridName = "ForestHybridLod";
inline const char* const kForestLodDistanceName = "ForestLodDistance";
inline const char* const kForestWireframeName = "ForestWireframe";
inline const char* const kForestOpacityName = "ForestModelOpacity";
inline const char* const kForestTreeFormSetName = "ForestTreeFormSet";
inline const char* const kForestTreeFormPerTreeName = "ForestTreeFormPerTree";
inline const char* const kForestTreeFormIndexName = "ForestTreeFormIndex";
inline const char* const kForestTreeFormOutlineName = "ForestTreeFormOutline";
inline const char* const kForestScaleToHeightName = "ForestScaleToHeight";
inline const char* const kForestFitWidthName = "ForestFitWidth";
inline const char* const kForestScaleMultiplierName = "ForestScaleMultiplier";
inline const char* const kForestVerticalOffsetName = "ForestVerticalOffset";
inline const char* const kForestLibraryName = "ForestModelLibrary";
inline const char* const kForestModelListName = "ForestModelList";
inline const char* const kForestImportModelsName = "ForestImportModels";
inline const char* const kForestIncludeObjectsName = "ForestIncludeObjects";
inline const char* const kForestObjectTableName = "ForestObjectTable";
inline const char* const kForestTreeGroupName = "ForestTreeGroup";
inline const char* const kForestTreeTableName = "ForestTreeTable";

// Columns of the object table, in the order of its headers.
enum ForestObjectColumn : int {
    ForestObjectColumnName = 0,
    ForestObjectColumnModel,
    ForestObjectColumnX,
    ForestObjectColumnY,
    ForestObjectColumnZ,
    ForestObjectColumnHeightAboveGround,
    ForestObjectColumnScale,
    ForestObjectColumnYaw,
    ForestObjectColumnPitch,
    ForestObjectColumnRoll,
    ForestObjectColumnCategory,
    ForestObjectColumnCount
};

// "Name", "Model / Asset", "X", "Y", "Z", "Height above ground", "Scale", "Yaw", "Pitch", "Roll", "Category".
QStringList tarvikForestObjectTableHeaders();

// One row per additional object of the forest scene (tree id 0) whose model
// is loaded, in placement order, positions in source coordinates.
void tarvikForestFillObjectTable(QTableWidget* objects, const QtSceneModel& scene);

// Appends one placement per usable row of the object table to the forest
// scene and answers the messages of the rows left out ("Row %1: invalid X or
// Y.", "Row %1: model '%2' is not loaded."). `onTerrain` is the state of
// "Place tree bases on DTM terrain": objects then stand on the DTM at their
// height above ground.
QStringList tarvikForestPlaceObjectRows(QTableWidget* objects, QtSceneModel& scene, bool onTerrain);

// The tool body: dialog, settings, crown bases, placement and the 3D view.
// True after a completed run; false after Cancel or a refused run.
bool tarvikRunVirtualForestBody(ToolRunContext& run);

// Registers the body for "Virtual Forest" and "Create Virtual Forest".
void tarvikRegisterVirtualForestToolBodies();

} // namespace tarvik
