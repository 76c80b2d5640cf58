/*
 * Builds small point-cloud datasets for tests and holds each file to be served in memory, keyed by
 * its server path. The dataset builders fill out.points, sort the indices of those points into
 * octree cells and end in writeEptCells, which writes, reads back and stores one LAZ file per
 * cell, then adds the hierarchy pages and ept.json. Records and out.points are parallel: an index
 * must mean the same point in both. A failing LAS reader or writer gives false with its text in
 * error, and out may then be partly filled. Other helpers write a plain LAS file and assemble
 * GeoJSON coverage lists.
 */
#include "download/ept_fixture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>

#include "pointcloud/las/las_reader.h"
#include "pointcloud/las/las_writer.h"

namespace tarvik::test {

namespace {

// Address of an octree cell: its depth, then its position along each axis, counted in cells of
// that depth. Halving x, y and z gives the parent, so 2-3-2-1 lies in 1-1-1-0. The ordering puts
// coarse cells first, and a CellMap is walked in that order.
struct CellKey {
    int d, x, y, z;
    bool operator<(const CellKey& o) const { return std::tie(d, x, y, z) < std::tie(o.d, o.x, o.y, o.z); }
    QString text() const { return QStringLiteral("%1-%2-%3-%4").arg(d).arg(x).arg(y).arg(z); }
};

using CellMap = std::map<CellKey, std::vector<std::size_t>>;

// Spreads `records` (world coordinates in out.points) over an octree of depth
// 2 in the cube from (minX, minY, minZ) with the given side, in EPSG `epsg`.
bool writeEptFixture(const std::vector<las::LasPoint>& records, double minX, double minY, double minZ, double side,
                     int epsg, const std::filesystem::path& work, const QString& name, EptFixture& out,
                     std::string& error);
// Writes the cells, the hierarchy and the ept.json of a dataset whose points
// (out.points) are already given their cells.
// pageDepth 0 gives "1-1-1-0" a page of its own; above 0 every cell of that
// depth heads a page holding the cells below it.
bool writeEptCells(const std::vector<las::LasPoint>& records, const CellMap& cells, const double bounds[6], int span,
                   int pageDepth, int epsg, const std::filesystem::path& work, const QString& name, EptFixture& out,
                   std::string& error);

// Makes `count` single-return records of class 2, setting both the extended fields and their older
// counterparts. Positions and times stay unset here, because writeEptCells fills them in from
// out.points and the index.
std::vector<las::LasPoint> groundRecords(std::size_t count)
{
    std::vector<las::LasPoint> records(count);
    for (las::LasPoint& p : records) {
        p.extended_point_type = 1;
        p.extended_classification = 2;
        p.extended_return_number = 1;
        p.extended_number_of_returns = 1;
        p.return_number = 1;
        p.number_of_returns = 1;
        p.classification = 2;
    }
    return records;
}

} // namespace

// The cube is placed by the header's minimum rounded down to a multiple of 100: a min_x of 437260
// puts the corner at 437200 and the far side at 437400. In z it runs from -20 to 180. The source
// has to be in EPSG 26912, since that code is passed on as a constant and not read from the file.
bool buildEptFixture(const std::filesystem::path& source, const std::filesystem::path& work, const QString& name,
                     EptFixture& out, std::string& error)
{
    las::LasReader reader;
    if (!reader.open_reader(source)) {
        error = reader.get_error();
        return false;
    }
    const las::LasHeader in = reader.header();
    std::vector<las::LasPoint> records;
    for (std::uint64_t i = 0; i < reader.point_count(); ++i) {
        if (!reader.read_point()) {
            error = reader.get_error();
            return false;
        }
        // The raw record and its world position are appended together, which keeps the two lists
        // parallel. The indices match only if out.points was empty on entry.
        records.push_back(reader.point());
        out.points.push_back({reader.point().x * in.scale_x + in.offset_x, reader.point().y * in.scale_y + in.offset_y,
                              reader.point().z * in.scale_z + in.offset_z});
    }
    // A cube of 200 units holding the plot.
    return writeEptFixture(records, std::floor(in.min_x / 100.0) * 100.0, std::floor(in.min_y / 100.0) * 100.0, -20.0,
                           200.0, 26912, work, name, out, error);
}

bool buildEptFixtureFromPoints(const std::vector<FixturePoint>& points, int epsg, double minX, double minY,
                               double minZ, double side, const std::filesystem::path& work, const QString& name,
                               EptFixture& out, std::string& error)
{
    // Has to come before the call below, which takes the positions from out.points; the ground
    // records carry none.
    out.points = points;
    return writeEptFixture(groundRecords(points.size()), minX, minY, minZ, side, epsg, work, name, out, error);
}

// The result depends on the order of the points: the first one to reach a square keeps it, and
// later ones go deeper. With side 64 and span 4, points at x offsets 3, 5 and 6 (same y and z,
// near the corner) all fall in the root's first 16-unit square. The first stays in the root, the
// second takes an 8-unit square of 1-0-0-0, and the third finds that taken too and ends in
// 2-0-0-0.
bool buildEptOctreeFixture(const std::vector<FixturePoint>& points, int epsg, double minX, double minY, double minZ,
                           double side, int span, const std::filesystem::path& work, const QString& name,
                           EptFixture& out, std::string& error)
{
    out.points = points;
    // Each cell keeps one point in each of its span x span squares; a point
    // whose square is taken goes down to the cell's child.
    std::unordered_set<std::uint64_t> taken;
    CellMap cells;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const FixturePoint& p = points[i];
        for (int depth = 0; depth <= 20; ++depth) {
            const double cellSide = side / static_cast<double>(1 << depth);
            const double slotSide = cellSide / span;
            // gx and gy count squares across the whole cube, not within a cell, so they already
            // tell which cell the square belongs to. Height is counted in whole cells, because a
            // square covers the full height of its cell.
            const auto gx = static_cast<std::uint64_t>((p.x - minX) / slotSide);
            const auto gy = static_cast<std::uint64_t>((p.y - minY) / slotSide);
            const auto cz = static_cast<std::uint64_t>((p.z - minZ) / cellSide);
            // Packs the square into one number: depth from bit 59, gx in the 21 bits from 38, gy
            // in the 21 bits from 17 and cz in the low 17. Slots are distinct as long as each
            // value fits its field; for gx and gy with span 128 that holds down to depth 14.
            const std::uint64_t slot = (static_cast<std::uint64_t>(depth) << 59) | (gx << 38) | (gy << 17) | cz;
            // Depth 20 accepts a point without looking at the squares, so every point finds a
            // cell. Of many identical points, the first twenty settle at depths 0 to 19 and the
            // rest share one cell at depth 20.
            if (depth < 20 && !taken.insert(slot).second)
                continue;
            cells[{depth, static_cast<int>((p.x - minX) / cellSide), static_cast<int>((p.y - minY) / cellSide),
                   static_cast<int>(cz)}]
                .push_back(i);
            break;
        }
    }
    const double b[6] = {minX, minY, minZ, minX + side, minY + side, minZ + side};
    // The 8 is the page depth: cells of depth 8 and below go into pages of their own, shallower
    // ones into the root page.
    return writeEptCells(groundRecords(points.size()), cells, b, span, 8, epsg, work, name, out, error);
}

namespace {

bool writeEptFixture(const std::vector<las::LasPoint>& records, double minX, double minY, double minZ, double side,
                     int epsg, const std::filesystem::path& work, const QString& name, EptFixture& out,
                     std::string& error)
{
    CellMap cells;
    for (std::size_t i = 0; i < out.points.size(); ++i) {
        // Depth follows from the index alone: of indices 0 to 9, 0 goes to the root, 1 to 3 to
        // depth 1 and 4 to 9 to depth 2. The same input order therefore gives the same cells.
        const int depth = (i % 10 == 0) ? 0 : (i % 10 <= 3 ? 1 : 2);
        const double cellSide = side / (1 << depth);
        const FixturePoint& p = out.points[i];
        // The cast drops the fraction: with side 200 at depth 2 a cell is 50 wide, and a point 130
        // from minX gets x = 2. Points must lie inside the cube, below its upper faces, as one
        // exactly on such a face would get an index one past the last cell.
        cells[{depth, static_cast<int>((p.x - minX) / cellSide), static_cast<int>((p.y - minY) / cellSide),
               static_cast<int>((p.z - minZ) / cellSide)}]
            .push_back(i);
    }
    const double b[6] = {minX, minY, minZ, minX + side, minY + side, minZ + side};
    // The 128 only ends up as the span in ept.json; the split above does not use it. Page depth 0
    // selects the single sub-page under 1-1-1-0.
    return writeEptCells(records, cells, b, 128, 0, epsg, work, name, out, error);
}

bool writeEptCells(const std::vector<las::LasPoint>& records, const CellMap& cells, const double b[6], int span,
                   int pageDepth, int epsg, const std::filesystem::path& work, const QString& name, EptFixture& out,
                   std::string& error)
{
    out.name = name;
    const double minX = b[0], minY = b[1];
    std::copy(b, b + 6, out.bounds);
    OGRSpatialReference srs;
    srs.importFromEPSG(epsg);
    char* wkt = nullptr;
    // exportToWkt allocates the text, so it is copied into out.srsWkt before CPLFree releases it.
    srs.exportToWkt(&wkt);
    out.srsWkt = QString::fromUtf8(wkt);
    CPLFree(wkt);

    // "1-1-1-0" gets a page of its own holding the cells below it.
    const CellKey subPage{1, 1, 1, 0};
    QJsonObject rootPage, subPageJson;
    std::map<CellKey, QJsonObject> pages;
    // The root cell is listed with 0 points up front, so the page has its top entry even when no
    // point landed there. A root cell with points overwrites this with its count.
    rootPage.insert(QStringLiteral("0-0-0-0"), 0);
    for (const auto& [key, indices] : cells) {
        las::LasHeader header;
        header.version_major = 1;
        header.version_minor = 4;
        header.point_data_format = 7;
        // Point format 7 takes 36 bytes: the 30 of format 6 plus 6 for colour. Records copied from
        // a source file may carry extra bytes, which are cleared below to fit this length.
        header.point_data_record_length = 36;
        header.global_encoding = 1 | 16;
        header.offset_x = minX;
        header.offset_y = minY;
        header.offset_z = 0.0;
        las::LasWriter writer;
        const std::filesystem::path file = work / (key.text().toStdString() + ".laz");
        if (!writer.set_header(header) || !writer.open_writer(file, true)) {
            error = writer.get_error();
            return false;
        }
        for (std::size_t i : indices) {
            las::LasPoint p = records[i];
            p.extra_bytes.clear();
            // Coordinates are stored as hundredths from the header's offset: with minX 500000, x =
            // 500123.456 becomes 12346 and reads back as 500123.46. The header's scale is not set
            // here, so its default has to agree with the 0.01. The z offset is 0, hence no
            // subtraction there.
            p.x = static_cast<std::int32_t>(std::llround((out.points[i].x - minX) / 0.01));
            p.y = static_cast<std::int32_t>(std::llround((out.points[i].y - minY) / 0.01));
            p.z = static_cast<std::int32_t>(std::llround(out.points[i].z / 0.01));
            // The time carries the point's index in out.points, so a point read from a cell can be
            // matched with its original.
            p.gps_time = static_cast<double>(i);
            writer.set_point(p);
            if (!writer.write_point()) {
                error = writer.get_error();
                return false;
            }
        }
        // The writer is closed before the file is read back, so that the stored body is the
        // finished file.
        if (!writer.close_writer()) {
            error = writer.get_error();
            return false;
        }
        QFile f(QString::fromStdString(file.string()));
        f.open(QIODevice::ReadOnly);
        out.files.insert(("/" + name + "/ept-data/" + key.text() + ".laz").toUtf8(), f.readAll());
        out.cellKeys << key.text();
        const qint64 count = static_cast<qint64>(indices.size());
        if (pageDepth > 0) {
            if (key.d < pageDepth) {
                rootPage.insert(key.text(), count);
            } else {
                const int up = key.d - pageDepth;
                // Shifting by the difference in depth finds the ancestor that heads the page: with
                // pageDepth 8, cell 10-517-300-4 is shifted by 2 and belongs to 8-129-75-1. A cell
                // at pageDepth itself is shifted by 0 and heads its own page.
                const CellKey head{pageDepth, key.x >> up, key.y >> up, key.z >> up};
                pages[head].insert(key.text(), count);
                // In a hierarchy page, -1 means that the entry continues in a page named after
                // that cell. The real count of the head, if it has points, stands in its own page.
                rootPage.insert(head.text(), -1);
            }
            continue;
        }
        const int up = key.d - 1;
        // The depth test has to come first: for the root cell `up` is -1, and shifting by a
        // negative amount is undefined.
        if (key.d >= 2 && (key.x >> up) == subPage.x && (key.y >> up) == subPage.y && (key.z >> up) == subPage.z)
            subPageJson.insert(key.text(), count);
        else if (key.d == 1 && key.x == subPage.x && key.y == subPage.y && key.z == subPage.z) {
            // The head is listed twice: with its count in its own page and with -1 in the root
            // page, which sends a reader there.
            subPageJson.insert(key.text(), count);
            rootPage.insert(key.text(), -1);
        } else
            rootPage.insert(key.text(), count);
    }
    // Covers a sub-page that has deeper cells while 1-1-1-0 itself holds no points; without this
    // entry nothing in the root page would lead to it.
    if (!subPageJson.isEmpty() && !rootPage.contains(subPage.text()))
        rootPage.insert(subPage.text(), -1);
    const QString prefix = QLatin1Char('/') + name + QStringLiteral("/ept-hierarchy/");
    out.files.insert((prefix + QStringLiteral("0-0-0-0.json")).toUtf8(), QJsonDocument(rootPage).toJson());
    if (!subPageJson.isEmpty())
        out.files.insert((prefix + subPage.text() + QStringLiteral(".json")).toUtf8(),
                         QJsonDocument(subPageJson).toJson());
    // Filled only when pageDepth is above 0, whereas subPageJson is filled only when it is 0, so a
    // dataset has one kind of page or the other.
    for (const auto& [head, page] : pages)
        out.files.insert((prefix + head.text() + QStringLiteral(".json")).toUtf8(), QJsonDocument(page).toJson());
    QJsonObject ept;
    QJsonArray bounds;
    for (int i = 0; i < 6; ++i)
        bounds.append(b[i]);
    ept.insert(QStringLiteral("bounds"), bounds);
    ept.insert(QStringLiteral("span"), span);
    ept.insert(QStringLiteral("dataType"), QStringLiteral("laszip"));
    ept.insert(QStringLiteral("points"), static_cast<qint64>(out.points.size()));
    ept.insert(QStringLiteral("srs"), QJsonObject{{QStringLiteral("wkt"), out.srsWkt}});
    out.files.insert(("/" + name + "/ept.json").toUtf8(), QJsonDocument(ept).toJson());

    // The plot's box in lon/lat, for the coverage list.
    OGRSpatialReference wgs;
    wgs.importFromEPSG(4326);
    // Makes x the longitude and y the latitude. By default GDAL 3 follows the axis order of the
    // authority, which for EPSG 4326 is latitude first, and the outline would come out swapped.
    wgs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformation* t = OGRCreateCoordinateTransformation(&srs, &wgs);
    double lo[2] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    // lowest() is the most negative double, so the first point replaces it; min() would be the
    // smallest positive one and fail for negative coordinates.
    double hi[2] = {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    for (const FixturePoint& p : out.points) {
        lo[0] = std::min(lo[0], p.x);
        lo[1] = std::min(lo[1], p.y);
        hi[0] = std::max(hi[0], p.x);
        hi[1] = std::max(hi[1], p.y);
    }
    // The corners run round the box in order, so they form a ring without crossings. The first is
    // not repeated at the end, because coverageFeature closes the ring itself.
    const double corners[4][2] = {{lo[0], lo[1]}, {hi[0], lo[1]}, {hi[0], hi[1]}, {lo[0], hi[1]}};
    for (const auto& c : corners) {
        double x = c[0], y = c[1];
        t->Transform(1, &x, &y);
        out.lonLatOutline.emplace_back(x, y);
    }
    OGRCoordinateTransformation::DestroyCT(t);
    return true;
}

} // namespace

bool writeFixtureLas(const std::filesystem::path& path, const std::vector<FixturePoint>& points, int epsg,
                     std::string& error)
{
    // The offsets below are taken from the first point, so there has to be one.
    if (points.empty()) {
        error = "no points to write";
        return false;
    }
    OGRSpatialReference srs;
    srs.importFromEPSG(epsg);
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    // The record's text ends with a null byte, which std::string would not pass on through begin()
    // and end() unless it is added as a character. If no WKT was produced, the payload is empty.
    const std::string text = wkt ? std::string(wkt) + '\0' : std::string();
    CPLFree(wkt);
    las::LasHeader header;
    header.version_major = 1;
    header.version_minor = 4;
    header.point_data_format = 6;
    header.point_data_record_length = 30;
    header.global_encoding = 16;
    // Rounds the first point down to a multiple of 1000, for example 437260.5 to 437000. Points on
    // either side of the offset work, as the stored integers are signed.
    header.offset_x = std::floor(points.front().x / 1000.0) * 1000.0;
    header.offset_y = std::floor(points.front().y / 1000.0) * 1000.0;
    las::LasWriter writer;
    // The order matters: the WKT record sits between the header and the points in a LAS file, so
    // it is added before the file is opened. The chain stops at the first failing step, and
    // get_error is then read for that step.
    if (!writer.set_header(header) ||
        !writer.add_vlr("LASF_Projection", 2112, "OGC WKT",
                        std::vector<std::uint8_t>(text.begin(), text.end())) ||
        !writer.open_writer(path, false)) {
        error = writer.get_error();
        return false;
    }
    for (const FixturePoint& q : points) {
        las::LasPoint p;
        p.extended_point_type = 1;
        p.extended_classification = 2;
        p.extended_return_number = 1;
        p.extended_number_of_returns = 1;
        p.x = static_cast<std::int32_t>(std::llround((q.x - header.offset_x) / 0.01));
        p.y = static_cast<std::int32_t>(std::llround((q.y - header.offset_y) / 0.01));
        p.z = static_cast<std::int32_t>(std::llround(q.z / 0.01));
        writer.set_point(p);
        if (!writer.write_point()) {
            error = writer.get_error();
            return false;
        }
    }
    if (!writer.close_writer()) {
        error = writer.get_error();
        return false;
    }
    return true;
}

// Takes the ring open, as lonLatOutline holds it, and repeats the first position at the end, since
// GeoJSON wants polygon rings closed. An empty ring adds no positions.
QByteArray coverageFeature(const QString& name, const QString& url, qint64 count, const std::vector<QPointF>& ring)
{
    QJsonArray positions;
    for (const QPointF& p : ring)
        positions.append(QJsonArray{p.x(), p.y()});
    if (!ring.empty())
        positions.append(QJsonArray{ring.front().x(), ring.front().y()});
    QJsonObject feature{
        {QStringLiteral("type"), QStringLiteral("Feature")},
        {QStringLiteral("properties"),
         QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("url"), url}, {QStringLiteral("count"), count}}},
        {QStringLiteral("geometry"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("Polygon")},
                     {QStringLiteral("coordinates"), QJsonArray{positions}}}}};
    return QJsonDocument(feature).toJson(QJsonDocument::Compact);
}

QByteArray coverageList(const QList<QByteArray>& features)
{
    // The caller's features come first and keep their order; the padding follows them.
    QList<QByteArray> all = features;
    // Datasets far away (Alaska) make the list long enough to count as one.
    for (int i = 0; i < 6; ++i) {
        // Each padding box starts one degree further east and is half a degree wide, so they do
        // not overlap: i = 2 covers -148 to -147.5, from latitude 60 to 60.5. A test area that
        // reaches into this region would match them as well.
        const double x = -150.0 + i;
        all << coverageFeature(QStringLiteral("Far_Away_%1_2010").arg(i), QStringLiteral("https://far.example.test/%1/ept.json").arg(i),
                               1000, {QPointF(x, 60), QPointF(x + 0.5, 60), QPointF(x + 0.5, 60.5), QPointF(x, 60.5)});
    }
    // The features are joined as raw text, not parsed, so each has to be one complete JSON object,
    // as coverageFeature returns it.
    return "{\"type\":\"FeatureCollection\",\"features\":[" + all.join(',') + "]}";
}

} // namespace tarvik::test
