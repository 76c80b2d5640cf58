// Web map tiles and Earth imagery: the address rules, the tile arithmetic,
// the attribution, the map-service token in its private file, and downloads
// from a fake tile server on 127.0.0.1 that each test starts.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTest>

#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "runtime/secret_file.h"
#include "support/test_support.h"
#include "views/fake_tile_server.h"
#include "views/web_tiles.h"

#include <QNetworkReply>

namespace tarvik {
namespace {

// Each case pairs a template with the exact message expected for it, and an empty message stands
// for an accepted template. One field therefore gives both the expected return value and the
// expected text.
TEST(WebTileAddresses, TemplateRules)
{
    // These texts are compared word for word with what the validator reports, so a change of
    // wording there must be repeated here.
    const QString https = QStringLiteral("Earth imagery connections must use HTTPS.");
    const QString local = QStringLiteral("Local and private-network imagery endpoints are blocked.");
    const QString holes = QStringLiteral("XYZ/TMS URLs must contain {z}, {x}, and {y} (or {-y}).");
    const QString invalid = QStringLiteral("Enter a valid tile-service URL.");
    struct Case { const char* url; QString error; };
    const Case cases[] = {
        {"https://tiles.example.com/{z}/{x}/{y}.png", {}},
        {"HTTPS://tiles.example.com/{z}/{x}/{-y}.jpg?access_token=pk.abc", {}},
        {"https://172.32.0.1/{z}/{x}/{y}.png", {}},
        {"https://172.15.255.1/{z}/{x}/{y}.png", {}},
        {"http://tiles.example.com/{z}/{x}/{y}.png", https},
        {"ftp://tiles.example.com/{z}/{x}/{y}.png", https},
        {"https://192.168.1.5/{z}/{x}/{y}.png", local},
        {"https://10.1.2.3/{z}/{x}/{y}.png", local},
        {"https://172.20.0.1/{z}/{x}/{y}.png", local},
        {"https://169.254.1.1/{z}/{x}/{y}.png", local},
        {"https://127.0.0.1/{z}/{x}/{y}.png", local},
        {"https://127.8.9.10:8443/{z}/{x}/{y}.png", local},
        {"https://localhost/{z}/{x}/{y}.png", local},
        {"https://LOCALHOST./{z}/{x}/{y}.png", local},
        {"https://tiles.local/{z}/{x}/{y}.png", local},
        {"https://[::1]/{z}/{x}/{y}.png", local},
        {"https://[::ffff:10.0.0.1]/{z}/{x}/{y}.png", local},
        {"https://[fe80::1]/{z}/{x}/{y}.png", local},
        {"https://tiles.example.com/{z}/{y}.png", holes},
        {"https://tiles.example.com/{x}/{y}.png", holes},
        {"https://tiles.example.com/{z}/{x}.png", holes},
        {"https://tiles.example.com/{Z}/{X}/{Y}.png", holes},
        {"", invalid},
        {"tiles/{z}/{x}/{y}", invalid},
    };
    for (const Case& c : cases) {
        QString error;
        const bool ok = tarvikValidateTileUrl(QString::fromUtf8(c.url), error);
        EXPECT_EQ(ok, c.error.isEmpty()) << c.url;
        // The text is compared only after a refusal, so what the validator leaves in error on
        // success is not fixed by this test.
        if (!ok)
            EXPECT_EQ(error, c.error) << c.url;
    }
    // Built tile addresses and redirect targets pass the same host rules.
    EXPECT_TRUE(tarvikIsSafeImageryUrl(QUrl("https://tiles.example.com/1/2/3.png")));
    EXPECT_FALSE(tarvikIsSafeImageryUrl(QUrl("http://tiles.example.com/1/2/3.png")));
    EXPECT_FALSE(tarvikIsSafeImageryUrl(QUrl("https://192.168.0.10/1/2/3.png")));
    // Three slashes leave the host empty, which must be refused even though the scheme is right.
    EXPECT_FALSE(tarvikIsSafeImageryUrl(QUrl("https:///1/2/3.png")));
    EXPECT_FALSE(tarvikIsPrivateHost(QStringLiteral("tiles.localhost.example.com")));
    EXPECT_FALSE(tarvikIsPrivateHost(QStringLiteral("192.169.0.1")));
    EXPECT_TRUE(tarvikIsPrivateHost(QStringLiteral("printer.LOCAL")));
}

// Runs one table through both checks, the bare host and a full https address built from it, so the
// two cannot drift apart.
TEST(WebTileAddresses, OnlyGloballyRoutableAddressesPass)
{
    struct Case { const char* host; bool blocked; };
    const Case cases[] = {
        {"0.0.0.0", true},            {"0.1.2.3", true},          {"100.64.0.1", true},
        {"100.127.255.254", true},    {"100.63.255.255", false},  {"100.128.0.1", false},
        {"192.0.0.8", true},          {"192.0.2.1", true},        {"198.18.0.1", true},
        {"198.51.100.7", true},       {"203.0.113.9", true},      {"224.0.0.1", true},
        {"240.0.0.1", true},          {"255.255.255.255", true},  {"8.8.8.8", false},
        // Numeric forms the resolver reads as addresses too.
        {"127.1", true},              {"2130706433", true},       {"0x7f.0.0.1", true},
        {"017700000001", true},       {"0", true},                {"134744072", false},
        {"[::]", true},               {"::", true},               {"[::1]", true},
        {"[fd00::1]", true},          {"[fc00::1]", true},        {"[fdff:ffff::1]", true},
        {"[fe80::abcd]", true},        {"[fec0::1]", true},        {"[ff02::1]", true},
        {"[2001:db8::1]", true},      {"[2001::1]", true},        {"[100::1]", true},
        {"[::ffff:127.0.0.1]", true}, {"[::ffff:0.0.0.0]", true}, {"[::ffff:100.64.1.1]", true},
        {"[::ffff:8.8.8.8]", false},  {"[64:ff9b::a00:1]", true}, {"[64:ff9b::808:808]", false},
        {"[2002:c0a8:101::1]", true}, {"[2002:808:808::1]", false}, {"[::127.0.0.1]", true},
        {"[2606:4700:4700::1111]", false}, {"[2a00:1450:4001::1]", false},
        {"tiles.localhost", true},    {"tiles.example.com", false}, {"1.2.3.4.example.com", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarvikIsPrivateHost(QString::fromLatin1(c.host)), c.blocked) << c.host;
        const QUrl url(QStringLiteral("https://%1/1/2/3.png").arg(QString::fromLatin1(c.host)));
        // Hosts that do not give a valid address with a host part are covered by the bare-host
        // check above alone.
        if (url.isValid() && !url.host().isEmpty())
            EXPECT_EQ(tarvikIsSafeImageryUrl(url), !c.blocked) << c.host;
    }
}

TEST(WebTileAddresses, TileUrlsAndSecretsInTexts)
{
    // Having {y} and {-y} in one template shows both row counts at once. Zoom 3 has 8 rows, so row
    // 2 counted from the other end is 8 - 1 - 2 = 5.
    const QString t = QStringLiteral("https://t.example.com/{z}/{x}/{y}/{-y}");
    EXPECT_EQ(tarvikTileUrl(t, 3, 5, 2, false), QStringLiteral("https://t.example.com/3/5/2/5"));
    // The last argument flips {y} as well, giving 5, while {-y} stays at 5 and is not flipped back
    // to 2.
    EXPECT_EQ(tarvikTileUrl(t, 3, 5, 2, true), QStringLiteral("https://t.example.com/3/5/5/5"));
    // At zoom 0 there is a single row, so the flipped row is 1 - 1 - 0 = 0.
    EXPECT_EQ(tarvikTileUrl(QStringLiteral("https://t.example.com/{z}/{x}/{-y}"), 0, 0, 0, false),
              QStringLiteral("https://t.example.com/0/0/0"));

    struct Case { const char* in; const char* out; };
    // Parameter names match in any case but only as whole names, so monkey is kept although it
    // ends in key. The name keeps its spelling, and the blanked value ends at the next & or space,
    // which leaves the rest of an error sentence readable.
    const Case cases[] = {
        {"https://a.example.com/1/2/3.png?access_token=pk.eyJ1abc&fresh=1",
         "https://a.example.com/1/2/3.png?access_token=***&fresh=1"},
        {"Error transferring https://a.example.com/x?KEY=s3cret - server replied: Forbidden",
         "Error transferring https://a.example.com/x?KEY=*** - server replied: Forbidden"},
        {"https://a.example.com/x?style=1&apikey=abc&api_key=def&token=ghi&Signature=jkl",
         "https://a.example.com/x?style=1&apikey=***&api_key=***&token=***&Signature=***"},
        {"https://a.example.com/x?monkey=banana", "https://a.example.com/x?monkey=banana"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikRedactUrlSecrets(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(WebTileArithmetic, MercatorTilesAndTheirInverse)
{
    // Zoom 4 has 2^4 = 16 columns starting at longitude -180, so longitude 0 falls on 8. Rows
    // count from the north, and the equator is on row 8 too.
    EXPECT_DOUBLE_EQ(tarvikLonToTileX(-180.0, 4), 0.0);
    EXPECT_DOUBLE_EQ(tarvikLonToTileX(0.0, 4), 8.0);
    EXPECT_DOUBLE_EQ(tarvikLatToTileRow(0.0, 4), 8.0);
    EXPECT_NEAR(tarvikLatToTileRow(89.9, 2), 0.0, 1e-6) << "latitudes beyond the Mercator limit clamp";
    // The south end clamps to the bottom edge of the last row, which is 2^2 = 4 at zoom 2. That is
    // one past the last row index, so code turning this value into a tile index must bound it.
    EXPECT_NEAR(tarvikLatToTileRow(-90.0, 2), 4.0, 1e-6);
    // Going to tile or normalized coordinates and back must return the same degrees within 1e-9.
    // Only the inverse pairs are compared here; the fixed values above pin the scale and
    // direction.
    for (const double lon : {-179.5, -33.25, 0.0, 12.5, 179.0}) {
        EXPECT_NEAR(tarvikTileXToLon(tarvikLonToTileX(lon, 7), 7), lon, 1e-9);
        EXPECT_NEAR(tarvikNormalizedXToLon(tarvikMercatorNormalized(lon, 0).x()), lon, 1e-9);
    }
    for (const double lat : {-70.0, -1.5, 0.0, 45.0, 60.25}) {
        EXPECT_NEAR(tarvikTileYToLat(tarvikLatToTileRow(lat, 9), 9), lat, 1e-9);
        EXPECT_NEAR(tarvikNormalizedYToLat(tarvikMercatorNormalized(0, lat).y()), lat, 1e-9);
    }
    EXPECT_DOUBLE_EQ(tarvikClampMercatorLatitude(-89.0), -85.05112878);

    // EPSG:32633 is UTM zone 33 north, whose central meridian is 15 degrees east with a false
    // easting of 500000 m, so this point on the equator must come out as longitude 15, latitude 0.
    double x = 500000.0, y = 0.0;
    ASSERT_TRUE(tarvikTransformToWgs84(QStringLiteral("EPSG:32633"), x, y));
    EXPECT_NEAR(x, 15.0, 1e-9);
    EXPECT_NEAR(y, 0.0, 1e-9);
    // A known value goes in before the failing calls, so the last check can show that a failed
    // transform leaves the coordinate as it was.
    x = 1.0;
    EXPECT_FALSE(tarvikTransformToWgs84(QStringLiteral("not a reference system"), x, y));
    EXPECT_FALSE(tarvikTransformToWgs84(QStringLiteral("/etc/passwd"), x, y)) << "never read as a file";
    EXPECT_DOUBLE_EQ(x, 1.0);
}

TEST(WebTileAttribution, MapboxLinksAndEscapedPlainText)
{
    EarthImagerySource source;
    // Without the mapbox flag the attribution is plain text from the source, so its markup
    // characters must arrive escaped and not as tags.
    source.attribution = QStringLiteral("Tiles <b>&</b> data");
    EXPECT_EQ(tarvikBasemapAttributionHtml(source, 1, 2, 3), QStringLiteral("Tiles &lt;b&gt;&amp;&lt;/b&gt; data"));

    source.mapbox = true;
    source.name = QStringLiteral("Mapbox Satellite Streets");
    const QString html = tarvikBasemapAttributionHtml(source, 12.3456789, -45.5, 14);
    EXPECT_TRUE(html.contains(QStringLiteral(">© Mapbox</a>&nbsp; <a "))) << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral(">© OpenStreetMap</a>")));
    EXPECT_TRUE(html.contains(QStringLiteral(">Improve this map</a>")));
    EXPECT_TRUE(html.endsWith(QStringLiteral(">© Maxar</a>")));
    // The two coordinates are written with six decimals, so 12.3456789 becomes 12.345679, followed
    // by the zoom. The & between the parameters is escaped because the address stands inside an
    // HTML attribute.
    EXPECT_TRUE(html.contains(QStringLiteral("owner=mapbox&amp;id=satellite-streets-v12#/12.345679/-45.500000/14")))
        << html.toStdString();
    // The style id in the link follows the source's name: this one gives satellite-v9, the Streets
    // name above satellite-streets-v12.
    source.name = QStringLiteral("Mapbox Satellite");
    EXPECT_TRUE(tarvikBasemapAttributionHtml(source, 0, 0, 1).contains(QStringLiteral("id=satellite-v9")));

    // The link targets are settings.
    QSettings().setValue(QStringLiteral("imagery/maxarUrl"), QStringLiteral("https://imagery.example.org/"));
    EXPECT_TRUE(tarvikBasemapAttributionHtml(source, 0, 0, 1)
                    .contains(QStringLiteral("<a href=\"https://imagery.example.org/\">© Maxar</a>")));
    // Removed again so that later readers get the default link. The check before it is an EXPECT,
    // which goes on after a failure, so this line still runs.
    QSettings().remove(QStringLiteral("imagery/maxarUrl"));

    // The version is part of the expected text here and in the download test that looks at the
    // server's last user agent; both must change with it.
    EXPECT_TRUE(tarvikImageryUserAgent().startsWith("Tarvik/0.1.8.11 (+https://"));
    EXPECT_TRUE(tarvikImageryUserAgent().endsWith(")"));
}

TEST(WebTileToken, FormAndPrivateStorage)
{
    const QString good = QStringLiteral("pk.eyJ1IjoiZm9yZXN0ZXIifQ.abcdef");
    struct Case { QString text; bool plausible; };
    // A plausible token starts with a lower-case pk., has at least 20 characters with that prefix
    // counted, and holds no space inside. Blanks and line ends around it are ignored.
    const Case cases[] = {
        {good, true},
        {QStringLiteral("  ") + good + QStringLiteral("\n"), true},
        {QStringLiteral("pk.0123456789abcdef"), false}, // 19 characters
        {QStringLiteral("pk.0123456789abcdefg"), true}, // 20
        {QStringLiteral("pk.eyJ1IjoiZm9y ZXN0ZXIifQ"), false},
        {QStringLiteral("sk.eyJ1IjoiZm9yZXN0ZXIifQ.abcdef"), false},
        {QStringLiteral("PK.eyJ1IjoiZm9yZXN0ZXIifQ.abcdef"), false},
        {QString(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikIsPlausibleMapboxToken(c.text), c.plausible) << c.text.toStdString();

    QString error;
    // This must come before the first save, since it covers removal when there is no file yet.
    EXPECT_TRUE(tarvikRemoveMapboxToken(error)) << "removing a token never stored succeeds";
    EXPECT_TRUE(tarvikReadMapboxToken().isEmpty());
    EXPECT_FALSE(tarvikSaveMapboxToken(QStringLiteral("sk.secretsecretsecretsecret"), error));
    // The refusal names the prefix it wants but must not repeat the text that was entered, which
    // may be a secret key pasted by mistake.
    EXPECT_TRUE(error.contains(QStringLiteral("pk."))) << error.toStdString();
    EXPECT_FALSE(error.contains(QStringLiteral("secretsecret")));

    // Saved with blanks on both sides; the read below and the raw file content must both show the
    // trimmed token.
    ASSERT_TRUE(tarvikSaveMapboxToken(QStringLiteral(" ") + good + QStringLiteral(" "), error)) << error.toStdString();
    EXPECT_EQ(tarvikReadMapboxToken(), good);
    const auto file = secret_folder() / "mapbox-public-token";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits that stat returns in the same field. What remains must be
    // read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::read_text_file(file), good.toStdString());
    // Nothing of it in the settings file.
    QSettings settings;
    // Writes out pending settings first, so the search below sees what is really on disk. The file
    // may be missing when nothing has been stored in it.
    settings.sync();
    if (QFile::exists(settings.fileName())) {
        QFile conf(settings.fileName());
        ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
        EXPECT_FALSE(conf.readAll().contains(good.toUtf8()));
    }
    // A file changed by hand into something implausible reads as no token.
    test::write_text_file(file, "sk.not-a-public-token-at-all");
    // The form is checked on reading too, not only on saving. The removal that follows must still
    // delete the file, whatever it holds.
    EXPECT_TRUE(tarvikReadMapboxToken().isEmpty());
    EXPECT_TRUE(tarvikRemoveMapboxToken(error));
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Downloads through the fake server.
struct ImageryDownload : ::testing::Test {
    // Must stay declared before the manager: members are initialised in declaration order, and the
    // manager's initialiser asks this server for its port.
    test::FakeTileServer server;
    test::LocalTileManager manager{server.port()};
    EarthImagerySource source;
    ImageryDownload()
    {
        source.name = QStringLiteral("Test tiles");
        // The address carries a token so that tests can look for it in error texts. The manager
        // brings requests for this name to the fake server, so no real host is involved.
        source.urlTemplate = QStringLiteral("https://tiles.example.test/{z}/{x}/{y}.png?access_token=pk.TOPSECRET");
        source.crs = QStringLiteral("EPSG:4326");
        // Without this the download stops at its first check, as the test of the checks below
        // shows.
        source.authorized = true;
    }
    // Gives the key under which the server counts hits for a tile. It includes the query, so it
    // must match the template in the constructor, token and all.
    static QByteArray tilePath(int z, int x, int y)
    {
        return QStringLiteral("/%1/%2/%3.png?access_token=pk.TOPSECRET").arg(z).arg(x).arg(y).toUtf8();
    }
};

TEST_F(ImageryDownload, ChecksBeforeAnyRequest)
{
    struct Case { std::function<void(EarthImagerySource&)> change; QString error; };
    // Each case breaks one thing in a fresh copy of the working source, so the message can only
    // come from that change. A reference system of blanks counts as missing, while an unknown name
    // is quoted in the message.
    const Case cases[] = {
        {[](EarthImagerySource& s) { s.authorized = false; }, QStringLiteral("Authorization confirmation is required.")},
        {[](EarthImagerySource& s) { s.urlTemplate.replace(QStringLiteral("https:"), QStringLiteral("http:")); },
         QStringLiteral("Earth imagery connections must use HTTPS.")},
        {[](EarthImagerySource& s) { s.crs = QStringLiteral("  "); },
         QStringLiteral("The project CRS is required for online imagery.")},
        {[](EarthImagerySource& s) { s.crs = QStringLiteral("NOT_A_CRS"); },
         QStringLiteral("Could not transform the project extent from NOT_A_CRS to WGS 84.")},
    };
    for (const Case& c : cases) {
        EarthImagerySource s = source;
        c.change(s);
        const EarthImageryResult r = tarvikDownloadEarthImagery(&manager, s, 10, 50, 10.1, 50.1, {});
        EXPECT_TRUE(r.image.isNull());
        EXPECT_EQ(r.error, c.error);
    }
    // No case may have reached the network manager: all four are refused before the first request.
    EXPECT_TRUE(manager.requested.isEmpty());

    QString error;
    // 30 by 30 is 900 tiles and refused, 20 by 20 is 400 and allowed, so the limit lies between
    // them. An extent with no columns is refused as well.
    EXPECT_FALSE(tarvikCheckImageryTileCount(30, 30, error));
    EXPECT_EQ(error, QStringLiteral("The requested extent requires too many tiles; reduce maximum zoom or use a "
                                    "smaller project extent."));
    EXPECT_FALSE(tarvikCheckImageryTileCount(0, 3, error));
    EXPECT_TRUE(tarvikCheckImageryTileCount(20, 20, error));
}

TEST_F(ImageryDownload, OnlyMissingTilesMeanNoImageryThere)
{
    source.maxZoom = 0; // one tile
    // No answer is set on the server, and its default one counts as a missing tile, not as a
    // failure.
    const EarthImageryResult r = tarvikDownloadEarthImagery(&manager, source, -10, -10, 10, 10, {});
    EXPECT_TRUE(r.image.isNull());
    EXPECT_EQ(r.error, QStringLiteral("No imagery is available from this provider at the selected location and zoom."));
    EXPECT_EQ(r.tiles, 1);
    // A missing tile is asked for once, unlike the server errors in the next test, which are tried
    // three times.
    EXPECT_EQ(server.hits.value(tilePath(0, 0, 0)), 1);
    EXPECT_TRUE(server.lastUserAgent.startsWith("Tarvik/0.1.8.11 (+")) << server.lastUserAgent.toStdString();
}

TEST_F(ImageryDownload, RetriesFailedTilesTwice)
{
    source.maxZoom = 0;
    server.respond = [](const QByteArray&, int hit) {
        // Hits count from 1, so requests 1 and 2 fail and the third brings the tile. That is the
        // first try plus two retries.
        return hit < 3 ? test::FakeResponse{500, "busy"} : test::FakeResponse{200, test::pngTile(QColor(200, 10, 10))};
    };
    EarthImageryResult r = tarvikDownloadEarthImagery(&manager, source, -180, -85, 180, 85, {});
    ASSERT_FALSE(r.image.isNull()) << r.error.toStdString();
    EXPECT_TRUE(r.error.isEmpty());
    EXPECT_EQ(r.tiles, 1);
    EXPECT_EQ(r.image.pixelColor(r.image.width() / 2, r.image.height() / 2), QColor(200, 10, 10));
    EXPECT_EQ(server.hits.value(tilePath(0, 0, 0)), 3);

    // Three failures: the tile fails with Qt's text, the token blanked out.
    server.hits.clear();
    server.respond = [](const QByteArray&, int) { return test::FakeResponse{500, "busy"}; };
    r = tarvikDownloadEarthImagery(&manager, source, -180, -85, 180, 85, {});
    EXPECT_TRUE(r.image.isNull());
    EXPECT_TRUE(r.error.startsWith(QStringLiteral("Tile request failed: "))) << r.error.toStdString();
    EXPECT_FALSE(r.error.contains(QStringLiteral("TOPSECRET"))) << r.error.toStdString();
    EXPECT_EQ(server.hits.value(tilePath(0, 0, 0)), 3);

    // A body that is not an image.
    server.respond = [](const QByteArray&, int) { return test::FakeResponse{200, "<html>no</html>"}; };
    // The request itself succeeds here, so the message is about the content and not the one for
    // failed requests.
    r = tarvikDownloadEarthImagery(&manager, source, -180, -85, 180, 85, {});
    EXPECT_EQ(r.error, QStringLiteral("The imagery service returned data that is not a supported image."));
}

TEST_F(ImageryDownload, PartialMosaicsAreKeptAndSmallExtentsLowerTheZoom)
{
    // One of four tiles never answers: the rest are drawn, the gap stays white.
    source.maxZoom = 1;
    server.respond = [](const QByteArray& path, int) {
        return path.startsWith("/1/0/0") ? test::FakeResponse{503, "down"}
                                         : test::FakeResponse{200, test::pngTile(Qt::black)};
    };
    EarthImageryResult r = tarvikDownloadEarthImagery(&manager, source, -180, -85, 180, 85, {});
    ASSERT_FALSE(r.image.isNull()) << r.error.toStdString();
    EXPECT_TRUE(r.error.isEmpty());
    // The tile that failed for good is not counted, and the result carries no error because the
    // others arrived.
    EXPECT_EQ(r.tiles, 3);
    EXPECT_EQ(r.image.size(), QSize(512, 512));
    // Two tiles of 256 pixels each way make 512, so x or y below 256 lies in the first column or
    // row. Pixel (100, 100) is in the failed tile; the other two points are in its right and lower
    // neighbours.
    EXPECT_EQ(r.image.pixelColor(100, 100), QColor(Qt::white));
    EXPECT_EQ(r.image.pixelColor(400, 100), QColor(Qt::black));
    EXPECT_EQ(r.image.pixelColor(100, 400), QColor(Qt::black));
    EXPECT_EQ(server.hits.value(tilePath(1, 0, 0)), 3);

    // 0.01 by 0.01 degrees at 50 N from zoom 22 with 512-pixel tiles: the
    // zoom drops until the extent spans at most 4096 pixels each way.
    source.tileSize = 512;
    source.maxZoom = 22;
    server.respond = [](const QByteArray&, int) { return test::FakeResponse{200, test::pngTile(Qt::gray, 512)}; };
    r = tarvikDownloadEarthImagery(&manager, source, 10.0, 50.0, 10.01, 50.01, {});
    ASSERT_FALSE(r.image.isNull()) << r.error.toStdString();
    // The height decides here. At zoom 18 the extent is about 3728 pixels wide, but Mercator
    // stretches heights at 50 degrees by 1 / cos(50), about 1.56, which gives some 5800. Zoom 17
    // halves this to about 1864 by 2900.
    EXPECT_EQ(r.zoom, 17);
    // The width before rounding to whole pixels: 2^17 * 0.01 / 360 is 3.64 tiles, times 512 gives
    // 1864.
    const double columns = std::ldexp(1.0, 17) * 0.01 / 360.0 * 512.0;
    EXPECT_NEAR(r.image.width(), columns, 2.0);
    EXPECT_LE(r.image.height(), 4096);
    EXPECT_GT(r.image.height(), 2048);
}

TEST_F(ImageryDownload, RedirectsAreCheckedAndBounded)
{
    const QByteArray png = test::pngTile(Qt::green);
    // Answers by path. The loop paths send the client on to the next number until 50, so the
    // starting number sets the length of the chain: /loop/45 needs five redirects, /loop/0 would
    // need fifty.
    server.respond = [&](const QByteArray& path, int) -> test::FakeResponse {
        if (path == "/same")
            return {302, {}, "http://tiles.example.test/tile.png"};
        if (path == "/other")
            return {302, {}, "http://elsewhere.example.test/tile.png"};
        if (path == "/private")
            return {302, {}, "https://192.168.1.5/tile.png"};
        if (path.startsWith("/loop/")) {
            const int n = path.mid(6).toInt();
            if (path.endsWith("stop") || n >= 50)
                return {200, png};
            return {302, {}, "https://tiles.example.test/loop/" + QByteArray::number(n + 1)};
        }
        if (path == "/tile.png")
            return {200, png};
        return {};
    };
    std::vector<TileJob> jobs(5);
    const char* urls[] = {"https://tiles.example.test/same", "https://tiles.example.test/other",
                          "https://tiles.example.test/private", "https://tiles.example.test/loop/0",
                          "https://tiles.example.test/loop/45"};
    for (int i = 0; i < 5; ++i)
        jobs[i].url = QUrl(QString::fromUtf8(urls[i]));
    // The fifth job: five redirects (45 .. 50) are still followed.
    QString error;
    // The call returns true although three jobs fail: a single job's failure is reported in its
    // own ok and error fields.
    ASSERT_TRUE(downloadTilesParallel(&manager, jobs, {}, error));
    const QString unsafe = QStringLiteral("The imagery service redirected to an unsafe address or too many times.");
    EXPECT_TRUE(jobs[0].ok);
    EXPECT_EQ(jobs[0].data, png);
    // The redirect named http on the same host, and the job ends on the https form of that
    // address. A redirect is not a new attempt, so attempts stays at 1.
    EXPECT_EQ(jobs[0].url, QUrl("https://tiles.example.test/tile.png"));
    EXPECT_EQ(jobs[0].redirects, 1);
    EXPECT_EQ(jobs[0].attempts, 1);
    EXPECT_FALSE(jobs[1].ok);
    EXPECT_EQ(jobs[1].error, unsafe);
    EXPECT_FALSE(jobs[2].ok);
    EXPECT_EQ(jobs[2].error, unsafe);
    EXPECT_FALSE(jobs[3].ok);
    EXPECT_EQ(jobs[3].error, unsafe);
    // The fifth redirect is followed and the sixth refused, so the counter stops at 5 here, just
    // as in the chain that succeeds.
    EXPECT_EQ(jobs[3].redirects, 5);
    EXPECT_TRUE(jobs[4].ok);
    EXPECT_EQ(jobs[4].redirects, 5);
    for (const TileJob& job : jobs)
        EXPECT_TRUE(job.finished);
    // Refused targets must be stopped before a request is made, so neither the other host nor the
    // private address appears among the requested ones.
    for (const QUrl& url : manager.requested)
        EXPECT_EQ(url.host(), QStringLiteral("tiles.example.test")) << url.toString().toStdString();
}

TEST_F(ImageryDownload, WholeWorldMosaicAtMostEightRequestsAtOnce)
{
    source.tileSize = 512;
    source.maxZoom = 22;
    server.respond = [](const QByteArray& path, int) {
        // Western tiles blue, eastern tiles yellow.
        const int x = path.split('/').value(2).toInt();
        // The short delay keeps answers open long enough to overlap, which the checks on maxOpen
        // below depend on.
        return test::FakeResponse{200, test::pngTile(x < 4 ? Qt::blue : Qt::yellow), {}, 20};
    };
    const EarthImageryResult r = tarvikDownloadEarthImagery(&manager, source, -180, -85, 180, 85, {});
    ASSERT_FALSE(r.image.isNull()) << r.error.toStdString();
    EXPECT_EQ(r.zoom, 3) << "8 tiles of 512 pixels span 4096";
    EXPECT_EQ(r.tiles, 64);
    // One request for each of the 8 * 8 tiles, so none was fetched twice.
    EXPECT_EQ(server.paths.size(), 64);
    EXPECT_LE(server.maxOpen, 8);
    EXPECT_GT(server.maxOpen, 1);
    EXPECT_EQ(r.image.width(), 4096);
    EXPECT_EQ(r.image.pixelColor(10, r.image.height() / 2), QColor(Qt::blue));
    EXPECT_EQ(r.image.pixelColor(r.image.width() - 10, r.image.height() / 2), QColor(Qt::yellow));
}

TEST_F(ImageryDownload, ProgressCountsTilesAndEndsReady)
{
    source.maxZoom = 1; // 2 x 2 tiles
    server.respond = [](const QByteArray& path, int) {
        // Slower than the progress timer, so its first report comes before any tile.
        const int delay = path.startsWith("/1/0/0") ? 200 : 450;
        return test::FakeResponse{200, test::pngTile(Qt::darkGreen), {}, delay};
    };
    std::vector<std::pair<int, QString>> seen;
    const EarthImageryResult r =
        tarvikDownloadEarthImagery(&manager, source, -180, -85, 180, 85, [&](int percent, const QString& text) {
            seen.emplace_back(percent, text);
            return true;
        });
    ASSERT_FALSE(r.image.isNull()) << r.error.toStdString();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), std::make_pair(0, QStringLiteral("Downloading Earth imagery tile 1 of 4")));
    EXPECT_EQ(seen.back(), std::make_pair(100, QStringLiteral("Earth imagery ready")));
    bool sawLater = false;
    int lastPercent = 0;
    // Leaves out the last report, which has a different text. The others have seven words with the
    // tile number at index 4, and their percentages never fall and stay below 100.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        const QStringList words = seen[i].second.split(' ');
        ASSERT_EQ(words.size(), 7) << seen[i].second.toStdString();
        const int tile = words[4].toInt();
        EXPECT_GE(tile, 1);
        EXPECT_LE(tile, 4);
        sawLater = sawLater || tile == 2;
        EXPECT_GE(seen[i].first, lastPercent);
        EXPECT_LT(seen[i].first, 100);
        lastPercent = seen[i].first;
    }
    EXPECT_TRUE(sawLater) << "one tile done: tile 2 of 4 at 25 %";
}

// A manager whose replies are complete when handed over, as managers that
// answer from memory do: the fetcher must not wait for a signal that never comes.
class InstantReply : public QNetworkReply {
public:
    // Sets the reply up as already answered: open for reading, status 200 and marked finished. No
    // finished signal is emitted, so a caller that only connects to the signal would wait forever.
    InstantReply(const QNetworkRequest& request, QByteArray body, QObject* parent)
        : QNetworkReply(parent), body_(std::move(body))
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        open(QIODevice::ReadOnly);
        setFinished(true);
    }
    void abort() override {}
    // Makes the protected setError reachable for the manager that hands out failed replies. It
    // emits no signal either.
    void fail(NetworkError code, const QString& text) { setError(code, text); }
    // Adds what the base class has already taken into its own buffer to what is still unread in
    // the body; the body alone would give too low a count after a partial read.
    qint64 bytesAvailable() const override { return body_.size() - offset_ + QIODevice::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    // Copies at most what is left: with 10 bytes in the body and 8 already read, a request for 16
    // gets 2. At the end it returns 0, and so it does for an empty body.
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, body_.size() - offset_);
        std::memcpy(data, body_.constData() + offset_, static_cast<std::size_t>(n));
        offset_ += n;
        return n;
    }

private:
    QByteArray body_;
    // Position of the next unread byte, between 0 and the size of the body.
    qint64 offset_ = 0;
};

class InstantManager : public QNetworkAccessManager {
public:
    int requests = 0;

protected:
    QNetworkReply* createRequest(Operation, const QNetworkRequest& request, QIODevice*) override
    {
        ++requests;
        // The manager is the reply's parent, so a reply that nobody deletes goes away with the
        // manager.
        return new InstantReply(request, test::pngTile(QColor(90, 60, 30)), this);
    }
};

// A manager whose every reply fails at once because the service's name does
// not resolve, as without a network.
class UnresolvedManager : public QNetworkAccessManager {
public:
    int requests = 0;

protected:
    QNetworkReply* createRequest(Operation, const QNetworkRequest& request, QIODevice*) override
    {
        ++requests;
        auto* reply = new InstantReply(request, QByteArray(), this);
        // The error is set before the reply is handed over, while the status set by the
        // constructor stays at 200, so the failure shows only in the error. The text includes the
        // full address with its token, as input for the blanking.
        reply->fail(QNetworkReply::HostNotFoundError,
                    QStringLiteral("Host tiles.example.test not found for ") + request.url().toString());
        return reply;
    }
};

// A name that does not resolve ends the download at the first answer, with
// the host's reason and no token, instead of asking again for every tile.
TEST_F(ImageryDownload, AnUnresolvedHostEndsTheDownloadAtOnce)
{
    UnresolvedManager unresolved;
    source.maxZoom = 2; // 4 x 4 tiles
    std::vector<int> percents;
    const EarthImageryResult r = tarvikDownloadEarthImagery(&unresolved, source, -180, -85, 180, 85,
                                                            [&](int percent, const QString&) {
                                                                percents.push_back(percent);
                                                                return true;
                                                            });
    EXPECT_TRUE(r.image.isNull());
    // The first 45 characters run up to the space after the host name. The comparison stops there,
    // before the part with the address.
    EXPECT_EQ(r.error.left(45), QStringLiteral("Tile request failed: Host tiles.example.test "));
    EXPECT_FALSE(r.error.contains(QStringLiteral("TOPSECRET"))) << r.error.toStdString();
    // Only the first requests in flight were made, each once.
    EXPECT_GT(unresolved.requests, 0);
    // The 4 x 4 tiles would take 16 requests even without retries, so fewer shows that the
    // download gave up early.
    EXPECT_LT(unresolved.requests, 16);
    for (const int percent : percents)
        EXPECT_EQ(percent, 0);
}

TEST_F(ImageryDownload, RepliesCompleteOnArrivalAreTaken)
{
    InstantManager instant;
    source.maxZoom = 1;
    const EarthImageryResult r = tarvikDownloadEarthImagery(&instant, source, -180, -85, 180, 85, {});
    ASSERT_FALSE(r.image.isNull()) << r.error.toStdString();
    // Exactly one request for each of the 2 x 2 tiles: a reply that is finished on arrival is
    // neither missed nor asked for again.
    EXPECT_EQ(instant.requests, 4);
    EXPECT_EQ(r.tiles, 4);
    EXPECT_EQ(r.image.pixelColor(300, 300), QColor(90, 60, 30));
}

// A cancel that comes only after the last tile (the final report says no)
// still leaves no image.
TEST_F(ImageryDownload, CancelAfterTheLastTileStillCancels)
{
    source.maxZoom = 1; // 2 x 2 tiles
    server.respond = [](const QByteArray&, int) { return test::FakeResponse{200, test::pngTile(Qt::red)}; };
    std::vector<int> percents;
    const EarthImageryResult r = tarvikDownloadEarthImagery(&manager, source, -180, -85, 180, 85,
                                                            [&](int percent, const QString&) {
                                                                percents.push_back(percent);
                                                                // Agrees to go on at every report except the final
                                                                // one at 100 percent.
                                                                return percent < 100;
                                                            });
    EXPECT_TRUE(r.image.isNull());
    EXPECT_EQ(r.error, QStringLiteral("Imagery download cancelled."));
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    // All four tiles were fetched, so the missing image comes from the refusal and not from a
    // failed download.
    EXPECT_EQ(server.paths.size(), 4);
}

TEST_F(ImageryDownload, CancellingAbortsTheRequests)
{
    source.maxZoom = 1; // 2 x 2 tiles
    // The answers take 2000 ms, longer than the 1500 ms allowed below, so waiting for them instead
    // of aborting would fail the test.
    server.respond = [](const QByteArray&, int) { return test::FakeResponse{200, test::pngTile(Qt::red), {}, 2000}; };
    int calls = 0;
    QElapsedTimer clock;
    clock.start();
    const EarthImageryResult r = tarvikDownloadEarthImagery(&manager, source, -180, -85, 180, 85,
                                                            [&](int, const QString&) { return ++calls < 2; });
    EXPECT_TRUE(r.image.isNull());
    EXPECT_EQ(r.error, QStringLiteral("Imagery download cancelled."));
    // The first report is accepted and the second refused; after a refusal the callback must not
    // be called again.
    EXPECT_EQ(calls, 2);
    EXPECT_LT(clock.elapsed(), 1500) << "the requests in flight were aborted";
}

} // namespace
} // namespace tarvik
