#pragma once
// QtSceneModel: the one display model of the desktop program, shared by the
// main window, the 2D map, the 3D view and the panels. It is the resident
// cloud (it derives from PointCloud) plus everything the views draw beyond the
// points: the streamed collection and its budgets, the Catalog overlays, the
// raster and vector layers, point colouring and filtering, eye-dome lighting,
// the 3D scene frame, terrain shading, the project's DTM, CHM and trees, the
// virtual forest and the global shift of the local frame.
//
// A plain data holder: members are public and written directly on the GUI
// thread. Whoever changes something asks the views to redraw; the counters
// colorRevision, filterRevision and streamingSelectionRevision tell the views
// what changed. The model has no lock of its own.

#include <QColor>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointF>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "canopy/tree_attributes.h"
#include "catalog/catalog_plan.h"
#include "catalog/catalog_shared_stages.h"
#include "pointcloud/point_cloud.h"
#include "scene/layer_records.h"
#include "scene/tree_id_area.h"
#include "scene/virtual_forest_scene.h"
#include "terrain/dtm_grid.h"
#include "terrain/dtm_params.h"
#include "terrain/height_grid.h"

namespace tarvik {

class StreamingProjectCatalog;
struct ContourSegment;

// Style of one Catalog overlay; saved as the sub-keys "/lineColor",
// "/fillColor", "/lineWidth", "/lineStyle", "/fillEnabled", "/opacity".
struct CatalogOverlayStyle {
    QColor lineColor;
    QColor fillColor;
    double lineWidth = 1.0;     // pixels
    std::int32_t lineStyle = 0; // 0 solid, 1 dashed, 2 dotted, 3 dash-dot
    bool fillEnabled = false;
    double opacity = 1.0;
};

// The overlays' styles of a new scene, and what "Reset to default style" restores.
inline CatalogOverlayStyle defaultSourceFootprintStyle()
{
    return {QColor(1, 179, 188), QColor(172, 180, 188), 1.25, 2, false, 1.0};
}
inline CatalogOverlayStyle defaultCoreTileStyle()
{
    return {QColor(0, 0, 0), QColor(50, 132, 224), 3.0, 0, true, 0.35};
}
inline CatalogOverlayStyle defaultBufferStyle()
{
    return {QColor(255, 255, 255), QColor(255, 255, 255), 0.5, 1, false, 0.92};
}

// Ground heights made from the resident points (the mean of the ground-class
// points of a cell, else a cleaned lowest-point surface), in the local frame.
struct GroundSurfaceGrid {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    double originX = 0.0; // south-west corner
    double originY = 0.0;
    double cellSize = 1.0;
    std::vector<float> values;       // row-major from the south; NaN = unknown
    std::vector<std::uint8_t> valid; // 1 = usable
    // The point buffer the grid was built from; a different buffer or count
    // makes it stale.
    const void* sourcePoints = nullptr;
    std::uint64_t sourcePointCount = 0;
    // Whether the points held heights above ground (the grid then came from
    // their elevations); normalising in place keeps buffer and count.
    bool sourceHeights = false;

    bool empty() const { return cols <= 0 || rows <= 0 || values.empty(); }
    // Bilinear height over the valid cells around (x, y), weights renormalised;
    // positions up to one cell beyond the edge still see the edge cells.
    bool sampleBilinear(double x, double y, double& z) const;
};

class QtSceneModel : public PointCloud {
public:
    // Per-source colour style; also what the style-editing function receives.
    struct SourceColorStyle {
        bool valid = false;
        std::uint64_t generation = 0; // colorStyleGeneration when written
        std::int32_t mode = 1;        // as colorMode
        std::int32_t palette = 14;    // as paletteIndex
        bool reverse = false;
        QColor colour = QColor(80, 190, 255);
    };

    QtSceneModel();

    // --- Streamed collection and 3D budgets -----------------------------------
    std::shared_ptr<StreamingProjectCatalog> catalog;
    bool streaming = false;               // "streaming/enabled"
    bool streamingDisplayEnabled = true;
    std::uint64_t streamingBudget = 2'500'000; // "streaming/budget"
    bool full3DThresholdAuto = true;           // "display/full3DThresholdAuto"
    std::uint64_t full3DThresholdPoints = 15'000'000; // "display/full3DThresholdPoints"
    bool showSourceFootprints = true;          // "display/catalogSourceFootprints"
    std::uint64_t streamingSelectionRevision = 0;
    bool allStreamedSourcesShown = true; // every streamed source is ticked
    // Raised whenever the streamed content, the enabled sources, highlights or
    // display filters change; the 3D view keys its cached bounds on it.
    std::uint64_t displayRevision = 0;

    // --- Layers ---------------------------------------------------------------
    std::vector<RasterLayerRecord> rasters; // drawing order, index 0 at the bottom
    std::vector<VectorLayerRecord> vectors; // vector, crown and voxel layers
    // CRS text assigned by the user to a data file, by absolute path.
    QMap<QString, QString> crsAssignments; // "layers/crsAssignments"
    std::vector<CatalogPlanTile> catalogTiles;
    double catalogTileBuffer = 0.0; // buffer width around every tile core of the plan
    QString catalogPlanStatusText;
    std::int32_t catalogProgressPercent = -1; // -1 = not known
    std::int32_t catalogRunStage = 0;
    bool catalogParallelRun = false;
    float catalogStageFraction = 0.0f;
    // How far a Catalog run is in the stages it carries out for all its
    // tiles before the first tile starts.
    CatalogSharedStages catalogSharedStages;
    bool showCatalogTiles = true;   // "display/catalogTiles"
    bool showCatalogCore = true;    // "display/catalogCore"
    bool showCatalogBuffers = true; // "display/catalogBuffers"
    bool showCatalogLegend = true;  // "display/catalogLegend"
    CatalogOverlayStyle sourceFootprintStyle = defaultSourceFootprintStyle();
    CatalogOverlayStyle coreTileStyle = defaultCoreTileStyle();
    CatalogOverlayStyle bufferStyle = defaultBufferStyle();
    QList<QString> catalogOverlayOrder; // "display/catalogOverlayOrder"; first drawn first
    QList<QString> cloudSourceOrder;    // "display/cloudSourceOrder"; empty = source order
    std::vector<QPointF> roiPolygon;    // study area, local frame
    bool pointCloudVisible = true;      // "display/pointCloudVisible"
    bool roiVisible = true;
    bool filter3DToRoi = false;

    // --- Point colouring --------------------------------------------------------
    // 0 RGB, 1 elevation, 2 intensity, 3 classification, 4 tree ID, 5 single colour.
    std::int32_t colorMode = 1; // "display/colorMode"
    std::uint64_t colorStyleGeneration = 0;
    std::vector<SourceColorStyle> sourceColorStyles; // one per source index, grown on demand
    std::uint64_t colorRevision = 0;
    std::int32_t paletteIndex = 14; // "display/paletteMode"
    bool reversePalette = false;    // "display/reversePalette"
    // 0 minimum to maximum, 1 percentile clip, 2 mean +- k sd, 3 user range.
    std::int32_t colorStretchMode = 1;
    double stretchLowPercent = 2.0;
    double stretchHighPercent = 98.0;
    double stretchStdDevFactor = 2.0;
    double stretchUserMin = 0.0;
    double stretchUserMax = 50.0;
    QList<QString> rangeExcludedSources; // absolute paths left out of the elevation range
    double pointSize = 2.0;              // pixels
    std::int32_t pointShape = 1;         // 0 square, 1 circular, 2 soft circular
    bool adaptivePointSize = false;
    bool planViewCanopy = false;
    QColor singleColor = QColor(80, 190, 255);
    double pointOpacity = 1.0;

    // --- Point filtering ----------------------------------------------------------
    // 0 none, 1 classes, 2 tree ID range, 3 elevation range, 4 intensity range.
    std::int32_t filterMode = 0;
    std::array<bool, 256> classVisible = allClassesVisible();
    std::int32_t treeIdMin = 0;
    std::int32_t treeIdMax = -1; // compared unsigned: -1 admits every ID
    double rangeMin = -std::numeric_limits<double>::infinity();
    double rangeMax = std::numeric_limits<double>::infinity();
    bool profileFollowsFilter = true;
    std::uint64_t filterRevision = 0;
    bool quickClipPreview = false;
    bool quickClipKeepSelected = true;
    std::vector<std::uint8_t> quickClipMask; // one byte per resident point
    std::uint64_t quickClipPreviewRevision = 0; // raised whenever the preview changes
    // While a clip is previewed, the 3D view shows only the points inside this
    // ring (local frame); an empty ring hides nothing.
    bool clipPreviewActive = false;
    std::vector<QPointF> clipPreviewRing;

    // --- Eye-dome lighting and per-point companions ---------------------------------
    bool edlEnabled = false;
    double edlStrength = 1.0;
    double edlRadius = 1.5;
    // Per-point arrays count only while their length equals the point count.
    std::vector<float> pointElevations;      // elevations while z holds heights above ground
    std::vector<float> pointCompanionValues; // DTM elevation under each point, NaN = none
    // 0 "Direct TIN", 1 "Direct KNN-IDW", 2 "Existing DTM", 3 "DTM + continuous TIN".
    std::int32_t normalizationMethod = 0;
    bool normalizedDisplay = false; // "display/normalizedDisplay"
    bool virtualForestVisible = false;
    bool forestFollowsGround = true;
    double forestVerticalOffset = 0.0;

    // --- Ground surface for walking and placing objects --------------------------------
    GroundSurfaceGrid pointGroundSurface;
    DTMGrid dtmGroundSurface;
    // DTM values pointer, DTM size, point data pointer, point count, local scale.
    std::array<std::uint64_t, 6> groundSurfaceKey{0, 0, 0, 0, 0, 0};
    bool groundSurfaceValid = false;
    bool groundSurfaceSwapped = false; // the 3D view has exchanged dtm and dtmGroundSurface

    // --- 3D scene frame, background and overlays -----------------------------------------
    bool showOrientationAxis = true;
    bool showCoordinateFrame = false;
    bool showFrameGrid = false;
    double gridSpacing = 10.0;
    bool showFloorGridXY = true;
    bool showSideGridXZ = true;
    bool showSideGridYZ = true;
    bool showAxisLabels = true;
    bool showDatasetDimensions = true;
    QColor backgroundColor = QColor(14, 17, 19);
    // 0 Dark solid, 1 Sky image, 2 Light solid, 3 Custom solid, 4 Blue gradient,
    // 5 Gray gradient, 6 Sunset gradient, 7 Custom image, 8 Sunset sky image.
    std::int32_t backgroundTheme = 0;
    QString backgroundImage; // "display/backgroundImage"
    bool showScaleBar = true;
    bool showColorBar = false;
    bool showOverlayText = true;
    QPointF scaleBarAnchor = QPointF(0.04, 0.92); // fractions of the viewport
    QPointF colorBarAnchor = QPointF(0.9, 0.23);

    // --- Terrain in 3D ----------------------------------------------------------------------
    bool dtmFrameShown = false;
    std::int32_t dtmDisplayMode = 0; // 0 surface, 1 surface + grid/frame, 2 grid/frame only
    bool solidVolumeBelowDtm = false;
    double solidBaseElevation = 0.0;
    QColor terrainSideColor = QColor(92, 105, 88);
    bool terrainLighting = true;
    double verticalExaggeration = 1.0;
    // Added to every ground elevation the 3D view stands things on (metres).
    double elevationOffset = 0.0;
    double terrainOpacity = 1.0;
    double lightAzimuth = 315.0;
    double lightAltitude = 45.0;
    double ambient = 0.35;
    double diffuse = 0.65;

    // --- Virtual forest drawing ------------------------------------------------------------------
    std::int32_t forestRenderingFamily = 0; // 0 simple geometric trees, 1 tree forms, 2 realistic models
    // The tree-form family: the built-in set (0 "default" .. 4 "bc"), one
    // form per tree chosen by its id, or the fixed form index for every tree;
    // the crown outline rings drawn with the branches.
    std::int32_t treeFormSetIndex = 0;
    std::int32_t treeFormIndex = 0;
    bool treeFormPerTree = true;
    bool treeFormOutline = true;
    std::int32_t simpleCrownShape = 0;      // 0 cone, 1 ellipsoid, 2 paraboloid, 3 stem + ellipsoid
    std::int32_t simpleRendering = 1;       // 1 mesh cage, 2 solid, 3 solid + mesh
    std::int32_t crownSides = 14;
    std::int32_t crownRings = 9;
    bool treeShading = true;
    double treeSunAzimuth = 315.0;
    double treeSunAltitude = 45.0;
    double treeShadeStrength = 0.72;
    bool crownShadows = true;
    bool naturalTreeColours = true;
    std::int32_t treeColorBy = 0;
    std::int32_t treeColorPalette = 1;
    std::int32_t treeColorClassCount = 7;
    bool treeColorAutoRange = true;
    double treeColorMin = 0.0;
    double treeColorMax = 40.0;
    std::vector<QColor> treeClassColors;
    std::vector<double> treeClassBreaks;
    bool showBirds = false;
    std::int32_t birdCount = 12;
    std::int32_t crownBaseMethod = 1;
    double crownBasePercentile = 10.0;
    double crownBaseFraction = 0.45;
    bool hybridLod = false;
    double lodDistance = 0.28;
    std::int32_t simpleTreeSegments = 16;
    double trunkThickness = 1.0;
    bool forestWireframe = false;
    double realisticModelOpacity = 1.0;
    double treeDrawDistance = 0.0; // metres; 0 = no limit

    // --- Virtual forest ------------------------------------------------------------------------------
    VirtualForestScene forestScene;
    ForestPlacementOptions forestPlacement;
    QHash<std::uint32_t, QString> treeTableOverrides; // class label by tree ID

    // --- Ground and terrain state of the open project ---------------------------------------------------
    std::vector<std::uint8_t> groundMask; // one byte per resident point, 1 = ground
    QString groundMethod;
    std::uint64_t groundPointCount = 0; // 0 = no ground-filter result
    std::int32_t groundCode = 0;        // 0 current ground-filter result, 1 LAS classes
    QString groundClasses = QStringLiteral("2");
    QString terrainClasses = QStringLiteral("2,9");
    DTMGrid dtm;          // saved as "State/DTM/merged_DTM.tif"
    // The CRS (WKT) of a DTM or CHM opened from a GeoTIFF into a scene without
    // point clouds: what the scene's units follow until a cloud comes.
    QString surfaceCrs;
    DTMParams dtmParams;
    HeightGrid chm;       // saved as "State/CHM/merged_CHM.tif"
    std::vector<std::uint32_t> pointTreeIds;
    std::vector<TarvikTreeAttribute> trees; // saved as "State/Trees/project_individual_trees.csv"
    // Where the trees of the list were detected; the Catalog run sets it to
    // its sources and the tiles it processed; empty: everywhere.
    TreeIdArea treeIdArea;
    bool heightAboveGroundCloud = false;    // resident z are heights above ground

    // --- Local frame: local = (source + shift) x scale ----------------------------------------------------
    double worldOffsetX = 0.0; // minus the shift
    double worldOffsetY = 0.0;
    double worldOffsetZ = 0.0;
    bool worldOffsetValid = false;
    double shiftX = 0.0; // "transform/shiftX"
    double shiftY = 0.0; // "transform/shiftY"
    double shiftZ = 0.0; // "transform/shiftZ"
    double scale = 1.0;  // "transform/scale"
    bool preserveShiftOnExport = true;

    // --- Operations -----------------------------------------------------------------------------------------
    // The effective style of a source: its override while valid and of the
    // current generation, else the global style.
    SourceColorStyle colorStyleFor(std::int64_t sourceIndex) const;

    // Applies `edit` to one source's effective style and stores it as that
    // source's override; a negative index edits the global style, starts a new
    // style generation and drops every override. Both bump colorRevision.
    void updateColorStyle(std::int64_t sourceIndex, const std::function<void(SourceColorStyle&)>& edit);

    // Moves the vector layers, raster extents, DTM, CHM and study area from one
    // global transform to another: v -> (v / old scale - old shift + new shift)
    // x new scale per axis. Identical transforms change nothing.
    void rebaseLayers(double oldShiftX, double oldShiftY, double oldShiftZ, double oldScale, double newShiftX,
                      double newShiftY, double newShiftZ, double newScale);

    // Whether a point is drawn: its source is ticked (or the point lies in an
    // active clip polygon of its source) and it passes the filter of filterMode.
    // Safe to call from parallel loops while the model is not being changed.
    bool isPointVisible(const Point& point, std::size_t pointIndex) const;

    // The value range that maps elevation (colour mode 1) or intensity (mode 2)
    // onto the ramp, by colorStretchMode; false when no non-empty range exists,
    // and the caller keeps its own.
    bool colorValueRange(double& low, double& high) const;
    // The same for the given mode, whatever colorMode is: a source whose own
    // style colours by elevation or intensity needs the range of its value.
    bool colorValueRange(std::int32_t mode, double& low, double& high) const;
    // Leaves a file of heights above ground out of the elevation range: its
    // absolute path joins rangeExcludedSources unless the list already holds
    // it in any letter case. True when it was added.
    bool excludeFromElevationRange(const QString& path);

    // Switches the visibility filter; the elevation and intensity filters
    // start from an unbounded range.
    void setFilterMode(std::int32_t mode);

    // Turns the solid terrain block on or off; turning it on with a DTM lowers
    // a base that is not already below the DTM's minimum.
    void setSolidVolumeBelowDtm(bool on);

    // --- Ground surface -----------------------------------------------------------------------------------
    // The ground grid made from the resident points, rebuilt when the point
    // buffer changed.
    const GroundSurfaceGrid& buildGroundSurfaceGrid();
    // Prepares (or reuses) dtmGroundSurface: the DTM completed from the point
    // grid where it has holes. True when a usable surface exists.
    bool ensureGroundSurface();
    // Ground elevation under a local-frame position, exaggerated and offset
    // for display; false when no height is known there.
    bool groundElevationAt(double x, double y, double& z);
    // True when a valid ground cell lies within about a cell of (x, y).
    bool hasGroundNear(double x, double y);
    // Cell step of the terrain mesh that placed trees follow (0 or 1 = every cell).
    int terrainDrawStride() const;
    // What the ground is, for the properties panel.
    QString groundSurfaceDescription();

    static std::array<bool, 256> allClassesVisible();

protected:
    // Source removal keeps the model's per-point arrays and its catalog in step.
    bool has_source_catalog() const override;
    bool open_source_catalog(const std::vector<std::filesystem::path>& paths,
                             const PointCloudLoadTransform& load_transform, SourceCatalogSummary& summary,
                             std::string& error) override;
    void compact_display_arrays(std::size_t old_point_count, const std::vector<std::size_t>& kept) override;
    void clear_loaded_data_flags() override;
    void finish_source_change(bool take_catalog) override;

private:
    // The catalog opened on the remaining sources while a source is removed.
    std::shared_ptr<StreamingProjectCatalog> pendingCatalog_;
};

// Builds a contour layer from isoline segments: joins them into polylines,
// makes one draped, unfilled feature per polyline and replaces every vector
// layer of the same name by it, appended on top.
void addContourLayer(QtSceneModel& scene, const std::vector<ContourSegment>& segments, const QString& name);

// A base for the solid block below a DTM: 15 % of its height range (at least
// 1 m) under its lowest value. False when the scene has no usable DTM.
bool tarvikProposeSolidBase(const DTMGrid& dtm, double& base);

// The project's load scale (resident units per source unit, so a metre spans
// this many resident units): finite and non-zero, else 1.
double tarvikSceneLoadScale(const QtSceneModel& scene);

} // namespace tarvik
