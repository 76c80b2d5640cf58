#pragma once
// Flight paths from vector data and back: the features of a scene layer or a
// vector file (taken into the point-cloud frame, reprojected to the
// point-cloud CRS when the file is in another one), the choice of the height
// and order fields by their usual names, the waypoints and heights made from
// lines or points, and the waypoint file written for GIS editing.

#include <QMap>
#include <QPointF>
#include <QString>
#include <QStringList>

#include <vector>

namespace tarvik {

class QtSceneModel;
struct VectorLayerRecord;

struct FlightPathFeature {
    std::vector<QPointF> points;        // point-cloud frame
    QMap<QString, QString> attributes;  // field name to text
};

struct FlightPathSource {
    std::vector<FlightPathFeature> features;
    QStringList numericFields; // in field order
    QString label;             // "layer <name>" or the file name
    QStringList log;           // lines for the application log
};

// Field names whose non-empty values (trimmed) all read as numbers, with at
// least one such value; `fields` is extended by every attribute name the
// features hold that it lacks, in the order met.
QStringList tarvikNumericFlightFields(const std::vector<FlightPathFeature>& features, QStringList& fields);

// A vector layer of the scene; its vertices are already in the point-cloud frame.
bool tarvikReadFlightPathLayer(const VectorLayerRecord& layer, FlightPathSource& source, QString& error);

// A vector file, in the point-cloud frame of the scene. When the file's CRS
// and `cloudCrs` are both known and differ, the file is read again
// reprojected; when that fails the log names both CRSs and the file's own
// coordinates are used.
bool tarvikReadFlightPathFile(const QString& path, const QtSceneModel& scene, const QString& cloudCrs,
                              FlightPathSource& source, QString& error);

const QStringList& tarvikFlightHeightAliases();
const QStringList& tarvikFlightOrderAliases();

// The first alias (in alias order) equal to a field name ignoring case, as
// the source spells the field; empty when none.
QString tarvikFindFieldByAlias(const QStringList& fields, const QStringList& aliases);

// The attribute read as a finite number, else the fallback.
double tarvikAttributeNumber(const FlightPathFeature& feature, const QString& field, double fallback);

// The field argument that asks for the field to be found through its aliases.
inline const QString kFlightAutoField = QStringLiteral("<auto>");

struct FlightWaypointPlan {
    bool pointsMode = false; // single points as waypoints (no line in the source)
    int pointCount = 0;      // one-point features
    QString heightField;     // empty: the default height
    QString orderField;      // empty: the order of the source (points mode only)
    std::vector<QPointF> waypoints;
    std::vector<double> heights; // metres, one per waypoint, not yet limited
};

// Decides between the longest line and single points and resolves "<auto>"
// fields; false with the error when there is nothing to make a path from.
bool tarvikStartFlightWaypointPlan(const FlightPathSource& source, const QString& heightField,
                                   const QString& orderField, FlightWaypointPlan& plan, QString& error);

// Fills plan.waypoints and plan.heights from the plan's fields.
void tarvikBuildFlightWaypoints(const FlightPathSource& source, double defaultHeight, FlightWaypointPlan& plan);

// The heights of the installed path: one per built waypoint when none was
// dropped as a repeat, else the first built height everywhere; 1..2000 m.
std::vector<double> tarvikInstalledFlightHeights(const std::vector<double>& built, std::size_t installedCount);

// "Flight path: waypoints of <source>, camera height ... ."
QString tarvikFlightPathFromVectorLog(const FlightWaypointPlan& plan, const QString& sourceName,
                                      double defaultHeight);

// Where waypoint coordinates are taken back from the point-cloud frame.
struct FlightFrame {
    bool active = false; // local = (world + shift) x scale
    double shiftX = 0.0;
    double shiftY = 0.0;
    double scale = 1.0;
};
FlightFrame tarvikFlightFrame(const QtSceneModel& scene);

// Writes the waypoints as a point layer with "order" (from 1) and "height_m"
// (heights beyond the list take the default) in the CRS text (none when it is
// empty or unreadable). The driver follows the extension: GeoPackage,
// GeoJSON, else Shapefile. The file is staged beside the target and replaces
// an old one only once complete. `logLine` receives the log text on success.
bool tarvikSaveFlightPathWaypoints(const QString& path, const std::vector<QPointF>& waypoints,
                                   const std::vector<double>& heights, double defaultHeight,
                                   const QString& crsText, const FlightFrame& frame, QString& error,
                                   QString* logLine = nullptr);

} // namespace tarvik
