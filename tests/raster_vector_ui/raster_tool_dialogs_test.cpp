// The raster tool dialogs: their decisions as free functions (extents, default
// outputs, column guessing), their OK checks through the dialogs, and the runs
// with their logs, warnings and the replace question.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QDir>

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include <gdal.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>

#include "cli/dtm_tool.h"
#include "runtime/gdal_registration.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "raster_vector_ui/raster_tool_dialogs.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ModalAnswerer;
using test::TempDir;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Writes a one-band Float32 GeoTIFF. It returns void because the ASSERT macros return from the
// function without a value. A null crs leaves the file without a projection.
void writeRaster(const fs::path& path, const double gt[6], int cols, int rows, const char* crs)
{
    // The GTiff driver can only be looked up by name once the GDAL drivers are registered.
    ensure_gdal_registered();
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), cols, rows, 1, GDT_Float32, nullptr);
    ASSERT_NE(ds, nullptr);
    // The caller's transform is const, so GDAL is handed a plain copy.
    double copy[6];
    std::copy(gt, gt + 6, copy);
    GDALSetGeoTransform(ds, copy);
    if (crs) {
        OGRSpatialReference srs;
        srs.SetFromUserInput(crs);
        char* wkt = nullptr;
        srs.exportToWkt(&wkt);
        GDALSetProjection(ds, wkt);
        // exportToWkt allocates the string and leaves it to the caller, to be released with GDAL's
        // own CPLFree.
        CPLFree(wkt);
    }
    // Each cell holds its running index, row by row from the top: with 10 columns, column 2 of row
    // 3 is 32. Cells are thereby distinguishable from each other.
    std::vector<float> v(static_cast<std::size_t>(cols * rows));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(i);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, cols, rows, v.data(), cols, rows, GDT_Float32, 0,
                           0),
              CE_None);
    // Closing flushes the file. Until then another reader might not see the complete raster.
    GDALClose(ds);
}

// Gives the EPSG number as text, and an empty string both for a file that cannot be opened and for
// one without a recognised code. An expected empty result therefore does not prove that the file
// exists.
QString epsgOf(const fs::path& path)
{
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds)
        return {};
    const char* wkt = GDALGetProjectionRef(ds);
    QString code;
    OGRSpatialReference srs;
    if (wkt && *wkt && srs.importFromWkt(wkt) == OGRERR_NONE) {
        // Tries to add the EPSG code when the stored definition does not carry one itself.
        srs.AutoIdentifyEPSG();
        if (const char* c = srs.GetAuthorityCode(nullptr))
            code = QString::fromUtf8(c);
    }
    // The WKT pointer belongs to the dataset, so closing has to wait until the code has been
    // copied into the QString.
    GDALClose(ds);
    return code;
}

// A main window together with the log lines it emits. The listener captures this, so the object
// has to stay where it was constructed.
struct Logged {
    TarvikMainWindow window;
    QStringList log;
    Logged() { window.logListener = [this](const QString& l) { log.append(l); }; }
};

// North up with cells of 1 by 1: the upper left corner is (500000, 5000010), so a 10 by 10 raster
// covers 500000 to 500010 and 5000000 to 5000010.
const double kUtm[6] = {500000.0, 1.0, 0.0, 5000010.0, 0.0, -1.0};

TEST(RasterToolLogic, ExtentsAndDefaultOutputs)
{
    TempDir dir;
    const fs::path rotated = dir / "rotated.tif";
    // The rotation terms make each coordinate depend on both column and row: x = 100 + 2c + r and
    // y = 500 + 0.5c - 3r. The lowest y comes from the lower left corner and the highest from the
    // upper right one, so two opposite corners would not be enough.
    const double gt[6] = {100.0, 2.0, 1.0, 500.0, 0.5, -3.0};
    writeRaster(rotated, gt, 4, 2, nullptr);
    std::array<double, 4> e{};
    ASSERT_TRUE(tarvikRasterCornerExtent(q(rotated), e));
    // Corners: (100,500), (108,502), (102,494), (110,496).
    EXPECT_EQ(e, (std::array<double, 4>{100, 494, 110, 502}));
    // A file that cannot be opened is reported through the third argument as well as the result,
    // and must leave the caller's extent alone.
    bool opened = true;
    EXPECT_FALSE(tarvikRasterCornerExtent(q(dir / "none.tif"), e, &opened));
    EXPECT_FALSE(opened);
    EXPECT_EQ(e, (std::array<double, 4>{100, 494, 110, 502})); // unchanged

    // The view rectangle is divided by the scale before the offset is taken off: x runs from 0 / 2
    // + 500 = 500 to 200 / 2 + 500 = 600, y from 400 to 100 / 2 + 400 = 450.
    EXPECT_EQ(tarvikMapViewDataExtent({0, 0, 200, 100}, -500, -400, 2), (std::array<double, 4>{500, 400, 600, 450}));
    // Only the last extension is replaced, so the inner dot of "dtm.final" survives.
    EXPECT_EQ(tarvikRasterToolOutput(QStringLiteral("/p"), QStringLiteral("/d/dtm.final.tif"), QStringLiteral("_clip.tif"),
                                     QString()),
              QStringLiteral("/p/Standalone/Products/Raster/dtm.final_clip.tif"));
    // Without a source there is no name to derive, and the fallback name is used whole, without
    // the suffix.
    EXPECT_EQ(tarvikRasterToolOutput(QStringLiteral("/p"), QString(), QStringLiteral("_x.tif"),
                                     QStringLiteral("raster_reprojected.tif")),
              QStringLiteral("/p/Standalone/Products/Raster/raster_reprojected.tif"));
}

TEST(RasterToolLogic, ColumnGuessingAndAliases)
{
    TempDir dir;
    const fs::path table = dir / "grid_metrics.csv";
    // Semicolons and mixed case are deliberate: the separator has to be detected, and "Center_X"
    // has to match its alias whatever the case.
    test::write_text_file(table, "col;row;Center_X;center_y;zmax\n0;0;1;2;3\n");
    QComboBox x, y;
    QListWidget list;
    tarvikCsvToGridGuessColumns(q(table), &x, &y, &list);
    ASSERT_EQ(list.count(), 5);
    EXPECT_EQ(x.currentText(), QStringLiteral("Center_X"));
    EXPECT_EQ(y.currentText(), QStringLiteral("center_y"));
    // The grid index column "col" is greyed as an unlikely choice, while "zmax" keeps its normal
    // colour. Nothing is ticked in advance, not even the value column.
    EXPECT_EQ(list.item(0)->foreground().color(), QColor(140, 140, 140));
    EXPECT_NE(list.item(4)->foreground().color(), QColor(140, 140, 140));
    EXPECT_EQ(list.item(4)->checkState(), Qt::Unchecked);
    // No alias: the first name stays; a missing table leaves everything empty.
    x.clear();
    // "xx" contains the alias "x" but does not equal it, so a partial match must not move the
    // selection away from the first entry.
    x.addItems({QStringLiteral("a"), QStringLiteral("xx")});
    tarvikSelectColumnByAliases({QStringLiteral("a"), QStringLiteral("xx")}, &x, {QStringLiteral("x")});
    EXPECT_EQ(x.currentIndex(), 0);
    // A table that cannot be read has to clear the earlier names, or the user could pick columns
    // of another file.
    tarvikCsvToGridGuessColumns(q(dir / "missing.csv"), &x, &y, &list);
    EXPECT_EQ(x.count(), 0);
    EXPECT_EQ(list.count(), 0);
}

TEST(CsvToGridTool, ConvertsAndLogs)
{
    test::ScopedHome home;
    TempDir dir;
    const fs::path table = dir / "t.csv";
    // The x values are 10 apart and y is constant, so the cell size can only come from x. The 0.0
    // passed below as cell size asks for this spacing to be used, which the log shows as "3 x 1
    // cells at 10".
    test::write_text_file(table, "x,y,v\n0,7,1\n10,7,2\n20,7,3\n");
    Logged l;
    QStringList written;
    QString error;
    const QString folder = q(dir / "grids");
    ASSERT_TRUE(tarvikConvertCsvToGrid(l.window, q(table), QStringLiteral("x"), QStringLiteral("y"), {QStringLiteral("v")},
                                       0.0, QStringLiteral("EPSG:26910"), folder, written, error))
        << error.toStdString();
    ASSERT_EQ(written.size(), 1);
    // The CRS is read back from the file, so it was written into the raster and not merely
    // mentioned in the log.
    EXPECT_EQ(epsgOf(written[0].toStdString()), QStringLiteral("26910"));
    EXPECT_TRUE(l.log.contains(QStringLiteral("CSV to Grid: 1 raster(s) from t.csv | 3 x 1 cells at 10 | CRS EPSG:26910 | ") +
                               folder));
    // A column missing from the table fails the whole conversion, and the error names it. An empty
    // CRS is not what is refused here.
    EXPECT_FALSE(tarvikConvertCsvToGrid(l.window, q(table), QStringLiteral("x"), QStringLiteral("y"),
                                        {QStringLiteral("w")}, 0.0, QString(), folder, written, error));
    EXPECT_EQ(error, QStringLiteral("Column not found: w"));
}

TEST(CsvToGridTool, DialogRefusesNoColumnThenCreatesAndAddsTheRaster)
{
    test::ScopedHome home;
    TempDir dir;
    const fs::path table = dir / "plots.csv";
    test::write_text_file(table, "centre_x;centre_y;zmean\n0;0;1\n5;0;2\n");
    Logged l;
    const QString folder = q(dir / "grids");
    QString guessedX, guessedY, firstCrs;
    QPointer<QWidget> dialog;
    ModalAnswerer answer;
    answer
        .then([&](QWidget& d) {
            dialog = &d;
            EXPECT_EQ(d.objectName(), QStringLiteral("CsvToGridDialog"));
            auto* path = d.findChild<QLineEdit*>(QStringLiteral("CsvToGridTable"));
            path->setText(q(table));
            // setText() does not emit editingFinished, the signal that a user leaving the field
            // would cause. It is emitted by hand so that the dialog reads the table and guesses
            // its columns.
            emit path->editingFinished();
            guessedX = d.findChild<QComboBox*>(QStringLiteral("CsvToGridX"))->currentText();
            guessedY = d.findChild<QComboBox*>(QStringLiteral("CsvToGridY"))->currentText();
            firstCrs = d.findChild<QComboBox*>(QStringLiteral("CsvToGridCrs"))->currentText();
            d.findChild<QLineEdit*>(QStringLiteral("CsvToGridFolder"))->setText(folder);
            // Pressing OK opens a message box and blocks inside it. The timer lets this step
            // return first, so the next step can answer that box.
            QTimer::singleShot(0, &d, [&d] { ModalAnswerer::press(d, QDialogButtonBox::Ok); });
        })
        .then([&](QWidget& box) {
            EXPECT_EQ(qobject_cast<QMessageBox*>(&box)->text(), QStringLiteral("Tick at least one column to convert."));
            ModalAnswerer::press(box, QDialogButtonBox::Ok);
            // The message box has to be closed before the dialog below it can be worked on again,
            // hence another deferred step.
            QTimer::singleShot(0, dialog, [&] {
                auto* columns = dialog->findChild<QListWidget*>(QStringLiteral("CsvToGridColumns"));
                // The list holds the coordinate columns too, in table order, so "zmean" is item 2.
                columns->item(2)->setCheckState(Qt::Checked);
                ModalAnswerer::press(*dialog, QDialogButtonBox::Ok);
            });
        })
        .pressButton(QMessageBox::Ok);
    tarvikShowCsvToGridTool(l.window);
    // Three modals in order: the tool dialog, the refusal and the final confirmation. The refused
    // OK did not open the dialog a second time.
    ASSERT_EQ(answer.seen().size(), 3u);
    EXPECT_EQ(answer.seen()[2].title, QStringLiteral("CSV to Grid"));
    EXPECT_EQ(answer.seen()[2].text, QStringLiteral("Created 1 raster(s) in\n") + folder);
    EXPECT_EQ(guessedX, QStringLiteral("centre_x"));
    EXPECT_EQ(guessedY, QStringLiteral("centre_y"));
    EXPECT_EQ(firstCrs, QStringLiteral("(no CRS written)")); // no project CRS
    ASSERT_EQ(l.window.sceneModel->rasters.size(), 1u);
    // The raster is named after the table and the column: "plots" and "zmean".
    EXPECT_TRUE(fs::exists(dir / "grids" / "plots_zmean.tif"));
    // "(no CRS written)" was left selected, so the file must carry no projection.
    EXPECT_EQ(epsgOf(dir / "grids" / "plots_zmean.tif"), QString());
}

TEST(MergeRasterTool, ListIsUniqueAndRunsLogAndRefuse)
{
    test::ScopedHome home;
    TempDir dir;
    const fs::path a = dir / "a.tif";
    // Starts at 500010, exactly where the first raster ends, so the two touch without overlapping.
    const double east[6] = {500010.0, 1.0, 0.0, 5000010.0, 0.0, -1.0};
    const fs::path b = dir / "b.tif";
    writeRaster(a, kUtm, 10, 10, "EPSG:26910");
    writeRaster(b, east, 10, 10, "EPSG:26910");
    QListWidget list;
    tarvikMergeRasterAddFile(&list, q(a));
    // The same file written with a "." in its path. Together with the empty path it leaves two
    // entries from four calls.
    tarvikMergeRasterAddFile(&list, q(dir / "." / "a.tif"));
    tarvikMergeRasterAddFile(&list, QString());
    tarvikMergeRasterAddFile(&list, q(b));
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(list.item(0)->text(), QStringLiteral("a.tif"));
    EXPECT_EQ(list.item(0)->checkState(), Qt::Checked);

    Logged l;
    // The Products folder is not created by the test, so the run has to create it for its output.
    const fs::path out = dir / "Products" / "merged_raster.tif";
    // The last argument asks for the result to be added to the scene, which accounts for the one
    // raster layer counted below.
    ASSERT_TRUE(tarvikRunMergeRaster(l.window, {q(a), q(b)}, 0, q(out), true));
    EXPECT_TRUE(l.log.contains(QStringLiteral("Raster merge complete: 2 input raster(s) -> ") + q(out)));
    EXPECT_EQ(l.window.sceneModel->rasters.size(), 1u);
    EXPECT_EQ(l.window.modificationReason, QStringLiteral("Merged rasters"));

    // An output that is one of the inputs is refused before anything is read.
    const auto before = fs::file_size(a);
    ModalAnswerer answer;
    // Each of the two refused runs shows one message box. The answers are queued beforehand
    // because a run does not return while its box is open.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikRunMergeRaster(l.window, {q(a), q(b)}, 0, q(a), false));
    const fs::path other = dir / "other.tif";
    // The pixel size is off by only one millionth, which must already count as different; the CRS
    // is the same as that of the first raster.
    const double off[6] = {500020.0, 1.000001, 0.0, 5000010.0, 0.0, -1.000001};
    writeRaster(other, off, 10, 10, "EPSG:26910");
    EXPECT_FALSE(tarvikRunMergeRaster(l.window, {q(a), q(other)}, 0, q(dir / "x.tif"), false));
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Merge Raster Files"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("The output must be different from the source rasters."));
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("All rasters must use the same CRS and pixel size."));
    EXPECT_EQ(fs::file_size(a), before);
    // A refused run leaves no file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(dir / "x.tif"));
}

TEST(ClipRasterTool, DialogChecksAndRun)
{
    test::ScopedHome home;
    TempDir dir;
    const fs::path src = dir / "dtm.final.tif";
    writeRaster(src, kUtm, 10, 10, "EPSG:26910");
    Logged l;
    // With a raster in the scene the dialog starts on it and can fill in the output name and the
    // extent by itself.
    ASSERT_TRUE(l.window.addRasterLayer(q(src), false));

    QString output;
    std::array<double, 4> filledExtent{};
    {
        // The inner block ends this answerer before the next one is created for the runs below.
        ModalAnswerer answer;
        answer
            .then([&](QWidget& d) {
                EXPECT_EQ(d.objectName(), QStringLiteral("ClipRasterDialog"));
                output = d.findChild<QLineEdit*>(QStringLiteral("ClipRasterOutput"))->text();
                const char* names[4] = {"ClipRasterMinimumX", "ClipRasterMinimumY", "ClipRasterMaximumX",
                                        "ClipRasterMaximumY"};
                // The extent is read before anything is changed, so these are the values the
                // dialog took from the raster.
                for (int i = 0; i < 4; ++i)
                    filledExtent[static_cast<std::size_t>(i)] =
                        d.findChild<QDoubleSpinBox*>(QString::fromLatin1(names[i]))->value();
                // Entry 2 is the extent typed by hand. Setting the maximum x to the minimum x then
                // gives a window of zero width, which OK has to refuse.
                d.findChild<QComboBox*>(QStringLiteral("ClipRasterExtentSource"))->setCurrentIndex(2);
                auto* maxX = d.findChild<QDoubleSpinBox*>(QStringLiteral("ClipRasterMaximumX"));
                maxX->setValue(d.findChild<QDoubleSpinBox*>(QStringLiteral("ClipRasterMinimumX"))->value());
                QTimer::singleShot(0, &d, [&d] { ModalAnswerer::press(d, QDialogButtonBox::Ok); });
            })
            .then([&](QWidget& box) {
                EXPECT_EQ(box.windowTitle(), QStringLiteral("Clip Raster"));
                EXPECT_EQ(qobject_cast<QMessageBox*>(&box)->text(), QStringLiteral("The clip extent is invalid."));
                ModalAnswerer::press(box, QDialogButtonBox::Ok);
                // The message box has the tool dialog as its parent, which is how this step gets
                // back to it. The dialog is still open after the refusal and has to be cancelled
                // to end the call.
                QWidget* dialog = box.parentWidget();
                QTimer::singleShot(0, dialog, [dialog] { ModalAnswerer::press(*dialog, QDialogButtonBox::Cancel); });
            });
        tarvikShowClipRasterTool(l.window);
        EXPECT_EQ(answer.pending(), 0u);
    }
    EXPECT_EQ(output, QDir(l.window.projectFolder()).filePath(QStringLiteral("Standalone/Products/Raster/dtm.final_clip.tif")));
    // The order is minimum x, minimum y, maximum x, maximum y, and the values are the full 10 by
    // 10 extent of the source.
    EXPECT_EQ(filledExtent, (std::array<double, 4>{500000, 5000000, 500010, 5000010}));

    const fs::path out = dir / "clip.tif";
    // A window 3 wide and 5 high, well inside the source. No layer is added and the file is new,
    // so no replace question appears.
    ASSERT_TRUE(tarvikRunClipRaster(l.window, q(src), q(out), {500002, 5000003, 500005, 5000008}, 0, false));
    EXPECT_TRUE(l.log.contains(QStringLiteral("Raster clip complete: ") + q(out)));
    EXPECT_EQ(epsgOf(out), QStringLiteral("26910"));

    ModalAnswerer answer;
    // The four answers serve three runs: the refusal of the source as output, No to replacing, and
    // then Yes followed by the message that the clip failed.
    answer.pressButton(QMessageBox::Ok).pressButton(QMessageBox::No).pressButton(QMessageBox::Yes).pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikRunClipRaster(l.window, q(src), q(src), {500002, 5000003, 500005, 5000008}, 0, false));
    const auto stamp = fs::last_write_time(out);
    EXPECT_FALSE(tarvikRunClipRaster(l.window, q(src), q(out), {500002, 5000003, 500005, 5000008}, 0, false));
    EXPECT_EQ(fs::last_write_time(out), stamp);
    // This window lies far away from the raster, so the clip fails after the user has agreed to
    // replace the output. The existing file may therefore be given up only once the new one is
    // complete.
    EXPECT_FALSE(tarvikRunClipRaster(l.window, q(src), q(out), {0, 0, 10, 10}, 0, false));
    ASSERT_EQ(answer.seen().size(), 4u);
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("The output must be different from the source raster."));
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Replace output"));
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("The output raster already exists. Replace it?"));
    EXPECT_EQ(answer.seen()[3].text,
              QStringLiteral("GDAL could not create the clipped raster. Confirm that the extent intersects the input raster."));
    EXPECT_EQ(fs::last_write_time(out), stamp); // the failed clip left the earlier output

    // A link to the source, or a path through "..", names the source too:
    // refused before the replace question could remove it.
    const fs::path link = dir / "link.tif";
    // The link has another name than the source but leads to the same file, so comparing the path
    // texts would not notice it.
    fs::create_symlink(src, link);
    const auto srcStamp = fs::last_write_time(src);
    ModalAnswerer again;
    again.pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok).pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikRunClipRaster(l.window, q(src), q(link), {500002, 5000003, 500005, 5000008}, 0, false));
    // The folder "sub" is never created, so the path has to be reduced to its plain form before it
    // can be recognised as the source.
    EXPECT_FALSE(tarvikRunAssignRasterCrs(l.window, q(src), q(dir / "sub" / ".." / "dtm.final.tif"),
                                          QStringLiteral("EPSG:26910"), false));
    EXPECT_FALSE(tarvikRunReprojectRaster(l.window, q(src), q(link), QStringLiteral("EPSG:26910"),
                                          QStringLiteral("EPSG:4326"), 1, false));
    // One box per run, each the refusal. A replace question in between would have shown up as a
    // different text.
    ASSERT_EQ(again.seen().size(), 3u);
    for (const test::SeenModal& seen : again.seen())
        EXPECT_EQ(seen.text, QStringLiteral("The output must be different from the source raster."));
    EXPECT_EQ(fs::last_write_time(src), srcStamp);
    // The link itself must survive as a link and not be removed or replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(RasterCrsTools, AssignAndReproject)
{
    test::ScopedHome home;
    TempDir dir;
    const fs::path plain = dir / "plain.tif";
    writeRaster(plain, kUtm, 10, 10, nullptr);
    Logged l;

    QString detected;
    {
        ModalAnswerer answer;
        answer.then([&](QWidget& d) {
            EXPECT_EQ(d.objectName(), QStringLiteral("AssignRasterCrsDialog"));
            // The selector starts on "Raster file from computer" without layers.
            for (QLineEdit* edit : d.findChildren<QLineEdit*>()) {
                // The path field is found by its placeholder text, since the field belongs to the
                // raster selector inside the dialog.
                if (edit->placeholderText() == QStringLiteral("Select a raster file")) {
                    edit->setText(q(plain));
                    // Tells the dialog that the path is complete, so that it looks up the CRS and
                    // updates the label read below.
                    emit edit->editingFinished();
                }
            }
            detected = d.findChild<QLabel*>(QStringLiteral("AssignRasterCrsDetected"))->text();
            ModalAnswerer::press(d, QDialogButtonBox::Cancel);
        });
        tarvikShowAssignRasterCrsTool(l.window);
    }
    EXPECT_EQ(detected, QStringLiteral("Not detected in source file"));

    const fs::path assigned = dir / "plain_assigned_crs.tif";
    // Assigning writes a new file and leaves the cells where they are. The source is checked below
    // to be still without a CRS.
    ASSERT_TRUE(tarvikRunAssignRasterCrs(l.window, q(plain), q(assigned), QStringLiteral("EPSG:26910"), true));
    EXPECT_EQ(epsgOf(assigned), QStringLiteral("26910"));
    EXPECT_EQ(epsgOf(plain), QString());
    EXPECT_TRUE(l.log.contains(QStringLiteral("Raster CRS assigned: EPSG:26910 -> ") + q(assigned)));
    EXPECT_EQ(l.window.modificationReason, QStringLiteral("Assigned raster CRS"));

    const fs::path utm17 = dir / "utm17.tif";
    writeRaster(utm17, kUtm, 10, 10, "EPSG:32617");
    const fs::path reprojected = dir / "utm17_reprojected.tif";
    // The 1 before the last argument is the resampling choice; the test on real products matches
    // it against GDAL's bilinear.
    ASSERT_TRUE(tarvikRunReprojectRaster(l.window, q(utm17), q(reprojected), QStringLiteral("EPSG:32617"),
                                         QStringLiteral("EPSG:4326"), 1, false));
    EXPECT_EQ(epsgOf(reprojected), QStringLiteral("4326"));
    EXPECT_TRUE(l.log.contains(QStringLiteral("Raster reprojected: EPSG:32617 -> EPSG:4326 | ") + q(reprojected)));

    // "Replace output" answered No leaves both files as they were.
    const auto srcStamp = fs::last_write_time(utm17);
    const auto outStamp = fs::last_write_time(reprojected);
    {
        ModalAnswerer answer;
        // Asks for a different target than before, EPSG:3857. If No were ignored, the code read
        // back below would no longer be 4326.
        answer.pressButton(QMessageBox::No);
        EXPECT_FALSE(tarvikRunReprojectRaster(l.window, q(utm17), q(reprojected), QStringLiteral("EPSG:32617"),
                                              QStringLiteral("EPSG:3857"), 1, false));
        ASSERT_EQ(answer.seen().size(), 1u);
    }
    EXPECT_EQ(fs::last_write_time(utm17), srcStamp);
    EXPECT_EQ(fs::last_write_time(reprojected), outStamp);
    EXPECT_EQ(epsgOf(reprojected), QStringLiteral("4326"));

    // An unknown typed code is refused on OK and the dialog stays open.
    {
        ModalAnswerer answer;
        answer
            .then([&](QWidget& d) {
                for (QLineEdit* edit : d.findChildren<QLineEdit*>())
                    if (edit->placeholderText() == QStringLiteral("Select a raster file"))
                        edit->setText(q(utm17));
                // The target box is editable, so a code that is not in its list can be typed. It
                // is checked only when OK is pressed.
                d.findChild<QComboBox*>(QStringLiteral("ReprojectRasterTargetCrs"))->setEditText(QStringLiteral("EPSG:999999"));
                QTimer::singleShot(0, &d, [&d] { ModalAnswerer::press(d, QDialogButtonBox::Ok); });
            })
            .then([&](QWidget& box) {
                EXPECT_EQ(box.windowTitle(), QStringLiteral("Reproject Raster"));
                EXPECT_EQ(qobject_cast<QMessageBox*>(&box)->text(),
                          QStringLiteral("Enter recognized source and target coordinate reference systems."));
                ModalAnswerer::press(box, QDialogButtonBox::Ok);
                QWidget* dialog = box.parentWidget();
                // Runs once the message box is gone. It checks that the refusal kept the dialog
                // open and then cancels it, without which the call below would not return.
                QTimer::singleShot(0, dialog, [dialog] {
                    EXPECT_TRUE(dialog->isVisible());
                    ModalAnswerer::press(*dialog, QDialogButtonBox::Cancel);
                });
            });
        tarvikShowReprojectRasterTool(l.window);
        EXPECT_EQ(answer.pending(), 0u);
    }
}


// Reads band 1 of a raster: size, geotransform and values (row 0 north).
struct Band {
    int cols = 0, rows = 0;
    double gt[6] = {};
    double nodata = 0;
    std::vector<double> values;
    // Leaves the size at zero and the values empty when the file cannot be opened, so the cells
    // may be read only after a successful open.
    explicit Band(const fs::path& path)
    {
        GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
        if (!ds)
            return;
        cols = GDALGetRasterXSize(ds);
        rows = GDALGetRasterYSize(ds);
        GDALGetGeoTransform(ds, gt);
        // The null second argument drops GDAL's flag for whether a nodata value is set at all; the
        // value is taken as it comes.
        nodata = GDALGetRasterNoDataValue(GDALGetRasterBand(ds, 1), nullptr);
        values.resize(static_cast<std::size_t>(cols) * rows);
        GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, cols, rows, values.data(), cols, rows, GDT_Float64, 0, 0);
        GDALClose(ds);
    }
    // Takes column, then row, and checks no bounds. With 20 columns, at(2, 3) reads index 3 * 20 +
    // 2 = 62.
    double at(int c, int r) const { return values[static_cast<std::size_t>(r) * cols + c]; }
};

// Terrain models of two neighbouring tiles of a real survey (NAD83 / BC
// Albers), made by the console DTM tool from copies of the clouds, through
// the merge, the clip and the reprojection.
TEST(RasterToolsOnRealProducts, TwoTileDtmsMergeClipAndReproject)
{
    test::ScopedHome home;
    TempDir dir;
    std::vector<fs::path> dtms;
    for (const char* tile : {"bcts_1.laz", "bcts_2.laz"}) {
        // An empty path means that the survey data is not installed. The test is then skipped, not
        // failed.
        const fs::path source = test::shared_data_file(std::string("bcts/") + tile);
        if (source.empty())
            GTEST_SKIP() << "shared data folder not available";
        const fs::path copy = dir / tile;
        fs::copy_file(source, copy);
        // Copying a file can carry over read-only permissions, so the owner is given write access
        // to the copy.
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
        const fs::path dtm = dir / (copy.stem().string() + "_dtm.tif");
        // The strings have to be kept in variables, because argv below only points into them and
        // is used until the options are parsed.
        const std::string in = copy.string();
        const std::string out = dtm.string();
        const char* argv[] = {"TarvikCLI", "--tool", "dtm", "--input", in.c_str(), "--output", out.c_str(),
                              "--resolution", "2"};
        DtmCliOptions options;
        std::string error;
        // The 9 is the number of entries in argv and has to change along with the array.
        ASSERT_TRUE(parse_dtm_cli(9, argv, options, error)) << error;
        ASSERT_EQ(run_dtm_cli(options), 0);
        dtms.push_back(dtm);
    }
    ASSERT_EQ(epsgOf(dtms[0]), QStringLiteral("3005"));
    Logged l;

    // Merge: the mosaic covers both tiles, each cell of a tile where only it
    // has a value keeps that value (the second tile's origin is a third of a
    // cell off the first's grid and snaps to the nearest cell).
    const fs::path merged = dir / "merged.tif";
    ASSERT_TRUE(tarvikRunMergeRaster(l.window, {q(dtms[0]), q(dtms[1])}, 0, q(merged), false));
    const Band a(dtms[0]), b(dtms[1]), m(merged);
    EXPECT_EQ(epsgOf(merged), QStringLiteral("3005"));
    // The mosaic starts at the westernmost and northernmost edge of the two tiles, which need not
    // belong to the same tile.
    const double west = std::min(a.gt[0], b.gt[0]);
    const double north = std::max(a.gt[3], b.gt[3]);
    EXPECT_EQ(m.gt[0], west);
    EXPECT_EQ(m.gt[3], north);
    // Converts the distance between origins into whole cells of 2 m. Rounding does the snapping:
    // an offset of 100.67 m is 50.33 cells and becomes 50.
    const long long ax = std::llround((a.gt[0] - west) / 2.0), ay = std::llround((north - a.gt[3]) / 2.0);
    const long long bx = std::llround((b.gt[0] - west) / 2.0), by = std::llround((north - b.gt[3]) / 2.0);
    int compared = 0;
    for (int r = 0; r < b.rows; ++r)
        for (int c = 0; c < b.cols; ++c) {
            const double v = b.at(c, r);
            if (v == b.nodata)
                continue;
            // The second tile is merged last and wins where both tiles have a value, so its valid
            // cells can be compared without looking at the first tile.
            ASSERT_EQ(m.at(static_cast<int>(bx + c), static_cast<int>(by + r)), static_cast<float>(v));
            ++compared;
        }
    // Guards against a comparison that passes because nearly all cells were skipped as nodata.
    EXPECT_GT(compared, 1000);
    for (int r = 0; r < a.rows; ++r)
        for (int c = 0; c < a.cols; ++c) {
            const int mc = static_cast<int>(ax + c), mr = static_cast<int>(ay + r);
            // Moves a cell of the first tile into the second tile's grid by way of its place in
            // the mosaic. Negative or too large positions lie outside the second tile.
            const int oc = mc - static_cast<int>(bx), orow = mr - static_cast<int>(by);
            const bool coveredByB = oc >= 0 && oc < b.cols && orow >= 0 && orow < b.rows && b.at(oc, orow) != b.nodata;
            // Where the second tile has a value it has replaced that of the first, so only the
            // remaining cells must still hold the first tile's value.
            if (a.at(c, r) != a.nodata && !coveredByB)
                ASSERT_EQ(m.at(mc, mr), a.at(c, r));
        }

    // Clip a 40 m window of the mosaic: its CRS and values come along.
    const fs::path clipped = dir / "clip.tif";
    // 20 m inwards from the corner is 10 cells of 2 m, so the first clipped cell is cell (10, 10)
    // of the mosaic. The 40 m window gives 20 by 20 cells.
    const double x0 = m.gt[0] + 20, y1 = m.gt[3] - 20;
    ASSERT_TRUE(tarvikRunClipRaster(l.window, q(merged), q(clipped), {x0, y1 - 40, x0 + 40, y1}, 0, false));
    const Band c(clipped);
    EXPECT_EQ(c.cols, 20);
    EXPECT_EQ(c.rows, 20);
    EXPECT_EQ(epsgOf(clipped), QStringLiteral("3005"));
    EXPECT_EQ(c.at(0, 0), m.at(10, 10));

    // Reproject to geographic coordinates equals GDAL's own warp with the same
    // resampling and an exact transformation.
    const fs::path reprojected = dir / "dtm_4326.tif";
    ASSERT_TRUE(tarvikRunReprojectRaster(l.window, q(dtms[0]), q(reprojected), QStringLiteral("EPSG:3005"),
                                         QStringLiteral("EPSG:4326"), 1, false));
    EXPECT_EQ(epsgOf(reprojected), QStringLiteral("4326"));
    // "-et 0" switches off GDAL's approximate transformation, which could otherwise move samples
    // slightly. The list has to end with a null pointer.
    const char* warpArgs[] = {"-t_srs", "EPSG:4326", "-r", "bilinear", "-et", "0", "-of", "GTiff", nullptr};
    GDALWarpAppOptions* warpOptions = GDALWarpAppOptionsNew(const_cast<char**>(warpArgs), nullptr);
    GDALDatasetH src = GDALOpen(dtms[0].c_str(), GA_ReadOnly);
    const fs::path oracle = dir / "gdalwarp.tif";
    GDALDatasetH warped = GDALWarp(oracle.c_str(), nullptr, 1, &src, warpOptions, nullptr);
    GDALWarpAppOptionsFree(warpOptions);
    ASSERT_NE(warped, nullptr);
    // Closing writes the reference raster to disk, which has to happen before Band reads it back.
    GDALClose(warped);
    GDALClose(src);
    const Band ours(reprojected), theirs(oracle);
    ASSERT_EQ(ours.cols, theirs.cols);
    ASSERT_EQ(ours.rows, theirs.rows);
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(ours.gt[i], theirs.gt[i]);
    // The tolerance is relative, about one rounding step of a 32-bit float: at a value of 1000 it
    // allows 0.00012. A reference value of 0 has to be matched exactly.
    for (std::size_t i = 0; i < ours.values.size(); ++i)
        ASSERT_NEAR(ours.values[i], theirs.values[i], std::fabs(theirs.values[i]) * 1.2e-7) << i;
}

// Merge Raster Files checks its list before its output, counting entries
// whether ticked or not.
TEST(MergeRasterTool, OkChecksTheListThenTheOutput)
{
    test::ScopedHome home;
    TempDir dir;
    const fs::path a = dir / "a.tif";
    writeRaster(a, kUtm, 10, 10, "EPSG:26910");
    Logged l;
    QPointer<QDialog> dialog;
    ModalAnswerer answer;
    // Presses OK from the event loop, so the calling step can return before the next message box
    // opens. The dialog pointer has to be set first, since it is also the timer's context.
    const auto pressOk = [&] {
        QTimer::singleShot(0, dialog, [&] { ModalAnswerer::press(*dialog, QDialogButtonBox::Ok); });
    };
    answer
        .then([&](QWidget& d) {
            dialog = qobject_cast<QDialog*>(&d);
            EXPECT_EQ(d.findChild<QListWidget*>(QStringLiteral("MergeRasterInputs"))->count(), 0);
            // The output is filled in from the start, so the first OK can fail only because of the
            // empty list.
            EXPECT_FALSE(d.findChild<QLineEdit*>(QStringLiteral("MergeRasterOutput"))->text().isEmpty());
            pressOk();
        })
        .then([&](QWidget& box) {
            ModalAnswerer::press(box, QDialogButtonBox::Ok);
            auto* list = dialog->findChild<QListWidget*>(QStringLiteral("MergeRasterInputs"));
            tarvikMergeRasterAddFile(list, q(a));
            // The only entry is unticked and still counts as an added raster, so the next
            // complaint is about the output and not the list.
            list->item(0)->setCheckState(Qt::Unchecked);
            // Three blanks have to be treated like an empty output name.
            dialog->findChild<QLineEdit*>(QStringLiteral("MergeRasterOutput"))->setText(QStringLiteral("   "));
            pressOk();
        })
        .then([&](QWidget& box) {
            ModalAnswerer::press(box, QDialogButtonBox::Ok);
            QTimer::singleShot(0, dialog, [&] { dialog->reject(); });
        });
    tarvikShowMergeRasterTool(l.window);
    // Entry 0 is the tool dialog itself; the two messages follow as entries 1 and 2.
    ASSERT_EQ(answer.seen().size(), 3u);
    EXPECT_EQ(answer.seen()[1].title, QStringLiteral("Merge Raster Files"));
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Add at least one raster."));
    EXPECT_EQ(answer.seen()[2].title, QStringLiteral("Merge Raster Files"));
    EXPECT_EQ(answer.seen()[2].text, QStringLiteral("Choose an output GeoTIFF."));
}

// With the extent from the map view or typed by hand, another input raster
// changes neither the extent nor the output; from the raster's own extent it
// refills both.
TEST(ClipRasterTool, OnlyTheRasterExtentFollowsAChangedInput)
{
    test::ScopedHome home;
    TempDir dir;
    const fs::path first = dir / "first.tif";
    const fs::path second = dir / "second.tif";
    // Lies far from the first raster and has other cells: 20 of 2 units each way, covering 600000
    // to 600040 and 5100000 to 5100040. A refilled extent cannot be mistaken for the old one.
    const double far[6] = {600000.0, 2.0, 0.0, 5100040.0, 0.0, -2.0};
    writeRaster(first, kUtm, 10, 10, "EPSG:26910");
    writeRaster(second, far, 20, 20, "EPSG:26910");
    Logged l;
    ASSERT_TRUE(l.window.addRasterLayer(q(first), false));
    ASSERT_TRUE(l.window.addRasterLayer(q(second), false));

    // Entry 1 takes the extent from the map view, 2 from typed values and 0 from the raster
    // itself. Each round opens a new dialog on the same two layers.
    for (int extentSource : {1, 2, 0}) {
        SCOPED_TRACE(extentSource);
        std::array<double, 4> before{}, after{};
        QString outputBefore, outputAfter;
        ModalAnswerer answer;
        answer.then([&](QWidget& d) {
            const char* names[4] = {"ClipRasterMinimumX", "ClipRasterMinimumY", "ClipRasterMaximumX",
                                    "ClipRasterMaximumY"};
            const auto read = [&d, &names](std::array<double, 4>& e) {
                for (std::size_t i = 0; i < 4; ++i)
                    e[i] = d.findChild<QDoubleSpinBox*>(QString::fromLatin1(names[i]))->value();
            };
            auto* output = d.findChild<QLineEdit*>(QStringLiteral("ClipRasterOutput"));
            d.findChild<QComboBox*>(QStringLiteral("ClipRasterExtentSource"))->setCurrentIndex(extentSource);
            // A typed value that differs from the first raster's own edge at 500000, so a refill
            // from either raster would show.
            if (extentSource == 2)
                d.findChild<QDoubleSpinBox*>(QStringLiteral("ClipRasterMinimumX"))->setValue(500001.5);
            read(before);
            outputBefore = output->text();
            QComboBox* layer = nullptr;
            // The layer choice is recognised by its data: it is the combo box that holds the
            // second raster's absolute path.
            for (QComboBox* combo : d.findChildren<QComboBox*>())
                if (combo->findData(QFileInfo(q(second)).absoluteFilePath()) >= 0)
                    layer = combo;
            if (!layer) {
                // Records the failure without leaving the step. An early return would skip the
                // reject() below and leave the modal dialog open.
                ADD_FAILURE() << "no raster layer choice";
            } else {
                layer->setCurrentIndex(layer->findData(QFileInfo(q(second)).absoluteFilePath()));
            }
            read(after);
            outputAfter = output->text();
            static_cast<QDialog&>(d).reject();
        });
        tarvikShowClipRasterTool(l.window);
        ASSERT_EQ(answer.seen().size(), 1u);
        if (extentSource == 0) {
            EXPECT_EQ(after, (std::array<double, 4>{600000, 5100000, 600040, 5100040}));
            EXPECT_EQ(outputAfter, QDir(l.window.projectFolder())
                                       .filePath(QStringLiteral("Standalone/Products/Raster/second_clip.tif")));
        } else {
            // Compared with the values read before the switch, as the map view's extent is not a
            // fixed number here.
            EXPECT_EQ(after, before);
            EXPECT_EQ(outputAfter, outputBefore);
            EXPECT_EQ(outputAfter, QDir(l.window.projectFolder())
                                       .filePath(QStringLiteral("Standalone/Products/Raster/first_clip.tif")));
        }
    }
}

} // namespace
} // namespace tarvik
