/*
 * Stores a voxel layer as a binary stream and reads it back, rebuilding boxes from triangles where
 * a file has none. Both directions walk the same field order: magic, header, category colours,
 * attribute arrays, boxes, then vertices, so a change to one side needs the same change on the
 * other. The loader checks each count against a limit, and the large blocks also against the bytes
 * left, before it allocates. It works on a local record that replaces the caller's only at the
 * very end.
 */
#include "scene/voxel_layer_file.h"

#include <QColor>
#include <QDataStream>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tarvik {
namespace {

constexpr qint32 kMagicV2 = 0x56584C32; // "VXL2"
constexpr qint32 kMagicV1 = 0x56584C31; // "VXL1": no boxes
// The three layout numbers have to agree with the ones the layer is filled and recoloured with.
constexpr std::size_t kBoxFloats = 9;
constexpr std::size_t kVertexFloats = 6;
constexpr std::size_t kVerticesPerBox = 36;
constexpr quint32 kMaxCategories = 512;
constexpr quint32 kMaxAttributes = 256;
constexpr quint32 kMaxValues = 10'000'000;
constexpr quint32 kMaxBoxes = 10'000'000;
// Equals 50,000 boxes of 36 vertices.
constexpr quint32 kMaxVertices = 1'800'000;

void writeFloats(QDataStream& out, const std::vector<float>& values)
{
    // Widened to 8 bytes each, the size readFloats() reckons with; going to double and back does
    // not change a finite float.
    for (const float v : values)
        out << static_cast<double>(v);
}

bool readFloats(QDataStream& in, std::size_t count, std::vector<float>& values)
{
    // A count the rest of the file cannot hold is refused before anything is allocated.
    const QIODevice* device = in.device();
    // Two boxes, for example, need 18 values and so 144 remaining bytes.
    if (device && static_cast<std::uint64_t>(device->size() - device->pos()) < count * sizeof(double))
        return false;
    values.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        double v = 0.0;
        in >> v;
        values[i] = static_cast<float>(v);
        if (in.status() != QDataStream::Ok)
            return false;
    }
    return true;
}

qint8 flag(bool on)
{
    // One byte per flag, matching the qint8 variables the loader reads into.
    return on ? 1 : 0;
}

} // namespace

bool saveVoxelLayer(const QString& path, const VectorLayerRecord& layer)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    // Pinned to the same version as in the loader, so that the encoding of strings and colours
    // does not follow the Qt release in use.
    out.setVersion(QDataStream::Qt_6_0);
    out << kMagicV2 << layer.name << flag(layer.visible) << flag(layer.visible3d) << layer.opacity
        << layer.colorAttribute << flag(layer.categorical) << flag(layer.reversePalette)
        << static_cast<qint32>(layer.palette);
    out << static_cast<qint32>(layer.categoryColors.size());
    for (const auto& [value, colour] : layer.categoryColors)
        out << value << colour;
    out << static_cast<qint32>(layer.attributeArrays.size());
    for (const auto& [name, values] : layer.attributeArrays) {
        out << name << static_cast<qint32>(values.size());
        for (const double v : values)
            out << v;
    }
    // Integer division drops an incomplete box at the end: 20 floats count as 2 boxes, and the
    // slice below then writes 18 floats. Count and data have to be cut alike or the reader loses
    // its place.
    out << static_cast<qint32>(layer.voxelBoxes.size() / kBoxFloats);
    writeFloats(out, std::vector<float>(layer.voxelBoxes.begin(),
                                        layer.voxelBoxes.begin() + static_cast<std::ptrdiff_t>(
                                                                       layer.voxelBoxes.size() / kBoxFloats * kBoxFloats)));
    out << static_cast<qint32>(layer.voxelColors.size() / kVertexFloats);
    writeFloats(out, std::vector<float>(layer.voxelColors.begin(),
                                        layer.voxelColors.begin() +
                                            static_cast<std::ptrdiff_t>(layer.voxelColors.size() / kVertexFloats *
                                                                        kVertexFloats)));
    // The stream keeps its first error, so one test here covers all the writes above.
    if (out.status() != QDataStream::Ok) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool loadVoxelLayer(const QString& path, VectorLayerRecord& target)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_6_0);
    qint32 magic = 0;
    in >> magic;
    if (magic != kMagicV2 && magic != kMagicV1)
        return false;

    VectorLayerRecord layer;
    qint8 visible = 1;
    qint8 shown3d = 1;
    qint8 categorical = 0;
    qint8 reverse = 0;
    qint32 palette = 14;
    in >> layer.name >> visible >> shown3d >> layer.opacity >> layer.colorAttribute >> categorical >> reverse >> palette;
    layer.visible = visible != 0;
    layer.visible3d = shown3d != 0;
    // Not stored in the file, as voxel boxes have no flat footprint to show.
    layer.visible2d = false;
    layer.categorical = categorical != 0;
    layer.reversePalette = reverse != 0;
    // Keeps a damaged palette number within 0 to 30.
    layer.palette = std::clamp<qint32>(palette, 0, 30);

    // Written as signed but read as unsigned: a negative count becomes a huge one and fails the
    // limit.
    quint32 categories = 0;
    in >> categories;
    // The status also covers the header fields, since a failed read leaves the stream in its error
    // state.
    if (in.status() != QDataStream::Ok || categories > kMaxCategories)
        return false;
    for (quint32 i = 0; i < categories; ++i) {
        double value = 0.0;
        QColor colour;
        in >> value >> colour;
        // The entry has been read either way, so the stream stays in step. A NaN key could never
        // be found again by comparison.
        if (std::isfinite(value))
            layer.categoryColors[value] = colour;
    }

    quint32 arrays = 0;
    in >> arrays;
    if (in.status() != QDataStream::Ok || arrays > kMaxAttributes)
        return false;
    for (quint32 a = 0; a < arrays; ++a) {
        QString name;
        quint32 count = 0;
        in >> name >> count;
        if (in.status() != QDataStream::Ok || count > kMaxValues)
            return false;
        const QIODevice* device = in.device();
        // Tested before the allocation below, so that a short file with a large count costs no
        // memory.
        if (static_cast<std::uint64_t>(device->size() - device->pos()) < std::uint64_t{count} * sizeof(double))
            return false;
        std::vector<double>& values = layer.attributeArrays[name];
        // A name that occurs twice keeps the values of its later array.
        values.assign(count, 0.0);
        for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i)
            in >> values[i];
    }

    // The older form goes straight from the arrays to the vertices.
    if (magic == kMagicV2) {
        quint32 boxes = 0;
        in >> boxes;
        if (in.status() != QDataStream::Ok || boxes > kMaxBoxes || !readFloats(in, boxes * kBoxFloats, layer.voxelBoxes))
            return false;
    }
    quint32 vertices = 0;
    in >> vertices;
    // The remainder test guarantees whole boxes for the division by 36 further down.
    if (in.status() != QDataStream::Ok || vertices > kMaxVertices || vertices % kVerticesPerBox != 0 ||
        !readFloats(in, vertices * kVertexFloats, layer.voxelColors))
        return false;

    const std::size_t boxCount = layer.voxelBoxes.size() / kBoxFloats;
    // Without stored boxes the triangles give the number: 72 vertices mean 2 boxes, so each array
    // must hold 2 values.
    const std::size_t expected = boxCount > 0 ? boxCount : vertices / kVerticesPerBox;
    for (const auto& [name, values] : layer.attributeArrays)
        if (values.size() != expected)
            return false;
    if (in.status() != QDataStream::Ok)
        return false;

    // Older files hold only the triangles; each group of 36 vertices is one box.
    if (boxCount == 0 && vertices > 0) {
        for (std::size_t g = 0; g < vertices / kVerticesPerBox; ++g) {
            const float* first = layer.voxelColors.data() + g * kVerticesPerBox * kVertexFloats;
            // Both corners start at the first vertex, and the box takes over that vertex's colour.
            float box[kBoxFloats] = {first[0], first[1], first[2], first[0], first[1], first[2],
                                     first[3], first[4], first[5]};
            for (std::size_t v = 1; v < kVerticesPerBox; ++v) {
                const float* p = first + v * kVertexFloats;
                for (int axis = 0; axis < 3; ++axis) {
                    // Widening over the other 35 vertices gives the extent whatever order the
                    // triangles were written in.
                    box[axis] = std::min(box[axis], p[axis]);
                    box[3 + axis] = std::max(box[3 + axis], p[axis]);
                }
            }
            layer.voxelBoxes.insert(layer.voxelBoxes.end(), box, box + kBoxFloats);
        }
    }
    target = std::move(layer);
    return true;
}

} // namespace tarvik
