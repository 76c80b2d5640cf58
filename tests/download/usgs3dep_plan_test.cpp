// The tiled 3DEP plan: the tile grid and its limits, the suggested size,
// the tile folders and their area marker, files already on disk, the point
// estimates with area polygons and newer data, and the box geometry.

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "download/usgs3dep_plan.h"
#include "pointcloud/las/las_writer.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

// One dataset without octree cells over a UTM box.
Usgs3depPlan boxPlan(std::array<double, 4> box, const QString& project = QStringLiteral("P"))
{
    // The area in degrees stays the same whatever box is passed; the tests vary only the box in
    // metres. Since the source has no cells, the layout can only spread its 1,000,000 points by
    // area.
    Usgs3depPlan plan;
    plan.crs = QStringLiteral("EPSG:32612");
    plan.area = {-111.0, 36.1, -110.9, 36.2};
    plan.areaBox = box;
    plan.areaSize = (box[2] - box[0]) * (box[3] - box[1]);
    Usgs3depPlanSource source;
    source.tile.title = QStringLiteral("Fixture 2020");
    source.tile.project = project;
    source.tile.publicationDate = QStringLiteral("2020");
    source.estimatedPoints = 1000000.0;
    plan.sources.push_back(source);
    plan.estimatedPoints = source.estimatedPoints;
    return plan;
}

QString folderOf(const test::TempDir& dir)
{
    return QString::fromStdString(dir.path().string());
}

// Creates missing folders first, so tests can place files in tile folders that do not exist yet. A
// failed ASSERT leaves only this helper, and the calling test runs on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// Four corners, counterclockwise with y pointing up; the first one is not repeated at the end.
std::vector<QPointF> squareRing(double minX, double minY, double maxX, double maxY)
{
    return {{minX, minY}, {maxX, minY}, {maxX, maxY}, {minX, maxY}};
}

// Tiles start at multiples of the tile size, not at the corner of the area, so neighbouring areas
// share one grid. They run from west to east and then row by row to the north.
TEST(Usgs3depPlanLayout, GridAlignedToTheTileSize)
{
    test::TempDir dir;
    Usgs3depPlan plan = boxPlan({500300, 4000200, 510500, 4001900});
    // x from 500300 to 510500 widens to 500000 to 511000, which is 11 columns; y from 4000200 to
    // 4001900 widens to 4000000 to 4002000, which is 2 rows.
    ASSERT_EQ(usgs3depLayoutPlanTiles(plan, 1000, 0, folderOf(dir)), 11 * 2);
    EXPECT_DOUBLE_EQ(plan.tiles.front().minX, 500000);
    EXPECT_DOUBLE_EQ(plan.tiles.front().minY, 4000000);
    EXPECT_EQ(plan.tiles.front().name, QStringLiteral("P_500000_4000000"));
    // Index 10 is the last tile of the southern row and index 11 the first of the next.
    EXPECT_DOUBLE_EQ(plan.tiles[10].minX, 510000);
    EXPECT_EQ(plan.tiles[11].name, QStringLiteral("P_500000_4001000"));
    const QString folder = QDir(folderOf(dir)).filePath(QStringLiteral("P/tiles_1000m"));
    EXPECT_EQ(plan.sources[0].tileFolder, folder);
    EXPECT_EQ(plan.tiles.front().file, folder + QStringLiteral("/P_500000_4000000.laz"));
    // A new tile is selected, has status 0 and has -1 points, meaning that no count is known yet.
    for (const Usgs3depPlanTile& tile : plan.tiles) {
        EXPECT_TRUE(tile.selected);
        EXPECT_EQ(tile.status, 0);
        EXPECT_EQ(tile.points, -1);
        EXPECT_EQ(tile.outline.size(), 4u);
    }
    // The dataset's figure is spread over the tiles by the area they take.
    const double sum = std::accumulate(plan.tiles.begin(), plan.tiles.end(), 0.0,
                                       [](double s, const Usgs3depPlanTile& t) { return s + t.estimatedPoints; });
    // Only the part of a tile inside the area counts, so the shares add up to the whole. The first
    // tile takes 560,000 of 17,340,000 square metres, about 32,295 points.
    EXPECT_NEAR(sum, 1000000.0, 1e-3);
    // The first tile takes 700 x 800 m of the area, a middle one 1000 x 800 m.
    EXPECT_NEAR(plan.tiles[0].estimatedPoints / plan.tiles[1].estimatedPoints, 0.7, 1e-9);
    EXPECT_EQ(plan.tileSize, 1000);
    EXPECT_EQ(plan.folder, folderOf(dir));
}

// A result of -1 means too many tiles and 0 means nothing to lay out; both leave the tile list
// empty. Callers have to tell the two apart from a real count.
TEST(Usgs3depPlanLayout, Limits)
{
    test::TempDir dir;
    // The count of 60,000 tiles is still allowed: 240 x 250 passes and 250 x 250 does not. The
    // first box would need 2,402,000 grid cells.
    const struct {
        std::array<double, 4> box;
        double size;
        int expected;
    } cases[] = {
        {{0, 0, 2000, 1201}, 1, -1},      // 2000 x 1201 grid cells
        {{0, 0, 250, 250}, 1, -1},        // 62,500 tiles
        {{0, 0, 240, 250}, 1, 60000},     // just at the limit
        {{0, 0, 100, 100}, 0, 0},         // no tile size
        {{100, 100, 100, 100}, 10, 0},    // empty area
    };
    for (const auto& c : cases) {
        Usgs3depPlan plan = boxPlan(c.box);
        EXPECT_EQ(usgs3depLayoutPlanTiles(plan, c.size, 0, folderOf(dir)), c.expected) << c.box[2];
        // A refusal of -1 becomes 0 here, since the list must then be empty.
        EXPECT_EQ(plan.tiles.size(), static_cast<std::size_t>(std::max(c.expected, 0))) << c.box[2];
    }
    // The area is valid, but without a source there is no dataset to make tiles for.
    Usgs3depPlan empty = boxPlan({0, 0, 100, 100});
    empty.sources.clear();
    EXPECT_EQ(usgs3depLayoutPlanTiles(empty, 10, 0, folderOf(dir)), 0);
}

// The size aims at 25 million points in a tile: the side is the root of 25,000,000 times the area
// divided by the points. It is taken to the nearest step of 250 m and capped at 20000. For 1130 m,
// 1130 / 250 is 4.52, which rounds to 5 steps or 1250. Without points or area no side can be
// worked out, and 1000 is used.
TEST(Usgs3depPlanLayout, SuggestedTileSize)
{
    const struct {
        double areaSize, points, expected;
    } cases[] = {
        {1e6, 25000000.0 / (180.0 * 180.0) * 1e6, 250},     // 180 m squares
        {1e6, 25000000.0 / (31000.0 * 31000.0) * 1e6, 20000}, // 31 km squares
        {1e6, 25000000.0 / (1130.0 * 1130.0) * 1e6, 1250},  // 1130 m: nearest step of 250
        {1e6, 0, 1000},
        {0, 5e6, 1000},
    };
    for (const auto& c : cases) {
        Usgs3depPlan plan;
        plan.areaSize = c.areaSize;
        plan.estimatedPoints = c.points;
        EXPECT_EQ(usgs3depSuggestedTileSize(plan), c.expected) << c.points;
    }
}

// A tile folder is reused only when its marker holds the signature of this area. The layout tries
// the plain name, then _2, then _3, and takes the first that is free or its own, so tiles of
// different areas never mix.
TEST(Usgs3depPlanFolders, BufferSuffixAndAreaMarker)
{
    test::TempDir dir;
    const QString root = folderOf(dir);
    Usgs3depPlan plan = boxPlan({500000, 4000000, 502000, 4001000});
    ASSERT_GT(usgs3depLayoutPlanTiles(plan, 1000, 50, root), 0);
    const QString base = QDir(root).filePath(QStringLiteral("P/tiles_1000m_buffer50m"));
    EXPECT_EQ(plan.sources[0].tileFolder, base);

    // Another area's marker: the next free name.
    writeFile(base + QStringLiteral("/.tarvik_3dep_area"), "0123456789abcdef");
    // The folder is chosen anew on each layout, so the marker just written takes effect although
    // the plan is the same.
    ASSERT_GT(usgs3depLayoutPlanTiles(plan, 1000, 50, root), 0);
    EXPECT_EQ(plan.sources[0].tileFolder, base + QStringLiteral("_2"));

    // Files without a marker are not ours either; our own marker is.
    writeFile(base + QStringLiteral("_2/stray.txt"), "x");
    // Taken after a layout with a buffer of 50, because the buffer is part of the signature. The
    // line break written after it must not spoil the match.
    const QString signature = usgs3depAreaSignature(plan, plan.sources[0]);
    writeFile(base + QStringLiteral("_3/.tarvik_3dep_area"), signature.toUtf8() + "\n");
    ASSERT_GT(usgs3depLayoutPlanTiles(plan, 1000, 50, root), 0);
    EXPECT_EQ(plan.sources[0].tileFolder, base + QStringLiteral("_3"));
    EXPECT_TRUE(plan.tiles.front().file.startsWith(base + QStringLiteral("_3/")));
}

// The project name becomes a folder name, and it comes from the dataset's listing. Parts such as
// .. must not lead out of the chosen folder, for the tile folder or for the files.
TEST(Usgs3depPlanFolders, RemoteProjectNameStaysInsideTheFolder)
{
    test::TempDir dir;
    // The root lies one level below the temporary folder, so a path that climbs out would still
    // end inside the temporary folder.
    const QString root = QDir(folderOf(dir)).filePath(QStringLiteral("download"));
    for (const char* project : {"../evil", "..", "a/../../x"}) {
        Usgs3depPlan plan = boxPlan({500000, 4000000, 501000, 4001000}, QString::fromUtf8(project));
        ASSERT_EQ(usgs3depLayoutPlanTiles(plan, 1000, 0, root), 1) << project;
        EXPECT_TRUE(usgs3depPathInside(root, plan.sources[0].tileFolder)) << project;
        EXPECT_TRUE(usgs3depPathInside(root, plan.tiles[0].file)) << project;
        // fileName() returns only what follows the last slash, so this also shows that the tile
        // name itself contains none.
        EXPECT_EQ(QFileInfo(plan.tiles[0].file).fileName(), plan.tiles[0].name + QStringLiteral(".laz"));
    }
}

// The signature is 16 hexadecimal digits. The tile size does not change it; the buffer, the
// polygons and the outline of newer data do. Each check changes one thing and compares with the
// value just before it.
TEST(Usgs3depPlanSignature, HexAndWhatChangesIt)
{
    Usgs3depPlan plan = boxPlan({500000, 4000000, 502000, 4001000});
    const QString first = usgs3depAreaSignature(plan, plan.sources[0]);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(first).hasMatch()) << first.toStdString();
    plan.tileSize = 500;
    EXPECT_EQ(usgs3depAreaSignature(plan, plan.sources[0]), first);
    plan.buffer = 50;
    const QString buffered = usgs3depAreaSignature(plan, plan.sources[0]);
    EXPECT_NE(buffered, first);
    plan.planPolygons = {squareRing(500100, 4000100, 500900, 4000900)};
    EXPECT_NE(usgs3depAreaSignature(plan, plan.sources[0]), buffered);
    // A copy, so that the newer outline is the only difference between the two sources.
    Usgs3depPlanSource masked = plan.sources[0];
    masked.newerOutline = {squareRing(0, 0, 1, 1)};
    EXPECT_NE(usgs3depAreaSignature(plan, masked), usgs3depAreaSignature(plan, plan.sources[0]));
}

// The first layout supplies the file paths, files are then placed there, and the second layout
// reads their state from disk. This is how an interrupted download goes on without fetching
// finished tiles again.
TEST(Usgs3depPlanLayout, FilesAlreadyOnDisk)
{
    test::TempDir dir;
    const QString root = folderOf(dir);
    Usgs3depPlan plan = boxPlan({500000, 4000000, 503000, 4001000});
    ASSERT_EQ(usgs3depLayoutPlanTiles(plan, 1000, 0, root), 3);
    // Copied because the second layout builds the tile list again.
    const QString done = plan.tiles[0].file, empty = plan.tiles[1].file, pending = plan.tiles[2].file;

    // Point format 7 belongs to LAS 1.4 and takes 36 bytes for each record, so these fields have
    // to agree.
    las::LasHeader header;
    header.version_major = 1;
    header.version_minor = 4;
    header.point_data_format = 7;
    header.point_data_record_length = 36;
    header.offset_x = 500000;
    header.offset_y = 4000000;
    QDir().mkpath(QFileInfo(done).absolutePath());
    las::LasWriter writer;
    ASSERT_TRUE(writer.set_header(header) && writer.open_writer(done.toStdString(), true)) << writer.get_error();
    for (int i = 0; i < 7; ++i) {
        las::LasPoint p;
        p.x = i * 100;
        p.y = i * 100;
        writer.set_point(p);
        ASSERT_TRUE(writer.write_point());
    }
    // The file has to be complete before the layout reads the number of points from it.
    ASSERT_TRUE(writer.close_writer()) << writer.get_error();
    // An empty file with an .empty file beside it means that the tile was done and held no points,
    // which gives status 4. The third tile is just as empty but has no such file, so it stays at
    // status 0 and is fetched again.
    writeFile(empty, QByteArray());
    writeFile(empty + QStringLiteral(".empty"), "No point of the dataset falls inside this tile.\n");
    writeFile(pending, QByteArray());
    // A run marks its folder; without the marker the files would belong to
    // another area and the layout would choose a fresh folder.
    writeFile(QFileInfo(done).absolutePath() + QStringLiteral("/.tarvik_3dep_area"),
              usgs3depAreaSignature(plan, plan.sources[0]).toUtf8());

    ASSERT_EQ(usgs3depLayoutPlanTiles(plan, 1000, 0, root), 3);
    EXPECT_EQ(plan.tiles[0].status, 2);
    // The count of 7 comes from the file on disk, where the first layout had -1.
    EXPECT_EQ(plan.tiles[0].points, 7);
    EXPECT_EQ(plan.tiles[0].progress, 1.0);
    EXPECT_EQ(plan.tiles[1].status, 4);
    EXPECT_EQ(plan.tiles[1].progress, 1.0);
    EXPECT_EQ(plan.tiles[2].status, 0);
    EXPECT_EQ(plan.tiles[2].points, -1);
    // The path is unchanged, so the marker was recognised and no folder ending in _2 was chosen.
    EXPECT_EQ(plan.tiles[0].file, done);
}

TEST(Usgs3depPlanLayout, PolygonsAndNewerData)
{
    test::TempDir dir;
    // An L of two rings over a 3 x 3 km box: the squares east of its upright
    // meet the rings' box but no ring, so they get no tile.
    Usgs3depPlan plan = boxPlan({500000, 4000000, 503000, 4003000});
    // The lower ring meets all three squares of the bottom row and the upper ring the two above
    // the first of them, which makes 5 of 9.
    plan.planPolygons = {squareRing(500050, 4000050, 502950, 4000950), squareRing(500050, 4001050, 500950, 4002950)};
    ASSERT_EQ(usgs3depLayoutPlanTiles(plan, 1000, 0, folderOf(dir)), 5);
    for (const Usgs3depPlanTile& tile : plan.tiles)
        EXPECT_FALSE(tile.minX >= 501000 && tile.minY >= 4001000) << tile.name.toStdString();

    // A 2015 dataset under a 2020 outline: wholly covered squares take
    // nothing, the partly covered one a sampled share.
    Usgs3depPlan layered = boxPlan({500000, 4000000, 503000, 4001000});
    // The copy shares the box and the point figure. The 0 in its newer list is the index of the
    // source that lies above it.
    Usgs3depPlanSource older = layered.sources[0];
    older.tile.publicationDate = QStringLiteral("2015");
    older.tile.project = QStringLiteral("Old");
    older.newerOutline = {squareRing(499000, 3999000, 501500, 4002000)};
    older.newer = {0};
    layered.sources.push_back(older);
    // Each source gets its own three tiles, listed source by source: indexes 0 to 2 are the 2020
    // dataset and 3 to 5 the 2015 one.
    ASSERT_EQ(usgs3depLayoutPlanTiles(layered, 1000, 0, folderOf(dir)), 6);
    EXPECT_EQ(layered.tiles[0].newerShare, 0.0);
    EXPECT_EQ(layered.tiles[3].newerShare, 1.0);
    // The outline ends at 501500, halfway through the tile from 501000 to 502000. The last tile
    // starts at 502000, beyond the outline, so it keeps its full share and gets twice the points
    // of this one.
    EXPECT_NEAR(layered.tiles[4].newerShare, 0.5, 1e-9);
    EXPECT_EQ(layered.tiles[5].newerShare, 0.0);
    EXPECT_EQ(layered.tiles[3].estimatedPoints, 0.0);
    EXPECT_NEAR(layered.tiles[5].estimatedPoints / layered.tiles[4].estimatedPoints, 2.0, 1e-9);
    EXPECT_EQ(layered.tiles[3].source, 1);
    // The project leads the name, which keeps apart two tiles that cover the same square.
    EXPECT_EQ(layered.tiles[3].name, QStringLiteral("Old_500000_4000000"));
}

TEST(Usgs3depPlanLayout, OctreeCellEstimate)
{
    test::TempDir dir;
    Usgs3depPlan plan = boxPlan({500000, 4000000, 502000, 4001000});
    Usgs3depPlanSource& source = plan.sources[0];
    // A root cube of 4000 m in the same CRS: the key 1-0-0-0 is the square
    // 500000..502000 x 4000000..4002000 holding 8000 points.
    source.meta.srs = plan.crs;
    const double cube[6] = {500000, 4000000, 0, 504000, 4004000, 4000};
    std::copy(std::begin(cube), std::end(cube), source.meta.bounds);
    // With cells at hand the estimate comes from them and no longer from the 1,000,000 of the
    // source. The cell reaches north to 4002000 but the area ends at 4001000, so half of its 8000
    // points is left out.
    source.cells = {{QStringLiteral("1-0-0-0"), 8000}};
    ASSERT_EQ(usgs3depLayoutPlanTiles(plan, 1000, 0, folderOf(dir)), 2);
    // Each tile takes a quarter of the cell's square.
    EXPECT_NEAR(plan.tiles[0].estimatedPoints, 2000.0, 1e-6);
    EXPECT_NEAR(plan.tiles[1].estimatedPoints, 2000.0, 1e-6);
}

TEST(Usgs3depPlanGeometry, BoxesRingsAndColours)
{
    // The boxes share x from 2 to 4 and y from 1 to 3. For the separate pair below both
    // differences are negative, and their product of 1 must not pass for an area.
    EXPECT_EQ(boundsOverlapArea({0, 0, 4, 4}, {2, 1, 6, 3}), 4.0);
    EXPECT_EQ(boundsOverlapArea({0, 0, 1, 1}, {2, 2, 3, 3}), 0.0);

    const std::vector<QPointF> triangle = {{0, 0}, {10, 0}, {0, 10}};
    // The slanted edge is the line x + y = 10. The corner 6, 6 adds up to 12 and lies outside,
    // although it is within the triangle's own box, so a comparison of boxes would not be enough.
    const struct {
        std::array<double, 4> box;
        bool meets;
    } rings[] = {
        {{1, 1, 2, 2}, true},     // ring holds the box
        {{-5, -5, 20, 20}, true}, // box holds the ring
        {{-1, 4, 11, 5}, true},   // edges cross, no corner inside either
        {{6, 6, 9, 9}, false},    // beyond the slanted edge
        {{10, 0, 12, 2}, true},   // touches a ring corner
    };
    for (const auto& c : rings)
        EXPECT_EQ(ringIntersectsBox(triangle, c.box[0], c.box[1], c.box[2], c.box[3]), c.meets) << c.box[0];
    // Two points enclose no area, so the result is false even though the line between them crosses
    // the box.
    EXPECT_FALSE(ringIntersectsBox({{0, 0}, {10, 10}}, 0, 0, 10, 10));

    // The ring covers 3 x 6 of the 6 x 6 box. An empty set covers nothing and gives 0.
    const RingSet half(std::vector<std::vector<QPointF>>{squareRing(0, 0, 3, 6)});
    EXPECT_DOUBLE_EQ(polygonShareOfBox(half, {0, 0, 6, 6}), 0.5);
    EXPECT_EQ(polygonShareOfBox(RingSet(), {0, 0, 6, 6}), 0.0);

    std::array<double, 4> out;
    // The box is centred on the middle meridian of UTM zone 12, where x is 500000. Half a degree
    // at 36 north is about 45 km, hence a western edge near 455000. An unknown CRS gives false
    // instead of a box.
    ASSERT_TRUE(transformBoundsSampled({-111.5, 36.0, -110.5, 37.0}, QStringLiteral("EPSG:4326"),
                                       QStringLiteral("EPSG:32612"), out));
    EXPECT_NEAR(out[0], 455000, 2000);
    EXPECT_NEAR(out[3], 4095000, 3000);
    EXPECT_FALSE(transformBoundsSampled({0, 0, 1, 1}, QStringLiteral("not a crs"), QStringLiteral("EPSG:4326"), out));

    // A status without a colour of its own, here 7, gets that of status 0. A tile that is not
    // selected is grey whatever its status, and its opacity drops from the 200 passed in to 66,
    // about a third.
    const struct {
        int status;
        bool selected;
        QColor colour;
    } colours[] = {{0, true, QColor(70, 120, 210, 200)}, {7, true, QColor(70, 120, 210, 200)},
                   {1, true, QColor(245, 150, 30, 200)}, {2, true, QColor(40, 170, 70, 200)},
                   {3, true, QColor(215, 45, 45, 200)},  {4, true, QColor(130, 130, 130, 200)},
                   {2, false, QColor(150, 150, 150, 66)}};
    for (const auto& c : colours)
        EXPECT_EQ(usgs3depStatusColor(c.status, c.selected, 200), c.colour) << c.status << c.selected;
}

} // namespace
} // namespace tarvik
