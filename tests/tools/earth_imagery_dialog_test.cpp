// The Earth Imagery dialog's logic: the provider table, the OK checks, the
// start-view area, the cache names, and the clipped download and the live
// basemap run against a fake tile server (no real network).

#include <gtest/gtest.h>

#include <QTest>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cmath>
#include <filesystem>

#include <gdal.h>
#include <ogr_spatialref.h>

#include "imagery/web_tiles.h"
#include "project/window_test_support.h"
#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "support/gui/dialog_layout.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "tools/earth_imagery_dialog.h"
#include "views/dynamic_basemap_view.h"
#include "views/fake_tile_server.h"
#include "views/dynamic_basemap_view.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::LoggedWindow;
using test::ModalAnswerer;
using test::TempDir;

// Goes through UTF-8, as QString::fromStdString expects, so the result can be set as a path in the
// dialog's records or compared with one of them.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// The host must pass the same checks as a real provider: HTTPS and not a private address, or the
// run refuses it before any request. Names under .test are reserved and never resolve publicly, so
// tiles can arrive only through a manager that sends the requests to the local fake server.
const QString kFakeTemplate = QStringLiteral("https://tiles.example.test/{z}/{x}/{y}.png");

// Builds a choice for each provider as the dialog would, with the template from the provider
// table, and compares the source derived from it. Provider 5 is left out of the rows because it is
// the local raster and has no tiles.
TEST(EarthImageryLogic, ProviderTableAndSource)
{
    struct Case {
        int provider;
        // The zoom the user asks for. The source may lower it to the provider's own limit, so it
        // is kept apart from the expected maxZoom.
        int spin;
        int maxZoom;
        int tileSize;
        bool tms;
        bool mapbox;
    };
    // Providers 0 and 6 are asked for zoom 19 and must come back with 16, while provider 7 keeps
    // its 19. Providers 1 and 2 are the Mapbox styles with 512-pixel tiles. Provider 4 differs
    // from 3 only in the TMS flag, which marks tile rows counted from the south.
    const Case cases[] = {
        {0, 19, 16, 256, false, false}, {6, 19, 16, 256, false, false}, {7, 19, 19, 256, false, false},
        {1, 22, 22, 512, false, true},  {2, 22, 22, 512, false, true},  {3, 12, 12, 256, false, false},
        {4, 12, 12, 256, true, false},
    };
    for (const Case& c : cases) {
        EarthImageryChoice choice;
        choice.provider = c.provider;
        choice.maxZoom = c.spin;
        choice.urlTemplate = tarvikEarthImageryProvider(c.provider).urlTemplate;
        const EarthImagerySource s = tarvikEarthImagerySource(choice);
        EXPECT_EQ(s.maxZoom, c.maxZoom) << c.provider;
        EXPECT_EQ(s.tileSize, c.tileSize) << c.provider;
        EXPECT_EQ(s.tms, c.tms) << c.provider;
        EXPECT_EQ(s.mapbox, c.mapbox) << c.provider;
        EXPECT_TRUE(s.authorized);
    }
    // A provider added to the table without its combo box entry, or the other way round, would
    // shift the indices that the dialog and these tests use.
    EXPECT_EQ(tarvikEarthImageryProviderItems().size(), kEarthImageryProviderCount);
    EXPECT_EQ(tarvikEarthImageryProvider(6).item, QStringLiteral("USGS topographic map (The National Map, United States)"));
    EXPECT_TRUE(tarvikEarthImageryProvider(6).urlTemplate.contains(QLatin1String("/USGSTopo/MapServer/tile/{z}/{y}/{x}")));

    // A token's "+" and "/" cannot change the query.
    EarthImageryChoice mapbox;
    mapbox.provider = 1;
    mapbox.urlTemplate = tarvikEarthImageryProvider(1).urlTemplate;
    mapbox.token = QStringLiteral("pk.ab+cd/ef0123456789xyz");
    const QString url = tarvikEarthImagerySource(mapbox).urlTemplate;
    // An unescaped plus in a query is commonly read as a space, which would spoil the token. Here
    // it must arrive as %2B and the slash as %2F.
    EXPECT_TRUE(url.endsWith(QLatin1String("access_token=pk.ab%2Bcd%2Fef0123456789xyz"))) << url.toStdString();
    EXPECT_TRUE(url.contains(QLatin1String("/styles/v1/mapbox/satellite-v9/tiles/512/{z}/{x}/{y}")));
}

// The check returns the message and writes the box title through its last argument, so each row
// names a refusal by its title alone.
TEST(EarthImageryLogic, AcceptCheck)
{
    struct Case {
        int provider;
        const char* crs;
        const char* token;
        const char* title; // empty: passes
    };
    // A CRS of one space counts as missing. The two long tokens both have 25 characters, so the
    // first is refused for its sk. prefix and not for its length, while pk.short has the right
    // prefix but too few characters. Provider 3 passes with no token, as only the Mapbox rows need
    // one.
    const Case cases[] = {
        {0, " ", "", "Project CRS required"},
        {5, "", "", ""}, // the local raster needs no CRS
        {1, "EPSG:3857", "sk.secret0123456789abcdef", "Mapbox public token required"},
        {2, "EPSG:3857", "pk.short", "Mapbox public token required"},
        {1, "EPSG:3857", "pk.abcdefghijklmnopqrstuv", ""},
        {3, "EPSG:3857", "", ""},
    };
    for (const Case& c : cases) {
        QString title;
        const QString problem = tarvikEarthImageryAcceptCheck(c.provider, QString::fromLatin1(c.crs),
                                                              QString::fromLatin1(c.token), title);
        EXPECT_EQ(title, QString::fromLatin1(c.title)) << c.provider << " " << c.token;
        // Message and title must be set together: a caller that looks at either one reaches the
        // same decision.
        EXPECT_EQ(problem.isEmpty(), title.isEmpty());
    }
}

// Covers the pure helpers that turn text into an area, a file name or a refusal. They need neither
// a window nor a network, so exact values can be compared.
TEST(EarthImageryLogic, StartViewCacheNamesAndExportChecks)
{
    // The text is longitude, latitude and width in kilometres; the result is min x, min y, max x,
    // max y in Web Mercator metres. Longitude -98 lies at x = -10909310.10, and half of 4500 km on
    // either side gives -13159310.10 and -8659310.10. The height is 0.6 of the width, 2700 km,
    // centred on the y of latitude 39.
    const auto area = tarvikEarthImageryStartViewArea(QStringLiteral("-98, 39, 4500"));
    EXPECT_NEAR(area[0], -13159310.10, 0.01);
    EXPECT_NEAR(area[2], -8659310.10, 0.01);
    EXPECT_NEAR(area[1], 3371671.57, 0.01);
    EXPECT_NEAR(area[3], 6071671.57, 0.01);
    // Latitude 85 reads as 80, width 0 as 0.05 km, a missing part as 0.
    const auto clamped = tarvikEarthImageryStartViewArea(QStringLiteral("0, 85, 0"));
    // The smallest width of 0.05 km gives 50 m, and 0.6 of that gives the 30 m height checked
    // below. The extent therefore never collapses to a point, which could not be zoomed to.
    EXPECT_NEAR(clamped[2] - clamped[0], 50.0, 1e-6);
    const auto at80 = tarvikEarthImageryStartViewArea(QStringLiteral("0, 80, 0"));
    EXPECT_NEAR(clamped[1], at80[1], 1e-6);
    EXPECT_NEAR(clamped[3] - clamped[1], 30.0, 1e-6);
    // Only the longitude is given, so latitude and width read as 0 and the width is raised to 50
    // m. The right edge is then the Mercator x of 10 degrees plus 25 m.
    EXPECT_NEAR(tarvikEarthImageryStartViewArea(QStringLiteral("10"))[2] - 10 * 6378137.0 * M_PI / 180.0, 25.0, 1e-6);

    // Each run of characters unfit for a file name becomes one underscore: the space and opening
    // bracket together make one, the closing bracket another. In the next line the dots and the
    // slash also collapse into one, so a layer name cannot lead out of the cache folder.
    EXPECT_EQ(tarvikEarthImageryCacheBase(QStringLiteral("Ortho (2019)")), QStringLiteral("Ortho_2019_"));
    EXPECT_EQ(tarvikEarthImageryCacheBase(QStringLiteral("../a b")), QStringLiteral("_a_b"));
    EXPECT_EQ(tarvikEarthImageryCacheBase(QString()), QStringLiteral("earth_imagery"));

    // Surrounding spaces are trimmed and .tif is added only where no TIFF extension is present, so
    // a path ending in .tiff is kept as typed.
    EXPECT_EQ(tarvikEarthImageryGeoTiffPath(QStringLiteral(" /o/clip ")), QStringLiteral("/o/clip.tif"));
    EXPECT_EQ(tarvikEarthImageryGeoTiffPath(QStringLiteral("/o/clip.tiff")), QStringLiteral("/o/clip.tiff"));

    struct Check {
        bool geoTiff, clip, storage;
        const char* path;
        const char* starts; // empty: passes
        bool information;
    };
    // With export off the other settings do not matter. The remaining rows each break one
    // condition and meet the others, so the message shows which check fired. Only the wrong
    // imagery mode is reported as information; the others count as warnings.
    const Check checks[] = {
        {false, false, false, "", "", false},
        {true, false, true, "/o/a.tif", "GeoTIFF export applies to ‘Clip to current project extent’.", true},
        {true, true, false, "/o/a.tif", "Confirm that the provider permits persistent/offline storage", false},
        {true, true, true, " ", "Choose an output GeoTIFF path for the clipped imagery.", false},
        {true, true, true, "/o/a.tif", "", false},
    };
    for (const Check& c : checks) {
        // Starts as true so that the rows expecting false show that the check itself writes the
        // flag, also when it passes.
        bool information = true;
        const QString text = tarvikEarthImageryExportCheck(c.geoTiff, c.clip, c.storage, QString::fromUtf8(c.path), information);
        EXPECT_TRUE(QString::fromUtf8(c.starts).isEmpty() ? text.isEmpty() : text.startsWith(QString::fromUtf8(c.starts)))
            << text.toStdString();
        EXPECT_EQ(information, c.information);
    }
}

// A window whose data is one Web-Mercator raster over a 500 x 300 m area.
void addMercatorData(TarvikMainWindow& window)
{
    // The layer supplies the project extent and CRS that a clip falls back on. It is also the one
    // raster present before a run, so a count of 1 afterwards means nothing was added and 2 means
    // one new layer.
    RasterLayerRecord data;
    data.name = QStringLiteral("data");
    data.crs = QStringLiteral("EPSG:3857");
    data.minX = 1000000.0;
    data.minY = 5000000.0;
    data.maxX = 1000500.0;
    data.maxY = 5000300.0;
    data.hasExtent = true;
    // Makes the image non-null only. This constructor leaves the pixels uninitialised, so no test
    // should compare their colours.
    data.image = QImage(4, 4, QImage::Format_RGB32);
    window.sceneModel->rasters.push_back(data);
}

// Gives the settings a run needs to get past its checks, in clip or dynamic mode. Storage
// permission, draping and export are left at their defaults, and each test sets those it is about.
EarthImageryApply customApply(bool clip)
{
    EarthImageryApply apply;
    apply.clipMode = clip;
    apply.authorized = true;
    // Provider 3 takes the user's own URL template and is logged as Custom XYZ tiles.
    apply.clip.choice.provider = 3;
    apply.clip.choice.layerName = QStringLiteral("Ortho (test)");
    apply.clip.choice.urlTemplate = kFakeTemplate;
    // The same CRS as the layer of addMercatorData, so the clip area needs no reprojection and its
    // corners can be compared exactly.
    apply.clip.choice.crs = QStringLiteral("EPSG:3857");
    apply.clip.choice.attribution = QStringLiteral("Test tiles");
    apply.clip.choice.maxZoom = 16;
    return apply;
}

// Follows one clip from the download to its three products: the exported GeoTIFF, the cached PNG
// with its world file, and the new scene layer. A second run in the same window then shows what
// remains without storage permission.
TEST(EarthImageryRun, ClipWritesGeoTiffCacheAndLayer)
{
    test::ScopedHome home;
    ensure_gdal_registered();
    test::FakeTileServer server;
    // One flat colour for every tile, so any pixel of the result has a known value whatever zoom
    // or tiles the run chooses.
    server.respond = [](const QByteArray&, int) { return test::FakeResponse(200, test::pngTile(QColor(200, 100, 50))); };
    test::LocalTileManager manager(server.port());
    TempDir dir;
    LoggedWindow l;
    l.window.projectFolderPath = q(dir / "project");
    addMercatorData(l.window);

    EarthImageryApply apply = customApply(true);
    apply.clip.choice.storageAllowed = true;
    apply.clip.drape = true;
    apply.clip.exportGeoTiff = true;
    // Neither the out folder nor an extension exists yet: the run has to create the folder and add
    // .tif, as the path checked below shows.
    apply.clip.geoTiffPath = q(dir / "out" / "clip");
    tarvikApplyEarthImagery(l.window, apply, &manager);

    const fs::path tif = dir / "out" / "clip.tif";
    // The window's log is printed on failure, since the reason for a missing file would be
    // reported there.
    ASSERT_TRUE(fs::exists(tif)) << l.log.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(l.logged(QStringLiteral("Earth imagery clipped GeoTIFF saved: ") + q(tif)));
    // Only the head of the line is compared because the zoom is worked out by the run from the
    // size of the area.
    EXPECT_FALSE(l.firstStartingWith(QStringLiteral("Earth imagery added | provider=Custom XYZ tiles | zoom=")).isEmpty());
    EXPECT_TRUE(l.firstStartingWith(QStringLiteral("Earth imagery added")).endsWith(QLatin1String("| attribution=Test tiles")));
    EXPECT_FALSE(manager.requested.isEmpty());

    GDALDatasetH ds = GDALOpen(tif.c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    // Three bands are red, green and blue without an alpha band, and the block structure metadata
    // below must name DEFLATE, which loses nothing.
    EXPECT_EQ(GDALGetRasterCount(ds), 3);
    EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(ds, 1)), GDT_Byte);
    EXPECT_STREQ(GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
    OGRSpatialReference srs(GDALGetProjectionRef(ds));
    EXPECT_STREQ(srs.GetAuthorityCode(nullptr), "3857");
    double gt[6];
    GDALGetGeoTransform(ds, gt);
    // Elements 0 and 3 of a GDAL geotransform are the west and north edges of the image. They must
    // equal the data's minX and maxY exactly: the clip is cut to the extent and not left at the
    // borders of the tiles.
    EXPECT_DOUBLE_EQ(gt[0], 1000000.0);
    EXPECT_DOUBLE_EQ(gt[3], 5000300.0);
    int red = 0;
    // Reads one pixel of band 1 and lets GDAL widen the byte to an int. The red of the served
    // colour comes back as exactly 200 because PNG and DEFLATE are both lossless.
    GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, 1, 1, &red, 1, 1, GDT_Int32, 0, 0);
    EXPECT_EQ(red, 200);
    GDALClose(ds);

    // The file name is the cleaned layer name: Ortho (test) becomes Ortho_test_, while the layer
    // itself keeps the name as typed.
    const fs::path png = dir / "project" / "State" / "EarthImagery" / "Ortho_test_.png";
    ASSERT_TRUE(fs::exists(png));
    // A world file has six lines: the x size of a pixel, two rotation terms, the y size, and the
    // centre of the upper left pixel. Twelve decimals in each keep the position from drifting when
    // the cache is read again.
    QFile world(q(dir / "project" / "State" / "EarthImagery" / "Ortho_test_.pgw"));
    ASSERT_TRUE(world.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLatin1(world.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 6);
    for (const QString& line : lines)
        EXPECT_EQ(line.section(QLatin1Char('.'), 1).size(), 12) << line.toStdString();

    ASSERT_EQ(l.window.sceneModel->rasters.size(), 2u);
    const RasterLayerRecord& layer = l.window.sceneModel->rasters.back();
    EXPECT_EQ(layer.name, QStringLiteral("Ortho (test)"));
    // The layer points at the cached PNG and not at the exported GeoTIFF, so the user's copy can
    // be moved without touching the project.
    EXPECT_EQ(layer.path, q(png));
    EXPECT_EQ(layer.role, QStringLiteral("Earth Imagery"));
    EXPECT_EQ(layer.bands, 3);
    EXPECT_EQ(layer.palette, -1);
    EXPECT_TRUE(layer.earthImagery && layer.drape && layer.visible3d);
    EXPECT_DOUBLE_EQ(layer.offset, 0.03);
    EXPECT_EQ(layer.crs, QStringLiteral("EPSG:3857"));
    EXPECT_FALSE(layer.image.isNull());

    // Without storage permission: no cache, no cache line, a session-only layer.
    apply.clip.exportGeoTiff = false;
    // Export is switched off first because the export check refuses a GeoTIFF without storage
    // permission, and the run would then add no layer at all. The new name makes the cache check
    // below independent of the file left by the first run.
    apply.clip.choice.storageAllowed = false;
    apply.clip.choice.layerName = QStringLiteral("second");
    tarvikApplyEarthImagery(l.window, apply, &manager);
    ASSERT_EQ(l.window.sceneModel->rasters.size(), 3u);
    EXPECT_TRUE(l.window.sceneModel->rasters.back().path.isEmpty());
    EXPECT_FALSE(fs::exists(dir / "project" / "State" / "EarthImagery" / "second.png"));
    EXPECT_TRUE(l.firstStartingWith(QStringLiteral("Earth imagery cache")).isEmpty());
}

// The tiles arrive, but the product the user asked for cannot be written. The run must then stop
// with a message before it adds a layer or reports success.
TEST(EarthImageryRun, GeoTiffThatCannotBeCreatedAddsNoLayer)
{
    test::ScopedHome home;
    ensure_gdal_registered();
    test::FakeTileServer server;
    server.respond = [](const QByteArray&, int) { return test::FakeResponse(200, test::pngTile(QColor(1, 2, 3))); };
    test::LocalTileManager manager(server.port());
    TempDir dir;
    { QFile blocker(q(dir / "file")); ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); }
    LoggedWindow l;
    addMercatorData(l.window);
    EarthImageryApply apply = customApply(true);
    apply.clip.choice.storageAllowed = true;
    apply.clip.exportGeoTiff = true;
    // A plain file in place of a folder fails for every user. A folder without write permission
    // would still be writable for root, and the case would then not fail.
    apply.clip.geoTiffPath = q(dir / "file" / "clip.tif"); // below a plain file
    ModalAnswerer answer;
    // Progress dialogs are passed over and do not count as seen, so the single box recorded below
    // is the failure message.
    answer.ignoreProgressDialogs().pressButton(QMessageBox::Ok);
    tarvikApplyEarthImagery(l.window, apply, &manager);
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].text,
              QStringLiteral("The clipped image was downloaded, but a GeoTIFF could not be created."));
    EXPECT_EQ(l.window.sceneModel->rasters.size(), 1u);
    // The saved line and the added line both begin with these words, so one check shows that
    // neither was written.
    EXPECT_TRUE(l.firstStartingWith(QStringLiteral("Earth imagery")).isEmpty());
}

// The Cancel button and the Escape key both stop the download: nothing is
// added and nothing is stored.
TEST(EarthImageryRun, CancelInTheProgressDialogStopsTheDownload)
{
    // Each way of cancelling gets its own server, folder and window, so nothing left by the first
    // pass can affect the second.
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Cancel button");
        test::ScopedHome home;
        test::FakeTileServer server;
        // The tiles are held far longer than the dialog takes to show, so
        // however busy the machine, only the Cancel can end the download.
        server.respond = [](const QByteArray&, int) {
            return test::FakeResponse(200, test::pngTile(QColor(1, 2, 3)), {}, 30000);
        };
        test::LocalTileManager manager(server.port());
        TempDir dir;
        LoggedWindow l;
        l.window.projectFolderPath = q(dir / "project");
        addMercatorData(l.window);
        EarthImageryApply apply = customApply(true);
        // Storage is permitted here, so the missing cache folder at the end comes from the cancel
        // and not from a lack of permission.
        apply.clip.choice.storageAllowed = true;
        ModalAnswerer answer;
        // Handlers answer the modal windows in the order they open: this one takes the progress
        // dialog, and the button press queued after it takes the message box. A failed ASSERT in
        // here leaves only the handler, not the whole test.
        answer.then([escape](QWidget& progress) { // in "Downloading Earth imagery…"
            const auto buttons = progress.findChildren<QPushButton*>();
            ASSERT_EQ(buttons.size(), 1);
            EXPECT_EQ(buttons[0]->text(), QStringLiteral("Cancel"));
            if (escape)
                QTest::keyClick(&progress, Qt::Key_Escape);
            else
                buttons[0]->click();
        });
        answer.pressButton(QMessageBox::Ok);
        tarvikApplyEarthImagery(l.window, apply, &manager);
        // The two windows are the progress dialog and then one box saying the download was
        // cancelled. A third would mean that the cancel was also reported as an error.
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_EQ(answer.seen()[0].className, QStringLiteral("QProgressDialog"));
        EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Earth Imagery"));
        EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Imagery download cancelled."));
        EXPECT_EQ(l.window.sceneModel->rasters.size(), 1u);
        EXPECT_FALSE(fs::exists(dir / "project" / "State" / "EarthImagery"));
    }
}

// A local file takes a path of its own through the run: no tiles, no clip and no export. The
// choice still supplies the attribution and the permissions stored with the layer.
TEST(EarthImageryRun, LocalRasterBecomesImageryLayer)
{
    test::ScopedHome home;
    ensure_gdal_registered();
    TempDir dir;
    const fs::path ortho = dir / "ortho.tif";
    {
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), ortho.c_str(), 8, 8, 3, GDT_Byte, nullptr);
        ASSERT_NE(ds, nullptr);
        // Pixels of 1 m with the upper left corner at 500000, 4100008. The negative last term
        // makes the rows run south, so the 8 rows end at 4100000.
        double gt[6] = {500000.0, 1.0, 0.0, 4100008.0, 0.0, -1.0};
        GDALSetGeoTransform(ds, gt);
        OGRSpatialReference srs;
        srs.importFromEPSG(32617);
        char* wkt = nullptr;
        // GDAL allocates the text and the caller must release it with CPLFree, not with free or
        // delete.
        srs.exportToWkt(&wkt);
        GDALSetProjection(ds, wkt);
        CPLFree(wkt);
        // Closing writes the file out. It has to happen before the run opens the same path, or the
        // run could find an incomplete raster.
        GDALClose(ds);
    }
    LoggedWindow l;
    EarthImageryApply apply;
    apply.clipMode = true; // mode and export do not apply to a local raster
    apply.clip.exportGeoTiff = true;
    apply.clip.geoTiffPath = q(dir / "never.tif");
    apply.clip.choice.provider = 5;
    apply.clip.choice.storageAllowed = true;
    // The outer spaces are typed on purpose: the layer must hold the trimmed text.
    apply.clip.choice.attribution = QStringLiteral(" County ortho ");
    apply.clip.choice.reproductionAllowed = true;
    apply.localRaster = q(ortho);
    // No tile manager is passed, since this path downloads nothing.
    tarvikApplyEarthImagery(l.window, apply, nullptr);
    ASSERT_EQ(l.window.sceneModel->rasters.size(), 1u);
    const RasterLayerRecord& layer = l.window.sceneModel->rasters.back();
    // No layer name was chosen, so the run supplies this one.
    EXPECT_EQ(layer.name, QStringLiteral("Local Orthophoto"));
    EXPECT_TRUE(layer.earthImagery);
    EXPECT_EQ(layer.imageryProvider, QStringLiteral("Local raster"));
    EXPECT_EQ(layer.imageryAttribution, QStringLiteral("County ortho"));
    // The reproduction permission becomes the layer's report flag and the storage permission its
    // offline flag.
    EXPECT_TRUE(layer.imageryReportAllowed && layer.imageryOfflineAllowed);
    EXPECT_EQ(layer.palette, -1);
    EXPECT_FALSE(fs::exists(dir / "never.tif"));
}

// Each row breaks one rule and expects one message box and an unchanged scene. All five refusals
// come before the first request, so no server is needed.
TEST(EarthImageryRun, RefusalsAddNothing)
{
    test::ScopedHome home;
    struct Case {
        const char* url;
        bool clip;
        bool data;
        bool exportGeoTiff;
        const char* message;
    };
    // The third template lacks {x}. The fourth uses {-y}, which is accepted as a placeholder, so
    // that row gets past the URL check and is refused only for want of an area. The last row asks
    // for an export in dynamic mode, where there is no clipped image to write.
    const Case cases[] = {
        {"http://tiles.example.test/{z}/{x}/{y}.png", true, true, false, "Earth imagery connections must use HTTPS."},
        {"https://192.168.1.5/{z}/{x}/{y}.png", true, true, false,
         "Local and private-network imagery endpoints are blocked."},
        {"https://tiles.example.test/{z}/{y}.png", true, true, false,
         "XYZ/TMS URLs must contain {z}, {x}, and {y} (or {-y})."},
        {"https://tiles.example.test/{z}/{x}/{-y}.png", true, false, false,
         "Clipped imagery needs an area: load data or zoom the map to a place first, or choose the dynamic basemap."},
        {"https://tiles.example.test/{z}/{x}/{y}.png", false, true, true,
         "GeoTIFF export applies to ‘Clip to current project extent’. Choose that imagery mode, then add the imagery "
         "again."},
    };
    for (const Case& c : cases) {
        LoggedWindow l;
        if (c.data)
            addMercatorData(l.window);
        // Taken after the optional data layer, so the comparison holds for rows with data (1) and
        // without (0).
        const std::size_t before = l.window.sceneModel->rasters.size();
        EarthImageryApply apply = customApply(c.clip);
        apply.clip.choice.urlTemplate = QString::fromLatin1(c.url);
        apply.clip.choice.storageAllowed = true;
        apply.clip.exportGeoTiff = c.exportGeoTiff;
        apply.clip.geoTiffPath = QStringLiteral("/nonexistent/x.tif");
        ModalAnswerer answer;
        answer.ignoreProgressDialogs().pressButton(QMessageBox::Ok);
        tarvikApplyEarthImagery(l.window, apply, nullptr);
        ASSERT_EQ(answer.seen().size(), 1u) << c.url;
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Earth Imagery"));
        // Some messages contain curly quotes, so they are decoded as UTF-8; as Latin-1 they would
        // never match.
        EXPECT_EQ(answer.seen()[0].text, QString::fromUtf8(c.message));
        EXPECT_EQ(l.window.sceneModel->rasters.size(), before);
    }
}

// "Current map view" clips to what the map shows, not to the data extent.
TEST(EarthImageryRun, CurrentMapViewIsTheClipArea)
{
    test::ScopedHome home;
    ensure_gdal_registered();
    test::FakeTileServer server;
    server.respond = [](const QByteArray&, int) { return test::FakeResponse(200, test::pngTile(QColor(10, 20, 30))); };
    test::LocalTileManager manager(server.port());
    TempDir dir;
    LoggedWindow l;
    addMercatorData(l.window);
    ASSERT_NE(l.window.mapCanvas, nullptr);
    l.window.mapCanvas->resize(400, 300);
    // The 100 x 75 m area has the same 4:3 shape as the 400 x 300 canvas. What the canvas really
    // shows is still read back from it, because the clip must match the view and not the extent
    // requested.
    l.window.mapCanvas->zoomToExtent(1000100.0, 5000100.0, 1000200.0, 5000175.0);
    const std::array<double, 4> view = l.window.mapCanvas->visibleMapExtent();
    // Guards the test itself: if the view were about as wide as the data, a clip to the wrong area
    // could not be told from the right one.
    ASSERT_LT(view[2] - view[0], 400.0); // a part of the 500 m wide data

    EarthImageryApply apply = customApply(true);
    apply.useMapView = true;
    apply.clip.choice.storageAllowed = true;
    apply.clip.exportGeoTiff = true;
    apply.clip.geoTiffPath = q(dir / "view.tif");
    ModalAnswerer answer(3000);
    answer.ignoreProgressDialogs();
    tarvikApplyEarthImagery(l.window, apply, &manager);
    // Any box recorded here is a refusal or an error, and its text is reported so that the failure
    // explains itself.
    for (const auto& seen : answer.seen())
        ADD_FAILURE() << "unexpected box: " << seen.title.toStdString() << ": " << seen.text.toStdString();
    GDALDatasetH ds = GDALOpen((dir / "view.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr) << l.log.join(QLatin1Char('\n')).toStdString();
    double gt[6];
    GDALGetGeoTransform(ds, gt);
    EXPECT_NEAR(gt[0], view[0], 1e-6);
    EXPECT_NEAR(gt[3], view[3], 1e-6);
    // The image has a whole number of pixels, so its east and south edges may miss the view by up
    // to one pixel, while the west and north edges are exact. The y step is negative, hence the
    // absolute value.
    EXPECT_NEAR(gt[0] + gt[1] * GDALGetRasterXSize(ds), view[2], std::abs(gt[1]));
    EXPECT_NEAR(gt[3] + gt[5] * GDALGetRasterYSize(ds), view[1], std::abs(gt[5]));
    GDALClose(ds);
}

// Checks the drawn result: tiles requested by the separate window must end up as pixels on its
// surface, while the 2D map stays without a basemap.
TEST(EarthImageryRun, DynamicBasemapInItsOwnWindowDrawsTheSourceTiles)
{
    test::ScopedHome home;
    test::FakeTileServer server;
    server.respond = [](const QByteArray&, int) { return test::FakeResponse(200, test::pngTile(QColor(0, 200, 0))); };
    LoggedWindow l;
    addMercatorData(l.window);
    EarthImageryApply apply = customApply(false);
    apply.separateWindow = true;
    tarvikApplyEarthImagery(l.window, apply, nullptr);
    EXPECT_TRUE(l.logged(QStringLiteral("Dynamic global basemap opened in separate window | provider=Custom XYZ tiles | "
                                        "persistent cache=off")));
    // The view has no meta-object of its own, so it is found by its C++ type.
    std::vector<DynamicBasemapView*> views;
    for (QWidget* child : l.window.findChildren<QWidget*>())
        if (auto* found = dynamic_cast<DynamicBasemapView*>(child))
            views.push_back(found);
    ASSERT_EQ(views.size(), 1u);
    DynamicBasemapView* view = views.front();
    EXPECT_TRUE(view->isWindow());
    EXPECT_FALSE(l.window.mapCanvas && l.window.mapCanvas->liveBasemapEnabled);
    // Point the view at the fake server before its first paint asks for tiles.
    auto* manager = new test::LocalTileManager(server.port());
    // The run was given no manager, so the view would otherwise ask the network itself. The swap
    // has to come before the grab below, which triggers the first requests.
    view->setNetworkManager(manager);
    view->showProject();
    view->grab(); // the first paint asks for the tiles in sight
    // Both conditions are needed: an empty pending list alone would also be true if every request
    // had failed, and a filled cache alone would be true while tiles are still on their way.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return view->tileCache.size() > 0 && view->pendingTiles.isEmpty(); }, 10000));
    ASSERT_FALSE(manager->requested.isEmpty());
    // The manager records the address as the view asked for it, so the host is that of the
    // template although the reply came from the local server.
    EXPECT_EQ(manager->requested.front().host(), QStringLiteral("tiles.example.test"));
    const QImage shot = view->grab().toImage();
    // Tiles fill the view; the project outline and the buttons are drawn over them.
    int green = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            green += QColor(shot.pixel(x, y)) == QColor(0, 200, 0);
    // Half of the pixels is a loose limit on purpose, since the outline and buttons cover part of
    // the view in other colours and only exact matches are counted.
    EXPECT_GT(green, shot.width() * shot.height() / 2);
    view->close();
}

// With no data there is no extent or project CRS to place the map by. A dynamic basemap must still
// switch on, where a clip would be refused for want of an area.
TEST(EarthImageryRun, DynamicBasemapOnEmptyProjectUsesStartView)
{
    test::ScopedHome home;
    test::FakeTileServer server;
    server.respond = [](const QByteArray&, int) { return test::FakeResponse(200, test::pngTile(QColor(10, 20, 30))); };
    LoggedWindow l;
    ASSERT_NE(l.window.mapCanvas, nullptr);
    // Set before the run, because switching the basemap on may already make the canvas ask for
    // tiles. The canvas is given as the parent and so deletes the manager.
    l.window.mapCanvas->networkManager = new test::LocalTileManager(server.port(), l.window.mapCanvas);
    EarthImageryApply apply = customApply(false);
    apply.clip.choice.maxZoom = 18;
    tarvikApplyEarthImagery(l.window, apply, nullptr);
    EXPECT_TRUE(l.window.mapCanvas->liveBasemapEnabled);
    EXPECT_EQ(l.window.mapCanvas->liveSource.urlTemplate, kFakeTemplate);
    // Records that the project CRS is still open while the basemap is shown, since no layer has
    // settled it yet.
    EXPECT_TRUE(l.window.basemapPendingProjectCrs);
    EXPECT_TRUE(l.logged(QStringLiteral("Dynamic basemap added behind 2D project layers | provider=Custom XYZ tiles | "
                                        "maximum_zoom=18 | persistent cache=off")));
    // The live basemap belongs to the canvas and is not a raster layer, so the scene stays empty.
    EXPECT_TRUE(l.window.sceneModel->rasters.empty());
}

// "Separate global window": the basemap window opens over the project's
// extent, fetches what it shows and goes away when closed.
TEST(EarthImageryRun, SeparateWindowBrowsesTheTilesAroundTheProject)
{
    test::ScopedHome home;
    test::FakeTileServer server;
    server.respond = [](const QByteArray&, int) { return test::FakeResponse(200, test::pngTile(QColor(10, 20, 30))); };
    LoggedWindow l;
    addMercatorData(l.window);
    EarthImageryApply apply = customApply(false);
    apply.separateWindow = true;
    tarvikApplyEarthImagery(l.window, apply, nullptr);

    // The view declares no meta-object of its own, so it is told apart by its type.
    QList<DynamicBasemapView*> views;
    for (QWidget* child : l.window.findChildren<QWidget*>())
        if (auto* found = dynamic_cast<DynamicBasemapView*>(child))
            views.append(found);
    ASSERT_EQ(views.size(), 1);
    // A QPointer turns null when its object is deleted, which lets the end of the test see that
    // closing the window really destroyed it.
    QPointer<DynamicBasemapView> view = views.front();
    // Before the first paint asks for tiles, they come from the local server.
    auto* manager = new test::LocalTileManager(server.port());
    view->setNetworkManager(manager);
    EXPECT_TRUE(view->isWindow());
    EXPECT_TRUE(view->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_TRUE(view->isVisible());
    EXPECT_TRUE(view->windowTitle().startsWith(QStringLiteral("Dynamic Global Basemap")));
    // The project's extent is outlined and framed.
    EXPECT_GT(view->projectRect.width(), 0.0);
    EXPECT_GT(view->projectRect.height(), 0.0);
    // A zoom above 1 shows that the view was framed on the 500 x 300 m project and did not stay at
    // the scale of the whole world.
    EXPECT_GT(view->zoom, 1);
    EXPECT_TRUE(l.logged(QStringLiteral("Dynamic global basemap opened in separate window | provider=Custom XYZ tiles | "
                                        "persistent cache=off")));
    // The 2D map keeps its layers: no live basemap there.
    EXPECT_FALSE(l.window.mapCanvas->liveBasemapEnabled);

    view->grab(); // the first paint asks for the tiles in sight
    // The pointer is tested first because events run between the calls, and the window deletes
    // itself if something closes it meanwhile.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return view && view->tileCache.size() > 0 && view->pendingTiles.isEmpty(); }, 5000));
    for (const QUrl& url : manager->requested)
        EXPECT_EQ(url.host(), QStringLiteral("tiles.example.test"));
    // The tiles fill the view; the outline and the buttons are drawn over them.
    const QImage shot = view->grab().toImage();
    int tiled = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            tiled += QColor(shot.pixel(x, y)) == QColor(10, 20, 30);
    EXPECT_GT(tiled, shot.width() * shot.height() / 2);
    view->close();
    // Deletion on close is deferred to the event loop, so the pointer does not turn null until
    // events have been processed.
    ASSERT_TRUE(test::processEventsUntil([&] { return view.isNull(); }, 2000));
}

// The token's line edit: the one that hides what is typed.
QLineEdit* tokenField(QWidget& dialog)
{
    // The field is recognised by its echo mode, so the lookup does not depend on an object name.
    // Callers must allow for null when no such field exists.
    for (QLineEdit* edit : dialog.findChildren<QLineEdit*>())
        if (edit->echoMode() == QLineEdit::Password)
            return edit;
    return nullptr;
}

// Clicks "Remove saved token" once the current handler has returned.
void clickRemoveToken(QWidget& dialog)
{
    // The click opens a message box that blocks until it is answered. Clicked directly, it would
    // hold up the handler that is still running, whereas a zero timer lets that handler return
    // first and leaves the box to the next one. The button is the timer's context, so nothing
    // fires if the dialog has gone.
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Remove saved token"))
            QTimer::singleShot(0, button, &QPushButton::click);
}

// Changes provider and mode inside the open dialog and checks which boxes follow. Storage is
// offered only in clip mode and only where the provider allows it, and draping only in clip mode.
TEST(EarthImageryDialog, ProviderAndModeRules)
{
    test::ScopedHome home;
    LoggedWindow l;
    // Set by the handler, since without it the test would pass even if the command never opened
    // the dialog.
    bool inspected = false;
    ModalAnswerer answer;
    answer.then([&](QWidget& widget) {
        inspected = true;
        EXPECT_EQ(widget.windowTitle(), QStringLiteral("Earth Imagery"));
        auto* provider = widget.findChild<QComboBox*>(QStringLiteral("EarthImageryProvider"));
        auto* mode = widget.findChild<QComboBox*>(QStringLiteral("EarthImageryMode"));
        QCheckBox* storage = nullptr;
        QCheckBox* drape = nullptr;
        for (QCheckBox* box : widget.findChildren<QCheckBox*>()) {
            if (box->text() == QStringLiteral("Provider permits persistent/offline storage"))
                storage = box;
            if (box->text() == QStringLiteral("Drape over DTM in 3D"))
                drape = box;
        }
        // The dialog is modal, so it must be rejected before returning. Otherwise the command
        // below would keep waiting for it.
        if (!provider || !mode || !storage || !drape) {
            ADD_FAILURE() << "dialog controls missing";
            static_cast<QDialog&>(widget).reject();
            return;
        }
        for (const std::string& fault : test::layoutFaults(static_cast<QDialog&>(widget), true))
            ADD_FAILURE() << fault;
        EXPECT_EQ(provider->currentIndex(), 0);
        EXPECT_FALSE(storage->isEnabled());
        EXPECT_FALSE(drape->isEnabled());
        mode->setCurrentIndex(1);
        EXPECT_TRUE(storage->isEnabled());
        EXPECT_TRUE(drape->isEnabled());
        // Both boxes are ticked first, so that the later checks show them being cleared and not
        // merely disabled.
        storage->setChecked(true);
        drape->setChecked(true);
        provider->setCurrentIndex(1); // Mapbox: no offline storage
        EXPECT_FALSE(storage->isEnabled());
        EXPECT_FALSE(storage->isChecked());
        // Provider 4 offers storage again, which shows that the block came from the provider and
        // not from the mode.
        provider->setCurrentIndex(4);
        EXPECT_TRUE(storage->isEnabled());
        mode->setCurrentIndex(0); // leaving Clip unticks the drape
        EXPECT_FALSE(drape->isChecked());
        EXPECT_FALSE(storage->isEnabled());
        static_cast<QDialog&>(widget).reject();
    });
    // The Quick Access toolbar's entry reaches the dialog through the command.
    tarvikInstallEarthImageryDialog(l.window);
    // Returns only once the dialog has closed, so the results of the handler can be read directly
    // afterwards.
    l.window.runWindowCommand(QStringLiteral("showEarthImageryDialog"), QStringLiteral("Earth Imagery"));
    EXPECT_TRUE(inspected);
    EXPECT_TRUE(l.window.sceneModel->rasters.empty());
}


// The Mapbox token is kept only when "Remember" is ticked, in a file only the
// user can read, and "Remove saved token" deletes it.
TEST(EarthImageryDialog, TokenIsRememberedAndRemovedThroughTheDialog)
{
    // Lives through both blocks below, so that the second window finds what the first one stored,
    // as after a restart of the program.
    test::ScopedHome home;
    const QString token = QStringLiteral("pk.eyJ1IjoidGVzdCJ9.abcdefghijklmnop");
    const auto rememberBox = [](QWidget& dialog) -> QCheckBox* {
        for (QCheckBox* box : dialog.findChildren<QCheckBox*>())
            if (box->text() == QStringLiteral("Remember Mapbox token securely for this user"))
                return box;
        return nullptr;
    };
    {
        // Clip mode on an empty project: the token is stored on OK, then the
        // run refuses for want of an area, before any tile is asked for.
        LoggedWindow l;
        tarvikInstallEarthImageryDialog(l.window);
        ModalAnswerer answer;
        answer
            .then([&](QWidget& dialog) {
                dialog.findChild<QComboBox*>(QStringLiteral("EarthImageryProvider"))->setCurrentIndex(1);
                dialog.findChild<QComboBox*>(QStringLiteral("EarthImageryMode"))->setCurrentIndex(1);
                ASSERT_NE(tokenField(dialog), nullptr);
                ASSERT_NE(rememberBox(dialog), nullptr);
                tokenField(dialog)->setText(token);
                rememberBox(dialog)->setChecked(true);
                ModalAnswerer::press(dialog, QDialogButtonBox::Ok);
            })
            .pressButton(QMessageBox::Ok);
        l.window.runWindowCommand(QStringLiteral("showEarthImageryDialog"), QStringLiteral("Earth Imagery"));
        // The first window is the dialog and the second the refusal. The token must already be
        // stored by then, so saving it does not depend on the success of the run.
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_TRUE(answer.seen()[1].text.startsWith(QStringLiteral("Clipped imagery needs an area")));
    }
    EXPECT_EQ(tarvikReadMapboxToken(), token);
    const fs::path stored = home.app_data() / "Secrets" / "mapbox-public-token";
    ASSERT_TRUE(fs::exists(stored));
    // The mask drops special bits such as setuid. What remains must be exactly read and write for
    // the owner, with nothing for the group or others.
    EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    {
        LoggedWindow l;
        tarvikInstallEarthImageryDialog(l.window);
        QString shownToken;
        bool rememberShown = false;
        // Lets the second handler reach the dialog again, and becomes null should the dialog be
        // destroyed before that.
        QPointer<QWidget> main;
        ModalAnswerer answer;
        answer
            .then([&](QWidget& dialog) {
                main = &dialog;
                shownToken = tokenField(dialog)->text();
                rememberShown = rememberBox(dialog)->isChecked();
                clickRemoveToken(dialog);
            })
            .then([&](QWidget& box) {
                ModalAnswerer::press(box, QDialogButtonBox::Ok);
                // The dialog is inspected by a timer, after the message box has closed and the
                // code behind the remove button has finished. It is then rejected, so an OK cannot
                // store the token again.
                QTimer::singleShot(0, main, [&] {
                    EXPECT_TRUE(tokenField(*main)->text().isEmpty());
                    EXPECT_FALSE(rememberBox(*main)->isChecked());
                    static_cast<QDialog&>(*main).reject();
                });
            });
        l.window.runWindowCommand(QStringLiteral("showEarthImageryDialog"), QStringLiteral("Earth Imagery"));
        // The values were copied while the dialog was open, because its widgets may no longer
        // exist after the command returns.
        EXPECT_EQ(shownToken, token);
        EXPECT_TRUE(rememberShown);
        ASSERT_EQ(answer.seen().size(), 2u);
        EXPECT_EQ(answer.seen()[1].text,
                  QStringLiteral("The saved Mapbox token was removed from this user's secret store."));
    }
    EXPECT_TRUE(tarvikReadMapboxToken().isEmpty());
    // The file itself must go; an emptied file would also read back as no token.
    EXPECT_FALSE(fs::exists(stored));
}

// "Common CRS" fills the project CRS (its first entry leaves it alone), the
// dynamic placement follows the mode, and removing the token works also when
// none was stored.
TEST(EarthImageryDialog, CommonCrsPlacementAndRemovingATokenThatWasNeverStored)
{
    test::ScopedHome home;
    // The condition the test rests on: a token left in the store would turn this into the case of
    // removing a saved one.
    ASSERT_TRUE(tarvikReadMapboxToken().isEmpty());
    LoggedWindow l;
    QPointer<QWidget> main;
    QStringList crsTexts;
    QList<bool> placementEnabled;
    QString tokenAfter;
    ModalAnswerer answer;
    answer
        .then([&](QWidget& dialog) {
            main = &dialog;
            QComboBox* common = nullptr;
            QComboBox* placement = nullptr;
            // These two boxes are found by their first entry and the CRS field by its placeholder
            // text, so a change of wording in the dialog needs the same change here.
            for (QComboBox* combo : dialog.findChildren<QComboBox*>()) {
                if (combo->count() > 0 && combo->itemText(0) == QStringLiteral("Choose a common CRS…"))
                    common = combo;
                if (combo->count() > 0 && combo->itemText(0) == QStringLiteral("2D scene — behind project layers"))
                    placement = combo;
            }
            QLineEdit* crs = nullptr;
            for (QLineEdit* edit : dialog.findChildren<QLineEdit*>())
                if (edit->placeholderText() == QStringLiteral("Required, for example EPSG:31982"))
                    crs = edit;
            auto* mode = dialog.findChild<QComboBox*>(QStringLiteral("EarthImageryMode"));
            if (!common || !placement || !crs || !mode) {
                ADD_FAILURE() << "dialog controls missing";
                static_cast<QDialog&>(dialog).reject();
                return;
            }
            // The order matters. Entry 1 fills in EPSG:31982, and entry 0, the prompt, must then
            // leave it standing, which shows as the same text twice. Entries 5 and 4 replace it
            // with EPSG:4326 and EPSG:32723.
            for (int index : {1, 0, 5, 4}) {
                common->setCurrentIndex(index);
                crsTexts.append(crs->text());
            }
            // Read in dynamic, clip and again dynamic mode, which gives true, false, true. A
            // clipped image becomes an ordinary layer, so the placement of the live map has no
            // meaning for it.
            placementEnabled.append(placement->isEnabled());
            mode->setCurrentIndex(1);
            placementEnabled.append(placement->isEnabled());
            mode->setCurrentIndex(0);
            placementEnabled.append(placement->isEnabled());

            dialog.findChild<QComboBox*>(QStringLiteral("EarthImageryProvider"))->setCurrentIndex(1);
            // Typed but never accepted with OK, so the text exists only in the field and the store
            // stays empty.
            if (QLineEdit* token = tokenField(dialog))
                token->setText(QStringLiteral("pk.typed-but-never-saved"));
            clickRemoveToken(dialog);
        })
        .then([&](QWidget& box) {
            ModalAnswerer::press(box, QDialogButtonBox::Ok);
            // The token is read only after the box has closed and the remove action has run to its
            // end, and the dialog is then rejected so that the command can return.
            QTimer::singleShot(0, main, [&] {
                if (QLineEdit* token = tokenField(*main))
                    tokenAfter = token->text();
                static_cast<QDialog&>(*main).reject();
            });
        });
    tarvikInstallEarthImageryDialog(l.window);
    l.window.runWindowCommand(QStringLiteral("showEarthImageryDialog"), QStringLiteral("Earth Imagery"));
    EXPECT_EQ(crsTexts, (QStringList{QStringLiteral("EPSG:31982"), QStringLiteral("EPSG:31982"),
                                     QStringLiteral("EPSG:4326"), QStringLiteral("EPSG:32723")}));
    EXPECT_EQ(placementEnabled, (QList<bool>{true, false, true}));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Mapbox token"));
    // Removing a token that was never stored is no error, so the same kind of notice appears and
    // not a warning.
    EXPECT_EQ(answer.seen()[1].icon, QMessageBox::Information);
    EXPECT_TRUE(tokenAfter.isEmpty());
    EXPECT_TRUE(tarvikReadMapboxToken().isEmpty());
}

} // namespace
} // namespace tarvik
