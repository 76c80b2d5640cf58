#pragma once
// Which CRS a file of the project is taken to be in, which CRS the project
// reports, the CRS choices tool dialogs offer first and the data extent the
// map and imagery tools start from. Read-only over the scene model.
//
// CRS texts are "EPSG:<code>", a CRS name or a WKT definition, as the user or
// the file gave them; an empty text means unknown.

#include <QList>
#include <QString>

namespace tarvik {

class QtSceneModel;

// The rule for CRS texts taken from a file header: trimmed; when it holds
// "EPSG:" followed by digits (the first such place), "EPSG:" and those digits;
// otherwise the trimmed text.
QString tarvikCrsFromHeaderText(const QString& text);

// Whether two CRS texts name the same reference system. Two empty texts are
// the same, one empty text is not; texts that do not parse are never the
// same. Definitions that differ only in the names they give the system, its
// datum or its ellipsoid are the same system; two datums named by different
// authority codes are not. Parsing never opens files or the network.
bool tarvikSameCrs(const QString& a, const QString& b);

// The CRS of a file from what is known of it: a non-blank assignment wins
// (trimmed), then the header's CRS text by the rule above, then the stored
// project CRS.
QString tarvikResolveFileCrs(const QString& assigned, const QString& headerCrs, const QString& storedProjectCrs);

// The CRS text of a LAS/LAZ header through the header cache: the header's
// label when it names an EPSG code, else the file's own WKT when it has one,
// else the label. Empty for an unreadable file or one without a CRS.
QString tarvikLasHeaderCrsText(const QString& path);

// Assignment in the scene, header, else the stored project CRS.
QString tarvikCrsOfFile(const QtSceneModel& scene, const QString& path, const QString& storedProjectCrs);

// The stored project CRS when no source is loaded, else the CRS of the first source.
QString tarvikProjectCrsText(const QtSceneModel& scene, const QString& storedProjectCrs);

struct CrsChoice {
    QString crs;   // trimmed
    QString label; // "Project CRS — EPSG:...", "Point cloud a.laz — ...", ...
};

// The project CRS, the CRSs of the first 50 sources, of the vector layers and
// of the raster layers, in that order; blank CRSs and CRSs that an earlier
// choice already has (ignoring case) are left out.
QList<CrsChoice> tarvikListDataCrs(const QtSceneModel& scene, const QString& storedProjectCrs);

// The first usable extent (finite, non-empty) of: the point cloud, raster
// layers with a CRS, vector layers with a CRS, then any raster or vector
// layer. `crs` receives that candidate's CRS; when it is still blank after
// the search it receives the first data CRS. False when nothing has an extent
// (the four numbers are then unchanged).
bool tarvikDataExtentWithCrs(const QtSceneModel& scene, const QString& storedProjectCrs, double& minX,
                             double& minY, double& maxX, double& maxY, QString& crs);

} // namespace tarvik
