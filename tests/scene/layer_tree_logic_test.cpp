// The model side of the Data page: layer reordering, source display order,
// raster kinds from file names, the project CRS rules and the rows of the
// Point Cloud Information table.

#include <gtest/gtest.h>

#include <QFileInfo>

#include <string>
#include <vector>

#include "catalog/streaming_project_catalog.h"
#include "scene/layer_order.h"
#include "scene/point_cloud_info.h"
#include "scene/project_crs.h"
#include "scene/raster_product_kind.h"
#include "scene/scene_model.h"
#include "support/test_support.h"

using namespace tarvik;

namespace {

// Position in the vector is the storage order, bottom layer first, so "r0" is the lowest layer.
// Just the name is filled in; the other fields keep the defaults of RasterLayerRecord.
std::vector<RasterLayerRecord> rastersNamed(std::initializer_list<const char*> names)
{
    std::vector<RasterLayerRecord> rasters;
    for (const char* name : names) {
        RasterLayerRecord r;
        r.name = QString::fromLatin1(name);
        rasters.push_back(r);
    }
    return rasters;
}

QStringList namesOf(const std::vector<RasterLayerRecord>& rasters)
{
    QStringList names;
    for (const auto& r : rasters)
        names << r.name;
    return names;
}

std::vector<std::filesystem::path> sourcePaths(std::initializer_list<const char*> paths)
{
    return {paths.begin(), paths.end()};
}

// Returns the value of the first row with that label. A missing row gives "<absent>" instead of an
// empty string, so a test can tell a row that was left out from one whose value is blank.
QString rowValue(const QList<PointCloudInfoRow>& rows, const QString& label)
{
    for (const auto& row : rows)
        if (row.label == label)
            return row.value;
    return QStringLiteral("<absent>");
}

} // namespace

TEST(LayerOrder, RasterDropsFollowTheTreeOrder)
{
    // Listed top first as 2, 1, 0; raster 0 dropped below raster 2 lists them
    // 2, 0, 1, which is stored bottom first as 1, 0, 2.
    auto rasters = rastersNamed({"r0", "r1", "r2"});
    EXPECT_TRUE(tarvikReorderRasterLayers({0, 2, true}, rasters));
    EXPECT_EQ(namesOf(rasters), (QStringList{"r1", "r0", "r2"}));

    // Dropped above raster 2 instead: 0 becomes the top layer.
    rasters = rastersNamed({"r0", "r1", "r2"});
    // The last field picks the side of the target as the tree shows it: true is below, false is
    // above. Here the listing 2, 1, 0 becomes 0, 2, 1, which is stored bottom first as 1, 2, 0.
    EXPECT_TRUE(tarvikReorderRasterLayers({0, 2, false}, rasters));
    EXPECT_EQ(namesOf(rasters), (QStringList{"r1", "r2", "r0"}));

    struct Refused {
        std::int32_t from, to;
    };
    // A drop onto itself, a negative index and an index one past the last of three layers are
    // refused, the last on either side of the move. The list is rebuilt for each case, so a change
    // made by one case cannot hide in the next.
    for (const Refused& c : {Refused{1, 1}, Refused{-1, 0}, Refused{0, 3}, Refused{3, 0}}) {
        rasters = rastersNamed({"r0", "r1", "r2"});
        EXPECT_FALSE(tarvikReorderRasterLayers({c.from, c.to, true}, rasters)) << c.from << "->" << c.to;
        EXPECT_EQ(namesOf(rasters), (QStringList{"r0", "r1", "r2"}));
    }

    std::vector<VectorLayerRecord> vectors(2);
    vectors[0].name = QStringLiteral("crowns");
    vectors[1].name = QStringLiteral("trees");
    // Vectors follow the same storage rule as rasters. Listed top first as trees, crowns; dropping
    // index 1 below index 0 lists crowns, trees, which is stored bottom first as trees, crowns.
    EXPECT_TRUE(tarvikReorderVectorLayers({1, 0, true}, vectors));
    EXPECT_EQ(vectors[0].name, QStringLiteral("trees"));
    EXPECT_EQ(vectors[1].name, QStringLiteral("crowns"));
}

TEST(LayerOrder, SourceDisplayOrderAndMoves)
{
    const auto sources = sourcePaths({"/d/a.laz", "/d/b.laz", "/d/c.laz"});
    // Paths no longer loaded are skipped, duplicates listed once, the rest appended.
    EXPECT_EQ(tarvikCloudSourceDisplayOrder({"/d/c.laz", "/gone.laz", "/d/c.laz"}, sources),
              (std::vector<std::size_t>{2, 0, 1}));
    // With no saved order the sources appear in load order. The result holds indices into sources,
    // not paths.
    EXPECT_EQ(tarvikCloudSourceDisplayOrder({}, sources), (std::vector<std::size_t>{0, 1, 2}));

    // The order starts empty, so the move has to fill it from the sources as a, b, c before it can
    // place a below c.
    QList<QString> order;
    ASSERT_TRUE(tarvikMoveCloudSource(order, sources, 0, 2, true));
    EXPECT_EQ(order, (QList<QString>{"/d/b.laz", "/d/c.laz", "/d/a.laz"}));
    // The two numbers are indices into sources, not rows of the current order. The order is now b,
    // c, a; source 0 is a and source 1 is b, so a goes above b and gives a, b, c. Read as rows,
    // the call would move b above c and change nothing.
    ASSERT_TRUE(tarvikMoveCloudSource(order, sources, 0, 1, false));
    EXPECT_EQ(order, (QList<QString>{"/d/a.laz", "/d/b.laz", "/d/c.laz"}));

    // An order listing a path twice (or missing one) is reset to the source order first.
    order = {"/d/c.laz", "/d/c.laz", "/d/a.laz"};
    // After the reset to a, b, c, source 2 goes above source 0 and gives c, a, b. Without the
    // reset the second c would stay and b would be missing from the list.
    ASSERT_TRUE(tarvikMoveCloudSource(order, sources, 2, 0, false));
    EXPECT_EQ(order, (QList<QString>{"/d/c.laz", "/d/a.laz", "/d/b.laz"}));

    order = {"/d/b.laz"};
    // Index 3 is past the three sources. A refused move also leaves the incomplete order as it
    // was, so the completion seen above is not written back on failure.
    EXPECT_FALSE(tarvikMoveCloudSource(order, sources, 0, 3, false));
    EXPECT_EQ(order, (QList<QString>{"/d/b.laz"}));
}

TEST(LayerOrder, CatalogOverlayOrderIsCompleted)
{
    // Keys already in the order keep their place at the front, and the missing ones follow in the
    // default sequence shown by the empty case below.
    EXPECT_EQ(tarvikCatalogOverlayOrder({"catalogbuffer"}),
              (QList<QString>{"catalogbuffer", "catalogsourcefootprints", "catalogcore"}));
    EXPECT_EQ(tarvikCatalogOverlayOrder({}),
              (QList<QString>{"catalogsourcefootprints", "catalogcore", "catalogbuffer"}));
}

TEST(RasterProductKind, FirstMatchingRuleWins)
{
    // Several names match more than one rule, and these pin the rule order: hillshade comes before
    // slope, and CHM before terrain. Matching ignores case, as in merged_DTM.tif, and looks past
    // the first dot, as in archive.slope.tar.gz. A name that fits no rule gives an empty kind.
    const struct {
        const char* path;
        const char* kind;
    } cases[] = {
        {"/x/site_hillshade_slope.tif", "Hillshade"}, {"/x/Shaded_relief.TIF", "Hillshade"},
        {"/x/site_slope.tif", "Slope"},               {"aspect.tif", "Aspect"},
        {"/x/point_density.tif", "Metric"},           {"/x/distribution.tif", "Metric"},
        {"/x/chm_on_terrain.tif", "CHM"},             {"/x/merged_DTM.tif", "Terrain"},
        {"/x/orthophoto.tif", ""},                    {"", ""},
        {"/x/archive.slope.tar.gz", "Slope"},         {"/x/chm_terrain.tif", "CHM"},
        {"/x/dem_elevation.tif", "Terrain"},          {"/x/ortho.tif", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvikProductKindFromFileName(QString::fromLatin1(c.path)), QString::fromLatin1(c.kind)) << c.path;
}

TEST(RasterProductKind, ApplyingAKindSetsTheDisplay)
{
    RasterLayerRecord hillshade;
    // Hidden beforehand, so the check below proves that applying the kind turns the layer on. The
    // band text is also set first, to show that existing text is kept.
    hillshade.visible = false;
    hillshade.bandDescription = QStringLiteral("band 1");
    tarvikApplyRasterKind(hillshade, QStringLiteral("Hillshade"), QStringLiteral("Site"));
    EXPECT_EQ(hillshade.role, QStringLiteral("Hillshade"));
    EXPECT_EQ(hillshade.palette, 2);
    EXPECT_EQ(hillshade.bandDescription, QStringLiteral("band 1"));
    EXPECT_TRUE(hillshade.visible && hillshade.drape && !hillshade.terrain);

    RasterLayerRecord slope;
    tarvikApplyRasterKind(slope, QStringLiteral("Slope"), QString());
    // The band description was empty here, so it takes the name of the kind.
    EXPECT_EQ(slope.bandDescription, QStringLiteral("Slope"));
    EXPECT_EQ(slope.palette, 14);

    RasterLayerRecord chm;
    tarvikApplyRasterKind(chm, QStringLiteral("CHM"), QString());
    EXPECT_TRUE(chm.isChm && chm.chmBase && chm.drape);

    RasterLayerRecord terrain;
    // Draping is switched on first so that the check shows the Terrain kind clearing it; a layer
    // that is the terrain is not also draped.
    terrain.drape = true;
    tarvikApplyRasterKind(terrain, QStringLiteral("Terrain"), QString());
    EXPECT_TRUE(terrain.terrain && !terrain.drape);

    RasterLayerRecord untouched;
    // An empty kind is a no-op even when a title is passed: role and band description keep their
    // defaults.
    tarvikApplyRasterKind(untouched, QString(), QStringLiteral("t"));
    EXPECT_EQ(untouched.role, QStringLiteral("Generic"));
    EXPECT_TRUE(untouched.bandDescription.isEmpty());
}

TEST(ProjectCrs, FileCrsFollowsAssignmentThenHeaderThenProject)
{
    // Here EPSG and its number are separate quoted strings, so the text holds no "EPSG:" followed
    // by digits. The resolver then returns the whole text instead of a short code.
    const QString bracketWkt = QStringLiteral(
        "PROJCS[\"WGS 84 / UTM zone 17N\",GEOGCS[\"WGS 84\"],AUTHORITY[\"EPSG\",\"32617\"]]");
    // Each row fills the sources in order of priority. Surrounding blanks are trimmed, and an
    // assignment of blanks counts as none, so "nothing known" falls through to the project. Header
    // text is cut down to its code where "EPSG:" is followed by digits; "EPSG:abc" has none and is
    // returned unchanged.
    const struct {
        const char* name;
        QString assigned, header, project, expected;
    } cases[] = {
        {"assignment wins", " EPSG:2056 ", "EPSG:32617", "EPSG:4326", "EPSG:2056"},
        {"code inside header text", "", "  PROJCS[\"x\",ID[\"EPSG:32617\"]] ", "EPSG:4326", "EPSG:32617"},
        {"label with name", "", "EPSG:26912 (NAD83 / UTM zone 12N)", "", "EPSG:26912"},
        {"bracket-only WKT", "", bracketWkt, "EPSG:4326", bracketWkt},
        {"nothing known", "  ", "", "EPSG:4326", "EPSG:4326"},
        {"EPSG without digits", "", "EPSG:abc", "", "EPSG:abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvikResolveFileCrs(c.assigned, c.header, c.project), c.expected) << c.name;
}

TEST(ProjectCrs, RealHeaderAndAssignment)
{
    TARVIK_REQUIRE_SHARED_FILE(file, "MixedConifer.laz");
    const QString path = QString::fromStdString(file.string());
    QtSceneModel scene;
    EXPECT_EQ(tarvikCrsOfFile(scene, path, QStringLiteral("EPSG:4326")), QStringLiteral("EPSG:26912"));
    // A file that cannot be read offers no header CRS, so the project CRS passed in is the answer.
    EXPECT_EQ(tarvikCrsOfFile(scene, QStringLiteral("/no/such/file.laz"), QStringLiteral("EPSG:4326")),
              QStringLiteral("EPSG:4326"));

    // Assignments are keyed by absolute file path, so the key is built through QFileInfo. The
    // padding around the code is trimmed on lookup, and the assignment beats the header's
    // EPSG:26912.
    scene.crsAssignments.insert(QFileInfo(path).absoluteFilePath(), QStringLiteral(" EPSG:6340 "));
    EXPECT_EQ(tarvikCrsOfFile(scene, path, QString()), QStringLiteral("EPSG:6340"));

    // The project reports its first source's CRS once a cloud is loaded.
    EXPECT_EQ(tarvikProjectCrsText(scene, QStringLiteral("EPSG:4326")), QStringLiteral("EPSG:4326"));
    // The assignment was already present during the check above and had no effect there. Adding
    // the source path is what makes the project report that file's CRS instead of the text passed
    // in.
    scene.source_paths = {file};
    EXPECT_EQ(tarvikProjectCrsText(scene, QStringLiteral("EPSG:4326")), QStringLiteral("EPSG:6340"));
}

TEST(ProjectCrs, ChoicesAreUniqueIgnoringCaseAndCapped)
{
    QtSceneModel scene;
    // All 60 codes differ, so removing duplicates cannot shorten the list and the cap alone brings
    // it to 50. The entries kept are the first ones, i = 0 to 49, which makes the last code 32600
    // + 49 = 32649.
    for (int i = 0; i < 60; ++i) {
        const QString path = QStringLiteral("/data/tile_%1.laz").arg(i);
        scene.source_paths.emplace_back(path.toStdString());
        scene.crsAssignments.insert(path, QStringLiteral("EPSG:%1").arg(32600 + i));
    }
    const QList<CrsChoice> clouds = tarvikListDataCrs(scene, QString());
    ASSERT_EQ(clouds.size(), 50);
    EXPECT_EQ(clouds.first().label, QStringLiteral("Point cloud tile_0.laz \u2014 EPSG:32600"));
    EXPECT_EQ(clouds.last().crs, QStringLiteral("EPSG:32649"));

    QtSceneModel layers;
    VectorLayerRecord vector;
    vector.name = QStringLiteral("stands");
    // The leading blank and lower case are deliberate: this must count as the same CRS as the
    // EPSG:2056 of the raster and the project.
    vector.crs = QStringLiteral(" epsg:2056");
    layers.vectors.push_back(vector);
    RasterLayerRecord raster;
    raster.name = QStringLiteral("dtm");
    raster.fileCrs = QStringLiteral("EPSG:2056");
    layers.rasters.push_back(raster);
    // The record pushed before is a copy, so reusing the variable leaves the dtm layer unchanged.
    raster.name = QStringLiteral("ortho");
    raster.fileCrs = QStringLiteral("EPSG:3857");
    raster.crs = QStringLiteral("EPSG:25832");
    layers.rasters.push_back(raster);

    // Four candidates shrink to two. The project entry comes first and absorbs the vector and the
    // dtm raster, which share its CRS, leaving the ortho raster.
    const QList<CrsChoice> choices = tarvikListDataCrs(layers, QStringLiteral("EPSG:2056"));
    ASSERT_EQ(choices.size(), 2);
    EXPECT_EQ(choices[0].crs, QStringLiteral("EPSG:2056"));
    EXPECT_EQ(choices[0].label, QStringLiteral("Project CRS \u2014 EPSG:2056"));
    // The assigned CRS of a raster wins over the one read from its file.
    EXPECT_EQ(choices[1].crs, QStringLiteral("EPSG:25832"));
    EXPECT_EQ(choices[1].label, QStringLiteral("Raster ortho \u2014 EPSG:25832"));

    const QList<CrsChoice> noProject = tarvikListDataCrs(layers, QString());
    ASSERT_EQ(noProject.size(), 2);
    // Without a project the vector is the first to name this CRS, so its spelling is kept and the
    // dtm raster is dropped as the duplicate. The crs field is trimmed, while the label shows the
    // text as stored, which is why two spaces follow the dash.
    EXPECT_EQ(noProject[0].crs, QStringLiteral("epsg:2056"));
    EXPECT_EQ(noProject[0].label, QStringLiteral("Vector stands \u2014  epsg:2056"));
}

TEST(ProjectCrs, DataExtentPrefersTheCloudThenLayersWithCrs)
{
    QtSceneModel scene;
    // The -1 values act as markers: when there is no data the call returns false and leaves x0
    // alone, yet it still fills crs with the project CRS.
    double x0 = -1, y0 = -1, x1 = -1, y1 = -1;
    QString crs;
    EXPECT_FALSE(tarvikDataExtentWithCrs(scene, QStringLiteral("EPSG:4326"), x0, y0, x1, y1, crs));
    EXPECT_EQ(x0, -1);
    EXPECT_EQ(crs, QStringLiteral("EPSG:4326"));

    // This raster has an extent but no CRS, and the next call passes no project CRS either. It
    // comes first in the scene, so an x0 of 0 would mean it had been used instead of the vector.
    RasterLayerRecord noCrs;
    noCrs.hasExtent = true;
    noCrs.minX = 0, noCrs.minY = 0, noCrs.maxX = 10, noCrs.maxY = 10;
    scene.rasters.push_back(noCrs);
    VectorLayerRecord vector;
    vector.crs = QStringLiteral("EPSG:2056");
    QtVectorFeature feature;
    // Two corners are enough for an extent: x runs from 100 to 150 and y from 200 to 260.
    feature.vertices = {QPointF(100, 200), QPointF(150, 260)};
    vector.features.push_back(feature);
    scene.vectors.push_back(vector);
    crs.clear();
    ASSERT_TRUE(tarvikDataExtentWithCrs(scene, QString(), x0, y0, x1, y1, crs));
    EXPECT_EQ(x0, 100);
    EXPECT_EQ(y1, 260);
    EXPECT_EQ(crs, QStringLiteral("EPSG:2056"));

    // A streamed cloud described from headers wins with its described extent.
    scene.describe_sources({"/no/such/a.laz"}, 1000, Extent6{5, 6, 1, 55, 66, 9}, PointCloudLoadTransform{});
    // Cleared so that the EPSG:2056 left by the previous call cannot be mistaken for a new result.
    crs.clear();
    // The cloud's path does not exist, so no header can supply a CRS and the project's is reported
    // with the extent. Extent6 lists the three minimums, then the three maximums, hence x from 5
    // to 55.
    ASSERT_TRUE(tarvikDataExtentWithCrs(scene, QStringLiteral("EPSG:32617"), x0, y0, x1, y1, crs));
    EXPECT_EQ(x0, 5);
    EXPECT_EQ(x1, 55);
    EXPECT_EQ(crs, QStringLiteral("EPSG:32617"));
}

TEST(PointCloudInfo, EmptySceneHasFourRows)
{
    const QtSceneModel scene;
    const QList<PointCloudInfoRow> rows = tarvikPointCloudInfoRows(scene, QString(), {});
    // The rows about files, points and elevations are left out entirely when no cloud is loaded;
    // they are not shown with zeros.
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0].label, QStringLiteral("CRS"));
    EXPECT_EQ(rows[0].value, QStringLiteral("Not assigned (File > Project CRS...)"));
    EXPECT_EQ(rows[1].label, QStringLiteral("LiDAR Mode"));
    EXPECT_EQ(rows[1].value, QStringLiteral("ALS / Airborne"));
    EXPECT_EQ(rows[2].label, QStringLiteral("Raster Layers"));
    EXPECT_EQ(rows[2].value, QStringLiteral("0"));
    EXPECT_EQ(rows[3].label, QStringLiteral("Vector Layers"));
    EXPECT_EQ(rows[3].value, QStringLiteral("0"));
}

TEST(PointCloudInfo, StreamedAndResidentCollections)
{
    QtSceneModel scene;
    // The third and sixth numbers of the extent are the lowest and highest z. They are shown with
    // two decimals, so 240.126 becomes 240.13.
    scene.describe_sources({"/d/a.laz", "/d/b.laz", "/d/c.laz"}, 123456, Extent6{0, 0, 101.5, 10, 10, 240.126},
                           PointCloudLoadTransform{});
    scene.streaming = true;
    scene.pointCloudVisible = false;
    scene.rasters.resize(2);
    // The list holds one display flag per source file; two of the three are set, which gives the
    // "2" under Selected for Display.
    QList<PointCloudInfoRow> rows = tarvikPointCloudInfoRows(scene, QStringLiteral("EPSG:26912"), {true, false, true});
    EXPECT_EQ(rowValue(rows, "CRS"), QStringLiteral("EPSG:26912"));
    EXPECT_EQ(rowValue(rows, "Input Files"), QStringLiteral("3"));
    EXPECT_EQ(rowValue(rows, "Input Mode"), QStringLiteral("Spatially streamed collection"));
    EXPECT_EQ(rowValue(rows, "Point Count"), QStringLiteral("123456"));
    // No points have been loaded, so the cache is at 0 while Point Count still shows the total
    // described from the headers.
    EXPECT_EQ(rowValue(rows, "Resident View Cache"), QStringLiteral("0"));
    EXPECT_EQ(rowValue(rows, "Initial Display"), QStringLiteral("Boundaries only"));
    EXPECT_EQ(rowValue(rows, "Selected for Display"), QStringLiteral("2"));
    EXPECT_EQ(rowValue(rows, "Min Elevation"), QStringLiteral("101.50 m"));
    EXPECT_EQ(rowValue(rows, "Max Elevation"), QStringLiteral("240.13 m"));
    EXPECT_EQ(rowValue(rows, "Raster Layers"), QStringLiteral("2"));
    // The total also covers the rows not checked by name, so adding or removing a row means
    // updating this number.
    EXPECT_EQ(rows.size(), 15);

    // A shifted local frame still shows the files' elevations.
    PointCloudLoadTransform shifted;
    // The shift is taken back out for display: 1.5 - (-100) = 101.5 and 140.126 + 100 = 240.126,
    // the same elevations as in the unshifted case above.
    shifted.shift_z = -100.0;
    shifted.scale = 1.0;
    scene.describe_sources({"/d/a.laz", "/d/b.laz", "/d/c.laz"}, 123456, Extent6{0, 0, 1.5, 10, 10, 140.126},
                           shifted);
    scene.streaming = false;
    rows = tarvikPointCloudInfoRows(scene, QString(), {});
    EXPECT_EQ(rowValue(rows, "Min Elevation"), QStringLiteral("101.50 m"));
    EXPECT_EQ(rowValue(rows, "Max Elevation"), QStringLiteral("240.13 m"));
    EXPECT_EQ(rowValue(rows, "Input Mode"), QStringLiteral("Multi-file resident collection"));
    EXPECT_EQ(rowValue(rows, "Displayed"), QStringLiteral("0"));
    // These rows describe streaming, so a resident collection must leave them out altogether. An
    // empty value would fail here, because the helper returns "<absent>" just for a label that is
    // not in the list.
    for (const char* streamedOnly : {"Resident View Cache", "Source Storage", "Initial Display", "Viewer Access",
                                     "Selected for Display", "TarvikFlow/Catalog"})
        EXPECT_EQ(rowValue(rows, streamedOnly), QStringLiteral("<absent>")) << streamedOnly;
}
