// The profile view: corridor extraction (synthetic edges and a real cloud),
// the empty-view hint, the drawing stride, legend and scale-bar helpers,
// legend dragging, and the CSV, text and PNG exports.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>

#include "catalog/streaming_project_catalog.h"
#include "scene/scene_model.h"
#include "support/gui/artefacts.h"
#include "support/test_support.h"
#include "views/profile_view.h"

namespace tarvik {
namespace {

// Drives QtProfileView from a scene of points to its outputs: setProfileLine cuts a corridor
// around a line and stores the points inside as samples, which the painting and the exports then
// use. Tests fill the scene first and set the line afterwards, because that call does the
// extraction. Synthetic points give exact expected values, while the two tests on a real cloud
// compare the result with an independent count or with a second view. Results that exist only
// after a paint, such as the legend's rectangle, need a grab beforehand.
Point pointAt(float x, float y, float z)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

// A file that can't be opened comes back as an empty array, so a missing export shows up as a
// content mismatch in the calling test.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The scene must stay declared above the view: members are built in declaration order, and the
// view's initialiser uses it. The temporary folder is removed with the fixture, so exports don't
// outlast their test.
struct Profile : ::testing::Test {
    std::shared_ptr<QtSceneModel> scene = std::make_shared<QtSceneModel>();
    QtProfileView view{scene, nullptr};
    QTemporaryDir dir;
    Profile() { view.resize(700, 300); }
    QString file(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

// Points exactly on the border belong to the corridor, both at the two ends of the line and at
// half the width to either side. The rejected ones lie just past an end or a side.
TEST_F(Profile, CorridorEdgesAreKept)
{
    struct Case {
        float x, y;
        bool kept;
    };
    const Case cases[] = {
        {0.0f, 0.0f, true},     {10.0f, 0.0f, true},   {5.0f, 1.0f, true},    {5.0f, -1.0f, true},
        {5.0f, 1.0001f, false}, {-0.01f, 0.0f, false}, {10.01f, 0.0f, false},
    };
    for (const Case& c : cases)
        scene->points.push_back(pointAt(c.x, c.y, 7.0f));
    // A width of 2 reaches 1 to each side of the line, so y = 1 stays and y = 1.0001 goes.
    view.setProfileLine(QPointF(0, 0), QPointF(10, 0), 2.0);
    std::size_t expected = 0;
    for (const Case& c : cases)
        expected += c.kept;
    ASSERT_EQ(view.samples.size(), expected);
    // The samples are ordered by distance along the line. The point at x = 10 was added second,
    // yet it comes last.
    EXPECT_EQ(view.samples.front().distance, 0.0);
    EXPECT_EQ(view.samples.back().distance, 10.0);
    for (const ProfileSample& s : view.samples) {
        EXPECT_LE(std::abs(s.point.y), 1.0f);
        EXPECT_EQ(s.elevation, 7.0);
    }
    EXPECT_EQ(view.profilePoints().size(), expected);

    // A corridor of 0 is taken as 0.01: only points on the line stay.
    view.setCorridorWidth(0.0);
    EXPECT_EQ(view.corridorWidth, 0.01);
    // Changing the width extracts again without a new setProfileLine call. The half width is now
    // 0.005, which leaves the points at (0, 0) and (10, 0).
    EXPECT_EQ(view.samples.size(), 2u);
}

// A line without length has no direction to measure along, so even the point lying exactly on it
// gives no sample, and the view paints its hint instead of a plot.
TEST_F(Profile, ZeroLengthLineShowsTheHint)
{
    scene->points.push_back(pointAt(1, 1, 1));
    view.setProfileLine(QPointF(1, 1), QPointF(1, 1), 4.0);
    EXPECT_TRUE(view.samples.empty());
    const QImage image = view.grab().toImage();
    test::saveArtefact(image, QStringLiteral("profile_hint"));
    const QColor background(28, 31, 35);
    // One pixel that differs from the background is enough, which keeps the check independent of
    // the font and the wording.
    bool text = false;
    for (int y = 30; y < 50 && !text; ++y)
        for (int x = 10; x < 300 && !text; ++x)
            text = image.pixelColor(x, y) != background;
    EXPECT_TRUE(text);
    // Below the hint the picture must be plain background, so no axes or legend are drawn for an
    // empty profile. A 7-pixel grid keeps the scan short.
    for (int y = 60; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            ASSERT_EQ(image.pixelColor(x, y), background) << x << "," << y;
}

TEST_F(Profile, HelpersForDrawingAndLegends)
{
    // The stride thins what is drawn once there are many samples: a million gives every second
    // one, while 399,999 are all drawn.
    EXPECT_EQ(tarvikProfileDrawStride(1'000'000), 2u);
    EXPECT_EQ(tarvikProfileDrawStride(399'999), 1u);
    EXPECT_EQ(tarvikProfileScaleStep(37.0), 1.0);
    // The bar is one step long in pixels: a span of 37 over 550 pixels with step 1 gives about
    // 14.9. For a span of 400 the step is 100, so the bar is 550 / 4 = 137.5.
    EXPECT_NEAR(tarvikProfileScaleBarLength(550.0, 37.0), 550.0 / 37.0, 1e-9);
    EXPECT_EQ(tarvikProfileScaleStep(400.0), 100.0);
    EXPECT_NEAR(tarvikProfileScaleBarLength(550.0, 400.0), 550.0 / 4.0, 1e-9);
    EXPECT_EQ(tarvikProfileClassName(2), QStringLiteral("Ground"));
    EXPECT_EQ(tarvikProfileClassName(18), QStringLiteral("High noise"));
    EXPECT_EQ(tarvikProfileClassName(40), QStringLiteral("Class 40"));

    std::vector<ProfileSample> samples(20);
    for (int i = 0; i < 20; ++i) {
        // Classes run downwards from 19 to 0, so finding 0 at the front shows that the list is
        // sorted and not in order of appearance.
        samples[static_cast<std::size_t>(i)].point.classification = static_cast<std::uint8_t>(19 - i);
        samples[static_cast<std::size_t>(i)].point.tree_id = static_cast<std::uint32_t>(i % 3);
    }
    const std::vector<int> classes = tarvikProfileClasses(samples);
    ASSERT_EQ(classes.size(), 20u);
    EXPECT_EQ(classes.front(), 0);
    const std::vector<std::uint32_t> ids = tarvikProfileTreeIds(samples);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2})); // tree ID 0 never listed
}

// Drags the legend far outside the view and expects its stored position to stop at the end of its
// range. The position is a fraction, so (1, 1) is the far corner whatever the view's size.
TEST_F(Profile, LegendDragStaysInsideThePlot)
{
    for (int i = 0; i < 50; ++i)
        scene->points.push_back(pointAt(static_cast<float>(i) * 0.2f, 0.0f, static_cast<float>(i)));
    view.setProfileLine(QPointF(0, 0), QPointF(10, 0), 1.0);
    view.showLegend = true;
    // The view's own colour mode takes effect once it stops following the scene, so both fields
    // are set to get a legend to drag.
    view.followSceneColours = false;
    view.colourMode = 1;
    // Painting is what fills legendRect; without it there would be no rectangle to aim the mouse
    // at.
    view.grab();
    ASSERT_FALSE(view.legendRect.isEmpty());
    const QPointF start = view.legendRect.center();
    const auto mouse = [this](QEvent::Type type, QPointF at, Qt::MouseButtons held) {
        QMouseEvent event(type, at, view.mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    };
    mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
    // A target of 1 means the press caught the legend; the release sets it back to 0.
    EXPECT_EQ(view.dragTarget, 1);
    mouse(QEvent::MouseMove, start + QPointF(5000, 5000), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, start + QPointF(5000, 5000), Qt::NoButton);
    EXPECT_EQ(view.legendPos, QPointF(1.0, 1.0));
    EXPECT_EQ(view.dragTarget, 0);
}

TEST_F(Profile, ExportsAreWrittenWhole)
{
    // An empty profile writes only the header.
    ASSERT_TRUE(view.exportCsv(file("empty.csv")));
    EXPECT_EQ(readAll(file("empty.csv")), QByteArray("distance_m,z_m,intensity,classification,r,g,b,tree_id\n"));

    // Shifts are added on loading to keep coordinates small enough for float, so an export of real
    // coordinates subtracts them again: 3.25 + 4,123,000 = 4123003.25. Doing this in float would
    // lose the decimals.
    scene->transform.shift_x = -4'123'000.0;
    scene->transform.shift_y = -500'000.0;
    Point p = pointAt(3.25f, 0.5f, 12.5f);
    p.intensity = 812;
    p.classification = 5;
    p.red = 10;
    p.green = 20;
    p.blue = 30;
    p.tree_id = 77;
    scene->points.push_back(p);
    view.setProfileLine(QPointF(0, 0), QPointF(10, 0), 2.0);
    ASSERT_EQ(view.samples.size(), 1u);

    ASSERT_TRUE(view.exportCsv(file("p.csv")));
    // The distance is 3.250 because the line starts at x = 0 and runs along x. This format leaves
    // out x and y, so the shifts set above don't show in it.
    EXPECT_EQ(readAll(file("p.csv")),
              QByteArray("distance_m,z_m,intensity,classification,r,g,b,tree_id\n3.250,12.500,812,5,10,20,30,77\n"));
    // Real coordinates of seven digits keep their decimals.
    ASSERT_TRUE(view.exportText(file("p.txt")));
    EXPECT_EQ(readAll(file("p.txt")), QByteArray("distance_m x y z intensity classification r g b tree_id\n"
                                                 "3.250 4123003.250 500000.500 12.500 812 5 10 20 30 77\n"));

    ASSERT_TRUE(view.savePng(file("p.png")));
    const QByteArray png = readAll(file("p.png"));
    EXPECT_TRUE(png.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8)));
    // The picture is saved in device pixels: the 700 by 300 view gives 1400 by 600 at a ratio of
    // 2.
    EXPECT_EQ(QImage::fromData(png).size(), view.size() * view.devicePixelRatioF());

    // A folder that does not exist fails and leaves nothing behind.
    EXPECT_FALSE(view.exportCsv(file("missing/p.csv")));
    // No temporary is left beside the outputs.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path().toStdString()))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

// Compares the extraction on a real cloud with a count made by a simple rule. That works because
// the line runs east-west: the corridor is then an axis-aligned box and needs no projection.
TEST_F(Profile, RealCloudCorridor)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    PointCloudLoadTransform transform;
    transform.shift_x = -481260.0;
    transform.shift_y = -3812921.0;
    std::string error;
    ASSERT_TRUE(scene->load(path, 1u << 30, transform, error)) << error;
    ASSERT_EQ(scene->points.size(), 37'657u);

    // An east-west line across the plot: the corridor is a plain rectangle.
    const double y0 = 45.0, x0 = 10.0, x1 = 80.0, width = 4.0;
    std::size_t expected = 0;
    for (const Point& p : scene->points)
        expected += p.x >= x0 && p.x <= x1 && std::abs(p.y - y0) <= width / 2.0;
    // Guards against an empty comparison: if the cloud were missing from this area, two counts of
    // zero would agree and prove nothing.
    ASSERT_GT(expected, 500u); // about 4.65 pts/m² over 280 m²
    view.setProfileLine(QPointF(x0, y0), QPointF(x1, y0), width);
    EXPECT_EQ(view.samples.size(), expected);
    double last = -1.0;
    for (const ProfileSample& s : view.samples) {
        // Equal distances are allowed, since several points can lie at the same place along the
        // line, but the order must not run backwards.
        ASSERT_GE(s.distance, last);
        last = s.distance;
        EXPECT_NEAR(s.distance, s.point.x - x0, 1e-4);
        EXPECT_EQ(s.elevation, double(s.point.z)); // no vertical shift: heights are the points' z
        // The index leads from a sample back to its point in the scene's list, so it must still
        // fit after the samples were sorted by distance.
        EXPECT_EQ(s.point.x, scene->points[s.index].x);
    }
    EXPECT_GE(view.samples.front().elevation, 0.0);

    view.showGrid = true;
    view.showLegend = true;
    const QImage image = view.grab().toImage();
    test::saveArtefact(image, QStringLiteral("profile_mixedconifer"));
    const QColor background(28, 31, 35);
    int drawn = 0;
    for (int y = 40; y < image.height() - 50; y += 2)
        for (int x = 75; x < image.width() - 160; x += 2)
            drawn += image.pixelColor(x, y) != background;
    EXPECT_GT(drawn, 200);
}

// Uses a view on resident points as the reference for one that reads through a catalog. The line
// is oblique, so both the distance along it and the offset from it depend on x and y together.
TEST_F(Profile, StreamedCatalogReplacesResidentPoints)
{
    TARVIK_REQUIRE_SHARED_FILE(path, "MixedConifer.laz");
    PointCloudLoadTransform transform;
    transform.shift_x = -481260.0;
    transform.shift_y = -3812921.0;
    std::string error;
    auto resident = std::make_shared<QtSceneModel>();
    ASSERT_TRUE(resident->load(path, 1u << 30, transform, error)) << error;
    QtProfileView residentView(resident, nullptr);
    residentView.setProfileLine(QPointF(20, 10), QPointF(70, 80), 3.0);
    ASSERT_GT(residentView.samples.size(), 300u);

    // The same file streamed: the corridor is read from the file and the
    // (empty) resident list is not used.
    auto catalog = std::make_shared<StreamingProjectCatalog>();
    ASSERT_TRUE(catalog->open({path}, transform, error)) << error;
    scene->catalog = catalog;
    // The scene gets the same transform the catalog was opened with, so that the line's local
    // coordinates mean the same place in both views.
    scene->transform = transform;
    view.setProfileLine(QPointF(20, 10), QPointF(70, 80), 3.0);
    // Equal sizes are asserted before the loop because it indexes both lists with the same
    // counter. The loop then compares every 37th sample.
    ASSERT_EQ(view.samples.size(), residentView.samples.size());
    for (std::size_t i = 0; i < view.samples.size(); i += 37)
        EXPECT_NEAR(view.samples[i].distance, residentView.samples[i].distance, 1e-9);
}

} // namespace
} // namespace tarvik
