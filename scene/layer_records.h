#pragma once
// The raster and vector layers of the scene model as plain value records. They
// are copied into and out of the model's layer lists, moved when layers are
// reordered and destroyed with their list entry. Fields are in declaration
// order; the comments name the project-state sub-key where a field is saved.

#include <QColor>
#include <QImage>
#include <QMap>
#include <QPointF>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace tarvik {

// A raster shown on the map and in 3D: imported GeoTIFFs, tool products,
// Catalog mosaics, Earth imagery and rasters generated in memory.
struct RasterLayerRecord {
    QString name; // "name"; the file name when loaded from a file
    QString path; // "path"; absolute; empty for a raster generated in memory
    QString crs;     // "EPSG:%1" when the file's reference is recognised, else WKT
    QString fileCrs; // the CRS as read from the file
    QImage image;    // styled preview drawn by the views
    // Extent from the file's geotransform in source coordinates; moved into
    // the local frame when the layer is added under a global transform.
    double minX = 0.0;
    double minY = 0.0;
    double maxX = 0.0;
    double maxY = 0.0;
    bool hasExtent = false;
    bool visible = true;   // "visible"
    bool visible2d = true; // "visible2d"
    bool visible3d = true; // "visible3d"
    double opacity = 1.0;  // "opacity"
    QColor tint = QColor(255, 255, 255);
    bool placementFlag = false;
    bool terrain = false; // "terrain": used as the terrain surface in 3D
    bool drape = false;   // "drape"
    double offset = 0.0;  // "offset": vertical offset in 3D, metres
    // "role": "Generic" and "Analysis" count as unassigned.
    QString role = QStringLiteral("Generic");
    bool isChm = false;   // "isChm"
    bool chmBase = false; // "chmBase": the DTM is added under the CHM values in 3D
    std::int32_t stretchMode = 0; // "stretchMode"
    double stdDevs = 2.0;         // "stddev"
    double userMin = 0.0;         // "userMin"
    double userMax = 1.0;         // "userMax"
    QImage sourceImage;           // unstyled preview, so restyling does not reread the file
    std::int32_t palette = 14;    // "palette"; -1 = the raster's own colours
    bool gapIds = false;          // canopy-gap ID raster
    std::int32_t gapIdCount = 0;
    bool reverse = false;         // "reverse"
    bool smooth = false;          // "smooth"
    bool colorBar = false;        // a colour bar is drawn beside the map
    bool showCaption = false;     // the map's caption box shows `caption`
    QString caption;
    std::int32_t contrast = 0;    // "contrast"
    double lowPercent = 2.0;      // "lowPct"
    double highPercent = 98.0;    // "highPct"
    std::int32_t resampling = -1; // "resampling"
    QColor rampLow = QColor(25, 25, 80);
    QColor rampMid = QColor(30, 190, 120);
    QColor rampHigh = QColor(255, 235, 80);
    bool scalar = false; // fewer than three bands
    double valueMin = 0.0;
    double valueMax = 1.0;
    QString bandDescription;
    // In-memory values of a generated raster.
    bool gridFlag = false;
    double gridValueA = 0.0;
    double gridValueB = 1.0;
    std::vector<float> gridValues;
    std::vector<std::uint8_t> gridValid;
    std::array<std::int32_t, 2> gridSize{0, 0};
    std::int32_t bands = 1;       // "bands"
    bool imagery = false;         // "imagery": three or more bands
    std::int32_t redBand = 1;     // "redBand", 1-based
    std::int32_t greenBand = 2;   // "greenBand"
    std::int32_t blueBand = 3;    // "blueBand"
    std::int32_t nirBand = 0;     // "nirBand"; 0 = none
    bool earthImagery = false;    // "earthImagery"
    QString imageryProvider;      // "imageryProvider"
    QString imageryAttribution;   // "imageryAttribution"
    QString imageryTerms;         // "imageryTerms"
    bool imageryReportAllowed = false;  // "imageryReportAllowed"
    bool imageryOfflineAllowed = false; // "imageryOfflineAllowed"
    // Legend of a product raster generated in memory: valueMin to valueMax
    // under the title bandDescription, in world units.
    bool legendValid = false;
    // The display frame the values were made in: world z = value / scale - z shift.
    bool displayFrame = false;
    double displayShiftZ = 0.0;
    double displayScale = 1.0;
};

// One feature of a vector layer: a point (one vertex), a line or a ring.
struct QtVectorFeature {
    std::vector<QPointF> vertices; // local frame
    QMap<QString, QString> attributes;
    std::vector<double> zValues; // elevation per vertex (contours)
    double value = std::numeric_limits<double>::quiet_NaN();
    // A closed ring: written as a polygon, otherwise as a line string.
    bool closed = false;
    QColor color; // invalid = the layer's colours
    QString label;
};

// Attribute type codes of VectorLayerRecord::attributeTypes; any other value
// is text.
inline constexpr int kVectorAttributeInteger = 1;
inline constexpr int kVectorAttributeReal = 2;

// A vector layer: imported vector files, contours, crowns, canopy-gap polygons,
// drawn polygons, and voxel layers, which reuse the record (a layer whose
// attributeArrays is not empty is a voxel layer).
struct VectorLayerRecord {
    std::vector<float> voxelBoxes;  // nine floats per voxel box
    std::vector<float> voxelColors; // six floats per colour record
    // Coloured meshes and surfaces drawn in 3D (local frame). A mesh vertex is
    // x, y, z, r, g, b and every three make a triangle; its edges are pairs of
    // x, y, z. A surface vertex is x, y, z, r, g, b, a (every three a
    // triangle), with the ground elevation under each vertex; the 3D view
    // turns its z between heights above ground and elevations as the height
    // display changes, and surfaceShowsElevations says which it holds.
    std::vector<float> meshVertices;
    std::vector<float> meshEdges;
    std::vector<float> surfaceTriangles;
    std::vector<float> surfaceGroundZ;
    bool surfaceShowsElevations = true;
    // Drawing arrays of crown and voxel layers; their producers and the views
    // give them their meaning.
    std::vector<float> meshArrayA;
    std::vector<float> meshArrayB;
    float meshScale = 1.0f;
    std::vector<float> meshArrayC;
    std::vector<float> meshArrayD;
    std::array<std::int32_t, 3> meshCounts{0, 0, 0};
    std::vector<std::uint32_t> meshArrayE;
    // Voxel layers: one value per voxel for each named attribute.
    std::map<QString, std::vector<double>> attributeArrays;
    QString colorAttribute = QStringLiteral("count");
    bool categorical = false;
    bool reversePalette = false;
    std::int32_t palette = 14;
    std::map<double, QColor> categoryColors;
    QString name; // "name"; also the identity of contour layers
    QString path; // "path"; absolute
    QString sourceInfo;
    QString crs; // "EPSG:%1" when recognised, else WKT
    // The CRS the file itself declares, when the layer was reprojected into
    // the map's CRS on import (crs is then the map's); empty otherwise.
    QString fileCrs;
    // The CRS of the map when the layer was added or last brought into it;
    // empty while the map had none. A layer follows the map once per change.
    QString mapCrs;
    // crs is the user's Assign CRS, kept when the project reopens.
    bool crsAssigned = false;
    // Declared attribute types (kVectorAttributeInteger, kVectorAttributeReal,
    // anything else text); the vector writer makes its columns from it.
    QMap<QString, int> attributeTypes;
    QStringList attributeNames; // in file order
    std::vector<QtVectorFeature> features;
    bool visible = true;   // "visible"
    bool visible2d = true; // "visible2d"
    bool visible3d = true; // "visible3d"
    double opacity = 1.0;  // "opacity"
    QColor lineColor = QColor(255, 190, 30);
    QColor fillColor = QColor(255, 190, 30, 45);
    bool fill = true; // "fill"
    bool hasGapIds = false; // the features carry "gap_id"
    bool colorByGapId = false; // the features are coloured by their gap ID
    double lineWidth = 1.5;       // "lineWidth", pixels
    bool drape = false;           // "drape"
    double terrainOffset = 0.06;  // "terrainOffset", metres above the terrain when draped
    bool fixedZEnabled = false;   // "fixedZEnabled"
    double fixedZ = 0.0;          // "fixedZ"
    // Crown surfaces: the opacity every vertex's weight (meshArrayA) is
    // multiplied by, and how they are coloured (0 the trees' own colours,
    // 1 tree ID, 2 and up a numeric attribute) with which named palette.
    float crownOpacity = 1.0f;
    std::int32_t crownColorBy = 0;
    std::int32_t crownPalette = 0;
};

} // namespace tarvik
