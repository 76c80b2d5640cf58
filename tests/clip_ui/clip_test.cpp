// The Clip tool's pieces without its dialog: remembered point-plot shapes,
// the overlap geometry and the clip run on a copy of a real cloud.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QJsonObject>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include "pointcloud/crs_reprojection.h"
#include "pointcloud/las/las_reader.h"
#include "runtime/number_text.h"
#include "scene/scene_model.h"
#include "support/gui/modal_answerer.h"
#include "support/test_support.h"
#include "editor/flow_editor.h"
#include "flow_run/clip_dialog.h"
#include "window/main_window.h"
#include "clip_ui/clip_overlap.h"
#include "clip_ui/clip_plot_shapes.h"
#include "clip_ui/clip_run.h"
#include "flow_run/workflow_run.h"
#include "workflow/workflow_graph.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Checks the clip feature from its geometry up to a workflow node's run, mostly by comparing what
// it writes with an independent count. Boxes and polygons become MetricPolygon features, the clip
// run writes them to LAZ files, and the point count of a file is held against a brute-force
// even-odd count over the same source. The dialog tests queue their answers before they call the
// tool, because the call does not return until its dialogs are closed. The node tests drive the
// same entry point with a ClipToolCall, either editing settings through the dialog or running
// unattended from stored JSON. Tests that touch remembered plot shapes or files set up a
// ScopedHome or a TempDir first.
MetricPolygon ring(std::vector<std::pair<double, double>> vertices)
{
    MetricPolygon p;
    p.id = 1;
    p.name = "p";
    p.rings.push_back(std::move(vertices));
    return p;
}

// A feature can touch the rectangle in several independent ways, and each row leaves only some of
// them open. A test of vertices alone would miss both the enclosing square and the crossing band.
TEST(ClipOverlap, PolygonTouchesRect)
{
    const ClipRect rect{0, 0, 10, 10};
    struct Case {
        const char* what;
        MetricPolygon feature;
        bool touches;
    };
    // The enclosing square has no vertex in the rectangle and no edge that meets it, so only a
    // rectangle corner lying inside the polygon reveals the contact. The band from y 4 to 6 has no
    // vertex inside and holds no rectangle corner either; its long edges cross x = 0 and x = 10.
    // Two vertices enclose no area, so that ring is refused although both points lie inside.
    const Case cases[] = {
        {"vertex inside", ring({{5, 5}, {20, 5}, {20, 20}}), true},
        {"vertex on the edge", ring({{10, 5}, {20, 5}, {20, 20}}), true},
        {"encloses the rectangle", ring({{-5, -5}, {15, -5}, {15, 15}, {-5, 15}}), true},
        {"edges cross, no vertex inside", ring({{-5, 4}, {15, 4}, {15, 6}, {-5, 6}}), true},
        {"far away", ring({{20, 20}, {30, 20}, {30, 30}}), false},
        {"bounding boxes touch, shape does not", ring({{11, -5}, {20, 20}, {12, 20}}), false},
        {"two vertices only", ring({{5, 5}, {6, 6}}), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikPolygonTouchesRect(c.feature, rect), c.touches) << c.what;
    // The indices follow the table order: 4 is the far triangle, 2 the enclosing square and 6 the
    // ring of two vertices. A row inserted above them shifts what these two lines test. One
    // touching feature is enough for the whole list, whatever its position.
    EXPECT_TRUE(tarvikAnyPolygonTouchesRect({cases[4].feature, cases[2].feature}, rect));
    EXPECT_FALSE(tarvikAnyPolygonTouchesRect({cases[4].feature, cases[6].feature}, rect));
}

// A box is turned into a feature only if it has a positive width and height and at least touches
// the extent. Refusal has to leave the caller's list alone, because callers collect several boxes
// in one vector.
TEST(ClipOverlap, BoxToFeature)
{
    const ClipRect extent{0, 0, 100, 50};
    struct Case {
        const char* what;
        ClipRect box;
        bool accepted;
    };
    // Contact is inclusive: the box starting at x = 100 is accepted against an extent ending at
    // 100, while the one starting at 101 is refused. Zero width, as with 10 to 10, is refused even
    // though the box lies inside the extent.
    const Case cases[] = {
        {"inside", {10, 10, 20, 20}, true},
        {"shares only the east edge", {100, 10, 120, 20}, true},
        {"shares only a corner", {-10, -10, 0, 0}, true},
        {"max x equals min x", {10, 10, 10, 20}, false},
        {"min above max in y", {10, 20, 20, 10}, false},
        {"disjoint", {101, 10, 120, 20}, false},
    };
    for (const Case& c : cases) {
        // The list starts with one placeholder feature, so an accepted box has to be appended as
        // the second entry and a refused one must leave the size at 1. An empty list could not
        // show that existing entries survive.
        std::vector<MetricPolygon> features(1);
        EXPECT_EQ(tarvikClipBoxToFeature(c.box, "BBox_001", 7, extent, features), c.accepted) << c.what;
        ASSERT_EQ(features.size(), c.accepted ? 2u : 1u) << c.what;
        if (c.accepted) {
            const MetricPolygon& f = features.back();
            EXPECT_EQ(f.id, 7);
            EXPECT_EQ(f.name, "BBox_001");
            // The corners run counter-clockwise from the minimum corner, and the first one is not
            // repeated at the end. The first case gives (10,10), (20,10), (20,20), (10,20). Code
            // that walks such a ring has to close it from the last vertex back to the first by
            // itself.
            const std::vector<std::pair<double, double>> want{
                {c.box.min_x, c.box.min_y}, {c.box.max_x, c.box.min_y}, {c.box.max_x, c.box.max_y},
                {c.box.min_x, c.box.max_y}};
            ASSERT_EQ(f.rings.size(), 1u);
            EXPECT_EQ(f.rings[0], want);
        }
    }
}

// Two texts count as the same when they describe the same system, not when their characters match:
// the EPSG code equals its own WKT form. A text that is empty or cannot be read does not equal a
// real system, so the answer there is false rather than an error.
TEST(ClipOverlap, CrsTextsSame)
{
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"EPSG:32617", "EPSG:32617", true},
        {"EPSG:32617", crs_text_wkt("EPSG:32617"), true},
        {"EPSG:32617", "EPSG:4326", false},
        {"", "EPSG:4326", false},
        {"EPSG:32617", "not a crs", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikCrsTextsSame(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// Follows the stored setting and the registered shapes separately. Saving is checked through the
// JSON in the settings, loading through find_point_plot_shape. The home object is declared before
// the settings object and so is destroyed after it, as locals go in reverse order.
TEST(ClipPlotShapes, SettingRoundTrip)
{
    test::ScopedHome home;
    QSettings settings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"));
    const QString key = QStringLiteral("clip/pointPlotShapes");
    // The sync comes first so that the value read is the one in storage, including what was saved
    // through another QSettings object. A text that does not parse yields an empty object here, so
    // the size checks below would fail instead of reading stale members.
    const auto stored = [&] {
        settings.sync();
        return QJsonDocument::fromJson(settings.value(key).toByteArray()).object();
    };

    // A value that is no JSON object registers nothing; the next save
    // replaces it with a one-member object.
    const QString garbage = QStringLiteral("/data/plots/garbage.shp");
    settings.setValue(key, QByteArray("{not json"));
    settings.sync();
    loadPointPlotShapes();
    // One output variable serves all the lookups below. It is only meaningful after a lookup that
    // returned true, which is why the positive lookups are asserted before its fields are read.
    PointPlotShape found;
    EXPECT_FALSE(find_point_plot_shape("/data/plots/garbage.shp", found));

    const QString centres = QStringLiteral("/data/Plots/Centres.shp");
    // This save meets the unreadable value stored above. Exactly one member must remain
    // afterwards, so the unreadable text is dropped and does not block the save.
    savePointPlotShape(centres, PointPlotShape{false, 11.28, ""});
    QJsonObject shapes = stored();
    ASSERT_EQ(shapes.size(), 1);
    // Letter case is kept: Linux tells Centres.shp and centres.shp apart.
    const QJsonObject member = shapes.value(QStringLiteral("/data/Plots/Centres.shp")).toObject();
    // The defaults are the opposite of the expected values: a missing "square" would read as true
    // and a missing "field" as "x". Both checks therefore fail if the member was left out, not
    // only if it holds a wrong value.
    EXPECT_EQ(member.value(QStringLiteral("square")).toBool(true), false);
    EXPECT_DOUBLE_EQ(member.value(QStringLiteral("size")).toDouble(), 11.28);
    EXPECT_EQ(member.value(QStringLiteral("field")).toString(QStringLiteral("x")), QString());
    // Looks at the raw bytes rather than the parsed object, which fixes the compact form: no
    // blanks or line breaks, and the file path as the top-level key.
    EXPECT_TRUE(settings.value(key).toByteArray().startsWith("{\"/data/Plots/Centres.shp\":{"));

    // Saving the same file again keeps one member with the last shape.
    savePointPlotShape(centres, PointPlotShape{true, 20.0, ""});
    shapes = stored();
    ASSERT_EQ(shapes.size(), 1);
    EXPECT_TRUE(shapes.value(QStringLiteral("/data/Plots/Centres.shp")).toObject().value("square").toBool());

    // What another run stored is registered at start-up, a per-feature
    // size field included.
    shapes.insert(QStringLiteral("/data/plots/other.gpkg"),
                  QJsonObject{{"square", false}, {"size", 0.0}, {"field", "RADIUS"}});
    // The value is written directly, past savePointPlotShape, so nothing in memory knows of the
    // new file yet. Only the load that follows can make it findable, and it must bring back the
    // earlier file as well.
    settings.setValue(key, QJsonDocument(shapes).toJson(QJsonDocument::Compact));
    settings.sync();
    loadPointPlotShapes();
    ASSERT_TRUE(find_point_plot_shape("/data/plots/other.gpkg", found));
    EXPECT_EQ(found.field, "RADIUS");
    ASSERT_TRUE(find_point_plot_shape("/data/Plots/Centres.shp", found));
    EXPECT_TRUE(found.square);
    EXPECT_DOUBLE_EQ(found.size, 20.0);
    // The last part of the letter-case rule: the lookup with a lower-case path must fail while the
    // entry with the capitals is registered.
    EXPECT_FALSE(find_point_plot_shape("/data/plots/centres.shp", found));
    (void)garbage;
}

// The points of the source inside each shape, counted one by one with the
// even-odd rule of the clip engine: a box keeps the points on its west and
// south edges and leaves those on its east and north edges to its neighbour.
std::vector<std::uint64_t> bruteForceCounts(const fs::path& source, const std::vector<MetricPolygon>& shapes)
{
    las::LasReader reader;
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a vector.
    EXPECT_TRUE(reader.open_reader(source));
    const las::LasHeader& h = reader.header();
    std::vector<std::uint64_t> counts(shapes.size(), 0);
    while (reader.read_point()) {
        // The reader hands out the stored integers. Scale and offset from the header turn them
        // into the real coordinates in which the shapes are given.
        const double x = reader.point().x * h.scale_x + h.offset_x;
        const double y = reader.point().y * h.scale_y + h.offset_y;
        for (std::size_t s = 0; s < shapes.size(); ++s) {
            const auto& r = shapes[s].rings[0];
            bool inside = false;
            // Starting j at the last vertex supplies the closing edge, so rings without a repeated
            // first vertex work. A horizontal edge fails the first condition, which also keeps the
            // division away from a zero height. For a box from 0 to 10, a point at x = 0, y = 5 is
            // left of the edge at x = 10 only, one crossing, so it is inside. At x = 10 it is left
            // of neither edge, so it is outside.
            for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++)
                if ((y < r[i].second) != (y < r[j].second) &&
                    x < (r[j].first - r[i].first) * (y - r[i].second) / (r[j].second - r[i].second) + r[i].first)
                    inside = !inside;
            counts[s] += inside ? 1 : 0;
        }
    }
    return counts;
}

// Asks the reader for its point count and reads no points, so it is cheap enough to call
// repeatedly. The comparison with the brute-force count also shows that the count recorded for an
// output agrees with the shape it was cut with.
std::uint64_t headerCount(const fs::path& file)
{
    las::LasReader reader;
    EXPECT_TRUE(reader.open_reader(file)) << file;
    return reader.point_count();
}

// Runs the clip engine without any dialog, in the modes the tool offers: boxes or vector shapes,
// one file per shape or one merged file. It then covers the two outcomes without output, a stopped
// run and shapes that hold no points.
TEST(ClipRun, BoxesAndPlotsOnARealCloud)
{
    TARVIK_REQUIRE_SHARED_FILE(original, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path source = dir.path() / "MixedConifer.laz";
    fs::copy_file(original, source);

    // Two overlapping boxes with edges on the 1 cm grid, and a circular plot
    // of radius 11.28 m.
    std::vector<MetricPolygon> shapes;
    const ClipRect extent{481260.00, 3812921.09, 481349.99, 3813010.99};
    // The two boxes share the square from 481290 to 481300 in x and from 3812950 to 3812960 in y.
    // Points in that square belong to both boxes and make the difference between memberships and
    // merged points below.
    ASSERT_TRUE(tarvikClipBoxToFeature({481270.00, 3812930.00, 481300.00, 3812960.00}, "BBox_001", 1, extent, shapes));
    ASSERT_TRUE(tarvikClipBoxToFeature({481290.00, 3812950.00, 481320.00, 3812980.00}, "BBox_002", 2, extent, shapes));
    MetricPolygon circle;
    circle.id = 3;
    circle.name = "plot 7";
    circle.rings.emplace_back();
    // The circle becomes 72 vertices, one every 5 degrees, starting at (481321.28, 3812990). The
    // middle of each side lies about 1 cm inside the true circle, since 11.28 * (1 - cos 2.5°) is
    // roughly 0.011. The expected count uses this same polygon, so that difference cannot show up
    // as a mismatch.
    for (int i = 0; i < 72; ++i) {
        const double a = 2.0 * std::numbers::pi * i / 72.0;
        circle.rings[0].emplace_back(481310.0 + 11.28 * std::cos(a), 3812990.0 + 11.28 * std::sin(a));
    }
    const std::vector<std::uint64_t> want = bruteForceCounts(source, {shapes[0], shapes[1], circle});
    // Without points in the shapes the later comparisons could pass as 0 equal to 0. These checks
    // make sure that the test data really exercises the clip.
    ASSERT_GT(want[0], 0u);
    ASSERT_GT(want[2], 0u);
    const std::string crs = las_path_crs_text(source);
    ASSERT_FALSE(crs.empty());

    // One file per box: each holds exactly the points inside it, in the
    // source's CRS.
    const fs::path perBox = dir.path() / "per_box";
    fs::create_directories(perBox);
    // The last argument chooses one file per shape. The files are named from the prefix "bbox_"
    // and the feature's name, and they are listed in the order of the shapes, which the
    // index-based checks below rely on.
    ClipRunResult run = tarvikRunClip({source}, shapes, perBox, ClipGeometry::Boxes, true);
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.written.size(), 2u);
    EXPECT_EQ(run.written[0], perBox / "bbox_BBox_001.laz");
    EXPECT_EQ(run.written[1], perBox / "bbox_BBox_002.laz");
    EXPECT_EQ(headerCount(run.written[0]), want[0]);
    EXPECT_EQ(headerCount(run.written[1]), want[1]);
    // Memberships count pairs of point and shape. A point in the shared square adds 2 here, once
    // for each box, although it is a single point of the source.
    EXPECT_EQ(run.memberships, want[0] + want[1]);
    EXPECT_TRUE(tarvikCrsTextsSame(las_path_crs_text(run.written[0]), crs));

    // One merged file: a point of both boxes is written once, so the file
    // holds fewer points than the memberships.
    const fs::path merged = dir.path() / "merged";
    fs::create_directories(merged);
    run = tarvikRunClip({source}, shapes, merged, ClipGeometry::Boxes, false);
    ASSERT_EQ(run.error, "");
    // Comparing the whole list also guards the reads of written[0] that follow, because an empty
    // or longer list ends the test here.
    ASSERT_EQ(run.written, std::vector<fs::path>{merged / "ALL_BOUNDING_BOXES.laz"});
    EXPECT_EQ(run.memberships, want[0] + want[1]);
    // The strict comparison needs at least one source point in the square shared by both boxes. If
    // the merged file held such points twice, both numbers would be equal.
    EXPECT_LT(headerCount(run.written[0]), run.memberships);
    EXPECT_EQ(headerCount(run.written[0]), headerCount(perBox / "bbox_BBox_001.laz") +
                                               headerCount(perBox / "bbox_BBox_002.laz") -
                                               (run.memberships - headerCount(run.written[0])));

    // A vector plot: "clip_" names per shape, ALL_POLYGONS.laz merged.
    const fs::path plots = dir.path() / "plots";
    fs::create_directories(plots);
    run = tarvikRunClip({source}, {circle}, plots, ClipGeometry::Vector, true);
    ASSERT_EQ(run.error, "");
    // The name "plot 7" becomes "plot_7" in the file name, so the blank is replaced. Output names
    // are therefore not always the feature names taken literally.
    ASSERT_EQ(run.written, std::vector<fs::path>{plots / "clip_plot_7.laz"});
    EXPECT_EQ(headerCount(run.written[0]), want[2]);
    // Uses the same folder as the run before it. The result must list only the merged file of this
    // run, not the file that is already lying there.
    run = tarvikRunClip({source}, {circle}, plots, ClipGeometry::Vector, false);
    ASSERT_EQ(run.written, std::vector<fs::path>{plots / "ALL_POLYGONS.laz"});
    EXPECT_EQ(headerCount(run.written[0]), want[2]);
    EXPECT_TRUE(tarvikCrsTextsSame(las_path_crs_text(run.written[0]), crs));

    // A stop request ends the run with "Cancelled"; shapes holding no point
    // leave no file behind.
    const fs::path stopped = dir.path() / "stopped";
    fs::create_directories(stopped);
    // The callback receives progress and returns whether to go on, so returning false at its first
    // call asks for a stop. The engine reports this through the error text and does not throw.
    run = tarvikRunClip({source}, shapes, stopped, ClipGeometry::Boxes, true,
                        [](int, const std::string&) { return false; });
    EXPECT_EQ(run.error, "Cancelled");
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    std::vector<MetricPolygon> away;
    // The box is 1 mm wide and lies strictly between neighbouring positions of the 1 cm grid:
    // 481300.00 is below it and 481300.01 above it. It passes the overlap test against the extent
    // and still cannot hold a point.
    ASSERT_TRUE(tarvikClipBoxToFeature({481300.001, 3812950.001, 481300.002, 3812950.002}, "BBox_001", 1, extent, away));
    // Finding nothing is no error for the engine: the error text is empty and the memberships are
    // 0. It is the dialog that turns this into a failure, as StoppedOrEmptyClipsFail checks, so
    // callers have to look at the memberships too.
    run = tarvikRunClip({source}, away, empty, ClipGeometry::Boxes, false);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.memberships, 0u);
    EXPECT_TRUE(run.written.empty());
    EXPECT_TRUE(fs::is_empty(empty));
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

// The stream is a temporary that is destroyed at the end of the statement. The text is therefore
// flushed and the file closed before the next line of a test opens it.
void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Builds a square feature from its centre and half its side, so h = 0.001 around -81 gives x from
// -81.001 to -80.999. The first corner is written again at the end, because GeoJSON requires
// closed rings. The properties are inserted as raw JSON, so the caller passes a complete object,
// "{}" at the least. Six decimals are kept, which is ample for both the degrees and the metres
// used here.
std::string geojsonSquare(double cx, double cy, double h, const std::string& properties)
{
    const auto pt = [](double x, double y) { return "[" + format_fixed(x, 6) + "," + format_fixed(y, 6) + "]"; };
    return "{\"type\":\"Feature\",\"properties\":" + properties +
           ",\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[" + pt(cx - h, cy - h) + "," + pt(cx + h, cy - h) +
           "," + pt(cx + h, cy + h) + "," + pt(cx - h, cy + h) + "," + pt(cx - h, cy - h) + "]]}}";
}

std::string collection(const std::vector<std::string>& features)
{
    // The parentheses around the choice of the comma matter. Without them the conditional would
    // take the feature into its second branch, and each feature after the first would be reduced
    // to a bare comma.
    std::string out = "{\"type\":\"FeatureCollection\",\"features\":[";
    for (std::size_t i = 0; i < features.size(); ++i)
        out += (i ? "," : "") + features[i];
    return out + "]}";
}

// Runs the overlap check on its own, without a dialog or a clip. The status text, its style and
// the log lines are what the user gets to see, so they are compared literally, while the decision
// itself is the ok flag.
TEST(ClipOverlap, StatusOfTheCheck)
{
    test::ScopedHome home;
    test::TempDir dir;
    // A small square at 81° W 40° N, in WGS 84 (GeoJSON) and as bare
    // coordinates without a CRS (CSV), and a cloud in UTM 17N around it.
    const fs::path wgs84 = dir.path() / "plots.geojson";
    writeText(wgs84, collection({geojsonSquare(-81.0, 40.0, 0.001, "{\"PLOT_ID\":\"A7\",\"name\":\"x\"}")}));
    const fs::path bare = dir.path() / "plots.csv";
    writeText(bare, "WKT,id\n\"POLYGON((-81.001 39.999,-80.999 39.999,-80.999 40.001,-81.001 40.001,-81.001 "
                    "39.999))\",1\n");
    const fs::path bareUtm = dir.path() / "utm.csv";
    writeText(bareUtm, "WKT,id\n\"POLYGON((500000 4428000,500100 4428000,500100 4428100,500000 4428000))\",1\n");
    const fs::path points = dir.path() / "centres.geojson";
    writeText(points, collection({"{\"type\":\"Feature\",\"properties\":{},\"geometry\":{\"type\":\"Point\","
                                  "\"coordinates\":[50,25]}}"}));
    const fs::path far = dir.path() / "far.geojson";
    writeText(far, collection({geojsonSquare(10.0, 10.0, 0.001, "{}")}));

    // UTM zone 17N has its central meridian at 81° W, where the easting is 500000, and 40° N lies
    // near northing 4428000. The transformed square therefore falls inside this rectangle. The raw
    // values -81 and 40 lie far outside it, so a forgotten transform shows up as no overlap.
    const ClipRect utm{490000, 4400000, 510000, 4460000};
    const ClipRect small{0, 0, 100, 50};
    const std::string utm17 = "EPSG:32617";
    // The name used for WGS 84 comes from the library at run time, so the expected texts contain
    // whatever name it reports rather than a fixed spelling.
    const std::string wgs = crs_identify("EPSG:4326");
    // Only the start and the end of a status are compared, and the wording between them may change
    // freely. An empty end matches any status.
    struct Case {
        const char* what;
        ClipCheckInput in;
        bool ok;
        std::string statusStart;
        std::string statusEnd;
        const char* style;
        std::string log; // a line the check must log, empty for none
    };
    // Leaves the geometry at its default, which is the box mode, and passes any list rows on. When
    // rows are given they decide instead of the box: one case passes an inverted box from 500 to
    // 400 and is still accepted because of its first row.
    const auto box = [&](ClipRect b, std::vector<ClipBoxRow> rows = {}) {
        ClipCheckInput in;
        in.full_extent = small;
        in.box = b;
        in.rows = std::move(rows);
        return in;
    };
    // Geometry 1 selects the vector mode. An empty cloud CRS leaves nothing to transform to, and
    // the chosen CRS is what the check reads the polygons in when their file records none.
    const auto vector = [&](const fs::path& path, ClipRect extent, std::string cloud, std::string chosen = "") {
        ClipCheckInput in;
        in.full_extent = extent;
        in.geometry = 1;
        in.vector_path = path.string();
        in.cloud_crs = std::move(cloud);
        in.chosen_crs = std::move(chosen);
        return in;
    };
    // Same file as the case without a plot size, now with a radius of 5. The point at (50,25)
    // becomes a circle from 45 to 55 in x, well inside the small extent. The result is accepted
    // with the warning style, so ok and style have to be judged separately.
    ClipCheckInput plots = vector(points, small, "");
    plots.plot_size = 5.0;
    // The three cases without a CRS in the file differ only in how the coordinates are read. Metre
    // coordinates that are used unchanged already fit the cloud. Degrees with an unreadable choice
    // stay degrees and miss it. The same degrees read as EPSG:4326 are transformed and hit it. The
    // sizeless point vector comes before the one with a radius, so it is checked before a shape
    // has been remembered for that file.
    const Case cases[] = {
        {"box overlaps", box({90, 40, 120, 60}), true, "Overlap validated: BBox intersects the LiDAR coverage.", "",
         kClipStatusPass, ""},
        {"box inverted", box({90, 40, 80, 60}), false, "Invalid or non-overlapping BBox.", "", kClipStatusFailure, ""},
        {"rows: one of two overlaps, fields ignored",
         box({500, 500, 400, 400}, {{"", true, {1, 1, 2, 2}}, {"far", true, {200, 200, 300, 300}}}), true,
         "Overlap validated: 1 BBox(es) will be clipped.", "", kClipStatusPass, ""},
        {"rows: none overlaps", box({1, 1, 2, 2}, {{"far", true, {200, 200, 300, 300}}, {"bad", false, {}}}), false,
         "No valid BBoxes in the list overlap the extent of the ticked input file(s).", "", kClipStatusFailure, ""},
        {"no vector path", vector("", small, ""), false, "Select an existing shapefile/vector dataset.", "",
         kClipStatusFailure, ""},
        {"point vector without plot size", vector(points, small, ""), false,
         "This vector holds points (plot centres), not plots. Tick Circular plot", "", kClipStatusWarning, ""},
        {"point vector with a radius", plots, true, "Overlap validated: 1 of 1 polygon feature(s) intersect", "",
         kClipStatusWarning, ""},
        {"disjoint polygons", vector(far, utm, utm17), false,
         "No overlap: none of the 1 polygon feature(s) intersect the LiDAR coverage.", "", kClipStatusFailure, ""},
        {"declared CRS differs, only the transformed shapes touch", vector(wgs84, utm, utm17), true,
         "Overlap validated: 1 of 1", " The polygons were transformed from " + wgs + " to the point-cloud CRS " +
                                          utm17 + ".",
         kClipStatusPass,
         "Clip: the polygons are in " + wgs + " and the point cloud is in " + utm17 +
             ", so the polygons were transformed to " + utm17 + " before the overlap test."},
        {"no CRS in the file, chosen equals the cloud's", vector(bareUtm, utm, utm17, utm17), true,
         "Overlap validated: 1 of 1",
         " The polygon file records no coordinate reference system, so its coordinates are used as they are while "
         "the point cloud is in EPSG:32617. If the polygons do not line up, assign the CRS to the vector (Tools > "
         "Vector > Assign Vector CRS) or reproject it to EPSG:32617.",
         kClipStatusWarning, ""},
        {"no CRS in the file, chosen CRS unreadable", vector(bare, utm, utm17, "not a crs"), false, "No overlap",
         " The polygon file records no coordinate reference system and the transform from not a crs to the "
         "point-cloud CRS EPSG:32617 failed, so the coordinates were used as they are.",
         kClipStatusFailure, ""},
        {"no CRS in the file, read as the chosen CRS", vector(bare, utm, utm17, "EPSG:4326"), true,
         "Overlap validated: 1 of 1",
         " The polygons were transformed from EPSG:4326 to the point-cloud CRS EPSG:32617. The polygon file records "
         "no coordinate reference system, so the polygons were read as EPSG:4326 and transformed to the point-cloud "
         "CRS EPSG:32617.",
         kClipStatusWarning,
         "Clip: the polygon file has no CRS, so the polygons were read as EPSG:4326 and transformed to EPSG:32617."},
    };
    for (const Case& c : cases) {
        const ClipCheckResult r = tarvikCheckClipOverlap(c.in);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.status;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test that does not scan the rest of the text.
        EXPECT_EQ(r.status.rfind(c.statusStart, 0), 0u) << c.what << ": " << r.status;
        EXPECT_TRUE(r.status.size() >= c.statusEnd.size() &&
                    r.status.compare(r.status.size() - c.statusEnd.size(), c.statusEnd.size(), c.statusEnd) == 0)
            << c.what << ": " << r.status;
        EXPECT_EQ(r.style, c.style) << c.what;
        // The expected log text must equal one complete line. A line that merely contains it would
        // not be found.
        if (!c.log.empty())
            EXPECT_NE(std::find(r.log.begin(), r.log.end(), c.log), r.log.end()) << c.what;
        // An accepted check must hand back at least one feature, because the clip run takes its
        // shapes from this list. For a refused check the list is left open here.
        EXPECT_EQ(r.ok, !r.features.empty() && c.ok) << c.what;
    }

    // The radius given for the point vector was remembered for the file.
    PointPlotShape shape;
    ASSERT_TRUE(find_point_plot_shape(points, shape));
    EXPECT_DOUBLE_EQ(shape.size, 5.0);
    EXPECT_FALSE(shape.square);

    // The output-name field matches attribute names whatever their case.
    ClipCheckInput named = vector(wgs84, utm, utm17);
    // The file has "PLOT_ID" with A7 and "name" with x. The result A7 shows that the chosen field
    // was matched in spite of its case and won over the attribute called "name".
    named.name_field = "plot_id";
    const ClipCheckResult r = tarvikCheckClipOverlap(named);
    ASSERT_EQ(r.features.size(), 1u);
    EXPECT_EQ(r.features[0].name, "A7");

    // Ticking only a file away from the polygons while another loaded file
    // holds them says so.
    ClipCheckInput unticked = vector(bareUtm, utm, "");
    // The triangle near (500000, 4428000) lies inside the extent of all loaded files but far from
    // the ticked one, which ends at 10. The ticked extents decide the outcome, and the full extent
    // is used for the hint only.
    unticked.ticked_extents = {{0, 0, 10, 10}};
    const ClipCheckResult away = tarvikCheckClipOverlap(unticked);
    EXPECT_FALSE(away.ok);
    EXPECT_NE(away.status.find(" Note: the polygons do overlap other loaded file(s) that are not ticked"),
              std::string::npos)
        << away.status;
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

TEST(ClipDialog, NextBoxName)
{
    struct Case {
        QStringList names;
        QString next;
    };
    // The expected names fit one rule: take the larger of the row count and the highest number in
    // use, then add 1. Two rows without numbers give 3, and BBox_002 with BBox_003 gives 4, not
    // the 3 that the count alone would give. The number is padded to three digits but may grow
    // beyond them.
    const Case cases[] = {
        {{}, "BBox_001"},
        {{"BBox_001", "BBox_002"}, "BBox_003"},
        // The first of three rows removed: the next name still is new.
        {{"BBox_002", "BBox_003"}, "BBox_004"},
        {{"north", "BBox_009"}, "BBox_010"},
        {{"a", "b"}, "BBox_003"},
        {{"BBox_1234"}, "BBox_1235"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvikNextBBoxName(c.names), c.next) << c.names.join(",").toStdString();
}

// Only one window may appear, the message itself. The clip dialog must not open when there is
// nothing to clip, and the tool then reports false.
TEST(ClipDialog, RefusesWithoutSources)
{
    TarvikMainWindow window;
    test::ModalAnswerer answer;
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikShowClipTool(window));
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Clip"));
    EXPECT_EQ(answer.seen()[0].text, QStringLiteral("Open/select LAS/LAZ data before clipping."));
}

// Goes through the whole dialog as a user would: reads what it shows at opening, edits the list of
// boxes, runs the clip and reads the final message. The variables filled inside the callback are
// checked after the tool has returned.
TEST(ClipDialog, BoxesClippedFromARealCloud)
{
    TARVIK_REQUIRE_SHARED_FILE(original, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path source = dir.path() / "MixedConifer.laz";
    fs::copy_file(original, source);
    const fs::path out = dir.path() / "out";
    TarvikMainWindow window;
    window.sceneModel->source_paths = {source};
    QStringList log;
    window.logListener = [&](const QString& m) { log.append(m); };

    QString extent, statusText, statusStyle;
    QStringList rowNames;
    test::ModalAnswerer answer;
    answer
        .then([&](QWidget& w) {
            EXPECT_EQ(w.objectName(), QStringLiteral("SharedClipDialog"));
            EXPECT_EQ(w.windowTitle(), QStringLiteral("Clip"));
            for (QLabel* label : w.findChildren<QLabel*>())
                if (label->text().startsWith(QStringLiteral("LiDAR extent")))
                    extent = label->text();
            // The status is read before any field is changed, so it belongs to the box the dialog
            // proposes at opening. That box must already overlap the cloud.
            auto* status = w.findChild<QLabel*>(QStringLiteral("ClipOverlapStatus"));
            statusText = status->text();
            statusStyle = status->styleSheet();
            const auto field = [&](const char* name) { return w.findChild<QDoubleSpinBox*>(QString::fromLatin1(name)); };
            QPushButton* add = nullptr;
            QPushButton* remove = nullptr;
            for (QPushButton* b : w.findChildren<QPushButton*>()) {
                if (b->text() == QStringLiteral("Add BBox to list"))
                    add = b;
                if (b->text() == QStringLiteral("Remove selected"))
                    remove = b;
            }
            auto* table = w.findChild<QTableWidget*>(QStringLiteral("ClipBoxes"));
            // Three boxes, the first removed, one more added.
            field("ClipMinX")->setValue(481270.0);
            field("ClipMinY")->setValue(3812930.0);
            field("ClipMaxX")->setValue(481300.0);
            field("ClipMaxY")->setValue(3812960.0);
            // Three clicks with unchanged fields add three rows with the same coordinates, named
            // BBox_001 to BBox_003. Removing the first leaves two rows, and the next one still
            // becomes BBox_004, not a second BBox_003.
            add->click();
            add->click();
            add->click();
            table->selectRow(0);
            remove->click();
            field("ClipMinX")->setValue(481290.0);
            field("ClipMinY")->setValue(3812950.0);
            field("ClipMaxX")->setValue(481320.0);
            field("ClipMaxY")->setValue(3812980.0);
            add->click();
            for (int r = 0; r < table->rowCount(); ++r)
                rowNames.append(table->item(r, 0)->text());
            // Keep the first and the last box.
            table->clearSelection();
            // The selection is cleared first so that only the middle row, BBox_003, is removed.
            // BBox_002 with the first set of coordinates and BBox_004 with the second set remain.
            table->selectRow(1);
            remove->click();
            w.findChild<QCheckBox*>(QStringLiteral("ClipDisplayOutputs"))->setChecked(false);
            w.findChild<QLineEdit*>(QStringLiteral("ClipOutputDirectory"))->setText(QString::fromStdString(out.string()));
            // Pressing OK has to be the last step, because it closes the dialog and starts the
            // clip with whatever the fields hold at that moment.
            test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
        })
        .pressButton(QMessageBox::Ok);
    ASSERT_TRUE(tarvikShowClipTool(window));
    EXPECT_EQ(extent, QStringLiteral("LiDAR extent: X 481260.000 to 481349.990, Y 3812921.090 to 3813010.990  |  1 "
                                     "source file(s), 37657 points"));
    EXPECT_EQ(statusText, QStringLiteral("Overlap validated: BBox intersects the LiDAR coverage."));
    EXPECT_EQ(statusStyle, QStringLiteral("color:#45a565;font-weight:600"));
    EXPECT_EQ(rowNames, (QStringList{"BBox_002", "BBox_003", "BBox_004"}));

    std::vector<MetricPolygon> shapes;
    const ClipRect extentRect{481260.00, 3812921.09, 481349.99, 3813010.99};
    ASSERT_TRUE(tarvikClipBoxToFeature({481270.0, 3812930.0, 481300.0, 3812960.0}, "a", 1, extentRect, shapes));
    ASSERT_TRUE(tarvikClipBoxToFeature({481290.0, 3812950.0, 481320.0, 3812980.0}, "b", 2, extentRect, shapes));
    // Only the geometry matters for the count, so the names "a" and "b" need not match the rows of
    // the dialog. want[0] belongs to BBox_002 and want[1] to BBox_004.
    const std::vector<std::uint64_t> want = bruteForceCounts(source, shapes);
    EXPECT_EQ(headerCount(out / "bbox_BBox_002.laz"), want[0]);
    EXPECT_EQ(headerCount(out / "bbox_BBox_004.laz"), want[1]);
    // Counts the entries of the folder. Exactly two means that the removed rows produced no file
    // and that no intermediate file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator{}), 2);
    EXPECT_TRUE(tarvikCrsTextsSame(las_path_crs_text(out / "bbox_BBox_004.laz"), las_path_crs_text(source)));
    // The clip dialog and the closing message, nothing else. Another question in between would use
    // up the queued answer and change this count.
    ASSERT_EQ(answer.seen().size(), 2u);
    EXPECT_EQ(answer.seen()[1].text, QStringLiteral("Clip completed successfully.\n\nSelected point memberships: %1\n"
                                                    "Output files: 2\nFolder: %2")
                                         .arg(want[0] + want[1])
                                         .arg(QString::fromStdString(out.string())));
    EXPECT_TRUE(log.contains(QStringLiteral("Clip: 2 output(s) saved to ") + QString::fromStdString(out.string())));
}


TEST(ClipDialog, StoppedOrEmptyClipsFail)
{
    TARVIK_REQUIRE_SHARED_FILE(original, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path source = dir.path() / "MixedConifer.laz";
    fs::copy_file(original, source);
    struct Case {
        const char* what;
        bool stop;
        ClipRect box;
        QString status;
        QString boxStart;
    };
    // Both cases return false and show a message, but for different reasons: the first box holds
    // points and is interrupted, the second runs to its end and finds none. The status label and
    // the message text tell them apart.
    const Case cases[] = {
        {"stop pressed", true, {481270.0, 3812930.0, 481300.0, 3812960.0}, "Failed: Clip failed", "Cancelled"},
        // Between the points of the 1 cm grid.
        {"no point inside", false, {481300.001, 3812950.001, 481300.002, 3812950.002},
         "Failed: Clip completed with no selected points",
         "The geometry overlaps the LiDAR extent, but no LiDAR points were found inside the requested clip "
         "geometry."},
    };
    for (const Case& c : cases) {
        const fs::path out = dir.path() / c.what;
        TarvikMainWindow window;
        window.sceneModel->source_paths = {source};
        test::ModalAnswerer answer;
        answer
            .then([&](QWidget& w) {
                w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMinX"))->setValue(c.box.min_x);
                w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMinY"))->setValue(c.box.min_y);
                w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMaxX"))->setValue(c.box.max_x);
                w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMaxY"))->setValue(c.box.max_y);
                w.findChild<QLineEdit*>(QStringLiteral("ClipOutputDirectory"))
                    ->setText(QString::fromStdString(out.string()));
                // The flag is set while the dialog is still open, just before OK. The clip has to
                // honour a request that is already there when it begins and must not reset it on
                // the way.
                window.stopRequested.store(c.stop);
                test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
            })
            .pressButton(QMessageBox::Ok);
        EXPECT_FALSE(tarvikShowClipTool(window)) << c.what;
        ASSERT_EQ(answer.seen().size(), 2u) << c.what;
        EXPECT_TRUE(answer.seen()[1].text.startsWith(c.boxStart)) << c.what << answer.seen()[1].text.toStdString();
        EXPECT_EQ(window.statusLabel->text(), c.status) << c.what;
        // Empty outputs are never kept.
        if (!c.stop)
            EXPECT_TRUE(fs::is_empty(out)) << c.what;
    }
}


// Sets one box and the output folder, picks an input of the hidden selector
// and presses OK.
void clipOneBox(QWidget& w, const ClipRect& box, const fs::path& out, const QString& input)
{
    w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMinX"))->setValue(box.min_x);
    w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMinY"))->setValue(box.min_y);
    w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMaxX"))->setValue(box.max_x);
    w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMaxY"))->setValue(box.max_y);
    w.findChild<QCheckBox*>(QStringLiteral("ClipDisplayOutputs"))->setChecked(false);
    w.findChild<QLineEdit*>(QStringLiteral("ClipOutputDirectory"))->setText(QString::fromStdString(out.string()));
    auto* selector = w.findChild<QComboBox*>(QStringLiteral("ClipInputSource"));
    // The selector's entries carry data: the path for a file and "MEMORY" for the resident cloud.
    // An unknown value gives index -1, which clears the selection, and the check that follows
    // reports it.
    selector->setCurrentIndex(selector->findData(input));
    EXPECT_GE(selector->currentIndex(), 0) << input.toStdString();
    test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
}

// The resident cloud is clipped through a copy in the project's cache, or in
// the temporary folder without a project, and gives the file's own clip.
TEST(ClipDialog, TheInMemoryCloudIsClippedLikeItsFile)
{
    TARVIK_REQUIRE_SHARED_FILE(original, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path source = dir.path() / "MixedConifer.laz";
    fs::copy_file(original, source);
    const ClipRect box{481270.0, 3812930.0, 481300.0, 3812960.0};
    std::vector<MetricPolygon> shapes;
    ASSERT_TRUE(tarvikClipBoxToFeature(box, "a", 1, {481260.00, 3812921.09, 481349.99, 3813010.99}, shapes));
    // The expectation comes from the file, not from the cloud in memory. The copy written from
    // memory must reproduce the coordinates well enough for points on the box edges to fall on the
    // same side.
    const std::uint64_t want = bruteForceCounts(source, shapes)[0];

    for (const bool withProject : {true, false}) {
        TarvikMainWindow window;
        QtSceneModel& scene = *window.sceneModel;
        std::string error;
        // Loaded as the program loads it: shifted near the data, so that the
        // resident floats keep every digit of the file's scale.
        PointCloudLoadTransform shifted;
        // A float near 3812921 can only step by 0.25, and one near 481260 by about 0.03, which
        // would lose the centimetres. After the shift the values are near 921 and 260, where the
        // steps are far below a millimetre.
        shifted.shift_x = -481000.0;
        shifted.shift_y = -3812000.0;
        ASSERT_TRUE(scene.load(source, 100'000'000, shifted, error)) << error;
        scene.source_paths = {source};
        // The path without a project is never given to the window. It serves only to check that no
        // cache folder appears there.
        const fs::path project = dir.path() / (withProject ? "project" : "no_project");
        if (withProject)
            window.projectFolderPath = QString::fromStdString(project.string());
        const fs::path out = dir.path() / (withProject ? "out" : "out_none");
        test::ModalAnswerer answer;
        answer.then([&](QWidget& w) { clipOneBox(w, box, out, QStringLiteral("MEMORY")); })
            .pressButton(QMessageBox::Ok);
        EXPECT_TRUE(tarvikShowClipTool(window));
        ASSERT_EQ(answer.seen().size(), 2u);
        // Without a project the copy goes to the temporary folder.
        EXPECT_EQ(fs::exists(project / "Cache" / "clip_current_memory.laz"), withProject);
        EXPECT_EQ(headerCount(out / "bbox_bbox.laz"), want);
        EXPECT_TRUE(tarvikCrsTextsSame(las_path_crs_text(out / "bbox_bbox.laz"), las_path_crs_text(source)));
    }
}

// MixedConifer's extent, and a second file cut from its south-west corner
// up to (maxX, maxY) into `folder`, as another loaded file or a workflow
// product would be.
const ClipRect kMixedConiferExtent{481260.00, 3812921.09, 481349.99, 3813010.99};

// Returns an empty path on failure, which callers have to test. The lower bound 3812921.0 lies
// just under the cloud's minimum of 3812921.09, so the lowest points are included. The upper
// bounds belong to the neighbour under the even-odd rule. The target folder need not exist, as the
// tests pass one they have not created.
fs::path cutCorner(const fs::path& whole, double maxX, double maxY, const fs::path& folder)
{
    std::vector<MetricPolygon> corner;
    if (!tarvikClipBoxToFeature({481260.0, 3812921.0, maxX, maxY}, "sw", 1, kMixedConiferExtent, corner))
        return {};
    const ClipRunResult cut = tarvikRunClip({whole}, corner, folder, ClipGeometry::Boxes, true);
    return cut.error.empty() && cut.written.size() == 1 ? cut.written[0] : fs::path();
}

// A clip of the chosen file that finds no points offers the other loaded
// files; they are clipped only when the user agrees.
TEST(ClipDialog, OtherLoadedFilesAreClippedOnlyWhenTheUserAgrees)
{
    TARVIK_REQUIRE_SHARED_FILE(original, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path whole = dir.path() / "MixedConifer.laz";
    fs::copy_file(original, whole);
    // A second loaded file: the south-west corner of the first.
    const ClipRect extent = kMixedConiferExtent;
    const fs::path cornerFile = cutCorner(whole, 481290.0, 3812950.0, dir.path() / "corner");
    ASSERT_FALSE(cornerFile.empty());
    // A box in the north-east: none of the corner's points.
    const ClipRect box{481320.0, 3812980.0, 481340.0, 3813000.0};
    std::vector<MetricPolygon> shapes;
    ASSERT_TRUE(tarvikClipBoxToFeature(box, "ne", 1, extent, shapes));
    const std::uint64_t want = bruteForceCounts(whole, shapes)[0];
    ASSERT_GT(want, 0u);

    for (const bool agree : {true, false}) {
        TarvikMainWindow window;
        window.sceneModel->source_paths = {whole, cornerFile};
        QStringList log;
        window.logListener = [&](const QString& m) { log.append(m); };
        const fs::path out = dir.path() / (agree ? "yes" : "no");
        test::ModalAnswerer answer;
        // Three windows follow one another: the clip dialog, the question about the other files
        // and the closing message. The answers are used in this order, so the question has to be
        // queued between the other two.
        answer.then([&](QWidget& w) { clipOneBox(w, box, out, QString::fromStdString(cornerFile.string())); })
            .pressButton(agree ? QMessageBox::Yes : QMessageBox::No)
            .pressButton(QMessageBox::Ok);
        // Agreeing makes the clip succeed with the other file. Declining ends like any clip
        // without points: the tool returns false and the folder stays empty.
        EXPECT_EQ(tarvikShowClipTool(window), agree);
        ASSERT_EQ(answer.seen().size(), 3u);
        EXPECT_TRUE(answer.seen()[1].text.contains(QStringLiteral("Clip the other 1 loaded source file(s) instead "
                                                                  "(MixedConifer.laz)?")));
        if (agree) {
            EXPECT_EQ(headerCount(out / "bbox_bbox.laz"), want);
            EXPECT_TRUE(log.contains(QStringLiteral("Clip: the clip was taken from MixedConifer.laz because only those "
                                                    "file(s) hold points inside the polygons. Tick the file you meant "
                                                    "to clip in the Clip tool.")));
            EXPECT_TRUE(answer.seen()[2].text.startsWith(QStringLiteral("Clip completed successfully.")));
        } else {
            EXPECT_TRUE(fs::is_empty(out));
            EXPECT_EQ(window.statusLabel->text(), QStringLiteral("Failed: Clip completed with no selected points"));
        }
    }
}

// Editing a Clip node from the workflow editor: a change marks the node and
// everything after it for a new run, an OK without changes leaves their states
// (the workflow is validated either way), and with "Run with Catalog" ticked
// the node's default folder lies in the Catalog's output workspace.
TEST(ClipNode, EditFromTheWorkflowEditorInvalidatesOnlyAChange)
{
    TARVIK_REQUIRE_SHARED_FILE(original, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path source = dir.path() / "MixedConifer.laz";
    fs::copy_file(original, source);
    TarvikMainWindow window;
    window.sceneModel->source_paths = {source};
    window.projectFolderPath = QString::fromStdString((dir.path() / "project").string());
    ASSERT_NE(window.workflowEditor, nullptr);
    TarvikFlowEditor& editor = *window.workflowEditor;
    editor.newWorkflow();
    // Whatever a new workflow starts with is removed, so that the graph holds just the three nodes
    // added below and their ids are the only ones in play.
    editor.graph.clear();
    WorkflowGraph& g = editor.graph;
    const std::uint32_t input = g.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t clip = g.add_node(WorkflowTaskType::Clip, 100, 0);
    const std::uint32_t after = g.add_node(WorkflowTaskType::GroundFiltering, 200, 0);
    ASSERT_TRUE(g.connect(input, clip, "cloud"));
    ASSERT_TRUE(g.connect(clip, after));
    // Puts the three nodes into state 3, the state a node has after a successful run. It is called
    // again before each edit, so that a state of 1 found afterwards can only come from that edit.
    const auto complete = [&] {
        for (std::uint32_t id : {input, clip, after})
            g.find_node(id)->run_state = 3;
    };
    // Index 0 of the geometry selector is the box mode, the same number that is stored as
    // "geometry" in the node's settings. The button is found by its caption.
    const auto addBox = [](QWidget& w) {
        w.findChild<QComboBox*>(QStringLiteral("ClipGeometry"))->setCurrentIndex(0);
        w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMinX"))->setValue(481270.0);
        w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMinY"))->setValue(3812930.0);
        w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMaxX"))->setValue(481300.0);
        w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMaxY"))->setValue(3812960.0);
        for (QPushButton* b : w.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Add BBox to list"))
                b->click();
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    };
    const auto okUnchanged = [](QWidget& w) { test::ModalAnswerer::press(w, QDialogButtonBox::Ok); };

    test::ModalAnswerer answer;
    // A box added: the node and the node after it are to run again.
    complete();
    // The answer is queued before the edit is started, because the edit blocks until its dialog
    // closes. The same answerer serves all three edits and keeps counting the windows.
    answer.then(addBox);
    tarvikEditWorkflowClipNode(window, clip);
    // The change spreads only downstream: the input node feeds the Clip node and keeps its
    // finished state, while the filter after it is marked. The edited node is flagged as modified,
    // the one behind it as needing an update.
    EXPECT_EQ(g.find_node(input)->run_state, 3);
    EXPECT_EQ(g.find_node(clip)->run_state, 1);
    EXPECT_EQ(g.find_node(after)->run_state, 1);
    EXPECT_TRUE(g.find_node(clip)->modified);
    EXPECT_TRUE(g.find_node(after)->needs_update);
    const fs::path projectClips = dir.path() / "project" / "TarvikFlow" / "Products" / "Clip";
    // The test never sets a folder, so this is the default that the dialog filled in. It also
    // means the next edit starts with a folder already stored and finds nothing to change.
    EXPECT_EQ(g.find_node(clip)->output_directory, projectClips.string());

    // OK without a change: the states stay, the workflow is still validated
    // (a stale error mark goes).
    complete();
    // The error mark is set by hand on a node that is not being edited. It can only disappear if
    // the whole workflow is validated after OK, even when nothing was changed.
    g.find_node(input)->config_error = true;
    answer.then(okUnchanged);
    tarvikEditWorkflowClipNode(window, clip);
    for (std::uint32_t id : {input, clip, after})
        EXPECT_EQ(g.find_node(id)->run_state, 3) << id;
    EXPECT_FALSE(g.find_node(input)->config_error);

    // "Run with Catalog": the default folder moves into the output workspace,
    // which changes what the node does.
    const fs::path workspace = dir.path() / "workspace";
    // The workspace folder is asked for through a replaceable function. Replacing it puts the
    // Catalog's output into the temporary folder; the captured path has to live as long as the
    // window may call it.
    tarvikWorkflowRunSession(window).catalogWorkspaceFolder = [&] {
        return QString::fromStdString(workspace.string());
    };
    editor.runWithCatalogBox()->setChecked(true);
    complete();
    answer.then(okUnchanged);
    tarvikEditWorkflowClipNode(window, clip);
    // The user changed nothing in this dialog, yet the states must drop to 1. A different output
    // folder alone counts as a change of the node.
    EXPECT_EQ(g.find_node(clip)->output_directory, (workspace / "Products" / "Clip").string());
    EXPECT_TRUE(fs::is_directory(workspace / "Products" / "Clip"));
    EXPECT_EQ(g.find_node(clip)->run_state, 1);
    EXPECT_EQ(g.find_node(after)->run_state, 1);
    EXPECT_EQ(answer.seen().size(), 3u);
}

// A Clip node's settings: the dialog in node-edit mode stores them as compact
// JSON and reads them back; invalid text is refused in both node modes.
TEST(ClipNode, EditStoresTheSettingsAndReadsThemBack)
{
    TARVIK_REQUIRE_SHARED_FILE(original, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path source = dir.path() / "MixedConifer.laz";
    fs::copy_file(original, source);
    TarvikMainWindow window;
    window.sceneModel->source_paths = {source};
    window.projectFolderPath = QString::fromStdString((dir.path() / "project").string());
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t clip = graph.add_node(WorkflowTaskType::Clip, 100, 0);
    ASSERT_TRUE(graph.connect(input, clip, "cloud"));
    // The reference is taken after the last node has been added to the graph and stays in use to
    // the end of the test. The call below points to the same node, so each edit can be read
    // directly from it.
    WorkflowNode& node = *graph.find_node(clip);
    // A call with a node switches the tool to node mode: OK stores settings instead of clipping.
    // Setting autoRun later in the test makes the same call run unattended.
    ClipToolCall call;
    call.node = &node;
    call.graph = &graph;

    QString title, connection;
    bool filesHidden = false, browseAbsent = false, memoryAbsent = false;
    test::ModalAnswerer answer;
    answer.then([&](QWidget& w) {
        title = w.windowTitle();
        connection = w.findChild<QLabel*>(QStringLiteral("ClipConnectedInput"))->text();
        // In node mode the input comes from the connection, so the parts for choosing files must
        // be out of reach: the file list is hidden, the browse button does not exist, and findData
        // returns a negative index for the cloud in memory.
        filesHidden = w.findChild<QWidget*>(QStringLiteral("ProcessingFiles"))->isHidden();
        browseAbsent = w.findChild<QPushButton*>(QStringLiteral("ClipInputBrowse")) == nullptr;
        memoryAbsent = w.findChild<QComboBox*>(QStringLiteral("ClipInputSource"))->findData("MEMORY") < 0;
        EXPECT_TRUE(w.findChild<QCheckBox*>(QStringLiteral("WorkflowNodeEnabled"))->isChecked());
        w.findChild<QComboBox*>(QStringLiteral("ClipGeometry"))->setCurrentIndex(0);
        w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMinX"))->setValue(481270.0);
        w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMinY"))->setValue(3812930.0);
        w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMaxX"))->setValue(481300.0);
        w.findChild<QDoubleSpinBox*>(QStringLiteral("ClipMaxY"))->setValue(3812960.0);
        for (QPushButton* b : w.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Add BBox to list"))
                b->click();
        w.findChild<QCheckBox*>(QStringLiteral("ClipSeparateFiles"))->setChecked(false);
        auto* crs = w.findChild<QComboBox*>(QStringLiteral("ClipPolygonCrs"));
        crs->setCurrentIndex(crs->findData(QStringLiteral("EPSG:32612")));
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(tarvikShowClipTool(window, call));
    EXPECT_EQ(title, QStringLiteral("TarvikFlow - Clip"));
    EXPECT_EQ(connection, QStringLiteral("The point cloud comes from the workflow connection: the file(s) selected on "
                                         "the Input LAS/LAZ node."));
    EXPECT_TRUE(filesHidden && browseAbsent && memoryAbsent);

    const QJsonObject stored = QJsonDocument::fromJson(QByteArray::fromStdString(node.tool_state_json)).object();
    EXPECT_EQ(stored.value("geometry").toInt(), 0);
    // The default is the opposite of the stored value, so a missing "separate" would read as true
    // and fail. The check of "display_outputs" uses the same trick with false.
    EXPECT_FALSE(stored.value("separate").toBool(true));
    EXPECT_TRUE(stored.value("display_outputs").toBool(false));
    EXPECT_EQ(stored.value("polygon_crs").toString(), QStringLiteral("EPSG:32612"));
    EXPECT_EQ(stored.value("sources").toArray().size(), 1);
    ASSERT_EQ(stored.value("boxes").toArray().size(), 1);
    // A row is stored as an array of the name followed by min x, min y, max x and max y. Index 0
    // is therefore the name and index 3 the maximum x, 481300.
    EXPECT_EQ(stored.value("boxes").toArray().at(0).toArray().at(0).toString(), QStringLiteral("BBox_001"));
    EXPECT_DOUBLE_EQ(stored.value("boxes").toArray().at(0).toArray().at(3).toDouble(), 481300.0);
    const fs::path defaultFolder = dir.path() / "project" / "TarvikFlow" / "Products" / "Clip";
    EXPECT_EQ(node.output_directory, defaultFolder.string());
    EXPECT_TRUE(fs::is_directory(defaultFolder));

    // Reopened: the stored settings are shown; Cancel keeps the node as it is.
    const std::string saved = workflow_node_text(node);
    int rows = -1;
    bool separate = true;
    QString crsShown;
    answer.then([&](QWidget& w) {
        rows = w.findChild<QTableWidget*>(QStringLiteral("ClipBoxes"))->rowCount();
        separate = w.findChild<QCheckBox*>(QStringLiteral("ClipSeparateFiles"))->isChecked();
        crsShown = w.findChild<QComboBox*>(QStringLiteral("ClipPolygonCrs"))->currentData().toString();
        // One setting is changed on purpose before the dialog is rejected. Without it, the
        // unchanged node would not prove that Cancel discards edits.
        w.findChild<QCheckBox*>(QStringLiteral("ClipDisplayOutputs"))->setChecked(false);
        static_cast<QDialog&>(w).reject();
    });
    EXPECT_FALSE(tarvikShowClipTool(window, call));
    EXPECT_EQ(rows, 1);
    EXPECT_FALSE(separate);
    EXPECT_EQ(crsShown, QStringLiteral("EPSG:32612"));
    EXPECT_EQ(workflow_node_text(node), saved);

    // OK with Enabled unticked only switches the node off.
    answer.then([&](QWidget& w) {
        // This change is made together with switching the node off and must not be stored. The
        // settings text has to stay the earlier one, while the tool still returns true because the
        // node itself did change.
        w.findChild<QCheckBox*>(QStringLiteral("ClipSeparateFiles"))->setChecked(true);
        w.findChild<QCheckBox*>(QStringLiteral("WorkflowNodeEnabled"))->setChecked(false);
        test::ModalAnswerer::press(w, QDialogButtonBox::Ok);
    });
    EXPECT_TRUE(tarvikShowClipTool(window, call));
    EXPECT_FALSE(node.enabled);
    // Writing the parsed object out again in compact form must give exactly the stored text. This
    // shows both that the settings were kept and that they are stored without extra blanks.
    EXPECT_EQ(node.tool_state_json, QJsonDocument(stored).toJson(QJsonDocument::Compact).toStdString());

    // Invalid settings: a box in edit mode, a log line in an unattended run.
    node.enabled = true;
    // An array that is cut off is not valid JSON, so nothing can be read from it. The edit must
    // stop with a message instead of opening a dialog with default values that might overwrite the
    // node.
    node.tool_state_json = "[1,2";
    answer.pressButton(QMessageBox::Ok);
    EXPECT_FALSE(tarvikShowClipTool(window, call));
    EXPECT_EQ(answer.seen().back().title, QStringLiteral("Clip settings"));
    EXPECT_EQ(answer.seen().back().text,
              QStringLiteral("The saved clip settings are invalid. Reconfigure this node."));
    QStringList log;
    window.logListener = [&](const QString& m) { log.append(m); };
    // No answer is queued for this call. An unattended run must not open a window, so the same
    // text goes to the log, with the window title in brackets.
    call.autoRun = true;
    EXPECT_FALSE(tarvikShowClipTool(window, call));
    EXPECT_TRUE(log.contains(QStringLiteral("Clip (Clip settings): The saved clip settings are invalid. Reconfigure "
                                            "this node.")));
}

// The unattended run of a Clip node clips the included sources, or exactly
// the files the node linked into its "cloud" port wrote in this run; a
// linked node that wrote none fails the Clip node instead of another file
// being clipped.
TEST(ClipNode, RunClipsWhatTheWorkflowHandsIt)
{
    TARVIK_REQUIRE_SHARED_FILE(original, "MixedConifer.laz");
    test::TempDir dir;
    const fs::path whole = dir.path() / "MixedConifer.laz";
    fs::copy_file(original, whole);
    const ClipRect extent = kMixedConiferExtent;
    // The upstream file ends at (481300, 3812960), in the middle of the box, which reaches from
    // (481280, 3812940) to (481320, 3812980). It covers only a quarter of the box's area, so the
    // count in the output can tell which of the two files was clipped.
    const fs::path upstreamFile = cutCorner(whole, 481300.0, 3812960.0, dir.path() / "upstream");
    ASSERT_FALSE(upstreamFile.empty());
    const ClipRect box{481280.0, 3812940.0, 481320.0, 3812980.0};
    std::vector<MetricPolygon> shapes;
    ASSERT_TRUE(tarvikClipBoxToFeature(box, "b", 1, extent, shapes));

    struct Case {
        const char* what;
        bool linked;
        std::vector<fs::path> connection;
        bool ok;
        fs::path counted; // the file whose points inside the box the output must hold
    };
    // The first and the last case both pass an empty list of files. What separates them is the
    // link in the graph: from the input node the loaded sources are meant, from a processing node
    // the empty list means that it wrote nothing.
    const Case cases[] = {
        {"sources", false, {}, true, whole},
        {"connection", true, {upstreamFile}, true, upstreamFile},
        {"linked node wrote nothing", true, {}, false, {}},
    };
    for (const Case& c : cases) {
        TarvikMainWindow window;
        window.sceneModel->source_paths = {whole};
        QStringList log;
        window.logListener = [&](const QString& m) { log.append(m); };
        WorkflowGraph graph;
        const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
        const std::uint32_t upstream = graph.add_node(WorkflowTaskType::HeightNormalization, 50, 0);
        const std::uint32_t clip = graph.add_node(WorkflowTaskType::Clip, 100, 0);
        ASSERT_TRUE(graph.connect(input, upstream));
        ASSERT_TRUE(graph.connect(c.linked ? upstream : input, clip, "cloud")) << c.what;
        WorkflowNode& node = *graph.find_node(clip);
        const fs::path out = dir.path() / c.what;
        node.output_directory = out.string();
        // Only the geometry and the four bounds are stored, and everything else falls back to its
        // default. Without a list of boxes the single shape is named "bbox". The bounds are
        // written in fixed notation, as in 3812940.000, so that no digits are lost to an exponent
        // form.
        node.tool_state_json = QStringLiteral("{\"geometry\":0,\"xmin\":%1,\"ymin\":%2,\"xmax\":%3,\"ymax\":%4}")
                                   .arg(box.min_x, 0, 'f', 3)
                                   .arg(box.min_y, 0, 'f', 3)
                                   .arg(box.max_x, 0, 'f', 3)
                                   .arg(box.max_y, 0, 'f', 3)
                                   .toStdString();
        ClipToolCall call;
        call.node = &node;
        call.graph = &graph;
        call.autoRun = true;
        call.connectionFiles = c.connection;
        // The collected log is printed on failure, because an unattended run shows no dialog that
        // could explain why it refused.
        EXPECT_EQ(tarvikShowClipTool(window, call), c.ok) << c.what << "\n"
                                                          << log.join(QLatin1Char('\n')).toStdString();
        if (c.ok) {
            EXPECT_EQ(headerCount(out / "bbox_bbox.laz"), bruteForceCounts(c.counted, shapes)[0]) << c.what;
            // A successful unattended run leaves the node finished by itself: state 3 and a
            // progress of 100. The workflow tests above use the same state for completed nodes.
            EXPECT_EQ(node.run_state, 3);
            EXPECT_FLOAT_EQ(node.progress, 100.0f);
            EXPECT_TRUE(log.contains(QStringLiteral("Clip: the clipped files are not displayed because this clip ran "
                                                    "outside a TarvikFlow run.")))
                << c.what;
        } else {
            EXPECT_FALSE(fs::exists(out / "bbox_bbox.laz"));
            EXPECT_FALSE(log.filter(QStringLiteral("wrote no LAS/LAZ file in this run")).isEmpty());
        }
    }
}

// The files a linked node wrote are the reference of the overlap check, even
// when they lie away from every loaded source.
TEST(ClipNode, AConnectionAwayFromTheLoadedFilesIsItsOwnReference)
{
    TARVIK_REQUIRE_SHARED_FILE(mixed, "MixedConifer.laz");
    TARVIK_REQUIRE_SHARED_FILE(mega, "Megaplot.laz");
    test::TempDir dir;
    const fs::path source = dir.path() / "MixedConifer.laz";
    const fs::path written = dir.path() / "Megaplot.laz";
    fs::copy_file(mixed, source);
    fs::copy_file(mega, written);
    const ClipRect box{684800.0, 5017800.0, 684850.0, 5017850.0};
    std::vector<MetricPolygon> shapes;
    ASSERT_TRUE(tarvikClipBoxToFeature(box, "b", 1, {684766.39, 5017773.08, 684993.29, 5018007.25}, shapes));

    TarvikMainWindow window;
    window.sceneModel->source_paths = {source};
    QStringList log;
    window.logListener = [&](const QString& m) { log.append(m); };
    WorkflowGraph graph;
    const std::uint32_t input = graph.add_node(WorkflowTaskType::InputLas, 0, 0);
    const std::uint32_t upstream = graph.add_node(WorkflowTaskType::HeightNormalization, 50, 0);
    const std::uint32_t clip = graph.add_node(WorkflowTaskType::Clip, 100, 0);
    ASSERT_TRUE(graph.connect(input, upstream));
    ASSERT_TRUE(graph.connect(upstream, clip, "cloud"));
    WorkflowNode& node = *graph.find_node(clip);
    node.output_directory = (dir.path() / "out").string();
    node.tool_state_json = "{\"geometry\":0,\"xmin\":684800,\"ymin\":5017800,\"xmax\":684850,\"ymax\":5017850}";
    ClipToolCall call;
    call.node = &node;
    call.graph = &graph;
    call.autoRun = true;
    // This file is given only here and not added to the window's sources. It stands for the
    // product of the linked node.
    call.connectionFiles = {written};
    ASSERT_TRUE(tarvikShowClipTool(window, call)) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(headerCount(dir.path() / "out" / "bbox_bbox.laz"), bruteForceCounts(written, shapes)[0]);
}

// Plot centres of a point vector become circles of the radius given in the
// check; each clipped file holds exactly the points inside its circle.
TEST(ClipRun, PlotCentresAndPolygonsOnARealCloud)
{
    TARVIK_REQUIRE_SHARED_FILE(original, "MixedConifer.laz");
    test::ScopedHome home;
    test::TempDir dir;
    const fs::path source = dir.path() / "MixedConifer.laz";
    fs::copy_file(original, source);
    // GeoJSON coordinates count as WGS 84 degrees unless the file says otherwise. This member
    // declares them as metres in the same system as the cloud, so they can be compared without a
    // transform.
    const std::string crs = "\"crs\":{\"type\":\"name\",\"properties\":{\"name\":\"urn:ogc:def:crs:EPSG::26912\"}},";
    const fs::path centres = dir.path() / "centres.geojson";
    writeText(centres, "{\"type\":\"FeatureCollection\"," + crs +
                           "\"features\":["
                           "{\"type\":\"Feature\",\"properties\":{\"plot\":\"P1\"},\"geometry\":{\"type\":"
                           "\"Point\",\"coordinates\":[481290.0,3812950.0]}},"
                           "{\"type\":\"Feature\",\"properties\":{\"plot\":\"P2\"},\"geometry\":{\"type\":"
                           "\"Point\",\"coordinates\":[481320.5,3812985.25]}}]}");
    const fs::path stands = dir.path() / "stands.geojson";
    writeText(stands, "{\"type\":\"FeatureCollection\"," + crs + "\"features\":[" +
                          geojsonSquare(481300.0, 3812960.0, 20.0, "{\"plot\":\"S1\"}") + "]}");

    const ClipRect extent{481260.00, 3812921.09, 481349.99, 3813010.99};
    for (const fs::path& vector : {centres, stands}) {
        SCOPED_TRACE(vector.filename().string());
        ClipCheckInput in;
        in.full_extent = extent;
        in.geometry = 1;
        in.vector_path = vector.string();
        in.plot_size = 11.28;
        // Written in capitals while the attribute is "plot", so the names P1, P2 and S1 in the
        // output files also depend on matching without regard to case.
        in.name_field = "PLOT";
        in.cloud_crs = "EPSG:26912";
        const ClipCheckResult check = tarvikCheckClipOverlap(in);
        ASSERT_TRUE(check.ok) << check.status;
        const fs::path out = dir.path() / ("out_" + vector.stem().string());
        fs::create_directories(out);
        const ClipRunResult run = tarvikRunClip({source}, check.features, out, ClipGeometry::Vector, true);
        ASSERT_EQ(run.error, "");
        // One file is expected for each feature. The loop below relies on it, as it uses one index
        // for the features, the written files and the expected counts.
        ASSERT_EQ(run.written.size(), check.features.size());
        // The count uses the features as the check returned them, circles included. Both sides
        // thus work with the same vertices, however the check approximates a circle.
        const std::vector<std::uint64_t> want = bruteForceCounts(source, check.features);
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(run.written[i], out / ("clip_" + check.features[i].name + ".laz"));
            EXPECT_GT(want[i], 0u);
            EXPECT_EQ(headerCount(run.written[i]), want[i]) << check.features[i].name;
        }
    }
}

} // namespace
} // namespace tarvik
