#pragma once
// The file side of importing and exporting layers, without any window: moving
// imported extents and vertices into the scene's local frame, reading a
// GeoTIFF band into a DTM or CHM grid, the GeoJSON text of a vector layer,
// safe copies of layer files and LAS/LAZ conversion, the tree metrics table,
// and the report files the Reports page lists.
//
// Every write goes to a temporary name beside the target and is renamed into
// place once complete; a copy never reaches its own source, however the two
// paths are spelled.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

#include "scene/layer_records.h"

namespace tarvik {

class QtSceneModel;
struct TarvikTreeAttribute;

// --- Local frame -------------------------------------------------------------------------

// Imported coordinates enter the local frame as (v + shift) x scale while the
// scene's global transform is in force; otherwise nothing moves.
void tarvikMoveRasterExtentToLocal(RasterLayerRecord& record, const QtSceneModel& scene);
void tarvikMoveVectorToLocal(VectorLayerRecord& record, const QtSceneModel& scene);

// Takes the vertices of a vector layer just read from its file (source frame)
// from the layer's CRS into `targetCrs`, the CRS the map is drawn in, and
// makes that the layer's CRS. Nothing moves, and `reprojected` stays false,
// when either CRS is unknown, both name the same system, or a geographic
// layer holds coordinates that are no longitudes and latitudes (a GeoJSON
// file without its "crs" member, written in a projected CRS, reads as WGS 84).
// A CRS that does not
// read, no transformation between the two, or a vertex that does not
// transform is an error and leaves the layer as it was.
bool tarvikReprojectVectorLayer(VectorLayerRecord& record, const QString& targetCrs, bool& reprojected,
                                QString& error);

// Vector layers follow the CRS of the point clouds: a layer added while the
// map had no CRS, or brought into another one, is reprojected from its CRS
// into `mapCrs` (vertices in the scene's local frame), by the rules of
// tarvikReprojectVectorLayer. Each layer remembers the map CRS it was last
// brought into, so it moves once per change of the map's CRS, and a CRS the
// user assigns in between stays a label. An empty `mapCrs` moves nothing.
// Returns one log line per layer moved or left where it was.
QStringList tarvikBringVectorLayersToMapCrs(QtSceneModel& scene, const QString& mapCrs);

// --- GeoTIFF surfaces --------------------------------------------------------------------

// Band 1 of a raster file as a height grid in the local frame (row 0 in the
// south). For a DTM the z shift applies; every value is multiplied by the
// scale. Cells that are not finite or lie within 1e-6 of a finite no-data
// value are left out. False when the file does not open, has no band,
// geotransform or cells, is rotated or has cells that are not square, cannot
// be read, holds no valid cell, or would not fit in memory; `error` (may be
// null) then says why. North-up and south-up files both work.
struct SurfaceGrid {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    float originX = 0.0f;
    float originY = 0.0f;
    float cellSize = 1.0f;
    float minValue = 0.0f;
    float maxValue = 0.0f;
    std::vector<float> values;
    std::vector<std::uint8_t> valid;
    QString crs; // the file's CRS as WKT; empty when it declares none
};
bool tarvikReadGeoTiffSurface(const QString& path, bool dtm, const QtSceneModel& scene, SurfaceGrid& grid,
                              QString* error = nullptr);

// --- GeoJSON -------------------------------------------------------------------------------

// The GeoJSON text of a vector layer, vertices taken back to the source frame
// while the transform is in force and written with 16 significant digits.
// Closed rings are polygons, one-vertex features points, the rest line
// strings. Properties hold the running number "id" and the feature's
// attributes (numbers for the declared integer and real columns). A layer CRS
// that names an EPSG code is written as the "crs" member so that GIS readers
// place the file; `crsText` empty writes none. With `sourceScale` (a
// product's export: the sources' x/y scale factor) vertices are written at
// its decimals, without the noise of the single-precision display frame;
// without it (0, the project's own files) every digit of the frame stays.
QString tarvikVectorLayerGeoJson(const VectorLayerRecord& layer, const QtSceneModel& scene, const QString& crsText,
                                 double sourceScale = 0.0);

// --- Drawn polygons ---------------------------------------------------------------------------

// The in-memory layer drawn polygons go into.
VectorLayerRecord tarvikNewEditablePolygonLayer();

// The drawn polygons a project kept (GeoJSON as tarvikVectorLayerGeoJson
// writes it) back as the drawing layer: in the local frame, without a file
// and without the running "id" the writer adds. False with `error` when the
// file does not read.
bool tarvikLoadDrawnPolygons(const QString& path, const QtSceneModel& scene, VectorLayerRecord& layer,
                             QString& error);

// --- Files ----------------------------------------------------------------------------------

// The two paths reach one file (the same inode, or the same canonical path when
// one of them does not exist yet).
bool tarvikSameFile(const QString& a, const QString& b);

// Copies `source` byte for byte to `target` through a temporary file beside
// the target; the target is replaced only after a complete copy. Refuses a
// target that is the source itself. False with a message.
bool tarvikCopyFileSafely(const QString& source, const QString& target, QString& error);

// Rewrites a LAS/LAZ file as LAS (compress false) or LAZ (true) with every
// record, VLR and EVLR unchanged; the output appears only when complete.
bool tarvikConvertLasFile(const QString& source, const QString& target, bool compress, QString& error);

// Whether the file's point data is LAZ-compressed (read from its header);
// false when it is not a readable LAS/LAZ file.
bool tarvikLasFileIsCompressed(const QString& path, bool& compressed, QString& error);

// Copies a raster into a GeoTIFF through GDAL ("GTiff" CreateCopy), written
// in a staging folder and moved into place when complete.
bool tarvikCopyRasterToGeoTiff(const QString& source, const QString& target, QString& error);

// Sets the coordinate system of a raster file in place; false when the text
// is not a CRS GDAL reads or the file cannot be updated.
bool tarvikSetRasterCrs(const QString& path, const QString& crsText);

// --- Tree metrics table ---------------------------------------------------------------------

// The header line and one row per tree, each ended by "\n". Positions go back
// to the source frame: x / s + worldOffsetX with s the absolute scale when it
// is above 1e-15, else 1.
QString tarvikTreeMetricsCsv(const std::vector<TarvikTreeAttribute>& trees, const QtSceneModel& scene);

// --- Reports page ------------------------------------------------------------------------------

// The report files (*.html, *.htm, *.pdf) of the project and of the current
// Catalog run: walked in the order "Standalone/Reports" of `standaloneBase`,
// "TarvikFlow/Reports" and "Catalog" of `projectFolder`, then
// `catalogRunFolder`/Reports; a file counts when the folder holding it is
// named "Reports" in any letter case, and each absolute path once.
QStringList tarvikReportFiles(const QString& projectFolder, const QString& standaloneBase,
                              const QString& catalogRunFolder);

} // namespace tarvik
