/*
 * Turns the choices made in a modal dialog into a clipped raster layer, a live basemap or a local
 * raster marked as imagery. A provider table, addressed by combo row, fills the form and later
 * supplies the tile size, row scheme and zoom cap of the source. On accept the widgets are copied
 * into a plain request, and the apply step checks it and takes one route, so that step needs no
 * dialog. Layer extents stay in scene coordinates, while downloads, exported files and basemap
 * areas use source coordinates from worldArea.
 */
#include "tools/earth_imagery_dialog.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <cpl_error.h>

#include "imagery/earth_imagery_tool.h"
#include "runtime/atomic_file.h"
#include "scene/scene_model.h"
#include "views/dynamic_basemap_view.h"
#include "views/map_canvas.h"
#include "window/dialog_helpers.h"
#include "window/main_window.h"
#include "window/window_rules.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

const QString kEarthImageryTitle = QStringLiteral("Earth Imagery");

// Hosts are settings so that a site can point the program at a mirror.
QString settingOr(const char* key, const char* fallback)
{
    // The setting is read again on each call, so a changed value takes effect without a restart. A
    // blank value counts as unset and gives the fallback. Callers append a path that begins with a
    // slash, so the value should not end in one.
    const QString value = QSettings().value(QLatin1String(key)).toString().trimmed();
    return value.isEmpty() ? QLatin1String(fallback) : value;
}

// The result is the service root without a tile path: the provider table appends the tile pattern
// for downloads and uses the bare root as the terms link.
QString usgsService(const QString& service)
{
    // The arg call binds to the literal alone, not to the joined string, so a percent sign in a
    // configured root is left as it is.
    return settingOr("imagery/usgsServiceRoot", "https://basemap.nationalmap.gov") +
           QStringLiteral("/arcgis/rest/services/%1/MapServer").arg(service);
}

// The 512 in the path has to agree with the tile size of 512 that the provider table sets for
// these styles. The {api_key} mark stays in the template until tarvikEarthImageryUrlWithToken
// fills it in, so the URL shown in the form does not contain the token.
QString mapboxStyle(const QString& style)
{
    return settingOr("imagery/mapboxApiRoot", "https://api.mapbox.com") +
           QStringLiteral("/styles/v1/mapbox/%1/tiles/512/{z}/{x}/{y}?access_token={api_key}").arg(style);
}

QString mapboxTerms() { return settingOr("imagery/mapboxTermsRoot", "https://www.mapbox.com") + QStringLiteral("/legal/tos"); }

QString customExample()
{
    return settingOr("imagery/customExampleRoot", "https://tiles.example.com") + QStringLiteral("/tiles/{z}/{x}/{y}.png");
}

// Fixed notation keeps exponents out of the world file, and QString::number writes a dot whatever
// the locale. For example, 0.5 becomes 0.500000000000 and 0.0000001 becomes 0.000000100000.
QString fixed12(double value) { return QString::number(value, 'f', 12); }

} // namespace

// The index is also the row in the provider combo and the value kept in
// EarthImageryChoice::provider, so moving a case changes what a given number means. An index with
// no case returns a default record, whose flags and texts are whatever the struct starts with.
// Fields a case does not set keep those defaults too.
EarthImageryProvider tarvikEarthImageryProvider(int index)
{
    EarthImageryProvider p;
    const QString orthoAttribution = QStringLiteral("USDA, USGS The National Map: Orthoimagery");
    const QString mapboxAttribution = QStringLiteral("© Mapbox © OpenStreetMap Improve this map © Maxar");
    switch (index) {
    // Both entries read the same service and differ in their texts and in the cap: 0 holds the
    // zoom at 16 whatever the user enters, while 7 only proposes 16 as the starting value.
    case 0:
    case 7:
        p.item = index == 0 ? QStringLiteral("USGS NAIP / Imagery Only (verified, United States)")
                            : QStringLiteral("USGS Earth imagery / orthoimagery (The National Map, United States)");
        p.layerName = index == 0 ? QStringLiteral("USGS NAIP Imagery") : QStringLiteral("USGS Earth Imagery");
        // This service takes the row before the column, {z}/{y}/{x}, unlike the Mapbox and custom
        // templates. Swapping the two would request tiles from other places.
        p.urlTemplate = usgsService(QStringLiteral("USGSImageryOnly")) + QStringLiteral("/tile/{z}/{y}/{x}");
        p.attribution = orthoAttribution;
        p.termsUrl = usgsService(QStringLiteral("USGSImageryOnly"));
        p.maxZoom = 16;
        if (index == 0)
            p.zoomCap = 16;
        break;
    case 1:
    case 2:
        p.item = index == 1 ? QStringLiteral("Mapbox Satellite (personal public token)")
                            : QStringLiteral("Mapbox Satellite Streets (personal public token)");
        p.layerName = index == 1 ? QStringLiteral("Mapbox Satellite") : QStringLiteral("Mapbox Satellite Streets");
        p.urlTemplate = mapboxStyle(index == 1 ? QStringLiteral("satellite-v9") : QStringLiteral("satellite-streets-v12"));
        p.attribution = mapboxAttribution;
        p.termsUrl = mapboxTerms();
        p.maxZoom = 22;
        p.tileSize = 512;
        p.mapbox = true;
        break;
    case 3:
    case 4:
        p.item = index == 3 ? QStringLiteral("Custom XYZ tiles") : QStringLiteral("Custom TMS tiles");
        p.layerName = QStringLiteral("Custom Earth Imagery");
        // The address is only a pattern for the user to overwrite. No attribution, terms or zoom
        // is given here, so these come from the form.
        p.urlTemplate = customExample();
        p.custom = true;
        // The two custom entries differ only in their list text and in this flag, which is passed
        // on to the source for the numbering of tile rows.
        p.tms = index == 4;
        break;
    case 5:
        p.item = QStringLiteral("Local GeoTIFF / COG / JP2");
        p.layerName = QStringLiteral("Local Orthophoto");
        p.local = true;
        break;
    case 6:
        p.item = QStringLiteral("USGS topographic map (The National Map, United States)");
        p.layerName = QStringLiteral("USGS Topographic Map");
        p.urlTemplate = usgsService(QStringLiteral("USGSTopo")) + QStringLiteral("/tile/{z}/{y}/{x}");
        p.attribution = QStringLiteral("USGS The National Map: Topographic");
        p.termsUrl = usgsService(QStringLiteral("USGSTopo"));
        p.maxZoom = 16;
        p.zoomCap = 16;
        break;
    default:
        break;
    }
    return p;
}

// Items are added in index order, which is what lets the combo row serve directly as the provider
// index. A new case appears in the list only if kEarthImageryProviderCount covers it.
QStringList tarvikEarthImageryProviderItems()
{
    QStringList items;
    for (int i = 0; i < kEarthImageryProviderCount; ++i)
        items << tarvikEarthImageryProvider(i).item;
    return items;
}

// A template without {api_key} comes back unchanged apart from trimming, and the token is then not
// used at all. If the mark occurs more than once, every occurrence is filled. A token "a+b/c" goes
// in as "a%2Bb%2Fc".
QString tarvikEarthImageryUrlWithToken(const QString& urlTemplate, const QString& token)
{
    // Every byte but the unreserved ones is encoded, so "+" and "/" in a
    // token cannot change the query.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(token));
    QString url = urlTemplate.trimmed();
    url.replace(QStringLiteral("{api_key}"), encoded);
    return url;
}

// Texts and permissions come from the user's choice, while the tile size, row scheme and Mapbox
// flag come from the provider table, so the form cannot put them out of step with the service.
// Both the clip and the basemap route build their source here.
EarthImagerySource tarvikEarthImagerySource(const EarthImageryChoice& choice)
{
    const EarthImageryProvider provider = tarvikEarthImageryProvider(choice.provider);
    EarthImagerySource source;
    source.name = choice.layerName;
    source.urlTemplate = tarvikEarthImageryUrlWithToken(choice.urlTemplate, choice.token);
    source.crs = choice.crs.trimmed();
    source.attribution = choice.attribution.trimmed();
    source.termsUrl = choice.termsUrl.trimmed();
    // The lower of the two limits wins: 19 entered for provider 0, capped at 16, gives 16, while
    // 12 stays 12.
    source.maxZoom = std::min(choice.maxZoom, provider.zoomCap);
    source.tileSize = provider.tileSize;
    source.tms = provider.tms;
    source.mapbox = provider.mapbox;
    // This is set without consulting the choice, so the user's consent has to be checked
    // beforehand. tarvikApplyEarthImagery does that before it starts either online route.
    source.authorized = true;
    source.reproductionAllowed = choice.reproductionAllowed;
    source.offlineStorageAllowed = choice.storageAllowed;
    return source;
}

// Returns {minX, minY, maxX, maxY} in spherical Mercator metres around the given centre. The
// default "-98, 39, 4500" gives a box 4500 km wide and 2700 km high in map units. An empty text is
// not an error: longitude and latitude become 0 and the width rises to 0.05 km, giving a box of 50
// by 30 metres at the origin.
std::array<double, 4> tarvikEarthImageryStartViewArea(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    const auto part = [&](int i) { return parts.value(i).trimmed().toDouble(); }; // missing or bad: 0
    const double lon = part(0);
    // The Mercator y grows without bound towards the poles, so the latitude is held to 80 degrees
    // either way to keep the logarithm finite. The longitude is not limited.
    const double lat = std::clamp(part(1), -80.0, 80.0);
    const double widthKm = std::clamp(part(2), 0.05, 40000.0);
    constexpr double R = 6378137.0;
    constexpr double pi = 3.14159265358979323846;
    const double x = lon * R * pi / 180.0;
    const double y = R * std::log(std::tan(lat * pi / 360.0 + pi / 4.0));
    // Half the width in metres: kilometres times 1000, divided by 2. For 4500 km this is
    // 2,250,000, and the factor 0.6 below makes the half height 1,350,000.
    const double h = 500.0 * widthKm;
    return {x - h, y - 0.6 * h, x + h, y + 0.6 * h};
}

// Each run of characters outside ASCII letters, digits, underscore and hyphen becomes one
// underscore, so path separators and dots cannot reach the file name: "USGS NAIP Imagery" gives
// "USGS_NAIP_Imagery". A name made only of such characters gives "_", and the fallback serves just
// the empty name.
QString tarvikEarthImageryCacheBase(const QString& layerName)
{
    static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9_-]+"));
    QString base = layerName;
    base.replace(other, QStringLiteral("_"));
    return base.isEmpty() ? QStringLiteral("earth_imagery") : base;
}

// Writes the six world file lines in their fixed order: pixel width, two zero rotations, negative
// pixel height, then the centre of the top left pixel. An area {0, 0, 100, 50} at 200 by 100
// pixels gives 0.5, 0, 0, -0.5, 0.25 and 49.75. A zero width or height is treated as 1, so the
// division stays defined.
QString tarvikEarthImageryWorldFile(const std::array<double, 4>& area, int width, int height)
{
    const double pixelWidth = (area[2] - area[0]) / std::max(width, 1);
    const double pixelHeight = (area[3] - area[1]) / std::max(height, 1);
    QString text;
    // The height is negative because image rows run downwards while y grows upwards. The half
    // pixel steps move from the corner of the area to the pixel centre, which is what a world file
    // refers to; without them the image would sit half a pixel off.
    for (double v : {pixelWidth, 0.0, 0.0, -pixelHeight, area[0] + pixelWidth / 2.0, area[3] - pixelHeight / 2.0})
        text += fixed12(v) + QLatin1Char('\n');
    return text;
}

QString tarvikEarthImageryGeoTiffPath(const QString& text)
{
    QString path = text.trimmed();
    // Only a missing suffix is filled in: "out/clip" becomes "out/clip.tif", while "out/clip.png"
    // is kept. An empty path stays empty instead of becoming a file named just ".tif".
    if (!path.isEmpty() && QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".tif");
    return path;
}

// Returns the first problem found, or an empty text when the export may go ahead or was not asked
// for. The information flag is true only for the wrong imagery mode, which lets the caller show a
// hint rather than a warning; it is reset at the start, so an old value does not carry over.
QString tarvikEarthImageryExportCheck(bool exportGeoTiff, bool clipMode, bool storageAllowed,
                                      const QString& outputPath, bool& information)
{
    information = false;
    if (!exportGeoTiff)
        return {};
    if (!clipMode) {
        information = true;
        return QStringLiteral("GeoTIFF export applies to ‘Clip to current project extent’. Choose that imagery mode, "
                              "then add the imagery again.");
    }
    if (!storageAllowed)
        return QStringLiteral(
            "Confirm that the provider permits persistent/offline storage before saving a clipped GeoTIFF.");
    if (outputPath.trimmed().isEmpty())
        return QStringLiteral("Choose an output GeoTIFF path for the clipped imagery.");
    return {};
}

// The area must be in the coordinates of the given CRS, as {minX, minY, maxX, maxY}, and it must
// be the area the image covers, because the geotransform is derived from it and the image size.
// The error text is set only when false is returned.
bool tarvikWriteEarthImageryGeoTiff(const QString& path, const QImage& image, const std::array<double, 4>& area,
                                    const QString& crs, QString& error)
{
    const fs::path target(path.toStdString());
    std::error_code ec;
    if (target.has_parent_path())
        fs::create_directories(target.parent_path(), ec); // a failure shows when the file is created
    const double bounds[4] = {area[0], area[1], area[2], area[3]};
    double geotransform[6];
    earth_imagery_geotransform(bounds, image.width(), image.height(), geotransform);
    const std::string wkt = earth_imagery_crs_wkt(crs.trimmed().toStdString());
    // The writer reports its stage through this variable, since the atomic write returns only
    // success or failure. If it stays at None, as when the step fails outside the writer, the user
    // gets the message that the file could not be created.
    GeoTiffFailure failure = GeoTiffFailure::None;
    std::string stageError;
    const bool written = write_output_atomically(
        target,
        [&](const fs::path& temporary, std::string*) {
            // GDAL keeps its last error until it is reset, so an error left by earlier work could
            // otherwise be taken for one from this write.
            CPLErrorReset();
            return write_imagery_geotiff(temporary, image, geotransform, wkt, failure);
        },
        &stageError);
    if (written)
        return true;
    error = failure == GeoTiffFailure::Pixels
                ? QStringLiteral("The clipped image was downloaded, but its GeoTIFF pixels could not be written.")
                : QStringLiteral("The clipped image was downloaded, but a GeoTIFF could not be created.");
    return false;
}

namespace {

// The PNG and its world file under "State/EarthImagery" of the project; the
// PNG path, or empty when it could not be saved.
QString writeImageryCache(const QString& projectFolder, const QString& layerName, const QImage& image,
                          const std::array<double, 4>& area)
{
    const QString folder = QDir(projectFolder).filePath(QStringLiteral("State/EarthImagery"));
    QDir().mkpath(folder);
    const QString base = tarvikEarthImageryCacheBase(layerName);
    const QString png = QDir(folder).filePath(base + QStringLiteral(".png"));
    // The PNG is encoded in memory first, so the atomic write receives complete bytes and an
    // encoding failure leaves an earlier cache file untouched. The inner block ends the buffer's
    // use of the byte array before the array is read.
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG"))
            return {};
    }
    std::string error;
    // The image goes first and decides the result: if it fails, no world file is written and the
    // caller keeps the layer without a cache path.
    if (!write_file_atomically(fs::path(png.toStdString()), std::string_view(bytes.constData(), bytes.size()), &error))
        return {};
    // The layer keeps the PNG even when its world file cannot be written: the
    // project state carries the extent and CRS of its own.
    const QByteArray world = tarvikEarthImageryWorldFile(area, image.width(), image.height()).toLatin1();
    // The result is deliberately dropped here, and the PNG path is returned either way.
    write_file_atomically(fs::path(QDir(folder).filePath(base + QStringLiteral(".pgw")).toStdString()),
                          std::string_view(world.constData(), world.size()), &error);
    return png;
}

// Converts a {minX, minY, maxX, maxY} box from scene to source coordinates, using the common scale
// with the x shift for x values and the y shift for y values. Convert only once: the callers keep
// the local box beside the result and pass each on to where it belongs.
std::array<double, 4> worldArea(const QtSceneModel& scene, const std::array<double, 4>& local)
{
    return {tarvikSourceCoordinate(local[0], scene.scale, scene.shiftX),
            tarvikSourceCoordinate(local[1], scene.scale, scene.shiftY),
            tarvikSourceCoordinate(local[2], scene.scale, scene.shiftX),
            tarvikSourceCoordinate(local[3], scene.scale, scene.shiftY)};
}

} // namespace

// Downloads, optionally exports, then adds the layer, in that order. A failed or cancelled
// download and a failed export both return false before the scene is touched. Consent, URL and
// area are not checked here, so the caller has to do that first. A null manager is allowed and is
// replaced by one that lives for this call.
bool tarvikRunEarthImageryClip(TarvikMainWindow& window, const EarthImageryClipRequest& request,
                               QNetworkAccessManager* manager)
{
    const EarthImagerySource source = tarvikEarthImagerySource(request.choice);
    // The download, the GeoTIFF and the world file use this converted area, while the layer below
    // takes request.localArea. Mixing them up would misplace the image whenever the scene is
    // scaled or shifted.
    const std::array<double, 4> area = worldArea(*window.sceneModel, request.localArea);

    QProgressDialog progress(QStringLiteral("Downloading Earth imagery…"), QStringLiteral("Cancel"), 0, 100, &window);
    progress.setWindowTitle(kEarthImageryTitle);
    // The callback runs the event loop during the download. Modality keeps user input away from
    // the main window meanwhile, so the scene is not edited through it halfway.
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    // The cancel is kept from the signal: the final 100 % report resets the
    // dialog, and the reset clears wasCanceled() before it could be read.
    bool cancelled = false;
    QObject::connect(&progress, &QProgressDialog::canceled, &progress, [&cancelled] { cancelled = true; });
    // Escape reaching the dialog before its cancel shortcut is live (the
    // window not yet active) rejects it without the signal: a hidden dialog
    // must not leave the download running with nothing left to stop it.
    QObject::connect(&progress, &QDialog::rejected, &progress, [&cancelled] { cancelled = true; });
    // The text and value are set before events run, so the repaint shows the current step and a
    // click on Cancel is seen in the same call. Returning false asks the download to stop. Both
    // captures are references to locals, so the callback must not be kept beyond this function.
    const ImageryProgress callback = [&progress, &cancelled](int percent, const QString& message) {
        progress.setLabelText(message);
        progress.setValue(percent);
        QCoreApplication::processEvents();
        return !cancelled;
    };
    // This owner is declared outside the block so that the manager survives until the function
    // ends. Declared inside, it would be destroyed before the download used it.
    std::unique_ptr<QNetworkAccessManager> own;
    if (!manager) {
        own = std::make_unique<QNetworkAccessManager>();
        manager = own.get();
    }
    const EarthImageryResult result =
        tarvikDownloadEarthImagery(manager, source, area[0], area[1], area[2], area[3], callback);
    // Closing a progress dialog can itself emit canceled, so from here on the cancel flag no
    // longer tells what the user did. The outcome is read from the image instead.
    progress.close();
    if (result.image.isNull()) {
        QMessageBox::warning(&window, kEarthImageryTitle, result.error);
        return false;
    }

    QString geoTiff;
    if (request.exportGeoTiff) {
        geoTiff = tarvikEarthImageryGeoTiffPath(request.geoTiffPath);
        QString error;
        // A failed export ends the run without adding a layer, even though the image has been
        // downloaded. The user who asked for a file does not get a layer that looks like full
        // success.
        if (!tarvikWriteEarthImageryGeoTiff(geoTiff, result.image, area, source.crs, error)) {
            QMessageBox::warning(&window, kEarthImageryTitle, error);
            return false;
        }
        window.appendLog(QStringLiteral("Earth imagery clipped GeoTIFF saved: ") + QDir::toNativeSeparators(geoTiff));
    }

    const QString providerItem = tarvikEarthImageryProvider(request.choice.provider).item;
    RasterLayerRecord layer;
    layer.name = request.choice.layerName.trimmed().isEmpty() ? QStringLiteral("Earth Imagery")
                                                              : request.choice.layerName.trimmed();
    // The path holds the exported GeoTIFF, or is empty without an export. It is replaced further
    // down when a cache PNG is written, so the GeoTIFF then remains a separate product.
    layer.path = geoTiff;
    layer.crs = source.crs;
    layer.fileCrs = source.crs;
    layer.image = result.image;
    // QImage shares its pixels until one side is changed, so holding the image twice does not
    // double the memory here.
    layer.sourceImage = result.image;
    // These are scene coordinates, unlike the area used for the download, so that the layer lines
    // up with the rest of the scene.
    layer.minX = request.localArea[0];
    layer.minY = request.localArea[1];
    layer.maxX = request.localArea[2];
    layer.maxY = request.localArea[3];
    layer.hasExtent = true;
    layer.visible = true;
    layer.visible2d = request.show2d;
    layer.visible3d = request.drape;
    layer.drape = request.drape;
    layer.offset = 0.03;
    layer.role = QStringLiteral("Earth Imagery");
    layer.palette = -1;
    layer.bands = 3;
    layer.imagery = true;
    layer.earthImagery = true;
    layer.imageryProvider = providerItem;
    layer.imageryAttribution = source.attribution;
    layer.imageryTerms = source.termsUrl;
    layer.imageryReportAllowed = source.reproductionAllowed;
    layer.imageryOfflineAllowed = source.offlineStorageAllowed;

    // The cache needs both the storage permission and a project folder. With either missing,
    // nothing is written there and the layer keeps its pixels in memory, plus the GeoTIFF path if
    // there is one. A failed cache write is only logged, because the layer is still usable in this
    // session.
    if (source.offlineStorageAllowed && !window.projectFolderPath.isEmpty()) {
        const QString png = writeImageryCache(window.projectFolderPath, layer.name, result.image, area);
        if (png.isEmpty())
            window.appendLog(QStringLiteral("Earth imagery cache could not be written; layer remains session-only."));
        else
            layer.path = png;
    }

    // The record is moved from, so the log below uses the source and provider texts, not the
    // layer. Appending can also move the other records in memory, so references into the list must
    // be taken again afterwards.
    window.sceneModel->rasters.push_back(std::move(layer));
    window.refreshLayerTree();
    window.refreshViews(0);
    window.markProjectModified(QStringLiteral("Earth imagery added"));
    window.appendLog(QStringLiteral("Earth imagery added | provider=%1 | zoom=%2 | tiles=%3 | attribution=%4")
                         .arg(providerItem)
                         .arg(result.zoom)
                         .arg(result.tiles)
                         .arg(source.attribution));
    return true;
}

// Checks what can be judged before the dialog closes; export, consent and URL wait for
// tarvikApplyEarthImagery. A local file passes without a CRS, and a token is checked only for
// Mapbox providers, so a custom service may go without one. The title is filled along with the
// problem and cleared when all is well.
QString tarvikEarthImageryAcceptCheck(int provider, const QString& crs, const QString& token, QString& title)
{
    const EarthImageryProvider p = tarvikEarthImageryProvider(provider);
    if (!p.local && crs.trimmed().isEmpty()) {
        // The dialog looks for the leading word "Project" in this title to decide which field gets
        // the focus, so a new wording has to be carried over there.
        title = QStringLiteral("Project CRS required");
        return QStringLiteral("No loaded spatial layer has an assigned coordinate reference system. Assign a CRS to a "
                              "raster or vector, select a common CRS, or enter the correct EPSG code before adding "
                              "online imagery.");
    }
    if (p.mapbox && !tarvikIsPlausibleMapboxToken(token)) {
        title = QStringLiteral("Mapbox public token required");
        return QStringLiteral("Enter your own Mapbox public access token (it begins with \"pk.\"). Secret tokens "
                              "(\"sk.\") are not accepted.");
    }
    title.clear();
    return {};
}

// Each route ends with its own return, and the order of the checks matters. Export conflicts come
// first and apply to all providers. Local files leave before the consent and URL checks, which
// concern online services. Only then is the area worked out. The manager is passed on to the clip
// route alone; null is fine.
void tarvikApplyEarthImagery(TarvikMainWindow& window, const EarthImageryApply& apply, QNetworkAccessManager* manager)
{
    const EarthImageryChoice& choice = apply.clip.choice;
    const EarthImageryProvider provider = tarvikEarthImageryProvider(choice.provider);
    bool information = false;
    const QString exportProblem = tarvikEarthImageryExportCheck(apply.clip.exportGeoTiff, apply.clipMode,
                                                                choice.storageAllowed, apply.clip.geoTiffPath,
                                                                information);
    if (!exportProblem.isEmpty()) {
        if (information)
            QMessageBox::information(&window, kEarthImageryTitle, exportProblem);
        else
            QMessageBox::warning(&window, kEarthImageryTitle, exportProblem);
        return;
    }

    if (provider.local) {
        const QString path = apply.localRaster.trimmed();
        if (path.isEmpty() || !window.addRasterLayer(path, true) || window.sceneModel->rasters.empty())
            return;
        // The new record is taken from the end of the list, so this must directly follow the
        // successful add, with nothing appended in between. The reference is used up before the
        // views are refreshed.
        RasterLayerRecord& layer = window.sceneModel->rasters.back();
        layer.name = choice.layerName.trimmed().isEmpty() ? QStringLiteral("Local Orthophoto") : choice.layerName.trimmed();
        layer.earthImagery = true;
        layer.imageryProvider = QStringLiteral("Local raster");
        layer.imageryAttribution = choice.attribution.trimmed();
        layer.imageryTerms = choice.termsUrl.trimmed();
        layer.imageryReportAllowed = choice.reproductionAllowed;
        // A local file counts as usable offline whatever the storage box says, since that box is
        // cleared and disabled in dynamic mode.
        layer.imageryOfflineAllowed = true;
        layer.visible = true;
        layer.visible2d = apply.clip.show2d;
        layer.visible3d = apply.clip.drape;
        layer.drape = apply.clip.drape;
        layer.palette = -1;
        window.refreshLayerTree();
        window.refreshViews(0);
        window.markProjectModified(QStringLiteral("Earth imagery added"));
        return;
    }

    if (!apply.authorized) {
        QMessageBox::warning(&window, kEarthImageryTitle,
                             QStringLiteral("Confirm that you are authorized to use this service."));
        return;
    }
    const EarthImagerySource source = tarvikEarthImagerySource(choice);
    QString urlError;
    // The source already contains the encoded token, so the check sees the URL as it will be
    // requested and not the template from the form.
    if (!tarvikValidateTileUrl(source.urlTemplate, urlError)) {
        QMessageBox::warning(&window, kEarthImageryTitle, urlError);
        return;
    }

    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    QString dataCrs;
    const bool hasData = window.dataExtentWithCrs(minX, minY, maxX, maxY, dataCrs);
    std::array<double, 4> local{};
    // Without data there is nothing to clip to, so that mode stops with a hint. The dynamic mode
    // goes on with the typed start view.
    if (!hasData) {
        if (apply.clipMode) {
            QMessageBox::information(&window, kEarthImageryTitle,
                                     QStringLiteral("Clipped imagery needs an area: load data or zoom the map to a "
                                                    "place first, or choose the dynamic basemap."));
            return;
        }
        local = tarvikEarthImageryStartViewArea(apply.startView);
    } else {
        // The data extent is the default. The map view replaces it only for clipping, only when
        // chosen, and only when it has a positive width and height, so a map that has no usable
        // view yet falls back to the data.
        local = {minX, minY, maxX, maxY};
        if (apply.clipMode && apply.useMapView && window.mapCanvas) {
            const std::array<double, 4> view = window.mapCanvas->visibleMapExtent();
            if (view[2] > view[0] && view[3] > view[1])
                local = view;
        }
    }

    if (apply.clipMode) {
        // A copy is made because the area is known only now; the caller's request stays unchanged.
        EarthImageryClipRequest request = apply.clip;
        request.localArea = local;
        tarvikRunEarthImageryClip(window, request, manager);
        return;
    }

    const std::array<double, 4> area = worldArea(*window.sceneModel, local);
    if (apply.separateWindow) {
        // The view is created on the heap because it outlives this call. It deletes itself when
        // closed, or goes with the main window as its child. The window flag is needed since a
        // widget with a parent would otherwise be drawn inside that parent.
        auto* view = new DynamicBasemapView(source, area[0], area[1], area[2], area[3], &window);
        view->setWindowFlag(Qt::Window, true);
        view->setAttribute(Qt::WA_DeleteOnClose, true);
        view->show();
        view->raise();
        view->activateWindow();
        window.appendLog(QStringLiteral("Dynamic global basemap opened in separate window | provider=") +
                         provider.item + QStringLiteral(" | persistent cache=off"));
        return;
    }
    if (!window.mapCanvas)
        return;
    window.mapCanvas->enableLiveBasemap(source);
    // Without data the basemap is on show before any layer has given the project a CRS, and this
    // flag records that. With data it is reset, so an earlier pending state does not remain.
    window.basemapPendingProjectCrs = !hasData;
    window.refreshLayerTree();
    // The map is shown first and moved to the start view afterwards. With data loaded, the start
    // view is not used.
    window.showMapView(hasData);
    if (!hasData)
        window.mapCanvas->zoomToExtent(local[0], local[1], local[2], local[3]);
    window.appendLog(QStringLiteral("Dynamic basemap added behind 2D project layers | provider=") + provider.item +
                     QStringLiteral(" | maximum_zoom=") + QString::number(source.maxZoom) +
                     QStringLiteral(" | persistent cache=off"));
}

// Builds the form, runs it modally and passes the result to tarvikApplyEarthImagery after it
// closes. The widgets belong to the dialog on the stack, so the raw pointers and the lambdas that
// capture them are valid only within this function. Cancelling leaves the scene alone.
void tarvikShowEarthImageryDialog(TarvikMainWindow& window)
{
    QDialog dialog(&window);
    dialog.setObjectName(QStringLiteral("EarthImageryDialog"));
    dialog.setWindowTitle(kEarthImageryTitle);
    dialog.resize(660, 650);
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(QStringLiteral("Add licensed Earth imagery to the 2D map and drape the same image over the "
                                            "DTM in 3D. Online sources download only the current project extent."));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* formHost = new QWidget;
    auto* form = new QFormLayout(formHost);
    scroll->setWidget(formHost);
    layout->addWidget(scroll, 1);

    auto* providerCombo = new QComboBox;
    providerCombo->setObjectName(QStringLiteral("EarthImageryProvider"));
    providerCombo->addItems(tarvikEarthImageryProviderItems());
    // The long provider names stay readable in the open list; the closed
    // combo may elide them rather than make the form scroll sideways.
    providerCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    providerCombo->setMinimumContentsLength(40);
    auto* modeCombo = new QComboBox;
    modeCombo->setObjectName(QStringLiteral("EarthImageryMode"));
    modeCombo->addItems({QStringLiteral("Dynamic global basemap (live tiles)"),
                         QStringLiteral("Clip to current project extent")});
    auto* placementCombo = new QComboBox;
    placementCombo->addItems({QStringLiteral("2D scene — behind project layers"), QStringLiteral("Separate global window")});
    auto* nameEdit = new QLineEdit(QStringLiteral("Earth Imagery"));
    auto* urlEdit = new QLineEdit;
    // The saved token is loaded right away, so the remember box below can start ticked exactly
    // when one was found.
    auto* tokenEdit = new QLineEdit(tarvikReadMapboxToken());
    tokenEdit->setEchoMode(QLineEdit::Password);
    tokenEdit->setPlaceholderText(QStringLiteral("Mapbox public token beginning with pk."));
    auto* tokenNote = new QLabel(
        QStringLiteral("Use your own Mapbox public access token (<a href=\"%1\">access tokens</a>). Secret tokens "
                       "(beginning with sk.) are rejected.")
            .arg(settingOr("imagery/mapboxTokenPage", "https://account.mapbox.com/access-tokens/")));
    tokenNote->setWordWrap(true);
    tokenNote->setOpenExternalLinks(true);
    auto* rememberBox = new QCheckBox(QStringLiteral("Remember Mapbox token securely for this user"));
    rememberBox->setChecked(!tokenEdit->text().isEmpty());
    auto* removeButton = new QPushButton(QStringLiteral("Remove saved token"));
    auto* tokenRow = new QWidget;
    auto* tokenRowLayout = new QHBoxLayout(tokenRow);
    tokenRowLayout->setContentsMargins(0, 0, 0, 0);
    tokenRowLayout->addWidget(rememberBox);
    tokenRowLayout->addWidget(removeButton);
    auto* zoomSpin = new QSpinBox;
    zoomSpin->setRange(0, 22);
    zoomSpin->setValue(19);
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    QString dataCrs;
    // The extent query also supplies the CRS proposed below. Without data it is EPSG:3857, which
    // matches the metres that tarvikEarthImageryStartViewArea returns.
    const bool hasData = window.dataExtentWithCrs(minX, minY, maxX, maxY, dataCrs);
    auto* crsEdit = new QLineEdit(hasData ? dataCrs : QStringLiteral("EPSG:3857"));
    crsEdit->setPlaceholderText(QStringLiteral("Required, for example EPSG:31982"));
    auto* commonCrs = new QComboBox;
    commonCrs->addItems({QStringLiteral("Choose a common CRS…"), QStringLiteral("SIRGAS 2000 / UTM 22S — EPSG:31982"),
                         QStringLiteral("SIRGAS 2000 / UTM 23S — EPSG:31983"),
                         QStringLiteral("WGS 84 / UTM 22S — EPSG:32722"), QStringLiteral("WGS 84 / UTM 23S — EPSG:32723"),
                         QStringLiteral("WGS 84 geographic — EPSG:4326")});
    auto* attributionEdit = new QLineEdit;
    auto* termsEdit = new QLineEdit;
    auto* localEdit = new QLineEdit;
    auto* localBrowse = new QPushButton(QStringLiteral("Browse…"));
    auto* localRow = new QWidget;
    auto* localRowLayout = new QHBoxLayout(localRow);
    localRowLayout->setContentsMargins(0, 0, 0, 0);
    localRowLayout->addWidget(localEdit, 1);
    localRowLayout->addWidget(localBrowse);

    form->addRow(QStringLiteral("Provider"), providerCombo);
    form->addRow(QStringLiteral("Imagery mode"), modeCombo);
    form->addRow(QStringLiteral("Dynamic placement"), placementCombo);
    form->addRow(QStringLiteral("Layer name"), nameEdit);
    form->addRow(QStringLiteral("Tile URL"), urlEdit);
    form->addRow(QStringLiteral("Access token / API key"), tokenEdit);
    form->addRow(tokenNote);
    form->addRow(tokenRow);
    form->addRow(QStringLiteral("Maximum zoom"), zoomSpin);
    form->addRow(QStringLiteral("Project CRS (required)"), crsEdit);
    form->addRow(QStringLiteral("Common CRS"), commonCrs);
    form->addRow(QStringLiteral("Attribution"), attributionEdit);
    form->addRow(QStringLiteral("Terms/license URL"), termsEdit);
    form->addRow(QStringLiteral("Local raster"), localRow);
    // Exactly one of these two is created, depending on whether data is loaded. The other stays
    // null, so both are tested before they are read at the end.
    QComboBox* extentCombo = nullptr;
    QLineEdit* startViewEdit = nullptr;
    if (hasData) {
        extentCombo = new QComboBox;
        extentCombo->addItems({QStringLiteral("Loaded layers"), QStringLiteral("Current map view")});
        extentCombo->setToolTip(QStringLiteral("Which area to download for 'Clip to current project extent': the "
                                               "extent of the loaded data, or exactly what the 2D map shows now."));
        form->addRow(QStringLiteral("Extent for clipped imagery"), extentCombo);
    } else {
        startViewEdit = new QLineEdit(QStringLiteral("-98, 39, 4500"));
        startViewEdit->setToolTip(
            QStringLiteral("Only used before any data is loaded: longitude, latitude and view width in kilometres."));
        form->addRow(QStringLiteral("Start view (lon, lat, width km)"), startViewEdit);
    }

    auto* show2d = new QCheckBox(QStringLiteral("Show in 2D"));
    show2d->setChecked(true);
    auto* drape = new QCheckBox(QStringLiteral("Drape over DTM in 3D"));
    auto* storage = new QCheckBox(QStringLiteral("Provider permits persistent/offline storage"));
    auto* reproduction = new QCheckBox(QStringLiteral("Provider permits reproduction in reports"));
    auto* authorized = new QCheckBox(QStringLiteral("I am authorized to access and display this imagery service"));
    auto* exportBox = new QCheckBox(QStringLiteral("Save the clipped imagery as a georeferenced GeoTIFF"));
    for (QCheckBox* box : {show2d, drape, storage, reproduction, authorized, exportBox})
        layout->addWidget(box);
    auto* outputEdit = new QLineEdit(
        QDir(window.projectFolder()).filePath(QStringLiteral("Standalone/Products/Imagery/clipped_earth_imagery.tif")));
    auto* outputBrowse = new QPushButton(QStringLiteral("Browse..."));
    auto* outputRow = new QHBoxLayout;
    outputRow->addWidget(new QLabel(QStringLiteral("Clipped GeoTIFF output")));
    outputRow->addWidget(outputEdit, 1);
    outputRow->addWidget(outputBrowse);
    layout->addLayout(outputRow);
    auto* notice = new QLabel(QStringLiteral("Custom services may be protected by copyright. Offline storage and report "
                                             "reproduction require separate permission. Tarvik does not provide or "
                                             "endorse unofficial Google, Yandex, or Bing tile endpoints."));
    notice->setWordWrap(true);
    notice->setStyleSheet(
        QStringLiteral("QLabel{padding:10px;border:1px solid #8a6f2d;background:#2b2618;color:#f1d58a;}"));
    layout->addWidget(notice);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Add imagery"));
    layout->addWidget(buttons);

    // Storage can be ticked only in clip mode and not for Mapbox. The box is also cleared when
    // disabled, because a disabled box still reports its tick and would otherwise grant storage.
    // Both change handlers end with this rule, so it has the last word over what they set.
    const auto storageRule = [=] {
        const bool mapbox = tarvikEarthImageryProvider(providerCombo->currentIndex()).mapbox;
        const bool enabled = modeCombo->currentIndex() == 1 && !mapbox;
        storage->setEnabled(enabled);
        if (!enabled)
            storage->setChecked(false);
    };
    // Resets the form to the chosen provider: first which fields can be edited, then their
    // contents. Texts typed for the previous provider are overwritten, including the layer name.
    // Disabled fields are still read on accept, which is how the fixed URL and consent of built-in
    // services reach the request.
    const auto providerChanged = [=](int index) {
        const EarthImageryProvider p = tarvikEarthImageryProvider(index);
        urlEdit->setEnabled(p.custom);
        tokenEdit->setEnabled(p.mapbox || p.custom);
        tokenNote->setVisible(p.mapbox);
        tokenRow->setVisible(p.mapbox);
        zoomSpin->setEnabled(!p.local);
        crsEdit->setEnabled(!p.local);
        commonCrs->setEnabled(!p.local);
        localEdit->setEnabled(p.local);
        localBrowse->setEnabled(p.local);
        authorized->setEnabled(p.custom);
        attributionEdit->setEnabled(p.custom || p.local);
        termsEdit->setEnabled(p.custom || p.local);
        nameEdit->setText(p.layerName);
        if (p.custom) {
            urlEdit->setText(p.urlTemplate);
            attributionEdit->clear();
            termsEdit->clear();
            // Clearing the field keeps a Mapbox token from being filled into the {api_key} of a
            // custom server. The maximum zoom is not touched for custom tiles, so it stays at 16
            // when coming from a provider that set 16.
            tokenEdit->clear();
            authorized->setChecked(false);
            storage->setChecked(false);
            reproduction->setChecked(false);
        } else if (p.local) {
            attributionEdit->clear();
            termsEdit->clear();
            authorized->setChecked(false);
            // This tick lasts only in clip mode, as storageRule clears it again in dynamic mode.
            storage->setChecked(true);
            reproduction->setChecked(true);
        } else {
            // The field may have been emptied by a visit to a custom provider, so the saved token
            // is read again. A token already typed is kept.
            if (p.mapbox && tokenEdit->text().isEmpty())
                tokenEdit->setText(tarvikReadMapboxToken());
            urlEdit->setText(p.urlTemplate);
            attributionEdit->setText(p.attribution);
            termsEdit->setText(p.termsUrl);
            zoomSpin->setValue(p.maxZoom);
            authorized->setChecked(true);
            storage->setChecked(false);
            reproduction->setChecked(true);
        }
        storageRule();
    };
    // Placement matters only for live tiles and draping only for clipped images. Draping is
    // cleared when it is switched off, so a tick from clip mode does not carry over.
    const auto modeChanged = [=](int mode) {
        const bool clip = mode == 1;
        placementCombo->setEnabled(!clip);
        drape->setEnabled(clip);
        if (!clip)
            drape->setChecked(false);
        storageRule();
    };
    QObject::connect(providerCombo, &QComboBox::currentIndexChanged, &dialog, providerChanged);
    QObject::connect(modeCombo, &QComboBox::currentIndexChanged, &dialog, modeChanged);
    // Row 0 is the prompt and leaves the CRS field as it is, so the codes start at row 1 and must
    // follow the order of the combo entries. Row 3, for example, takes codes[2], EPSG:32722.
    QObject::connect(commonCrs, &QComboBox::currentIndexChanged, &dialog, [crsEdit](int k) {
        static const char* const codes[] = {"EPSG:31982", "EPSG:31983", "EPSG:32722", "EPSG:32723", "EPSG:4326"};
        if (k >= 1 && k <= 5)
            crsEdit->setText(QLatin1String(codes[k - 1]));
    });
    QObject::connect(localBrowse, &QPushButton::clicked, &dialog, [&dialog, localEdit] {
        const QString file = QFileDialog::getOpenFileName(
            &dialog, QStringLiteral("Select Earth imagery"), QString(),
            QStringLiteral("Raster imagery (*.tif *.tiff *.cog *.jp2 *.png *.jpg *.jpeg);;All files (*.*)"));
        if (!file.isEmpty())
            localEdit->setText(file);
    });
    QObject::connect(outputBrowse, &QPushButton::clicked, &dialog, [&dialog, outputEdit] {
        const QString file = QFileDialog::getSaveFileName(&dialog, QStringLiteral("Save clipped Earth imagery"),
                                                          outputEdit->text(), QStringLiteral("GeoTIFF (*.tif *.tiff)"));
        if (!file.isEmpty())
            outputEdit->setText(file);
    });
    QObject::connect(removeButton, &QPushButton::clicked, &dialog, [&dialog, tokenEdit, rememberBox] {
        QString error;
        if (!tarvikRemoveMapboxToken(error)) {
            QMessageBox::warning(&dialog, QStringLiteral("Mapbox token"), error);
            return;
        }
        // The form is cleared only after the removal succeeded. Unticking the remember box as well
        // keeps the next accept from saving a token again by default.
        tokenEdit->clear();
        rememberBox->setChecked(false);
        QMessageBox::information(&dialog, QStringLiteral("Mapbox token"),
                                 QStringLiteral("The saved Mapbox token was removed from this user's secret store."));
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Capturing by reference is sound because exec runs inside this function while all the locals
    // exist. Any early return leaves the dialog open with its entries intact.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        const int p = providerCombo->currentIndex();
        QString title;
        const QString problem = tarvikEarthImageryAcceptCheck(p, crsEdit->text(), tokenEdit->text(), title);
        if (!problem.isEmpty()) {
            // The focus goes to the CRS field when the title starts with "Project", otherwise to
            // the token field, so the user lands on the entry to correct.
            QMessageBox::warning(&dialog, title, problem);
            (title.startsWith(QLatin1String("Project")) ? static_cast<QWidget*>(crsEdit) : tokenEdit)->setFocus();
            return;
        }
        if (tarvikEarthImageryProvider(p).mapbox) {
            QString error;
            if (rememberBox->isChecked()) {
                // A token that cannot be saved keeps the dialog open; the user can untick the box
                // and use it for this run only.
                if (!tarvikSaveMapboxToken(tokenEdit->text().trimmed(), error)) {
                    QMessageBox::warning(&dialog, QStringLiteral("Mapbox token"), error);
                    return;
                }
            } else {
                // Leaving the box unticked also deletes a token saved earlier, not just skips
                // saving the new one.
                tarvikRemoveMapboxToken(error); // nothing stored is fine too
            }
        }
        dialog.accept();
    });

    // The combos reached row 0 before their signals were connected, so the handlers have to be
    // called once by hand. This also replaces the starting values above: the zoom goes from 19 to
    // 16 and the name becomes "USGS NAIP Imagery".
    providerChanged(0);
    modeChanged(0);
    drape->setEnabled(false);
    storage->setEnabled(false);
    // 660 x 650 at least; taller when the screen has room for every row.
    tarvikResizeDialogToScreen(dialog, 660, 10000);
    // Everything below runs after the dialog has closed but before it is destroyed, so the widgets
    // can still be read.
    if (dialog.exec() != QDialog::Accepted)
        return;

    EarthImageryApply apply;
    EarthImageryChoice& choice = apply.clip.choice;
    choice.provider = providerCombo->currentIndex();
    choice.layerName = nameEdit->text();
    choice.urlTemplate = urlEdit->text();
    choice.token = tokenEdit->text();
    choice.crs = crsEdit->text();
    choice.attribution = attributionEdit->text();
    choice.termsUrl = termsEdit->text();
    choice.maxZoom = zoomSpin->value();
    choice.reproductionAllowed = reproduction->isChecked();
    choice.storageAllowed = storage->isChecked();
    apply.clip.show2d = show2d->isChecked();
    apply.clip.drape = drape->isChecked();
    apply.clip.exportGeoTiff = exportBox->isChecked();
    apply.clip.geoTiffPath = outputEdit->text();
    apply.clipMode = modeCombo->currentIndex() == 1;
    apply.separateWindow = placementCombo->currentIndex() == 1;
    apply.authorized = authorized->isChecked();
    // False when no data was loaded, because the combo then does not exist.
    apply.useMapView = extentCombo && extentCombo->currentIndex() == 1;
    if (startViewEdit)
        apply.startView = startViewEdit->text();
    apply.localRaster = localEdit->text();
    tarvikApplyEarthImagery(window, apply, nullptr);
}

// Registers the dialog under a command name in the window's own table. The handler holds a plain
// pointer to the window, so it must not be called once the window is gone.
void tarvikInstallEarthImageryDialog(TarvikMainWindow& window)
{
    TarvikMainWindow* w = &window;
    window.windowCommands.insert(QStringLiteral("showEarthImageryDialog"), [w] { tarvikShowEarthImageryDialog(*w); });
}

} // namespace tarvik
