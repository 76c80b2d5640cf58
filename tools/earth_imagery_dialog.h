#pragma once
// Earth Imagery (Quick Access toolbar): licensed web imagery or a local
// orthophoto under the project's data, either as a live basemap of the 2D map
// or as a one-time download over the project extent that becomes a raster
// layer, optionally saved as a GeoTIFF and cached in the project. The provider
// table, the area and file arithmetic and the clipped run are free functions,
// so tests run them without the dialog.

#include <QString>
#include <QStringList>

#include <array>

#include "imagery/web_tiles.h"

class QImage;
class QNetworkAccessManager;

namespace tarvik {

class TarvikMainWindow;

// One row of the provider table.
struct EarthImageryProvider {
    QString item;        // the "Provider" combo text
    QString layerName;
    QString urlTemplate; // empty for the local raster
    QString attribution;
    QString termsUrl;
    int maxZoom = -1;    // -1: the spin box keeps its value
    int zoomCap = 99;    // the source never asks for more
    int tileSize = 256;
    bool mapbox = false;
    bool custom = false;
    bool tms = false;
    bool local = false;
};

inline constexpr int kEarthImageryProviderCount = 8;
EarthImageryProvider tarvikEarthImageryProvider(int index);
QStringList tarvikEarthImageryProviderItems();

// What the dialog holds when OK is pressed.
struct EarthImageryChoice {
    int provider = 0;
    QString layerName;
    QString urlTemplate;
    QString token;
    QString crs;
    QString attribution;
    QString termsUrl;
    int maxZoom = 19;
    bool reproductionAllowed = false;
    bool storageAllowed = false;
};

// The template with "{api_key}" replaced by the token, percent-encoded.
QString tarvikEarthImageryUrlWithToken(const QString& urlTemplate, const QString& token);
// The tile source of a confirmed choice.
EarthImagerySource tarvikEarthImagerySource(const EarthImageryChoice& choice);

// "lon, lat, width km" as a Web-Mercator rectangle (min x, min y, max x, max y).
std::array<double, 4> tarvikEarthImageryStartViewArea(const QString& text);

// The layer name reduced to letters, digits, "_" and "-" (each other run one
// "_"), or "earth_imagery" when that leaves nothing.
QString tarvikEarthImageryCacheBase(const QString& layerName);

// The world file of an image spread over the area: six lines, 12 decimals.
QString tarvikEarthImageryWorldFile(const std::array<double, 4>& area, int width, int height);

// The GeoTIFF path as typed, trimmed, with ".tif" added when it has no suffix.
QString tarvikEarthImageryGeoTiffPath(const QString& text);

// The checks after OK on the GeoTIFF export, in order; empty when they pass.
// `information` tells that the text is an information rather than a warning.
QString tarvikEarthImageryExportCheck(bool exportGeoTiff, bool clipMode, bool storageAllowed,
                                      const QString& outputPath, bool& information);

// The image as a three-band GeoTIFF over the world area in the CRS, staged
// and moved into place. False with the warning text.
bool tarvikWriteEarthImageryGeoTiff(const QString& path, const QImage& image, const std::array<double, 4>& area,
                                    const QString& crs, QString& error);

// A clipped download as the dialog hands it over.
struct EarthImageryClipRequest {
    EarthImageryChoice choice;
    std::array<double, 4> localArea{}; // in the scene's local frame
    bool show2d = true;
    bool drape = false;
    bool exportGeoTiff = false;
    QString geoTiffPath;
};

// Downloads the imagery, saves the GeoTIFF and the cache, adds the layer.
// Messages go to boxes titled "Earth Imagery" and the log. True when a layer
// was added. A null manager makes a fresh one.
bool tarvikRunEarthImageryClip(TarvikMainWindow& window, const EarthImageryClipRequest& request,
                               QNetworkAccessManager* manager);

// The OK check before the dialog closes (CRS, then the Mapbox token): empty
// when it passes, else the warning with its title in `title`.
QString tarvikEarthImageryAcceptCheck(int provider, const QString& crs, const QString& token, QString& title);

// Everything the dialog hands over after OK.
struct EarthImageryApply {
    EarthImageryClipRequest clip;
    bool clipMode = false;
    bool separateWindow = false; // dynamic placement
    bool authorized = false;
    bool useMapView = false;     // "Current map view" as the clip area
    QString startView = QStringLiteral("-98, 39, 4500");
    QString localRaster;
};

// The steps after OK: the export checks, the local raster, the URL check, the
// area, then the clipped download or the live basemap.
void tarvikApplyEarthImagery(TarvikMainWindow& window, const EarthImageryApply& apply,
                             QNetworkAccessManager* manager);

void tarvikShowEarthImageryDialog(TarvikMainWindow& window);

// Registers the command "showEarthImageryDialog".
void tarvikInstallEarthImageryDialog(TarvikMainWindow& window);

} // namespace tarvik
