// The voxel layer file: a written layer reads back field for field, the older
// "VXL1" form derives its boxes from the triangles, and damaged files are
// refused without touching the target layer.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

#include "scene/voxel_layer_file.h"

namespace tarvik {
namespace {

// Checks saving and loading of voxel layers through temporary folders that are removed with each
// test. One sample layer serves as the data to save, as the expected result of the round trip and
// as the prefilled target that a refused load has to leave alone. Other inputs are written value
// by value on a data stream, so the order of the writes is the file format: header fields,
// category colours, attribute arrays, then geometry. In the sample, voxelBoxes holds nine floats
// per box, minimum corner, maximum corner and colour, and each attribute array has one value per
// box.
VectorLayerRecord twoBoxes()
{
    VectorLayerRecord layer;
    layer.name = QStringLiteral("Voxel Metrics (2 cubes)");
    layer.visible = true;
    layer.visible3d = false;
    layer.opacity = 0.5;
    layer.colorAttribute = QStringLiteral("voxel_class");
    layer.categorical = true;
    layer.reversePalette = true;
    layer.palette = 7;
    layer.categoryColors[2.0] = QColor(1, 2, 3);
    layer.attributeArrays[QStringLiteral("voxel_class")] = {2.0, 5.0};
    layer.attributeArrays[QStringLiteral("count")] = {10.0, 3.5};
    layer.voxelBoxes = {0, 0, 0, 1, 1, 1, 0.1f, 0.2f, 0.3f, 1, 0, 0, 2, 1, 1, 0.4f, 0.5f, 0.6f};
    return layer;
}

// Writes a file by hand, as an older program version did.
QString writeStream(const QString& path, const std::function<void(QDataStream&)>& body)
{
    QFile file(path);
    // ASSERT_TRUE would not compile here, because it returns without a value and this function
    // returns a QString.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QDataStream out(&file);
    // Pins how QString and QColor are encoded, whatever Qt the test is built with.
    out.setVersion(QDataStream::Qt_6_0);
    body(out);
    // The local file object is destroyed on return, which flushes and closes it before the caller
    // loads the path.
    return path;
}

TEST(VoxelLayerFile, RoundTripKeepsEveryWrittenField)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("voxel_0.bin"));
    const VectorLayerRecord layer = twoBoxes();
    ASSERT_TRUE(saveVoxelLayer(path, layer));
    QFile raw(path);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_EQ(raw.read(4), QByteArray("VXL2"));
    raw.close();

    VectorLayerRecord read;
    // Set to the opposite of what is expected below, so the check shows that loading clears
    // visible2d and does not just leave it.
    read.visible2d = true;
    ASSERT_TRUE(loadVoxelLayer(path, read));
    EXPECT_EQ(read.name, layer.name);
    EXPECT_TRUE(read.visible);
    EXPECT_FALSE(read.visible3d);
    EXPECT_FALSE(read.visible2d);
    EXPECT_EQ(read.opacity, 0.5);
    EXPECT_EQ(read.colorAttribute, layer.colorAttribute);
    EXPECT_TRUE(read.categorical);
    EXPECT_TRUE(read.reversePalette);
    EXPECT_EQ(read.palette, 7);
    EXPECT_EQ(read.categoryColors, layer.categoryColors);
    EXPECT_EQ(read.attributeArrays, layer.attributeArrays);
    EXPECT_EQ(read.voxelBoxes, layer.voxelBoxes);
    EXPECT_TRUE(read.voxelColors.empty());
}

TEST(VoxelLayerFile, OlderFilesAndDamagedFiles)
{
    QTemporaryDir tmp;
    // "VXL1": two groups of 36 vertices become two boxes; palette 45 reads as
    // 30; a NaN category is dropped.
    const QString v1 = writeStream(tmp.filePath(QStringLiteral("v1.bin")), [](QDataStream& out) {
        // The type of each value picks its width in the file: qint8 takes one byte, qint32 four
        // and a double eight. A wrong cast would shift every field after it.
        out << qint32(0x56584C31) << QStringLiteral("old") << qint8(1) << qint8(1) << 1.0 << QStringLiteral("count")
            << qint8(0) << qint8(0) << qint32(45);
        out << qint32(2) << std::numeric_limits<double>::quiet_NaN() << QColor(1, 1, 1) << 3.0 << QColor(9, 9, 9);
        out << qint32(2) << QStringLiteral("count") << qint32(2) << 1.0 << 2.0 << QStringLiteral("h") << qint32(2)
            << 5.0 << 6.0;
        // The count is in vertices, each with three coordinates and three colour parts. Group 0
        // spans x 0 to 2 at z 0, and group 1 spans x 10 to 12 at z 1.
        out << qint32(72);
        for (int g = 0; g < 2; ++g)
            for (int v = 0; v < 36; ++v)
                out << double(g * 10 + v % 3) << double(v % 2) << double(g) << 0.25 << 0.5 << 0.75;
    });
    VectorLayerRecord layer;
    ASSERT_TRUE(loadVoxelLayer(v1, layer));
    EXPECT_EQ(layer.palette, 30);
    ASSERT_EQ(layer.categoryColors.size(), 1u);
    EXPECT_EQ(layer.categoryColors.begin()->first, 3.0);
    // 72 vertices / 36 = 2 boxes of 9 floats. Asserted, since the lines below index into the
    // array.
    ASSERT_EQ(layer.voxelBoxes.size(), 18u);
    EXPECT_EQ(layer.voxelBoxes[9], 10.0f);  // second box: minimum x
    EXPECT_EQ(layer.voxelBoxes[12], 12.0f); // maximum x
    EXPECT_EQ(layer.voxelBoxes[6], 0.25f);  // colour of the group's first vertex

    // Three values for two boxes, a wrong magic, and a truncated file are refused.
    const VectorLayerRecord before = twoBoxes();
    const QString mismatch = writeStream(tmp.filePath(QStringLiteral("bad.bin")), [](QDataStream& out) {
        out << qint32(0x56584C32) << QStringLiteral("bad") << qint8(1) << qint8(1) << 1.0 << QStringLiteral("count")
            << qint8(0) << qint8(0) << qint32(1) << qint32(0);
        // The only inconsistency in this file: the array has 3 values, while the 18 numbers below
        // make 2 boxes.
        out << qint32(1) << QStringLiteral("count") << qint32(3) << 1.0 << 2.0 << 3.0;
        out << qint32(2);
        for (int i = 0; i < 18; ++i)
            out << 1.0;
        out << qint32(0);
    });
    const QString magic = writeStream(tmp.filePath(QStringLiteral("magic.bin")), [](QDataStream& out) {
        out << qint32(0x12345678);
    });
    const QString whole = tmp.filePath(QStringLiteral("whole.bin"));
    ASSERT_TRUE(saveVoxelLayer(whole, twoBoxes()));
    QFile full(whole);
    ASSERT_TRUE(full.open(QIODevice::ReadOnly));
    const QByteArray bytes = full.readAll();
    QFile cut(tmp.filePath(QStringLiteral("cut.bin")));
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(bytes.left(bytes.size() - 20));
    // Closing flushes the shortened bytes to disk; the loader opens the file by name and could
    // otherwise find it empty.
    cut.close();
    for (const QString& path : {mismatch, magic, cut.fileName(), tmp.filePath(QStringLiteral("missing.bin"))}) {
        // Starts filled, so a field overwritten before the refusal would show, such as the name
        // "bad" from the mismatched file.
        VectorLayerRecord target = twoBoxes();
        EXPECT_FALSE(loadVoxelLayer(path, target)) << path.toStdString();
        EXPECT_EQ(target.name, before.name);
        EXPECT_EQ(target.voxelBoxes, before.voxelBoxes);
        EXPECT_EQ(target.attributeArrays, before.attributeArrays);
    }
}

} // namespace
} // namespace tarvik
