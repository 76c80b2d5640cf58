// The 3DEP download check against a cloud-optimised dataset served from this
// computer: synthetic ground over the L-shaped area of the tiled download in
// EPSG:26910, a project cloud of the same ground inside it, and a coverage
// list naming the dataset, so that the cropped square, the shapefile
// triangle, the tiled download, the drawn area and the coverage layer run
// through the real download window to their files.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <filesystem>
#include <string>
#include <vector>

#include "download/ept_fixture.h"
#include "download/usgs3dep_datasets.h"
#include "selfcheck/usgs3dep_check.h"
#include "self_check_rows_support.h"
#include "support/fake_http_server.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
// Where the newer dataset begins and where the shared ground starts, in UTM
// zone 16N: inside one tile of the large area's plan.
constexpr double kNewerEdge = 660250.0;
constexpr double kSharedSouth = 3395000.0;
using test::qpath;
using test::runRowInProcess;

const QString kClosedPort = QStringLiteral("http://127.0.0.1:9/");

bool hasLine(const std::string& text, const std::string& line) { return text.find("\n" + line) != std::string::npos; }

// One ground point a square metre over the 1200 m x 1200 m box of the L of
// the tiled download (EPSG:26910, from 487550, 5190050), each moved a little
// off its grid node: the ground covers the box evenly, as a real acquisition
// does, and the L (its 1200 m x 400 m bottom bar and the 400 m x 800 m bar on
// its left above it) holds 800,000 of the points.
std::vector<test::FixturePoint> groundOverTheBoxOfTheL()
{
    std::vector<test::FixturePoint> points;
    points.reserve(1440000);
    std::uint32_t state = 12345u;
    const auto jitter = [&state] {
        state = state * 1664525u + 1013904223u;
        return (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.6;
    };
    for (int iy = 0; iy < 1200; ++iy)
        for (int ix = 0; ix < 1200; ++ix) {
            const double x = 487550.0 + ix + 0.5 + jitter(), y = 5190050.0 + iy + 0.5 + jitter();
            points.push_back({x, y, 150.0 + 0.02 * ix + 0.01 * iy});
        }
    return points;
}

TEST(SelfCheckRows3depAws, CroppedShapefileTiledDrawnAndCoveragePhasesRunOnALocalDataset)
{
    const test::ScopedHome home;
    test::TempDir dir;
    std::string error;
    // The project: a 200 m square of the same ground inside the L's bottom bar.
    const std::vector<test::FixturePoint> ground = groundOverTheBoxOfTheL();
    std::vector<test::FixturePoint> patch;
    for (const test::FixturePoint& p : ground)
        if (p.x >= 488000.0 && p.x < 488200.0 && p.y >= 5190100.0 && p.y < 5190300.0)
            patch.push_back(p);
    const fs::path cloud = dir / "CapitolPatch.las";
    ASSERT_TRUE(test::writeFixtureLas(cloud, patch, 26910, error)) << error;
    fs::create_directories(dir / "cells");
    test::EptFixture fixture;
    ASSERT_TRUE(test::buildEptFixtureFromPoints(ground, 26910, 487000.0, 5189500.0, 0.0, 2048.0, dir / "cells",
                                                QStringLiteral("WA_Tiled_L_2021"), fixture, error))
        << error;

    test::FakeHttpServer server;
    QByteArray coverage;
    server.respond = [&](const QByteArray& path, int) {
        if (path == "/coverage.geojson")
            return test::FakeResponse{200, coverage};
        const auto it = fixture.files.constFind(path);
        return it == fixture.files.constEnd() ? test::FakeResponse{404, "no such file"}
                                              : test::FakeResponse{200, it.value()};
    };
    coverage = test::coverageList({test::coverageFeature(
        QStringLiteral("WA_Tiled_L_2021"), server.base() + QStringLiteral("/WA_Tiled_L_2021/ept.json"),
        static_cast<qint64>(fixture.points.size()), fixture.lonLatOutline)});
    {
        QSettings settings;
        settings.setValue(QStringLiteral("usgs3dep/basemapUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/placeSearchUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/productsUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/fileServerHost"), QStringLiteral("127.0.0.1:9"));
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror1"), server.base() + QStringLiteral("/coverage.geojson"));
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror2"), kClosedPort + QStringLiteral("none.json"));
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror3"), kClosedPort + QStringLiteral("none.json"));
    }
    usgs3depResetDatasets();
    QFile::remove(usgs3depDatasetCachePath());

    const fs::path out = dir / "out";
    const int code = runRowInProcess({QStringLiteral("--3dep-check"), qpath(cloud), qpath(out),
                                      kClosedPort + QStringLiteral("test.laz"), qpath(cloud)});
    const std::string text = "\n" + test::read_text_file(out / "3dep_check.txt");
    usgs3depResetDatasets();
    EXPECT_EQ(code, 5) << text;
    for (const char* held : {
             "PASS AWS lists the most recent 3DEP dataset over the square: WA_Tiled_L_2021, about ",
             "PASS Cancel stops the AWS download and keeps the ",
             "PASS the AWS download continues and writes one cropped LAZ, and its cell cache is removed: "
             "WA_Tiled_L_2021_",
             "PASS a summary of what was downloaded is written next to the file",
             "PASS the file holds ",
             "PASS the ground of the 3DEP points matches the project's LAZ over the same square (5th percentile ",
             "PASS the AWS download is added to the project as a layer, after asking (1 question(s))",
             "PASS a shapefile gives the area and its polygon: Area: the 1 polygon(s) of area_triangle.shp",
             "PASS the AWS download is cropped to the triangle of the shapefile: ",
             "PASS Download as tiles shows the tile size, the buffer (0 m by default) and the tile list",
             "PASS ticking the dataset lays out the tiles, with the suggested size ",
             "PASS 500 m tiles: 5 of the 9 squares around the L touch it, in the list and on the 3DEP map (not added "
             "to the project's 2D map) (WA_Tiled_L_2021_487500_5190000, WA_Tiled_L_2021_487500_5190500, "
             "WA_Tiled_L_2021_487500_5191000, WA_Tiled_L_2021_488000_5190000, WA_Tiled_L_2021_488500_5190000)",
             "PASS the tiles' point estimates add up to the area's (",
             "PASS a click on a tile of the 3DEP map leaves it out (unticked in the list too), and a second click "
             "takes it back",
             "PASS Cancel stops the tiled download: ",
             "PASS as tiles finish, the cache drops the cells no remaining tile needs (",
             "PASS no half-written tile is left with a tile's name",
             "PASS Download selected fetches only the ",
             "PASS the 5 tile file(s) hold 800000 points, each inside its own 500 m square (0 outside) and inside the "
             "L (0 outside)",
             "PASS with no buffer no point is in two tiles (0 shared)",
             "PASS \"About 2 points/m2\" gives 1.00 points/m2 over the L (the octree depth closest to 2); 800000 "
             "points written against an estimate of ",
             "PASS the tile index shapefile has the 5 core squares, 5 marked done: WA_Tiled_L_2021_tile_index.shp",
             "PASS the 5 tiles are added to the project as one collection",
             "PASS Catalog uses the 5 tile files as its tiles (5 tile(s) planned)",
             "PASS a 20 m buffer shows what it adds and goes to a folder of its own: ",
             "PASS with the 20 m buffer the tile has the same ",
             "PASS Shift+drag on the coverage map draws the area (W ",
         })
        EXPECT_TRUE(hasLine(text, held)) << "missing line: " << held << "\n" << text;
    EXPECT_NE(text.find(") in EPSG:26910"), std::string::npos) << text;
    // Every line of the tiled download passes.
    const std::size_t tiledFrom = text.find("\nPASS Download as tiles shows");
    const std::size_t tiledTo = text.find("\nPASS with the 20 m buffer");
    ASSERT_TRUE(tiledFrom != std::string::npos && tiledTo != std::string::npos) << text;
    EXPECT_EQ(text.substr(tiledFrom, tiledTo - tiledFrom).find("\nFAIL "), std::string::npos) << text;
    // Phases in order: the square, the shapefile, the tiled download, the drawing.
    const std::size_t square = text.find("\nPASS AWS lists the most recent");
    const std::size_t shapefile = text.find("\nPASS a shapefile gives the area");
    const std::size_t drawn = text.find("\nPASS Shift+drag");
    EXPECT_TRUE(square < shapefile && shapefile < tiledFrom && tiledFrom < drawn) << text;
    const fs::path dataset = out / "3dep_aws" / "WA_Tiled_L_2021";
    std::size_t cropped = 0;
    if (fs::exists(dataset))
        for (const auto& entry : fs::directory_iterator(dataset))
            cropped += entry.path().extension() == ".laz" ? 1 : 0;
    EXPECT_EQ(cropped, 2u); // the square and the triangle
    EXPECT_FALSE(fs::exists(dataset / ".ept_cells"));
    EXPECT_FALSE(fs::exists(out / "3dep_tiles" / "WA_Tiled_L_2021" / ".ept_cells"));
    for (const char* picture : {"3dep_6_aws_search.png", "3dep_7_aws_downloaded.png", "3dep_11_tile_plan.png",
                                "3dep_14_tiles_downloaded.png", "3dep_16_buffered_tile.png"})
        EXPECT_TRUE(fs::exists(out / picture)) << picture;
    EXPECT_TRUE(fs::exists(out / "area_triangle.shp"));
    EXPECT_TRUE(fs::exists(out / "area_L.shp"));
}

// The window layout check, run with the program's dialog filter (the test
// program installs it): the tables window it opens has no minimise button.
TEST(SelfCheckRows3depAws, UiCheckFindsTheTablesWindowWithoutMinimise)
{
    const test::ScopedHome home;
    {
        QSettings settings;
        settings.setValue(QStringLiteral("usgs3dep/basemapUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/placeSearchUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/productsUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/fileServerHost"), QStringLiteral("127.0.0.1:9"));
        for (int i = 1; i <= 3; ++i)
            settings.setValue(QStringLiteral("usgs3dep/coverageMirror%1").arg(i),
                              kClosedPort + QStringLiteral("none.json"));
    }
    usgs3depResetDatasets();
    test::TempDir dir;
    const fs::path out = dir / "ui";
    const int code = runRowInProcess({QStringLiteral("--3dep-ui-check"), qpath(out)});
    const std::string text = "\n" + test::read_text_file(out / "3dep_ui_check.txt");
    EXPECT_EQ(code, text.find("\nFAIL ") == std::string::npos ? 0 : 5) << text;
    // The offscreen screen (800 pixels) is narrower than the 3DEP window, so
    // "larger" may fail there; the minimise button is what is asked here.
    std::size_t at = text.find("\nPASS Expand tables opens both lists in a larger window");
    if (at == std::string::npos)
        at = text.find("\nFAIL Expand tables opens both lists in a larger window");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find("no minimize 1"), std::string::npos) << line;
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

// A box in WGS 84 / UTM zone 16N, the CRS the 3DEP window lays tiles out in
// over the large area of the layout check.
struct UtmBox {
    double x0, y0, x1, y1;
};

// Points on a square lattice over a UTM box, each moved a little off its
// node, given in Web Mercator as the 3DEP datasets on AWS are.
void addLattice(std::vector<test::FixturePoint>& out, const UtmBox& box, double step, double offset,
                std::uint32_t seed, OGRCoordinateTransformation& toMercator)
{
    std::uint32_t state = seed;
    const auto jitter = [&state] {
        state = state * 1664525u + 1013904223u;
        return (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.8;
    };
    for (double y = box.y0 + offset; y < box.y1; y += step)
        for (double x = box.x0 + offset; x < box.x1; x += step) {
            double px = x + jitter(), py = y + jitter();
            const double z = 20.0 + 0.002 * (px - box.x0);
            if (toMercator.Transform(1, &px, &py))
                out.push_back({px, py, z});
        }
}

std::vector<QPointF> lonLatRing(const UtmBox& box, OGRCoordinateTransformation& toLonLat)
{
    std::vector<QPointF> ring;
    const double corners[4][2] = {{box.x0, box.y0}, {box.x1, box.y0}, {box.x1, box.y1}, {box.x0, box.y1}};
    for (const auto& c : corners) {
        double x = c[0], y = c[1];
        toLonLat.Transform(1, &x, &y);
        ring.emplace_back(x, y);
    }
    return ring;
}

struct Transforms {
    OGRSpatialReference utm, mercator, wgs;
    OGRCoordinateTransformation* toMercator = nullptr;
    OGRCoordinateTransformation* toLonLat = nullptr;
    OGRCoordinateTransformation* mercatorToLonLat = nullptr;
    Transforms()
    {
        utm.importFromEPSG(32616);
        mercator.importFromEPSG(3857);
        wgs.importFromEPSG(4326);
        for (OGRSpatialReference* srs : {&utm, &mercator, &wgs})
            srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        toMercator = OGRCreateCoordinateTransformation(&utm, &mercator);
        toLonLat = OGRCreateCoordinateTransformation(&utm, &wgs);
    }
    ~Transforms()
    {
        OGRCoordinateTransformation::DestroyCT(toMercator);
        OGRCoordinateTransformation::DestroyCT(toLonLat);
    }
};

// The octree of a dataset over the Web Mercator box of its outline.
bool buildDataset(const std::vector<test::FixturePoint>& points, const UtmBox& outline, int span,
                  const fs::path& work, const QString& name, Transforms& t, test::EptFixture& out, std::string& error)
{
    double x = outline.x0, y = outline.y0;
    t.toMercator->Transform(1, &x, &y);
    double minX = x, minY = y;
    x = outline.x0;
    y = outline.y1;
    t.toMercator->Transform(1, &x, &y);
    minX = std::min(minX, x);
    fs::create_directories(work / name.toStdString());
    return test::buildEptOctreeFixture(points, 3857, std::floor(minX / 1000.0) * 1000.0 - 1000.0,
                                       std::floor(minY / 1000.0) * 1000.0 - 1000.0, 0.0, 131072.0, span,
                                       work / name.toStdString(), name, out, error);
}

// The large-area, tile-plan and newest-data steps of the 3DEP window layout
// check against three EPT datasets served from this computer. Their outlines
// and the coverage list's counts are those of full acquisitions (2 points a
// square metre) in the check's large area in Florida; the octrees hold points
// where the check reads them: an older and a newer dataset both over a few
// square kilometres across the newer one's west edge, the newer one dense
// over half of one 500 m tile.
TEST(SelfCheckRows3depAws, UiCheckLargeAreaAndNewestDataStepsRunOnLocalDatasets)
{
    const test::ScopedHome home;
    test::TempDir dir;
    std::string error;
    Transforms t;
    const UtmBox outlineA{620000.0, 3380000.0, 700000.0, 3460000.0}; // older
    const double edge = kNewerEdge;                                   // the newer one's west edge
    const UtmBox outlineB{edge, 3350000.0, edge + 60000.0, 3410000.0}; // newer
    const UtmBox outlineC{780000.0, 3480000.0, 840000.0, 3540000.0};   // elsewhere
    const double y0 = kSharedSouth;
    const UtmBox shared{edge, y0, edge + 3500.0, y0 + 3500.0};
    const UtmBox olderHalf{edge - 250.0, y0, edge, y0 + 500.0};
    const UtmBox newerHalf{edge, y0, edge + 250.0, y0 + 500.0};

    std::vector<test::FixturePoint> older, newer, third;
    addLattice(older, shared, 15.0, 7.3, 11u, *t.toMercator);
    addLattice(older, olderHalf, 15.0, 7.3, 12u, *t.toMercator);
    addLattice(newer, newerHalf, 3.0, 1.5, 13u, *t.toMercator);
    for (const UtmBox& part : {UtmBox{edge + 250.0, y0, shared.x1, y0 + 500.0},
                               UtmBox{edge, y0 + 500.0, shared.x1, shared.y1}})
        addLattice(newer, part, 10.0, 5.0, 14u, *t.toMercator);
    addLattice(third, UtmBox{800000.0, 3500000.0, 801000.0, 3501000.0}, 50.0, 25.0, 15u, *t.toMercator);

    const fs::path cells = dir / "cells";
    test::EptFixture a, b, c;
    ASSERT_TRUE(buildDataset(older, outlineA, 4, cells, QStringLiteral("FL_Panhandle_2016"), t, a, error)) << error;
    ASSERT_TRUE(buildDataset(newer, outlineB, 8, cells, QStringLiteral("FL_Gulf_Coast_2021"), t, b, error)) << error;
    ASSERT_TRUE(buildDataset(third, outlineC, 4, cells, QStringLiteral("GA_Southwest_2018"), t, c, error)) << error;

    test::FakeHttpServer server;
    QByteArray coverage;
    server.respond = [&](const QByteArray& path, int) {
        if (path == "/coverage.geojson")
            return test::FakeResponse{200, coverage};
        for (const test::EptFixture* fixture : {&a, &b, &c}) {
            const auto it = fixture->files.constFind(path);
            if (it != fixture->files.constEnd())
                return test::FakeResponse{200, it.value()};
        }
        return test::FakeResponse{404, "no such file"};
    };
    const auto coverageAt = [&](const QString& base) {
        QList<QByteArray> features;
        for (const auto& [fixture, outline] :
             {std::pair{&a, outlineA}, std::pair{&b, outlineB}, std::pair{&c, outlineC}})
            features << test::coverageFeature(
                fixture->name, base + QLatin1Char('/') + fixture->name + QStringLiteral("/ept.json"),
                static_cast<qint64>(2.0 * (outline.x1 - outline.x0) * (outline.y1 - outline.y0)),
                lonLatRing(outline, *t.toLonLat));
        return test::coverageList(features);
    };
    coverage = coverageAt(server.base());
    // For a run of the program by hand: the same files in a folder, to be
    // served at the address given.
    if (const QString keep = qEnvironmentVariable("TARVIK_3DEP_FIXTURE_DIR"); !keep.isEmpty()) {
        const auto save = [&keep](const QByteArray& path, const QByteArray& body) {
            const QString file = keep + QString::fromUtf8(path);
            QDir().mkpath(QFileInfo(file).absolutePath());
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly)) << file.toStdString();
            out.write(body);
        };
        save("/coverage.geojson", coverageAt(qEnvironmentVariable("TARVIK_3DEP_FIXTURE_BASE")));
        for (const test::EptFixture* fixture : {&a, &b, &c})
            for (auto it = fixture->files.constBegin(); it != fixture->files.constEnd(); ++it)
                save(it.key(), it.value());
    }
    {
        QSettings settings;
        settings.setValue(QStringLiteral("usgs3dep/basemapUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/placeSearchUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/productsUrl"), kClosedPort);
        settings.setValue(QStringLiteral("usgs3dep/fileServerHost"), QStringLiteral("127.0.0.1:9"));
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror1"),
                          server.base() + QStringLiteral("/coverage.geojson"));
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror2"), kClosedPort + QStringLiteral("none.json"));
        settings.setValue(QStringLiteral("usgs3dep/coverageMirror3"), kClosedPort + QStringLiteral("none.json"));
    }
    usgs3depResetDatasets();
    QFile::remove(usgs3depDatasetCachePath());

    const fs::path out = dir / "ui";
    runRowInProcess({QStringLiteral("--3dep-ui-check"), qpath(out)});
    const std::string text = "\n" + test::read_text_file(out / "3dep_ui_check.txt");
    usgs3depResetDatasets();
    for (const char* held : {
             "PASS Find data on about 280 x 310 km answers in ",
             "PASS ticking the 3 dataset(s) lays out ",
             "INFO the octrees show both datasets' points in 1 of the ",
             "PASS where FL_Panhandle_2016 and a newer dataset both have points, the newest wins: with Most recent "
             "only the 500 m tile FL_Panhandle_2016_",
             "PASS while a tile reads its index the bar moves and the status says what is read and the time taken (",
             "PASS a tile the newer data cover only partly (FL_Panhandle_2016_",
         })
        EXPECT_TRUE(hasLine(text, held)) << "missing line: " << held << "\n" << text;
    // The tile fully under the newer data is left out with its marker; the
    // partly covered one keeps only the older points beyond the newer data.
    EXPECT_NE(text.find("tile FL_Panhandle_2016_660500_3395000 is not downloaded, the newer data covering it"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" points are kept, 0 (0.00%) where the newer data are"), std::string::npos) << text;
    // Every line of these steps passes, and they run in the check's order.
    const std::size_t from = text.find("\nPASS Find data on about 280 x 310 km");
    const std::size_t to = text.find("\nPASS a tile the newer data cover only partly");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << text;
    EXPECT_EQ(text.substr(from, to - from).find("\nFAIL "), std::string::npos) << text;
    for (const char* picture : {"3depui_6_large_area_tiles.png", "3depui_6b_large_area_window.png",
                                "3depui_6c_overlap_tile.png", "3depui_6d_partial_overlap.png"})
        EXPECT_TRUE(fs::exists(out / picture)) << picture;
}

} // namespace
} // namespace tarvik
