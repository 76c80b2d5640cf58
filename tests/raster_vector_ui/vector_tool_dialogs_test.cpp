// The vector tool dialogs: their list and combo helpers, the OK checks of all
// six dialogs, and runs through the dialogs with their logs, loaded layers,
// modification reasons and the files the engine wrote.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>

#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "project/window_test_support.h"
#include "support/test_support.h"
#include "raster_vector_ui/vector_tool_dialogs.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ModalAnswerer;
using test::TempDir;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

using Logged = test::LoggedWindow;

// Three squares, two of stand "b" touching each other and one of stand "a".
void writeStands(const fs::path& path, bool withCrs)
{
    const std::string crs =
        withCrs ? R"("crs": {"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::26910"}},)" : "";
    const auto square = [](int x0, const char* stand) {
        const std::string a = std::to_string(x0), b = std::to_string(x0 + 10);
        return std::string(R"({"type": "Feature", "properties": {"stand": ")") + stand +
               R"(", "plot": 1}, "geometry": {"type": "Polygon", "coordinates": [[[)" + a + ",0],[" + b + ",0],[" + b +
               ",10],[" + a + ",10],[" + a + ",0]]]}}";
    };
    test::write_text_file(path, R"({"type": "FeatureCollection", )" + crs + R"("features": [)" + square(0, "b") +
                                    "," + square(40, "a") + "," + square(10, "b") + "]}");
}

struct Feature {
    std::string stand;
    double area = 0.0;
    int fields = 0;
};

std::vector<Feature> featuresOf(const fs::path& path, std::string* epsg = nullptr)
{
    ensure_gdal_registered();
    std::vector<Feature> out;
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    if (!ds)
        return out;
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    if (epsg) {
        OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer);
        const char* code = srs ? OSRGetAuthorityCode(srs, nullptr) : nullptr;
        *epsg = code ? code : "";
    }
    OGR_L_ResetReading(layer);
    while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
        Feature feature;
        feature.fields = OGR_F_GetFieldCount(f);
        const int index = OGR_F_GetFieldIndex(f, "stand");
        if (index >= 0)
            feature.stand = OGR_F_GetFieldAsString(f, index);
        if (OGRGeometryH g = OGR_F_GetGeometryRef(f))
            feature.area = OGR_G_Area(g);
        out.push_back(feature);
        OGR_F_Destroy(f);
    }
    GDALClose(ds);
    return out;
}

void addLayer(TarvikMainWindow& window, const QString& name, const fs::path& path, const QString& crs)
{
    VectorLayerRecord record;
    record.name = name;
    record.path = q(path);
    record.crs = crs;
    window.sceneModel->vectors.push_back(record);
}

TEST(VectorToolLogic, ListsCombosFieldsAndCrsChoices)
{
    TempDir dir;
    writeStands(dir / "stands.geojson", false);
    QListWidget list;
    tarvikMergeVectorsAddFile(&list, q(dir / "stands.geojson"));
    tarvikMergeVectorsAddFile(&list, q(dir / "x" / ".." / "stands.geojson")); // the same absolute path
    tarvikMergeVectorsAddFile(&list, q(dir / "missing.gpkg"));
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(list.item(0)->data(Qt::UserRole).toString(), q(dir / "stands.geojson"));

    QComboBox combo;
    combo.addItem(QStringLiteral("Browse for vector file..."), QString());
    tarvikInsertVectorIntoCombo(&combo, 0, q(dir / "stands.geojson"));
    EXPECT_EQ(combo.count(), 2);
    EXPECT_EQ(combo.currentIndex(), 0);
    EXPECT_EQ(combo.currentText(), QStringLiteral("stands.geojson"));
    EXPECT_EQ(combo.itemText(1), QStringLiteral("Browse for vector file..."));

    QComboBox fields;
    tarvikFillDissolveFields(&fields, q(dir / "stands.geojson"));
    ASSERT_EQ(fields.count(), 3);
    EXPECT_EQ(fields.itemText(0), QStringLiteral("(Dissolve all)"));
    EXPECT_TRUE(fields.itemData(0).toString().isEmpty());
    EXPECT_EQ(fields.itemData(1).toString(), QStringLiteral("stand"));
    tarvikFillDissolveFields(&fields, q(dir / "missing.gpkg"));
    EXPECT_EQ(fields.count(), 1);

    EXPECT_EQ(tarvikVectorToolOutput(QStringLiteral("/p"), QStringLiteral("/d/plots.v2.shp"),
                                     QStringLiteral("_reprojected.gpkg")),
              QStringLiteral("/p/Standalone/Products/Vector/plots.v2_reprojected.gpkg"));

    // By data, a CRS already offered adds nothing; by text, every layer adds one.
    const std::vector<UsableVectorLayer> layers = {{QStringLiteral("A"), QString(), QStringLiteral("EPSG:26910")},
                                                   {QStringLiteral("B"), QString(), QStringLiteral("EPSG:26910")},
                                                   {QStringLiteral("C"), QString(), QString()}};
    QComboBox byData;
    byData.setEditable(true);
    byData.addItem(QStringLiteral("Project — EPSG:26910"), QStringLiteral("EPSG:26910"));
    byData.addItem(QStringLiteral("EPSG:4326 — WGS 84"), QStringLiteral("EPSG:4326"));
    byData.setCurrentIndex(1);
    tarvikAddVectorLayerCrsChoices(&byData, layers, true);
    EXPECT_EQ(byData.count(), 2);
    QComboBox byText;
    byText.setEditable(true);
    byText.addItem(QStringLiteral("Project — EPSG:26910"), QStringLiteral("EPSG:26910"));
    byText.setCurrentIndex(0);
    tarvikAddVectorLayerCrsChoices(&byText, layers, false);
    ASSERT_EQ(byText.count(), 3);
    EXPECT_EQ(byText.itemText(0), QStringLiteral("B — EPSG:26910")); // later layers above earlier ones
    EXPECT_EQ(byText.currentIndex(), 2);                               // the preselected entry stays
}

TEST(VectorToolDialogs, OkChecksWarnAndKeepTheDialogOpen)
{
    test::ScopedHome home;
    TempDir dir;
    writeStands(dir / "stands.geojson", false);
    struct Case {
        std::function<void(TarvikMainWindow&)> show;
        std::function<void(QDialog&)> edit; // before OK
        QString title;
        QString message;
    };
    const auto editText = [](const char* name, const char* text) {
        return [name, text](QDialog& d) {
            d.findChild<QComboBox*>(QString::fromLatin1(name))->setEditText(QString::fromLatin1(text));
        };
    };
    const auto untickAll = [](QDialog& d) {
        auto* list = d.findChild<QListWidget*>(QStringLiteral("MergeVectorsInputs"));
        for (int i = 0; i < list->count(); ++i)
            list->item(i)->setCheckState(Qt::Unchecked);
    };
    const auto pickBrowse = [](const char* name) {
        return [name](QDialog& d) {
            auto* combo = d.findChild<QComboBox*>(QString::fromLatin1(name));
            combo->setCurrentIndex(combo->count() - 1);
        };
    };
    const std::vector<Case> cases = {
        {tarvikShowMergeVectorsTool, untickAll, QStringLiteral("Merge Vectors"),
         QStringLiteral("Select at least one input and an output file.")},
        {tarvikShowBufferVectorTool, pickBrowse("BufferVectorInput"), QStringLiteral("Buffer Vector"),
         QStringLiteral("Select valid input and output files.")},
        {tarvikShowClipVectorTool, pickBrowse("ClipVectorMask"), QStringLiteral("Clip Vector"),
         QStringLiteral("Select input, mask, and output files.")},
        {tarvikShowDissolveVectorTool, pickBrowse("DissolveVectorInput"), QStringLiteral("Dissolve Vector"),
         QStringLiteral("Select valid input and output files.")},
        {tarvikShowAssignVectorCrsTool, editText("VectorAssignCrsChoice", "foo"), QStringLiteral("Assign Vector CRS"),
         QStringLiteral("Enter or select a recognized coordinate reference system.")},
        {tarvikShowReprojectVectorTool, editText("VectorReprojectTargetCrs", ""), QStringLiteral("Reproject Vector"),
         QStringLiteral("Enter recognized source and target coordinate reference systems.")},
    };
    for (const Case& c : cases) {
        Logged l;
        addLayer(l.window, QStringLiteral("Stands"), dir / "stands.geojson", QString());
        QDialog* dialog = nullptr;
        ModalAnswerer answer;
        answer
            .then([&](QWidget& d) {
                dialog = qobject_cast<QDialog*>(&d);
                c.edit(*dialog);
                QTimer::singleShot(0, &d, [&d] { ModalAnswerer::press(d, QDialogButtonBox::Ok); });
            })
            .then([&](QWidget& box) {
                ModalAnswerer::press(box, QDialogButtonBox::Ok);
                QTimer::singleShot(0, dialog, [&] { dialog->reject(); });
            });
        c.show(l.window);
        ASSERT_EQ(answer.seen().size(), 2u) << c.title.toStdString();
        EXPECT_EQ(answer.seen()[1].title, c.title);
        EXPECT_EQ(answer.seen()[1].text, c.message);
        EXPECT_TRUE(l.log.isEmpty()) << c.title.toStdString();
    }
}

// The input combo: a layer entry opens no file dialog; the browse entry asks
// for a file, stays current when the picker is cancelled, and otherwise gets
// the picked file inserted ahead of it.
TEST(VectorToolDialogs, InputComboBrowsesOnlyFromItsBrowseEntry)
{
    test::ScopedHome home;
    TempDir dir;
    writeStands(dir / "stands.geojson", true);
    writeStands(dir / "picked.geojson", true);
    Logged l;
    addLayer(l.window, QStringLiteral("Stands"), dir / "stands.geojson", QStringLiteral("EPSG:26910"));
    QPointer<QDialog> dialog;
    QComboBox* input = nullptr;
    int afterLayer = -1, afterCancel = -1;
    QStringList items;
    QStringList filters;
    ModalAnswerer answer;
    const auto activate = [&](int index) {
        QTimer::singleShot(0, dialog, [&, index] {
            input->setCurrentIndex(index);
            emit input->activated(index);
        });
    };
    answer
        .then([&](QWidget& w) {
            dialog = qobject_cast<QDialog*>(&w);
            input = w.findChild<QComboBox*>(QStringLiteral("BufferVectorInput"));
            input->setCurrentIndex(0);
            emit input->activated(0); // a layer: nothing is asked
            afterLayer = input->currentIndex();
            activate(1);
        })
        .then([&](QWidget& w) {
            auto* files = qobject_cast<QFileDialog*>(&w);
            ASSERT_NE(files, nullptr);
            filters = files->nameFilters();
            files->reject();
            QTimer::singleShot(0, dialog, [&] {
                afterCancel = input->currentIndex();
                activate(1);
            });
        })
        .then([&](QWidget& w) {
            auto* files = qobject_cast<QFileDialog*>(&w);
            ASSERT_NE(files, nullptr);
            auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(q(dir / "picked.geojson"));
            static_cast<QDialog*>(files)->accept();
            // The entry appears once the picker has returned.
            auto* poll = new QTimer(dialog);
            poll->setInterval(5);
            QObject::connect(poll, &QTimer::timeout, dialog, [&, poll, ticks = 0]() mutable {
                if (input->count() < 3 && ++ticks < 1000)
                    return;
                poll->stop();
                for (int i = 0; i < input->count(); ++i)
                    items << input->itemText(i) + QStringLiteral("|") + input->itemData(i).toString();
                items << QString::number(input->currentIndex());
                dialog->reject();
            });
            poll->start();
        });
    tarvikShowBufferVectorTool(l.window);
    ASSERT_EQ(answer.seen().size(), 3u);
    EXPECT_EQ(afterLayer, 0);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Select vector"));
    EXPECT_EQ(filters, QStringList{QStringLiteral("Vector files (*.gpkg *.geojson *.json *.shp)")});
    EXPECT_EQ(afterCancel, 1); // still the browse entry
    EXPECT_EQ(items, (QStringList{QStringLiteral("Stands|") + q(dir / "stands.geojson"),
                                  QStringLiteral("picked.geojson|") + q(dir / "picked.geojson"),
                                  QStringLiteral("Browse for vector file...|"), QStringLiteral("1")}));
}

TEST(VectorToolDialogs, DissolveByFieldAndAllThroughTheDialog)
{
    test::ScopedHome home;
    TempDir dir;
    writeStands(dir / "stands.geojson", true);
    writeStands(dir / "other.geojson", true);
    Logged l;
    addLayer(l.window, QStringLiteral("Stands"), dir / "stands.geojson", QStringLiteral("EPSG:26910"));
    addLayer(l.window, QStringLiteral("Other"), dir / "other.geojson", QStringLiteral("EPSG:26910"));
    const fs::path byStand = dir / "out" / "by_stand.GPKG";
    int fieldsAfterSwitch = -1;
    QString fieldAfterSwitch;
    ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        auto& d = static_cast<QDialog&>(w);
        auto* input = d.findChild<QComboBox*>(QStringLiteral("DissolveVectorInput"));
        auto* field = d.findChild<QComboBox*>(QStringLiteral("DissolveVectorField"));
        field->setCurrentIndex(field->findText(QStringLiteral("stand")));
        input->setCurrentIndex(1);
        emit input->activated(1); // another input resets the field choice
        fieldsAfterSwitch = field->count();
        fieldAfterSwitch = field->currentText();
        input->setCurrentIndex(0);
        emit input->activated(0);
        field->setCurrentIndex(field->findText(QStringLiteral("stand")));
        d.findChild<QLineEdit*>(QStringLiteral("DissolveVectorOutput"))->setText(q(byStand));
        QTimer::singleShot(0, &d, [&d] { ModalAnswerer::press(d, QDialogButtonBox::Ok); });
    });
    tarvikShowDissolveVectorTool(l.window);
    EXPECT_EQ(fieldsAfterSwitch, 3);
    EXPECT_EQ(fieldAfterSwitch, QStringLiteral("(Dissolve all)"));
    std::string epsg;
    const std::vector<Feature> stands = featuresOf(byStand, &epsg);
    ASSERT_EQ(stands.size(), 2u);
    EXPECT_EQ(stands[0].stand, "a"); // ascending by value
    EXPECT_NEAR(stands[0].area, 100.0, 1e-6);
    EXPECT_EQ(stands[1].stand, "b");
    EXPECT_NEAR(stands[1].area, 200.0, 1e-6);
    EXPECT_EQ(stands[0].fields, 1);
    EXPECT_EQ(epsg, "26910");
    std::string head(16, '\0');
    FILE* f = std::fopen(byStand.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(head.data(), 1, 16, f), 16u);
    std::fclose(f);
    EXPECT_EQ(head, std::string("SQLite format 3\0", 16)); // a GeoPackage, extension case ignored
    EXPECT_TRUE(l.log.contains(QStringLiteral("Vector dissolved: ") + q(byStand)));
    EXPECT_EQ(l.window.modificationReason, QStringLiteral("Dissolved vector"));
    EXPECT_EQ(l.window.sceneModel->vectors.size(), 3u); // loaded

    // Dissolve all, through the run, into a Shapefile: one feature without attributes.
    VectorToolRequest all;
    all.kind = VectorToolKind::Dissolve;
    all.inputs = {q(dir / "stands.geojson")};
    all.output = q(dir / "out" / "all");
    all.load = false;
    ASSERT_TRUE(tarvikRunVectorTool(l.window, all));
    const std::vector<Feature> one = featuresOf(dir / "out" / "all");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0].area, 300.0, 1e-6);

    // An output naming the input is refused by the engine; the input stays.
    VectorToolRequest over = all;
    over.output = q(dir / "stands.geojson");
    ModalAnswerer refusal;
    refusal.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikRunVectorTool(l.window, over));
    ASSERT_EQ(refusal.seen().size(), 1u);
    EXPECT_EQ(refusal.seen()[0].title, QStringLiteral("Dissolve Vector"));
    EXPECT_EQ(featuresOf(dir / "stands.geojson").size(), 3u);
}

TEST(VectorToolDialogs, AssignThroughTheDialogAndReprojectAKnownPoint)
{
    test::ScopedHome home;
    TempDir dir;
    writeStands(dir / "stands.geojson", false);
    Logged l;
    addLayer(l.window, QStringLiteral("Stands"), dir / "stands.geojson", QString());
    QString defaultOutput;
    ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        auto& d = static_cast<QDialog&>(w);
        defaultOutput = d.findChild<QLineEdit*>(QStringLiteral("VectorAssignCrsOutput"))->text();
        d.findChild<QComboBox*>(QStringLiteral("VectorAssignCrsChoice"))->setEditText(QStringLiteral("EPSG:26910"));
        QTimer::singleShot(0, &d, [&d] { ModalAnswerer::press(d, QDialogButtonBox::Ok); });
    });
    tarvikShowAssignVectorCrsTool(l.window);
    EXPECT_EQ(defaultOutput, QDir(l.window.projectFolder())
                                 .filePath(QStringLiteral("Standalone/Products/Vector/stands_assigned_crs.gpkg")));
    std::string epsg;
    const std::vector<Feature> assigned = featuresOf(fs::path(defaultOutput.toStdString()), &epsg);
    ASSERT_EQ(assigned.size(), 3u);
    EXPECT_EQ(epsg, "26910");
    EXPECT_NEAR(assigned[0].area, 100.0, 1e-9); // coordinates unchanged
    EXPECT_TRUE(l.log.contains(QStringLiteral("Vector CRS assigned: ") + defaultOutput));
    EXPECT_EQ(l.window.modificationReason, QStringLiteral("Assigned vector CRS"));

    // Reproject a point from geographic to UTM 17N, and to its own CRS.
    test::write_text_file(dir / "point.geojson",
                          R"({"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {}, )"
                          R"("geometry": {"type": "Point", "coordinates": [-80.5, 40.25]}}]})");
    OGRSpatialReference wgs, utm;
    wgs.SetFromUserInput("EPSG:4326");
    wgs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    utm.SetFromUserInput("EPSG:32617");
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformation* ct = OGRCreateCoordinateTransformation(&wgs, &utm);
    ASSERT_NE(ct, nullptr);
    double ex = -80.5, ey = 40.25;
    ASSERT_TRUE(ct->Transform(1, &ex, &ey));
    OGRCoordinateTransformation::DestroyCT(ct);
    struct Target {
        const char* crs;
        double x, y;
    };
    for (const Target& t : {Target{"EPSG:32617", ex, ey}, Target{"EPSG:4326", -80.5, 40.25}}) {
        VectorToolRequest request;
        request.kind = VectorToolKind::Reproject;
        request.inputs = {q(dir / "point.geojson")};
        request.crs = QStringLiteral("EPSG:4326");
        request.targetCrs = QString::fromLatin1(t.crs);
        request.output = q(dir / (std::string("point_") + (t.x > 0 ? "utm" : "same") + ".gpkg"));
        request.load = false;
        ASSERT_TRUE(tarvikRunVectorTool(l.window, request));
        GDALDatasetH ds = GDALOpenEx(request.output.toUtf8().constData(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
        ASSERT_NE(ds, nullptr);
        OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
        OGRFeatureH f = OGR_L_GetNextFeature(layer);
        ASSERT_NE(f, nullptr);
        OGRGeometryH g = OGR_F_GetGeometryRef(f);
        EXPECT_NEAR(OGR_G_GetX(g, 0), t.x, 1e-3) << t.crs;
        EXPECT_NEAR(OGR_G_GetY(g, 0), t.y, 1e-3) << t.crs;
        OGR_F_Destroy(f);
        GDALClose(ds);
    }
    EXPECT_GT(ex, 500000.0); // east of the zone's central meridian (-81)
}

} // namespace
} // namespace tarvik
