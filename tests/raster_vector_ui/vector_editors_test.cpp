// The vector layer editors: polygons drawn on the 2D map into the Editable
// polygons layer, the Attribute Table editor (filter, rows, columns, apply,
// save over the source with a backup), Edit Vertices and Export Vector, with
// the written files read back through OGR.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "app/project_file.h"
#include "project/project_commands.h"
#include "project/project_paths.h"
#include "project/project_state.h"
#include "project/window_test_support.h"
#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "scene/vector_layer_writer.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "raster_vector_ui/attribute_table_editor.h"
#include "raster_vector_ui/vector_editing.h"
#include "raster_vector_ui/vector_editors.h"
#include "views/map_canvas.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ModalAnswerer;
using test::TempDir;
using Logged = test::LoggedWindow;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// What OGR reads back from the first layer of a vector file.
struct ReadFeature {
    std::vector<QPointF> ring; // exterior ring or line, as stored
    // Null and unset fields get no entry, so at() on one of them throws instead of returning an
    // empty text.
    std::map<std::string, std::string> fields;
};
struct ReadLayer {
    // Tells a file that could not be opened from one that opened with no features; both leave the
    // list empty.
    bool opened = false;
    std::string epsg; // empty when the layer has no CRS of an authority
    std::vector<ReadFeature> features;
};

// Copies everything into plain values before the dataset is closed, because the layer, its CRS and
// the geometries belong to OGR and end with the dataset or the feature. Just the first layer is
// read.
ReadLayer readVector(const fs::path& path)
{
    // GDAL finds no driver for a file until the drivers are registered, so this comes before the
    // open.
    ensure_gdal_registered();
    ReadLayer out;
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    if (!ds)
        return out;
    out.opened = true;
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    if (OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer)) {
        // The .prj of a Shapefile often names a CRS without its authority code. This call tries to
        // identify one, so that an EPSG number can be compared; if it finds none, the code stays
        // null and epsg stays empty.
        OSRAutoIdentifyEPSG(srs);
        const char* code = OSRGetAuthorityCode(srs, nullptr);
        out.epsg = code ? code : "";
    }
    OGR_L_ResetReading(layer);
    while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
        ReadFeature feature;
        for (int i = 0; i < OGR_F_GetFieldCount(f); ++i)
            if (OGR_F_IsFieldSetAndNotNull(f, i))
                feature.fields[OGR_Fld_GetNameRef(OGR_F_GetFieldDefnRef(f, i))] = OGR_F_GetFieldAsString(f, i);
        if (OGRGeometryH g = OGR_F_GetGeometryRef(f)) {
            // A polygon holds its rings as sub-geometries, the exterior one first, while a line
            // has none and is read directly. Holes are therefore left out of the result.
            OGRGeometryH line = OGR_G_GetGeometryCount(g) > 0 ? OGR_G_GetGeometryRef(g, 0) : g;
            for (int i = 0; i < OGR_G_GetPointCount(line); ++i)
                feature.ring.emplace_back(OGR_G_GetX(line, i), OGR_G_GetY(line, i));
        }
        out.features.push_back(feature);
        // OGR_L_GetNextFeature hands the feature over to the caller, so it is destroyed here,
        // after its values have been copied.
        OGR_F_Destroy(f);
    }
    GDALClose(ds);
    return out;
}

// The ring is given open, without repeating its first vertex; the closed flag carries that
// meaning. An empty ring will do where just the attributes matter.
QtVectorFeature polygon(std::vector<QPointF> ring, QMap<QString, QString> attributes)
{
    QtVectorFeature f;
    f.vertices = std::move(ring);
    f.closed = true;
    f.attributes = std::move(attributes);
    return f;
}

// ---------------------------------------------------------------------------
// Decisions without a window

TEST(VectorEditingRules, FilterComparesNumbersWhenBothSidesAreNumbers)
{
    using Op = AttributeFilterOp;
    // One comparison of a cell with a filter value. Two numbers compare by value, so "05" equals
    // "5"; otherwise the texts compare without regard to case, so "a" is not above "A". The pair
    // "nan" and "nan" counts as different, which follows from number rules and not from text
    // rules.
    struct Case {
        const char* cell;
        Op op;
        const char* value;
        bool matches;
    };
    const Case cases[] = {
        {"9.5", Op::Greater, "10", false},
        {"abc", Op::Greater, "10", true}, // no number: "abc" sorts after "10"
        {"7", Op::Greater, "10", false},  // numeric, although "7" sorts after "10" as text
        {"5", Op::Equal, "5", true},
        {"5.0", Op::Equal, "5", true},
        {"05", Op::Equal, "5", true},
        {" 5 ", Op::Equal, "5", true},
        {"forest", Op::Contains, "ES", true},
        {"10", Op::Contains, "1", true},
        {"Pine", Op::Equal, "pine", true},
        {"pine", Op::NotEqual, "PINE", false},
        {"nan", Op::NotEqual, "nan", true},
        {"10", Op::GreaterOrEqual, "10.0", true},
        {"10", Op::Less, "9", false},
        {"b", Op::Less, "A", false},
        {"a", Op::LessOrEqual, "A", true},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed text names the failing cell,
    // operator and value.
    for (const Case& c : cases)
        EXPECT_EQ(tarvikAttributeFilterMatches(QString::fromUtf8(c.cell), c.op, QString::fromUtf8(c.value)), c.matches)
            << c.cell << " op " << static_cast<int>(c.op) << " " << c.value;
}

TEST(VectorEditingRules, ColumnsFollowListThenTypesThenFeatures)
{
    VectorLayerRecord layer;
    layer.attributeNames = {QStringLiteral("species")};
    layer.attributeTypes = {{QStringLiteral("height"), 2}, {QStringLiteral("species"), 0}, {QStringLiteral("age"), 1}};
    std::vector<QtVectorFeature> features = {polygon({}, {{QStringLiteral("zone"), QStringLiteral("1")}}),
                                             polygon({}, {{QStringLiteral("b"), QStringLiteral("x")},
                                                          {QStringLiteral("zone"), QStringLiteral("2")}})};
    // "species" comes from the name list. The type map adds its keys in sorted order, "age" before
    // "height", and skips "species" as already present. The first feature adds "zone"; the second
    // adds just "b", because "zone" is known by then.
    EXPECT_EQ(tarvikAttributeTableColumns(layer, features),
              (QStringList{"species", "age", "height", "zone", "b"}));
}

TEST(VectorEditingRules, DrawnPolygonsAreNumberedAfterTheLayersFeatures)
{
    VectorLayerRecord layer = tarvikNewEditablePolygonLayer();
    EXPECT_EQ(layer.name, QStringLiteral("Editable polygons"));
    EXPECT_EQ(layer.lineColor, QColor(55, 220, 125, 255));
    EXPECT_EQ(layer.fillColor, QColor(55, 220, 125, 55));
    // The fallback of -1 keeps a missing column apart from a column of type 0, which is a valid
    // type.
    EXPECT_EQ(layer.attributeTypes.value(QStringLiteral("feature_id"), -1), kVectorAttributeInteger);
    EXPECT_EQ(layer.attributeTypes.value(QStringLiteral("name"), -1), 0);
    EXPECT_TRUE(layer.path.isEmpty());
    const std::vector<QPointF> ring = {{0, 0}, {1, 0}, {1, 1}};
    tarvikAppendDrawnPolygon(layer, ring);
    tarvikAppendDrawnPolygon(layer, ring);
    layer.features.erase(layer.features.begin());
    tarvikAppendDrawnPolygon(layer, ring); // the count plus one: an id may repeat
    ASSERT_EQ(layer.features.size(), 2u);
    // Two polygons were numbered 1 and 2 and the first was erased, so one is left. The next number
    // is 1 + 1 = 2, the same as that of the remaining feature: feature_id is a label and must not
    // be used as a unique key.
    EXPECT_EQ(layer.features[1].attributes.value(QStringLiteral("feature_id")), QStringLiteral("2"));
    EXPECT_EQ(layer.features[1].attributes.value(QStringLiteral("name")), QStringLiteral("Feature 2"));
    EXPECT_TRUE(layer.features[1].closed);
    EXPECT_EQ(layer.features[1].vertices.size(), 3u);
}

TEST(VectorEditingRules, PathsCrsBackupAndVertexText)
{
    // Outer spaces are dropped and an inner run of spaces becomes one underscore, so the name
    // turns into a single file name part.
    EXPECT_EQ(tarvikExportVectorDefaultPath(QStringLiteral("/p/proj"), QStringLiteral("  Editable   polygons ")),
              QStringLiteral("/p/proj/Standalone/Products/Vector/Editable_polygons.gpkg"));
    EXPECT_EQ(tarvikExportVectorInitialPath("/d/roads.shp", "roads", "/p/proj"), QStringLiteral("/d/roads.shp"));
    // A layer kept in the project's State folder is not exported over its stored file; the
    // Products folder is proposed instead.
    EXPECT_EQ(tarvikExportVectorInitialPath("/p/proj/State/Vectors/Editable polygons.geojson", "Editable polygons",
                                            "/p/proj"),
              QStringLiteral("/p/proj/Standalone/Products/Vector/Editable_polygons.gpkg"));
    // "Statement.gpkg" starts with the letters of "State" but does not lie in that folder, so the
    // check must respect the folder boundary and not just compare a text prefix.
    EXPECT_EQ(tarvikExportVectorInitialPath("/p/proj/Statement.gpkg", "s", "/p/proj"),
              QStringLiteral("/p/proj/Statement.gpkg"));
    // The first argument that is not empty wins. The third is a label text and counts just when an
    // EPSG code follows "CRS: "; a bare "EPSG:3" there gives an empty result.
    EXPECT_EQ(tarvikExportVectorInitialCrs("EPSG:1", "EPSG:2", "CRS: EPSG:3"), QStringLiteral("EPSG:1"));
    EXPECT_EQ(tarvikExportVectorInitialCrs("", "EPSG:2", "CRS: EPSG:3"), QStringLiteral("EPSG:2"));
    EXPECT_EQ(tarvikExportVectorInitialCrs("", "", "CRS: EPSG:3"), QStringLiteral("EPSG:3"));
    EXPECT_EQ(tarvikExportVectorInitialCrs("", "", "CRS: Unknown"), QString());
    EXPECT_EQ(tarvikExportVectorInitialCrs("", "", "EPSG:3"), QString());
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
    // Just the last suffix is cut, so "roads.v2" survives in the folder name. The time goes in
    // down to the second, in the order year to second, which makes the names sort by age.
    EXPECT_EQ(tarvikAttributeBackupFolder(QStringLiteral("/d/roads.v2.shp"), when),
              QStringLiteral("/d/roads.v2_backup_20260304_050607"));
    // The text must keep enough digits for large projected coordinates: six decimals would already
    // lose part of this value.
    EXPECT_EQ(tarvikVertexText(512345.678901234), QStringLiteral("512345.678901234"));
    EXPECT_EQ(tarvikVertexText(1e-20), QStringLiteral("1e-20"));
    // Text that is not a finite number becomes 0, including "inf", which a plain conversion to
    // double would accept. Spaces around a number are ignored.
    EXPECT_EQ(tarvikVertexValue(QStringLiteral("abc")), 0.0);
    EXPECT_EQ(tarvikVertexValue(QStringLiteral(" 1e3 ")), 1000.0);
    EXPECT_EQ(tarvikVertexValue(QStringLiteral("inf")), 0.0);

    VectorLayerRecord layer;
    layer.features = {polygon({{1100.0, 2200.0}}, {})};
    // local = (source + shift) x scale
    const VectorLayerRecord source = tarvikLayerInSourceCoordinates(layer, -500.0, -1000.0, 2.0);
    // The inverse is source = local / scale - shift. For x that is 1100 / 2 + 500 = 1050, for y
    // 2200 / 2 + 1000 = 2100. Doing the two steps in the other order would give different numbers.
    EXPECT_EQ(source.features[0].vertices[0], QPointF(1050.0, 2100.0));
}

TEST(VectorEditingRules, BackupCopiesEveryPartOfTheSourceOrFails)
{
    TempDir dir;
    // "roadside.shp" begins with "roads" yet is a different data set, and "other.dbf" shares just
    // a suffix. Neither may land in the backup, so parts are matched by the complete base name.
    for (const char* name : {"roads.shp", "roads.shx", "roads.dbf", "roads.prj", "roadside.shp", "other.dbf"})
        test::write_text_file(dir / name, name);
    const QString backup = q(dir / "roads_backup_x");
    QString error;
    ASSERT_TRUE(tarvikBackupVectorSource(q(dir / "roads.shp"), backup, error)) << error.toStdString();
    QStringList copied = QDir(backup).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(copied, (QStringList{"roads.dbf", "roads.prj", "roads.shp", "roads.shx"}));

    // A copy that cannot be made (the name is taken) stops the backup.
    EXPECT_FALSE(tarvikBackupVectorSource(q(dir / "roads.shp"), backup, error));
    EXPECT_TRUE(error.contains(QStringLiteral("could not be copied"))) << error.toStdString();
    // So does a folder that cannot be made.
    EXPECT_FALSE(tarvikBackupVectorSource(q(dir / "roads.shp"), q(dir / "other.dbf" / "sub"), error));
    // "other.dbf" is a regular file, so no folder can be made below it.
    EXPECT_TRUE(error.contains(QStringLiteral("could not be created"))) << error.toStdString();
}

// ---------------------------------------------------------------------------
// Drawing on the 2D map

struct DrawingWindow {
    // Declared before the reference below, which is bound to its window; members are initialized
    // in the order of declaration.
    Logged l;
    TarvikMainWindow& window = l.window;
    DrawingWindow() { tarvikInstallVectorEditors(window); }

    // Fixes the view so that clicks land on known coordinates. At 0.1 units per pixel, 800 x 600
    // pixels show 80 x 60 units around (20, 10): x from -20 to 60 and y from -20 to 40. Test
    // points have to stay within that range.
    void setUpMap()
    {
        TarvikMapCanvas& canvas = *window.mapCanvas;
        canvas.resize(800, 600);
        canvas.view.centerX = 20.0;
        canvas.view.centerY = 10.0;
        canvas.view.unitsPerPixel = 0.1;
        canvas.view.rotationDeg = 0.0;
        canvas.view.viewInitialized = true;
    }
    QPointF at(double x, double y) const { return window.mapCanvas->mapToScreen(x, y); }
    // The held argument is the button state after the event, so a press passes the left button and
    // a release passes none. sendEvent delivers at once: a click that opens a modal dialog does
    // not return until that dialog is closed, so its answer must be set up first.
    void send(QEvent::Type type, QPointF pos, Qt::MouseButtons held)
    {
        QMouseEvent event(type, pos, window.mapCanvas->mapToGlobal(pos), Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(window.mapCanvas, &event);
    }
    void click(QPointF pos)
    {
        send(QEvent::MouseButtonPress, pos, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, pos, Qt::NoButton);
    }
    // Sends the order Qt uses for a real double-click: press, release, double-click, release. The
    // canvas therefore handles a normal click at the position before it sees the double-click.
    void doubleClick(QPointF pos)
    {
        click(pos);
        send(QEvent::MouseButtonDblClick, pos, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, pos, Qt::NoButton);
    }
    void run(const char* command) { window.windowCommands.value(QString::fromLatin1(command))(); }
    // An index of -1 turns into a huge unsigned number, for which at() throws instead of reading
    // outside the list. The reference is good just until the list of layers changes.
    const VectorLayerRecord& editable() const
    {
        return window.sceneModel->vectors.at(static_cast<std::size_t>(window.editableLayerIndex));
    }
};

TEST(EditablePolygons, RectanglesBecomeNumberedFeaturesAndOpenTheTable)
{
    test::ScopedHome home;
    DrawingWindow d;
    d.run("startEditableRectangle");
    EXPECT_EQ(d.window.statusLabel->text(), QStringLiteral("Draw a rectangle on the 2D map."));
    d.setUpMap();
    ModalAnswerer answer;
    // Set before the clicks, because the second click completes the rectangle and opens the
    // attribute table from within the mouse event. Rejecting the table lets that click return.
    answer.reject();
    d.click(d.at(10, 20));
    d.click(d.at(30, 5));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].objectName, QStringLiteral("VectorAttributeTable"));
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Attribute Table — Editable polygons"));
    EXPECT_EQ(d.window.statusLabel->text(), QStringLiteral("Polygon created. Edit its attributes or export the layer."));
    EXPECT_EQ(d.window.modificationReason, QStringLiteral("Created editable polygon"));
    EXPECT_FALSE(d.window.editablePolygonDrawing);
    // The shape under construction lives in roiPolygon. It has to be empty once the feature is
    // stored, or the next drawing would start with old corners.
    EXPECT_TRUE(d.window.sceneModel->roiPolygon.empty());

    const VectorLayerRecord& layer = d.editable();
    EXPECT_EQ(layer.name, QStringLiteral("Editable polygons"));
    EXPECT_EQ(layer.lineColor, QColor(55, 220, 125));
    ASSERT_EQ(layer.features.size(), 1u);
    const QtVectorFeature& f = layer.features[0];
    EXPECT_TRUE(f.closed);
    // The clicks give two opposite corners, (10, 20) and (30, 5). The other two mix their
    // coordinates, and the ring starts at the first click and goes on along its y value.
    const std::vector<QPointF> expected = {{10, 20}, {30, 20}, {30, 5}, {10, 5}};
    ASSERT_EQ(f.vertices.size(), 4u); // stored open: no repeated first vertex
    for (std::size_t i = 0; i < 4; ++i) {
        // The corners went from map to screen and back, so they are compared with a tolerance and
        // not exactly.
        EXPECT_NEAR(f.vertices[i].x(), expected[i].x(), 1e-9) << i;
        EXPECT_NEAR(f.vertices[i].y(), expected[i].y(), 1e-9) << i;
    }
    EXPECT_EQ(f.attributes.value(QStringLiteral("feature_id")), QStringLiteral("1"));
    EXPECT_EQ(f.attributes.value(QStringLiteral("name")), QStringLiteral("Feature 1"));

    // The second drawing goes into the same layer.
    ModalAnswerer second;
    second.reject();
    // editableLayerIndex still points at the layer of the first drawing, so this one is added
    // there and takes number 1 + 1 = 2.
    d.run("startEditableRectangle");
    d.click(d.at(0, 0.5));
    d.click(d.at(2, 3));
    ASSERT_EQ(second.seen().size(), 1u);
    ASSERT_EQ(d.editable().features.size(), 2u);
    EXPECT_EQ(d.editable().features[1].attributes.value(QStringLiteral("feature_id")), QStringLiteral("2"));
    EXPECT_EQ(d.window.sceneModel->vectors.size(), 1u);

    // Clearing the drawings removes the unsaved layer; the next drawing makes a new one.
    d.window.clearDrawings();
    EXPECT_TRUE(d.window.sceneModel->vectors.empty());
    EXPECT_EQ(d.window.editableLayerIndex, -1);
}

// Saved with the project, the drawing comes back as the drawing: no file of
// its own, no extra column, and Clear Drawings removes it for good.
TEST(EditablePolygons, TheProjectKeepsTheDrawingAsADrawing)
{
    test::ScopedHome home;
    TempDir dir;
    QString file;
    QString folder;
    QString error;
    ASSERT_TRUE(tarvikCreateProject(q(dir.path()), QStringLiteral("P"), file, folder, error)) << error.toStdString();
    // These values are sums of powers of two, such as 5.0625 = 5 + 1/16. They are exact both in
    // binary and in short decimal text, so the reloaded ring can be compared without a tolerance.
    const std::vector<QPointF> ring = {{10.25, 20.5}, {30.125, 20.5}, {30.125, 5.0625}, {10.25, 5.0625}};
    const QString drawnFile = tarvikDrawnPolygonsPath(folder);
    {
        DrawingWindow d;
        tarvikInstallProjectCommands(d.window);
        d.window.openProject(folder, file, QStringLiteral("P"));
        QtSceneModel& scene = *d.window.sceneModel;
        scene.vectors.push_back(tarvikNewEditablePolygonLayer());
        tarvikAppendDrawnPolygon(scene.vectors[0], ring);
        // A column added by the user, with a non-ASCII letter in its value, shows that the project
        // file keeps more than the two standard columns and preserves the text encoding.
        scene.vectors[0].attributeTypes.insert(QStringLiteral("owner"), 0);
        scene.vectors[0].features[0].attributes.insert(QStringLiteral("owner"), QStringLiteral("Metsä Oy"));
        // This index is what marks the layer as the drawing. It is set by hand here, since the
        // layer was added without the drawing command.
        d.window.editableLayerIndex = 0;
        d.window.saveProject();
        EXPECT_FALSE(d.window.projectModified);
        EXPECT_TRUE(scene.vectors[0].path.isEmpty());
        EXPECT_TRUE(QFileInfo::exists(drawnFile));
        // The drawing must not be stored a second time as an ordinary layer: neither as a GeoJSON
        // file among the project's vectors nor as an entry in the project state. Otherwise it
        // would come back twice on opening.
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/State/Vectors/Editable polygons.geojson")));
        EXPECT_TRUE(tarvikReadProjectState(folder + QStringLiteral("/project_state.ini")).vectors.isEmpty());
    }
    {
        // The first window is gone by now, so whatever is found here was read from disk.
        DrawingWindow d;
        tarvikInstallProjectCommands(d.window);
        tarvikOpenProjectFile(d.window, file);
        QtSceneModel& scene = *d.window.sceneModel;
        ASSERT_EQ(scene.vectors.size(), 1u);
        // Without the restored index, the layer would come back as a plain one, and Clear Drawings
        // would not remove it.
        ASSERT_EQ(d.window.editableLayerIndex, 0);
        const VectorLayerRecord& layer = scene.vectors[0];
        EXPECT_EQ(layer.name, QStringLiteral("Editable polygons"));
        EXPECT_EQ(layer.lineColor, QColor(55, 220, 125));
        EXPECT_TRUE(layer.path.isEmpty());
        EXPECT_EQ(layer.attributeTypes.keys(),
                  (QStringList{QStringLiteral("feature_id"), QStringLiteral("name"), QStringLiteral("owner")}));
        ASSERT_EQ(layer.features.size(), 1u);
        const QtVectorFeature& f = layer.features[0];
        EXPECT_TRUE(f.closed);
        EXPECT_EQ(f.attributes.keys(),
                  (QStringList{QStringLiteral("feature_id"), QStringLiteral("name"), QStringLiteral("owner")}));
        EXPECT_EQ(f.attributes.value(QStringLiteral("feature_id")), QStringLiteral("1"));
        EXPECT_EQ(f.attributes.value(QStringLiteral("owner")), QStringLiteral("Metsä Oy"));
        ASSERT_EQ(f.vertices.size(), ring.size());
        for (std::size_t i = 0; i < ring.size(); ++i)
            EXPECT_EQ(f.vertices[i], ring[i]) << i;

        d.window.clearDrawings();
        // The scene reference stays usable after the clearing, as the model itself is kept and
        // just its list is emptied.
        EXPECT_TRUE(scene.vectors.empty());
        EXPECT_EQ(d.window.editableLayerIndex, -1);
        // Clearing changes memory and marks the project as modified; the stored file goes away
        // with the save that follows. That is why the save comes before the check of the file.
        EXPECT_TRUE(d.window.projectModified);
        d.window.saveProject();
        EXPECT_FALSE(QFileInfo::exists(drawnFile));
    }
    // A third window proves that the removal was saved: had the stored drawing survived, opening
    // the project would bring it back.
    DrawingWindow d;
    tarvikInstallProjectCommands(d.window);
    tarvikOpenProjectFile(d.window, file);
    EXPECT_TRUE(d.window.sceneModel->vectors.empty());
    EXPECT_EQ(d.window.editableLayerIndex, -1);
}

TEST(EditablePolygons, APolygonNeedsThreeVerticesBeforeADoubleClickEndsIt)
{
    test::ScopedHome home;
    DrawingWindow d;
    d.run("startEditablePolygon");
    EXPECT_EQ(d.window.statusLabel->text(),
              QStringLiteral("Click polygon vertices on the 2D map; double-click to finish."));
    d.setUpMap();
    d.click(d.at(10, 10));
    // The first click gave one vertex, and the click inside this double-click adds the second.
    // With 2 vertices the double-click cannot finish the shape, so the drawing mode stays on. No
    // answer is queued yet, as no dialog may open here.
    d.doubleClick(d.at(20, 10)); // the second vertex only
    EXPECT_TRUE(d.window.editablePolygonDrawing);
    EXPECT_TRUE(d.editable().features.empty());
    EXPECT_TRUE(d.window.mapCanvas->clipPolygonMode);

    ModalAnswerer answer;
    answer.reject();
    d.click(d.at(20, 20));
    // The third vertex came from the click before. The double-click's own click adds the fourth
    // and its double-click event ends the shape, without storing the same point again: 4 vertices
    // and not 5.
    d.doubleClick(d.at(10, 20));
    ASSERT_EQ(answer.seen().size(), 1u);
    ASSERT_EQ(d.editable().features.size(), 1u);
    EXPECT_EQ(d.editable().features[0].vertices.size(), 4u);
    EXPECT_TRUE(d.editable().features[0].closed);
}

TEST(EditablePolygons, AShapeOfFewerThanThreeVerticesCancelsAndALostLayerAddsNothing)
{
    test::ScopedHome home;
    DrawingWindow d;
    d.run("startEditableRectangle");
    // Writing the shape straight into the model skips the mouse and gives the finishing command a
    // state with two vertices.
    d.window.sceneModel->roiPolygon = {QPointF(1, 1), QPointF(2, 2)};
    d.run("finishEditablePolygon");
    EXPECT_EQ(d.window.statusLabel->text(), QStringLiteral("Vector drawing canceled."));
    EXPECT_TRUE(d.window.sceneModel->roiPolygon.empty());
    // The layer made by the start command stays in the scene after a cancel; it just has no
    // feature.
    EXPECT_TRUE(d.editable().features.empty());

    d.run("startEditableRectangle");
    // editableLayerIndex now points past the end of the list, so the finishing command has to
    // check it before using the layer.
    d.window.sceneModel->vectors.clear(); // the layer went away while drawing
    d.window.sceneModel->roiPolygon = {QPointF(1, 1), QPointF(2, 1), QPointF(2, 2)};
    d.run("finishEditablePolygon"); // no feature, no editor (an editor would wait for an answer)
    EXPECT_TRUE(d.window.sceneModel->vectors.empty());
    EXPECT_FALSE(d.window.editablePolygonDrawing);
}

// ---------------------------------------------------------------------------
// Attribute Table editor

// Rows: (9.5, abc), (9.5, 7), then three more for deletion.
VectorLayerRecord sampleLayer()
{
    VectorLayerRecord layer;
    layer.name = QStringLiteral("Stands");
    layer.attributeNames = {QStringLiteral("height"), QStringLiteral("note")};
    // Just "height" has a type here. "note" has no entry, which the editor must treat as type 0,
    // that is, text.
    layer.attributeTypes = {{QStringLiteral("height"), 2}};
    // The rows share one triangle, so the tests tell them apart by their attributes.
    const auto row = [](const char* height, const char* note) {
        return polygon({{0, 0}, {1, 0}, {1, 1}}, {{QStringLiteral("height"), QString::fromLatin1(height)},
                                                  {QStringLiteral("note"), QString::fromLatin1(note)}});
    };
    layer.features = {row("9.5", "abc"), row("9.5", "7"), row("1", "c"), row("2", "d"), row("3", "e")};
    return layer;
}

// The editor open on the first two rows of the sample layer.
struct TwoRowTable {
    // The order of the members matters: the home folder is replaced before the window is created,
    // and the editor, declared last, is destroyed before the window it works on.
    test::ScopedHome home;
    Logged l;
    // Held by pointer because the editor needs its layer in the scene first, and that layer is
    // added in the constructor body.
    std::unique_ptr<AttributeTableEditor> editor;
    TwoRowTable()
    {
        VectorLayerRecord layer = sampleLayer();
        layer.features.resize(2);
        l.window.sceneModel->vectors.push_back(layer);
        editor = std::make_unique<AttributeTableEditor>(l.window, 0);
    }
};

TEST(AttributeTable, FilterShowsMatchingRowsAndCountsThem)
{
    TwoRowTable t;
    AttributeTableEditor& editor = *t.editor;
    EXPECT_EQ(editor.dialog->objectName(), QStringLiteral("VectorAttributeTable"));
    EXPECT_EQ(editor.shownCount->text(), QStringLiteral("2 of 2 features shown"));
    EXPECT_EQ(editor.table->horizontalHeaderItem(0)->text(), QStringLiteral("Feature"));
    // Two fixed columns, the number and the geometry type, come before the attributes. Attribute
    // columns therefore start at 2: "height" is column 2 and "note" is column 3.
    EXPECT_EQ(editor.table->item(0, 1)->text(), QStringLiteral("Polygon"));
    // The header item carries the column's type in its user data, so the type moves with the
    // column and not with the cells.
    EXPECT_EQ(editor.table->horizontalHeaderItem(2)->data(Qt::UserRole).toInt(), 2);
    EXPECT_EQ(editor.table->horizontalHeaderItem(3)->data(Qt::UserRole).toInt(), 0);

    editor.filterOperator->setCurrentIndex(3); // ">"
    editor.filterValue->setText(QStringLiteral("10"));
    editor.applyFilter();
    // With no single column chosen, one matching attribute is enough. Row 0 matches since "abc"
    // sorts after "10" as text. In row 1 both 9.5 and 7 are numbers below 10. The fixed column
    // does not count, or "Polygon" would match as text in both rows.
    EXPECT_FALSE(editor.table->isRowHidden(0));
    EXPECT_TRUE(editor.table->isRowHidden(1));
    EXPECT_EQ(editor.shownCount->text(), QStringLiteral("1 of 2 features shown"));

    // Only the "height" column: neither 9.5 is greater than 10.
    editor.filterField->setCurrentIndex(editor.filterField->findData(QStringLiteral("height")));
    editor.applyFilter();
    EXPECT_EQ(editor.shownCount->text(), QStringLiteral("0 of 2 features shown"));
    // With no row shown, nothing may be selected; hidden rows must not slip into the selection and
    // be deleted later.
    editor.selectShownRows();
    EXPECT_EQ(editor.status->text(), QStringLiteral("0 feature(s) selected."));

    editor.clearFilter();
    EXPECT_TRUE(editor.filterValue->text().isEmpty());
    EXPECT_EQ(editor.shownCount->text(), QStringLiteral("2 of 2 features shown"));
}

TEST(AttributeTable, RowsAreDeletedCopiedAndRenumbered)
{
    test::ScopedHome home;
    Logged l;
    l.window.sceneModel->vectors.push_back(sampleLayer());
    AttributeTableEditor editor(l.window, 0);
    editor.table->selectRow(1);
    // Adds row 4 to the selection through a single cell; the Rows flag widens it to the complete
    // row, and Select keeps row 1 selected.
    editor.table->selectionModel()->select(editor.table->model()->index(4, 3),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(editor.selectedRows(), (QList<int>{1, 4}));
    // Rows 1 and 4 go in one call. Both numbers refer to the table before the deletion, so
    // removing row 1 first must not shift which row is meant by 4.
    editor.deleteSelected();
    EXPECT_EQ(editor.status->text(), QStringLiteral("2 feature(s) deleted."));
    ASSERT_EQ(editor.table->rowCount(), 3);
    QStringList notes, numbers;
    for (int row = 0; row < 3; ++row) {
        notes.append(editor.table->item(row, 3)->text());
        numbers.append(editor.table->item(row, 0)->text());
    }
    EXPECT_EQ(notes, (QStringList{"abc", "c", "d"}));
    EXPECT_EQ(numbers, (QStringList{"1", "2", "3"}));
    // The working features have to shrink together with the table rows, since both are matched by
    // row number when the edits are applied.
    EXPECT_EQ(editor.workingFeatures().size(), 3u);
    EXPECT_EQ(editor.shownCount->text(), QStringLiteral("3 of 3 features shown"));

    // A copy takes the row's current cell texts.
    editor.table->item(2, 3)->setText(QStringLiteral("edited"));
    // Row 4 and row 1 are gone, but a remaining selection would be copied as well, so it is
    // cleared first.
    editor.table->clearSelection();
    editor.table->selectRow(2);
    editor.addCopiesOfSelected();
    EXPECT_EQ(editor.status->text(), QStringLiteral("1 feature(s) added at the end of the table; edit their values."));
    ASSERT_EQ(editor.table->rowCount(), 4);
    EXPECT_EQ(editor.table->item(3, 3)->text(), QStringLiteral("edited"));
    EXPECT_EQ(editor.table->item(3, 0)->text(), QStringLiteral("4"));
    // The new row becomes the selection, so the user can go on to edit it and a second deletion
    // would hit the copy, not the original.
    EXPECT_EQ(editor.selectedRows(), (QList<int>{3}));

    // Keep only shown: the filter hides all but "abc".
    editor.filterValue->setText(QStringLiteral("ab"));
    // The notes are now "abc", "c", "edited" and "edited". Just the first contains "ab", so three
    // rows are hidden.
    editor.applyFilter();
    editor.deleteHidden();
    EXPECT_EQ(editor.status->text(), QStringLiteral("3 hidden feature(s) deleted."));
    editor.apply();
    // The reference is read again after the second apply, which works because the layer is changed
    // in its place in the list.
    const VectorLayerRecord& layer = l.window.sceneModel->vectors[0];
    ASSERT_EQ(layer.features.size(), 1u);
    EXPECT_EQ(layer.features[0].attributes.value(QStringLiteral("note")), QStringLiteral("abc"));
    EXPECT_EQ(l.window.modificationReason, QStringLiteral("Edited vector attributes"));

    // With every row deleted the layer keeps its columns.
    editor.clearFilter();
    // After the hidden rows were deleted, one row is left, and its number is 0.
    editor.deleteRows({0});
    editor.apply();
    EXPECT_TRUE(layer.features.empty());
    // The columns come from the layer's name list here. With no feature left there is no attribute
    // they could be collected from.
    EXPECT_EQ(layer.attributeNames, (QStringList{"height", "note"}));
}

TEST(AttributeTable, ColumnsAreAddedRenamedAndAppliedWithTheirTypes)
{
    TwoRowTable t;
    AttributeTableEditor& editor = *t.editor;
    EXPECT_EQ(editor.saveButton->text(), QStringLiteral("Save to file"));
    // The layer has no source file, so there is nothing to save over and the button shows a
    // neutral text.
    EXPECT_FALSE(editor.saveButton->isEnabled());

    // The name is trimmed and then compared without regard to case, so it clashes with "note". The
    // message shows the trimmed form as typed.
    editor.newColumnName->setText(QStringLiteral(" Note "));
    editor.addColumn();
    EXPECT_EQ(editor.status->text(), QStringLiteral("A column named Note already exists."));
    EXPECT_EQ(editor.attributeColumnCount(), 2);

    editor.newColumnName->setText(QStringLiteral("age"));
    // Index 1 of the type list is the integer type, as the check of the applied layer shows.
    editor.newColumnType->setCurrentIndex(1);
    editor.addColumn();
    EXPECT_EQ(editor.status->text(), QStringLiteral("Column age added."));
    EXPECT_TRUE(editor.newColumnName->text().isEmpty());
    EXPECT_GE(editor.filterField->findData(QStringLiteral("age")), 0);
    // Two fixed columns and two attributes take the places 0 to 3, so the new column is number 4.
    editor.table->item(0, 4)->setText(QStringLiteral("12"));

    // A rename onto another column's name would merge two columns into one.
    EXPECT_FALSE(editor.renameColumn(4, QStringLiteral("HEIGHT")));
    EXPECT_EQ(editor.status->text(), QStringLiteral("A column named HEIGHT already exists."));
    // The cells are not touched by a rename; when the edits are applied, their values are stored
    // under the new header name.
    EXPECT_TRUE(editor.renameColumn(3, QStringLiteral("remark")));

    editor.table->item(1, 2)->setText(QString()); // a cleared cell drops the attribute
    editor.apply();
    const VectorLayerRecord& out = t.l.window.sceneModel->vectors[0];
    // The order follows the table, with the renamed column in its old place and the added one at
    // the end.
    EXPECT_EQ(out.attributeNames, (QStringList{"height", "remark", "age"}));
    EXPECT_EQ(out.attributeTypes.value(QStringLiteral("age"), -1), kVectorAttributeInteger);
    EXPECT_EQ(out.attributeTypes.value(QStringLiteral("height"), -1), kVectorAttributeReal);
    EXPECT_EQ(out.features[0].attributes.value(QStringLiteral("age")), QStringLiteral("12"));
    EXPECT_EQ(out.features[0].attributes.value(QStringLiteral("remark")), QStringLiteral("abc"));
    // The second row never got a value in the new column. An empty cell leaves no attribute
    // behind, so contains() tells "no value" apart from a stored text.
    EXPECT_FALSE(out.features[1].attributes.contains(QStringLiteral("age")));
    EXPECT_FALSE(out.features[1].attributes.contains(QStringLiteral("height")));
    EXPECT_FALSE(out.features[1].attributes.contains(QStringLiteral("note")));
}

// roads.shp in EPSG:32633 with two polygons, loaded as a scene layer with
// the scene's local frame (local = (source + shift) x scale).
struct RoadsFixture {
    // Declared first because the path below is built from it, and destroyed last, after the window
    // that uses the files.
    TempDir dir;
    fs::path shp = dir / "roads.shp";
    Logged l;

    // Writes the file while the layer is still in source coordinates and then moves the same layer
    // into the local frame. The other way round, the file would hold the small local numbers.
    RoadsFixture()
    {
        VectorLayerRecord layer;
        layer.name = QStringLiteral("roads");
        layer.attributeNames = {QStringLiteral("name"), QStringLiteral("lanes")};
        layer.attributeTypes = {{QStringLiteral("lanes"), 1}};
        layer.features = {polygon({{500000, 6000000}, {500010, 6000000}, {500010, 6000010}},
                                  {{QStringLiteral("name"), QStringLiteral("A")}, {QStringLiteral("lanes"), QStringLiteral("2")}}),
                          polygon({{500100, 6000100}, {500110, 6000100}, {500110, 6000110}},
                                  {{QStringLiteral("name"), QStringLiteral("B")}, {QStringLiteral("lanes"), QStringLiteral("4")}})};
        QString error;
        // EXPECT and not ASSERT, as a failed ASSERT returns from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(tarvikWriteVectorLayer(layer, q(shp), QStringLiteral("EPSG:32633"), error)) << error.toStdString();
        QtSceneModel& scene = *l.window.sceneModel;
        // With this shift and a scale of 1, the source x 500010 becomes 500010 - 500000 = 10. A
        // saved file holding such small values would show that the way back was left out.
        scene.shiftX = -500000.0;
        scene.shiftY = -6000000.0;
        scene.scale = 1.0;
        for (QtVectorFeature& f : layer.features)
            for (QPointF& p : f.vertices)
                p = QPointF(p.x() - 500000.0, p.y() - 6000000.0);
        // The path and the CRS bind the layer to its file. The editor offers saving over the
        // source because of them.
        layer.path = q(shp);
        layer.crs = QStringLiteral("EPSG:32633");
        scene.vectors.push_back(layer);
    }
};

TEST(AttributeTable, SaveBacksTheSourceUpThenWritesOverIt)
{
    test::ScopedHome home;
    RoadsFixture f;
    AttributeTableEditor editor(f.l.window, 0);
    EXPECT_EQ(editor.saveButton->text(), QStringLiteral("Save to roads.shp"));
    EXPECT_TRUE(editor.saveButton->isEnabled());
    editor.table->item(1, 2)->setText(QStringLiteral("B road"));

    // "No" writes nothing.
    {
        ModalAnswerer answer;
        // The answerer lives in its own block, so it is gone before the next one takes over for
        // the second save.
        answer.pressButton(QMessageBox::No);
        editor.save();
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Save attribute table"));
        EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("Replace roads.shp with the edited table (2 features)?")));
        // The file still holds "B" although the cell already says "B road": the edit reaches the
        // disk just after a yes.
        EXPECT_EQ(readVector(f.shp).features.at(1).fields.at("name"), "B");
    }
    ModalAnswerer answer;
    answer.pressButton(QMessageBox::Yes);
    editor.save();
    ASSERT_EQ(answer.seen().size(), 1u);

    const QStringList backups =
        QDir(q(f.dir.path())).entryList({QStringLiteral("roads_backup_*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(backups.size(), 1);
    const QString backup = QDir(q(f.dir.path())).filePath(backups[0]);
    // A Shapefile is a group of files, and a backup without the .dbf or .shx could not be opened
    // as the original.
    EXPECT_EQ(QDir(backup).entryList(QDir::Files, QDir::Name),
              (QStringList{"roads.dbf", "roads.prj", "roads.shp", "roads.shx"}));
    // The copy has the old name, which shows that it was made before the source was overwritten.
    EXPECT_EQ(readVector(fs::path(backup.toStdString()) / "roads.shp").features.at(1).fields.at("name"), "B");
    EXPECT_EQ(editor.status->text(), QStringLiteral("Saved 2 feature(s) to roads.shp; the original is in %1.")
                                         .arg(QDir::toNativeSeparators(backup)));
    EXPECT_EQ(f.l.firstStartingWith(QStringLiteral("Attribute table saved: ")),
              QStringLiteral("Attribute table saved: %1 | 2 features | original kept in %2")
                  .arg(QDir::toNativeSeparators(q(f.shp)), QDir::toNativeSeparators(backup)));

    // The file holds the edit, in source coordinates and with its CRS.
    const ReadLayer saved = readVector(f.shp);
    // The features were moved into the local frame in memory, so correct values here mean that the
    // save turned them back by the shift and scale.
    ASSERT_EQ(saved.features.size(), 2u);
    EXPECT_EQ(saved.epsg, "32633");
    EXPECT_EQ(saved.features[1].fields.at("name"), "B road");
    EXPECT_EQ(saved.features[1].fields.at("lanes"), "4");
    // The Shapefile driver may turn a ring round; the corners stay.
    EXPECT_NE(std::find(saved.features[0].ring.begin(), saved.features[0].ring.end(), QPointF(500010, 6000000)),
              saved.features[0].ring.end());
}

TEST(AttributeTable, AFailedBackupLeavesTheSourceUntouched)
{
    test::ScopedHome home;
    RoadsFixture f;
    // The .dbf holds the attribute values, so comparing its bytes shows even a partial write of
    // the table.
    const QByteArray before = [&] {
        QFile file(q(f.shp.parent_path() / "roads.dbf"));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    // Every backup folder the next seconds can name already holds a roads.dbf,
    // so the backup cannot be completed.
    const QDateTime now = QDateTime::currentDateTime();
    // The folder name contains the time to the second, and the save happens a little later than
    // this line. Blocking the names from now to now + 29 seconds covers that delay.
    for (int s = 0; s < 30; ++s) {
        const fs::path taken =
            fs::path(tarvikAttributeBackupFolder(q(f.shp), now.addSecs(s)).toStdString()) / "roads.dbf";
        fs::create_directories(taken.parent_path());
        test::write_text_file(taken, "taken");
    }
    AttributeTableEditor editor(f.l.window, 0);
    editor.table->item(0, 2)->setText(QStringLiteral("changed"));
    ModalAnswerer answer;
    // Two dialogs are expected: the question whether to replace the file, then the message about
    // the failed backup.
    answer.pressButton(QMessageBox::Yes).pressButton(QMessageBox::Ok);
    editor.save();
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Save attribute table"));
    EXPECT_TRUE(editor.status->text().startsWith(QStringLiteral("Not saved: "))) << editor.status->text().toStdString();
    QFile dbf(q(f.shp.parent_path() / "roads.dbf"));
    ASSERT_TRUE(dbf.open(QIODevice::ReadOnly));
    // The backup is the first step of a save; when it fails, nothing may have been written to the
    // source.
    EXPECT_EQ(dbf.readAll(), before);
    EXPECT_TRUE(f.l.firstStartingWith(QStringLiteral("Attribute table saved: ")).isEmpty());
    // The edit stays in the layer.
    EXPECT_EQ(f.l.window.sceneModel->vectors[0].features[0].attributes.value(QStringLiteral("name")),
              QStringLiteral("changed"));
}

// ---------------------------------------------------------------------------
// Export Vector and Edit Vertices

TEST(ExportVector, ProposesTheProjectPathAndExportsWithoutCrs)
{
    test::ScopedHome home;
    TempDir dir;
    DrawingWindow d;
    // Set directly, without opening a project. The test creates none of the folders below it, so
    // the export has to make them for the file to exist.
    d.window.projectFolderPath = q(dir / "proj");
    QtSceneModel& scene = *d.window.sceneModel;
    scene.vectors.push_back(tarvikNewEditablePolygonLayer());
    tarvikAppendDrawnPolygon(scene.vectors[0], {{10, 20}, {30, 20}, {30, 5}, {10, 5}});
    const QString expected = q(dir / "proj" / "Standalone" / "Products" / "Vector" / "Editable_polygons.gpkg");
    ASSERT_EQ(d.window.projectFolder(), q(dir / "proj"));

    QString proposed;
    ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        proposed = w.findChild<QLineEdit*>(QStringLiteral("ExportVectorPath"))->text();
        w.findChild<QCheckBox*>(QStringLiteral("ExportVectorAssignCrs"))->setChecked(false);
        // The press is queued so that this step returns before the dialog starts the export and
        // closes.
        QTimer::singleShot(0, &w, [&w] { ModalAnswerer::press(w, QDialogButtonBox::Ok); });
    });
    EXPECT_TRUE(tarvikShowExportVectorTool(d.window, 0));
    EXPECT_EQ(answer.seen().at(0).objectName, QStringLiteral("ExportEditableVectorDialog"));
    EXPECT_EQ(proposed, expected);
    EXPECT_TRUE(d.l.logged(QStringLiteral("Vector exported: ") + QDir::toNativeSeparators(expected) +
                           QStringLiteral(" | CRS metadata not assigned")));
    // Exporting binds the layer to the new file. Its CRS stays empty because the box for assigning
    // one was unchecked.
    EXPECT_EQ(scene.vectors[0].path, expected);
    EXPECT_TRUE(scene.vectors[0].crs.isEmpty());
    EXPECT_EQ(d.window.modificationReason, QStringLiteral("Exported vector"));
    const ReadLayer written = readVector(expected.toStdString());
    ASSERT_EQ(written.features.size(), 1u);
    // GeoPackage marks a layer without CRS with its "undefined" entry.
    EXPECT_TRUE(written.epsg.empty()) << written.epsg;
    EXPECT_EQ(written.features[0].fields.at("feature_id"), "1");
    EXPECT_EQ(written.features[0].fields.at("name"), "Feature 1");
    // The drawn rectangle has 4 open vertices; in the file the first point is repeated as the
    // last, which makes 5.
    EXPECT_EQ(written.features[0].ring.size(), 5u); // closed on writing

    // Bound to its file, the layer outlives Clear Drawings.
    d.window.editableLayerIndex = 0;
    // The index marks the layer as the drawing, but its path is no longer empty. Clearing removes
    // just a drawing that has no file, since an exported one is not lost work in progress.
    d.window.clearDrawings();
    EXPECT_EQ(scene.vectors.size(), 1u);
}

TEST(ExportVector, AnUnrecognisedCrsKeepsTheDialogOpen)
{
    test::ScopedHome home;
    TempDir dir;
    DrawingWindow d;
    d.window.sceneModel->vectors.push_back(tarvikNewEditablePolygonLayer());
    QDialog* dialog = nullptr;
    ModalAnswerer answer;
    answer
        .then([&](QWidget& w) {
            dialog = qobject_cast<QDialog*>(&w);
            // A usable path is entered so that the CRS text is the one thing left to refuse.
            w.findChild<QLineEdit*>(QStringLiteral("ExportVectorPath"))->setText(q(dir / "out.gpkg"));
            w.findChild<QComboBox*>(QStringLiteral("ExportVectorCrs"))->setEditText(QStringLiteral("not a crs"));
            QTimer::singleShot(0, &w, [&w] { ModalAnswerer::press(w, QDialogButtonBox::Ok); });
        })
        .then([&](QWidget& box) {
            ModalAnswerer::press(box, QDialogButtonBox::Ok);
            // Runs after the message box has closed, in the event loop of the export dialog.
            // Checking right here would be too early, as the box is still open.
            QTimer::singleShot(0, dialog, [&] {
                EXPECT_TRUE(dialog->isVisible());
                // The dialog stays open after the refusal, so it must be closed for the tool to
                // return; a rejected dialog gives false.
                dialog->reject();
            });
        });
    EXPECT_FALSE(tarvikShowExportVectorTool(d.window, 0));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Export Vector"));
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Select or enter a recognized CRS before exporting."));
    EXPECT_FALSE(fs::exists(dir / "out.gpkg"));
    EXPECT_TRUE(d.l.log.isEmpty());
}

TEST(ExportVector, ShapefileCarriesTheCrsAndSourceCoordinatesAndReplacesAnOldFile)
{
    test::ScopedHome home;
    RoadsFixture f;
    const fs::path out = f.dir / "export" / "roads_out.shp";
    fs::create_directories(out.parent_path());
    // The old file is plain text and no real Shapefile, so the export must replace it by its name
    // and cannot count on opening it first.
    test::write_text_file(out, "an older file");
    ASSERT_TRUE(tarvikExportVectorLayer(f.l.window, 0, q(out), QStringLiteral("EPSG:32633")));
    EXPECT_TRUE(fs::exists(f.dir / "export" / "roads_out.prj"));
    const ReadLayer written = readVector(out);
    EXPECT_EQ(written.epsg, "32633");
    ASSERT_EQ(written.features.size(), 2u);
    EXPECT_EQ(written.features[1].fields.at("name"), "B");
    // In the scene this corner is (100, 100). Taking the shift back gives 100 + 500000 and 100 +
    // 6000000.
    EXPECT_EQ(written.features[1].ring.at(0), QPointF(500100, 6000100));
    EXPECT_TRUE(f.l.logged(QStringLiteral("Vector exported: ") + QDir::toNativeSeparators(q(out)) +
                           QStringLiteral(" | CRS=EPSG:32633")));
    EXPECT_EQ(f.l.window.sceneModel->vectors[0].path, q(out));

    // A refused output changes neither the layer nor the file it is bound to.
    ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    // The .txt suffix belongs to no supported format. The layer's path must then still name the
    // file of the export before.
    EXPECT_FALSE(tarvikExportVectorLayer(f.l.window, 0, q(f.dir / "roads.txt"), QString()));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Export Vector"));
    EXPECT_EQ(f.l.window.sceneModel->vectors[0].path, q(out));
}

TEST(EditVertices, CellsThatAreNoNumbersBecomeZero)
{
    test::ScopedHome home;
    Logged l;
    tarvikInstallVectorEditors(l.window);
    VectorLayerRecord layer = sampleLayer();
    layer.name = QStringLiteral("Plots");
    l.window.sceneModel->vectors.push_back(sampleLayer());
    l.window.sceneModel->vectors.push_back(layer);
    ModalAnswerer answer;
    // With two layers in the scene the command first asks which one to edit, and the name picks
    // the second. The next step answers the vertex dialog itself.
    answer.enterText(QStringLiteral("Plots")).then([](QWidget& w) {
        auto* features = w.findChild<QComboBox*>(QStringLiteral("EditVerticesFeature"));
        features->setCurrentIndex(1);
        auto* table = w.findChild<QTableWidget*>(QStringLiteral("EditVerticesTable"));
        EXPECT_EQ(table->rowCount(), 3);
        // The triangle starts as (0,0), (1,0), (1,1). Row 1 becomes ("abc", "7.25"), read as (0,
        // 7.25). Row 2 is made current and deleted, and the added row starts at (0, 0), so there
        // are again three vertices.
        table->item(1, 0)->setText(QStringLiteral("abc"));
        table->item(1, 1)->setText(QStringLiteral("7.25"));
        // The delete button works on the current row, so it has to be set before the click.
        table->setCurrentCell(2, 0);
        w.findChild<QPushButton*>(QStringLiteral("EditVerticesDelete"))->click();
        w.findChild<QPushButton*>(QStringLiteral("EditVerticesAdd"))->click();
        QTimer::singleShot(0, &w, [&w] { ModalAnswerer::press(w, QDialogButtonBox::Ok); });
    });
    l.window.windowCommands.value(QStringLiteral("showEditVerticesTool"))();
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Edit Vertices — Plots"));
    const QtVectorFeature& f = l.window.sceneModel->vectors[1].features[1];
    ASSERT_EQ(f.vertices.size(), 3u);
    EXPECT_EQ(f.vertices[0], QPointF(0, 0));
    EXPECT_EQ(f.vertices[1], QPointF(0, 7.25));
    EXPECT_EQ(f.vertices[2], QPointF(0, 0)); // the added vertex
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(l.window.sceneModel->vectors[0].features[1].vertices[1], QPointF(1, 0)); // the other layer is untouched
    EXPECT_EQ(l.window.modificationReason, QStringLiteral("Edited vector vertices"));
}

TEST(VectorEditors, WithoutVectorLayersEachEditorSaysSo)
{
    test::ScopedHome home;
    Logged l;
    tarvikInstallVectorEditors(l.window);
    for (const char* command : {"showAttributeTableEditor", "showEditVerticesTool", "showExportVectorTool"}) {
        // A new answerer for each command, so that the count of one shows that the command opened
        // its message and nothing after it.
        ModalAnswerer answer;
        answer.pressButton(QMessageBox::Ok);
        l.window.windowCommands.value(QString::fromLatin1(command))();
        ASSERT_EQ(answer.seen().size(), 1u) << command;
        EXPECT_EQ(answer.seen()[0].text, QStringLiteral("No vector layer is available.")) << command;
    }
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

// Finds the tree item by the data it carries, its kind and its layer index, and not by its text or
// position, which depend on how the tree is grouped. Returns null if no item matches.
QTreeWidgetItem* vectorItem(QTreeWidget* tree, int index)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toString() == QLatin1String("vector") &&
            (*it)->data(0, Qt::UserRole + 1).toInt() == index)
            return *it;
    return nullptr;
}

TEST(VectorEditors, TheAttributeTableOpensOnTheLayerTreesLayerElseAsksForOne)
{
    test::ScopedHome home;
    Logged l;
    tarvikInstallVectorEditors(l.window);
    for (const char* name : {"A", "B", "C"}) {
        VectorLayerRecord layer = sampleLayer();
        layer.name = QString::fromLatin1(name);
        l.window.sceneModel->vectors.push_back(layer);
    }
    // The layers were put straight into the scene model, so the tree is rebuilt here to get an
    // item for each of them.
    l.window.refreshLayerTree();
    ASSERT_NE(l.window.layerTree, nullptr);
    // The last of three layers is used on purpose: a command that ignored the current item and
    // opened the first layer would show "A" in the title.
    QTreeWidgetItem* item = vectorItem(l.window.layerTree, 2);
    ASSERT_NE(item, nullptr);
    const auto open = [&l] { l.window.windowCommands.value(QStringLiteral("showAttributeTableEditor"))(); };

    // As the layer tree's context menu runs it: its layer is the current item.
    l.window.layerTree->setCurrentItem(item);
    {
        ModalAnswerer answer;
        answer.reject();
        open();
        // One dialog means that the table opened directly, with no question about the layer before
        // it.
        ASSERT_EQ(answer.seen().size(), 1u);
        EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Attribute Table — C"));
    }
    // From the menu with no vector layer current: the user picks one.
    l.window.layerTree->setCurrentItem(nullptr);
    ModalAnswerer answer;
    // The first answer picks the layer by name in the question; the second closes the table that
    // opens for it.
    answer.enterText(QStringLiteral("B")).reject();
    open();
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Attribute Table"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Vector layer"));
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Attribute Table — B"));
}

} // namespace
} // namespace tarvik
