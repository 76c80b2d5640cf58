#pragma once
// A small EPT dataset made from a real cloud, or from given points: the
// points are spread over an octree of depth 2 (a tenth in the root, some in
// depth 1, the rest in depth 2), each cell written as a LAZ file of point
// format 7 by the project's own writer, with hierarchy pages (one of them a
// sub-page) and an ept.json whose srs is WKT. Served by FakeHttpServer under "/<name>/".

#include <QByteArray>
#include <QHash>
#include <QPointF>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace tarvik::test {

struct FixturePoint {
    double x = 0, y = 0, z = 0;
};

struct EptFixture {
    QString name;
    QString srsWkt;
    double bounds[6] = {};
    std::vector<FixturePoint> points;
    QHash<QByteArray, QByteArray> files; // server path -> body
    QStringList cellKeys;
    std::vector<QPointF> lonLatOutline; // the data's box in lon/lat
};

// Reads `source` (a copy outside the shared data) and builds the dataset.
bool buildEptFixture(const std::filesystem::path& source, const std::filesystem::path& work, const QString& name,
                     EptFixture& out, std::string& error);
// A dataset of ground points given in world coordinates of EPSG `epsg`,
// in the cube with the lower corner (minX, minY, minZ) and the given side.
bool buildEptFixtureFromPoints(const std::vector<FixturePoint>& points, int epsg, double minX, double minY,
                               double minZ, double side, const std::filesystem::path& work, const QString& name,
                               EptFixture& out, std::string& error);

// A dataset filled as the format's writers fill an octree: each cell keeps
// one point in each of its span x span squares and hands the others down, so
// the octree is as deep as the points are dense.
bool buildEptOctreeFixture(const std::vector<FixturePoint>& points, int epsg, double minX, double minY, double minZ,
                           double side, int span, const std::filesystem::path& work, const QString& name,
                           EptFixture& out, std::string& error);

// A LAS 1.4 file of the points (ground, point format 6) carrying EPSG
// `epsg` as WKT.
bool writeFixtureLas(const std::filesystem::path& path, const std::vector<FixturePoint>& points, int epsg,
                     std::string& error);

// One coverage-list feature and a whole list padded with far-away datasets
// to more than 1000 bytes.
QByteArray coverageFeature(const QString& name, const QString& url, qint64 count,
                           const std::vector<QPointF>& ring);
QByteArray coverageList(const QList<QByteArray>& features);

} // namespace tarvik::test

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
