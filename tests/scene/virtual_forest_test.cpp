// Virtual forest assets: OBJ/MTL and assimp import, orientation and stem-foot
// centring, tree placement, model rotation and mesh reduction.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>

#include <sys/stat.h>

#include "canopy/tree_attributes.h"
#include "scene/forest_mesh_reduction.h"
#include "scene/forest_model_import.h"
#include "scene/virtual_forest_scene.h"
#include "terrain/dtm_grid.h"

using namespace tarvik;

namespace {

// The file is closed, and its data flushed, when the local QFile goes out of scope at the return,
// so the importer can read the path straight away. EXPECT is used because ASSERT cannot appear in
// a function that returns a value.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
}

// A failed import is recorded but does not stop the test, and the asset comes back as it is.
// Callers therefore need an ASSERT on the sizes before they index into it. errorOut receives the
// text after a successful import as well.
ForestModelAsset importOrFail(const QString& path, QString* errorOut = nullptr)
{
    ForestModelAsset asset;
    QString error;
    const bool ok = tarvikImportModelAsset(path, asset, error);
    EXPECT_TRUE(ok) << error.toStdString();
    if (errorOut)
        *errorOut = error;
    return asset;
}

// A tube standing on z = 0: `segments` around, `rings` up, centred at (cx, cy).
ForestModelAsset tube(int segments, int rings, float radius, float height, float cx = 0.0f, float cy = 0.0f)
{
    // There are rings + 1 rows of vertices and two triangles for each quad between them, with both
    // ends open. tube(50, 60, ...) thus has 3,050 vertices and 2 x 50 x 60 = 6,000 triangles, and
    // the reduction tests choose their sizes by this rule.
    ForestModelAsset m;
    for (int r = 0; r <= rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            const double angle = 2.0 * 3.141592653589793 * s / segments;
            ForestVertex v;
            v.x = cx + radius * static_cast<float>(std::cos(angle));
            v.y = cy + radius * static_cast<float>(std::sin(angle));
            v.z = height * static_cast<float>(r) / static_cast<float>(rings);
            v.nx = static_cast<float>(std::cos(angle));
            v.ny = static_cast<float>(std::sin(angle));
            v.nz = 0.0f;
            m.vertices.push_back(v);
        }
    }
    for (int r = 0; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            const auto a = static_cast<std::uint32_t>(r * segments + s);
            // The modulo joins the last segment to the first: with 16 segments, s = 15 is followed
            // by 0. Without it the seam would use vertices of the next ring.
            const auto b = static_cast<std::uint32_t>(r * segments + (s + 1) % segments);
            const auto c = a + static_cast<std::uint32_t>(segments);
            const auto d = b + static_cast<std::uint32_t>(segments);
            // a and b lie on the lower ring, c and d above them. Both triangles run
            // counter-clockwise seen from outside, in agreement with the outward normals set
            // above.
            m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
        }
    }
    m.materials.resize(1);
    m.batches.push_back({0u, static_cast<std::uint32_t>(m.indices.size()), 0u});
    // Bounds are derived from the vertices, so this has to follow the filling loops. Orientation
    // is left to the caller; until then the tube keeps its offset (cx, cy).
    m.computeBounds();
    return m;
}

// A flat n x n vertex grid with spacing 1.
ForestModelAsset grid(int n)
{
    // The grid has n * n vertices and 2 * (n - 1) * (n - 1) triangles. For n = 121 that is 14,641
    // vertices and 28,800 triangles, the count the reduction test divides by.
    ForestModelAsset m;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            ForestVertex v;
            v.x = static_cast<float>(i);
            v.y = static_cast<float>(j);
            m.vertices.push_back(v);
        }
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            const auto a = static_cast<std::uint32_t>(j * n + i);
            const auto b = a + 1;
            const auto c = a + static_cast<std::uint32_t>(n);
            const auto d = c + 1;
            m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
        }
    m.materials.resize(1);
    m.batches.push_back({0u, static_cast<std::uint32_t>(m.indices.size()), 0u});
    m.computeBounds();
    return m;
}

// Checks the rules any reduced mesh must keep, whatever its size: batches cover the index list
// without gaps, indices stay in range, and no triangle is degenerate or repeated. An ASSERT in
// here ends only this helper, not the calling test.
void expectReducedMeshConsistent(const ForestModelAsset& m)
{
    std::size_t batchTotal = 0;
    for (const ForestMeshBatch& b : m.reducedBatches) {
        EXPECT_EQ(b.firstIndex, batchTotal) << "batches follow each other";
        EXPECT_EQ(b.indexCount % 3, 0u);
        batchTotal += b.indexCount;
    }
    EXPECT_EQ(batchTotal, m.reducedIndices.size());
    // This stops at the first index out of range, as drawing with such an index would read past
    // the vertex list.
    for (std::uint32_t index : m.reducedIndices)
        ASSERT_LT(index, m.reducedVertices.size());
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> seen;
    for (std::size_t t = 0; t + 2 < m.reducedIndices.size(); t += 3) {
        std::array<std::uint32_t, 3> k{m.reducedIndices[t], m.reducedIndices[t + 1], m.reducedIndices[t + 2]};
        EXPECT_TRUE(k[0] != k[1] && k[1] != k[2] && k[0] != k[2]) << "no degenerate triangle";
        // Sorting makes the key independent of the starting corner and the winding: (4, 2, 9) and
        // (9, 4, 2) both become (2, 4, 9) and count as the same triangle.
        std::sort(k.begin(), k.end());
        EXPECT_TRUE(seen.insert({k[0], k[1], k[2]}).second) << "no triangle twice, across batches too";
    }
}

} // namespace

// --- OBJ and MTL ------------------------------------------------------------------------------------

TEST(ForestObjImport, FansPolygonsAndKeepsOneDefaultBatch)
{
    QTemporaryDir dir;
    // The text mixes CRLF and LF endings on purpose, and a stray carriage return must not spoil a
    // number. The o, g and s lines must not open a new batch.
    const QString path = writeFile(dir, QStringLiteral("quad.obj"),
                                   "# a quad and a pentagon\r\n"
                                   "v 0 0 0\r\nv 1 0 0\r\nv 1 1 0\r\nv 0 1 0\r\nv 0.5 1.5 3\r\n"
                                   "o ignored\ng ignored\ns 1\n"
                                   "f 1 2 3 4\n"
                                   "f 1 2 3 4 5\n");
    const ForestModelAsset a = importOrFail(path);
    EXPECT_EQ(a.name, QStringLiteral("quad"));
    EXPECT_EQ(a.sourcePath, path);
    ASSERT_EQ(a.materials.size(), 1u);
    EXPECT_EQ(a.materials[0].name, QStringLiteral("default"));
    ASSERT_EQ(a.batches.size(), 1u);
    EXPECT_EQ(a.batches[0].materialIndex, 0u);
    // A polygon with n corners gives n - 2 triangles: two for the quad and three for the pentagon
    // make five, or 15 indices.
    EXPECT_EQ(a.batches[0].indexCount, 15u);
    // The same corners written again share their vertices.
    EXPECT_EQ(a.vertices.size(), 5u);
    // Each polygon is fanned from its first corner, so 1 2 3 4 5 becomes (0,1,2), (0,2,3) and
    // (0,3,4) after the shift from one-based to zero-based numbers.
    const std::vector<std::uint32_t> expected{0, 1, 2, 0, 2, 3, 0, 1, 2, 0, 2, 3, 0, 3, 4};
    EXPECT_EQ(a.indices, expected);
    EXPECT_TRUE(a.valid);
    EXPECT_TRUE(a.notice.isEmpty());
}

TEST(ForestObjImport, NegativeIndicesAndSharedCorners)
{
    QTemporaryDir dir;
    // A negative index counts back from the last element defined so far, so its meaning depends on
    // where the face stands. In the first face -1 is the third position; after one more v line
    // that same position is -2.
    const QString path = writeFile(dir, QStringLiteral("neg.obj"),
                                   "v 0 0 0\nv 1 0 0\nv 0 0 20\n"
                                   "vt 0.25 0.75\nvn 0 1 0\n"
                                   "f -3/-1/-1 -2/1/1 -1//1\n"
                                   "v 1 0 20\n"
                                   "f 1/1/1 4 -2//1\n"
                                   "o second\nv 7 0 0\nv 8 0 0\nv 7 0 20\n"
                                   "f -3 -2 -1\n");
    const ForestModelAsset a = importOrFail(path);
    ASSERT_EQ(a.indices.size(), 9u);
    // The second face names two corners of the first again (one written with a
    // relative index): they share the vertices; the fourth position is new.
    EXPECT_EQ(a.indices[3], a.indices[0]);
    EXPECT_EQ(a.indices[5], a.indices[2]);
    // Relative indices of a later object name that object's vertices, not
    // those that the same text named earlier.
    EXPECT_EQ(a.vertices.size(), 7u);
    for (int c = 6; c < 9; ++c)
        EXPECT_GE(a.indices[c], 4u);
    // Centring shifts the whole model, so absolute positions differ from those in the file. The
    // distance between two corners, 8 - 7 = 1, is unaffected.
    EXPECT_NEAR(a.vertices[a.indices[7]].x - a.vertices[a.indices[6]].x, 1.0f, 1e-5f);
    const ForestVertex& first = a.vertices[a.indices[0]];
    EXPECT_FLOAT_EQ(first.u, 0.25f) << "texture coordinates are stored as written";
    EXPECT_FLOAT_EQ(first.v, 0.75f);
    EXPECT_FLOAT_EQ(a.vertices[a.indices[2]].u, 0.0f) << "a corner written without a texture coordinate";
    // A vertex-texture line without any MTL texture leaves a notice.
    EXPECT_TRUE(a.notice.startsWith(QStringLiteral("OBJ has texture coordinates but no MTL texture reference.")));
}

TEST(ForestObjImport, CornersThatDoNotResolveDropTheirTriangles)
{
    QTemporaryDir dir;
    // The fan of 1 2 3 9 gives (1,2,3), which is kept, and (1,3,9), which is dropped because there
    // is no ninth vertex. In the second face -7 reaches back before the first of three vertices,
    // so its one triangle goes too.
    const QString fan = writeFile(dir, QStringLiteral("fan.obj"), "v 0 0 0\nv 1 0 0\nv 1 0 4\nf 1 2 3 9\nf 1 -7 2\n");
    const ForestModelAsset a = importOrFail(fan);
    ASSERT_EQ(a.indices.size(), 3u) << "only the triangle whose three corners exist";
    for (std::uint32_t i : a.indices)
        EXPECT_LT(i, a.vertices.size());
    EXPECT_EQ(a.batches.at(0).indexCount, 3u);

    // Faces that name only missing vertices leave nothing to draw.
    const QString none = writeFile(dir, QStringLiteral("none.obj"), "f 1 2 3\nv 0 0 0\n");
    // The same asset and error are used for both refusals below, so the second check also shows
    // that the earlier message is replaced.
    ForestModelAsset b;
    QString error;
    EXPECT_FALSE(tarvikImportModelAsset(none, b, error));
    EXPECT_EQ(error, QStringLiteral("OBJ contains no renderable triangles"));
    EXPECT_FALSE(tarvikImportModelAsset(dir.filePath(QStringLiteral("missing.obj")), b, error));
    EXPECT_EQ(error, QStringLiteral("Unable to open OBJ file"));
}

TEST(ForestObjImport, MaterialsFromTheMtlLibrary)
{
    QTemporaryDir dir;
    // The library name and the texture names contain blanks, so each has to be read to the end of
    // its line and not to the next blank. The spaces after "leaf alpha.png" must be trimmed.
    writeFile(dir, QStringLiteral("tree parts.mtl"),
              "Kd 0 0 0\n" // before any newmtl: ignored
              "newmtl bark\nKd 0.5 0.4 0.3\nd 0.8\n"
              "newmtl leaf\nmap_Kd leaf colour.png\nmap_d  leaf alpha.png  \nTr 0.25\n"
              "newmtl glass\nd\n");
    const QString path = writeFile(dir, QStringLiteral("tree.obj"),
                                   "mtllib tree parts.mtl\n"
                                   "v 0 0 0\nv 1 0 0\nv 1 0 6\nv 0 0 6\nvt 0 0\n"
                                   "usemtl bark\nf 1 2 3\nf 1 3 4\n"
                                   "usemtl leaf\nf 1 2 4\n"
                                   "usemtl nowhere\nf 2 3 4\n"
                                   "usemtl bark\nusemtl leaf\nf 1 2 3\n");
    const ForestModelAsset a = importOrFail(path);
    // Index 0 is the built-in default, and the three materials of the library follow in file
    // order: bark 1, leaf 2, glass 3.
    ASSERT_EQ(a.materials.size(), 4u);
    EXPECT_EQ(a.materials[1].name, QStringLiteral("bark"));
    EXPECT_FLOAT_EQ(a.materials[1].diffuseColour[0], 0.5f);
    EXPECT_FLOAT_EQ(a.materials[1].diffuseColour[1], 0.4f);
    EXPECT_FLOAT_EQ(a.materials[1].diffuseColour[2], 0.3f);
    EXPECT_FLOAT_EQ(a.materials[1].diffuseColour[3], 0.8f);
    EXPECT_FALSE(a.materials[1].textured());
    // map_d after map_Kd names the texture; Tr is one minus the alpha.
    EXPECT_EQ(a.materials[2].texturePath, QDir(dir.path()).filePath(QStringLiteral("leaf alpha.png")));
    EXPECT_FLOAT_EQ(a.materials[2].diffuseColour[3], 0.75f);
    EXPECT_FLOAT_EQ(a.materials[3].diffuseColour[3], 1.0f) << "d without a value is opaque";
    EXPECT_FLOAT_EQ(a.materials[0].diffuseColour[0], 1.0f) << "statements before newmtl touch nothing";

    ASSERT_EQ(a.batches.size(), 4u);
    // Each pair holds a material index and an index count. Two bark triangles give 6; leaf gives
    // 3; the unknown name "nowhere" falls back to the default material. The second "usemtl bark"
    // is followed by no face and leaves no batch, and the later leaf faces form a run of their own
    // instead of joining the earlier one.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> runs{{1, 6}, {2, 3}, {0, 3}, {2, 3}};
    std::uint32_t first = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(a.batches[i].materialIndex, runs[i].first) << i;
        EXPECT_EQ(a.batches[i].indexCount, runs[i].second) << i;
        // Batches must lie back to back in the index list, so the starts expected here are 0, 6, 9
        // and 12.
        EXPECT_EQ(a.batches[i].firstIndex, first) << i;
        first += a.batches[i].indexCount;
    }
    EXPECT_TRUE(a.notice.isEmpty()) << "a textured material explains the texture coordinates";
}

TEST(ForestObjImport, LibrariesThatAreNoRegularFilesAreNotRead)
{
    // A model names its material library itself; a FIFO would block the
    // import for ever, a device like /dev/zero would never end.
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe.mtl"));
    // Nobody ever opens the writing end, so an ordinary blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString path = writeFile(dir, QStringLiteral("post.obj"),
                                   "mtllib pipe.mtl\nmtllib /dev/zero\nv 0 0 0\nv 1 0 0\nv 0 0 3\nf 1 2 3\n");
    // Both libraries are passed over without failing the import, and the geometry is kept.
    const ForestModelAsset a = importOrFail(path);
    EXPECT_EQ(a.materials.size(), 1u) << "only the default material";

    // Nor is a texture that the 3D view would wait on for ever.
    writeFile(dir, QStringLiteral("bark.mtl"), "newmtl bark\nmap_Kd /dev/zero\nnewmtl leaf\nmap_Kd pipe.mtl\n");
    const ForestModelAsset t = importOrFail(writeFile(
        dir, QStringLiteral("stem.obj"), "mtllib bark.mtl\nv 0 0 0\nv 1 0 0\nv 0 0 3\nusemtl bark\nf 1 2 3\n"));
    // The materials themselves survive with their names and places; only the texture paths are
    // emptied. Dropping the materials would shift the indices that batches refer to.
    ASSERT_EQ(t.materials.size(), 3u);
    EXPECT_TRUE(t.materials[1].texturePath.isEmpty());
    EXPECT_TRUE(t.materials[2].texturePath.isEmpty());
    EXPECT_EQ(a.indices.size(), 3u);

    const QString fifoModel = dir.filePath(QStringLiteral("pipe.obj"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifoModel).constData(), 0600), 0);
    ForestModelAsset b;
    QString error;
    // For the model file itself there is nothing to fall back on, so here a FIFO is an error,
    // reported like a file that cannot be opened.
    EXPECT_FALSE(tarvikImportModelAsset(fifoModel, b, error));
    EXPECT_EQ(error, QStringLiteral("Unable to open OBJ file"));

    const QString fifoGlb = dir.filePath(QStringLiteral("pipe.glb"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifoGlb).constData(), 0600), 0);
    EXPECT_FALSE(tarvikImportModelAsset(fifoGlb, b, error));
    EXPECT_TRUE(error.contains(QStringLiteral("FIFO"))) << error.toStdString();
}

// --- Orientation and centring -----------------------------------------------------------------------

TEST(ForestModelOrientation, YUpAndCubesAndStemFoot)
{
    QTemporaryDir dir;
    // A slim tree standing along Y, its foot at (10, -2, 3).
    const QString yUp = writeFile(dir, QStringLiteral("yup.obj"),
                                  "v 10 -2 3\nv 10.5 -2 3\nv 10 -2 3.4\nv 10.2 8 3.2\nf 1 2 4\nf 2 3 4\nf 3 1 4\n");
    // The extents are 0.5 along X, 10 along Y and 0.4 along Z, so the longest axis, Y, is taken as
    // up. upAxis counts X, Y, Z as 0, 1, 2.
    const ForestModelAsset a = importOrFail(yUp);
    EXPECT_EQ(a.upAxis, 1u);
    EXPECT_EQ(a.revision, 2u);
    EXPECT_NEAR(a.boundsMax[2] - a.boundsMin[2], 10.0f, 1e-4f) << "the former Y extent stands along Z";
    EXPECT_FLOAT_EQ(a.boundsMin[2], 0.0f);
    EXPECT_FLOAT_EQ(a.height, a.boundsMax[2]);
    // With a height of 10 the model is sunk by 0.25, a fraction of its height and not a fixed
    // length.
    EXPECT_NEAR(a.sinkDepth, 0.025f * a.height, 1e-6f);

    // The mean of the lowest 6 % is the origin.
    double sx = 0.0, sy = 0.0;
    int n = 0;
    // The band reaches up to 0.06 x 10 = 0.6. The three foot corners lie in it at z = 0 and the
    // top at 10 does not, hence n = 3 below.
    for (const ForestVertex& v : a.vertices)
        if (v.z <= 0.06f * a.height) {
            sx += v.x;
            sy += v.y;
            ++n;
        }
    ASSERT_EQ(n, 3);
    EXPECT_NEAR(sx / n, 0.0, 1e-5);
    EXPECT_NEAR(sy / n, 0.0, 1e-5);

    // Equal extents count as X up: turned by -90 degrees about Y.
    const QString cube = writeFile(dir, QStringLiteral("cube.obj"),
                                   "v 0 0 0\nv 2 0 0\nv 2 2 0\nv 0 2 0\nv 0 0 2\nv 2 0 2\nv 2 2 2\nv 0 2 2\n"
                                   "f 1 2 3 4\nf 5 6 7 8\nf 1 2 6 5\n");
    const ForestModelAsset c = importOrFail(cube);
    EXPECT_EQ(c.upAxis, 0u);
    EXPECT_EQ(c.revision, 2u);
    EXPECT_NEAR(c.boundsMax[2] - c.boundsMin[2], 2.0f, 1e-5f);

    // A Z-up model keeps its axis.
    ForestModelAsset t = tube(24, 4, 0.5f, 20.0f, 3.0f, 4.0f);
    t.orientZUp();
    EXPECT_EQ(t.upAxis, 2u);
    // The revision reaches 2 here as well, although the axis was right from the start, so it
    // cannot be used to tell whether a model was turned.
    EXPECT_EQ(t.revision, 2u);
}

TEST(ForestModelOrientation, StemRadiusFollowsTheFoot)
{
    // A trunk of radius 0.5 and height 20.
    ForestModelAsset trunk = tube(32, 10, 0.5f, 20.0f, -7.0f, 2.0f);
    trunk.orientZUp();
    // The rings stand 2 apart, so the lowest 6 % of the height, 1.2, holds the bottom ring alone.
    // The tube starts away from the origin at (-7, 2), so a radius of 0.5 comes out only if it is
    // measured from the centre of the foot.
    EXPECT_NEAR(trunk.stemRadius, 0.5f, 1e-4f);
    EXPECT_FLOAT_EQ(trunk.boundsMin[2], 0.0f);

    // A cone standing on its tip: the foot is one point, the radius the low end.
    ForestModelAsset cone;
    // The tip is vertex 0, and the eight rim vertices that follow are 1 to 8, which is why the
    // triangles below add 1 to the segment number.
    cone.vertices.push_back({});
    for (int s = 0; s < 8; ++s) {
        ForestVertex v;
        v.x = 3.0f * static_cast<float>(std::cos(s * 0.785398));
        v.y = 3.0f * static_cast<float>(std::sin(s * 0.785398));
        v.z = 10.0f;
        cone.vertices.push_back(v);
    }
    for (std::uint32_t s = 0; s < 8; ++s)
        cone.indices.insert(cone.indices.end(), {0u, 1 + s, 1 + (s + 1) % 8});
    cone.computeBounds();
    cone.orientZUp();
    // The rim is 6 wide and the cone 10 high, so Z stays up even though the model balances on its
    // tip.
    EXPECT_EQ(cone.upAxis, 2u);
    // The foot is a single point, so its distance from the centre is zero. The radius is held at
    // 0.008 of the height instead, 0.08 for a height of 10.
    EXPECT_NEAR(cone.stemRadius, 0.008f * 10.0f, 1e-6f);
}

TEST(ForestModelOrientation, RotateVertexTurnsXThenYThenZ)
{
    // rotateVertex changes its first three arguments in place, so they have to be variables and
    // must be set again before the next case.
    float x = 0.0f, y = 1.0f, z = 0.0f;
    ForestModelAsset::rotateVertex(x, y, z, 90.0f, 0.0f, 0.0f);
    EXPECT_NEAR(x, 0.0f, 1e-6f);
    EXPECT_NEAR(y, 0.0f, 1e-6f);
    EXPECT_NEAR(z, 1.0f, 1e-6f);
    // X first: (0, 1, 0) -> (0, 0, 1), then Y by 90: (1, 0, 0), then Z by 90: (0, 1, 0).
    x = 0.0f, y = 1.0f, z = 0.0f;
    // The order of the axes matters: turning (0, 1, 0) about Z first would send it to (-1, 0, 0),
    // and the later turns would lead somewhere else.
    ForestModelAsset::rotateVertex(x, y, z, 90.0f, 90.0f, 90.0f);
    EXPECT_NEAR(x, 0.0f, 1e-6f);
    EXPECT_NEAR(y, 1.0f, 1e-6f);
    EXPECT_NEAR(z, 0.0f, 1e-6f);
}

// --- Other formats ----------------------------------------------------------------------------------

TEST(ForestAssimpImport, AsciiPlyAndStl)
{
    QTemporaryDir dir;
    const QString ply = writeFile(dir, QStringLiteral("post.ply"),
                                  "ply\nformat ascii 1.0\nelement vertex 4\n"
                                  "property float x\nproperty float y\nproperty float z\n"
                                  "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
                                  "0 0 0\n1 0 0\n1 6 0\n0 6 0.5\n3 0 1 2\n3 0 2 3\n");
    const ForestModelAsset p = importOrFail(ply);
    EXPECT_EQ(p.name, QStringLiteral("post"));
    EXPECT_EQ(p.indices.size(), 6u);
    EXPECT_EQ(p.upAxis, 1u) << "the 6 m Y extent stands up";
    EXPECT_NEAR(p.height, 6.0f, 1e-4f);
    // The PLY file defines no material, but a model still needs one entry for its batch to refer
    // to.
    ASSERT_EQ(p.materials.size(), 1u);
    ASSERT_EQ(p.batches.size(), 1u);
    EXPECT_EQ(p.batches[0].indexCount, 6u);
    for (std::uint32_t i : p.indices)
        EXPECT_LT(i, p.vertices.size());

    const QString stl = writeFile(dir, QStringLiteral("spike.stl"),
                                  "solid spike\n"
                                  "facet normal 0 -1 0\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0.5 0 9\nendloop\nendfacet\n"
                                  "facet normal 1 0 0\nouter loop\nvertex 1 0 0\nvertex 1 1 0\nvertex 0.5 0 9\nendloop\nendfacet\n"
                                  "endsolid spike\n");
    const ForestModelAsset s = importOrFail(stl);
    // Two facets give two triangles, and the 9 units along Z make that the up axis, so the model
    // is not turned.
    EXPECT_EQ(s.indices.size(), 6u);
    EXPECT_EQ(s.upAxis, 2u);
    EXPECT_FLOAT_EQ(s.boundsMin[2], 0.0f);

    ForestModelAsset bad;
    QString error;
    // The suffix chooses the importer but the content lacks the "ply" header, so the failure comes
    // from reading the file and not from an unknown format.
    const QString junk = writeFile(dir, QStringLiteral("junk.ply"), "not a model\n");
    EXPECT_FALSE(tarvikImportModelAsset(junk, bad, error));
    EXPECT_FALSE(error.isEmpty()) << "the importer's own message";
}

TEST(ForestAssimpImport, GlbKeepsItsEmbeddedPng)
{
    QImage image(2, 2, QImage::Format_RGBA8888);
    image.fill(QColor(10, 200, 30));
    QByteArray png;
    {
        // The inner scope ends the buffer's life before png is used, so the array is complete when
        // it is copied into the binary chunk.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(image.save(&buffer, "PNG"));
    }
    // Binary chunk: positions, texture coordinates, indices, then the image.
    QByteArray bin;
    const float positions[] = {0, 0, 0, 1, 0, 0, 0, 0, 4};
    const float uvs[] = {0, 0, 1, 0, 0, 1};
    // The fourth index is only padding. Positions take 36 bytes, texture coordinates 24 and four
    // indices 8, so the image starts at 68, a multiple of four; the accessor reads three indices
    // and never meets the extra one.
    const std::uint16_t indices[] = {0, 1, 2, 0};
    bin.append(reinterpret_cast<const char*>(positions), sizeof positions);
    bin.append(reinterpret_cast<const char*>(uvs), sizeof uvs);
    bin.append(reinterpret_cast<const char*>(indices), sizeof indices);
    const int imageOffset = static_cast<int>(bin.size());
    bin.append(png);
    // GLB chunks must have a length divisible by four. The view of the image keeps the true PNG
    // length, so this padding is not part of the texture.
    while (bin.size() % 4)
        bin.append('\0');

    auto object = [](std::initializer_list<std::pair<QString, QJsonValue>> fields) {
        QJsonObject o;
        for (const auto& [key, value] : fields)
            o.insert(key, value);
        return o;
    };
    auto view = [&](int offset, int length) {
        return object({{"buffer", 0}, {"byteOffset", offset}, {"byteLength", length}});
    };
    QJsonObject gltf;
    gltf.insert("asset", object({{"version", "2.0"}}));
    gltf.insert("scene", 0);
    gltf.insert("scenes", QJsonArray{object({{"nodes", QJsonArray{0}}})});
    gltf.insert("nodes", QJsonArray{object({{"mesh", 0}})});
    const QJsonObject primitive = object({{"attributes", object({{"POSITION", 0}, {"TEXCOORD_0", 1}})},
                                          {"indices", 2},
                                          {"material", 0}});
    gltf.insert("meshes", QJsonArray{object({{"primitives", QJsonArray{primitive}}})});
    const QJsonObject pbr = object({{"baseColorTexture", object({{"index", 0}})}});
    gltf.insert("materials", QJsonArray{object({{"name", "needles"}, {"pbrMetallicRoughness", pbr}})});
    gltf.insert("textures", QJsonArray{object({{"source", 0}})});
    gltf.insert("images", QJsonArray{object({{"bufferView", 3}, {"mimeType", "image/png"}})});
    QJsonArray accessors;
    // glTF requires min and max for POSITION, and they have to match the three positions above: x
    // from 0 to 1, y at 0, z from 0 to 4.
    accessors.append(object({{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"},
                             {"min", QJsonArray{0, 0, 0}}, {"max", QJsonArray{1, 0, 4}}}));
    accessors.append(object({{"bufferView", 1}, {"componentType", 5126}, {"count", 3}, {"type", "VEC2"}}));
    accessors.append(object({{"bufferView", 2}, {"componentType", 5123}, {"count", 3}, {"type", "SCALAR"}}));
    gltf.insert("accessors", accessors);
    // The views repeat the order and the sizes in which the data was appended: 36 bytes at 0, 24
    // at 36 and 6 at 60. A change to one of the arrays has to be carried over here.
    gltf.insert("bufferViews",
                QJsonArray{view(0, 36), view(36, 24), view(60, 6), view(imageOffset, static_cast<int>(png.size()))});
    gltf.insert("buffers", QJsonArray{object({{"byteLength", static_cast<int>(bin.size())}})});
    QByteArray json = QJsonDocument(gltf).toJson(QJsonDocument::Compact);
    // The JSON chunk is padded with blanks, not zero bytes, because it must remain valid text.
    // This has to happen before the length is written into the header.
    while (json.size() % 4)
        json.append(' ');
    // The four bytes are copied as they lie in memory, which is the order GLB asks for on a
    // little-endian machine.
    auto u32 = [](QByteArray& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    QByteArray glb("glTF");
    u32(glb, 2);
    // The total covers the whole file: 12 bytes of file header, then 8 bytes of length and type in
    // front of each of the two chunks, plus their padded contents.
    u32(glb, static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
    u32(glb, static_cast<std::uint32_t>(json.size()));
    u32(glb, 0x4E4F534Au); // JSON
    glb.append(json);
    u32(glb, static_cast<std::uint32_t>(bin.size()));
    u32(glb, 0x004E4942u); // BIN
    glb.append(bin);

    QTemporaryDir dir;
    const ForestModelAsset a = importOrFail(writeFile(dir, QStringLiteral("sapling.glb"), glb));
    EXPECT_EQ(a.name, QStringLiteral("sapling"));
    EXPECT_EQ(a.indices.size(), 3u);
    // assimp appends its own default material after those of the file.
    ASSERT_EQ(a.batches.size(), 1u);
    // The material is looked up through the batch and not by a fixed number, so the check holds
    // wherever the importer places the file's own material.
    ASSERT_LT(a.batches[0].materialIndex, a.materials.size());
    const ForestMaterial& m = a.materials[a.batches[0].materialIndex];
    EXPECT_EQ(m.name, QStringLiteral("needles"));
    EXPECT_FALSE(m.textureIsRawRgba);
    // The image must come through still encoded, byte for byte. Decoded pixels or the padding of
    // the chunk would make this comparison fail.
    EXPECT_EQ(m.textureBytes, png);
    EXPECT_EQ(m.textureFormatHint, QStringLiteral("png"));
    EXPECT_TRUE(m.texturePath.isEmpty());
}

// --- Placement --------------------------------------------------------------------------------------

namespace {

ForestModelAsset boxModel(float width, float depth, float height)
{
    // All eight corners are there because the bounds, and with them the scaling, depend on them.
    // The vertex number is 4 for the top, plus 2 for the larger x, plus 1 for the larger y, so the
    // indices draw just the side at -width / 2.
    ForestModelAsset m;
    for (float z : {0.0f, height})
        for (float x : {-width / 2, width / 2})
            for (float y : {-depth / 2, depth / 2}) {
                ForestVertex v;
                v.x = x;
                v.y = y;
                v.z = z;
                m.vertices.push_back(v);
            }
    m.indices = {0, 1, 4, 1, 5, 4};
    m.materials.resize(1);
    m.computeBounds();
    return m;
}

// Only the fields that placement needs in every test are set. Crown radius and lean keep their
// defaults, and tests that depend on them fill them in afterwards.
TarvikTreeAttribute tree(std::uint32_t id, float height, float x = 0.0f, float y = 0.0f)
{
    TarvikTreeAttribute t;
    t.tree_id = id;
    t.HMAX = height;
    t.x = x;
    t.y = y;
    return t;
}

} // namespace

TEST(ForestPlacement, ModelChoiceAndAssignments)
{
    VirtualForestScene forest;
    const DTMGrid noDtm;
    ForestPlacementOptions options;
    forest.placeTrees({tree(1, 10.0f)}, noDtm, false, options);
    EXPECT_TRUE(forest.placements.empty()) << "no model, no placement";

    forest.addModel(boxModel(1, 1, 1));
    forest.addModel(boxModel(1, 1, 2));
    // Zero, negative and NaN heights are all left out. A NaN fails every ordered comparison, so a
    // filter written as "height <= 0" alone would let tree 5 through.
    forest.placeTrees({tree(1, 10.0f), tree(2, 10.0f), tree(3, 0.0f), tree(4, -2.0f), tree(5, NAN)}, noDtm, false,
                      options);
    ASSERT_EQ(forest.placements.size(), 2u) << "trees without height are left out";
    EXPECT_EQ(forest.placements[0].treeId, 1);
    EXPECT_EQ(forest.placements[0].modelIndex, 1u) << "(20260802 + 1) is odd";
    // 20260802 + 2 is even, so the automatic choice between two models gives the first.
    EXPECT_EQ(forest.placements[1].modelIndex, 0u);

    forest.addModel(boxModel(1, 1, 3));
    // The assignment is by tree id and counts models from zero. 5 lies outside 0 to 2 and is
    // ignored, while 2 for the second tree is the last valid index.
    options.treeModels.insert(1, 5); // beyond the three models: automatic
    options.treeModels.insert(2, 2);
    forest.placeTrees({tree(1, 10.0f), tree(2, 10.0f)}, noDtm, false, options);
    ASSERT_EQ(forest.placements.size(), 2u);
    // The sum 20260803 is divisible by three, so this tree gets model 0; adding a model changes
    // the automatic choice of trees already placed.
    EXPECT_EQ(forest.placements[0].modelIndex, (20260802u + 1u) % 3u);
    EXPECT_EQ(forest.placements[1].modelIndex, 2u);

    // The sum wraps in 32 bits.
    options.treeModels.clear();
    options.seed = 0xffffffffu;
    forest.placeTrees({tree(2, 10.0f)}, noDtm, false, options);
    // 0xffffffff + 2 wraps to 1, and 1 % 3 is 1. A sum kept in 64 bits would give 2, so widening
    // the type would change the models of an existing forest.
    EXPECT_EQ(forest.placements.at(0).modelIndex, 1u % 3u);
}

TEST(ForestPlacement, ScaleFromHeightAndCrown)
{
    VirtualForestScene forest;
    forest.addModel(boxModel(2.0f, 1.0f, 1.0f));
    const DTMGrid noDtm;
    TarvikTreeAttribute t = tree(1, 20.0f);
    // A crown radius of 3 is a crown 6 wide. Over the model's width of 2 this gives the factor 3
    // that the fitted cases start from.
    t.CRAD = 3.0f;

    // One row of options with the expected result. In the fifth row the height factor is 20 x 2 =
    // 40 and the width factor 3 x 2 x 1.5 = 9, so the multiplier acts on both but the crown factor
    // on the width alone.
    struct Case {
        bool scaleToHeight;
        bool fitCrown;
        float multiplier;
        float crownFactor;
        float scaleZ;
        float scaleXY;
    };
    const Case cases[] = {
        {true, false, 1.0f, 1.0f, 20.0f, 20.0f},
        {true, false, 0.5f, 1.0f, 10.0f, 10.0f},
        {false, false, 0.5f, 1.0f, 0.5f, 0.5f},
        {true, true, 1.0f, 1.0f, 20.0f, 3.0f},
        {true, true, 2.0f, 1.5f, 40.0f, 9.0f},
        {false, true, 1.0f, 1.0f, 1.0f, 3.0f},
    };
    for (const Case& c : cases) {
        ForestPlacementOptions options;
        options.scaleToTreeHeight = c.scaleToHeight;
        options.fitCrownWidth = c.fitCrown;
        options.scaleMultiplier = c.multiplier;
        options.crownWidthFactor = c.crownFactor;
        forest.placeTrees({t}, noDtm, false, options);
        ASSERT_EQ(forest.placements.size(), 1u);
        EXPECT_FLOAT_EQ(forest.placements[0].scaleZ, c.scaleZ);
        EXPECT_FLOAT_EQ(forest.placements[0].scaleX, c.scaleXY);
        EXPECT_FLOAT_EQ(forest.placements[0].scaleY, c.scaleXY);
    }

    // A model narrower than 1 mm keeps the height factor for its width.
    VirtualForestScene thin;
    thin.addModel(boxModel(0.0005f, 0.0005f, 2.0f));
    ForestPlacementOptions options;
    options.fitCrownWidth = true;
    thin.placeTrees({t}, noDtm, false, options);
    // The height factor is 20 / 2 = 10. Fitting the crown to a width of 0.0005 would instead give
    // 6 / 0.0005 = 12,000.
    EXPECT_FLOAT_EQ(thin.placements.at(0).scaleX, 10.0f);
}

TEST(ForestPlacement, GroundSourcesAndOffset)
{
    VirtualForestScene forest;
    forest.addModel(boxModel(1, 1, 1));
    DTMGrid dtm;
    dtm.cols = dtm.rows = 4;
    dtm.cell_size = 1.0f;
    // Every cell holds the same height, so the results do not depend on how the grid is
    // interpolated.
    dtm.values.assign(16, 100.0f);
    dtm.valid.assign(16, 1);
    dtm.update_range();
    // The first tree stands inside the 4 x 4 grid; the second, at (50, 50), is far outside it and
    // shows the last fallback, ground level 0.
    const std::vector<TarvikTreeAttribute> trees{tree(1, 10.0f, 1.5f, 1.5f), tree(2, 10.0f, 50.0f, 50.0f)};

    ForestPlacementOptions options;
    options.verticalOffset = -0.5f;
    forest.placeTrees(trees, dtm, false, options);
    ASSERT_EQ(forest.placements.size(), 2u);
    EXPECT_FLOAT_EQ(forest.placements[0].z, 99.5f) << "the DTM under the tree";

    // The ground query wins; a refusal or a value that is not finite falls back to the DTM.
    options.groundElevation = [](double x, double) {
        if (x < 10.0)
            return std::make_pair(true, 40.0);
        return std::make_pair(true, std::numeric_limits<double>::quiet_NaN());
    };
    forest.placeTrees(trees, dtm, false, options);
    // The query answers 40 for the first tree, and the offset of -0.5 is added after the ground
    // height has been chosen.
    EXPECT_FLOAT_EQ(forest.placements[0].z, 39.5f);
    EXPECT_FLOAT_EQ(forest.placements[1].z, -0.5f) << "outside the DTM: ground 0";
    // The flag decides here: 40 is a perfectly usable number, but with false in front it must be
    // ignored and the DTM height of 100 used.
    options.groundElevation = [](double, double) { return std::make_pair(false, 40.0); };
    forest.placeTrees(trees, dtm, false, options);
    EXPECT_FLOAT_EQ(forest.placements[0].z, 99.5f);

    // A height-normalised cloud, or ground placement off: the offset alone.
    forest.placeTrees(trees, dtm, true, options);
    // Heights in a normalised cloud already count from the ground, so adding the terrain's 100
    // would lift the trees by that much.
    EXPECT_FLOAT_EQ(forest.placements[0].z, -0.5f);
    options.placeOnGround = false;
    forest.placeTrees(trees, dtm, false, options);
    EXPECT_FLOAT_EQ(forest.placements[0].z, -0.5f);
}

TEST(ForestPlacement, YawAndLean)
{
    EXPECT_EQ(tarvikForestYawHash(0), 0.0f);
    EXPECT_NEAR(tarvikForestYawHash(1), 0.5373649917, 1e-7);

    VirtualForestScene forest;
    forest.addModel(boxModel(1, 1, 1));
    const DTMGrid noDtm;
    TarvikTreeAttribute north = tree(5, 10.0f);
    north.lean_deg = 10.0f;
    north.lean_azimuth_deg = 0.0f;
    TarvikTreeAttribute east = tree(6, 10.0f);
    east.lean_deg = 10.0f;
    east.lean_azimuth_deg = 90.0f;
    ForestPlacementOptions options;
    forest.placeTrees({north, east}, noDtm, false, options);
    ASSERT_EQ(forest.placements.size(), 2u);
    // The angle depends only on the seed and the tree id, combined by exclusive or, while the
    // model choice adds the two.
    EXPECT_FLOAT_EQ(forest.placements[0].yaw, tarvikForestYawHash(20260802u ^ 5u) * 360.0f);
    // The line above calls the same hash on both sides and would follow a change to it. The
    // written number, about 31.85 degrees, pins the hash itself so that existing forests keep
    // their look.
    EXPECT_NEAR(forest.placements[0].yaw, 0.0884807759 * 360.0, 1e-4);
    EXPECT_FLOAT_EQ(forest.placements[0].pitch, 10.0f);
    EXPECT_NEAR(forest.placements[0].roll, 0.0f, 1e-6f);
    EXPECT_NEAR(forest.placements[1].pitch, 0.0f, 1e-5f);
    // A lean towards azimuth 0 is all pitch and one towards 90 is all roll, with a negative sign.
    // Losing the sign would tilt the tree the opposite way.
    EXPECT_NEAR(forest.placements[1].roll, -10.0f, 1e-5f);

    // This must be a copy, because the next call replaces the contents of forest.placements.
    const std::vector<ForestPlacement> first = forest.placements;
    forest.placeTrees({north, east}, noDtm, false, options);
    EXPECT_EQ(forest.placements[1].yaw, first[1].yaw) << "the same seed and tree give the same angle";

    options.randomYaw = false;
    options.applyLean = false;
    forest.placeTrees({north}, noDtm, false, options);
    EXPECT_EQ(forest.placements[0].yaw, 0.0f);
    EXPECT_EQ(forest.placements[0].pitch, 0.0f);
    EXPECT_EQ(forest.placements[0].roll, 0.0f);
}

TEST(ForestScene, RotateModel)
{
    VirtualForestScene forest;
    QString error;
    EXPECT_FALSE(forest.rotateModel(0, 90, 0, 0, error));
    EXPECT_EQ(error, QStringLiteral("No tree model selected"));

    // An asset without any content is accepted by addModel and keeps its place in the list, so
    // rotateModel has to check validity as well as the index.
    forest.addModel(ForestModelAsset{});
    EXPECT_FALSE(forest.rotateModel(0, 90, 0, 0, error));
    EXPECT_EQ(error, QStringLiteral("Selected tree model is invalid"));

    ForestModelAsset trunk = tube(16, 4, 0.5f, 8.0f);
    trunk.orientZUp();
    const std::uint64_t index = forest.addModel(trunk);
    // The trunk is the last model, so index + 1 is the first number past the end.
    EXPECT_FALSE(forest.rotateModel(index + 1, 90, 0, 0, error));
    EXPECT_EQ(error, QStringLiteral("No tree model selected"));
    EXPECT_EQ(forest.models[index].revision, 2u) << "a refused rotation changes nothing";

    // A reduced mesh of the old orientation is dropped for the next frame.
    ForestModelAsset& m = forest.models[index];
    // A copy of the full mesh plays the part of a finished reduction, which is enough to see
    // whether the rotation discards it. m refers to the stored model, so the checks below see what
    // rotateModel did.
    m.reducedVertices = m.vertices;
    m.reducedIndices = m.indices;
    m.reductionDone = true;
    ASSERT_TRUE(forest.rotateModel(index, 90, 0, 0, error)) << error.toStdString();
    EXPECT_EQ(m.revision, 3u);
    EXPECT_NEAR(m.boundsMax[1] - m.boundsMin[1], 8.0f, 1e-4f) << "the trunk now lies along Y";
    // Lying down, the trunk would reach 0.5 below its axis; the rotation also sets the model back
    // on z = 0.
    EXPECT_NEAR(m.boundsMin[2], 0.0f, 1e-6f);
    EXPECT_FALSE(m.reductionDone);
    EXPECT_TRUE(m.reducedVertices.empty());

    // A model whose full mesh was released cannot be turned.
    m.fullMeshReleased = true;
    // This imitates the state after a heavy model was reduced, with the flag set and the full mesh
    // gone. There are no original vertices left to turn.
    m.vertices.clear();
    m.indices.clear();
    EXPECT_FALSE(forest.rotateModel(index, 0, 0, 45, error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("The full mesh of this model was released")));
    EXPECT_EQ(m.revision, 3u);
}

// --- Mesh reduction ---------------------------------------------------------------------------------

TEST(ForestMeshReduction, SmallModelsKeepOnlyTheirFullMesh)
{
    VirtualForestScene forest;
    forest.addModel(tube(50, 60, 1.0f, 10.0f)); // 6,000 triangles
    forest.addModel(boxModel(1, 1, 1));          // 2 triangles
    // This tube has 20,000 triangles, over three times as many as the first, but it is marked
    // invalid and must pass through untouched.
    ForestModelAsset invalid = tube(100, 100, 1.0f, 10.0f);
    invalid.valid = false;
    forest.addModel(invalid);
    tarvikReduceMesh(forest);
    for (const ForestModelAsset& m : forest.models) {
        // The flag says that a model has been dealt with, not that a smaller mesh exists;
        // hasReducedMesh() answers that question.
        EXPECT_TRUE(m.reductionDone);
        EXPECT_TRUE(m.reducedVertices.empty());
        EXPECT_TRUE(m.reducedIndices.empty());
        EXPECT_EQ(m.reducedRatio, 1.0f);
        EXPECT_FALSE(m.hasReducedMesh());
        EXPECT_FALSE(m.vertices.empty());
    }
}

TEST(ForestMeshReduction, FlatGridAndTwoBatches)
{
    VirtualForestScene forest;
    forest.addModel(grid(121));
    ForestModelAsset twoMaterials = grid(121);
    // The upper half drawn with a second material, and one triangle of the
    // lower half repeated there.
    const std::uint32_t half = static_cast<std::uint32_t>(twoMaterials.indices.size() / 2);
    twoMaterials.indices.insert(twoMaterials.indices.end(), twoMaterials.indices.begin(), twoMaterials.indices.begin() + 3);
    twoMaterials.materials.resize(2);
    // The split falls at 43,200 indices, a multiple of three, so no triangle is shared between the
    // batches. The second batch also takes in the repeated triangle, which must not survive in
    // both.
    twoMaterials.batches = {{0u, half, 0u}, {half, static_cast<std::uint32_t>(twoMaterials.indices.size()) - half, 1u}};
    forest.addModel(twoMaterials);
    tarvikReduceMesh(forest);

    const ForestModelAsset& a = forest.models[0];
    ASSERT_TRUE(a.hasReducedMesh());
    EXPECT_LT(a.reducedIndices.size(), a.indices.size());
    EXPECT_GE(a.reducedBatches.size(), 1u);
    expectReducedMeshConsistent(a);
    const std::size_t triangles = a.reducedIndices.size() / 3;
    // The reduction aims near a third of 28,800 triangles, 9,600, and does not hit it exactly; the
    // test allows half of that up to one and a half times.
    EXPECT_GE(triangles, 9600u / 2);
    EXPECT_LE(triangles, 9600u * 3 / 2);
    // The ratio is taken from the triangles actually kept, not from the number aimed at.
    EXPECT_FLOAT_EQ(a.reducedRatio, static_cast<float>(triangles) / 28800.0f);
    EXPECT_FALSE(a.fullMeshReleased);
    EXPECT_EQ(a.vertices.size(), 121u * 121u);

    const ForestModelAsset& b = forest.models[1];
    ASSERT_TRUE(b.hasReducedMesh());
    ASSERT_EQ(b.reducedBatches.size(), 2u);
    // Batches keep their order and their materials, so the reduced mesh can be drawn with the same
    // material list.
    EXPECT_EQ(b.reducedBatches[0].materialIndex, 0u);
    EXPECT_EQ(b.reducedBatches[1].materialIndex, 1u);
    expectReducedMeshConsistent(b);
}

TEST(ForestMeshReduction, HeavyModelReleasesItsFullMeshAndStaysOnTheGround)
{
    VirtualForestScene forest;
    // 500 around x 500 up x 2 = 500,000 triangles, off-centre like a scan.
    forest.addModel(tube(500, 500, 5.0f, 20.0f, 4.0f, -3.0f));
    // A lighter tree whose foot must stay at the level of the full mesh.
    ForestModelAsset light = tube(120, 100, 0.6f, 18.0f);
    light.orientZUp();
    // The foot level is read before the reduction so that the comparison at the end does not rest
    // on a value the reduction could have changed.
    const float lightMinZ = light.boundsMin[2];
    forest.addModel(light);
    tarvikReduceMesh(forest);

    const ForestModelAsset& heavy = forest.models[0];
    EXPECT_TRUE(heavy.fullMeshReleased);
    EXPECT_TRUE(heavy.vertices.empty());
    EXPECT_TRUE(heavy.indices.empty());
    EXPECT_TRUE(heavy.batches.empty());
    // An emptied vector may keep its memory, so size zero would not prove the release; capacity
    // zero shows that the memory was given back.
    EXPECT_EQ(heavy.vertices.capacity(), 0u);
    ASSERT_TRUE(heavy.hasReducedMesh());
    const std::size_t triangles = heavy.reducedIndices.size() / 3;
    // The limits are half and one and a half times 31,250, a sixteenth of the 500,000 triangles.
    EXPECT_GE(triangles, 15625u);
    EXPECT_LE(triangles, 46875u);
    EXPECT_FLOAT_EQ(heavy.height, 20.0f) << "bounds and height stay";
    expectReducedMeshConsistent(heavy);

    const ForestModelAsset& reduced = forest.models[1];
    ASSERT_TRUE(reduced.hasReducedMesh());
    EXPECT_FALSE(reduced.fullMeshReleased);
    float lowest = std::numeric_limits<float>::infinity();
    // The search goes through the indices, so a vertex that no triangle uses cannot supply the
    // lowest point.
    for (std::uint32_t i : reduced.reducedIndices)
        lowest = std::min(lowest, reduced.reducedVertices[i].z);
    // The comparison is exact on purpose: a foot moved even slightly would make the tree float or
    // sink when the view changes between the two meshes.
    EXPECT_EQ(lowest, lightMinZ);

    // A second call changes nothing.
    const std::vector<ForestVertex> before = reduced.reducedVertices;
    const std::vector<std::uint32_t> beforeIndices = reduced.reducedIndices;
    // The heavy model no longer has a full mesh, so a second run that started afresh would have
    // nothing to work from and could lose the reduced one.
    tarvikReduceMesh(forest);
    EXPECT_EQ(forest.models[1].reducedIndices, beforeIndices);
    ASSERT_EQ(forest.models[1].reducedVertices.size(), before.size());
    // The equal sizes asserted above keep this from reading past the shorter array. Comparing
    // bytes demands identical values, not merely close ones.
    EXPECT_EQ(std::memcmp(forest.models[1].reducedVertices.data(), before.data(), before.size() * sizeof(ForestVertex)), 0);
    EXPECT_TRUE(forest.models[0].vertices.empty());
}
