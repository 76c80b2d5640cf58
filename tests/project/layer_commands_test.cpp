// Import and export of layers and the layer context menu on a main window
// started offscreen: saving a source as LAS/LAZ, the point-cloud, raster,
// vector and tree-table exports read back by independent readers (our LAS
// reader, gdalinfo and ogrinfo), Import Data, and the menu's entries by kind
// and selection.

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <gdal_priv.h>

#include <filesystem>
#include <memory>

#include "pointcloud/las/las_reader.h"
#include "project/layer_context_menu.h"
#include "project/layer_import_export.h"
#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

QString qpath(const fs::path& p)
{
    return QString::fromStdString(p.string());
}

// A file that cannot be opened reads as an empty array. An export that was never written therefore
// differs from its non-empty source in the comparisons below, with no separate check that it
// exists.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every decoded record of two LAS/LAZ files is the same, in order.
void expectSameRecords(const fs::path& a, const fs::path& b)
{
    // ASSERT macros return from the function they stand in, so this helper has to return void, and
    // a failure here ends the comparison but not the calling test.
    las::LasReader ra;
    las::LasReader rb;
    ASSERT_TRUE(ra.open_reader(a)) << ra.get_error();
    ASSERT_TRUE(rb.open_reader(b)) << rb.get_error();
    // Count, point format and record length are compared first. The raw records only mean the same
    // thing byte for byte when the layout agrees, and the loop bound is taken from the first
    // reader alone.
    ASSERT_EQ(ra.point_count(), rb.point_count());
    ASSERT_EQ(ra.header().point_data_format, rb.header().point_data_format);
    ASSERT_EQ(ra.header().point_data_record_length, rb.header().point_data_record_length);
    for (std::uint64_t i = 0; i < ra.point_count(); ++i) {
        ASSERT_TRUE(ra.read_record());
        ASSERT_TRUE(rb.read_record());
        ASSERT_EQ(ra.record(), rb.record()) << "record " << i;
    }
}

// Output of an installed GDAL tool, or empty with the test skipped.
QString runTool(const QString& tool, const QStringList& arguments)
{
    const QString program = QStandardPaths::findExecutable(tool);
    // Without the tool on the search path the result is empty. Callers then leave out just the
    // check that needs it and carry on with the rest of the test.
    if (program.isEmpty())
        return {};
    QProcess process;
    process.start(program, arguments);
    // Output is collected for at most 30 seconds; the exit status is not looked at, so callers
    // judge a run by its text alone.
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Writes a 4 x 3 single-band float raster filled with 5 and returns its path, so that the call can
// be used directly as an argument. A null crs leaves the file without a projection. Since the
// function returns a value, it can use EXPECT but not ASSERT.
QString makeGeoTiff(const QString& path, const char* crs)
{
    ensure_gdal_registered();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* ds = driver->Create(path.toUtf8().constData(), 4, 3, 1, GDT_Float32, nullptr);
    // North-up geotransform with 1 m cells: the top-left corner is (500000, 5000003) and rows run
    // downwards, so the three rows end at y = 5000000 and the four columns at x = 500004.
    double gt[6] = {500000.0, 1.0, 0.0, 5000003.0, 0.0, -1.0};
    ds->SetGeoTransform(gt);
    if (crs)
        ds->SetProjection(crs);
    ds->GetRasterBand(1)->SetNoDataValue(-9999.0);
    std::vector<float> values(12, 5.0f);
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 4, 3, values.data(), 4, 3, GDT_Float32, 0, 0), CE_None);
    // Closing the dataset flushes it to disk. Callers open or copy the file by path right away, so
    // it must be complete before the path is returned.
    GDALClose(ds);
    return path;
}

// Returns void because ASSERT_TRUE needs it. The file is closed when f goes out of scope, so the
// text is on disk once the call returns.
void writeText(const QString& path, const QByteArray& text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// One closed triangle in EPSG:32633 with a "stand" attribute. The first vertex has fractions that
// binary floating point holds exactly, .5 and .25, so tests can compare both the local coordinates
// and the exported text without a tolerance.
const char* kPolygonJson =
    "{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\",\"properties\":{\"name\":"
    "\"urn:ogc:def:crs:EPSG::32633\"}},\"features\":[{\"type\":\"Feature\",\"properties\":{\"stand\":\"A1\"},"
    "\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[[500001.5,5000001.25],[500010,5000001.25],"
    "[500010,5000009],[500001.5,5000001.25]]]}}]}";

// --- Saving a source as LAS/LAZ ------------------------------------------------------------------

TEST(SaveLayerAsLas, CopyConvertSameFileAndMissingSource)
{
    TARVIK_REQUIRE_SHARED_FILE(laz, "MixedConifer.laz");
    TARVIK_REQUIRE_SHARED_FILE(las, "MixedConifer.las");
    QTemporaryDir dir;
    TarvikMainWindow window;
    // The paths are set without loading any points: saving a source works from its file alone.
    // Index 0 is the LAZ file and index 1 the LAS file.
    window.sceneModel->source_paths = {laz, las};

    // No suffix: ".laz" is appended and the bytes are the source's.
    ASSERT_TRUE(tarvikSaveLayerAsLasTo(window, 0, dir.filePath("copy")));
    EXPECT_EQ(readAll(dir.filePath("copy.laz")), readAll(qpath(laz)));
    EXPECT_TRUE(window.statusLabel->text().startsWith(QStringLiteral("Layer saved: ")));

    // The source itself, spelled differently: nothing is touched.
    const QString same = qpath(laz.parent_path()) + QStringLiteral("/./") + qpath(laz.filename());
    EXPECT_FALSE(tarvikSaveLayerAsLasTo(window, 0, same));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("The layer is already saved at that path."));

    // A LAS source saved as ".laz" is compressed, records unchanged.
    ASSERT_TRUE(tarvikSaveLayerAsLasTo(window, 1, dir.filePath("from_las.laz")));
    QString error;
    las::LasReader reader;
    bool compressed = false;
    // The flag reports what the file really holds. The suffix alone would not show whether the LAS
    // source had been compressed or merely copied under a new name.
    ASSERT_TRUE(reader.open_reader(fs::path(dir.filePath("from_las.laz").toStdString()), &compressed));
    EXPECT_TRUE(compressed);
    reader.close_reader();
    expectSameRecords(las, fs::path(dir.filePath("from_las.laz").toStdString()));

    // The answer is queued before the call because a message box blocks until something closes it.
    // What was shown is kept in seen() and can be checked once the call has returned.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    // Index 2 is one past the two source paths, which is handled as a layer without a file: a
    // message box and false, with no access beyond the list.
    EXPECT_FALSE(tarvikSaveLayerAsLasTo(window, 2, dir.filePath("x.laz")));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Save Layer"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("This layer has no file on disk yet."));
}

// --- Point cloud export --------------------------------------------------------------------------

TEST(ExportPointCloud, LazRoundTripKeepsEveryRecordAndNeverReplacesTheSource)
{
    TARVIK_REQUIRE_SHARED_FILE(laz, "MixedConifer.laz");
    QTemporaryDir dir;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    PointCloudLoadTransform transform;
    // The project's usual global shift keeps the float frame exact to the file's 1 cm grid.
    transform.shift_x = -481000.0;
    transform.shift_y = -3812000.0;
    std::string error;
    ASSERT_TRUE(scene.load(laz, 100'000'000, transform, error)) << error;

    const QString out = dir.filePath("exported.laz");
    ASSERT_TRUE(tarvikExportPointCloudTo(window, out));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Point cloud exported"));
    expectSameRecords(laz, fs::path(out.toStdString()));

    // And imported again it is the same point set.
    QtSceneModel again;
    // The same transform is used as for the first load, so both clouds lie in the same local frame
    // and their floats can be compared for exact equality.
    ASSERT_TRUE(again.load(fs::path(out.toStdString()), 100'000'000, transform, error)) << error;
    ASSERT_EQ(again.points.size(), scene.points.size());
    // Every 97th point is enough here, as expectSameRecords has already compared the whole file
    // record by record.
    for (std::size_t i = 0; i < scene.points.size(); i += 97) {
        EXPECT_EQ(again.points[i].x, scene.points[i].x);
        EXPECT_EQ(again.points[i].z, scene.points[i].z);
        EXPECT_EQ(again.points[i].classification, scene.points[i].classification);
    }

    // The bytes are taken before the refused export, so the last check shows that the source was
    // left alone and not just that the call returned false.
    const QByteArray before = readAll(qpath(laz));
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikExportPointCloudTo(window, qpath(laz)));
    EXPECT_EQ(answer.seen().at(0).title, QStringLiteral("Export"));
    EXPECT_EQ(readAll(qpath(laz)), before);
}

// A cloud normalised to heights keeps its heights in the export, whichever of
// the two height flags the run left set.
TEST(ExportPointCloud, HeightsAreWrittenWithoutTheElevationShift)
{
    TARVIK_REQUIRE_SHARED_FILE(laz, "MixedConifer.laz");
    QTemporaryDir dir;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    PointCloudLoadTransform transform;
    transform.shift_x = -481000.0;
    transform.shift_y = -3812000.0;
    transform.shift_z = -300.0;
    std::string error;
    ASSERT_TRUE(scene.load(laz, 100'000'000, transform, error)) << error;
    // Each z becomes a height of 10 while the scene still carries its -300 elevation shift. An
    // export that undid the shift as it does for elevations would write 10 + 300 = 310.
    for (Point& p : scene.points)
        p.z = 10.0f;
    scene.set_vertical_domain_hag(true);
    const QString out = dir.filePath("heights.laz");
    ASSERT_TRUE(tarvikExportPointCloudTo(window, out));
    QtSceneModel again;
    // Loaded with a default transform instead of the scene's, so the -300 shift is not applied on
    // reading and cannot hide one that was wrongly undone on writing.
    ASSERT_TRUE(again.load(fs::path(out.toStdString()), 100'000'000, PointCloudLoadTransform{}, error)) << error;
    ASSERT_FALSE(again.points.empty());
    // The tolerance of 0.01 leaves room for the rounding of stored coordinates, yet is far below
    // the 300 that a wrongly handled shift would add.
    EXPECT_NEAR(again.points.front().z, 10.0f, 0.01f);
    EXPECT_NEAR(again.points.back().z, 10.0f, 0.01f);
}

// --- Raster export --------------------------------------------------------------------------------

TEST(ExportRaster, CopiesKeepTheirCrsAndSurfacesWriteTheSceneGrid)
{
    QTemporaryDir dir;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    window.projectCrs = QStringLiteral("EPSG:32633");
    const QString tif = makeGeoTiff(dir.filePath("dtm_source.tif"), "EPSG:32633");
    ASSERT_TRUE(window.addRasterLayer(tif, false));
    // The layer takes its name from the file name, and the exports below find their layer by that
    // name, not by index or path.
    EXPECT_EQ(scene.rasters.back().name, QStringLiteral("dtm_source.tif"));

    const QString copy = dir.filePath("copy.tif");
    ASSERT_TRUE(tarvikExportRasterLayerTo(window, scene.rasters.back().name, copy));
    EXPECT_EQ(readAll(copy), readAll(tif));
    // gdalinfo confirms with a separate program that the copy carries the CRS. When it is not
    // installed, the byte comparison above still stands.
    const QString info = runTool(QStringLiteral("gdalinfo"), {copy});
    if (!info.isEmpty())
        EXPECT_TRUE(info.contains(QStringLiteral("32633"))) << info.toStdString();

    // A VRT is converted to a self-contained GeoTIFF rather than copied.
    const QString vrt = dir.filePath("mosaic.vrt");
    GDALDatasetH source = GDALOpen(tif.toUtf8().constData(), GA_ReadOnly);
    // The VRT returned by GDALCreateCopy is closed at once so that its XML is written out. It
    // holds a reference to the source raster rather than the cells, which is why a plain copy of
    // it would not stand on its own.
    GDALClose(GDALCreateCopy(GDALGetDriverByName("VRT"), vrt.toUtf8().constData(), source, FALSE, nullptr, nullptr,
                             nullptr));
    GDALClose(source);
    ASSERT_TRUE(window.addRasterLayer(vrt, false));
    ASSERT_TRUE(tarvikExportRasterLayerTo(window, QStringLiteral("mosaic.vrt"), dir.filePath("mosaic.tif")));
    GDALDatasetH converted = GDALOpen(dir.filePath("mosaic.tif").toUtf8().constData(), GA_ReadOnly);
    ASSERT_NE(converted, nullptr);
    // The driver is checked because a file named .tif could still hold VRT text if it had only
    // been copied; GDAL recognises formats by content.
    EXPECT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(converted)), "GTiff");
    GDALClose(converted);

    // A raster generated in memory named "my DTM" writes the scene's DTM.
    scene.worldOffsetValid = true;
    scene.shiftX = -500000.0;
    scene.shiftY = -5000000.0;
    scene.worldOffsetX = 500000.0;
    scene.worldOffsetY = 5000000.0;
    scene.dtm.cols = 2;
    scene.dtm.rows = 1;
    scene.dtm.cell_size = 1.0f;
    scene.dtm.values = {12.5f, 0.0f};
    // The second cell holds 0 but is marked invalid. It must come out as the nodata value, since a
    // 0 in the file would read as a real elevation.
    scene.dtm.valid = {1, 0};
    RasterLayerRecord generated;
    generated.name = QStringLiteral("my DTM");
    scene.rasters.push_back(generated);
    const QString dtmOut = dir.filePath("dtm_out.tif");
    ASSERT_TRUE(tarvikExportRasterLayerTo(window, QStringLiteral("my DTM"), dtmOut));
    GDALDatasetH written = GDALOpen(dtmOut.toUtf8().constData(), GA_ReadOnly);
    ASSERT_NE(written, nullptr);
    int hasNoData = 0;
    EXPECT_DOUBLE_EQ(GDALGetRasterNoDataValue(GDALGetRasterBand(written, 1), &hasNoData), -9999.0);
    float cells[2] = {0, 0};
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(written, 1), GF_Read, 0, 0, 2, 1, cells, 2, 1, GDT_Float32, 0, 0),
              CE_None);
    // The valid cell keeps its 12.5, while the invalid one is written as -9999 in place of its
    // stored 0.
    EXPECT_FLOAT_EQ(cells[0], 12.5f);
    EXPECT_FLOAT_EQ(cells[1], -9999.0f);
    double gt[6];
    GDALGetGeoTransform(written, gt);
    // The left edge is back in world coordinates, the scene's 500000 offset applied to the local
    // grid. The CRS comes from the project, as a surface held in memory has no file to take it
    // from.
    EXPECT_DOUBLE_EQ(gt[0], 500000.0);
    EXPECT_NE(std::string(GDALGetProjectionRef(written)).find("32633"), std::string::npos);
    GDALClose(written);

    // A visualisation raster without a file and without a matching surface.
    RasterLayerRecord preview;
    preview.name = QStringLiteral("shaded");
    scene.rasters.push_back(preview);
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikExportRasterLayerTo(window, QStringLiteral("shaded"), dir.filePath("shaded.tif")));
    EXPECT_TRUE(answer.seen().at(0).text.startsWith(QStringLiteral("This visualization layer does not retain")));
}

// --- Vector export ----------------------------------------------------------------------------------

TEST(ExportVector, GeoJsonFromMemoryShapefileTargetAndCopies)
{
    QTemporaryDir dir;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    // The offset has to be in place before the layer is added, because features are moved into the
    // local frame on loading: 500001.5 - 500000 = 1.5.
    scene.worldOffsetValid = true;
    scene.shiftX = -500000.0;
    scene.shiftY = -5000000.0;
    const QString json = dir.filePath("stands.geojson");
    writeText(json, kPolygonJson);
    ASSERT_TRUE(window.addVectorLayer(json, false));
    ASSERT_EQ(scene.vectors.size(), 1u);
    EXPECT_TRUE(scene.vectors[0].drape);
    EXPECT_DOUBLE_EQ(scene.vectors[0].features[0].vertices[0].x(), 1.5); // local frame

    // ".shp" is written as GeoJSON beside it, in source coordinates, with the CRS.
    ASSERT_TRUE(tarvikExportVectorLayerTo(window, QStringLiteral("stands.geojson"), dir.filePath("out.shp")));
    const QString written = dir.filePath("out.geojson");
    ASSERT_TRUE(QFileInfo::exists(written));
    // The name asked for must not exist as well. Only the suffix is replaced, and no file with
    // GeoJSON content is left under a shapefile name.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("out.shp")));
    const QByteArray text = readAll(written);
    // The shift has been undone, so the original numbers return: local 1.5 becomes 500001.5 and
    // local 10 becomes 500010. The text is matched literally, so number formatting, spacing and
    // the repeated closing vertex all count.
    EXPECT_TRUE(text.contains("[[[500001.5,5000001.25],[500010,5000001.25],[500010,5000009],[500001.5,5000001.25]")) << text.toStdString();
    const QString info = runTool(QStringLiteral("ogrinfo"), {QStringLiteral("-so"), QStringLiteral("-al"), written});
    if (!info.isEmpty()) {
        EXPECT_TRUE(info.contains(QStringLiteral("32633"))) << info.toStdString();
        EXPECT_TRUE(info.contains(QStringLiteral("stand"))) << info.toStdString();
    }

    // Same suffix in other letter case: a byte copy of the layer's file.
    ASSERT_TRUE(tarvikExportVectorLayerTo(window, QStringLiteral("stands.geojson"), dir.filePath("copy.GEOJSON")));
    EXPECT_EQ(readAll(dir.filePath("copy.GEOJSON")), QByteArray(kPolygonJson));

    // Over its own file: rewritten from memory, never lost.
    ASSERT_TRUE(tarvikExportVectorLayerTo(window, QStringLiteral("stands.geojson"), json));
    EXPECT_TRUE(readAll(json).contains("500010"));
}

TEST(ExportTreeMetrics, HeaderAndRows)
{
    QTemporaryDir dir;
    TarvikMainWindow window;
    TarvikTreeAttribute tree;
    tree.tree_id = 3;
    // One tree with nothing set but its id is enough to give a header line and one row.
    window.sceneModel->trees = {tree};
    ASSERT_TRUE(tarvikExportTreeMetricsTo(window, dir.filePath("trees.csv")));
    const QList<QByteArray> lines = readAll(dir.filePath("trees.csv")).split('\n');
    EXPECT_TRUE(lines[0].startsWith("tree_id,x,y,HMAX,"));
    EXPECT_TRUE(lines[1].startsWith("3,"));
    EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Table exported"));
}

// --- Export Data choice and Export Selected Layer -------------------------------------------------

TEST(ExportData, ChoiceDialogBranchesAndEmptyScene)
{
    TarvikMainWindow window;
    // Each choice is paired with the message box that its export shows when the scene holds
    // nothing of that kind. The choice strings must match the dialog's entries exactly, as they
    // are entered by text.
    const struct {
        const char* choice;
        const char* title;
        const char* text;
    } cases[] = {
        {"Point Cloud (LAS/LAZ)", "Export", "No point cloud is loaded."},
        {"Raster Layer", "Export Raster", "No raster layer is available."},
        {"Vector Layer", "Export Vector", "No vector layer is available."},
    };
    for (const auto& c : cases) {
        test::ModalAnswerer answer;
        QString title;
        QString label;
        int width = 0;
        // Answers are used in the order the dialogs appear: this one handles the choice dialog and
        // the button press after it closes the message box. The dialog's texts are copied out here
        // because it exists only while tarvikShowExportDataDialog is running.
        answer.then([&](QWidget& widget) {
            auto& dialog = static_cast<QInputDialog&>(widget);
            title = dialog.windowTitle();
            label = dialog.labelText();
            width = dialog.width();
            dialog.setTextValue(QString::fromLatin1(c.choice));
            dialog.accept();
        });
        answer.pressButton(QMessageBox::Ok);
        tarvikShowExportDataDialog(window);
        EXPECT_EQ(title, QStringLiteral("Export Data"));
        EXPECT_EQ(label, QStringLiteral("What do you want to export?"));
        EXPECT_GE(width, 520);
        // Exactly two dialogs are expected, the choice and the message. The size is asserted first
        // because the next lines index the second entry.
        ASSERT_EQ(answer.seen().size(), 2u) << c.choice;
        EXPECT_EQ(answer.seen()[1].title, QString::fromLatin1(c.title));
        EXPECT_EQ(answer.seen()[1].text, QString::fromLatin1(c.text));
    }
    {
        test::ModalAnswerer answer;
        // Cancelling the choice must end there; a second entry in seen() would mean that some
        // export had started anyway.
        answer.reject();
        tarvikShowExportDataDialog(window);
        EXPECT_EQ(answer.seen().size(), 1u);
    }
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    // Nothing in the layer list is selected in a new window, so the command asks for a selection
    // and does not pick a layer itself.
    tarvikExportSelectedLayer(window);
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Export Selected Layer"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Select a layer in the Layers list first."));
}

// --- Import Data --------------------------------------------------------------------------------------

TEST(ImportData, RastersAndVectorsAtOnceOtherFilesIgnored)
{
    QTemporaryDir dir;
    TarvikMainWindow window;
    // The upper-case suffix shows that rasters are recognised regardless of letter case.
    const QString tif = makeGeoTiff(dir.filePath("a.TIF"), "EPSG:32633");
    const QString json = dir.filePath("b.geojson");
    writeText(json, kPolygonJson);
    writeText(dir.filePath("notes.txt"), "x");
    // The text file sits between the two layers, so ignoring it must not stop the files after it
    // from being imported.
    tarvikImportDataFiles(window, {tif, dir.filePath("notes.txt"), json});
    EXPECT_EQ(window.sceneModel->rasters.size(), 1u);
    EXPECT_EQ(window.sceneModel->vectors.size(), 1u);
    // When one import brings both kinds, the reason that remains is the vector's.
    EXPECT_EQ(window.modificationReason, QStringLiteral("vector imported"));

    // A single file is labelled with its name without the folder, several files with their count.
    EXPECT_EQ(tarvikImportPointCloudLabel({QStringLiteral("/d/one.LAZ")}), QStringLiteral("one.LAZ"));
    EXPECT_EQ(tarvikImportPointCloudLabel({QStringLiteral("/d/a.las"), QStringLiteral("/d/b.laz")}),
              QStringLiteral("2 point-cloud files"));
    // The suffix is added only when there is none; a chosen .las stays and is not turned into
    // .laz.
    EXPECT_EQ(tarvikLasTargetWithSuffix(QStringLiteral("/d/out")), QStringLiteral("/d/out.laz"));
    EXPECT_EQ(tarvikLasTargetWithSuffix(QStringLiteral("/d/out.las")), QStringLiteral("/d/out.las"));

    // A raster that does not load: warning box with the loader's text, scene unchanged.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    // notes.txt exists but is no raster, so the failure comes from reading it. The count of 1
    // shows that no half-built layer was added.
    EXPECT_FALSE(window.addRasterLayer(dir.filePath("notes.txt"), false));
    EXPECT_EQ(answer.seen().at(0).title, QStringLiteral("Raster"));
    EXPECT_EQ(window.sceneModel->rasters.size(), 1u);
}

TEST(ImportData, GeoTiffSurfaceReplacesOnlyWhenValid)
{
    QTemporaryDir dir;
    TarvikMainWindow window;
    QtSceneModel& scene = *window.sceneModel;
    // The second argument selects which surface of the scene is filled. The same 4 x 3 file goes
    // first to the CHM and then to the DTM, and the DTM must still be empty after the first call.
    ASSERT_TRUE(window.addGeoTiffLayer(makeGeoTiff(dir.filePath("chm.tif"), nullptr), QStringLiteral("CHM")));
    EXPECT_EQ(scene.chm.cols, 4);
    EXPECT_EQ(scene.chm.method, "Imported GeoTIFF");
    EXPECT_EQ(scene.dtm.cols, 0);
    ASSERT_TRUE(window.addGeoTiffLayer(dir.filePath("chm.tif"), QStringLiteral("DTM")));
    EXPECT_EQ(scene.dtm.rows, 3);
    // The file does not exist, and the DTM keeps the 3 rows of the earlier import: a failed load
    // must not clear a surface that was valid.
    EXPECT_FALSE(window.addGeoTiffLayer(dir.filePath("none.tif"), QStringLiteral("DTM")));
    EXPECT_EQ(scene.dtm.rows, 3);
}

// --- Layer context menu ------------------------------------------------------------------------------

QTreeWidgetItem* findItem(QTreeWidget* tree, const QString& kind, int index)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toString() == kind &&
            (index < 0 || (*it)->data(0, Qt::UserRole + 1).toInt() == index))
            return *it;
    return nullptr;
}

// Finds an item by its visible text, used for group headings, which are not looked up by kind and
// index.
QTreeWidgetItem* findText(QTreeWidget* tree, const QString& text)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->text(0) == text)
            return *it;
    return nullptr;
}

// Separators become "-", so a single list comparison checks the entries, their order and their
// grouping.
QStringList entryTexts(const QMenu& menu)
{
    QStringList texts;
    for (QAction* action : menu.actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Returns null when no entry has exactly this text. Several callers trigger the result directly,
// so they rely on the entry being there.
QAction* entry(const QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// A window with three rasters, one vector layer and three cloud sources that exist only as
// records. Nothing is loaded from disk, so the menu's effects on the scene can be tested without
// data files.
struct MenuWindow {
    TarvikMainWindow window;
    MenuWindow()
    {
        QtSceneModel& scene = *window.sceneModel;
        // The list runs from the bottom layer to the top one, so index 2 is drawn uppermost and
        // "Move Up" raises the index.
        for (const char* name : {"bottom", "middle", "top"}) {
            RasterLayerRecord r;
            r.name = QString::fromLatin1(name);
            r.hasExtent = true;
            r.maxX = r.maxY = 10;
            scene.rasters.push_back(r);
        }
        VectorLayerRecord v;
        v.name = QStringLiteral("stands");
        scene.vectors.push_back(v);
        scene.primary_path = "/data/a.laz";
        scene.source_paths = {"/data/a.laz", "/data/b.laz", "/data/c.laz"};
        // The tree is built from the scene's records, so it has to be refreshed after they have
        // been filled in.
        window.refreshLayerTree();
    }
    // Takes ownership of the menu that the builder returns, or null for an item without one. When
    // the result is used as a temporary, the menu lives until the end of the full expression, so
    // an entry triggered in that expression still has its menu.
    std::unique_ptr<QMenu> menuFor(QTreeWidgetItem* item)
    {
        return std::unique_ptr<QMenu>(tarvikBuildLayerContextMenu(window, item));
    }
};

TEST(LayerContextMenu, GroupsSelectionEntriesAndCrsLabels)
{
    MenuWindow m;
    QTreeWidget* tree = m.window.layerTree;
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(m.menuFor(findText(tree, QStringLiteral("Rasters"))), nullptr);

    // Right-clicking an unselected item makes it the only selection.
    QTreeWidgetItem* top = findItem(tree, QStringLiteral("raster"), 2);
    QTreeWidgetItem* bottom = findItem(tree, QStringLiteral("raster"), 0);
    // Another item is selected beforehand, so the test sees the old selection being replaced and
    // not merely extended.
    bottom->setSelected(true);
    // The hit test uses viewport coordinates, so the item must be scrolled into view before the
    // centre of its rectangle can be used as a click position.
    tree->scrollToItem(top);
    EXPECT_EQ(tarvikLayerContextItem(m.window, tree->visualItemRect(top).center()), top);
    EXPECT_TRUE(top->isSelected());
    EXPECT_FALSE(bottom->isSelected());

    const auto menu = m.menuFor(top);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), QStringLiteral("LayerContextMenu"));
    EXPECT_EQ(entryTexts(*menu),
              (QStringList{"Zoom to Layer", "Properties", "Projection / CRS...", "Rename...", "Save As...", "-",
                           "Move Up", "Move Down", "-", "Uncheck this layer (hide it)", "-",
                           "Delete / Remove Layer"}));
    // The label of the removal entry changes with the kind of layer, so tests that trigger it find
    // it by object name.
    EXPECT_NE(menu->findChild<QAction*>(QStringLiteral("RemoveLayerAction")), nullptr);

    // Three selected sources of the collection.
    tree->clearSelection();
    for (int i = 0; i < 3; ++i)
        findItem(tree, QStringLiteral("cloudsource"), i)->setSelected(true);
    // The menu is opened on one source, yet the labels count all three selected ones. An item that
    // is part of a multiple selection keeps that selection.
    const auto sources = m.menuFor(findItem(tree, QStringLiteral("cloudsource"), 1));
    EXPECT_NE(entry(*sources, QStringLiteral("Projection / CRS for the 3 selected files...")), nullptr);
    EXPECT_NE(entry(*sources, QStringLiteral("Uncheck the 3 selected files (hide them)")), nullptr);
    EXPECT_NE(entry(*sources, QStringLiteral("Delete / Remove Source from Project")), nullptr);
    EXPECT_NE(entry(*sources, QStringLiteral("Show only this layer")), nullptr);
    // Zoom to Layer on the 2D map fits the raster's extent.
    QtSceneModel& scene = *m.window.sceneModel;
    scene.rasters[1].minX = 100;
    scene.rasters[1].maxX = 200;
    scene.rasters[1].minY = 300;
    scene.rasters[1].maxY = 400;
    // The map has to be showing first, because the zoom is then checked on the map's view. The
    // extent 100 to 200 by 300 to 400 has its centre at (150, 350).
    m.window.showMapView(false);
    entry(*m.menuFor(findItem(tree, QStringLiteral("raster"), 1)), QStringLiteral("Zoom to Layer"))->trigger();
    EXPECT_EQ(m.window.viewMode, 0);
    EXPECT_NEAR(m.window.mapCanvas->view.centerX, 150.0, 1e-6);
    EXPECT_NEAR(m.window.mapCanvas->view.centerY, 350.0, 1e-6);

    const auto collection = m.menuFor(findItem(tree, QStringLiteral("cloudcollection"), -1));
    EXPECT_NE(entry(*collection, QStringLiteral("Projection / CRS for all 3 files...")), nullptr);
    EXPECT_NE(entry(*collection, QStringLiteral("Remove Point Cloud Collection")), nullptr);
}

TEST(LayerContextMenu, MoveRenameSaveAsAndRemoval)
{
    MenuWindow m;
    QtSceneModel& scene = *m.window.sceneModel;
    QTreeWidget* tree = m.window.layerTree;

    // The top raster cannot go up, the bottom one cannot go down.
    entry(*m.menuFor(findItem(tree, QStringLiteral("raster"), 2)), QStringLiteral("Move Up"))->trigger();
    entry(*m.menuFor(findItem(tree, QStringLiteral("raster"), 0)), QStringLiteral("Move Down"))->trigger();
    EXPECT_EQ(scene.rasters[0].name, QStringLiteral("bottom"));
    EXPECT_EQ(scene.rasters[2].name, QStringLiteral("top"));
    // This move is possible: bottom, middle, top becomes middle, bottom, top. The removal further
    // down depends on this new order.
    entry(*m.menuFor(findItem(tree, QStringLiteral("raster"), 0)), QStringLiteral("Move Up"))->trigger();
    EXPECT_EQ(scene.rasters[1].name, QStringLiteral("bottom"));

    {
        test::ModalAnswerer answer;
        // The spaces around the new name must be trimmed before it is stored.
        answer.enterText(QStringLiteral("  Stand map  "));
        entry(*m.menuFor(findItem(tree, QStringLiteral("vector"), 0)), QStringLiteral("Rename..."))->trigger();
        EXPECT_EQ(scene.vectors[0].name, QStringLiteral("Stand map"));
    }
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        // The raster has no file to save from, so the only dialog is the explanation and no file
        // chooser follows it.
        entry(*m.menuFor(findItem(tree, QStringLiteral("raster"), 2)), QStringLiteral("Save As..."))->trigger();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Save Raster As"));
        EXPECT_TRUE(answer.seen()[0].text.startsWith(
            QStringLiteral("This generated raster has not yet been persisted as a GeoTIFF. ")));
    }

    // Two rasters and the basemap removed together: both rasters go.
    m.window.mapCanvas->liveBasemapEnabled = true;
    m.window.refreshLayerTree();
    tree->clearSelection();
    QTreeWidgetItem* first = findItem(tree, QStringLiteral("raster"), 0);
    // Indices 0 and 2 are "middle" and "top" after the move above. Removing 0 first would shift
    // "top" to index 1 and leave index 2 pointing past the end, so the check that only "bottom"
    // survives also covers the order of removal.
    findItem(tree, QStringLiteral("raster"), 2)->setSelected(true);
    findItem(tree, QStringLiteral("basemap"), -1)->setSelected(true);
    first->setSelected(true);
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Yes);
        m.menuFor(first)->findChild<QAction*>(QStringLiteral("RemoveLayerAction"))->trigger();
        // The question counts the basemap as one of the three, although removing it only switches
        // it off.
        EXPECT_EQ(answer.seen().at(0).text, QStringLiteral("Remove 3 selected layers from the current project?"));
    }
    ASSERT_EQ(scene.rasters.size(), 1u);
    EXPECT_EQ(scene.rasters[0].name, QStringLiteral("bottom"));
    EXPECT_FALSE(m.window.mapCanvas->liveBasemapEnabled);
    EXPECT_EQ(m.window.modificationReason, QStringLiteral("Removed selected layers"));

    // Removing the virtual forest only hides it.
    TarvikTreeAttribute tree1;
    scene.trees = {tree1};
    ForestModelAsset pine;
    pine.name = QStringLiteral("pine");
    scene.forestScene.addModel(pine);
    scene.forestScene.addPlacement({});
    scene.virtualForestVisible = true;
    m.window.refreshLayerTree();
    QTreeWidgetItem* forest = findItem(tree, QStringLiteral("virtualforest"), -1);
    ASSERT_NE(forest, nullptr);
    tree->clearSelection();
    forest->setSelected(true);
    // This menu is kept for both the rebuild and the removal. Its entries read the scene when they
    // are triggered, so changes made after it was built still take effect.
    const auto forestMenu = m.menuFor(forest);
    QAction* rebuild = entry(*forestMenu, QStringLiteral("Rebuild the virtual forest scene"));
    ASSERT_NE(rebuild, nullptr);

    // Rebuilding places the models at the trees again through the window
    // command the layer menu installs: one placement per tree with a height.
    tarvikInstallLayerContextMenu(m.window);
    scene.trees[0].tree_id = 7;
    scene.trees[0].x = 3.0f;
    scene.trees[0].HMAX = 12.0f;
    // The placement added by hand is cleared, so the one counted afterwards can only come from the
    // rebuild.
    scene.forestScene.placements.clear();
    rebuild->trigger();
    ASSERT_EQ(scene.forestScene.placements.size(), 1u);
    EXPECT_EQ(scene.forestScene.placements[0].treeId, 7);
    EXPECT_EQ(scene.forestScene.placements[0].x, 3.0f);
    EXPECT_FLOAT_EQ(scene.forestScene.placements[0].scaleZ, 12.0f) << "a 1 m model scaled to the 12 m tree";
    EXPECT_TRUE(m.window.statusLabel->text().startsWith(QStringLiteral("Virtual Forest rebuilt on")))
        << m.window.statusLabel->text().toStdString();
    {
        test::ModalAnswerer answer;
        answer.pressButton(QMessageBox::Yes);
        entry(*forestMenu, QStringLiteral("Delete / Remove Virtual Forest"))->trigger();
        EXPECT_EQ(answer.seen().at(0).text, QStringLiteral("Remove the selected layer from the current project?"));
    }
    EXPECT_FALSE(scene.virtualForestVisible);
    // Placements and trees remain after the removal, so the forest can be shown again without
    // being rebuilt and the tree table loses nothing.
    EXPECT_EQ(scene.forestScene.placements.size(), 1u);
    EXPECT_EQ(scene.trees.size(), 1u);
}

TEST(LayerContextMenu, ShowOnlyOneSourceAndRemoveTheCloud)
{
    MenuWindow m;
    QtSceneModel& scene = *m.window.sceneModel;
    QTreeWidget* tree = m.window.layerTree;
    QTreeWidgetItem* second = findItem(tree, QStringLiteral("cloudsource"), 1);
    tree->clearSelection();
    second->setSelected(true);
    entry(*m.menuFor(second), QStringLiteral("Show only this layer"))->trigger();
    // The other two sources are switched off but stay in the project, which is why the status text
    // tells the user to tick them again.
    EXPECT_FALSE(scene.is_source_enabled(0));
    EXPECT_TRUE(scene.is_source_enabled(1));
    EXPECT_FALSE(scene.is_source_enabled(2));
    EXPECT_EQ(m.window.statusLabel->text(),
              QStringLiteral("Showing only b.laz. Tick the other files again to see them."));

    // Check entries: one layer, then the whole collection.
    QTreeWidgetItem* raster = findItem(tree, QStringLiteral("raster"), 1);
    tree->clearSelection();
    raster->setSelected(true);
    entry(*m.menuFor(raster), QStringLiteral("Uncheck this layer (hide it)"))->trigger();
    EXPECT_FALSE(scene.rasters[1].visible);
    EXPECT_EQ(m.window.statusLabel->text(), QStringLiteral("1 file(s) unchecked and hidden."));

    // A mixed state is set by hand, one flag per source, so that checking all files has to change
    // the middle flag and keep the outer two.
    m.window.sourceDisplayFlags = {true, false, true};
    QTreeWidgetItem* all = findItem(tree, QStringLiteral("cloudcollection"), -1);
    entry(*m.menuFor(all), QStringLiteral("Check all files (display them)"))->trigger();
    EXPECT_EQ(m.window.sourceDisplayFlags, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(scene.pointCloudVisible);
    EXPECT_EQ(m.window.statusLabel->text(), QStringLiteral("All 3 file(s) checked; displaying their points."));
    // The item is looked up again because the previous action may have rebuilt the tree.
    all = findItem(tree, QStringLiteral("cloudcollection"), -1);
    entry(*m.menuFor(all), QStringLiteral("Uncheck all files (hide them)"))->trigger();
    EXPECT_FALSE(scene.pointCloudVisible);

    // A surface and trees stand in for results derived from the cloud. Removing the collection
    // must clear them too, as they would otherwise describe points that are gone.
    scene.dtm.cols = 3;
    scene.trees.resize(2);
    QTreeWidgetItem* collection = findItem(tree, QStringLiteral("cloudcollection"), -1);
    tree->clearSelection();
    collection->setSelected(true);
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Yes);
    m.menuFor(collection)->findChild<QAction*>(QStringLiteral("RemoveLayerAction"))->trigger();
    EXPECT_TRUE(scene.source_paths.empty());
    EXPECT_EQ(scene.dtm.cols, 0);
    // The cleared surface goes back to a cell size of 1, not 0.
    EXPECT_FLOAT_EQ(scene.dtm.cell_size, 1.0f);
    EXPECT_TRUE(scene.trees.empty());
    EXPECT_FALSE(scene.pointCloudVisible);
    // The tree must have been refreshed by the removal itself, since the test does not call
    // refreshLayerTree here.
    EXPECT_EQ(findItem(tree, QStringLiteral("cloudcollection"), -1), nullptr);
}

} // namespace
} // namespace tarvik
