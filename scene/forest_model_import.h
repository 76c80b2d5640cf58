#pragma once
// Reading 3D tree and object models into ForestModelAsset records: an own
// Wavefront OBJ/MTL reader and assimp for every other format. Every model
// comes back Z up with the stem foot at the origin.

#include "scene/virtual_forest_scene.h"

#include <QHash>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvik {

// A corner of an OBJ face as written: position, texture and normal numbers
// (0 when absent), before they are resolved against the lists.
struct ObjVertexKey {
    std::int64_t v = 0;
    std::int64_t vt = 0;
    std::int64_t vn = 0;
    bool operator==(const ObjVertexKey&) const = default;
};

struct ObjVertexKeyHash {
    std::size_t operator()(const ObjVertexKey& k) const
    {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(k.v) * 73856093u ^
                                        static_cast<std::uint64_t>(k.vt) * 19349663u ^
                                        static_cast<std::uint64_t>(k.vn) * 83492791u);
    }
};

// What the OBJ reader has read so far; the MTL reader and the face-token
// parser work on it.
struct ObjReadContext {
    explicit ObjReadContext(ForestModelAsset& target) : asset(target) {}
    ForestModelAsset& asset;
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 2>> texCoords;
    std::vector<std::array<float, 3>> normals;
    QHash<QString, std::uint32_t> materialNames; // material name -> index into asset.materials
    std::unordered_map<ObjVertexKey, std::uint32_t, ObjVertexKeyHash> vertexKeys;
};

// Reads any model file into asset (reset first); OBJ by the own reader,
// everything else through assimp.
bool tarvikImportModelAsset(const QString& path, ForestModelAsset& asset, QString& error);

// Reads an OBJ file and the MTL libraries it names; the caller resets asset.
bool tarvikReadObjModel(const QString& path, ForestModelAsset& asset, QString& error);

// Adds the materials of one MTL file; a file that cannot be opened is skipped.
void tarvikReadMtlFile(ObjReadContext& context, const QString& mtlPath);

// The asset vertex one face corner ("7", "7/3", "7//2", "7/3/2", negative
// numbers counting back) stands for, created on first use. No value when the
// position does not resolve inside the positions read so far.
std::optional<std::uint32_t> tarvikParseObjFaceToken(std::string_view token, ObjReadContext& context);

// The folder the model import dialog opens in: the first of "Libraries/3D
// Models", "assets/3D Models" and "EditableAssets/3D Models" beside the
// program, else the program's folder.
QString tarvikModelLibraryFolder();

} // namespace tarvik
