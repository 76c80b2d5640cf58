#pragma once
// Pieces of the raster and vector tool dialogs: the "Input raster" group
// (a raster layer of the project or a file), the CRS search box (the
// project's raster CRSs and every EPSG CRS of the coordinate database, with
// search as you type), and the CRS texts of raster and vector files.

#include <QList>
#include <QPair>
#include <QString>

#include <vector>

#include "scene/layer_records.h"

class QComboBox;
class QLayout;
class QLineEdit;
class QStackedWidget;
class QWidget;

namespace tarvik {

// The widgets of the "Input raster" group; they belong to the dialog.
struct RasterInputSelector {
    QComboBox* source = nullptr;   // "Raster from Layers panel" / "Raster file from computer"
    QComboBox* layer = nullptr;    // file-backed raster layers; data = absolute path
    QLineEdit* file = nullptr;     // a raster file on disk
    QStackedWidget* pages = nullptr;

    // The chosen raster's path: the layer's when the source is the Layers
    // panel, else the file box's text trimmed; empty when none.
    QString selectedPath() const;
};

// Adds the "Input raster" group to `layout`. Only raster layers whose file
// exists are offered; without any, the layer box is disabled and the source
// starts at "Raster file from computer".
RasterInputSelector tarvikBuildRasterInputSelector(QLayout* layout, QWidget* parent,
                                                   const std::vector<RasterLayerRecord>& rasters);

// Every non-deprecated EPSG CRS of the coordinate database with a code and a
// name, as ("EPSG:<code>", "EPSG:<code> — <name>"), in the database's order.
// Read once per process; safe to call from several threads.
const QList<QPair<QString, QString>>& tarvikKnownCrsList();

// The CRS a raster layer is used with: the one assigned to it, else the
// one its file holds.
QString tarvikRasterLayerCrs(const RasterLayerRecord& layer);

// Makes `box` an editable search box: the raster layers' CRSs first (one item
// per CRS), then the known EPSG list; typing filters by substring, ignoring case.
void tarvikCrsSearchBox(QComboBox* box, const std::vector<RasterLayerRecord>& rasters);

// The search behaviour every CRS box shares: 18 visible items and a pop-up
// of the items whose label contains the typed text, ignoring case.
void tarvikSetCrsSearchCompleter(QComboBox* box);

// The CRS of the box: a picked item's CRS, the part before " — " of a pasted
// label, else the text as typed (trimmed). Empty for a null box.
QString tarvikCrsFromSearchBox(const QComboBox* box);

// "EPSG:<code>" when GDAL identifies one, else the file's WKT; empty when the
// file cannot be opened or has no CRS.
QString tarvikRasterCrsText(const QString& path);
QString tarvikVectorCrsText(const QString& path);

// Any CRS text GDAL reads (EPSG code, name, PROJ string, WKT) as WKT. False,
// with `wkt` unchanged, when the text names no CRS.
bool tarvikCrsToWkt(const QString& crs, QString& wkt);

} // namespace tarvik
