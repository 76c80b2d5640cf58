// Requests of the workflow and Catalog callers, their output folders and the
// workflow's reading of a response.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "plugin_test_util.h"
#include "plugins/plugin_requests.h"

namespace tarvik {
namespace {

using test::qs;

// Checks both directions of the exchange with a plug-in, without loading one. The request builders
// are compared as JSON, the catalog tile as numbers and the output folders as strings; the last
// test feeds a hand-built response to the planner that decides what a workflow run loads. Only
// that test writes files, into a temporary folder.
TEST(PluginRequests, WorkflowAndCatalogRequestsCarryTheirModesKeys)
{
    PluginRequestInputs inputs;
    inputs.pointClouds = {QStringLiteral("/data/a.laz")};
    // The third value is empty, yet the request gives the raster the role "Generic"; the vector
    // below, empty in the same place, gets no role key.
    inputs.rasters = {{QStringLiteral("/data/dtm.tif"), QStringLiteral("dtm"), QString()}};
    inputs.vectors = {{QStringLiteral("/data/stands.gpkg"), QStringLiteral("stands"), QString()}};
    const QJsonObject flow =
        tarvikPluginWorkflowRequest(inputs, QStringLiteral("/out"), QStringLiteral(R"({"radius":2.5})"));
    // QJsonObject keeps its keys sorted, so the expected text is alphabetical within each object,
    // while the inputs array keeps its order: point clouds, rasters, vectors. The stored
    // parameters arrive as a nested object, not as a string.
    EXPECT_EQ(QJsonDocument(flow).toJson(QJsonDocument::Compact),
              QByteArray(R"({"abi":2,"inputs":[{"path":"/data/a.laz","type":"point_cloud"},)"
                         R"({"name":"dtm","path":"/data/dtm.tif","role":"Generic","type":"raster"},)"
                         R"({"name":"stands","path":"/data/stands.gpkg","type":"vector"}],)"
                         R"("mode":"tarvikflow","output_directory":"/out","parameters":{"radius":2.5}})"));
    // A stored text that is not a JSON object sends no parameters.
    for (const char* stored : {"", "[1,2]", "not json"})
        EXPECT_TRUE(tarvikPluginWorkflowRequest(inputs, QStringLiteral("/out"), QString::fromUtf8(stored))
                        .value(QStringLiteral("parameters"))
                        .toObject()
                        .isEmpty())
            << stored;

    // Local frame (scale 2, shift -500000 / -6000000) back to source coordinates.
    const PluginCatalogTile tile = tarvikPluginCatalogTile(7, 0.0, 10.0, 200.0, 210.0, 2.0, -500000.0, -6000000.0, 20.0, 35.0);
    // Each coordinate is divided by the scale, then the shift is subtracted: minY is 10 / 2 +
    // 6000000 = 6000005, maxX is 200 / 2 + 500000 = 500100.
    EXPECT_DOUBLE_EQ(tile.minX, 500000.0);
    EXPECT_DOUBLE_EQ(tile.minY, 6000005.0);
    EXPECT_DOUBLE_EQ(tile.maxX, 500100.0);
    EXPECT_DOUBLE_EQ(tile.maxY, 6000105.0);
    // The buffer is not divided by the scale: 35 stays 35.
    EXPECT_DOUBLE_EQ(tile.buffer, 35.0);
    // A scale of 0 is replaced by 1e-15, so 1.0 / 1e-15 gives 1e15 instead of an infinite
    // coordinate.
    EXPECT_DOUBLE_EQ(tarvikPluginCatalogTile(1, 1.0, 0, 0, 0, 0.0, 0, 0, 20.0, 5.0).minX, 1e15); // scale floored
    const QJsonObject catalog =
        tarvikPluginCatalogRequest({QStringLiteral("/data/a.laz")}, QStringLiteral("/t"), QStringLiteral("{}"), tile);
    // The whole key list is pinned, so "parameters" has to be there even when the stored text is
    // an empty object.
    EXPECT_EQ(catalog.keys(), (QStringList{QStringLiteral("abi"), QStringLiteral("catalog_tile"), QStringLiteral("inputs"),
                                           QStringLiteral("mode"), QStringLiteral("output_directory"),
                                           QStringLiteral("parameters")}));
    EXPECT_EQ(catalog.value(QStringLiteral("mode")).toString(), QStringLiteral("catalog"));
    EXPECT_EQ(catalog.value(QStringLiteral("catalog_tile")).toObject().value(QStringLiteral("id")).toInt(), 7);
    EXPECT_DOUBLE_EQ(catalog.value(QStringLiteral("catalog_tile")).toObject().value(QStringLiteral("max_y")).toDouble(),
                     6000105.0);
}

TEST(PluginRequests, OutputFoldersPerMode)
{
    EXPECT_EQ(tarvikPluginStandaloneOutputFolder(QStringLiteral("/p"), QStringLiteral("Sample")),
              QStringLiteral("/p/Standalone/Products/Plugins/Sample"));
    // With no folder of the user's own, the path is built under the project, and the number goes
    // in front of the name.
    EXPECT_EQ(tarvikPluginWorkflowOutputFolder(QString(), QStringLiteral("/p"), 12, QStringLiteral("Sample")),
              QStringLiteral("/p/TarvikFlow/Products/Plugins/12_Sample"));
    // A folder that was given is used as it stands, with neither number nor name added.
    EXPECT_EQ(tarvikPluginWorkflowOutputFolder(QStringLiteral("/mine"), QStringLiteral("/p"), 12, QStringLiteral("Sample")),
              QStringLiteral("/mine"));
    // The tile's id makes the last folder, so tiles of one run write to separate places.
    EXPECT_EQ(tarvikPluginCatalogOutputFolder(QStringLiteral("/run/tiles"), 3, QStringLiteral("com.example.sample"), 41),
              QStringLiteral("/run/tiles/Plugins/3_com.example.sample/tile_41"));
}

// A plug-in declares its own name and id; whatever they hold, its output
// folder is one folder below the intended parent.
TEST(PluginRequests, CraftedNamesStayInsideTheProject)
{
    struct Case {
        const char* name;
        const char* folder;
    };
    // Each slash, backslash and colon becomes one underscore, so "C:\x" turns into "C__x". Dots
    // inside a name stay, since without separators they cannot climb, but a trailing dot is
    // dropped. Names that are only dots or blanks become "Plugin".
    const Case cases[] = {
        {"../../evil", ".._.._evil"}, {"a/b", "a_b"},       {"..", "Plugin"},       {".", "Plugin"},
        {"a\\..\\..\\b", "a_.._.._b"}, {"C:\\x", "C__x"},   {"  ", "Plugin"},       {"/etc", "_etc"},
        {"Tree Tops.", "Tree Tops"},   {"Sample", "Sample"},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        const QString expected = QString::fromUtf8(c.folder);
        EXPECT_EQ(tarvikPluginFolderName(name), expected) << c.name;
        // The same expected name is checked through all three folder builders, so none of them can
        // skip the cleaning.
        EXPECT_EQ(tarvikPluginStandaloneOutputFolder(QStringLiteral("/p"), name),
                  QStringLiteral("/p/Standalone/Products/Plugins/") + expected)
            << c.name;
        EXPECT_EQ(tarvikPluginWorkflowOutputFolder(QString(), QStringLiteral("/p"), 4, name),
                  QStringLiteral("/p/TarvikFlow/Products/Plugins/4_") + expected)
            << c.name;
        EXPECT_EQ(tarvikPluginCatalogOutputFolder(QStringLiteral("/run/tiles"), 3, name, 41),
                  QStringLiteral("/run/tiles/Plugins/3_") + expected + QStringLiteral("/tile_41"))
            << c.name;
    }
    // The project folder given with "." or ".." parts is cleaned first, so
    // the check compares the folder the files will really land in.
    EXPECT_EQ(tarvikPluginStandaloneOutputFolder(QStringLiteral("/p/q/../r"), QStringLiteral("../x")),
              QStringLiteral("/p/r/Standalone/Products/Plugins/.._x"));
}

TEST(PluginRequests, WorkflowRunsLoadOnlyExactTypes)
{
    test::TempDir dir;
    // One character is enough content: the plan goes by the declared type, not by what the files
    // hold.
    test::write_text_file(dir / "a.tif", "x");
    test::write_text_file(dir / "b.tif", "x");
    test::write_text_file(dir / "c.gpkg", "x");
    const QJsonArray outputs{
        QJsonObject{{QStringLiteral("path"), qs(dir / "a.tif")}, {QStringLiteral("type"), QStringLiteral("raster")}},
        QJsonObject{{QStringLiteral("path"), qs(dir / "b.tif")}, {QStringLiteral("type"), QStringLiteral("GeoTIFF")}},
        QJsonObject{{QStringLiteral("path"), qs(dir / "c.gpkg")},
                    {QStringLiteral("type"), QStringLiteral("vector")},
                    {QStringLiteral("display"), false}}, // read in standalone runs only
        QJsonObject{{QStringLiteral("path"), QString()}, {QStringLiteral("type"), QStringLiteral("raster")}},
    };
    const QString response = QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("outputs"), outputs}}).toJson());
    const PluginProductPlan plan = tarvikPlanWorkflowPluginProducts(response, true);
    // Four outputs give three products; the one with the empty path goes to missingPaths instead.
    ASSERT_EQ(plan.products.size(), 3);
    EXPECT_TRUE(plan.products[0].display);
    // "GeoTIFF" is not exactly "raster", so the file is only listed, despite its .tif ending.
    EXPECT_EQ(plan.products[1].kind, PluginProductPlan::Kind::Listed);
    EXPECT_EQ(plan.products[2].kind, PluginProductPlan::Kind::Vector);
    // The response said false here; the call's second argument, true, decides.
    EXPECT_TRUE(plan.products[2].display);
    EXPECT_EQ(plan.missingPaths, QStringList{QString()});
    // The same response with false as the second argument turns display off for the first raster
    // too.
    EXPECT_FALSE(tarvikPlanWorkflowPluginProducts(response, false).products[0].display);
}

} // namespace
} // namespace tarvik
