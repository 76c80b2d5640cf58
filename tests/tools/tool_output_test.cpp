// Product files of finished tool runs: the GeoJSON layout of scene vector
// layers, path completion, the DTM/CHM GeoTIFF, the tree CSV, LAS/LAZ copies
// of the resident cloud, the failure report, the recovery of saved DTM/CHM
// files and the density rasters of a homogenisation. GeoTIFF and GeoJSON are
// read back by GDAL's own tools.

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QGroupBox>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "pointcloud/export_test_util.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/product_crs.h"
#include "support/test_support.h"
#include "terrain/dtm_grid.h"
#include "terrain/geotiff_test_util.h"
#include "terrain/geotiff_writer.h"
#include "tools/run_frame.h"
#include "tools/run_progress.h"
#include "tools/tool_output.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Qt calls here take QString while the helpers work with std::filesystem::path; this bridge goes
// through std::string, so the result compares equal to paths that the tested code builds from
// projectFolderPath.
QString qs(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// A file that cannot be opened yields the marker text instead of an empty string, so a comparison
// with expected content fails with a readable reason. A check that some text is absent would pass
// on the marker too, so such a check has to follow an assertion that the save succeeded.
QString readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(file.readAll());
}

// Output of one of GDAL's command-line tools; empty when it is not installed.
QString gdalTool(const QString& program, const QStringList& arguments)
{
    // Callers wrap their GDAL checks in an isEmpty() test, so a machine without the tools still
    // runs the rest of each test.
    if (QStandardPaths::findExecutable(program).isEmpty())
        return {};
    QProcess process;
    process.start(program, arguments);
    // The wait is bounded at 30 seconds so that a hanging tool cannot stall the test run. Whatever
    // was printed by then is returned, and an empty result makes the caller skip its checks.
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Main window on a temporary project folder, with the save flag and output path that a tool dialog
// would own. `dir` is declared first and is therefore destroyed after the window that works in it.
struct OutputFixture {
    test::TempDir dir;
    TarvikMainWindow window;
    QStringList log;
    bool save = true;
    QString path;
    OutputFixture()
    {
        // The listener captures `this`, so the fixture has to stay at one address while the window
        // can still log.
        window.logListener = [this](const QString& m) { log.append(m); };
        window.projectFolderPath = qs(dir.path());
    }
    QtSceneModel& scene() { return *window.sceneModel; }
    ToolOutputBinding binding(const QString& tool, const QString& filter)
    {
        ToolOutputBinding b;
        b.window = &window;
        b.tool = tool;
        // The binding holds pointers, not copies: a test changes `save` and `path` between calls,
        // and saveToolOutput writes the completed path back into `path`. A binding must not
        // outlive its fixture.
        b.saveOutput = &save;
        b.outputPath = &path;
        b.fileFilter = filter;
        // Used when `path` is empty. The name has no extension, for example "DTM" gives
        // Standalone/Products/dtm, which leaves the suffix to the completion by filter. `tool` is
        // captured by value because the lambda outlives this call.
        b.defaultPath = [this, tool] { return qs(dir / "Standalone" / "Products" / tool.toLower().toStdString()); };
        return b;
    }
    // Compares whole lines. Tests that know just a part of a line use log.filter() or search the
    // list themselves.
    bool logged(const QString& line) const { return log.contains(line); }
};

// `closed` decides between Polygon and LineString in the GeoJSON. A closed feature is given
// without repeating its first vertex; the writer adds that closing position itself.
QtVectorFeature feature(std::vector<QPointF> vertices, bool closed)
{
    QtVectorFeature f;
    f.vertices = std::move(vertices);
    f.closed = closed;
    return f;
}

VectorLayerRecord layer(const QString& name, std::vector<QtVectorFeature> features)
{
    VectorLayerRecord r;
    r.name = name;
    r.features = std::move(features);
    return r;
}

// --- GeoJSON of a vector layer --------------------------------------------------------------------

TEST(ToolOutputGeoJson, ExactLayoutAndReadableByOgr)
{
    OutputFixture f;
    // An empty layer of the same name comes first: if the search stopped at the first match, the
    // file would hold no features.
    f.scene().vectors.push_back(layer(QStringLiteral("Contours"), {}));
    f.scene().vectors.push_back(layer(
        QStringLiteral("Contours"),
        {feature({{0, 0}, {1, 0}, {1, 1}}, true), feature({{0, 0}, {2.5, 2}}, false)}));
    // The last layer has another name, so simply taking the end of the list would be caught as
    // well.
    f.scene().vectors.push_back(layer(QStringLiteral("Other"), {feature({{9, 9}, {8, 8}}, false)}));
    QString error;
    const QString path = qs(f.dir / "c.geojson");
    // The comparison that follows is byte for byte. It fixes ids that count from 1, the ring
    // closed by a repeated [0,0], and the space before the closing bracket of a line string, so
    // any change of spacing in the writer shows up here.
    ASSERT_TRUE(writeVectorLayerGeoJson(f.window, QStringLiteral("Contours"), path, error)) << error.toStdString();
    // The later of two layers of the same name is written.
    EXPECT_EQ(readAll(path).toStdString(),
              "{\n"
              "\"type\":\"FeatureCollection\",\n"
              "\"features\":[\n"
              "{\"type\":\"Feature\",\"properties\":{\"id\":1},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":"
              "[[[0,0],[1,0],[1,1],[0,0]]]}},\n"
              "{\"type\":\"Feature\",\"properties\":{\"id\":2},\"geometry\":{\"type\":\"LineString\",\"coordinates\":"
              "[[0,0],[2.5,2] ]}}\n"
              "]\n"
              "}\n");
    // Opens the file read-only, covers all layers and prints just the summary, which holds the
    // feature count without listing the features.
    const QString info = gdalTool(QStringLiteral("ogrinfo"), {QStringLiteral("-ro"), QStringLiteral("-al"),
                                                             QStringLiteral("-so"), path});
    if (!info.isEmpty())
        EXPECT_TRUE(info.contains(QStringLiteral("Feature Count: 2"))) << info.toStdString();
}

TEST(ToolOutputGeoJson, EmptyMissingRenamedAndTransformed)
{
    OutputFixture f;
    QString error;
    // A layer name that is not in the scene is an error and leaves no file behind, unlike a layer
    // that exists but has no features, which gives a valid empty collection.
    EXPECT_FALSE(writeVectorLayerGeoJson(f.window, QStringLiteral("Contours"), qs(f.dir / "x.geojson"), error));
    EXPECT_EQ(error, QStringLiteral("Requested vector layer is not available."));
    EXPECT_FALSE(QFile::exists(qs(f.dir / "x.geojson")));

    f.scene().vectors.push_back(layer(QStringLiteral("Empty"), {}));
    ASSERT_TRUE(writeVectorLayerGeoJson(f.window, QStringLiteral("Empty"), qs(f.dir / "e.geojson"), error));
    EXPECT_EQ(readAll(qs(f.dir / "e.geojson")), QStringLiteral("{\n\"type\":\"FeatureCollection\",\n\"features\":[\n]\n}\n"));

    // A shapefile name keeps its complete base name and gets the GeoJSON suffix.
    QDir(qs(f.dir.path())).mkpath(QStringLiteral("out"));
    // The "out" folder is created beforehand because this writer does not make folders itself, as
    // the last check of this test shows. Of "a.b.shp" just the last suffix is replaced; cutting at
    // the first dot would give "a.geojson".
    ASSERT_TRUE(writeVectorLayerGeoJson(f.window, QStringLiteral("Empty"), qs(f.dir / "out" / "a.b.shp"), error));
    EXPECT_TRUE(QFile::exists(qs(f.dir / "out" / "a.b.geojson")));
    EXPECT_FALSE(QFile::exists(qs(f.dir / "out" / "a.b.shp")));

    // With the display transform active, coordinates go back to the source
    // frame with all their digits: UTM northings must not be rounded.
    f.scene().worldOffsetValid = true;
    // The display frame is (source + shift) * scale, so the writer has to divide by the scale
    // first and then subtract the shift. Doing it in the other order would give wrong coordinates
    // as soon as the scale differs from 1.
    f.scene().shiftX = -500000.0;
    f.scene().shiftY = -6000000.0;
    f.scene().scale = 2.0;
    // Traced for the first vertex: 2.5 / 2 + 500000 = 500001.25 and 4.25 / 2 + 6000000 =
    // 6000002.125. The second, 10 / 2, gives 500005 and 6000005.
    f.scene().vectors.push_back(layer(QStringLiteral("Boundary"), {feature({{2.5, 4.25}, {10, 10}}, false)}));
    ASSERT_TRUE(writeVectorLayerGeoJson(f.window, QStringLiteral("Boundary"), qs(f.dir / "b.geojson"), error));
    // Number formatting with six significant digits would turn 6000002.125 into 6e+06, so the
    // exact text is checked rather than a parsed value with a tolerance.
    EXPECT_TRUE(readAll(qs(f.dir / "b.geojson")).contains(QStringLiteral("[[500001.25,6000002.125],[500005,6000005] ]")));

    // A folder that does not exist cannot take the file.
    EXPECT_FALSE(writeVectorLayerGeoJson(f.window, QStringLiteral("Empty"), qs(f.dir / "none" / "x.geojson"), error));
    EXPECT_EQ(error, QStringLiteral("Could not create output GeoJSON."));
}

// A tool's vector product is written like an exported layer: a one-vertex
// feature (a tree top, a sample point) is a GeoJSON Point, not a line of one
// position that GIS readers reject, and its attributes go with it.
TEST(ToolOutputGeoJson, PointsAndAttributesLikeTheLayerExport)
{
    OutputFixture f;
    VectorLayerRecord points = layer(QStringLiteral("Boundary"), {feature({{3, 4}}, false)});
    // Attribute values are stored as text; the type declared on the layer goes with the unquoted
    // number 21.5 expected in the file.
    points.attributeTypes.insert(QStringLiteral("height"), kVectorAttributeReal);
    points.features.front().attributes.insert(QStringLiteral("height"), QStringLiteral("21.5"));
    f.scene().vectors.push_back(points);
    QString error;
    const QString path = qs(f.dir / "p.geojson");
    ASSERT_TRUE(writeVectorLayerGeoJson(f.window, QStringLiteral("Boundary"), path, error)) << error.toStdString();
    const QString text = readAll(path);
    EXPECT_TRUE(text.contains(QStringLiteral("\"properties\":{\"id\":1,\"height\":21.5}"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\"geometry\":{\"type\":\"Point\",\"coordinates\":[3,4]}")))
        << text.toStdString();
}

// --- Output group and path completion -----------------------------------------------------------------

TEST(ToolOutputPaths, CompletionByFilter)
{
    struct Case {
        const char* filter;
        const char* path;
        const char* expected;
    };
    // The cases fix these rules: a suffix already present is kept even when the filter does not
    // list it, an empty path stays empty, and a dot in a folder name such as "/p.d" does not count
    // as a suffix. The GeoTIFF filter gives its first pattern, .tif, but the LAS/LAZ filter gives
    // .laz although *.las comes first, and so does an empty filter.
    const Case cases[] = {
        {"CSV (*.csv)", "/p/trees", "/p/trees.csv"},
        {"CSV (*.csv)", "/p/trees.txt", "/p/trees.txt"},
        {"CSV (*.csv)", "", ""},
        {"GeoTIFF (*.tif *.tiff)", "/p/dtm", "/p/dtm.tif"},
        {"GeoJSON (*.geojson)", "/p/contours", "/p/contours.geojson"},
        {"LAS/LAZ (*.las *.laz)", "/p/out", "/p/out.laz"},
        {"", "/p.d/out", "/p.d/out.laz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toolOutputFormat(QString::fromLatin1(c.filter), QString::fromLatin1(c.path)),
                  QString::fromLatin1(c.expected))
            << c.filter << " " << c.path;
}

TEST(ToolOutputPaths, GroupPlacedExceptForToolsWithOwnFiles)
{
    QWidget dialog;
    auto* box = new QVBoxLayout(&dialog);
    auto* formHost = new QWidget(&dialog);
    auto* form = new QFormLayout(formHost);
    int built = 0;
    // Counts its calls, which shows whether the group was built at all and not just whether it was
    // placed. The box starts without a parent; the layout it is added to hands it to its host
    // widget, so `dialog` deletes it.
    const auto build = [&]() -> QWidget* {
        ++built;
        return new QGroupBox(QStringLiteral("Output"));
    };
    // For these names both functions must return null before calling the builder, since a group
    // built and then dropped would have no owner.
    for (const char* tool : {"Virtual Forest", "Ground Filtering", "Clip Point Cloud"}) {
        EXPECT_EQ(addToolOutputGroup(QString::fromLatin1(tool), box, build), nullptr);
        EXPECT_EQ(addToolOutputRow(QString::fromLatin1(tool), form, build), nullptr);
    }
    EXPECT_EQ(built, 0);
    // Any accepted tool name builds exactly one group per call, placed here as the first item of
    // the box with stretch 0, so it takes no share of the spare height.
    QWidget* group = addToolOutputGroup(QStringLiteral("DTM"), box, build);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(box->indexOf(group), 0);
    EXPECT_EQ(box->stretch(0), 0);
    // Names compare exactly: another spelling is a tool with an Output group.
    QWidget* row = addToolOutputRow(QStringLiteral("ground filtering"), form, build);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(form->rowCount(), 1);
    // One build for the group and one for the row; the six refused calls before them added
    // nothing.
    EXPECT_EQ(built, 2);
}

// --- Saving a finished tool's product ----------------------------------------------------------------

TEST(SaveToolOutput, FlagOffWritesNothingEvenForBadPaths)
{
    OutputFixture f;
    f.save = false;
    // A path under /proc cannot be created on Linux, so an attempt to make the folder or open the
    // file would fail visibly.
    f.path = QStringLiteral("/proc/forbidden/x.tif");
    // True means that nothing went wrong, not that a file exists. The unchanged path and the empty
    // log show that the flag is looked at before path completion and writing.
    EXPECT_TRUE(saveToolOutput(f.binding(QStringLiteral("DTM"), QStringLiteral("GeoTIFF (*.tif *.tiff)"))));
    EXPECT_EQ(f.path, QStringLiteral("/proc/forbidden/x.tif"));
    EXPECT_TRUE(f.log.isEmpty());
}

TEST(SaveToolOutput, DtmAndChmGeoTiffInWorldUnits)
{
    OutputFixture f;
    QtSceneModel& s = f.scene();
    s.shiftX = -500000.0;
    s.shiftY = -6000000.0;
    s.shiftZ = -200.0;
    s.scale = 1.0;
    s.worldOffsetValid = true;
    s.dtm.cols = 3;
    s.dtm.rows = 2;
    s.dtm.origin_x = 10.0f;
    s.dtm.origin_y = 20.0f;
    s.dtm.cell_size = 1.0f;
    // Rows run from south to north here, while a GeoTIFF starts with the north row. So 1, 2, 3
    // become the lower raster row and 4, 5, 6 the upper one.
    s.dtm.values = {1, 2, 3, 4, 5, 6};
    // The north-east cell is marked invalid. Its value 6 must not reach the file; the raster holds
    // the no-data number -9999 there.
    s.dtm.valid = {1, 1, 1, 1, 1, 0};
    s.dtm.update_range();

    // Empty path: the default path, completed with the filter's extension.
    ASSERT_TRUE(saveToolOutput(f.binding(QStringLiteral("DTM"), QStringLiteral("GeoTIFF (*.tif *.tiff)"))));
    const QString written = qs(f.dir / "Standalone" / "Products" / "dtm.tif");
    // The completed path comes back through the binding, so the caller can show where the file
    // went. The folders of the default path did not exist before the call.
    EXPECT_EQ(f.path, written);
    EXPECT_TRUE(f.logged(QStringLiteral("Saved output: ") + written));
    QFile file(written);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The mark of a classic little-endian TIFF. The length is given explicitly because the fourth
    // byte is zero and would otherwise end the string.
    EXPECT_EQ(file.read(4), QByteArray("II*\0", 4));
    const test::GeoTiffContents dtm = test::read_geotiff(written.toStdString());
    ASSERT_TRUE(dtm.opened);
    EXPECT_EQ(dtm.cols, 3);
    EXPECT_EQ(dtm.rows, 2);
    // The transform names the outer corner of the north-west cell: x is 10 + 500000, and y is 20 +
    // 2 rows * 1 + 6000000 = 6000022, the top edge and not the grid's southern origin.
    EXPECT_DOUBLE_EQ(dtm.transform[0], 500010.0);
    EXPECT_DOUBLE_EQ(dtm.transform[3], 6000022.0);
    EXPECT_DOUBLE_EQ(dtm.at(0, 1), 201.0); // south-west cell, Z origin added
    // Column 1 of the north row is the fifth grid value: 5 + 200 = 205.
    EXPECT_DOUBLE_EQ(dtm.at(1, 0), 205.0);
    EXPECT_DOUBLE_EQ(dtm.at(2, 0), -9999.0);
    const QString info = gdalTool(QStringLiteral("gdalinfo"), {written});
    if (!info.isEmpty()) {
        EXPECT_TRUE(info.contains(QStringLiteral("Driver: GTiff/GeoTIFF")));
        EXPECT_TRUE(info.contains(QStringLiteral("Band 1 ")));
        EXPECT_FALSE(info.contains(QStringLiteral("Band 2 ")));
    }

    s.chm.cols = 1;
    s.chm.rows = 1;
    s.chm.values = {12.5f};
    s.chm.valid = {1};
    // Neither the folder nor the extension exists yet; saving creates the one and completes the
    // other to canopy.tif.
    f.path = qs(f.dir / "mine" / "canopy");
    ASSERT_TRUE(saveToolOutput(f.binding(QStringLiteral("CHM"), QStringLiteral("GeoTIFF (*.tif *.tiff)"))));
    const test::GeoTiffContents chm = test::read_geotiff(qs(f.dir / "mine" / "canopy.tif").toStdString());
    ASSERT_TRUE(chm.opened);
    // With the elevation shift of -200 still set in the scene, treating the canopy like terrain
    // would give 212.5.
    EXPECT_DOUBLE_EQ(chm.at(0, 0), 12.5); // heights get no Z origin
}

// The saved DTM, CHM and tool vector layers carry the CRS of the cloud they
// were made from; a cloud without one gives files without one and a log line.
TEST(SaveToolOutput, DtmChmAndVectorsCarryTheSourcesCrs)
{
    struct Case {
        const char* source; // a shared sample, or empty for a cloud without a CRS
        int epsg;
    };
    // The code expected for each source; 0 stands for a product without a CRS, which is also what
    // product_epsg has to return for such a raster.
    const Case cases[] = {{"MixedConifer.laz", 26912}, {"bcts/bcts_1.laz", 3005}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        OutputFixture f;
        std::filesystem::path source;
        if (c.source[0] != '\0') {
            source = test::shared_data_file(c.source);
            // GTEST_SKIP returns from the whole test body, so the cases after a sample that is not
            // found do not run either.
            if (source.empty())
                GTEST_SKIP() << "sample data file '" << c.source << "' not found (../shared/data is absent)";
        } else {
            source = f.dir / "plain.las";
            test::write_las_file(source, test::make_las_header(1), {test::las_point_at(0, 0, 0)});
        }
        QtSceneModel& s = f.scene();
        // Just the path is set and no cloud is loaded. The cases differ in nothing but this
        // source, so the CRS of the products has to come from it.
        s.source_paths = {source};
        s.scale = 1.0;
        s.dtm.cols = s.dtm.rows = 2;
        s.dtm.cell_size = 1.0f;
        s.dtm.values = {1, 2, 3, 4};
        s.dtm.valid = {1, 1, 1, 1};
        s.dtm.update_range();
        s.chm.cols = s.chm.rows = 1;
        s.chm.values = {12.5f};
        s.chm.valid = {1};
        // The layer is named after the tool, because that is the name under which saveToolOutput
        // looks for a vector product.
        s.vectors.push_back(layer(QStringLiteral("Contours"), {feature({{0, 0}, {1, 1}}, false)}));

        f.path = qs(f.dir / "dtm.tif");
        ASSERT_TRUE(saveToolOutput(f.binding(QStringLiteral("DTM"), QStringLiteral("GeoTIFF (*.tif *.tiff)"))));
        f.path = qs(f.dir / "chm.tif");
        ASSERT_TRUE(saveToolOutput(f.binding(QStringLiteral("CHM"), QStringLiteral("GeoTIFF (*.tif *.tiff)"))));
        f.path = qs(f.dir / "contours.geojson");
        ASSERT_TRUE(saveToolOutput(f.binding(QStringLiteral("Contours"), QStringLiteral("GeoJSON (*.geojson)"))));
        // All three products are made from the same scene, so a writer that takes its CRS from
        // somewhere else shows up as a difference between them.
        EXPECT_EQ(test::product_epsg(f.dir / "dtm.tif"), c.epsg);
        EXPECT_EQ(test::product_epsg(f.dir / "chm.tif"), c.epsg);
        // A GeoJSON without a "crs" member means longitude and latitude to a
        // reader, so a layer of unknown CRS must not name one.
        if (c.epsg != 0)
            EXPECT_EQ(test::product_epsg(f.dir / "contours.geojson"), c.epsg);
        else
            EXPECT_FALSE(readAll(qs(f.dir / "contours.geojson")).contains(QStringLiteral("\"crs\"")));
        // The message is searched by a fragment, and the result must agree with the case in both
        // directions: the line appears for a cloud without a CRS and is absent for one that has
        // it.
        const bool warned = std::any_of(f.log.begin(), f.log.end(), [](const QString& line) {
            return line.contains(QStringLiteral("declares no coordinate system"));
        });
        EXPECT_EQ(warned, c.epsg == 0) << f.log.join(QLatin1Char('\n')).toStdString();
    }
}

TEST(SaveToolOutput, FailuresAreReportedNotClaimedAsSaved)
{
    struct Case {
        const char* tool;
        const char* filter;
        const char* error;
    };
    // The scene stays empty in each case, so the output path is valid and the lack of a product is
    // the sole cause of the failure.
    const Case cases[] = {
        {"DTM", "GeoTIFF (*.tif *.tiff)", "No DTM to save"},
        {"CHM", "GeoTIFF (*.tif *.tiff)", "No CHM to save"},
        {"Contours", "GeoJSON (*.geojson)", "Requested vector layer is not available."},
        {"Noise Removal", "LAS/LAZ (*.las *.laz)", "No source LAS/LAZ is associated with the loaded point cloud."},
    };
    for (const Case& c : cases) {
        // A new fixture for each case gives an empty log and scene, so the checks for logged and
        // absent lines cannot be met by an earlier case.
        OutputFixture f;
        // Has to exist before the save: the failure dialog is modal and would block the test if
        // nothing pressed Ok. It also records title and text for the checks below.
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        const QString tool = QString::fromLatin1(c.tool);
        EXPECT_FALSE(saveToolOutput(f.binding(tool, QString::fromLatin1(c.filter)))) << c.tool;
        const QString error = QString::fromLatin1(c.error);
        // The same error goes out in two forms: the log has it behind a short prefix, the dialog
        // behind a sentence saying that the processing itself completed.
        EXPECT_TRUE(f.logged(QStringLiteral("Output export failed: ") + error)) << f.log.join('\n').toStdString();
        ASSERT_EQ(answer.seen().size(), 1u) << c.tool;
        EXPECT_EQ(answer.seen()[0].title, tool);
        EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Processing completed, but saving the output failed: ") + error);
        EXPECT_TRUE(f.log.filter(QStringLiteral("Saved output")).isEmpty());
    }

    // A tool without a product writes nothing and says so.
    OutputFixture f;
    // Having no product is a success, unlike the failures above: the call returns true without a
    // dialog, and no answerer is set up here.
    EXPECT_TRUE(saveToolOutput(f.binding(QStringLiteral("Grid Metrics"), QStringLiteral("CSV (*.csv)"))));
    EXPECT_TRUE(f.logged(QStringLiteral("No product file for Grid Metrics")));
}

TEST(SaveToolOutput, TreeMetricsCsvKeepsProjectedCoordinates)
{
    OutputFixture f;
    QtSceneModel& s = f.scene();
    // Tree coordinates are moved back with the scene's load transform rather than with shiftX and
    // shiftY, which this test leaves untouched.
    s.transform.shift_x = -500000.0;
    s.transform.shift_y = -4123000.0;
    TarvikTreeAttribute tree;
    tree.tree_id = 7;
    tree.x = 12.5f;
    // Subtracting the shift gives 456.75 + 4123000 = 4123456.75, printed as 4123456.750. Output
    // with six significant digits would lose the position within the tile.
    tree.y = 456.75f;
    tree.HMAX = 23.25f;
    tree.CRAD = 2.5f;
    tree.CBH = 8.0f;
    s.trees.push_back(tree);
    // The second tree differs from the first in its id alone, so the file must have one row per
    // entry, in list order, even when positions coincide.
    tree.tree_id = 8;
    s.trees.push_back(tree);
    f.path = qs(f.dir / "deep" / "er" / "trees");
    ASSERT_TRUE(saveToolOutput(f.binding(QStringLiteral("Individual Tree Metrics"), QStringLiteral("CSV (*.csv)"))));
    EXPECT_EQ(f.path, qs(f.dir / "deep" / "er" / "trees.csv"));
    EXPECT_EQ(readAll(f.path).toStdString(),
              "tree_id,x,y,height,crown_radius,crown_base_height\n"
              "7,500012.500,4123456.750,23.250,2.500,8.000\n"
              "8,500012.500,4123456.750,23.250,2.500,8.000\n");
}

// Adds a loaded cloud of 20 points whose source file really exists. Stored integers count
// hundredths: point i lies at x = 500000 + i, y = 6000000 + i / 2 and z = 200 + i / 10, and the
// load shift brings x and y close to zero.
struct CloudFixture : OutputFixture {
    std::filesystem::path source;
    CloudFixture()
    {
        source = dir / "source.las";
        std::vector<las::LasPoint> points;
        for (int i = 0; i < 20; ++i)
            points.push_back(test::las_point_at(50000000 + i * 100, 600000000 + i * 50, 20000 + i * 10,
                                                static_cast<std::uint8_t>(i % 2 ? 2 : 5)));
        las::LasHeader header = test::make_las_header(1, -1, 0.01);
        test::write_las_file(source, header, points);
        PointCloudLoadTransform transform;
        transform.shift_x = -500000.0;
        transform.shift_y = -6000000.0;
        std::string error;
        // A fatal ASSERT returns from its function and cannot be used in a constructor, so a
        // failed load does not stop the test here. Tests that need the points check their number
        // first.
        EXPECT_TRUE(scene().load(source, 100, transform, error)) << error;
    }
};

TEST(SaveToolOutput, CloudCopiesAndTreeSideFiles)
{
    CloudFixture f;
    ASSERT_EQ(f.scene().points.size(), 20u);
    f.path = qs(f.dir / "copies" / "clean.laz");
    ASSERT_TRUE(saveToolOutput(f.binding(QStringLiteral("Noise Removal"), QStringLiteral("LAS/LAZ (*.las *.laz)"))));
    const test::LasContent copy = test::read_las_file(f.path.toStdString());
    // Compression follows the .laz suffix of the path; the source is an uncompressed .las file.
    EXPECT_TRUE(copy.compressed);
    ASSERT_EQ(copy.points.size(), 20u);
    // Point 3 was stored as 50000000 + 3 * 100 and 20000 + 3 * 10. Comparing the raw integers
    // shows that shifting into the scene and back loses not even one hundredth.
    EXPECT_EQ(copy.points[3].x, 50000300);
    EXPECT_EQ(copy.points[3].z, 20030);

    // Tree detection: the cloud, then the tree list and the crowns beside it.
    TarvikTreeAttribute tree;
    tree.tree_id = 1;
    tree.HMAX = 20.0f;
    f.scene().trees.push_back(tree);
    f.scene().vectors.push_back(layer(QStringLiteral("Crown Boundaries"), {feature({{0, 0}, {1, 0}, {0, 1}}, true)}));
    // The dot inside the base name matters: the files beside the cloud must be named after
    // "run.2", not after "run".
    f.path = qs(f.dir / "trees" / "run.2.las");
    // Without tree labels there is nothing to save but a copy of the input: refused.
    {
        // The block limits the answerer to the refused save. The saves after it are expected to
        // succeed without a dialog.
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        EXPECT_FALSE(saveToolOutput(
            f.binding(QStringLiteral("Individual Tree Detection"), QStringLiteral("LAS/LAZ (*.las *.laz)"))));
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_TRUE(answer.seen()[0].text.contains(QStringLiteral("No tree labels to save")));
        // The refusal comes before any output is created, so there is no half-made or unlabelled
        // cloud to mistake for a result.
        EXPECT_FALSE(QFile::exists(f.path));
    }
    // One label per resident point, in the same order as the points; 0 means that the point
    // belongs to no tree.
    f.scene().pointTreeIds.assign(20, 0);
    f.scene().pointTreeIds[4] = 1;
    // 65537 - 65536 = 1, so point 7 ends up with the same stored id as point 4.
    f.scene().pointTreeIds[7] = 65537; // the 16-bit field wraps, as the console tool writes it
    ASSERT_TRUE(
        saveToolOutput(f.binding(QStringLiteral("Individual Tree Detection"), QStringLiteral("LAS/LAZ (*.las *.laz)"))));
    const test::LasContent labelled = test::read_las_file(f.path.toStdString());
    ASSERT_EQ(labelled.points.size(), 20u);
    // Labels are written to the point source ID, and unlabelled points must hold 0 there rather
    // than a value carried over from the input.
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ(labelled.points[i].point_source_id, i == 4 ? 1 : i == 7 ? 1 : 0) << i;
    EXPECT_TRUE(readAll(qs(f.dir / "trees" / "run.2_trees.csv")).startsWith(QStringLiteral("tree_id,x,y,height")));
    EXPECT_TRUE(readAll(qs(f.dir / "trees" / "run.2_crowns.geojson")).contains(QStringLiteral("\"Polygon\"")));

    // Without a crown layer the run still succeeds; the log names the missing file.
    f.scene().vectors.clear();
    // The labels are still in the scene, so the cloud itself can be saved. A failed side file is
    // logged with its own path but neither turns the result into a failure nor suppresses the
    // "Saved output" line.
    f.path = qs(f.dir / "trees" / "second.las");
    ASSERT_TRUE(
        saveToolOutput(f.binding(QStringLiteral("Crown Delineation"), QStringLiteral("LAS/LAZ (*.las *.laz)"))));
    EXPECT_TRUE(f.logged(QStringLiteral("Output export failed: %1: Requested vector layer is not available.")
                             .arg(qs(f.dir / "trees" / "second_crowns.geojson"))))
        << f.log.join('\n').toStdString();
    EXPECT_TRUE(f.logged(QStringLiteral("Saved output: ") + f.path));
}

// After Height Normalization the resident z are heights: every cloud product
// then holds those heights, never heights moved by the elevation shift.
TEST(SaveToolOutput, CloudOfHeightsKeepsItsHeights)
{
    OutputFixture f;
    const std::filesystem::path source = f.dir / "source.las";
    std::vector<las::LasPoint> points;
    // Stored z values start at 35000 hundredths, an elevation of 350. With the shift of -340 they
    // are loaded as about 10, which is clearly different from the height of 12.5 set below.
    for (int i = 0; i < 4; ++i)
        points.push_back(test::las_point_at(50000000 + i * 100, 600000000, 35000 + i * 10, 5));
    test::write_las_file(source, test::make_las_header(1, -1, 0.01), points);
    PointCloudLoadTransform transform;
    transform.shift_x = -500000.0;
    transform.shift_y = -6000000.0;
    transform.shift_z = -340.0;
    std::string error;
    ASSERT_TRUE(f.scene().load(source, 100, transform, error)) << error;
    // Kept equal to the load shift, so a writer that still undoes the elevation shift gets a
    // visibly wrong result instead of adding zero.
    f.scene().shiftZ = transform.shift_z;
    for (Point& p : f.scene().points)
        p.z = 12.5f; // heights above ground, as Height Normalization leaves them
    // This mark tells the writers that z is a height above ground. The numbers alone do not show
    // it, since 12.5 could just as well be a shifted elevation.
    f.scene().set_vertical_domain_hag(true);
    // Tree detection refuses a cloud without labels, so each point gets one; the other two tools
    // in the loop do not depend on it.
    f.scene().pointTreeIds.assign(4, 1);
    for (const char* tool : {"Noise Removal", "Merge Point Clouds", "Individual Tree Detection"}) {
        f.path = qs(f.dir / (std::string(tool) + ".las"));
        ASSERT_TRUE(saveToolOutput(f.binding(QString::fromLatin1(tool), QStringLiteral("LAS/LAZ (*.las *.laz)"))))
            << tool;
        const test::LasContent copy = test::read_las_file(f.path.toStdString());
        ASSERT_EQ(copy.points.size(), 4u) << tool;
        // 12.5 in hundredths is 1250. Undoing the shift as for elevations would give 12.5 + 340 =
        // 352.5, stored as 35250.
        EXPECT_EQ(copy.points[2].z, 1250) << tool;
    }
}

TEST(SaveToolOutput, NeverWritesOverALoadedSource)
{
    CloudFixture f;
    // The full content is taken before the attempt, so opening the file for writing, which empties
    // it, would be noticed even if the save then reported an error.
    const std::string before = test::read_text_file(f.source);
    f.path = qs(f.source);
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(
        saveToolOutput(f.binding(QStringLiteral("Merge Point Clouds"), QStringLiteral("LAS/LAZ (*.las *.laz)"))));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_TRUE(answer.seen()[0].text.contains(QStringLiteral("loaded source file")));
    EXPECT_EQ(test::read_text_file(f.source), before);
}

// --- Recovering saved products --------------------------------------------------------------------------

void touch(const QString& path, qint64 secondsAgo)
{
    // Creates the folders on the way, so tests can name files in run folders that do not exist
    // yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // One byte is enough where a file is found by name and age alone; it also serves as a file
    // that cannot be read as a raster.
    file.write("x");
    file.flush(); // a later flush would stamp the time anew
    // Ages are set explicitly because files written one after another may share a time stamp,
    // which would leave the choice of the newest one to chance.
    file.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo), QFileDevice::FileModificationTime);
}

// A real single-band GeoTIFF of 2 x 2 cells holding `value`, last modified
// `secondsAgo` seconds ago.
void writeSurface(const std::filesystem::path& path, float value, qint64 secondsAgo)
{
    std::filesystem::create_directories(path.parent_path());
    std::string error;
    // All four cells are valid and hold the same number, so a test can tell from any cell which
    // file was loaded.
    ASSERT_TRUE(tarvikWriteGeoTiff(path, 2, 2, 0.0f, 0.0f, 1.0f, std::vector<float>(4, value),
                                   std::vector<std::uint8_t>(4, 1), 0.0, 0.0, error))
        << error;
    // The time is set through a second handle once the writer is done, since its own writing would
    // stamp the file again. ReadWrite is needed because WriteOnly alone would empty the raster.
    QFile file(qs(path));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo), QFileDevice::FileModificationTime);
}

TEST(RecoverToolProduct, NewestCandidateLoadedAndLogged)
{
    OutputFixture f;
    // Sets the window's hook, through which the run frame asks for saved products; the first
    // checks call that hook, the later ones recoverToolProduct directly.
    tarvikInstallToolProductRecovery(f.window);
    const QStringList names{QStringLiteral("final_DTM.tif"), QStringLiteral("merged_DTM.tif"),
                            QStringLiteral("DTM.tif")};
    // Nothing saved yet.
    EXPECT_FALSE(f.window.recoverToolProductHook(QStringLiteral("DTM"), names));
    // Names compare case-sensitively on Linux: "final_dtm.tif" is another file.
    writeSurface(f.dir / "Standalone" / "final_dtm.tif", 9.0f, 10);
    // The search runs through subfolders, so the file in Standalone is within reach and is passed
    // over because of its name alone.
    EXPECT_FALSE(f.window.recoverToolProductHook(QStringLiteral("DTM"), names));
    EXPECT_FALSE(f.scene().dtm.usable());

    // final_DTM.tif comes first in the list of names but is an hour old, while DTM.tif is one
    // minute old. The later value 2 shows that age decides, not the order of the names or the
    // folders.
    writeSurface(f.dir / "Catalog" / "run1" / "final_DTM.tif", 1.0f, 3600);
    writeSurface(f.dir / "TarvikFlow" / "Products" / "DTM" / "DTM.tif", 2.0f, 60);
    EXPECT_TRUE(f.window.recoverToolProductHook(QStringLiteral("DTM"), names));
    ASSERT_EQ(f.scene().dtm.values.size(), 4u);
    EXPECT_FLOAT_EQ(f.scene().dtm.values[0], 2.0f); // the newer DTM.tif
    EXPECT_TRUE(f.logged(QStringLiteral("Recovered DTM from ") +
                         qs(f.dir / "TarvikFlow" / "Products" / "DTM" / "DTM.tif")));

    // A scene that holds a DTM needs no search.
    std::filesystem::remove_all(f.dir / "TarvikFlow");
    // The file recovered before is gone, so a new search could at best load the older raster. True
    // together with a log count still at 1 shows that the grid in the scene is enough.
    EXPECT_TRUE(recoverToolProduct(f.window, QStringLiteral("DTM"), names));
    EXPECT_EQ(f.log.filter(QStringLiteral("Recovered DTM")).size(), 1);

    // A file GDAL cannot read is no recovery.
    touch(qs(f.dir / "Standalone" / "CHM.tif"), 100);
    // The name matches, so the file is chosen as a candidate, but the load fails: the result is
    // false and no recovery is logged.
    EXPECT_FALSE(recoverToolProduct(f.window, QStringLiteral("CHM"), {QStringLiteral("CHM.tif")}));
    EXPECT_TRUE(f.log.filter(QStringLiteral("Recovered CHM")).isEmpty());
    // A readable one becomes the scene's CHM.
    writeSurface(f.dir / "Catalog" / "CHM.tif", 17.0f, 0);
    // The unreadable file from before is still there but 100 seconds older, so the new raster is
    // picked as the newest.
    EXPECT_TRUE(recoverToolProduct(f.window, QStringLiteral("CHM"), {QStringLiteral("CHM.tif")}));
    // The maximum is not stored by this test; it is right only if the value range is worked out
    // after loading.
    EXPECT_FLOAT_EQ(f.scene().chm.max_value, 17.0f);
}

TEST(RecoverToolProduct, SearchesTheCatalogRunRootToo)
{
    OutputFixture f;
    test::TempDir runs;
    {
        // The settings object lives in its own block because its destructor writes the file; the
        // search below must find the value on disk.
        QSettings state(qs(f.dir / "project_state.ini"), QSettings::IniFormat);
        state.setValue(QStringLiteral("catalog/runRoot"), qs(runs.path()));
    }
    touch(qs(runs / "r" / "merged_CHM.tif"), 5);
    touch(qs(f.dir / "old" / "final_CHM.tif"), 500);
    // The project folder comes first and the run root second, even though the run root lies
    // outside the project.
    EXPECT_EQ(tarvikToolProductSearchFolders(f.window), (QStringList{qs(f.dir.path()), qs(runs.path())}));
    // The candidates are 5 and 500 seconds old and sit in different roots, so ages are compared
    // across all folders rather than stopping at the first folder with a match. The files are not
    // opened as rasters, which is why touch() will do.
    EXPECT_EQ(tarvikNewestProductFile(tarvikToolProductSearchFolders(f.window),
                                      {QStringLiteral("final_CHM.tif"), QStringLiteral("merged_CHM.tif")}),
              qs(runs / "r" / "merged_CHM.tif"));
    // The run root is read from the project's own state file, so without a project folder there is
    // nothing to search at all.
    f.window.projectFolderPath.clear();
    EXPECT_TRUE(tarvikToolProductSearchFolders(f.window).isEmpty());
}

// The run frame asks for saved products before "Height Normalization" and
// the tree tools; a body then saves its product through the run's binding.
TEST(RecoverToolProduct, RunFrameRecoversBeforeTreeAndNormalizationTools)
{
    OutputFixture f;
    QtSceneModel& s = f.scene();
    s.points.assign(10, Point{});
    s.point_total = 10;
    // The path names no file on disk. The points make the scene look loaded for the run, while the
    // save at its end has no source to work from and is expected to fail.
    s.source_paths = {"/nonexistent/tile.laz"};
    writeSurface(f.dir / "Catalog" / "runs" / "final_DTM.tif", 1.0f, 7200);
    writeSurface(f.dir / "Standalone" / "Products" / "dtm" / "DTM.tif", 2.0f, 30);
    tarvikInstallToolProductRecovery(f.window);

    float seenHeight = 0.0f;
    // The body captures locals of this test by reference. It stands in for the real tool and
    // records the terrain height at the moment it is called, which shows that recovery comes
    // before the body and not after it.
    tarvikRegisterToolBody(ToolKind::HeightNormalization, [&](ToolRunContext& run, bool, bool) {
        seenHeight = run.window.sceneModel->dtm.values.empty() ? 0.0f : run.window.sceneModel->dtm.values[0];
        run.saveOutput = true;
        run.outputPath = qs(f.dir / "norm" / "out");
        // The default path is left empty because the run already has an output path. The result is
        // passed on, so a failed save makes the whole run return false.
        return saveToolOutput(toolOutputBinding(run, QStringLiteral("LAS/LAZ (*.las *.laz)"), {}));
    });
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikExecuteProcessingTool(f.window, QStringLiteral("Height Normalization"), false, false));
    // Must happen before the test ends: a body left registered would refer to locals that no
    // longer exist.
    tarvikClearToolBodies();
    EXPECT_FLOAT_EQ(seenHeight, 2.0f); // the newer DTM.tif, not the older final_DTM.tif
    EXPECT_TRUE(f.logged(QStringLiteral("Recovered DTM from ") +
                         qs(f.dir / "Standalone" / "Products" / "dtm" / "DTM.tif")))
        << f.log.join('\n').toStdString();
    // The body's save went through the binding: completed path, reported failure.
    ASSERT_EQ(answer.seen().size(), 1u);
    // The title is the tool name taken from the run, which shows that toolOutputBinding carries it
    // over to the save.
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Height Normalization"));
    EXPECT_EQ(f.log.filter(QStringLiteral("Output export failed: ")).size(), 1) << f.log.join('\n').toStdString();
    EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("Processing completed, but saving the output failed: ")));
}

// --- Density rasters --------------------------------------------------------------------------------------

Point at(float x, float y)
{
    Point p;
    p.x = x;
    p.y = y;
    return p;
}

TEST(PointDensityGrid, CountsPerSquareUnit)
{
    DTMGrid grid;
    // Three points in a cell of 2 x 2 give 3 / 4 = 0.75. Coinciding points have no extent, yet the
    // grid must still have one cell.
    buildPointDensityGrid(2.0, {at(5, 5), at(5, 5), at(5, 5)}, grid);
    EXPECT_EQ(grid.cols, 1);
    EXPECT_EQ(grid.rows, 1);
    ASSERT_EQ(grid.values.size(), 1u);
    EXPECT_FLOAT_EQ(grid.values[0], 0.75f);
    EXPECT_FLOAT_EQ(grid.max_value, 0.75f);

    // The extent is 2 wide and 0.9 high, hence two columns and one row. The point at x = 2 would
    // fall into column 2, one past the end, without the clamp.
    buildPointDensityGrid(1.0, {at(0, 0), at(0.5, 0.2), at(2, 0.9)}, grid);
    EXPECT_EQ(grid.cols, 2);
    EXPECT_EQ(grid.rows, 1);
    EXPECT_EQ(grid.values, (std::vector<float>{2.0f, 1.0f})); // the far edge clamps into the last cell
    EXPECT_EQ(grid.valid, (std::vector<std::uint8_t>{1, 1}));

    // Cells on whole metres from the anchor (world zero in the points'
    // frame); a point on a cell edge counts in the cell east of it.
    buildPointDensityGrid(1.0, {at(0.3, 0.3), at(1.29, 0.5), at(1.3, 0.5), at(1.8, 0.9)}, grid, 1.0, 0.3, 0.3);
    // The point at 1.3 lies on the edge between the cells. As a float it is slightly below 1.3, so
    // (1.3 - 0.3) / 1 comes out just under 1 and plain rounding down would count it in the first
    // cell, giving 3 and 1 instead of 2 and 2.
    EXPECT_FLOAT_EQ(grid.origin_x, 0.3f);
    EXPECT_FLOAT_EQ(grid.origin_y, 0.3f);
    EXPECT_EQ(grid.cols, 2);
    EXPECT_EQ(grid.rows, 1);
    EXPECT_EQ(grid.values, (std::vector<float>{2.0f, 2.0f}));

    // No points or a cell size of zero leave the grid as it was, so a caller that reuses a grid
    // still holds the previous result after such a call.
    const DTMGrid before = grid;
    buildPointDensityGrid(1.0, {}, grid);
    buildPointDensityGrid(0.0, {at(1, 1)}, grid);
    EXPECT_EQ(grid.values, before.values);
}

TEST(PointDensityGrid, SavedIntoTheWorkflowProducts)
{
    OutputFixture f;
    const std::vector<Point> before{at(0, 0), at(3, 3), at(3.5, 3.5)};
    const std::vector<Point> kept{at(0, 0), at(3, 3)};
    // The last argument switches saving on. With false the call is silent, so the log lines
    // checked later come from the second call.
    saveHomogenizationDensityRasters(f.window, before, kept, 2.0, false);
    EXPECT_TRUE(f.log.isEmpty());
    // One call writes two products in separate folders: the density of the kept points and, as
    // DensityBefore, that of the input.
    saveHomogenizationDensityRasters(f.window, before, kept, 2.0, true);
    const QString density = qs(f.dir / "TarvikFlow" / "Products" / "Density" / "final_Density.tif");
    EXPECT_TRUE(f.logged(QStringLiteral("TarvikFlow output saved: ") + density)) << f.log.join('\n').toStdString();
    EXPECT_TRUE(QFile::exists(qs(f.dir / "TarvikFlow" / "Products" / "DensityBefore" / "final_DensityBefore.tif")));
    const QString info = gdalTool(QStringLiteral("gdalinfo"), {density});
    if (!info.isEmpty()) {
        EXPECT_TRUE(info.contains(QStringLiteral("Driver: GTiff/GeoTIFF")));
        EXPECT_TRUE(info.contains(QStringLiteral("Band 1 ")));
        EXPECT_FALSE(info.contains(QStringLiteral("Band 2 ")));
    }

    // A node's own output folder wins; an empty grid writes nothing.
    const QString nodeFolder = qs(f.dir / "node_out");
    // Even the folder is not created for an empty grid, so the check is on the folder and not just
    // on the file.
    saveFlowNodeOutput(f.window, DTMGrid{}, QStringLiteral("Density"), QStringLiteral("x.tif"), nodeFolder);
    EXPECT_FALSE(QFile::exists(nodeFolder));
    DTMGrid grid;
    buildPointDensityGrid(1.0, kept, grid);
    // The given folder takes the place of TarvikFlow/Products in the project, and the product name
    // still becomes a subfolder, which leads to node_out/Density/x.tif.
    saveFlowNodeOutput(f.window, grid, QStringLiteral("Density"), QStringLiteral("x.tif"), nodeFolder);
    EXPECT_TRUE(QFile::exists(nodeFolder + QStringLiteral("/Density/x.tif")));

    // A file in place of the folder: one warning line, nothing else.
    touch(qs(f.dir / "blocked"), 0);
    saveFlowNodeOutput(f.window, grid, QStringLiteral("Density"), QStringLiteral("x.tif"), qs(f.dir / "blocked"));
    // The problem is reported in the log alone; no answerer is active here, so a modal dialog
    // would hold up the test.
    EXPECT_EQ(f.log.filter(QStringLiteral("TarvikFlow density output warning: ")).size(), 1);
}

} // namespace
} // namespace tarvik
