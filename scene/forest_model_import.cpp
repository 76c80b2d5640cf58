/*
 * Turns a model file on disk into the vertices, indices, batches and materials of a
 * ForestModelAsset. The entry point resets the asset and chooses by file suffix: OBJ goes line by
 * line through the reader here, other suffixes go to assimp and are copied out of its scene. In
 * the OBJ path one ObjReadContext carries the lists read so far, and face corners and material
 * switches are resolved against it as their line is read, so the order of lines matters. Both
 * paths end by computing bounds, refusing an asset that is not valid, and turning the rest Z up.
 */
#include "scene/forest_model_import.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

#include "runtime/platform.h"

namespace tarvik {
namespace {

// The line feed is missing because std::getline has already taken it away. The carriage return is
// in the set, so a stray one inside a line separates words.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimLeft(std::string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    return s;
}

// Names after mtllib, usemtl, newmtl and map_* are the whole rest of the line
// (file names may hold spaces); trailing blanks that exporters leave behind
// are not part of the name.
std::string_view restOfLine(std::string_view s)
{
    s = trimLeft(s);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Splits off the first white-space separated word of s.
std::string_view nextWord(std::string_view& s)
{
    // s keeps the unread tail, so repeated calls walk the line: "v 1 2" gives "v", "1", "2" and
    // then an empty word, which callers take as the end. The word is a view into the caller's line
    // and must not outlive it.
    s = trimLeft(s);
    std::size_t end = 0;
    while (end < s.size() && !isSpace(s[end]))
        ++end;
    const std::string_view word = s.substr(0, end);
    s.remove_prefix(end);
    return word;
}

// Locale-independent number reading; a word that is not a number reads as 0.
float parseFloat(std::string_view word, bool* ok = nullptr)
{
    // std::from_chars takes a leading minus but not a plus, so "+1.5" would otherwise read as 0.
    if (!word.empty() && word.front() == '+')
        word.remove_prefix(1);
    float value = 0.0f;
    // Only the front of the word has to be a number: "1.5abc" gives 1.5, since the end of the
    // match is not checked. A number outside the range of float counts as a failure and reads as
    // 0.
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
    const bool good = !word.empty() && result.ec == std::errc();
    if (ok)
        *ok = good;
    return good ? value : 0.0f;
}

// Up to count numbers from the rest of a line; missing ones stay as given.
template <std::size_t N>
std::size_t readFloats(std::string_view rest, std::array<float, N>& out, std::size_t count = N)
{
    std::size_t read = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view word = nextWord(rest);
        if (word.empty())
            break;
        // A word that is no number still fills its slot, with 0; only a missing word leaves the
        // caller's default. Reading "0.5 x" into three values preset to 1 gives 0.5, 0 and 1.
        out[i] = parseFloat(word);
        ++read;
    }
    return read;
}

QString fromNarrow(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A file name written in a model file, relative to the folder of that file.
// Models exported on Windows separate folders with backslashes.
QString joinModelPath(const QString& folder, std::string_view name)
{
    QString text = fromNarrow(name);
    // Backslashes are replaced only when the name as written finds no file, because outside
    // Windows a backslash may be a real part of a file name.
    if (!QFileInfo::exists(QDir(folder).filePath(text)) && text.contains(QLatin1Char('\\')))
        text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(QDir(folder).filePath(text));
}

// The image a material names, when it may be read later: a device or a FIFO
// named by the model would hang the 3D view that loads it.
QString texturePathOf(const QString& folder, std::string_view name)
{
    const QString path = joinModelPath(folder, name);
    // A refused file gives an empty path, so the import goes on without that image instead of
    // failing.
    return check_regular_input(QFile::encodeName(path).toStdString(), nullptr) ? path : QString();
}

// Calls onLine for every line of a text file (carriage returns before the
// line feed dropped); false when the file cannot be opened.
template <typename F>
bool forEachLine(const QString& path, F&& onLine)
{
    // A model names its material libraries itself: one naming a device
    // ("/dev/zero") or a FIFO would never end or never answer.
    const std::string name = QFile::encodeName(path).toStdString();
    if (!check_regular_input(name, nullptr))
        return false;
    // Binary mode hands over the line ends as stored, on every platform alike, which is why the
    // carriage return is removed by hand below.
    std::ifstream in(name, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The view points into line, which the next getline overwrites; onLine has to copy
        // whatever it keeps.
        onLine(std::string_view(line));
    }
    return true;
}

// Resolves an OBJ reference against the current length of its list.
std::optional<std::size_t> resolveObjIndex(std::int64_t number, std::size_t length)
{
    // OBJ numbers start at 1, and negative ones count back from the newest entry. With 5 entries,
    // both 5 and -1 give index 4, -5 gives 0, and -6 gives none. A 0, which also stands for an
    // unreadable number, resolves to the length itself and is refused by the range check.
    const std::int64_t resolved = number > 0 ? number - 1 : number + static_cast<std::int64_t>(length);
    if (resolved < 0 || resolved >= static_cast<std::int64_t>(length))
        return std::nullopt;
    return static_cast<std::size_t>(resolved);
}

// Reads a signed integer at the front of s; 0 when there is none.
std::int64_t readObjInteger(std::string_view& s)
{
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    std::int64_t value = 0;
    const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
    // This covers a number too large for 64 bits as well as a missing one.
    if (result.ec != std::errc()) {
        // Skip whatever is not a number up to the next separator.
        while (!s.empty() && s.front() != '/')
            s.remove_prefix(1);
        return 0;
    }
    // s is left at the first character after the digits, where the caller looks for a slash: "7/3"
    // leaves "/3".
    s.remove_prefix(static_cast<std::size_t>(result.ptr - s.data()));
    return value;
}

} // namespace

// --- OBJ and MTL ------------------------------------------------------------------------------------

std::optional<std::uint32_t> tarvikParseObjFaceToken(std::string_view token, ObjReadContext& context)
{
    const std::int64_t v = readObjInteger(token);
    std::int64_t vt = 0, vn = 0;
    bool hasVt = false, hasVn = false;
    if (!token.empty() && token.front() == '/') {
        token.remove_prefix(1);
        // A second slash straight after the first means that no texture number was written: "7//2"
        // skips vt and reads 2 as vn. A bare "7/" does enter here, reads 0 and resolves to no
        // texture coordinate.
        if (token.empty() || token.front() != '/') {
            vt = readObjInteger(token);
            hasVt = true;
        }
        if (!token.empty() && token.front() == '/') {
            token.remove_prefix(1);
            vn = readObjInteger(token);
            hasVn = true;
        }
    }
    const auto position = resolveObjIndex(v, context.positions.size());
    if (!position)
        return std::nullopt;
    // Only the position is essential. A texture or normal number that does not resolve counts as
    // absent, and the vertex keeps its default values there.
    const auto texture = hasVt ? resolveObjIndex(vt, context.texCoords.size()) : std::nullopt;
    const auto normal = hasVn ? resolveObjIndex(vn, context.normals.size()) : std::nullopt;
    // The key holds resolved places, counted from 1 so that 0 can mean absent. With seven
    // positions read, "7" and "-1" therefore share one vertex, while a "-1" after an eighth
    // position gets its own.
    const ObjVertexKey key{static_cast<std::int64_t>(*position) + 1,
                           texture ? static_cast<std::int64_t>(*texture) + 1 : 0,
                           normal ? static_cast<std::int64_t>(*normal) + 1 : 0};
    if (const auto found = context.vertexKeys.find(key); found != context.vertexKeys.end())
        return found->second;

    ForestVertex vertex;
    const auto& p = context.positions[*position];
    vertex.x = p[0];
    vertex.y = p[1];
    vertex.z = p[2];
    if (texture) {
        vertex.u = context.texCoords[*texture][0];
        vertex.v = context.texCoords[*texture][1];
    }
    if (normal) {
        vertex.nx = context.normals[*normal][0];
        vertex.ny = context.normals[*normal][1];
        vertex.nz = context.normals[*normal][2];
    }
    // Vertices are only appended while the file is read, so the numbers kept in vertexKeys and in
    // earlier triangles stay right.
    const auto index = static_cast<std::uint32_t>(context.asset.vertices.size());
    context.asset.vertices.push_back(vertex);
    context.vertexKeys.emplace(key, index);
    return index;
}

void tarvikReadMtlFile(ObjReadContext& context, const QString& mtlPath)
{
    // Image names are relative to the folder of the MTL file, which need not be that of the OBJ.
    const QString folder = QFileInfo(mtlPath).absolutePath();
    ForestModelAsset& asset = context.asset;
    // Points at the newest entry of asset.materials. A push_back may move the whole vector, so the
    // pointer is set again straight after it; adding a material elsewhere in this loop would leave
    // it dangling.
    ForestMaterial* current = nullptr;
    forEachLine(mtlPath, [&](std::string_view line) {
        if (line.empty() || line.front() == '#')
            return;
        std::string_view rest = line;
        const std::string_view keyword = nextWord(rest);
        if (keyword == "newmtl") {
            ForestMaterial material;
            material.name = fromNarrow(restOfLine(rest));
            asset.materials.push_back(material);
            // A name defined twice leads later usemtl lines to the newer material. The older entry
            // stays in the list, so indices already given to batches still hold.
            context.materialNames.insert(material.name, static_cast<std::uint32_t>(asset.materials.size() - 1));
            current = &asset.materials.back();
            return;
        }
        // Properties ahead of the first newmtl belong to no material and are dropped.
        if (!current)
            return;
        if (keyword == "Kd") {
            // Starting from the present colour keeps the components that a short line leaves out.
            std::array<float, 3> rgb{current->diffuseColour[0], current->diffuseColour[1], current->diffuseColour[2]};
            readFloats(rest, rgb);
            current->diffuseColour[0] = rgb[0];
            current->diffuseColour[1] = rgb[1];
            current->diffuseColour[2] = rgb[2];
        } else if (keyword == "d") {
            std::array<float, 1> d{1.0f};
            readFloats(rest, d);
            current->diffuseColour[3] = d[0];
        } else if (keyword == "Tr") {
            std::array<float, 1> t{1.0f};
            readFloats(rest, t);
            // Tr is the reverse of d: "Tr 0.25" and "d 0.75" both give an alpha of 0.75. When a
            // material has both, the later line wins.
            current->diffuseColour[3] = 1.0f - t[0];
        } else if (keyword == "map_Kd" || keyword == "map_d") {
            const std::string_view name = restOfLine(rest);
            if (!name.empty())
                current->texturePath = texturePathOf(folder, name);
        }
    });
}

bool tarvikReadObjModel(const QString& path, ForestModelAsset& asset, QString& error)
{
    const QString folder = QFileInfo(path).absolutePath();
    ObjReadContext context(asset);
    // In a freshly reset asset this takes index 0, the value that currentMaterial starts with and
    // that an unknown usemtl name falls back to. Faces without a known material thus still point
    // at a real entry.
    ForestMaterial fallback;
    fallback.name = QStringLiteral("default");
    asset.materials.push_back(fallback);
    std::uint32_t currentMaterial = 0;
    std::vector<std::optional<std::uint32_t>> corners;

    const bool opened = forEachLine(path, [&](std::string_view line) {
        if (line.empty() || line.front() == '#')
            return;
        std::string_view rest = line;
        const std::string_view keyword = nextWord(rest);
        if (keyword == "v") {
            std::array<float, 3> p{0.0f, 0.0f, 0.0f};
            readFloats(rest, p);
            context.positions.push_back(p);
        } else if (keyword == "vt") {
            std::array<float, 2> t{0.0f, 0.0f};
            readFloats(rest, t);
            context.texCoords.push_back(t);
        } else if (keyword == "vn") {
            std::array<float, 3> n{0.0f, 0.0f, 0.0f};
            readFloats(rest, n);
            context.normals.push_back(n);
        } else if (keyword == "f") {
            // A batch is a run of consecutive indices with one material. It is opened by a face,
            // not by usemtl, and returning to an earlier material opens another: faces in A, B, A
            // give three batches. A face that yields no triangle can leave its batch empty, hence
            // the removal after reading.
            if (asset.batches.empty() || asset.batches.back().materialIndex != currentMaterial)
                asset.batches.push_back({static_cast<std::uint32_t>(asset.indices.size()), 0u, currentMaterial});
            corners.clear();
            for (std::string_view word = nextWord(rest); !word.empty(); word = nextWord(rest))
                corners.push_back(tarvikParseObjFaceToken(word, context));
            // A fan around the first corner. A corner whose position does not
            // resolve has no vertex to point at: its triangles are left out
            // rather than given an index the mesh may not hold.
            for (std::size_t i = 2; i < corners.size(); ++i) {
                // Corners 0 1 2 3 give the triangles 0 1 2 and 0 2 3. If corner 1 did not resolve
                // only the first is lost; if corner 2 did not, both are. Unresolved corners keep
                // their slot in the list, so the fan never joins corners that were not neighbours
                // in the file.
                if (!corners[0] || !corners[i - 1] || !corners[i])
                    continue;
                asset.indices.push_back(*corners[0]);
                asset.indices.push_back(*corners[i - 1]);
                asset.indices.push_back(*corners[i]);
                asset.batches.back().indexCount += 3;
            }
        } else if (keyword == "mtllib") {
            const std::string_view name = restOfLine(rest);
            if (!name.empty())
                tarvikReadMtlFile(context, joinModelPath(folder, name));
        } else if (keyword == "usemtl") {
            // The name is looked up among the libraries read so far, so an mtllib line has to come
            // before the usemtl lines that rely on it.
            currentMaterial = context.materialNames.value(fromNarrow(restOfLine(rest)), 0u);
        }
    });
    if (!opened) {
        error = QStringLiteral("Unable to open OBJ file");
        return false;
    }
    // Material switches without a face in between leave runs of no triangle.
    asset.batches.erase(std::remove_if(asset.batches.begin(), asset.batches.end(),
                                       [](const ForestMeshBatch& b) { return b.indexCount == 0; }),
                        asset.batches.end());

    const QFileInfo info(path);
    asset.name = info.completeBaseName();
    asset.sourcePath = path;
    asset.computeBounds();
    if (!asset.valid) {
        error = QStringLiteral("OBJ contains no renderable triangles");
        return false;
    }
    const bool textured =
        std::any_of(asset.materials.begin(), asset.materials.end(), [](const ForestMaterial& m) { return m.textured(); });
    // This is a hint and not a failure: it goes into notice, and the reader still returns true.
    if (!textured && !context.texCoords.empty())
        asset.notice = QStringLiteral("OBJ has texture coordinates but no MTL texture reference. Keep the .mtl and image "
                                      "files beside the OBJ, or use GLB/glTF for self-contained textured trees.");
    asset.orientZUp();
    return true;
}

// --- Other formats through assimp -------------------------------------------------------------------

namespace {

void readAssimpMaterial(const aiScene& scene, const aiMaterial& source, const QString& folder, ForestMaterial& target)
{
    aiString name;
    if (aiGetMaterialString(&source, AI_MATKEY_NAME, &name) == aiReturn_SUCCESS)
        target.name = QString::fromUtf8(name.C_Str());
    aiColor4D colour(1.0f, 1.0f, 1.0f, 1.0f);
    if (aiGetMaterialColor(&source, AI_MATKEY_COLOR_DIFFUSE, &colour) == aiReturn_SUCCESS)
        target.diffuseColour = {colour.r, colour.g, colour.b, colour.a};

    // Base colour, the slot that physically based materials such as those of glTF use, is
    // preferred to diffuse. Only the first texture of the chosen kind is read.
    const aiTextureType type =
        aiGetMaterialTextureCount(&source, aiTextureType_BASE_COLOR) > 0 ? aiTextureType_BASE_COLOR : aiTextureType_DIFFUSE;
    if (aiGetMaterialTextureCount(&source, type) == 0)
        return;
    aiString texturePath;
    if (aiGetMaterialTexture(&source, type, 0, &texturePath) != aiReturn_SUCCESS)
        return;
    const std::string_view text(texturePath.C_Str(), texturePath.length);
    if (text.empty())
        return;
    // "*2" is how assimp refers to embedded texture 2 of the scene. The digits must fill the rest
    // of the name and lie inside the list; otherwise the material keeps its colour and goes
    // without a texture.
    if (text.front() == '*') {
        const std::string_view digits = text.substr(1);
        long long index = -1;
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (result.ec != std::errc() || result.ptr != digits.data() + digits.size())
            return;
        if (index < 0 || index >= static_cast<long long>(scene.mNumTextures))
            return;
        const aiTexture* texture = scene.mTextures[index];
        if (!texture || !texture->pcData)
            return;
        // A height above 0 means plain texels, stored here as four bytes each: 64 x 32 texels take
        // 8,192 bytes. aiTexel keeps blue first, so the channels are copied one by one to reach
        // RGBA order.
        if (texture->mHeight != 0) {
            const std::size_t texels = static_cast<std::size_t>(texture->mWidth) * texture->mHeight;
            target.textureIsRawRgba = true;
            target.textureWidth = static_cast<std::int32_t>(texture->mWidth);
            target.textureHeight = static_cast<std::int32_t>(texture->mHeight);
            target.textureBytes.resize(static_cast<qsizetype>(texels * 4));
            char* out = target.textureBytes.data();
            for (std::size_t i = 0; i < texels; ++i) {
                const aiTexel& t = texture->pcData[i];
                out[i * 4 + 0] = static_cast<char>(t.r);
                out[i * 4 + 1] = static_cast<char>(t.g);
                out[i * 4 + 2] = static_cast<char>(t.b);
                out[i * 4 + 3] = static_cast<char>(t.a);
            }
        } else {
            // A height of 0 marks an image that is still in its compressed file format, and mWidth
            // is then its size in bytes. This QByteArray constructor makes a copy, so the bytes
            // outlive the scene.
            target.textureBytes = QByteArray(reinterpret_cast<const char*>(texture->pcData),
                                             static_cast<qsizetype>(texture->mWidth));
            target.textureFormatHint = QString::fromLatin1(texture->achFormatHint);
        }
        return;
    }
    target.texturePath = texturePathOf(folder, text);
}

} // namespace

bool tarvikImportModelAsset(const QString& path, ForestModelAsset& asset, QString& error)
{
    // The reset comes ahead of both paths, since the OBJ reader only appends. After a later
    // failure the asset may hold partial data.
    asset = ForestModelAsset{};
    const QFileInfo info(path);
    if (info.suffix().toLower() == QLatin1String("obj"))
        return tarvikReadObjModel(path, asset, error);

    // assimp opens the path itself, so the check has to come first; for OBJ files forEachLine
    // makes the same check.
    if (std::string notRegular; !check_regular_input(QFile::encodeName(path).toStdString(), &notRegular)) {
        error = QString::fromStdString(notRegular);
        return false;
    }
    // The importer owns the scene it returns and frees it at the end of this function, so asset
    // must receive copies and no pointers into it.
    Assimp::Importer importer;
    // Join identical vertices, triangulate, smooth normals, flatten the node
    // hierarchy into the meshes, improve cache locality, flip V.
    constexpr unsigned int flags = aiProcess_JoinIdenticalVertices | aiProcess_Triangulate |
                                   aiProcess_GenSmoothNormals | aiProcess_PreTransformVertices |
                                   aiProcess_ImproveCacheLocality | aiProcess_FlipUVs;
    // Stops the build if the combined flag value ever changes, because the loops below depend on
    // these steps: node transforms already applied, and polygons already split into triangles.
    static_assert(flags == 0x80094Au);
    const aiScene* scene = importer.ReadFile(QFile::encodeName(path).toStdString(), flags);
    if (!scene || !scene->mMeshes || scene->mNumMeshes == 0) {
        error = QString::fromUtf8(importer.GetErrorString());
        return false;
    }
    asset.name = info.completeBaseName();
    asset.sourcePath = path;

    const QString folder = info.absolutePath();
    // One material is kept even if the scene lists none, so that lastMaterial cannot wrap below 0
    // and every batch has an entry to point at.
    asset.materials.assign(std::max<std::size_t>(1, scene->mNumMaterials), ForestMaterial{});
    for (unsigned int m = 0; m < scene->mNumMaterials; ++m) {
        if (scene->mMaterials[m])
            readAssimpMaterial(*scene, *scene->mMaterials[m], folder, asset.materials[m]);
    }

    const auto lastMaterial = static_cast<std::uint32_t>(asset.materials.size() - 1);
    for (unsigned int m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[m];
        if (!mesh)
            continue;
        // assimp numbers the vertices of each mesh from 0, while the asset has one shared list. If
        // earlier meshes brought 100 vertices, index 3 of this mesh becomes 103.
        const auto base = static_cast<std::uint32_t>(asset.vertices.size());
        const std::uint32_t material = std::min(mesh->mMaterialIndex, lastMaterial);
        asset.vertices.reserve(asset.vertices.size() + mesh->mNumVertices);
        for (unsigned int i = 0; i < mesh->mNumVertices; ++i) {
            ForestVertex v;
            v.x = mesh->mVertices[i].x;
            v.y = mesh->mVertices[i].y;
            v.z = mesh->mVertices[i].z;
            if (mesh->mNormals) {
                v.nx = mesh->mNormals[i].x;
                v.ny = mesh->mNormals[i].y;
                v.nz = mesh->mNormals[i].z;
            }
            if (mesh->mTextureCoords[0]) {
                v.u = mesh->mTextureCoords[0][i].x;
                v.v = mesh->mTextureCoords[0][i].y;
            }
            if (mesh->mColors[0]) {
                v.r = mesh->mColors[0][i].r;
                v.g = mesh->mColors[0][i].g;
                v.b = mesh->mColors[0][i].b;
                v.a = mesh->mColors[0][i].a;
            }
            asset.vertices.push_back(v);
        }
        const auto first = static_cast<std::uint32_t>(asset.indices.size());
        for (unsigned int f = 0; f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices != 3)
                continue; // points and lines left by triangulation
            for (unsigned int c = 0; c < 3; ++c)
                asset.indices.push_back(base + face.mIndices[c]);
        }
        // A mesh of points or lines alone leaves its vertices in the asset but gets no batch.
        const auto added = static_cast<std::uint32_t>(asset.indices.size()) - first;
        if (added > 0)
            asset.batches.push_back({first, added, material});
    }

    asset.computeBounds();
    if (!asset.valid) {
        error = QStringLiteral("Imported 3D asset contains no renderable triangles");
        return false;
    }
    asset.orientZUp();
    return true;
}

QString tarvikModelLibraryFolder()
{
    const QDir program(QCoreApplication::applicationDirPath());
    for (const char* sub : {"Libraries/3D Models", "assets/3D Models", "EditableAssets/3D Models"}) {
        // A plain file with one of these names does not count, and the search moves on to the
        // next.
        const QString candidate = program.absoluteFilePath(QString::fromLatin1(sub));
        if (QFileInfo(candidate).isDir())
            return candidate;
    }
    return program.absolutePath();
}

} // namespace tarvik
