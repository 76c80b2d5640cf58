// The pure helpers of the 3DEP download: texts, names, key extents, depths,
// CRS choice, rings, areas and cover grids.

#include <QJsonDocument>
#include <QJsonParseError>

#include <gtest/gtest.h>

#include "download/ept_download.h"
#include "download/ept_index.h"
#include "download/usgs3dep_datasets.h"
#include "download/usgs3dep_records.h"
#include "download/usgs3dep_web.h"

namespace tarvik {
namespace {

TEST(Usgs3depTexts, DurationElapsedAndStatus)
{
    // Seconds are rounded before they are split: 59.6 becomes 60 and so "1 min 0 s", never "60 s".
    // From hours on the seconds are dropped, as 7325 s is 2 h 2 min 5 s. Negative values count as
    // zero.
    const struct {
        double seconds;
        const char* text;
    } durations[] = {{59.6, "1 min 0 s"}, {3599.4, "59 min 59 s"}, {7325, "2 h 2 min"}, {-5, "0 s"}, {0.4, "0 s"}};
    for (const auto& c : durations)
        EXPECT_EQ(usgs3depDurationText(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
    // Half done after 30 s leaves 30 * (1 - 0.5) / 0.5 = 30 s. The next two lines show when no
    // estimate is given: at 1 percent done, or only 15 s into the run.
    EXPECT_EQ(usgs3depElapsedText(30, 0.5), QStringLiteral("30 s so far, about 30 s left"));
    EXPECT_EQ(usgs3depElapsedText(30, 0.01), QStringLiteral("30 s so far"));
    EXPECT_EQ(usgs3depElapsedText(15, 0.5), QStringLiteral("15 s so far"));

    // A deselected tile reads "not selected" even when its status says done, so selection is
    // judged first. A count of -1 means unknown and is left out of "done", while 1234567 points
    // are shown as 1.23 M.
    const struct {
        bool selected;
        int status;
        double progress;
        qint64 points;
        const char* text;
    } tiles[] = {{true, 2, 1.0, 1234567, "done, 1.23 M points"}, {true, 2, 1.0, -1, "done"},
                 {true, 1, 0.456, -1, "downloading 46%"},       {false, 2, 1.0, 5, "not selected"},
                 {true, 3, 0.0, -1, "failed"},                  {true, 4, 0.0, 0, "no points"},
                 {true, 0, 0.0, -1, "pending"}};
    for (const auto& c : tiles) {
        Usgs3depPlanTile tile;
        tile.selected = c.selected;
        tile.status = c.status;
        tile.progress = c.progress;
        tile.points = c.points;
        EXPECT_EQ(usgs3depStatusText(tile), QString::fromUtf8(c.text));
    }
}

TEST(Usgs3depTexts, NamesFromUrlsAndTitles)
{
    // The folder after "Projects" in the URL names the project, and the title is not needed.
    EXPECT_EQ(usgs3depProjectName(QStringLiteral("https://x.test/a/Projects/AK_Site_2019/laz/file.laz"), {}),
              QStringLiteral("AK_Site_2019"));
    EXPECT_EQ(usgs3depProjectName(QStringLiteral("https://x.test/a/Projects/P%20Q/LAS/f.las"), {}),
              QStringLiteral("P Q"));
    // Without a "Projects" folder the title decides: the word after "USGS Lidar Point Cloud" is
    // taken. A title too short for that is used whole, as the next check shows.
    EXPECT_EQ(usgs3depProjectName(QStringLiteral("https://x.test/file.laz"),
                                  QStringLiteral("USGS Lidar Point Cloud AK Site")),
              QStringLiteral("AK"));
    EXPECT_EQ(usgs3depProjectName(QStringLiteral("https://x.test/file.laz"), QStringLiteral("Short title")),
              QStringLiteral("Short title"));
    // A path ending in a slash, or no path at all, has no last segment, so the fixed name steps
    // in.
    EXPECT_EQ(usgs3depFileNameFromUrl(QStringLiteral("https://x.test/a/b/")), QStringLiteral("tile.laz"));
    EXPECT_EQ(usgs3depFileNameFromUrl(QStringLiteral("https://x.test")), QStringLiteral("tile.laz"));
    EXPECT_EQ(usgs3depFileNameFromUrl(QStringLiteral("https://x.test/a/my%20file.laz")), QStringLiteral("my file.laz"));
    // The replacement works on whole words and ignores case: "Illegal" is changed but "illegally"
    // is left alone.
    EXPECT_EQ(usgs3depFriendlyError(QStringLiteral("Illegal value; illegally set")),
              QStringLiteral("unexpected value; illegally set"));

    // Remote names never climb out of the download folder.
    const struct {
        const char* in;
        const char* out;
    } names[] = {{"../evil", ".._evil"}, {"..", "dataset"}, {".", "dataset"}, {"", "dataset"},
                 {"a/../../x", "a_.._.._x"}, {"USGS_LPC_CA_2018", "USGS_LPC_CA_2018"}, {"bad\nname.", "bad_name"}};
    // Slashes and line breaks turn into underscores and a trailing dot is dropped. Names that are
    // empty or consist only of "." or ".." would denote a folder itself or its parent, so they
    // give way to the fallback.
    for (const auto& c : names)
        EXPECT_EQ(usgs3depSafeName(QString::fromUtf8(c.in), QStringLiteral("dataset")), QString::fromUtf8(c.out)) << c.in;
    EXPECT_TRUE(usgs3depPathInside(QStringLiteral("/tmp/a"), QStringLiteral("/tmp/a/b/c.laz")));
    // The path is normalised before the comparison: "/tmp/a/../b.laz" is "/tmp/b.laz" and lies
    // outside.
    EXPECT_FALSE(usgs3depPathInside(QStringLiteral("/tmp/a"), QStringLiteral("/tmp/a/../b.laz")));
    // "/tmp/ab" begins with the same characters as "/tmp/a", so a bare prefix test would wrongly
    // accept it; the match must end at a separator.
    EXPECT_FALSE(usgs3depPathInside(QStringLiteral("/tmp/a"), QStringLiteral("/tmp/ab/c.laz")));
}

TEST(Usgs3depProducts, ParserTexts)
{
    std::vector<Usgs3depTile> items;
    int total = -1;
    QString error;
    EXPECT_FALSE(parseUsgsTnmProducts("not json", items, total, &error));
    EXPECT_EQ(error, QStringLiteral("The USGS service sent an answer that is not JSON (the file is not a valid GeoJSON "
                                    "dataset list)"));
    EXPECT_FALSE(parseUsgsTnmProducts("", items, total, &error));
    EXPECT_TRUE(error.endsWith(QStringLiteral("(the file is empty)"))) << error.toStdString();
    // Valid JSON with an "error" key is a refusal by the service, and its text ends the message.
    EXPECT_FALSE(parseUsgsTnmProducts(R"({"error":"x"})", items, total, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("The USGS service answered with an error")));
    EXPECT_TRUE(error.endsWith(QStringLiteral(": x")));

    // The first item has an empty LAZ entry under "urls", so the parser has to go on to
    // downloadLazURL. The second has no address and the third a local file one; neither may become
    // a tile.
    const QByteArray answer = R"({"total": 3, "items": [
        {"title":"A","publicationDate":"2020-01-01","format":"LAZ","sizeInBytes":1234.9,
         "urls":{"LAZ":""},"downloadLazURL":"https://x.test/Projects/P1/laz/a.laz",
         "boundingBox":{"minX":-1,"maxX":1,"minY":2,"maxY":3}},
        {"title":"B no url"},
        {"title":"C local","downloadURL":"file:///etc/passwd"}]})";
    items.clear();
    ASSERT_TRUE(parseUsgsTnmProducts(answer, items, total, &error));
    // The total is the service's own number and not the count of items kept, so it stays 3
    // although one tile is left.
    EXPECT_EQ(total, 3);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].url, QStringLiteral("https://x.test/Projects/P1/laz/a.laz"));
    EXPECT_EQ(items[0].project, QStringLiteral("P1"));
    // The fractional size 1234.9 is cut to 1234, not rounded.
    EXPECT_EQ(items[0].sizeBytes, 1234);
    EXPECT_EQ(items[0].west, -1);
    EXPECT_EQ(items[0].north, 3);
    EXPECT_FALSE(items[0].cloud);
}

TEST(EptIndex, KeysDepthsAndCrs)
{
    EptMeta meta;
    meta.bounds[0] = 0;
    meta.bounds[1] = 0;
    meta.bounds[3] = 400;
    meta.bounds[4] = 400;
    // A key reads depth-x-y-z. At depth 2 the 400 wide root splits into 400 / 4 = 100 wide cells,
    // so x = 1 covers 100 to 200 and y = 3 covers 300 to 400.
    EXPECT_EQ(eptKeyBounds(meta, QStringLiteral("2-1-3-0")), (std::array<double, 4>{100, 300, 200, 400}));
    // Keys with too few or too many parts, a negative depth or non-digits give an all-zero box.
    for (const char* bad : {"2-1-3", "1-../../x-0-0", "1-0-0-0-0", "-1-0-0-0", "a-b-c-d"})
        EXPECT_EQ(eptKeyBounds(meta, QString::fromUtf8(bad)), (std::array<double, 4>{0, 0, 0, 0})) << bad;

    EptMeta big;
    big.bounds[3] = 1024000;
    big.span = 128;
    big.srs = QStringLiteral("EPSG:26910");
    // The root spacing is 1024000 / 128 = 8000 m and halves with each depth: 8000 / 4096 is 1.95 m
    // at depth 12 and 8000 / 8192 is 0.98 m at depth 13, the first to reach 1 m.
    EXPECT_EQ(big.depthForSpacing(1.0, 45.0), 13);
    // No spacing can reach zero by halving, so 64 is the ceiling that ends the search.
    EXPECT_EQ(big.depthForSpacing(0.0, 45.0), 64);

    // Without a project CRS the UTM zone comes from the box: its centre at -122.4 gives floor(57.6
    // / 6) + 1 = 10, and north of the equator that is EPSG:32610.
    EXPECT_EQ(usgs3depOutputCrs({}, {-122.5, 37.7, -122.3, 37.9}), QStringLiteral("EPSG:32610"));
    // A geographic project CRS is not used for output. The centre at 151.2 gives floor(331.2 / 6)
    // + 1 = 56, and the southern latitude selects the 327 series. A projected CRS, as in the next
    // check, is kept wherever the box lies.
    EXPECT_EQ(usgs3depOutputCrs(QStringLiteral("EPSG:4326"), {151.1, -34.0, 151.3, -33.8}), QStringLiteral("EPSG:32756"));
    EXPECT_EQ(usgs3depOutputCrs(QStringLiteral("EPSG:26912"), {0, 0, 1, 1}), QStringLiteral("EPSG:26912"));

    std::array<double, 4> box{};
    ASSERT_TRUE(lonLatBoxToCrs({-111.0, 34.0, -110.9, 34.1}, QStringLiteral("EPSG:26912"), box));
    EXPECT_GT(box[2], box[0]);
    EXPECT_FALSE(lonLatBoxToCrs({-111.0, 34.0, -110.9, 34.1}, QStringLiteral("not a crs"), box));
}

// The depth for a spacing is judged by the ground the data cover: a few deep
// cells where the points crowd do not make the whole dataset look dense.
TEST(EptIndex, ChosenDepthKeepsEveryLevelOfSparseDataWithADensePatch)
{
    EptMeta meta;
    meta.bounds[3] = 1024;
    meta.bounds[4] = 1024;
    meta.srs = QStringLiteral("EPSG:26910");
    // Uniform to depth 2 (27,300 points on 1024 m x 1024 m, 0.026 a square
    // metre), then one 128 m cell at depth 3 and one 64 m cell at depth 4.
    EptCellList all{{QStringLiteral("0-0-0-0"), 100}};
    for (int x = 0; x < 2; ++x)
        for (int y = 0; y < 2; ++y)
            all.emplace_back(QStringLiteral("1-%1-%2-0").arg(x).arg(y), 400);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
            all.emplace_back(QStringLiteral("2-%1-%2-0").arg(x).arg(y), 1600);
    all.emplace_back(QStringLiteral("3-0-0-0"), 300);
    all.emplace_back(QStringLiteral("4-0-0-0"), 100);
    const std::array<double, 4> area{0, 0, 1024, 1024};
    const struct {
        double spacing;
        std::size_t cells;
        double estimate;
    } cases[] = {
        {1.0, 23, 27700.0},  // 1 a square metre: more than the data hold, so every level
        {16.0, 5, 1700.0},   // 1 in 256 square metres: down to depth 1 (0.0016 a square metre)
        {100.0, 1, 100.0},   // 1 in 10,000 square metres: the root alone
    };
    for (const auto& c : cases) {
        // eptChooseDepth trims the list it is given, so every case starts from a fresh copy.
        EptCellList cells = all;
        double estimate = 0.0;
        eptChooseDepth(meta, area, c.spacing, 45.0, cells, estimate);
        EXPECT_EQ(cells.size(), c.cells) << c.spacing;
        // The area covers the whole root, so the estimate is the plain sum of the cells kept: for
        // spacing 16 that is 100 + 4 * 400 = 1700.
        EXPECT_DOUBLE_EQ(estimate, c.estimate) << c.spacing;
    }
}

TEST(EptIndex, RingsAreasGridsAndMasks)
{
    const std::vector<QPointF> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    EXPECT_TRUE(ringContains(square, 0.5, 0.5));
    EXPECT_FALSE(ringContains(square, 1.5, 0.5));
    // Two points enclose nothing, even though the tested point lies on the line between them.
    EXPECT_FALSE(ringContains({{0, 0}, {1, 1}}, 0.5, 0.5));

    // The area is in square metres: one degree is about 111.32 km at the equator, and 111.32
    // squared is about 12392 square kilometres.
    EXPECT_NEAR(lonLatBoxArea({0, 0, 1, 1}) / 1e6, 12392.0, 1.0);
    // A degree of longitude shrinks with the cosine of the latitude, which is 0.5 at 60 degrees,
    // so the box there has half the area.
    EXPECT_NEAR(lonLatBoxArea({0, 59.5, 1, 60.5}) / lonLatBoxArea({0, -0.5, 1, 0.5}), 0.5, 0.01);
    EXPECT_NEAR(lonLatRingsArea({square}), lonLatBoxArea({0, 0, 1, 1}), 1e6);

    const std::vector<QPointF> ten{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // Cells are stored row by row from the origin: 2 marks a cell wholly inside, 1 a cell the
    // outline touches and 0 one outside. The side at 10 falls in the cell from 10 to 11, so index
    // 10 is still border and only index 11 is empty: (0,0) is 1, (5,5) is 2 and (11,11) is 0.
    const std::vector<unsigned char> grid = eptGridCover({ten}, 0, 0, 1, 12, 12);
    ASSERT_EQ(grid.size(), 144u);
    for (int row = 0; row < 12; ++row) {
        for (int col = 0; col < 12; ++col) {
            int expected = 0;
            if (row <= 10 && col <= 10)
                expected = (row == 0 || col == 0 || row == 10 || col == 10) ? 1 : 2;
            EXPECT_EQ(grid[row * 12 + col], expected) << row << "," << col;
        }
    }
    EXPECT_EQ(eptGridCover({{{0, 0}, {5, 5}}}, 0, 0, 1, 12, 12), std::vector<unsigned char>(144, 0));

    EptMask mask;
    mask.x0 = 10;
    mask.y0 = 20;
    mask.cell = 4;
    mask.nx = 2;
    mask.ny = 2;
    // The bits run row by row over x 10 to 18 and y 20 to 28, so the first and the last cell are
    // set. The point (17.9, 27.9) is 7.9 / 4, cut to 1, in both directions and finds bit 1 * 2 + 1
    // = 3.
    mask.bits = {1, 0, 0, 1};
    EXPECT_TRUE(mask.covers(11, 21));
    EXPECT_FALSE(mask.covers(15, 21));
    EXPECT_TRUE(mask.covers(17.9, 27.9));
    // (9.9 - 10) / 4 is -0.025, which a plain cast would cut to column 0, where the bit is set.
    // Points below the origin must be refused before that; the next check does the same for y.
    EXPECT_FALSE(mask.covers(9.9, 21));
    EXPECT_FALSE(mask.covers(11, 19.9));
    EXPECT_FALSE(mask.covers(18, 21)); // x = x0 + nx * cell

    // An empty list means that there is no outline to crop to, so every point passes. An empty
    // ring beside a real one, as in the next line, is passed over.
    EXPECT_TRUE(polygonsContain({}, 5, 5));
    EXPECT_TRUE(polygonsContain({{}, ten}, 5, 5));
    EXPECT_FALSE(polygonsContain({ten}, 15, 5));
}

TEST(EptWriter, ProjectionRecordIsCappedAtOneVlr)
{
    // The text is stored with a closing NUL byte, so two characters give three bytes.
    EXPECT_EQ(usgs3depWktRecordData("AB"), (std::vector<std::uint8_t>{'A', 'B', 0}));
    // The length field of a LAS variable length record has 16 bits, so 65535 bytes is the most it
    // can hold and longer text is cut to that.
    EXPECT_EQ(usgs3depWktRecordData(std::string(70000, 'x')).size(), 65535u);
}

TEST(Usgs3depDatasets, YearsRingsAndUrls)
{
    // The last plausible year in the name wins, so 2018_2020 gives 2020, while 2101 is out of
    // range and leaves 1999. Digits inside a longer run count as well: 119055 contains 1905. A
    // name without a year gives 0.
    const struct {
        const char* name;
        int year;
    } years[] = {{"USGS_LPC_CA_2018_2020", 2020}, {"Survey_3DEP", 0}, {"A_119055_B", 1905}, {"X_1999_2101", 1999}};
    for (const auto& c : years)
        EXPECT_EQ(usgs3depYearFromName(QString::fromUtf8(c.name)), c.year) << c.name;

    // Only "Two" has both a web address and a ring of at least three points. The others are
    // dropped for a ring of two points, no address and a local file address.
    const QByteArray list = R"({"features":[
      {"properties":{"name":"Two","url":"https://b.test/two/ept.json","count":10},
       "geometry":{"type":"MultiPolygon","coordinates":[[[[0,0],[5,9]]],[[[1,1],[2,1],[2,2],[1,2]]]]}},
      {"properties":{"name":"OnlyShort","url":"https://b.test/s/ept.json","count":10},
       "geometry":{"type":"Polygon","coordinates":[[[0,0],[1,1]]]}},
      {"properties":{"name":"NoUrl","count":10},
       "geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]]]}},
      {"properties":{"name":"Local","url":"file:///etc/ept.json","count":10},
       "geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]]]}}]})";
    std::vector<UsgsEptDataset> out;
    usgs3depParseDatasetList(list, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, QStringLiteral("Two"));
    EXPECT_EQ(out[0].outline.size(), 1u); // the 2-point ring widens the box only
    // East 5 and north 9 come from the two-point ring alone, since the usable ring ends at 2 in
    // both directions.
    EXPECT_EQ(out[0].east, 5);
    EXPECT_EQ(out[0].north, 9);
    EXPECT_EQ(out[0].points, 10);

    // Inside a ring (centre) meets; touching the box of a dataset alone does not.
    EXPECT_TRUE(out[0].meetsArea({1.4, 1.4, 1.6, 1.6}));
    // This area is within the dataset's box of 0 to 5 by 0 to 9, but far from its only ring; the
    // last check lies beyond the box altogether.
    EXPECT_FALSE(out[0].meetsArea({4.0, 0.0, 5.0, 0.5}));
    EXPECT_FALSE(out[0].meetsArea({6, 6, 7, 7}));
}

} // namespace
} // namespace tarvik
