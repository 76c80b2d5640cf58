// The raster section of the Properties panel, offscreen: the in-memory
// display image, the histogram, the file summary, overviews written beside a
// GeoTIFF copy, and the section's role, palette and stretch editors.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidgetItem>

#include <cmath>
#include <limits>

#include <gdal_priv.h>

#include "app/theme.h"
#include "properties/properties_frame.h"
#include "properties/property_sections.h"
#include "properties/raster_display.h"
#include "runtime/gdal_registration.h"
#include "scene/display_colors.h"
#include "scene/layer_sources.h"
#include "scene/raster_recolor.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/gui/modal_answerer.h"
#include "tests/properties/panel_fixture.h"
#include "tests/properties/label_fit.h"
#include "window/main_window.h"

namespace tarvik {
namespace {

// Makes an in-memory raster of unit cells with its lower left corner at 0, 0. The values run row
// by row and must number columns x rows. Palette -1 means uncoloured, and gridValid stays empty,
// so no cell is masked unless a test adds a mask.
RasterLayerRecord gridRecord(std::vector<float> values, int columns, int rows)
{
    RasterLayerRecord r;
    r.name = QStringLiteral("grid");
    r.gridFlag = true;
    r.gridValues = std::move(values);
    r.gridSize = {columns, rows};
    r.minX = 0.0;
    r.minY = 0.0;
    r.maxX = columns;
    r.maxY = rows;
    r.hasExtent = true;
    r.palette = -1;
    return r;
}

// Reads sourceImage, the grey stage before a palette is applied; the coloured result is in image.
// One channel is enough, since red, green and blue are equal in a grey pixel.
int grey(const RasterLayerRecord& r, int x, int y)
{
    return qRed(r.sourceImage.pixel(x, y));
}

// Eleven values, so in an 11 x 1 grid the column number equals the value and column v lies at v /
// 10 of the full range.
std::vector<float> zeroToTen()
{
    std::vector<float> v;
    for (int i = 0; i <= 10; ++i)
        v.push_back(static_cast<float>(i));
    return v;
}

TEST(RasterDisplay, GreyImageByStretchAndContrast)
{
    RasterLayerRecord linear = gridRecord(zeroToTen(), 11, 1);
    ASSERT_TRUE(tarvikRasterDisplayImage(linear));
    EXPECT_EQ(grey(linear, 0, 0), 0);
    // 5 / 10 x 255 = 127.5, which rounds up to 128.
    EXPECT_EQ(grey(linear, 5, 0), 128);
    EXPECT_EQ(grey(linear, 10, 0), 255);
    EXPECT_DOUBLE_EQ(linear.valueMin, 0.0);
    EXPECT_DOUBLE_EQ(linear.valueMax, 10.0);

    RasterLayerRecord root = gridRecord({0.0f, 2.5f, 10.0f}, 3, 1);
    // Contrast 1 takes the square root of the position in the range: 2.5 / 10 = 0.25 becomes 0.5
    // and so grey 128. A linear mapping would give 64.
    root.contrast = 1;
    ASSERT_TRUE(tarvikRasterDisplayImage(root));
    EXPECT_EQ(grey(root, 1, 0), 128);

    RasterLayerRecord logarithmic = gridRecord(zeroToTen(), 11, 1);
    // Contrast 2 is logarithmic; the two ends are checked, because the curve must still cover the
    // full grey range.
    logarithmic.contrast = 2;
    ASSERT_TRUE(tarvikRasterDisplayImage(logarithmic));
    EXPECT_EQ(grey(logarithmic, 10, 0), 255);
    EXPECT_EQ(grey(logarithmic, 0, 0), 0);

    // Mean +/- 1 sample standard deviation of {0, 10}: 5 -/+ 7.071.
    RasterLayerRecord spread = gridRecord({0.0f, 10.0f}, 2, 1);
    // The squared deviations sum to 50 and are divided by n - 1 = 1, giving 7.071 and a range of
    // -2.071 to 12.071. Value 0 lies at 2.071 / 14.142 = 0.146, grey 37, and value 10 at 0.854,
    // grey 218. Dividing by n would give a deviation of 5 and greys 0 and 255.
    spread.stretchMode = 2;
    spread.stdDevs = 1.0;
    ASSERT_TRUE(tarvikRasterDisplayImage(spread));
    EXPECT_EQ(grey(spread, 0, 0), 37);
    EXPECT_EQ(grey(spread, 1, 0), 218);
    EXPECT_NEAR(spread.valueMin, 5.0 - std::sqrt(50.0), 1e-9);

    // An empty user range falls back to the data's minimum and maximum.
    RasterLayerRecord user = gridRecord(zeroToTen(), 11, 1);
    user.stretchMode = 3;
    user.userMin = 5.0;
    user.userMax = 5.0;
    ASSERT_TRUE(tarvikRasterDisplayImage(user));
    EXPECT_EQ(grey(user, 5, 0), 128);
    // The same record is rendered again, so the image must be derived from the grid values and not
    // from the earlier picture. With the range 5 to 10, value 4 clamps to black, and valueMin
    // reports the limit in use, not the data's minimum.
    user.userMin = 5.0;
    user.userMax = 10.0;
    ASSERT_TRUE(tarvikRasterDisplayImage(user));
    EXPECT_EQ(grey(user, 4, 0), 0);
    EXPECT_EQ(grey(user, 10, 0), 255);
    EXPECT_DOUBLE_EQ(user.valueMin, 5.0);
}

TEST(RasterDisplay, RowsInvalidCellsAndFailures)
{
    // Row 0 is the southern row and lands at the bottom of the image.
    RasterLayerRecord rows = gridRecord({0.0f, 0.0f, 10.0f, 10.0f}, 2, 2);
    ASSERT_TRUE(tarvikRasterDisplayImage(rows));
    EXPECT_EQ(grey(rows, 0, 1), 0);
    EXPECT_EQ(grey(rows, 0, 0), 255);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    RasterLayerRecord masked = gridRecord({1.0f, nan, 3.0f, 100.0f}, 4, 1);
    // The mask runs parallel to the values, and 0 excludes a cell. The NaN cell is marked valid
    // here and must still come out transparent, so a cell counts only if it is both unmasked and a
    // number. That leaves 1 to 3 as the range.
    masked.gridValid = {1, 1, 1, 0};
    ASSERT_TRUE(tarvikRasterDisplayImage(masked));
    EXPECT_EQ(qAlpha(masked.sourceImage.pixel(1, 0)), 0);
    EXPECT_EQ(qAlpha(masked.sourceImage.pixel(3, 0)), 0);
    EXPECT_EQ(grey(masked, 2, 0), 255); // the masked 100 does not stretch the range

    // Without a single usable value there is no range to stretch, so the call reports failure and
    // leaves the image null. The 0 x 0 grid below must fail the same way.
    RasterLayerRecord allNan = gridRecord({nan, nan}, 2, 1);
    EXPECT_FALSE(tarvikRasterDisplayImage(allNan));
    EXPECT_TRUE(allNan.sourceImage.isNull());
    RasterLayerRecord empty = gridRecord({}, 0, 0);
    EXPECT_FALSE(tarvikRasterDisplayImage(empty));

    // The palette image of a flat grey preview sits at the ramp's start.
    QImage flat(4, 2, QImage::Format_ARGB32);
    flat.fill(qRgba(100, 100, 100, 255));
    const QImage coloured = tarvikRecolorPreview(flat, 3, true);
    EXPECT_EQ(coloured.pixel(3, 1), tarvikRampColor(0.0, 3, true).rgba());
    // Palette -1 means no recolouring: the preview comes back pixel for pixel.
    EXPECT_EQ(tarvikRecolorPreview(flat, -1, false), flat);
}

TEST(RasterDisplay, HistogramAndInformation)
{
    QLabel label;
    RasterLayerRecord transparent;
    transparent.image = QImage(8, 8, QImage::Format_ARGB32);
    transparent.image.fill(Qt::transparent);
    // Transparent pixels are not counted. With none left to count, the label gets a message
    // instead of a chart.
    tarvikDrawRasterHistogram(transparent, &label);
    EXPECT_EQ(label.text(), QStringLiteral("No numeric preview available"));

    RasterLayerRecord ramp = gridRecord(zeroToTen(), 11, 1);
    ASSERT_TRUE(tarvikRasterDisplayImage(ramp));
    // The label still holds the message from above; drawing the chart has to replace it, hence the
    // check for empty text. The ramp's greys lie about 25 apart, so after grey 0 the next one is
    // near 26 and the bars between stay empty.
    tarvikDrawRasterHistogram(ramp, &label);
    EXPECT_TRUE(label.text().isEmpty());
    const QImage picture = label.pixmap().toImage();
    ASSERT_EQ(picture.size(), QSize(300, 76));
    EXPECT_EQ(QColor(picture.pixel(5, 40)), QColor(28, 31, 35));   // grey 4..7: no pixel, no bar
    EXPECT_EQ(QColor(picture.pixel(1, 70)), QColor(90, 170, 215));  // the bar of grey 0

    // Without shift and scale arguments the extent is printed as stored. With no file path, the
    // size line says so instead of giving dimensions.
    const QString text = tarvikRasterInformationText(ramp);
    EXPECT_TRUE(text.contains(QStringLiteral("Size: In-memory preview"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Extent: 0.000, 0.000  to  11.000, 1.000")));
    EXPECT_TRUE(text.contains(QStringLiteral("CRS: Georeferenced")));
}

// A 1024 x 1024 single-band GeoTIFF in a temporary folder.
QString writeGeoTiff(const QString& folder)
{
    // Must come first: until the drivers are registered, looking up GTiff by name returns null.
    ensure_gdal_registered();
    const QString path = folder + QStringLiteral("/square.tif");
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* dataset = driver->Create(path.toUtf8().constData(), 1024, 1024, 1, GDT_Byte, nullptr);
    // North-up georeferencing: the upper left corner is at 500000, 5000000, pixels are one unit
    // wide, and the negative last term makes rows run southward.
    const double transform[6] = {500000.0, 1.0, 0.0, 5000000.0, 0.0, -1.0};
    dataset->SetGeoTransform(const_cast<double*>(transform));
    std::vector<std::uint8_t> row(1024);
    // A diagonal ramp that wraps at 256, so the band holds each byte value, including the 255
    // declared as NoData below.
    for (int y = 0; y < 1024; ++y) {
        for (int x = 0; x < 1024; ++x)
            row[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>((x + y) % 256);
        EXPECT_EQ(dataset->GetRasterBand(1)->RasterIO(GF_Write, 0, y, 1024, 1, row.data(), 1024, 1, GDT_Byte, 0, 0),
                  CE_None);
    }
    dataset->GetRasterBand(1)->SetNoDataValue(255);
    // Closing flushes the data to disk. The callers take a digest of the file or open it again, so
    // it must be complete before the path is returned.
    GDALClose(dataset);
    return path;
}

// A fingerprint for comparing the file before and after; an unreadable file gives an empty array.
QByteArray digest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5);
}

TEST(RasterDisplay, PyramidsGoBesideTheUnchangedSource)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = writeGeoTiff(folder.path());
    const QByteArray before = digest(path);
    QString error;
    // The source must stay byte for byte the same, so the overviews have to land in the .ovr file
    // next to it instead of being added to the GeoTIFF.
    ASSERT_TRUE(tarvikBuildRasterPyramids(path, error)) << error.toStdString();
    EXPECT_EQ(digest(path), before);
    EXPECT_TRUE(QFile::exists(path + QStringLiteral(".ovr")));
    GDALDataset* dataset = static_cast<GDALDataset*>(GDALOpen(path.toUtf8().constData(), GA_ReadOnly));
    ASSERT_NE(dataset, nullptr);
    GDALRasterBand* band = dataset->GetRasterBand(1);
    // Each level halves the one before: 512, 256, 128, 64 and 32, which is 512 >> 4. GDAL counts
    // bands from 1 but overviews from 0.
    ASSERT_EQ(band->GetOverviewCount(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(band->GetOverview(i)->GetXSize(), 512 >> i);
    GDALClose(dataset);

    EXPECT_FALSE(tarvikBuildRasterPyramids(folder.path() + QStringLiteral("/missing.tif"), error));
    EXPECT_EQ(error, QStringLiteral("Could not open the raster."));

    // Just a path and no grid, so size, bands, type and NoData must be read from the file itself.
    // The size stays 1024 although overviews now exist. The text is rich text, hence the nbsp
    // entities.
    RasterLayerRecord file;
    file.path = path;
    const QString text = tarvikRasterInformationText(file);
    EXPECT_TRUE(text.contains(QStringLiteral("Size: 1024 x 1024 &nbsp; Bands: 1 &nbsp; Type: Byte"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Pixel size: 1 x 1 &nbsp; NoData: 255")));
}

// A panel opened on one raster. The fixture is given kind "raster" and index 0, and the record
// goes into the scene in the constructor, before open(), so the index is valid when the section is
// built. The scene gets its own copy: raster() shows what the panel edits, while the test's local
// record keeps its original values.
struct RasterPanel : test::PropertiesPanelFixture {
    explicit RasterPanel(RasterLayerRecord record) : PropertiesPanelFixture(QStringLiteral("raster"), 0)
    {
        window.sceneModel->rasters.push_back(std::move(record));
    }
    RasterLayerRecord& raster() { return window.sceneModel->rasters.front(); }
};

TEST(RasterSection, InMemoryRasterRoleAndPalette)
{
    tarvikApplyTheme(QStringLiteral("Tarvik Dark"));
    RasterLayerRecord record = gridRecord(zeroToTen(), 11, 1);
    // The grey image has to exist before the panel opens, because the palette is applied on top of
    // it.
    ASSERT_TRUE(tarvikRasterDisplayImage(record));
    RasterPanel p(record);
    p.open();
    // Overviews are built from a file, and this raster has no path.
    EXPECT_FALSE(p.named<QPushButton>(QStringLiteral("RasterPyramids"))->isEnabled());
    EXPECT_EQ(p.named<QLabel>(QStringLiteral("RasterSource"))->text(), QStringLiteral("In-memory / generated product"));
    auto* palette = p.named<QComboBox>(QStringLiteral("RasterPalette"));
    // Entry 0 is "Original" and the last, 31, is "Customize...". Between them, an entry's palette
    // number is its index less one, so index 4 selects palette 3 and index 0 stands for -1.
    EXPECT_EQ(palette->count(), 32);
    EXPECT_EQ(palette->itemText(0), QStringLiteral("Original"));
    EXPECT_EQ(palette->currentIndex(), 0);
    const QStringList clipped = test::clippedTexts(*p.window.propertiesDock);
    EXPECT_TRUE(clipped.isEmpty()) << clipped.join(QLatin1Char('|')).toStdString();
    test::saveArtefact(p.window.propertiesDock->grab().toImage(), QStringLiteral("properties_raster"));

    // A palette colours the grey preview; cancelling "Customize..." keeps it.
    palette->setCurrentIndex(4);
    EXPECT_EQ(p.raster().palette, 3);
    // Column 10 holds the maximum, grey 255, so it takes the colour at the ramp's end, position
    // 1.0.
    EXPECT_EQ(p.raster().image.pixel(10, 0), tarvikRampColor(1.0, 3, false).rgba());
    // Has to be set up before the index changes: the dialog opens inside setCurrentIndex and
    // blocks until something answers it.
    test::ModalAnswerer answer;
    answer.reject();
    palette->setCurrentIndex(31);
    // Exactly one dialog: putting the box back to entry 4 after the cancel must not trigger
    // another.
    EXPECT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(palette->currentIndex(), 4);
    EXPECT_EQ(p.raster().palette, 3);

    // Choosing the CHM role changes several settings together: the default palette, a percentile
    // stretch clipping from 2 %, and draped placement. The placement box has to follow the record.
    p.named<QComboBox>(QStringLiteral("RasterRole"))->setCurrentIndex(2);
    EXPECT_TRUE(p.raster().isChm);
    EXPECT_EQ(p.raster().palette, kTarvikDefaultPalette);
    EXPECT_EQ(p.raster().stretchMode, 1);
    EXPECT_DOUBLE_EQ(p.raster().lowPercent, 2.0);
    EXPECT_EQ(p.named<QComboBox>(QStringLiteral("RasterPlacement"))->currentIndex(), 2);
    EXPECT_TRUE(p.raster().drape);

    // Entry 4 takes the raster out of the 3D view. The recorded reason shows that the edit was
    // reported to the window as a modification.
    p.named<QComboBox>(QStringLiteral("RasterPlacement"))->setCurrentIndex(4);
    EXPECT_FALSE(p.raster().visible3d);
    EXPECT_EQ(p.window.modificationReason, QStringLiteral("Raster 3D placement"));
}

// A DTM made in a shifted scene lies in the local frame (MixedConifer's shift
// puts it at -45..45); its information names the UTM extent the CRS speaks of.
TEST(RasterSection, InformationGivesTheExtentInSourceCoordinates)
{
    RasterLayerRecord record = gridRecord(zeroToTen(), 11, 1);
    record.minX = -44.995;
    record.minY = -45.04;
    record.maxX = 45.005;
    record.maxY = 44.96;
    RasterPanel p(record);
    // Local coordinates are (source + shift) x scale, so the text must show local / scale - shift.
    // The west edge is -44.995 + 481304.995 = 481260.000. In the scaled case below, the east edge
    // 11 / 2 + 100 gives 105.5.
    p.window.sceneModel->shiftX = -481304.995;
    p.window.sceneModel->shiftY = -3812966.04;
    p.window.sceneModel->scale = 1.0;
    p.open();
    const QString text = p.named<QLabel>(QStringLiteral("RasterInformation"))->text();
    EXPECT_TRUE(text.contains(QStringLiteral("Extent: 481260.000, 3812921.000  to  481350.000, 3813011.000")))
        << text.toStdString();

    // A scaled frame divides by its scale before the shift comes off.
    EXPECT_TRUE(tarvikRasterInformationText(gridRecord(zeroToTen(), 11, 1), 2.0, -100.0, -200.0)
                    .contains(QStringLiteral("Extent: 100.000, 200.000  to  105.500, 200.500")));
}

TEST(RasterSection, ApplyRefusesEmptyRangesAndRestretches)
{
    RasterLayerRecord record = gridRecord(zeroToTen(), 11, 1);
    ASSERT_TRUE(tarvikRasterDisplayImage(record));
    RasterPanel p(record);
    p.open();
    // Setting the editors leaves the record alone; values are taken over when Apply is clicked.
    // Equal limits of 6 make a range of zero width, which must be refused.
    p.named<QComboBox>(QStringLiteral("RasterStretch"))->setCurrentIndex(3);
    p.named<QDoubleSpinBox>(QStringLiteral("RasterStretchMin"))->setValue(6.0);
    p.named<QDoubleSpinBox>(QStringLiteral("RasterStretchMax"))->setValue(6.0);
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    p.named<QPushButton>(QStringLiteral("RasterApply"))->click();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Raster display"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Display minimum must be smaller than display maximum."));
    // The refusal comes before anything is stored, so the record keeps its first stretch mode and
    // not the one shown in the box.
    EXPECT_EQ(p.raster().stretchMode, 0);

    // Raising the maximum alone makes the range valid, since the editors keep their values after
    // the refusal. With 6 to 8, value 7 lies halfway and becomes 128, and value 9 clamps to 255.
    p.named<QDoubleSpinBox>(QStringLiteral("RasterStretchMax"))->setValue(8.0);
    p.named<QPushButton>(QStringLiteral("RasterApply"))->click();
    QApplication::processEvents();
    EXPECT_EQ(p.raster().stretchMode, 3);
    EXPECT_EQ(qRed(p.raster().sourceImage.pixel(7, 0)), 128);
    EXPECT_EQ(qRed(p.raster().sourceImage.pixel(9, 0)), 255);
}

TEST(RasterSection, PyramidButtonReportsSuccess)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    RasterLayerRecord record;
    // A path is all the button needs to be enabled; no display image is made here.
    record.path = writeGeoTiff(folder.path());
    RasterPanel p(record);
    p.open();
    auto* pyramids = p.named<QPushButton>(QStringLiteral("RasterPyramids"));
    ASSERT_TRUE(pyramids->isEnabled());
    // The success message is modal, so its answer is arranged before the click, which would
    // otherwise not return.
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    pyramids->click();
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Raster pyramids"));
    EXPECT_TRUE(answer.seen()[0].text.startsWith(QStringLiteral("Pyramids were built successfully.")));
    // The local record was copied into the scene, so its path still names the file that was
    // processed.
    EXPECT_TRUE(QFile::exists(record.path + QStringLiteral(".ovr")));
}

TEST(RasterSection, PlacementBoxesFrameAndReset)
{
    RasterLayerRecord record = gridRecord(zeroToTen(), 11, 1);
    record.role = QStringLiteral("Terrain");
    ASSERT_TRUE(tarvikRasterDisplayImage(record));
    RasterPanel p(record);
    p.open();
    auto* frame = p.named<QComboBox>(QStringLiteral("RasterDtmFrame"));
    ASSERT_NE(frame, nullptr);
    // The frame mode is kept in the scene model, not in the raster, and choosing entry 1 also
    // marks the frame as shown.
    frame->setCurrentIndex(1);
    EXPECT_EQ(p.window.sceneModel->dtmDisplayMode, 1);
    EXPECT_TRUE(p.window.sceneModel->dtmFrameShown);
    EXPECT_EQ(p.window.modificationReason, QStringLiteral("DTM frame display"));

    auto* drape = p.named<QCheckBox>(QStringLiteral("RasterDrape"));
    // Ticked first so that the terrain box has something to undo. A raster that is the terrain
    // surface cannot also be draped over it, so ticking terrain clears the drape flag, unticks its
    // box and disables it.
    drape->setChecked(true);
    p.named<QCheckBox>(QStringLiteral("RasterTerrain"))->setChecked(true);
    EXPECT_TRUE(p.raster().terrain);
    EXPECT_FALSE(p.raster().drape);
    EXPECT_FALSE(drape->isChecked());
    EXPECT_FALSE(drape->isEnabled());

    // The base option makes sense for a CHM alone, so its box stays disabled until the raster is
    // marked as one. The enabled state is checked explicitly because setChecked() works on a
    // disabled box too.
    auto* chmBase = p.named<QCheckBox>(QStringLiteral("RasterChmBase"));
    EXPECT_FALSE(chmBase->isEnabled());
    p.named<QCheckBox>(QStringLiteral("RasterChm"))->setChecked(true);
    EXPECT_TRUE(p.raster().isChm);
    EXPECT_EQ(p.raster().stretchMode, 1);
    EXPECT_TRUE(chmBase->isEnabled());
    chmBase->setChecked(true);
    EXPECT_TRUE(p.raster().chmBase);
    // The terrain box had cleared this flag; with the CHM base on, it must be set again.
    EXPECT_TRUE(p.raster().drape);
    p.named<QDoubleSpinBox>(QStringLiteral("RasterOffset"))->setValue(4.5);
    EXPECT_DOUBLE_EQ(p.raster().offset, 4.5);
    // Unlike the offset, which is stored per raster, the exaggeration belongs to the scene and
    // affects more than this layer.
    p.named<QDoubleSpinBox>(QStringLiteral("RasterExaggeration"))->setValue(3.0);
    EXPECT_DOUBLE_EQ(p.window.sceneModel->verticalExaggeration, 3.0);

    // Written straight into the record, past the editors, so that Reset has values to undo that no
    // editor has seen.
    p.raster().opacity = 0.2;
    p.raster().contrast = 2;
    p.raster().palette = 3;
    p.named<QPushButton>(QStringLiteral("RasterReset"))->click();
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(p.raster().opacity, 1.0);
    EXPECT_EQ(p.raster().contrast, 0);
    EXPECT_EQ(p.raster().stretchMode, 1); // a CHM keeps its percentile clip
    EXPECT_DOUBLE_EQ(p.raster().offset, 0.0);
    EXPECT_EQ(p.raster().palette, kTarvikDefaultPalette);
    // Reset must also redraw, not just change the fields. Value 10 is the data's maximum, so the
    // percentile clip still maps it to grey 255 and the end of the ramp.
    EXPECT_EQ(p.raster().image.pixel(10, 0), tarvikRampColor(1.0, kTarvikDefaultPalette, false).rgba());
}

TEST(RasterSection, CompositeBands)
{
    // The arguments are the chosen band, 0 for none, and the band count. Three bands have no near
    // infrared, so the result is 0. From four bands on, a valid choice is kept, and an unset or
    // too high one falls back to 4, as 7 of 5 does.
    EXPECT_EQ(tarvikCompositeNirBand(0, 3), 0);
    EXPECT_EQ(tarvikCompositeNirBand(0, 4), 4);
    EXPECT_EQ(tarvikCompositeNirBand(5, 5), 5);
    EXPECT_EQ(tarvikCompositeNirBand(7, 5), 4);
    EXPECT_EQ(tarvikNaturalColourBands(4), (std::array<int, 3>{1, 2, 3}));

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ensure_gdal_registered();
    const QString path = folder.path() + QStringLiteral("/naip.tif");
    GDALDataset* dataset = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(path.toUtf8().constData(), 8, 8, 4,
                                                                                     GDT_Byte, nullptr);
    const double transform[6] = {0.0, 1.0, 0.0, 8.0, 0.0, -1.0};
    dataset->SetGeoTransform(const_cast<double*>(transform));
    // Constant bands of 50, 100, 150 and 200, so a pixel's value tells which band it came from.
    for (int b = 1; b <= 4; ++b)
        EXPECT_EQ(dataset->GetRasterBand(b)->Fill(b * 50.0), CE_None);
    // The file must be closed, and so written out, before the loader opens it.
    GDALClose(dataset);
    RasterLayerRecord record;
    QString error;
    ASSERT_TRUE(tarvikLoadRasterLayer(path, record, error)) << error.toStdString();
    ASSERT_TRUE(record.imagery);
    RasterPanel p(record);
    p.open();
    auto* composite = p.named<QComboBox>(QStringLiteral("RasterComposite"));
    ASSERT_NE(composite, nullptr);
    ASSERT_EQ(composite->count(), 3);
    EXPECT_EQ(composite->itemText(1), QStringLiteral("NIR false colour (band 4 as red, red as green, green as blue)"));
    // The false colour shifts the visible bands down one channel: band 4 drives red, band 1 green
    // and band 2 blue. The palette must be off, or it would replace the composite's colours.
    composite->setCurrentIndex(1);
    EXPECT_EQ(p.raster().redBand, 4);
    EXPECT_EQ(p.raster().greenBand, 1);
    EXPECT_EQ(p.raster().blueBand, 2);
    EXPECT_EQ(p.raster().palette, -1);
    EXPECT_EQ(QColor(p.raster().image.pixel(3, 3)).red(), 200); // band 4 drives red
    // Back to natural colour, which has to restore all three channels, since the step before
    // changed each of them.
    composite->setCurrentIndex(0);
    EXPECT_EQ(p.raster().redBand, 1);
    EXPECT_EQ(p.raster().greenBand, 2);
    EXPECT_EQ(p.raster().blueBand, 3);
    // The band boxes are numbered from 0, so box 2 drives blue; the value it holds is a GDAL band
    // number, counted from 1.
    p.named<QSpinBox>(QStringLiteral("RasterBand2"))->setValue(4);
    EXPECT_EQ(p.raster().blueBand, 4);
}

} // namespace
} // namespace tarvik
